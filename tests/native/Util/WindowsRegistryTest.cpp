/*
 * Tests the registry read, write, exists and delete functions under HKEY_CURRENT_USER, checking
 * both their results and the log records they emit. SetUp installs a CapturingLogger whose write
 * splits logged text into lines and parses each one with windowsRegistryParseLine. Tests then
 * compare level-plus-event summaries and named fields. Registry state is prepared and inspected
 * directly through the Win32 calls, which log nothing. WinStandIn::failNext arms a failure for a
 * named platform call, TearDown clears armed failures, and openRegistryHandles is expected to be 0
 * after each operation, showing every opened key was closed.
 */
#include "native/Util/WindowsRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <QByteArray>
#include <QString>

#include "native/Util/Logging.h"
#include "platform/win/WinFaults.h"
#include "platform/win/WinRegistry.h"
#include "support/TempHome.h"

namespace {

using Kelvra::Logging;
namespace Registry = Kelvra::WindowsRegistry;

// ---- Log capture

struct WindowsRegistryRecord {
    std::string level;  // TRACE, DEBUG, INFO, WARNING or ERROR
    std::string category;
    std::string event;
    std::map<std::string, std::string> fields;
    int line = 0;
    std::string message;
    std::string text;

    // Tests whether the parsed pairs contain a key, for asserting that a field such as "value" was
    // never logged.
    bool has(const std::string& key) const { return fields.count(key) != 0; }
    // Returns the placeholder "<missing>" for an absent key instead of throwing, so a failed
    // expectation prints a readable value.
    std::string field(const std::string& key) const
    {
        const auto found = fields.find(key);
        return found == fields.end() ? "<missing>" : found->second;
    }
    // The level and the event, or the text for records without one (the TRACE lines).
    std::string summary() const { return level + " " + (event.empty() ? message : event); }
};

// Structured: "<time> Kelvra<process> : <L> <category> : <event> : <k> = <v> , ... : line N, Comment In Log: ..."
// Plain (TRACE): "<time> <process> <LEVEL> in <category> line N, function <name> : <message>"
WindowsRegistryRecord windowsRegistryParseLine(const std::string& text)
{
    // Group 1 is the one-letter level, group 2 the category, and group 3 everything after it,
    // which is split further below.
    static const std::regex structured(R"(^\S+ Kelvra\S* : ([DIWE]) (\S+) : (.*)$)");
    // Matches the TRACE-style line; the line number and function name are optional groups, so
    // match[3] and match[4] may be unmatched.
    static const std::regex plain(R"(^\S+ +\S+ (TRACE|DEBUG|INFO|WARNING|ERROR) in (\S+)(?: line (\d+))?(?:, function (\S+))? : (.*)$)");
    WindowsRegistryRecord record;
    record.text = text;
    std::smatch match;
    // The structured form is tried first. A line matching neither pattern keeps only its text,
    // with empty level and event, so it shows in summaries as a bare space.
    if (std::regex_match(text, match, structured)) {
        static const std::map<std::string, std::string> levels
            = {{"D", "DEBUG"}, {"I", "INFO"}, {"W", "WARNING"}, {"E", "ERROR"}};
        // The regex admits only D, I, W or E, so at() always finds the letter.
        record.level = levels.at(match[1]);
        record.category = match[2];
        std::vector<std::string> parts;
        const std::string rest = match[3];
        for (std::size_t start = 0;;) {
            const std::size_t end = rest.find(" : ", start);
            parts.push_back(rest.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos)
                break;
            start = end + 3;
        }
        record.event = parts[0];
        for (std::size_t i = 1; i < parts.size(); ++i) {
            const std::string& part = parts[i];
            // A part starting with "line " carries the line number and, after the 15-character
            // "Comment In Log:" marker, an optional message with its leading spaces skipped.
            if (part.rfind("line ", 0) == 0) {
                record.line = std::stoi(part.substr(5));
                const auto comment = part.find("Comment In Log:");
                if (comment != std::string::npos)
                    record.message = part.substr(part.find_first_not_of(' ', comment + 15));
            } else if (part.find(" = ") != std::string::npos) {
                for (std::size_t start = 0;;) {
                    const std::size_t end = part.find(" , ", start);
                    const std::string pair = part.substr(start, end == std::string::npos ? std::string::npos : end - start);
                    const std::size_t equals = pair.find(" = ");
                    if (equals != std::string::npos)
                        record.fields[pair.substr(0, equals)] = pair.substr(equals + 3);
                    if (end == std::string::npos)
                        break;
                    start = end + 3;
                }
            }
        }
    } else if (std::regex_match(text, match, plain)) {
        // The plain form stores the function name in the same "function" field, so both forms are
        // queried through field("function"); here the name keeps its "::" separators.
        record.level = match[1];
        record.category = match[2];
        if (match[3].matched)
            record.line = std::stoi(match[3]);
        if (match[4].matched)
            record.fields["function"] = match[4];
        record.message = match[5];
    }
    return record;
}

// Shared through shared_ptr by the fixture and the logger it hands over, so the fixture can still
// read what was logged. The mutex guards against concurrent logging from the threaded tests.
struct CapturedLog {
    std::mutex mutex;
    std::vector<WindowsRegistryRecord> records;
    std::string text;
};

// Keeps the raw text and a parsed record per complete line. attach, stop and startNewLogFile do
// nothing, so nothing is written anywhere else.
class CapturingLogger : public Kelvra::Logger {
public:
    explicit CapturingLogger(std::shared_ptr<CapturedLog> log)
        : m_log(std::move(log))
    {
    }
    void attach(std::stringstream&) override { }
    void stop() override { }
    void write(const std::string& text) override
    {
        std::lock_guard<std::mutex> guard(m_log->mutex);
        m_log->text += text;
        std::size_t start = 0;
        // Each newline ends a record, so "a\nb\n" yields a and b. A trailing fragment without a
        // newline is kept in text only and is not joined with the next write.
        for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
            m_log->records.push_back(windowsRegistryParseLine(text.substr(start, end - start)));
            start = end + 1;
        }
    }
    void startNewLogFile() override { }

private:
    std::shared_ptr<CapturedLog> m_log;
};

// ---- Registry state, set and inspected through the platform calls (so without log records)

struct Stored {
    // -1 until a call sets it. After a failed open it holds the open's status, and bytes stay
    // empty.
    LONG status = -1;
    DWORD type = 0;
    QByteArray bytes;
};

// The W registry calls take UTF-16; the c_str of the returned temporary stays valid to the end of
// the full expression that uses it.
std::u16string wide(const QString& text)
{
    return text.toStdU16String();
}

// Creates any missing keys on the path. ASSERT_EQ in a void helper returns only from the helper,
// so the calling test carries on.
void storeValue(const QString& path, const QString& name, DWORD type, const QByteArray& bytes)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, wide(path).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              static_cast<LONG>(ERROR_SUCCESS));
    EXPECT_EQ(RegSetValueExW(key, wide(name).c_str(), 0, type, reinterpret_cast<const BYTE*>(bytes.constData()),
                             static_cast<DWORD>(bytes.size())),
              static_cast<LONG>(ERROR_SUCCESS));
    RegCloseKey(key);
}

// Expects both the key and the value to exist.
void removeValue(const QString& path, const QString& name)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, wide(path).c_str(), 0, KEY_SET_VALUE, &key),
              static_cast<LONG>(ERROR_SUCCESS));
    EXPECT_EQ(RegDeleteValueW(key, wide(name).c_str()), static_cast<LONG>(ERROR_SUCCESS));
    RegCloseKey(key);
}

// Opens the key only to learn the status, such as ERROR_FILE_NOT_FOUND for a missing key, and
// closes it if it opened.
LONG keyStatus(const QString& path)
{
    HKEY key = nullptr;
    const LONG status = RegOpenKeyExW(HKEY_CURRENT_USER, wide(path).c_str(), 0, KEY_READ, &key);
    if (key)
        RegCloseKey(key);
    return status;
}

Stored storedValue(const QString& path, const QString& name)
{
    Stored stored;
    HKEY key = nullptr;
    stored.status = RegOpenKeyExW(HKEY_CURRENT_USER, wide(path).c_str(), 0, KEY_READ, &key);
    if (stored.status != ERROR_SUCCESS)
        return stored;
    DWORD size = 0;
    // The first query passes no buffer and only learns the type and size. A zero-size value skips
    // the second query, leaving bytes empty with a success status.
    stored.status = RegQueryValueExW(key, wide(name).c_str(), nullptr, &stored.type, nullptr, &size);
    if (stored.status == ERROR_SUCCESS && size > 0) {
        stored.bytes.resize(static_cast<int>(size));
        stored.status = RegQueryValueExW(key, wide(name).c_str(), nullptr, &stored.type,
                                         reinterpret_cast<BYTE*>(stored.bytes.data()), &size);
    }
    RegCloseKey(key);
    return stored;
}

// The category every registry log record must carry.
const QString windowsRegistryCategory = QStringLiteral("WindowsRegistryAccess");
// Ends with a backslash, like programKey.
const QString testKey = QStringLiteral("SOFTWARE\\Orvane\\Orvane Music\\RegistryTest\\");

// The qualified names as the structured line writes them ("::" becomes ">").
std::string registryLoggedFunction(const std::string& operation)
{
    return "Kelvra>WindowsRegistry>" + operation;
}

class WindowsRegistryTest : public TestSupport::TempHomeTest {
protected:
    // Each fixture instance has its own m_log, so every test starts with an empty capture.
    // TearDown clears armed failures so none leaks into the next test.
    void SetUp() override { Logging::instance().setLogger(std::make_unique<CapturingLogger>(m_log)); }
    void TearDown() override { WinStandIn::clearFaults(); }

    // Lowers the threshold so the TRACE success lines are logged; without it only INFO and above
    // appear, as the quiet test shows.
    void traceOn() { ASSERT_TRUE(Logging::instance().setMinLogLevel("trace")); }

    // Returns a copy taken under the lock, so callers can iterate while other threads still log.
    std::vector<WindowsRegistryRecord> records()
    {
        std::lock_guard<std::mutex> guard(m_log->mutex);
        return m_log->records;
    }
    std::string logText()
    {
        std::lock_guard<std::mutex> guard(m_log->mutex);
        return m_log->text;
    }
    void clearLog()
    {
        std::lock_guard<std::mutex> guard(m_log->mutex);
        m_log->records.clear();
        m_log->text.clear();
    }
    std::vector<std::string> summaries()
    {
        std::vector<std::string> found;
        for (const WindowsRegistryRecord& record : records())
            found.push_back(record.summary());
        return found;
    }
    std::vector<WindowsRegistryRecord> withEvent(const std::string& event)
    {
        std::vector<WindowsRegistryRecord> found;
        for (const WindowsRegistryRecord& record : records()) {
            if (record.event == event)
                found.push_back(record);
        }
        return found;
    }
    // Every record belongs to the registry access.
    void expectCategoryEverywhere()
    {
        for (const WindowsRegistryRecord& record : records())
            EXPECT_EQ(record.category, windowsRegistryCategory.toStdString()) << record.text;
    }

private:
    std::shared_ptr<CapturedLog> m_log = std::make_shared<CapturedLog>();
};

// ---- The program's key

TEST(WindowsRegistryProgramKey, IsTheProductKeyWithATrailingBackslash)
{
    EXPECT_EQ(Registry::programKey, QStringLiteral("SOFTWARE\\Orvane\\Orvane Music\\"));
}

// ---- Successful calls

TEST_F(WindowsRegistryTest, WrittenBytesReadBackAsABinaryValue)
{
    // The expected summaries below include the TRACE success lines, which appear only at the trace
    // threshold.
    traceOn();
    // The explicit length keeps the leading zero byte; the bytes cover 0x00, 0x7F, 0x80 and 0xFF
    // to check that binary data survives unchanged.
    const QByteArray bytes("\x00\x01\x7F\x80\xFF", 5);
    ASSERT_TRUE(Registry::writeRegistryValue(testKey, "Probe", bytes));
    EXPECT_EQ(Registry::readRegistryValue(testKey, "Probe"), bytes);

    const Stored stored = storedValue(testKey, "Probe");
    EXPECT_EQ(stored.type, REG_BINARY);
    EXPECT_EQ(stored.bytes, bytes);

    // The TRACE records have no event, so their summary is their message text.
    EXPECT_EQ(summaries(), (std::vector<std::string>{
                               "INFO writeRegistryValue",
                               "TRACE writeRegistryKeySuccessful, key: Probe, status: 0",
                               "INFO readRegistryValue",
                               "TRACE readRegistryKeySuccessful, key: Probe, status: 0, size: 5",
                           }));
    expectCategoryEverywhere();
    const std::vector<WindowsRegistryRecord> all = records();
    ASSERT_EQ(all.size(), 4u);
    // Structured INFO records write the qualified name with ">", while the TRACE records at 1 and
    // 3 keep "::".
    EXPECT_EQ(all[0].field("function"), registryLoggedFunction("writeRegistryValue"));
    EXPECT_EQ(all[0].field("regKey"), testKey.toStdString());
    EXPECT_EQ(all[0].field("valueKey"), "Probe");
    EXPECT_EQ(all[1].field("function"), "Kelvra::WindowsRegistry::writeRegistryValue");
    EXPECT_EQ(all[2].field("function"), registryLoggedFunction("readRegistryValue"));
    EXPECT_EQ(all[2].field("regKey"), testKey.toStdString());
    EXPECT_EQ(all[2].field("valueKey"), "Probe");
    EXPECT_EQ(all[3].field("function"), "Kelvra::WindowsRegistry::readRegistryValue");
    // 0 means each key opened by the two calls was closed again.
    EXPECT_EQ(WinStandIn::openRegistryHandles(), 0);
}

// The values written include protected credentials: the log shows how long they are, never what they hold.
TEST_F(WindowsRegistryTest, WriteLogsTheValueLengthButNoneOfItsBytes)
{
    traceOn();
    // The length is given explicitly because of the trailing non-text bytes.
    const QByteArray secret("Pr0tected-Cr3dential\x01\xFE", 22);
    ASSERT_TRUE(Registry::writeRegistryValue(Registry::programKey, "X", secret));

    const std::vector<WindowsRegistryRecord> writes = withEvent("writeRegistryValue");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].level, "INFO");
    // The log carries the length (22) in valueLength and no "value" field at all.
    EXPECT_EQ(writes[0].field("valueLength"), "22");
    EXPECT_FALSE(writes[0].has("value")) << writes[0].text;

    const std::string text = logText();
    // Searches the whole captured text for the first 20 raw bytes, hex in both cases, base64, and
    // two fragments, so no common encoding of the secret may appear.
    for (const QByteArray& form : {secret.left(20), secret.toHex(), secret.toHex().toUpper(), secret.toBase64(),
                                   QByteArray("Pr0tected"), QByteArray("Cr3dential")}) {
        EXPECT_EQ(text.find(form.toStdString()), std::string::npos) << form.toStdString() << " in\n" << text;
    }
}

TEST_F(WindowsRegistryTest, SuccessLogsNoTraceTextAboveTraceThreshold)
{
    // Without traceOn, the successes below log only their INFO lines.
    storeValue(testKey, "Quiet", REG_BINARY, "abc");
    EXPECT_TRUE(Registry::writeRegistryValue(testKey, "Quiet", "def"));
    EXPECT_EQ(Registry::readRegistryValue(testKey, "Quiet"), QByteArray("def"));
    EXPECT_TRUE(Registry::hasRegistryValue(testKey, "Quiet"));
    EXPECT_EQ(summaries(),
              (std::vector<std::string>{"INFO writeRegistryValue", "INFO readRegistryValue", "INFO hasRegistryValue"}));
}

TEST_F(WindowsRegistryTest, WriteCreatesEveryMissingKeyOnThePath)
{
    // Four levels below SOFTWARE; the precondition that the first of them is absent shows the
    // write must create all four.
    const QString deep = QStringLiteral("SOFTWARE\\Fresh\\Nested\\Deeper\\Deepest\\");
    ASSERT_EQ(keyStatus("SOFTWARE\\Fresh"), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(Registry::writeRegistryValue(deep, "Leaf", "leaf"));
    for (const char* path : {"SOFTWARE\\Fresh", "SOFTWARE\\Fresh\\Nested", "SOFTWARE\\Fresh\\Nested\\Deeper",
                             "SOFTWARE\\Fresh\\Nested\\Deeper\\Deepest"}) {
        EXPECT_EQ(keyStatus(path), static_cast<LONG>(ERROR_SUCCESS)) << path;
    }
    const Stored stored = storedValue(deep, "Leaf");
    EXPECT_EQ(stored.type, REG_BINARY);
    EXPECT_EQ(stored.bytes, QByteArray("leaf"));
}

// A zero-length write succeeds and stores an empty REG_BINARY value. Reading it returns empty and
// logs ERROR readRegistryKeyInvalidSize with status 0 and size 0, while hasRegistryValue counts it
// as present. An empty read result therefore cannot tell an empty value from a failure.
TEST_F(WindowsRegistryTest, ZeroLengthValueIsWrittenAndExistsButReadsAsInvalidSize)
{
    traceOn();
    EXPECT_TRUE(Registry::writeRegistryValue(testKey, "Empty", QByteArray()));
    const Stored stored = storedValue(testKey, "Empty");
    EXPECT_EQ(stored.status, static_cast<LONG>(ERROR_SUCCESS));
    EXPECT_EQ(stored.type, REG_BINARY);
    EXPECT_TRUE(stored.bytes.isEmpty());
    // Clears the log so each phase is checked against its own records only.
    clearLog();

    EXPECT_TRUE(Registry::readRegistryValue(testKey, "Empty").isEmpty());
    EXPECT_EQ(summaries(), (std::vector<std::string>{"INFO readRegistryValue", "ERROR readRegistryKeyInvalidSize"}));
    const std::vector<WindowsRegistryRecord> invalid = withEvent("readRegistryKeyInvalidSize");
    ASSERT_EQ(invalid.size(), 1u);
    EXPECT_EQ(invalid[0].field("function"), registryLoggedFunction("readRegistryValue"));
    EXPECT_EQ(invalid[0].field("key"), "Empty");
    EXPECT_EQ(invalid[0].field("status"), "0");
    EXPECT_EQ(invalid[0].field("size"), "0");
    clearLog();

    EXPECT_TRUE(Registry::hasRegistryValue(testKey, "Empty"));
    EXPECT_EQ(summaries(), (std::vector<std::string>{"INFO hasRegistryValue",
                                                     "TRACE readRegistryKeySuccessful, key: Empty, status: 0, size: 0"}));
    EXPECT_EQ(WinStandIn::openRegistryHandles(), 0);
}

TEST_F(WindowsRegistryTest, HasReportsAPresentValueWithItsSize)
{
    traceOn();
    storeValue(testKey, "Present", REG_BINARY, "12345678");
    EXPECT_TRUE(Registry::hasRegistryValue(testKey, "Present"));
    EXPECT_EQ(summaries(), (std::vector<std::string>{"INFO hasRegistryValue",
                                                     "TRACE readRegistryKeySuccessful, key: Present, status: 0, size: 8"}));
    const std::vector<WindowsRegistryRecord> all = records();
    EXPECT_EQ(all[0].field("function"), registryLoggedFunction("hasRegistryValue"));
    EXPECT_EQ(all[0].field("regKey"), testKey.toStdString());
    EXPECT_EQ(all[0].field("valueKey"), "Present");
    EXPECT_EQ(all[1].field("function"), "Kelvra::WindowsRegistry::hasRegistryValue");
}

TEST_F(WindowsRegistryTest, DeleteRemovesTheValueAndKeepsTheKey)
{
    traceOn();
    storeValue(testKey, "Doomed", REG_BINARY, "x");
    storeValue(testKey, "Neighbour", REG_BINARY, "y");
    EXPECT_TRUE(Registry::deleteRegistryValue(testKey, "Doomed"));
    EXPECT_EQ(summaries(), (std::vector<std::string>{"INFO deleteRegistryValue", "INFO deleteRegistryKeySuccessful"}));
    const std::vector<WindowsRegistryRecord> all = records();
    EXPECT_EQ(all[0].field("function"), registryLoggedFunction("deleteRegistryValue"));
    EXPECT_EQ(all[0].field("regKey"), testKey.toStdString());
    EXPECT_EQ(all[0].field("valueKey"), "Doomed");
    EXPECT_EQ(all[1].field("function"), registryLoggedFunction("deleteRegistryValue"));
    EXPECT_EQ(all[1].field("key"), "Doomed");
    EXPECT_EQ(all[1].field("status"), "0");

    EXPECT_EQ(storedValue(testKey, "Doomed").status, static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(storedValue(testKey, "Neighbour").bytes, QByteArray("y"));
    EXPECT_TRUE(Registry::deleteRegistryValue(testKey, "Neighbour"));
    EXPECT_EQ(keyStatus(testKey), static_cast<LONG>(ERROR_SUCCESS)) << "the key itself is never deleted";
}

TEST_F(WindowsRegistryTest, ValuesOfOtherTypesReadAsTheirRawBytes)
{
    // The DWORD is stored in the machine's byte order, so on little-endian Windows 0x01020304
    // reads back as 04 03 02 01. The read ignores the type and returns the raw bytes, which for
    // REG_SZ include the UTF-16 terminator.
    const DWORD number = 0x01020304;
    storeValue(testKey, "Dword", REG_DWORD, QByteArray(reinterpret_cast<const char*>(&number), sizeof number));
    storeValue(testKey, "Text", REG_SZ, QByteArray("H\0i\0\0\0", 6));
    EXPECT_EQ(Registry::readRegistryValue(testKey, "Dword"), QByteArray("\x04\x03\x02\x01", 4));
    EXPECT_EQ(Registry::readRegistryValue(testKey, "Text"), QByteArray("H\0i\0\0\0", 6));
}

// ---- Missing keys and values

struct MissingCase {
    // keyExists decides where the failure arises: at the value query or delete when true, or at
    // opening the key when false.
    const char* operation;
    bool keyExists;
    const char* event;
};

TEST_F(WindowsRegistryTest, MissingKeysAndValuesFailWithStatusTwo)
{
    traceOn();
    // All six cases end with status 2, and only the event names which stage failed.
    const MissingCase cases[] = {
        {"readRegistryValue", true, "readRegistryKeyQueryFailed"},
        {"readRegistryValue", false, "openRegistryKeyForReadFailed"},
        {"hasRegistryValue", true, "doesRegistryKeyExistQueryFailed"},
        {"hasRegistryValue", false, "openRegistryKeyForDoesExistFailed"},
        {"deleteRegistryValue", true, "deleteRegistryKeyFailed"},
        {"deleteRegistryValue", false, "openRegistryKeyForDeleteFailed"},
    };
    // Makes sure testKey exists, so the keyExists cases reach the query or delete stage.
    storeValue(testKey, "Other", REG_BINARY, "o");
    const QString missingKey = QStringLiteral("SOFTWARE\\Orvane\\NoSuchKey\\");
    for (const MissingCase& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + (c.keyExists ? " of a missing value" : " under a missing key"));
        clearLog();
        const QString path = c.keyExists ? testKey : missingKey;
        const std::string operation = c.operation;
        bool succeeded = true;
        if (operation == "readRegistryValue") {
            const QByteArray read = Registry::readRegistryValue(path, "Absent");
            EXPECT_TRUE(read.isEmpty());
            // The read reports failure only by an empty result.
            succeeded = !read.isEmpty();
        } else if (operation == "hasRegistryValue") {
            succeeded = Registry::hasRegistryValue(path, "Absent");
        } else {
            succeeded = Registry::deleteRegistryValue(path, "Absent");
        }
        EXPECT_FALSE(succeeded);
        EXPECT_EQ(summaries(), (std::vector<std::string>{"INFO " + operation, std::string("ERROR ") + c.event}));
        const std::vector<WindowsRegistryRecord> failures = withEvent(c.event);
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].field("function"), registryLoggedFunction(operation));
        EXPECT_EQ(failures[0].field("key"), "Absent") << "the value name, not the key path";
        EXPECT_EQ(failures[0].field("status"), "2");
        expectCategoryEverywhere();
        // Checked after every case, so read, has and delete never create the missing key.
        EXPECT_EQ(keyStatus(missingKey), static_cast<LONG>(ERROR_FILE_NOT_FOUND)) << "only writing creates keys";
    }
    EXPECT_EQ(WinStandIn::openRegistryHandles(), 0);
}

// ---- Failures of the platform calls

struct FaultCase {
    // The operation to run, the platform call armed to fail once, the error that call returns, and
    // the event the failure should log.
    const char* operation;
    const char* call;
    std::uint32_t error;
    const char* event;
};

TEST_F(WindowsRegistryTest, EachFailingCallIsLoggedWithItsStatus)
{
    // Each operation is failed once at the open and once at its second call. The logged status
    // must equal the injected error code.
    const FaultCase cases[] = {
        {"readRegistryValue", "RegOpenKeyExW", 5, "openRegistryKeyForReadFailed"},
        {"readRegistryValue", "RegQueryValueExW", 1018, "readRegistryKeyQueryFailed"},
        {"writeRegistryValue", "RegCreateKeyExW", 5, "openRegistryKeyForWriteFailed"},
        {"writeRegistryValue", "RegSetValueExW", 1450, "writeRegistryKeyFailed"},
        {"hasRegistryValue", "RegOpenKeyExW", 1021, "openRegistryKeyForDoesExistFailed"},
        {"hasRegistryValue", "RegQueryValueExW", 5, "doesRegistryKeyExistQueryFailed"},
        {"deleteRegistryValue", "RegOpenKeyExW", 1009, "openRegistryKeyForDeleteFailed"},
        {"deleteRegistryValue", "RegDeleteValueW", 5, "deleteRegistryKeyFailed"},
    };
    traceOn();
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " with " + c.call + " failing");
        // Restoring "before" each round lets the check on stored bytes prove that the failed call
        // changed nothing. storeValue runs before failNext because it uses RegCreateKeyExW and
        // RegSetValueExW itself and would take the armed failure.
        storeValue(testKey, "Kept", REG_BINARY, "before");
        clearLog();
        WinStandIn::failNext(c.call, c.error);
        const std::string operation = c.operation;
        bool succeeded = true;
        if (operation == "readRegistryValue") {
            const QByteArray read = Registry::readRegistryValue(testKey, "Kept");
            EXPECT_TRUE(read.isEmpty());
            succeeded = !read.isEmpty();
        } else if (operation == "writeRegistryValue") {
            succeeded = Registry::writeRegistryValue(testKey, "Kept", "after");
        } else if (operation == "hasRegistryValue") {
            succeeded = Registry::hasRegistryValue(testKey, "Kept");
        } else {
            succeeded = Registry::deleteRegistryValue(testKey, "Kept");
        }
        EXPECT_FALSE(succeeded);
        EXPECT_EQ(summaries(), (std::vector<std::string>{"INFO " + operation, std::string("ERROR ") + c.event}));
        const std::vector<WindowsRegistryRecord> failures = withEvent(c.event);
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].field("function"), registryLoggedFunction(operation));
        EXPECT_EQ(failures[0].field("key"), "Kept");
        EXPECT_EQ(failures[0].field("status"), std::to_string(c.error));
        // For the write cases the set fails, so the value must still hold "before"; for delete it
        // must still exist.
        EXPECT_EQ(storedValue(testKey, "Kept").bytes, QByteArray("before")) << "a failed call changes nothing";
        EXPECT_EQ(WinStandIn::openRegistryHandles(), 0);
    }
}

// The read's second query, into the buffer, fails only when the value grows after its size was asked
// for: another writer keeps changing the value's length until that happens. (The fault switches fail
// the first call of a name, which is the size query.)
TEST_F(WindowsRegistryTest, ValueGrowingBetweenSizeAndReadFailsTheRead)
{
    const QByteArray small("s");
    const QByteArray large(200, 'L');
    // Starts at 1 byte. The writer thread below switches the value between 1 and 200 bytes as fast
    // as it can.
    storeValue(testKey, "Moving", REG_BINARY, small);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        HKEY key = nullptr;
        RegCreateKeyExW(HKEY_CURRENT_USER, wide(testKey).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
        // Runs until stop is set, alternating the two sizes on every iteration.
        for (bool grow = true; !stop; grow = !grow) {
            const QByteArray& next = grow ? large : small;
            RegSetValueExW(key, u"Moving", 0, REG_BINARY, reinterpret_cast<const BYTE*>(next.constData()),
                           static_cast<DWORD>(next.size()));
        }
        RegCloseKey(key);
    });

    int emptyReads = 0;
    int otherReads = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Stops at the first empty read, or after 60 seconds, so at most one failed read is logged.
    while (emptyReads == 0 && std::chrono::steady_clock::now() < deadline) {
        const QByteArray read = Registry::readRegistryValue(testKey, "Moving");
        if (read.isEmpty())
            ++emptyReads;
        else if (read != small && read != large)
            ++otherReads;  // a read keeps exactly the bytes the second query returned
    }
    // The writer is stopped and joined before the log and handle count are inspected.
    stop = true;
    writer.join();

    const std::vector<WindowsRegistryRecord> failures = withEvent("readRegistryKeyReadFailed");
    ASSERT_FALSE(failures.empty()) << "the value never grew between the two queries";
    EXPECT_EQ(failures[0].level, "ERROR");
    EXPECT_EQ(failures[0].field("function"), registryLoggedFunction("readRegistryValue"));
    EXPECT_EQ(failures[0].field("key"), "Moving");
    // The second query fails with ERROR_MORE_DATA and reports the 200 bytes the value now needs,
    // which the log records as size.
    EXPECT_EQ(failures[0].field("status"), std::to_string(ERROR_MORE_DATA));
    EXPECT_EQ(failures[0].field("size"), "200") << "the size the value needs now";
    EXPECT_EQ(failures.size(), 1u) << "the one empty read is the failed one";
    EXPECT_EQ(otherReads, 0);
    EXPECT_EQ(WinStandIn::openRegistryHandles(), 0);
}

// ---- Closing the key

enum class Setup { Present, Empty, MissingValue, MissingKey, FailingSet };

struct CloseCase {
    const char* operation;
    Setup setup;
    // Present is the only setup in which each operation succeeds. Empty reads as empty,
    // MissingValue and MissingKey fail, and FailingSet fails the write.
    bool closes;  // whether the key was opened, and so must be closed
};

TEST_F(WindowsRegistryTest, AnOpenedKeyIsClosedOnEveryPath)
{
    // The MissingKey cases never open a key; every other case opens and so must close one.
    const CloseCase cases[] = {
        {"readRegistryValue", Setup::Present, true},
        {"readRegistryValue", Setup::Empty, true},
        {"readRegistryValue", Setup::MissingValue, true},
        {"readRegistryValue", Setup::MissingKey, false},
        {"writeRegistryValue", Setup::Present, true},
        {"writeRegistryValue", Setup::FailingSet, true},
        {"hasRegistryValue", Setup::Present, true},
        {"hasRegistryValue", Setup::MissingValue, true},
        {"hasRegistryValue", Setup::MissingKey, false},
        {"deleteRegistryValue", Setup::Present, true},
        {"deleteRegistryValue", Setup::MissingValue, true},
        {"deleteRegistryValue", Setup::MissingKey, false},
    };
    const QString missingKey = QStringLiteral("SOFTWARE\\Orvane\\Gone\\");
    int index = 0;
    for (const CloseCase& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " case " + std::to_string(index++));
        const std::string operation = c.operation;
        const QString path = c.setup == Setup::MissingKey ? missingKey : testKey;
        // Re-stored every round so each case starts from known data. The MissingValue setup then
        // removes it, and FailingSet arms the set failure afterwards so storeValue does not take
        // it.
        storeValue(testKey, "Subject", REG_BINARY, c.setup == Setup::Empty ? QByteArray() : QByteArray("data"));
        if (c.setup == Setup::MissingValue)
            removeValue(testKey, "Subject");
        if (c.setup == Setup::FailingSet)
            WinStandIn::failNext("RegSetValueExW", 5);
        clearLog();
        // Armed last because storeValue and removeValue close keys themselves and would take the
        // close failure.
        WinStandIn::failNext("RegCloseKey", 6);

        bool succeeded = false;
        if (operation == "readRegistryValue")
            succeeded = !Registry::readRegistryValue(path, "Subject").isEmpty();
        else if (operation == "writeRegistryValue")
            succeeded = Registry::writeRegistryValue(path, "Subject", "new");
        else if (operation == "hasRegistryValue")
            succeeded = Registry::hasRegistryValue(path, "Subject");
        else
            succeeded = Registry::deleteRegistryValue(path, "Subject");
        // A close failing with 6 must be logged but must not turn a success into a failure or the
        // reverse.
        EXPECT_EQ(succeeded, c.setup == Setup::Present) << "a failed close does not change the result";

        const std::vector<WindowsRegistryRecord> closeFailures = withEvent("registryKeyCloseFailed");
        if (c.closes) {
            ASSERT_EQ(closeFailures.size(), 1u);
            EXPECT_EQ(closeFailures[0].level, "ERROR");
            EXPECT_EQ(closeFailures[0].category, windowsRegistryCategory.toStdString());
            // The close failure carries the close's own status, 6.
            EXPECT_EQ(closeFailures[0].field("status"), "6");
        } else {
            EXPECT_TRUE(closeFailures.empty()) << "a key that never opened is not closed";
            // The close fault is still armed: nothing used it.
            HKEY probe = nullptr;
            // Opens the test key and closes it, expecting the still-armed error 6 back; this
            // proves the operation never called RegCloseKey.
            ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, wide(testKey).c_str(), 0, KEY_READ, &probe),
                      static_cast<LONG>(ERROR_SUCCESS));
            EXPECT_EQ(RegCloseKey(probe), 6);
        }
        // Cleared before counting handles so the next round starts with no armed failures.
        WinStandIn::clearFaults();
        EXPECT_EQ(WinStandIn::openRegistryHandles(), 0);
    }
}

// Fifty rounds of found and not-found reads and checks; a handle left open on any of these paths
// would add up in the final count.
TEST_F(WindowsRegistryTest, ManyCallsLeaveNoKeyOpen)
{
    storeValue(testKey, "Counted", REG_BINARY, "c");
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(Registry::readRegistryValue(testKey, "Counted"), QByteArray("c"));
        EXPECT_TRUE(Registry::hasRegistryValue(testKey, "Counted"));
        EXPECT_FALSE(Registry::hasRegistryValue(testKey, "Uncounted"));
        EXPECT_TRUE(Registry::readRegistryValue(testKey, "Uncounted").isEmpty());
    }
    EXPECT_EQ(WinStandIn::openRegistryHandles(), 0);
}

// Four threads each use their own value names, so they never touch each other's values.
// Even-numbered rounds also delete: afterwards Thread2Value3 must exist and Thread2Value4 must
// not.
TEST_F(WindowsRegistryTest, CallsFromSeveralThreadsAtOnceAllSucceed)
{
    const int threads = 4;
    const int rounds = 15;
    // Atomic because all workers add to it concurrently.
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                const QString name = QStringLiteral("Thread%1Value%2").arg(t).arg(i);
                const QByteArray bytes = name.toUtf8();
                if (!Registry::writeRegistryValue(testKey, name, bytes))
                    ++failures;
                if (Registry::readRegistryValue(testKey, name) != bytes)
                    ++failures;
                if (!Registry::hasRegistryValue(testKey, name))
                    ++failures;
                if (i % 2 == 0 && !Registry::deleteRegistryValue(testKey, name))
                    ++failures;
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_EQ(failures.load(), 0);
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < rounds; ++i) {
            const QString name = QStringLiteral("Thread%1Value%2").arg(t).arg(i);
            // Reads each value directly: it must be present exactly for odd round numbers.
            EXPECT_EQ(storedValue(testKey, name).status == ERROR_SUCCESS, i % 2 == 1) << name.toStdString();
        }
    }
    EXPECT_EQ(WinStandIn::openRegistryHandles(), 0);
}

} // namespace
