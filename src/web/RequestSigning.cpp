/*
 * Signs outgoing CEF requests with the device token and private key. SignRequest fetches the
 * credentials and hands them to DoSigning, which first rewrites the body of a token refresh and
 * then builds a newline-separated corpus from method, decoded path and query, time stamp, POST
 * body and token. The corpus is hashed with SHA-256 and signed with the PEM key through OpenSSL.
 * The signature and the same time stamp go into request headers. The corpus and credential buffers
 * are wiped after use.
 */
#include "web/RequestSigning.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <QDateTime>
#include <QString>
#include <QUrl>

#include "app/Ipc/ValueConversion.h"
#include "native/Util/Logging.h"
#include "native/Util/ProgramVersion.h"
#include "storage/DeviceCredentials.h"
#include "storage/SecureStorage.h"

namespace Kelvra {
namespace RequestSigning {

namespace {

const char* const requestSigningCategory = "RequestSigning";

// setTokenRefreshBody fills the two %%…%% placeholders by plain text replacement, with no JSON
// escaping.
const char* const tokenRefreshTemplate
    = "{ \"requested_token_type\": \"refresh_token\", \"source_token_type\": \"dms_token\", "
      "\"source_token\": \"%%Token%%\", \"app_name\": \"Kelvra\", \"app_version\": \"%%Version%%\" }";

// The latest error on the thread's queue is the one that names the failure; the queue is emptied so
// that a later record does not report this one.
void logOpenSslFailure(const char* event)
{
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    char text[256] = {0};
    // ERR_error_string_n truncates to the buffer and always ends it with a NUL, so a long message
    // cannot overrun the 256 bytes.
    ERR_error_string_n(code, text, sizeof text);
    KELVRA_LOG(Logging::ERROR, requestSigningCategory, event).field("errorCode", static_cast<qulonglong>(code)) << text;
}

QByteArray postBody(CefRefPtr<CefRequest> request)
{
    QByteArray body;
    CefRefPtr<CefPostData> postData = request->GetPostData();
    if (!postData)
        return body;
    CefPostData::ElementVector elements;
    postData->GetElements(elements);
    // Elements are joined in order with no separator, so a multi-part body signs as one byte
    // string.
    for (const CefRefPtr<CefPostDataElement>& element : elements) {
        QByteArray bytes(static_cast<int>(element->GetBytesCount()), '\0');
        element->GetBytes(static_cast<std::size_t>(bytes.size()), bytes.data());
        body.append(bytes);
    }
    return body;
}

struct MdContextFree {
    // These deleters let unique_ptr free each OpenSSL object on every return path of
    // getSignatureForCorpus.
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

// No pass phrase is ever asked for: a protected key does not read.
int refusePassphrase(char*, int, int, void*)
{
    return 0;
}

} // namespace

std::string timeStampNow()
{
    return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ")).toStdString();
}

bool isTokenRefreshRequest(CefRefPtr<CefRequest> request)
{
    // The method match is exact and case-sensitive; only the URL path is checked, so the host and
    // query do not matter.
    return request->GetMethod() == CefString("POST")
        && QUrl(Ipc::toQString(request->GetURL())).path() == QLatin1String("/auth/token");
}

void setTokenRefreshBody(const QByteArray& token, CefRefPtr<CefRequest> request)
{
    QByteArray body(tokenRefreshTemplate);
    // The version is filled in before the token, so text inside the token is never scanned for the
    // version placeholder.
    body.replace("%%Version%%", programVersion);
    body.replace("%%Token%%", token);
    CefRefPtr<CefPostDataElement> element = CefPostDataElement::Create();
    element->SetToBytes(static_cast<std::size_t>(body.size()), body.constData());
    CefRefPtr<CefPostData> postData = CefPostData::Create();
    postData->AddElement(element);
    request->SetPostData(postData);
    // Wipes this function's buffer, which still holds the token after it has been handed to the
    // post element.
    Util::secureClear(body);
}

// Method, path[?query][#fragment] in display form, time stamp, body (POST only), token.
void buildCorpus(CefRefPtr<CefRequest> request, const QByteArray& token, const std::string& timeStamp,
                 QByteArray& corpus)
{
    corpus.clear();
    const QUrl url(Ipc::toQString(request->GetURL()));
    // FullyDecoded turns percent escapes into characters, so "/a%20b" goes into the corpus as "/a
    // b". A GET then reads "GET\n/a b\n<stamp>\n\n<token>".
    QString pathAndQuery = url.path(QUrl::FullyDecoded);
    if (url.hasQuery())
        pathAndQuery += QLatin1Char('?') + url.query(QUrl::FullyDecoded);
    if (url.hasFragment())
        pathAndQuery += QLatin1Char('#') + url.fragment(QUrl::FullyDecoded);
    const bool isPost = request->GetMethod() == CefString("POST");
    corpus.append(QByteArray::fromStdString(request->GetMethod().ToString()));
    corpus.append('\n');
    corpus.append(pathAndQuery.toUtf8());
    corpus.append('\n');
    corpus.append(QByteArray::fromStdString(timeStamp));
    corpus.append('\n');
    // Methods other than POST keep the empty line, so the token is always the part after the
    // fourth newline.
    if (isPost)
        corpus.append(postBody(request));
    corpus.append('\n');
    corpus.append(token);
}

bool getSignatureForCorpus(const QByteArray& signingKey, const QByteArray& corpus, QByteArray& signature)
{
    signature.clear();
    std::unique_ptr<EVP_MD_CTX, MdContextFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return false;
    // The corpus is digested before the key is read. EVP_SignFinal then signs the digest held in
    // this same context, so the context must come from a SHA-256 init.
    if (EVP_DigestUpdate(context.get(), corpus.constData(), static_cast<std::size_t>(corpus.size())) != 1) {
        logOpenSslFailure("httpResourceFilterSigningInitFailed");
        return false;
    }
    if (signingKey.isEmpty()) {
        logOpenSslFailure("httpResourceFilterKeyNotFound");
        return false;
    }
    // BIO_new_mem_buf reads signingKey's bytes in place, so signingKey must outlive buffer; both
    // live until this function returns.
    std::unique_ptr<BIO, BioFree> buffer(BIO_new_mem_buf(signingKey.constData(), signingKey.size()));
    if (!buffer) {
        logOpenSslFailure("httpResourceFilterBioBufferNull");
        return false;
    }
    std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(buffer.get(), nullptr, &refusePassphrase, nullptr));
    if (!key) {
        logOpenSslFailure("httpResourceFilterSigningKeyNotFound");
        return false;
    }
    // EVP_PKEY_get_size is the largest possible signature (256 bytes for a 2048-bit RSA key); the
    // buffer is then cut to the length EVP_SignFinal reports.
    QByteArray output(EVP_PKEY_get_size(key.get()), '\0');
    unsigned int length = 0;
    if (EVP_SignFinal(context.get(), reinterpret_cast<unsigned char*>(output.data()), &length, key.get()) != 1)
        return false;
    output.truncate(static_cast<int>(length));
    signature = output;
    return true;
}

void DoSigning(CefRefPtr<CefRequest> request, const QByteArray& token, const QByteArray& signingKey)
{
    if (token.isEmpty() || signingKey.isEmpty()) {
        KELVRA_LOG(Logging::WARNING, requestSigningCategory, "emptyQvzToken")
            << "Skipping request signing for request to: " << Ipc::toQString(request->GetURL());
        return;
    }
    // The refresh body is set before the corpus is built, so the signature covers the body that is
    // actually sent.
    if (isTokenRefreshRequest(request))
        setTokenRefreshBody(token, request);
    // One time stamp serves both the corpus and the signature header, so the server can rebuild
    // the corpus the same way.
    const std::string timeStamp = timeStampNow();
    QByteArray corpus;
    buildCorpus(request, token, timeStamp, corpus);
    QByteArray signature;
    const bool signed_ = getSignatureForCorpus(signingKey, corpus, signature);
    // The corpus holds the token, so it is wiped before the failure check; on failure the request
    // goes out without signing headers.
    Util::secureClear(corpus);
    if (!signed_)
        return;
    CefRequest::HeaderMap headers;
    request->GetHeaderMap(headers);
    // CEF's HeaderMap is a multimap, so emplace adds these entries next to any that are already
    // present.
    headers.emplace("x-qvz-alg", "SHA256withRSA:1.0");
    headers.emplace("x-qvz-token", token.toStdString());
    // The header value is the base64 signature, a colon, then the time stamp.
    headers.emplace("x-qvz-signature", signature.toBase64().toStdString() + ":" + timeStamp);
    request->SetHeaderMap(headers);
}

void SignRequest(CefRefPtr<CefRequest> request)
{
    if (!request)
        return;
    if (!DeviceCredentials::hasCredentials()) {
        KELVRA_LOG(Logging::ERROR, requestSigningCategory, "noCredentialsFoundForSigning")
            .field("url", Ipc::toQString(request->GetURL()));
        return;
    }
    QByteArray token;
    QByteArray signingKey;
    DeviceCredentials::getCredentials(token, signingKey);
    DoSigning(request, token, signingKey);
    // Both buffers are released on every path, whether or not DoSigning signed the request.
    Util::secureRelease(token);
    Util::secureRelease(signingKey);
}

} // namespace RequestSigning
} // namespace Kelvra
