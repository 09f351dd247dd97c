// URL requests made in a real render process (support/RequestRenderer.cpp): the browser process, this
// test, carries them out, and the render process's client hears everything on its own thread, in
// order, the completion last.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/cef/CefClient.h"
#include "platform/cef/CefMessageLoop.h"
#include "platform/cef/CefScheme.h"
#include "support/LoopbackHttpServer.h"
#include "support/MessageLoopPump.h"
#include "support/TempHome.h"

namespace {

using TestSupport::LoopbackHttpServer;

// Keeps the browser passed to OnAfterCreated, so the fixture can wait for it and reach its main
// frame.
class RequestingBrowser : public CefClient, public CefLifeSpanHandler {
public:
    CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
    void OnAfterCreated(CefRefPtr<CefBrowser> created) override { browser = created; }

    CefRefPtr<CefBrowser> browser;
    IMPLEMENT_REFCOUNTING(RequestingBrowser);
};

class CefRenderRequestTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        eventsPath = tempHome.root() + "/render-events.txt";
        // The events path is exported before the browser is created, so a render process started
        // for that browser inherits the variable.
        setenv("ORVANE_RENDER_EVENTS", eventsPath.c_str(), 1);
        CefStandIn::startThreads(CefStandIn::ProcessKind::Browser);
        CefStandIn::setRenderProcessProgram(REQUEST_RENDERER_EXE);
        CefBrowserHost::CreateBrowser(CefWindowInfo(), client, "about:blank", CefBrowserSettings(), nullptr);
        // Waits both for OnAfterCreated and for at least one render process id, because every test
        // needs the main frame and a live render process.
        ASSERT_TRUE(TestSupport::pumpUntil([this] { return client->browser && !CefStandIn::renderProcessIds().empty(); }));
    }
    void TearDown() override
    {
        // Render processes get five seconds to end before the threads stop. The variable is then
        // removed so it does not carry over into later tests.
        CefStandIn::endRenderProcesses(std::chrono::seconds(5));
        CefStandIn::stopThreads();
        unsetenv("ORVANE_RENDER_EVENTS");
    }

    // The render process's page makes the request; its client's callbacks, one per line.
    std::vector<std::string> eventsOfPageRequest(const std::string& kind, const std::string& url)
    {
        client->browser->GetMainFrame()->LoadString("<html></html>", "https://page.example/#" + kind + ":" + url);
        std::vector<std::string> events;
        // The wait ends as soon as the file opens, and the lines read at that moment are the
        // result. Each test then checks that the last line is the completion.
        const bool done = TestSupport::pumpUntil([&] {
            std::ifstream file(eventsPath);
            if (!file)
                return false;
            for (std::string line; std::getline(file, line);)
                events.push_back(line);
            return true;
        });
        // This failure does not stop the test. An empty vector comes back, and each test's
        // ASSERT_FALSE(events.empty()) ends it there.
        EXPECT_TRUE(done) << "the render process's request did not complete";
        return events;
    }

    static std::vector<std::string> startingWith(const std::vector<std::string>& events, const std::string& word)
    {
        std::vector<std::string> found;
        for (const std::string& event : events) {
            // rfind with position 0 is a prefix test. The added space keeps a word from matching a
            // longer word that starts the same way.
            if (event.rfind(word + " ", 0) == 0)
                found.push_back(event);
        }
        return found;
    }

    static std::size_t dataBytes(const std::vector<std::string>& events)
    {
        std::size_t total = 0;
        // Each line has the form "data N"; substr(5) skips "data " and stoul reads N. For example,
        // "data 16384" and "data 1024" add up to 17408.
        for (const std::string& event : startingWith(events, "data"))
            total += std::stoul(event.substr(5));
        return total;
    }

    std::string eventsPath;
    // CreateBrowser receives this client, and OnAfterCreated fills its browser field, which SetUp
    // waits for.
    CefRefPtr<RequestingBrowser> client = new RequestingBrowser();
};

TEST_F(CefRenderRequestTest, ADownloadReachesTheRenderProcessInOrderOnItsThread)
{
    LoopbackHttpServer server;
    LoopbackHttpServer::Response response;
    // 300 KiB are served in 16 KiB chunks, so the body can arrive over several data events whose
    // sizes must add up to 307200.
    response.body = std::string(300 * 1024, 'd');
    response.chunked = true;
    response.chunkSize = 16 * 1024;
    server.on("/body", response);

    const std::vector<std::string> events = eventsOfPageRequest("get", server.url("/body"));
    ASSERT_FALSE(events.empty());
    // The completion must be the last line and match this success text exactly. Any "off-thread"
    // line would mean a callback ran away from the client's thread.
    EXPECT_EQ(events.back(), "complete 1 0 200");
    EXPECT_TRUE(startingWith(events, "off-thread").empty());
    EXPECT_EQ(dataBytes(events), response.body.size());
    const std::vector<std::string> progress = startingWith(events, "progress");
    ASSERT_FALSE(progress.empty());
    // The last progress line, without its final field, must report the full 307200 bytes; the
    // final field is not checked.
    EXPECT_EQ(progress.back().substr(0, progress.back().rfind(' ')), "progress " + std::to_string(response.body.size()));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("x-page"), "render");
}

TEST_F(CefRenderRequestTest, AnUploadSendsItsBodyAndReportsItsProgress)
{
    LoopbackHttpServer server;
    server.on("/upload", LoopbackHttpServer::Response{});

    const std::vector<std::string> events = eventsOfPageRequest("post", server.url("/upload"));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "complete 1 0 200");
    const std::vector<std::string> upload = startingWith(events, "upload");
    ASSERT_FALSE(upload.empty());
    // The render process uploads 100 KiB of 'u', and the last upload line must report 102400 in
    // both fields.
    const std::string size = std::to_string(100 * 1024);
    EXPECT_EQ(upload.back(), "upload " + size + " " + size);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "POST");
    EXPECT_EQ(server.requests()[0].body, std::string(100 * 1024, 'u'));
}

TEST_F(CefRenderRequestTest, ACancelledRequestEndsCancelledWithoutItsBody)
{
    LoopbackHttpServer server;
    LoopbackHttpServer::Response slow;
    slow.body = std::string(64 * 1024, 's');
    slow.chunked = true;
    slow.chunkSize = 1024;
    // 64 pieces of 1 KiB with 100 ms between them take several seconds, which leaves time for the
    // cancel to land before all 65536 bytes arrive.
    slow.pieceDelay = std::chrono::milliseconds(100);
    server.on("/slow", slow);

    const std::vector<std::string> events = eventsOfPageRequest("cancel", server.url("/slow"));
    ASSERT_FALSE(events.empty());
    // Only the completion's leading fields are compared; rfind cuts off the last one.
    EXPECT_EQ(events.back().substr(0, events.back().rfind(' ')), "complete 3 -3");
    EXPECT_LT(dataBytes(events), slow.body.size());
}

// A scheme only the browser process serves: its handler answers a fixed body and the factory notes
// the page it was asked for.
class BrowserSideScheme : public CefSchemeHandlerFactory, public CefResourceHandler {
public:
    // Returns itself as the handler, so every request shares one body and one m_sent flag. m_lock
    // guards m_pages against pages() being read on the test thread.
    CefRefPtr<CefResourceHandler> Create(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, const CefString&,
                                         CefRefPtr<CefRequest>) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_pages.push_back(frame ? frame->GetURL().ToString() : "no frame");
        return this;
    }
    bool ProcessRequest(CefRefPtr<CefRequest>, CefRefPtr<CefCallback> callback) override
    {
        // Resetting the flag lets each new request read the whole body again.
        m_sent = false;
        callback->Continue();
        return true;
    }
    void GetResponseHeaders(CefRefPtr<CefResponse> response, std::int64_t& length, CefString&) override
    {
        response->SetStatus(200);
        length = static_cast<std::int64_t>(body.size());
    }
    bool ReadResponse(void* out, int size, int& read, CefRefPtr<CefCallback>) override
    {
        // The body goes out in a single read. The read is refused once the body has been sent,
        // which ends the response, and also when the buffer is smaller than the body.
        if (m_sent || size < static_cast<int>(body.size()))
            return false;
        std::memcpy(out, body.data(), body.size());
        read = static_cast<int>(body.size());
        m_sent = true;
        return true;
    }
    // Cookies are refused both ways.
    bool CanGetCookie(const CefCookie&) override { return false; }
    bool CanSetCookie(const CefCookie&) override { return false; }
    void Cancel() override { }

    std::vector<std::string> pages()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_pages;
    }

    const std::string body = "served by the browser process";

private:
    std::mutex m_lock;
    std::vector<std::string> m_pages;
    bool m_sent = false;
    IMPLEMENT_REFCOUNTING(BrowserSideScheme);
};

// The browser process's scheme handlers serve the render process's requests, and see the page of the
// requesting browser.
TEST_F(CefRenderRequestTest, ASchemeRegisteredInTheBrowserProcessServesTheRenderProcess)
{
    CefRefPtr<BrowserSideScheme> scheme = new BrowserSideScheme();
    ASSERT_TRUE(CefRegisterSchemeHandlerFactory("browseronly", "", scheme));

    const std::vector<std::string> events = eventsOfPageRequest("get", "browseronly://device/x");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "complete 1 0 200");
    EXPECT_EQ(dataBytes(events), scheme->body.size());
    // The frame URL noted by Create is the page loaded by eventsOfPageRequest, so the factory saw
    // the requesting browser's frame.
    EXPECT_EQ(scheme->pages(), std::vector<std::string>{"https://page.example/#get:browseronly://device/x"});
    // Removed so the factory does not serve any later test.
    CefClearSchemeHandlerFactories();
}

TEST_F(CefRenderRequestTest, AnUnknownSchemeFailsAsInTheBrowserProcess)
{
    const std::vector<std::string> events = eventsOfPageRequest("get", "nosuchscheme://x/y");
    ASSERT_FALSE(events.empty());
    // No factory is registered for this scheme, so the request ends with this failure line instead
    // of a success.
    EXPECT_EQ(events.back(), "complete 4 -302 0");
}

} // namespace
