// One browser process per session: the message a second instance hands over, the kill command, and the
// arguments that reach the program as "SyncForHelper" events (held until someone listens).

#include "app/App.h"

#include <gtest/gtest.h>

#include <QMetaObject>
#include <QString>
#include <QStringList>

#include <boost/any.hpp>
#include <boost/make_shared.hpp>

#include <string>
#include <vector>

#include "app/AppTestSupport.h"
#include "app/BrowserProcess.h"
#include "native/Util/Event/Broker.h"

namespace {

using AppTestSupport::AppFixture;
using AppTestSupport::RecordingQueue;
using Kelvra::App;

// Builds the QString from a char16_t literal, so test data can hold accented letters and
// characters outside the basic plane, such as U+1F3B5, which takes two UTF-16 units.
QString fromUtf16(const char16_t* text)
{
    return QString::fromUtf16(text);
}

// ---- The cross-instance message

struct MessageCase {
    // Printed with every failed expectation, so the failing case can be told apart.
    const char* name;
    QStringList arguments;
    // The expected Base64 text, compared as a std::string.
    const char* message;
};

// The message is the Base64 form of a QDataStream of the list: a 32-bit big-endian count, then per
// element its byte length (0xFFFFFFFF for a null string) and its UTF-16 big-endian units.
std::vector<MessageCase> messageCases()
{
    // A null element and an empty element are separate cases because they must encode differently
    // and must come back different after decoding.
    return {
        {"empty list", {}, "AAAAAA=="},
        {"one argument", {"play"}, "AAAAAQAAAAgAcABsAGEAeQ=="},
        {"null string", {QString()}, "AAAAAf////8="},
        {"empty string", {QString("")}, "AAAAAQAAAAA="},
        {"several with non-ASCII",
         {"--killAll", fromUtf16(u"purchase:B00X \u00E9"), fromUtf16(u"\u65E5\u672C \U0001F3B5")},
         "AAAAAwAAABIALQAtAGsAaQBsAGwAQQBsAGwAAAAeAHAAdQByAGMAaABhAHMAZQA6AEIAMAAwAFgAIADpAAAACmXlZywAINg837U="},
    };
}

// Checks both directions for each case. Encoding must give exactly the expected text, and decoding
// that text must give back the same list, with the same count and the same null elements.
TEST(CrossInstanceMessageTest, IsTheBase64FormOfTheSerialisedList)
{
    for (const MessageCase& c : messageCases()) {
        EXPECT_EQ(App::crossInstanceMessageFor(c.arguments).toStdString(), c.message) << c.name;
        const QStringList decoded = App::decodeCrossInstanceMessage(c.message);
        EXPECT_EQ(decoded, c.arguments) << c.name;
        // Ends the test before the index loop below could read past the end of the shorter list.
        ASSERT_EQ(decoded.size(), c.arguments.size()) << c.name;
        // Null-ness is compared per element because QStringList equality counts a null string as
        // equal to an empty one.
        for (int index = 0; index < decoded.size(); ++index)
            EXPECT_EQ(decoded[index].isNull(), c.arguments[index].isNull()) << c.name << " element " << index;
    }
}

// Only element zero can be dropped, and only when its file name is exactly the program's, with or
// without a directory. A helper whose name is longer, another program, or the program's path in a
// later position all pass through unchanged.
TEST(CrossInstanceMessageTest, DropsOnlyAFirstElementThatIsThisProgram)
{
    struct Case {
        QStringList arguments;
        QStringList sent;
    };
    // Each case pairs the list that is encoded with the list that decoding must give back.
    const Case cases[] = {
        {{"/opt/orvane/orvane-music", "play"}, {"play"}},
        {{"orvane-music"}, {}},
        {{"/usr/bin/other-program", "play"}, {"/usr/bin/other-program", "play"}},
        {{"/opt/orvane/orvane-music-helper", "play"}, {"/opt/orvane/orvane-music-helper", "play"}},
        {{"play", "/opt/orvane/orvane-music"}, {"play", "/opt/orvane/orvane-music"}},
    };
    for (const Case& c : cases) {
        const QString message = App::crossInstanceMessageFor(c.arguments);
        EXPECT_EQ(App::decodeCrossInstanceMessage(message), c.sent) << c.arguments.join(' ').toStdString();
    }
    // With the program's path dropped, the two-element list encodes the same as the one-element
    // list "play" in messageCases.
    EXPECT_EQ(App::crossInstanceMessageFor({"/opt/orvane/orvane-music", "play"}).toStdString(),
              "AAAAAQAAAAgAcABsAGEAeQ==");
}

// The switch matches only as a whole element, compared without regard to case. A value suffix, a
// prefix, a trailing space or a single dash all fail, and an empty list holds no kill command.
TEST(CrossInstanceMessageTest, KillCommandIsAWholeElementInAnyCase)
{
    struct Case {
        QStringList arguments;
        bool kill;
    };
    const Case cases[] = {
        {{"--killAll"}, true},
        {{"--KILLALL"}, true},
        {{"play", "--killall"}, true},
        {{"--killAll=1"}, false},
        {{"x--killAll"}, false},
        {{"--killAll "}, false},
        {{"-killAll"}, false},
        {{}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(App::containsKillAll(c.arguments), c.kill) << c.arguments.join(' ').toStdString();
}

// Subscribing is left to each test, so that some tests can send before anyone listens.
class AppInstanceTest : public AppFixture {
protected:
    // Subscribes to "SyncForHelper" on the publishing thread.
    void subscribe()
    {
        // A fresh queue on each call, so a test reads only what reached this subscription.
        queue = boost::make_shared<RecordingQueue>();
        // Kept in a member for the rest of the test.
        connection = Kelvra::Event::subscribe("SyncForHelper", queue);
    }

    // The "helperMessage" of every event so far; an event of another form fails the test.
    std::vector<std::string> helperMessages() const
    {
        std::vector<std::string> messages;
        // Every event must carry exactly one argument: a CefDictionaryValue reference with the
        // single string key "helperMessage". An event of any other shape adds a failure and is
        // skipped.
        for (const Kelvra::Event::Arguments& arguments : queue->events()) {
            EXPECT_EQ(arguments.size(), 1u);
            if (arguments.size() != 1)
                continue;
            // The pointer form of any_cast returns null on a type mismatch instead of throwing, so
            // a wrong type becomes a test failure rather than an exception.
            const auto* dictionary = boost::any_cast<CefRefPtr<CefDictionaryValue>>(&arguments[0]);
            EXPECT_NE(dictionary, nullptr) << "the argument must be a dictionary";
            // Also skips a reference that holds no dictionary.
            if (!dictionary || !*dictionary)
                continue;
            CefDictionaryValue::KeyList keys;
            (*dictionary)->GetKeys(keys);
            EXPECT_EQ(keys.size(), 1u);
            EXPECT_EQ((*dictionary)->GetType("helperMessage"), VTYPE_STRING);
            // The value is converted from UTF-16 to UTF-8, which is why the expected strings below
            // spell é as the bytes C3 A9.
            messages.push_back(QString::fromStdU16String((*dictionary)->GetString("helperMessage").ToString16())
                                   .toStdString());
        }
        return messages;
    }

    // Calls the framework's command-line callback with an empty process type, so that App builds
    // its browser-process handler; sending arguments needs that handler.
    void createBrowserProcessHandler()
    {
        app->OnBeforeCommandLineProcessing(CefString(), CefCommandLine::CreateCommandLine());
        ASSERT_NE(app->browserProcess(), nullptr);
    }

    boost::shared_ptr<RecordingQueue> queue;
    boost::shared_ptr<Kelvra::Event::Connection> connection;
};

TEST_F(AppInstanceTest, OwnArgumentsWithoutTheProgramMakeTheMessage)
{
    // Element zero is the program's path, so the message holds only "play".
    startApp({"/opt/orvane/orvane-music", "play"});
    EXPECT_EQ(app->crossInstanceMessage().toStdString(), "AAAAAQAAAAgAcABsAGEAeQ==");
    EXPECT_FALSE(app->hasKillAllArgument());
}

TEST_F(AppInstanceTest, OwnKillCommandIsFound)
{
    // A mixed-case spelling still counts.
    startApp({"/opt/orvane/orvane-music", "--KillAll"});
    EXPECT_TRUE(app->hasKillAllArgument());
}

// ---- Arguments as "SyncForHelper" events

TEST_F(AppInstanceTest, WithoutABrowserProcessHandlerNothingIsSent)
{
    startApp();
    subscribe();
    // Without the handler, the send reports false, and the subscriber gets nothing even after
    // pending Qt events run.
    EXPECT_FALSE(app->sendArgsToRenderMessageQueue({"play:1"}));
    AppTestSupport::processQtEventsFor(std::chrono::milliseconds(300));
    EXPECT_TRUE(queue->events().empty());
}

TEST_F(AppInstanceTest, EachArgumentIsItsOwnEventInOrder)
{
    startApp();
    createBrowserProcessHandler();
    subscribe();
    // Each element must become its own event, whole and with any spaces kept.
    const QStringList arguments{"purchase:B00X", fromUtf16(u"play:\u00E9t\u00E9"), "download:2 3"};

    EXPECT_TRUE(app->sendArgsToRenderMessageQueue(arguments));

    // Read straight after the call, without running Qt events, so when a subscriber exists the
    // events are delivered during the send itself.
    EXPECT_EQ(helperMessages(),
              (std::vector<std::string>{"purchase:B00X", "play:\xC3\xA9t\xC3\xA9", "download:2 3"}));
    // Each argument is logged exactly once.
    EXPECT_EQ(linesContaining("Sending argument to message handler: ").size(), 3u);
    EXPECT_EQ(linesContaining("Sending argument to message handler: download:2 3").size(), 1u);
    // Running Qt events afterwards must not deliver the same events again.
    AppTestSupport::processQtEventsFor(std::chrono::milliseconds(300));
    EXPECT_EQ(helperMessages().size(), 3u) << "no event may arrive a second time";
}

TEST_F(AppInstanceTest, ArgumentsSentBeforeAnyoneListensArriveOnceWhenASubscriberAppears)
{
    startApp();
    createBrowserProcessHandler();

    // Sent while nobody listens; both calls still report success.
    EXPECT_TRUE(app->sendArgsToRenderMessageQueue({"cplaunch:1"}));
    EXPECT_TRUE(app->sendArgsToRenderMessageQueue({"play:2", "play:3"}));
    // Lets Qt events run for a while, to show that held arguments are not dropped while nobody
    // listens.
    AppTestSupport::processQtEventsFor(std::chrono::milliseconds(250));

    subscribe();
    // Held events arrive through the Qt event loop rather than inside subscribe. The test
    // therefore pumps events until three have come, then runs 400 ms more to catch any repeat.
    EXPECT_TRUE(AppTestSupport::processQtEventsUntil([this] { return queue->events().size() >= 3; }));
    AppTestSupport::processQtEventsFor(std::chrono::milliseconds(400));
    // The order of sending is kept across the two calls.
    EXPECT_EQ(helperMessages(), (std::vector<std::string>{"cplaunch:1", "play:2", "play:3"}));

    // Once someone listens, a new argument goes out at once and nothing held comes again.
    EXPECT_TRUE(app->sendArgsToRenderMessageQueue({"download:4"}));
    // Checked without running Qt events: a new argument must be delivered during the call.
    EXPECT_EQ(helperMessages(), (std::vector<std::string>{"cplaunch:1", "play:2", "play:3", "download:4"}));
    AppTestSupport::processQtEventsFor(std::chrono::milliseconds(300));
    EXPECT_EQ(helperMessages().size(), 4u);
}

TEST_F(AppInstanceTest, PassArgsLogsTheListAndSendsIt)
{
    startApp();
    createBrowserProcessHandler();
    subscribe();

    // passArgs logs the list joined with ", " and then sends it.
    app->passArgs({"a", "b"});

    const std::vector<std::string> lines = linesContaining("Received cmdline Args: ");
    ASSERT_EQ(lines.size(), 1u);
    // The log line must carry the INFO level, the KelvraApp category and the qualified function
    // name.
    EXPECT_NE(lines[0].find("INFO in KelvraApp"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(", function Kelvra::App::passArgs : Received cmdline Args: a, b"), std::string::npos)
        << lines[0];
    EXPECT_EQ(helperMessages(), (std::vector<std::string>{"a", "b"}));
    // A successful send logs no failure event.
    EXPECT_TRUE(logs->withEvent("sendArgsToRenderMessageQueueFailed").empty());
}

TEST_F(AppInstanceTest, PassArgsWithoutAHandlerWarnsOnlyWhenThereWasSomethingToSend)
{
    startApp();

    // An empty list is still logged, but with nothing to send there is no warning, even without a
    // handler.
    app->passArgs({});
    EXPECT_EQ(linesContaining("Received cmdline Args:").size(), 1u);
    EXPECT_TRUE(logs->withEvent("sendArgsToRenderMessageQueueFailed").empty());

    // A non-empty list without a handler gives exactly one warning.
    app->passArgs({"play:1"});
    const std::vector<TestSupport::LogEntry> warnings = logs->withEvent("sendArgsToRenderMessageQueueFailed");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, 'W');
    EXPECT_EQ(warnings[0].category, "KelvraApp");
    // The structured function field separates names with '>', where the log text uses "::".
    EXPECT_EQ(warnings[0].field("function"), "Kelvra>App>passArgs");
}

// ---- The kill command from another instance

TEST_F(AppInstanceTest, KillCommandStartsTheShutdown)
{
    startApp();

    // The switch is found in any position and in any case, and the call reports true.
    EXPECT_TRUE(app->handleCrossInstanceKill({"play:1", "--KILLALL"}));

    EXPECT_TRUE(app->isShuttingDown());
    const std::vector<TestSupport::LogEntry> kills = logs->withEvent("killReceived");
    ASSERT_EQ(kills.size(), 1u);
    EXPECT_EQ(kills[0].level, 'I');
    EXPECT_EQ(kills[0].category, "KelvraApp");
    EXPECT_EQ(kills[0].field("function"), "Kelvra>App>handleCrossInstanceKill");
    EXPECT_NE(kills[0].line.find("Comment In Log:     Received -killAll option from another instance."),
              std::string::npos)
        << kills[0].line;
    // killReceived must come before startShutdown among the KelvraApp events.
    const std::vector<std::string> events = logs->events("KelvraApp");
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], "killReceived");
    EXPECT_EQ(events[1], "startShutdown");
}

TEST_F(AppInstanceTest, ListsWithoutTheKillCommandAreLeftAlone)
{
    startApp();
    // None of these lists holds an element equal to the switch, so each call reports false and
    // starts nothing.
    const QStringList lists[] = {{}, {"play:1"}, {"--killAll=1"}, {"x--killAll"}};
    for (const QStringList& list : lists)
        EXPECT_FALSE(app->handleCrossInstanceKill(list)) << list.join(' ').toStdString();
    EXPECT_FALSE(app->isShuttingDown());
    EXPECT_TRUE(logs->withEvent("killReceived").empty());
    EXPECT_TRUE(logs->withEvent("startShutdown").empty());
}

// ---- A message of a second instance arriving

TEST_F(AppInstanceTest, ReceivedArgumentsAreSentOn)
{
    startApp();
    createBrowserProcessHandler();
    subscribe();
    const QString message = App::crossInstanceMessageFor({"/opt/orvane/orvane-music", "play:7"});

    // The slot is invoked by name on a direct connection, so it has run when invokeMethod returns.
    // The ASSERT fails if no slot of that name is registered.
    ASSERT_TRUE(QMetaObject::invokeMethod(app.get(), "messageReceivedFromOtherInstance", Qt::DirectConnection,
                                          Q_ARG(QString, message)));

    // The raw message is logged once, exactly as received.
    EXPECT_EQ(linesContaining("Received Msg From Another instance: " + message.toStdString()).size(), 1u);
    // The sending side's program path is dropped, so only "play:7" arrives.
    EXPECT_EQ(helperMessages(), (std::vector<std::string>{"play:7"}));
    EXPECT_FALSE(app->isShuttingDown());
}

TEST_F(AppInstanceTest, ReceivedArgumentsWithoutAHandlerAreReported)
{
    startApp();

    // With no browser-process handler, a received argument cannot be sent, and one warning is
    // logged.
    ASSERT_TRUE(QMetaObject::invokeMethod(app.get(), "messageReceivedFromOtherInstance", Qt::DirectConnection,
                                          Q_ARG(QString, App::crossInstanceMessageFor({"play:7"}))));

    const std::vector<TestSupport::LogEntry> warnings = logs->withEvent("sendArgsToRenderMessageQueueFailed");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, 'W');
}

TEST_F(AppInstanceTest, ReceivedKillCommandShutsDownInsteadOfSending)
{
    startApp();
    createBrowserProcessHandler();
    subscribe();

    // A received kill command starts the shutdown in place of sending the arguments.
    ASSERT_TRUE(QMetaObject::invokeMethod(app.get(), "messageReceivedFromOtherInstance", Qt::DirectConnection,
                                          Q_ARG(QString, App::crossInstanceMessageFor({"--killAll"}))));

    EXPECT_TRUE(app->isShuttingDown());
    EXPECT_EQ(logs->withEvent("killReceived").size(), 1u);
    // Running Qt events afterwards confirms that nothing was held back for later.
    AppTestSupport::processQtEventsFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(queue->events().empty());
}

// A frame that declares 0x0FFFFFFF arguments in 20 bytes once ended the program.
TEST_F(AppInstanceTest, AnUnreadableMessageIsLoggedAndTheProgramGoesOn)
{
    startApp();
    createBrowserProcessHandler();
    subscribe();
    // Built from raw bytes, so the decoder sees a count far larger than the data that follows it.
    const QString hostile = QString::fromLatin1((QByteArray("\x0F\xFF\xFF\xFF", 4) + QByteArray(16, 'A')).toBase64());

    ASSERT_TRUE(QMetaObject::invokeMethod(app.get(), "messageReceivedFromOtherInstance", Qt::DirectConnection,
                                          Q_ARG(QString, hostile)));

    // Exactly one error-level entry; no event is sent and no shutdown starts.
    const std::vector<TestSupport::LogEntry> errors = logs->withEvent("crossInstanceMessageUnreadable");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, 'E');
    AppTestSupport::processQtEventsFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(queue->events().empty());
    EXPECT_FALSE(app->isShuttingDown());
}

TEST_F(AppInstanceTest, ALongMessageIsLoggedOnceAndCut)
{
    startApp();
    createBrowserProcessHandler();
    subscribe();
    // An argument of 1,048,576 characters.
    const QString argument(1024 * 1024, QChar('x'));
    const QString message = App::crossInstanceMessageFor({argument});

    ASSERT_TRUE(QMetaObject::invokeMethod(app.get(), "messageReceivedFromOtherInstance", Qt::DirectConnection,
                                          Q_ARG(QString, message)));

    // The argument reaches the subscriber whole, even though its logging is cut.
    EXPECT_EQ(helperMessages(), (std::vector<std::string>{argument.toStdString()}));
    std::size_t logged = 0;
    // linesContaining("") matches every captured line, so logged sums the length of all log text.
    for (const std::string& line : linesContaining(""))
        logged += line.size();
    // All log text together must stay under 8192 bytes.
    EXPECT_LT(logged, 8192u) << "the message went into the log whole";
    // Exactly two captured lines contain the " characters)" ending.
    EXPECT_EQ(linesContaining(" characters)").size(), 2u);
}

} // namespace
