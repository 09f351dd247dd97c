// The stand-in's model of a browser's life: creation, the load of the main frame through the request
// handler (refused, decided later, served by a resource handler, fetched over the network or from a
// file, or loaded at once), quota requests, the end of its render process, and its close.

#include "platform/cef/CefApp.h"
#include "platform/cef/CefClient.h"
#include "platform/cef/CefMessageLoop.h"
#include "platform/cef/CefTask.h"
#include "platform/cef/CefURLRequest.h"
#include "platform/win/WinWindow.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/LoopbackHttpServer.h"
#include "support/MessageLoopPump.h"
#include "support/TempHome.h"

namespace {

using namespace std::chrono_literals;

// Puts " | " between the parts and none before the first, so {"created", "loadEnd x 200"} gives
// "created | loadEnd x 200" and an empty vector gives an empty string; whole event sequences are
// compared as one string this way and the same string is printed when an expectation fails.
std::string joined(const std::vector<std::string>& parts)
{
    std::string text;
    for (const std::string& part : parts)
        text += (text.empty() ? "" : " | ") + part;
    return text;
}

// Serves a fixed page with the status it is given.
class FixedPageHandler : public CefResourceHandler {
public:
    // Status and body stay fixed for the handler's life; only the read offset and the recorded URL
    // and method change.
    FixedPageHandler(int status, std::string body)
        : m_status(status)
        , m_body(std::move(body))
    {
    }

    // Records the URL and method under the lock because the test reads them later on its own
    // thread through url() and method(); continuing at once lets the headers be asked for straight
    // away, and returning true claims the request for this handler.
    bool ProcessRequest(CefRefPtr<CefRequest> request, CefRefPtr<CefCallback> callback) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_url = request->GetURL().ToString();
        m_method = request->GetMethod().ToString();
        callback->Continue();
        return true;
    }
    // The body length is announced up front, and the MIME type is text/html whatever the status,
    // so a 404 or 503 still delivers the body and still ends in loadEnd.
    void GetResponseHeaders(CefRefPtr<CefResponse> response, std::int64_t& responseLength, CefString&) override
    {
        response->SetStatus(m_status);
        response->SetMimeType("text/html");
        responseLength = static_cast<std::int64_t>(m_body.size());
    }
    // Copies the body in chunks of at most bytesToRead from m_offset: a 17-byte body read with
    // bytesToRead 10 gives 10 bytes, then 7, then false with bytesRead 0 to mark the end. m_offset
    // is never reset, so each instance serves its body once.
    bool ReadResponse(void* dataOut, int bytesToRead, int& bytesRead, CefRefPtr<CefCallback>) override
    {
        bytesRead = 0;
        if (m_offset >= m_body.size())
            return false;
        const std::size_t count = std::min(static_cast<std::size_t>(bytesToRead), m_body.size() - m_offset);
        std::memcpy(dataOut, m_body.data() + m_offset, count);
        m_offset += count;
        bytesRead = static_cast<int>(count);
        return true;
    }
    // Cookies are allowed both ways, and Cancel has nothing to stop because the body is already in
    // memory.
    bool CanGetCookie(const CefCookie&) override { return true; }
    bool CanSetCookie(const CefCookie&) override { return true; }
    void Cancel() override { }

    std::string url()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_url;
    }
    std::string method()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_method;
    }

private:
    // m_lock guards m_url and m_method only; m_offset is used by ReadResponse alone and is not
    // locked.
    const int m_status;
    const std::string m_body;
    std::size_t m_offset = 0;
    std::mutex m_lock;
    std::string m_url;
    std::string m_method;
    IMPLEMENT_REFCOUNTING(FixedPageHandler);
};

// Records every callback of the browser with the thread it came on; its request handler answers as
// the test sets it up.
class CefPageLoadRecordingClient : public CefClient, public CefLifeSpanHandler, public CefLoadHandler, public CefRequestHandler {
public:
    // The event text plus whether record() ran on the UI thread and whether it ran on the IO
    // thread, so expectOnUiThreadExceptRequestHandler can check that each event has exactly one of
    // them.
    struct Event {
        std::string what;
        bool onUi;
        bool onIo;
    };

    // The client serves as its own handlers; the request handler is given only while
    // hasRequestHandler holds, so clearing it before creation makes loads skip beforeResourceLoad
    // and getResourceHandler, and quota requests get refused.
    CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
    CefRefPtr<CefLoadHandler> GetLoadHandler() override { return this; }
    CefRefPtr<CefRequestHandler> GetRequestHandler() override { return hasRequestHandler ? this : nullptr; }

    // The browser is stored before "created" is recorded, so a test that wakes on "created"
    // already finds browser() set. The inner scope releases m_lock before record() takes it again,
    // because std::mutex is not recursive and holding it would deadlock.
    void OnAfterCreated(CefRefPtr<CefBrowser> browser) override
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_browser = browser;
        }
        record("created");
    }
    // Returning takesClose decides the close: the close cases expect "beforeClose" after "doClose"
    // only when it returns false.
    bool DoClose(CefRefPtr<CefBrowser>) override
    {
        record("doClose");
        return takesClose;
    }
    void OnBeforeClose(CefRefPtr<CefBrowser>) override
    {
        record("beforeClose");
    }

    // Each load start records the frame's URL and whether the frame is the main one, e.g.
    // "loadStart about:blank main".
    void OnLoadStart(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, TransitionType) override
    {
        record("loadStart " + frame->GetURL().ToString() + (frame->IsMain() ? " main" : " sub"));
    }
    void OnLoadEnd(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, int status) override
    {
        record("loadEnd " + frame->GetURL().ToString() + " " + std::to_string(status));
    }
    // The error code is cast to int and followed by its text, giving events such as "loadError
    // <url> -3 net::ERR_ABORTED".
    void OnLoadError(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, ErrorCode error, const CefString& errorText,
                     const CefString& failedUrl) override
    {
        record("loadError " + failedUrl.ToString() + " " + std::to_string(static_cast<int>(error)) + " "
               + errorText.ToString());
    }

    // For RV_CONTINUE_ASYNC the callback is stored in m_held before the event is recorded, so a
    // test waking on "beforeResourceLoad" can already take it. The configured decision is returned
    // as is; RV_CANCEL ends the load in loadError. " main" is added only when a frame is given and
    // it is the main frame.
    ReturnValue OnBeforeResourceLoad(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, CefRefPtr<CefRequest> request,
                                     CefRefPtr<CefRequestCallback> callback) override
    {
        if (decision == RV_CONTINUE_ASYNC) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_held = callback;
        }
        record("beforeResourceLoad " + request->GetURL().ToString() + " " + request->GetMethod().ToString()
               + (frame && frame->IsMain() ? " main" : ""));
        return decision;
    }
    // Returns the configured handler, null by default; with null the page is still fetched from
    // the network or from a file, as the HTTPS and file cases expect.
    CefRefPtr<CefResourceHandler> GetResourceHandler(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                                     CefRefPtr<CefRequest> request) override
    {
        record("getResourceHandler " + request->GetURL().ToString());
        return resourceHandler;
    }
    // Three modes. With answersQuota false it returns false and the request is refused. With
    // answersQuota set and holdsQuota clear it answers at once, granting sizes up to 100: 100 is
    // granted, 101 is refused. With both set the callback is kept in m_held, stored before
    // recording so it is there once "quota" is seen. The members are read on each call, so
    // changing them later takes effect on the next request.
    bool OnQuotaRequest(CefRefPtr<CefBrowser> browser, const CefString& originUrl, std::int64_t newSize,
                        CefRefPtr<CefRequestCallback> callback) override
    {
        if (answersQuota && holdsQuota) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_held = callback;
        }
        record("quota " + originUrl.ToString() + " " + std::to_string(newSize)
               + (browser.get() == this->browser().get() ? "" : " (other browser)"));
        if (!answersQuota)
            return false;
        if (!holdsQuota)
            callback->Continue(newSize <= 100);
        return true;
    }
    // The termination status is recorded as an int, marked when the browser is not the one this
    // client created.
    void OnRenderProcessTerminated(CefRefPtr<CefBrowser> browser, TerminationStatus status) override
    {
        record("terminated " + std::to_string(static_cast<int>(status))
               + (browser.get() == this->browser().get() ? "" : " (other browser)"));
    }

    // Returns a copy, so callers can walk it without holding the lock while callbacks keep
    // appending.
    std::vector<Event> events()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_events;
    }
    std::vector<std::string> names()
    {
        std::vector<std::string> result;
        for (const Event& event : events())
            result.push_back(event.what);
        return result;
    }
    // Matches by prefix, so "load" matches "loadStart", "loadEnd" and "loadError"; open(url,
    // "load") therefore returns after the first of these, which is loadStart.
    bool saw(const std::string& prefix)
    {
        for (const Event& event : events()) {
            if (event.what.rfind(prefix, 0) == 0)
                return true;
        }
        return false;
    }
    CefRefPtr<CefBrowser> browser()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_browser;
    }
    // Hands the held callback over and clears it, so each held callback is taken once; the result
    // is null when none is held.
    CefRefPtr<CefRequestCallback> takeHeld()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        CefRefPtr<CefRequestCallback> held = m_held;
        m_held = nullptr;
        return held;
    }
    // Only the events are cleared; the browser and any held callback stay.
    void clear()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.clear();
    }

    // Set before the browser exists.
    bool hasRequestHandler = true;
    // RV_CONTINUE lets each load go on without waiting for an answer.
    cef_return_value_t decision = RV_CONTINUE;
    CefRefPtr<CefResourceHandler> resourceHandler;
    bool takesClose = false;
    bool answersQuota = true;
    bool holdsQuota = false;

private:
    // The thread flags are read on the thread the callback arrived on, at the moment it is
    // recorded.
    void record(const std::string& what)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.push_back({what, CefCurrentlyOn(TID_UI), CefCurrentlyOn(TID_IO)});
    }

    // m_lock guards m_events, m_browser and m_held.
    std::mutex m_lock;
    std::vector<Event> m_events;
    CefRefPtr<CefBrowser> m_browser;
    CefRefPtr<CefRequestCallback> m_held;
    IMPLEMENT_REFCOUNTING(CefPageLoadRecordingClient);
};

// Each test starts from a freshly initialized framework and shuts it down afterwards; TearDown
// checks isInitialized because a failed CefInitialize in SetUp leaves nothing to shut down.
class CefPageLoadTest : public TestSupport::TempHomeTest {
protected:
    // Resets the render process program so one set by an earlier test does not carry over. argv is
    // static so its storage outlives this call.
    void SetUp() override
    {
        CefStandIn::setRenderProcessProgram("");
        static std::string program = "/opt/orvane/orvane-music";
        static char* argv[] = {program.data(), nullptr};
        ASSERT_TRUE(CefInitialize(CefMainArgs(1, argv), CefSettings(), nullptr, nullptr));
    }
    // The trusted certificate is reset after every test, so a later HTTPS test trusts a server
    // only if it sets the certificate itself.
    void TearDown() override
    {
        if (CefStandIn::isInitialized())
            CefShutdown();
        CefStandIn::setTrustedCertificate(std::string());
    }

    // Creates the browser on the URL and runs the UI thread until the client has seen the event.
    CefRefPtr<CefBrowser> open(const std::string& url, const std::string& until, CefWindowInfo info = CefWindowInfo())
    {
        // Waits up to 20 seconds for the named event and prints every event name on failure, then
        // pumps 50 ms more so events that follow it, such as loadEnd after loadStart, are recorded
        // before the test reads them. The returned browser is null if creation never reported.
        EXPECT_TRUE(CefBrowserHost::CreateBrowser(info, client, url, CefBrowserSettings(), nullptr));
        EXPECT_TRUE(TestSupport::pumpUntil([&] { return client->saw(until); }, 20000ms)) << joined(client->names());
        TestSupport::pumpFor(50ms);
        return client->browser();
    }

    // Events from the request handler (beforeResourceLoad, getResourceHandler, quota) must arrive
    // on the IO thread and not the UI thread; every other event must arrive on the UI thread and
    // not the IO thread. Each event is checked by its prefix.
    void expectOnUiThreadExceptRequestHandler()
    {
        for (const CefPageLoadRecordingClient::Event& event : client->events()) {
            SCOPED_TRACE(event.what);
            const bool onIo = event.what.rfind("beforeResourceLoad", 0) == 0
                || event.what.rfind("getResourceHandler", 0) == 0 || event.what.rfind("quota", 0) == 0;
            EXPECT_EQ(event.onIo, onIo);
            EXPECT_EQ(event.onUi, !onIo);
        }
    }

    // A stand-in render child that runs the shell script body with the framework's arguments.
    std::string renderChild(const std::string& body)
    {
        // The counter gives each call a fresh name within a test, render-child-1.sh,
        // render-child-2.sh and so on. The stream is closed before chmod so the script is
        // complete, and mode 0755 lets it be executed.
        const std::string path = tempHome.tempDir() + "/render-child-" + std::to_string(++m_children) + ".sh";
        std::ofstream script(path);
        script << "#!/bin/sh\n" << body << "\n";
        script.close();
        ::chmod(path.c_str(), 0755);
        return path;
    }

    // Tests that load several pages replace this client for each one, so every sequence starts at
    // "created" and events do not mix.
    CefRefPtr<CefPageLoadRecordingClient> client = new CefPageLoadRecordingClient();

private:
    int m_children = 0;
};

// ---- Creation and the documents that load at once

struct ImmediateCase {
    // name names the test instance and expectedEnd is the event that must close the sequence.
    const char* name;
    std::string url;
    std::string expectedEnd;
};

// Lets gtest print a parameter by its name alone.
void PrintTo(const ImmediateCase& value, std::ostream* out)
{
    *out << value.name;
}

class CefPageLoadImmediateTest : public CefPageLoadTest, public ::testing::WithParamInterface<ImmediateCase> { };

// These URLs load without calling the request handler, although one is installed by default: the
// expected sequence has no beforeResourceLoad.
TEST_P(CefPageLoadImmediateTest, CreationThenTheMainFrameLoadWithoutTheRequestHandler)
{
    const ImmediateCase& load = GetParam();
    CefRefPtr<CefBrowser> browser = open(load.url, "load");

    ASSERT_TRUE(browser);
    EXPECT_EQ(joined(client->names()), joined({"created", "loadStart " + load.url + " main", load.expectedEnd}));
    expectOnUiThreadExceptRequestHandler();
    // The main frame keeps the requested URL even when the load fails, as in the dataWithoutComma
    // case.
    EXPECT_EQ(browser->GetMainFrame()->GetURL().ToString(), load.url);
    EXPECT_TRUE(browser->GetHost());
}

// A data URL without a comma ends in loadError instead of loadEnd; each case's name becomes the
// test instance's suffix.
INSTANTIATE_TEST_SUITE_P(
    Documents, CefPageLoadImmediateTest,
    ::testing::Values(ImmediateCase{"aboutBlank", "about:blank", "loadEnd about:blank 200"},
                      ImmediateCase{"dataText", "data:text/html,<p>hello</p>", "loadEnd data:text/html,<p>hello</p> 200"},
                      ImmediateCase{"dataBase64", "data:text/html;charset=utf-16;base64,PABwAD4A",
                                    "loadEnd data:text/html;charset=utf-16;base64,PABwAD4A 200"},
                      ImmediateCase{"dataWithoutComma", "data:text/html", "loadError data:text/html -300 net::ERR_INVALID_URL"}),
    [](const ::testing::TestParamInfo<ImmediateCase>& info) { return std::string(info.param.name); });

TEST_F(CefPageLoadTest, LoadStringShowsTheTextUnderItsUrlAtOnce)
{
    // The first load's events are cleared so only those from LoadString are compared.
    CefRefPtr<CefBrowser> browser = open("about:blank", "loadEnd");
    client->clear();
    const std::string url = "https://music.orvane-store.com.example/kelvra/webapp/index.html?sadCloud=true";

    browser->GetMainFrame()->LoadString("<html><body>sad</body></html>", url);
    // Nothing may be recorded during the call itself; the load has to be posted and run when the
    // UI thread is pumped.
    EXPECT_TRUE(client->events().empty()) << "loaded inside the call instead of on the UI thread";
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return client->saw("loadEnd"); }));
    TestSupport::pumpFor(50ms);

    // LoadString loads under the given URL without asking the request handler, so there is no
    // beforeResourceLoad.
    EXPECT_EQ(joined(client->names()), joined({"loadStart " + url + " main", "loadEnd " + url + " 200"}));
    EXPECT_EQ(browser->GetMainFrame()->GetURL().ToString(), url);
}

// ---- Through the request handler

TEST_F(CefPageLoadTest, ARefusedLoadFailsAsAborted)
{
    // Refusing in beforeResourceLoad must still produce loadStart first, then the error.
    client->decision = RV_CANCEL;
    const std::string url = "https://music.orvane-store.com.example/kelvra/webapp/index.html";

    open(url, "loadError");

    EXPECT_EQ(joined(client->names()), joined({"created", "loadStart " + url + " main",
                                               "beforeResourceLoad " + url + " GET main",
                                               "loadError " + url + " -3 net::ERR_ABORTED"}));
    expectOnUiThreadExceptRequestHandler();
}

struct LaterCase {
    const char* name;
    bool allow;
    std::string expectedLast;
};

void PrintTo(const LaterCase& value, std::ostream* out)
{
    *out << value.name;
}

class CefPageLoadLaterDecisionTest : public CefPageLoadTest, public ::testing::WithParamInterface<LaterCase> { };

// The held callback is answered twice with opposite values; only the first answer may count, so
// exactly one event starting with "load" other than loadStart (one loadEnd or one loadError) may
// appear, and getResourceHandler is asked only when the first answer allowed the load.
TEST_P(CefPageLoadLaterDecisionTest, TheLoadWaitsForTheAnswerAndTakesTheFirstOnly)
{
    const LaterCase& test = GetParam();
    client->decision = RV_CONTINUE_ASYNC;
    client->resourceHandler = new FixedPageHandler(200, "<html></html>");
    const std::string url = "https://music.orvane-store.com.example/later";

    // beforeResourceLoad is recorded after the callback is stored, so takeHeld finds it; the 200
    // ms pump without an answer shows the load waits and neither ends nor fails.
    open(url, "beforeResourceLoad");
    TestSupport::pumpFor(200ms);
    EXPECT_FALSE(client->saw("loadEnd") || client->saw("loadError")) << joined(client->names());
    CefRefPtr<CefRequestCallback> callback = client->takeHeld();
    ASSERT_TRUE(callback);

    callback->Continue(test.allow);
    callback->Continue(!test.allow);
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return client->saw("loadEnd") || client->saw("loadError"); }));
    TestSupport::pumpFor(200ms);

    const std::vector<std::string> names = client->names();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), test.expectedLast);
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& name) { return name.rfind("load", 0) == 0 && name.find("loadStart") != 0; }),
              1)
        << joined(names);
    EXPECT_EQ(client->saw("getResourceHandler"), test.allow);
    expectOnUiThreadExceptRequestHandler();
}

INSTANTIATE_TEST_SUITE_P(Answers, CefPageLoadLaterDecisionTest,
                         ::testing::Values(LaterCase{"allowed", true, "loadEnd https://music.orvane-store.com.example/later 200"},
                                           LaterCase{"refused", false,
                                                     "loadError https://music.orvane-store.com.example/later -3 net::ERR_ABORTED"}),
                         [](const ::testing::TestParamInfo<LaterCase>& info) { return std::string(info.param.name); });

// Each status gets a fresh client and browser. The status reaches loadEnd unchanged, so even 404
// and 503 end in loadEnd rather than loadError, and the handler sees the URL and the GET method.
TEST_F(CefPageLoadTest, TheRequestHandlersResourceHandlerServesThePageWithItsStatus)
{
    for (const int status : {200, 404, 503}) {
        SCOPED_TRACE(status);
        client = new CefPageLoadRecordingClient();
        CefRefPtr<FixedPageHandler> page = new FixedPageHandler(status, "<html>page</html>");
        client->resourceHandler = page;
        const std::string url = "orvane-app://local/page" + std::to_string(status) + ".html";

        open(url, "loadEnd");

        EXPECT_EQ(joined(client->names()),
                  joined({"created", "loadStart " + url + " main", "beforeResourceLoad " + url + " GET main",
                          "getResourceHandler " + url, "loadEnd " + url + " " + std::to_string(status)}));
        EXPECT_EQ(page->url(), url);
        EXPECT_EQ(page->method(), "GET");
        expectOnUiThreadExceptRequestHandler();
    }
}

TEST_F(CefPageLoadTest, AnHttpsPageEndsWithTheServersStatus)
{
    // The server's certificate is trusted here, so the load can get through; the second path has
    // no registered response and is expected to come back as 404.
    TestSupport::LoopbackHttpServer server(TestSupport::LoopbackHttpServer::Scheme::Https, tempHome.tempDir());
    TestSupport::LoopbackHttpServer::Response page;
    page.body = "<html>web app</html>";
    server.on("/kelvra/webapp/index.html", page);
    CefStandIn::setTrustedCertificate(server.certificateFile());

    const std::pair<std::string, int> loads[] = {{"/kelvra/webapp/index.html", 200}, {"/missing.html", 404}};
    for (const auto& [path, status] : loads) {
        SCOPED_TRACE(path);
        client = new CefPageLoadRecordingClient();
        const std::string url = server.url(path);

        open(url, "load", CefWindowInfo());
        ASSERT_TRUE(TestSupport::pumpUntil([&] { return client->saw("loadEnd") || client->saw("loadError"); }));

        const std::vector<std::string> names = client->names();
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names.back(), "loadEnd " + url + " " + std::to_string(status)) << joined(names);
        // The request handler is still asked for a resource handler; it returns null, so the page
        // is fetched from the server.
        EXPECT_TRUE(client->saw("getResourceHandler " + url));
    }
    const std::vector<TestSupport::LoopbackHttpServer::Request> requests = server.requests();
    // Exactly two requests show that each load reached the server once.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/kelvra/webapp/index.html");
    EXPECT_EQ(requests[1].path, "/missing.html");
}

// No certificate is trusted, so the load must fail; only the loadError prefix with the URL is
// checked, not the error code.
TEST_F(CefPageLoadTest, AnUntrustedHttpsServerFailsTheLoad)
{
    TestSupport::LoopbackHttpServer server(TestSupport::LoopbackHttpServer::Scheme::Https, tempHome.tempDir());
    server.on("/index.html", TestSupport::LoopbackHttpServer::Response());
    const std::string url = server.url("/index.html");

    open(url, "beforeResourceLoad");
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return client->saw("loadEnd") || client->saw("loadError"); }));

    EXPECT_TRUE(client->saw("loadError " + url + " ")) << joined(client->names());
    EXPECT_FALSE(client->saw("loadEnd")) << joined(client->names());
}

TEST_F(CefPageLoadTest, FilePagesEndWithStatusZeroOrFailWhenMissing)
{
    const std::string path = tempHome.tempDir() + "/index.html";
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before the load starts.
    std::ofstream(path) << "<html>local</html>";
    // A file page ends with status 0, not 200; a missing file ends in loadError with the expected
    // code and text.
    const std::pair<std::string, std::string> loads[] = {
        {"file://" + path, "loadEnd file://" + path + " 0"},
        {"file://" + path + ".missing", "loadError file://" + path + ".missing -6 net::ERR_FILE_NOT_FOUND"},
    };
    for (const auto& [url, expected] : loads) {
        SCOPED_TRACE(url);
        client = new CefPageLoadRecordingClient();
        open(url, "load");
        ASSERT_TRUE(TestSupport::pumpUntil([&] { return client->saw("loadEnd") || client->saw("loadError"); }));
        EXPECT_EQ(client->names().back(), expected) << joined(client->names());
        EXPECT_TRUE(client->saw("beforeResourceLoad " + url));
    }
}

// With no request handler there is no beforeResourceLoad, and the file load ends as usual.
TEST_F(CefPageLoadTest, WithoutARequestHandlerTheLoadGoesAhead)
{
    client->hasRequestHandler = false;
    const std::string path = tempHome.tempDir() + "/index.html";
    std::ofstream(path) << "<html>local</html>";

    open("file://" + path, "loadEnd");

    EXPECT_EQ(joined(client->names()),
              joined({"created", "loadStart file://" + path + " main", "loadEnd file://" + path + " 0"}));
}

// ---- Quota

TEST_F(CefPageLoadTest, QuotaRequestsReachTheRequestHandlerOnTheIoThread)
{
    CefRefPtr<CefBrowser> browser = open("about:blank", "loadEnd");
    client->clear();
    // Each callback holds the answers through a shared_ptr copy, so the shared state lives as long
    // as any callback that may still write to it.
    struct Answer {
        std::mutex lock;
        std::vector<std::pair<bool, bool>> results; // granted, on the IO thread
    };
    auto answers = std::make_shared<Answer>();
    const auto ask = [&](std::int64_t size) {
        CefStandIn::requestQuota(browser, "https://music.orvane-store.com.example", size, [answers](bool granted) {
            std::lock_guard<std::mutex> guard(answers->lock);
            answers->results.emplace_back(granted, CefCurrentlyOn(TID_IO));
        });
    };
    const auto answered = [answers](std::size_t count) {
        return TestSupport::pumpUntil([answers, count] {
            std::lock_guard<std::mutex> guard(answers->lock);
            return answers->results.size() >= count;
        });
    };

    // 100 is granted and 101 refused by the size rule; after answersQuota is cleared even a size
    // of 1 is refused. Every answer must arrive on the IO thread, the second value of each pair.
    ask(100);
    ASSERT_TRUE(answered(1));
    ask(101);
    ASSERT_TRUE(answered(2));
    client->answersQuota = false;
    ask(1);
    ASSERT_TRUE(answered(3));

    // The lock is held while the results are compared, against any late writer.
    std::lock_guard<std::mutex> guard(answers->lock);
    EXPECT_EQ(answers->results, (std::vector<std::pair<bool, bool>>{{true, true}, {false, true}, {false, true}}));
    EXPECT_EQ(joined(client->names()),
              joined({"quota https://music.orvane-store.com.example 100", "quota https://music.orvane-store.com.example 101",
                      "quota https://music.orvane-store.com.example 1"}));
    expectOnUiThreadExceptRequestHandler();
}

// The quota callback is held and the request stays unanswered for 100 ms. After Continue(true) the
// result must already be counted without further pumping, and the following Cancel must not add a
// second one.
TEST_F(CefPageLoadTest, AQuotaAnswerMayComeLaterAndCountsOnce)
{
    client->holdsQuota = true;
    CefRefPtr<CefBrowser> browser = open("about:blank", "loadEnd");
    std::atomic<int> results{0};
    std::atomic<bool> granted{false};
    CefStandIn::requestQuota(browser, "https://music.orvane-store.com.example", 5, [&](bool answer) {
        granted = answer;
        ++results;
    });
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return client->saw("quota"); }));
    TestSupport::pumpFor(100ms);
    EXPECT_EQ(results.load(), 0);

    CefRefPtr<CefRequestCallback> callback = client->takeHeld();
    ASSERT_TRUE(callback);
    callback->Continue(true);
    callback->Cancel();

    EXPECT_EQ(results.load(), 1);
    EXPECT_TRUE(granted.load());
}

// granted starts as true, so only a real refusal makes it false.
TEST_F(CefPageLoadTest, WithoutARequestHandlerQuotaIsRefused)
{
    client->hasRequestHandler = false;
    CefRefPtr<CefBrowser> browser = open("about:blank", "loadEnd");
    std::atomic<int> results{0};
    std::atomic<bool> granted{true};
    CefStandIn::requestQuota(browser, "https://music.orvane-store.com.example", 1, [&](bool answer) {
        granted = answer;
        ++results;
    });
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return results.load() == 1; }));
    EXPECT_FALSE(granted.load());
}

// ---- The end of the render process

bool processEnded(int pid)
{
    // A missing stat file means the process is gone and already collected, so it counts as ended.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat)
        return true;
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state field follows the command name's last ')' and a space; rfind is used because the
    // name itself may contain ')' or spaces. In "1234 (sh) Z ..." close is 8 and text[10] is 'Z'.
    // Only 'Z' and 'X' count as ended; a stat without ')' or too short counts as not ended.
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && (text[close + 2] == 'Z' || text[close + 2] == 'X');
}

// In the instances, SIGKILL and SIGTERM are both expected to report TS_PROCESS_WAS_KILLED, SIGUSR1
// TS_PROCESS_CRASHED, exit 3 TS_ABNORMAL_TERMINATION, and exit 0 no report at all.
struct EndCase {
    const char* name;
    std::string script;
    int signal; // 0: the child ends by itself
    std::optional<int> reported;
};

void PrintTo(const EndCase& value, std::ostream* out)
{
    *out << value.name;
}

class CefPageLoadRenderEndTest : public CefPageLoadTest, public ::testing::WithParamInterface<EndCase> { };

// The script touches a marker before its own body, so a signal is sent only after the child has
// surely started. The test then waits until no render process is listed, and pumps 300 ms more so
// a duplicate report would show. Exactly one "terminated" event, or none for a normal exit, must
// be seen, every process must be ended, and the browser must remain.
TEST_P(CefPageLoadRenderEndTest, AnAbnormalEndIsReportedOnceOnTheUiThread)
{
    const EndCase& end = GetParam();
    const std::string ran = tempHome.tempDir() + "/child-ran";
    // The marker path is put in single quotes so the shell reads it as one argument.
    CefStandIn::setRenderProcessProgram(renderChild("touch '" + ran + "'\n" + end.script));
    CefRefPtr<CefBrowser> browser = open("about:blank", "loadEnd");
    ASSERT_TRUE(browser);
    const std::vector<int> pids = CefStandIn::renderProcessIds();

    if (end.signal) {
        ASSERT_EQ(pids.size(), 1u);
        ASSERT_TRUE(TestSupport::pumpUntil([&] { return ::access(ran.c_str(), F_OK) == 0; }));
        ASSERT_EQ(::kill(pids[0], end.signal), 0);
    }
    ASSERT_TRUE(TestSupport::pumpUntil([] { return CefStandIn::renderProcessIds().empty(); }))
        << "the ended child was not collected";
    TestSupport::pumpFor(300ms);

    EXPECT_EQ(::access(ran.c_str(), F_OK), 0) << "the child never ran";
    std::vector<std::string> reports;
    for (const std::string& name : client->names()) {
        if (name.rfind("terminated", 0) == 0)
            reports.push_back(name);
    }
    EXPECT_EQ(joined(reports), end.reported ? "terminated " + std::to_string(*end.reported) : std::string());
    expectOnUiThreadExceptRequestHandler();
    for (const int pid : pids)
        EXPECT_TRUE(processEnded(pid));
    EXPECT_TRUE(browser->GetHost()) << "the browser stays open";
}

// The children read their input until it closes, as the render process does, or end at once.
INSTANTIATE_TEST_SUITE_P(
    Ends, CefPageLoadRenderEndTest,
    ::testing::Values(EndCase{"killed", "exec cat >/dev/null", SIGKILL, TS_PROCESS_WAS_KILLED},
                      EndCase{"terminated", "exec cat >/dev/null", SIGTERM, TS_PROCESS_WAS_KILLED},
                      EndCase{"otherSignal", "exec cat >/dev/null", SIGUSR1, TS_PROCESS_CRASHED},
                      EndCase{"errorExit", "exit 3", 0, TS_ABNORMAL_TERMINATION},
                      EndCase{"normalExit", "exit 0", 0, std::nullopt}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// ---- Closing

// A top-level window for the browser's window to live in.
HWND makeParentWindow()
{
    // A 1000 by 700 top-level window with the default window procedure, needed only as the parent
    // of the browser's window.
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &DefWindowProcW;
    windowClass.lpszClassName = u"PageLoadTestParent";
    RegisterClassExW(&windowClass);
    return CreateWindowExW(0, u"PageLoadTestParent", u"parent", WS_OVERLAPPEDWINDOW, 0, 0, 1000, 700, nullptr, nullptr,
                           nullptr, nullptr);
}

// Gives a child style and a 984 by 661 area inside the parent; the tests compare the created
// window against these values.
CefWindowInfo childInfo(HWND parent)
{
    CefWindowInfo info;
    info.style = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_TABSTOP;
    info.parent_window = parent;
    info.x = 0;
    info.y = 0;
    info.width = 984;
    info.height = 661;
    return info;
}

TEST_F(CefPageLoadTest, TheBrowsersWindowIsMadeInsideTheParentWithTheGivenStyleAndBounds)
{
    const HWND parent = makeParentWindow();
    ASSERT_TRUE(parent);
    const CefWindowInfo info = childInfo(parent);

    CefRefPtr<CefBrowser> browser = open("about:blank", "loadEnd", info);

    const HWND window = browser->GetHost()->GetWindowHandle();
    ASSERT_TRUE(window);
    WinStandIn::WindowState state;
    ASSERT_TRUE(WinStandIn::windowState(window, state));
    EXPECT_EQ(state.parent, parent);
    // Only the requested style bits must be set; the window may carry extra ones.
    EXPECT_EQ(state.style & info.style, info.style);
    // This local RECT hides the fixture's client member, so from here on "client" means the
    // rectangle.
    RECT client{};
    ASSERT_TRUE(GetClientRect(window, &client));
    EXPECT_EQ(client.right - client.left, info.width);
    EXPECT_EQ(client.bottom - client.top, info.height);
}

// A default CefWindowInfo has no parent, and then the host gives no window handle.
TEST_F(CefPageLoadTest, WithoutAParentTheBrowserHasNoWindow)
{
    CefRefPtr<CefBrowser> browser = open("about:blank", "loadEnd");
    EXPECT_FALSE(browser->GetHost()->GetWindowHandle());
}

struct CloseCase {
    const char* name;
    bool force;
    bool handlerTakesClose;
    std::vector<std::string> expected;
    bool closes;
};

void PrintTo(const CloseCase& value, std::ostream* out)
{
    *out << value.name;
}

class CefPageLoadCloseTest : public CefPageLoadTest, public ::testing::WithParamInterface<CloseCase> { };

// The render child reads its input until it closes. Nothing may be recorded during CloseBrowser
// itself. After the pump, the recorded events, window, host and open-browser count must match the
// case; the child must end only when the browser closes, and its end must never be reported as a
// termination.
TEST_P(CefPageLoadCloseTest, CloseAsksDoCloseThenDestroysTheWindowAndEndsTheChild)
{
    const CloseCase& close = GetParam();
    CefStandIn::setRenderProcessProgram(renderChild("exec cat >/dev/null"));
    client->takesClose = close.handlerTakesClose;
    const HWND parent = makeParentWindow();
    CefRefPtr<CefBrowser> browser = open("about:blank", "loadEnd", childInfo(parent));
    ASSERT_TRUE(browser);
    CefRefPtr<CefBrowserHost> host = browser->GetHost();
    const HWND window = host->GetWindowHandle();
    ASSERT_TRUE(IsWindow(window));
    // The child's pid is taken while the browser is open, to check afterwards whether the close
    // ended it.
    const std::vector<int> pids = CefStandIn::renderProcessIds();
    ASSERT_EQ(pids.size(), 1u);
    client->clear();

    host->CloseBrowser(close.force);
    EXPECT_TRUE(client->events().empty()) << "closed inside the call instead of on the UI thread";
    TestSupport::pumpFor(300ms);

    EXPECT_EQ(joined(client->names()), joined(close.expected));
    expectOnUiThreadExceptRequestHandler();
    EXPECT_EQ(IsWindow(window) == TRUE, !close.closes);
    EXPECT_EQ(browser->GetHost() != nullptr, !close.closes);
    EXPECT_EQ(CefStandIn::openBrowserCount(), close.closes ? 0 : 1);
    EXPECT_TRUE(IsWindow(parent));
    if (close.closes) {
        EXPECT_TRUE(TestSupport::pumpUntil([&] { return processEnded(pids[0]); }, 5000ms))
            << "the render child was not told to end";
    } else {
        EXPECT_FALSE(processEnded(pids[0]));
    }
    TestSupport::pumpFor(200ms);
    EXPECT_FALSE(client->saw("terminated")) << "the end of a closed browser's child is no crash";
}

// A normal close asks DoClose and then closes; when the handler takes the close, only DoClose is
// seen and everything stays open; a forced close skips DoClose even though the handler would take
// it.
INSTANTIATE_TEST_SUITE_P(Closes, CefPageLoadCloseTest,
                         ::testing::Values(CloseCase{"normal", false, false, {"doClose", "beforeClose"}, true},
                                           CloseCase{"takenOverByTheHandler", false, true, {"doClose"}, false},
                                           CloseCase{"forced", true, true, {"beforeClose"}, true}),
                         [](const ::testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

} // namespace
