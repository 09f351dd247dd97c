// The log sinks: BrowserLogger owns the log file of the browser process (render processes send their
// lines to it); RenderLogger sends a render process's lines to the browser process.
#pragma once

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/any.hpp>
#include <boost/shared_ptr.hpp>

#include "native/Util/Lock.h"
#include "native/Util/Logging.h"
#include "platform/cef/CefString.h"

namespace Kelvra {

namespace Event {
class Connection;
}

// A sink that knows the names of the two log messages between the processes.
class AppLogger : public Logger {
public:
    AppLogger();

    // The header of every log file: the system block and the "LogFileStarted" line.
    static std::string writeHeader();
    // "6.6.1.1350"-style version text of the program.
    static std::string versionText();

protected:
    const CefString m_dataKey;
    const CefString m_logMessageName;
    const CefString m_newFileMessageName;
};

class BrowserLogger : public AppLogger {
public:
    // Rolls within one second take "-<counter>-" names up to this; beyond it the file stays in place.
    static constexpr int maxArchiveCounter = 99;

    BrowserLogger();
    // Stops the writer and waits for it, so it never outlives the sink.
    ~BrowserLogger() override;

    void attach(std::stringstream& buffer) override;
    void stop() override;
    void write(const std::string& text) override;
    // Done by the writer thread; from any other thread, a request it acts on.
    void startNewLogFile() override;

    void onLogMessage(const std::vector<boost::any>& arguments);
    const std::string& filePath() const { return m_filePath; }

private:
    // A text to write, or (roll set) a request for a new file at that point of the queue.
    struct Pending {
        bool roll;
        std::string text;
    };

    // Texts whose buffers are kept for reuse after they are written, at most, and only up to this size:
    // a logging thread then copies its line into a buffer the writer is done with instead of allocating
    // one that the writer thread frees.
    static constexpr std::size_t maxSpareTexts = 1024;
    static constexpr std::size_t maxSpareTextCapacity = 4096;

    void writerLoop();
    // Lock held: tells the writer that work is queued, waking it only if it sleeps.
    void signalWork();
    void roll();
    void openNewFile();
    void writeTaken();

    Foundation::details::BaseLock<boost::mutex> m_lock;
    Foundation::ConditionVar m_condition;
    // Set under the lock; the writer also reads it without the lock while it looks for more work.
    std::atomic<bool> m_hasWork{false};
    bool m_writerWaiting = false;
    bool m_stopRequested = false;
    // In the order write() took the lock; the writer exchanges it for its emptied m_taken.
    std::vector<Pending> m_pending;
    // Emptied buffers for write(); guarded by the lock.
    std::vector<std::string> m_spare;
    // The writer's own: the texts taken, and the emptied buffers it hands back at its next take.
    std::vector<Pending> m_taken;
    std::vector<std::string> m_written;
    std::string m_folder;
    std::string m_filePath;
    std::thread m_writer;
    std::ofstream m_file;
    const std::string m_productFileName = "OrvaneMusic";
    std::uint32_t m_byteCount = 0;
    std::vector<boost::shared_ptr<Event::Connection>> m_subscriptions;
};

class RenderLogger : public AppLogger {
public:
    void attach(std::stringstream& buffer) override;
    void stop() override { }
    void write(const std::string& text) override;
    void startNewLogFile() override;
};

} // namespace Kelvra
