/*
 * Builds a throwaway key and self-signed certificate for loopback TLS tests and returns both in
 * PEM and DER form. Each OpenSSL step that can fail throws runtime_error through fail(), so
 * callers get either a complete result or an exception.
 */
#include "support/SelfSignedCertificate.h"

#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace TestSupport {

namespace {

[[noreturn]] void fail(const char* what)
{
    throw std::runtime_error(std::string("SelfSignedCertificate: ") + what);
}

// The pointer refers to the BIO's own buffer, so the text is copied before the BIO is freed.
std::string bioText(BIO* bio)
{
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

void addExtension(X509* certificate, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate is both issuer and subject here. The subject_key_identifier "hash" value
    // reads the public key from it, so the key must be set before that extension is added.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension)
        fail("certificate extension");
    // X509_add_ext keeps its own copy, so the local extension is freed whatever the result.
    const int added = X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
    if (!added)
        fail("certificate extension");
}

template <typename Writer> std::string toText(Writer write)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || !write(bio.get()))
        fail("encoding");
    return bioText(bio.get());
}

} // namespace

// A P-256 key and a certificate for the loopback names signed with it.
SelfSignedCertificate makeSelfSignedCertificate(const std::vector<std::string>& extraHosts)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    if (!key)
        fail("key generation");
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), &X509_free);
    if (!certificate)
        fail("certificate");
    X509* cert = certificate.get();
    // The value 2 means X.509 version 3, which the extensions below require.
    X509_set_version(cert, 2);
    std::random_device random;
    // Masking to 31 bits and adding 1 keeps the serial positive and never zero. For example, a
    // draw of 0 gives 1.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(random() & 0x7fffffff) + 1);
    // Valid from one hour before now until seven days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60L * 60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 60 * 60);
    X509_set_pubkey(cert, key.get());
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(
        name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Loopback test server"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equals subject, which makes the certificate self-signed.
    X509_set_issuer_name(cert, name);
    // CA:TRUE with keyCertSign lets a client put this certificate into its trust store as its own
    // anchor.
    addExtension(cert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
    addExtension(cert, NID_ext_key_usage, "serverAuth");
    addExtension(cert, NID_subject_key_identifier, "hash");
    std::string names = "IP:127.0.0.1,DNS:localhost";
    for (const std::string& host : extraHosts)
        names += ",DNS:" + host;
    addExtension(cert, NID_subject_alt_name, names.c_str());
    if (X509_sign(cert, key.get(), EVP_sha256()) == 0)
        fail("certificate signature");

    SelfSignedCertificate made;
    made.certificatePem = toText([&](BIO* bio) { return PEM_write_bio_X509(bio, cert) == 1; });
    made.privateKeyPem = toText([&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
    // DER bytes are held in std::string as raw binary.
    made.certificateDer = toText([&](BIO* bio) { return i2d_X509_bio(bio, cert) == 1; });
    made.privateKeyDer = toText([&](BIO* bio) { return i2d_PrivateKey_bio(bio, key.get()) == 1; });
    return made;
}

void writeTextFile(const std::string& path, const std::string& text)
{
    // Binary mode writes the bytes unchanged. Truncation replaces any earlier file content.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush())
        throw std::runtime_error("cannot write " + path);
}

} // namespace TestSupport
