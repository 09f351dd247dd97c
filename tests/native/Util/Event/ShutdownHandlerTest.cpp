#include "native/Util/Event/ShutdownHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Logging.h"
#include "platform/cef/CefMessageLoop.h"

namespace {

using Kelvra::Logging;
using Kelvra::Event::Dispatcher;
using Kelvra::Event::ShutdownHandler;
using Kelvra::Event::Task;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Worker thread ids the tests register tasks on; unlike UI_THREAD, tasks for these are posted to
// them when shutdown runs.
constexpr int libraryThread = Kelvra::Event::MUSIC_LIBRARY_THREAD;
constexpr int viewModelThread = Kelvra::Event::VIEWMODEL_THREAD;
// Bounds a broken run only; a healthy one never comes near it.
constexpr auto shutdownHandlerPatience = 20s;

// Exact "function" field of records written from shutdown; the max-wait warning only has to start
// with it.
const std::string shutdownFunction = "Kelvra>Event>ShutdownHandler>shutdown";

// One structured log line, taken apart: "<time> Kelvra<process> : <letter> <category> : <event> : <fields> : ...".
// Field values are escaped in these lines, so they never contain " : ".
struct LogEvent {
    // Left as '?' when parse did not fill the record.
    char level = '?';
    std::string category;
    std::string event;
    std::map<std::string, std::string> fields;

    std::string field(const std::string& key) const
    {
        const auto found = fields.find(key);
        return found == fields.end() ? "<none>" : found->second;
    }
};

// Always returns at least one part: text without the separator comes back whole, and a trailing
// separator gives a final empty part, e.g. split("a : b : ", " : ") is {"a", "b", ""}.
std::vector<std::string> split(const std::string& text, const std::string& separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        // On the last pass at is npos, so the length wraps to a huge value and substr takes the
        // rest of the text.
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos)
            return parts;
        start = at + separator.size();
    }
}

// Example: "t Kelvra1 : I ShutdownHandler : notifyShutdown : name = A , function = F" gives level
// 'I', category "ShutdownHandler", event "notifyShutdown" and fields {name: A, function: F}.
bool parse(const std::string& line, LogEvent& parsed)
{
    const std::vector<std::string> parts = split(line, " : ");
    // Rejects lines with fewer than four parts, or whose second part is not a letter, a space and
    // at least one more character.
    if (parts.size() < 4 || parts[1].size() < 3 || parts[1][1] != ' ')
        return false;
    parsed.level = parts[1][0];
    parsed.category = parts[1].substr(2);
    parsed.event = parts[2];
    for (const std::string& field : split(parts[3], " , ")) {
        const std::size_t equals = field.find(" = ");
        // Pieces without " = " are skipped, and a repeated key keeps its last value.
        if (equals != std::string::npos)
            parsed.fields[field.substr(0, equals)] = field.substr(equals + 3);
    }
    return true;
}

// The handler's log records, kept beyond the sink's life (the dispatcher owns the sink).
class ShutdownHandlerCapturedLog {
public:
    void add(const std::string& line)
    {
        LogEvent parsed;
        // Records of other categories are dropped, so tests can compare the handler's records as
        // an exact sequence.
        if (!parse(line, parsed) || parsed.category != "ShutdownHandler")
            return;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_events.push_back(parsed);
        }
        // Wakes every waitForEvent and waitForSummaryLine caller so each can recheck its
        // predicate.
        m_changed.notify_all();
    }

    std::vector<LogEvent> events()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Returns a copy taken under the lock, so callers can iterate while handler threads keep
        // logging.
        return m_events;
    }

    // Event names with their "name" or "count" field, in log order: "notifyShutdown A", "waitForHanlders 2".
    std::vector<std::string> summary()
    {
        std::vector<std::string> lines;
        for (const LogEvent& e : events()) {
            std::string line = e.event;
            // When both fields exist, name comes before count.
            if (e.fields.count("name"))
                line += " " + e.field("name");
            if (e.fields.count("count"))
                line += " " + e.field("count");
            lines.push_back(line);
        }
        return lines;
    }

    // Returns false if the event is not logged within shutdownHandlerPatience; the whole history
    // is searched, so an event logged before the call counts at once.
    bool waitForEvent(const std::string& wanted)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, shutdownHandlerPatience, [&] {
            for (const LogEvent& e : m_events) {
                if (e.event == wanted)
                    return true;
            }
            return false;
        });
    }

    bool waitForSummaryLine(const std::string& wanted)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, shutdownHandlerPatience, [&] {
            for (const LogEvent& e : m_events) {
                if (e.event + " " + e.field("count") == wanted || e.event + " " + e.field("name") == wanted)
                    return true;
            }
            return false;
        });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<LogEvent> m_events;
};

class ShutdownHandlerCapturingSink : public Kelvra::Logger {
public:
    // Shares ownership of the log with the fixture, so records stay readable after Logging drops
    // the sink.
    explicit ShutdownHandlerCapturingSink(std::shared_ptr<ShutdownHandlerCapturedLog> log) : m_log(std::move(log)) {}

    // The sink has no stream or file; only write matters here.
    void attach(std::stringstream&) override {}
    void stop() override {}
    void startNewLogFile() override {}
    void write(const std::string& text) override
    {
        // One write may hold several lines, and each is parsed on its own.
        std::istringstream stream(text);
        for (std::string line; std::getline(stream, line);)
            m_log->add(line);
    }

private:
    std::shared_ptr<ShutdownHandlerCapturedLog> m_log;
};

// What the registered tasks did, from whichever thread ran them.
class Journal {
public:
    void note(const std::string& entry)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_entries.push_back(entry);
    }

    std::vector<std::string> entries()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_entries;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_entries;
};

long long msSince(Clock::time_point start)
{
    // Wall-clock milliseconds from a steady clock, used for the lower and upper bounds on how long
    // shutdown blocks.
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(ShutdownHandlerInstanceTest, FirstCallsFromManyThreadsAtOnceCreateOneHandler)
{
    constexpr int callers = 8;
    std::vector<ShutdownHandler*> seen(callers, nullptr);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) {
        threads.emplace_back([&, i] {
            // Each thread counts itself in, then spins until all eight are ready, so the first
            // instance() calls overlap as closely as possible.
            ++ready;
            while (ready < callers)
                std::this_thread::yield();
            seen[i] = &ShutdownHandler::instance();
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (ShutdownHandler* handler : seen)
        EXPECT_EQ(handler, &ShutdownHandler::instance());
}

// shutdown runs on the browser process's UI thread: the test thread becomes thread 0.
class ShutdownHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CefStandIn::startThreads(CefStandIn::ProcessKind::Browser);
        ASSERT_TRUE(Dispatcher::currentlyOn(Kelvra::Event::UI_THREAD));
        // A fresh sink per test points Logging at this test's own log object.
        Logging::instance().setLogger(std::make_unique<ShutdownHandlerCapturingSink>(log));
        Dispatcher::instance();
    }

    void TearDown() override { CefStandIn::stopThreads(); }

    ShutdownHandler& handler() { return ShutdownHandler::instance(); }

    // A task that notes its name and the thread it ran on, then reports completion once the handler
    // waits, so that the log has one order.
    Task reportingTask(const std::string& name, int threadId)
    {
        return Task([this, name, threadId] {
            // Blocks until the handler has started waiting, so the completion record always
            // follows the first waitForHanlders record.
            log->waitForEvent("waitForHanlders");
            // Records whether the dispatcher ran the task on the thread it was registered for.
            journal->note(name + (Dispatcher::currentlyOn(threadId) ? " on its thread" : " on a wrong thread"));
            // Reporting completion is what releases the handler's wait for this name.
            ShutdownHandler::instance().unregisterShutdownTask(name);
        });
    }

    // Once the handler has stopped the dispatcher, pools are gone and every post is dropped.
    void expectDispatcherStopped()
    {
        boost::shared_ptr<Dispatcher::Pool> pool;
        // No pool is found once the handler has stopped the dispatcher.
        EXPECT_FALSE(Dispatcher::findPool(libraryThread, pool));
        auto ran = std::make_shared<std::atomic<bool>>(false);
        Dispatcher::post(libraryThread, Task([ran] { *ran = true; }));
        Dispatcher::postDelayed(Kelvra::Event::DEFAULT_THREAD, Task([ran] { *ran = true; }), boost::posix_time::milliseconds(1));
        // 300 ms leaves ample time for both the plain post and the 1 ms delayed post to have run
        // if they were accepted.
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(*ran) << "a post after shut-down ran";
    }

    std::shared_ptr<ShutdownHandlerCapturedLog> log = std::make_shared<ShutdownHandlerCapturedLog>();
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
};

TEST_F(ShutdownHandlerTest, WithoutTasksCompletesAtOnceAndStopsTheDispatcher)
{
    const Clock::time_point start = Clock::now();
    handler().shutdown();
    EXPECT_LT(msSince(start), 2000);

    // With nothing registered, shutdown logs nothing but the single completion record.
    EXPECT_EQ(log->summary(), std::vector<std::string>{"allShutdownHanldersCompleted"});
    for (const LogEvent& e : log->events()) {
        EXPECT_EQ(e.level, 'I');
        EXPECT_EQ(e.field("function"), shutdownFunction);
    }
    expectDispatcherStopped();
}

TEST_F(ShutdownHandlerTest, WaitsEntryByEntryUntilEachTaskHasReported)
{
    handler().registerShutdownTask("LocalStorage", libraryThread, Task([this] {
        // Reports only after the handler waits for both tasks; the 1 s sleep is what makes
        // shutdown last at least about 900 ms.
        log->waitForSummaryLine("waitForHanlders 2");
        std::this_thread::sleep_for(1s);
        journal->note("LocalStorage");
        ShutdownHandler::instance().unregisterShutdownTask("LocalStorage");
    }));
    // Reports only once the handler has taken in the first completion, so that the wake-up of each
    // completion shows in the log.
    handler().registerShutdownTask("MusicLibrary", viewModelThread, Task([this] {
        // "waitForHanlders 1" appears only after LocalStorage's completion, so the journal order
        // and the record order are fixed.
        log->waitForSummaryLine("waitForHanlders 1");
        journal->note("MusicLibrary");
        ShutdownHandler::instance().unregisterShutdownTask("MusicLibrary");
    }));

    const Clock::time_point start = Clock::now();
    handler().shutdown();
    const long long elapsed = msSince(start);
    EXPECT_GE(elapsed, 900);
    EXPECT_LT(elapsed, 4000) << "the tasks reported after about 1 s";

    EXPECT_EQ(journal->entries(), (std::vector<std::string>{"LocalStorage", "MusicLibrary"}));
    EXPECT_EQ(log->summary(), (std::vector<std::string>{
                                  "registerShutdownTask LocalStorage",
                                  "registerShutdownTask MusicLibrary",
                                  "notifyShutdown LocalStorage",
                                  "notifyShutdown MusicLibrary",
                                  "waitForHanlders 2",
                                  "shutdownComplete LocalStorage",
                                  "waitForHanlders 1",
                                  "shutdownComplete MusicLibrary",
                                  "allShutdownHanldersCompleted",
                              }));
    // at() throws for any event name not listed, which fails the test on an unexpected record.
    const std::map<std::string, std::string> functionOf = {
        {"registerShutdownTask", "Kelvra>Event>ShutdownHandler>registerShutdownTask"},
        {"shutdownComplete", "Kelvra>Event>ShutdownHandler>unregisterShutdownTask"},
        {"notifyShutdown", shutdownFunction},
        {"waitForHanlders", shutdownFunction},
        {"allShutdownHanldersCompleted", shutdownFunction},
    };
    for (const LogEvent& e : log->events()) {
        EXPECT_EQ(e.level, 'I') << e.event;
        EXPECT_EQ(e.field("function"), functionOf.at(e.event)) << e.event;
    }
    expectDispatcherStopped();
}

TEST_F(ShutdownHandlerTest, TaskThatNeverReportsIsDroppedAfterFiveSeconds)
{
    // 5,000,000 µs is the 5 s cap on the wait.
    EXPECT_EQ(ShutdownHandler::maxWait(), boost::posix_time::microseconds(5000000));
    // The task never unregisters, so shutdown can only finish by hitting the cap, hence the 4900
    // to 9000 ms window.
    handler().registerShutdownTask("MusicLibrary", libraryThread, Task([this] { journal->note("ran"); }));

    const Clock::time_point start = Clock::now();
    handler().shutdown();
    const long long elapsed = msSince(start);
    EXPECT_GE(elapsed, 4900);
    EXPECT_LT(elapsed, 9000);

    EXPECT_EQ(journal->entries(), std::vector<std::string>{"ran"});
    const std::vector<std::string> summary = log->summary();
    // Only the first three and the last two records are checked, because the number of records in
    // between is not fixed.
    ASSERT_GE(summary.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(summary.begin(), summary.begin() + 3),
              (std::vector<std::string>{"registerShutdownTask MusicLibrary", "notifyShutdown MusicLibrary",
                                        "waitForHanlders 1"}));
    EXPECT_EQ(std::vector<std::string>(summary.end() - 2, summary.end()),
              (std::vector<std::string>{"Max wait time reached, shutting down", "allShutdownHanldersCompleted"}));
    for (const LogEvent& e : log->events()) {
        if (e.event == "Max wait time reached, shutting down") {
            EXPECT_EQ(e.level, 'W');
            // rfind with position 0 returns 0 only if the field starts with shutdownFunction.
            EXPECT_EQ(e.field("function").rfind(shutdownFunction, 0), 0u) << e.field("function");
        }
    }
    expectDispatcherStopped();
}

TEST_F(ShutdownHandlerTest, TaskRegisteredWhileWaitingIsAwaitedButNotPosted)
{
    handler().registerShutdownTask("First", libraryThread, Task([this] {
        log->waitForEvent("waitForHanlders");
        // Registered from inside a posted task while the handler is already waiting.
        ShutdownHandler::instance().registerShutdownTask("Late", viewModelThread,
                                                         Task([this] { journal->note("Late ran"); }));
        ShutdownHandler::instance().unregisterShutdownTask("First");
    }));
    std::thread reporter([this] {
        // If Late's registration never shows, the reporter does nothing and shutdown then runs
        // into the 5 s cap, failing the upper bound.
        if (log->waitForSummaryLine("registerShutdownTask Late")) {
            // The 300 ms delay before reporting is what the 250 ms lower bound checks.
            std::this_thread::sleep_for(300ms);
            ShutdownHandler::instance().unregisterShutdownTask("Late");
        }
    });

    const Clock::time_point start = Clock::now();
    handler().shutdown();
    const long long elapsed = msSince(start);
    reporter.join();
    EXPECT_GE(elapsed, 250) << "shutdown must wait for the late task's report";
    EXPECT_LT(elapsed, 4000);
    // Late is awaited but never posted, and First notes nothing, so the journal stays empty.
    EXPECT_EQ(journal->entries(), std::vector<std::string>{}) << "a task registered during the wait is not posted";
    EXPECT_EQ(log->summary(), (std::vector<std::string>{
                                  "registerShutdownTask First",
                                  "notifyShutdown First",
                                  "waitForHanlders 1",
                                  "registerShutdownTask Late",
                                  "shutdownComplete First",
                                  "waitForHanlders 1",
                                  "shutdownComplete Late",
                                  "allShutdownHanldersCompleted",
                              }));
}

TEST_F(ShutdownHandlerTest, TaskForThreadZeroIsReportedNotPostedAndTurnsTheWaitOff)
{
    // Registering for UI_THREAD logs an error record at registration time.
    handler().registerShutdownTask("Main", Kelvra::Event::UI_THREAD, Task([this] { journal->note("Main ran"); }));
    handler().registerShutdownTask("Worker", libraryThread, Task([this] { journal->note("Worker ran"); }));

    const Clock::time_point start = Clock::now();
    handler().shutdown();
    // The expected records show no waitForHanlders or completion record, so shutdown returns
    // without waiting even for Worker.
    EXPECT_LT(msSince(start), 2000) << "nothing is awaited";
    // Runs pending UI-thread work so that a task posted to thread 0 would have run before the
    // check.
    CefDoMessageLoopWork();  // a task posted to thread 0 would run here
    for (const std::string& entry : journal->entries())
        EXPECT_NE(entry, "Main ran");

    EXPECT_EQ(log->summary(), (std::vector<std::string>{
                                  "registerShutdownTask Main",
                                  "shutdownHandlerRegisteredInMainThread Main",
                                  "registerShutdownTask Worker",
                                  "notifyShutdown Main",
                                  "notifyShutdown Worker",
                              }));
    for (const LogEvent& e : log->events()) {
        if (e.event == "shutdownHandlerRegisteredInMainThread") {
            EXPECT_EQ(e.level, 'E');
            EXPECT_EQ(e.field("function"), "Kelvra>Event>ShutdownHandler>registerShutdownTask");
        }
    }
    expectDispatcherStopped();
}

TEST_F(ShutdownHandlerTest, UnregisteringAnUnknownNameIsLoggedAndChangesNothing)
{
    handler().registerShutdownTask("Y", libraryThread, reportingTask("Y", libraryThread));
    handler().unregisterShutdownTask("X");

    const std::vector<LogEvent> events = log->events();
    // Expected records: Y's registration, then shutdownComplete and ShutdownTaskNotFound for X.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].event, "shutdownComplete");
    EXPECT_EQ(events[1].level, 'I');
    EXPECT_EQ(events[1].field("name"), "X");
    EXPECT_EQ(events[2].event, "ShutdownTaskNotFound");
    EXPECT_EQ(events[2].level, 'E');
    EXPECT_EQ(events[2].field("name"), "X");
    EXPECT_EQ(events[2].field("function"), "Kelvra>Event>ShutdownHandler>unregisterShutdownTask");

    handler().shutdown();
    EXPECT_EQ(journal->entries(), std::vector<std::string>{"Y on its thread"}) << "Y is still registered";
    const std::vector<std::string> summary = log->summary();
    // Skips the three records above; the rest show Y handled as though X had never been mentioned.
    EXPECT_EQ(std::vector<std::string>(summary.begin() + 3, summary.end()),
              (std::vector<std::string>{"notifyShutdown Y", "waitForHanlders 1", "shutdownComplete Y",
                                        "allShutdownHanldersCompleted"}));
}

TEST_F(ShutdownHandlerTest, FirstRegistrationOfANameWins)
{
    handler().registerShutdownTask("MusicLibrary", libraryThread, reportingTask("MusicLibrary", libraryThread));
    // Same name on another thread; it is logged but, per the expectations, never run.
    handler().registerShutdownTask("MusicLibrary", viewModelThread, Task([this] {
        journal->note("second task ran");
        ShutdownHandler::instance().unregisterShutdownTask("MusicLibrary");
    }));

    handler().shutdown();
    // Only the first registration's task ran, on its own thread.
    EXPECT_EQ(journal->entries(), std::vector<std::string>{"MusicLibrary on its thread"});
    EXPECT_EQ(log->summary(), (std::vector<std::string>{
                                  "registerShutdownTask MusicLibrary",
                                  "registerShutdownTask MusicLibrary",
                                  "notifyShutdown MusicLibrary",
                                  "waitForHanlders 1",
                                  "shutdownComplete MusicLibrary",
                                  "allShutdownHanldersCompleted",
                              }));
}

TEST_F(ShutdownHandlerTest, TasksArePostedInByteOrderOfTheirNames)
{
    // One worker thread runs them in the order they were posted.
    for (const char* name : {"b", "B", "Ab", "a", "A"})
        handler().registerShutdownTask(name, libraryThread, reportingTask(name, libraryThread));

    handler().shutdown();
    // In byte order uppercase letters sort before lowercase and "A" before "Ab", so the order is
    // A, Ab, B, a, b rather than the registration order.
    EXPECT_EQ(journal->entries(), (std::vector<std::string>{"A on its thread", "Ab on its thread", "B on its thread",
                                                            "a on its thread", "b on its thread"}));
    std::vector<std::string> notified;
    for (const LogEvent& e : log->events()) {
        if (e.event == "notifyShutdown")
            notified.push_back(e.field("name"));
    }
    // The notifyShutdown records follow the same byte order as the tasks' runs.
    EXPECT_EQ(notified, (std::vector<std::string>{"A", "Ab", "B", "a", "b"}));
}

} // namespace
