/*
 * Keeps each named secret as a binary registry value under the program key, sealed for the current
 * Windows user with CryptProtectData and an entropy value fixed when the object is built.
 * saveCredential seals the value, writes it to the registry and then keeps the sealed bytes in an
 * in-memory map. getCredential unseals from that map when it holds the name, else straight from
 * the registry, without filling the map. Each of the four per-entry calls takes the inherited
 * recursive lock, so saveCredential can call deleteCredential while holding it.
 */
#include "storage/RegistrySecureStorageWin.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "native/Util/KelvraSettings.h"
#include "native/Util/Logging.h"
#include "native/Util/Strings.h"
#include "native/Util/WindowsRegistry.h"
#include "platform/win/WinCrypt.h"
#include "platform/win/WinUser.h"

namespace Kelvra {

namespace {

const char* const registrySecureStorageWinCategory = "RegistrySecureStorageWin";

// Used whenever the setting holds no well-formed value; a value sealed with one entropy can only
// be unsealed with the same one.
const unsigned char defaultEntropy[32] = {0x4f, 0x72, 0x76, 0x61, 0x6e, 0x65, 0x2d, 0x53, 0x65, 0x63, 0x75,
    0x72, 0x65, 0x2d, 0x53, 0x74, 0x6f, 0x72, 0x65, 0x9a, 0x31, 0xc4, 0x5e, 0x07, 0xd2, 0x68, 0xbb, 0x13, 0x8f,
    0x46, 0xe0, 0x25};

QString valueName(const Foundation::StringImpl& name)
{
    return QString::fromStdU16String(name);
}

// Points the blob at the array's own bytes without copying, so the blob is only usable while that
// array lives unchanged.
DATA_BLOB blobOf(const QByteArray& bytes)
{
    DATA_BLOB blob;
    blob.cbData = static_cast<DWORD>(bytes.size());
    blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.constData()));
    return blob;
}

bool decryptProtectedData(const QByteArray& sealed, const QByteArray& entropyBytes, QByteArray& plain)
{
    const char* function = "`anonymous-namespace'::decryptProtectedData";
    if (sealed.isEmpty()) {
        KELVRA_LOG_IN(function, Logging::ERROR, registrySecureStorageWinCategory, "decryptProtectedDataEmptyInput");
        return false;
    }
    DATA_BLOB in = blobOf(sealed);
    DATA_BLOB entropy = blobOf(entropyBytes);
    DATA_BLOB out;
    // The entropy must equal the one used when sealing; CRYPTPROTECT_UI_FORBIDDEN makes a call
    // that would need user interaction fail instead of prompting.
    if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        KELVRA_LOG_IN(function, Logging::ERROR, registrySecureStorageWinCategory, "CryptUnprotectDataFailure")
            .field("code", static_cast<uint>(GetLastError()));
        return false;
    }
    plain.append(reinterpret_cast<const char*>(out.pbData), static_cast<int>(out.cbData));
    // Writing through a volatile pointer keeps the compiler from dropping the zeroing of the
    // platform's plaintext buffer before LocalFree.
    volatile BYTE* bytes = out.pbData;
    for (DWORD index = 0; index < out.cbData; ++index)
        bytes[index] = 0;
    LocalFree(out.pbData);
    return true;
}

} // namespace

QByteArray RegistrySecureStorageWin::storageEntropy()
{
    KelvraSettings settings;
    // Trimmed first, so surrounding whitespace is accepted: 64 hex digits give 32 bytes, while 63
    // or 65 digits or any non-hex character fall back to the default.
    const QByteArray text = settings.value("SecureStorage/entropy").toByteArray().trimmed();
    const bool wellFormed = text.size() == static_cast<int>(2 * sizeof defaultEntropy)
        && std::all_of(text.begin(), text.end(), [](char digit) { return std::isxdigit(static_cast<unsigned char>(digit)); });
    if (wellFormed)
        return QByteArray::fromHex(text);
    return QByteArray(reinterpret_cast<const char*>(defaultEntropy), sizeof defaultEntropy);
}

RegistrySecureStorageWin::RegistrySecureStorageWin()
    : m_entropy(storageEntropy())
{
}

RegistrySecureStorageWin::~RegistrySecureStorageWin()
{
    for (auto& entry : m_protectedCache)
        Util::secureRelease(entry.second);
}

void RegistrySecureStorageWin::dropCached(const Foundation::StringImpl& name)
{
    const auto found = m_protectedCache.find(name);
    if (found != m_protectedCache.end()) {
        Util::secureRelease(found->second);
        m_protectedCache.erase(found);
    }
}

bool RegistrySecureStorageWin::saveCredential(const Foundation::StringImpl& name, const QByteArray& value)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    KELVRA_LOG(Logging::TRACE, registrySecureStorageWinCategory, "")
        << "Saving data for Key: " << Foundation::toUtf8(name) << " with size: " << value.size();
    if (value.isEmpty()) {
        // Empty means delete; the lock is recursive, so the nested call can take it again.
        deleteCredential(name);
        return true;
    }
    DATA_BLOB in = blobOf(value);
    DATA_BLOB entropy = blobOf(m_entropy);
    DATA_BLOB out;
    if (!CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        KELVRA_LOG(Logging::ERROR, registrySecureStorageWinCategory, "CryptProtectDataFailed").field("code", static_cast<uint>(GetLastError()));
        return false;
    }
    QByteArray sealed(reinterpret_cast<const char*>(out.pbData), static_cast<int>(out.cbData));
    LocalFree(out.pbData);
    // The registry value is replaced in one write, so a failed write leaves the previous value.
    if (!WindowsRegistry::writeRegistryValue(WindowsRegistry::programKey, valueName(name), sealed)) {
        KELVRA_LOG(Logging::ERROR, registrySecureStorageWinCategory, "RegistryWriteFailed");
        Util::secureRelease(sealed);
        return false;
    }
    // Updated only after the registry write succeeds, so a failed save keeps the cache entry from
    // before.
    dropCached(name);
    m_protectedCache[name] = sealed;
    // secureClear detaches before wiping, so the map's shared copy keeps its bytes and only this
    // local one is overwritten.
    Util::secureRelease(sealed);
    return true;
}

void RegistrySecureStorageWin::getCredential(const Foundation::StringImpl& name, QByteArray& value)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    KELVRA_LOG(Logging::TRACE, registrySecureStorageWinCategory, "");
    // Cleared first so every early return leaves value empty, and because decryption appends
    // rather than replaces.
    Util::secureClear(value);
    QByteArray sealed;
    const auto cached = m_protectedCache.find(name);
    if (cached != m_protectedCache.end()) {
        sealed = cached->second;
    } else {
        KELVRA_LOG(Logging::TRACE, registrySecureStorageWinCategory, "") << "No cached protected data found, reading from registry";
        // A registry read is not added to the cache; each later call reads the registry again
        // until this object saves the name.
        sealed = WindowsRegistry::readRegistryValue(WindowsRegistry::programKey, valueName(name));
        if (sealed.isEmpty())
            return;
    }
    // Fails for a value sealed by another user or with other entropy, for example after the
    // entropy setting changes; the caller then gets an empty value.
    if (!decryptProtectedData(sealed, m_entropy, value)) {
        KELVRA_LOG(Logging::ERROR, registrySecureStorageWinCategory, "failedToDecryptProtectedCred") << "KEY: " << Foundation::toUtf8(name);
        Util::secureClear(value);
    }
    Util::secureRelease(sealed);
}

bool RegistrySecureStorageWin::hasCredential(const Foundation::StringImpl& name)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_protectedCache.count(name))
        return true;
    // True even if the value would not unseal, so getCredential may still return empty.
    if (WindowsRegistry::hasRegistryValue(WindowsRegistry::programKey, valueName(name))) {
        KELVRA_LOG(Logging::TRACE, registrySecureStorageWinCategory, "") << "Credentials found in registry but they are not cached";
        return true;
    }
    return false;
}

void RegistrySecureStorageWin::deleteCredential(const Foundation::StringImpl& name)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    dropCached(name);
    WindowsRegistry::deleteRegistryValue(WindowsRegistry::programKey, valueName(name));
}

} // namespace Kelvra
