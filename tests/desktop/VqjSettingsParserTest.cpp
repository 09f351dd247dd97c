/*
 * Tests how the settings parser finds and reads its XML file under the home folder, using the
 * temporary home that TempHomeTest provides for each test. It reads the first of two candidate
 * paths that exists and builds a map from each `setting` element's `key` attribute to the
 * element's text. SetUp starts log capture before the test body runs. The `write` helper places
 * bytes at a candidate path, and `parse` flattens the parser's QVariantMap into std::string pairs
 * so gtest can compare and print them. A parameterised suite feeds many document variants through
 * the first candidate. For each one it checks the resulting map and the single line logged in the
 * parser's category: none, an info-level "noVqjSettingFound", or a warning-level
 * "VqjSettingsParseError" that carries a positive numeric errorCode.
 */
#include "desktop/VqjSettingsParser.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaType>
#include <QStringList>

#include "support/LogCapture.h"
#include "support/TempHome.h"

namespace {

using Kelvra::VqjSettingsParser;
using Settings = std::map<std::string, std::string>;

// Category name used to filter the captured records down to those the parser writes.
const std::string vqjSettingsParserCategory = "VqjSettingsParser";

// Both paths are relative to the home folder and are prefixed with QDir::homePath() wherever they
// are used. candidateFiles is expected to list this one first.
const QString firstCandidate = QStringLiteral("/AppData/Roaming/Orvane/Corlisk/Settings.xml");
const QString secondCandidate = QStringLiteral("/Application Data/Orvane/Corlisk/Settings.xml");

// The map as plain strings; a value that is not a QString shows up as such.
Settings plain(const QVariantMap& settings)
{
    // Built as an ordered std::map, so equality with an expected Settings ignores the order the
    // parser stored keys in.
    Settings result;
    for (auto it = settings.cbegin(); it != settings.cend(); ++it) {
        // A value that is not a QString becomes a marker text instead of being converted, so a
        // wrongly typed value fails visibly. typeName() can be null for an invalid QVariant, hence
        // the "null" fallback.
        result[it.key().toStdString()] = it.value().userType() == QMetaType::QString
            ? it.value().toString().toStdString()
            : "<not a string: " + std::string(it.value().typeName() ? it.value().typeName() : "null") + ">";
    }
    return result;
}

class VqjSettingsParserTest : public TestSupport::TempHomeTest {
protected:
    // Capture starts before each test body, so every record the parser logs during the test lands
    // in `logs`.
    void SetUp() override { logs = TestSupport::captureLogs(); }

    // Static and void because it uses ASSERT macros, which gtest allows only in functions
    // returning void.
    static void write(const QString& candidate, const QByteArray& bytes)
    {
        const QString path = QDir::homePath() + candidate;
        // mkpath creates any missing parent folders of the candidate inside the temporary home.
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile file(path);
        // Truncate makes a second write to the same candidate replace the earlier bytes rather
        // than append to them.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Checks that the full byte count was written. An empty QByteArray writes 0 and passes.
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    // A fresh parser is constructed on every call, so one test can parse several times after
    // changing the files on disk.
    Settings parse() const { return plain(VqjSettingsParser().getSettings()); }

    std::shared_ptr<TestSupport::LogRecords> logs;
};

TEST_F(VqjSettingsParserTest, CandidatesAreTheTwoProfilePathsUnderTheHomeFolder)
{
    // Guards that QDir::homePath() really points at the temporary home; otherwise the candidates
    // would name files in the real profile.
    ASSERT_EQ(QDir::homePath().toStdString(), tempHome.home());
    // The expected list has exactly two entries, the first candidate before the second.
    EXPECT_EQ(VqjSettingsParser::candidateFiles(),
        (QStringList{QDir::homePath() + firstCandidate, QDir::homePath() + secondCandidate}));
}

TEST_F(VqjSettingsParserTest, NoFileGivesAnEmptyMapAndOneInfoLine)
{
    // With no candidate present, the raw text is empty, the map is empty, and exactly one
    // info-level record is logged.
    EXPECT_TRUE(VqjSettingsParser::readSettingsFile().isEmpty());
    EXPECT_TRUE(parse().empty());
    const std::vector<TestSupport::LogEntry> records = logs->inCategory(vqjSettingsParserCategory);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].event, "noVqjSettingFound");
    EXPECT_EQ(records[0].level, 'I');
}

TEST_F(VqjSettingsParserTest, OnlyTheFirstExistingCandidateIsRead)
{
    // With only the second candidate present, its content is read.
    write(secondCandidate, R"(<s><setting key="from">second</setting><setting key="only2">x</setting></s>)");
    EXPECT_EQ(parse(), (Settings{{"from", "second"}, {"only2", "x"}}));

    // Once the first candidate exists it wins outright: "only2" from the second file disappears,
    // so the files are not merged. A found and well-formed file logs nothing.
    write(firstCandidate, R"(<s><setting key="from">first</setting></s>)");
    EXPECT_EQ(parse(), (Settings{{"from", "first"}}));
    EXPECT_TRUE(logs->inCategory(vqjSettingsParserCategory).empty());
}

// A first candidate that exists but cannot be read as a file does not fall through to the second.
TEST_F(VqjSettingsParserTest, ExistingButUnreadableFirstCandidateReadsAsEmptyText)
{
    // Creates a directory at the first candidate's path, so the path exists but cannot be read as
    // a file. The second candidate's valid content is still ignored.
    ASSERT_TRUE(QDir().mkpath(QDir::homePath() + firstCandidate));
    write(secondCandidate, R"(<setting key="from">second</setting>)");
    EXPECT_TRUE(VqjSettingsParser::readSettingsFile().isEmpty());
    EXPECT_TRUE(parse().empty());
    EXPECT_EQ(logs->events(vqjSettingsParserCategory), std::vector<std::string>{"noVqjSettingFound"});
}

TEST_F(VqjSettingsParserTest, ReadingStopsAtTheFirstZeroByte)
{
    // The file holds five bytes, a zero byte, then "rest". The explicit length 5 keeps the two
    // non-ASCII bytes. The expected text ends at the zero byte and omits "rest".
    write(firstCandidate, QByteArray("<a>\xC3\xA9", 5) + QByteArray(1, '\0') + QByteArray("rest"));
    EXPECT_EQ(VqjSettingsParser::readSettingsFile(), QByteArray("<a>\xC3\xA9"));
}

// One document variant: its raw bytes, the map it should produce, and the event expected in the
// log.
struct Case {
    const char* name;
    QByteArray bytes;
    Settings expected;
    const char* event; // the one line logged in the category, or nullptr for none
};

// Lets gtest print a failing case by its name instead of dumping its raw bytes.
std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

// Widens each ASCII character to two bytes with the low byte first. For example "<r" becomes
// '<',0,'r',0, optionally preceded by the byte-order-mark bytes FF FE.
QByteArray utf16le(const char* ascii, bool byteOrderMark)
{
    QByteArray bytes = byteOrderMark ? QByteArray("\xFF\xFE", 2) : QByteArray();
    for (const char* c = ascii; *c; ++c) {
        bytes.append(*c);
        bytes.append('\0');
    }
    return bytes;
}

const char* const noSetting = "noVqjSettingFound";
const char* const parseError = "VqjSettingsParseError";

// Taken together, the cases show which elements count. The name must be exactly `setting` and the
// attribute exactly `key`, both case-sensitive, and an empty key stores nothing. A later equal key
// replaces an earlier one unless its text is empty. Text stops at the end of the first child. A
// parse error keeps the settings read before it. UTF-16 input fails to parse, and empty text logs
// the info event.
const std::vector<Case> cases{
    {"WithoutKeyStoresNothing", R"(<r><setting>v</setting><setting Key="k">v</setting></r>)", {}, nullptr},
    {"EmptyKeyStoresNothing", R"(<r><setting key="">v</setting></r>)", {}, nullptr},
    {"KeyOnAnotherElementIsIgnored", R"(<r><Setting key="a">1</Setting><value key="b">2</value></r>)", {}, nullptr},
    // Repeated attributes make the document malformed, so the start handler never sees them.
    {"DuplicateKeyAttributesFailToParse",
        R"(<r><setting key="ok">1</setting><setting key="a" key="b">2</setting></r>)", {{"ok", "1"}}, parseError},
    {"SameKeyTwiceLaterWins", R"(<r><setting key="a">old</setting><setting key="a">new</setting></r>)",
        {{"a", "new"}}, nullptr},
    {"EmptyLaterElementKeepsEarlierValue",
        R"(<r><setting key="a">kept</setting><setting key="a"></setting><setting key="a"/></r>)",
        {{"a", "kept"}}, nullptr},
    {"EntityReferenceIsJoined", R"(<r><setting key="genre">Rock &amp; Roll</setting></r>)",
        {{"genre", "Rock & Roll"}}, nullptr},
    {"CharacterReferencesAreJoined", R"(<setting key="k">&#65;b&#x43;&lt;&gt;</setting>)", {{"k", "AbC<>"}}, nullptr},
    {"SeveralLinesAreJoined", "<r><setting key=\"k\">one\ntwo\r\nthree\n</setting></r>",
        {{"k", "one\ntwo\nthree\n"}}, nullptr},
    {"EntityInKeyIsResolved", R"(<setting key="a&amp;b">v</setting>)", {{"a&b", "v"}}, nullptr},
    {"NestingDoesNotMatter",
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root>\n  <group><deeper>\n"
        "    <setting key=\"a\">1</setting>\n  </deeper></group>\n  <setting key=\"b\">2</setting>\n</root>\n",
        {{"a", "1"}, {"b", "2"}}, nullptr},
    {"TextAfterChildIsNotStored", R"(<r><setting key="a">before<b>inner</b>after</setting></r>)",
        {{"a", "beforeinner"}}, nullptr},
    {"SettingInsideSetting", R"(<r><setting key="outer"><setting key="inner">x</setting>tail</setting></r>)",
        {{"inner", "x"}}, nullptr},
    {"TextOutsideSettingsIsIgnored", R"(<r>loose<setting key="a">1</setting>more</r>)", {{"a", "1"}}, nullptr},
    {"Utf8ValueKept", "<r><setting key=\"name\">Gr\xC3\xBC\xC3\x9F" "e \xE9\x9F\xB3\xE6\xA5\xBD \xF0\x9F\x8E\xB5</setting></r>",
        {{"name", "Gr\xC3\xBC\xC3\x9F" "e \xE9\x9F\xB3\xE6\xA5\xBD \xF0\x9F\x8E\xB5"}}, nullptr},
    {"DeclaredEncodingApplies", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><setting key=\"k\">M\xFC" "de</setting>",
        {{"k", "M\xC3\xBC" "de"}}, nullptr},
    {"TruncatedKeepsEarlierSettings", R"(<r><setting key="a">1</setting><setting key="b">2</setting><setting key="c)",
        {{"a", "1"}, {"b", "2"}}, parseError},
    {"MismatchedTagKeepsEarlierSettings", R"(<r><setting key="a">1</setting><setting key="b">2</settin></r>)",
        {{"a", "1"}, {"b", "2"}}, parseError},
    {"NotXmlAtAll", "key=value\n", {}, parseError},
    {"Utf16WithByteOrderMark", utf16le(R"(<r><setting key="a">1</setting></r>)", true), {}, parseError},
    {"Utf16WithoutByteOrderMark", utf16le(R"(<r><setting key="a">1</setting></r>)", false), {}, parseError},
    {"EmptyFileIsNoText", QByteArray(), {}, noSetting},
    {"LeadingZeroByteIsNoText", QByteArray("\0<setting key=\"a\">1</setting>", 29), {}, noSetting},
};

// Reuses the fixture's temporary home, log capture and helpers, adding one Case as the parameter.
class VqjSettingsParserContentTest : public VqjSettingsParserTest, public ::testing::WithParamInterface<Case> {
};

TEST_P(VqjSettingsParserContentTest, ReadsTheFile)
{
    const Case& c = GetParam();
    // Every case is written to the first candidate, so the candidate order cannot affect the
    // result.
    write(firstCandidate, c.bytes);
    EXPECT_EQ(parse(), c.expected);

    const std::vector<TestSupport::LogEntry> records = logs->inCategory(vqjSettingsParserCategory);
    if (!c.event) {
        // gtest evaluates the streamed message only when the expectation fails, so front() is
        // reached only when `records` is non-empty.
        EXPECT_TRUE(records.empty()) << records.front().line;
        return;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].event, c.event);
    // A parse error must be logged as a warning whose errorCode field is a non-empty run of digits
    // greater than zero, for example "4".
    if (std::string(c.event) == parseError) {
        EXPECT_EQ(records[0].level, 'W');
        const std::string code = records[0].field("errorCode");
        ASSERT_FALSE(code.empty());
        EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
        EXPECT_GT(std::stoi(code), 0) << code;
    } else {
        EXPECT_EQ(records[0].level, 'I');
    }
}

// Each case's name becomes its test name, so the names must be unique and contain only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Documents, VqjSettingsParserContentTest, ::testing::ValuesIn(cases),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
