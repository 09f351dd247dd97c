// The browser process's device credentials over the real stores: the registry (kept across restarts),
// protected memory (served first) and the encrypted buffer that takes over when both fail; the PEM form
// of the signing key; sign-out on the framework's IO thread; and use from several threads at once.
//
// Every test runs in its own process, so the instance is fresh; the registry and the data-protection
// key live under the test's temporary home. A "restart" is a child process that writes what a
// previous run would have left, forked before this process has touched the credentials or started
// any thread.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "native/Util/Event/Broker.h"
#include "native/Util/Logging.h"
#include "native/Util/WindowsRegistry.h"
#include "platform/cef/CefMessageLoop.h"
#include "platform/cef/CefTask.h"
#include "platform/win/WinFaults.h"
#include "platform/win/WinVersion.h"
#include "services/CustomerInfo.h"
#include "storage/DeviceCredentials.h"
#include "storage/RegistrySecureStorageWin.h"
#include "storage/SecureStorage.h"
#include "support/LogCapture.h"
#include "support/SanitizerSlowdown.h"
#include "support/TempHome.h"

namespace {

using Kelvra::DeviceCredentials;
using Kelvra::Util::formatAsPem;
using Kelvra::Util::isPemFormatted;

const std::string pemBegin = "-----BEGIN RSA PRIVATE KEY-----\n";
const std::string pemEnd = "-----END RSA PRIVATE KEY-----\n";
const std::string signedOutTopic = "CustomerInfo.AuthenticationState.signedOut";

// The boundary lines around the given lines, each line ending in a line feed.
std::string pemOf(const std::vector<std::string>& lines)
{
    std::string text = pemBegin;
    for (const std::string& line : lines)
        text += line + "\n";
    return text + pemEnd;
}

std::string run(char c, std::size_t count) { return std::string(count, c); }

std::string text(const QByteArray& bytes) { return bytes.toStdString(); }

QByteArray deviceCredentialsBytesOf(const std::string& value) { return QByteArray(value.data(), static_cast<int>(value.size())); }

struct Pair {
    std::string token;
    std::string signingKey;
    bool operator==(const Pair& other) const { return token == other.token && signingKey == other.signingKey; }
};

std::ostream& operator<<(std::ostream& out, const Pair& pair)
{
    return out << "{token '" << pair.token << "', signing key '" << pair.signingKey << "'}";
}

const Pair nothing{"", ""};

Pair readCredentials()
{
    QByteArray token;
    QByteArray signingKey;
    DeviceCredentials::getCredentials(token, signingKey);
    return {text(token), text(signingKey)};
}

// What a store of the next run would read from the registry.
Pair inRegistry()
{
    const boost::shared_ptr<Kelvra::SecureStorage> store = Kelvra::makePersistentSecureStorage();
    QByteArray token;
    QByteArray signingKey;
    store->getCredentials(token, signingKey);
    return {text(token), text(signingKey)};
}

bool registryHolds(const char* entry)
{
    return Kelvra::WindowsRegistry::hasRegistryValue(Kelvra::WindowsRegistry::programKey, QString::fromLatin1(entry));
}

bool deviceCredentialsWaitUntil(const std::function<bool()>& condition,
    std::chrono::milliseconds deadline = std::chrono::seconds(10) * TestSupport::sanitizerSlowdown)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Runs the body in a child process (a previous run of the program) and returns its exit code.
int runInChild(const std::function<int()>& body)
{
    const pid_t child = ::fork();
    if (child == -1)
        return -1;
    if (child == 0) {
        int code = 100;
        try {
            code = body();
        } catch (...) {
            code = 101;
        }
        _exit(code);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -2;
    return WEXITSTATUS(status);
}

// Holds the framework's IO thread until released.
class IoThreadBlocker {
public:
    IoThreadBlocker()
    {
        const std::shared_ptr<State> state = m_state;
        posted = CefPostTask(TID_IO, CefCreateClosureTask([state] {
            std::unique_lock<std::mutex> guard(state->mutex);
            state->entered = true;
            state->changed.notify_all();
            state->changed.wait(guard, [&] { return state->open; });
        }));
        std::unique_lock<std::mutex> guard(m_state->mutex);
        blocked = posted
            && m_state->changed.wait_for(guard, std::chrono::seconds(10), [this] { return m_state->entered; });
    }
    ~IoThreadBlocker() { release(); }

    void release()
    {
        std::lock_guard<std::mutex> guard(m_state->mutex);
        m_state->open = true;
        m_state->changed.notify_all();
    }

    bool posted = false;
    bool blocked = false;

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool open = false;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// Returns once every task posted to the IO thread before the call has run.
bool drainIoThread()
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    if (!CefPostTask(TID_IO, CefCreateClosureTask([done] { *done = true; })))
        return false;
    return deviceCredentialsWaitUntil([&] { return done->load(); });
}

// ---- Log records of the category "DeviceCredentials"

struct DeviceCredentialsRecord {
    std::string level;
    std::string function;
    std::string text;
};

class DeviceCredentialsTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        logs = TestSupport::captureLogs();
        Kelvra::Logging::instance().setMinLogLevel("trace");
    }

    void TearDown() override
    {
        if (threadsStarted)
            CefStandIn::stopThreads();
        WinStandIn::clearFaults();
    }

    void startThreads()
    {
        CefStandIn::startThreads(CefStandIn::ProcessKind::Browser);
        threadsStarted = true;
    }

    // The category's records in order: plain ones ("INFO in DeviceCredentials ..., function F : text")
    // and structured ones ("E DeviceCredentials : event : ..."), the latter with the event as text.
    std::vector<DeviceCredentialsRecord> records() const
    {
        static const std::regex plain(
            R"(^\S+\s+\S+ (TRACE|DEBUG|INFO|WARNING|ERROR) in DeviceCredentials(?: line \d+)?(?:, function (\S+))? :(?: (.*))?$)");
        std::vector<DeviceCredentialsRecord> found;
        for (const TestSupport::LogEntry& entry : logs->entries()) {
            std::smatch match;
            if (entry.category == "DeviceCredentials")
                found.push_back({std::string(1, entry.level), entry.field("function"), entry.event});
            else if (entry.event.empty() && std::regex_match(entry.line, match, plain))
                found.push_back({match[1].str(), match[2].str(), match[3].str()});
        }
        return found;
    }

    // "LEVEL text" of each record, for comparing whole sequences.
    std::vector<std::string> summary() const
    {
        std::vector<std::string> lines;
        for (const DeviceCredentialsRecord& record : records())
            lines.push_back(record.level + " " + record.text);
        return lines;
    }

    bool logged(const std::string& fragment) const
    {
        for (const TestSupport::LogEntry& entry : logs->entries()) {
            if (entry.line.find(fragment) != std::string::npos)
                return true;
        }
        return false;
    }

    std::shared_ptr<TestSupport::LogRecords> logs;
    bool threadsStarted = false;
};

using Summary = std::vector<std::string>;

// ---- PEM form of the signing key

TEST(DeviceCredentialsPemTest, IsPemFormattedWantsTheRsaBeginLineWithItsLineFeedAtTheStart)
{
    struct Case {
        const char* name;
        std::string text;
        bool expected;
    };
    const Case cases[] = {
        {"empty", "", false},
        {"begin line alone", pemBegin, true},
        {"whole key", pemOf({"abc"}), true},
        {"begin line then anything", pemBegin + "no end line", true},
        {"begin line, NUL after it", pemBegin + std::string("\0x", 2), true},
        {"begin line without its line feed", "-----BEGIN RSA PRIVATE KEY-----", false},
        {"begin line ending in CR LF", "-----BEGIN RSA PRIVATE KEY-----\r\n", false},
        {"blank before the begin line", " " + pemBegin, false},
        {"line feed before the begin line", "\n" + pemBegin, false},
        {"lower case", "-----begin rsa private key-----\n", false},
        {"other key label", "-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----\n", false},
        {"end line only", pemEnd, false},
        {"bare key text", "MIIEowIBAAKCAQEA", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isPemFormatted(c.text), c.expected) << c.name;
}

TEST(DeviceCredentialsPemTest, FormatAsPemCutsTheTextIntoLinesOf64BetweenTheBoundaryLines)
{
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"empty", "", pemBegin + pemEnd},
        {"one character", "a", pemOf({"a"})},
        {"63 characters", run('a', 63), pemOf({run('a', 63)})},
        {"64 characters", run('a', 64), pemOf({run('a', 64)})},
        {"65 characters", run('a', 64) + "b", pemOf({run('a', 64), "b"})},
        {"128 characters", run('a', 64) + run('b', 64), pemOf({run('a', 64), run('b', 64)})},
        {"130 characters", run('a', 64) + run('b', 64) + "cc", pemOf({run('a', 64), run('b', 64), "cc"})},
        // Nothing is taken out or trimmed: line feeds and NULs count as characters of their run.
        {"line feed inside", "ab\ncd", pemOf({"ab\ncd"})},
        {"NUL inside", std::string("ab\0cd", 5), pemBegin + std::string("ab\0cd", 5) + "\n" + pemEnd},
        {"already PEM is wrapped again", pemBegin, pemOf({"-----BEGIN RSA PRIVATE KEY-----", ""})},
    };
    for (const Case& c : cases)
        EXPECT_EQ(formatAsPem(c.text), c.expected) << c.name;
}

TEST_F(DeviceCredentialsTest, SavedSigningKeyIsStoredInPemFormUpToItsFirstNul)
{
    struct Case {
        const char* name;
        std::string signingKey;
        std::string stored;
    };
    const Case cases[] = {
        {"empty: the two boundary lines only", "", pemBegin + pemEnd},
        {"64 characters: one line", run('k', 64), pemOf({run('k', 64)})},
        {"65 characters: 64 and 1", run('k', 64) + "z", pemOf({run('k', 64), "z"})},
        {"130 characters: 64, 64 and 2", run('k', 64) + run('m', 64) + "zz",
            pemOf({run('k', 64), run('m', 64), "zz"})},
        {"already PEM: unchanged", pemOf({"abc", "de"}), pemOf({"abc", "de"})},
        {"begins with the begin line: unchanged even without the end line", pemBegin + "abc", pemBegin + "abc"},
        {"begin line without line feed: wrapped", "-----BEGIN RSA PRIVATE KEY-----",
            pemOf({"-----BEGIN RSA PRIVATE KEY-----"})},
        {"NUL in bare text: cut inside the first line", std::string("ab\0cd", 5), pemBegin + "ab"},
        {"NUL in PEM text: cut there", pemBegin + std::string("xy\0z\n", 5) + pemEnd, pemBegin + "xy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(DeviceCredentials::saveCredentials("token-1", c.signingKey));
        EXPECT_EQ(readCredentials(), (Pair{"token-1", c.stored}));
        EXPECT_EQ(inRegistry(), (Pair{"token-1", c.stored}));
    }
}

TEST_F(DeviceCredentialsTest, TokenIsStoredUpToItsFirstNul)
{
    ASSERT_TRUE(DeviceCredentials::saveCredentials(std::string("abc\0def", 7), "key"));
    EXPECT_EQ(readCredentials(), (Pair{"abc", pemOf({"key"})}));
    EXPECT_EQ(inRegistry(), (Pair{"abc", pemOf({"key"})}));
}

// ---- Nothing stored

TEST_F(DeviceCredentialsTest, NothingStoredAnswersFalseAndTwoEmptyBuffers)
{
    EXPECT_FALSE(DeviceCredentials::hasCredentials());

    QByteArray token("left over token");
    QByteArray signingKey("left over key");
    const QByteArray sharedWithToken = token;
    DeviceCredentials::getCredentials(token, signingKey);
    EXPECT_TRUE(token.isEmpty());
    EXPECT_TRUE(signingKey.isEmpty());
    EXPECT_EQ(sharedWithToken, QByteArray("left over token")) << "wiping the buffer must not wipe a shared copy";

    EXPECT_EQ(summary(), (Summary{
                             "INFO No DeviceCredentials Found",
                             "TRACE Could not find credentials in volatile storage, checking persistent storage",
                             "INFO Could not find credentials. qvzLength: 0, signingKeyLength: 0",
                         }));
    const std::vector<DeviceCredentialsRecord> all = records();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].function, "Kelvra::DeviceCredentials::doHasCredentials");
    EXPECT_EQ(all[1].function, "Kelvra::DeviceCredentials::doGetCredentials");
    EXPECT_EQ(all[2].function, "Kelvra::DeviceCredentials::doGetCredentials");
}

// ---- Save and read in one process

TEST_F(DeviceCredentialsTest, SaveStoresTheRegistryAndTheVolatileCopySoReadsAreServedFromVolatileStorage)
{
    ASSERT_TRUE(DeviceCredentials::saveCredentials("token-abc", "key-abc"));
    EXPECT_EQ(summary(), (Summary{"INFO ", "INFO Saving credentials secure storage"}));
    for (const DeviceCredentialsRecord& record : records())
        EXPECT_EQ(record.function, "Kelvra::DeviceCredentials::doSaveCredentials");
    EXPECT_EQ(inRegistry(), (Pair{"token-abc", pemOf({"key-abc"})}));

    // A successful save replaces the volatile copy too, so already the first read is served from it.
    logs->clear();
    EXPECT_EQ(readCredentials(), (Pair{"token-abc", pemOf({"key-abc"})}));
    EXPECT_EQ(readCredentials(), (Pair{"token-abc", pemOf({"key-abc"})}));
    EXPECT_TRUE(DeviceCredentials::hasCredentials());
    EXPECT_EQ(summary(), (Summary{
                             "TRACE Found credentials in volatile storage",
                             "TRACE Found credentials in volatile storage",
                             "TRACE Found DeviceCredentials in volatile secure storage",
                         }));
}

TEST_F(DeviceCredentialsTest, ValuesOfAnyLengthAndBytesComeBackExactly)
{
    // Protected memory works in blocks of 16: the lengths around a block, and shorter than the padding.
    const std::string tokens[] = {
        "q", "1234567", run('t', 15), run('t', 16), run('t', 17), run('t', 300), "\xff\x01\x7f binary \xc3\xa9"};
    for (const std::string& token : tokens) {
        SCOPED_TRACE("token of " + std::to_string(token.size()) + " bytes");
        ASSERT_TRUE(DeviceCredentials::saveCredentials(token, "k"));
        EXPECT_EQ(readCredentials(), (Pair{token, pemOf({"k"})}));
        EXPECT_EQ(inRegistry(), (Pair{token, pemOf({"k"})}));
    }
}

TEST_F(DeviceCredentialsTest, RegistryHoldsSealedValuesAndNoLogLineCarriesTheCredentials)
{
    const std::string token = "tok-7f3a9c51e2";
    const std::string keyBody = "MIIEsecretSigningKeyBody0123456789";
    ASSERT_TRUE(DeviceCredentials::saveCredentials(token, keyBody));
    EXPECT_EQ(readCredentials(), (Pair{token, pemOf({keyBody})}));
    DeviceCredentials::hasCredentials();
    DeviceCredentials::clearCredentials();
    EXPECT_EQ(readCredentials(), nothing);

    for (const TestSupport::LogEntry& entry : logs->entries()) {
        EXPECT_EQ(entry.line.find(token), std::string::npos) << entry.line;
        EXPECT_EQ(entry.line.find(keyBody), std::string::npos) << entry.line;
        EXPECT_EQ(entry.line.find("BEGIN RSA"), std::string::npos) << entry.line;
    }

    // Saved again, the registry holds the values only as sealed blobs.
    ASSERT_TRUE(DeviceCredentials::saveCredentials(token, keyBody));
    const QByteArray sealedToken
        = Kelvra::WindowsRegistry::readRegistryValue(Kelvra::WindowsRegistry::programKey, QStringLiteral("X"));
    const QByteArray sealedKey
        = Kelvra::WindowsRegistry::readRegistryValue(Kelvra::WindowsRegistry::programKey, QStringLiteral("Y"));
    ASSERT_FALSE(sealedToken.isEmpty());
    ASSERT_FALSE(sealedKey.isEmpty());
    EXPECT_FALSE(sealedToken.contains(deviceCredentialsBytesOf(token)));
    EXPECT_FALSE(sealedKey.contains(deviceCredentialsBytesOf(keyBody)));
}

TEST_F(DeviceCredentialsTest, NewPairReplacesTheOldOneInBothStores)
{
    ASSERT_TRUE(DeviceCredentials::saveCredentials("token-old", "key-old"));
    ASSERT_EQ(readCredentials(), (Pair{"token-old", pemOf({"key-old"})}));

    ASSERT_TRUE(DeviceCredentials::saveCredentials("token-new", "key-new"));
    logs->clear();
    EXPECT_EQ(readCredentials(), (Pair{"token-new", pemOf({"key-new"})}))
        << "the volatile copy must not go on serving the older pair";
    EXPECT_EQ(summary(), (Summary{"TRACE Found credentials in volatile storage"}));
    EXPECT_EQ(inRegistry(), (Pair{"token-new", pemOf({"key-new"})}));
}

TEST_F(DeviceCredentialsTest, NewPairIsServedEvenWhenTheVolatileCopyCannotBeRefreshed)
{
    ASSERT_TRUE(DeviceCredentials::saveCredentials("token-old", "key-old"));
    ASSERT_EQ(readCredentials(), (Pair{"token-old", pemOf({"key-old"})}));

    // The registry takes the new pair; protecting the volatile copy fails.
    WinStandIn::failAlways("CryptProtectMemory", 87);
    ASSERT_TRUE(DeviceCredentials::saveCredentials("token-new", "key-new"));
    ASSERT_EQ(inRegistry(), (Pair{"token-new", pemOf({"key-new"})}));
    EXPECT_EQ(readCredentials(), (Pair{"token-new", pemOf({"key-new"})}))
        << "a volatile copy that could not be replaced still serves the older pair";
}

TEST_F(DeviceCredentialsTest, EmptyTokenDeletesTheTokenEntrySoNoCredentialsRemain)
{
    ASSERT_TRUE(DeviceCredentials::saveCredentials("token-1", "key-1"));
    ASSERT_TRUE(DeviceCredentials::hasCredentials());

    EXPECT_TRUE(DeviceCredentials::saveCredentials("", ""));
    EXPECT_FALSE(registryHolds("X"));
    ASSERT_TRUE(registryHolds("Y"));
    EXPECT_EQ(inRegistry(), (Pair{"", pemBegin + pemEnd})) << "an empty key is stored as the boundary lines";

    logs->clear();
    EXPECT_FALSE(DeviceCredentials::hasCredentials());
    EXPECT_EQ(readCredentials(), nothing);
    const std::string keyLength = std::to_string((pemBegin + pemEnd).size());
    EXPECT_EQ(summary(), (Summary{
                             "INFO No DeviceCredentials Found",
                             "TRACE Could not find credentials in volatile storage, checking persistent storage",
                             "INFO Could not find credentials. qvzLength: 0, signingKeyLength: " + keyLength,
                         }));
}

TEST_F(DeviceCredentialsTest, HalfAPairIsNoPairAndOnlyItsLengthsAreLogged)
{
    // A token without a signing key, as a damaged earlier run could leave it.
    Kelvra::RegistrySecureStorageWin earlier;
    ASSERT_TRUE(earlier.saveCredential(u"X", QByteArray("12345")));

    EXPECT_FALSE(DeviceCredentials::hasCredentials());
    QByteArray token("old");
    QByteArray signingKey("old");
    DeviceCredentials::getCredentials(token, signingKey);
    EXPECT_TRUE(token.isEmpty()) << "one found without the other counts as not found";
    EXPECT_TRUE(signingKey.isEmpty());
    EXPECT_EQ(summary(), (Summary{
                             "INFO No DeviceCredentials Found",
                             "TRACE Could not find credentials in volatile storage, checking persistent storage",
                             "INFO Could not find credentials. qvzLength: 5, signingKeyLength: 0",
                         }));
    EXPECT_FALSE(logged("12345"));
}

TEST_F(DeviceCredentialsTest, UnreadableRegistryValuesAnswerHasCredentialsButReadEmpty)
{
    // Values this user's data protection cannot open (another user's, or damaged).
    ASSERT_TRUE(Kelvra::WindowsRegistry::writeRegistryValue(
        Kelvra::WindowsRegistry::programKey, QStringLiteral("X"), QByteArray("not a sealed token")));
    ASSERT_TRUE(Kelvra::WindowsRegistry::writeRegistryValue(
        Kelvra::WindowsRegistry::programKey, QStringLiteral("Y"), QByteArray("not a sealed key")));

    EXPECT_TRUE(DeviceCredentials::hasCredentials());
    EXPECT_EQ(readCredentials(), nothing);
    EXPECT_EQ(summary(), (Summary{
                             "TRACE Found DeviceCredentials in persistent secure storage",
                             "TRACE Could not find credentials in volatile storage, checking persistent storage",
                             "INFO Could not find credentials. qvzLength: 0, signingKeyLength: 0",
                         }));
    EXPECT_FALSE(logs->withEvent("CryptUnprotectDataFailure").empty());
}

TEST_F(DeviceCredentialsTest, ClearEmptiesBothStores)
{
    ASSERT_TRUE(DeviceCredentials::saveCredentials("token-1", "key-1"));
    ASSERT_EQ(readCredentials(), (Pair{"token-1", pemOf({"key-1"})}));

    logs->clear();
    DeviceCredentials::clearCredentials();
    const std::vector<DeviceCredentialsRecord> cleared = records();
    ASSERT_EQ(cleared.size(), 1u);
    EXPECT_EQ(cleared[0].level, "INFO");
    EXPECT_EQ(cleared[0].text, "");
    EXPECT_EQ(cleared[0].function, "Kelvra::DeviceCredentials::doClearCredentials");

    EXPECT_FALSE(registryHolds("X"));
    EXPECT_FALSE(registryHolds("Y"));
    EXPECT_FALSE(DeviceCredentials::hasCredentials());
    EXPECT_EQ(readCredentials(), nothing);

    // Cleared twice, or with nothing stored, is harmless; the stores still take a new pair.
    DeviceCredentials::clearCredentials();
    ASSERT_TRUE(DeviceCredentials::saveCredentials("token-2", "key-2"));
    EXPECT_EQ(readCredentials(), (Pair{"token-2", pemOf({"key-2"})}));
}

// ---- Restart

TEST_F(DeviceCredentialsTest, AfterARestartTheFirstReadCopiesTheRegistryPairIntoVolatileStorage)
{
    ASSERT_EQ(runInChild([] { return DeviceCredentials::saveCredentials("token-run1", "key-run1") ? 0 : 1; }), 0);
    const Pair saved{"token-run1", pemOf({"key-run1"})};

    // Asking copies nothing.
    EXPECT_TRUE(DeviceCredentials::hasCredentials());
    EXPECT_EQ(summary(), (Summary{"TRACE Found DeviceCredentials in persistent secure storage"}));

    logs->clear();
    EXPECT_EQ(readCredentials(), saved);
    EXPECT_EQ(summary(), (Summary{
                             "TRACE Could not find credentials in volatile storage, checking persistent storage",
                             "TRACE Found credentials in persistent storage.  Saving to volatile.",
                         }));

    // With the registry values gone behind its back, the pair is still served: from the volatile copy.
    ASSERT_TRUE(Kelvra::WindowsRegistry::deleteRegistryValue(Kelvra::WindowsRegistry::programKey, QStringLiteral("X")));
    ASSERT_TRUE(Kelvra::WindowsRegistry::deleteRegistryValue(Kelvra::WindowsRegistry::programKey, QStringLiteral("Y")));
    logs->clear();
    EXPECT_EQ(readCredentials(), saved);
    EXPECT_TRUE(DeviceCredentials::hasCredentials());
    EXPECT_EQ(summary(), (Summary{
                             "TRACE Found credentials in volatile storage",
                             "TRACE Found DeviceCredentials in volatile secure storage",
                         }));
}

// ---- Fallback when stores fail

TEST_F(DeviceCredentialsTest, RegistryWriteFailingLeavesThePairInProtectedMemoryOnly)
{
    WinStandIn::failAlways("RegSetValueExW", 5);
    EXPECT_TRUE(DeviceCredentials::saveCredentials("token-mem", "key-mem"));
    EXPECT_EQ(summary(), (Summary{"INFO ", "INFO Saving credentials secure storage"}))
        << "protected memory takes the pair: no backup store";
    EXPECT_FALSE(logs->withEvent("RegistryWriteFailed").empty());

    logs->clear();
    EXPECT_TRUE(DeviceCredentials::hasCredentials());
    EXPECT_EQ(readCredentials(), (Pair{"token-mem", pemOf({"key-mem"})}));
    EXPECT_EQ(summary(), (Summary{
                             "TRACE Found DeviceCredentials in volatile secure storage",
                             "TRACE Found credentials in volatile storage",
                         }));
    WinStandIn::clearFaults();
    EXPECT_FALSE(registryHolds("X"));
    EXPECT_FALSE(registryHolds("Y"));
    EXPECT_EQ(inRegistry(), nothing);
}

// Ways in which memory protection is not available.
struct DeviceCredentialsMemoryProtectionFault {
    const char* name;
    bool windowsXP;
    const char* call;
    std::uint32_t error;
};

const DeviceCredentialsMemoryProtectionFault memoryProtectionFaults[] = {
    {"crypt32 missing", false, "LoadLibraryW:crypt32", 126},
    {"CryptProtectMemory missing", false, "GetProcAddress:CryptProtectMemory", 127},
    {"CryptUnprotectMemory missing", false, "GetProcAddress:CryptUnprotectMemory", 127},
    {"CryptProtectMemory failing", false, "CryptProtectMemory", 87},
    {"XP, Advapi32 missing", true, "LoadLibraryW:Advapi32", 126},
    {"XP, RtlEncryptMemory failing", true, "SystemFunction040", 13},
};

void PrintTo(const DeviceCredentialsMemoryProtectionFault& fault, std::ostream* out) { *out << fault.name; }

class DeviceCredentialsFallbackTest
    : public DeviceCredentialsTest
    , public ::testing::WithParamInterface<DeviceCredentialsMemoryProtectionFault> {
protected:
    void SetUp() override
    {
        DeviceCredentialsTest::SetUp();
        if (GetParam().windowsXP)
            WinStandIn::setReportedVersion(5, 1, VER_NT_WORKSTATION);
    }

    static void breakRegistryAndMemoryProtection()
    {
        WinStandIn::failAlways("RegSetValueExW", 5);
        WinStandIn::failAlways(GetParam().call, GetParam().error);
    }
};

TEST_P(DeviceCredentialsFallbackTest, SaveLandsInABackupStoreThatServesLaterReads)
{
    breakRegistryAndMemoryProtection();
    EXPECT_TRUE(DeviceCredentials::saveCredentials("token-backup", "key-backup"));
    EXPECT_EQ(summary(), (Summary{
                             "INFO ",
                             "INFO Saving credentials secure storage",
                             "INFO Saving credentials to backup volatile secure storage",
                         }));
    EXPECT_EQ(records().back().function, "Kelvra::DeviceCredentials::handleSecureStorageWriteFailure");
    EXPECT_TRUE(logs->withEvent("credentialsNotStored").empty());

    logs->clear();
    EXPECT_TRUE(DeviceCredentials::hasCredentials());
    EXPECT_EQ(readCredentials(), (Pair{"token-backup", pemOf({"key-backup"})}));
    EXPECT_EQ(readCredentials(), (Pair{"token-backup", pemOf({"key-backup"})}));
    EXPECT_EQ(summary(), (Summary{
                             "TRACE Found DeviceCredentials in volatile secure storage",
                             "TRACE Found credentials in volatile storage",
                             "TRACE Found credentials in volatile storage",
                         }));

    WinStandIn::clearFaults();
    EXPECT_FALSE(registryHolds("X"));
    EXPECT_FALSE(registryHolds("Y"));
    EXPECT_EQ(inRegistry(), nothing) << "a restart would find nothing";
}

TEST_P(DeviceCredentialsFallbackTest, ARestartAfterABackupSaveFindsNothing)
{
    const int child = runInChild([] {
        breakRegistryAndMemoryProtection();
        if (!DeviceCredentials::saveCredentials("token-backup", "key-backup"))
            return 1;
        QByteArray token;
        QByteArray signingKey;
        DeviceCredentials::getCredentials(token, signingKey);
        return token == "token-backup" && signingKey == QByteArray::fromStdString(pemOf({"key-backup"})) ? 0 : 2;
    });
    ASSERT_EQ(child, 0) << "the earlier run could not save and read back through its backup store";

    EXPECT_FALSE(DeviceCredentials::hasCredentials());
    EXPECT_EQ(readCredentials(), nothing);
    EXPECT_EQ(summary(), (Summary{
                             "INFO No DeviceCredentials Found",
                             "TRACE Could not find credentials in volatile storage, checking persistent storage",
                             "INFO Could not find credentials. qvzLength: 0, signingKeyLength: 0",
                         }));
}

TEST_P(DeviceCredentialsFallbackTest, ClearEmptiesTheBackupStoreAndALaterWorkingSaveReplacesItsPair)
{
    breakRegistryAndMemoryProtection();
    ASSERT_TRUE(DeviceCredentials::saveCredentials("token-1", "key-1"));
    ASSERT_EQ(readCredentials(), (Pair{"token-1", pemOf({"key-1"})}));

    DeviceCredentials::clearCredentials();
    EXPECT_FALSE(DeviceCredentials::hasCredentials());
    EXPECT_EQ(readCredentials(), nothing);

    // Once in place, the backup store is the volatile store: later saves that miss the registry land
    // in it without starting another one.
    ASSERT_TRUE(DeviceCredentials::saveCredentials("token-2", "key-2"));
    ASSERT_TRUE(DeviceCredentials::saveCredentials("token-3", "key-3"));
    EXPECT_EQ(readCredentials(), (Pair{"token-3", pemOf({"key-3"})}));
    const std::vector<std::string> lines = summary();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO Saving credentials to backup volatile secure storage"), 1);

    // With the stores working again, a save reaches the registry and replaces the backup copy.
    WinStandIn::clearFaults();
    ASSERT_TRUE(DeviceCredentials::saveCredentials("token-4", "key-4"));
    logs->clear();
    EXPECT_EQ(readCredentials(), (Pair{"token-4", pemOf({"key-4"})}));
    EXPECT_EQ(summary(), (Summary{"TRACE Found credentials in volatile storage"}));
    EXPECT_EQ(inRegistry(), (Pair{"token-4", pemOf({"key-4"})}));
}

INSTANTIATE_TEST_SUITE_P(MemoryProtection, DeviceCredentialsFallbackTest, ::testing::ValuesIn(memoryProtectionFaults),
    [](const ::testing::TestParamInfo<DeviceCredentialsMemoryProtectionFault>& info) {
        std::string name;
        for (const char c : std::string(info.param.name))
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

// ---- Sign-out

struct SignOutSource {
    const char* name;
    std::function<void()> signOut;
};

const SignOutSource signOutSources[] = {
    {"BrokerTopic", [] { Kelvra::Event::publish(signedOutTopic, Kelvra::Event::Arguments{}); }},
    {"CustomerInfo",
        [] {
            Kelvra::CustomerInfo::setAuthenticationState(Kelvra::CustomerInfo::SignedOut);
            Kelvra::CustomerInfo::commitChanges();
        }},
};

void PrintTo(const SignOutSource& source, std::ostream* out) { *out << source.name; }

class DeviceCredentialsSignOutTest
    : public DeviceCredentialsTest
    , public ::testing::WithParamInterface<SignOutSource> { };

TEST_P(DeviceCredentialsSignOutTest, SignOutClearsBothStoresOnTheIoThread)
{
    ASSERT_EQ(Kelvra::CustomerInfo::authenticationStateEventName(Kelvra::CustomerInfo::SignedOut), signedOutTopic);
    startThreads();
    ASSERT_TRUE(DeviceCredentials::saveCredentials("token-1", "key-1"));
    ASSERT_EQ(readCredentials(), (Pair{"token-1", pemOf({"key-1"})}));

    auto blocker = std::make_unique<IoThreadBlocker>();
    ASSERT_TRUE(blocker->blocked);
    logs->clear();
    GetParam().signOut();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(registryHolds("X")) << "the clear waits for the IO thread";
    EXPECT_TRUE(records().empty());

    blocker->release();
    ASSERT_TRUE(drainIoThread());
    ASSERT_TRUE(deviceCredentialsWaitUntil([] { return !registryHolds("X") && !registryHolds("Y"); }))
        << "sign-out did not clear the registry";
    const std::vector<DeviceCredentialsRecord> cleared = records();
    ASSERT_EQ(cleared.size(), 1u);
    EXPECT_EQ(cleared[0].function, "Kelvra::DeviceCredentials::doClearCredentials");

    EXPECT_FALSE(DeviceCredentials::hasCredentials()) << "the volatile copy must be gone too";
    EXPECT_EQ(readCredentials(), nothing);
}

INSTANTIATE_TEST_SUITE_P(From, DeviceCredentialsSignOutTest, ::testing::ValuesIn(signOutSources),
    [](const ::testing::TestParamInfo<SignOutSource>& info) { return std::string(info.param.name); });

TEST_F(DeviceCredentialsTest, OtherAuthenticationStatesLeaveTheCredentials)
{
    startThreads();
    ASSERT_TRUE(DeviceCredentials::saveCredentials("token-1", "key-1"));
    for (const int state : {Kelvra::CustomerInfo::SignedIn, Kelvra::CustomerInfo::Pending}) {
        Kelvra::Event::publish(Kelvra::CustomerInfo::authenticationStateEventName(state), Kelvra::Event::Arguments{});
        Kelvra::CustomerInfo::setAuthenticationState(state);
        Kelvra::CustomerInfo::commitChanges();
    }
    ASSERT_TRUE(drainIoThread());
    ASSERT_TRUE(drainIoThread());
    EXPECT_TRUE(registryHolds("X"));
    EXPECT_EQ(readCredentials(), (Pair{"token-1", pemOf({"key-1"})}));
}

// ---- Several threads

// Saves, reads, asks and clears from several threads while sign-outs arrive on the IO thread. Every
// read must give a whole pair of one save (or nothing), and every save must be reported stored.
void useFromSeveralThreads()
{
    constexpr int workers = 4;
    constexpr int rounds = 40;
    std::atomic<int> torn{0};
    std::atomic<int> unsaved{0};
    std::atomic<bool> done{false};

    std::thread signOuts([&] {
        while (!done) {
            Kelvra::Event::publish(signedOutTopic, Kelvra::Event::Arguments{});
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    std::vector<std::thread> threads;
    for (int worker = 0; worker < workers; ++worker) {
        threads.emplace_back([&, worker] {
            for (int round = 0; round < rounds; ++round) {
                const std::string suffix = std::to_string(worker) + "-" + std::to_string(round);
                if (!DeviceCredentials::saveCredentials("token-" + suffix, "key-" + suffix))
                    ++unsaved;
                QByteArray token;
                QByteArray signingKey;
                DeviceCredentials::getCredentials(token, signingKey);
                if (token.isEmpty() != signingKey.isEmpty())
                    ++torn;
                else if (!token.isEmpty()
                    && (!token.startsWith("token-")
                        || text(signingKey) != pemOf({"key-" + text(token.mid(6))})))
                    ++torn;
                DeviceCredentials::hasCredentials();
                if (round % 5 == worker)
                    DeviceCredentials::clearCredentials();
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    done = true;
    signOuts.join();
    ASSERT_TRUE(drainIoThread());

    EXPECT_EQ(torn.load(), 0) << "a read gave parts of two different pairs";
    EXPECT_EQ(unsaved.load(), 0);
    ASSERT_TRUE(DeviceCredentials::saveCredentials("token-final", "key-final"));
    EXPECT_EQ(readCredentials(), (Pair{"token-final", pemOf({"key-final"})}));
}

TEST_F(DeviceCredentialsTest, SeveralThreadsAtOnce)
{
    startThreads();
    useFromSeveralThreads();
    EXPECT_EQ(inRegistry(), (Pair{"token-final", pemOf({"key-final"})}));
}

TEST_F(DeviceCredentialsTest, SeveralThreadsAtOnceWhileSavesFallBackToTheBackupStore)
{
    startThreads();
    WinStandIn::failAlways("RegSetValueExW", 5);
    WinStandIn::failAlways("LoadLibraryW:crypt32", 126);
    useFromSeveralThreads();
    WinStandIn::clearFaults();
    EXPECT_EQ(inRegistry(), nothing);
}

} // namespace
