// The persistent secure store: entries as sealed binary values under the program's registry key,
// readable again by a later object of the same profile, never by another user's key or another
// entropy; failures keep the previous value and are logged with their codes.
#include "storage/RegistrySecureStorageWin.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "native/Util/KelvraSettings.h"
#include "native/Util/Logging.h"
#include "native/Util/WindowsRegistry.h"
#include "platform/win/WinCrypt.h"
#include "platform/win/WinFaults.h"
#include "platform/win/WinRegistry.h"
#include "platform/win/WinUser.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

namespace {

using Foundation::StringImpl;
using Kelvra::RegistrySecureStorageWin;
namespace Registry = Kelvra::WindowsRegistry;

// Log category under which the store writes; `hasText` and the event checks below filter records
// by it.
const char* const category = "RegistrySecureStorageWin";

// One text-form log line split into the parts the tests compare: the level word, the qualified
// function name (empty when the line has none) and the message text.
struct RegistryTextRecord {
    std::string level;
    std::string function;
    std::string text;
};

// Matches every captured line against the text shape and keeps those whose category, the word
// after "in", equals `wanted`. Lines of any other shape, such as structured event records, are
// skipped.
std::vector<RegistryTextRecord> registryTextRecords(const TestSupport::LogRecords& logs, const std::string& wanted)
{
    static const std::regex shape(
        R"(^\S+\s+\S+ (TRACE|DEBUG|INFO|WARNING|ERROR) in (\S+)(?: line \d+)?(?:, function (\S+))? : (.*)$)");
    std::vector<RegistryTextRecord> found;
    for (const TestSupport::LogEntry& entry : logs.entries()) {
        std::smatch match;
        if (std::regex_match(entry.line, match, shape) && match[2] == wanted)
            found.push_back({match[1], match[3], match[4]});
    }
    return found;
}

// True only for an exact whole-message match in this store's category; a message that merely
// contains `text` does not count.
bool hasText(const TestSupport::LogRecords& logs, const std::string& text)
{
    for (const RegistryTextRecord& record : registryTextRecords(logs, category)) {
        if (record.text == text)
            return true;
    }
    return false;
}

// Collects error records in either form: structured entries with level 'E', or text lines whose
// level word is ERROR. Tests expect this list to be empty to show that no failure was logged.
std::vector<TestSupport::LogEntry> errorsOf(const TestSupport::LogRecords& logs)
{
    std::vector<TestSupport::LogEntry> found;
    for (const TestSupport::LogEntry& entry : logs.entries()) {
        if (entry.level == 'E' || entry.line.find(" ERROR in ") != std::string::npos)
            found.push_back(entry);
    }
    return found;
}

// Returns the last `count` characters of `line`, or the whole line when it is shorter. Example:
// `count` 26 on a 40-character line keeps characters 14 to 39.
std::string endOf(const std::string& line, std::size_t count)
{
    return line.size() <= count ? line : line.substr(line.size() - count);
}

// The raw registry value as the platform keeps it.
struct RawValue {
    // Stays at -1 until a registry call sets it, so a value never queried cannot be mistaken for
    // `ERROR_SUCCESS`.
    LONG status = -1;
    DWORD type = 0;
    QByteArray data;
};

// Reads the named value straight from the program key under `HKEY_CURRENT_USER`, bypassing the
// store, so tests see the raw type and bytes it wrote. On a failed open or query, `status` keeps
// the platform code, for example `ERROR_FILE_NOT_FOUND` for a deleted value, and `data` stays
// empty.
RawValue rawValue(const char16_t* name)
{
    RawValue value;
    HKEY key = nullptr;
    value.status = RegOpenKeyExW(
        HKEY_CURRENT_USER, Registry::programKey.toStdU16String().c_str(), 0, KEY_QUERY_VALUE, &key);
    if (value.status != ERROR_SUCCESS)
        return value;
    // The first query passes no buffer and only learns the size. The second fills a buffer of that
    // size, and `size` is updated to the bytes actually written.
    DWORD size = 0;
    value.status = RegQueryValueExW(key, name, nullptr, &value.type, nullptr, &size);
    if (value.status == ERROR_SUCCESS) {
        std::vector<BYTE> bytes(size);
        value.status = RegQueryValueExW(key, name, nullptr, &value.type, bytes.data(), &size);
        value.data = QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(size));
    }
    // The key is closed only on the path where the open succeeded; the early return above holds no
    // handle.
    RegCloseKey(key);
    return value;
}

// Opens a sealed value with the given entropy; false when the platform refuses.
bool openSealed(const QByteArray& sealed, const QByteArray* entropy, QByteArray& plain)
{
    // Each `DATA_BLOB` points into the `QByteArray` storage without copying. The `const_cast` is
    // needed because the structure's pointer is non-const, and `sealed` must outlive the call.
    DATA_BLOB in;
    in.cbData = static_cast<DWORD>(sealed.size());
    in.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(sealed.constData()));
    // `extra` is filled only when `entropy` is given; otherwise a null entropy pointer is passed,
    // which lets a test show that the entropy is bound into the value.
    DATA_BLOB extra;
    if (entropy) {
        extra.cbData = static_cast<DWORD>(entropy->size());
        extra.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(entropy->constData()));
    }
    DATA_BLOB out;
    // `CRYPTPROTECT_UI_FORBIDDEN` makes the call fail rather than prompt the user.
    if (!CryptUnprotectData(&in, nullptr, entropy ? &extra : nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
            &out))
        return false;
    // The output buffer is allocated by the platform, so it is copied into `plain` first and then
    // released with `LocalFree`.
    plain = QByteArray(reinterpret_cast<const char*>(out.pbData), static_cast<int>(out.cbData));
    LocalFree(out.pbData);
    return true;
}

// Writes the entropy setting and syncs at once, so a store built afterwards, or a later
// `storageEntropy` call, sees the new value.
void setEntropySetting(const QString& hex)
{
    Kelvra::KelvraSettings settings;
    settings.setValue(QStringLiteral("SecureStorage/entropy"), hex);
    settings.sync();
}

// Each test runs in a temporary home from `TempHomeTest`, so settings and the key file start
// fresh, and logs are captured from trace level up.
class RegistrySecureStorageWinTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        // Capture starts before any store is built, so records written by constructors are kept;
        // tests call `logs->clear()` to look only at what follows.
        logs = TestSupport::captureLogs();
        Kelvra::Logging::instance().setMinLogLevel("trace");
    }
    // Removes injected platform failures so that a `failAlways` set in one test cannot leak into
    // the next.
    void TearDown() override { WinStandIn::clearFaults(); }

    // The buffer starts as "stale" so a test can tell that `getCredential` overwrote it: an empty
    // result means the store cleared it, not that it was left untouched.
    static QByteArray read(RegistrySecureStorageWin& store, const StringImpl& name)
    {
        QByteArray out = "stale";
        store.getCredential(name, out);
        return out;
    }

    // Location of `protect.key` inside the temporary config home;
    // `AnotherUsersKeyCannotReadTheValues` overwrites this file.
    std::string keyPath() const { return tempHome.configHome() + "/Orvane/protect.key"; }

    std::shared_ptr<TestSupport::LogRecords> logs;
    // Five bytes including an embedded zero and a 0xff byte, built with an explicit size so the
    // zero does not end the data. It checks that binary values survive and that the logged size is
    // 5.
    const QByteArray fiveBytes = QByteArray("t\0k\xffn", 5);
};

TEST_F(RegistrySecureStorageWinTest, ASavedValueIsReadBackFromTheObjectsOwnCopy)
{
    RegistrySecureStorageWin store;
    ASSERT_TRUE(store.saveCredential(u"X", fiveBytes));

    // The registry cannot be read at all now, and its value is no longer the saved one.
    ASSERT_TRUE(Registry::writeRegistryValue(Registry::programKey, "X", "replaced behind the store's back"));
    // `failAlways` makes every later open and query fail, so a matching read can only come from
    // the object's own cache.
    WinStandIn::failAlways("RegOpenKeyExW", ERROR_ACCESS_DENIED);
    WinStandIn::failAlways("RegQueryValueExW", ERROR_ACCESS_DENIED);
    logs->clear();

    EXPECT_EQ(read(store, u"X"), fiveBytes);
    EXPECT_TRUE(store.hasCredential(u"X"));
    // This trace text is written only on a cache miss, so its absence shows the registry was not
    // consulted.
    EXPECT_FALSE(hasText(*logs, "No cached protected data found, reading from registry"));
    EXPECT_TRUE(errorsOf(*logs).empty());
}

TEST_F(RegistrySecureStorageWinTest, ALaterObjectReadsTheValueFromTheRegistry)
{
    {
        // The inner scope destroys the first object and its cache, so the later object must read
        // the registry.
        RegistrySecureStorageWin first;
        ASSERT_TRUE(first.saveCredential(u"X", fiveBytes));
    }
    logs->clear();
    RegistrySecureStorageWin later;
    EXPECT_EQ(read(later, u"X"), fiveBytes);
    const auto records = registryTextRecords(*logs, category);
    bool found = false;
    for (const RegistryTextRecord& record : records) {
        if (record.text == "No cached protected data found, reading from registry") {
            found = true;
            // The text form gives the fully qualified name with '::', unlike the structured
            // records' '>'-separated names checked further down.
            EXPECT_EQ(record.level, "TRACE");
            EXPECT_EQ(record.function, "Kelvra::RegistrySecureStorageWin::getCredential");
        }
    }
    EXPECT_TRUE(found);
    EXPECT_TRUE(errorsOf(*logs).empty());
}

TEST_F(RegistrySecureStorageWinTest, TheRegistryHoldsASealedBinaryValue)
{
    RegistrySecureStorageWin store;
    const QByteArray plain = "plain device token";
    ASSERT_TRUE(store.saveCredential(u"X", plain));

    const RawValue value = rawValue(u"X");
    ASSERT_EQ(value.status, static_cast<LONG>(ERROR_SUCCESS));
    EXPECT_EQ(value.type, REG_BINARY);
    // The stored bytes differ from the plain value and do not contain its text, so nothing is
    // written in the clear.
    EXPECT_NE(value.data, plain);
    EXPECT_FALSE(value.data.contains("device token"));

    // It is exactly what the platform's data protection made of the value under the store's entropy.
    const QByteArray entropy = RegistrySecureStorageWin::storageEntropy();
    QByteArray opened;
    // Opening with the store's own entropy must give back exactly the plain bytes.
    ASSERT_TRUE(openSealed(value.data, &entropy, opened));
    EXPECT_EQ(opened, plain);
    EXPECT_FALSE(openSealed(value.data, nullptr, opened)) << "the entropy is bound into the value";
}

TEST_F(RegistrySecureStorageWinTest, SavingAnEmptyValueDeletesTheRegistryValue)
{
    RegistrySecureStorageWin store;
    ASSERT_TRUE(store.saveCredential(u"Z", "cookie"));
    ASSERT_TRUE(Registry::hasRegistryValue(Registry::programKey, "Z"));

    // Saving an empty value acts as a delete: `saveCredential` still returns true, and the
    // registry value, the cache entry and any later object all show the name gone.
    EXPECT_TRUE(store.saveCredential(u"Z", ""));
    EXPECT_FALSE(Registry::hasRegistryValue(Registry::programKey, "Z"));
    EXPECT_FALSE(store.hasCredential(u"Z"));
    EXPECT_TRUE(read(store, u"Z").isEmpty());
    // A fresh object rules out an answer coming from a stale cache entry.
    RegistrySecureStorageWin later;
    EXPECT_FALSE(later.hasCredential(u"Z"));
}

TEST_F(RegistrySecureStorageWinTest, DeletingRemovesTheValueFromObjectAndRegistry)
{
    RegistrySecureStorageWin store;
    ASSERT_TRUE(store.saveCredential(u"D", "device id"));
    store.deleteCredential(u"D");
    EXPECT_FALSE(store.hasCredential(u"D"));
    EXPECT_TRUE(read(store, u"D").isEmpty());
    // The value is gone from the registry itself, not only from the object's cache.
    EXPECT_EQ(rawValue(u"D").status, static_cast<LONG>(ERROR_FILE_NOT_FOUND));

    // Deleting again, or in a profile without the key, reports nothing back and does not throw.
    store.deleteCredential(u"D");
    store.deleteCredential(u"never saved");
}

TEST_F(RegistrySecureStorageWinTest, ArbitraryBytesInTheRegistryAreHeldButUnreadable)
{
    // Written through the registry helper rather than the store, so the value exists but was never
    // sealed.
    ASSERT_TRUE(Registry::writeRegistryValue(Registry::programKey, "Y", "arbitrary bytes, not sealed"));
    RegistrySecureStorageWin store;
    logs->clear();

    // For names not in the cache, `hasCredential` answers from the registry and logs that it did,
    // without trying to open the value.
    EXPECT_TRUE(store.hasCredential(u"Y"));
    EXPECT_TRUE(hasText(*logs, "Credentials found in registry but they are not cached"));

    logs->clear();
    EXPECT_TRUE(read(store, u"Y").isEmpty());
    // Opening unsealed bytes fails in two logged steps: the platform failure in
    // `decryptProtectedData` with its code, then `getCredential`'s own record naming the key.
    const auto unprotect = logs->withEvent("CryptUnprotectDataFailure");
    ASSERT_EQ(unprotect.size(), 1u);
    EXPECT_EQ(unprotect[0].level, 'E');
    EXPECT_EQ(unprotect[0].category, category);
    EXPECT_EQ(unprotect[0].field("code"), std::to_string(ERROR_INVALID_DATA));
    // Structured records write scope separators as '>' rather than '::'.
    EXPECT_EQ(unprotect[0].field("function"), "`anonymous-namespace'>decryptProtectedData");
    const auto failed = logs->withEvent("failedToDecryptProtectedCred");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, 'E');
    EXPECT_EQ(failed[0].category, category);
    EXPECT_EQ(failed[0].field("function"), "Kelvra>RegistrySecureStorageWin>getCredential");
    // The last 26 characters are the comment field with the key name; the exact spacing is part of
    // the checked format.
    EXPECT_EQ(endOf(failed[0].line, 26), "Comment In Log:     KEY: Y");
    // `events` lists, in order, the event names logged in the category; exactly these two means no
    // other record was added.
    EXPECT_EQ(logs->events(category),
        (std::vector<std::string>{"CryptUnprotectDataFailure", "failedToDecryptProtectedCred"}));

    // The value stays where it was.
    EXPECT_EQ(Registry::readRegistryValue(Registry::programKey, "Y"), QByteArray("arbitrary bytes, not sealed"));
    // A failed read neither removes nor forgets the value, so `hasCredential` stays true.
    EXPECT_TRUE(store.hasCredential(u"Y"));
}

TEST_F(RegistrySecureStorageWinTest, HasCredentialLooksIntoTheRegistryOnlyForValuesNotSavedHere)
{
    RegistrySecureStorageWin store;
    // A fresh profile has no value, so the registry lookup answers false.
    EXPECT_FALSE(store.hasCredential(u"X"));
    ASSERT_TRUE(store.saveCredential(u"X", "token"));
    logs->clear();
    EXPECT_TRUE(store.hasCredential(u"X"));
    // After a save the name is in the cache, so no registry-lookup message is written.
    EXPECT_FALSE(hasText(*logs, "Credentials found in registry but they are not cached"));

    RegistrySecureStorageWin later;
    logs->clear();
    EXPECT_TRUE(later.hasCredential(u"X"));
    EXPECT_TRUE(hasText(*logs, "Credentials found in registry but they are not cached"));
    EXPECT_FALSE(later.hasCredential(u"Y"));
}

TEST_F(RegistrySecureStorageWinTest, AnotherUsersKeyCannotReadTheValues)
{
    {
        RegistrySecureStorageWin store;
        ASSERT_TRUE(store.saveCredential(u"X", "token"));
    }
    // Builds 32 bytes and replaces the key file's contents with them, so the next object opens X
    // with a different key.
    std::string otherKey(32, '\0');
    for (int index = 0; index < 32; ++index)
        otherKey[index] = static_cast<char>(index * 7 + 3);
    // `trunc` discards the old contents; the temporary stream is flushed and closed at the end of
    // the statement.
    std::ofstream(keyPath(), std::ios::binary | std::ios::trunc) << otherKey;

    RegistrySecureStorageWin store;
    logs->clear();
    // The read fails with `ERROR_INVALID_DATA` and returns empty, while the registry value is left
    // in place.
    EXPECT_TRUE(read(store, u"X").isEmpty());
    const auto unprotect = logs->withEvent("CryptUnprotectDataFailure");
    ASSERT_EQ(unprotect.size(), 1u);
    EXPECT_EQ(unprotect[0].field("code"), std::to_string(ERROR_INVALID_DATA));
    EXPECT_EQ(logs->withEvent("failedToDecryptProtectedCred").size(), 1u);
    EXPECT_TRUE(store.hasCredential(u"X")) << "the unreadable value is still held";
}

TEST_F(RegistrySecureStorageWinTest, SaveLogsTheNameAndSize)
{
    RegistrySecureStorageWin store;
    ASSERT_TRUE(store.saveCredential(u"X", fiveBytes));
    bool found = false;
    for (const RegistryTextRecord& record : registryTextRecords(*logs, category)) {
        // The message gives the name, then the byte count of the plain value; `fiveBytes` gives 5
        // despite its zero byte.
        if (record.text == "Saving data for Key: X with size: 5") {
            found = true;
            EXPECT_EQ(record.level, "TRACE");
            EXPECT_EQ(record.function, "Kelvra::RegistrySecureStorageWin::saveCredential");
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(RegistrySecureStorageWinTest, AFirstSaveInAFreshProfileLogsNoFailure)
{
    // A first save must create the program key without logging any failure; each error record
    // found is reported with its full line.
    RegistrySecureStorageWin store;
    ASSERT_TRUE(store.saveCredential(u"X", "token"));
    ASSERT_TRUE(store.saveCredential(u"Y", "key"));
    for (const TestSupport::LogEntry& entry : errorsOf(*logs))
        ADD_FAILURE() << entry.line;
}

// ---- failures keep the previous value -------------------------------------------------------------

TEST_F(RegistrySecureStorageWinTest, FailedProtectionKeepsThePreviousValue)
{
    RegistrySecureStorageWin store;
    ASSERT_TRUE(store.saveCredential(u"X", "old token"));
    logs->clear();

    // `failNext` fails only the next `CryptProtectData` call with that code, so only the new save
    // is affected.
    WinStandIn::failNext("CryptProtectData", ERROR_ACCESS_DENIED);
    EXPECT_FALSE(store.saveCredential(u"X", "new token"));
    const auto records = logs->withEvent("CryptProtectDataFailed");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 'E');
    EXPECT_EQ(records[0].category, category);
    EXPECT_EQ(records[0].field("code"), std::to_string(ERROR_ACCESS_DENIED));
    EXPECT_EQ(records[0].field("function"), "Kelvra>RegistrySecureStorageWin>saveCredential");
    // Exactly two fields are logged: code and function.
    EXPECT_EQ(records[0].fields.size(), 2u);
    // A failure at sealing stops before any registry write.
    EXPECT_TRUE(logs->withEvent("RegistryWriteFailed").empty());

    // Both the cache and the registry still hold the old value; the later object proves the
    // registry side.
    EXPECT_EQ(read(store, u"X"), "old token");
    RegistrySecureStorageWin later;
    EXPECT_EQ(read(later, u"X"), "old token");
}

TEST_F(RegistrySecureStorageWinTest, FailedRegistryWriteKeepsThePreviousValue)
{
    RegistrySecureStorageWin store;
    ASSERT_TRUE(store.saveCredential(u"Y", "old key"));
    logs->clear();

    // Sealing succeeds here, and the fault hits only the registry write that follows.
    WinStandIn::failNext("RegSetValueExW", ERROR_ACCESS_DENIED);
    EXPECT_FALSE(store.saveCredential(u"Y", "new key"));
    const auto records = logs->withEvent("RegistryWriteFailed");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 'E');
    EXPECT_EQ(records[0].category, category);
    EXPECT_EQ(records[0].field("function"), "Kelvra>RegistrySecureStorageWin>saveCredential");
    // Only the function field is logged: unlike the sealing failure, no code is recorded.
    EXPECT_EQ(records[0].fields.size(), 1u);
    EXPECT_TRUE(logs->withEvent("CryptProtectDataFailed").empty());

    EXPECT_EQ(read(store, u"Y"), "old key");
    RegistrySecureStorageWin later;
    EXPECT_EQ(read(later, u"Y"), "old key");
}

TEST_F(RegistrySecureStorageWinTest, AFailedFirstSaveLeavesNothingBehind)
{
    // Each fault hits a different step of a first save: sealing, writing the value, or creating
    // the key. Every case must leave no cache entry and no registry value.
    const char* const faults[] = {"CryptProtectData", "RegSetValueExW", "RegCreateKeyExW"};
    for (const char* fault : faults) {
        SCOPED_TRACE(fault);
        // A new store each round keeps any cache entry from carrying over between cases.
        RegistrySecureStorageWin store;
        WinStandIn::failNext(fault, ERROR_ACCESS_DENIED);
        EXPECT_FALSE(store.saveCredential(u"Z", "cookie"));
        EXPECT_FALSE(store.hasCredential(u"Z"));
        EXPECT_TRUE(read(store, u"Z").isEmpty());
        EXPECT_FALSE(Registry::hasRegistryValue(Registry::programKey, "Z"));
    }
}

TEST_F(RegistrySecureStorageWinTest, FailedUnprotectionReadsEmptyAndKeepsTheValue)
{
    RegistrySecureStorageWin store;
    ASSERT_TRUE(store.saveCredential(u"X", "token"));
    logs->clear();

    WinStandIn::failNext("CryptUnprotectData", ERROR_INVALID_DATA);
    EXPECT_TRUE(read(store, u"X").isEmpty());
    const auto unprotect = logs->withEvent("CryptUnprotectDataFailure");
    ASSERT_EQ(unprotect.size(), 1u);
    EXPECT_EQ(unprotect[0].field("code"), std::to_string(ERROR_INVALID_DATA));
    EXPECT_EQ(unprotect[0].field("function"), "`anonymous-namespace'>decryptProtectedData");
    const auto failed = logs->withEvent("failedToDecryptProtectedCred");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(endOf(failed[0].line, 26), "Comment In Log:     KEY: X");

    // `failNext` affected only the earlier call, so this read opens the unchanged value again.
    EXPECT_EQ(read(store, u"X"), "token") << "the value itself is unharmed";
}

// A store whose signing-key writes fail, to reach the pair rule through the real registry.
class KeyWriteFailingStore : public RegistrySecureStorageWin {
public:
    // The injected fault covers only the next registry write, which is the write of Y inside the
    // base `saveCredential`.
    bool saveCredential(const StringImpl& name, const QByteArray& value) override
    {
        if (failKey && name == u"Y" && !value.isEmpty())
            WinStandIn::failNext("RegSetValueExW", ERROR_ACCESS_DENIED);
        return RegistrySecureStorageWin::saveCredential(name, value);
    }
    bool failKey = false;
};

TEST_F(RegistrySecureStorageWinTest, AFailedKeySaveRestoresThePreviousPair)
{
    {
        KeyWriteFailingStore store;
        ASSERT_TRUE(store.saveCredentials("old token", "old key"));
        store.failKey = true;
        // `saveCredentials` returns false, and the token already written for the new pair must be
        // put back; both this object and a later one see the old pair.
        EXPECT_FALSE(store.saveCredentials("new token", "new key"));
        QByteArray token;
        QByteArray key;
        store.getCredentials(token, key);
        EXPECT_EQ(token, "old token");
        EXPECT_EQ(key, "old key");
    }
    RegistrySecureStorageWin later;
    QByteArray token;
    QByteArray key;
    later.getCredentials(token, key);
    EXPECT_EQ(token, "old token");
    EXPECT_EQ(key, "old key");
}

TEST_F(RegistrySecureStorageWinTest, AFailedKeySaveWithoutAPreviousPairLeavesNoToken)
{
    {
        KeyWriteFailingStore store;
        store.failKey = true;
        EXPECT_FALSE(store.saveCredentials("new token", "new key"));
        // With no earlier pair there is nothing to restore, so the newly written token is removed
        // and neither name remains.
        EXPECT_FALSE(store.hasCredential(u"X"));
    }
    RegistrySecureStorageWin later;
    EXPECT_FALSE(later.hasCredential(u"X"));
    EXPECT_FALSE(later.hasCredential(u"Y"));
    EXPECT_FALSE(later.hasCredentials());
}

// ---- the entropy setting --------------------------------------------------------------------------

TEST_F(RegistrySecureStorageWinTest, TheDefaultEntropyIsAFixed32ByteValue)
{
    const QByteArray first = RegistrySecureStorageWin::storageEntropy();
    EXPECT_EQ(first.size(), 32);
    // A second call gives the same bytes, so the default is stable between calls within a profile.
    EXPECT_EQ(RegistrySecureStorageWin::storageEntropy(), first);
    EXPECT_NE(first, QByteArray(32, '\0'));
}

TEST_F(RegistrySecureStorageWinTest, AWellFormedSettingBecomesTheEntropy)
{
    // The 64 hex digits decode to 32 bytes; the setting's text must be parsed the same way.
    const QByteArray wanted = QByteArray::fromHex("00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210");
    setEntropySetting("00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210");
    EXPECT_EQ(RegistrySecureStorageWin::storageEntropy(), wanted);
    setEntropySetting("00112233445566778899AABBCCDDEEFF0123456789ABCDEFFEDCBA9876543210");
    EXPECT_EQ(RegistrySecureStorageWin::storageEntropy(), wanted) << "upper-case digits are digits too";

    // A store built after the setting seals with that entropy, which opening its raw value with
    // `wanted` confirms.
    RegistrySecureStorageWin store;
    ASSERT_TRUE(store.saveCredential(u"X", "token"));
    QByteArray opened;
    ASSERT_TRUE(openSealed(rawValue(u"X").data, &wanted, opened));
    EXPECT_EQ(opened, "token");
}

TEST_F(RegistrySecureStorageWinTest, AMalformedSettingFallsBackToTheDefault)
{
    // Read before any setting exists in the fresh home, so this is the default entropy.
    const QByteArray fallback = RegistrySecureStorageWin::storageEntropy();
    const std::string digits = "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";
    struct Case {
        const char* name;
        std::string value;
    };
    // Each case breaks one rule, exactly 64 characters all hex digits: 62, 66 and 128 digits fail
    // the length, 'g', a blank or 'z' fail the digit check, and empty is treated like no setting.
    const Case cases[] = {
        {"empty", ""},
        {"62 digits", digits.substr(0, 62)},
        {"66 digits", digits + "ab"},
        {"128 digits", digits + digits},
        {"64 characters, one not a digit", digits.substr(0, 63) + "g"},
        {"64 characters, a blank inside", digits.substr(0, 31) + " " + digits.substr(32)},
        {"no digits at all", std::string(64, 'z')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new setting per case; each must give back the same default.
        setEntropySetting(QString::fromStdString(c.value));
        EXPECT_EQ(RegistrySecureStorageWin::storageEntropy(), fallback);
    }
}

TEST_F(RegistrySecureStorageWinTest, ValuesSealedUnderOneEntropyDoNotOpenUnderAnother)
{
    const QString first = "1111111111111111111111111111111111111111111111111111111111111111";
    const QString second = "2222222222222222222222222222222222222222222222222222222222222222";
    // The first entropy is set before the store is built, so X is sealed under it.
    setEntropySetting(first);
    {
        RegistrySecureStorageWin store;
        ASSERT_TRUE(store.saveCredential(u"X", "token"));
    }

    setEntropySetting(second);
    {
        RegistrySecureStorageWin store;
        logs->clear();
        EXPECT_TRUE(read(store, u"X").isEmpty());
        // Exactly the two failure records from the unreadable read appear, and nothing else.
        EXPECT_EQ(logs->events(category),
            (std::vector<std::string>{"CryptUnprotectDataFailure", "failedToDecryptProtectedCred"}));
        EXPECT_EQ(logs->withEvent("CryptUnprotectDataFailure").at(0).field("code"),
            std::to_string(ERROR_INVALID_DATA));
    }

    // The default entropy cannot open it either; the first one still can.
    setEntropySetting("");
    {
        RegistrySecureStorageWin store;
        EXPECT_TRUE(read(store, u"X").isEmpty());
    }
    // Setting the first entropy back opens the value again, so the failed reads left it unchanged.
    setEntropySetting(first);
    RegistrySecureStorageWin store;
    EXPECT_EQ(read(store, u"X"), "token");
}

TEST_F(RegistrySecureStorageWinTest, TwoStoresShareTheKeyUnderDifferentNames)
{
    // Separate objects save the pair and the cookie under different names in the same program key;
    // a later object reads all three back from the registry.
    RegistrySecureStorageWin credentials;
    RegistrySecureStorageWin cookies;
    ASSERT_TRUE(credentials.saveCredentials("token", "key"));
    ASSERT_TRUE(cookies.saveCookie("cookie"));

    RegistrySecureStorageWin later;
    QByteArray token;
    QByteArray key;
    QByteArray cookie;
    later.getCredentials(token, key);
    later.getCookie(cookie);
    EXPECT_EQ(token, "token");
    EXPECT_EQ(key, "key");
    EXPECT_EQ(cookie, "cookie");
}

} // namespace
