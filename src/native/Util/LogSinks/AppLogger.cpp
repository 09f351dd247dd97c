#include "native/Util/LogSinks/AppLogger.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include <sstream>

#include "app/Ipc/ProcessMessageRouter.h"
#include "native/Util/DeviceIdStorage.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Event/Queue.h"
#include "native/Util/FileSystem.h"
#include "native/Util/LogFileHeader.h"
#include "native/Util/StorageLocations.h"
#include "native/Util/SystemInfo.h"
#include "native/Util/Time.h"

#ifndef ORVANE_VERSION_TEXT
#define ORVANE_VERSION_TEXT "0.0.0.0"
#endif

namespace Kelvra {

namespace {

// Log lines are 8-bit Latin-1; across the processes each byte travels as the UTF-16 unit of the
// same value, so every byte arrives unchanged.
CefString latin1ToCefString(const std::string& bytes)
{
    std::u16string units;
    units.reserve(bytes.size());
    for (const char byte : bytes)
        units.push_back(static_cast<unsigned char>(byte));
    return CefString(std::move(units));
}

std::string cefStringToLatin1(const CefString& text)
{
    std::string bytes;
    bytes.reserve(text.length());
    for (const char16_t unit : text.ToString16())
        bytes.push_back(unit <= 0xFF ? static_cast<char>(unit) : '?');
    return bytes;
}

// Hands each event to the subscriber on the thread that published it. The pipe publishes a process's
// log messages one after the other, and a pool of several threads could write a later one first; all
// the subscriber does is queue the text for the writer thread.
class PublishingThreadQueue : public Event::Queue {
public:
    explicit PublishingThreadQueue(Event::Slot slot)
        : Queue(std::move(slot), Event::FILE_THREAD)
    {
    }
    void push(const Event::Arguments& arguments) override { invoke(arguments); }
    void flush() override { }
};

} // namespace

// ---- AppLogger

AppLogger::AppLogger()
    : m_dataKey("Data")
    , m_logMessageName("logging_AppLogger")
    , m_newFileMessageName("startNewLogFile_AppLogger")
{
}

std::string AppLogger::versionText()
{
    return ORVANE_VERSION_TEXT;
}

std::string AppLogger::writeHeader()
{
    return logFileHeader(versionText());
}

// ---- BrowserLogger

BrowserLogger::BrowserLogger()
    : m_condition(m_lock)
{
}

BrowserLogger::~BrowserLogger()
{
    m_subscriptions.clear();
    stop();
    if (m_writer.joinable())
        m_writer.join();
}

void BrowserLogger::attach(std::stringstream& buffer)
{
    m_folder = Storage::getLogsDirectory().toStdString() + "/";
    m_filePath = m_folder + m_productFileName + ".log";
    // No writer runs yet, so the first file is made here.
    roll();
    openNewFile();
    const std::string buffered = buffer.str();
    if (!buffered.empty()) {
        m_file << buffered;
        m_byteCount += static_cast<std::uint32_t>(buffered.size());
        m_file.flush();
    }
    m_writer = std::thread([this] { writerLoop(); });
    // Only now: a request for a new file reads the writer, which has just been set on this thread.
    m_subscriptions.push_back(Event::subscribe(m_logMessageName.ToString(),
        boost::make_shared<PublishingThreadQueue>(
            Event::Slot([this](const std::vector<boost::any>& arguments) { onLogMessage(arguments); }))));
    m_subscriptions.push_back(Event::subscribeOnThread(
        m_newFileMessageName.ToString(), [this](const std::vector<boost::any>&) { startNewLogFile(); },
        Event::FILE_THREAD));
}

void BrowserLogger::write(const std::string& text)
{
    Foundation::details::ScopedLock guard(m_lock);
    if (m_spare.empty()) {
        m_pending.push_back({false, text});
    } else {
        m_pending.push_back({false, std::move(m_spare.back())});
        m_spare.pop_back();
        m_pending.back().text.assign(text);
    }
    signalWork();
}

void BrowserLogger::signalWork()
{
    // The writer takes the whole queue when it wakes, and looks again before it sleeps: a wake-up
    // only for the first line after a pause, not per line.
    // Stored only when it changes: the writer reads the flag while it looks for work, and a store per
    // line would take its cache line from the writer's core at every line.
    if (!m_hasWork.load(std::memory_order_relaxed))
        m_hasWork = true;
    if (m_writerWaiting) {
        m_writerWaiting = false;
        m_condition.notify();
    }
}

void BrowserLogger::startNewLogFile()
{
    if (!m_writer.joinable() || std::this_thread::get_id() == m_writer.get_id()) {
        roll();
        openNewFile();
        return;
    }
    // Queued like a text, so that what was written before the request ends the old file and what
    // comes after it begins the new one.
    Foundation::details::ScopedLock guard(m_lock);
    m_pending.push_back({true, std::string()});
    signalWork();
}

void BrowserLogger::stop()
{
    Foundation::details::ScopedLock guard(m_lock);
    m_stopRequested = true;
    m_condition.notify();
}

void BrowserLogger::onLogMessage(const std::vector<boost::any>& arguments)
{
    const CefRefPtr<CefProcessMessage> message = Ipc::getMessage(arguments);
    if (!message)
        return;
    const CefRefPtr<CefDictionaryValue> body = Ipc::getArgumentDictionary(message->GetArgumentList());
    if (body)
        write(cefStringToLatin1(body->GetString(m_dataKey)));
}

void BrowserLogger::writerLoop()
{
    // Rounds of looking for more work after a batch before sleeping: lines of a burst are then taken
    // without a wake-up each. Once work is seen, a few rounds more let the lines that follow it join
    // the batch: taken one at a time, every line of a burst would meet the writer at the lock and the
    // queue, each meeting a transfer of their memory between the cores. The first line after a sleep
    // is taken at once.
    constexpr int lookAgainRounds = 64;
    constexpr int gatherRounds = 8;
    for (;;) {
        bool stopping = false;
        for (int round = 0; round < lookAgainRounds && !m_hasWork; ++round)
            std::this_thread::yield();
        if (m_hasWork) {
            for (int round = 0; round < gatherRounds; ++round)
                std::this_thread::yield();
        }
        {
            Foundation::details::ScopedLock guard(m_lock);
            m_writerWaiting = true;
            m_condition.wait([this] { return m_hasWork || m_stopRequested; });
            m_writerWaiting = false;
            m_hasWork = false;
            // m_taken is empty here: the exchange takes the whole queue at once.
            m_taken.swap(m_pending);
            if (m_spare.empty())
                m_spare.swap(m_written);
            stopping = m_stopRequested;
        }
        m_written.clear();
        writeTaken();
        if (stopping) {
            roll();
            return;
        }
    }
}

void BrowserLogger::writeTaken()
{
    for (Pending& pending : m_taken) {
        if (pending.roll) {
            roll();
            openNewFile();
            continue;
        }
        m_file << pending.text;
        m_byteCount += static_cast<std::uint32_t>(pending.text.size());
        if (m_byteCount >= maxLogSize()) {
            roll();
            openNewFile();
        }
        if (m_written.size() < maxSpareTexts && pending.text.capacity() <= maxSpareTextCapacity)
            m_written.push_back(std::move(pending.text));
    }
    m_taken.clear();
    // A burst's queue is not kept: the next take starts from a queue of ordinary size.
    if (m_taken.capacity() > maxSpareTexts)
        std::vector<Pending>().swap(m_taken);
    m_file.flush();
}

void BrowserLogger::roll()
{
    if (m_file.is_open())
        m_file.close();
    if (!Foundation::FileSystem::exists(m_filePath))
        return;
    const std::string stamp
        = Foundation::Time::formatTime(boost::posix_time::second_clock::universal_time(), "%y%m%d-%H%M%S");
    // Two rolls can fall into one second: the later archive then takes the first free name with a
    // counter after the version (the helper program collects both forms), never an existing one.
    const std::string prefix = m_folder + m_productFileName + "-v" + versionText() + "-";
    std::string archive = prefix + stamp + ".log";
    for (int counter = 1; Foundation::FileSystem::exists(archive); ++counter) {
        if (counter > maxArchiveCounter)
            return; // the file stays, closed, until a later roll finds a free name
        archive = prefix + std::to_string(counter) + "-" + stamp + ".log";
    }
    Foundation::FileSystem::rename(m_filePath, archive);
}

void BrowserLogger::openNewFile()
{
    boost::system::error_code ignored;
    boost::filesystem::create_directories(m_folder, ignored);
    if (Foundation::FileSystem::exists(m_filePath))
        return; // the roll failed: this file stays closed until a later roll succeeds
    m_file.clear();
    m_file.open(m_filePath, std::ios::out | std::ios::trunc);
    boost::filesystem::permissions(m_filePath, boost::filesystem::owner_read | boost::filesystem::owner_write, ignored);
    m_file << writeHeader();
    m_file.flush();
    m_byteCount = static_cast<std::uint32_t>(Foundation::FileSystem::fileSize(m_filePath));
}

// ---- RenderLogger

void RenderLogger::attach(std::stringstream& buffer)
{
    write(buffer.str());
}

void RenderLogger::write(const std::string& text)
{
    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    body->SetString(m_dataKey, latin1ToCefString(text));
    Ipc::sendMessageToOtherProcess(body, m_logMessageName);
}

void RenderLogger::startNewLogFile()
{
    Ipc::sendMessageToOtherProcess(CefDictionaryValue::Create(), m_newFileMessageName);
}

} // namespace Kelvra
