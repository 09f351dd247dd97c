// The local server's certificate and private key, kept enciphered in the program's settings
// (group "LocalServer"): "certificate" and "privateKey" are the hexadecimal text of the AES-256-CBC
// encipherment of their DER form, "cipherKey" (32 bytes) and "cipherIV" (16 bytes) hexadecimal text.
//
// Each installation has material of its own: when the settings hold none of the four values, a new
// key, a self-signed certificate for 127.0.0.1 and a random cipher key and IV are made and stored
// once, and the settings file is made readable by its owner only.
#pragma once

#include <string>

namespace Kelvra {
namespace ServerCredentials {

extern const char* const certificateKey;
extern const char* const privateKeyKey;
extern const char* const cipherKeyKey;
extern const char* const cipherIvKey;

// Makes and stores material when the settings hold none; true when new material was stored.
bool generateWhenAbsent();

// Stores the enciphered form of the DER certificate and key with the cipher key and IV.
bool store(const std::string& certificateDer, const std::string& privateKeyDer, const std::string& cipherKey,
    const std::string& iv);

// Reads and deciphers the stored material. A part whose text is no hexadecimal text comes back
// empty; a part that does not decipher keeps its enciphered bytes (the TLS library refuses it later).
void load(std::string& certificateDer, std::string& privateKeyDer);

} // namespace ServerCredentials
} // namespace Kelvra
