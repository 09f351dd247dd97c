/*
 * Encrypts and decrypts whole strings with AES-256-CBC through OpenSSL's EVP interface. The
 * constructor checks the key and IV sizes and binds the cipher to one context for each direction.
 * Each call then re-arms its context with the stored key and IV, feeds all the data in one update
 * and ends with the padding step. The input is replaced only when every step succeeded.
 */
#include "helper/AesEncryptor.h"

#include <vector>

#include <openssl/evp.h>

#include "native/Util/Logging.h"

namespace Kelvra {

namespace {

constexpr std::size_t keySize = 32;
constexpr std::size_t ivSize = 16;
constexpr int blockSize = 16;

const unsigned char* bytes(const std::string& text)
{
    return reinterpret_cast<const unsigned char*>(text.data());
}

} // namespace

AesEncryptor::AesEncryptor(const std::string& key, const std::string& iv)
    : m_key(key)
    , m_iv(iv)
    , m_encryptContext(EVP_CIPHER_CTX_new())
    , m_decryptContext(EVP_CIPHER_CTX_new())
{
    // A wrong size empties the key, and both operations test for an empty key before touching a
    // context.
    if (m_key.size() != keySize || m_iv.size() != ivSize) {
        // Short material would be read past its end by the cipher.
        m_key.clear();
        m_iv.clear();
        return;
    }
    // EVP_CIPHER_CTX_new may return null; both operations also test the context, so a failed
    // allocation makes each call fail.
    if (m_encryptContext)
        EVP_EncryptInit_ex(m_encryptContext, EVP_aes_256_cbc(), nullptr, bytes(m_key), bytes(m_iv));
    if (m_decryptContext)
        EVP_DecryptInit_ex(m_decryptContext, EVP_aes_256_cbc(), nullptr, bytes(m_key), bytes(m_iv));
}

AesEncryptor::~AesEncryptor()
{
    EVP_CIPHER_CTX_free(m_encryptContext);
    EVP_CIPHER_CTX_free(m_decryptContext);
}

bool AesEncryptor::decrypt(std::string& data)
{
    const QString function = QStringLiteral("Kelvra::AesEncryptor::decrypt");
    if (data.empty())
        return true;
    // Key and IV are given again for each message: with the library in use a reset without them
    // would go on from the previous message's last block instead of the IV.
    if (m_key.empty() || !m_decryptContext
        || EVP_DecryptInit_ex(m_decryptContext, nullptr, nullptr, bytes(m_key), bytes(m_iv)) != 1) {
        KELVRA_LOG_IN(function, Logging::ERROR, "AesEncryptor", "EVP_DecryptInit_ex_FAILED");
        return false;
    }
    // Plaintext is never longer than the ciphertext; the spare block is the headroom the library's
    // update step may write into.
    std::vector<unsigned char> plain(data.size() + blockSize);
    int updated = 0;
    if (EVP_DecryptUpdate(m_decryptContext, plain.data(), &updated, bytes(data), static_cast<int>(data.size())) != 1) {
        KELVRA_LOG_IN(function, Logging::ERROR, "AesEncryptor", "EVP_DecryptUpdate_FAILED");
        return false;
    }
    int finished = 0;
    // The final step checks and strips the padding, so a wrong key or damaged ciphertext usually
    // fails here, with data still untouched.
    if (EVP_DecryptFinal_ex(m_decryptContext, plain.data() + updated, &finished) != 1) {
        KELVRA_LOG_IN(function, Logging::ERROR, "AesEncryptor", "EVP_DecryptFinal_ex_FAILED");
        return false;
    }
    // Keeps only the bytes the two steps reported; for example, 48 ciphertext bytes of a 32-byte
    // text give updated plus finished equal to 32.
    data.assign(reinterpret_cast<const char*>(plain.data()), static_cast<std::size_t>(updated + finished));
    return true;
}

bool AesEncryptor::encrypt(std::string& data)
{
    const QString function = QStringLiteral("Kelvra::AesEncryptor::encrypt");
    // Unlike decrypt, empty data is encrypted too, into one block of padding (16 bytes).
    if (m_key.empty() || !m_encryptContext
        || EVP_EncryptInit_ex(m_encryptContext, nullptr, nullptr, bytes(m_key), bytes(m_iv)) != 1) {
        KELVRA_LOG_IN(function, Logging::ERROR, "AesEncryptor", "EVP_EncryptInit_ex_FAILED");
        return false;
    }
    // Padding adds 1 to 16 bytes: 20 plaintext bytes become 32, and 32 become 48, so one spare
    // block always suffices.
    std::vector<unsigned char> cipher(data.size() + blockSize);
    int updated = 0;
    int finished = 0;
    if (EVP_EncryptUpdate(m_encryptContext, cipher.data(), &updated, bytes(data), static_cast<int>(data.size())) != 1
        || EVP_EncryptFinal_ex(m_encryptContext, cipher.data() + updated, &finished) != 1) {
        KELVRA_LOG_IN(function, Logging::ERROR, "AesEncryptor", "EVP_EncryptFinal_ex_FAILED");
        return false;
    }
    data.assign(reinterpret_cast<const char*>(cipher.data()), static_cast<std::size_t>(updated + finished));
    return true;
}

} // namespace Kelvra
