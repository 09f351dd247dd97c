// The volatile secure store: entries kept in this process's memory, protected by the platform.
#pragma once

#include <map>

#include "storage/ProtectedMemoryWin.h"
#include "storage/SecureStorage.h"

namespace Kelvra {

class ProtectedMemorySecureStorageWin : public KeyValueSecureStorage {
public:
    explicit ProtectedMemorySecureStorageWin(boost::shared_ptr<ProtectedMemoryWin> protector);

    bool saveCredential(const Foundation::StringImpl& name, const QByteArray& value) override;
    void getCredential(const Foundation::StringImpl& name, QByteArray& value) override;
    bool hasCredential(const Foundation::StringImpl& name) override;
    void deleteCredential(const Foundation::StringImpl& name) override;

private:
    std::map<Foundation::StringImpl, ProtectedEntry> m_entries;
    boost::shared_ptr<ProtectedMemoryWin> m_protector;
};

} // namespace Kelvra
