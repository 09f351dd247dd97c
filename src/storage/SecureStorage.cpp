/*
 * Implements the paired-entry operations of KeyValueSecureStorage on top of the four per-entry
 * calls a concrete store supplies, each under the shared recursive lock so the nested per-entry
 * calls can lock again. saveCredentials keeps the token and signing key as a pair by undoing the
 * token write when the key write fails. Also holds the helpers that wipe byte arrays and the
 * factories that build the registry, protected memory or encrypted buffer store.
 */
#include "storage/SecureStorage.h"

#include <boost/make_shared.hpp>

#include <openssl/crypto.h>

#include "native/Util/Logging.h"
#include "storage/EncryptedBufferSecureStorage.h"
#include "storage/ProtectedMemorySecureStorageWin.h"
#include "storage/RegistrySecureStorageWin.h"

namespace Kelvra {

namespace Util {

void secureClear(QByteArray& bytes)
{
    if (bytes.isEmpty())
        return;
    // Detaching first gives this array its own bytes, so OPENSSL_cleanse never overwrites data
    // another QByteArray shares.
    bytes.detach();
    OPENSSL_cleanse(bytes.data(), static_cast<std::size_t>(bytes.size()));
    bytes.clear();
}

void secureRelease(QByteArray& bytes)
{
    secureClear(bytes);
    // Swapping with a fresh array drops whatever the array still held.
    QByteArray().swap(bytes);
}

} // namespace Util

namespace {

const char* const secureStorageCategory = "KeyValueSecureStorage";

} // namespace

KeyValueSecureStorage::KeyValueSecureStorage()
    : tokenEntry(u"X")
    , signingKeyEntry(u"Y")
    , cookieEntry(u"Z")
    , deviceIdEntry(u"D")
{
}

bool KeyValueSecureStorage::saveCredentials(const QByteArray& token, const QByteArray& signingKey)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    KELVRA_LOG(Logging::INFO, secureStorageCategory, "") << "Saving Credentials";
    QByteArray previousToken;
    // Worked case: T0 stored, new T1 saved, key write fails, so T0 is written back. With no
    // readable T0 (none stored, or it would not unseal) T1 is deleted instead.
    const bool hadToken = hasCredential(tokenEntry);
    if (hadToken)
        getCredential(tokenEntry, previousToken);
    if (!saveCredential(tokenEntry, token)) {
        Util::secureRelease(previousToken);
        return false;
    }
    const bool saved = saveCredential(signingKeyEntry, signingKey);
    // A new token beside the old key would be no pair at all: the old token goes back.
    if (!saved && hadToken && !previousToken.isEmpty())
        saveCredential(tokenEntry, previousToken);
    else if (!saved)
        deleteCredential(tokenEntry);
    Util::secureRelease(previousToken);
    // True only when both writes succeeded.
    return saved;
}

void KeyValueSecureStorage::getCredentials(QByteArray& token, QByteArray& signingKey)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    getCredential(tokenEntry, token);
    getCredential(signingKeyEntry, signingKey);
}

bool KeyValueSecureStorage::hasCredentials()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!hasCredential(tokenEntry)) {
        KELVRA_LOG(Logging::INFO, secureStorageCategory, "") << "Did not find qvz token in secure storage";
        return false;
    }
    // Both entries are needed; a lone token counts as no credentials.
    if (!hasCredential(signingKeyEntry)) {
        KELVRA_LOG(Logging::INFO, secureStorageCategory, "") << "Did not find signing key in secure storage";
        return false;
    }
    return true;
}

void KeyValueSecureStorage::deleteCredentials()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    deleteCredential(tokenEntry);
    deleteCredential(signingKeyEntry);
}

bool KeyValueSecureStorage::saveCookie(const QByteArray& cookie)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    KELVRA_LOG(Logging::INFO, secureStorageCategory, "") << "Saving Cookie";
    return saveCredential(cookieEntry, cookie);
}

void KeyValueSecureStorage::getCookie(QByteArray& cookie)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    getCredential(cookieEntry, cookie);
}

void KeyValueSecureStorage::deleteCookie()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    deleteCredential(cookieEntry);
}

bool KeyValueSecureStorage::saveDeviceId(const QByteArray& deviceId)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    KELVRA_LOG(Logging::INFO, secureStorageCategory, "") << "Saving Device Id";
    return saveCredential(deviceIdEntry, deviceId);
}

void KeyValueSecureStorage::getDeviceId(QByteArray& deviceId)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    getCredential(deviceIdEntry, deviceId);
}

void KeyValueSecureStorage::deleteDeviceId()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    deleteCredential(deviceIdEntry);
}

boost::shared_ptr<SecureStorage> makePersistentSecureStorage()
{
    // Each call makes a new store with its own cache; stores share only what the registry holds.
    return boost::make_shared<RegistrySecureStorageWin>();
}

boost::shared_ptr<SecureStorage> makeVolatileSecureStorage()
{
    return boost::make_shared<ProtectedMemorySecureStorageWin>(makeProtectedMemoryWin());
}

boost::shared_ptr<SecureStorage> makeBackupVolatileSecureStorage()
{
    return boost::make_shared<EncryptedBufferSecureStorage>();
}

} // namespace Kelvra
