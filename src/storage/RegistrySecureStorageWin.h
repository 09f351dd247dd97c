// The persistent secure store: each entry a binary registry value under the program's key, holding the
// value as the platform's data protection sealed it for this user.
#pragma once

#include <map>

#include "storage/SecureStorage.h"

namespace Kelvra {

class RegistrySecureStorageWin : public KeyValueSecureStorage {
public:
    RegistrySecureStorageWin();
    ~RegistrySecureStorageWin() override;

    bool saveCredential(const Foundation::StringImpl& name, const QByteArray& value) override;
    void getCredential(const Foundation::StringImpl& name, QByteArray& value) override;
    bool hasCredential(const Foundation::StringImpl& name) override;
    void deleteCredential(const Foundation::StringImpl& name) override;

    // The 32 bytes bound into every sealed value: the setting "SecureStorage/entropy" (64 hex digits)
    // when present and well-formed, else the program's default.
    static QByteArray storageEntropy();

private:
    void dropCached(const Foundation::StringImpl& name);

    QByteArray m_entropy;
    // Sealed values this object wrote in this process.
    std::map<Foundation::StringImpl, QByteArray> m_protectedCache;
};

} // namespace Kelvra
