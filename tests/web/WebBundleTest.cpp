// The web application served from the program's own resource tree: which URLs name a bundle file,
// the answers of the bundle and local-file handlers (status, MIME type, body, failures), the stored
// compression of scripts and style sheets, the bundle's pictures, and the browser process's handler
// that serves the start page.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QResource>
#include <QString>

#include "app/BrowserProcess.h"
#include "app/RequestHandler.h"
#include "native/Util/Logging.h"
#include "platform/cef/CefApp.h"
#include "platform/cef/CefClient.h"
#include "platform/cef/CefRequest.h"
#include "support/LogCapture.h"
#include "support/MessageLoopPump.h"
#include "support/TempHome.h"
#include "web/WebBundle.h"

namespace {

using Kelvra::LocalFileResourceHandler;
using Kelvra::QResourceHandler;
using Kelvra::WebBundleLocation;
using Kelvra::WebBundleResourceHandler;
using Kelvra::WebBundleURLParser;

// A browser's client that loads through the browser process's request handler and records how each
// page load ended.
class WebBundlePageClient : public CefClient, public CefLoadHandler {
public:
    // Keeps the browser process's request handler, which GetRequestHandler hands to the browser so
    // that every page load in this client is answered through it.
    explicit WebBundlePageClient(CefRefPtr<Kelvra::RequestHandler> handler)
        : m_handler(std::move(handler))
    {
    }
    // Returns the client itself, so the load events of its browser come to OnLoadEnd and
    // OnLoadError below.
    CefRefPtr<CefLoadHandler> GetLoadHandler() override { return this; }
    CefRefPtr<CefRequestHandler> GetRequestHandler() override { return m_handler.get(); }
    // Records "end <frame URL> <HTTP status>". The load test expects the start page to end as "end
    // " + its full URL, query included, + " 200".
    void OnLoadEnd(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, int status) override
    {
        record("end " + frame->GetURL().ToString() + " " + std::to_string(status));
    }
    // Records "error <failed URL>". The load test expects this outcome for a bundle URL whose file
    // does not exist.
    void OnLoadError(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, ErrorCode, const CefString&,
                     const CefString& failedUrl) override
    {
        record("error " + failedUrl.ToString());
    }
    // Returns a copy taken under the lock, so the test's polling loop can read the list while load
    // callbacks append to it.
    std::vector<std::string> outcomes()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_outcomes;
    }

private:
    // Appends under the same lock that outcomes() takes.
    void record(const std::string& outcome)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_outcomes.push_back(outcome);
    }
    CefRefPtr<Kelvra::RequestHandler> m_handler;
    std::mutex m_lock;
    std::vector<std::string> m_outcomes;
    IMPLEMENT_REFCOUNTING(WebBundlePageClient);
};

// Counts the calls a resource handler makes on its callback. The tests expect one Continue when
// ProcessRequest accepts a request and none when it refuses one.
class WebBundleTestCallback : public CefCallback {
public:
    void Continue() override { ++continued; }
    void Cancel() override { ++cancelled; }
    int continued = 0;
    int cancelled = 0;

private:
    IMPLEMENT_REFCOUNTING(WebBundleTestCallback);
};

// Builds a request with only its URL set; the method, headers and post data keep their defaults.
CefRefPtr<CefRequest> webBundleRequest(const std::string& url)
{
    CefRefPtr<CefRequest> request = CefRequest::Create();
    request->SetURL(CefString(url));
    return request;
}

// Collects what serveWebBundleRequest saw of one handler, so that each test can compare fields
// instead of driving the handler itself.
struct WebBundleAnswer {
    bool processed = false;
    int continued = 0;
    int status = 0;
    std::string mimeType;
    // Starts at -2 so that a handler which never sets a length differs from both an empty answer
    // (0) and a real size.
    std::int64_t length = -2;
    std::string body;
    // True when GetResponseHeaders left no headers, including the "Stale" one put in beforehand.
    bool headersEmpty = false;
};

// Drives a handler as the browser does: process, headers, then reads of 7 bytes until one returns false.
WebBundleAnswer serveWebBundleRequest(CefRefPtr<CefResourceHandler> handler, const std::string& url)
{
    WebBundleAnswer answer;
    CefRefPtr<WebBundleTestCallback> callback = new WebBundleTestCallback();
    // Continue is counted straight after ProcessRequest, so only calls made inside ProcessRequest
    // count.
    answer.processed = handler->ProcessRequest(webBundleRequest(url), callback.get());
    answer.continued = callback->continued;
    // A refused request gets no headers and no reads, as with the browser, and the answer keeps
    // its defaults apart from processed and continued.
    if (!answer.processed)
        return answer;
    CefRefPtr<CefResponse> response = CefResponse::Create();
    CefResponse::HeaderMap headers;
    // Seeds a header the handler never writes. If it is gone afterwards, GetResponseHeaders
    // replaced the whole header map instead of adding to it.
    headers.insert({CefString("Stale"), CefString("x")});
    response->SetHeaderMap(headers);
    CefString redirect;
    handler->GetResponseHeaders(response, answer.length, redirect);
    answer.status = response->GetStatus();
    answer.mimeType = response->GetMimeType().ToString();
    CefResponse::HeaderMap after;
    response->GetHeaderMap(after);
    answer.headersEmpty = after.empty();
    // 7 bytes neither fills nor divides the 4096-byte chunks, so reads straddle chunk ends. A
    // 4097-byte file takes 586 reads: 585 of 7 bytes make 4095, and one more brings the last 2.
    char buffer[7];
    int read = -1;
    while (handler->ReadResponse(buffer, sizeof buffer, read, callback.get())) {
        // Every read that reports more data must deliver at least one byte, or the loop could spin
        // without progress.
        EXPECT_GT(read, 0);
        answer.body.append(buffer, static_cast<std::size_t>(read));
    }
    EXPECT_EQ(read, 0) << "a read past the end reports no bytes";
    return answer;
}

// Reads the expected bytes through QFile, which returns a compressed resource already inflated.
// relativePath must begin with '/', so "/index.html" opens ":/web_bundle/index.html". Gives an
// empty string, plus a failed expectation, when the file is absent.
std::string webBundleFile(const std::string& relativePath)
{
    QFile file(QString::fromStdString(":/web_bundle" + relativePath));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << relativePath;
    return file.readAll().toStdString();
}

class WebBundleTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        // Captures logs before anything under test runs, so that every event of the test is
        // recorded.
        logs = TestSupport::captureLogs();
        // "trace" is the lowest level, so no event the tests look for is filtered out.
        Kelvra::Logging::instance().setMinLogLevel("trace");
        // Creates the bundle-location singleton before any test body uses it.
        WebBundleLocation::instance();
    }

    // Returns the captured entries of one category that have the given event name, in logged
    // order. It matches on name only, whatever the entry's level.
    std::vector<TestSupport::LogEntry> errors(const std::string& category, const std::string& event) const
    {
        std::vector<TestSupport::LogEntry> found;
        for (const TestSupport::LogEntry& entry : logs->inCategory(category)) {
            if (entry.event == event)
                found.push_back(entry);
        }
        return found;
    }

    std::shared_ptr<TestSupport::LogRecords> logs;
};

TEST_F(WebBundleTest, RelativePathOfBundleUrls)
{
    struct Case {
        const char* url;
        const char* relativePath;
    };
    // The cases set out the parsing rules. The query and fragment are dropped. A bare
    // "/kelvra/webapp" means "/index.html", while a trailing slash after it alone means nothing.
    // The marker is found without regard to segment ends ("webappx/app.js" gives "x/app.js"). Host
    // and leading path are ignored, and a trailing slash is trimmed ("/js/" gives "/js"). The
    // first occurrence wins. Matching is case-sensitive, and a marker inside the query does not
    // count.
    const Case cases[] = {
        {"https://music.example/kelvra/webapp/index.html?lang=de#top", "/index.html"},
        {"https://music.example/kelvra/webapp", "/index.html"},
        {"https://music.example/kelvra/webapp/", ""},
        {"https://music.example/kelvra/webappx/app.js", "x/app.js"},
        {"http://other.example/deep/er/kelvra/webapp/css/app.css", "/css/app.css"},
        {"https://music.example/kelvra/webapp/js/", "/js"},
        {"https://music.example/kelvra/webapp/a/kelvra/webapp/b", "/a/kelvra/webapp/b"},
        {"https://music.example/Kelvra/WebApp/index.html", ""},
        {"https://music.example/index.html?next=/kelvra/webapp/index.html", ""},
        {"https://music.example/", ""},
        {"not a url", ""},
    };
    for (const Case& c : cases) {
        const WebBundleURLParser parser{CefString(c.url)};
        EXPECT_EQ(QString::fromStdU16String(parser.relativePath()).toStdString(), c.relativePath) << c.url;
        // A URL is valid exactly when its relative path is non-empty.
        EXPECT_EQ(parser.isValid(), std::string(c.relativePath) != "") << c.url;
    }
}

TEST_F(WebBundleTest, FactoryServesBundleFilesWithTheirTypes)
{
    struct Case {
        const char* url;
        const char* relativePath;
        const char* mimeType;
    };
    // The MIME type follows the file extension, and any host or path before the marker is
    // accepted.
    const Case cases[] = {
        {"https://music.example/kelvra/webapp/index.html?start=1", "/index.html", "text/html"},
        {"https://music.example/kelvra/webapp", "/index.html", "text/html"},
        {"https://any.host.example/prefix/kelvra/webapp/css/app.css", "/css/app.css", "text/css"},
        {"https://music.example/kelvra/webapp/js/app.js", "/js/app.js", "application/javascript"},
        {"https://music.example/kelvra/webapp/images/no_album.png", "/images/no_album.png", "image/png"},
    };
    CefRefPtr<WebBundleResourceHandler> factory = new WebBundleResourceHandler();
    for (const Case& c : cases) {
        CefRefPtr<CefRequest> request = webBundleRequest(c.url);
        ASSERT_TRUE(factory->canHandle(nullptr, nullptr, request)) << c.url;
        CefRefPtr<CefResourceHandler> handler = factory->createResourceHandler(nullptr, nullptr, request);
        ASSERT_TRUE(handler) << c.url;
        const WebBundleAnswer answer = serveWebBundleRequest(handler, c.url);
        const std::string expected = webBundleFile(c.relativePath);
        // Guards against two empty strings passing as equal when the bundle lacks the file.
        ASSERT_FALSE(expected.empty()) << c.relativePath;
        EXPECT_TRUE(answer.processed) << c.url;
        EXPECT_EQ(answer.continued, 1) << c.url;
        EXPECT_EQ(answer.status, 200) << c.url;
        EXPECT_EQ(answer.mimeType, c.mimeType) << c.url;
        EXPECT_EQ(answer.length, static_cast<std::int64_t>(expected.size())) << c.url;
        EXPECT_EQ(answer.body, expected) << c.url;
        // Headers end up empty, so the "Stale" header seeded by serveWebBundleRequest was cleared.
        EXPECT_TRUE(answer.headersEmpty) << c.url;
    }
    EXPECT_TRUE(errors("QResourceHandler", "unableToOpenFile").empty());
}

// A bundle file of zero bytes is answered with 204 and length 0, yet still carries its extension's
// MIME type.
TEST_F(WebBundleTest, EmptyBundleFileIsNoContent)
{
    CefRefPtr<WebBundleResourceHandler> factory = new WebBundleResourceHandler();
    const std::string url = "https://music.example/kelvra/webapp/blank.html";
    const WebBundleAnswer answer = serveWebBundleRequest(factory->createResourceHandler(nullptr, nullptr,
                                                                                        webBundleRequest(url)),
                                                         url);
    EXPECT_TRUE(answer.processed);
    EXPECT_EQ(answer.status, 204);
    EXPECT_EQ(answer.length, 0);
    EXPECT_EQ(answer.mimeType, "text/html");
    EXPECT_TRUE(answer.body.empty());
}

TEST_F(WebBundleTest, UrlsOutsideTheBundleAreNotClaimed)
{
    CefRefPtr<WebBundleResourceHandler> factory = new WebBundleResourceHandler();
    // The first URL parses to an empty path and the second has no marker, so neither is claimed by
    // canHandle or createResourceHandler.
    for (const char* url : {"https://music.example/kelvra/webapp/", "https://music.example/other/index.html"}) {
        CefRefPtr<CefRequest> request = webBundleRequest(url);
        EXPECT_FALSE(factory->canHandle(nullptr, nullptr, request)) << url;
        EXPECT_FALSE(factory->createResourceHandler(nullptr, nullptr, request)) << url;
    }
    const auto invalid = errors("WebBundleResourceHandler", "invalidURLForWebBundle");
    // The four calls leave two invalidURLForWebBundle entries, and the first names the first URL.
    ASSERT_EQ(invalid.size(), 2u);
    EXPECT_EQ(invalid[0].field("url"), TestSupport::asFieldValue("https://music.example/kelvra/webapp/"));
}

TEST_F(WebBundleTest, MissingBundleFilesFailTheRequest)
{
    CefRefPtr<WebBundleResourceHandler> factory = new WebBundleResourceHandler();
    // Both URLs parse to valid paths ("x/index.html" and "/js/missing.js"), so they are claimed.
    // No bundle file answers them, so ProcessRequest refuses them without calling Continue.
    for (const char* url : {"https://music.example/kelvra/webappx/index.html",
                            "https://music.example/kelvra/webapp/js/missing.js"}) {
        CefRefPtr<CefRequest> request = webBundleRequest(url);
        ASSERT_TRUE(factory->canHandle(nullptr, nullptr, request)) << url;
        CefRefPtr<CefResourceHandler> handler = factory->createResourceHandler(nullptr, nullptr, request);
        ASSERT_TRUE(handler) << url;
        const WebBundleAnswer answer = serveWebBundleRequest(handler, url);
        EXPECT_FALSE(answer.processed) << url;
        EXPECT_EQ(answer.continued, 0) << url;
    }
    const auto failures = errors("QResourceHandler", "unableToOpenFile");
    ASSERT_EQ(failures.size(), 2u);
    // The failure entry carries a non-empty error field.
    EXPECT_NE(failures[0].field("error"), "<missing>");
    EXPECT_FALSE(failures[0].field("error").empty());
}

TEST_F(WebBundleTest, ScriptsAndStyleSheetsAreStoredCompressed)
{
    // These resources are stored zlib-compressed, smaller than their content, while index.html is
    // stored as is. FactoryServesBundleFilesWithTheirTypes compares served bodies with QFile's
    // inflated bytes, so the handler's output is checked against the uncompressed content.
    for (const char* path : {":/web_bundle/js/app.js", ":/web_bundle/js/loader.js", ":/web_bundle/css/app.css"}) {
        const QResource resource{QString::fromLatin1(path)};
        ASSERT_TRUE(resource.isValid()) << path;
        EXPECT_EQ(resource.compressionAlgorithm(), QResource::ZlibCompression) << path;
        EXPECT_LT(resource.size(), resource.uncompressedSize()) << path;
    }
    EXPECT_EQ(QResource(QStringLiteral(":/web_bundle/index.html")).compressionAlgorithm(),
              QResource::NoCompression);
}

TEST_F(WebBundleTest, BundlePicturesDecode)
{
    const WebBundleLocation& location = WebBundleLocation::instance();
    // resourcePath puts the relative path under ":/web_bundle".
    EXPECT_EQ(QString::fromStdU16String(location.resourcePath(u"/images/no_album.png")).toStdString(),
              ":/web_bundle/images/no_album.png");
    for (const char16_t* picture : {u"/images/no_album.png", u"/images/no_artist.png", u"/images/no_playlist.png",
                                    u"/images/no_station.png"}) {
        const QImage image = location.loadImage(picture);
        EXPECT_FALSE(image.isNull()) << QString::fromStdU16String(picture).toStdString();
        EXPECT_GT(image.width(), 0);
    }
    // A picture that is not in the bundle loads as a null image rather than failing any other way.
    EXPECT_TRUE(location.loadImage(u"/images/none.png").isNull());
}

TEST_F(WebBundleTest, LocalFilesAreServedWhole)
{
    struct Case {
        const char* name;
        std::size_t size;
        int status;
        const char* mimeType;
    };
    // Sizes around the 4096-byte chunks the file is read in.
    const Case cases[] = {
        {"empty.json", 0, 204, "application/json"},   {"one.JS", 1, 200, "application/javascript"},
        {"chunk.m3u8", 4096, 200, "application/x-mpegURL"}, {"more.css", 4097, 200, "text/css"},
        {"big.bin", 3 * 4096 + 5, 200, ""},           {"dotted.dir/noext", 10, 200, ""},
    };
    for (const Case& c : cases) {
        const std::string path = tempHome.root() + "/" + c.name;
        if (std::string(c.name).find('/') != std::string::npos)
            ASSERT_TRUE(QDir().mkpath(QFileInfo(QString::fromStdString(path)).path()));
        std::string content;
        for (std::size_t i = 0; i < c.size; ++i)
            content.push_back(static_cast<char>((i * 31 + i / 4096) % 251));
        // Written in binary mode so the bytes on disk equal content exactly.
        std::ofstream(path, std::ios::binary) << content;
        CefRefPtr<LocalFileResourceHandler> handler
            = new LocalFileResourceHandler(QString::fromStdString(path).toStdU16String());
        const WebBundleAnswer answer = serveWebBundleRequest(handler.get(), "https://local.example/file");
        EXPECT_TRUE(answer.processed) << c.name;
        EXPECT_EQ(answer.continued, 1) << c.name;
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.mimeType, c.mimeType) << c.name;
        EXPECT_EQ(answer.length, static_cast<std::int64_t>(c.size)) << c.name;
        EXPECT_TRUE(answer.body == content) << c.name;
    }
}

TEST_F(WebBundleTest, MissingLocalFileFailsTheRequest)
{
    const std::string path = tempHome.root() + "/absent.html";
    CefRefPtr<LocalFileResourceHandler> handler
        = new LocalFileResourceHandler(QString::fromStdString(path).toStdU16String());
    const WebBundleAnswer answer = serveWebBundleRequest(handler.get(), "https://local.example/absent.html");
    // A local file that cannot be opened is refused in ProcessRequest, with one unableToOpenFile
    // entry that carries an error.
    EXPECT_FALSE(answer.processed);
    EXPECT_EQ(answer.continued, 0);
    const auto failures = errors("LocalFileResourceHandler", "unableToOpenFile");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_FALSE(failures[0].field("error").empty());
    EXPECT_NE(failures[0].field("error"), "<missing>");
}

TEST_F(WebBundleTest, BrowserProcessServesTheStartPageFromTheBundle)
{
    Kelvra::BrowserProcess process;
    // The request handler is created here; getRequestHandler is read only after this call.
    process.initializeRequestHandler();
    CefRefPtr<Kelvra::RequestHandler> handler = process.getRequestHandler();
    ASSERT_TRUE(handler);
    // The host is irrelevant: any URL carrying the bundle marker is answered from the bundle.
    const std::string start = "https://music.orvane-store.com.example/kelvra/webapp/index.html";
    CefRefPtr<CefResourceHandler> served = handler->GetResourceHandler(nullptr, nullptr, webBundleRequest(start));
    ASSERT_TRUE(served);
    const WebBundleAnswer answer = serveWebBundleRequest(served, start);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, webBundleFile("/index.html"));
    // A URL without the marker gets no resource handler from the request handler.
    EXPECT_FALSE(handler->GetResourceHandler(nullptr, nullptr, webBundleRequest("https://music.example/other.html")));
}

TEST_F(WebBundleTest, BrowserLoadsTheStartPageFromTheBundle)
{
    CefStandIn::setRenderProcessProgram("");
    static std::string program = "/opt/orvane/orvane-music";
    // Static, so the argument strings outlive the CefInitialize call that receives them.
    static char* argv[] = {program.data(), nullptr};
    // CEF must be initialized before a browser is created, and it is shut down at the end of the
    // test.
    ASSERT_TRUE(CefInitialize(CefMainArgs(1, argv), CefSettings(), nullptr, nullptr));
    Kelvra::BrowserProcess process;
    process.initializeRequestHandler();
    const std::string start = "https://music.orvane-store.com.example/kelvra/webapp/index.html?lang=en";
    const std::string missing = "https://music.orvane-store.com.example/kelvra/webapp/none.html";
    for (const std::string& url : {start, missing}) {
        CefRefPtr<WebBundlePageClient> client = new WebBundlePageClient(process.getRequestHandler());
        ASSERT_TRUE(CefBrowserHost::CreateBrowser(CefWindowInfo(), client.get(), url, CefBrowserSettings(), nullptr));
        // Pumps the message loop until the client records its first outcome, for at most 20
        // seconds.
        EXPECT_TRUE(TestSupport::pumpUntil([&] { return !client->outcomes().empty(); },
                                           std::chrono::milliseconds(20000)))
            << url;
        const std::vector<std::string> outcomes = client->outcomes();
        ASSERT_FALSE(outcomes.empty());
        // Only the first outcome is compared, since it tells whether the page ended with 200 or
        // failed to load.
        EXPECT_EQ(outcomes.front(), url == start ? "end " + url + " 200" : "error " + url);
    }
    // Only the missing page fails to open a bundle file, so exactly one unableToOpenFile entry is
    // logged.
    EXPECT_EQ(errors("QResourceHandler", "unableToOpenFile").size(), 1u);
    CefShutdown();
}

} // namespace
