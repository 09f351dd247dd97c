/*
 * Tests hex conversion, the AES wrapper and the storing of the server's certificate and private
 * key. HexString turns raw bytes into hex text and back. AesEncryptor enciphers and deciphers a
 * string in place with a 32-byte key and a 16-byte IV. ServerCredentials uses both to keep the
 * material as enciphered hex in KelvraSettings and to load it back as DER. Tests that read
 * settings or log records first open a ScopedTempHome, so each starts from an empty settings file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/io_context.hpp>

#include <openssl/x509.h>

#include "helper/AesEncryptor.h"
#include "helper/HexString.h"
#include "helper/HttpsHelperServer.h"
#include "helper/ServerCredentials.h"
#include "native/Util/KelvraSettings.h"
#include "support/LogCapture.h"
#include "support/SelfSignedCertificate.h"
#include "support/TempHome.h"

namespace {

// Shared by every test here; the short-key and short-IV cases below show that 16-byte keys and
// 8-byte IVs are refused at decryption setup.
const std::string key(32, '\x11');
const std::string iv(16, '\x22');

// Odd lengths, non-hex digits and spaces all fail, giving an empty result and one warning; an
// empty text is valid and gives no bytes.
TEST(HexString, ToRawHexAcceptsPairsOfDigitsInEitherCase)
{
    TestSupport::ScopedTempHome home;
    const auto logs = TestSupport::captureLogs();
    const struct {
        std::string text;
        std::string bytes;
        bool valid;
    } cases[] = {{"", "", true}, {"00", std::string(1, '\0'), true}, {"0aFf", "\x0a\xff", true},
        {"DEADbeef", "\xde\xad\xbe\xef", true}, {"abc", "", false}, {"zz", "", false}, {"0g", "", false},
        {"12 4", "", false}};
    for (const auto& c : cases) {
        // Cleared per case so the count below sees only this case's records.
        logs->clear();
        EXPECT_EQ(Kelvra::HexString::ToRawHex(c.text), c.bytes) << c.text;
        const auto failures = logs->withEvent("asciiToRawHexFailed");
        // An assertion rather than an expectation, so failures[0] is never read from an empty
        // list.
        ASSERT_EQ(failures.size(), c.valid ? 0u : 1u) << c.text;
        if (!c.valid) {
            EXPECT_EQ(failures[0].level, 'W');
            EXPECT_EQ(failures[0].category, "HexStringUtilities");
            // The text may be key material: the record names its length, never the text itself.
            EXPECT_EQ(failures[0].field("inputLength"), std::to_string(c.text.size()));
            // Checked only for invalid cases; an empty text would be found at position 0 of any
            // line.
            EXPECT_EQ(failures[0].line.find(c.text), std::string::npos) << failures[0].line;
        }
    }
    // Hex output is lower case, the reverse of "0aFf" above.
    EXPECT_EQ(Kelvra::HexString::ToHexText("\x0a\xff"), "0aff");
}

// Deciphering the first message after the second was enciphered still works, so no chaining state
// carries from one call to the next.
TEST(AesEncryptor, DeciphersEachMessageFromTheIv)
{
    Kelvra::AesEncryptor encryptor(key, iv);
    std::string first = "first message, longer than one block";
    std::string second = "second message, longer than one block";
    const std::string firstPlain = first;
    const std::string secondPlain = second;
    ASSERT_TRUE(encryptor.encrypt(first));
    ASSERT_TRUE(encryptor.encrypt(second));
    // The 36-character message rounds up to three 16-byte blocks.
    EXPECT_EQ(first.size(), 48u);
    EXPECT_NE(first.substr(0, firstPlain.size()), firstPlain);
    ASSERT_TRUE(encryptor.decrypt(first));
    ASSERT_TRUE(encryptor.decrypt(second));
    EXPECT_EQ(first, firstPlain);
    EXPECT_EQ(second, secondPlain);
    std::string empty;
    // An empty input deciphers successfully to an empty result.
    EXPECT_TRUE(encryptor.decrypt(empty));
    EXPECT_TRUE(empty.empty());
}

TEST(AesEncryptor, FailuresLeaveTheDataAsItWas)
{
    TestSupport::ScopedTempHome home;
    const auto logs = TestSupport::captureLogs();
    std::string enciphered = "some private material";
    ASSERT_TRUE(Kelvra::AesEncryptor(key, iv).encrypt(enciphered));
    const struct {
        const char* name;
        std::string key;
        std::string iv;
        std::string event;
    } cases[] = {{"wrong key", std::string(32, '\x33'), iv, "EVP_DecryptFinal_ex_FAILED"},
        {"short key", std::string(16, '\x11'), iv, "EVP_DecryptInit_ex_FAILED"},
        {"short iv", key, std::string(8, '\x22'), "EVP_DecryptInit_ex_FAILED"}};
    // A wrong key of the right size gets through setup and fails only at the final step; a short
    // key or IV fails at setup.
    for (const auto& c : cases) {
        logs->clear();
        // A fresh copy per case, so every case deciphers the same ciphertext.
        std::string data = enciphered;
        EXPECT_FALSE(Kelvra::AesEncryptor(c.key, c.iv).decrypt(data)) << c.name;
        EXPECT_EQ(data, enciphered) << c.name;
        const auto entries = logs->entries();
        ASSERT_EQ(entries.size(), 1u) << c.name;
        EXPECT_EQ(entries[0].event, c.event) << c.name;
        EXPECT_EQ(entries[0].category, "AesEncryptor");
        EXPECT_EQ(entries[0].field("function"), "Kelvra>AesEncryptor>decrypt");
    }
}

TEST(ServerCredentials, StoredMaterialIsReadBackAsDer)
{
    TestSupport::ScopedTempHome home;
    const auto made = TestSupport::makeSelfSignedCertificate();
    ASSERT_TRUE(Kelvra::ServerCredentials::store(made.certificateDer, made.privateKeyDer, key, iv));
    Kelvra::KelvraSettings settings;
    const std::string storedCertificate
        = settings.value(Kelvra::ServerCredentials::certificateKey).toString().toStdString();
    EXPECT_NE(storedCertificate, Kelvra::HexString::ToHexText(made.certificateDer));
    // Each byte is two hex characters, so whole 16-byte blocks give a length divisible by 32.
    EXPECT_EQ(storedCertificate.size() % 32, 0u); // whole enciphered blocks
    std::string certificate;
    std::string privateKey;
    // Deciphers the stored hex back into the DER bytes that were stored.
    Kelvra::ServerCredentials::load(certificate, privateKey);
    EXPECT_EQ(certificate, made.certificateDer);
    EXPECT_EQ(privateKey, made.privateKeyDer);
}

// No material ships with the program: a first start makes the installation's own, once.
TEST(ServerCredentials, AnInstallationWithoutMaterialMakesItsOwnOnce)
{
    TestSupport::ScopedTempHome home;
    ASSERT_TRUE(Kelvra::ServerCredentials::generateWhenAbsent());
    const QString file = Kelvra::KelvraSettings().fileName();
    struct stat status {};
    ASSERT_EQ(::stat(file.toLocal8Bit().constData(), &status), 0);
    // The settings file holds the private key, so only its owner may read or write it.
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    std::string certificate;
    std::string privateKey;
    Kelvra::ServerCredentials::load(certificate, privateKey);
    // d2i_X509 moves the pointer past what it parsed, hence the separate variable.
    const unsigned char* der = reinterpret_cast<const unsigned char*>(certificate.data());
    std::unique_ptr<X509, decltype(&X509_free)> parsed(
        d2i_X509(nullptr, &der, static_cast<long>(certificate.size())), &X509_free);
    ASSERT_TRUE(parsed);
    // The generated certificate is valid for the loopback address.
    EXPECT_EQ(X509_check_ip_asc(parsed.get(), "127.0.0.1", 0), 1);
    boost::asio::io_context io;
    Kelvra::HttpsHelperServer server(io, certificate, privateKey);
    EXPECT_TRUE(server.loadCertAndKey());

    // Once material exists, a second call makes nothing and the stored certificate stays the same.
    EXPECT_FALSE(Kelvra::ServerCredentials::generateWhenAbsent());
    std::string again;
    std::string againKey;
    Kelvra::ServerCredentials::load(again, againKey);
    EXPECT_EQ(again, certificate);

}

// With only the certificate stored, nothing is generated, so no cipher key is written.
TEST(ServerCredentials, PartlyStoredMaterialIsNotReplaced)
{
    TestSupport::ScopedTempHome home;
    Kelvra::KelvraSettings().setValue(Kelvra::ServerCredentials::certificateKey, "abc");
    EXPECT_FALSE(Kelvra::ServerCredentials::generateWhenAbsent());
    EXPECT_EQ(Kelvra::KelvraSettings().value(Kelvra::ServerCredentials::cipherKeyKey).toString(), QString());
}

} // namespace
