/*
 * Tests a registry layer that serves Windows registry calls from a user store file under the
 * config home and a read-only machine hive seeded from the host. Small helpers wrap the common
 * call sequences (create or open, set, the two-step query, close), so each test states only the
 * statuses, types and bytes it expects. Every open or create hands out a handle that the layer
 * counts, and tests check that the count falls back to zero once they close what they opened.
 * Fault switches armed by name make chosen calls fail, and the fixture clears them after each
 * test. The last tests start this program again as a child that runs only the disabled child case,
 * so two or three processes share one store file.
 */
#include "platform/win/WinRegistry.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "native/Util/Strings.h"
#include "platform/win/RegistryStore.h"
#include "platform/win/WinDamage.h"
#include "platform/win/WinFaults.h"
#include "support/Fixtures.h"
#include "support/TempHome.h"

// Declared so spawnChild can hand the child a copy of this process's whole environment.
extern char** environ;

namespace {

using Bytes = std::vector<BYTE>;

// The bytes of the text without a terminating zero; "twelve bytes" gives 12 bytes.
Bytes winRegistryBytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

using RegistryStore::wideStringData;

// Initial status and type differ from ERROR_SUCCESS and from every type used here, so a field the
// call never filled stays recognisable.
struct Query {
    LONG status = -1;
    DWORD type = 0xFFFFFFFF;
    Bytes data;
};

// Asks for the size first, then reads into a buffer of exactly that size.
Query queryWide(HKEY key, const std::u16string& name)
{
    Query result;
    DWORD size = 0;
    result.status = RegQueryValueExW(key, name.c_str(), nullptr, &result.type, nullptr, &size);
    if (result.status != ERROR_SUCCESS)
        return result;
    // Filled with 0xCC so bytes the call does not write are easy to see; the resize then trims the
    // buffer to the size written back.
    result.data.assign(size, 0xCC);
    result.status = RegQueryValueExW(key, name.c_str(), nullptr, &result.type, result.data.data(), &size);
    result.data.resize(size);
    return result;
}

// Same steps through the narrow call, which for string values gives narrow text and the size of
// that text.
Query queryNarrow(HKEY key, const std::string& name)
{
    Query result;
    DWORD size = 0;
    result.status = RegQueryValueExA(key, name.c_str(), nullptr, &result.type, nullptr, &size);
    if (result.status != ERROR_SUCCESS)
        return result;
    result.data.assign(size, 0xCC);
    result.status = RegQueryValueExA(key, name.c_str(), nullptr, &result.type, result.data.data(), &size);
    result.data.resize(size);
    return result;
}

// Opens or creates the key under HKEY_CURRENT_USER with read and write access; disposition, when
// asked for, gets 1 for a new key and 2 for an existing one. Returns null on failure, already
// recorded; the caller closes the handle.
HKEY createKey(const std::u16string& path, DWORD* disposition = nullptr)
{
    HKEY key = nullptr;
    const LONG status = RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                        KEY_READ | KEY_WRITE, nullptr, &key, disposition);
    EXPECT_EQ(status, static_cast<LONG>(ERROR_SUCCESS));
    return key;
}

// Only the status matters here; any handle obtained is closed at once, so later handle counts are
// not raised.
LONG openStatus(HKEY root, const std::u16string& path, REGSAM access = KEY_READ)
{
    HKEY key = nullptr;
    const LONG status = RegOpenKeyExW(root, path.c_str(), 0, access, &key);
    if (key)
        RegCloseKey(key);
    return status;
}

// The ASSERT leaves only this helper, not the calling test, when the key cannot be had.
void writeValue(const std::u16string& path, const std::u16string& name, DWORD type, const Bytes& data)
{
    HKEY key = createKey(path);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(RegSetValueExW(key, name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size())),
              static_cast<LONG>(ERROR_SUCCESS));
    EXPECT_EQ(RegCloseKey(key), static_cast<LONG>(ERROR_SUCCESS));
}

// If the open fails, its status comes back with no data; otherwise the whole query result, status
// included, replaces it.
Query readValue(HKEY root, const std::u16string& path, const std::u16string& name)
{
    HKEY key = nullptr;
    Query result;
    result.status = RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key);
    if (result.status != ERROR_SUCCESS)
        return result;
    result = queryWide(key, name);
    RegCloseKey(key);
    return result;
}

class WinRegistryTest : public TestSupport::TempHomeTest {
protected:
    // Each test gets its own temporary home from the base fixture; clearing faults here keeps a
    // persistent switch from failing calls in the next test.
    void TearDown() override { WinStandIn::clearFaults(); }
};

TEST_F(WinRegistryTest, CreatesWritesQueriesAndDeletesAValue)
{
    const std::u16string path = u"Software\\Orvane\\RoundTrip";
    // Preset to a non-null value so the test can see that a failed open writes null back.
    HKEY missing = reinterpret_cast<HKEY>(0x1);
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &missing),
              static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(missing, nullptr);

    DWORD disposition = 0;
    HKEY key = createKey(path, &disposition);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(disposition, 1u) << "a new key";
    HKEY again = createKey(path, &disposition);
    EXPECT_EQ(disposition, 2u) << "an existing key";
    EXPECT_EQ(RegCloseKey(again), static_cast<LONG>(ERROR_SUCCESS));

    const Bytes data{0x00, 0x01, 0xFF, 'x', 0x00};
    ASSERT_EQ(RegSetValueExW(key, u"Blob", 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size())),
              static_cast<LONG>(ERROR_SUCCESS));

    DWORD type = 0;
    DWORD size = 0;
    // With no buffer, the call still reports the type and the full length, 5 bytes here.
    EXPECT_EQ(RegQueryValueExW(key, u"Blob", nullptr, &type, nullptr, &size), static_cast<LONG>(ERROR_SUCCESS));
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(size, data.size());
    const Query read = queryWide(key, u"Blob");
    EXPECT_EQ(read.status, static_cast<LONG>(ERROR_SUCCESS));
    EXPECT_EQ(read.data, data);

    EXPECT_EQ(RegDeleteValueW(key, u"Blob"), static_cast<LONG>(ERROR_SUCCESS));
    EXPECT_EQ(queryWide(key, u"Blob").status, static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(RegDeleteValueW(key, u"Blob"), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(RegCloseKey(key), static_cast<LONG>(ERROR_SUCCESS));

    EXPECT_EQ(openStatus(HKEY_CURRENT_USER, path), static_cast<LONG>(ERROR_SUCCESS))
        << "deleting the last value keeps the key";
    // Both handles made by createKey are closed by now, so none may stay counted.
    EXPECT_EQ(WinStandIn::openRegistryHandles(), 0);
}

TEST_F(WinRegistryTest, OverwritingAValueReplacesTypeAndBytes)
{
    const std::u16string path = u"Software\\Orvane\\Overwrite";
    // A longer binary value followed by a short string: the read must show only the string's bytes
    // and type, with nothing left over from the first value.
    writeValue(path, u"Item", REG_BINARY, winRegistryBytesOf("a much longer first value"));
    writeValue(path, u"Item", REG_SZ, wideStringData(u"short"));
    const Query read = readValue(HKEY_CURRENT_USER, path, u"Item");
    EXPECT_EQ(read.status, static_cast<LONG>(ERROR_SUCCESS));
    EXPECT_EQ(read.type, REG_SZ);
    EXPECT_EQ(read.data, wideStringData(u"short"));
}

TEST_F(WinRegistryTest, ZeroLengthValueExistsWithSizeZero)
{
    const std::u16string path = u"Software\\Orvane\\Empty";
    HKEY key = createKey(path);
    ASSERT_NE(key, nullptr);
    // Null data with length 0 is accepted and stores an empty value.
    EXPECT_EQ(RegSetValueExW(key, u"Nothing", 0, REG_BINARY, nullptr, 0), static_cast<LONG>(ERROR_SUCCESS));
    DWORD type = 0;
    // Size is preset to 77 so the test sees the call overwrite it with 0.
    DWORD size = 77;
    EXPECT_EQ(RegQueryValueExW(key, u"Nothing", nullptr, &type, nullptr, &size), static_cast<LONG>(ERROR_SUCCESS));
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(size, 0u);
    RegCloseKey(key);
}

TEST_F(WinRegistryTest, CreatingADeepPathCreatesEveryKeyOnIt)
{
    // The trailing backslash is accepted, and every key along the path is created, not just the
    // last one.
    HKEY key = createKey(u"Software\\Deep\\Er\\Est\\");
    ASSERT_NE(key, nullptr);
    RegCloseKey(key);
    for (const std::u16string path : {u"Software", u"Software\\Deep", u"Software\\Deep\\Er", u"Software\\Deep\\Er\\Est"})
        EXPECT_EQ(openStatus(HKEY_CURRENT_USER, path), static_cast<LONG>(ERROR_SUCCESS)) << Foundation::toUtf8(path);
    // A key whose name only begins like an existing one is a different key.
    EXPECT_EQ(openStatus(HKEY_CURRENT_USER, u"Software\\Dee"), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    // Creating goes only as deep as the path given, so nothing exists below the deepest key.
    EXPECT_EQ(openStatus(HKEY_CURRENT_USER, u"Software\\Deep\\Er\\Est\\More"), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
}

TEST_F(WinRegistryTest, SubKeysOpenRelativeToAnOpenKey)
{
    // Stores 10 as four little-endian bytes, then opens the child by a path relative to an opened
    // parent.
    writeValue(u"Software\\Orvane\\Orvane Music\\WindowPos", u"x", REG_DWORD, {10, 0, 0, 0});
    HKEY parent = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Orvane", 0, KEY_READ, &parent),
              static_cast<LONG>(ERROR_SUCCESS));
    HKEY child = nullptr;
    ASSERT_EQ(RegOpenKeyExW(parent, u"Orvane Music\\WindowPos", 0, KEY_READ, &child), static_cast<LONG>(ERROR_SUCCESS));
    EXPECT_EQ(queryWide(child, u"x").data, (Bytes{10, 0, 0, 0}));
    RegCloseKey(child);
    RegCloseKey(parent);
}

TEST_F(WinRegistryTest, TooSmallBufferGivesMoreDataAndTheSizeNeeded)
{
    const std::u16string path = u"Software\\Orvane\\Sizes";
    const Bytes data = winRegistryBytesOf("twelve bytes");
    writeValue(path, u"Value", REG_BINARY, data);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key), static_cast<LONG>(ERROR_SUCCESS));

    // A 5-byte buffer is too small for 12 bytes: the call gives ERROR_MORE_DATA and puts the
    // needed size in size.
    Bytes buffer(5, 0);
    DWORD size = static_cast<DWORD>(buffer.size());
    EXPECT_EQ(RegQueryValueExW(key, u"Value", nullptr, nullptr, buffer.data(), &size), static_cast<LONG>(ERROR_MORE_DATA));
    EXPECT_EQ(size, data.size());

    // A larger buffer filled with 0xCC, so the byte just past the value must keep that fill.
    buffer.assign(64, 0xCC);
    size = static_cast<DWORD>(buffer.size());
    EXPECT_EQ(RegQueryValueExW(key, u"Value", nullptr, nullptr, buffer.data(), &size), static_cast<LONG>(ERROR_SUCCESS));
    EXPECT_EQ(size, data.size()) << "the size written back is the value's, not the buffer's";
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + size), data);
    EXPECT_EQ(buffer[size], 0xCC) << "nothing is written past the value";
    RegCloseKey(key);
}

TEST_F(WinRegistryTest, KeyAndValueNamesCompareCaseInsensitively)
{
    writeValue(u"Software\\MixedCase\\Key", u"ValueName", REG_BINARY, winRegistryBytesOf("first"));

    // Every part of the path and the value name is spelled in another case, and the value is still
    // found.
    const Query read = readValue(HKEY_CURRENT_USER, u"SOFTWARE\\mixedcase\\KEY", u"VALUENAME");
    EXPECT_EQ(read.status, static_cast<LONG>(ERROR_SUCCESS));
    EXPECT_EQ(read.data, winRegistryBytesOf("first"));

    // Writing under another spelling replaces the one value rather than adding a second.
    writeValue(u"software\\MIXEDCASE\\key", u"valuename", REG_BINARY, winRegistryBytesOf("second"));
    EXPECT_EQ(readValue(HKEY_CURRENT_USER, u"Software\\MixedCase\\Key", u"ValueName").data, winRegistryBytesOf("second"));

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\MixedCase\\Key", 0, KEY_SET_VALUE, &key),
              static_cast<LONG>(ERROR_SUCCESS));
    // Delete finds the value by a mixed-case name too, after which no spelling finds it.
    EXPECT_EQ(RegDeleteValueW(key, u"VaLuEnAmE"), static_cast<LONG>(ERROR_SUCCESS));
    RegCloseKey(key);
    EXPECT_EQ(readValue(HKEY_CURRENT_USER, u"Software\\MixedCase\\Key", u"ValueName").status,
              static_cast<LONG>(ERROR_FILE_NOT_FOUND));
}

TEST_F(WinRegistryTest, TrailingBackslashNamesTheSameKey)
{
    // Written through a path with a trailing backslash, read back through the same path without
    // it.
    writeValue(u"Software\\Orvane\\Orvane Music\\", u"Setting", REG_BINARY, winRegistryBytesOf("1"));
    EXPECT_EQ(readValue(HKEY_CURRENT_USER, u"Software\\Orvane\\Orvane Music", u"Setting").data, winRegistryBytesOf("1"));

    DWORD disposition = 0;
    HKEY key = createKey(u"Software\\Orvane\\Orvane Music", &disposition);
    EXPECT_EQ(disposition, 2u) << "the key written with a trailing backslash already exists";
    RegCloseKey(key);
}

TEST_F(WinRegistryTest, DwordValueReadsBackAsFourLittleEndianBytes)
{
    const DWORD number = 0x12345678;
    HKEY key = createKey(u"Software\\Orvane\\Numbers");
    ASSERT_NE(key, nullptr);
    // Writes the DWORD's bytes as they lie in memory; reading back must give 0x78, 0x56, 0x34,
    // 0x12 in that order.
    ASSERT_EQ(RegSetValueExW(key, u"Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number),
              static_cast<LONG>(ERROR_SUCCESS));
    RegCloseKey(key);

    const Query read = readValue(HKEY_CURRENT_USER, u"Software\\Orvane\\Numbers", u"Count");
    EXPECT_EQ(read.type, REG_DWORD);
    EXPECT_EQ(read.data, (Bytes{0x78, 0x56, 0x34, 0x12}));
}

TEST_F(WinRegistryTest, NarrowQueryGivesStringsAsNarrowTextWithTheirZero)
{
    const std::u16string path = u"Software\\Orvane\\Text";
    writeValue(path, u"Greeting", REG_SZ, wideStringData(u"Hello"));
    writeValue(path, u"Accented", REG_SZ, wideStringData(u"caf\u00e9"));
    writeValue(path, u"Blob", REG_BINARY, {0x41, 0x00, 0x42, 0x00});
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key), static_cast<LONG>(ERROR_SUCCESS));

    // The narrow query also matches names without regard to case, and "greeting" finds "Greeting".
    const Query greeting = queryNarrow(key, "greeting");
    EXPECT_EQ(greeting.status, static_cast<LONG>(ERROR_SUCCESS));
    EXPECT_EQ(greeting.type, REG_SZ);
    // Five letters and a zero make 6 narrow bytes; the wide form is 12 bytes, six UTF-16 units of
    // two bytes each.
    EXPECT_EQ(greeting.data, (Bytes{'H', 'e', 'l', 'l', 'o', 0}));
    EXPECT_EQ(queryWide(key, u"Greeting").data.size(), 12u) << "the wide form keeps its UTF-16 units";

    // A character outside ASCII has no narrow form.
    EXPECT_EQ(queryNarrow(key, "Accented").data, (Bytes{'c', 'a', 'f', '?', 0}));
    // Values that are not strings come back unchanged.
    EXPECT_EQ(queryNarrow(key, "Blob").data, (Bytes{0x41, 0x00, 0x42, 0x00}));

    Bytes small(3, 0);
    DWORD size = static_cast<DWORD>(small.size());
    // The 3-byte buffer is too small, and the size reported is 6, the narrow text with its zero,
    // not the 12 wide bytes.
    EXPECT_EQ(RegQueryValueExA(key, "Greeting", nullptr, nullptr, small.data(), &size), static_cast<LONG>(ERROR_MORE_DATA));
    EXPECT_EQ(size, 6u) << "the size needed is the narrow text's";
    RegCloseKey(key);
}

TEST_F(WinRegistryTest, LocalMachineIsReadOnly)
{
    const std::u16string path = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    // The machine hive opens for reading, but any request for write access is refused.
    EXPECT_EQ(openStatus(HKEY_LOCAL_MACHINE, path, KEY_READ), static_cast<LONG>(ERROR_SUCCESS));
    HKEY denied = reinterpret_cast<HKEY>(0x1);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE, &denied),
              static_cast<LONG>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(denied, nullptr);
    EXPECT_EQ(openStatus(HKEY_LOCAL_MACHINE, path, KEY_WRITE), static_cast<LONG>(ERROR_ACCESS_DENIED));

    // Preset to a non-null value so the test sees a refused create write null back.
    HKEY created = reinterpret_cast<HKEY>(0x1);
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Orvane", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                              nullptr, &created, nullptr),
              static_cast<LONG>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(created, nullptr);

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key), static_cast<LONG>(ERROR_SUCCESS));
    const Bytes data = winRegistryBytesOf("x");
    // Writes and deletes through a key opened only for reading are refused, and no value appears.
    EXPECT_EQ(RegSetValueExW(key, u"Injected", 0, REG_BINARY, data.data(), 1), static_cast<LONG>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(RegDeleteValueW(key, u"Injected"), static_cast<LONG>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(queryWide(key, u"Injected").status, static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    RegCloseKey(key);

    EXPECT_EQ(openStatus(HKEY_LOCAL_MACHINE, u"SOFTWARE\\NoSuchVendor"), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    // Every handle this test opened has been closed, so none may stay counted.
    EXPECT_EQ(WinStandIn::openRegistryHandles(), 0);
}

TEST_F(WinRegistryTest, UserKeyOpenedForReadingRefusesWrites)
{
    writeValue(u"Software\\Orvane\\ReadOnly", u"Kept", REG_BINARY, winRegistryBytesOf("kept"));
    HKEY key = nullptr;
    // Opened with query rights only, so set and delete are refused even on the user's own key and
    // the stored value stays as it was.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Orvane\\ReadOnly", 0, KEY_QUERY_VALUE, &key),
              static_cast<LONG>(ERROR_SUCCESS));
    const Bytes data = winRegistryBytesOf("new");
    EXPECT_EQ(RegSetValueExW(key, u"Kept", 0, REG_BINARY, data.data(), 3), static_cast<LONG>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(RegDeleteValueW(key, u"Kept"), static_cast<LONG>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(queryWide(key, u"Kept").data, winRegistryBytesOf("kept"));
    RegCloseKey(key);
}

TEST_F(WinRegistryTest, MachineGuidIsSeededFromTheMachineId)
{
    std::string id;
    // Only the first line of the id file is read; when the file is missing, id stays empty.
    std::getline(std::ifstream("/etc/machine-id"), id);
    const Query read = readValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Cryptography", u"MachineGuid");
    // Only a 32-character id seeds the value; any other length means the value must not exist.
    if (id.size() != 32) {
        EXPECT_EQ(read.status, static_cast<LONG>(ERROR_FILE_NOT_FOUND)) << "no machine id, no guid";
        return;
    }
    // Splits the id into groups of 8, 4, 4, 4 and 12 characters joined by hyphens, as in
    // 00112233445566778899aabbccddeeff giving 00112233-4455-6677-8899-aabbccddeeff.
    const std::string guid = id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4)
        + "-" + id.substr(20, 12);
    EXPECT_EQ(read.status, static_cast<LONG>(ERROR_SUCCESS));
    EXPECT_EQ(read.type, REG_SZ);
    EXPECT_EQ(read.data, wideStringData(Foundation::toWide(guid)));

    HKEY key = nullptr;
    // A lower-case path and the extra 64-bit view flag still open the key; the narrow query gives
    // the text followed by one zero byte.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\microsoft\\cryptography", 0, KEY_READ | KEY_WOW64_64KEY, &key),
              static_cast<LONG>(ERROR_SUCCESS));
    Bytes expected(guid.begin(), guid.end());
    expected.push_back(0);
    EXPECT_EQ(queryNarrow(key, "MachineGuid").data, expected);
    RegCloseKey(key);
}

TEST_F(WinRegistryTest, ProcessorSpeedIsSeededFromCpuinfo)
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    long mhz = -1;
    // Takes the first line beginning with "cpu MHz", reads the number after its colon and rounds
    // it, so 2399.998 becomes 2400; with no such line mhz stays -1 and the value must not exist.
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("cpu MHz", 0) == 0 && line.find(':') != std::string::npos) {
            mhz = std::lround(std::atof(line.c_str() + line.find(':') + 1));
            break;
        }
    }
    const Query read = readValue(HKEY_LOCAL_MACHINE, u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", u"~MHz");
    if (mhz < 0) {
        EXPECT_EQ(read.status, static_cast<LONG>(ERROR_FILE_NOT_FOUND)) << "no speed in /proc/cpuinfo, no value";
        return;
    }
    EXPECT_EQ(read.status, static_cast<LONG>(ERROR_SUCCESS));
    EXPECT_EQ(read.type, REG_DWORD);
    const DWORD value = static_cast<DWORD>(mhz);
    // Expected bytes go low byte first; 2400 is 0x0960, which gives 0x60, 0x09, 0, 0.
    EXPECT_EQ(read.data, (Bytes{static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
                                static_cast<BYTE>(value >> 24)}));
}

TEST_F(WinRegistryTest, MachineValuesCanBeSeededAndRemoved)
{
    // Seeds a machine value directly, since registry calls refuse every write to the machine hive;
    // lookup then ignores case and a trailing backslash.
    WinStandIn::setMachineValue(u"SOFTWARE\\Vendor\\Product", u"InstallDir", REG_SZ, wideStringData(u"C:\\Apps"));
    const Query read = readValue(HKEY_LOCAL_MACHINE, u"software\\vendor\\product\\", u"installdir");
    EXPECT_EQ(read.status, static_cast<LONG>(ERROR_SUCCESS));
    EXPECT_EQ(read.data, wideStringData(u"C:\\Apps"));
    EXPECT_EQ(openStatus(HKEY_CURRENT_USER, u"SOFTWARE\\Vendor\\Product"), static_cast<LONG>(ERROR_FILE_NOT_FOUND))
        << "machine values stay out of the user's hive";

    // Removal matches key and value names without regard to case.
    WinStandIn::removeMachineValue(u"SOFTWARE\\VENDOR\\Product", u"INSTALLDIR");
    EXPECT_EQ(readValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor\\Product", u"InstallDir").status,
              static_cast<LONG>(ERROR_FILE_NOT_FOUND));
}

TEST_F(WinRegistryTest, UserStoreLivesUnderTheConfigHome)
{
    // The store path follows the config home, and falls back to .config under the home folder once
    // XDG_CONFIG_HOME is unset.
    EXPECT_EQ(WinStandIn::userRegistryFile(), tempHome.configHome() + "/Orvane/registry");
    writeValue(u"Software\\Orvane\\File", u"V", REG_BINARY, winRegistryBytesOf("v"));
    EXPECT_TRUE(TestSupport::fileExists(tempHome.configHome() + "/Orvane/registry"));

    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(WinStandIn::userRegistryFile(), tempHome.home() + "/.config/Orvane/registry");
}

TEST_F(WinRegistryTest, DamagedLinesInTheStoreAreSkipped)
{
    writeValue(u"Software\\Orvane\\Damaged", u"Good", REG_BINARY, winRegistryBytesOf("good"));
    {
        // Appends lines the store cannot read: one with bad fields, plain words, an empty line and
        // a bare word.
        std::ofstream out(WinStandIn::userRegistryFile(), std::ios::app);
        out << "value zz 3 qq\nnonsense line\n\nvalue\n";
    }
    EXPECT_EQ(readValue(HKEY_CURRENT_USER, u"Software\\Orvane\\Damaged", u"Good").data, winRegistryBytesOf("good"));
    // A write after the damaged lines must keep the good value it read before them.
    writeValue(u"Software\\Orvane\\Damaged", u"Second", REG_BINARY, winRegistryBytesOf("2"));
    EXPECT_EQ(readValue(HKEY_CURRENT_USER, u"Software\\Orvane\\Damaged", u"Good").data, winRegistryBytesOf("good"));
}

// Two lower-case hex digits per byte, high half first, so "x" becomes "78".
std::string hexText(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// The values under a damaged key line were once read, and saved, as values of the key before it.
TEST_F(WinRegistryTest, ValuesUnderADamagedKeyLineAreSkippedReportedAndTheFileKeptAside)
{
    // A well-formed value line, named Stolen with type field 3 and data "x", placed right after
    // each damaged key line.
    const std::string stolen = "value " + hexText("Stolen") + " 3 " + hexText("x") + "\n";
    // Each line starts a key but cannot be read as one; the value line that follows must not go to
    // the key before it.
    const std::string damagedKeyLines[] = {
        "key 5x\n",
        "key 536f667477617265\x01zz\n",
        "key 5\n",
        "key\n",
    };
    for (const std::string& damagedKey : damagedKeyLines) {
        SCOPED_TRACE(damagedKey);
        std::vector<std::string> reports;
        // reports lives only for this pass of the loop, which is why the reporter is removed at
        // its end.
        WinStandIn::setDamageReporter([&reports](const std::string& what) { reports.push_back(what); });
        // Removes the store so each case starts from a file holding only the one good key.
        std::remove(WinStandIn::userRegistryFile().c_str());
        writeValue(u"Software\\Orvane\\Before", u"Good", REG_BINARY, winRegistryBytesOf("good"));
        std::string original;
        {
            std::ofstream out(WinStandIn::userRegistryFile(), std::ios::app);
            out << damagedKey << stolen;
        }
        {
            std::ifstream in(WinStandIn::userRegistryFile());
            original.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }

        EXPECT_EQ(readValue(HKEY_CURRENT_USER, u"Software\\Orvane\\Before", u"Stolen").status,
                  static_cast<LONG>(ERROR_FILE_NOT_FOUND));
        // Reading yields one report, which counts the damaged key line and the value line under it
        // as 2 damaged lines.
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_NE(reports[0].find("2 damaged lines"), std::string::npos) << reports[0];

        // Writing rewrites the file, so a second report names where the damaged file was kept; the
        // path starts 8 characters after "kept as " begins, and that file must hold the original
        // bytes.
        writeValue(u"Software\\Orvane\\Before", u"Second", REG_BINARY, winRegistryBytesOf("2"));
        EXPECT_EQ(readValue(HKEY_CURRENT_USER, u"Software\\Orvane\\Before", u"Good").data, winRegistryBytesOf("good"));
        EXPECT_EQ(readValue(HKEY_CURRENT_USER, u"Software\\Orvane\\Before", u"Stolen").status,
                  static_cast<LONG>(ERROR_FILE_NOT_FOUND));
        ASSERT_EQ(reports.size(), 2u);
        const std::size_t kept = reports[1].find("kept as ");
        ASSERT_NE(kept, std::string::npos) << reports[1];
        std::ifstream in(reports[1].substr(kept + 8));
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), original);
        WinStandIn::setDamageReporter(nullptr);
    }
}

TEST_F(WinRegistryTest, HandleCountFollowsOpenAndClose)
{
    writeValue(u"Software\\Orvane\\Handles", u"V", REG_BINARY, winRegistryBytesOf("v"));
    EXPECT_EQ(WinStandIn::openRegistryHandles(), 0);
    HKEY first = nullptr;
    HKEY second = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Orvane\\Handles", 0, KEY_READ, &first),
              static_cast<LONG>(ERROR_SUCCESS));
    second = createKey(u"Software\\Orvane\\Handles\\Sub");
    // One handle from the open and one from createKey are still open.
    EXPECT_EQ(WinStandIn::openRegistryHandles(), 2);

    // Failed opens hand out no handle.
    EXPECT_EQ(openStatus(HKEY_CURRENT_USER, u"Software\\Missing"), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(openStatus(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Cryptography", KEY_SET_VALUE),
              static_cast<LONG>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(WinStandIn::openRegistryHandles(), 2);

    // The predefined roots are not handles of their own.
    EXPECT_EQ(RegCloseKey(HKEY_CURRENT_USER), static_cast<LONG>(ERROR_INVALID_HANDLE));
    // Closing null is refused as well, and the count does not change.
    EXPECT_EQ(RegCloseKey(nullptr), static_cast<LONG>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(WinStandIn::openRegistryHandles(), 2);

    EXPECT_EQ(RegCloseKey(first), static_cast<LONG>(ERROR_SUCCESS));
    EXPECT_EQ(RegCloseKey(second), static_cast<LONG>(ERROR_SUCCESS));
    EXPECT_EQ(WinStandIn::openRegistryHandles(), 0);
}

TEST_F(WinRegistryTest, ValueCallsOnARootAreInvalidHandles)
{
    DWORD size = 0;
    const Bytes data = winRegistryBytesOf("x");
    // Value calls need an opened subkey; a root or null handle is refused before any lookup.
    EXPECT_EQ(RegQueryValueExW(HKEY_CURRENT_USER, u"V", nullptr, nullptr, nullptr, &size),
              static_cast<LONG>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(RegSetValueExW(HKEY_CURRENT_USER, u"V", 0, REG_BINARY, data.data(), 1), static_cast<LONG>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(RegDeleteValueW(nullptr, u"V"), static_cast<LONG>(ERROR_INVALID_HANDLE));
}

// The call name to arm and the error code it must then return.
struct FaultCase {
    const char* call;
    DWORD error;
};

// Each switch fails the next call of its name once, with the armed code, and then lets calls through.
TEST_F(WinRegistryTest, FaultSwitchesFailTheNextCallOnce)
{
    const std::u16string path = u"Software\\Orvane\\Faults";
    writeValue(path, u"V", REG_BINARY, winRegistryBytesOf("v"));
    // Each call is armed with its own code, and the test expects exactly that code back.
    const FaultCase cases[] = {
        {"RegOpenKeyExW", 5}, {"RegCreateKeyExW", 5}, {"RegQueryValueExW", 234}, {"RegQueryValueExA", 2},
        {"RegSetValueExW", 5}, {"RegDeleteValueW", 5}, {"RegCloseKey", 6},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.call);
        const std::string call = c.call;
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ | KEY_WRITE, &key),
                  static_cast<LONG>(ERROR_SUCCESS));
        DWORD size = 0;
        const Bytes data = winRegistryBytesOf("w");
        // Makes one call of the named function and returns its status. The create branch checks
        // that a refused create leaves null and closes a successful one; the delete branch puts
        // the value back so the next call finds it; the last branch opens an extra handle only to
        // close it.
        auto invoke = [&]() -> LONG {
            if (call == "RegOpenKeyExW")
                return openStatus(HKEY_CURRENT_USER, path);
            if (call == "RegCreateKeyExW") {
                HKEY created = reinterpret_cast<HKEY>(0x1);
                const LONG status = RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                                                    &created, nullptr);
                if (status != ERROR_SUCCESS) {
                    EXPECT_EQ(created, nullptr);
                } else {
                    RegCloseKey(created);
                }
                return status;
            }
            if (call == "RegQueryValueExW")
                return RegQueryValueExW(key, u"V", nullptr, nullptr, nullptr, &size);
            if (call == "RegQueryValueExA")
                return RegQueryValueExA(key, "V", nullptr, nullptr, nullptr, &size);
            if (call == "RegSetValueExW")
                return RegSetValueExW(key, u"V", 0, REG_BINARY, data.data(), 1);
            if (call == "RegDeleteValueW") {
                const LONG status = RegDeleteValueW(key, u"V");
                RegSetValueExW(key, u"V", 0, REG_BINARY, data.data(), 1);
                return status;
            }
            HKEY extra = nullptr;
            RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &extra);
            return RegCloseKey(extra);
        };
        // A one-shot fault fails one call and is then used up; a persistent fault fails every call
        // until clearFaults, after which calls succeed again.
        WinStandIn::failNext(c.call, c.error);
        EXPECT_EQ(invoke(), static_cast<LONG>(c.error));
        EXPECT_EQ(invoke(), static_cast<LONG>(ERROR_SUCCESS)) << "a one-time fault is used up";
        WinStandIn::failAlways(c.call, c.error);
        EXPECT_EQ(invoke(), static_cast<LONG>(c.error));
        EXPECT_EQ(invoke(), static_cast<LONG>(c.error)) << "a persistent fault stays armed";
        WinStandIn::clearFaults();
        EXPECT_EQ(invoke(), static_cast<LONG>(ERROR_SUCCESS));
        RegCloseKey(key);
    }
    EXPECT_EQ(WinStandIn::openRegistryHandles(), 0) << "a failed close still releases the handle";
}

TEST_F(WinRegistryTest, FailedWriteLeavesTheStoredValue)
{
    const std::u16string path = u"Software\\Orvane\\Kept";
    writeValue(path, u"V", REG_BINARY, winRegistryBytesOf("old"));
    HKEY key = createKey(path);
    // The set fails before anything is stored, so the read afterwards still gives "old".
    WinStandIn::failNext("RegSetValueExW", 5);
    const Bytes data = winRegistryBytesOf("new");
    EXPECT_EQ(RegSetValueExW(key, u"V", 0, REG_BINARY, data.data(), 3), static_cast<LONG>(5));
    RegCloseKey(key);
    EXPECT_EQ(readValue(HKEY_CURRENT_USER, path, u"V").data, winRegistryBytesOf("old"));
}

// ---- Two processes

const char* const childModeVariable = "ORVANE_REGISTRY_CHILD";

std::string selfPath()
{
    char buffer[4096];
    // readlink writes no terminating zero, so the length it returns builds the string; a failed or
    // empty read gives an empty path.
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

// Starts this test program again, running only the child case below with the given variables added.
pid_t spawnChild(const std::vector<std::string>& variables)
{
    // The whole parent environment is copied so the child uses the same temporary home and store
    // file, and the extra variables are then appended.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry)
        environment.emplace_back(*entry);
    environment.insert(environment.end(), variables.begin(), variables.end());
    std::vector<char*> envp;
    // envp points into the strings held by environment, which must stay alive until posix_spawn
    // has run.
    for (std::string& entry : environment)
        envp.push_back(&entry[0]);
    envp.push_back(nullptr);

    std::string program = selfPath();
    // The filter picks only the child case, and the second flag is needed because the DISABLED_
    // prefix keeps that case out of normal runs.
    std::string filter = "--gtest_filter=WinRegistryChildProcess.DISABLED_Run";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {&program[0], &filter[0], &disabled[0], nullptr};
    pid_t pid = -1;
    // Gives -1 when the child cannot be started; callers check that the pid is above 0.
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0)
        return -1;
    return pid;
}

int waitChild(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    // Gives the exit code, 128 plus the signal number when the child was killed, or -1 when
    // waiting fails, so only 0 means the child's test passed.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::u16string wideOf(const std::string& text)
{
    return Foundation::toWide(text);
}

const std::u16string sharedKey = u"Software\\Orvane\\Shared";

TEST_F(WinRegistryTest, StoreIsSharedWithASecondProcess)
{
    // This process reads the store first, so a store kept in memory would miss the child's write.
    EXPECT_EQ(readValue(HKEY_CURRENT_USER, sharedKey, u"FromChild").status, static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    // The bytes include a zero and 0xFE so the child must pass back binary data unchanged.
    writeValue(sharedKey, u"FromParent", REG_BINARY, {0x00, 'p', 0xFE});

    const std::string out = tempHome.root() + "/child-read";
    // In read mode the child writes the value it read to out and then stores FromChild as a DWORD.
    const pid_t child = spawnChild({std::string(childModeVariable) + "=read", "ORVANE_REGISTRY_OUT=" + out});
    ASSERT_GT(child, 0);
    ASSERT_EQ(waitChild(child), 0);
    // The expected string is built with length 3 so its embedded zero byte is kept.
    EXPECT_EQ(TestSupport::readFile(out), std::string("\x00p\xFE", 3)) << "the child read the parent's value";

    const Query fromChild = readValue(HKEY_CURRENT_USER, sharedKey, u"FromChild");
    EXPECT_EQ(fromChild.status, static_cast<LONG>(ERROR_SUCCESS));
    EXPECT_EQ(fromChild.type, REG_DWORD);
    EXPECT_EQ(fromChild.data, (Bytes{1, 2, 3, 4}));
}

TEST_F(WinRegistryTest, ConcurrentWritersInTwoProcessesKeepEveryValue)
{
    writeValue(sharedKey, u"Stable", REG_BINARY, winRegistryBytesOf("stable"));
    const int count = 40;
    // Two child writers with their own name prefixes, 40 values each, run while this process
    // writes 40 of its own.
    const pid_t first = spawnChild({std::string(childModeVariable) + "=write", "ORVANE_REGISTRY_PREFIX=first",
                                    "ORVANE_REGISTRY_COUNT=" + std::to_string(count)});
    const pid_t second = spawnChild({std::string(childModeVariable) + "=write", "ORVANE_REGISTRY_PREFIX=second",
                                     "ORVANE_REGISTRY_COUNT=" + std::to_string(count)});
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);

    // This process writes too, and reads meanwhile: a reader never sees a half-written store.
    int unreadable = 0;
    for (int i = 0; i < count; ++i) {
        const std::string name = "parent" + std::to_string(i);
        writeValue(sharedKey, wideOf(name), REG_BINARY, winRegistryBytesOf(name));
        // Stable must read back the same after each write; a mismatch means a read caught the
        // store while it was being rewritten.
        if (readValue(HKEY_CURRENT_USER, sharedKey, u"Stable").data != winRegistryBytesOf("stable"))
            ++unreadable;
    }
    EXPECT_EQ(waitChild(first), 0);
    EXPECT_EQ(waitChild(second), 0);
    EXPECT_EQ(unreadable, 0);

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, sharedKey.c_str(), 0, KEY_READ, &key), static_cast<LONG>(ERROR_SUCCESS));
    int missing = 0;
    // All 120 names from the three writers must be present with their own bytes; each lost one is
    // reported by name.
    for (const char* prefix : {"first", "second", "parent"}) {
        for (int i = 0; i < count; ++i) {
            const std::string name = prefix + std::to_string(i);
            const Query read = queryWide(key, wideOf(name));
            if (read.status != ERROR_SUCCESS || read.data != winRegistryBytesOf(name)) {
                ++missing;
                ADD_FAILURE() << "lost " << name;
            }
        }
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(queryWide(key, u"Stable").data, winRegistryBytesOf("stable"));
    RegCloseKey(key);
    // A leftover .tmp file beside the store would mean a rewrite stopped before it was finished.
    EXPECT_FALSE(TestSupport::fileExists(WinStandIn::userRegistryFile() + ".tmp")) << "no rewrite left half done";
}

// The second process of the tests above; it does nothing unless started by them.
TEST(WinRegistryChildProcess, DISABLED_Run)
{
    const char* mode = std::getenv(childModeVariable);
    // Started directly, with no mode set, the case skips instead of failing.
    if (!mode) {
        GTEST_SKIP() << "runs only as the child of a registry test";
    }
    // Read mode serves StoreIsSharedWithASecondProcess; any other mode writes count values named
    // prefix plus index, for the concurrent-writers test.
    if (std::string(mode) == "read") {
        const Query read = readValue(HKEY_CURRENT_USER, sharedKey, u"FromParent");
        ASSERT_EQ(read.status, static_cast<LONG>(ERROR_SUCCESS));
        TestSupport::writeFile(std::getenv("ORVANE_REGISTRY_OUT"), std::string(read.data.begin(), read.data.end()));
        writeValue(sharedKey, u"FromChild", REG_DWORD, {1, 2, 3, 4});
    } else {
        const std::string prefix = std::getenv("ORVANE_REGISTRY_PREFIX");
        const int count = std::atoi(std::getenv("ORVANE_REGISTRY_COUNT"));
        for (int i = 0; i < count; ++i) {
            const std::string name = prefix + std::to_string(i);
            writeValue(sharedKey, wideOf(name), REG_BINARY, winRegistryBytesOf(name));
        }
    }
    // The child also has to close every handle it opened, or its run fails and the parent sees a
    // nonzero exit.
    EXPECT_EQ(WinStandIn::openRegistryHandles(), 0);
}

} // namespace
