// A cross-process object in each kind of process. The other process is played by the test over the real
// pipe, or, end to end, is a second copy of this test program started as a render process.
#include "app/Ipc/CrossProcessObject.h"

#include <gtest/gtest.h>


#include <QString>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/Ipc/ProcessMessageRouter.h"
#include "app/Ipc/Serialization.h"
#include "app/ProcessType.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Logging.h"
#include "platform/cef/CefMessageLoop.h"
#include "platform/win/WinPipe.h"
#include "support/MessageLoopPump.h"
#include "support/PipePeer.h"
#include "support/TempHome.h"
#include "support/TwinProcess.h"

namespace {

using namespace std::chrono_literals;
using Foundation::StringImpl;
using Kelvra::Event::Dispatcher;

// Runs the render main thread's due tasks; the test's own thread is that thread in a render process.
void pumpRenderThread()
{
    // Exercises CrossProcessObject through Mirror, a subclass that keeps one text state and
    // records each writeState, readState and onUpdate call and the thread it ran on. Browser-side
    // tests start the ProcessMessageRouter and connect a PipePeer that plays the render process.
    // Render-side tests switch to the renderer type, start the render threads, listen with a
    // PipePeer and pump the render main thread while waiting. Values travel as
    // CrossProcessObject_<name> and requests as CrossProcessObject_Refresh_<name>, each carrying
    // one dictionary whose "value" string is the state. The end-to-end tests run this program
    // again as a render twin, gated by an environment variable.
    CefDoMessageLoopWork();
}

using TestSupport::eventually;

// The smallest subclass: its state is one text; it records what the base asks of it.
class Mirror : public Kelvra::CrossProcessObject {
public:
    // subscribe() is called only after m_state is set, so a message delivered at once can already
    // read or write the state.
    Mirror(StringImpl state, bool startsNotReady, int thread = Kelvra::Event::DEFAULT_THREAD,
        const char16_t* name = u"Thing")
        : CrossProcessObject(name, Dispatcher::threadForProcess(thread), startsNotReady)
        , m_state(std::move(state))
    {
        subscribe();
    }
    // Subscriptions are released before the members go away, so no later delivery reaches a
    // destroyed Mirror.
    ~Mirror() override { releaseSubscriptions(); }

    void change(const StringImpl& state)
    {
        // The mutex guards all state because the base calls in on the object's dispatcher thread
        // while the test thread reads.
        std::lock_guard<std::mutex> guard(m_mutex);
        m_state = state;
    }
    // setReady is protected in the base, so tests reach it through this method.
    void makeReady() { setReady(true); }

    StringImpl state()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_state;
    }
    // "write", "read <text>" and "update", in order.
    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_calls;
    }
    int updates()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return static_cast<int>(m_updateThreads.size());
    }
    std::vector<int> updateThreads()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_updateThreads;
    }

protected:
    // Records the thread so tests can check which thread the base used for onUpdate.
    void onUpdate() override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_calls.push_back("update");
        m_updateThreads.push_back(Dispatcher::currentThreadId());
    }
    void readState(const StringImpl& text) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Each code unit becomes one char; the texts read in these tests are ASCII.
        m_calls.push_back("read " + std::string(text.begin(), text.end()));
        m_state = text;
    }
    StringImpl writeState() override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_calls.push_back("write");
        return m_state;
    }

private:
    std::mutex m_mutex;
    StringImpl m_state;
    std::vector<std::string> m_calls;
    std::vector<int> m_updateThreads;
};

// Keeps the lines that this component logs.
class TraceSink : public Kelvra::Logger {
public:
    // Shared between the sink, which Logging owns, and the test, which keeps reading after install
    // returns.
    struct Lines {
        std::mutex mutex;
        std::vector<std::string> all;

        std::vector<std::string> ofCrossProcessObject()
        {
            std::lock_guard<std::mutex> guard(mutex);
            std::vector<std::string> found;
            for (const std::string& line : all) {
                if (line.find("CrossProcessObject") != std::string::npos)
                    found.push_back(line);
            }
            return found;
        }
    };

    explicit TraceSink(std::shared_ptr<Lines> lines)
        : m_lines(std::move(lines))
    {
    }

    void attach(std::stringstream&) override {}
    void stop() override {}
    void startNewLogFile() override {}
    // One write may hold several lines, so the text is split and each line stored on its own.
    void write(const std::string& text) override
    {
        std::lock_guard<std::mutex> guard(m_lines->mutex);
        std::istringstream stream(text);
        for (std::string line; std::getline(stream, line);)
            m_lines->all.push_back(line);
    }

    // Replaces the logger and lowers the level to trace, so trace lines from CrossProcessObject
    // are kept.
    static std::shared_ptr<Lines> install()
    {
        auto lines = std::make_shared<Lines>();
        Kelvra::Logging::instance().setLogger(std::make_unique<TraceSink>(lines));
        Kelvra::Logging::instance().setMinLogLevel("trace");
        return lines;
    }

private:
    std::shared_ptr<Lines> m_lines;
};

CefRefPtr<CefProcessMessage> messageWith(const std::string& name, CefRefPtr<CefDictionaryValue> body)
{
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(name);
    // A null body becomes an empty dictionary, which is the shape of a refresh request.
    message->GetArgumentList()->SetDictionary(0, body ? body : CefDictionaryValue::Create());
    return message;
}

CefRefPtr<CefProcessMessage> valueMessage(const std::string& value, const std::string& name = "CrossProcessObject_Thing")
{
    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    body->SetString("value", value);
    return messageWith(name, body);
}

CefRefPtr<CefProcessMessage> refreshMessage(const std::string& name = "CrossProcessObject_Refresh_Thing")
{
    return messageWith(name, nullptr);
}

// The "value" text of a value message, checking its shape: exactly one dictionary argument holding only
// the string "value".
std::string valueOf(const CefRefPtr<CefProcessMessage>& message)
{
    // A message must have exactly one argument, a dictionary holding only the "value" string.
    EXPECT_EQ(message->GetArgumentList()->GetSize(), 1u);
    CefRefPtr<CefDictionaryValue> body = message->GetArgumentList()->GetDictionary(0);
    if (!body) {
        ADD_FAILURE() << "no dictionary argument";
        return {};
    }
    EXPECT_EQ(body->GetSize(), 1u);
    EXPECT_EQ(body->GetType("value"), VTYPE_STRING);
    return body->GetString("value").ToString();
}

// ---- In a browser process, with the test as its render process

class CrossProcessObjectBrowserTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        // The router is started before the peer connects.
        Kelvra::Ipc::ProcessMessageRouter::instance().init();
        ASSERT_TRUE(renderer.connect(5s));
    }

    TestSupport::PipePeer renderer;
};

TEST_F(CrossProcessObjectBrowserTest, SendValueSendsTheStateThenCallsOnUpdate)
{
    // The é is expected to arrive as its two UTF-8 bytes.
    Mirror object(u"caf\u00e9 state", false);

    object.sendValue();

    CefRefPtr<CefProcessMessage> message = renderer.receive(5s);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->GetName().ToString(), "CrossProcessObject_Thing");
    EXPECT_EQ(valueOf(message), "caf\xc3\xa9 state");
    // sendValue calls writeState, sends the result, then calls onUpdate.
    EXPECT_EQ(object.calls(), (std::vector<std::string>{"write", "update"}));
    // The browser side asks nothing when it is created, and does not hear its own value.
    EXPECT_FALSE(renderer.receive(300ms));
    EXPECT_EQ(object.updates(), 1);
}

TEST_F(CrossProcessObjectBrowserTest, ReadyObjectAnswersARefreshWithItsValueOnItsThread)
{
    // Created on the viewmodel thread, so its onUpdate must run there.
    Mirror object(u"alpha", false, Kelvra::Event::VIEWMODEL_THREAD, u"DragHandler");

    renderer.send(refreshMessage("CrossProcessObject_Refresh_DragHandler"));

    CefRefPtr<CefProcessMessage> answer = renderer.receive(5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->GetName().ToString(), "CrossProcessObject_DragHandler");
    EXPECT_EQ(valueOf(answer), "alpha");
    ASSERT_TRUE(eventually([&] { return object.updates() >= 1; }));
    EXPECT_EQ(object.calls(), (std::vector<std::string>{"write", "update"}));
    EXPECT_EQ(object.updateThreads(), std::vector<int>{Kelvra::Event::VIEWMODEL_THREAD});
    EXPECT_TRUE(object.isReady());
}

TEST_F(CrossProcessObjectBrowserTest, NotReadyObjectIsSilentUntilItBecomesReady)
{
    Mirror object(u"alpha", true);
    EXPECT_FALSE(object.isReady());

    // While not ready, the refresh gets no answer and sendValue neither writes nor sends, but an
    // incoming value is still read and applied.
    renderer.send(refreshMessage());
    object.sendValue();
    // A value from the render process runs after the refresh on the same thread, so once it has been
    // applied the refresh has been handled too.
    renderer.send(valueMessage("from render"));
    ASSERT_TRUE(eventually([&] { return object.updates() >= 1; }));

    EXPECT_FALSE(renderer.receive(300ms));
    EXPECT_EQ(object.calls(), (std::vector<std::string>{"read from render", "update"}));
    EXPECT_FALSE(object.isReady());

    object.change(u"valid now");
    // Once ready, sendValue sends the changed state, and that send is the second update.
    object.makeReady();
    object.sendValue();

    CefRefPtr<CefProcessMessage> first = renderer.receive(5s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->GetName().ToString(), "CrossProcessObject_Thing");
    EXPECT_EQ(valueOf(first), "valid now");
    EXPECT_EQ(object.updates(), 2);
}

TEST_F(CrossProcessObjectBrowserTest, ValueFromTheRenderProcessIsAppliedWithoutAnAnswer)
{
    Mirror object(u"alpha", false);

    renderer.send(valueMessage("beta"));

    ASSERT_TRUE(eventually([&] { return object.updates() >= 1; }));
    EXPECT_EQ(object.calls(), (std::vector<std::string>{"read beta", "update"}));
    EXPECT_EQ(object.state(), u"beta");
    EXPECT_FALSE(renderer.receive(300ms));
}

TEST_F(CrossProcessObjectBrowserTest, BodyWithoutAValueTextIsAnsweredLikeARefresh)
{
    Mirror object(u"alpha", false);

    // Four bodies without a usable value text: an empty string, no dictionary content, an integer
    // value and a string argument instead of a dictionary.
    CefRefPtr<CefDictionaryValue> numberValue = CefDictionaryValue::Create();
    numberValue->SetInt("value", 5);
    CefRefPtr<CefProcessMessage> stringArgument = CefProcessMessage::Create("CrossProcessObject_Thing");
    stringArgument->GetArgumentList()->SetString(0, "value");
    const CefRefPtr<CefProcessMessage> bodies[] = {
        valueMessage(""),
        messageWith("CrossProcessObject_Thing", nullptr),
        messageWith("CrossProcessObject_Thing", numberValue),
        stringArgument,
    };
    // Each body is answered with the current state, one at a time.
    for (std::size_t i = 0; i < std::size(bodies); ++i) {
        SCOPED_TRACE(i);
        renderer.send(bodies[i]);
        CefRefPtr<CefProcessMessage> answer = renderer.receive(5s);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->GetName().ToString(), "CrossProcessObject_Thing");
        EXPECT_EQ(valueOf(answer), "alpha");
    }
    ASSERT_TRUE(eventually([&] { return object.updates() >= 4; }));
    // Four answers each give a write and an update, eight calls in all, and none of them is a
    // read.
    EXPECT_EQ(object.calls().size(), 8u);
    for (const std::string& call : object.calls())
        EXPECT_NE(call.rfind("read", 0), 0u) << call;
}

TEST_F(CrossProcessObjectBrowserTest, BodyDecidesNotTheName)
{
    Mirror object(u"alpha", false);

    // A value body under the refresh name is read, and a refresh body under the value name is
    // answered.
    renderer.send(valueMessage("beta", "CrossProcessObject_Refresh_Thing"));
    ASSERT_TRUE(eventually([&] { return object.updates() >= 1; }));
    EXPECT_EQ(object.calls(), (std::vector<std::string>{"read beta", "update"}));

    renderer.send(refreshMessage("CrossProcessObject_Thing"));
    CefRefPtr<CefProcessMessage> answer = renderer.receive(5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->GetName().ToString(), "CrossProcessObject_Thing");
    EXPECT_EQ(valueOf(answer), "beta");
    ASSERT_TRUE(eventually([&] { return object.updates() >= 2; }));
}

TEST_F(CrossProcessObjectBrowserTest, MessagesWithoutExactlyOneArgumentAreIgnoredSilently)
{
    // The sink is installed before the object exists so every line it logs is caught.
    const auto lines = TraceSink::install();
    Mirror object(u"alpha", false);

    // Publishes straight into the event system with the renderer as source, skipping the pipe, so
    // malformed argument lists reach the object.
    const auto publish = [](const CefRefPtr<CefProcessMessage>& message) {
        Kelvra::Event::publish(message->GetName().ToString(), {boost::any(PID_RENDERER), boost::any(message)});
    };
    publish(CefProcessMessage::Create("CrossProcessObject_Thing"));
    publish(CefProcessMessage::Create("CrossProcessObject_Refresh_Thing"));
    CefRefPtr<CefProcessMessage> twoArguments = valueMessage("two");
    twoArguments->GetArgumentList()->SetString(1, "extra");
    publish(twoArguments);
    CefRefPtr<CefProcessMessage> twoRefresh = refreshMessage();
    twoRefresh->GetArgumentList()->SetDictionary(1, CefDictionaryValue::Create());
    publish(twoRefresh);
    // A delivery with no message argument at all.
    Kelvra::Event::publish("CrossProcessObject_Thing", {boost::any(PID_RENDERER)});
    // Deliveries run in order on the object's one thread: this one comes last.
    publish(valueMessage("last"));

    ASSERT_TRUE(eventually([&] { return object.updates() >= 1; }));
    EXPECT_EQ(object.calls(), (std::vector<std::string>{"read last", "update"}));
    EXPECT_FALSE(renderer.receive(300ms));
    const std::vector<std::string> logged = lines->ofCrossProcessObject();
    // Across the six deliveries exactly one line from this component is expected, at trace level,
    // naming the value message and its renderer source.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("TRACE"), std::string::npos) << logged[0];
    EXPECT_NE(logged[0].find("messageName = CrossProcessObject_Thing sourceprocess = PID_RENDERER"),
        std::string::npos)
        << logged[0];
}

TEST_F(CrossProcessObjectBrowserTest, DestroyedObjectHearsNothingMore)
{
    // An object of the same name is made and destroyed first; only the later one may answer.
    auto gone = std::make_unique<Mirror>(u"old", false);
    gone.reset();
    Mirror later(u"new", false);

    renderer.send(refreshMessage());

    CefRefPtr<CefProcessMessage> answer = renderer.receive(5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(valueOf(answer), "new");
    EXPECT_FALSE(renderer.receive(300ms));
    EXPECT_EQ(later.updates(), 1);
}

TEST_F(CrossProcessObjectBrowserTest, RefreshThatArrivesBeforeTheObjectIsLost)
{
    // Watches on the file thread to learn when the refresh has been delivered, before any Mirror
    // exists.
    std::atomic<int> arrived{0};
    const auto watch = Kelvra::Event::subscribeOnThread(
        "CrossProcessObject_Refresh_Thing", [&arrived](const Kelvra::Event::Arguments&) { ++arrived; },
        Kelvra::Event::FILE_THREAD);
    renderer.send(refreshMessage());
    ASSERT_TRUE(eventually([&] { return arrived.load() == 1; }));

    // An object made after its refresh arrived is not given it again, so it sends no answer and
    // makes no calls.
    Mirror object(u"alpha", false);

    EXPECT_FALSE(renderer.receive(300ms));
    EXPECT_TRUE(object.calls().empty());

    // The render side learns the value only from the next send.
    object.sendValue();
    CefRefPtr<CefProcessMessage> value = renderer.receive(5s);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->GetName().ToString(), "CrossProcessObject_Thing");
    EXPECT_EQ(valueOf(value), "alpha");
}

// ---- In a render process, with the test as its browser process

class CrossProcessObjectRenderTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        // The order matters: set the process type, start the render threads, check the peer is
        // listening, start the router, then accept its connection.
        Kelvra::parseProcessType("--type=renderer");
        CefStandIn::startThreads(CefStandIn::ProcessKind::Renderer);
        ASSERT_TRUE(browser.isListening());
        Kelvra::Ipc::ProcessMessageRouter::instance().init();
        ASSERT_TRUE(browser.accept(5s));
    }

    TestSupport::PipePeer browser{TestSupport::PipePeer::listening};
};

TEST_F(CrossProcessObjectRenderTest, CreationAsksForTheValueAndTheAnswerMakesItReady)
{
    const auto lines = TraceSink::install();
    // A not-ready object in a render process asks for the value as soon as it is created.
    Mirror object(u"", true, Kelvra::Event::DEFAULT_THREAD);

    // Each wait pumps the render main thread so the object's queued tasks run.
    CefRefPtr<CefProcessMessage> request = browser.receive(5s, pumpRenderThread);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->GetName().ToString(), "CrossProcessObject_Refresh_Thing");
    ASSERT_EQ(request->GetArgumentList()->GetSize(), 1u);
    ASSERT_EQ(request->GetArgumentList()->GetType(0), VTYPE_DICTIONARY);
    EXPECT_EQ(request->GetArgumentList()->GetDictionary(0)->GetSize(), 0u);
    EXPECT_FALSE(object.isReady());

    browser.send(valueMessage("alpha"));

    ASSERT_TRUE(eventually([&] { return object.updates() >= 1; }, pumpRenderThread));
    EXPECT_EQ(object.calls(), (std::vector<std::string>{"read alpha", "update"}));
    // DEFAULT_THREAD, given to threadForProcess in a render process, runs onUpdate on the render
    // thread.
    EXPECT_EQ(object.updateThreads(), std::vector<int>{Kelvra::Event::RENDER_THREAD});
    EXPECT_TRUE(object.isReady());
    // Applying the browser's value sends nothing back.
    EXPECT_FALSE(browser.receive(300ms, pumpRenderThread));
    const std::vector<std::string> logged = lines->ofCrossProcessObject();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("messageName = CrossProcessObject_Thing sourceprocess = PID_BROWSER"),
        std::string::npos)
        << logged[0];

    // Ready now, it sends its own changes and answers the browser's refresh.
    object.change(u"local change");
    object.sendValue();
    CefRefPtr<CefProcessMessage> sent = browser.receive(5s, pumpRenderThread);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->GetName().ToString(), "CrossProcessObject_Thing");
    EXPECT_EQ(valueOf(sent), "local change");

    browser.send(refreshMessage());
    CefRefPtr<CefProcessMessage> answer = browser.receive(5s, pumpRenderThread);
    ASSERT_TRUE(answer);
    EXPECT_EQ(valueOf(answer), "local change");
}

TEST_F(CrossProcessObjectRenderTest, NotReadyRenderObjectSendsNothingBeforeTheBrowsersValue)
{
    Mirror object(u"unknown", true);
    CefRefPtr<CefProcessMessage> request = browser.receive(5s, pumpRenderThread);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->GetName().ToString(), "CrossProcessObject_Refresh_Thing");

    // Before the first value arrives, neither its own send nor the browser's refresh produces a
    // message or a call.
    object.sendValue();
    browser.send(refreshMessage());
    EXPECT_FALSE(browser.receive(500ms, pumpRenderThread));
    EXPECT_TRUE(object.calls().empty());

    browser.send(valueMessage("late value"));
    ASSERT_TRUE(eventually([&] { return object.updates() >= 1; }, pumpRenderThread));
    EXPECT_EQ(object.calls(), (std::vector<std::string>{"read late value", "update"}));
    EXPECT_TRUE(object.isReady());
}

TEST_F(CrossProcessObjectRenderTest, EachObjectAsksOnceUnderItsOwnName)
{
    Mirror first(u"", true, Kelvra::Event::DEFAULT_THREAD, u"CustomerInfo");
    Mirror second(u"", true, Kelvra::Event::DEFAULT_THREAD, u"Internationalization");

    // Two requests come, one per object name, in creation order, and no third.
    CefRefPtr<CefProcessMessage> a = browser.receive(5s, pumpRenderThread);
    CefRefPtr<CefProcessMessage> b = browser.receive(5s, pumpRenderThread);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(a->GetName().ToString(), "CrossProcessObject_Refresh_CustomerInfo");
    EXPECT_EQ(b->GetName().ToString(), "CrossProcessObject_Refresh_Internationalization");
    EXPECT_FALSE(browser.receive(300ms, pumpRenderThread));

    // A value goes only to the object with that name.
    browser.send(valueMessage("v2", "CrossProcessObject_Internationalization"));
    ASSERT_TRUE(eventually([&] { return second.updates() >= 1; }, pumpRenderThread));
    EXPECT_EQ(second.calls(), (std::vector<std::string>{"read v2", "update"}));
    EXPECT_TRUE(first.calls().empty());
    EXPECT_FALSE(first.isReady());
}

// ---- End to end: a browser process and a real render process

const char* const renderTwinSwitch = "ORVANE_TEST_RENDER_TWIN";

// The render process of the test below; it runs only when that test starts it.
TEST(CrossProcessObjectRenderTwin, Run)
{
    // Skips unless the environment variable is set, which only the across-processes fixture does.
    if (!std::getenv(renderTwinSwitch))
        GTEST_SKIP() << "started only by CrossProcessObjectAcrossProcessesTest";
    Kelvra::parseProcessType("--type=renderer");
    CefStandIn::startThreads(CefStandIn::ProcessKind::Renderer);
    Kelvra::Ipc::ProcessMessageRouter::instance().init();
    Mirror twin(u"", true, Kelvra::Event::DEFAULT_THREAD);

    // 15 seconds allows for a whole process start-up.
    ASSERT_TRUE(eventually([&] { return twin.updates() >= 1; }, pumpRenderThread, 15s));
    EXPECT_EQ(twin.calls(), (std::vector<std::string>{"read alpha", "update"}));
    EXPECT_TRUE(twin.isReady());

    twin.change(u"beta");
    twin.sendValue();
    // Three updates: reading alpha, its own send of beta, and reading gamma from the browser.
    ASSERT_TRUE(eventually([&] { return twin.updates() >= 3; }, pumpRenderThread, 15s));
    EXPECT_EQ(twin.calls(),
        (std::vector<std::string>{"read alpha", "update", "write", "update", "read gamma", "update"}));
}

class CrossProcessObjectAcrossProcessesTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override { Kelvra::Ipc::ProcessMessageRouter::instance().init(); }
    void TearDown() override { twin.kill(); }

    // Starts this program filtered to CrossProcessObjectRenderTwin.Run, with the gate variable set
    // to "1".
    void startRenderTwin() { ASSERT_TRUE(twin.start("CrossProcessObjectRenderTwin.Run", renderTwinSwitch, "1")); }
    int renderTwinStatus() { return twin.exitStatus(); }

    TestSupport::TwinProcess twin;
};

TEST_F(CrossProcessObjectAcrossProcessesTest, RenderTwinOfAReadyObjectTakesItsStateAndBothStayInStep)
{
    // Ready from the start, so it answers the twin's request immediately.
    Mirror browserSide(u"alpha", false);

    ASSERT_NO_FATAL_FAILURE(startRenderTwin());

    // The twin's request is answered (the browser side sends, then calls onUpdate); the twin then sends
    // its own change, which is applied here.
    ASSERT_TRUE(eventually([&] { return browserSide.updates() >= 2; }));
    EXPECT_EQ(browserSide.calls(), (std::vector<std::string>{"write", "update", "read beta", "update"}));
    EXPECT_EQ(browserSide.state(), u"beta");

    browserSide.change(u"gamma");
    browserSide.sendValue();

    // Status 0 means every twin assertion passed, so it read gamma; the browser side's own send
    // adds only a write and an update.
    EXPECT_EQ(renderTwinStatus(), 0);
    EXPECT_EQ(browserSide.calls(),
        (std::vector<std::string>{"write", "update", "read beta", "update", "write", "update"}));
    EXPECT_TRUE(browserSide.isReady());
}

TEST_F(CrossProcessObjectAcrossProcessesTest, TwinOfANotReadyObjectWaitsForItsFirstValue)
{
    Mirror browserSide(u"not yet", true);
    // Counts refresh requests on the file thread, apart from the object.
    std::atomic<int> refreshes{0};
    const auto watch = Kelvra::Event::subscribeOnThread(
        "CrossProcessObject_Refresh_Thing", [&refreshes](const Kelvra::Event::Arguments&) { ++refreshes; },
        Kelvra::Event::FILE_THREAD);

    ASSERT_NO_FATAL_FAILURE(startRenderTwin());

    ASSERT_TRUE(eventually([&] { return refreshes.load() == 1; }));
    // The pause shows that the not-ready object wrote nothing in answer to the request.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(browserSide.calls().empty());

    browserSide.change(u"alpha");
    browserSide.makeReady();
    // The twin's first read is this value, sent after it was asked for.
    browserSide.sendValue();

    ASSERT_TRUE(eventually([&] { return browserSide.updates() >= 2; }));
    EXPECT_EQ(browserSide.calls(), (std::vector<std::string>{"write", "update", "read beta", "update"}));
    browserSide.change(u"gamma");
    browserSide.sendValue();

    EXPECT_EQ(renderTwinStatus(), 0);
    // The twin asked only once, even though it waited for the answer.
    EXPECT_EQ(refreshes.load(), 1);
}

} // namespace
