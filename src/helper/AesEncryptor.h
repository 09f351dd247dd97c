// AES-256-CBC with the standard block padding over the TLS library's generic cipher interface, for
// the helper's server credentials. A class of the helper program of its own: the main program's
// secure storage has a different one of the same name, and no program links both.
#pragma once

#include <string>

struct evp_cipher_ctx_st;

namespace Kelvra {

class AesEncryptor {
public:
    // key: 32 bytes, iv: 16 bytes; with other sizes every operation fails.
    AesEncryptor(const std::string& key, const std::string& iv);
    ~AesEncryptor();
    AesEncryptor(const AesEncryptor&) = delete;
    AesEncryptor& operator=(const AesEncryptor&) = delete;

    // Replaces the data with its plaintext; on failure the data is left unchanged. Empty data is true.
    bool decrypt(std::string& data);
    // Replaces the data with its ciphertext; on failure the data is left unchanged.
    bool encrypt(std::string& data);

private:
    std::string m_key;
    std::string m_iv;
    evp_cipher_ctx_st* m_encryptContext;
    evp_cipher_ctx_st* m_decryptContext;
};

} // namespace Kelvra
