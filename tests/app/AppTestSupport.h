// Helpers of the application tests: the application object with arguments that live as long as the
// process (Qt keeps them), a fixture with an isolated home and captured logs, and a subscriber that
// records what the broker published.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "app/App.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Event/Queue.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

namespace AppTestSupport {

// The argument vector of the one application object of a test process.
struct ProcessArguments {
    std::vector<std::string> texts;
    std::vector<char*> pointers;
    int argc = 0;
};

inline ProcessArguments& keepArguments(std::vector<std::string> texts)
{
    static ProcessArguments kept;
    kept.texts = std::move(texts);
    kept.pointers.clear();
    for (std::string& text : kept.texts)
        kept.pointers.push_back(text.data());
    kept.pointers.push_back(nullptr);
    kept.argc = static_cast<int>(kept.texts.size());
    return kept;
}

// Only one per process: the object is the process's Qt application.
template <typename AppClass = Kelvra::App>
CefRefPtr<AppClass> makeApp(std::vector<std::string> arguments = {"/opt/orvane/orvane-music"})
{
    ProcessArguments& kept = keepArguments(std::move(arguments));
    return new AppClass(kept.argc, kept.pointers.data());
}

inline CefMainArgs mainArgs()
{
    static ProcessArguments& kept = *new ProcessArguments();
    kept.texts = {"/opt/orvane/orvane-music"};
    kept.pointers = {kept.texts[0].data(), nullptr};
    kept.argc = 1;
    return CefMainArgs(kept.argc, kept.pointers.data());
}

// Takes each event on the publishing thread.
class RecordingQueue : public Kelvra::Event::Queue {
public:
    RecordingQueue()
        : Queue(Kelvra::Event::Slot([](const Kelvra::Event::Arguments&) {}), 0)
    {
    }
    void push(const Kelvra::Event::Arguments& arguments) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_events.push_back(arguments);
    }
    void flush() override { }
    std::vector<Kelvra::Event::Arguments> events() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_events;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Kelvra::Event::Arguments> m_events;
};

// Processes the main thread's Qt events (timers included) until the condition holds; false on timeout.
template <typename Condition>
bool processQtEventsUntil(Condition done, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000))
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline void processQtEventsFor(std::chrono::milliseconds duration)
{
    processQtEventsUntil([] { return false; }, duration);
}

// A test with its own home, captured logs and room for the process's application object.
class AppFixture : public TestSupport::TempHomeTest {
protected:
    void SetUp() override { logs = TestSupport::captureLogs(); }
    void TearDown() override { app = nullptr; }

    void startApp(std::vector<std::string> arguments = {"/opt/orvane/orvane-music"})
    {
        app = makeApp(std::move(arguments));
    }

    // Lines without an event word (plain records) that contain the text.
    std::vector<std::string> linesContaining(const std::string& text) const
    {
        std::vector<std::string> found;
        for (const TestSupport::LogEntry& entry : logs->entries()) {
            if (entry.line.find(text) != std::string::npos)
                found.push_back(entry.line);
        }
        return found;
    }

    std::shared_ptr<TestSupport::LogRecords> logs;
    CefRefPtr<Kelvra::App> app;
};

} // namespace AppTestSupport
