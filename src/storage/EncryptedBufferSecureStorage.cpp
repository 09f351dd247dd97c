#include "storage/EncryptedBufferSecureStorage.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "native/Util/Logging.h"

namespace Kelvra {

namespace {

const char* const encryptedBufferSecureStorageCategory = "AesEncryptor";
constexpr int keySize = 32;
constexpr int ivSize = 16;
constexpr int blockSize = 16;

} // namespace

QByteArray randomBytes(int count)
{
    QByteArray bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), count) != 1)
        Util::secureClear(bytes);
    return bytes;
}

struct AesEncryptor::Contexts {
    EVP_CIPHER_CTX* encryption = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* decryption = EVP_CIPHER_CTX_new();
    // False when no key could be drawn: nothing is encrypted under a missing key.
    bool usable = false;

    ~Contexts()
    {
        EVP_CIPHER_CTX_free(encryption);
        EVP_CIPHER_CTX_free(decryption);
    }
};

AesEncryptor::AesEncryptor()
    : m_cipherContexts(std::make_unique<Contexts>())
{
    QByteArray iv = randomBytes(ivSize);
    QByteArray key = randomBytes(keySize);
    const auto* keyBytes = reinterpret_cast<const unsigned char*>(key.constData());
    const auto* ivBytes = reinterpret_cast<const unsigned char*>(iv.constData());
    Contexts& contexts = *m_cipherContexts;
    contexts.usable = key.size() == keySize && iv.size() == ivSize && contexts.encryption && contexts.decryption
        && EVP_EncryptInit_ex(contexts.encryption, EVP_aes_256_cbc(), nullptr, keyBytes, ivBytes) == 1
        && EVP_DecryptInit_ex(contexts.decryption, EVP_aes_256_cbc(), nullptr, keyBytes, ivBytes) == 1;
    if (!contexts.usable)
        KELVRA_LOG(Logging::ERROR, encryptedBufferSecureStorageCategory, "encryptorUnavailable");
    Util::secureRelease(key);
    Util::secureRelease(iv);
}

AesEncryptor::~AesEncryptor() = default;

namespace {

struct CipherSteps {
    int (*init)(EVP_CIPHER_CTX*, const EVP_CIPHER*, ENGINE*, const unsigned char*, const unsigned char*);
    int (*update)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int);
    int (*final)(EVP_CIPHER_CTX*, unsigned char*, int*);
    const char* initFailed;
    const char* updateFailed;
    const char* finalFailed;
};

const CipherSteps encryption{EVP_EncryptInit_ex, EVP_EncryptUpdate, EVP_EncryptFinal_ex, "EVP_EncryptInit_ex_FAILED",
    "EVP_EncryptUpdate_FAILED", "EVP_EncryptFinal_ex_FAILED"};
const CipherSteps decryption{EVP_DecryptInit_ex, EVP_DecryptUpdate, EVP_DecryptFinal_ex, "EVP_DecryptInit_ex_FAILED",
    "EVP_DecryptUpdate_FAILED", "EVP_DecryptFinal_ex_FAILED"};

// One pass over the whole buffer, replacing it when every step succeeded. Restarting without key or IV
// keeps the ones given at creation.
bool transform(EVP_CIPHER_CTX* context, bool usable, const CipherSteps& steps, const char* function, QByteArray& buffer)
{
    if (buffer.isEmpty())
        return true;
    QByteArray output(buffer.size() + blockSize, '\0');
    auto* out = reinterpret_cast<unsigned char*>(output.data());
    int written = 0;
    int finalWritten = 0;
    bool ok = false;
    if (!usable || steps.init(context, nullptr, nullptr, nullptr, nullptr) != 1)
        KELVRA_LOG_IN(function, Logging::ERROR, encryptedBufferSecureStorageCategory, steps.initFailed);
    else if (steps.update(context, out, &written, reinterpret_cast<const unsigned char*>(buffer.constData()),
                          buffer.size())
             != 1)
        KELVRA_LOG_IN(function, Logging::ERROR, encryptedBufferSecureStorageCategory, steps.updateFailed);
    else if (steps.final(context, out + written, &finalWritten) != 1)
        KELVRA_LOG_IN(function, Logging::ERROR, encryptedBufferSecureStorageCategory, steps.finalFailed);
    else
        ok = true;
    if (ok) {
        Util::secureClear(buffer);
        buffer = QByteArray(output.constData(), written + finalWritten);
    }
    Util::secureRelease(output);
    return ok;
}

} // namespace

bool AesEncryptor::encrypt(QByteArray& buffer)
{
    return transform(m_cipherContexts->encryption, m_cipherContexts->usable, encryption,
                     "Kelvra::AesEncryptor::encrypt", buffer);
}

bool AesEncryptor::decrypt(QByteArray& buffer)
{
    return transform(m_cipherContexts->decryption, m_cipherContexts->usable, decryption,
                     "Kelvra::AesEncryptor::decrypt", buffer);
}

bool EncryptedBufferSecureStorage::saveCredential(const Foundation::StringImpl& name, const QByteArray& value)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (value.isEmpty()) {
        deleteCredential(name);
        return true;
    }
    QByteArray copy(value.constData(), value.size());
    if (!m_encryptor.encrypt(copy)) {
        Util::secureRelease(copy);
        return false;
    }
    m_entries[name] = ProtectedEntry(value.size(), std::move(copy));
    return true;
}

void EncryptedBufferSecureStorage::getCredential(const Foundation::StringImpl& name, QByteArray& value)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    Util::secureClear(value);
    const auto found = m_entries.find(name);
    if (found == m_entries.end())
        return;
    value = QByteArray(found->second.data.constData(), found->second.data.size());
    if (m_encryptor.decrypt(value))
        value.truncate(found->second.savedSize);
    else
        Util::secureClear(value);
}

bool EncryptedBufferSecureStorage::hasCredential(const Foundation::StringImpl& name)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_entries.count(name) > 0;
}

void EncryptedBufferSecureStorage::deleteCredential(const Foundation::StringImpl& name)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_entries.erase(name);
}

} // namespace Kelvra
