// Signing of requests with the device's credentials: the signed corpus, the token-refresh body, the
// RSA signature and its OpenSSL failure records, the three signing headers, and the way from the
// credential store through SignRequest.
//
// Every signature is checked the way the service checks it: against the public half of an RSA key
// made for the test, over a corpus the test builds itself from the request.

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include "native/Util/Logging.h"
#include "platform/cef/CefRequest.h"
#include "storage/DeviceCredentials.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"
#include "web/RequestSigning.h"
#include "web/SigningFixtures.h"

namespace {

using TestSupport::asFieldValue;

namespace Signing = Kelvra::RequestSigning;
using namespace SigningFixtures;
using Kelvra::DeviceCredentials;
using TestSupport::LogEntry;

const char* const requestSigningCategory = "RequestSigning";
const std::string requestSigningToken = "dms-token-7f3a+/=";
const std::string programVersion = "6.6.1.1350";

QByteArray bytesOf(const std::string& text)
{
    return QByteArray(text.data(), static_cast<int>(text.size()));
}

// ---- Keys

bool verifiesOver(const QByteArray& signature, const QByteArray& corpus)
{
    return verifiesSignature(testKeys().publicKey.get(), signature.toStdString(), corpus.toStdString());
}

QByteArray corpusOf(const std::string& method, const std::string& pathAndQuery, const std::string& timeStamp,
                    const std::string& body, const std::string& tokenText)
{
    return bytesOf(method + "\n" + pathAndQuery + "\n" + timeStamp + "\n" + body + "\n" + tokenText);
}

// ---- Requests

bool hasSigningHeaders(CefRefPtr<CefRequest> request)
{
    return !headerValues(request, "x-qvz-alg").empty() || !headerValues(request, "x-qvz-token").empty()
        || !headerValues(request, "x-qvz-signature").empty();
}

// "x-qvz-signature" split at its ":" into the Base64 text and the time stamp.
struct SignatureHeader {
    bool present = false;
    std::string base64;
    std::string timeStamp;
    QByteArray signature;
};

SignatureHeader signatureHeaderOf(CefRefPtr<CefRequest> request)
{
    SignatureHeader header;
    const std::vector<std::string> values = headerValues(request, "x-qvz-signature");
    if (values.size() != 1)
        return header;
    const std::size_t colon = values[0].find(':');
    if (colon == std::string::npos)
        return header;
    header.present = true;
    header.base64 = values[0].substr(0, colon);
    header.timeStamp = values[0].substr(colon + 1);
    header.signature = QByteArray::fromBase64(bytesOf(header.base64));
    return header;
}

const std::regex timeStampForm(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)");
const std::regex paddedBase64(R"(^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$)");

std::string refreshBodyFor(const std::string& tokenText)
{
    return "{ \"requested_token_type\": \"refresh_token\", \"source_token_type\": \"dms_token\", \"source_token\": \""
        + tokenText + "\", \"app_name\": \"Kelvra\", \"app_version\": \"" + programVersion + "\" }";
}

// ---- Records

// The free text of a structured record.
std::string commentOf(const LogEntry& entry)
{
    const std::string marker = "Comment In Log:     ";
    const std::size_t at = entry.line.find(marker);
    return at == std::string::npos ? "<no text>" : entry.line.substr(at + marker.size());
}

std::string openSslText(unsigned long code)
{
    char text[256] = {0};
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Standard input reads the given text while the object lives. Without a terminal, OpenSSL's own
// pass-phrase prompt reads from standard input: a key that asked for its pass phrase would read.
class StandardInputFrom {
public:
    explicit StandardInputFrom(const std::string& text)
    {
        int ends[2] = {-1, -1};
        if (::pipe(ends) != 0)
            return;
        ready = ::write(ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(ends[1]);
        std::fflush(stdin);
        m_saved = ::dup(STDIN_FILENO);
        ready = ready && m_saved >= 0 && ::dup2(ends[0], STDIN_FILENO) == STDIN_FILENO;
        ::close(ends[0]);
    }
    ~StandardInputFrom()
    {
        if (m_saved >= 0) {
            ::dup2(m_saved, STDIN_FILENO);
            ::close(m_saved);
        }
    }
    StandardInputFrom(const StandardInputFrom&) = delete;
    StandardInputFrom& operator=(const StandardInputFrom&) = delete;

    bool ready = false;

private:
    int m_saved = -1;
};

// Standard error goes to a file while the object lives; text() reads what was written.
class StandardErrorTo {
public:
    explicit StandardErrorTo(std::string path)
        : m_path(std::move(path))
    {
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        if (std::FILE* file = std::fopen(m_path.c_str(), "w")) {
            ::dup2(::fileno(file), STDERR_FILENO);
            std::fclose(file);
        }
    }
    ~StandardErrorTo() { restore(); }
    StandardErrorTo(const StandardErrorTo&) = delete;
    StandardErrorTo& operator=(const StandardErrorTo&) = delete;

    std::string text()
    {
        restore();
        std::ifstream in(m_path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    void restore()
    {
        if (m_saved < 0)
            return;
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }

    std::string m_path;
    int m_saved = -1;
};

class RequestSigningTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(testKeys().plainPem.empty());
        ASSERT_FALSE(testKeys().protectedPem.empty());
        ASSERT_FALSE(testKeys().protectedPkcs8Pem.empty());
        ASSERT_TRUE(testKeys().publicKey);
        logs = TestSupport::captureLogs();
        Kelvra::Logging::instance().setMinLogLevel("trace");
        ERR_clear_error();
    }

    std::vector<LogEntry> signingRecords() const { return logs->inCategory(requestSigningCategory); }

    void expectNoSigningRecords() const
    {
        for (const LogEntry& entry : signingRecords())
            ADD_FAILURE() << "unexpected record: " << entry.line;
    }

    // The only record of the category, which must be the ERROR event.
    LogEntry onlyError(const std::string& event) const
    {
        const std::vector<LogEntry> records = signingRecords();
        EXPECT_EQ(records.size(), 1u);
        for (const LogEntry& entry : records)
            EXPECT_EQ(entry.event, event) << entry.line;
        if (records.empty())
            return LogEntry();
        EXPECT_EQ(records[0].level, 'E') << records[0].line;
        return records[0];
    }

    // The record's "errorCode" as a number, and its free text as OpenSSL's text for that code.
    void expectOpenSslDetails(const LogEntry& entry) const
    {
        const std::string field = entry.field("errorCode");
        ASSERT_TRUE(std::regex_match(field, std::regex("[0-9]+"))) << entry.line;
        const unsigned long code = std::stoul(field);
        EXPECT_EQ(commentOf(entry), openSslText(code)) << entry.line;
    }

    std::shared_ptr<TestSupport::LogRecords> logs;
};

// ---- The corpus

struct CorpusCase {
    const char* name;
    std::string url;
    std::string method;
    std::vector<std::string> body;
    std::string expected; // with "<ts>" for the time stamp and "<token>" for the token
};

TEST_F(RequestSigningTest, CorpusJoinsMethodDecodedPathAndQueryTimeStampPostBodyAndToken)
{
    const std::string binary("a\0b\n", 4);
    const std::vector<CorpusCase> cases{
        {"plain GET", "https://music.orvane-store.com.example/tavren/2011-06-01/tracks", "GET", {},
            "GET\n/tavren/2011-06-01/tracks\n<ts>\n\n<token>"},
        {"percent-encoded space in the query is signed decoded",
            "https://music.orvane-store.com.example/losk/search?keywords=blue%20moon&limit=5", "GET", {},
            "GET\n/losk/search?keywords=blue moon&limit=5\n<ts>\n\n<token>"},
        {"escapes of the path decoded, UTF-8", "https://music.orvane-store.com.example/tavren/a%20b/%C3%A9t%C3%A9", "GET", {},
            "GET\n/tavren/a b/\xC3\xA9t\xC3\xA9\n<ts>\n\n<token>"},
        {"no user information, host or port", "https://user:pw@music.orvane-store.com.example:8443/kvtp/manifest?id=9",
            "GET", {}, "GET\n/kvtp/manifest?id=9\n<ts>\n\n<token>"},
        {"fragment after the query", "https://music.orvane-store.com.example/losk/page?q=1#section-2", "GET", {},
            "GET\n/losk/page?q=1#section-2\n<ts>\n\n<token>"},
        {"fragment without a query", "https://music.orvane-store.com.example/losk/page#top", "GET", {},
            "GET\n/losk/page#top\n<ts>\n\n<token>"},
        {"POST body: byte elements concatenated in order", "https://music.orvane-store.com.example/tavren/x", "POST",
            {"{\"a\":", "1}", binary}, "POST\n/tavren/x\n<ts>\n{\"a\":1}" + binary + "\n<token>"},
        {"POST without post data", "https://music.orvane-store.com.example/tavren/x", "POST", {},
            "POST\n/tavren/x\n<ts>\n\n<token>"},
        {"lower-case post is not a POST", "https://music.orvane-store.com.example/tavren/x", "post", {"body"},
            "post\n/tavren/x\n<ts>\n\n<token>"},
        {"PUT body is not signed", "https://music.orvane-store.com.example/tavren/x", "PUT", {"body"},
            "PUT\n/tavren/x\n<ts>\n\n<token>"},
        {"GET with post data", "https://music.orvane-store.com.example/tavren/x", "GET", {"body"},
            "GET\n/tavren/x\n<ts>\n\n<token>"},
        {"method as set", "https://music.orvane-store.com.example/corvelle/playlists/7", "DELETE", {},
            "DELETE\n/corvelle/playlists/7\n<ts>\n\n<token>"},
    };
    const std::string timeStamp = "2017-05-04T12:34:56Z";
    for (const CorpusCase& test : cases) {
        SCOPED_TRACE(test.name);
        std::string expected = test.expected;
        expected.replace(expected.find("<ts>"), 4, timeStamp);
        expected.replace(expected.find("<token>"), 7, requestSigningToken);
        QByteArray corpus("left over from before");
        Signing::buildCorpus(makeRequest(test.url, test.method, test.body), bytesOf(requestSigningToken), timeStamp, corpus);
        EXPECT_EQ(corpus.toStdString(), expected);
    }
}

TEST_F(RequestSigningTest, CorpusCarriesTheTokenBytesUnchanged)
{
    const std::string odd("t\"o\nk\0en\xFF", 9);
    QByteArray corpus;
    Signing::buildCorpus(makeRequest("https://music.orvane-store.com.example/tavren/x"), bytesOf(odd), "2020-01-02T03:04:05Z",
                         corpus);
    EXPECT_EQ(corpus.toStdString(), "GET\n/tavren/x\n2020-01-02T03:04:05Z\n\n" + odd);
}

// ---- Token refresh

TEST_F(RequestSigningTest, TokenRefreshIsExactlyAPostToTheTokenPath)
{
    const struct {
        const char* method;
        const char* url;
        bool refresh;
    } cases[] = {
        {"POST", "https://api.orvane.example/auth/token", true},
        {"POST", "https://api.orvane.example/auth/token?grant=1", true},
        {"POST", "https://api.orvane.example/auth/token#x", true},
        {"post", "https://api.orvane.example/auth/token", false},
        {"Post", "https://api.orvane.example/auth/token", false},
        {"GET", "https://api.orvane.example/auth/token", false},
        {"PUT", "https://api.orvane.example/auth/token", false},
        {"POST", "https://api.orvane.example/auth/token/", false},
        {"POST", "https://api.orvane.example/auth/tokens", false},
        {"POST", "https://api.orvane.example/v1/auth/token", false},
        {"POST", "https://api.orvane.example/AUTH/TOKEN", false},
        {"POST", "https://api.orvane.example/other?next=/auth/token", false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(std::string(test.method) + " " + test.url);
        EXPECT_EQ(Signing::isTokenRefreshRequest(makeRequest(test.url, test.method)), test.refresh);
    }
}

TEST_F(RequestSigningTest, RefreshBodyIsTheOnlyByteElementWithTokenAndProgramVersion)
{
    CefRefPtr<CefRequest> request
        = makeRequest("https://api.orvane.example/auth/token", "POST", {"{\"old\": ", "\"body\"}"});
    Signing::setTokenRefreshBody(bytesOf(requestSigningToken), request);
    EXPECT_EQ(bodyElementsOf(request), std::vector<std::string>{refreshBodyFor(requestSigningToken)});
    EXPECT_EQ(refreshBodyFor(requestSigningToken),
              "{ \"requested_token_type\": \"refresh_token\", \"source_token_type\": \"dms_token\", "
              "\"source_token\": \"dms-token-7f3a+/=\", \"app_name\": \"Kelvra\", \"app_version\": \"6.6.1.1350\" }");

    CefRefPtr<CefRequest> withoutBody = makeRequest("https://api.orvane.example/auth/token", "POST");
    Signing::setTokenRefreshBody(bytesOf("other"), withoutBody);
    EXPECT_EQ(bodyElementsOf(withoutBody), std::vector<std::string>{refreshBodyFor("other")});
}

// ---- The signature

TEST_F(RequestSigningTest, SignatureIsRsaSha256OverTheCorpusAndOfTheKeySize)
{
    const QByteArray corpus = corpusOf("GET", "/tavren/x", "2017-05-04T12:34:56Z", "", requestSigningToken);
    QByteArray signature("left over from before");
    ASSERT_TRUE(Signing::getSignatureForCorpus(bytesOf(testKeys().plainPem), corpus, signature));
    EXPECT_EQ(signature.size(), testKeys().signatureSize);
    EXPECT_TRUE(verifiesOver(signature, corpus));
    EXPECT_FALSE(verifiesOver(signature, corpusOf("GET", "/tavren/y", "2017-05-04T12:34:56Z", "", requestSigningToken)));
    expectNoSigningRecords();
}

TEST_F(RequestSigningTest, KeysThatDoNotReadGiveNoSignatureAndAnOpenSslRecord)
{
    const struct {
        const char* name;
        std::string key;
        const char* event;
    } cases[] = {
        {"empty key", "", "httpResourceFilterKeyNotFound"},
        {"not PEM", "not a key at all", "httpResourceFilterSigningKeyNotFound"},
        {"PEM boundaries around garbage", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
            "httpResourceFilterSigningKeyNotFound"},
        {"protected by a pass phrase", testKeys().protectedPem, "httpResourceFilterSigningKeyNotFound"},
        {"PKCS#8 protected by a pass phrase", testKeys().protectedPkcs8Pem, "httpResourceFilterSigningKeyNotFound"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        logs->clear();
        QByteArray signature("left over from before");
        EXPECT_FALSE(Signing::getSignatureForCorpus(bytesOf(test.key), "corpus", signature));
        EXPECT_TRUE(signature.isEmpty());
        expectOpenSslDetails(onlyError(test.event));
        ERR_clear_error();
    }
}

// The record names the failure of this read: the last code the read left on the thread's queue, not an
// older one that was waiting there.
TEST_F(RequestSigningTest, RecordedErrorCodeIsTheLatestOnTheQueue)
{
    const auto lastCodeOfRead = [](const std::string& key) {
        ERR_clear_error();
        BIO* buffer = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
        EVP_PKEY* read = PEM_read_bio_PrivateKey(
            buffer, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
        EVP_PKEY_free(read);
        BIO_free(buffer);
        const unsigned long code = ERR_peek_last_error();
        ERR_clear_error();
        return code;
    };
    const struct {
        const char* name;
        std::string key;
        bool staleErrorFirst;
    } cases[] = {
        {"protected key", testKeys().protectedPem, false},
        {"not PEM, after an older error", "not a key at all", true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const unsigned long expected = lastCodeOfRead(test.key);
        ASSERT_NE(expected, 0u);
        logs->clear();
        if (test.staleErrorFirst) {
            ERR_raise(ERR_LIB_USER, 42);
            ASSERT_NE(ERR_peek_error(), expected);
        }
        QByteArray signature;
        EXPECT_FALSE(Signing::getSignatureForCorpus(bytesOf(test.key), "corpus", signature));
        const LogEntry entry = onlyError("httpResourceFilterSigningKeyNotFound");
        EXPECT_EQ(entry.field("errorCode"), std::to_string(expected)) << entry.line;
        EXPECT_EQ(commentOf(entry), openSslText(expected)) << entry.line;
        ERR_clear_error();
    }
}

// A protected key never asks for its pass phrase: not even when it is waiting on standard input.
TEST_F(RequestSigningTest, ProtectedKeyNeverPromptsForItsPassPhrase)
{
    StandardErrorTo errors(tempHome.tempDir() + "/stderr.txt");
    CefRefPtr<CefRequest> request = makeRequest("https://music.orvane-store.com.example/tavren/x");
    {
        StandardInputFrom input(std::string(passPhrase) + "\n" + passPhrase + "\n");
        ASSERT_TRUE(input.ready);
        Signing::DoSigning(request, bytesOf(requestSigningToken), bytesOf(testKeys().protectedPem));
    }
    const std::string written = errors.text();
    EXPECT_FALSE(hasSigningHeaders(request));
    onlyError("httpResourceFilterSigningKeyNotFound");
    EXPECT_EQ(written.find("pass phrase"), std::string::npos) << written;
}

// ---- Signing with given credentials

TEST_F(RequestSigningTest, SignedRequestKeepsItsHeadersAndGainsTheThreeSigningHeaders)
{
    // A local time stamp would be off by five and a half hours.
    ::setenv("TZ", "IST-5:30", 1);
    ::tzset();
    const std::string url = "https://music.orvane-store.com.example/losk/search?keywords=blue%20moon";
    CefRefPtr<CefRequest> request
        = makeRequest(url, "GET", {}, {{"Accept", "application/json"}, {"X-Request-Id", "abc"}});
    const qint64 before = QDateTime::currentDateTimeUtc().toSecsSinceEpoch();
    Signing::DoSigning(request, bytesOf(requestSigningToken), bytesOf(testKeys().plainPem));
    const qint64 after = QDateTime::currentDateTimeUtc().toSecsSinceEpoch();

    const SignatureHeader signature = signatureHeaderOf(request);
    ASSERT_TRUE(signature.present);
    const HeaderList expected{{"Accept", "application/json"}, {"X-Request-Id", "abc"},
        {"x-qvz-alg", "SHA256withRSA:1.0"}, {"x-qvz-signature", signature.base64 + ":" + signature.timeStamp},
        {"x-qvz-token", requestSigningToken}};
    EXPECT_EQ(headersOf(request), expected);

    EXPECT_TRUE(std::regex_match(signature.timeStamp, timeStampForm)) << signature.timeStamp;
    const QDateTime stamped = QDateTime::fromString(QString::fromStdString(signature.timeStamp), Qt::ISODate);
    ASSERT_TRUE(stamped.isValid());
    EXPECT_GE(stamped.toSecsSinceEpoch(), before);
    EXPECT_LE(stamped.toSecsSinceEpoch(), after);

    EXPECT_TRUE(std::regex_match(signature.base64, paddedBase64)) << signature.base64;
    EXPECT_EQ(signature.signature.size(), testKeys().signatureSize);
    EXPECT_TRUE(verifiesOver(signature.signature,
                             corpusOf("GET", "/losk/search?keywords=blue moon", signature.timeStamp, "", requestSigningToken)));
    expectNoSigningRecords();
}

TEST_F(RequestSigningTest, PostIsSignedOverItsBodyWhichStays)
{
    CefRefPtr<CefRequest> request = makeRequest("https://music.orvane-store.com.example/corvelle/playlists/7", "POST",
                                                {"{\"name\": ", "\"Road trip\"}"});
    Signing::DoSigning(request, bytesOf(requestSigningToken), bytesOf(testKeys().plainPem));
    const SignatureHeader signature = signatureHeaderOf(request);
    ASSERT_TRUE(signature.present);
    EXPECT_TRUE(verifiesOver(signature.signature, corpusOf("POST", "/corvelle/playlists/7", signature.timeStamp,
                                                           "{\"name\": \"Road trip\"}", requestSigningToken)));
    EXPECT_EQ(bodyElementsOf(request), (std::vector<std::string>{"{\"name\": ", "\"Road trip\"}"}));
}

TEST_F(RequestSigningTest, TokenRefreshIsSignedOverTheRefreshBodyNotTheBodyItHad)
{
    CefRefPtr<CefRequest> request
        = makeRequest("https://api.orvane.example/auth/token?v=2", "POST", {"{\"stale\": true}"});
    Signing::DoSigning(request, bytesOf(requestSigningToken), bytesOf(testKeys().plainPem));
    EXPECT_EQ(bodyElementsOf(request), std::vector<std::string>{refreshBodyFor(requestSigningToken)});
    const SignatureHeader signature = signatureHeaderOf(request);
    ASSERT_TRUE(signature.present);
    EXPECT_TRUE(verifiesOver(signature.signature,
                             corpusOf("POST", "/auth/token?v=2", signature.timeStamp, refreshBodyFor(requestSigningToken), requestSigningToken)));
    EXPECT_FALSE(verifiesOver(signature.signature,
                              corpusOf("POST", "/auth/token?v=2", signature.timeStamp, "{\"stale\": true}", requestSigningToken)));
}

TEST_F(RequestSigningTest, LowerCasePostToTheTokenPathKeepsItsBodyAndSignsAnEmptyOne)
{
    CefRefPtr<CefRequest> request = makeRequest("https://api.orvane.example/auth/token", "post", {"{\"a\": 1}"});
    Signing::DoSigning(request, bytesOf(requestSigningToken), bytesOf(testKeys().plainPem));
    EXPECT_EQ(bodyElementsOf(request), std::vector<std::string>{"{\"a\": 1}"});
    const SignatureHeader signature = signatureHeaderOf(request);
    ASSERT_TRUE(signature.present);
    EXPECT_TRUE(verifiesOver(signature.signature, corpusOf("post", "/auth/token", signature.timeStamp, "", requestSigningToken)));
}

TEST_F(RequestSigningTest, EmptyTokenOrKeySkipsSigningWithAWarning)
{
    const struct {
        const char* name;
        std::string token;
        std::string key;
    } cases[] = {
        {"empty token", "", testKeys().plainPem},
        {"empty key", requestSigningToken, ""},
        {"both empty", "", ""},
    };
    const std::string url = "https://api.orvane.example/auth/token";
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        logs->clear();
        CefRefPtr<CefRequest> request = makeRequest(url, "POST", {"{\"kept\": 1}"}, {{"Accept", "*/*"}});
        Signing::DoSigning(request, bytesOf(test.token), bytesOf(test.key));
        EXPECT_EQ(headersOf(request), (HeaderList{{"Accept", "*/*"}}));
        // Not even the refresh body.
        EXPECT_EQ(bodyElementsOf(request), std::vector<std::string>{"{\"kept\": 1}"});
        const std::vector<LogEntry> records = signingRecords();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, 'W') << records[0].line;
        EXPECT_EQ(records[0].event, "emptyQvzToken");
        EXPECT_EQ(commentOf(records[0]), "Skipping request signing for request to: " + url);
    }
}

TEST_F(RequestSigningTest, KeyThatDoesNotReadLeavesNoSigningHeadersButTheRefreshBody)
{
    CefRefPtr<CefRequest> request = makeRequest("https://api.orvane.example/auth/token", "POST", {"{\"old\": 1}"},
                                                {{"Accept", "*/*"}});
    Signing::DoSigning(request, bytesOf(requestSigningToken), bytesOf("-----BEGIN RSA PRIVATE KEY-----\nAAAA\n"
                                                        "-----END RSA PRIVATE KEY-----\n"));
    EXPECT_EQ(headersOf(request), (HeaderList{{"Accept", "*/*"}}));
    EXPECT_EQ(bodyElementsOf(request), std::vector<std::string>{refreshBodyFor(requestSigningToken)});
    expectOpenSslDetails(onlyError("httpResourceFilterSigningKeyNotFound"));
}

// ---- Signing with the stored credentials

TEST_F(RequestSigningTest, SignRequestUsesTheStoredTokenAndKey)
{
    ASSERT_TRUE(DeviceCredentials::saveCredentials(requestSigningToken, testKeys().plainPem));
    CefRefPtr<CefRequest> request = makeRequest("https://music.orvane-store.com.example/tavren/2011-06-01/search?q=a%20b",
                                                "POST", {"query=", "x"});
    Signing::SignRequest(request);
    EXPECT_EQ(headerValues(request, "x-qvz-alg"), std::vector<std::string>{"SHA256withRSA:1.0"});
    EXPECT_EQ(headerValues(request, "x-qvz-token"), std::vector<std::string>{requestSigningToken});
    const SignatureHeader signature = signatureHeaderOf(request);
    ASSERT_TRUE(signature.present);
    EXPECT_TRUE(verifiesOver(signature.signature, corpusOf("POST", "/tavren/2011-06-01/search?q=a b",
                                                           signature.timeStamp, "query=x", requestSigningToken)));
    expectNoSigningRecords();
}

TEST_F(RequestSigningTest, WithoutStoredCredentialsTheRequestStaysUnsignedAfterOneError)
{
    const std::string url = "https://music.orvane-store.com.example/tavren/x?a=1";
    CefRefPtr<CefRequest> request = makeRequest(url, "GET", {}, {{"Accept", "*/*"}});
    Signing::SignRequest(request);
    EXPECT_EQ(headersOf(request), (HeaderList{{"Accept", "*/*"}}));
    const LogEntry entry = onlyError("noCredentialsFoundForSigning");
    EXPECT_EQ(entry.field("url"), asFieldValue(url)) << entry.line;
}

TEST_F(RequestSigningTest, StoredProtectedKeyGivesNoSigningHeaders)
{
    ASSERT_TRUE(DeviceCredentials::saveCredentials(requestSigningToken, testKeys().protectedPem));
    CefRefPtr<CefRequest> request = makeRequest("https://music.orvane-store.com.example/tavren/x");
    Signing::SignRequest(request);
    EXPECT_FALSE(hasSigningHeaders(request));
    expectOpenSslDetails(onlyError("httpResourceFilterSigningKeyNotFound"));
}

TEST_F(RequestSigningTest, NullRequestIsIgnored)
{
    ASSERT_TRUE(DeviceCredentials::saveCredentials(requestSigningToken, testKeys().plainPem));
    Signing::SignRequest(nullptr);
    expectNoSigningRecords();
}

} // namespace
