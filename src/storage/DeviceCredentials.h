// The device's credentials (token and signing key) in the browser process: kept in the registry store,
// served from protected memory, with an encrypted buffer as the last resort.
#pragma once

#include <mutex>
#include <string>

#include <QByteArray>
#include <boost/shared_ptr.hpp>

namespace Kelvra {

class SecureStorage;

namespace Event {
class Connection;
}

namespace Util {

// Whether the text begins with the PEM boundary line of an RSA private key.
bool isPemFormatted(const std::string& text);
// The text between the RSA private key boundary lines, in lines of 64 characters.
std::string formatAsPem(const std::string& text);

} // namespace Util

class DeviceCredentials {
public:
    static DeviceCredentials& instance();

    // Both empty unless a whole pair is stored.
    static void getCredentials(QByteArray& token, QByteArray& signingKey);
    static bool hasCredentials();
    // False, after an ERROR record, when no store could keep the pair.
    static bool saveCredentials(const std::string& token, const std::string& signingKey);
    static void clearCredentials();

private:
    DeviceCredentials();

    void doGetCredentials(QByteArray& token, QByteArray& signingKey);
    bool doHasCredentials();
    bool doSaveCredentials(const std::string& token, const std::string& signingKey);
    void doClearCredentials();
    bool handleSecureStorageWriteFailure(const QByteArray& token, const QByteArray& signingKey);

    // Sign-out (thread 6), request signing, registration and the credentials handler reach the
    // stores from different threads.
    std::recursive_mutex m_lock;
    boost::shared_ptr<SecureStorage> m_persistentStorage;
    boost::shared_ptr<SecureStorage> m_volatileStorage;
    boost::shared_ptr<Event::Connection> m_signedOutConnection;
};

} // namespace Kelvra
