/*
 * Tests the proxy that lets a page read the render process's native message queue: its
 * meta-object, its error path, and its link to the queue. Each fixture switches the process type
 * to renderer for its lifetime and captures log records in SetUp. Without a render process every
 * call logs an error and yields false or an empty string. The derived fixture creates the render
 * process before the proxy, so the proxy is signalled when entries are added. The signals run in a
 * later posted event, so tests call deliverQueued to see them. A signal that arrives before any
 * receiver connects is not sent again.
 */
#include "bridge/MessageProxy.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaMethod>
#include <QMetaObject>
#include <QObject>

#include <memory>
#include <string>
#include <vector>

#include "app/ProcessType.h"
#include "app/Render/RenderProcess.h"
#include "support/LogCapture.h"
#include "support/RenderPage.h"

namespace {

using Kelvra::MessageProxy;
using Kelvra::RenderProcess;

// Sets the parsed process type to renderer while a fixture lives and puts back the browser type on
// destruction, so tests that run after this fixture see the browser type again.
struct RenderProcessKind {
    RenderProcessKind() { Kelvra::parseProcessType("--type=renderer"); }
    ~RenderProcessKind() { Kelvra::parseProcessType("--type=browser"); }
};

class MessageProxyTest : public ::testing::Test {
protected:
    void SetUp() override { logs = TestSupport::captureLogs(); }

    std::vector<TestSupport::LogEntry> proxyRecords() const { return logs->inCategory("MessageProxy"); }

    // Delivers what Qt has queued for this thread, as the pump of thread 7 does.
    static void deliverQueued() { QCoreApplication::sendPostedEvents(); }

    // Declared first, so the renderer type is set before page, core and logs are built, and put
    // back only after they are destroyed.
    RenderProcessKind kind;
    TestSupport::RenderPage page;
    QObject core;
    std::shared_ptr<TestSupport::LogRecords> logs;
};

// Only methods that MessageProxy declares itself count: indexOfMethod gives -1 for a missing
// signature, and an index below methodOffset() belongs to QObject, so ASSERT_GE rejects both
// cases.
TEST_F(MessageProxyTest, PageSeesOneSignalAndTwoMethods)
{
    const QMetaObject& meta = MessageProxy::staticMetaObject;
    struct Expected {
        const char* signature;
        QMetaMethod::MethodType type;
        const char* returnType;
    };
    const Expected expected[] = {
        {"signalMessageInQueue()", QMetaMethod::Signal, "void"},
        {"messagesAvailable()", QMetaMethod::Method, "bool"},
        {"takeMessage()", QMetaMethod::Method, "QString"},
    };
    for (const Expected& item : expected) {
        SCOPED_TRACE(item.signature);
        const int index = meta.indexOfMethod(item.signature);
        ASSERT_GE(index, meta.methodOffset());
        const QMetaMethod method = meta.method(index);
        EXPECT_EQ(method.methodType(), item.type);
        EXPECT_EQ(std::string(method.typeName()), item.returnType);
        EXPECT_EQ(method.access(), QMetaMethod::Public);
    }
}

// Needs no render process left alive by an earlier test; the derived fixture drops its reference
// in TearDown. Three error records are expected in call order: one from the constructor, then one
// from each of the two calls.
TEST_F(MessageProxyTest, WithoutARenderProcessEveryCallLogsAnErrorAndYieldsNothing)
{
    ASSERT_EQ(RenderProcess::instance(), nullptr);
    MessageProxy proxy(&core);
    EXPECT_EQ(proxy.objectName(), QStringLiteral("MessageQueue"));
    EXPECT_EQ(proxy.parent(), &core);

    EXPECT_FALSE(proxy.messagesAvailable());
    const QString taken = proxy.takeMessage();
    EXPECT_TRUE(taken.isEmpty());

    const std::vector<TestSupport::LogEntry> records = proxyRecords();
    const char* const functions[] = {"Kelvra>MessageProxy>MessageProxy", "Kelvra>MessageProxy>messagesAvailable",
                                     "Kelvra>MessageProxy>takeMessage"};
    ASSERT_EQ(records.size(), std::size(functions));
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].level, 'E');
        EXPECT_EQ(records[i].event, "renderProcessNotInstantiated");
        EXPECT_EQ(records[i].field("function"), functions[i]);
    }
}

// The proxy is built while no render process exists. It stays unsignalled after the process
// appears, yet both calls still find the process's queue when they run.
TEST_F(MessageProxyTest, ProxyMadeBeforeTheRenderProcessNeverSignalsButReachesTheQueueOnEveryCall)
{
    MessageProxy proxy(&core);
    int signalled = 0;
    QObject::connect(&proxy, &MessageProxy::signalMessageInQueue, [&] { ++signalled; });

    // Made after the proxy, so the constructor ran on the error path, and the later calls show the
    // lookup happens per call.
    CefRefPtr<RenderProcess> process = new RenderProcess();
    process->nativeMessageQueue().addMessage("MediaAction_NextTrack");
    deliverQueued();

    EXPECT_EQ(signalled, 0);
    EXPECT_TRUE(proxy.messagesAvailable());
    EXPECT_EQ(proxy.takeMessage(), QStringLiteral("MediaAction_NextTrack"));
    EXPECT_FALSE(proxy.messagesAvailable());
}

class MessageProxyInRenderProcessTest : public MessageProxyTest {
protected:
    // The process is created before the proxy, so the proxy's constructor finds it and logs
    // nothing. The log is cleared afterwards, so each test sees only the records of its own calls.
    void SetUp() override
    {
        MessageProxyTest::SetUp();
        process = new RenderProcess();
        proxy = std::make_unique<MessageProxy>(&core);
        logs->clear();
    }
    // The proxy is destroyed while the render process still exists; only then does the fixture
    // drop its reference to the process.
    void TearDown() override
    {
        proxy.reset();
        process = nullptr;
    }

    Kelvra::NativeMessageQueue& queue() { return process->nativeMessageQueue(); }

    CefRefPtr<RenderProcess> process;
    std::unique_ptr<MessageProxy> proxy;
};

TEST_F(MessageProxyInRenderProcessTest, ConstructionWithARenderProcessLogsNothing)
{
    MessageProxy second(&core);
    EXPECT_TRUE(proxyRecords().empty());
}

// Worked case: two adds post two signals. The first handler drains both entries, so the second
// handler takes nothing, and the queue ends empty.
TEST_F(MessageProxyInRenderProcessTest, EachEntrySignalsInALaterTaskAndTheFirstHandlerTakesAllThatWait)
{
    std::vector<std::vector<std::string>> takenPerSignal;
    QObject::connect(proxy.get(), &MessageProxy::signalMessageInQueue, [&] {
        std::vector<std::string> taken;
        while (proxy->messagesAvailable())
            taken.push_back(proxy->takeMessage().toStdString());
        takenPerSignal.push_back(taken);
    });

    queue().addMessage("MediaAction_PlayToggle");
    queue().addMessage("play/album/B0001");
    // Never inside the call that added the entry.
    EXPECT_TRUE(takenPerSignal.empty());

    deliverQueued();
    ASSERT_EQ(takenPerSignal.size(), 2u);
    EXPECT_EQ(takenPerSignal[0], (std::vector<std::string>{"MediaAction_PlayToggle", "play/album/B0001"}));
    EXPECT_TRUE(takenPerSignal[1].empty());
    EXPECT_TRUE(queue().isEmpty());
}

// The signal for the first entry is delivered before anything is connected and is lost. The entry
// itself waits, and a later add signals the new receiver once.
TEST_F(MessageProxyInRenderProcessTest, SignalsSentBeforeThePageConnectedAreNotRepeatedButTheEntriesWait)
{
    queue().addMessage("MediaAction_StopTrack");
    deliverQueued();

    int signalled = 0;
    QObject::connect(proxy.get(), &MessageProxy::signalMessageInQueue, [&] { ++signalled; });
    deliverQueued();
    EXPECT_EQ(signalled, 0);
    EXPECT_TRUE(proxy->messagesAvailable());
    EXPECT_EQ(proxy->takeMessage(), QStringLiteral("MediaAction_StopTrack"));

    queue().addMessage("MediaAction_PrevTrack");
    deliverQueued();
    EXPECT_EQ(signalled, 1);
}

// Each call writes one info record. messagesAvailable puts the queue's emptiness in "isEmpty": the
// first call returns false and logs "true". takeMessage has no such field, and on an empty queue
// it still logs and returns an empty string. Five calls give five records.
TEST_F(MessageProxyInRenderProcessTest, CallsReportTheQueueAndLogEachTime)
{
    EXPECT_FALSE(proxy->messagesAvailable());
    // An empty entry is an entry: only messagesAvailable tells the page that something waits.
    queue().addMessage("");
    EXPECT_TRUE(proxy->messagesAvailable());
    const QString entry = proxy->takeMessage();
    EXPECT_TRUE(entry.isEmpty());
    EXPECT_FALSE(proxy->messagesAvailable());
    EXPECT_TRUE(proxy->takeMessage().isEmpty());

    const std::vector<TestSupport::LogEntry> records = proxyRecords();
    struct Expected {
        const char* event;
        const char* isEmpty;
        const char* function;
    };
    const Expected expected[] = {
        {"nativeMessagesAvailable", "true", "Kelvra>MessageProxy>messagesAvailable"},
        {"nativeMessagesAvailable", "false", "Kelvra>MessageProxy>messagesAvailable"},
        {"retrieveNativeMessage", "<missing>", "Kelvra>MessageProxy>takeMessage"},
        {"nativeMessagesAvailable", "true", "Kelvra>MessageProxy>messagesAvailable"},
        {"retrieveNativeMessage", "<missing>", "Kelvra>MessageProxy>takeMessage"},
    };
    ASSERT_EQ(records.size(), std::size(expected));
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].level, 'I');
        EXPECT_EQ(records[i].event, expected[i].event);
        EXPECT_EQ(records[i].field("isEmpty"), expected[i].isEmpty);
        EXPECT_EQ(records[i].field("function"), expected[i].function);
    }
}

} // namespace
