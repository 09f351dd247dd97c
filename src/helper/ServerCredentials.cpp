#include "helper/ServerCredentials.h"

#include <memory>

#include <QFile>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "helper/AesEncryptor.h"
#include "helper/HexString.h"
#include "native/Util/KelvraSettings.h"
#include "native/Util/Logging.h"

namespace Kelvra {
namespace ServerCredentials {

const char* const certificateKey = "LocalServer/certificate";
const char* const privateKeyKey = "LocalServer/privateKey";
const char* const cipherKeyKey = "LocalServer/cipherKey";
const char* const cipherIvKey = "LocalServer/cipherIV";

namespace {

constexpr const char* serverCredentialsCategory = "ServerCredentials";

std::string readText(QSettings& settings, const char* key)
{
    // An absent key reads as an empty string.
    return settings.value(QString::fromLatin1(key)).toString().toStdString();
}

bool addExtension(X509* certificate, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate acts as both subject and issuer, so extensions such as the subject key
    // identifier are derived from its own public key. That key is set before any extension is
    // added.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension)
        return false;
    const int added = X509_add_ext(certificate, extension, -1);
    // X509_add_ext stores its own copy of the extension, so the one made here is freed whether or
    // not the add succeeded.
    X509_EXTENSION_free(extension);
    return added == 1;
}

template <typename T, typename Encoder> std::string toDer(T* object, Encoder encode)
{
    unsigned char* data = nullptr;
    // Given a null output pointer, the i2d encoders allocate the buffer themselves. A length of
    // zero or less means failure and yields an empty string.
    const int length = encode(object, &data);
    if (length <= 0)
        return std::string();
    std::string der(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    // The buffer is wiped before it is freed, because it may hold the private key.
    OPENSSL_clear_free(data, static_cast<std::size_t>(length));
    return der;
}

std::string randomBytes(int count)
{
    std::string bytes(static_cast<std::size_t>(count), '\0');
    // On failure the result is empty, and every caller treats an empty result as failure.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&bytes[0]), count) != 1)
        return std::string();
    return bytes;
}

// A P-256 key and a certificate for the loopback address signed with it, valid for ten years.
bool makeCertificate(std::string& certificateDer, std::string& privateKeyDer)
{
    // The unique_ptr deleters free the key and the certificate on every return path.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), &X509_free);
    if (!key || !certificate)
        return false;
    X509* cert = certificate.get();
    // The 8 random bytes are read as an unsigned big-endian number to form the serial.
    const std::string serial = randomBytes(8);
    if (serial.empty())
        return false;
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serialNumber(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), static_cast<int>(serial.size()), nullptr),
        &BN_free);
    // Version value 2 means X.509 v3, the version that allows the extensions added below.
    X509_set_version(cert, 2);
    BN_to_ASN1_INTEGER(serialNumber.get(), X509_get_serialNumber(cert));
    // notBefore is one hour in the past, so a clock up to an hour behind still accepts the
    // certificate. notAfter is 10 × 365 × 86400 = 315,360,000 s ahead, which ignores leap days.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60L * 60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 10L * 365 * 24 * 60 * 60);
    X509_set_pubkey(cert, key.get());
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equals subject, so the certificate is self-issued.
    X509_set_issuer_name(cert, name);
    // The chain stops at the first failure. CA:TRUE with keyCertSign lets the certificate serve as
    // its own root, and the IP subject alternative name is what clients match for 127.0.0.1.
    // Signing comes last because the signature covers all the extensions.
    if (!addExtension(cert, NID_basic_constraints, "critical,CA:TRUE")
        || !addExtension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign")
        || !addExtension(cert, NID_ext_key_usage, "serverAuth")
        || !addExtension(cert, NID_subject_key_identifier, "hash")
        || !addExtension(cert, NID_subject_alt_name, "IP:127.0.0.1") || X509_sign(cert, key.get(), EVP_sha256()) == 0)
        return false;
    certificateDer = toDer(cert, [](X509* object, unsigned char** out) { return i2d_X509(object, out); });
    privateKeyDer = toDer(key.get(), [](EVP_PKEY* object, unsigned char** out) { return i2d_PrivateKey(object, out); });
    return !certificateDer.empty() && !privateKeyDer.empty();
}

} // namespace

bool store(const std::string& certificateDer, const std::string& privateKeyDer, const std::string& cipherKey,
    const std::string& iv)
{
    // Copies are enciphered in place, so the caller's DER strings stay unchanged.
    AesEncryptor encryptor(cipherKey, iv);
    std::string certificate = certificateDer;
    std::string privateKey = privateKeyDer;
    if (!encryptor.encrypt(certificate) || !encryptor.encrypt(privateKey))
        return false;
    KelvraSettings settings;
    settings.setValue(QString::fromLatin1(certificateKey), QString::fromStdString(HexString::ToHexText(certificate)));
    settings.setValue(QString::fromLatin1(privateKeyKey), QString::fromStdString(HexString::ToHexText(privateKey)));
    settings.setValue(QString::fromLatin1(cipherKeyKey), QString::fromStdString(HexString::ToHexText(cipherKey)));
    settings.setValue(QString::fromLatin1(cipherIvKey), QString::fromStdString(HexString::ToHexText(iv)));
    // sync writes the file before its permissions are changed. The returned status reflects that
    // write.
    settings.sync();
    QFile::setPermissions(settings.fileName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return settings.status() == QSettings::NoError;
}

bool generateWhenAbsent()
{
    {
        KelvraSettings settings;
        for (const char* key : {certificateKey, privateKeyKey, cipherKeyKey, cipherIvKey}) {
            if (settings.contains(QString::fromLatin1(key)))
                return false;
        }
    }
    std::string certificate;
    std::string privateKey;
    const std::string cipherKey = randomBytes(32);
    const std::string iv = randomBytes(16);
    // The && chain runs left to right: no certificate is made without a key and an IV, and nothing
    // is stored unless the certificate was made.
    const bool stored = !cipherKey.empty() && !iv.empty() && makeCertificate(certificate, privateKey)
        && store(certificate, privateKey, cipherKey, iv);
    if (stored)
        KELVRA_LOG(Logging::INFO, serverCredentialsCategory, "serverCredentialsCreated");
    else
        KELVRA_LOG(Logging::ERROR, serverCredentialsCategory, "serverCredentialsNotCreated");
    return stored;
}

void load(std::string& certificateDer, std::string& privateKeyDer)
{
    KelvraSettings settings;
    AesEncryptor encryptor(
        HexString::ToRawHex(readText(settings, cipherKeyKey)), HexString::ToRawHex(readText(settings, cipherIvKey)));
    certificateDer = HexString::ToRawHex(readText(settings, certificateKey));
    privateKeyDer = HexString::ToRawHex(readText(settings, privateKeyKey));
    encryptor.decrypt(certificateDer);
    encryptor.decrypt(privateKeyDer);
}

} // namespace ServerCredentials
} // namespace Kelvra
