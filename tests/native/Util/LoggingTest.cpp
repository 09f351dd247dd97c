/*
 * Tests the logging dispatcher singleton and the lines its records format to. Records built
 * through the fixture carry one fixed moment, so whole lines are compared byte for byte in the
 * plain and structured formats. RecordingSink stands in as the sink: the dispatcher owns and
 * destroys it, so what it saw is kept in a SinkLog that the test shares. Further sinks hold writes
 * open or report their destruction through a pipe, to check how the dispatcher locks, replaces and
 * closes sinks. The helper functions in LogSite, defined at the end, give the log macros a real
 * qualified caller.
 */
#include "native/Util/Logging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "platform/win/WinUser.h"

// A caller with a qualified name, outside any unnamed namespace, so that the name the log macros
// record is exactly what a component of the program would see.
namespace LogSite {
struct Inner {
    static int run();
    static void timed();
};
} // namespace LogSite

namespace {

using Foundation::StringImpl;
using Kelvra::Logging;
namespace pt = boost::posix_time;

// Formats as "240131:235959", the 13-character stamp every expected line starts with; tests that
// cut lines with substr(13) rely on that length.
const pt::ptime lastSecondOfJanuary(boost::gregorian::date(2024, 1, 31), pt::time_duration(23, 59, 59));

// What the dispatcher did with its sink, kept beyond the sink's life (the dispatcher owns the sink).
struct SinkLog {
    int attachCount = 0;
    std::string attachedText;
    std::vector<std::string> writes;
    int stopCount = 0;
    int newFileCount = 0;
    bool destroyed = false;
    // Runs before attach records anything, so a test can look at other state at the moment of
    // attaching, such as whether the previous sink is already gone.
    std::function<void()> onAttach;
};

// Forwards each dispatcher call into the shared SinkLog, so the observations outlive the sink once
// the dispatcher destroys it.
class RecordingSink : public Kelvra::Logger {
public:
    explicit RecordingSink(std::shared_ptr<SinkLog> log)
        : m_log(std::move(log))
    {
    }
    ~RecordingSink() override { m_log->destroyed = true; }

    void attach(std::stringstream& buffer) override
    {
        if (m_log->onAttach)
            m_log->onAttach();
        ++m_log->attachCount;
        // attachedText is the dispatcher's buffer as it stands when this sink takes over.
        m_log->attachedText = buffer.str();
    }
    void stop() override { ++m_log->stopCount; }
    void write(const std::string& text) override { m_log->writes.push_back(text); }
    void startNewLogFile() override { ++m_log->newFileCount; }

private:
    std::shared_ptr<SinkLog> m_log;
};

// A free function so that a capture-less lambda running on another thread can install a sink
// without the fixture.
void installRecordingSinkFor(std::shared_ptr<SinkLog> log)
{
    Logging::instance().setLogger(std::make_unique<RecordingSink>(std::move(log)));
}

class LoggingTest : public ::testing::Test {
protected:
    // Installs a fresh recording sink; the returned pointer stays valid until the next install.
    std::shared_ptr<SinkLog> installSink(RecordingSink** installed = nullptr)
    {
        auto log = std::make_shared<SinkLog>();
        auto sink = std::make_unique<RecordingSink>(log);
        if (installed)
            *installed = sink.get();
        Logging::instance().setLogger(std::move(sink));
        return log;
    }

    // A record as a component builds it, at a fixed moment.
    static Logging::LogRecord record(std::int32_t level, const QString& category, const QString& event)
    {
        Logging::LogRecord r(0);
        r.setEvent(event).setLevel(level).setCategory(category);
        r.time = lastSecondOfJanuary;
        return r;
    }

    static QString wide(const char16_t* text) { return QString::fromUtf16(text); }
};

StringImpl currentUserName()
{
    // On success GetUserNameW counts the terminating null in size, hence size - 1. On failure an
    // empty name is returned and the masking test skips.
    WCHAR buffer[257];
    DWORD size = 257;
    if (!GetUserNameW(buffer, &size) || size == 0)
        return {};
    return StringImpl(buffer, size - 1);
}

// ---- Golden lines

TEST_F(LoggingTest, PlainLineMatchesTheReferenceByteForByte)
{
    Logging::instance().setProcessName("renderer");
    Logging::LogRecord r = record(Logging::INFO, "LoggerLib", "");
    r.setLine(48).addField("function", "Kelvra::Api::LoggerLib::logInfo").setMessage("hello");

    // A plain line: stamp, the process word and level right-aligned in one column, "in" and the
    // category, the line number, ", function" with its name, then " : " and the message.
    EXPECT_EQ(r.format(),
        "240131:235959     Renderer INFO in LoggerLib line 48, function Kelvra::Api::LoggerLib::logInfo : hello");
}

TEST_F(LoggingTest, StructuredLinesMatchTheReferenceByteForByte)
{
    Logging::instance().setProcessName("renderer");
    Logging::LogRecord r = record(Logging::WARNING, "LoggerLib", "deprecated");
    r.addField("function", "Kelvra::Api::LoggerLib::setLogRolloverTimeout").setLine(122);

    EXPECT_EQ(r.format(),
        "240131:235959 KelvraRenderer : W LoggerLib : deprecated : "
        "function = Kelvra>Api>LoggerLib>setLogRolloverTimeout : line 122, ");

    // Fields appear sorted by key, and a bool is written as true or false.
    r.addField("count", 3).addField("ok", true).setMessage("timed out");
    EXPECT_EQ(r.format(),
        "240131:235959 KelvraRenderer : W LoggerLib : deprecated : count = 3 , "
        "function = Kelvra>Api>LoggerLib>setLogRolloverTimeout , ok = true : line 122, "
        "Comment In Log:     timed out");
}

// The stamp is computed from the moment's count, not through the calendar: the days around leap
// days, centuries, the year's end and before 1970 are where such arithmetic goes wrong.
TEST_F(LoggingTest, TimeStampsAreTheCalendarDayAndSecondOfTheMoment)
{
    using boost::gregorian::date;
    // The stamp keeps the year modulo 100: 1400, 2000 and 2100 show as 00 and 9999 as 99. Half a
    // second before 1970 stamps 691231:235959, so the fraction is cut toward the earlier second
    // rather than rounded. 2100 is not a leap year, so the day after 28 February is 1 March.
    const struct {
        pt::ptime time;
        const char* stamp;
    } cases[] = {
        {pt::ptime(date(1970, 1, 1)), "700101:000000"},
        {pt::ptime(date(1969, 12, 31), pt::time_duration(23, 59, 59) + pt::milliseconds(500)), "691231:235959"},
        {pt::ptime(date(2000, 2, 29), pt::time_duration(12, 0, 1)), "000229:120001"},
        {pt::ptime(date(2000, 3, 1)), "000301:000000"},
        {pt::ptime(date(2100, 2, 28), pt::time_duration(23, 59, 59)), "000228:235959"},
        {pt::ptime(date(2100, 2, 28) + boost::gregorian::days(1)), "000301:000000"},
        {pt::ptime(date(2023, 12, 31), pt::time_duration(23, 59, 59)), "231231:235959"},
        {pt::ptime(date(1400, 1, 1), pt::time_duration(0, 0, 7)), "000101:000007"},
        {pt::ptime(date(9999, 12, 31), pt::time_duration(23, 59, 59)), "991231:235959"},
    };
    for (const auto& c : cases) {
        Logging::LogRecord structured = record(Logging::INFO, "C", "e");
        structured.time = c.time;
        // Both formats start with the same 14 characters, the stamp and one blank.
        EXPECT_EQ(structured.format().substr(0, 14), std::string(c.stamp) + " ") << c.stamp;
        Logging::LogRecord plain = record(Logging::INFO, "C", "");
        plain.time = c.time;
        EXPECT_EQ(plain.format().substr(0, 14), std::string(c.stamp) + " ") << c.stamp;
    }
}

TEST_F(LoggingTest, NewRecordIsEmptyInfoStampedWithTheCurrentUtcSecond)
{
    const pt::ptime before = pt::second_clock::universal_time();
    const Logging::LogRecord r(0);
    const pt::ptime after = pt::second_clock::universal_time();

    EXPECT_EQ(r.alwaysWrite, 0);
    EXPECT_EQ(r.level, Logging::INFO);
    EXPECT_EQ(r.line, 0);
    EXPECT_TRUE(r.event.empty());
    EXPECT_TRUE(r.category.empty());
    EXPECT_TRUE(r.message.empty());
    EXPECT_TRUE(r.fields.empty());
    EXPECT_GE(r.time, before);
    EXPECT_LE(r.time, after);
    // A zero fraction shows the record's time is cut to the whole second; before and after bound
    // it from both sides.
    EXPECT_EQ(r.time.time_of_day().fractional_seconds(), 0);
}

// ---- Choice of format, level column

TEST_F(LoggingTest, StructuredOnlyAboveTraceWithBothCategoryAndEvent)
{
    struct Case {
        std::int32_t level;
        const char* category;
        const char* event;
        const char* expected;
    };
    const Case cases[] = {
        {Logging::TRACE, "Cat", "evt", "240131:235959      Helper TRACE in Cat : m"},
        {Logging::WARNING, "Cat", "", "240131:235959    Helper WARNING in Cat : m"},
        {Logging::ERROR, "", "evt", "240131:235959      Helper ERROR in  : m"},
        {-1, "Cat", "evt", "240131:235959       Helper INFO in Cat : m"},
        {Logging::DEBUG, "Cat", "evt", "240131:235959 KelvraHelper : D Cat : evt : Comment In Log:     m"},
        {Logging::INFO, "Cat", "evt", "240131:235959 KelvraHelper : I Cat : evt : Comment In Log:     m"},
        {Logging::WARNING, "Cat", "evt", "240131:235959 KelvraHelper : W Cat : evt : Comment In Log:     m"},
        {Logging::ERROR, "Cat", "evt", "240131:235959 KelvraHelper : E Cat : evt : Comment In Log:     m"},
        {7, "Cat", "evt", "240131:235959 KelvraHelper : I Cat : evt : Comment In Log:     m"},
        {7, "Cat", "", "240131:235959       Helper INFO in Cat : m"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(record(c.level, c.category, c.event).setMessage("m").format(), c.expected)
            << "level " << c.level << " category '" << c.category << "' event '" << c.event << "'";
}

TEST_F(LoggingTest, LevelColumnIsRightAlignedInSeventeenAndNeverCut)
{
    struct Case {
        const char* process;
        std::int32_t level;
        const char* expected;
    };
    // "Renderer WARNING" is 16 characters, so one fill blank plus the separator makes two;
    // "Browser DEBUG" is 13, so four plus one make five. "HelperProcessForUpdates ERROR" is longer
    // than 17 and keeps only the separator, uncut.
    const Case cases[] = {
        {"renderer", Logging::WARNING, "240131:235959  Renderer WARNING in C : m"},
        {"browser", Logging::DEBUG, "240131:235959     Browser DEBUG in C : m"},
        {"helperProcessForUpdates", Logging::ERROR, "240131:235959 HelperProcessForUpdates ERROR in C : m"},
    };
    for (const Case& c : cases) {
        Logging::instance().setProcessName(c.process);
        EXPECT_EQ(record(c.level, "C", "").setMessage("m").format(), c.expected) << c.process;
    }

    // The default process word: "Helper INFO" is 11 characters, so six blanks of fill.
    Logging::instance().setProcessName("Helper");
    EXPECT_EQ(record(Logging::INFO, "C", "").setMessage("m").format(), "240131:235959       Helper INFO in C : m");
}

TEST_F(LoggingTest, ProcessWordStartsAsHelperAndGetsAnUpperCaseAsciiInitial)
{
    EXPECT_EQ(Logging::instance().processWord(), u"Helper");

    // Only a first character that is a lowercase ASCII letter is raised, so "rENDER" becomes
    // "RENDER" while "1st", an accented initial and the empty name stay as given.
    const std::pair<const char16_t*, const char16_t*> cases[] = {
        {u"renderer", u"Renderer"},
        {u"browser", u"Browser"},
        {u"Renderer", u"Renderer"},
        {u"rENDER", u"RENDER"},
        {u"1st", u"1st"},
        {u"\u00e9lan", u"\u00e9lan"},
        {u"", u""},
    };
    for (const auto& [given, expected] : cases) {
        Logging::instance().setProcessName(wide(given));
        EXPECT_EQ(Logging::instance().processWord(), StringImpl(expected)) << wide(given).toStdString();
    }
}

// ---- Plain line details

TEST_F(LoggingTest, PlainLineIsTrimmedAndIndentsInnerLineFeeds)
{
    // Trailing whitespace is trimmed, and each inner line feed is followed by five blanks. In
    // "\r\n" the carriage return stays. An empty or all-blank message leaves the line ending in
    // ":" with no blank after it.
    const std::pair<const char*, const char*> cases[] = {
        {"done\n\n", "240131:235959       Helper INFO in C line 5 : done"},
        {"a\nb", "240131:235959       Helper INFO in C line 5 : a\n     b"},
        {"a\r\nb \t", "240131:235959       Helper INFO in C line 5 : a\r\n     b"},
        {"", "240131:235959       Helper INFO in C line 5 :"},
        {"   ", "240131:235959       Helper INFO in C line 5 :"},
    };
    for (const auto& [message, expected] : cases)
        EXPECT_EQ(record(Logging::INFO, "C", "").setLine(5).setMessage(message).format(), expected) << message;
}

TEST_F(LoggingTest, PlainLineOmitsLineWhenNotPositiveAndShowsOnlyTheFunctionField)
{
    Logging::LogRecord r = record(Logging::INFO, "C", "");
    // A line number of zero or less is left out, and of all fields only "function" appears in a
    // plain line, even when its value is a number.
    r.setLine(0).addField("count", 3).addField("function", "A::b").setMessage("m");
    EXPECT_EQ(r.format(), "240131:235959       Helper INFO in C, function A::b : m");

    r.setLine(-4);
    EXPECT_EQ(r.format(), "240131:235959       Helper INFO in C, function A::b : m");

    Logging::LogRecord numbered = record(Logging::INFO, "C", "");
    numbered.addField("function", 12).setMessage("m");
    EXPECT_EQ(numbered.format(), "240131:235959       Helper INFO in C, function 12 : m");
}

// ---- Structured line details

TEST_F(LoggingTest, StructuredLineKeepsItsTrailingSeparatorsAndTrimsTheMessage)
{
    // Without fields, line and message, the structured line ends right after the event and its ":
    // ".
    EXPECT_EQ(record(Logging::INFO, "C", "evt").format(), "240131:235959 KelvraHelper : I C : evt : ");
    EXPECT_EQ(
        record(Logging::INFO, "C", "evt").setLine(9).format(), "240131:235959 KelvraHelper : I C : evt : line 9, ");
    EXPECT_EQ(record(Logging::INFO, "C", "evt").addField("k", 1).format(),
        "240131:235959 KelvraHelper : I C : evt : k = 1 : ");

    // A message of blanks only leaves the label with nothing after it.
    EXPECT_EQ(record(Logging::INFO, "C", "evt").setLine(9).setMessage("    ").format(),
        "240131:235959 KelvraHelper : I C : evt : line 9, Comment In Log:     ");
    EXPECT_EQ(record(Logging::INFO, "C", "evt").setMessage("  first\nsecond \n").format(),
        "240131:235959 KelvraHelper : I C : evt : Comment In Log:     first\n     second");
    // Category, keys and message are written as given; only the event and the values are escaped.
    EXPECT_EQ(record(Logging::INFO, "Cat:A", "evt").addField("k:1", "v").setMessage("at 12:30").format(),
        "240131:235959 KelvraHelper : I Cat:A : evt : k:1 = v : Comment In Log:     at 12:30");
}

TEST_F(LoggingTest, EventAndFieldValuesAreEscaped)
{
    // Colons are taken in pairs from the left: each "::" becomes ">" and a lone ":" becomes "-",
    // so ":::" gives ">-" and "::::" gives ">>". Blanks and line feeds at either end are trimmed
    // first.
    const std::pair<const char*, const char*> cases[] = {
        {"12:30", "12-30"},
        {"a::b:c", "a>b-c"},
        {":::", ">-"},
        {"::::", ">>"},
        {"  padded  ", "padded"},
        {" x::y \n", "x>y"},
        {"plain", "plain"},
    };
    for (const auto& [given, expected] : cases) {
        const std::string line = record(Logging::INFO, "C", given).addField("v", given).format();
        EXPECT_EQ(line, std::string("240131:235959 KelvraHelper : I C : ") + expected + " : v = " + expected + " : ")
            << given;
    }
}

TEST_F(LoggingTest, FieldsAreListedInUtf16KeyOrder)
{
    Logging::LogRecord r = record(Logging::INFO, "C", "evt");
    r.addField("beta", 2).addField("alpha", 1).addField("Zeta", 0).addField("_x", 3);
    // The order is by UTF-16 code unit: 'Z' (0x5A) comes before '_' (0x5F), which comes before 'a'
    // (0x61).
    EXPECT_EQ(r.format(), "240131:235959 KelvraHelper : I C : evt : Zeta = 0 , _x = 3 , alpha = 1 , beta = 2 : ");
}

// ---- Field conversion

TEST_F(LoggingTest, FieldValuesAreConvertedByTheirVariantType)
{
    // The values must match the index() that the record's stored field value reports for each
    // kind, so the order of this enum matters.
    enum Kind { Int32, Text, UInt32, UInt64, Int64, Float, Double, Bool };
    struct Case {
        const char* what;
        QVariant value;
        std::size_t kind;
        const char* written;
    };
    // A QUrl is written as text, with its colon escaped to "-". A QByteArray becomes lowercase
    // hex. A double keeps six significant digits, so 3.14159265 gives 3.14159 and 1e10 gives
    // 1e+10. uint and qulonglong keep their full unsigned range.
    const Case cases[] = {
        {"QString", QVariant(QStringLiteral("hello there")), Text, "hello there"},
        {"QUrl", QVariant(QUrl("http://example.com/a?b=c")), Text, "http-//example.com/a?b=c"},
        {"QByteArray", QVariant(QByteArray("\x01\xab\xff", 3)), Text, "01abff"},
        {"int", QVariant(-42), Int32, "-42"},
        {"double", QVariant(3.14159265), Double, "3.14159"},
        {"large double", QVariant(1e10), Double, "1e+10"},
        {"uint", QVariant(4000000000u), UInt32, "4000000000"},
        {"qulonglong", QVariant(std::numeric_limits<qulonglong>::max()), UInt64, "18446744073709551615"},
        {"qlonglong", QVariant(qlonglong(-5)), Int64, "-5"},
        {"bool true", QVariant(true), Bool, "true"},
        {"bool false", QVariant(false), Bool, "false"},
        {"float", QVariant(2.5f), Float, "2.5"},
    };
    for (const Case& c : cases) {
        Logging::LogRecord r = record(Logging::INFO, "C", "evt");
        r.addField("k", c.value);
        ASSERT_EQ(r.fields.count(u"k"), 1u) << c.what;
        EXPECT_EQ(r.fields.at(u"k").index(), c.kind) << c.what;
        EXPECT_EQ(r.format(), std::string("240131:235959 KelvraHelper : I C : evt : k = ") + c.written + " : ")
            << c.what;
    }
}

// A statement takes the common value types without a QVariant: each must be stored and written exactly
// as the record's QVariant path stores and writes it, and names beyond ASCII read as QString reads them.
TEST_F(LoggingTest, StatementFieldsOfEveryTypeMatchTheVariantPath)
{
    const auto sink = installSink();
    struct Case {
        const char* what;
        std::function<void()> statement;
        QVariant value;
    };
    const Case cases[] = {
        {"int", [] { KELVRA_LOG(Logging::INFO, "C", "evt").field("k", -42); }, QVariant(-42)},
        {"uint", [] { KELVRA_LOG(Logging::INFO, "C", "evt").field("k", 4000000000u); }, QVariant(4000000000u)},
        {"qlonglong", [] { KELVRA_LOG(Logging::INFO, "C", "evt").field("k", qlonglong(-5)); }, QVariant(qlonglong(-5))},
        {"qulonglong",
            [] { KELVRA_LOG(Logging::INFO, "C", "evt").field("k", std::numeric_limits<qulonglong>::max()); },
            QVariant(std::numeric_limits<qulonglong>::max())},
        {"bool", [] { KELVRA_LOG(Logging::INFO, "C", "evt").field("k", false); }, QVariant(false)},
        {"double", [] { KELVRA_LOG(Logging::INFO, "C", "evt").field("k", 1e10); }, QVariant(1e10)},
        {"float", [] { KELVRA_LOG(Logging::INFO, "C", "evt").field("k", 2.5f); }, QVariant(2.5f)},
        {"QString", [] { KELVRA_LOG(Logging::INFO, "C", "evt").field("k", QStringLiteral(" a::b:c ")); },
            QVariant(QStringLiteral(" a::b:c "))},
        {"null QString", [] { KELVRA_LOG(Logging::INFO, "C", "evt").field("k", QString()); }, QVariant(QString())},
    };
    for (const Case& c : cases) {
        sink->writes.clear();
        c.statement();
        ASSERT_EQ(sink->writes.size(), 1u) << c.what;
        Logging::LogRecord expected = record(Logging::INFO, "C", "evt");
        expected.addField("k", c.value);
        const std::string expectedLine = expected.format();
        const std::string& written = sink->writes[0];
        // The statement's line also names its function, which sorts before "k".
        EXPECT_EQ(written.substr(13, 39), " KelvraHelper : I C : evt : function = ") << c.what;
        // The +3 skips " , ", so the text starts at "k = " and, cut before " : line ", must equal
        // the field part of the record built through QVariant.
        const std::string fromKey = written.substr(written.find(" , k = ") + 3);
        EXPECT_EQ(fromKey.substr(0, fromKey.find(" : line ")) + " : ", expectedLine.substr(expectedLine.find("k = ")))
            << c.what;
    }

    sink->writes.clear();
    KELVRA_LOG(Logging::INFO, "Cat\xc3\xa9gorie", "\xc3\xa9v\xc3\xa9nement:x").field("cl\xc3\xa9", 1);
    KELVRA_LOG(Logging::INFO, "Bad\xff", "e").field("k\xff", 1);
    ASSERT_EQ(sink->writes.size(), 2u);
    // The UTF-8 name bytes are decoded and then narrowed to Latin-1, and the colon in the event is
    // still escaped to "-".
    EXPECT_NE(sink->writes[0].find(" : I Cat\xe9gorie : \xe9v\xe9nement-x : cl\xe9 = 1 , function = "), std::string::npos)
        << sink->writes[0];
    // Bytes that are not UTF-8 are replaced as QString replaces them, and then narrowed to "?".
    const std::string& bad = sink->writes[1];
    EXPECT_EQ(bad.substr(13, 40), " KelvraHelper : I Bad? : e : function = ") << bad;
    EXPECT_NE(bad.find(" , k? = 1 : line "), std::string::npos) << bad;
}

TEST_F(LoggingTest, FieldsOfOtherTypesAreDropped)
{
    // A map, a list, an invalid variant and a char variant all fall outside the handled kinds. The
    // record keeps no field, so the line ends right after the event.
    const std::pair<const char*, QVariant> cases[] = {
        {"QVariantMap", QVariant(QVariantMap{{"a", 1}})},
        {"QStringList", QVariant(QStringList{"a"})},
        {"invalid", QVariant()},
        {"char", QVariant::fromValue('x')},
    };
    for (const auto& [what, value] : cases) {
        Logging::LogRecord r = record(Logging::INFO, "C", "evt");
        r.addField("k", value);
        EXPECT_TRUE(r.fields.empty()) << what;
        EXPECT_EQ(r.format(), "240131:235959 KelvraHelper : I C : evt : ") << what;
    }
}

TEST_F(LoggingTest, FirstValueOfAKeyStays)
{
    Logging::LogRecord r = record(Logging::INFO, "C", "evt");
    // A later addField with the same key is ignored whatever its type, so the record keeps one
    // field.
    r.addField("function", "First::call").addField("function", "Second::call").addField("function", 5);
    ASSERT_EQ(r.fields.size(), 1u);
    EXPECT_EQ(r.format(), "240131:235959 KelvraHelper : I C : evt : function = First>call : ");

    // A dropped value does not claim the key either.
    Logging::LogRecord later = record(Logging::INFO, "C", "evt");
    later.addField("k", QVariantMap{{"a", 1}}).addField("k", 7);
    EXPECT_EQ(later.format(), "240131:235959 KelvraHelper : I C : evt : k = 7 : ");
}

// ---- Narrowing and the user-name scrub

TEST_F(LoggingTest, LineIsNarrowedToLatin1WithQuestionMarksBeyond)
{
    // U+00FF is the last character kept. U+0100 and the euro sign become "?". A character beyond
    // the BMP is two UTF-16 units, so it becomes two question marks.
    const std::pair<const char16_t*, const char*> cases[] = {
        {u"caf\u00e9", "caf\xe9"},
        {u"\u00ff|\u0100", "\xff|?"},
        {u"5\u20ac", "5?"},
        {u"\U0001F600", "??"},
    };
    for (const auto& [message, bytes] : cases) {
        EXPECT_EQ(record(Logging::INFO, "C", "").setMessage(wide(message)).format(),
            std::string("240131:235959       Helper INFO in C : ") + bytes);
        EXPECT_EQ(record(Logging::INFO, "C", "evt").addField("v", wide(message)).format(),
            std::string("240131:235959 KelvraHelper : I C : evt : v = ") + bytes + " : ");
    }
}

TEST_F(LoggingTest, UserNameIsMaskedInBothFormats)
{
    const StringImpl name = currentUserName();
    if (name.empty())
        GTEST_SKIP() << "no user name available";
    const QString user = QString::fromUtf16(name.c_str());
    const QString upper = user.toUpper();

    Logging::LogRecord plain = record(Logging::INFO, "C", "");
    // Every exact occurrence of the system user name in the message or in a field value becomes
    // "<user_name>".
    plain.setMessage("/home/" + user + "/Music and " + user);
    EXPECT_EQ(plain.format(), "240131:235959       Helper INFO in C : /home/<user_name>/Music and <user_name>");

    Logging::LogRecord structured = record(Logging::INFO, "C", "evt");
    structured.addField("path", "/home/" + user + "/x").setMessage("by " + user);
    EXPECT_EQ(structured.format(),
        "240131:235959 KelvraHelper : I C : evt : path = /home/<user_name>/x : Comment In Log:     by <user_name>");

    // The upper-case form is checked only when it differs; it must come through unmasked.
    if (upper != user) {
        const std::string line = record(Logging::INFO, "C", "").setMessage(upper).format();
        EXPECT_EQ(line, "240131:235959       Helper INFO in C : " + upper.toStdString())
            << "the match is case-sensitive";
    }
}

// ---- Threshold

TEST_F(LoggingTest, SetMinLogLevelAcceptsTheFiveNamesTrimmedInAnyCase)
{
    struct Case {
        const char* name;
        bool accepted;
        std::int32_t threshold;
    };
    // Each row starts from the threshold the previous row left.
    const Case cases[] = {
        {" Warning ", true, 3},
        {"", false, 3},
        {"verbose", false, 3},
        {"TRACE", true, 0},
        {"warn", false, 0},
        {"\tdebug\n", true, 1},
        {"Error", true, 4},
        {"info", true, 2},
        {"in fo", false, 2},
        {"errors", false, 2},
    };
    // The level numbers run TRACE 0, DEBUG 1, INFO 2, WARNING 3, ERROR 4, as the table below
    // shows. A rejected name leaves the threshold where it was.
    EXPECT_EQ(Logging::instance().threshold(), Logging::INFO);
    for (const Case& c : cases) {
        EXPECT_EQ(Logging::instance().setMinLogLevel(c.name), c.accepted) << "'" << c.name << "'";
        EXPECT_EQ(Logging::instance().threshold(), c.threshold) << "'" << c.name << "'";
    }
}

TEST_F(LoggingTest, RecordsBelowTheThresholdAreDroppedUnlessAlwaysWriteIsOne)
{
    const auto sink = installSink();
    // Reports whether one write reached the sink, by comparing the count of writes before and
    // after.
    const auto written = [&sink](std::int32_t alwaysWrite, std::int32_t level) {
        Logging::LogRecord r(alwaysWrite);
        r.setLevel(level).setCategory("C").setMessage("m");
        r.time = lastSecondOfJanuary;
        const std::size_t before = sink->writes.size();
        Logging::instance().write(r);
        return sink->writes.size() > before;
    };

    // Default threshold INFO.
    EXPECT_FALSE(written(0, Logging::DEBUG));
    EXPECT_TRUE(written(0, Logging::INFO));
    // A level above ERROR, such as 9, passes any threshold.
    EXPECT_TRUE(written(0, 9));

    ASSERT_TRUE(Logging::instance().setMinLogLevel("error"));
    EXPECT_FALSE(written(0, Logging::WARNING));
    EXPECT_TRUE(written(0, Logging::ERROR));
    // Only alwaysWrite 1 bypasses the threshold; 2 and -1 are treated like 0.
    EXPECT_TRUE(written(1, Logging::TRACE));
    EXPECT_FALSE(written(2, Logging::TRACE));
    EXPECT_FALSE(written(-1, Logging::TRACE));

    ASSERT_TRUE(Logging::instance().setMinLogLevel("trace"));
    EXPECT_TRUE(written(0, Logging::TRACE));
    // -1 lies below TRACE, so even the lowest threshold drops it unless alwaysWrite is 1.
    EXPECT_FALSE(written(0, -1));
    EXPECT_TRUE(written(1, -1));

    // Six lines passed: INFO, level 9, ERROR, the forced TRACE, TRACE and the forced -1, so
    // writes[3] is the TRACE line that alwaysWrite 1 forced.
    ASSERT_EQ(sink->writes.size(), 6u);
    EXPECT_EQ(sink->writes[0], "240131:235959       Helper INFO in C : m\n");
    EXPECT_EQ(sink->writes[3], "240131:235959      Helper TRACE in C : m\n");
}

TEST_F(LoggingTest, StatementBelowTheThresholdEvaluatesNothingOfItsRecord)
{
    const auto sink = installSink();
    struct Case {
        const char* threshold;
        std::int32_t level;
        bool written;
    };
    const Case cases[] = {
        {"info", Logging::TRACE, false},
        {"info", Logging::DEBUG, false},
        {"info", Logging::INFO, true},
        {"error", Logging::WARNING, false},
        {"trace", Logging::TRACE, true},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(Logging::instance().setMinLogLevel(c.threshold));
        int evaluated = 0;
        const auto counted = [&evaluated](int value) {
            ++evaluated;
            return value;
        };
        const std::size_t before = sink->writes.size();
        // counted raises evaluated, so zero after a dropped statement shows the macro skipped both
        // field arguments and the streamed text.
        KELVRA_LOG(c.level, "C", "e").field("a", counted(1)).field("b", counted(2)) << "n=" << counted(3);
        EXPECT_EQ(evaluated, c.written ? 3 : 0) << c.threshold << " " << c.level;
        EXPECT_EQ(sink->writes.size(), before + (c.written ? 1u : 0u)) << c.threshold << " " << c.level;
    }
    // The statement stays one statement, also as the branch of an if without braces.
    ASSERT_TRUE(Logging::instance().setMinLogLevel("info"));
    const std::size_t before = sink->writes.size();
    // Without braces, the else binds correctly only if the macro expands to one statement, and
    // exactly one line, "taken", must be written.
    if (sink->writes.size() == before)
        KELVRA_LOG(Logging::INFO, "C", "taken");
    else
        KELVRA_LOG(Logging::INFO, "C", "notTaken");
    ASSERT_EQ(sink->writes.size(), before + 1);
    EXPECT_NE(sink->writes.back().find(": taken :"), std::string::npos) << sink->writes.back();
}

// ---- Buffer and sink

TEST_F(LoggingTest, LinesAreBufferedUntilASinkTakesThemOver)
{
    Logging& logging = Logging::instance();
    EXPECT_EQ(logging.bufferedText(), "");

    // The threshold also applies before any sink exists: the DEBUG line never reaches the buffer.
    logging.write(record(Logging::INFO, "C", "").setMessage("one"));
    logging.write(record(Logging::DEBUG, "C", "").setMessage("dropped"));
    logging.write(record(Logging::ERROR, "C", "evt").setMessage("two"));
    const std::string buffered = "240131:235959       Helper INFO in C : one\n"
                                 "240131:235959 KelvraHelper : E C : evt : Comment In Log:     two\n";
    EXPECT_EQ(logging.bufferedText(), buffered);

    const auto sink = installSink();
    EXPECT_EQ(sink->attachCount, 1);
    // The new sink gets the buffered text through attach, and none of it is sent again through
    // write.
    EXPECT_EQ(sink->attachedText, buffered);
    EXPECT_TRUE(sink->writes.empty());

    logging.write(record(Logging::WARNING, "C", "").setMessage("three"));
    ASSERT_EQ(sink->writes.size(), 1u);
    EXPECT_EQ(sink->writes[0], "240131:235959    Helper WARNING in C : three\n");
    EXPECT_EQ(logging.bufferedText(), buffered) << "the buffer is neither emptied nor fed after the hand-over";
}

TEST_F(LoggingTest, NewSinkReplacesAndDestroysTheOldOneBeforeAttaching)
{
    Logging& logging = Logging::instance();
    logging.write(record(Logging::INFO, "C", "").setMessage("early"));

    const auto first = installSink();
    logging.write(record(Logging::INFO, "C", "").setMessage("to first"));

    auto second = std::make_shared<SinkLog>();
    bool firstGoneAtAttach = false;
    // Records whether the first sink was already destroyed at the moment the second attaches.
    second->onAttach = [&] { firstGoneAtAttach = first->destroyed; };
    logging.setLogger(std::make_unique<RecordingSink>(second));

    EXPECT_TRUE(first->destroyed);
    EXPECT_TRUE(firstGoneAtAttach);
    EXPECT_EQ(second->attachCount, 1);
    // Only "early" is handed over; "to first" went straight to the first sink and never entered
    // the buffer.
    EXPECT_EQ(second->attachedText, "240131:235959       Helper INFO in C : early\n");

    logging.write(record(Logging::INFO, "C", "").setMessage("to second"));
    EXPECT_EQ(first->writes, std::vector<std::string>{"240131:235959       Helper INFO in C : to first\n"});
    EXPECT_EQ(second->writes, std::vector<std::string>{"240131:235959       Helper INFO in C : to second\n"});
}

TEST_F(LoggingTest, SinkControlsReachTheSink)
{
    RecordingSink* sink = nullptr;
    const auto log = installSink(&sink);
    Logging& logging = Logging::instance();

    // The size is stored in the sink itself, and the largest 32-bit value comes through unchanged.
    logging.setMaxLogSize(4096);
    EXPECT_EQ(sink->maxLogSize(), 4096u);
    logging.setMaxLogSize(0xFFFFFFFFu);
    EXPECT_EQ(sink->maxLogSize(), 0xFFFFFFFFu);

    logging.startNewLogFile();
    logging.startNewLogFile();
    EXPECT_EQ(log->newFileCount, 2);

    // The flag starts set in a new sink, and clearSinkFlag clears it through the dispatcher.
    EXPECT_TRUE(sink->flag());
    logging.clearSinkFlag();
    EXPECT_FALSE(sink->flag());

    EXPECT_EQ(log->stopCount, 0);
    logging.stopLogger();
    EXPECT_EQ(log->stopCount, 1);
    // stopLogger only calls stop: the sink stays installed and is not destroyed.
    EXPECT_FALSE(log->destroyed);
    EXPECT_TRUE(log->writes.empty());
}

TEST_F(LoggingTest, SinkControlsDoNothingWithoutASink)
{
    Logging& logging = Logging::instance();
    logging.write(record(Logging::INFO, "C", "").setMessage("kept"));
    const std::string before = logging.bufferedText();

    // With no sink, each control returns without effect, and the buffer is unchanged.
    logging.setMaxLogSize(10);
    logging.startNewLogFile();
    logging.stopLogger();
    logging.clearSinkFlag();
    EXPECT_EQ(logging.bufferedText(), before);

    // A sink installed afterwards still gets everything buffered and keeps its own defaults.
    RecordingSink* sink = nullptr;
    const auto log = installSink(&sink);
    EXPECT_EQ(log->attachedText, before);
    EXPECT_EQ(log->stopCount, 0);
    EXPECT_EQ(log->newFileCount, 0);
    EXPECT_TRUE(sink->flag());
    EXPECT_EQ(sink->maxLogSize(), Kelvra::Logger::defaultMaxLogSize);
}

TEST_F(LoggingTest, LinesFromManyThreadsReachTheBufferWhole)
{
    // 4 threads of 200 lines make 800 lines. Lines from different threads may interleave in any
    // order, but each line must be whole and each thread's lines must stay in order.
    constexpr int threads = 4;
    constexpr int perThread = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < perThread; ++i)
                Logging::instance().write(
                    record(Logging::INFO, "C", "").setMessage(QString("writer %1 line %2").arg(t).arg(i)));
        });
    }
    for (std::thread& writer : writers)
        writer.join();

    std::istringstream text(Logging::instance().bufferedText());
    const std::regex shape("240131:235959       Helper INFO in C : writer ([0-3]) line ([0-9]+)");
    std::vector<int> next(threads, 0);
    int count = 0;
    for (std::string line; std::getline(text, line); ++count) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
        const int writer = std::stoi(match[1].str());
        EXPECT_EQ(std::stoi(match[2].str()), next[writer]++) << "lines of one thread keep their order";
    }
    EXPECT_EQ(count, threads * perThread);
}

// A sink whose writes wait, inside the sink, until they are let go.
class HoldingSink : public Kelvra::Logger {
public:
    // inside counts the writes in progress and mostInside keeps their peak. released lets them go
    // on, and destroyed is set by the destructor, all under the one mutex.
    struct Gauge {
        std::mutex mutex;
        std::condition_variable changed;
        int inside = 0;
        int mostInside = 0;
        bool released = false;
        bool destroyed = false;
    };

    explicit HoldingSink(std::shared_ptr<Gauge> gauge)
        : m_gauge(std::move(gauge))
    {
    }
    ~HoldingSink() override
    {
        std::lock_guard<std::mutex> guard(m_gauge->mutex);
        m_gauge->destroyed = true;
    }
    void attach(std::stringstream&) override { }
    void stop() override { }
    void startNewLogFile() override { }
    void write(const std::string&) override
    {
        std::unique_lock<std::mutex> lock(m_gauge->mutex);
        m_gauge->mostInside = std::max(m_gauge->mostInside, ++m_gauge->inside);
        m_gauge->changed.notify_all();
        // The ten-second limit ends a write that is never released, so a broken dispatcher fails
        // the test instead of hanging it.
        m_gauge->changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_gauge->released; });
        --m_gauge->inside;
    }

private:
    std::shared_ptr<Gauge> m_gauge;
};

// A sink is written to without the dispatcher's mutex: one thread's slow write does not hold up the
// others, and a sink that is being replaced stays until the writes in progress on it are done.
TEST_F(LoggingTest, SinkWritesRunOutsideTheDispatchersLockAndAReplacedSinkOutlivesThem)
{
    auto gauge = std::make_shared<HoldingSink::Gauge>();
    Logging::instance().setLogger(std::make_unique<HoldingSink>(gauge));
    std::vector<std::thread> writers;
    for (int t = 0; t < 2; ++t)
        writers.emplace_back([] { Logging::instance().write(record(Logging::INFO, "C", "slow")); });
    {
        std::unique_lock<std::mutex> lock(gauge->mutex);
        // Both writes can be inside at once only if the dispatcher does not hold its lock while
        // calling the sink.
        EXPECT_TRUE(gauge->changed.wait_for(lock, std::chrono::seconds(5), [&] { return gauge->inside == 2; }))
            << "the second write waited for the first";
    }
    std::thread replacer([] { installRecordingSinkFor(std::make_shared<SinkLog>()); });
    // 50 ms gives the replacer time to reach the point where it would destroy the old sink; it
    // must still be alive while both writes are held.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard<std::mutex> guard(gauge->mutex);
        EXPECT_FALSE(gauge->destroyed);
        gauge->released = true;
        gauge->changed.notify_all();
    }
    for (std::thread& writer : writers)
        writer.join();
    replacer.join();
    EXPECT_EQ(gauge->mostInside, 2);
    EXPECT_TRUE(gauge->destroyed);
}

// Reports to a pipe, from its destructor, that the dispatcher closed it.
class ClosingReportSink : public Kelvra::Logger {
public:
    // The destructor writes one byte to the pipe. The parent reads it as proof that the sink was
    // destroyed while the process exited.
    explicit ClosingReportSink(int reportFd)
        : m_reportFd(reportFd)
    {
    }
    ~ClosingReportSink() override
    {
        const char closed = 'c';
        (void)!::write(m_reportFd, &closed, 1);
    }
    void attach(std::stringstream&) override { }
    void stop() override { }
    void startNewLogFile() override { }
    void write(const std::string&) override { }

private:
    int m_reportFd;
};

// The program's worker threads run until the process ends and log on their way out: records written
// while the process exits neither crash it nor reach a sink that is gone, and the sink is still closed.
TEST_F(LoggingTest, RecordsWrittenWhileTheProcessExitsAreDroppedSafelyAndTheSinkIsClosed)
{
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    // In the child, three detached threads log without end while std::exit runs static destructors
    // after 20 ms, so records arrive while the dispatcher is being torn down.
    if (child == 0) {
        ::close(report[0]);
        Logging::instance().setLogger(std::make_unique<ClosingReportSink>(report[1]));
        for (int t = 0; t < 3; ++t) {
            std::thread([] {
                for (;;)
                    Logging::instance().write(record(Logging::INFO, "C", "late").setMessage("on the way out"));
            }).detach();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::exit(0);
    }
    ::close(report[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    char closed = 0;
    // The parent closed its write end, so once the child is gone the read returns 0 unless the
    // child's destructor wrote the byte.
    EXPECT_EQ(::read(report[0], &closed, 1), 1) << "the sink was not closed at exit";
    ::close(report[0]);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- Category from a source path

TEST_F(LoggingTest, CategoryFromFileIsTheBareFileName)
{
    // The category is the file name after the last "/" or "\", cut at its first dot, so "a.b.txt"
    // gives "a". A dot in a directory name, as in "dir.d", plays no part.
    const std::pair<const char*, const char16_t*> cases[] = {
        {"C:\\x\\src\\Logger.txt", u"Logger"},
        {"a.b.txt", u"a"},
        {"/work/src/native/Util/Logging.cpp", u"Logging"},
        {"src/dir.d/Player", u"Player"},
        {"Bare", u"Bare"},
    };
    for (const auto& [path, category] : cases) {
        Logging::LogRecord r(0);
        r.setCategoryFromFile(path);
        EXPECT_EQ(r.category, StringImpl(category)) << path;
    }
}

// ---- LogStream

TEST_F(LoggingTest, StreamedTextReplacesTheMessageAndIsWrittenAtTheEndOfTheStatement)
{
    const auto sink = installSink();

    // The LogStream temporary writes when it is destroyed at the end of the full expression.
    // Streamed text replaces the preset message.
    Logging::LogStream(record(Logging::INFO, "C", "").setMessage("preset")) << "streamed";
    ASSERT_EQ(sink->writes.size(), 1u);
    EXPECT_EQ(sink->writes[0], "240131:235959       Helper INFO in C : streamed\n");

    Logging::LogStream(record(Logging::INFO, "C", "").setMessage("preset"));
    ASSERT_EQ(sink->writes.size(), 2u);
    EXPECT_EQ(sink->writes[1], "240131:235959       Helper INFO in C : preset\n");

    // Streaming an empty string keeps the preset message, just as streaming nothing does.
    Logging::LogStream(record(Logging::INFO, "C", "").setMessage("preset")) << std::string();
    ASSERT_EQ(sink->writes.size(), 3u);
    EXPECT_EQ(sink->writes[2], "240131:235959       Helper INFO in C : preset\n");

    // The threshold still applies to streamed records.
    Logging::LogStream(record(Logging::DEBUG, "C", "")) << "hidden";
    EXPECT_EQ(sink->writes.size(), 3u);
}

TEST_F(LoggingTest, StreamTakesQStringsUtf8TextAndNumbers)
{
    const auto sink = installSink();

    Logging::LogStream(record(Logging::INFO, "C", ""))
        << QString::fromUtf16(u"Qt \u00e9 ") << std::string("caf\xc3\xa9 ") << "\xf0\x9f\x98\x80 " << 42 << ' ' << 2.5
        << ' ' << -7LL << ' ' << 4000000000u << ' ' << 1e10;
    ASSERT_EQ(sink->writes.size(), 1u);
    EXPECT_EQ(
        sink->writes[0], "240131:235959       Helper INFO in C : Qt \xe9 caf\xe9 ?? 42 2.5 -7 4000000000 1e+10\n");

    // Streamed text is not escaped, even in a structured line.
    Logging::LogStream(record(Logging::INFO, "C", "evt")) << "a:b " << QString("x::y");
    ASSERT_EQ(sink->writes.size(), 2u);
    EXPECT_EQ(sink->writes[1], "240131:235959 KelvraHelper : I C : evt : Comment In Log:     a:b x::y\n");
}

TEST_F(LoggingTest, QStringStreamsIntoAnyWideStream)
{
    std::wostringstream stream;
    // The expected side is the same text as a wide literal, so the check holds whatever the width
    // of wchar_t.
    Kelvra::operator<<(stream, QString::fromUtf16(u"a\u00e9\u20ac\U0001F600")) << L"|";
    EXPECT_EQ(stream.str(), L"a\u00e9\u20ac\U0001F600|");
}

TEST_F(LoggingTest, LogMacroRecordsCallerLineAndQualifiedFunction)
{
    const auto sink = installSink();
    const int line = LogSite::Inner::run();

    ASSERT_EQ(sink->writes.size(), 2u);
    const std::string plain = sink->writes[0];
    const std::string structured = sink->writes[1];
    ASSERT_GT(plain.size(), 14u);
    // The plain line names the caller's category, the line of the first KELVRA_LOG and the
    // qualified function, with the streamed pieces joined as "text 1".
    EXPECT_EQ(plain.substr(13),
        "       Helper INFO in Site line " + std::to_string(line) + ", function LogSite::Inner::run : text 1\n");
    EXPECT_EQ(structured.substr(13),
        " KelvraHelper : W Site : happened : count = 2 , function = LogSite>Inner>run : line "
            + std::to_string(line + 1) + ", \n");
}

TEST_F(LoggingTest, QualifiedFunctionNameDropsReturnTypeAndParameters)
{
    // The return type, the parameter list, a "[with T = int]" suffix and any lambda suffix are
    // removed. Template arguments inside the qualified name stay, as in "Kelvra::Queue<T>::take".
    const std::pair<const char*, const char*> cases[] = {
        {"void Kelvra::App::init()", "Kelvra::App::init"},
        {"int main(int, char**)", "main"},
        {"static const char* Kelvra::App::name()", "Kelvra::App::name"},
        {"virtual void Kelvra::BrowserLogger::write(const string&)", "Kelvra::BrowserLogger::write"},
        {"Kelvra::Logging::LogRecord& Kelvra::Logging::LogRecord::setLevel(int32_t)",
            "Kelvra::Logging::LogRecord::setLevel"},
        {"std::map<int, std::vector<T> > Kelvra::Queue<T>::take(const T&) [with T = int]", "Kelvra::Queue<T>::take"},
        {"std::pair<T, T> Kelvra::range(T) [with T = int]", "Kelvra::range"},
        {"Kelvra::Player::Player(QObject*)", "Kelvra::Player::Player"},
        {"Kelvra::Player::~Player()", "Kelvra::Player::~Player"},
        {"Kelvra::App::init()::<lambda()>", "Kelvra::App::init"},
        {"Kelvra::App::init()::<lambda()>::<lambda()>", "Kelvra::App::init"},
        {"Kelvra::Queue<int>::run()::<lambda(int)>", "Kelvra::Queue<int>::run"},
        {"main()::<lambda()>", "main"},
    };
    for (const auto& [pretty, expected] : cases)
        EXPECT_EQ(Kelvra::qualifiedFunctionName(pretty).toStdString(), expected) << pretty;
}

// Operator names carry the characters the name scan treats specially: angle brackets and a blank.
TEST_F(LoggingTest, QualifiedFunctionNameKeepsOperatorNames)
{
    // "operator()" keeps its parentheses although other parameter lists are removed, and the
    // conversion operator keeps its inner blank.
    const std::pair<const char*, const char*> cases[] = {
        {"bool Kelvra::Key::operator()(int, int) const", "Kelvra::Key::operator()"},
        {"bool Kelvra::Key::operator<(const Kelvra::Key&) const", "Kelvra::Key::operator<"},
        {"Kelvra::Key& Kelvra::Key::operator<<(int)", "Kelvra::Key::operator<<"},
        {"bool Kelvra::Key::operator>(const Kelvra::Key&) const", "Kelvra::Key::operator>"},
        {"bool Kelvra::Key::operator<=(const Kelvra::Key&) const", "Kelvra::Key::operator<="},
        {"Kelvra::Key::operator bool() const", "Kelvra::Key::operator bool"},
    };
    for (const auto& [pretty, expected] : cases)
        EXPECT_EQ(Kelvra::qualifiedFunctionName(pretty).toStdString(), expected) << pretty;
}

// ---- Timers

// The count a timer wrote, after checking the rest of its line.
long long timerCount(const std::string& written, const std::string& function, const std::string& unit)
{
    const std::regex shape("[0-9]{6}:[0-9]{6}       Helper INFO in KelvraApp line 369, function " + function
        + " : App::init completed in (-?[0-9]+) " + unit + "seconds?\n");
    std::smatch match;
    EXPECT_TRUE(std::regex_match(written, match, shape)) << written;
    if (match.empty())
        return -1;
    const long long count = std::stoll(match[1].str());
    // The character before the closing line feed is "s" only in the plural, which must be used for
    // every count except 1 and -1.
    const bool singular = written[written.size() - 2] != 's';
    EXPECT_EQ(singular, count == 1 || count == -1) << written;
    return count;
}

void busyWaitFor(std::chrono::steady_clock::duration span)
{
    const auto until = std::chrono::steady_clock::now() + span;
    // Spins on steady_clock instead of sleeping, so the scope lasts at least span.
    while (std::chrono::steady_clock::now() < until) { }
}

TEST_F(LoggingTest, ScopedTimerWritesMillisecondsEvenAboveTheThreshold)
{
    const auto sink = installSink();
    // The threshold is error, yet the INFO line of the timer is still written.
    ASSERT_TRUE(Logging::instance().setMinLogLevel("error"));

    using Clock = std::chrono::steady_clock;
    const auto outerStart = Clock::now();
    Clock::time_point innerStart, innerEnd;
    {
        Logging::ScopedTimer timer("App::init", "Kelvra::App::init", "KelvraApp", 369);
        innerStart = Clock::now();
        busyWaitFor(std::chrono::milliseconds(25));
        innerEnd = Clock::now();
    }
    const auto outerEnd = Clock::now();

    ASSERT_EQ(sink->writes.size(), 1u);
    const long long count = timerCount(sink->writes[0], "Kelvra::App::init", "milli");
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    // The written count must lie between the busy wait measured inside the scope and the whole
    // scope measured outside it, both cut to whole milliseconds.
    EXPECT_GE(count, duration_cast<milliseconds>(innerEnd - innerStart).count());
    EXPECT_LE(count, duration_cast<milliseconds>(outerEnd - outerStart).count());
}

TEST_F(LoggingTest, ScopedMicroTimerWritesMicroseconds)
{
    const auto sink = installSink();

    using Clock = std::chrono::steady_clock;
    const auto outerStart = Clock::now();
    Clock::time_point innerStart, innerEnd;
    {
        Logging::ScopedMicroTimer timer("App::init", "Kelvra::App::init", "KelvraApp", 369);
        innerStart = Clock::now();
        busyWaitFor(std::chrono::milliseconds(3));
        innerEnd = Clock::now();
    }
    const auto outerEnd = Clock::now();

    ASSERT_EQ(sink->writes.size(), 1u);
    const long long count = timerCount(sink->writes[0], "Kelvra::App::init", "micro");
    using std::chrono::duration_cast;
    using std::chrono::microseconds;
    EXPECT_GE(count, duration_cast<microseconds>(innerEnd - innerStart).count());
    EXPECT_LE(count, duration_cast<microseconds>(outerEnd - outerStart).count());
}

TEST_F(LoggingTest, TimerSaysMillisecondForACountOfOne)
{
    const auto sink = installSink();
    // A scope of just over one millisecond almost always counts 1; repeat until one does.
    bool sawOne = false;
    for (int attempt = 0; attempt < 200 && !sawOne; ++attempt) {
        {
            Logging::ScopedTimer timer("App::init", "Kelvra::App::init", "KelvraApp", 369);
            busyWaitFor(std::chrono::microseconds(1050));
        }
        // Each pass writes exactly one line, so the latest write belongs to this attempt.
        ASSERT_EQ(sink->writes.size(), static_cast<std::size_t>(attempt + 1));
        if (timerCount(sink->writes.back(), "Kelvra::App::init", "milli") == 1) {
            sawOne = true;
            EXPECT_EQ(sink->writes.back().substr(13),
                "       Helper INFO in KelvraApp line 369, function Kelvra::App::init : "
                "App::init completed in 1 millisecond\n");
        }
    }
    EXPECT_TRUE(sawOne);
}

TEST_F(LoggingTest, ScopedTimerMacroNamesTheEnclosingFunction)
{
    const auto sink = installSink();
    LogSite::Inner::timed();
    ASSERT_EQ(sink->writes.size(), 1u);
    // Only the function name is checked exactly; the line number must just be positive.
    const std::regex shape("[0-9]{6}:[0-9]{6}       Helper INFO in KelvraApp line [1-9][0-9]*, function "
                           "LogSite::Inner::timed : Inner::timed completed in [0-9]+ milliseconds?\n");
    EXPECT_TRUE(std::regex_match(sink->writes[0], shape)) << sink->writes[0];
}

} // namespace

// Returns the line of its first log call; the second is on the next line.
int LogSite::Inner::run()
{
    // __LINE__ + 1 is the line of the KELVRA_LOG that follows, and the test expects the structured
    // one on the line after that.
    const int line = __LINE__ + 1;
    KELVRA_LOG(Kelvra::Logging::INFO, "Site", "") << "text " << 1;
    KELVRA_LOG(Kelvra::Logging::WARNING, "Site", "happened").field("count", 2);
    return line;
}

void LogSite::Inner::timed()
{
    // The timer's scope is this function body, so its line is written when timed returns.
    KELVRA_SCOPED_TIMER("Inner::timed", "KelvraApp");
}
