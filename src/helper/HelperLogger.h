// The helper program's log sink: every record is appended and flushed to OrvaneMusicHelper.log in the
// shared Logs folder by the thread that logs it. A new file starts when the sink is attached and
// whenever the active file reaches the maximum size; the finished file is renamed to
// "OrvaneMusicHelper-v<version>-<UTC %y%m%d-%H%M%S>.log". Records that arrive while no file is open
// are kept in memory and written after the next file's header.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/thread/mutex.hpp>

#include "native/Util/Lock.h"
#include "native/Util/Logging.h"

namespace Kelvra {

class HelperLogger : public Logger {
public:
    HelperLogger();
    ~HelperLogger() override;

    void attach(std::stringstream& buffer) override;
    // Closes the active file and moves it to its finished name; later records are lost.
    void stop() override;
    void write(const std::string& text) override;
    void startNewLogFile() override;

    std::string logFilePath() const;

private:
    // These expect m_lock to be held.
    void initLogFilePath();
    void startNewLogFileLocked();
    void rollLogFile();
    void openLogFile();
    std::string finishedFilePath() const;

    mutable Foundation::details::BaseLock<boost::mutex> m_lock;
    std::string m_logFolder;
    std::string m_logFilePath;
    std::ofstream m_logFile;
    std::stringstream m_buffer;
    bool m_fileOpen = false;
    std::uint64_t m_bytesWritten = 0;
    std::string m_productName;
};

} // namespace Kelvra
