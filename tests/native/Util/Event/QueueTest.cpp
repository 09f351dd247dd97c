/*
 * Tests the event queues that buffer published argument vectors and hand them to a subscriber
 * callback on a dispatcher pool thread. The length-bound kind flushes when its buffer fills, and
 * the time-bound kind batches whatever arrives within a window judged on whole UTC seconds. A
 * shared QueueDeliveries object records every call a Slot receives. Tests keep in step with each
 * single-threaded pool by posting a marker task (queueDrain) or by holding the pool with a
 * QueueGate, so tasks posted meanwhile run in order behind it. Timed scenarios start just after a
 * second boundary, and runTimed retries them. A capturing log sink lets tests count the trace
 * lines and pool exception reports.
 */
#include "native/Util/Event/Queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Logging.h"

namespace {

using Kelvra::Logging;
using Kelvra::Event::Arguments;
using Kelvra::Event::Dispatcher;
using Kelvra::Event::LengthBoundQueue;
using Kelvra::Event::Queue;
using Kelvra::Event::Slot;
using Kelvra::Event::Task;
using Kelvra::Event::TimeBoundQueue;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace pt = boost::posix_time;

// Length-bound queues deliver on this pool and time-bound queues on the next one; queueDrain and
// QueueGate must be given the same id as the queue under test, or they settle the wrong pool.
constexpr int queueThread = Kelvra::Event::MUSIC_LIBRARY_THREAD;
constexpr int batchThread = Kelvra::Event::VIEWMODEL_THREAD;
// Bounds a broken run only; a healthy one never comes near it.
constexpr auto queuePatience = 20s;

// ---- Log capture

// The lines the log dispatcher wrote, kept beyond the sink's life (the dispatcher owns the sink).
struct CapturedLog {
    // Guards lines; CapturingSink::write appends under this same mutex, so readers and pool
    // threads never touch the vector at once.
    std::mutex mutex;
    std::vector<std::string> lines;

    // Returns a copy taken under the lock, so callers can iterate without holding the mutex while
    // the sink keeps appending.
    std::vector<std::string> snapshot()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return lines;
    }

    // regex_match must match a whole line, not part of it, which is why escapedIntoPool is wrapped
    // in ".*". For example, the lines {"x taskThrewException y", "z"} give 1 for that pattern.
    std::size_t countMatching(const std::regex& pattern)
    {
        std::size_t count = 0;
        for (const std::string& line : snapshot())
            count += std::regex_match(line, pattern) ? 1 : 0;
        return count;
    }
};

// Replaces the real logger; attach, stop and startNewLogFile do nothing because the lines are kept
// in memory and never in a file.
class CapturingSink : public Kelvra::Logger {
public:
    explicit CapturingSink(std::shared_ptr<CapturedLog> log) : m_log(std::move(log)) {}

    void attach(std::stringstream&) override {}
    void stop() override {}
    void startNewLogFile() override {}
    // Pool threads write concurrently; the dispatcher leaves serialising to the sink.
    void write(const std::string& text) override
    {
        std::lock_guard<std::mutex> guard(m_log->mutex);
        // Splits one write into separate entries: "a\nb\n" becomes "a" and "b", and getline yields
        // no empty entry after the final newline.
        std::istringstream stream(text);
        for (std::string line; std::getline(stream, line);)
            m_log->lines.push_back(line);
    }

private:
    // Shared with the test, so the captured lines stay readable after Logging destroys the sink.
    std::shared_ptr<CapturedLog> m_log;
};

// Installs a fresh sink in the global Logging instance, replacing any earlier one. Only writes
// made after this call are captured.
std::shared_ptr<CapturedLog> captureLog()
{
    auto log = std::make_shared<CapturedLog>();
    Logging::instance().setLogger(std::make_unique<CapturingSink>(log));
    return log;
}

// The TRACE line of one delivery that reached a detached queue's replacement callback.
const std::regex deleteCallbackLine(
    R"(\d{6}:\d{6}      Helper TRACE in EVENT_QUEUE line 39, function Kelvra::Event::Queue::deleteCallback :)");
// What the worker pool writes when a task lets an exception escape into it.
const std::regex escapedIntoPool(".*taskThrewException.*");

// ---- Events and what the subscriber received

// A published argument vector of two elements of different types, numbered.
Arguments queueEvent(int number)
{
    // Two elements of different types, so queueNumberOf can tell an intact event from a reordered,
    // truncated or mixed-up one.
    return {boost::any(number), boost::any(std::string("event ") + std::to_string(number))};
}

// The number of an event made by event(); -1 (and a test failure) for anything else.
int queueNumberOf(const Arguments& arguments)
{
    // The pointer form of any_cast returns null on a type mismatch instead of throwing. For
    // example, {3, "event 3"} gives 3, while {3, "event 4"} or a one-element vector gives -1 and a
    // failure.
    const int* number = arguments.size() == 2 ? boost::any_cast<int>(&arguments[0]) : nullptr;
    const std::string* text = arguments.size() == 2 ? boost::any_cast<std::string>(&arguments[1]) : nullptr;
    if (!number || !text || *text != "event " + std::to_string(*number)) {
        ADD_FAILURE() << "not an intact published event (" << arguments.size() << " elements)";
        return -1;
    }
    return *number;
}

// One callback call: a copy of its arguments, whether it ran on the queue's pool thread, and the
// steady-clock time used to measure windows.
struct QueueDelivery {
    Arguments arguments;
    bool onQueueThread;
    Clock::time_point at;
};

// Everything a subscriber's callback was called with, in call order.
class QueueDeliveries {
public:
    // A callback that records its calls and whether each ran on the given thread.
    static Slot slotFor(const std::shared_ptr<QueueDeliveries>& deliveries, int threadId)
    {
        // The lambda holds the shared_ptr, so the record outlives a test body even if a delivery
        // runs late.
        return Slot([deliveries, threadId](const Arguments& arguments) {
            // Thread membership is checked inside the call itself, as Dispatcher::currentlyOn
            // reports it for threadId.
            deliveries->record(arguments, Dispatcher::currentlyOn(threadId));
        });
    }

    void record(const Arguments& arguments, bool onQueueThread)
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_deliveries.push_back({arguments, onQueueThread, Clock::now()});
        }
        m_changed.notify_all();
    }

    bool waitFor(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate form survives spurious wake-ups and returns true at once if count is
        // already reached; it returns false only after queuePatience. For example, waitFor(3) with
        // three recorded returns true without waiting.
        return m_changed.wait_for(lock, queuePatience, [&] { return m_deliveries.size() >= count; });
    }

    std::vector<QueueDelivery> snapshot()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_deliveries;
    }

    std::size_t size()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_deliveries.size();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<QueueDelivery> m_deliveries;
};

// Malformed deliveries show up as -1 entries next to the failure queueNumberOf reports.
std::vector<int> numbersOf(const std::vector<QueueDelivery>& deliveries)
{
    std::vector<int> numbers;
    for (const QueueDelivery& delivery : deliveries)
        numbers.push_back(queueNumberOf(delivery.arguments));
    return numbers;
}

// A time-bound hand-over: one element holding every event of the window, oldest first.
std::vector<int> batchOf(const QueueDelivery& delivery)
{
    // A time-bound queue hands over one element that wraps the whole window, unlike the
    // length-bound queue's per-event argument vectors.
    if (delivery.arguments.size() != 1) {
        ADD_FAILURE() << "a batch arrives as one element, got " << delivery.arguments.size();
        return {};
    }
    // any_cast needs the exact stored type, std::vector<Arguments>; any other container gives null
    // here.
    const auto* batch = boost::any_cast<std::vector<Arguments>>(&delivery.arguments[0]);
    if (!batch) {
        ADD_FAILURE() << "the element does not hold a std::vector<std::vector<boost::any>>";
        return {};
    }
    std::vector<int> numbers;
    for (const Arguments& arguments : *batch)
        numbers.push_back(queueNumberOf(arguments));
    return numbers;
}

std::vector<std::vector<int>> batchesOf(const std::vector<QueueDelivery>& deliveries)
{
    std::vector<std::vector<int>> batches;
    for (const QueueDelivery& delivery : deliveries)
        batches.push_back(batchOf(delivery));
    return batches;
}

// ---- Threads

// Returns once every task posted so far to the single-threaded pool has run.
bool queueDrain(int threadId)
{
    // The promise is held through a shared_ptr so the lambda capturing it stays copyable; a
    // std::promise itself cannot be copied.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ran = done->get_future();
    Dispatcher::post(threadId, Task([done] { done->set_value(); }));
    // Because the pool runs its tasks one at a time in posting order, a ready future means every
    // earlier task has finished. It returns false after queuePatience.
    return ran.wait_for(queuePatience) == std::future_status::ready;
}

// Occupies a pool thread until opened, so that deliveries posted meanwhile wait behind it.
class QueueGate {
public:
    // Posts a task that signals entry and then waits for open(). The constructor returns only once
    // that task is running, so anything posted afterwards queues behind it.
    explicit QueueGate(int threadId)
    {
        auto entered = std::make_shared<std::promise<void>>();
        std::future<void> inside = entered->get_future();
        // A shared_future can be copied into the task, and its wait() can be called from the pool
        // thread while open() sets the promise on another thread.
        std::shared_future<void> opened = m_open->get_future().share();
        Dispatcher::post(threadId, Task([entered, opened] {
            entered->set_value();
            opened.wait();
        }));
        // Stays false when the pool did not start the gate task within queuePatience; tests assert
        // on it before relying on the block.
        m_blocking = inside.wait_for(queuePatience) == std::future_status::ready;
    }
    // Opening on destruction keeps a failed ASSERT from leaving the pool thread blocked for good.
    ~QueueGate() { open(); }

    bool blocking() const { return m_blocking; }
    void open()
    {
        // exchange lets only the first call set the promise; a second set_value would throw
        // std::future_error.
        if (!m_opened.exchange(true))
            m_open->set_value();
    }

private:
    std::shared_ptr<std::promise<void>> m_open = std::make_shared<std::promise<void>>();
    std::atomic<bool> m_opened{false};
    bool m_blocking = false;
};

// ---- Clock

// The queue reads the UTC clock in whole seconds, so its windows are judged on second boundaries.
// Scenarios start just after a boundary: their first steps then fall into one second even when the
// machine is busy, and the test can check afterwards that they did.
pt::ptime utcSecond()
{
    // second_clock truncates to whole seconds, the same granularity the scenarios compare the
    // queue's decisions against.
    return pt::second_clock::universal_time();
}

void startJustAfterSecondBoundary()
{
    const pt::ptime now = pt::microsec_clock::universal_time();
    // For example, at 12:00:00.730000 this gives 730000 µs, so the sleep is 270 ms plus 20 ms and
    // ends 20 ms into the next second.
    const std::int64_t intoSecondUs = now.time_of_day().total_microseconds() % 1000000;
    std::this_thread::sleep_for(std::chrono::microseconds(1000000 - intoSecondUs) + 20ms);
}

std::int64_t msBetween(Clock::time_point from, Clock::time_point to)
{
    // duration_cast truncates toward zero, so 999.9 ms counts as 999.
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Runs a timed scenario until one run kept its steps inside the seconds it needs; a run that did not
// (the machine stalled across a boundary) says so by returning false before checking anything.
void runTimed(const std::function<bool()>& scenario)
{
    // At most three attempts. Each scenario makes its own QueueDeliveries, so late deliveries from
    // an abandoned attempt cannot count in the next one.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (scenario())
            return;
        std::cerr << "timed scenario stalled across a second boundary, attempt " << attempt << "\n";
    }
    // FAIL returns only from runTimed; the test ends with a fatal failure recorded.
    FAIL() << "the machine stalled across a second boundary in every attempt";
}

class QueueTest : public ::testing::Test {
protected:
    // Obtains the dispatcher instance before any queue or helper posts to a pool.
    void SetUp() override { Dispatcher::instance(); }

    // Each test gets a fresh record, so counts never carry over between tests.
    std::shared_ptr<QueueDeliveries> deliveries = std::make_shared<QueueDeliveries>();
};

// ---- LengthBoundQueue

TEST_F(QueueTest, LengthOneDeliversEachEventAsItsOwnTaskInPushOrderOnTheQueueThread)
{
    const auto queue = boost::make_shared<LengthBoundQueue>(QueueDeliveries::slotFor(deliveries, queueThread), queueThread, 1);
    Arguments published = queueEvent(1);
    queue->push(published);
    // Event 1 must still arrive as 1, which shows push kept its own copy rather than a reference
    // to published.
    published = queueEvent(99);  // the queue took its own copy
    queue->push(queueEvent(2));
    queue->push(queueEvent(3));

    // Waiting for three and then draining lets the equality below also catch any extra delivery.
    ASSERT_TRUE(deliveries->waitFor(3));
    ASSERT_TRUE(queueDrain(queueThread));
    const std::vector<QueueDelivery> received = deliveries->snapshot();
    EXPECT_EQ(numbersOf(received), (std::vector<int>{1, 2, 3}));
    for (const QueueDelivery& delivery : received)
        EXPECT_TRUE(delivery.onQueueThread) << "the publisher never runs subscriber code";
}

// Each row pushes events 1 to 7 one at a time; after every push the deliveries seen so far are
// compared. A full buffer hands over every buffered event, oldest first, one task each.
struct LengthCase {
    int maxLength;
    // Entry i lists the numbers delivered in total after push i+1.
    std::vector<std::vector<int>> afterEachPush;
};

// Lets gtest print a row as its length instead of raw bytes.
void PrintTo(const LengthCase& c, std::ostream* os)
{
    *os << "maxLength " << c.maxLength;
}

class LengthBoundFlushTest : public QueueTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(LengthBoundFlushTest, FullBufferHandsOverEveryBufferedEventInOrder)
{
    const LengthCase& c = GetParam();
    const auto queue =
        boost::make_shared<LengthBoundQueue>(QueueDeliveries::slotFor(deliveries, queueThread), queueThread, c.maxLength);
    for (std::size_t i = 0; i < c.afterEachPush.size(); ++i) {
        queue->push(queueEvent(static_cast<int>(i) + 1));
        // Draining after every push settles every hand-over that push caused before the
        // comparison.
        ASSERT_TRUE(queueDrain(queueThread));
        EXPECT_EQ(numbersOf(deliveries->snapshot()), c.afterEachPush[i]) << "after push " << i + 1;
    }
}

// For maxLength 2: push 1 is buffered ({}), push 2 fills the buffer and hands over {1, 2}, and
// event 7 is still buffered at the end, so the last row is {1..6}.
INSTANTIATE_TEST_SUITE_P(
    Lengths, LengthBoundFlushTest,
    ::testing::Values(LengthCase{1, {{1}, {1, 2}, {1, 2, 3}, {1, 2, 3, 4}, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5, 6},
                                     {1, 2, 3, 4, 5, 6, 7}}},
                      LengthCase{2, {{}, {1, 2}, {1, 2}, {1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 3, 4, 5, 6},
                                     {1, 2, 3, 4, 5, 6}}},
                      LengthCase{3, {{}, {}, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {1, 2, 3, 4, 5, 6},
                                     {1, 2, 3, 4, 5, 6}}}),
    [](const ::testing::TestParamInfo<LengthCase>& info) { return "MaxLength" + std::to_string(info.param.maxLength); });

// Concurrent publishers: every event enters the buffer once, and the subscriber sees each
// publisher's events in the order that publisher pushed them.
class LengthBoundConcurrencyTest : public QueueTest, public ::testing::WithParamInterface<int> {};

TEST_P(LengthBoundConcurrencyTest, ConcurrentPushersKeepEachPublishersOrder)
{
    const int maxLength = GetParam();
    constexpr int publishers = 4;
    constexpr int perPublisher = 250;
    const auto queue =
        boost::make_shared<LengthBoundQueue>(QueueDeliveries::slotFor(deliveries, queueThread), queueThread, maxLength);
    std::vector<std::thread> threads;
    for (int p = 0; p < publishers; ++p) {
        // Numbers encode p*10000+i; since i stays below 250, division by 10000 recovers the
        // publisher and the remainder its push index.
        threads.emplace_back([&queue, p] {
            for (int i = 0; i < perPublisher; ++i)
                queue->push(queueEvent(p * 10000 + i));
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    const std::size_t total = publishers * perPublisher;
    // Only whole buffers are handed over. For maxLength 3, 1000 - 1000 % 3 = 999 events are
    // delivered and one stays buffered; for maxLength 1, all 1000 are.
    const std::size_t handedOver = total - total % maxLength;
    ASSERT_TRUE(deliveries->waitFor(handedOver));
    ASSERT_TRUE(queueDrain(queueThread));
    const std::vector<int> numbers = numbersOf(deliveries->snapshot());
    EXPECT_EQ(numbers.size(), handedOver);
    // Starting at -1 lets each publisher's first index, 0, pass the strict comparison below.
    std::vector<int> last(publishers, -1);
    for (const int number : numbers) {
        const int p = number / 10000;
        ASSERT_GE(p, 0);
        ASSERT_LT(p, publishers);
        // Strictly increasing per publisher also rules out any event delivered twice.
        EXPECT_GT(number % 10000, last[p]) << "publisher " << p << " out of order";
        last[p] = number % 10000;
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, LengthBoundConcurrencyTest, ::testing::Values(1, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "MaxLength" + std::to_string(info.param);
                         });

// ---- TimeBoundQueue

TEST_F(QueueTest, OneSecondWindowHandsOverAtOnceAfterAQuietWindowAndBatchesTheRest)
{
    runTimed([&] {
        auto received = std::make_shared<QueueDeliveries>();
        startJustAfterSecondBoundary();
        // The construction second counts as the queue's last hand-over.
        const pt::ptime constructed = utcSecond();
        const auto queue =
            boost::make_shared<TimeBoundQueue>(QueueDeliveries::slotFor(received, batchThread), batchThread, 1000);

        // Two seconds after construction: the window has passed, the event goes at once.
        std::this_thread::sleep_for(2s);
        startJustAfterSecondBoundary();
        queue->push(queueEvent(1));
        const pt::ptime handedOver = utcSecond();
        // Guards the premise that a whole window passed since construction; otherwise the run is
        // abandoned.
        if (handedOver - constructed < pt::seconds(1))
            return false;
        EXPECT_TRUE(queueDrain(batchThread));
        EXPECT_EQ(received->size(), 1u) << "the first event after a quiet window goes at once";

        // Same second as that hand-over: both wait a full window and travel together.
        const Clock::time_point waiting = Clock::now();
        queue->push(queueEvent(2));
        queue->push(queueEvent(3));
        // Both pushes must share the hand-over's second, or the premise of a full wait fails and
        // the run is retried.
        if (utcSecond() != handedOver)
            return false;
        EXPECT_TRUE(queueDrain(batchThread));
        // Asserts that nothing arrived only when the drain finished well inside the window, so a
        // slow machine skips the check rather than failing it.
        if (msBetween(waiting, Clock::now()) < 800) {
            EXPECT_EQ(received->size(), 1u) << "events in the hand-over's second wait for the window";
        }

        EXPECT_TRUE(received->waitFor(2));
        const std::vector<QueueDelivery> batches = received->snapshot();
        EXPECT_EQ(batchesOf(batches), (std::vector<std::vector<int>>{{1}, {2, 3}}));
        if (batches.size() >= 2) {
            // 900 ms leaves slack for clock granularity under the 1000 ms window; 4000 ms bounds
            // how late the flush may come.
            EXPECT_GE(msBetween(waiting, batches[1].at), 900) << "the window is 1000 ms";
            EXPECT_LE(msBetween(waiting, batches[1].at), 4000);
            EXPECT_TRUE(batches[1].onQueueThread);
        }
        return true;
    });
}

TEST_F(QueueTest, OneSecondWindowSchedulesOneDelayedFlushWhateverArrivesMeanwhile)
{
    runTimed([&] {
        auto received = std::make_shared<QueueDeliveries>();
        startJustAfterSecondBoundary();
        const auto queue =
            boost::make_shared<TimeBoundQueue>(QueueDeliveries::slotFor(received, batchThread), batchThread, 1000);
        const pt::ptime constructed = utcSecond();

        // The construction counts as the last hand-over: an event in its second waits the full window,
        // and the events that follow while that flush is pending must not schedule another one.
        const Clock::time_point first = Clock::now();
        // Five pushes 100 ms apart, about 500 ms in all, kept inside the construction second by
        // the check that follows.
        for (int i = 1; i <= 5; ++i) {
            queue->push(queueEvent(i));
            std::this_thread::sleep_for(100ms);
        }
        if (utcSecond() != constructed)
            return false;

        EXPECT_TRUE(received->waitFor(1));
        // A second delayed flush would have posted a further hand-over about a window after its push.
        std::this_thread::sleep_until(first + 2500ms);
        EXPECT_TRUE(queueDrain(batchThread));
        const std::vector<QueueDelivery> batches = received->snapshot();
        EXPECT_EQ(batchesOf(batches), (std::vector<std::vector<int>>{{1, 2, 3, 4, 5}}));
        if (!batches.empty()) {
            EXPECT_GE(msBetween(first, batches[0].at), 900) << "the first push waited the whole window";
        }

        // In a later second than that hand-over, an event goes at once.
        startJustAfterSecondBoundary();
        queue->push(queueEvent(6));
        EXPECT_TRUE(queueDrain(batchThread));
        EXPECT_EQ(batchesOf(received->snapshot()), (std::vector<std::vector<int>>{{1, 2, 3, 4, 5}, {6}}));
        return true;
    });
}

TEST_F(QueueTest, QuarterSecondWindowWaitsAQuarterSecondWithinTheSameSecond)
{
    runTimed([&] {
        auto received = std::make_shared<QueueDeliveries>();
        startJustAfterSecondBoundary();
        const auto queue =
            boost::make_shared<TimeBoundQueue>(QueueDeliveries::slotFor(received, batchThread), batchThread, 250);
        const pt::ptime constructed = utcSecond();

        // Measured just before the first push, since the 250 ms window starts from that push
        // within the construction second.
        const Clock::time_point firstWait = Clock::now();
        queue->push(queueEvent(1));
        queue->push(queueEvent(2));
        if (utcSecond() != constructed)
            return false;
        EXPECT_TRUE(queueDrain(batchThread));
        // Checks for no delivery only if the drain returned before 150 ms, well inside the 250 ms
        // window.
        if (msBetween(firstWait, Clock::now()) < 150) {
            EXPECT_EQ(received->size(), 0u) << "the window has not ended yet";
        }
        EXPECT_TRUE(received->waitFor(1));

        // That hand-over fell into the same second again: the next event waits another window.
        const Clock::time_point secondWait = Clock::now();
        queue->push(queueEvent(3));
        if (utcSecond() != constructed)
            return false;
        EXPECT_TRUE(received->waitFor(2));

        // One second later the window has long passed: the event goes at once.
        startJustAfterSecondBoundary();
        queue->push(queueEvent(4));
        EXPECT_TRUE(queueDrain(batchThread));

        const std::vector<QueueDelivery> batches = received->snapshot();
        EXPECT_EQ(batchesOf(batches), (std::vector<std::vector<int>>{{1, 2}, {3}, {4}}));
        if (batches.size() >= 2) {
            // 200 ms lower bounds leave slack under the 250 ms window; 2500 ms upper bounds allow
            // for a loaded machine.
            EXPECT_GE(msBetween(firstWait, batches[0].at), 200);
            EXPECT_LE(msBetween(firstWait, batches[0].at), 2500);
            EXPECT_GE(msBetween(secondWait, batches[1].at), 200);
            EXPECT_LE(msBetween(secondWait, batches[1].at), 2500);
        }
        return true;
    });
}

TEST_F(QueueTest, ZeroWindowHandsOverEveryPushAtOnceAsABatchOfOne)
{
    // A zero window means every push is handed over as its own one-element batch.
    const auto queue = boost::make_shared<TimeBoundQueue>(QueueDeliveries::slotFor(deliveries, batchThread), batchThread, 0);
    queue->push(queueEvent(1));
    queue->push(queueEvent(2));
    queue->push(queueEvent(3));
    // Posted at once, so they all ran before a task posted after them.
    ASSERT_TRUE(queueDrain(batchThread));
    EXPECT_EQ(batchesOf(deliveries->snapshot()), (std::vector<std::vector<int>>{{1}, {2}, {3}}));
    for (const QueueDelivery& delivery : deliveries->snapshot())
        EXPECT_TRUE(delivery.onQueueThread);
}

// ---- Lifetime

// Each kind of queue, made so that its first push leaves a task pending on its thread.
struct PendingCase {
    const char* name;
    int threadId;
    // Builds the queue from a slot and pool id and returns it through the common Queue base.
    std::function<boost::shared_ptr<Queue>(Slot, int)> make;
};

void PrintTo(const PendingCase& c, std::ostream* os)
{
    *os << c.name;
}

const PendingCase pendingCases[] = {
    {"LengthBound", queueThread,
     [](Slot slot, int threadId) -> boost::shared_ptr<Queue> {
         // Length 1 posts a delivery on the first push, just as a zero window does for the
         // time-bound case below.
         return boost::make_shared<LengthBoundQueue>(std::move(slot), threadId, 1);
     }},
    {"TimeBoundZeroWindow", batchThread,
     [](Slot slot, int threadId) -> boost::shared_ptr<Queue> {
         return boost::make_shared<TimeBoundQueue>(std::move(slot), threadId, 0);
     }},
};

class QueueLifetimeTest : public QueueTest, public ::testing::WithParamInterface<PendingCase> {};

TEST_P(QueueLifetimeTest, PendingTaskKeepsTheQueueAliveAndThenReleasesItsCallback)
{
    const PendingCase& c = GetParam();
    // held is captured only by the callback once the local owner is reset below, so heldByCallback
    // expires exactly when the queue's callback is destroyed.
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> heldByCallback = held;
    const std::shared_ptr<QueueDeliveries> received = deliveries;
    boost::shared_ptr<Queue> queue =
        c.make(Slot([received, held](const Arguments& arguments) { received->record(arguments, true); }), c.threadId);
    held.reset();

    // Blocks the pool so the push's delivery task stays pending while the test drops its queue
    // reference.
    QueueGate gate(c.threadId);
    ASSERT_TRUE(gate.blocking());
    queue->push(queueEvent(1));
    // This drops the test's only reference; the callback still being alive shows the pending task
    // holds the queue.
    queue.reset();
    EXPECT_FALSE(heldByCallback.expired()) << "the waiting delivery holds the queue";

    gate.open();
    ASSERT_TRUE(received->waitFor(1));
    ASSERT_TRUE(queueDrain(c.threadId));
    EXPECT_EQ(received->size(), 1u);
    // Once the task has run, nothing holds the queue any more, so its callback and held are
    // released.
    EXPECT_TRUE(heldByCallback.expired()) << "the queue, and its callback, go with the last task";
}

TEST_F(QueueTest, PendingDelayedFlushKeepsTheQueueAlive)
{
    runTimed([&] {
        auto received = std::make_shared<QueueDeliveries>();
        startJustAfterSecondBoundary();
        auto queue = boost::make_shared<TimeBoundQueue>(QueueDeliveries::slotFor(received, batchThread), batchThread, 250);
        const pt::ptime constructed = utcSecond();
        // Pushed in the construction second of a 250 ms window, the event leaves a delayed flush
        // pending when the queue is reset.
        queue->push(queueEvent(1));
        if (utcSecond() != constructed)
            return false;
        const boost::weak_ptr<TimeBoundQueue> watch = queue;
        queue.reset();
        EXPECT_TRUE(received->waitFor(1)) << "the timer task holds the queue until it has run";
        EXPECT_TRUE(queueDrain(batchThread));
        EXPECT_EQ(batchesOf(received->snapshot()), (std::vector<std::vector<int>>{{1}}));
        EXPECT_TRUE(watch.expired());
        return true;
    });
}

// ---- detachCallback

class QueueDetachTest : public QueueLifetimeTest {
protected:
    void SetUp() override
    {
        QueueLifetimeTest::SetUp();
        // Lowered to trace so that deliveries reaching deleteCallback produce the lines counted
        // below.
        Logging::instance().setMinLogLevel("trace");
        log = captureLog();
    }

    std::shared_ptr<CapturedLog> log;
};

TEST_P(QueueDetachTest, DeliveriesAlreadyPostedReachDeleteCallbackInstead)
{
    const PendingCase& c = GetParam();
    const boost::shared_ptr<Queue> queue = c.make(QueueDeliveries::slotFor(deliveries, c.threadId), c.threadId);
    {
        // The gate's destructor opens the pool at the closing brace, after detachCallback, so
        // three deliveries posted before the detach run only after it.
        QueueGate gate(c.threadId);
        ASSERT_TRUE(gate.blocking());
        for (int i = 1; i <= 3; ++i)
            queue->push(queueEvent(i));
        queue->detachCallback();
    }
    ASSERT_TRUE(queueDrain(c.threadId));
    EXPECT_EQ(deliveries->size(), 0u);
    // Each of the three detached deliveries writes one deleteCallback trace line.
    EXPECT_EQ(log->countMatching(deleteCallbackLine), 3u);

    // A push after detaching still posts a delivery; it adds a fourth trace line and no call.
    queue->push(queueEvent(4));
    ASSERT_TRUE(queueDrain(c.threadId));
    EXPECT_EQ(deliveries->size(), 0u) << "never called again";
    EXPECT_EQ(log->countMatching(deleteCallbackLine), 4u);
}

TEST_P(QueueDetachTest, DeleteCallbackRecordIsSubjectToTheLevelThreshold)
{
    const PendingCase& c = GetParam();
    // A debug threshold lies above trace, so the deleteCallback line must not be written.
    Logging::instance().setMinLogLevel("debug");
    const boost::shared_ptr<Queue> queue = c.make(QueueDeliveries::slotFor(deliveries, c.threadId), c.threadId);
    queue->detachCallback();
    queue->push(queueEvent(1));
    ASSERT_TRUE(queueDrain(c.threadId));
    EXPECT_EQ(deliveries->size(), 0u);
    // gtest evaluates the streamed message only when the check fails, so front() is read only when
    // a line exists.
    EXPECT_TRUE(log->snapshot().empty()) << log->snapshot().front();
}

INSTANTIATE_TEST_SUITE_P(Kinds, QueueLifetimeTest, ::testing::ValuesIn(pendingCases),
                         [](const ::testing::TestParamInfo<PendingCase>& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Kinds, QueueDetachTest, ::testing::ValuesIn(pendingCases),
                         [](const ::testing::TestParamInfo<PendingCase>& info) { return info.param.name; });

TEST_F(QueueTest, DetachWaitsForARunningCallbackAndNoCallFollows)
{
    std::atomic<int> calls{0};
    std::atomic<bool> running{false};
    auto entered = std::make_shared<std::promise<void>>();
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    const auto queue = boost::make_shared<LengthBoundQueue>(
        Slot([&calls, &running, entered, released](const Arguments&) {
            running = true;
            if (++calls == 1) {
                entered->set_value();
                released.wait();
            }
            running = false;
        }),
        queueThread, 1);

    queue->push(queueEvent(1));
    ASSERT_EQ(entered->get_future().wait_for(queuePatience), std::future_status::ready);

    std::atomic<bool> detached{false};
    std::atomic<bool> runningWhenDetachReturned{true};
    std::thread releaser([&] {
        queue->detachCallback();
        runningWhenDetachReturned = running.load();
        detached = true;
    });
    // 300 ms gives detachCallback time to return too early if it did not wait for the running
    // call.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(detached) << "detach returned while the subscriber's callback was still running";

    release->set_value();
    releaser.join();
    // running was read right after detach returned; false means the call had finished first.
    EXPECT_FALSE(runningWhenDetachReturned);

    queue->push(queueEvent(2));
    queue->push(queueEvent(3));
    ASSERT_TRUE(queueDrain(queueThread));
    // Only event 1 ever reached the callback; events 2 and 3 were pushed after the detach.
    EXPECT_EQ(calls, 1);
}

TEST_F(QueueTest, DetachDuringAStreamOfDeliveriesEndsThemForGood)
{
    // The detach comes after 5+round calls, so 20 rounds hit different points in the delivery
    // stream.
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> calls{0};
        std::atomic<int> inside{0};
        const auto queue = boost::make_shared<LengthBoundQueue>(Slot([&calls, &inside](const Arguments&) {
                                                                    ++inside;
                                                                    ++calls;
                                                                    std::this_thread::yield();
                                                                    --inside;
                                                                }),
                                                                queueThread, 1);
        std::atomic<bool> stop{false};
        std::thread publisher([&] {
            // Pushes up to 20000 events, stopping early once stop is set after the detach.
            for (int i = 0; i < 20000 && !stop; ++i)
                queue->push(queueEvent(i));
        });
        const Clock::time_point deadline = Clock::now() + queuePatience;
        // Spins until enough calls have arrived, bounded by queuePatience.
        while (calls < 5 + round && Clock::now() < deadline)
            std::this_thread::yield();

        queue->detachCallback();
        // Read right after detach returns: inside 0 means no call was in progress, and comparing
        // calls after the drain shows none followed.
        const int insideAfterDetach = inside;
        const int callsAfterDetach = calls;
        stop = true;
        publisher.join();
        ASSERT_TRUE(queueDrain(queueThread));

        EXPECT_EQ(insideAfterDetach, 0) << "round " << round;
        EXPECT_EQ(calls, callsAfterDetach) << "round " << round;
    }
}

// ---- Callbacks that fail or whose subscriber is gone

struct FailingCase {
    const char* name;
    // Makes the callback; it counts its calls and then does what the row describes.
    std::function<Slot(std::atomic<int>& calls, boost::shared_ptr<int>& tracked)> make;
    // Throwing callbacks are called for both pushes (2); an empty function or an expired tracked
    // object is never called (0).
    int expectedCalls;
};

void PrintTo(const FailingCase& c, std::ostream* os)
{
    *os << c.name;
}

const FailingCase failingCases[] = {
    {"ThrowsStdException",
     [](std::atomic<int>& calls, boost::shared_ptr<int>&) {
         return Slot([&calls](const Arguments&) {
             ++calls;
             throw std::runtime_error("subscriber failed");
         });
     },
     2},
    {"ThrowsNonStandardValue",
     [](std::atomic<int>& calls, boost::shared_ptr<int>&) {
         return Slot([&calls](const Arguments&) {
             ++calls;
             throw 42;
         });
     },
     2},
    {"HoldsNoCallable",
     [](std::atomic<int>&, boost::shared_ptr<int>&) {
         // A default-constructed boost::function holds no target.
         return Slot(boost::function<void(const Arguments&)>());
     },
     0},
    {"TrackedObjectExpired",
     [](std::atomic<int>& calls, boost::shared_ptr<int>& tracked) {
         Slot slot([&calls](const Arguments&) { ++calls; });
         slot.track(tracked);
         // tracked refers to the test's pointer, so this reset drops the only other owner and the
         // tracked object has expired before any push.
         tracked.reset();
         return slot;
     },
     0},
};

class QueueFailingCallbackTest : public QueueTest, public ::testing::WithParamInterface<FailingCase> {};

TEST_P(QueueFailingCallbackTest, NothingEscapesIntoThePoolAndItGoesOnServing)
{
    const FailingCase& c = GetParam();
    // Captured before the queue exists, so any pool exception report from the deliveries is
    // recorded.
    const auto log = captureLog();
    std::atomic<int> calls{0};
    auto tracked = boost::make_shared<int>(1);
    const auto queue = boost::make_shared<LengthBoundQueue>(c.make(calls, tracked), queueThread, 1);
    queue->push(queueEvent(1));
    queue->push(queueEvent(2));

    // The marker task running shows the pool thread survived both deliveries.
    ASSERT_TRUE(queueDrain(queueThread)) << "the pool stopped serving";
    EXPECT_EQ(calls, c.expectedCalls);
    EXPECT_EQ(log->countMatching(escapedIntoPool), 0u) << "an exception escaped the delivery task";

    // A new queue on the same pool still delivering shows the pool goes on serving after the
    // failures.
    const auto later = boost::make_shared<LengthBoundQueue>(QueueDeliveries::slotFor(deliveries, queueThread), queueThread, 1);
    later->push(queueEvent(3));
    ASSERT_TRUE(deliveries->waitFor(1));
    EXPECT_EQ(numbersOf(deliveries->snapshot()), std::vector<int>{3});
}

INSTANTIATE_TEST_SUITE_P(Callbacks, QueueFailingCallbackTest, ::testing::ValuesIn(failingCases),
                         [](const ::testing::TestParamInfo<FailingCase>& info) { return info.param.name; });

TEST_F(QueueTest, TrackedObjectStaysAliveForTheWholeCall)
{
    auto tracked = boost::make_shared<int>(7);
    const boost::weak_ptr<int> watch = tracked;
    auto entered = std::make_shared<std::promise<void>>();
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    std::atomic<bool> aliveAtEndOfCall{false};
    // Captures watch and aliveAtEndOfCall by reference; the test outlives the call because it
    // drains before returning.
    Slot slot([&, entered, released](const Arguments&) {
        entered->set_value();
        released.wait();
        aliveAtEndOfCall = !watch.expired();
    });
    slot.track(tracked);
    const auto queue = boost::make_shared<LengthBoundQueue>(slot, queueThread, 1);

    queue->push(queueEvent(1));
    ASSERT_EQ(entered->get_future().wait_for(queuePatience), std::future_status::ready);
    // Drops the test's reference while the call is blocked, leaving whatever the queue holds for
    // the call.
    tracked.reset();
    release->set_value();
    ASSERT_TRUE(queueDrain(queueThread));
    EXPECT_TRUE(aliveAtEndOfCall);
    // After the call, nothing keeps the tracked object, so it has expired.
    EXPECT_TRUE(watch.expired()) << "the queue holds its tracked objects only during a call";
}

// ---- After shut-down

TEST_F(QueueTest, HandOversAfterTheDispatcherStoppedAreDroppedQuietly)
{
    const auto handNow = boost::make_shared<LengthBoundQueue>(QueueDeliveries::slotFor(deliveries, queueThread), queueThread, 1);
    const auto batching = boost::make_shared<TimeBoundQueue>(QueueDeliveries::slotFor(deliveries, batchThread), batchThread, 1000);
    // Stops the dispatcher before any push, so every hand-over below happens after shut-down.
    Dispatcher::stop();
    EXPECT_NO_THROW({
        handNow->push(queueEvent(1));
        batching->push(queueEvent(2));
        batching->push(queueEvent(3));
    });
    // 300 ms gives any delivery that still ran time to appear before the count is checked.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(deliveries->size(), 0u);
}

} // namespace
