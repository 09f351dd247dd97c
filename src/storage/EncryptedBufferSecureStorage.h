// The backup volatile secure store, used when neither the registry nor memory protection works:
// entries encrypted with AES-256-CBC under a key and IV drawn when the store is made.
#pragma once

#include <map>
#include <memory>

#include "storage/ProtectedMemoryWin.h"
#include "storage/SecureStorage.h"

namespace Kelvra {

// Count random bytes; empty when the random source fails.
QByteArray randomBytes(int count);

class AesEncryptor {
public:
    AesEncryptor();
    ~AesEncryptor();
    AesEncryptor(const AesEncryptor&) = delete;
    AesEncryptor& operator=(const AesEncryptor&) = delete;

    // In place; the buffer is unchanged after a failure.
    bool encrypt(QByteArray& buffer);
    bool decrypt(QByteArray& buffer);

private:
    struct Contexts;
    std::unique_ptr<Contexts> m_cipherContexts;
};

class EncryptedBufferSecureStorage : public KeyValueSecureStorage {
public:
    bool saveCredential(const Foundation::StringImpl& name, const QByteArray& value) override;
    void getCredential(const Foundation::StringImpl& name, QByteArray& value) override;
    bool hasCredential(const Foundation::StringImpl& name) override;
    void deleteCredential(const Foundation::StringImpl& name) override;

private:
    std::map<Foundation::StringImpl, ProtectedEntry> m_entries;
    AesEncryptor m_encryptor;
};

} // namespace Kelvra
