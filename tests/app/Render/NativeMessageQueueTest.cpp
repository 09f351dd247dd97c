/*
 * Tests for NativeMessageQueue, a first-in first-out list of strings that emits signalMessageAdded
 * once for each entry added. The tests also cover readers that keep only the string elements of a
 * CEF value list and log a warning for each other element. They check that
 * "Command_NativeMessageQueue" and "SyncForHelperResponse" process messages are turned into
 * entries by tasks on the render thread, and that helper messages go out to a pipe peer acting as
 * the browser process. Each test first publishes messages with arrive() and then calls settle(),
 * which pumps the render thread until those deliveries have run.
 */
#include "app/Render/NativeMessageQueue.h"

#include <gtest/gtest.h>

#include <QString>
#include <QVariantList>

#include <boost/any.hpp>

#include <memory>
#include <string>
#include <vector>

#include "app/Ipc/ProcessMessageRouter.h"
#include "app/Ipc/ValueConversion.h"
#include "app/ProcessType.h"
#include "app/Render/HelperMessageTexts.h"
#include "support/PipePeer.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Event/Dispatcher.h"
#include "support/LogCapture.h"
#include "support/RenderPage.h"
#include "support/TempHome.h"

namespace {

using Kelvra::NativeMessageQueue;
using Kelvra::Ipc::ProcessMessageRouter;

const char* const commandName = "Command_NativeMessageQueue";
const char* const responseName = "SyncForHelperResponse";

struct NativeMessageQueueRenderProcessKind {
    // Declared before page and queue, so the renderer type is already set when they are
    // constructed and is only reset to browser after they are destroyed, because members are
    // destroyed in reverse order.
    NativeMessageQueueRenderProcessKind() { Kelvra::parseProcessType("--type=renderer"); }
    ~NativeMessageQueueRenderProcessKind() { Kelvra::parseProcessType("--type=browser"); }
};

CefRefPtr<CefProcessMessage> commandOf(const QVariantList& entries)
{
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(commandName);
    // Each QVariant becomes a list element. An int such as 5 becomes a non-string element, which
    // the queue skips with one warning.
    Kelvra::Ipc::QtVariantListToCefValueList(entries, message->GetArgumentList());
    return message;
}

CefRefPtr<CefProcessMessage> responseOf(CefRefPtr<CefDictionaryValue> body)
{
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(responseName);
    message->GetArgumentList()->SetDictionary(0, body);
    return message;
}

// A success of -1 leaves out the "success" key, and a null helperMessage leaves out that key. For
// example, responseBody(nullptr, -1) gives an empty dictionary, while responseBody("", 1) gives
// both keys with an empty text.
CefRefPtr<CefDictionaryValue> responseBody(const char* helperMessage, int success)
{
    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    if (success >= 0)
        body->SetBool(u"success", success != 0);
    if (helperMessage)
        body->SetString(u"helperMessage", helperMessage);
    return body;
}

class NativeMessageQueueTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        // Logs are captured before anything else so that warnings from any step of the test are
        // recorded.
        logs = TestSupport::captureLogs();
        QObject::connect(&queue, &NativeMessageQueue::signalMessageAdded, [this] {
            ++signalCount;
            // Records 1 when the queue is non-empty at the moment the signal fires, which shows
            // that the entry was added before the emit.
            queuedWhenSignalled.push_back(queue.isEmpty() ? 0 : 1);
        });
    }

    // As the browser process's message arrives: published on the broker, delivered on thread 7.
    void arrive(CefRefPtr<CefProcessMessage> message)
    {
        ProcessMessageRouter::instance().sendProcessMessage(PID_RENDERER, message);
    }

    // Runs thread 7 until every delivery published so far has been handled.
    void settle()
    {
        // The flag is shared with the task, so it stays alive whenever the task runs. Because
        // tasks on the render thread run in posting order, seeing it set means every earlier
        // delivery has been handled.
        auto done = std::make_shared<bool>(false);
        Kelvra::Event::Dispatcher::post(Kelvra::Event::RENDER_THREAD, Kelvra::Event::Task([done] { *done = true; }));
        // A failed ASSERT inside a void helper only returns from settle, so the calling test goes
        // on to its later checks.
        ASSERT_TRUE(page.pumpUntil([done] { return *done; }));
    }

    std::vector<std::string> takeAll()
    {
        std::vector<std::string> taken;
        while (!queue.isEmpty())
            taken.push_back(queue.takeMessage().toStdString());
        return taken;
    }

    // Only records in the queue's own category are counted, so logging from the router or the page
    // does not affect the counts.
    std::vector<TestSupport::LogEntry> queueRecords() const { return logs->inCategory("NativeMessageQueue"); }

    NativeMessageQueueRenderProcessKind kind;
    TestSupport::RenderPage page;
    NativeMessageQueue queue;
    int signalCount = 0;
    // One element per signal, holding the 0 or 1 written by the slot in SetUp.
    std::vector<int> queuedWhenSignalled;
    std::shared_ptr<TestSupport::LogRecords> logs;
};

// ---- The list itself

TEST_F(NativeMessageQueueTest, EntriesLeaveOldestFirstWithDuplicatesAndEmptyEntriesKept)
{
    EXPECT_TRUE(queue.isEmpty());
    queue.addMessage("MediaAction_PlayToggle");
    queue.addMessage("play/album/B000123");
    queue.addMessage("MediaAction_PlayToggle");
    queue.addMessage("");

    // Signalled synchronously, once per entry, with the entry already in the list.
    EXPECT_EQ(signalCount, 4);
    // Four 1s mean that every one of the four signals saw a non-empty queue.
    EXPECT_EQ(queuedWhenSignalled, std::vector<int>(4, 1));
    EXPECT_FALSE(queue.isEmpty());
    // Duplicates and the empty string both survive, and they come out in insertion order.
    EXPECT_EQ(takeAll(), (std::vector<std::string>{"MediaAction_PlayToggle", "play/album/B000123",
                                                   "MediaAction_PlayToggle", ""}));
    EXPECT_TRUE(queue.isEmpty());
}

TEST_F(NativeMessageQueueTest, TakingFromAnEmptyQueueGivesANullStringAndLeavesItEmpty)
{
    // A null QString marks the empty queue. It differs from the empty-but-not-null entry that a
    // queued "" returns.
    EXPECT_TRUE(queue.takeMessage().isNull());
    EXPECT_TRUE(queue.isEmpty());

    queue.addMessage("MediaAction_StopTrack");
    EXPECT_EQ(queue.takeMessage(), QStringLiteral("MediaAction_StopTrack"));
    EXPECT_TRUE(queue.takeMessage().isNull());
    EXPECT_TRUE(queue.isEmpty());
    EXPECT_EQ(signalCount, 1);
    EXPECT_TRUE(logs->entries().empty());
}

// ---- Value lists

TEST_F(NativeMessageQueueTest, ValueListReadersTakeTheStringsInOrderAndWarnOncePerOtherElement)
{
    CefRefPtr<CefListValue> values = CefListValue::Create();
    values->SetString(0, "MediaAction_NextTrack");
    values->SetInt(1, 7);
    // The UTF-16 text is expected back as the same characters in UTF-8.
    values->SetString(2, u"cplaunch/\u00e9t\u00e9/\u97f3\u697d");
    values->SetBool(3, true);
    values->SetNull(4);
    values->SetString(5, "MediaAction_PlayToggle");

    const std::vector<std::string> strings = NativeMessageQueue::getMessagesFromValueList(values);
    EXPECT_EQ(strings, (std::vector<std::string>{"MediaAction_NextTrack", u8"cplaunch/\u00e9t\u00e9/\u97f3\u697d",
                                                 "MediaAction_PlayToggle"}));
    std::vector<TestSupport::LogEntry> records = queueRecords();
    // Three warnings, one each for the int, the bool and the null element. The static reader
    // neither queues entries nor signals.
    ASSERT_EQ(records.size(), 3u);
    for (const TestSupport::LogEntry& record : records) {
        EXPECT_EQ(record.level, 'W');
        EXPECT_EQ(record.event, "unexpectedValueType");
        EXPECT_EQ(record.field("function"), "Kelvra>NativeMessageQueue>getMessagesFromValueList");
    }
    EXPECT_TRUE(queue.isEmpty());
    EXPECT_EQ(signalCount, 0);

    // The log is cleared so that the second count covers only addMessagesFromValueList. Its
    // warnings name that function instead of the static reader.
    logs->clear();
    queue.addMessagesFromValueList(values);
    // One signal per string kept. The three non-strings add nothing.
    EXPECT_EQ(signalCount, 3);
    EXPECT_EQ(takeAll(), strings);
    records = queueRecords();
    ASSERT_EQ(records.size(), 3u);
    for (const TestSupport::LogEntry& record : records) {
        EXPECT_EQ(record.level, 'W');
        EXPECT_EQ(record.event, "unexpectedValueType");
        EXPECT_EQ(record.field("function"), "Kelvra>NativeMessageQueue>addMessagesFromValueList");
    }
}

TEST_F(NativeMessageQueueTest, EmptyValueListGivesNothing)
{
    EXPECT_TRUE(NativeMessageQueue::getMessagesFromValueList(CefListValue::Create()).empty());
    queue.addMessagesFromValueList(CefListValue::Create());
    EXPECT_TRUE(queue.isEmpty());
    EXPECT_EQ(signalCount, 0);
    EXPECT_TRUE(logs->entries().empty());
}

// ---- Messages from the browser process

TEST_F(NativeMessageQueueTest, CommandQueuesItsStringsInOrderOnThreadSevenAndSkipsOthersWithOneWarning)
{
    arrive(commandOf({QStringLiteral("MediaAction_NextTrack"), 5, QStringLiteral("MediaAction_PlayToggle")}));
    // Delivered as a task of thread 7, never inside the publishing call.
    EXPECT_TRUE(queue.isEmpty());
    settle();

    EXPECT_EQ(signalCount, 2);
    EXPECT_EQ(takeAll(), (std::vector<std::string>{"MediaAction_NextTrack", "MediaAction_PlayToggle"}));
    const std::vector<TestSupport::LogEntry> records = queueRecords();
    // Only the int 5 is skipped, giving exactly one warning.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 'W');
    EXPECT_EQ(records[0].event, "unexpectedValueType");
    EXPECT_EQ(records[0].field("function"), "Kelvra>NativeMessageQueue>addMessagesFromValueList");
}

TEST_F(NativeMessageQueueTest, CommandWithAnEmptyListQueuesAndSignalsNothing)
{
    arrive(commandOf({}));
    settle();
    EXPECT_TRUE(queue.isEmpty());
    EXPECT_EQ(signalCount, 0);
    EXPECT_TRUE(queueRecords().empty());
}

TEST_F(NativeMessageQueueTest, ResponseQueuesItsHelperMessageWhenBothKeysArePresentWhateverTheSuccess)
{
    struct Case {
        const char* name;
        const char* helperMessage; // none when null
        int success; // -1: no key
        bool queued;
    };
    // An entry is queued whenever both keys are present, whether success is true or false, and
    // even when the text is empty. A missing key queues nothing and logs nothing.
    const Case cases[] = {
        {"failed sync", "download/track/B00ABCDEF", 0, true},
        {"successful sync", "purchase/album/B00XYZ", 1, true},
        {"empty command", "", 1, true},
        {"no success key", "play/track/B00Q", -1, false},
        {"no helperMessage key", nullptr, 1, false},
        {"empty body", nullptr, -1, false},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // Logs and the signal count are reset per case, so each case is checked alone.
        logs->clear();
        signalCount = 0;
        arrive(responseOf(responseBody(item.helperMessage, item.success)));
        settle();
        if (item.queued) {
            EXPECT_EQ(signalCount, 1);
            EXPECT_EQ(takeAll(), std::vector<std::string>{item.helperMessage});
        } else {
            EXPECT_EQ(signalCount, 0);
            EXPECT_TRUE(queue.isEmpty());
        }
        EXPECT_TRUE(queueRecords().empty());
    }
}

TEST_F(NativeMessageQueueTest, ResponseWithoutADictionaryQueuesNothing)
{
    // A response with no arguments and one whose first argument is a string rather than a
    // dictionary both yield nothing. The valid response that follows shows that delivery continues
    // after them.
    CefRefPtr<CefProcessMessage> noArguments = CefProcessMessage::Create(responseName);
    CefRefPtr<CefProcessMessage> stringArgument = CefProcessMessage::Create(responseName);
    stringArgument->GetArgumentList()->SetString(0, "download/track/B00ABCDEF");
    arrive(noArguments);
    arrive(stringArgument);
    arrive(responseOf(responseBody("play/track/B001", 1)));
    settle();
    EXPECT_EQ(takeAll(), std::vector<std::string>{"play/track/B001"});
    EXPECT_EQ(signalCount, 1);
}

TEST_F(NativeMessageQueueTest, BrokerEventsWithoutAProcessMessageAreIgnoredByBothHandlers)
{
    // An empty event, an id alone, an id with a std::string, and an id with a null message
    // reference. Each is published directly under both names and bypasses the router.
    const std::vector<std::vector<boost::any>> events = {
        {},
        {boost::any(PID_BROWSER)},
        {boost::any(PID_BROWSER), boost::any(std::string("MediaAction_NextTrack"))},
        {boost::any(PID_BROWSER), boost::any(CefRefPtr<CefProcessMessage>())},
    };
    for (const std::vector<boost::any>& event : events) {
        Kelvra::Event::publish(commandName, event);
        Kelvra::Event::publish(responseName, event);
    }
    // A good message after them shows that the bad ones have been handled by then.
    arrive(commandOf({QStringLiteral("MediaAction_PrevTrack")}));
    settle();

    EXPECT_EQ(takeAll(), std::vector<std::string>{"MediaAction_PrevTrack"});
    EXPECT_EQ(signalCount, 1);
    EXPECT_TRUE(queueRecords().empty());
}

TEST_F(NativeMessageQueueTest, CommandsAndResponsesInterleaveInArrivalOrderAfterEarlierEntries)
{
    // A direct add made before the arrivals stays first. The six signals are 1 + 1 + 1 + 2 + 1.
    queue.addMessage("early");
    arrive(commandOf({QStringLiteral("MediaAction_PlayToggle")}));
    arrive(responseOf(responseBody("play/playlist/P1", 1)));
    arrive(commandOf({QStringLiteral("MediaAction_NextTrack"), QStringLiteral("MediaAction_NextTrack")}));
    arrive(responseOf(responseBody("download/album/A2", 0)));
    settle();

    EXPECT_EQ(signalCount, 6);
    EXPECT_EQ(takeAll(), (std::vector<std::string>{"early", "MediaAction_PlayToggle", "play/playlist/P1",
                                                   "MediaAction_NextTrack", "MediaAction_NextTrack",
                                                   "download/album/A2"}));
}

TEST_F(NativeMessageQueueTest, DestroyedQueueNoLongerTakesMessages)
{
    std::vector<std::string> seen;
    {
        // The short-lived queue is destroyed before any message arrives. Its slot never runs, and
        // delivery to the live queue still works.
        NativeMessageQueue shortLived;
        QObject::connect(&shortLived, &NativeMessageQueue::signalMessageAdded, [&] { seen.push_back("signal"); });
    }
    arrive(commandOf({QStringLiteral("MediaAction_StopTrack")}));
    settle();
    EXPECT_TRUE(seen.empty());
    // The live queue still has it.
    EXPECT_EQ(takeAll(), std::vector<std::string>{"MediaAction_StopTrack"});
}

// ---- Helper commands to the browser process

class NativeMessageQueueSendTest : public NativeMessageQueueTest {
protected:
    void SetUp() override
    {
        NativeMessageQueueTest::SetUp();
        // The peer is confirmed to be listening before the router is initialised. It accepts only
        // after init, so the router's connection is the one it takes.
        ASSERT_TRUE(browser.isListening());
        ProcessMessageRouter::instance().init();
        ASSERT_TRUE(browser.accept());
    }
    // Undoes init so that the next test's SetUp starts from a shut-down router.
    void TearDown() override { ProcessMessageRouter::instance().shutdown(); }

    std::vector<std::u16string> sentHelperMessages()
    {
        // Sending a marker and reading up to it collects everything sent before this call. Only
        // messages named SyncForHelper are kept.
        TestSupport::PipePeer::sendMarker();
        std::vector<CefRefPtr<CefProcessMessage>> sent;
        EXPECT_TRUE(browser.namedUntilMarker("SyncForHelper", sent));
        return RenderTest::helperMessagesOf(sent);
    }

    TestSupport::PipePeer browser{TestSupport::PipePeer::listening};
};

TEST_F(NativeMessageQueueSendTest, HelperMessagesGoOutInOrderWithoutAnyArgumentContainingTheDebuggerSwitch)
{
    // Any text containing "waitDebugger", with that exact case, is dropped. This removes
    // "--waitDebugger=1", "--waitDebugger" and "xwaitDebuggerx", but keeps "--WaitDebugger=1" and
    // the empty string, in their original order.
    queue.sendHelperMessages({
        "--waitDebugger=1",
        "play/album/B0001",
        "--waitDebugger",
        "xwaitDebuggerx",
        "--WaitDebugger=1",
        "download/track/B0002",
        u8"cplaunch/C:/M\u00fcsik/\u97f3\u697d \u00e9t\u00e9.mp3",
        "",
    });

    EXPECT_EQ(sentHelperMessages(),
              (std::vector<std::u16string>{u"play/album/B0001", u"--WaitDebugger=1", u"download/track/B0002",
                                           u"cplaunch/C:/M\u00fcsik/\u97f3\u697d \u00e9t\u00e9.mp3", u""}));
    // Sending does not touch the queue.
    EXPECT_TRUE(queue.isEmpty());
    // Sending uses a separate path from the queue, so no entry is added and no signal is emitted.
    EXPECT_EQ(signalCount, 0);
}

TEST_F(NativeMessageQueueSendTest, OneHelperMessageIsOneSyncForHelperWithTheTextUnchanged)
{
    // The text includes a character outside the Basic Multilingual Plane, stored as a surrogate
    // pair, and it must arrive unchanged.
    queue.sendHelperMessage(QString::fromUtf16(u"purchase/album/\u00c5ngstr\u00f6m \U0001F3B5"));
    EXPECT_EQ(sentHelperMessages(), std::vector<std::u16string>{u"purchase/album/\u00c5ngstr\u00f6m \U0001F3B5"});
}

TEST_F(NativeMessageQueueSendTest, NoArgumentsSendNothing)
{
    queue.sendHelperMessages({});
    // The only argument contains the debugger switch, so after filtering nothing is left to send.
    queue.sendHelperMessages({"--waitDebugger=30"});
    EXPECT_TRUE(sentHelperMessages().empty());
}

} // namespace
