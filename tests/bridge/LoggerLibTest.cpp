/*
 * Tests LoggerLib by replacing the Logging singleton's sink with one that records every write and
 * every new-file request, then comparing the recorded text, with its time stamp removed, against
 * exact expected lines. SetUp installs a fresh sink and sets the process name before each test,
 * and TearDown removes it so no sink outlives its test. The tests cover the meta-object method
 * list, the text and event forms of logging, threshold filtering, how metadata becomes fields,
 * reports about malformed events, the process word chosen for a new log file, level parsing,
 * maximum size, the deprecated rollover call and testLogs.
 */
#include "bridge/LoggerLib.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <QMetaMethod>
#include <QMetaObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include "app/ProcessType.h"
#include "native/Util/Logging.h"

namespace {

using Kelvra::Api::LoggerLib;
using Kelvra::Logging;

// What the dispatcher handed to its sink; outlives the sink, which the dispatcher owns.
struct SinkLog {
    // Each string the dispatcher passed to write, in call order and still carrying its time stamp.
    std::vector<std::string> writes;
    // Counts startNewLogFile calls that reached the sink.
    int newFileRequests = 0;
};

// Logger that records output instead of writing it; attach and stop do nothing. Its state lives in
// the shared SinkLog, so the test can still read it through the fixture after Logging has taken
// ownership of the sink.
class CapturingSink : public Kelvra::Logger {
public:
    explicit CapturingSink(std::shared_ptr<SinkLog> log) : m_log(std::move(log)) {}
    void attach(std::stringstream&) override {}
    void stop() override {}
    void write(const std::string& text) override { m_log->writes.push_back(text); }
    void startNewLogFile() override { ++m_log->newFileRequests; }

private:
    std::shared_ptr<SinkLog> m_log;
};

class LoggerLibTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The raw pointer is taken before the unique_ptr is moved into the singleton; it stays
        // usable only until TearDown replaces the logger.
        auto owned = std::make_unique<CapturingSink>(log);
        sink = owned.get();
        Logging::instance().setLogger(std::move(owned));
        Logging::instance().setProcessName("renderer");
    }

    // Passing nullptr destroys the sink, so `sink` dangles after this point, while `log` survives
    // because the fixture still holds it.
    void TearDown() override { Logging::instance().setLogger(nullptr); }

    // The written lines without their time stamp and its blank (which are checked), each still ending in its line feed.
    std::vector<std::string> lines() const
    {
        // Six digits, a colon, six digits and a blank make 14 characters, which is why substr(14)
        // strips exactly the stamp. For example, "123456:654321 X\n" becomes "X\n".
        static const std::regex stamp(R"(^\d{6}:\d{6} )");
        std::vector<std::string> found;
        for (const std::string& text : log->writes) {
            // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns
            // a value; a missing stamp is recorded as a failure and the text is still kept.
            EXPECT_TRUE(std::regex_search(text, stamp)) << text;
            // Text shorter than 14 characters is kept whole so a malformed write still shows up in
            // the comparison.
            found.push_back(text.size() >= 14 ? text.substr(14) : text);
        }
        return found;
    }

    // Created by the member initializer, so it exists before SetUp hands it to the sink.
    std::shared_ptr<SinkLog> log = std::make_shared<SinkLog>();
    CapturingSink* sink = nullptr;
    LoggerLib lib;
};

// Builds a QVariantMap from pairs; on duplicate keys the last value wins. QVariantMap iterates in
// key order, which the key-order tests depend on.
QVariantMap map(std::initializer_list<std::pair<QString, QVariant>> entries)
{
    QVariantMap result;
    for (const auto& [key, value] : entries)
        result.insert(key, value);
    return result;
}

TEST_F(LoggerLibTest, ObjectOffersItsFunctionsInOrderUnderItsName)
{
    EXPECT_EQ(lib.objectName(), QStringLiteral("LoggerLib"));
    struct Expected {
        const char* signature;
        const char* returnType;
        std::vector<const char*> parameterNames;
    };
    const Expected expected[] = {
        {"logTrace(QString)", "void", {"message"}},
        {"logDebug(QString)", "void", {"message"}},
        {"logInfo(QString)", "void", {"message"}},
        {"logInfo(QVariantMap)", "void", {"message"}},
        {"logWarning(QVariantMap)", "void", {"message"}},
        {"logError(QVariantMap)", "void", {"message"}},
        {"startNewLogFile()", "void", {}},
        {"setMinLogLevel(QString)", "bool", {"level"}},
        {"testLogs()", "void", {}},
        {"setMaxLogSize(uint)", "void", {"maxSize"}},
        {"setLogRolloverTimeout(uint)", "void", {"minutes"}},
    };
    const QMetaObject& meta = LoggerLib::staticMetaObject;
    // Subtracting methodOffset counts only methods LoggerLib declares itself, excluding those
    // inherited from QObject, so adding or removing any invokable, slot or signal fails here.
    ASSERT_EQ(meta.methodCount() - meta.methodOffset(), static_cast<int>(std::size(expected)));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const QMetaMethod method = meta.method(meta.methodOffset() + static_cast<int>(i));
        EXPECT_EQ(method.methodSignature().toStdString(), expected[i].signature) << i;
        // QMetaMethod::Method means each entry is a plain invokable, not a slot or signal.
        EXPECT_EQ(method.methodType(), QMetaMethod::Method) << i;
        EXPECT_EQ(std::string(method.typeName()), expected[i].returnType) << i;
        const QList<QByteArray> names = method.parameterNames();
        ASSERT_EQ(names.size(), static_cast<int>(expected[i].parameterNames.size())) << i;
        for (int n = 0; n < names.size(); ++n)
            EXPECT_EQ(names[n].toStdString(), expected[i].parameterNames[n]) << i;
    }
}

TEST_F(LoggerLibTest, TextFunctionsWritePlainLinesWithTheirLevelAndLine)
{
    // Lowered to trace so all three text calls pass the threshold.
    Logging::instance().setMinLogLevel("trace");
    struct Case {
        std::function<void(LoggerLib&, const QString&)> call;
        const char* expected;
    };
    const Case cases[] = {
        {[](LoggerLib& l, const QString& m) { l.logTrace(m); },
         "   Renderer TRACE in LoggerLib line 40, function Kelvra::Api::LoggerLib::logTrace : from the page\n"},
        {[](LoggerLib& l, const QString& m) { l.logDebug(m); },
         "   Renderer DEBUG in LoggerLib line 44, function Kelvra::Api::LoggerLib::logDebug : from the page\n"},
        {[](LoggerLib& l, const QString& m) { l.logInfo(m); },
         "    Renderer INFO in LoggerLib line 48, function Kelvra::Api::LoggerLib::logInfo : from the page\n"},
    };
    for (const Case& c : cases) {
        // Cleared per case so each comparison sees only that call's single line.
        log->writes.clear();
        c.call(lib, QStringLiteral("from the page"));
        EXPECT_EQ(lines(), std::vector<std::string>{c.expected});
    }
}

TEST_F(LoggerLibTest, TextFunctionsAreSubjectToTheThreshold)
{
    lib.logTrace("dropped");
    lib.logDebug("dropped");
    // Relies on the threshold being INFO when the test begins.
    EXPECT_TRUE(log->writes.empty()) << "INFO is the default threshold";
    Logging::instance().setMinLogLevel("error");
    lib.logInfo(QStringLiteral("dropped"));
    EXPECT_TRUE(log->writes.empty());
}

TEST_F(LoggerLibTest, StringReachesTheTextFormAndAnObjectTheEventForm)
{
    // Invoking by name lets Qt pick the overload from the argument type: a QString reaches the
    // text form and a QVariantMap the event form.
    ASSERT_TRUE(QMetaObject::invokeMethod(&lib, "logInfo", Q_ARG(QString, QStringLiteral("as text"))));
    // With no metadata and no comment, the event line ends in an empty field section, "paused : ".
    const QVariantMap event = map({{"module", "Playback"}, {"name", "paused"}});
    ASSERT_TRUE(QMetaObject::invokeMethod(&lib, "logInfo", Q_ARG(QVariantMap, event)));
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "    Renderer INFO in LoggerLib line 48, function Kelvra::Api::LoggerLib::logInfo : as text\n",
                           "KelvraRenderer : I Playback : paused : \n",
                       }));
}

TEST_F(LoggerLibTest, EventFunctionsWriteStructuredLinesAtTheirLevel)
{
    // A complete event: module, name, a metadata map and a comment, which is printed after the
    // "Comment In Log:" prefix.
    const QVariantMap event = map({{"module", "Playback"},
                                   {"name", "trackStarted"},
                                   {"metadata", map({{"count", 7}})},
                                   {"comment", "ok"}});
    struct Case {
        std::function<void(LoggerLib&, const QVariantMap&)> call;
        const char* expected;
    };
    // The three expected lines differ only in the level letter I, W or E.
    const Case cases[] = {
        {[](LoggerLib& l, const QVariantMap& m) { l.logInfo(m); },
         "KelvraRenderer : I Playback : trackStarted : count = 7 : Comment In Log:     ok\n"},
        {[](LoggerLib& l, const QVariantMap& m) { l.logWarning(m); },
         "KelvraRenderer : W Playback : trackStarted : count = 7 : Comment In Log:     ok\n"},
        {[](LoggerLib& l, const QVariantMap& m) { l.logError(m); },
         "KelvraRenderer : E Playback : trackStarted : count = 7 : Comment In Log:     ok\n"},
    };
    for (const Case& c : cases) {
        log->writes.clear();
        c.call(lib, event);
        EXPECT_EQ(lines(), std::vector<std::string>{c.expected});
    }
}

TEST_F(LoggerLibTest, EventsAreSubjectToTheThreshold)
{
    // At error, the info and warning events must both be dropped while the error event still
    // passes.
    Logging::instance().setMinLogLevel("error");
    const QVariantMap event = map({{"module", "Playback"}, {"name", "stalled"}});
    lib.logInfo(event);
    lib.logWarning(event);
    EXPECT_TRUE(log->writes.empty());
    lib.logError(event);
    EXPECT_EQ(lines(), std::vector<std::string>{"KelvraRenderer : E Playback : stalled : \n"});
}

TEST_F(LoggerLibTest, MetadataEntriesBecomeFieldsByType)
{
    // Mixed metadata value types. The expected line keeps the double, bool, string and qlonglong
    // entries in key order, omits the list and the nested map, and shows "12:30" as "12-30".
    QVariantMap metadata = map({{"ratio", 0.5},
                                {"ok", true},
                                {"title", "Blue in Green"},
                                {"when", "12:30"},
                                {"big", QVariant::fromValue<qlonglong>(-5)},
                                {"list", QVariantList{1, 2}},
                                {"nested", map({{"a", 1}})}});
    lib.logInfo(map({{"module", "Playback"}, {"name", "seek"}, {"metadata", metadata}}));
    EXPECT_EQ(lines(), std::vector<std::string>{"KelvraRenderer : I Playback : seek : big = -5 , ok = true , "
                                                "ratio = 0.5 , title = Blue in Green , when = 12-30 : \n"});
}

TEST_F(LoggerLibTest, FunctionFieldAppearsOnlyWhenTheMetadataHoldsOne)
{
    // The "::" in the value is expected as ">", the same form used for the function names in the
    // reports.
    lib.logWarning(map({{"module", "Playback"}, {"name", "seek"}, {"metadata", map({{"function", "page::seek"}})}}));
    EXPECT_EQ(lines(), std::vector<std::string>{"KelvraRenderer : W Playback : seek : function = page>seek : \n"});
}

TEST_F(LoggerLibTest, EventWithoutModuleOrNameIsAPlainLine)
{
    struct Case {
        QVariantMap event;
        std::function<void(LoggerLib&, const QVariantMap&)> call;
        const char* expected;
    };
    // Without both module and name the event falls back to a plain text line, "LEVEL in <module> :
    // <comment>", and the name is not printed.
    const Case cases[] = {
        {map({{"name", "orphan"}}), [](LoggerLib& l, const QVariantMap& m) { l.logInfo(m); },
         "    Renderer INFO in  :\n"},
        {map({{"comment", "only a comment"}}), [](LoggerLib& l, const QVariantMap& m) { l.logError(m); },
         "   Renderer ERROR in  : only a comment\n"},
        {map({{"module", "Playback"}, {"comment", "no name"}}),
         [](LoggerLib& l, const QVariantMap& m) { l.logWarning(m); }, " Renderer WARNING in Playback : no name\n"},
    };
    for (const Case& c : cases) {
        log->writes.clear();
        c.call(lib, c.event);
        EXPECT_EQ(lines(), std::vector<std::string>{c.expected});
    }
}

TEST_F(LoggerLibTest, MetadataThatIsNotAMapIsReportedBeforeTheEvent)
{
    struct Case {
        QVariant metadata;
        const char* expectedReport;
    };
    // Each case expects an ERROR report from LoggerLib naming the property, its QVariant type name
    // and its value, followed by the event logged without metadata but with its comment.
    const Case cases[] = {
        {QVariant(QStringLiteral("oops")),
         "KelvraRenderer : E LoggerLib : InvalidJsObjectType : function = Kelvra>Api>LoggerLib>OpEventFromQVariantMap , "
         "property = metadata , type = QString : line 72, Comment In Log:     Metadata is not a map: oops\n"},
        {QVariant(5),
         "KelvraRenderer : E LoggerLib : InvalidJsObjectType : function = Kelvra>Api>LoggerLib>OpEventFromQVariantMap , "
         "property = metadata , type = int : line 72, Comment In Log:     Metadata is not a map: 5\n"},
    };
    for (const Case& c : cases) {
        log->writes.clear();
        lib.logInfo(map({{"module", "Playback"}, {"name", "seek"}, {"metadata", c.metadata}, {"comment", "still"}}));
        EXPECT_EQ(lines(), (std::vector<std::string>{c.expectedReport,
                               "KelvraRenderer : I Playback : seek : Comment In Log:     still\n"}));
    }
}

TEST_F(LoggerLibTest, UnexpectedKeysAreReportedInKeyOrderBeforeTheEvent)
{
    // Iterated in key order (alpha, metadata, module, name, zeta), so the reports interleave as
    // the alpha warning, then the metadata error, then the zeta warning, and the event itself
    // comes last.
    lib.logError(map({{"module", "Playback"},
                      {"name", "seek"},
                      {"zeta", 1},
                      {"alpha", "x"},
                      {"metadata", "not a map"}}));
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "KelvraRenderer : W LoggerLib : UnexpectedJsProperty : function = "
                           "Kelvra>Api>LoggerLib>OpEventFromQVariantMap , name = alpha : line 80, \n",
                           "KelvraRenderer : E LoggerLib : InvalidJsObjectType : function = "
                           "Kelvra>Api>LoggerLib>OpEventFromQVariantMap , property = metadata , type = QString : "
                           "line 72, Comment In Log:     Metadata is not a map: not a map\n",
                           "KelvraRenderer : W LoggerLib : UnexpectedJsProperty : function = "
                           "Kelvra>Api>LoggerLib>OpEventFromQVariantMap , name = zeta : line 80, \n",
                           "KelvraRenderer : E Playback : seek : \n",
                       }));
}

TEST_F(LoggerLibTest, ReportsOfBadEventsFollowTheThreshold)
{
    Logging::instance().setMinLogLevel("error");
    // The unexpected-key report is a WARNING, so only the ERROR event itself remains at this
    // threshold.
    lib.logError(map({{"module", "Playback"}, {"name", "seek"}, {"extra", 1}}));
    EXPECT_EQ(lines(), std::vector<std::string>{"KelvraRenderer : E Playback : seek : \n"})
        << "the WARNING about the unexpected key is dropped";
}

TEST_F(LoggerLibTest, StartNewLogFileSetsTheProcessWordThenAsksTheSink)
{
    // Marks the process as a renderer; startNewLogFile is then expected to replace the "helper"
    // name with the word "Renderer" and write nothing.
    Kelvra::parseProcessType("--type=renderer");
    Logging::instance().setProcessName("helper");
    lib.startNewLogFile();
    EXPECT_EQ(log->newFileRequests, 1);
    EXPECT_EQ(Logging::instance().processWord(), u"Renderer");
    EXPECT_TRUE(log->writes.empty());
}

TEST_F(LoggerLibTest, StartNewLogFileInTheBrowserProcessUsesItsWord)
{
    // No process type is parsed in this test, and the expected word is "Browser".
    Logging::instance().setProcessName("helper");
    lib.startNewLogFile();
    EXPECT_EQ(log->newFileRequests, 1);
    EXPECT_EQ(Logging::instance().processWord(), u"Browser");
}

TEST_F(LoggerLibTest, SetMinLogLevelAcceptsOnlyTheFiveNames)
{
    struct Case {
        const char* name;
        bool accepted;
        std::int32_t threshold;
    };
    // Cases run in sequence on one threshold, so a rejected name leaves the previous value in
    // place: "verbose" keeps INFO and "" keeps the DEBUG set just before. " Warning " being
    // accepted shows matching ignores case and surrounding blanks.
    const Case cases[] = {
        {"verbose", false, Logging::INFO},
        {"DEBUG", true, Logging::DEBUG},
        {"", false, Logging::DEBUG},
        {" Warning ", true, Logging::WARNING},
        {"trace", true, Logging::TRACE},
        {"ERROR", true, Logging::ERROR},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lib.setMinLogLevel(c.name), c.accepted) << c.name;
        EXPECT_EQ(Logging::instance().threshold(), c.threshold) << c.name;
    }
    EXPECT_TRUE(log->writes.empty());
}

TEST_F(LoggerLibTest, SetMaxLogSizeReachesTheSink)
{
    lib.setMaxLogSize(1234);
    // maxLogSize is not overridden by CapturingSink, so it is read from the Logger base, where
    // setMaxLogSize is expected to have stored the value.
    EXPECT_EQ(sink->maxLogSize(), 1234u);
    EXPECT_TRUE(log->writes.empty());
}

TEST_F(LoggerLibTest, SetLogRolloverTimeoutOnlyWritesItsDeprecationWarning)
{
    // Recorded so the test can show the rollover call leaves size, file requests and threshold
    // untouched.
    const std::uint32_t sizeBefore = sink->maxLogSize();
    lib.setLogRolloverTimeout(30);
    EXPECT_EQ(lines(), std::vector<std::string>{"KelvraRenderer : W LoggerLib : deprecated : function = "
                                                "Kelvra>Api>LoggerLib>setLogRolloverTimeout : line 122, \n"});
    EXPECT_EQ(sink->maxLogSize(), sizeBefore);
    EXPECT_EQ(log->newFileRequests, 0);
    EXPECT_EQ(Logging::instance().threshold(), Logging::INFO);

    log->writes.clear();
    Logging::instance().setMinLogLevel("error");
    // The deprecation warning is at WARNING level, so raising the threshold to error silences it.
    lib.setLogRolloverTimeout(0);
    EXPECT_TRUE(log->writes.empty()) << "the warning is dropped at ERROR";
}

TEST_F(LoggerLibTest, TestLogsWritesSixRecords)
{
    Logging::instance().setMinLogLevel("trace");
    lib.testLogs();
    // The text expected after each message: the three text records end in the "separate" lines and
    // the three event records in the "same" lines, each continuation indented by five blanks.
    const std::string separate = "\n     these\n     will\n     appear\n     on\n     different\n     lines\n";
    const std::string same = "\n     these\n     will\n     appear\n     on\n     the\n     same\n     line\n";
    EXPECT_EQ(lines(),
              (std::vector<std::string>{
                  "   Renderer TRACE in LoggerLib line 126, function Kelvra::Api::LoggerLib::testLogs : traceLog" + separate,
                  "   Renderer DEBUG in LoggerLib line 127, function Kelvra::Api::LoggerLib::testLogs : debugLog" + separate,
                  "    Renderer INFO in LoggerLib line 128, function Kelvra::Api::LoggerLib::testLogs : infoLog" + separate,
                  "KelvraRenderer : I LoggerLib : TestLog : function = Kelvra>Api>LoggerLib>testLogs , test1 = 2 , "
                  "test2 = testString : line 129, Comment In Log:     infoLog" + same,
                  "KelvraRenderer : W LoggerLib : TestLog : function = Kelvra>Api>LoggerLib>testLogs , test1 = 2 , "
                  "test2 = testString : line 130, Comment In Log:     warningLog" + same,
                  "KelvraRenderer : E LoggerLib : TestLog : function = Kelvra>Api>LoggerLib>testLogs , test1 = 1 : "
                  "line 131, Comment In Log:     errorLog" + same,
              }));
}

TEST_F(LoggerLibTest, TestLogsFollowTheThreshold)
{
    lib.testLogs();
    const std::vector<std::string> written = lines();
    // Four records remain at the default INFO threshold: the info text, the info event, the
    // warning and the error.
    ASSERT_EQ(written.size(), 4u) << "TRACE and DEBUG are below the default threshold";
    // rfind with start position 0 only matches at index 0, so this is a prefix check.
    EXPECT_EQ(written[0].rfind("    Renderer INFO in LoggerLib line 128,", 0), 0u) << written[0];
}

} // namespace
