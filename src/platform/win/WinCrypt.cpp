/*
 * Stands in for the Windows data and memory protection calls on top of OpenSSL. CryptProtectData
 * and CryptUnprotectData seal and open blobs with AES-256-GCM under a per-user key file, and the
 * caller's entropy serves as associated data. The memory calls and their Advapi32 counterparts
 * encrypt in place with AES-256-CBC under a key made once per process. LoadLibraryW and
 * GetProcAddress hand those functions out by name from two known modules. The calls can be made to
 * fail through fault switches under their names.
 */
#include "platform/win/WinCrypt.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "native/Util/Strings.h"
#include "platform/win/WinDamage.h"
#include "platform/win/WinFaults.h"
#include "platform/win/WinRegistry.h"
#include "platform/win/WinUser.h"

// The HMODULE handed out is the address of one of the two WinModule objects below, and
// GetProcAddress compares that address.
struct WinModule {
    const char* name;
};

namespace {

// The first four bytes of every sealed blob; open refuses a blob without them.
constexpr char blobMagic[4] = {'O', 'D', 'P', '1'};
// Sizes for AES-256-GCM: a 32-byte key, a 12-byte nonce and a 16-byte tag. A 5-byte secret seals
// to 4 + 12 + 5 + 16 = 37 bytes.
constexpr std::size_t keySize = 32;
constexpr std::size_t nonceSize = 12;
constexpr std::size_t tagSize = 16;

using Bytes = std::vector<unsigned char>;

// True when a fault is armed under the call's name, with that code left as the last error.
bool failWith(const char* call)
{
    if (const std::uint32_t error = WinStandIn::takeFault(call)) {
        SetLastError(error);
        return true;
    }
    return false;
}

bool readExactly(int fd, unsigned char* data, std::size_t size)
{
    std::size_t done = 0;
    // read may return fewer bytes than asked for; end of file or an error stops the loop with
    // false.
    while (done < size) {
        const ssize_t got = ::read(fd, data + done, size - done);
        if (got <= 0)
            return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// The user's key, made on first use; two processes racing to make it agree through O_EXCL.
bool userKey(Bytes& key)
{
    const std::string folder = WinStandIn::userConfigFolder();
    const std::string path = folder + "/protect.key";
    key.assign(keySize, 0);
    // Three rounds: read a key that exists, or else make one and publish it with link. link fails
    // when the name is already taken, so the losing process reads the winner's key in the next
    // round.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            struct stat info { };
            // Only a file of exactly 32 bytes is read as the key.
            const bool whole = ::fstat(fd, &info) == 0 && info.st_size == static_cast<off_t>(keySize);
            const bool ok = whole && readExactly(fd, key.data(), keySize);
            ::close(fd);
            if (ok)
                return true;
            // A key of the wrong length opens nothing: values sealed under it are lost either way, and
            // a new key lets the callers store theirs again.
            if (!WinStandIn::setAside(path, "the key file is not a key of " + std::to_string(keySize) + " bytes"))
                return false;
            continue;
        }
        std::string partial;
        // Creates each folder level with mode 0700 and ignores errors, since levels that already
        // exist are fine; a real failure shows at the open that follows.
        for (const char part : folder + "/") {
            partial += part;
            if (part == '/' && partial.size() > 1)
                ::mkdir(partial.c_str(), 0700);
        }
        if (RAND_bytes(key.data(), static_cast<int>(keySize)) != 1)
            return false;
        const std::string temporary = path + ".new." + std::to_string(::getpid());
        const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0)
            return false;
        // Flushed to disk before link, so the key's bytes are stored before its final name
        // appears.
        const bool written = ::write(out, key.data(), keySize) == static_cast<ssize_t>(keySize) && ::fsync(out) == 0;
        ::close(out);
        // link fails when another process made the key first; the loop then reads that one.
        const bool made = written && ::link(temporary.c_str(), path.c_str()) == 0;
        ::unlink(temporary.c_str());
        if (made)
            return true;
    }
    return false;
}

// Null, dataless or zero-length entropy all mean no associated data, so a blob sealed with any of
// these opens with any other.
Bytes entropyOf(const DATA_BLOB* entropy)
{
    if (!entropy || !entropy->pbData || !entropy->cbData)
        return {};
    return Bytes(entropy->pbData, entropy->pbData + entropy->cbData);
}

bool handOut(const Bytes& bytes, DATA_BLOB* out)
{
    // At least one byte, so an empty result still hands out a non-null pointer for LocalFree.
    out->pbData = static_cast<BYTE*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    if (!out->pbData)
        return false;
    if (!bytes.empty())
        std::memcpy(out->pbData, bytes.data(), bytes.size());
    out->cbData = static_cast<DWORD>(bytes.size());
    return true;
}

// Frees the OpenSSL context on every return; the pointer is null when allocation failed, which
// callers check first.
struct CipherContext {
    CipherContext()
        : context(EVP_CIPHER_CTX_new())
    {
    }
    ~CipherContext() { EVP_CIPHER_CTX_free(context); }
    EVP_CIPHER_CTX* context;
};

bool seal(const Bytes& key, const Bytes& aad, const BYTE* plain, std::size_t size, Bytes& blob)
{
    // Layout is magic, nonce, ciphertext, tag. GCM ciphertext is as long as the plaintext, so the
    // tag goes at cipher + size.
    blob.assign(sizeof blobMagic + nonceSize + size + tagSize, 0);
    std::memcpy(blob.data(), blobMagic, sizeof blobMagic);
    unsigned char* nonce = blob.data() + sizeof blobMagic;
    unsigned char* cipher = nonce + nonceSize;
    if (RAND_bytes(nonce, static_cast<int>(nonceSize)) != 1)
        return false;
    CipherContext ctx;
    int length = 0;
    int finalLength = 0;
    // Associated data is fed in only when there is some; it is authenticated but not stored, so
    // opening needs the same entropy.
    return ctx.context && EVP_EncryptInit_ex(ctx.context, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1
        && (aad.empty()
            || EVP_EncryptUpdate(ctx.context, nullptr, &length, aad.data(), static_cast<int>(aad.size())) == 1)
        && EVP_EncryptUpdate(ctx.context, cipher, &length, plain, static_cast<int>(size)) == 1
        && EVP_EncryptFinal_ex(ctx.context, cipher + length, &finalLength) == 1
        && EVP_CIPHER_CTX_ctrl(ctx.context, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagSize), cipher + size) == 1;
}

bool open(const Bytes& key, const Bytes& aad, const BYTE* blob, std::size_t size, Bytes& plain)
{
    // A blob shorter than 32 bytes cannot hold magic, nonce and tag; for a 37-byte blob the
    // ciphertext is 37 − 32 = 5 bytes.
    if (size < sizeof blobMagic + nonceSize + tagSize || std::memcmp(blob, blobMagic, sizeof blobMagic) != 0)
        return false;
    const BYTE* nonce = blob + sizeof blobMagic;
    const BYTE* cipher = nonce + nonceSize;
    const std::size_t cipherSize = size - sizeof blobMagic - nonceSize - tagSize;
    Bytes tag(cipher + cipherSize, cipher + cipherSize + tagSize);
    plain.assign(cipherSize, 0);
    CipherContext ctx;
    int length = 0;
    int finalLength = 0;
    // The expected tag is set before DecryptFinal, which checks it; a wrong key, different entropy
    // or an altered byte fails there.
    const bool ok = ctx.context && EVP_DecryptInit_ex(ctx.context, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1
        && (aad.empty()
            || EVP_DecryptUpdate(ctx.context, nullptr, &length, aad.data(), static_cast<int>(aad.size())) == 1)
        && EVP_DecryptUpdate(ctx.context, plain.data(), &length, cipher, static_cast<int>(cipherSize)) == 1
        && EVP_CIPHER_CTX_ctrl(ctx.context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagSize), tag.data()) == 1
        && EVP_DecryptFinal_ex(ctx.context, plain.data() + length, &finalLength) == 1;
    // Wipes plaintext that was decrypted before the tag check failed.
    if (!ok)
        OPENSSL_cleanse(plain.data(), plain.size());
    return ok;
}

// ---- memory protection ----------------------------------------------------------------------------

WinModule crypt32Module{"crypt32"};
WinModule advapi32Module{"Advapi32"};

// 48 random bytes made on first use: the 32-byte key and then a 16-byte IV. They exist only in
// this process's memory, so memory protected here can be unprotected only here.
const Bytes& processKey()
{
    static const Bytes key = [] {
        Bytes bytes(keySize + 16, 0);
        if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
            std::abort(); // no secure random source: nothing can be protected
        return bytes;
    }();
    return key;
}

bool transformMemory(void* data, DWORD size, bool encrypt)
{
    // Padding is off, so only whole blocks can be transformed; a null pointer or a length that is
    // not a multiple of the block size is refused.
    if (!data || size % CRYPTPROTECTMEMORY_BLOCK_SIZE != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const Bytes& key = processKey();
    CipherContext ctx;
    auto* bytes = static_cast<unsigned char*>(data);
    int length = 0;
    // With padding off, one update over whole blocks writes all output in place, so no final step
    // is needed.
    const bool ok = ctx.context
        && EVP_CipherInit_ex(ctx.context, EVP_aes_256_cbc(), nullptr, key.data(), key.data() + keySize, encrypt ? 1 : 0)
            == 1
        && EVP_CIPHER_CTX_set_padding(ctx.context, 0) == 1
        && EVP_CipherUpdate(ctx.context, bytes, &length, bytes, static_cast<int>(size)) == 1;
    if (!ok)
        SetLastError(ERROR_INVALID_DATA);
    return ok;
}

BOOL CryptProtectMemory(void* data, DWORD size, DWORD)
{
    if (failWith("CryptProtectMemory"))
        return FALSE;
    return transformMemory(data, size, true) ? TRUE : FALSE;
}

BOOL CryptUnprotectMemory(void* data, DWORD size, DWORD)
{
    if (failWith("CryptUnprotectMemory"))
        return FALSE;
    return transformMemory(data, size, false) ? TRUE : FALSE;
}

NTSTATUS rtlMemory(const char* call, void* memory, ULONG size, bool encrypt)
{
    // An armed code gets the error-severity bits 0xC0000000 so it reads as a failing NTSTATUS;
    // success is 0.
    if (const std::uint32_t error = WinStandIn::takeFault(call))
        return static_cast<NTSTATUS>(error | 0xC0000000u);
    return transformMemory(memory, size, encrypt) ? 0 : STATUS_INVALID_PARAMETER;
}

NTSTATUS SystemFunction040(void* memory, ULONG size, ULONG)
{
    return rtlMemory("SystemFunction040", memory, size, true);
}

NTSTATUS SystemFunction041(void* memory, ULONG size, ULONG)
{
    return rtlMemory("SystemFunction041", memory, size, false);
}

// Equal length plus a case-blind comparison, so "CRYPT32" matches crypt32.
bool sameAscii(const std::string& a, const char* b)
{
    return a.size() == std::strlen(b) && strncasecmp(a.c_str(), b, a.size()) == 0;
}

} // namespace

BOOL CryptProtectData(DATA_BLOB* dataIn, LPCWSTR, DATA_BLOB* entropy, void*, void*, DWORD, DATA_BLOB* dataOut)
{
    if (failWith("CryptProtectData"))
        return FALSE;
    // An empty input may have null data; a non-empty one may not.
    if (!dataIn || !dataOut || (dataIn->cbData && !dataIn->pbData)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Bytes key;
    Bytes blob;
    const bool ok = userKey(key) && seal(key, entropyOf(entropy), dataIn->pbData, dataIn->cbData, blob)
        && handOut(blob, dataOut);
    // The user key is wiped whether or not sealing worked.
    OPENSSL_cleanse(key.data(), key.size());
    if (!ok)
        SetLastError(ERROR_INVALID_DATA);
    return ok ? TRUE : FALSE;
}

BOOL CryptUnprotectData(DATA_BLOB* dataIn, LPWSTR* description, DATA_BLOB* entropy, void*, void*, DWORD,
                        DATA_BLOB* dataOut)
{
    // Cleared first, so it is null even when the call fails.
    if (description)
        *description = nullptr;
    if (failWith("CryptUnprotectData"))
        return FALSE;
    // Unlike protecting, null data is refused here even when the length is zero.
    if (!dataIn || !dataOut || !dataIn->pbData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Bytes key;
    Bytes plain;
    const bool ok = userKey(key) && open(key, entropyOf(entropy), dataIn->pbData, dataIn->cbData, plain)
        && handOut(plain, dataOut);
    OPENSSL_cleanse(key.data(), key.size());
    // Wiped after handOut has copied it into the caller's blob.
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!ok)
        SetLastError(ERROR_INVALID_DATA);
    return ok ? TRUE : FALSE;
}

// Frees the blobs that handOut allocated; it answers null.
HLOCAL LocalFree(HLOCAL memory)
{
    std::free(memory);
    return nullptr;
}

HMODULE LoadLibraryW(LPCWSTR name)
{
    const std::string module = name ? Foundation::toUtf8(std::u16string(name)) : std::string();
    for (WinModule* known : {&crypt32Module, &advapi32Module}) {
        if (!sameAscii(module, known->name))
            continue;
        if (failWith(("LoadLibraryW:" + std::string(known->name)).c_str()))
            return nullptr;
        return known;
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

FARPROC GetProcAddress(HMODULE module, const char* name)
{
    struct Export {
        WinModule* module;
        const char* name;
        FARPROC function;
    };
    static const Export exports[] = {
        {&crypt32Module, "CryptProtectMemory", reinterpret_cast<FARPROC>(&CryptProtectMemory)},
        {&crypt32Module, "CryptUnprotectMemory", reinterpret_cast<FARPROC>(&CryptUnprotectMemory)},
        {&advapi32Module, "SystemFunction040", reinterpret_cast<FARPROC>(&SystemFunction040)},
        {&advapi32Module, "SystemFunction041", reinterpret_cast<FARPROC>(&SystemFunction041)},
    };
    for (const Export& entry : exports) {
        // The handle must be the one LoadLibraryW returned for the owning module, and the name is
        // matched case-sensitively.
        if (entry.module != module || !name || std::strcmp(entry.name, name) != 0)
            continue;
        if (failWith(("GetProcAddress:" + std::string(name)).c_str()))
            return nullptr;
        return entry.function;
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}
