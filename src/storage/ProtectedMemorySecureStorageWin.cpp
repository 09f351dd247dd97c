/*
 * Keeps named credentials in a map. Each is encrypted through the shared ProtectedMemoryWin and
 * stored with its plain size, so a read decrypts a copy and cuts off the block padding. Every
 * method takes the recursive mutex, which lets saveCredential call deleteCredential and
 * getCredential call hasCredential under the lock they already hold.
 */
#include "storage/ProtectedMemorySecureStorageWin.h"

#include "native/Util/Logging.h"
#include "native/Util/Strings.h"

namespace Kelvra {

namespace {

const char* const protectedMemorySecureStorageWinCategory = "ProtectedMemorySecureStorageWin";

} // namespace

ProtectedMemorySecureStorageWin::ProtectedMemorySecureStorageWin(boost::shared_ptr<ProtectedMemoryWin> protector)
    : m_protector(std::move(protector))
{
}

bool ProtectedMemorySecureStorageWin::saveCredential(const Foundation::StringImpl& name, const QByteArray& value)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // An empty value deletes the name and counts as success, even without a protector.
    if (value.isEmpty()) {
        deleteCredential(name);
        return true;
    }
    if (!m_protector)
        return false;
    // A deep copy, because protection encrypts in place and must not touch the caller's bytes. On
    // failure the copy is wiped and any earlier entry for the name stays.
    QByteArray copy(value.constData(), value.size());
    if (!m_protector->protectData(copy)) {
        KELVRA_LOG(Logging::ERROR, protectedMemorySecureStorageWinCategory, "protectMemoryFailed");
        Util::secureRelease(copy);
        return false;
    }
    // Move assignment wipes the bytes of any entry being replaced.
    m_entries[name] = ProtectedEntry(value.size(), std::move(copy));
    return true;
}

void ProtectedMemorySecureStorageWin::getCredential(const Foundation::StringImpl& name, QByteArray& value)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // Cleared first, so every failure path leaves value empty.
    Util::secureClear(value);
    if (!m_protector || !hasCredential(name))
        return;
    const ProtectedEntry& entry = m_entries.at(name);
    value = QByteArray(entry.data.constData(), entry.data.size());
    // Decrypts a copy, so the stored entry stays encrypted. Truncating to savedSize removes the
    // padding.
    if (m_protector->unprotectData(value)) {
        value.truncate(entry.savedSize);
        return;
    }
    KELVRA_LOG(Logging::ERROR, protectedMemorySecureStorageWinCategory, "unProtectMemoryFailed");
    Util::secureClear(value);
}

bool ProtectedMemorySecureStorageWin::hasCredential(const Foundation::StringImpl& name)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_entries.empty()) {
        KELVRA_LOG(Logging::INFO, protectedMemorySecureStorageWinCategory, "") << "memData is empty, no credential found";
        return false;
    }
    if (m_entries.count(name))
        return true;
    KELVRA_LOG(Logging::TRACE, protectedMemorySecureStorageWinCategory, "") << "memData doesn't contain credential for key: " << Foundation::toUtf8(name);
    return false;
}

void ProtectedMemorySecureStorageWin::deleteCredential(const Foundation::StringImpl& name)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_entries.erase(name);
}

} // namespace Kelvra
