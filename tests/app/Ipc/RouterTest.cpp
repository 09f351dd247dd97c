/*
 * Tests the process-message router, using the process-wide singleton from
 * ProcessMessageRouter::instance(). Within a process, a send to its own process or a call to
 * onMessage publishes the event arguments [source process, message] to subscribers through the
 * event broker. The tests record those arguments, the publishing thread and the log entries.
 * Across processes, init opens a local socket channel. The last test plays the render process on a
 * RawPipe and checks the frames in both directions. parseProcessType changes global state, and so
 * do init and shutdown, so that state carries from one test to the next; TearDown puts the process
 * type back to browser.
 */
#include "app/Ipc/ProcessMessageRouter.h"

#include <gtest/gtest.h>

#include <QString>

#include <boost/make_shared.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/App.h"
#include "support/LogCapture.h"
#include "app/Ipc/RawPipe.h"
#include "app/Ipc/Serialization.h"
#include "app/Ipc/ValueText.h"
#include "app/ProcessType.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Event/Dispatcher.h"
#include "platform/win/WinPipe.h"
#include "support/Fixtures.h"
#include "support/TempHome.h"

namespace {

using namespace Kelvra::Ipc;
using namespace std::chrono_literals;
using IpcTest::describe;
using Kelvra::Event::Arguments;

// The upper bound for every wait in these tests. A passing test returns as soon as its event
// arrives, so this only limits how long a failing test takes.
constexpr auto deadline = 30s;

// A subscriber that takes each event on the publishing thread, so a test sees where it was published.
class RecordingQueue : public Kelvra::Event::Queue {
public:
    // The base gets a slot that does nothing, because events are recorded by the push override
    // instead. flush has nothing to do, since push stores each event at once.
    RecordingQueue()
        : Queue(Kelvra::Event::Slot([](const Arguments&) {}), 0)
    {
    }

    struct Event {
        Arguments arguments;
        std::thread::id thread;
        // Whether the dispatcher said the pushing thread was the IPC thread at the moment of the
        // push.
        bool onIpcThread;
    };

    void push(const Arguments& arguments) override
    {
        {
            // The lock is released before notify_all, so a woken waiter can take the mutex at
            // once.
            std::lock_guard<std::mutex> guard(m_mutex);
            m_events.push_back({arguments, std::this_thread::get_id(),
                Kelvra::Event::Dispatcher::currentlyOn(Kelvra::Event::IPC_THREAD)});
        }
        m_changed.notify_all();
    }
    void flush() override { }

    std::vector<Event> events() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Returns a copy, so a test can look at the events while another thread keeps appending.
        return m_events;
    }

    bool waitFor(std::size_t count, std::chrono::milliseconds wait = deadline)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate covers events that arrived before the wait began and spurious wakeups. The
        // call returns false only when fewer than count events exist at the timeout.
        return m_changed.wait_for(lock, wait, [&] { return m_events.size() >= count; });
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
};

// Subscribes a fresh RecordingQueue to one topic and keeps the returned connection for as long as
// the Subscription lives.
struct Subscription {
    explicit Subscription(const std::string& topic)
        : queue(boost::make_shared<RecordingQueue>())
        , connection(Kelvra::Event::subscribe(topic, queue))
    {
    }
    // Declared before connection, so it is constructed first and subscribe receives a live queue;
    // swapping these two fields would pass an empty pointer.
    boost::shared_ptr<RecordingQueue> queue;
    boost::shared_ptr<Kelvra::Event::Connection> connection;
};

// Builds the shape that getArgumentDictionary reads: one dictionary at argument 0, holding an int
// under "value".
CefRefPtr<CefProcessMessage> messageNamed(const CefString& name, int value = 1)
{
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(name);
    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    body->SetInt(u"value", value);
    message->GetArgumentList()->SetDictionary(0, body);
    return message;
}

class RouterTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override { logs = TestSupport::captureLogs(); }
    // Later tests assume a browser process, so any process type a test sets is undone here.
    void TearDown() override { Kelvra::parseProcessType("--type=browser"); }

    static ProcessMessageRouter& router() { return ProcessMessageRouter::instance(); }

    // The filesystem path of the socket behind the router's pipe name; tests use it to check
    // whether init created the channel.
    std::string pipePath() const { return WinStandIn::pipeSocketPath(ProcessMessageRouter::pipeName()); }

    std::shared_ptr<TestSupport::LogRecords> logs;
};

// ---- Delivery inside the process

struct KindCase {
    const char* commandLine;
    CefProcessId self;
    CefProcessId other;
};

// Each role paired with the opposite one, which is what getSourceProcess falls back to.
const KindCase kinds[] = {
    {"--type=browser", PID_BROWSER, PID_RENDERER},
    {"--type=renderer", PID_RENDERER, PID_BROWSER},
};

TEST_F(RouterTest, MessageToItsOwnProcessIsLoggedAndPublishedThereWithThatProcessAsSource)
{
    for (const KindCase& kind : kinds) {
        SCOPED_TRACE(kind.commandLine);
        Kelvra::parseProcessType(kind.commandLine);
        logs->clear();
        // A new subscription in each pass, so events from the previous kind are not counted.
        Subscription subscription("player_state");
        const CefRefPtr<CefProcessMessage> message = messageNamed("player_state");

        EXPECT_TRUE(router().sendProcessMessage(kind.self, message));

        // Published at once, on the sending thread.
        const std::vector<RecordingQueue::Event> events = subscription.queue->events();
        // The events are read with no wait, so a count of one here shows the publish happened
        // inside sendProcessMessage.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].thread, std::this_thread::get_id());
        EXPECT_FALSE(events[0].onIpcThread);
        ASSERT_EQ(events[0].arguments.size(), 2u);
        EXPECT_EQ(getSourceProcess(events[0].arguments), kind.self);
        // The published message is the very object that was sent, compared by pointer.
        EXPECT_EQ(getMessage(events[0].arguments).get(), message.get());

        const std::vector<TestSupport::LogEntry> entries = logs->entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].level, 'W');
        EXPECT_EQ(entries[0].category, "ProcessMessageRouter");
        EXPECT_EQ(entries[0].event, "sameProcessMessage");
        EXPECT_EQ(entries[0].field("name"), "player_state");
    }
}

TEST_F(RouterTest, MessageNobodySubscribedToIsLostWithoutAReport)
{
    Subscription other("someone_else");

    EXPECT_TRUE(router().sendProcessMessage(PID_BROWSER, messageNamed("nobody_listens")));

    EXPECT_TRUE(other.queue->events().empty());
    // A warning is still logged for the send to the own process; only the delivery is missing.
    EXPECT_EQ(logs->events("ProcessMessageRouter"), std::vector<std::string>{"sameProcessMessage"});
    EXPECT_EQ(logs->entries().size(), 1u);
}

TEST_F(RouterTest, SendMessageWrapsTheBodyAsTheOnlyArgumentUnderTheName)
{
    Subscription subscription("library_update");
    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    body->SetString(u"id", u"t-1");
    body->SetInt(u"rating", 5);

    sendMessage(body, "library_update", PID_BROWSER);

    ASSERT_EQ(subscription.queue->events().size(), 1u);
    const CefRefPtr<CefProcessMessage> message = getMessage(subscription.queue->events()[0].arguments);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->GetName().ToString(), "library_update");
    EXPECT_EQ(message->GetArgumentList()->GetSize(), 1u);
    EXPECT_EQ(describe(getArgumentDictionary(message->GetArgumentList())), describe(body));
    // A null argument list yields an empty dictionary pointer rather than a crash.
    EXPECT_FALSE(getArgumentDictionary(nullptr));
}

TEST_F(RouterTest, OnMessagePublishesAMessageButNotAnEmptyOne)
{
    Subscription subscription("search_results");

    // A null message is refused and nothing is published for it.
    EXPECT_FALSE(router().onMessage(PID_RENDERER, nullptr));
    EXPECT_TRUE(router().onMessage(PID_RENDERER, messageNamed("search_results", 4)));

    ASSERT_EQ(subscription.queue->events().size(), 1u);
    EXPECT_EQ(getSourceProcess(subscription.queue->events()[0].arguments), PID_RENDERER);
    // Unlike a send to the own process, onMessage logs nothing.
    EXPECT_TRUE(logs->entries().empty());
}

TEST_F(RouterTest, SubscriberOnAThreadOfItsChoiceGetsTheMessageThere)
{
    std::mutex mutex;
    std::condition_variable arrived;
    bool onDefaultThread = false;
    CefRefPtr<CefProcessMessage> received;
    // Delivery goes through the dispatcher's default thread, which is not this one, so the test
    // waits on a condition variable instead of reading the result at once.
    const auto connection = Kelvra::Event::subscribeOnThread(
        "queue_changed",
        [&](const Arguments& arguments) {
            std::lock_guard<std::mutex> guard(mutex);
            onDefaultThread = Kelvra::Event::Dispatcher::currentlyOn(Kelvra::Event::DEFAULT_THREAD);
            received = getMessage(arguments);
            arrived.notify_all();
        },
        Kelvra::Event::DEFAULT_THREAD);

    router().sendProcessMessage(PID_BROWSER, messageNamed("queue_changed", 9));

    std::unique_lock<std::mutex> lock(mutex);
    // Waits until the handler has stored a message, and fails after the deadline.
    ASSERT_TRUE(arrived.wait_for(lock, deadline, [&] { return received.get() != nullptr; }));
    EXPECT_TRUE(onDefaultThread);
    EXPECT_EQ(getArgumentDictionary(received->GetArgumentList())->GetInt(u"value"), 9);
}

// ---- Unpacking the broker's arguments

TEST_F(RouterTest, GetMessageYieldsEmptyForShortOrWrongArgumentsAndWarnsOnWrongTypes)
{
    const CefRefPtr<CefProcessMessage> message = messageNamed("a_b");
    struct Case {
        const char* name;
        Arguments arguments;
        CefProcessMessage* expected;
        bool warned;
    };
    // The message is taken only from the second element and the source only from the first. Lists
    // too short to hold both give an empty result without a warning. A second element of the wrong
    // type, including a list with the two elements swapped, gives an empty result with a warning.
    // Elements past the second are ignored.
    const Case cases[] = {
        {"empty", {}, nullptr, false},
        {"one element", {boost::any(PID_RENDERER)}, nullptr, false},
        {"message alone", {boost::any(message)}, nullptr, false},
        {"wrong type", {boost::any(PID_RENDERER), boost::any(5)}, nullptr, true},
        {"swapped", {boost::any(message), boost::any(PID_RENDERER)}, nullptr, true},
        {"source and message", {boost::any(PID_RENDERER), boost::any(message)}, message.get(), false},
        {"more than two", {boost::any(PID_RENDERER), boost::any(message), boost::any(1)}, message.get(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs->clear();
        EXPECT_EQ(getMessage(c.arguments).get(), c.expected);
        const std::vector<TestSupport::LogEntry> entries = logs->entries();
        ASSERT_EQ(entries.size(), c.warned ? 1u : 0u);
        if (c.warned) {
            EXPECT_EQ(entries[0].level, 'W');
            EXPECT_EQ(entries[0].category, "ProcessMessageUtil");
            EXPECT_EQ(entries[0].event, "unableToUnpackMessage");
            EXPECT_NE(entries[0].field("exception"), "<missing>");
            EXPECT_NE(entries[0].field("exception"), "");
        }
    }
}

TEST_F(RouterTest, GetSourceProcessFallsBackToTheOtherProcessAndWarnsOnWrongTypes)
{
    for (const KindCase& kind : kinds) {
        SCOPED_TRACE(kind.commandLine);
        Kelvra::parseProcessType(kind.commandLine);
        struct Case {
            const char* name;
            Arguments arguments;
            CefProcessId expected;
            bool warned;
        };
        // "plain number" holds an int with the same value as the own process id. It still warns
        // and falls back, which shows that the element's type is checked, not its value.
        const Case cases[] = {
            {"empty", {}, kind.other, false},
            {"this process", {boost::any(kind.self)}, kind.self, false},
            {"with its message", {boost::any(kind.other), boost::any(messageNamed("a_b"))}, kind.other, false},
            {"text", {boost::any(std::string("renderer"))}, kind.other, true},
            {"plain number", {boost::any(kind.self == PID_BROWSER ? 0 : 1)}, kind.other, true},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            logs->clear();
            EXPECT_EQ(getSourceProcess(c.arguments), c.expected);
            const std::vector<TestSupport::LogEntry> entries = logs->entries();
            ASSERT_EQ(entries.size(), c.warned ? 1u : 0u);
            if (c.warned) {
                EXPECT_EQ(entries[0].level, 'W');
                EXPECT_EQ(entries[0].category, "ProcessMessageUtil");
                EXPECT_EQ(entries[0].event, "unableToUnpackSourceProcess");
                EXPECT_NE(entries[0].field("exception"), "<missing>");
                EXPECT_NE(entries[0].field("exception"), "");
            }
        }
    }
}

// ---- Without a channel

TEST_F(RouterTest, MessagesToTheOtherProcessBeforeInitAreDroppedWithoutAWord)
{
    for (const KindCase& kind : kinds) {
        SCOPED_TRACE(kind.commandLine);
        Kelvra::parseProcessType(kind.commandLine);
        logs->clear();
        // Only the first send goes through sendProcessMessage. It returns true even though, before
        // init, nothing reaches a subscriber or the log.
        Subscription subscription("player_state");

        EXPECT_TRUE(router().sendProcessMessage(kind.other, messageNamed("player_state")));
        sendMessageToOtherProcess(CefDictionaryValue::Create(), "player_state");
        forwardMessageToOtherProcess(messageNamed("player_state"));

        EXPECT_TRUE(subscription.queue->events().empty());
        EXPECT_TRUE(logs->entries().empty());
    }
    // No channel was created, so the socket file does not exist either.
    EXPECT_FALSE(TestSupport::fileExists(pipePath()));
}

TEST_F(RouterTest, InitInAProcessThatIsNeitherBrowserNorRenderMakesNoChannel)
{
    Kelvra::parseProcessType("--type=gpu-process");
    ASSERT_FALSE(Kelvra::App::isBrowserProcess());
    ASSERT_FALSE(Kelvra::App::isRenderProcess());

    // init makes no channel here, and a later send to the other process is dropped silently.
    router().init();
    sendMessageToOtherProcess(CefDictionaryValue::Create(), "player_state");

    EXPECT_FALSE(TestSupport::fileExists(pipePath()));
    EXPECT_TRUE(logs->entries().empty());
}

TEST_F(RouterTest, ShutdownStopsPublishing)
{
    Subscription subscription("player_state");
    router().shutdown();

    // After shutdown, onMessage refuses the message.
    EXPECT_FALSE(router().onMessage(PID_RENDERER, messageNamed("player_state")));
    // A send to the own process still returns true and still logs its warning, but nothing is
    // published.
    EXPECT_TRUE(router().sendProcessMessage(PID_BROWSER, messageNamed("player_state")));
    sendMessageToOtherProcess(CefDictionaryValue::Create(), "player_state");

    EXPECT_TRUE(subscription.queue->events().empty());
    EXPECT_EQ(logs->events("ProcessMessageRouter"), std::vector<std::string>{"sameProcessMessage"});
}

// ---- Over the channel, with this test playing the render process on a bare socket

TEST_F(RouterTest, InitializedBrowserRouterSendsFramesAndPublishesWhatArrivesUntilShutdown)
{
    // This relies on the process type being browser, as each TearDown leaves it.
    router().init();
    ASSERT_TRUE(TestSupport::fileExists(pipePath()));
    // The test connects as the render end, straight to the socket file that init created.
    IpcTest::RawPipe render = IpcTest::RawPipe::connectTo(pipePath());
    ASSERT_TRUE(render.valid());
    Subscription subscription("library_update");

    // Out: one frame holding the message's body.
    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    body->SetString(u"title", u"Song");
    sendMessageToOtherProcess(body, "player_state");
    // One length-prefixed frame; its body has to deserialize back to the name and dictionary that
    // were sent.
    const std::optional<IpcTest::Bytes> frame = render.readFrame(deadline);
    ASSERT_TRUE(frame);
    const CefRefPtr<CefProcessMessage> sent = Serialization::deserialize(frame->data(), frame->size());
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->GetName().ToString(), "player_state");
    EXPECT_EQ(describe(getArgumentDictionary(sent->GetArgumentList())), describe(body));

    // In: a frame that does not decode is not published; the next one is, from the render process.
    const auto incoming = Serialization::serialize(messageNamed("library_update", 3));
    // A zero-length frame has an empty body that cannot decode. The router has to skip it and keep
    // reading, or the next frame would never be published.
    ASSERT_TRUE(render.writeAll(IpcTest::lengthField(0)));
    ASSERT_TRUE(render.writeAll(IpcTest::frameOf(*incoming)));
    // The incoming frame is published on the router's IPC thread, so the test waits for it.
    ASSERT_TRUE(subscription.queue->waitFor(1));
    const RecordingQueue::Event event = subscription.queue->events()[0];
    EXPECT_EQ(getSourceProcess(event.arguments), PID_RENDERER);
    EXPECT_EQ(describe(getMessage(event.arguments)), describe(messageNamed("library_update", 3)));
    // Incoming messages are published on the IPC thread, unlike the in-process sends above, which
    // publish on the sending thread.
    EXPECT_TRUE(event.onIpcThread);

    // After shutdown the channel is let go: nothing more goes out and nothing is published.
    router().shutdown();
    sendMessageToOtherProcess(body, "player_state");
    // waitForClose returns false if a byte arrives first. So this checks both that the router
    // closed its end and that the send after shutdown wrote no frame.
    EXPECT_TRUE(render.waitForClose(deadline));
    // The result is ignored because the peer has already closed. MSG_NOSIGNAL keeps the write from
    // raising SIGPIPE.
    render.writeAll(IpcTest::frameOf(*incoming));
    // Gives any stray delivery time to show up before the count is checked.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(subscription.queue->events().size(), 1u);
}

} // namespace
