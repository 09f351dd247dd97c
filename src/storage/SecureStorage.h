// Secret values kept under fixed entry names: the device token, the signing key, the cookie text and
// the device id. Three stores keep them: the registry (kept across restarts), protected memory and an
// encrypted buffer (both kept only while the process runs).
#pragma once

#include <mutex>

#include <QByteArray>
#include <boost/shared_ptr.hpp>

#include "native/Util/StringImpl.h"

namespace Kelvra {

namespace Util {

// Overwrites the bytes (a shared copy keeps its own) and empties the array.
void secureClear(QByteArray& bytes);
void secureRelease(QByteArray& bytes);

} // namespace Util

class SecureStorage {
public:
    virtual ~SecureStorage() = default;

    virtual bool saveCredentials(const QByteArray& token, const QByteArray& signingKey) = 0;
    virtual void getCredentials(QByteArray& token, QByteArray& signingKey) = 0;
    virtual bool hasCredentials() = 0;
    virtual void deleteCredentials() = 0;
    virtual bool saveCookie(const QByteArray& cookie) = 0;
    virtual void getCookie(QByteArray& cookie) = 0;
    virtual void deleteCookie() = 0;
    virtual bool saveDeviceId(const QByteArray& deviceId) = 0;
    virtual void getDeviceId(QByteArray& deviceId) = 0;
    virtual void deleteDeviceId() = 0;
};

class KeyValueSecureStorage : public SecureStorage {
public:
    KeyValueSecureStorage();

    // A pair that cannot be stored whole leaves the previous pair in place.
    bool saveCredentials(const QByteArray& token, const QByteArray& signingKey) override;
    void getCredentials(QByteArray& token, QByteArray& signingKey) override;
    bool hasCredentials() override;
    void deleteCredentials() override;
    bool saveCookie(const QByteArray& cookie) override;
    void getCookie(QByteArray& cookie) override;
    void deleteCookie() override;
    bool saveDeviceId(const QByteArray& deviceId) override;
    void getDeviceId(QByteArray& deviceId) override;
    void deleteDeviceId() override;

    // Saving an empty value deletes the entry. A failed save keeps the entry's previous value.
    virtual bool saveCredential(const Foundation::StringImpl& name, const QByteArray& value) = 0;
    // Empty when the entry is missing or unreadable.
    virtual void getCredential(const Foundation::StringImpl& name, QByteArray& value) = 0;
    virtual bool hasCredential(const Foundation::StringImpl& name) = 0;
    virtual void deleteCredential(const Foundation::StringImpl& name) = 0;

protected:
    // Held by every operation: the stores are reached from several threads.
    std::recursive_mutex m_lock;

    const Foundation::StringImpl tokenEntry;
    const Foundation::StringImpl signingKeyEntry;
    const Foundation::StringImpl cookieEntry;
    const Foundation::StringImpl deviceIdEntry;
};

boost::shared_ptr<SecureStorage> makePersistentSecureStorage();
boost::shared_ptr<SecureStorage> makeVolatileSecureStorage();
boost::shared_ptr<SecureStorage> makeBackupVolatileSecureStorage();

} // namespace Kelvra
