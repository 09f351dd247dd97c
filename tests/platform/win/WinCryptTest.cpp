// The data-protection and memory-protection stand-ins: sealed blobs open only for the same user's key,
// the same entropy and unchanged bytes; memory protection works in place over whole blocks with a
// per-process key; the fault switches make modules, functions and single calls fail.
#include "platform/win/WinCrypt.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/win/WinDamage.h"
#include "platform/win/WinFaults.h"
#include "platform/win/WinRegistry.h"
#include "platform/win/WinUser.h"
#include "support/TempHome.h"

namespace {

using Bytes = std::vector<BYTE>;

// The text's characters are copied as bytes with no terminator. A std::string built with an
// explicit length keeps its embedded zero bytes.
Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// The blob points into the vector without copying it. It is valid only while that vector lives and
// is not resized. An empty vector gives a null pointer with size 0.
DATA_BLOB blobOf(Bytes& bytes)
{
    DATA_BLOB blob;
    blob.cbData = static_cast<DWORD>(bytes.size());
    blob.pbData = bytes.empty() ? nullptr : bytes.data();
    return blob;
}

// Copies a blob handed out by the stand-in and releases it the platform's way.
Bytes takeBlob(DATA_BLOB& blob)
{
    // Copies the bytes first, because LocalFree releases them. LocalFree answers null on success.
    Bytes bytes(blob.pbData, blob.pbData + blob.cbData);
    EXPECT_EQ(LocalFree(blob.pbData), nullptr);
    blob.pbData = nullptr;
    blob.cbData = 0;
    return bytes;
}

// Reads the whole file as raw bytes; a missing file gives an empty string.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates before writing, so the new contents replace the key file completely.
void writeFile(const std::string& path, const std::string& contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

bool contains(const Bytes& haystack, const Bytes& needle)
{
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

class WinCryptTest : public TestSupport::TempHomeTest {
protected:
    // Clears every failNext and failAlways switch so that no fault carries over into the next
    // test.
    void TearDown() override { WinStandIn::clearFaults(); }

    // The key file lives under the temporary home's config folder, so each test starts without a
    // key.
    std::string keyPath() const { return tempHome.configHome() + "/Orvane/protect.key"; }

    // Seals plain under the optional entropy; empty when the call fails (last error then set).
    bool protect(const Bytes& plain, const Bytes* entropy, Bytes& sealed)
    {
        // Copies are needed because blobOf takes non-const bytes. The entropy blob is passed only
        // when entropy was given, so a null entropy and an empty entropy reach the call
        // differently.
        Bytes input = plain;
        Bytes entropyBytes = entropy ? *entropy : Bytes();
        DATA_BLOB in = blobOf(input);
        DATA_BLOB extra = blobOf(entropyBytes);
        DATA_BLOB out;
        if (!CryptProtectData(&in, nullptr, entropy ? &extra : nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                &out))
            return false;
        // sealed changes only on success; on failure the caller's vector is left as it was.
        sealed = takeBlob(out);
        return true;
    }

    bool unprotect(const Bytes& sealed, const Bytes* entropy, Bytes& plain)
    {
        Bytes input = sealed;
        Bytes entropyBytes = entropy ? *entropy : Bytes();
        DATA_BLOB in = blobOf(input);
        DATA_BLOB extra = blobOf(entropyBytes);
        DATA_BLOB out;
        if (!CryptUnprotectData(&in, nullptr, entropy ? &extra : nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                &out))
            return false;
        plain = takeBlob(out);
        return true;
    }

    // The string length 31 is given explicitly (13 + 1 + 17 bytes), so the zero byte in the middle
    // stays part of the secret.
    const Bytes secret = bytesOf(std::string("device token \0 with a zero byte", 31));
    const Bytes entropy = Bytes(32, 0x5A);
};

// ---- data protection ------------------------------------------------------------------------------

TEST_F(WinCryptTest, ProtectedDataOpensAgainWithOrWithoutEntropy)
{
    // The same round trip runs twice, first with no entropy and then with the 32-byte entropy.
    for (const Bytes* extra : {static_cast<const Bytes*>(nullptr), &entropy}) {
        SCOPED_TRACE(extra ? "with entropy" : "without entropy");
        Bytes sealed;
        ASSERT_TRUE(protect(secret, extra, sealed));
        EXPECT_GT(sealed.size(), secret.size());
        // The plaintext's leading text must not show up anywhere in the sealed bytes.
        EXPECT_FALSE(contains(sealed, bytesOf("device token")));

        Bytes plain;
        ASSERT_TRUE(unprotect(sealed, extra, plain));
        EXPECT_EQ(plain, secret);
    }
}

TEST_F(WinCryptTest, EmptyDataIsSealedAndOpensEmpty)
{
    Bytes sealed;
    ASSERT_TRUE(protect(Bytes(), &entropy, sealed));
    EXPECT_FALSE(sealed.empty());
    // plain starts non-empty, so a pass proves that opening replaced it with empty data.
    Bytes plain = bytesOf("stale");
    ASSERT_TRUE(unprotect(sealed, &entropy, plain));
    EXPECT_TRUE(plain.empty());
}

TEST_F(WinCryptTest, SealingTheSameDataTwiceGivesDifferentBlobs)
{
    Bytes first;
    Bytes second;
    ASSERT_TRUE(protect(secret, &entropy, first));
    ASSERT_TRUE(protect(secret, &entropy, second));
    // Two seals of the same input under the same entropy must differ, so each seal includes
    // something that changes per call.
    EXPECT_NE(first, second);
}

TEST_F(WinCryptTest, EachMismatchFailsWithInvalidData)
{
    Bytes sealed;
    ASSERT_TRUE(protect(secret, &entropy, sealed));

    // Each variant below differs from the good blob or its entropy in exactly one way.
    Bytes otherEntropy = entropy;
    otherEntropy.back() ^= 0x01;
    Bytes flippedFirst = sealed;
    flippedFirst.front() ^= 0x01;
    Bytes flippedMiddle = sealed;
    flippedMiddle[sealed.size() / 2] ^= 0x80;
    Bytes flippedLast = sealed;
    flippedLast.back() ^= 0x01;
    const Bytes truncated(sealed.begin(), sealed.end() - 1);
    // headerOnly keeps just the first 8 bytes of the sealed blob.
    const Bytes headerOnly(sealed.begin(), sealed.begin() + 8);
    const Bytes appended = [&] {
        Bytes longer = sealed;
        longer.push_back(0);
        return longer;
    }();

    struct Case {
        const char* name;
        // A reference is enough here: every blob it refers to is a local that outlives the loop.
        const Bytes& blob;
        const Bytes* entropy;
    };
    const Case cases[] = {
        {"another entropy", sealed, &otherEntropy},
        {"entropy left out", sealed, nullptr},
        {"first byte flipped", flippedFirst, &entropy},
        {"middle byte flipped", flippedMiddle, &entropy},
        {"last byte flipped", flippedLast, &entropy},
        {"last byte cut off", truncated, &entropy},
        {"only the first bytes", headerOnly, &entropy},
        {"a byte appended", appended, &entropy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last error is reset before each case, so ERROR_INVALID_DATA must come from this very
        // call.
        SetLastError(0);
        Bytes plain = bytesOf("untouched");
        EXPECT_FALSE(unprotect(c.blob, c.entropy, plain));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    }

    // None of the failures damaged anything: the original still opens.
    Bytes plain;
    // Checked after every failed case, this shows that a failed open left the blob and the key
    // file unchanged.
    ASSERT_TRUE(unprotect(sealed, &entropy, plain));
    EXPECT_EQ(plain, secret);
}

TEST_F(WinCryptTest, EntropyGivenOnlyWhenOpeningFails)
{
    Bytes sealed;
    // Sealed with no entropy, so giving entropy when opening counts as a mismatch.
    ASSERT_TRUE(protect(secret, nullptr, sealed));
    Bytes plain;
    SetLastError(0);
    EXPECT_FALSE(unprotect(sealed, &entropy, plain));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
}

TEST_F(WinCryptTest, AnotherUsersKeyCannotOpenTheBlob)
{
    Bytes sealed;
    ASSERT_TRUE(protect(secret, &entropy, sealed));
    const std::string ownKey = readFile(keyPath());
    // The first protect creates a 32-byte key file.
    ASSERT_EQ(ownKey.size(), 32u);

    std::string otherKey = ownKey;
    // Inverting every byte keeps the length at 32, so the key is used as a valid key rather than
    // set aside as damaged, yet it differs in every byte.
    for (char& byte : otherKey)
        byte = static_cast<char>(~byte);
    writeFile(keyPath(), otherKey);

    Bytes plain;
    SetLastError(0);
    EXPECT_FALSE(unprotect(sealed, &entropy, plain));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);

    // Back under the own key, the blob opens again.
    writeFile(keyPath(), ownKey);
    ASSERT_TRUE(unprotect(sealed, &entropy, plain));
    EXPECT_EQ(plain, secret);
}

TEST_F(WinCryptTest, KeyFileIsOwnerOnlyAndMadeOnce)
{
    struct stat before {};
    // stat fails here because no key exists until data is first sealed.
    ASSERT_NE(::stat(keyPath().c_str(), &before), 0) << "no key before the first use";

    Bytes sealed;
    ASSERT_TRUE(protect(secret, &entropy, sealed));
    ASSERT_EQ(::stat(keyPath().c_str(), &before), 0);
    EXPECT_TRUE(S_ISREG(before.st_mode));
    // Only the permission bits are compared: read and write for the owner, nothing for anyone
    // else.
    EXPECT_EQ(before.st_mode & 07777, 0600u);
    EXPECT_EQ(before.st_size, 32);
    const std::string key = readFile(keyPath());

    Bytes again;
    Bytes plain;
    ASSERT_TRUE(protect(secret, &entropy, again));
    ASSERT_TRUE(unprotect(sealed, &entropy, plain));

    struct stat after {};
    ASSERT_EQ(::stat(keyPath().c_str(), &after), 0);
    // The same inode and contents after further calls show that the key was reused, not rewritten.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(readFile(keyPath()), key);
}

// A cut key file once made every save fail while callers still believed their values were stored.
TEST_F(WinCryptTest, AKeyFileOfTheWrongLengthIsKeptAsideAndANewKeyIsMade)
{
    std::vector<std::string> reports;
    // The reporter lambda captures the local vector, so it is reset to nullptr before the test
    // ends.
    WinStandIn::setDamageReporter([&reports](const std::string& what) { reports.push_back(what); });
    // The lengths 0, 16 and 40 all differ from the expected 32.
    const std::string damagedKeys[] = {std::string(), std::string(16, 'k'), std::string(40, 'k')};
    for (const std::string& damaged : damagedKeys) {
        SCOPED_TRACE(damaged.size());
        reports.clear();
        Bytes sealed;
        // Sealing first makes sure a valid key exists, and it leaves a blob sealed under that key.
        ASSERT_TRUE(protect(secret, &entropy, sealed));
        writeFile(keyPath(), damaged);

        Bytes resealed;
        // This call finds the damaged key, sets it aside and makes a new 32-byte key; the reseal
        // is done under the new key.
        ASSERT_TRUE(protect(secret, &entropy, resealed));
        Bytes plain;
        ASSERT_TRUE(unprotect(resealed, &entropy, plain));
        EXPECT_EQ(plain, secret);
        // The blob from before the damage cannot open, because its key was replaced.
        EXPECT_FALSE(unprotect(sealed, &entropy, plain)) << "sealed under the lost key";
        EXPECT_EQ(readFile(keyPath()).size(), 32u);

        ASSERT_EQ(reports.size(), 1u);
        // The report must contain "kept as " followed by the path of the set-aside file. That
        // marker is 8 characters long, so the path starts 8 past it, and the file there holds
        // exactly the damaged bytes.
        const std::size_t kept = reports[0].find("kept as ");
        ASSERT_NE(kept, std::string::npos) << reports[0];
        EXPECT_EQ(readFile(reports[0].substr(kept + 8)), damaged);
    }
    WinStandIn::setDamageReporter(nullptr);
}

TEST_F(WinCryptTest, KeyIsMadeUnderTheStandInsUserFolder)
{
    // The folder the key is made in follows the temporary home.
    EXPECT_EQ(WinStandIn::userConfigFolder(), tempHome.configHome() + "/Orvane");
    Bytes sealed;
    ASSERT_TRUE(protect(secret, nullptr, sealed));
    EXPECT_EQ(readFile(keyPath()).size(), 32u);
}

TEST_F(WinCryptTest, AKeyOfAnotherProfileDoesNotOpenTheBlob)
{
    Bytes sealed;
    ASSERT_TRUE(protect(secret, &entropy, sealed));
    {
        // Another user's home: a fresh key is made there.
        TestSupport::ScopedTempHome otherUser;
        Bytes plain;
        SetLastError(0);
        EXPECT_FALSE(unprotect(sealed, &entropy, plain));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    }
    Bytes plain;
    ASSERT_TRUE(unprotect(sealed, &entropy, plain));
    EXPECT_EQ(plain, secret);
}

TEST_F(WinCryptTest, DataProtectionFaultSwitches)
{
    Bytes sealed;
    // failNext makes only the next call fail, with the given error, so the call after it succeeds.
    WinStandIn::failNext("CryptProtectData", ERROR_ACCESS_DENIED);
    SetLastError(0);
    EXPECT_FALSE(protect(secret, &entropy, sealed));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    ASSERT_TRUE(protect(secret, &entropy, sealed)) << "a one-time fault is used up";

    Bytes plain;
    // failAlways keeps failing on every attempt until clearFaults removes it.
    WinStandIn::failAlways("CryptUnprotectData", ERROR_INVALID_DATA);
    for (int attempt = 0; attempt < 2; ++attempt) {
        SetLastError(0);
        EXPECT_FALSE(unprotect(sealed, &entropy, plain));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    }
    WinStandIn::clearFaults();
    ASSERT_TRUE(unprotect(sealed, &entropy, plain));
    EXPECT_EQ(plain, secret);
}

TEST_F(WinCryptTest, UnprotectClearsTheDescriptionPointer)
{
    Bytes sealed;
    ASSERT_TRUE(protect(secret, nullptr, sealed));
    DATA_BLOB in = blobOf(sealed);
    DATA_BLOB out;
    // The description pointer starts non-null, so a pass proves the call set it to null.
    WCHAR dummy = u'x';
    LPWSTR description = &dummy;
    ASSERT_TRUE(CryptUnprotectData(&in, &description, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
    EXPECT_EQ(description, nullptr);
    EXPECT_EQ(takeBlob(out), secret);
}

TEST_F(WinCryptTest, LocalFreeReleasesAndAnswersNull)
{
    Bytes input = secret;
    DATA_BLOB in = blobOf(input);
    DATA_BLOB out;
    ASSERT_TRUE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
    ASSERT_NE(out.pbData, nullptr);
    EXPECT_EQ(LocalFree(out.pbData), nullptr);
    // LocalFree of a null pointer also answers null.
    EXPECT_EQ(LocalFree(nullptr), nullptr);
}

// ---- memory protection ----------------------------------------------------------------------------

template <typename Function> Function lookUp(const char16_t* module, const char* name)
{
    // Loads the module, then looks up the function by name and casts it to the requested type. A
    // missing module is recorded as a test failure and yields null.
    HMODULE handle = LoadLibraryW(module);
    EXPECT_NE(handle, nullptr) << name;
    if (!handle)
        return nullptr;
    return reinterpret_cast<Function>(GetProcAddress(handle, name));
}

class WinCryptMemoryTest : public ::testing::Test {
protected:
    void TearDown() override { WinStandIn::clearFaults(); }

    // Fills the buffer with a repeating alphabet, so the first 16 bytes are "abcdefghijklmnop", a
    // known run the sealed buffer is searched for.
    static std::string block(std::size_t size)
    {
        std::string bytes(size, '\0');
        for (std::size_t index = 0; index < size; ++index)
            bytes[index] = static_cast<char>('a' + index % 26);
        return bytes;
    }
};

TEST_F(WinCryptMemoryTest, PostXPFunctionsProtectInPlaceAndBack)
{
    const auto protectMemory = lookUp<CryptProtectMemoryFunction>(u"crypt32", "CryptProtectMemory");
    const auto unprotectMemory = lookUp<CryptProtectMemoryFunction>(u"crypt32", "CryptUnprotectMemory");
    ASSERT_NE(protectMemory, nullptr);
    ASSERT_NE(unprotectMemory, nullptr);

    // Every size here is a multiple of 16.
    for (const std::size_t size : {16u, 32u, 48u, 4096u}) {
        SCOPED_TRACE(size);
        const std::string plain = block(size);
        std::string buffer = plain;
        ASSERT_TRUE(protectMemory(&buffer[0], static_cast<DWORD>(buffer.size()), CRYPTPROTECTMEMORY_SAME_PROCESS));
        EXPECT_EQ(buffer.size(), size);
        EXPECT_NE(buffer, plain);
        // The 16-byte alphabet run must be gone after protecting; a buffer that was only partly
        // encrypted would likely still contain it.
        EXPECT_EQ(buffer.find("abcdefghijklmnop"), std::string::npos);
        ASSERT_TRUE(unprotectMemory(&buffer[0], static_cast<DWORD>(buffer.size()), CRYPTPROTECTMEMORY_SAME_PROCESS));
        EXPECT_EQ(buffer, plain);
    }
}

TEST_F(WinCryptMemoryTest, XPFunctionsProtectInPlaceAndBack)
{
    // Both functions share one pointer type. Their result is a status where values of 0 or more
    // mean success and negative values mean failure.
    const auto encrypt = lookUp<RtlEncryptMemoryFunction>(u"Advapi32", "SystemFunction040");
    const auto decrypt = lookUp<RtlEncryptMemoryFunction>(u"Advapi32", "SystemFunction041");
    ASSERT_NE(encrypt, nullptr);
    ASSERT_NE(decrypt, nullptr);

    const std::string plain = block(64);
    std::string buffer = plain;
    EXPECT_GE(encrypt(&buffer[0], static_cast<ULONG>(buffer.size()), 0), 0);
    EXPECT_EQ(buffer.size(), plain.size());
    EXPECT_NE(buffer, plain);
    EXPECT_GE(decrypt(&buffer[0], static_cast<ULONG>(buffer.size()), 0), 0);
    EXPECT_EQ(buffer, plain);
}

TEST_F(WinCryptMemoryTest, BothFamiliesShareTheProcessKey)
{
    const auto protectMemory = lookUp<CryptProtectMemoryFunction>(u"crypt32", "CryptProtectMemory");
    const auto decrypt = lookUp<RtlEncryptMemoryFunction>(u"Advapi32", "SystemFunction041");
    ASSERT_NE(protectMemory, nullptr);
    ASSERT_NE(decrypt, nullptr);
    const std::string plain = block(32);
    std::string buffer = plain;
    // Sealing through one family and opening through the other proves that both use the same
    // per-process key.
    ASSERT_TRUE(protectMemory(&buffer[0], 32, CRYPTPROTECTMEMORY_SAME_PROCESS));
    EXPECT_GE(decrypt(&buffer[0], 32, 0), 0);
    EXPECT_EQ(buffer, plain);
}

TEST_F(WinCryptMemoryTest, SizesThatAreNotWholeBlocksFail)
{
    const auto protectMemory = lookUp<CryptProtectMemoryFunction>(u"crypt32", "CryptProtectMemory");
    const auto unprotectMemory = lookUp<CryptProtectMemoryFunction>(u"crypt32", "CryptUnprotectMemory");
    const auto encrypt = lookUp<RtlEncryptMemoryFunction>(u"Advapi32", "SystemFunction040");
    ASSERT_NE(protectMemory, nullptr);
    ASSERT_NE(unprotectMemory, nullptr);
    ASSERT_NE(encrypt, nullptr);

    // None of these sizes is a multiple of 16. Every function must refuse such a buffer and leave
    // it byte for byte as it was.
    for (const std::size_t size : {1u, 15u, 17u, 20u, 31u}) {
        SCOPED_TRACE(size);
        const std::string plain = block(size);
        std::string buffer = plain;
        SetLastError(0);
        EXPECT_FALSE(protectMemory(&buffer[0], static_cast<DWORD>(size), CRYPTPROTECTMEMORY_SAME_PROCESS));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(buffer, plain) << "a refused buffer stays as it was";
        EXPECT_FALSE(unprotectMemory(&buffer[0], static_cast<DWORD>(size), CRYPTPROTECTMEMORY_SAME_PROCESS));
        EXPECT_LT(encrypt(&buffer[0], static_cast<ULONG>(size), 0), 0);
        EXPECT_EQ(buffer, plain);
    }
}

TEST_F(WinCryptMemoryTest, ModuleNamesCompareWithoutCase)
{
    EXPECT_NE(LoadLibraryW(u"CRYPT32"), nullptr);
    EXPECT_NE(LoadLibraryW(u"advapi32"), nullptr);
    // Two spellings of the same module give the same handle.
    EXPECT_EQ(LoadLibraryW(u"crypt32"), LoadLibraryW(u"Crypt32"));
}

TEST_F(WinCryptMemoryTest, UnknownModulesAndFunctionsAreMissing)
{
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(u"kernel64"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(LoadLibraryW(u"crypt32x"), nullptr);

    HMODULE crypt32 = LoadLibraryW(u"crypt32");
    HMODULE advapi32 = LoadLibraryW(u"Advapi32");
    ASSERT_NE(crypt32, nullptr);
    ASSERT_NE(advapi32, nullptr);
    struct Case {
        HMODULE module;
        const char* name;
    };
    // Each function is found only in its own module and only under its exact-case name; a null
    // module finds nothing.
    const Case cases[] = {
        {crypt32, "SystemFunction040"},  // exported by the other module
        {advapi32, "CryptProtectMemory"},
        {crypt32, "CryptProtectData"},   // not looked up this way
        {crypt32, "cryptprotectmemory"}, // function names keep their case
        {nullptr, "CryptProtectMemory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(0);
        EXPECT_EQ(GetProcAddress(c.module, c.name), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    }
}

TEST_F(WinCryptMemoryTest, ModuleFaultSwitchesMakeAModuleMissing)
{
    struct Case {
        const char16_t* module;
        const char* fault;
        const char16_t* other;
    };
    // A module fault is named "LoadLibraryW:<module>" and affects only that module.
    const Case cases[] = {
        {u"crypt32", "LoadLibraryW:crypt32", u"Advapi32"},
        {u"Advapi32", "LoadLibraryW:Advapi32", u"crypt32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        WinStandIn::failAlways(c.fault, ERROR_MOD_NOT_FOUND);
        for (int attempt = 0; attempt < 2; ++attempt) {
            SetLastError(0);
            EXPECT_EQ(LoadLibraryW(c.module), nullptr);
            EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
        }
        // While one module fails to load, the other module still loads.
        EXPECT_NE(LoadLibraryW(c.other), nullptr) << "the other module is still there";
        WinStandIn::clearFaults();

        // A one-time module fault fails exactly one load, with its own error code; the next load
        // succeeds.
        WinStandIn::failNext(c.fault, ERROR_ACCESS_DENIED);
        SetLastError(0);
        EXPECT_EQ(LoadLibraryW(c.module), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        EXPECT_NE(LoadLibraryW(c.module), nullptr);
    }
}

TEST_F(WinCryptMemoryTest, FunctionFaultSwitchesMakeOneFunctionMissing)
{
    struct Case {
        const char16_t* module;
        const char* name;
        const char* sibling;
    };
    const Case cases[] = {
        {u"crypt32", "CryptProtectMemory", "CryptUnprotectMemory"},
        {u"crypt32", "CryptUnprotectMemory", "CryptProtectMemory"},
        {u"Advapi32", "SystemFunction040", "SystemFunction041"},
        {u"Advapi32", "SystemFunction041", "SystemFunction040"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HMODULE module = LoadLibraryW(c.module);
        ASSERT_NE(module, nullptr);
        // A lookup fault is named "GetProcAddress:<function>". It hides only that function, and
        // its sibling in the same module stays reachable.
        WinStandIn::failAlways(std::string("GetProcAddress:") + c.name, ERROR_PROC_NOT_FOUND);
        SetLastError(0);
        EXPECT_EQ(GetProcAddress(module, c.name), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
        EXPECT_EQ(GetProcAddress(module, c.name), nullptr);
        EXPECT_NE(GetProcAddress(module, c.sibling), nullptr);
        WinStandIn::clearFaults();
        EXPECT_NE(GetProcAddress(module, c.name), nullptr);
    }
}

TEST_F(WinCryptMemoryTest, CallFaultSwitchesFailSingleCalls)
{
    const auto protectMemory = lookUp<CryptProtectMemoryFunction>(u"crypt32", "CryptProtectMemory");
    const auto unprotectMemory = lookUp<CryptProtectMemoryFunction>(u"crypt32", "CryptUnprotectMemory");
    const auto encrypt = lookUp<RtlEncryptMemoryFunction>(u"Advapi32", "SystemFunction040");
    const auto decrypt = lookUp<RtlEncryptMemoryFunction>(u"Advapi32", "SystemFunction041");
    ASSERT_NE(protectMemory, nullptr);
    ASSERT_NE(unprotectMemory, nullptr);
    ASSERT_NE(encrypt, nullptr);
    ASSERT_NE(decrypt, nullptr);
    const std::string plain = block(32);
    std::string buffer = plain;

    // Call faults use the bare function name. A call failed this way leaves the buffer untouched.
    WinStandIn::failNext("CryptProtectMemory", ERROR_ACCESS_DENIED);
    SetLastError(0);
    EXPECT_FALSE(protectMemory(&buffer[0], 32, CRYPTPROTECTMEMORY_SAME_PROCESS));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(buffer, plain);
    ASSERT_TRUE(protectMemory(&buffer[0], 32, CRYPTPROTECTMEMORY_SAME_PROCESS));
    const std::string sealed = buffer;

    WinStandIn::failNext("CryptUnprotectMemory", ERROR_INVALID_DATA);
    SetLastError(0);
    EXPECT_FALSE(unprotectMemory(&buffer[0], 32, CRYPTPROTECTMEMORY_SAME_PROCESS));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    EXPECT_EQ(buffer, sealed);
    ASSERT_TRUE(unprotectMemory(&buffer[0], 32, CRYPTPROTECTMEMORY_SAME_PROCESS));
    EXPECT_EQ(buffer, plain);

    // A failed encrypt call leaves the plaintext as it is. The following successful encrypt seals
    // it, and after one failed decrypt, a successful decrypt brings back the plain block.
    WinStandIn::failNext("SystemFunction040", ERROR_ACCESS_DENIED);
    EXPECT_LT(encrypt(&buffer[0], 32, 0), 0);
    EXPECT_EQ(buffer, plain);
    EXPECT_GE(encrypt(&buffer[0], 32, 0), 0);
    WinStandIn::failNext("SystemFunction041", ERROR_ACCESS_DENIED);
    EXPECT_LT(decrypt(&buffer[0], 32, 0), 0);
    EXPECT_GE(decrypt(&buffer[0], 32, 0), 0);
    EXPECT_EQ(buffer, plain);
}

TEST_F(WinCryptMemoryTest, AnotherProcessCannotUnprotect)
{
    // The child draws its own process key (this test runs in a fresh process, so none is drawn
    // before the fork); what it protected does not open here.
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child looks up CryptProtectMemory, seals 32 bytes and sends them through the pipe. It
    // exits 0 only if all 32 bytes went out in one write.
    if (child == 0) {
        ::close(pipeEnds[0]);
        std::string buffer = block(32);
        const auto protectMemory = reinterpret_cast<CryptProtectMemoryFunction>(
            GetProcAddress(LoadLibraryW(u"crypt32"), "CryptProtectMemory"));
        const bool ok = protectMemory && protectMemory(&buffer[0], 32, CRYPTPROTECTMEMORY_SAME_PROCESS);
        const ssize_t written = ok ? ::write(pipeEnds[1], buffer.data(), buffer.size()) : 0;
        ::_exit(written == 32 ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    std::string sealed(32, '\0');
    std::size_t got = 0;
    // Reads until 32 bytes have arrived or the pipe reports end of file or an error. A short child
    // write ends the loop early, and the byte count check below then fails.
    while (got < sealed.size()) {
        const ssize_t count = ::read(pipeEnds[0], &sealed[got], sealed.size() - got);
        if (count <= 0)
            break;
        got += static_cast<std::size_t>(count);
    }
    ::close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, 32u);

    const auto unprotectMemory = lookUp<CryptProtectMemoryFunction>(u"crypt32", "CryptUnprotectMemory");
    ASSERT_NE(unprotectMemory, nullptr);
    std::string buffer = sealed;
    // The call's result is ignored: whether it fails or succeeds, the buffer must not come back as
    // the plaintext, because the parent's key differs from the child's.
    unprotectMemory(&buffer[0], 32, CRYPTPROTECTMEMORY_SAME_PROCESS);
    EXPECT_NE(buffer, block(32));
}

} // namespace
