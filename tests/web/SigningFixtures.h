// Request fixtures of the signing tests: RSA keys made at test time in the PEM forms device
// registration stores (and protected forms that must not read), requests with headers and post data,
// and what signing left on them.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/cef/CefRequest.h"

namespace SigningFixtures {

constexpr const char* passPhrase = "secret";

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct TestKeys {
    std::string plainPem; // "BEGIN RSA PRIVATE KEY", as device registration stores it
    std::string protectedPem; // the same form, encrypted with a pass phrase
    std::string protectedPkcs8Pem; // "BEGIN ENCRYPTED PRIVATE KEY"
    Pkey publicKey;
    int signatureSize = 0;
};

inline std::string pemOf(EVP_PKEY* key, bool traditional, const EVP_CIPHER* cipher)
{
    BIO* buffer = BIO_new(BIO_s_mem());
    auto* phrase = reinterpret_cast<unsigned char*>(const_cast<char*>(passPhrase));
    const int length = cipher ? static_cast<int>(std::char_traits<char>::length(passPhrase)) : 0;
    const int written = traditional
        ? PEM_write_bio_PrivateKey_traditional(buffer, key, cipher, cipher ? phrase : nullptr, length, nullptr, nullptr)
        : PEM_write_bio_PrivateKey(buffer, key, cipher, cipher ? phrase : nullptr, length, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(buffer, &data);
    std::string pem = written == 1 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
    BIO_free(buffer);
    return pem;
}

inline TestKeys makeKeys()
{
    TestKeys keys;
    Pkey key(EVP_RSA_gen(2048));
    if (!key)
        return keys;
    keys.plainPem = pemOf(key.get(), true, nullptr);
    keys.protectedPem = pemOf(key.get(), true, EVP_aes_128_cbc());
    keys.protectedPkcs8Pem = pemOf(key.get(), false, EVP_aes_128_cbc());
    keys.signatureSize = EVP_PKEY_get_size(key.get());
    // Only the public half verifies.
    BIO* buffer = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(buffer, key.get());
    keys.publicKey.reset(PEM_read_bio_PUBKEY(buffer, nullptr, nullptr, nullptr));
    BIO_free(buffer);
    return keys;
}

inline const TestKeys& testKeys()
{
    static const TestKeys keys = makeKeys();
    return keys;
}

// RSA PKCS#1 v1.5 over the SHA-256 digest of the corpus, checked with the public key as the service
// checks a request's signature.
inline bool verifiesSignature(EVP_PKEY* publicKey, const std::string& signature, const std::string& corpus)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_PKEY_CTX* keyContext = nullptr;
    const bool verified = context && publicKey
        && EVP_DigestVerifyInit(context.get(), &keyContext, EVP_sha256(), nullptr, publicKey) == 1
        && EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) == 1
        && EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(corpus.data()), corpus.size())
            == 1;
    ERR_clear_error();
    return verified;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline CefRefPtr<CefRequest> makeRequest(const std::string& url, const std::string& method = "GET",
                                  const std::vector<std::string>& bodyElements = {}, const HeaderList& headers = {})
{
    CefRefPtr<CefRequest> request = CefRequest::Create();
    request->SetURL(url);
    request->SetMethod(method);
    if (!bodyElements.empty()) {
        CefRefPtr<CefPostData> postData = CefPostData::Create();
        for (const std::string& bytes : bodyElements) {
            CefRefPtr<CefPostDataElement> element = CefPostDataElement::Create();
            element->SetToBytes(bytes.size(), bytes.data());
            postData->AddElement(element);
        }
        request->SetPostData(postData);
    }
    if (!headers.empty()) {
        CefRequest::HeaderMap map;
        for (const auto& header : headers)
            map.emplace(header.first, header.second);
        request->SetHeaderMap(map);
    }
    return request;
}

// The bytes of each post-data element, in order; none without post data.
inline std::vector<std::string> bodyElementsOf(CefRefPtr<CefRequest> request)
{
    std::vector<std::string> elements;
    CefRefPtr<CefPostData> postData = request->GetPostData();
    if (!postData)
        return elements;
    CefPostData::ElementVector vector;
    postData->GetElements(vector);
    for (const CefRefPtr<CefPostDataElement>& element : vector) {
        std::string bytes(element->GetBytesCount(), '\0');
        element->GetBytes(bytes.size(), &bytes[0]);
        elements.push_back(bytes);
    }
    return elements;
}

inline HeaderList headersOf(CefRefPtr<CefRequest> request)
{
    CefRequest::HeaderMap map;
    request->GetHeaderMap(map);
    HeaderList headers;
    for (const auto& header : map)
        headers.emplace_back(header.first.ToString(), header.second.ToString());
    return headers;
}

inline std::vector<std::string> headerValues(CefRefPtr<CefRequest> request, const std::string& name)
{
    std::vector<std::string> values;
    for (const auto& header : headersOf(request)) {
        if (header.first == name)
            values.push_back(header.second);
    }
    return values;
}

} // namespace SigningFixtures
