#include "helper/HelperLogger.h"

#include <algorithm>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>

#include "native/Util/FileSystem.h"
#include "native/Util/LogFileHeader.h"
#include "native/Util/ProgramVersion.h"
#include "native/Util/StorageLocations.h"
#include "native/Util/Time.h"

namespace Kelvra {

namespace fs = boost::filesystem;

HelperLogger::HelperLogger() = default;

HelperLogger::~HelperLogger() = default;

void HelperLogger::attach(std::stringstream& buffer)
{
    Foundation::details::ScopedLock guard(m_lock);
    m_buffer << buffer.str();
    initLogFilePath();
    startNewLogFileLocked();
}

void HelperLogger::stop()
{
    Foundation::details::ScopedLock guard(m_lock);
    rollLogFile();
    m_fileOpen = false;
}

void HelperLogger::write(const std::string& text)
{
    // A record logged while this thread holds the lock (the header's system facts may log) joins
    // the buffer, which follows the header into the new file; the lock is not recursive.
    if (m_lock.isLockedByCurrentThread()) {
        m_buffer << text;
        return;
    }
    Foundation::details::ScopedLock guard(m_lock);
    if (!m_fileOpen) {
        m_buffer << text;
        return;
    }
    m_logFile << text;
    m_logFile.flush();
    m_bytesWritten += text.size();
    if (m_bytesWritten >= maxLogSize())
        startNewLogFileLocked();
}

void HelperLogger::startNewLogFile()
{
    Foundation::details::ScopedLock guard(m_lock);
    startNewLogFileLocked();
}

std::string HelperLogger::logFilePath() const
{
    Foundation::details::ScopedLock guard(m_lock);
    return m_logFilePath;
}

void HelperLogger::initLogFilePath()
{
    m_logFolder = Storage::getLogsDirectory().toStdString() + "/";
    m_productName = "Orvane Music" + std::string("Helper");
    m_productName.erase(std::remove(m_productName.begin(), m_productName.end(), ' '), m_productName.end());
    m_logFilePath = m_logFolder + m_productName + ".log";
}

void HelperLogger::startNewLogFileLocked()
{
    boost::system::error_code ignored;
    fs::create_directories(m_logFolder, ignored);
    rollLogFile();
    openLogFile();
}

// Two rolls can fall into one second; the later file then takes the first free name that carries a
// counter after the version, so it is neither lost nor left in place (which would keep every later
// record in memory).
std::string HelperLogger::finishedFilePath() const
{
    const std::string stamp
        = Foundation::Time::formatTime(boost::posix_time::second_clock::universal_time(), "%y%m%d-%H%M%S");
    const std::string prefix = m_logFolder + m_productName + "-v" + programVersion;
    std::string path = prefix + "-" + stamp + ".log";
    for (int counter = 1; Foundation::FileSystem::exists(path); ++counter)
        path = prefix + "-" + std::to_string(counter) + "-" + stamp + ".log";
    return path;
}

void HelperLogger::rollLogFile()
{
    if (m_logFile.is_open())
        m_logFile.close();
    m_fileOpen = false;
    if (!m_logFilePath.empty() && Foundation::FileSystem::exists(m_logFilePath)) {
        boost::system::error_code ignored; // a failed rename leaves the file; the records wait in memory
        fs::rename(m_logFilePath, finishedFilePath(), ignored);
    }
}

void HelperLogger::openLogFile()
{
    if (Foundation::FileSystem::exists(m_logFilePath))
        return;
    m_fileOpen = false;
    m_logFile.clear();
    m_logFile.open(m_logFilePath, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!m_logFile.is_open())
        return;
    m_logFile << logFileHeader(programVersion);
    m_logFile.flush();
    m_bytesWritten = Foundation::FileSystem::fileSize(m_logFilePath);
    const std::string buffered = m_buffer.str();
    m_buffer.str(std::string());
    m_buffer.clear();
    m_logFile << buffered;
    m_logFile.flush();
    m_bytesWritten += buffered.size();
    m_fileOpen = true;
}

} // namespace Kelvra
