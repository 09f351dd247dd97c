/*
 * Tests the event broker's publish and subscribe: which subscriptions a topic reaches under exact
 * and wildcard segments and in which order, how releasing a Connection prunes the topic tree,
 * delivery on the dispatcher's pool threads, and behaviour under failures, re-entrant callbacks,
 * many threads and process exit. Synchronous checks use RecordingQueue, which records each push
 * inside publish into a shared CallLog, so the broker's call order is read directly. Thread checks
 * use Deliveries slots run on a pool thread; drain waits until that pool has run everything posted
 * before it, and Gate holds the pool so deliveries queue behind it.
 */
#include "native/Util/Event/Broker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "native/Util/Event/Dispatcher.h"

namespace {

using Kelvra::Event::Arguments;
using Kelvra::Event::Connection;
using Kelvra::Event::Dispatcher;
using Kelvra::Event::Queue;
using Kelvra::Event::Slot;
using Kelvra::Event::Task;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The two pool thread ids used throughout; drain and Gate rely on each pool running posted tasks
// in order.
constexpr int firstThread = Kelvra::Event::MUSIC_LIBRARY_THREAD;
constexpr int secondThread = Kelvra::Event::VIEWMODEL_THREAD;
// Bounds a broken run only; a healthy one never comes near it.
constexpr auto patience = 20s;

// A published argument vector of two elements of different types, numbered.
Arguments event(int number)
{
    // Each event carries its number twice, as an int and as text, so numberOf can tell that a
    // delivered copy is whole.
    return {boost::any(number), boost::any(std::string("event ") + std::to_string(number))};
}

// The number of an event made by event(); -1 (and a test failure) for anything else.
int numberOf(const Arguments& arguments)
{
    // any_cast on a pointer yields null for a wrong type instead of throwing, so a wrong shape
    // becomes a test failure and -1.
    const int* number = arguments.size() == 2 ? boost::any_cast<int>(&arguments[0]) : nullptr;
    const std::string* text = arguments.size() == 2 ? boost::any_cast<std::string>(&arguments[1]) : nullptr;
    if (!number || !text || *text != "event " + std::to_string(*number)) {
        ADD_FAILURE() << "not an intact published event (" << arguments.size() << " elements)";
        return -1;
    }
    return *number;
}

// ---- Synchronous observation of the broker

// What the broker handed to the recording queues, in the order it called them.
class CallLog {
public:
    // Called from whichever thread publishes, hence the mutex.
    void record(const std::string& subscriber, const Arguments& arguments)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_calls.emplace_back(subscriber, arguments);
    }

    // The subscribers called since the last take, in call order.
    std::vector<std::string> takeSubscribers()
    {
        // Clears the log, so each publication in a script is compared only with the calls it
        // caused.
        std::lock_guard<std::mutex> guard(m_mutex);
        std::vector<std::string> subscribers;
        for (const auto& call : m_calls)
            subscribers.push_back(call.first);
        m_calls.clear();
        return subscribers;
    }

    // Unlike takeSubscribers, leaves the log untouched.
    std::vector<int> numbersFor(const std::string& subscriber)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::vector<int> numbers;
        for (const auto& call : m_calls) {
            if (call.first == subscriber)
                numbers.push_back(numberOf(call.second));
        }
        return numbers;
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<std::string, Arguments>> m_calls;
};

// A subscriber's queue that records each push on the publisher's thread, as the broker makes it, so
// the order of the broker's calls is visible exactly. It never hands anything to a thread.
class RecordingQueue : public Queue {
public:
    // push and flush are overridden here, so the empty slot and firstThread handed to Queue are
    // not used by this class's own calls.
    RecordingQueue(std::string subscriber, std::shared_ptr<CallLog> log)
        : Queue(Slot([](const Arguments&) {}), firstThread), m_subscriber(std::move(subscriber)), m_log(std::move(log))
    {
    }

    void push(const Arguments& arguments) override
    {
        // Runs before recording, so a throwing onPush leaves the push unrecorded.
        if (onPush)
            onPush(arguments);
        m_log->record(m_subscriber, arguments);
    }
    void flush() override {}

    // Runs inside the broker's call, before the push is recorded; set before subscribing.
    std::function<void(const Arguments&)> onPush;

private:
    std::string m_subscriber;
    std::shared_ptr<CallLog> m_log;
};

// ---- Deliveries on the subscriber's thread

struct Delivery {
    Arguments arguments;
    bool onChosenThread;
    std::thread::id thread;
};

class Deliveries {
public:
    // The slot holds Deliveries by shared pointer, so tasks still posted after the fixture goes
    // have a live target; it also records whether it ran on threadId.
    static Slot slotFor(const std::shared_ptr<Deliveries>& deliveries, int threadId)
    {
        return Slot([deliveries, threadId](const Arguments& arguments) {
            deliveries->record(arguments, Dispatcher::currentlyOn(threadId));
        });
    }

    void record(const Arguments& arguments, bool onChosenThread)
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_deliveries.push_back({arguments, onChosenThread, std::this_thread::get_id()});
        }
        // Notifies after releasing the lock, so a woken waiter can take it at once.
        m_changed.notify_all();
    }

    bool waitFor(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // False if fewer than count deliveries arrived within patience; the predicate also covers
        // spurious wake-ups.
        return m_changed.wait_for(lock, patience, [&] { return m_deliveries.size() >= count; });
    }

    std::vector<Delivery> snapshot()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_deliveries;
    }

    std::vector<int> numbers()
    {
        std::vector<int> numbers;
        for (const Delivery& delivery : snapshot())
            numbers.push_back(numberOf(delivery.arguments));
        return numbers;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Delivery> m_deliveries;
};

// Returns once every task posted so far to the single-threaded pool has run.
bool drain(int threadId)
{
    // The promise is shared with the task, so it stays alive if the wait times out and the task
    // runs later.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ran = done->get_future();
    Dispatcher::post(threadId, Task([done] { done->set_value(); }));
    return ran.wait_for(patience) == std::future_status::ready;
}

// Occupies a pool thread until opened, so that deliveries posted meanwhile wait behind it.
class Gate {
public:
    // Waits until the posted task is running, so anything posted afterwards is known to queue
    // behind it; m_blocking records whether that happened within patience.
    explicit Gate(int threadId)
    {
        auto entered = std::make_shared<std::promise<void>>();
        std::future<void> inside = entered->get_future();
        std::shared_future<void> opened = m_open->get_future().share();
        Dispatcher::post(threadId, Task([entered, opened] {
            entered->set_value();
            opened.wait();
        }));
        m_blocking = inside.wait_for(patience) == std::future_status::ready;
    }
    // Opening in the destructor frees the pool even when a test leaves early through a failed
    // assertion.
    ~Gate() { open(); }

    bool blocking() const { return m_blocking; }
    void open()
    {
        // exchange lets open run any number of times; setting a promise's value twice would throw.
        if (!m_opened.exchange(true))
            m_open->set_value();
    }

private:
    // Declared first, and default initializers run before the constructor body that reads it.
    std::shared_ptr<std::promise<void>> m_open = std::make_shared<std::promise<void>>();
    std::atomic<bool> m_opened{false};
    bool m_blocking = false;
};

class BrokerTest : public ::testing::Test {
protected:
    // Creates both singletons before each test body, so no test's first subscribe or publish is
    // also their creation.
    void SetUp() override
    {
        Dispatcher::instance();
        Kelvra::Event::Broker::instance();
    }

    // Subscribes a recording queue; the label is the topic, optionally followed by "#" and a tag so
    // that several subscriptions of one topic can be told apart.
    boost::shared_ptr<Connection> subscribeRecording(const std::string& label,
                                                     std::function<void(const Arguments&)> onPush = {})
    {
        // The queue keeps the full label, so "T#1" and "T#2" differ in the log, while the
        // subscription uses the topic before '#'; a label without '#' is used whole, because find
        // gives npos and substr then takes everything.
        auto queue = boost::make_shared<RecordingQueue>(label, calls);
        queue->onPush = std::move(onPush);
        return Kelvra::Event::subscribe(label.substr(0, label.find('#')), queue);
    }

    std::shared_ptr<CallLog> calls = std::make_shared<CallLog>();
    std::shared_ptr<Deliveries> deliveries = std::make_shared<Deliveries>();
};

// Eight threads count themselves in and spin until all are ready, so their instance calls overlap;
// every result and a later call must be the same pointer.
TEST(BrokerInstanceTest, FirstCallsFromManyThreadsAtOnceCreateOneBroker)
{
    constexpr int callers = 8;
    std::vector<boost::shared_ptr<Kelvra::Event::Broker>> seen(callers);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready < callers)
                std::this_thread::yield();
            seen[i] = Kelvra::Event::Broker::instance();
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_TRUE(seen[0]);
    for (const auto& broker : seen)
        EXPECT_EQ(broker, seen[0]);
    EXPECT_EQ(Kelvra::Event::Broker::instance(), seen[0]);
}

// ---- Scripts of subscriptions, releases and publications

struct Publication {
    std::string topic;
    std::vector<std::string> receivers;  // labels, in the order the broker must call them
};

// Within a step, subscriptions are made first, then releases, then publications in order.
struct Step {
    std::vector<std::string> subscribe;
    std::vector<std::string> release;
    std::vector<Publication> publications;
};

struct ScriptCase {
    const char* name;
    std::vector<Step> steps;
};

void PrintTo(const ScriptCase& c, std::ostream* os)
{
    *os << c.name;
}

class BrokerScriptTest : public BrokerTest, public ::testing::WithParamInterface<ScriptCase> {
protected:
    void run()
    {
        // The map holds each Connection; erasing one drops the last reference and so releases its
        // subscription. Subscribing a label again replaces, and so releases, the earlier one.
        std::map<std::string, boost::shared_ptr<Connection>> connections;
        int stepNumber = 0;
        for (const Step& step : GetParam().steps) {
            ++stepNumber;
            for (const std::string& label : step.subscribe)
                connections[label] = subscribeRecording(label);
            for (const std::string& label : step.release) {
                ASSERT_TRUE(connections.count(label)) << label;
                connections.erase(label);
            }
            for (const Publication& publication : step.publications) {
                // The event carries the step number, and takeSubscribers reads and clears, so no
                // call spills into the next comparison.
                Kelvra::Event::publish(publication.topic, event(stepNumber));
                EXPECT_EQ(calls->takeSubscribers(), publication.receivers)
                    << "step " << stepNumber << ", publishing \"" << publication.topic << "\"";
            }
        }
    }
};

class BrokerMatchingTest : public BrokerScriptTest {};
class BrokerCleanUpTest : public BrokerScriptTest {};

TEST_P(BrokerMatchingTest, PublishReachesExactlyTheMatchingSubscriptionsInWalkOrder)
{
    run();
}

// From these expectations: the walk tries "*" before the exact segment at each inner level but the
// exact segment first at the last level, so "A.B" reaches "*.B", "A.B", "A.*" in that order. A
// trailing "*" covers any deeper remainder only while it has no children: "A.*" stops matching
// "A.B.D" once "A.*.C" exists. A published "*" is a literal segment and reaches the "*"
// subscription once.
const ScriptCase matchingCases[] = {
    {"ExactTopicsAtDifferentDepths",
     {{{"A", "A.B"}, {}, {{"A", {"A"}}, {"A.B", {"A.B"}}, {"A.B.C", {}}, {"B", {}}, {"A.C", {}}}}}},
    {"SegmentsCompareCaseSensitively",
     {{{"Music.Library"}, {}, {{"music.library", {}}, {"Music.library", {}}, {"Music.Library", {"Music.Library"}}}}}},
    {"TrailingWildcardMatchesOneSegmentOrMore",
     {{{"A.*"}, {}, {{"A.B", {"A.*"}}, {"A.B.C", {"A.*"}}, {"A", {}}, {"B.A", {}}}}}},
    {"WildcardWithDeeperSubscriptionMatchesOnlyThroughIt",
     {{{"A.*"}, {}, {{"A.B.C", {"A.*"}}}},
      {{"A.*.C"}, {}, {{"A.B.C", {"A.*.C"}}, {"A.B", {"A.*"}}, {"A.B.D", {}}, {"A.B.C.D", {}}}}}},
    {"RootWildcardMatchesEveryTopic",
     {{{"*"}, {}, {{"A", {"*"}}, {"B", {"*"}}, {"A.B", {"*"}}, {"A.B.C", {"*"}}}}}},
    {"RootWildcardLosesDeepTopicsOnceAStarDotSubscriptionExists",
     {{{"*", "*.B"}, {}, {{"A.B", {"*.B"}}, {"X.B", {"*.B"}}, {"A", {"*"}}, {"A.C", {}}, {"A.B.C", {}}}}}},
    {"WildcardFirstAtInnerLevelsExactFirstAtTheLast",
     {{{"A.B", "A.*", "*.B"}, {}, {{"A.B", {"*.B", "A.B", "A.*"}}, {"A.C", {"A.*"}}, {"C.B", {"*.B"}}}}}},
    {"OrderAcrossThreeLevels",
     {{{"A.B.C", "A.*.C", "*.B.C", "A.B.*"}, {}, {{"A.B.C", {"*.B.C", "A.*.C", "A.B.C", "A.B.*"}}}}}},
    {"TrailingWildcardComesBeforeADeeperExactTopic",
     {{{"A.B.C", "A.*"}, {}, {{"A.B.C", {"A.*", "A.B.C"}}, {"A.B", {"A.*"}}, {"A.X.Y", {"A.*"}}}}}},
    {"PublishedWildcardIsALiteralSegment",
     {{{"A.*", "A.B", "*.B"}, {}, {{"A.*", {"A.*"}}, {"*.B", {"*.B"}}, {"A.B", {"*.B", "A.B", "A.*"}}}}}},
    {"PublishedStarMatchesTheStarSubscriptionOnce",
     {{{"*", "A"}, {}, {{"*", {"*"}}, {"A", {"A", "*"}}, {"A.B", {"*"}}}}}},
    {"ShallowTopicSubscribedAfterADeeperOneGetsItsOwnSignal",
     {{{"A.B"}, {}, {{"A", {}}}}, {{"A"}, {}, {{"A", {"A"}}, {"A.B", {"A.B"}}}}}},
    {"SubscriptionsOfOneTopicInSubscriptionOrder",
     {{{"T#1", "T#2", "T#3"}, {}, {{"T", {"T#1", "T#2", "T#3"}}}}}},
    {"AncestorNodesReachNobody",
     {{{"A.B.C"}, {}, {{"A", {}}, {"A.B", {}}, {"A.B.C", {"A.B.C"}}}}}},
    {"NoSubscriptionAtAll", {{{}, {}, {{"A", {}}, {"*", {}}, {"A.B", {}}}}}},
};

// Each case's name becomes the test name, so names must stay unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Topics, BrokerMatchingTest, ::testing::ValuesIn(matchingCases),
                         [](const ::testing::TestParamInfo<ScriptCase>& info) { return info.param.name; });

// A topic's node goes when its last subscription is released and nothing deeper needs it. Plain
// nodes are invisible to matching once they hold no subscriber; nodes below a wildcard are not, since
// a "*" node without children matches every deeper topic. These scripts watch the tree that way.
TEST_P(BrokerCleanUpTest, ReleasingSubscriptionsRemovesTheNodesNoOneNeeds)
{
    run();
}

// NodeStaysWhileADeeperSubscriptionNeedsIt shows the rule: releasing "*.B" while "*.B.C" exists
// keeps the "*.B" node, so "A.B" and "A.C" reach nobody until "*.B.C" goes too, after which "*"
// matches all three again.
const ScriptCase cleanUpCases[] = {
    {"StarDotChildReleased",
     {{{"*", "*.B"}, {}, {{"A.B", {"*.B"}}, {"A.C", {}}}},
      {{}, {"*.B"}, {{"A.B", {"*"}}, {"A.C", {"*"}}, {"A", {"*"}}}}}},
    {"ChainBelowWildcardRemovedUpToTheSubscribedAncestor",
     {{{"*", "*.B.C"}, {}, {{"A.X.Y", {}}, {"A.B.C", {"*.B.C"}}}},
      {{}, {"*.B.C"}, {{"A.X.Y", {"*"}}, {"A.B.C", {"*"}}, {"A", {"*"}}}}}},
    {"TrailingWildcardRegainsDeepTopics",
     {{{"A.*", "A.*.C"}, {}, {{"A.B.C", {"A.*.C"}}, {"A.B.D", {}}}},
      {{}, {"A.*.C"}, {{"A.B.C", {"A.*"}}, {"A.B.D", {"A.*"}}}}}},
    {"NodeStaysWhileADeeperSubscriptionNeedsIt",
     {{{"*", "*.B", "*.B.C"}, {}, {{"A.B", {"*.B"}}}},
      {{}, {"*.B"}, {{"A.B", {}}, {"A.C", {}}, {"A.B.C", {"*.B.C"}}}},
      {{}, {"*.B.C"}, {{"A.B", {"*"}}, {"A.C", {"*"}}, {"A.B.C", {"*"}}}}}},
    {"SecondSubscriptionOfATopicKeepsItsNode",
     {{{"*", "*.B#1", "*.B#2"}, {}, {{"A.B", {"*.B#1", "*.B#2"}}}},
      {{}, {"*.B#1"}, {{"A.B", {"*.B#2"}}, {"A.C", {}}}},
      {{}, {"*.B#2"}, {{"A.B", {"*"}}, {"A.C", {"*"}}}}}},
    {"ShallowTopicKeepsWorkingWhenTheDeeperOneIsReleased",
     {{{"A", "A.B"}, {}, {}}, {{}, {"A.B"}, {{"A", {"A"}}, {"A.B", {}}}}}},
    {"ReleasedShallowTopicCanBeSubscribedAgain",
     {{{"A", "A.B"}, {}, {}},
      {{}, {"A"}, {{"A", {}}, {"A.B", {"A.B"}}}},
      {{"A#2"}, {}, {{"A", {"A#2"}}, {"A.B", {"A.B"}}}}}},
    {"EverythingReleasedThenSubscribedAgain",
     {{{"A.B", "A.*"}, {}, {{"A.B", {"A.B", "A.*"}}}},
      {{}, {"A.B", "A.*"}, {{"A.B", {}}, {"A.C", {}}}},
      {{"A.B#2", "*"}, {}, {{"A.B", {"*", "A.B#2"}}, {"A.C", {"*"}}}}}},
};

INSTANTIATE_TEST_SUITE_P(Topics, BrokerCleanUpTest, ::testing::ValuesIn(cleanUpCases),
                         [](const ::testing::TestParamInfo<ScriptCase>& info) { return info.param.name; });

// ---- Delivery on the subscriber's thread

class BrokerThreadTest : public BrokerTest, public ::testing::WithParamInterface<int> {};

// The first argument vector is reassigned right after publish and the second is a temporary, yet
// the deliveries are 1 and 3, so the broker copies arguments before publish returns. drain after
// waitFor makes sure no further delivery is still queued.
TEST_P(BrokerThreadTest, SubscribeOnThreadDeliversACopyOnTheChosenThread)
{
    const int threadId = GetParam();
    const auto connection =
        Kelvra::Event::subscribeOnThread("Stations.Data", Deliveries::slotFor(deliveries, threadId), threadId);
    Arguments published = event(1);
    Kelvra::Event::publish("Stations.Data", published);
    published = event(2);  // the broker's copy was taken before publish returned
    Kelvra::Event::publish("Stations.Data", event(3));

    ASSERT_TRUE(deliveries->waitFor(2));
    ASSERT_TRUE(drain(threadId));
    EXPECT_EQ(deliveries->numbers(), (std::vector<int>{1, 3}));
    for (const Delivery& delivery : deliveries->snapshot()) {
        EXPECT_TRUE(delivery.onChosenThread);
        EXPECT_NE(delivery.thread, std::this_thread::get_id()) << "publish never runs the subscriber";
    }
}

// One run per pool thread id, with the id appended to the test name.
INSTANTIATE_TEST_SUITE_P(Threads, BrokerThreadTest, ::testing::Values(firstThread, secondThread),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Thread" + std::to_string(info.param);
                         });

// makeThreadQueue without subscribing: a push on the returned queue is run on the chosen thread.
TEST_F(BrokerTest, MakeThreadQueueBuildsALengthOneQueueForTheThread)
{
    const auto queue = Kelvra::Event::makeThreadQueue(Deliveries::slotFor(deliveries, secondThread), secondThread);
    ASSERT_TRUE(queue);
    EXPECT_EQ(queue->threadId(), secondThread);
    queue->push(event(1));
    ASSERT_TRUE(deliveries->waitFor(1));
    EXPECT_EQ(deliveries->numbers(), std::vector<int>{1});
    EXPECT_TRUE(deliveries->snapshot().front().onChosenThread);
}

// ---- Connection lifetimes

TEST_F(BrokerTest, DroppingTheConnectionEndsDeliveriesAlsoThoseAlreadyPosted)
{
    // Event 1 proves the subscription works; events 2 and 3 are then posted behind the closed gate
    // and the connection is dropped before it opens, so they must be discarded when their turn
    // comes. Event 4 follows the drop and reaches nothing.
    auto connection = Kelvra::Event::subscribeOnThread("CustomerInfo.CustomerId",
                                                       Deliveries::slotFor(deliveries, firstThread), firstThread);
    Kelvra::Event::publish("CustomerInfo.CustomerId", event(1));
    ASSERT_TRUE(deliveries->waitFor(1));
    {
        Gate gate(firstThread);
        ASSERT_TRUE(gate.blocking());
        Kelvra::Event::publish("CustomerInfo.CustomerId", event(2));
        Kelvra::Event::publish("CustomerInfo.CustomerId", event(3));
        // The gate is still closed here; it opens when this block ends.
        connection.reset();
    }
    Kelvra::Event::publish("CustomerInfo.CustomerId", event(4));
    ASSERT_TRUE(drain(firstThread));
    EXPECT_EQ(deliveries->numbers(), std::vector<int>{1});
}

TEST_F(BrokerTest, ReleasingTheFirstOfTwoSubscriptionsLeavesTheSecondUntouched)
{
    // Releasing the first subscription leaves the second in place, and a new one joins after it.
    auto first = subscribeRecording("T#1");
    const auto second = subscribeRecording("T#2");
    Kelvra::Event::publish("T", event(1));
    EXPECT_EQ(calls->takeSubscribers(), (std::vector<std::string>{"T#1", "T#2"}));

    first.reset();
    Kelvra::Event::publish("T", event(2));
    EXPECT_EQ(calls->takeSubscribers(), std::vector<std::string>{"T#2"});

    const auto third = subscribeRecording("T#3");
    Kelvra::Event::publish("T", event(3));
    EXPECT_EQ(calls->takeSubscribers(), (std::vector<std::string>{"T#2", "T#3"}));
}

TEST_F(BrokerTest, EventsPublishedBeforeASubscriptionExistsAreNeverDelivered)
{
    // Nothing is kept for later subscribers: an exact subscription on a thread and a wildcard
    // recording queue both see only event 3.
    Kelvra::Event::publish("ContentCache.Loaded", event(1));
    Kelvra::Event::publish("ContentCache.Loaded", event(2));
    const auto onThread = Kelvra::Event::subscribeOnThread("ContentCache.Loaded",
                                                           Deliveries::slotFor(deliveries, firstThread), firstThread);
    const auto recording = subscribeRecording("ContentCache.*");
    Kelvra::Event::publish("ContentCache.Loaded", event(3));

    ASSERT_TRUE(drain(firstThread));
    EXPECT_EQ(deliveries->numbers(), std::vector<int>{3});
    EXPECT_EQ(calls->numbersFor("ContentCache.*"), std::vector<int>{3});
}

// ---- Failures

TEST_F(BrokerTest, QueueFailureReachesThePublisherAndLaterSubscriptionsMissTheEvent)
{
    // The failing queue is pushed first, in subscription order; its exception leaves publish, so
    // T#2 is never pushed.
    const auto failing = subscribeRecording(
        "T#1", [](const Arguments&) { throw std::runtime_error("could not convert calendar time to UTC time"); });
    const auto later = subscribeRecording("T#2");
    EXPECT_THROW(Kelvra::Event::publish("T", event(1)), std::runtime_error);
    EXPECT_EQ(calls->numbersFor("T#2"), std::vector<int>{});
}

TEST_F(BrokerTest, SubscriberCallbackFailureNeverReachesThePublisher)
{
    // An exception in a callback on the pool thread neither reaches publish nor stops the pool,
    // and the other subscription on the same thread still gets both events.
    const auto failing = Kelvra::Event::subscribeOnThread(
        "T", Slot([](const Arguments&) { throw std::runtime_error("subscriber failed"); }), firstThread);
    const auto healthy = Kelvra::Event::subscribeOnThread("T", Deliveries::slotFor(deliveries, firstThread), firstThread);
    EXPECT_NO_THROW(Kelvra::Event::publish("T", event(1)));
    EXPECT_NO_THROW(Kelvra::Event::publish("T", event(2)));
    ASSERT_TRUE(drain(firstThread));
    EXPECT_EQ(deliveries->numbers(), (std::vector<int>{1, 2}));
}

// ---- Re-entrance

TEST_F(BrokerTest, SlotListChangesDuringAPublishApplyToTheNextOne)
{
    boost::shared_ptr<Connection> second;
    boost::shared_ptr<Connection> third;
    bool changed = false;
    // The changed flag confines the subscribe and release to the first call.
    const auto first = subscribeRecording("T#1", [&](const Arguments&) {
        if (changed)
            return;
        changed = true;
        third = subscribeRecording("T#3");  // connected during the call: misses this event
        second.reset();                     // disconnected before its turn: skipped
    });
    second = subscribeRecording("T#2");

    // So the first publish reaches only T#1, and the second reaches T#1 and the added T#3.
    Kelvra::Event::publish("T", event(1));
    EXPECT_EQ(calls->takeSubscribers(), std::vector<std::string>{"T#1"});
    Kelvra::Event::publish("T", event(2));
    EXPECT_EQ(calls->takeSubscribers(), (std::vector<std::string>{"T#1", "T#3"}));
}

TEST_F(BrokerTest, CallbackMayPublishSubscribeAndReleaseItsOwnConnection)
{
    const auto inner = subscribeRecording("Inner");
    // The slot captures a holder of its own Connection, so resetting it inside the callback
    // releases the subscription while it runs; the other holders are shared the same way so the
    // callback can fill them.
    auto own = std::make_shared<boost::shared_ptr<Connection>>();
    auto subscribedLater = std::make_shared<boost::shared_ptr<Connection>>();
    auto done = std::make_shared<std::promise<void>>();
    const std::shared_ptr<CallLog> log = calls;
    *own = Kelvra::Event::subscribeOnThread(
        "Outer",
        Slot([own, subscribedLater, done, log](const Arguments& arguments) {
            // A publish from inside a delivery: the Inner recording queue is pushed right here, on
            // the pool thread.
            Kelvra::Event::publish("Inner", arguments);
            *subscribedLater = Kelvra::Event::subscribe("Later", boost::make_shared<RecordingQueue>("Later", log));
            own->reset();
            done->set_value();
        }),
        firstThread);

    Kelvra::Event::publish("Outer", event(1));
    // Times out instead of hanging if the re-entrant calls deadlock in the broker.
    ASSERT_EQ(done->get_future().wait_for(patience), std::future_status::ready) << "the callback deadlocked";
    ASSERT_TRUE(drain(firstThread));
    EXPECT_EQ(calls->takeSubscribers(), std::vector<std::string>{"Inner"});

    Kelvra::Event::publish("Outer", event(2));  // its Connection is gone: must not run again
    Kelvra::Event::publish("Later", event(3));
    ASSERT_TRUE(drain(firstThread));
    EXPECT_EQ(calls->takeSubscribers(), std::vector<std::string>{"Later"});
    // Releases the Later subscription made on the pool thread before the test ends.
    subscribedLater->reset();
}

// ---- Many threads

TEST_F(BrokerTest, EachPublishersOrderHoldsForEverySubscription)
{
    // Event numbers are p * 10000 + i with i below 300, so number / 10000 gives the publisher and
    // number % 10000 its sequence, which must rise within each subscription's list.
    constexpr int publishers = 4;
    constexpr int perPublisher = 300;
    const std::string topic = "PlaybackActivity.Activity.TrackHistory";
    auto viaFamily = std::make_shared<Deliveries>();
    const auto exact = Kelvra::Event::subscribeOnThread(topic, Deliveries::slotFor(deliveries, firstThread), firstThread);
    const auto family = Kelvra::Event::subscribeOnThread("PlaybackActivity.*", Deliveries::slotFor(viaFamily, secondThread),
                                                         secondThread);
    const auto recording = subscribeRecording(topic);

    std::vector<std::thread> threads;
    for (int p = 0; p < publishers; ++p) {
        threads.emplace_back([&topic, p] {
            for (int i = 0; i < perPublisher; ++i)
                Kelvra::Event::publish(topic, event(p * 10000 + i));
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    constexpr std::size_t total = publishers * perPublisher;
    ASSERT_TRUE(deliveries->waitFor(total));
    ASSERT_TRUE(viaFamily->waitFor(total));
    // Three subscriptions are checked: the exact topic on one pool thread, the wildcard family on
    // the other, and the synchronous recording queue.
    const std::pair<const char*, std::vector<int>> received[] = {
        {"exact, thread 105", deliveries->numbers()},
        {"family, thread 106", viaFamily->numbers()},
        {"recording queue", calls->numbersFor(topic)},
    };
    for (const auto& [subscription, numbers] : received) {
        EXPECT_EQ(numbers.size(), total) << subscription;
        // The last sequence seen per publisher starts below zero, so sequence 0 passes.
        std::vector<int> last(publishers, -1);
        for (const int number : numbers) {
            const int p = number / 10000;
            ASSERT_GE(p, 0);
            ASSERT_LT(p, publishers);
            EXPECT_GT(number % 10000, last[p]) << subscription << ": publisher " << p << " out of order";
            last[p] = number % 10000;
        }
    }
}

// Publishers keep publishing while subscriptions come and go on the test thread. After a
// Connection's destructor has returned, its subscription gets nothing: neither a push into its
// queue nor a call of its callback.
TEST_F(BrokerTest, ConnectionReleasedDuringPublishesGetsNothingAfterItsDestructor)
{
    // note reads released before counting; released is set only after reset returns, so any call
    // that sees it came after the Connection's destructor.
    struct Watch {
        std::atomic<bool> released{false};
        std::atomic<int> received{0};
        std::atomic<int> afterRelease{0};

        void note()
        {
            if (released)
                ++afterRelease;
            ++received;
        }
    };
    const std::string topic = "Stress.Topic";
    std::atomic<bool> stop{false};
    std::vector<std::thread> publishers;
    // Three publishers run until stop is set or each has made two million publishes.
    for (int p = 0; p < 3; ++p) {
        publishers.emplace_back([&] {
            for (int i = 0; i < 2000000 && !stop; ++i)
                Kelvra::Event::publish(topic, event(i));
        });
    }

    std::vector<std::shared_ptr<Watch>> watches;
    for (int round = 0; round < 100; ++round) {
        auto onThread = std::make_shared<Watch>();
        auto synchronous = std::make_shared<Watch>();
        watches.push_back(onThread);
        watches.push_back(synchronous);
        // Odd rounds use firstThread and release the thread subscription first; even rounds use
        // secondThread and release the synchronous one first.
        auto threadConnection = Kelvra::Event::subscribeOnThread(
            topic, Slot([onThread](const Arguments&) { onThread->note(); }), round % 2 ? firstThread : secondThread);
        auto queue = boost::make_shared<RecordingQueue>("stress", std::make_shared<CallLog>());
        queue->onPush = [synchronous](const Arguments&) { synchronous->note(); };
        auto synchronousConnection = Kelvra::Event::subscribe(topic, queue);

        // Waits up to two seconds for both subscriptions to receive something, so each release
        // happens while events flow; a round that times out still releases.
        const Clock::time_point deadline = Clock::now() + 2s;
        while ((onThread->received == 0 || synchronous->received == 0) && Clock::now() < deadline)
            std::this_thread::yield();

        if (round % 2) {
            threadConnection.reset();
            onThread->released = true;
            synchronousConnection.reset();
            synchronous->released = true;
        } else {
            synchronousConnection.reset();
            synchronous->released = true;
            threadConnection.reset();
            onThread->released = true;
        }
    }
    stop = true;
    for (std::thread& publisher : publishers)
        publisher.join();
    // Draining both pools runs every delivery still posted, so a late callback would show up in
    // afterRelease.
    ASSERT_TRUE(drain(firstThread));
    ASSERT_TRUE(drain(secondThread));

    int starved = 0;
    for (std::size_t i = 0; i < watches.size(); ++i) {
        EXPECT_EQ(watches[i]->afterRelease, 0) << "subscription " << i;
        starved += watches[i]->received == 0 ? 1 : 0;
    }
    // Fails a run in which no subscription was ever reached, where the afterRelease check would
    // pass without meaning anything.
    EXPECT_LT(starved, static_cast<int>(watches.size())) << "the publishers never reached a subscription";
}

// ---- Process exit

TEST_F(BrokerTest, ConnectionReleasedDuringProcessExitEndsQuietly)
{
    // The threadsafe style runs the death test in a freshly started test binary instead of only
    // forking this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The static Connection is destroyed by exit's static destruction after a publish; the process
    // must still exit with code 0, and any output is accepted.
    EXPECT_EXIT(
        {
            static boost::shared_ptr<Connection> held = Kelvra::Event::subscribe(
                "Exit.Topic", boost::make_shared<RecordingQueue>("exit", std::make_shared<CallLog>()));
            Kelvra::Event::publish("Exit.Topic", event(1));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
