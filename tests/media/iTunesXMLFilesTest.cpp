// The two readers of iTunes' own XML files: the library file's location from the preferences file
// (base64 of the UTF-16 path, spread over indented lines) and the music folder and version from the
// library file, with what each logs when a file is missing, unreadable or malformed.

#include "media/scan/iTunesLibraryXMLParser.h"
#include "media/scan/iTunesPrefsXMLParser.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native/Util/Strings.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

namespace {

using Foundation::StringImpl;

const char* const prefsCategory = "iTunesPrefsXMLParser";
const char* const libraryCategory = "iTunesLibraryXMLParser";

// Each UTF-16 code unit becomes two bytes, low byte first. For example 'A' (U+0041) gives 0x41
// then 0x00, so the result is always twice the unit count.
QByteArray utf16LittleEndian(const StringImpl& text)
{
    QByteArray bytes;
    for (char16_t unit : text) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

// The preferences file as iTunes writes it: the location's base64 in lines of `lineLength` characters,
// each indented by tabs.
QByteArray prefsFile(const QByteArray& base64, int lineLength, const QByteArray& tail = "</dict>\n</plist>\n")
{
    // Slices of at most `lineLength` characters each get a line. With an empty base64 no line is
    // written, so the location's data element holds only whitespace.
    QByteArray lines;
    for (int at = 0; at < base64.size(); at += lineLength)
        lines += "\t\t\t" + base64.mid(at, lineLength) + "\n";
    // A data element under another key comes before the location key, so a reader that took the
    // first data element would return the wrong value.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<plist version=\"1.0\">\n"
           "<dict>\n"
           "\t<key>Some Setting</key>\n"
           "\t<data>\n\t\tAAAA\n\t</data>\n"
           "\t<key>iTunes Library XML Location:1</key>\n"
           "\t<data>\n"
        + lines + "\t</data>\n" + tail;
}

// Each record of a category as "<level letter> <event>", or "<level letter> <text>" when it has no event.
std::vector<std::string> iTunesXMLFilesRecordsOf(const TestSupport::LogRecords& logs, const std::string& category)
{
    // Records are kept in log order. Structured records match on their own category. Any other
    // record matches only when it has no event and its line parses as a plain record of the
    // category.
    std::vector<std::string> found;
    for (const TestSupport::LogEntry& entry : logs.entries()) {
        if (entry.category == category) {
            found.push_back(std::string(1, entry.level) + " " + entry.event);
            continue;
        }
        const std::optional<TestSupport::PlainRecord> plain = TestSupport::parsePlainRecord(entry.line);
        if (entry.event.empty() && plain && plain->category == category)
            found.push_back(std::string(1, plain->level) + " " + plain->message);
    }
    return found;
}

// Every test writes its files into the temporary home folder and checks both the returned values
// and the log records captured since `SetUp`.
class iTunesXMLFilesTest : public TestSupport::TempHomeTest {
protected:
    // A fresh capture per test means records from one test never leak into the next.
    void SetUp() override { logs = TestSupport::captureLogs(); }

    // `WriteOnly` truncates, so writing the same name again inside a loop replaces the earlier
    // content. The EXPECTs let a failing write be reported without stopping the test. The result
    // is the path as UTF-16.
    StringImpl write(const QString& name, const QByteArray& content)
    {
        const QString path = folder() + "/" + name;
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        EXPECT_EQ(file.write(content), content.size());
        return path.toStdU16String();
    }

    QString folder() const { return QString::fromStdString(tempHome.tempDir()); }

    // The name holds a non-ASCII character (é), so the encoded location carries a code unit with a
    // non-zero value beyond plain ASCII. The file must exist, because a location whose file is
    // absent is reported as not found.
    StringImpl existingLibraryFile() { return write(QString::fromUtf8("iTunes Library \xC3\xA9.xml"), "<plist/>"); }

    std::vector<TestSupport::LogEntry> withEvent(const std::string& event) const { return logs->withEvent(event); }

    std::shared_ptr<TestSupport::LogRecords> logs;
};

// Three line lengths are tried: the whole base64 on one line, 16 characters per line, and one
// character per line. The assertion above the loop keeps the base64 longer than 60 characters, so
// the split cases really span many indented lines.
TEST_F(iTunesXMLFilesTest, PrefsLocationOverSeveralIndentedLinesReadsAsOnOneLine)
{
    const StringImpl library = existingLibraryFile();
    const QByteArray base64 = utf16LittleEndian(library).toBase64();
    ASSERT_GT(base64.size(), 60);
    for (int lineLength : {static_cast<int>(base64.size()), 16, 1}) {
        SCOPED_TRACE(lineLength);
        // Clearing per iteration makes the expectation exactly one record for each line length.
        logs->clear();
        EXPECT_EQ(Kelvra::iTunesPrefsXMLParser(write("prefs.xml", prefsFile(base64, lineLength))).getLibraryXMLPath(),
            library);
        EXPECT_EQ(
            iTunesXMLFilesRecordsOf(*logs, prefsCategory), (std::vector<std::string>{"I iTunesLibraryXMLLocationFoundInPrefsFile"}));
    }
}

TEST_F(iTunesXMLFilesTest, PrefsLocationWithAnOddByteCountLosesTheLastByte)
{
    const StringImpl library = write("library.xml", "<plist/>");
    // One extra byte makes the decoded byte count odd. The expected path equals the library path,
    // which shows the trailing byte is dropped rather than failing the decode.
    const QByteArray base64 = (utf16LittleEndian(library) + 'x').toBase64();
    // At "trace" the trace (T) and debug (D) records are emitted as well. The level is put back to
    // "info" at the end so later tests see only info and above.
    Kelvra::Logging::instance().setMinLogLevel("trace");
    EXPECT_EQ(Kelvra::iTunesPrefsXMLParser(write("prefs.xml", prefsFile(base64, 20))).getLibraryXMLPath(), library);
    // The collected text and the decoded path are logged at the lower levels.
    EXPECT_EQ(iTunesXMLFilesRecordsOf(*logs, prefsCategory),
        (std::vector<std::string>{"I iTunesLibraryXMLLocationFoundInPrefsFile",
            "T iTunes Library XML filePath from prefs (Base64): " + base64.toStdString(),
            "D Final iTunes Library XML filePath from prefs (Base64 decoded): " + Foundation::toUtf8(library)}));
    Kelvra::Logging::instance().setMinLogLevel("info");
}

TEST_F(iTunesXMLFilesTest, PrefsFailuresAndWhatTheyLog)
{
    const StringImpl library = existingLibraryFile();
    const QByteArray base64 = utf16LittleEndian(library).toBase64();
    struct Case {
        const char* what;
        QByteArray content;
        bool found;
        std::vector<std::string> records;
    };
    // In the malformed cases the parse error is logged before the found or not-found record, so
    // that record is written only once parsing has stopped. A location collected before a broken
    // tag is still returned, while one after a broken tag is never reached.
    const Case cases[] = {
        {"no location key", prefsFile("", 20), false, {"I iTunesLibraryXMLLocationNotFoundInPrefsFile"}},
        {"location of a missing file", prefsFile(utf16LittleEndian(library + u".gone").toBase64(), 20), false,
            {"I iTunesLibraryXMLLocationFoundInPrefsFile", "I iTunesLibraryXMLLocationFromPrefsFileNotFound"}},
        // What was collected before the error is still used.
        {"malformed after the location", prefsFile(base64, 20, "</dict>\n</wrong>\n"), true,
            {"E iTunesPrefsXMLParseError", "I iTunesLibraryXMLLocationFoundInPrefsFile"}},
        {"malformed before the location", "<plist>\n<dict>\n<key>a</key>\n<<\n" + prefsFile(base64, 20), false,
            {"E iTunesPrefsXMLParseError", "I iTunesLibraryXMLLocationNotFoundInPrefsFile"}},
        {"not XML", "just text", false,
            {"E iTunesPrefsXMLParseError", "I iTunesLibraryXMLLocationNotFoundInPrefsFile"}},
        {"empty", "", false, {"E iTunesPrefsXMLParseError", "I iTunesLibraryXMLLocationNotFoundInPrefsFile"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        logs->clear();
        // The same file name is reused for every case, each time with new content.
        const StringImpl path = Kelvra::iTunesPrefsXMLParser(write("prefs.xml", c.content)).getLibraryXMLPath();
        EXPECT_EQ(path, c.found ? library : StringImpl());
        EXPECT_EQ(iTunesXMLFilesRecordsOf(*logs, prefsCategory), c.records);
    }
}

TEST_F(iTunesXMLFilesTest, PrefsParseErrorNamesTheCodeAndTheLine)
{
    // The closing tag on line 5 does not match: Expat's error 7, a mismatched tag.
    Kelvra::iTunesPrefsXMLParser(write("prefs.xml", "<plist>\n<dict>\n<key>a</key>\n<string>b</string>\n</plist>\n"));
    // The error record carries the Expat error code and line number as separate fields, and names
    // the function that parsed.
    const std::vector<TestSupport::LogEntry> errors = withEvent("iTunesPrefsXMLParseError");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].field("errorCode"), "7");
    EXPECT_EQ(errors[0].field("lineNumber"), "5");
    EXPECT_EQ(errors[0].field("function"), TestSupport::asFieldValue("Kelvra::iTunesPrefsXMLParser::parseXMLFile"));
    EXPECT_NE(errors[0].line.find("iTunes Library XML parse error"), std::string::npos) << errors[0].line;
}

TEST_F(iTunesXMLFilesTest, PrefsFileMissingOrUnopenable)
{
    // A missing preferences file logs nothing in the parser's category, while a folder under the
    // same kind of name logs an open failure.
    EXPECT_TRUE(Kelvra::iTunesPrefsXMLParser((folder() + "/missing.xml").toStdU16String()).getLibraryXMLPath().empty());
    EXPECT_TRUE(iTunesXMLFilesRecordsOf(*logs, prefsCategory).empty());

    // A folder exists but cannot be read as a file.
    ASSERT_TRUE(QDir(folder()).mkdir("prefs-folder.xml"));
    EXPECT_TRUE(
        Kelvra::iTunesPrefsXMLParser((folder() + "/prefs-folder.xml").toStdU16String()).getLibraryXMLPath().empty());
    EXPECT_EQ(iTunesXMLFilesRecordsOf(*logs, prefsCategory), (std::vector<std::string>{"E iTunesPrefsFileOpenFailed"}));
}

// A library file with the two values first and a body after them that fills several read blocks.
QByteArray libraryFile(const QByteArray& musicFolder, const QByteArray& body = QByteArray(),
    const QByteArray& end = "</dict>\n</plist>\n", const QByteArray& before = QByteArray())
{
    // `before` goes right after the opening dict, ahead of the keys, so padding there moves the
    // values. `end` replaces the closing tags, which lets a test break the file after the whole
    // body.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<plist version=\"1.0\">\n"
           "<dict>\n"
        + before
        + "\t<key>Major Version</key><integer>1</integer>\n"
          "\t<key>Application Version</key><string>12.9.0.167</string>\n"
          "\t<key>Music Folder</key><string>"
        + musicFolder + "</string>\n" + "\t<key>Tracks</key>\n\t<dict>\n" + body + "\t</dict>\n" + end;
}

// Each track is a small dict with a Location string. At 500 tracks the body runs to tens of
// kilobytes, far past the two keys.
QByteArray tracks(int count)
{
    QByteArray body;
    for (int index = 0; index < count; ++index) {
        body += "\t\t<key>" + QByteArray::number(index)
            + "</key>\n\t\t<dict>\n\t\t\t<key>Location</key>"
              "<string>file://localhost/home/u/Music/"
            + QByteArray::number(index) + ".mp3</string>\n\t\t</dict>\n";
    }
    return body;
}

TEST_F(iTunesXMLFilesTest, LibraryValuesAreReadFromTheWholeFile)
{
    struct Case {
        const char* what;
        QByteArray content;
        StringImpl musicFolder;
    };
    // A comment long enough to put the 1024-byte boundary between two reads inside the value.
    const QByteArray longValue = "file://localhost/home/u/LongFolderNameAcrossBlocks/";
    // The offset is measured in a file without padding. Padding inserted before the keys shifts
    // the value by exactly the padding's length.
    const int valueAt = static_cast<int>(libraryFile(longValue).indexOf(longValue));
    // The padding is 4 + (1014 − valueAt − 7) + 3 = 1014 − valueAt bytes long. The value therefore
    // starts at valueAt + 1014 − valueAt = 1014, ten bytes before 1024. Since the value is longer
    // than ten bytes, the boundary falls inside it.
    const QByteArray padding = "<!--" + QByteArray(1024 - 10 - valueAt - 7, ' ') + "-->";
    ASSERT_EQ(libraryFile(longValue, {}, "</dict>\n</plist>\n", padding).indexOf(longValue), 1024 - 10);
    // The second case expects `&amp;` to become '&' and `&#233;` to become é. The newline and tabs
    // before "Music" vanish because each chunk is trimmed.
    const Case cases[] = {
        {"one chunk", libraryFile("file://localhost/home/u/Music/iTunes%20Media/"),
            u"file://localhost/home/u/Music/iTunes%20Media/"},
        // Expat hands the text over in several chunks around entities and line ends; each is trimmed.
        {"several chunks", libraryFile("file://localhost/home/u/Rock&amp;Roll/\n\t\tMusic/&#233;t&#233;/"),
            u"file://localhost/home/u/Rock&Roll/Music/\u00e9t\u00e9/"},
        {"split by a block boundary", libraryFile(longValue, {}, "</dict>\n</plist>\n", padding),
            u"file://localhost/home/u/LongFolderNameAcrossBlocks/"},
        {"keys followed by many tracks", libraryFile("file://localhost/m/", tracks(500)), u"file://localhost/m/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        logs->clear();
        const Kelvra::iTunesLibraryXMLParser parser(write("library.xml", c.content));
        EXPECT_EQ(parser.getMusicFolder(), c.musicFolder);
        EXPECT_EQ(parser.getApplicationVersion(), u"12.9.0.167");
        // None of the well-formed files, including the padded one, may log a parse error.
        EXPECT_TRUE(withEvent("iTunesExportPathXMLParseError").empty());
    }
}

TEST_F(iTunesXMLFilesTest, MalformedLibraryLeavesBothValuesEmpty)
{
    // The error comes many blocks after the two keys: the reader walks the whole file.
    const QByteArray malformed = libraryFile("file://localhost/m/", tracks(500), "</dict>\n</wrong>\n");
    // The size check makes sure the broken tag sits many read blocks after the keys. The empty
    // results then show that values read before the error are discarded, unlike in the preferences
    // reader.
    ASSERT_GT(malformed.size(), 20 * 1024);
    const Kelvra::iTunesLibraryXMLParser parser(write("library.xml", malformed));
    EXPECT_TRUE(parser.getMusicFolder().empty());
    EXPECT_TRUE(parser.getApplicationVersion().empty());

    const std::vector<TestSupport::LogEntry> errors = withEvent("iTunesExportPathXMLParseError");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, 'E');
    EXPECT_EQ(errors[0].field("errorCode"), "7");
    // The broken closing tag is on the last line, and that line ends with a newline. The newline
    // count therefore equals that line's number.
    EXPECT_EQ(errors[0].field("lineNumber"), std::to_string(malformed.count('\n')));
    EXPECT_NE(errors[0].line.find("iTunes Export Path parse error"), std::string::npos) << errors[0].line;
}

TEST_F(iTunesXMLFilesTest, MissingOrUnopenableLibraryFile)
{
    const QString missing = folder() + "/missing.xml";
    // Both values stay empty when the file cannot be opened.
    const Kelvra::iTunesLibraryXMLParser none(missing.toStdU16String());
    EXPECT_TRUE(none.getMusicFolder().empty());
    EXPECT_TRUE(none.getApplicationVersion().empty());
    // A path that cannot be made canonical is logged without one.
    EXPECT_EQ(iTunesXMLFilesRecordsOf(*logs, libraryCategory), (std::vector<std::string>{"I iTunes Library XML filePath: \"\""}));

    logs->clear();
    ASSERT_TRUE(QDir(folder()).mkdir("library-folder.xml"));
    // The "/./" in the path is removed in the logged path, which is the canonical one. No parse
    // error follows an open failure, only the open-failed record.
    const Kelvra::iTunesLibraryXMLParser folderPath((folder() + "/./library-folder.xml").toStdU16String());
    EXPECT_TRUE(folderPath.getMusicFolder().empty());
    EXPECT_EQ(iTunesXMLFilesRecordsOf(*logs, libraryCategory),
        (std::vector<std::string>{"I iTunes Library XML filePath: \""
                + QFileInfo(folder() + "/library-folder.xml").canonicalFilePath().toStdString() + "\"",
            "I iTunesLibraryXMLOpenFailed"}));
}

} // namespace
