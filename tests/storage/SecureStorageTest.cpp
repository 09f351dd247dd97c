// The key-value layer every secure store shares (entry names, the pair rule of saveCredentials, its
// log records), the wipe functions, the factories, and the behaviour all three stores must show alike,
// including use from several threads at once.
#include "storage/SecureStorage.h"

#include <gtest/gtest.h>

#include <boost/pointer_cast.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "native/Util/Strings.h"
#include "platform/win/WinFaults.h"
#include "storage/EncryptedBufferSecureStorage.h"
#include "storage/ProtectedMemorySecureStorageWin.h"
#include "storage/RegistrySecureStorageWin.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

namespace {

using Foundation::StringImpl;
using Kelvra::KeyValueSecureStorage;
using Kelvra::SecureStorage;

// A record written with a text and no event word.
struct SecureStorageTextRecord {
    std::string level;
    std::string category;
    std::string function;
    std::string text;
};

std::vector<SecureStorageTextRecord> secureStorageTextRecords(const TestSupport::LogRecords& logs, const std::string& category)
{
    static const std::regex shape(
        R"(^\S+\s+\S+ (TRACE|DEBUG|INFO|WARNING|ERROR) in (\S+)(?: line \d+)?(?:, function (\S+))? : (.*)$)");
    std::vector<SecureStorageTextRecord> found;
    for (const TestSupport::LogEntry& entry : logs.entries()) {
        std::smatch match;
        if (std::regex_match(entry.line, match, shape) && match[2] == category)
            found.push_back({match[1], match[2], match[3], match[4]});
    }
    return found;
}

std::vector<std::string> textsOf(const std::vector<SecureStorageTextRecord>& records)
{
    std::vector<std::string> texts;
    for (const SecureStorageTextRecord& record : records)
        texts.push_back(record.level + " " + record.text);
    return texts;
}

// ---- the shared layer over a recording store ------------------------------------------------------

// Keeps entries in a plain map and writes down every primitive call. A name in `failing` makes its
// saves fail, keeping the entry's previous value as every store does.
class RecordingStore : public KeyValueSecureStorage {
public:
    bool saveCredential(const StringImpl& name, const QByteArray& value) override
    {
        calls.push_back("save " + Foundation::toUtf8(name) + "=" + value.toStdString());
        if (failing.count(name))
            return false;
        if (value.isEmpty())
            entries.erase(name);
        else
            entries[name] = QByteArray(value.constData(), value.size());
        return true;
    }
    void getCredential(const StringImpl& name, QByteArray& value) override
    {
        calls.push_back("get " + Foundation::toUtf8(name));
        Kelvra::Util::secureClear(value);
        const auto found = entries.find(name);
        if (found != entries.end())
            value = found->second;
    }
    bool hasCredential(const StringImpl& name) override
    {
        calls.push_back("has " + Foundation::toUtf8(name));
        return entries.count(name) > 0;
    }
    void deleteCredential(const StringImpl& name) override
    {
        calls.push_back("delete " + Foundation::toUtf8(name));
        entries.erase(name);
    }

    std::string entry(const StringImpl& name) const
    {
        const auto found = entries.find(name);
        return found == entries.end() ? "<none>" : found->second.toStdString();
    }

    // The calls that changed something, in order.
    std::vector<std::string> writes() const
    {
        std::vector<std::string> found;
        for (const std::string& call : calls) {
            if (call.rfind("save ", 0) == 0 || call.rfind("delete ", 0) == 0)
                found.push_back(call);
        }
        return found;
    }

    std::map<StringImpl, QByteArray> entries;
    std::set<StringImpl> failing;
    std::vector<std::string> calls;
};

class KeyValueSecureStorageTest : public ::testing::Test {
protected:
    void SetUp() override { logs = TestSupport::captureLogs(); }

    std::shared_ptr<TestSupport::LogRecords> logs;
    RecordingStore store;
};

TEST_F(KeyValueSecureStorageTest, EachOperationWorksOnItsOwnEntry)
{
    QByteArray out;
    QByteArray second;
    struct Case {
        const char* name;
        std::function<void()> run;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"getCredentials", [&] { store.getCredentials(out, second); }, {"get X", "get Y"}},
        {"deleteCredentials", [&] { store.deleteCredentials(); }, {"delete X", "delete Y"}},
        {"saveCookie", [&] { store.saveCookie("c=1"); }, {"save Z=c=1"}},
        {"getCookie", [&] { store.getCookie(out); }, {"get Z"}},
        {"deleteCookie", [&] { store.deleteCookie(); }, {"delete Z"}},
        {"saveDeviceId", [&] { store.saveDeviceId("dev"); }, {"save D=dev"}},
        {"getDeviceId", [&] { store.getDeviceId(out); }, {"get D"}},
        {"deleteDeviceId", [&] { store.deleteDeviceId(); }, {"delete D"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store.calls.clear();
        c.run();
        EXPECT_EQ(store.calls, c.calls);
    }
}

TEST_F(KeyValueSecureStorageTest, SaveCredentialsStoresTheTokenThenTheKey)
{
    EXPECT_TRUE(store.saveCredentials("token-1", "key-1"));
    EXPECT_EQ(store.writes(), (std::vector<std::string>{"save X=token-1", "save Y=key-1"}));
    EXPECT_EQ(store.entry(u"X"), "token-1");
    EXPECT_EQ(store.entry(u"Y"), "key-1");

    QByteArray token = "stale";
    QByteArray key = "stale";
    store.getCredentials(token, key);
    EXPECT_EQ(token, "token-1");
    EXPECT_EQ(key, "key-1");
}

TEST_F(KeyValueSecureStorageTest, SaveResultsOfSingleEntriesPassThrough)
{
    store.failing = {u"Z", u"D"};
    EXPECT_FALSE(store.saveCookie("c"));
    EXPECT_FALSE(store.saveDeviceId("d"));
    store.failing.clear();
    EXPECT_TRUE(store.saveCookie("c"));
    EXPECT_TRUE(store.saveDeviceId("d"));
}

TEST_F(KeyValueSecureStorageTest, FailedTokenSaveLeavesTheSigningKeyAlone)
{
    store.entries = {{u"X", "old-token"}, {u"Y", "old-key"}};
    store.failing = {u"X"};
    EXPECT_FALSE(store.saveCredentials("new-token", "new-key"));
    for (const std::string& call : store.calls)
        EXPECT_EQ(call.find(" Y"), std::string::npos) << call;
    EXPECT_EQ(store.entry(u"X"), "old-token");
    EXPECT_EQ(store.entry(u"Y"), "old-key");
}

TEST_F(KeyValueSecureStorageTest, FailedKeySaveLeavesNoHalfPair)
{
    struct Case {
        const char* name;
        std::map<StringImpl, QByteArray> before;
        QByteArray token;
        std::string tokenAfter;
        std::string keyAfter;
    };
    const Case cases[] = {
        {"previous pair: the previous token goes back", {{u"X", "old-token"}, {u"Y", "old-key"}}, "new-token",
            "old-token", "old-key"},
        {"no previous token: the new token goes", {}, "new-token", "<none>", "<none>"},
        {"only a previous key: the new token goes", {{u"Y", "old-key"}}, "new-token", "<none>", "old-key"},
        {"empty new token over a previous pair", {{u"X", "old-token"}, {u"Y", "old-key"}}, "", "old-token",
            "old-key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store.entries = c.before;
        store.failing = {u"Y"};
        EXPECT_FALSE(store.saveCredentials(c.token, "new-key"));
        EXPECT_EQ(store.entry(u"X"), c.tokenAfter);
        EXPECT_EQ(store.entry(u"Y"), c.keyAfter);
    }
}

TEST_F(KeyValueSecureStorageTest, EmptyTokenDeletesTheTokenAndStillStoresTheKey)
{
    store.entries = {{u"X", "old-token"}};
    EXPECT_TRUE(store.saveCredentials("", "new-key"));
    EXPECT_EQ(store.entry(u"X"), "<none>");
    EXPECT_EQ(store.entry(u"Y"), "new-key");

    logs->clear();
    store.calls.clear();
    EXPECT_FALSE(store.hasCredentials());
    EXPECT_EQ(store.calls, (std::vector<std::string>{"has X"}));
    const auto records = secureStorageTextRecords(*logs, "KeyValueSecureStorage");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, "INFO");
    EXPECT_EQ(records[0].text, "Did not find qvz token in secure storage");
    EXPECT_EQ(records[0].function, "Kelvra::KeyValueSecureStorage::hasCredentials");
}

TEST_F(KeyValueSecureStorageTest, HasCredentialsNeedsBothEntries)
{
    struct Case {
        const char* name;
        std::map<StringImpl, QByteArray> entries;
        bool expected;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {"nothing", {}, false, {"INFO Did not find qvz token in secure storage"}},
        {"only the key", {{u"Y", "k"}}, false, {"INFO Did not find qvz token in secure storage"}},
        {"only the token", {{u"X", "t"}}, false, {"INFO Did not find signing key in secure storage"}},
        {"both", {{u"X", "t"}, {u"Y", "k"}}, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store.entries = c.entries;
        logs->clear();
        EXPECT_EQ(store.hasCredentials(), c.expected);
        EXPECT_EQ(textsOf(secureStorageTextRecords(*logs, "KeyValueSecureStorage")), c.texts);
    }
}

TEST_F(KeyValueSecureStorageTest, SavesAnnounceThemselves)
{
    struct Case {
        const char* text;
        const char* function;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"Saving Credentials", "Kelvra::KeyValueSecureStorage::saveCredentials",
            [&] { store.saveCredentials("t", "k"); }},
        {"Saving Cookie", "Kelvra::KeyValueSecureStorage::saveCookie", [&] { store.saveCookie("c"); }},
        {"Saving Device Id", "Kelvra::KeyValueSecureStorage::saveDeviceId", [&] { store.saveDeviceId("d"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        logs->clear();
        c.run();
        const auto records = secureStorageTextRecords(*logs, "KeyValueSecureStorage");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, "INFO");
        EXPECT_EQ(records[0].text, c.text);
        EXPECT_EQ(records[0].function, c.function);
    }
}

TEST_F(KeyValueSecureStorageTest, ReadsAndDeletesLogNothing)
{
    store.entries = {{u"X", "t"}, {u"Y", "k"}, {u"Z", "c"}, {u"D", "d"}};
    QByteArray a;
    QByteArray b;
    store.getCredentials(a, b);
    store.getCookie(a);
    store.getDeviceId(a);
    EXPECT_TRUE(store.hasCredentials());
    store.deleteCredentials();
    store.deleteCookie();
    store.deleteDeviceId();
    EXPECT_EQ(logs->size(), 0u);
}

// ---- wiping ---------------------------------------------------------------------------------------

TEST(SecureStorageWipeTest, WipingLeavesASharingArrayItsBytes)
{
    using Wipe = void (*)(QByteArray&);
    for (const Wipe wipe : {&Kelvra::Util::secureClear, &Kelvra::Util::secureRelease}) {
        QByteArray secret("signing key bytes");
        const QByteArray sharer = secret;
        ASSERT_TRUE(secret.isSharedWith(sharer));
        wipe(secret);
        EXPECT_TRUE(secret.isEmpty());
        EXPECT_EQ(sharer, QByteArray("signing key bytes"));
    }
}

TEST(SecureStorageWipeTest, WipingNeverWritesIntoBytesTheArrayDoesNotOwn)
{
    // Read-only bytes: writing into them would crash the test.
    static const char text[] = "read-only secret";
    using Wipe = void (*)(QByteArray&);
    for (const Wipe wipe : {&Kelvra::Util::secureClear, &Kelvra::Util::secureRelease}) {
        QByteArray raw = QByteArray::fromRawData(text, sizeof text - 1);
        wipe(raw);
        EXPECT_TRUE(raw.isEmpty());
        EXPECT_STREQ(text, "read-only secret");
    }
}

TEST(SecureStorageWipeTest, WipingEmptyAndOwnArrays)
{
    QByteArray empty;
    Kelvra::Util::secureClear(empty);
    EXPECT_TRUE(empty.isEmpty());
    Kelvra::Util::secureRelease(empty);
    EXPECT_TRUE(empty.isEmpty());

    QByteArray own(4096, 'k');
    Kelvra::Util::secureClear(own);
    EXPECT_TRUE(own.isEmpty());
    own = QByteArray(4096, 'k');
    Kelvra::Util::secureRelease(own);
    EXPECT_TRUE(own.isEmpty());
    EXPECT_EQ(own.capacity(), 0) << "released arrays keep no storage";

    // A wiped array is usable again.
    own.append("next");
    EXPECT_EQ(own, QByteArray("next"));
}

// ---- factories ------------------------------------------------------------------------------------

class SecureStorageFactoryTest : public TestSupport::TempHomeTest {
};

TEST_F(SecureStorageFactoryTest, EachFactoryMakesItsStore)
{
    EXPECT_TRUE(boost::dynamic_pointer_cast<Kelvra::RegistrySecureStorageWin>(Kelvra::makePersistentSecureStorage()));
    EXPECT_TRUE(
        boost::dynamic_pointer_cast<Kelvra::ProtectedMemorySecureStorageWin>(Kelvra::makeVolatileSecureStorage()));
    EXPECT_TRUE(boost::dynamic_pointer_cast<Kelvra::EncryptedBufferSecureStorage>(
        Kelvra::makeBackupVolatileSecureStorage()));
}

TEST_F(SecureStorageFactoryTest, VolatileStoresAreIndependent)
{
    using Factory = boost::shared_ptr<SecureStorage> (*)();
    for (const Factory make : {&Kelvra::makeVolatileSecureStorage, &Kelvra::makeBackupVolatileSecureStorage}) {
        const auto first = make();
        const auto second = make();
        ASSERT_NE(first, second);
        ASSERT_TRUE(first->saveCookie("only in the first"));
        QByteArray cookie = "stale";
        second->getCookie(cookie);
        EXPECT_TRUE(cookie.isEmpty());
        first->getCookie(cookie);
        EXPECT_EQ(cookie, "only in the first");
    }
}

TEST_F(SecureStorageFactoryTest, PersistentStoresShareTheProfile)
{
    const auto first = Kelvra::makePersistentSecureStorage();
    const auto second = Kelvra::makePersistentSecureStorage();
    ASSERT_NE(first, second);
    ASSERT_TRUE(first->saveCookie("kept in the registry"));
    QByteArray cookie;
    second->getCookie(cookie);
    EXPECT_EQ(cookie, "kept in the registry");
}

// ---- behaviour common to the three stores ---------------------------------------------------------

struct PersistentStore {
    static boost::shared_ptr<SecureStorage> make() { return Kelvra::makePersistentSecureStorage(); }
    static constexpr int threadRounds = 30;
};
struct VolatileStore {
    static boost::shared_ptr<SecureStorage> make() { return Kelvra::makeVolatileSecureStorage(); }
    static constexpr int threadRounds = 300;
};
struct BackupStore {
    static boost::shared_ptr<SecureStorage> make() { return Kelvra::makeBackupVolatileSecureStorage(); }
    static constexpr int threadRounds = 300;
};

template <typename Kind> class SecureStorageContractTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        logs = TestSupport::captureLogs();
        storage = Kind::make();
        store = boost::dynamic_pointer_cast<KeyValueSecureStorage>(storage);
        ASSERT_TRUE(store);
    }
    void TearDown() override { WinStandIn::clearFaults(); }

    QByteArray read(const StringImpl& name)
    {
        QByteArray out = "stale";
        store->getCredential(name, out);
        return out;
    }

    std::shared_ptr<TestSupport::LogRecords> logs;
    boost::shared_ptr<SecureStorage> storage;
    boost::shared_ptr<KeyValueSecureStorage> store;
};

using StoreKinds = ::testing::Types<PersistentStore, VolatileStore, BackupStore>;

class StoreKindNames {
public:
    template <typename T> static std::string GetName(int)
    {
        if (std::is_same<T, PersistentStore>::value)
            return "Persistent";
        if (std::is_same<T, VolatileStore>::value)
            return "Volatile";
        return "Backup";
    }
};

TYPED_TEST_SUITE(SecureStorageContractTest, StoreKinds, StoreKindNames);

QByteArray secureStoragePatterned(int size)
{
    QByteArray bytes(size, '\0');
    for (int index = 0; index < size; ++index)
        bytes[index] = static_cast<char>((index * 37 + 11) % 256);
    return bytes;
}

TYPED_TEST(SecureStorageContractTest, EachSlotKeepsItsOwnValue)
{
    ASSERT_TRUE(this->storage->saveCredentials("token", "-----BEGIN PRIVATE KEY-----"));
    ASSERT_TRUE(this->storage->saveCookie("session=abc; Path=/"));
    ASSERT_TRUE(this->storage->saveDeviceId("device-42"));

    QByteArray token;
    QByteArray key;
    QByteArray cookie;
    QByteArray deviceId;
    this->storage->getCredentials(token, key);
    this->storage->getCookie(cookie);
    this->storage->getDeviceId(deviceId);
    EXPECT_EQ(token, "token");
    EXPECT_EQ(key, "-----BEGIN PRIVATE KEY-----");
    EXPECT_EQ(cookie, "session=abc; Path=/");
    EXPECT_EQ(deviceId, "device-42");
    EXPECT_TRUE(this->storage->hasCredentials());

    this->storage->deleteCookie();
    this->storage->getCookie(cookie);
    EXPECT_TRUE(cookie.isEmpty());
    this->storage->getCredentials(token, key);
    EXPECT_EQ(token, "token");
    this->storage->getDeviceId(deviceId);
    EXPECT_EQ(deviceId, "device-42");

    this->storage->deleteDeviceId();
    this->storage->getDeviceId(deviceId);
    EXPECT_TRUE(deviceId.isEmpty());

    this->storage->deleteCredentials();
    this->storage->getCredentials(token, key);
    EXPECT_TRUE(token.isEmpty());
    EXPECT_TRUE(key.isEmpty());
    EXPECT_FALSE(this->storage->hasCredentials());
}

TYPED_TEST(SecureStorageContractTest, OperationsUseTheFixedEntryNames)
{
    ASSERT_TRUE(this->storage->saveCredentials("t", "k"));
    ASSERT_TRUE(this->storage->saveCookie("c"));
    ASSERT_TRUE(this->storage->saveDeviceId("d"));
    const std::pair<StringImpl, QByteArray> expected[] = {{u"X", "t"}, {u"Y", "k"}, {u"Z", "c"}, {u"D", "d"}};
    for (const auto& [name, value] : expected) {
        SCOPED_TRACE(Foundation::toUtf8(name));
        EXPECT_TRUE(this->store->hasCredential(name));
        EXPECT_EQ(this->read(name), value);
    }
}

TYPED_TEST(SecureStorageContractTest, ValuesComeBackExactlyWhateverTheirSize)
{
    for (const int size : {1, 2, 5, 7, 8, 15, 16, 17, 20, 31, 32, 33, 100, 1000, 65536}) {
        SCOPED_TRACE(size);
        const QByteArray value = secureStoragePatterned(size);
        ASSERT_TRUE(this->store->saveCredential(u"Z", value));
        EXPECT_EQ(this->read(u"Z"), value);
    }
    const QByteArray zeros(24, '\0');
    ASSERT_TRUE(this->store->saveCredential(u"D", zeros));
    EXPECT_EQ(this->read(u"D"), zeros);
}

TYPED_TEST(SecureStorageContractTest, ALaterSaveReplacesTheValue)
{
    ASSERT_TRUE(this->store->saveCredential(u"X", secureStoragePatterned(40)));
    ASSERT_TRUE(this->store->saveCredential(u"X", "short"));
    EXPECT_EQ(this->read(u"X"), "short");
    ASSERT_TRUE(this->store->saveCredential(u"X", secureStoragePatterned(70)));
    EXPECT_EQ(this->read(u"X"), secureStoragePatterned(70));
}

TYPED_TEST(SecureStorageContractTest, SavingAnEmptyValueDeletesTheEntry)
{
    ASSERT_TRUE(this->storage->saveCredentials("t", "k"));
    ASSERT_TRUE(this->storage->saveCookie("c"));
    ASSERT_TRUE(this->storage->saveDeviceId("d"));

    EXPECT_TRUE(this->storage->saveCookie(""));
    EXPECT_FALSE(this->store->hasCredential(u"Z"));
    EXPECT_TRUE(this->read(u"Z").isEmpty());

    EXPECT_TRUE(this->storage->saveDeviceId(QByteArray()));
    EXPECT_FALSE(this->store->hasCredential(u"D"));

    EXPECT_TRUE(this->store->saveCredential(u"Y", ""));
    EXPECT_FALSE(this->store->hasCredential(u"Y"));
    EXPECT_TRUE(this->store->hasCredential(u"X")) << "only the named entry goes";

    // Deleting what is not there is harmless.
    EXPECT_TRUE(this->store->saveCredential(u"Y", ""));
    this->store->deleteCredential(u"Y");
    this->storage->deleteCookie();
}

TYPED_TEST(SecureStorageContractTest, EmptyTokenDeletesTheTokenAndStoresTheKey)
{
    ASSERT_TRUE(this->storage->saveCredentials("old-token", "old-key"));
    EXPECT_TRUE(this->storage->saveCredentials("", "new-key"));
    EXPECT_FALSE(this->store->hasCredential(u"X"));
    EXPECT_EQ(this->read(u"Y"), "new-key");

    this->logs->clear();
    EXPECT_FALSE(this->storage->hasCredentials());
    const auto records = secureStorageTextRecords(*this->logs, "KeyValueSecureStorage");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "Did not find qvz token in secure storage");
}

TYPED_TEST(SecureStorageContractTest, TokenWithoutKeyIsNoPair)
{
    ASSERT_TRUE(this->store->saveCredential(u"X", "lonely token"));
    this->logs->clear();
    EXPECT_FALSE(this->storage->hasCredentials());
    EXPECT_EQ(textsOf(secureStorageTextRecords(*this->logs, "KeyValueSecureStorage")),
        (std::vector<std::string>{"INFO Did not find signing key in secure storage"}));
}

TYPED_TEST(SecureStorageContractTest, ReadingAnEmptyStoreWipesTheBuffers)
{
    QByteArray token = "previous token";
    QByteArray key = "previous key";
    const QByteArray tokenSharer = token;
    const QByteArray keySharer = key;
    this->storage->getCredentials(token, key);
    EXPECT_TRUE(token.isEmpty());
    EXPECT_TRUE(key.isEmpty());
    EXPECT_EQ(tokenSharer, "previous token");
    EXPECT_EQ(keySharer, "previous key");

    QByteArray cookie = "previous cookie";
    this->storage->getCookie(cookie);
    EXPECT_TRUE(cookie.isEmpty());
    QByteArray deviceId = "previous id";
    this->storage->getDeviceId(deviceId);
    EXPECT_TRUE(deviceId.isEmpty());
    EXPECT_FALSE(this->storage->hasCredentials());
}

TYPED_TEST(SecureStorageContractTest, AMissingEntryOfAFilledStoreReadsEmpty)
{
    ASSERT_TRUE(this->storage->saveCookie("c"));
    EXPECT_FALSE(this->store->hasCredential(u"X"));
    EXPECT_TRUE(this->read(u"X").isEmpty());
}

TYPED_TEST(SecureStorageContractTest, TheCallersBufferIsNeitherChangedNorKept)
{
    QByteArray value = "caller's secret";
    const QByteArray sharer = value;
    ASSERT_TRUE(this->store->saveCredential(u"Z", value));
    EXPECT_EQ(value, "caller's secret");
    EXPECT_EQ(sharer, "caller's secret");

    // Changing the caller's buffer afterwards does not change what was stored.
    value[0] = 'X';
    EXPECT_EQ(this->read(u"Z"), "caller's secret");
}

TYPED_TEST(SecureStorageContractTest, SeveralThreadsShareOneStore)
{
    constexpr int threadCount = 6;
    const int rounds = TypeParam::threadRounds;
    std::atomic<int> failedSaves{0};
    std::atomic<int> tornPairs{0};
    std::atomic<int> foreignCookies{0};
    std::vector<std::thread> threads;
    for (int thread = 0; thread < threadCount; ++thread) {
        threads.emplace_back([&, thread] {
            for (int round = 0; round < rounds; ++round) {
                const QByteArray tag = QByteArray::number(thread) + "-" + QByteArray::number(round);
                if (!this->storage->saveCredentials("token-" + tag, "key-" + tag + "|" + QByteArray(round % 40, 'k')))
                    ++failedSaves;
                if (!this->storage->saveCookie("cookie-" + tag))
                    ++failedSaves;
                QByteArray token;
                QByteArray key;
                this->storage->getCredentials(token, key);
                // A pair is read whole: its token and key come from the same save.
                if (!token.startsWith("token-") || !key.startsWith("key-" + token.mid(6) + "|"))
                    ++tornPairs;
                QByteArray cookie;
                this->storage->getCookie(cookie);
                if (!cookie.startsWith("cookie-"))
                    ++foreignCookies;
                if (!this->storage->hasCredentials())
                    ++tornPairs;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failedSaves.load(), 0);
    EXPECT_EQ(tornPairs.load(), 0);
    EXPECT_EQ(foreignCookies.load(), 0);

    QByteArray token;
    QByteArray key;
    this->storage->getCredentials(token, key);
    EXPECT_TRUE(token.startsWith("token-"));
    EXPECT_TRUE(key.startsWith("key-" + token.mid(6) + "|"));
}

} // namespace
