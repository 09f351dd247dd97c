#include "storage/DeviceCredentials.h"

#include <cstring>

#include "native/Util/Event/Broker.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Logging.h"
#include "services/CustomerInfo.h"
#include "storage/SecureStorage.h"

namespace Kelvra {

namespace {

const char* const deviceCredentialsCategory = "DeviceCredentials";
const char* const pemBegin = "-----BEGIN RSA PRIVATE KEY-----\n";
const char* const pemEnd = "-----END RSA PRIVATE KEY-----\n";
constexpr std::size_t pemLineLength = 64;
constexpr int signedOutState = 6;
// The framework's IO thread, where sign-out is handled.
constexpr int ioThread = 6;

QByteArray bytesUpToNul(const std::string& text)
{
    return QByteArray(text.c_str(), static_cast<int>(std::strlen(text.c_str())));
}

} // namespace

namespace Util {

bool isPemFormatted(const std::string& text)
{
    return !text.empty() && text.compare(0, std::strlen(pemBegin), pemBegin) == 0;
}

std::string formatAsPem(const std::string& text)
{
    std::string pem = pemBegin;
    for (std::size_t start = 0; start < text.size(); start += pemLineLength)
        pem += text.substr(start, pemLineLength) + "\n";
    return pem + pemEnd;
}

} // namespace Util

DeviceCredentials& DeviceCredentials::instance()
{
    static std::once_flag once;
    static DeviceCredentials* credentials = nullptr;
    // Kept for the process's life: sign-out may arrive while the program ends.
    std::call_once(once, [] { credentials = new DeviceCredentials(); });
    return *credentials;
}

DeviceCredentials::DeviceCredentials()
    : m_persistentStorage(makePersistentSecureStorage())
    , m_volatileStorage(makeVolatileSecureStorage())
{
    m_signedOutConnection = Event::subscribeOnThread(
        CustomerInfo::authenticationStateEventName(signedOutState),
        [](const std::vector<boost::any>&) { clearCredentials(); }, ioThread);
}

void DeviceCredentials::getCredentials(QByteArray& token, QByteArray& signingKey)
{
    instance().doGetCredentials(token, signingKey);
}

bool DeviceCredentials::hasCredentials()
{
    return instance().doHasCredentials();
}

bool DeviceCredentials::saveCredentials(const std::string& token, const std::string& signingKey)
{
    return instance().doSaveCredentials(token, signingKey);
}

void DeviceCredentials::clearCredentials()
{
    instance().doClearCredentials();
}

void DeviceCredentials::doGetCredentials(QByteArray& token, QByteArray& signingKey)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    Util::secureClear(token);
    Util::secureClear(signingKey);
    if (m_volatileStorage)
        m_volatileStorage->getCredentials(token, signingKey);
    if (!token.isEmpty() && !signingKey.isEmpty()) {
        KELVRA_LOG(Logging::TRACE, deviceCredentialsCategory, "") << "Found credentials in volatile storage";
        return;
    }
    KELVRA_LOG(Logging::TRACE, deviceCredentialsCategory, "") << "Could not find credentials in volatile storage, checking persistent storage";
    Util::secureClear(token);
    Util::secureClear(signingKey);
    if (m_persistentStorage)
        m_persistentStorage->getCredentials(token, signingKey);
    if (!token.isEmpty() && !signingKey.isEmpty()) {
        KELVRA_LOG(Logging::TRACE, deviceCredentialsCategory, "") << "Found credentials in persistent storage.  Saving to volatile.";
        if (m_volatileStorage)
            m_volatileStorage->saveCredentials(token, signingKey);
        return;
    }
    KELVRA_LOG(Logging::INFO, deviceCredentialsCategory, "") << "Could not find credentials. qvzLength: " << token.size()
                                            << ", signingKeyLength: " << signingKey.size();
    // Half a pair is no pair.
    Util::secureClear(token);
    Util::secureClear(signingKey);
}

bool DeviceCredentials::doHasCredentials()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_volatileStorage && m_volatileStorage->hasCredentials()) {
        KELVRA_LOG(Logging::TRACE, deviceCredentialsCategory, "") << "Found DeviceCredentials in volatile secure storage";
        return true;
    }
    if (m_persistentStorage && m_persistentStorage->hasCredentials()) {
        KELVRA_LOG(Logging::TRACE, deviceCredentialsCategory, "") << "Found DeviceCredentials in persistent secure storage";
        return true;
    }
    KELVRA_LOG(Logging::INFO, deviceCredentialsCategory, "") << "No DeviceCredentials Found";
    return false;
}

bool DeviceCredentials::doSaveCredentials(const std::string& token, const std::string& signingKey)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    KELVRA_LOG(Logging::INFO, deviceCredentialsCategory, "");
    QByteArray tokenBytes = bytesUpToNul(token);
    QByteArray keyBytes = bytesUpToNul(Util::isPemFormatted(signingKey) ? signingKey : Util::formatAsPem(signingKey));
    KELVRA_LOG(Logging::INFO, deviceCredentialsCategory, "") << "Saving credentials secure storage";
    bool saved = false;
    if (m_persistentStorage && m_persistentStorage->saveCredentials(tokenBytes, keyBytes)) {
        // The volatile copy is served first: it must not go on serving an older pair. When it cannot
        // take the new one, it gives up the old one, and reads fall through to the registry.
        if (m_volatileStorage && !m_volatileStorage->saveCredentials(tokenBytes, keyBytes))
            m_volatileStorage->deleteCredentials();
        saved = true;
    } else if (m_volatileStorage && m_volatileStorage->saveCredentials(tokenBytes, keyBytes)) {
        saved = true;
    } else {
        saved = handleSecureStorageWriteFailure(tokenBytes, keyBytes);
    }
    Util::secureRelease(tokenBytes);
    Util::secureRelease(keyBytes);
    return saved;
}

bool DeviceCredentials::handleSecureStorageWriteFailure(const QByteArray& token, const QByteArray& signingKey)
{
    KELVRA_LOG(Logging::INFO, deviceCredentialsCategory, "") << "Saving credentials to backup volatile secure storage";
    m_volatileStorage = makeBackupVolatileSecureStorage();
    if (m_volatileStorage->saveCredentials(token, signingKey))
        return true;
    KELVRA_LOG(Logging::ERROR, deviceCredentialsCategory, "credentialsNotStored");
    return false;
}

void DeviceCredentials::doClearCredentials()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    KELVRA_LOG(Logging::INFO, deviceCredentialsCategory, "");
    if (m_persistentStorage)
        m_persistentStorage->deleteCredentials();
    if (m_volatileStorage)
        m_volatileStorage->deleteCredentials();
}

} // namespace Kelvra
