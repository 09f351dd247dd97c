/*
 * Checks how Kelvra::WindowsVersionUtil turns the major number, minor number and product type
 * reported through WinStandIn into a version number and a name, and what it logs while doing so.
 * SetUp gives Logging a logger that splits each written line into a WindowsVersionUtilRecord, so a
 * test can assert on the level, category, event, key-value fields and line number. TearDown puts
 * WinStandIn back to a passing 10.0 workstation, so every test starts from the same reported
 * version. Each test sets the reported version or a failure code, clears the captured records,
 * calls the utility, and compares the result with the records. The release table and the number
 * checks pin the enum values that callers compare.
 */
#include "native/Util/WindowsVersionUtil.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "native/Util/Logging.h"
#include "platform/win/WinVersion.h"

namespace {

using Kelvra::Logging;
namespace Version = Kelvra::WindowsVersionUtil;

// ---- Log capture: the structured records, split into their parts

struct WindowsVersionUtilRecord {
    // Stays '?' when the line does not have the expected shape; in that case only text is filled
    // in.
    char level = '?';
    std::string category;
    std::string event;
    std::map<std::string, std::string> fields;
    int line = 0;
    std::string text;

    // An absent key gives "<missing>" rather than an empty string, so an expectation of an empty
    // value still fails when the key was never logged.
    std::string field(const std::string& key) const
    {
        const auto found = fields.find(key);
        return found == fields.end() ? "<missing>" : found->second;
    }
};

// "<time> Kelvra<process> : <L> <category> : <event> : <k> = <v> , ... : line N, ..."
WindowsVersionUtilRecord windowsVersionUtilParseLine(const std::string& text)
{
    WindowsVersionUtilRecord record;
    record.text = text;
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(" : ", start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 3;
    }
    // Needs at least three parts, and a second part shaped like "<letter> <category>"; otherwise
    // the record keeps only its text.
    if (parts.size() < 3 || parts[1].size() < 3 || parts[1][1] != ' ')
        return record;
    record.level = parts[1][0];
    record.category = parts[1].substr(2);
    record.event = parts[2];
    // The key is a run of non-space characters, and the value runs lazily up to the next " , " or
    // the end of the part, so a value cannot hold a comma. The regex is static, so it is compiled
    // once.
    static const std::regex pair(R"((\S+) = ([^,]*?)(?: , |$))");
    for (std::size_t i = 3; i < parts.size(); ++i) {
        // A part that starts with "line " holds the line number; std::stoi throws when no digits
        // follow it.
        if (parts[i].rfind("line ", 0) == 0) {
            record.line = std::stoi(parts[i].substr(5));
            continue;
        }
        // When a key repeats, the later value overwrites the earlier one.
        for (auto it = std::sregex_iterator(parts[i].begin(), parts[i].end(), pair); it != std::sregex_iterator(); ++it)
            record.fields[(*it)[1]] = (*it)[2];
    }
    return record;
}

// Shared through a shared_ptr by the fixture and the logger that Logging owns, so the fixture can
// still read the records whatever Logging does with the logger.
struct WindowsVersionUtilCapturedLog {
    std::mutex mutex;
    std::vector<WindowsVersionUtilRecord> records;
};

class WindowsVersionUtilCapturingLogger : public Kelvra::Logger {
public:
    explicit WindowsVersionUtilCapturingLogger(std::shared_ptr<WindowsVersionUtilCapturedLog> log)
        : m_log(std::move(log))
    {
    }
    void attach(std::stringstream&) override { }
    void stop() override { }
    // Only text that ends in '\n' becomes a record; any text after the last newline in a write is
    // not kept.
    void write(const std::string& text) override
    {
        // The same mutex guards records() and clearLog(), so a write from another thread cannot
        // interleave with a test reading the records.
        std::lock_guard<std::mutex> guard(m_log->mutex);
        std::size_t start = 0;
        for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
            m_log->records.push_back(windowsVersionUtilParseLine(text.substr(start, end - start)));
            start = end + 1;
        }
    }
    void startNewLogFile() override { }

private:
    std::shared_ptr<WindowsVersionUtilCapturedLog> m_log;
};

// As the structured line writes it ("::" becomes ">").
const char* const loggedFunction = "Kelvra>WindowsVersionUtil>getCurrentWindowsVersion";

class WindowsVersionUtilTest : public ::testing::Test {
protected:
    // The fixture keeps its own reference to m_log, so records written through this logger stay
    // readable by the test.
    void SetUp() override { Logging::instance().setLogger(std::make_unique<WindowsVersionUtilCapturingLogger>(m_log)); }
    void TearDown() override
    {
        // Clears any failure code first, then restores a 10.0 workstation, so a test that set a
        // failure or an odd version cannot affect the next one.
        WinStandIn::failVersionTests(0);
        WinStandIn::setReportedVersion(10, 0, VER_NT_WORKSTATION);
    }

    // Returns a copy taken under the lock, so the caller can iterate without holding the mutex.
    std::vector<WindowsVersionUtilRecord> records()
    {
        std::lock_guard<std::mutex> guard(m_log->mutex);
        return m_log->records;
    }
    void clearLog()
    {
        std::lock_guard<std::mutex> guard(m_log->mutex);
        m_log->records.clear();
    }
    // Formats each record as "<level> <event>", for example "E windowsVersionError", for comparing
    // whole sequences.
    std::vector<std::string> events()
    {
        std::vector<std::string> found;
        for (const WindowsVersionUtilRecord& record : records())
            found.push_back(std::string(1, record.level) + " " + record.event);
        return found;
    }

private:
    std::shared_ptr<WindowsVersionUtilCapturedLog> m_log = std::make_shared<WindowsVersionUtilCapturedLog>();
};

struct ReleaseCase {
    DWORD major;
    DWORD minor;
    unsigned char productType;
    std::int32_t version;
    const char* name;
};

const unsigned char workstation = VER_NT_WORKSTATION;
const unsigned char domainController = VER_NT_DOMAIN_CONTROLLER;
const unsigned char server = VER_NT_SERVER;

const ReleaseCase releases[] = {
    {10, 0, workstation, 8, "10"},
    {10, 0, server, 8, "10"},
    {10, 0, domainController, 8, "10"},
    {10, 5, workstation, 8, "10"},
    {6, 0, workstation, 4, "Vista"},
    {6, 1, workstation, 5, "7"},
    {6, 2, workstation, 6, "8"},
    {6, 3, workstation, 7, "8.1"},
    {6, 0, server, 11, "Server2008"},
    {6, 1, server, 11, "Server2008"},
    {6, 1, domainController, 11, "Server2008"},
    {6, 1, 0, 11, "Server2008"},
    {6, 2, server, 12, "Server2012"},
    {6, 3, server, 12, "Server2012"},
    {6, 3, domainController, 12, "Server2012"},
    {5, 0, workstation, 2, "2000"},
    {5, 1, workstation, 3, "XP"},
    {5, 2, workstation, 10, "Server2003"},
    {5, 2, server, 10, "Server2003"},
    {5, 0, server, 2, "2000"},
    {6, 4, workstation, 1, "Unknown_6_4"},
    {6, 4, server, 1, "Unknown_6_4"},
    {5, 3, workstation, 1, "Unknown_5_3"},
    {4, 0, workstation, 1, "Unknown_4_0"},
    {7, 0, workstation, 1, "Unknown_7_0"},
    {11, 0, workstation, 1, "Unknown_11_0"},
};

TEST_F(WindowsVersionUtilTest, ReportedReleasesGiveTheirVersionAndName)
{
    for (const ReleaseCase& c : releases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + " product type "
                     + std::to_string(c.productType));
        WinStandIn::setReportedVersion(c.major, c.minor, c.productType);
        // Cleared after setting the version, so only the records of this one call are counted.
        clearLog();
        const Version::Version version = Version::getCurrentWindowsVersion();
        EXPECT_EQ(static_cast<std::int32_t>(version), c.version);
        EXPECT_EQ(Version::versionName(version).toStdString(), c.name);

        const std::vector<WindowsVersionUtilRecord> logged = records();
        const bool unknown = c.version == 1;
        // ASSERT_EQ returns from the whole test, so logged[1] is only read when both records are
        // present.
        ASSERT_EQ(logged.size(), unknown ? 2u : 1u);
        const WindowsVersionUtilRecord& found = logged[0];
        EXPECT_EQ(found.level, 'I');
        EXPECT_EQ(found.category, "WindowsVersion");
        EXPECT_EQ(found.event, "windowsVersionFound");
        EXPECT_EQ(found.line, 101);
        EXPECT_EQ(found.field("function"), loggedFunction);
        EXPECT_EQ(found.field("majorVersion"), std::to_string(c.major));
        EXPECT_EQ(found.field("minorVersion"), std::to_string(c.minor));
        if (unknown) {
            const WindowsVersionUtilRecord& invalid = logged[1];
            EXPECT_EQ(invalid.level, 'E');
            EXPECT_EQ(invalid.category, "WindowsVersion");
            EXPECT_EQ(invalid.event, "invalidWindowsVersionFound");
            // The error record uses the keys dwMajorVersion and minor, unlike the found record's
            // majorVersion and minorVersion.
            EXPECT_EQ(invalid.line, 148);
            EXPECT_EQ(invalid.field("function"), loggedFunction);
            EXPECT_EQ(invalid.field("dwMajorVersion"), std::to_string(c.major));
            EXPECT_EQ(invalid.field("minor"), std::to_string(c.minor));
        }
    }
}

// The numbers are compared by callers, so their order is part of the interface.
TEST_F(WindowsVersionUtilTest, VersionNumbersKeepTheirOrder)
{
    EXPECT_EQ(Version::NotFound, 0);
    EXPECT_EQ(Version::UnknownVersion, 1);
    EXPECT_EQ(Version::Windows2000, 2);
    EXPECT_EQ(Version::WindowsXP, 3);
    EXPECT_EQ(Version::WindowsVista, 4);
    EXPECT_EQ(Version::Windows7, 5);
    EXPECT_EQ(Version::Windows8, 6);
    EXPECT_EQ(Version::Windows8_1, 7);
    EXPECT_EQ(Version::Windows10, 8);
    EXPECT_EQ(Version::HomeServer, 9);
    EXPECT_EQ(Version::Server2003, 10);
    EXPECT_EQ(Version::Server2008, 11);
    EXPECT_EQ(Version::Server2012, 12);
    // Also pins the enum's size at four bytes.
    EXPECT_EQ(sizeof(Version::Version), 4u);
}

TEST_F(WindowsVersionUtilTest, NamesOfEveryNumber)
{
    // versionName names any number that is not a release, here 0, 1, 13 and -1, after the version
    // reported now. That is why 6.4 is set first: each of them gives "Unknown_6_4".
    WinStandIn::setReportedVersion(6, 4, workstation);
    const std::map<std::int32_t, std::string> names = {
        {0, "Unknown_6_4"}, {1, "Unknown_6_4"}, {2, "2000"}, {3, "XP"}, {4, "Vista"}, {5, "7"}, {6, "8"},
        {7, "8.1"}, {8, "10"}, {9, "HomeServer"}, {10, "Server2003"}, {11, "Server2008"}, {12, "Server2012"},
        {13, "Unknown_6_4"}, {-1, "Unknown_6_4"},
    };
    for (const auto& [number, name] : names)
        EXPECT_EQ(Version::versionName(number).toStdString(), name) << number;
}

struct WindowsVersionUtilFailureCase {
    const char* what;
    DWORD versionTestError;  // 0: the tests run, but the reported major version is 0
    std::string expectedError;
};

TEST_F(WindowsVersionUtilTest, VersionThatCannotBeProbedGivesZeroAndTheError)
{
    // The second case's code read as a signed 32-bit value would be -2147024891. The third case
    // has no failure at all: a reported major version of 0 is itself treated as an error, logged
    // as ERROR_OLD_WIN_VERSION.
    const WindowsVersionUtilFailureCase cases[] = {
        {"failing version tests", 87, "87"},
        // Logged unsigned: a signed field would show a negative number.
        {"failing with a large code", 0x80070005u, "2147942405"},
        {"major version 0", 0, std::to_string(ERROR_OLD_WIN_VERSION)},
    };
    for (const WindowsVersionUtilFailureCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The failing cases keep a valid 10.0 reported, so the failure code alone is what makes
        // the result NotFound.
        if (c.versionTestError) {
            WinStandIn::setReportedVersion(10, 0, workstation);
            WinStandIn::failVersionTests(c.versionTestError);
        } else {
            WinStandIn::failVersionTests(0);
            WinStandIn::setReportedVersion(0, 0, workstation);
        }
        clearLog();
        const Version::Version version = Version::getCurrentWindowsVersion();
        EXPECT_EQ(version, Version::NotFound);

        ASSERT_EQ(events(), std::vector<std::string>{"E windowsVersionError"});
        const WindowsVersionUtilRecord record = records()[0];
        EXPECT_EQ(record.category, "WindowsVersion");
        EXPECT_EQ(record.line, 153);
        EXPECT_EQ(record.field("function"), loggedFunction);
        EXPECT_EQ(record.field("error"), c.expectedError);
        // Both paths leave the probes giving 0 for the minor number, so the expected name is
        // "Unknown_0_0" in every case.
        EXPECT_EQ(Version::versionName(version).toStdString(), "Unknown_0_" + std::to_string(Version::probeMinorVersion()));
    }
}

struct ProbeCase {
    DWORD major;
    DWORD minor;
    unsigned char productType;
};

TEST_F(WindowsVersionUtilTest, ProbesFindTheReportedNumbers)
{
    // Includes pairs that match no release (1.9, 6.20) and product type 0, to show that the probes
    // return the raw numbers without mapping them.
    const ProbeCase cases[] = {
        {10, 0, workstation}, {6, 3, server}, {5, 1, domainController}, {1, 9, workstation}, {0, 0, 0}, {6, 20, 0},
    };
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        WinStandIn::setReportedVersion(c.major, c.minor, c.productType);
        EXPECT_EQ(Version::probeMajorVersion(), static_cast<std::int32_t>(c.major));
        // The minor test asks about the minor number alone, so it holds under any major number.
        EXPECT_EQ(Version::probeMinorVersion(), static_cast<std::int32_t>(c.minor));
        EXPECT_EQ(Version::probeProductType(), c.productType);
    }
}

TEST_F(WindowsVersionUtilTest, ProbesGiveZeroWhenTheVersionTestsFail)
{
    // A valid 10.3 server is reported, yet all three probes give 0 once the version tests fail.
    WinStandIn::setReportedVersion(10, 3, server);
    WinStandIn::failVersionTests(5);
    EXPECT_EQ(Version::probeMajorVersion(), 0);
    EXPECT_EQ(Version::probeMinorVersion(), 0);
    EXPECT_EQ(Version::probeProductType(), 0);
}

// Nothing is cached: each call reads the version reported at that moment and logs one record.
// Clearing the failure brings Windows10 back straight away.
TEST_F(WindowsVersionUtilTest, EveryCallProbesAfresh)
{
    WinStandIn::setReportedVersion(6, 1, workstation);
    EXPECT_EQ(Version::getCurrentWindowsVersion(), Version::Windows7);
    WinStandIn::setReportedVersion(10, 0, workstation);
    EXPECT_EQ(Version::getCurrentWindowsVersion(), Version::Windows10);
    WinStandIn::failVersionTests(5);
    EXPECT_EQ(Version::getCurrentWindowsVersion(), Version::NotFound);
    WinStandIn::failVersionTests(0);
    EXPECT_EQ(Version::getCurrentWindowsVersion(), Version::Windows10);
    EXPECT_EQ(events(), (std::vector<std::string>{"I windowsVersionFound", "I windowsVersionFound",
                                                  "E windowsVersionError", "I windowsVersionFound"}));
}

// The version-information record is the platform's 284-byte structure; a test record of another
// size is refused by the version test.
TEST_F(WindowsVersionUtilTest, VersionInformationRecordHasThePlatformSize)
{
    EXPECT_EQ(sizeof(OSVERSIONINFOEXW), 284u);
}

} // namespace
