// The volatile secure store over the platform's memory protection: padding to whole blocks, the
// variant for the running Windows, the fallbacks when a module or function is missing, and the
// records every failure leaves.
#include "storage/ProtectedMemorySecureStorageWin.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "native/Util/Logging.h"
#include "platform/win/WinFaults.h"
#include "platform/win/WinVersion.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

namespace {

using Foundation::StringImpl;
using Kelvra::ProtectedMemorySecureStorageWin;
using Kelvra::ProtectedMemoryWin;
using Kelvra::ProtectedMemoryWinPostXP;
using Kelvra::ProtectedMemoryWinXP;

// Drives the Windows memory-protection store through both real protector variants and through
// FakeProtector, while the WinStandIn hooks fake the reported Windows version and fail named
// LoadLibraryW, GetProcAddress and protection calls. Each test checks results against the log
// capture the fixture installs: textRecords parses the formatted lines of one category, and
// protectionEvents and withEvent read the structured events. A failAlways fault lasts until
// clearFaults or TearDown, while failNext hits only the next matching call. So the order of fault
// injection, construction and first save decides which lookup or call fails.
const char* const storeCategory = "ProtectedMemorySecureStorageWin";

// One parsed text log line: the level word, the function name (empty when the line carries none)
// and the message after " : ".
struct TextRecord {
    std::string level;
    std::string function;
    std::string text;
};

// Returns, in log order, the formatted lines whose category equals wanted exactly; lines that
// don't fit the pattern are skipped rather than failing the test.
std::vector<TextRecord> textRecords(const TestSupport::LogRecords& logs, const std::string& wanted)
{
    // Groups are 1 level, 2 category, 3 optional function and 4 message; the first two
    // whitespace-separated tokens and an optional "line N" are matched but not kept.
    static const std::regex shape(
        R"(^\S+\s+\S+ (TRACE|DEBUG|INFO|WARNING|ERROR) in (\S+)(?: line \d+)?(?:, function (\S+))? : (.*)$)");
    std::vector<TextRecord> found;
    for (const TestSupport::LogEntry& entry : logs.entries()) {
        std::smatch match;
        if (std::regex_match(entry.line, match, shape) && match[2] == wanted)
            found.push_back({match[1], match[3], match[4]});
    }
    return found;
}

// The event words of the memory-protection categories, in order.
std::vector<std::string> protectionEvents(const TestSupport::LogRecords& logs)
{
    std::vector<std::string> events;
    for (const TestSupport::LogEntry& entry : logs.entries()) {
        // rfind at position 0 is a prefix test, so ProtectedMemoryWin, both variants and
        // ProtectedMemorySecureStorageWin all count; entries without an event are left out.
        if (!entry.event.empty() && entry.category.rfind("ProtectedMemory", 0) == 0)
            events.push_back(entry.category + "/" + entry.event);
    }
    return events;
}

// Repeats 'A' to 'Z' cyclically, so 28 bytes give the alphabet followed by "AB"; padding copied
// from the value's own bytes then shows as a recognisable repeat.
QByteArray protectedMemorySecureStorageWinPatterned(int size)
{
    QByteArray bytes(size, '\0');
    for (int index = 0; index < size; ++index)
        bytes[index] = static_cast<char>('A' + index % 26);
    return bytes;
}

// Stands in for the platform functions: counts the calls, keeps what it was asked to protect and
// "protects" by flipping bits, so a store's handling of the bytes shows.
class FakeProtector : public ProtectedMemoryWin {
public:
    // The base is given 16, matching the block size the real variants report, so the store pads
    // values for this fake exactly as for them.
    FakeProtector()
        : ProtectedMemoryWin(16)
    {
    }

    // Counts calls to lazyInitialization, which the store's saves and reads reach through the base
    // class.
    int initializations = 0;
    int protections = 0;
    int unprotections = 0;
    // Returned from lazyInitialization; false makes every save and read fail before protect or
    // unprotect runs.
    bool available = true;
    // Values starting with this are refused.
    QByteArray refusePrefix;
    // Every buffer handed to protect, recorded after the store's padding and before any refusal,
    // so refused buffers are kept too.
    std::vector<QByteArray> inputs;

protected:
    bool lazyInitialization() override
    {
        ++initializations;
        return available;
    }
    bool protect(QByteArray& buffer) override
    {
        ++protections;
        inputs.emplace_back(buffer.constData(), buffer.size());
        if (!refusePrefix.isEmpty() && buffer.startsWith(refusePrefix))
            return false;
        flip(buffer);
        return true;
    }
    bool unprotect(QByteArray& buffer) override
    {
        ++unprotections;
        flip(buffer);
        return true;
    }

private:
    // XOR with one fixed byte is its own inverse, so unprotect restores exactly what protect
    // changed, padding included.
    static void flip(QByteArray& buffer)
    {
        for (int index = 0; index < buffer.size(); ++index)
            buffer[index] = static_cast<char>(buffer[index] ^ 0x5A);
    }
};

class ProtectedMemorySecureStorageWinTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        // Capture starts before each test body runs, so records left by constructors and first
        // saves are included.
        logs = TestSupport::captureLogs();
        // Without the trace level the protectData size line and the missing-key line in the lookup
        // test would never reach the capture.
        Kelvra::Logging::instance().setMinLogLevel("trace");
    }
    void TearDown() override
    {
        // Faults and version-test failures would otherwise carry into the next test.
        WinStandIn::clearFaults();
        WinStandIn::failVersionTests(0);
    }

    static QByteArray read(ProtectedMemorySecureStorageWin& store, const StringImpl& name)
    {
        // Prefilled so a getCredential that clears or leaves its output is visible: an empty
        // result means the output was cleared.
        QByteArray out = "stale";
        store.getCredential(name, out);
        return out;
    }

    std::shared_ptr<TestSupport::LogRecords> logs;
};

// ---- the protector --------------------------------------------------------------------------------

TEST_F(ProtectedMemorySecureStorageWinTest, ProtectionPadsToWholeBlocksWithTheValuesOwnBytes)
{
    // Both variants must pad and round-trip identically; only the platform functions behind them
    // differ.
    const std::vector<boost::shared_ptr<ProtectedMemoryWin>> protectors
        = {boost::make_shared<ProtectedMemoryWinPostXP>(), boost::make_shared<ProtectedMemoryWinXP>()};
    for (const auto& protector : protectors) {
        EXPECT_EQ(protector->blockSize(), 16u);
        // Sizes just below, at and above one and two 16-byte blocks.
        for (const int size : {1, 3, 7, 8, 15, 16, 17, 20, 31, 32, 33}) {
            SCOPED_TRACE(size);
            const QByteArray value = protectedMemorySecureStorageWinPatterned(size);
            // Rounds up to whole blocks: 20 gives 32, 16 stays 16 and 1 gives 16.
            const int padded = (size + 15) / 16 * 16;
            QByteArray expected = value;
            // For 20 bytes, indexes 20 to 31 take value.at(0) to value.at(11), so the expected
            // padding repeats the value's first 12 bytes.
            for (int index = size; index < padded; ++index)
                expected.append(value.at(index % size));

            QByteArray buffer = value;
            ASSERT_TRUE(protector->protectData(buffer));
            EXPECT_EQ(buffer.size(), padded);
            // Proves the bytes were really transformed, not only resized.
            EXPECT_NE(buffer, expected);
            ASSERT_TRUE(protector->unprotectData(buffer));
            // unprotectData alone keeps the padded length, so trimming back to the value's length
            // is left to the store.
            EXPECT_EQ(buffer, expected) << "the padding stays and repeats the value";
        }
    }
}

TEST_F(ProtectedMemorySecureStorageWinTest, ProtectionLogsSizeAndSlop)
{
    ProtectedMemoryWinPostXP protector;
    struct Case {
        int size;
        const char* text;
    };
    // The logged slop equals the size modulo 16 in each case: 20 gives 4, 32 gives 0 and 5 gives
    // 5.
    const Case cases[] = {
        {20, "ProtectedValue size: 20, slopBytes size: 4"},
        {32, "ProtectedValue size: 32, slopBytes size: 0"},
        {5, "ProtectedValue size: 5, slopBytes size: 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        logs->clear();
        QByteArray buffer = protectedMemorySecureStorageWinPatterned(c.size);
        ASSERT_TRUE(protector.protectData(buffer));
        // The record carries the base class category even though the object is the post-XP
        // variant.
        const auto records = textRecords(*logs, "ProtectedMemoryWin");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, "TRACE");
        EXPECT_EQ(records[0].function, "Kelvra::ProtectedMemoryWin::protectData");
        EXPECT_EQ(records[0].text, c.text);
    }
}

TEST_F(ProtectedMemorySecureStorageWinTest, TheVariantFollowsTheReportedWindowsVersion)
{
    struct Case {
        const char* name;
        DWORD major;
        DWORD minor;
        unsigned char type;
        bool xp;
    };
    // Only 5.1 as a workstation counts as XP; 5.0, both 5.2 product types and every later version
    // get the post-XP variant.
    const Case cases[] = {
        {"XP", 5, 1, VER_NT_WORKSTATION, true},
        {"5.2", 5, 2, VER_NT_WORKSTATION, false},
        {"Server 2003", 5, 2, VER_NT_SERVER, false},
        {"2000", 5, 0, VER_NT_WORKSTATION, false},
        {"Vista", 6, 0, VER_NT_WORKSTATION, false},
        {"7", 6, 1, VER_NT_WORKSTATION, false},
        {"10", 10, 0, VER_NT_WORKSTATION, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WinStandIn::setReportedVersion(c.major, c.minor, c.type);
        const auto protector = Kelvra::makeProtectedMemoryWin();
        ASSERT_TRUE(protector);
        // Exactly one of the two casts must succeed for each case.
        EXPECT_EQ(static_cast<bool>(boost::dynamic_pointer_cast<ProtectedMemoryWinXP>(protector)), c.xp);
        EXPECT_EQ(static_cast<bool>(boost::dynamic_pointer_cast<ProtectedMemoryWinPostXP>(protector)), !c.xp);
    }

    // Each call asks again.
    WinStandIn::setReportedVersion(5, 1, VER_NT_WORKSTATION);
    // The factory is called again after the version changes, so a result cached from an earlier
    // call would fail one of these checks.
    EXPECT_TRUE(boost::dynamic_pointer_cast<ProtectedMemoryWinXP>(Kelvra::makeProtectedMemoryWin()));
    WinStandIn::setReportedVersion(10, 0, VER_NT_WORKSTATION);
    EXPECT_TRUE(boost::dynamic_pointer_cast<ProtectedMemoryWinPostXP>(Kelvra::makeProtectedMemoryWin()));

    // When the version test itself fails, the factory still returns a protector and takes the
    // post-XP one.
    WinStandIn::failVersionTests(ERROR_ACCESS_DENIED);
    EXPECT_TRUE(boost::dynamic_pointer_cast<ProtectedMemoryWinPostXP>(Kelvra::makeProtectedMemoryWin()))
        << "an unknown version is not XP";
}

TEST_F(ProtectedMemorySecureStorageWinTest, OnXPTheVolatileStoreUsesTheOlderFunctions)
{
    WinStandIn::setReportedVersion(5, 1, VER_NT_WORKSTATION);
    // The store is made before any fault is set, and the crypt32 fault then makes no difference to
    // a save, so the XP path never loads that module.
    auto store = Kelvra::makeVolatileSecureStorage();
    WinStandIn::failAlways("LoadLibraryW:crypt32", ERROR_MOD_NOT_FOUND);
    ASSERT_TRUE(store->saveCookie("cookie"));
    QByteArray cookie;
    store->getCookie(cookie);
    EXPECT_EQ(cookie, "cookie");
    EXPECT_TRUE(logs->withEvent("noCrypt32Lib").empty());

    WinStandIn::clearFaults();
    WinStandIn::failAlways("LoadLibraryW:Advapi32", ERROR_MOD_NOT_FOUND);
    // The reported version is still 5.1, so this is again the XP store, and it fails as soon as
    // its own module is missing.
    auto fresh = Kelvra::makeVolatileSecureStorage();
    EXPECT_FALSE(fresh->saveCookie("cookie"));
    EXPECT_EQ(logs->withEvent("noAdvapi32Lib").size(), 1u);
}

// ---- missing modules and functions ----------------------------------------------------------------

struct MissingCase {
    // Case label shown by SCOPED_TRACE.
    const char* name;
    bool xp;
    const char* fault;
    // Passed through unchanged; the missing-piece record's error field must equal it in decimal.
    std::uint32_t code;
    const char* event;
    // Another event of the same variant that must stay absent, so each case logs only its own
    // missing piece.
    const char* notLogged;
};

const MissingCase missingCases[] = {
    {"post-XP module", false, "LoadLibraryW:crypt32", 126, "noCrypt32Lib", "noCryptUnprotectMemory"},
    {"post-XP unprotect", false, "GetProcAddress:CryptUnprotectMemory", 127, "noCryptUnprotectMemory",
        "noCryptProtectMemory"},
    {"post-XP protect", false, "GetProcAddress:CryptProtectMemory", 1157, "noCryptProtectMemory", "noCrypt32Lib"},
    {"XP module", true, "LoadLibraryW:Advapi32", 193, "noAdvapi32Lib", "noRtlEncryptMemory"},
    {"XP encrypt", true, "GetProcAddress:SystemFunction040", 127, "noRtlEncryptMemory", "noRtlDecryptMemory"},
    {"XP decrypt", true, "GetProcAddress:SystemFunction041", 998, "noRtlDecryptMemory", "noAdvapi32Lib"},
};

// Builds a fresh protector each call, so no loaded functions carry over from an earlier use.
boost::shared_ptr<ProtectedMemoryWin> protectorFor(bool xp)
{
    if (xp)
        return boost::make_shared<ProtectedMemoryWinXP>();
    return boost::make_shared<ProtectedMemoryWinPostXP>();
}

TEST_F(ProtectedMemorySecureStorageWinTest, MissingSystemFunctionsMakeSavesFail)
{
    for (const MissingCase& c : missingCases) {
        SCOPED_TRACE(c.name);
        WinStandIn::failAlways(c.fault, c.code);
        // Initialisation is lazy, so the fault set just before is met on the first save, not here.
        ProtectedMemorySecureStorageWin store(protectorFor(c.xp));
        logs->clear();

        EXPECT_FALSE(store.saveCredential(u"X", "token"));
        const auto missing = logs->withEvent(c.event);
        ASSERT_EQ(missing.size(), 1u);
        // A missing module or function is recorded at info level; the store's own failure that
        // follows is recorded as an error.
        EXPECT_EQ(missing[0].level, 'I');
        const std::string variant = c.xp ? "ProtectedMemoryWinXP" : "ProtectedMemoryWinPostXP";
        EXPECT_EQ(missing[0].category, variant);
        EXPECT_EQ(missing[0].field("error"), std::to_string(c.code));
        EXPECT_EQ(missing[0].field("function"), "Kelvra>" + variant + ">lazyInitialization");
        EXPECT_TRUE(logs->withEvent(c.notLogged).empty());
        // Exactly two events in this order: the variant's missing-piece record, then the store's
        // failure for saveCredential.
        EXPECT_EQ(protectionEvents(*logs),
            (std::vector<std::string>{variant + "/" + c.event, "ProtectedMemorySecureStorageWin/protectMemoryFailed"}));
        const auto failed = logs->withEvent("protectMemoryFailed");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].level, 'E');
        EXPECT_EQ(failed[0].field("function"), "Kelvra>ProtectedMemorySecureStorageWin>saveCredential");
        EXPECT_FALSE(store.hasCredential(u"X"));

        // Every call tries again, and logs again.
        EXPECT_FALSE(store.saveCredential(u"X", "token"));
        // A failed lookup is not remembered, so the second save searches again and records the
        // miss a second time.
        EXPECT_EQ(logs->withEvent(c.event).size(), 2u);

        // Once the function is there, the same store works.
        WinStandIn::clearFaults();
        ASSERT_TRUE(store.saveCredential(u"X", "token"));
        EXPECT_EQ(read(store, u"X"), "token");
    }
}

TEST_F(ProtectedMemorySecureStorageWinTest, UnprotectingWithoutTheFunctionsFailsWithoutARecordOfItsOwn)
{
    for (const MissingCase& c : missingCases) {
        SCOPED_TRACE(c.name);
        const auto working = protectorFor(c.xp);
        QByteArray buffer = protectedMemorySecureStorageWinPatterned(32);
        // This protector initialised before the fault was set, so its output is valid input for
        // the failing one.
        ASSERT_TRUE(working->protectData(buffer));

        WinStandIn::failAlways(c.fault, c.code);
        const auto missing = protectorFor(c.xp);
        logs->clear();
        const QByteArray before = buffer;
        EXPECT_FALSE(missing->unprotectData(buffer));
        // A failed unprotection leaves the caller's buffer as it was.
        EXPECT_EQ(buffer, before);
        EXPECT_EQ(logs->withEvent(c.event).size(), 1u);
        // Unlike a failing unprotect call, a missing function records no winUnprotectDataFailed.
        EXPECT_TRUE(logs->withEvent("winUnprotectDataFailed").empty());
        WinStandIn::clearFaults();
    }
}

TEST_F(ProtectedMemorySecureStorageWinTest, FoundFunctionsStayFound)
{
    ProtectedMemorySecureStorageWin store(boost::make_shared<ProtectedMemoryWinPostXP>());
    ASSERT_TRUE(store.saveCredential(u"X", "token"));
    // Set after the first save has already found the functions; neither fault is reached, because
    // the lookup is not repeated after success.
    WinStandIn::failAlways("LoadLibraryW:crypt32", ERROR_MOD_NOT_FOUND);
    WinStandIn::failAlways("GetProcAddress:CryptProtectMemory", ERROR_PROC_NOT_FOUND);
    logs->clear();
    ASSERT_TRUE(store.saveCredential(u"Y", "key"));
    EXPECT_EQ(read(store, u"X"), "token");
    EXPECT_EQ(read(store, u"Y"), "key");
    EXPECT_TRUE(logs->withEvent("noCrypt32Lib").empty());
    EXPECT_TRUE(logs->withEvent("noCryptProtectMemory").empty());
}

TEST_F(ProtectedMemorySecureStorageWinTest, AFailedInitialisationIsTriedAgain)
{
    ProtectedMemorySecureStorageWin store(boost::make_shared<ProtectedMemoryWinPostXP>());
    // failNext fails only the next module load, so the first save fails and the retry succeeds.
    WinStandIn::failNext("LoadLibraryW:crypt32", ERROR_MOD_NOT_FOUND);
    EXPECT_FALSE(store.saveCredential(u"X", "token"));
    ASSERT_TRUE(store.saveCredential(u"X", "token"));
    EXPECT_EQ(read(store, u"X"), "token");
}

// ---- failing protection calls ---------------------------------------------------------------------

TEST_F(ProtectedMemorySecureStorageWinTest, AFailedProtectionKeepsThePreviousValue)
{
    struct Case {
        const char* name;
        bool xp;
        const char* fault;
        const char* event;
        std::string code;
    };
    // The post-XP code is the value of the injected ERROR_ACCESS_DENIED; the XP code is the given
    // status read as a signed 32-bit number, so it prints negative.
    const Case cases[] = {
        {"post-XP", false, "CryptProtectMemory", "cryptProtectMemoryFailed", "5"},
        // The status of the older function: the error as a failure status, read signed.
        {"XP", true, "SystemFunction040", "winXPEncryptMemFailed",
            std::to_string(static_cast<std::int32_t>(0xC0000005u))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProtectedMemorySecureStorageWin store(protectorFor(c.xp));
        ASSERT_TRUE(store.saveCredential(u"Z", "old cookie"));
        logs->clear();

        WinStandIn::failNext(c.fault, ERROR_ACCESS_DENIED);
        EXPECT_FALSE(store.saveCredential(u"Z", "new cookie"));
        const std::string variant = c.xp ? "ProtectedMemoryWinXP" : "ProtectedMemoryWinPostXP";
        // A failing protect call is recorded at three levels in order: variant, base protectData,
        // store saveCredential.
        EXPECT_EQ(protectionEvents(*logs),
            (std::vector<std::string>{variant + "/" + c.event, "ProtectedMemoryWin/winProtectDataFailed",
                "ProtectedMemorySecureStorageWin/protectMemoryFailed"}));
        const auto failed = logs->withEvent(c.event);
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].level, 'E');
        EXPECT_EQ(failed[0].field("code"), c.code);
        EXPECT_EQ(failed[0].field("function"), "Kelvra>" + variant + ">protect");
        EXPECT_EQ(logs->withEvent("winProtectDataFailed").at(0).field("function"),
            "Kelvra>ProtectedMemoryWin>protectData");

        // The earlier protected entry is not overwritten when the new value can't be protected.
        EXPECT_EQ(read(store, u"Z"), "old cookie");
    }
}

TEST_F(ProtectedMemorySecureStorageWinTest, AFailedUnprotectionReadsEmptyAndKeepsTheEntry)
{
    struct Case {
        const char* name;
        bool xp;
        const char* fault;
        const char* event;
        std::string code;
    };
    const Case cases[] = {
        {"post-XP", false, "CryptUnprotectMemory", "cryptUnprotectMemoryFailed", "13"},
        {"XP", true, "SystemFunction041", "winXPDecryptMemFailed",
            std::to_string(static_cast<std::int32_t>(0xC000000Du))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProtectedMemorySecureStorageWin store(protectorFor(c.xp));
        ASSERT_TRUE(store.saveCredential(u"X", "token"));
        logs->clear();

        WinStandIn::failNext(c.fault, ERROR_INVALID_DATA);
        // The read clears the prefilled output instead of leaving stale or partly decrypted bytes.
        EXPECT_TRUE(read(store, u"X").isEmpty());
        const std::string variant = c.xp ? "ProtectedMemoryWinXP" : "ProtectedMemoryWinPostXP";
        // The read path records three events in the same variant-base-store order as the save
        // path.
        EXPECT_EQ(protectionEvents(*logs),
            (std::vector<std::string>{variant + "/" + c.event, "ProtectedMemoryWin/winUnprotectDataFailed",
                "ProtectedMemorySecureStorageWin/unProtectMemoryFailed"}));
        const auto failed = logs->withEvent(c.event);
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].field("code"), c.code);
        EXPECT_EQ(failed[0].field("function"), "Kelvra>" + variant + ">unprotect");
        EXPECT_EQ(logs->withEvent("unProtectMemoryFailed").at(0).field("function"),
            "Kelvra>ProtectedMemorySecureStorageWin>getCredential");

        EXPECT_TRUE(store.hasCredential(u"X"));
        // failNext was used up by the first read, so this read runs normally over the same stored
        // bytes.
        EXPECT_EQ(read(store, u"X"), "token") << "the entry is still protected and intact";
    }
}

// ---- the store over a stand-in protector ----------------------------------------------------------

TEST_F(ProtectedMemorySecureStorageWinTest, TheStoreKeepsPaddedProtectedBytes)
{
    const auto protector = boost::make_shared<FakeProtector>();
    ProtectedMemorySecureStorageWin store(protector);

    const QByteArray twenty = protectedMemorySecureStorageWinPatterned(20);
    ASSERT_TRUE(store.saveCredential(u"X", twenty));
    ASSERT_EQ(protector->inputs.size(), 1u);
    EXPECT_EQ(protector->inputs[0].size(), 32);
    // The store pads before calling protect: 20 bytes go in as 32, the value followed by its first
    // 12 bytes.
    EXPECT_EQ(protector->inputs[0], twenty + twenty.left(12));
    // The store trims the unprotected 32 bytes back to the saved 20.
    EXPECT_EQ(read(store, u"X"), twenty);

    const QByteArray thirtyTwo = protectedMemorySecureStorageWinPatterned(32);
    ASSERT_TRUE(store.saveCredential(u"Y", thirtyTwo));
    ASSERT_EQ(protector->inputs.size(), 2u);
    EXPECT_EQ(protector->inputs[1], thirtyTwo) << "whole blocks get no padding";
    EXPECT_EQ(read(store, u"Y"), thirtyTwo);
}

TEST_F(ProtectedMemorySecureStorageWinTest, ReadingLeavesTheEntryProtected)
{
    const auto protector = boost::make_shared<FakeProtector>();
    ProtectedMemorySecureStorageWin store(protector);
    ASSERT_TRUE(store.saveCredential(u"X", "token"));
    for (int round = 0; round < 3; ++round)
        EXPECT_EQ(read(store, u"X"), "token");
    // One protection at save and one unprotection per read: the stored entry stays protected
    // between reads, since unprotecting it in place would break the second read of this
    // self-inverse fake.
    EXPECT_EQ(protector->protections, 1);
    EXPECT_EQ(protector->unprotections, 3);
}

TEST_F(ProtectedMemorySecureStorageWinTest, SavingEmptyNeverTouchesTheProtector)
{
    const auto protector = boost::make_shared<FakeProtector>();
    ProtectedMemorySecureStorageWin store(protector);
    ASSERT_TRUE(store.saveCredential(u"Z", "cookie"));
    const int initializations = protector->initializations;
    const int protections = protector->protections;

    // Saving an empty value removes the entry and succeeds without initialising or calling the
    // protector.
    EXPECT_TRUE(store.saveCredential(u"Z", ""));
    EXPECT_EQ(protector->initializations, initializations);
    EXPECT_EQ(protector->protections, protections);
    EXPECT_FALSE(store.hasCredential(u"Z"));
    EXPECT_EQ(protector->unprotections, 0);
}

TEST_F(ProtectedMemorySecureStorageWinTest, AFailedSaveKeepsTheEntryAndThePairRuleHolds)
{
    const auto protector = boost::make_shared<FakeProtector>();
    ProtectedMemorySecureStorageWin store(protector);
    ASSERT_TRUE(store.saveCredentials("old token", "old key"));

    // Only the key value is refused, so a pair save stands or falls as a whole.
    protector->refusePrefix = "new key";
    EXPECT_FALSE(store.saveCredentials("new token", "new key"));
    QByteArray token;
    QByteArray key;
    store.getCredentials(token, key);
    EXPECT_EQ(token, "old token");
    EXPECT_EQ(key, "old key");

    // Shares the protector, so the refusal still applies to a store with no old pair.
    ProtectedMemorySecureStorageWin fresh(protector);
    EXPECT_FALSE(fresh.saveCredentials("new token", "new key"));
    EXPECT_FALSE(fresh.hasCredential(u"X")) << "no token without its key";
    EXPECT_FALSE(fresh.hasCredential(u"Y"));
}

TEST_F(ProtectedMemorySecureStorageWinTest, UnavailableProtectorFailsSavesAndReads)
{
    const auto protector = boost::make_shared<FakeProtector>();
    ProtectedMemorySecureStorageWin store(protector);
    ASSERT_TRUE(store.saveCredential(u"X", "token"));
    // Leaves the saved entry in place but makes every later initialisation fail.
    protector->available = false;
    logs->clear();

    EXPECT_FALSE(store.saveCredential(u"Y", "key"));
    // Still 1: the failed initialisation stops the save before protect.
    EXPECT_EQ(protector->protections, 1);
    EXPECT_EQ(logs->withEvent("protectMemoryFailed").size(), 1u);
    // A failed initialisation records only the store event, not the base class's protection
    // failure.
    EXPECT_TRUE(logs->withEvent("winProtectDataFailed").empty());

    EXPECT_TRUE(read(store, u"X").isEmpty());
    EXPECT_EQ(logs->withEvent("unProtectMemoryFailed").size(), 1u);
    EXPECT_TRUE(logs->withEvent("winUnprotectDataFailed").empty());

    protector->available = true;
    // The entry survived the failed read and the failed save, so restoring the protector makes it
    // readable again.
    EXPECT_EQ(read(store, u"X"), "token");
}

TEST_F(ProtectedMemorySecureStorageWinTest, AStoreWithoutAProtectorKeepsNothing)
{
    // A null protector: non-empty saves fail, while empty saves and reads never need one.
    ProtectedMemorySecureStorageWin store{boost::shared_ptr<ProtectedMemoryWin>()};
    EXPECT_FALSE(store.saveCredential(u"X", "token"));
    // Removal needs no protector, so this succeeds even here.
    EXPECT_TRUE(store.saveCredential(u"X", ""));
    EXPECT_FALSE(store.hasCredential(u"X"));
    EXPECT_TRUE(read(store, u"X").isEmpty());
    EXPECT_FALSE(store.saveCredentials("token", "key"));
}

TEST_F(ProtectedMemorySecureStorageWinTest, LookupsLogWhyNothingWasFound)
{
    ProtectedMemorySecureStorageWin store(boost::make_shared<FakeProtector>());
    EXPECT_FALSE(store.hasCredential(u"X"));
    // storeCategory selects the store's own text lines, leaving out those of the protector.
    auto records = textRecords(*logs, storeCategory);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, "INFO");
    EXPECT_EQ(records[0].text, "memData is empty, no credential found");
    EXPECT_EQ(records[0].function, "Kelvra::ProtectedMemorySecureStorageWin::hasCredential");

    // Reading from an empty store says the same and gives nothing.
    logs->clear();
    // Reading from an empty store logs the same line as hasCredential and clears the prefilled
    // output.
    EXPECT_TRUE(read(store, u"D").isEmpty());
    records = textRecords(*logs, storeCategory);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "memData is empty, no credential found");

    ASSERT_TRUE(store.saveCredential(u"X", "token"));
    logs->clear();
    EXPECT_TRUE(read(store, u"Z").isEmpty());
    records = textRecords(*logs, storeCategory);
    ASSERT_EQ(records.size(), 1u);
    // Once the store holds anything, a missing name is logged at trace level with the name itself.
    EXPECT_EQ(records[0].level, "TRACE");
    EXPECT_EQ(records[0].text, "memData doesn't contain credential for key: Z");

    logs->clear();
    EXPECT_TRUE(store.hasCredential(u"X"));
    // A name that is present produces no text line in the store's category.
    EXPECT_TRUE(textRecords(*logs, storeCategory).empty());
}

} // namespace
