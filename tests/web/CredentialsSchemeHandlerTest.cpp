// The browser's "credentials" handler: a request with both credential headers saves the device's
// credentials, any other clears them, and only the program's own requests and its trusted top-level
// pages may do either. Also the whole way from the page's device-authentication object on the render
// thread to the secure stores.
//
// The framework runs in single-process mode (browser threads and render thread 7 in this process);
// the stores live under the test's temporary home.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "native/Util/Logging.h"
#include "platform/cef/CefBrowser.h"
#include "platform/cef/CefMessageLoop.h"
#include "platform/cef/CefRequest.h"
#include "platform/cef/CefScheme.h"
#include "platform/cef/CefTask.h"
#include "platform/cef/CefURLRequest.h"
#include "storage/DeviceAuth.h"
#include "storage/DeviceCredentials.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"
#include "web/CredentialsSchemeHandler.h"
#include "web/CustomSchemeHandlerFactory.h"

namespace {

using TestSupport::asFieldValue;

// The program's scheme factory, registered as the browser process does at start.
bool registerCustomSchemes()
{
    CefRefPtr<Kelvra::CustomSchemeHandlerFactory> factory = new Kelvra::CustomSchemeHandlerFactory();
    factory->registerWithCef();
    return CefStandIn::schemeHandlerFactoryFor("credentials://device/").get() == factory.get();
}

using Kelvra::DeviceCredentials;
using Kelvra::Api::DeviceAuth;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto deadline = 10s;

const std::string pemBegin = "-----BEGIN RSA PRIVATE KEY-----\n";
const std::string pemEnd = "-----END RSA PRIVATE KEY-----\n";
const std::string missingHeaderText
    = "Received credentials request that is missing a credential header.  Clearing credentials.";
const std::string trustedWebApp = "https://www.orvane-store.com.example/kelvra/webapp";

std::string pemOf(const std::vector<std::string>& lines)
{
    std::string text = pemBegin;
    for (const std::string& line : lines)
        text += line + "\n";
    return text + pemEnd;
}

// Runs the work on the thread and returns once it has run.
bool onThread(CefThreadId thread, std::function<void()> work)
{
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };
    auto state = std::make_shared<State>();
    auto shared = std::make_shared<std::function<void()>>(std::move(work));
    const bool posted = CefPostTask(thread, CefCreateClosureTask([state, shared] {
        (*shared)();
        std::lock_guard<std::mutex> guard(state->mutex);
        state->done = true;
        state->changed.notify_all();
    }));
    if (!posted)
        return false;
    std::unique_lock<std::mutex> lock(state->mutex);
    return state->changed.wait_for(lock, deadline, [&] { return state->done; });
}

bool waitUntil(const std::function<bool()>& condition)
{
    const Clock::time_point end = Clock::now() + deadline;
    while (!condition()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

struct Pair {
    std::string token;
    std::string signingKey;
    bool operator==(const Pair& other) const { return token == other.token && signingKey == other.signingKey; }
};

std::ostream& operator<<(std::ostream& out, const Pair& pair)
{
    return out << "{token '" << pair.token << "', signing key '" << pair.signingKey << "'}";
}

const Pair nothing{"", ""};
const Pair oldPair{"old-token", pemOf({"old-key"})};

Pair storedCredentials()
{
    QByteArray token;
    QByteArray signingKey;
    DeviceCredentials::getCredentials(token, signingKey);
    return {token.toStdString(), signingKey.toStdString()};
}

class CountingCallback : public CefCallback {
public:
    void Continue() override { ++continued; }
    void Cancel() override { ++canceled; }
    std::atomic<int> continued{0};
    std::atomic<int> canceled{0};

private:
    IMPLEMENT_REFCOUNTING(CountingCallback);
};

// The requester's side of a request the test makes itself.
class RecordingClient : public CefURLRequestClient {
public:
    void OnRequestComplete(CefRefPtr<CefURLRequest> request) override
    {
        status = request->GetRequestStatus();
        complete = true;
    }
    void OnUploadProgress(CefRefPtr<CefURLRequest>, std::int64_t, std::int64_t) override { }
    void OnDownloadProgress(CefRefPtr<CefURLRequest>, std::int64_t, std::int64_t) override { }
    void OnDownloadData(CefRefPtr<CefURLRequest>, const void*, std::size_t length) override { received += length; }
    bool GetAuthCredentials(bool, const CefString&, int, const CefString&, const CefString&,
                            CefRefPtr<CefAuthCallback>) override
    {
        return false;
    }

    std::atomic<bool> complete{false};
    std::atomic<int> status{UR_UNKNOWN};
    std::atomic<std::size_t> received{0};

private:
    IMPLEMENT_REFCOUNTING(RecordingClient);
};

CefRefPtr<CefRequest> credentialsRequest(const CefRequest::HeaderMap& headers, const char* url = "credentials://device/")
{
    CefRefPtr<CefRequest> request = CefRequest::Create();
    request->SetMethod("GET");
    request->SetURL(url);
    if (!headers.empty())
        request->SetHeaderMap(headers);
    return request;
}

class CredentialsSchemeHandlerTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        logs = TestSupport::captureLogs();
        CefStandIn::startThreads(CefStandIn::ProcessKind::SingleProcess);
    }

    void TearDown() override
    {
        if (auth) {
            DeviceAuth* object = auth;
            onThread(TID_RENDERER, [object] { delete object; });
            auth = nullptr;
        }
        CefStandIn::stopThreads();
        CefClearSchemeHandlerFactories();
    }

    // The page's object on the render thread, with the handler registered as the browser does.
    void startPage()
    {
        ASSERT_TRUE(registerCustomSchemes());
        ASSERT_TRUE(onThread(TID_RENDERER, [this] { auth = new DeviceAuth(nullptr); }));
    }

    // Runs the page's call and waits until its request has been handled and cleaned up.
    void pageCall(const std::function<void(DeviceAuth&)>& call)
    {
        ASSERT_TRUE(onThread(TID_RENDERER, [&] { call(*auth); }));
        ASSERT_TRUE(waitUntil([&] {
            int pending = -1;
            onThread(TID_RENDERER, [&] { pending = auth->pendingRequestCount(); });
            return pending == 0;
        })) << "the request did not complete";
    }

    // Runs the handler on the IO thread, as the framework does.
    bool process(const CefRequest::HeaderMap& headers, CefRefPtr<CountingCallback> callback)
    {
        bool handled = false;
        CefRefPtr<Kelvra::CredentialsSchemeHandler> handler = new Kelvra::CredentialsSchemeHandler();
        EXPECT_TRUE(onThread(TID_IO, [&] { handled = handler->ProcessRequest(credentialsRequest(headers), callback); }));
        return handled;
    }

    std::size_t missingHeaderRecords() const
    {
        static const std::regex plain(
            R"(^\S+\s+\S+ INFO in CredentialsSchemeHandler(?: line \d+)?, function Kelvra::CredentialsSchemeHandler::ProcessRequest : (.*)$)");
        std::size_t count = 0;
        for (const TestSupport::LogEntry& entry : logs->entries()) {
            std::smatch match;
            if (entry.event.empty() && std::regex_match(entry.line, match, plain) && match[1].str() == missingHeaderText)
                ++count;
        }
        return count;
    }

    std::size_t linesMentioning(const std::string& fragment) const
    {
        std::size_t count = 0;
        for (const TestSupport::LogEntry& entry : logs->entries())
            count += entry.line.find(fragment) != std::string::npos ? 1 : 0;
        return count;
    }

    std::shared_ptr<TestSupport::LogRecords> logs;
    DeviceAuth* auth = nullptr;
};

// ---- Registration

TEST_F(CredentialsSchemeHandlerTest, OneFactoryServesEveryHostOfTheScheme)
{
    ASSERT_TRUE(registerCustomSchemes());
    const char* const urls[] = {
        "credentials://device/",
        "credentials://anything.example/",
        "credentials://x",
        "CREDENTIALS://Device/",
    };
    CefRefPtr<CefSchemeHandlerFactory> first;
    for (const char* url : urls) {
        CefRefPtr<CefSchemeHandlerFactory> factory = CefStandIn::schemeHandlerFactoryFor(url);
        ASSERT_TRUE(factory) << url;
        EXPECT_NE(dynamic_cast<Kelvra::CustomSchemeHandlerFactory*>(factory.get()), nullptr) << url;
        if (!first)
            first = factory;
        EXPECT_EQ(factory.get(), first.get()) << url;
    }
}

// ---- The handler's rule

TEST_F(CredentialsSchemeHandlerTest, BothHeadersSaveAnyMissingOneClears)
{
    struct Case {
        const char* name;
        CefRequest::HeaderMap headers;
        bool clears;
        Pair expected;
    };
    const std::string key130 = std::string(64, 'a') + std::string(64, 'b') + "cc";
    const Case cases[] = {
        {"both", {{"qvzToken", "new-token"}, {"signingKey", "new-key"}}, false, {"new-token", pemOf({"new-key"})}},
        {"both among others",
         {{"Accept", "*/*"}, {"qvzToken", "new-token"}, {"X-Other", "1"}, {"signingKey", "new-key"}},
         false,
         {"new-token", pemOf({"new-key"})}},
        {"both, key already PEM", {{"qvzToken", "t"}, {"signingKey", pemOf({"abc"})}}, false, {"t", pemOf({"abc"})}},
        {"both, long key",
         {{"qvzToken", "t"}, {"signingKey", key130}},
         false,
         {"t", pemOf({std::string(64, 'a'), std::string(64, 'b'), "cc"})}},
        {"both, non-ASCII values as UTF-8",
         {{"qvzToken", u"t\u00f6k\u20acn"}, {"signingKey", u"\u043a\u043b\u044e\u0447"}},
         false,
         {"t\xc3\xb6k\xe2\x82\xacn", pemOf({"\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87"})}},
        // Both present, so a save, even though the empty token leaves no usable pair behind.
        {"both, token empty", {{"qvzToken", ""}, {"signingKey", "new-key"}}, false, nothing},
        {"token only", {{"qvzToken", "new-token"}}, true, nothing},
        {"key only", {{"signingKey", "new-key"}}, true, nothing},
        {"neither", {}, true, nothing},
        {"neither, other headers", {{"Accept", "*/*"}}, true, nothing},
        {"names in another case", {{"QvzToken", "new-token"}, {"SigningKey", "new-key"}}, true, nothing},
        {"names with a blank", {{"qvzToken ", "new-token"}, {"signingKey", "new-key"}}, true, nothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(DeviceCredentials::saveCredentials(oldPair.token, oldPair.signingKey));
        ASSERT_EQ(storedCredentials(), oldPair);
        logs->clear();

        CefRefPtr<CountingCallback> callback = new CountingCallback();
        EXPECT_TRUE(process(c.headers, callback));
        EXPECT_EQ(callback->continued.load(), 1) << "the request was not let continue";
        EXPECT_EQ(callback->canceled.load(), 0);

        EXPECT_EQ(missingHeaderRecords(), c.clears ? 1u : 0u);
        EXPECT_EQ(storedCredentials(), c.expected);
        EXPECT_EQ(DeviceCredentials::hasCredentials(), !(c.expected == nothing));
    }
}

TEST_F(CredentialsSchemeHandlerTest, TheRequesterSeesAnEmptySuccessfulResponse)
{
    ASSERT_TRUE(registerCustomSchemes());
    const CefRequest::HeaderMap cases[] = {
        {{"qvzToken", "new-token"}, {"signingKey", "new-key"}},
        {},
    };
    for (const CefRequest::HeaderMap& headers : cases) {
        SCOPED_TRACE(headers.empty() ? "clear" : "save");
        CefRefPtr<RecordingClient> client = new RecordingClient();
        CefRefPtr<CefURLRequest> request;
        ASSERT_TRUE(onThread(TID_RENDERER, [&] {
            request = CefURLRequest::Create(credentialsRequest(headers, "credentials://some.host/any/path?q=1"), client,
                                            nullptr);
        }));
        ASSERT_TRUE(request);
        ASSERT_TRUE(waitUntil([&] { return client->complete.load(); }));
        EXPECT_EQ(client->status.load(), UR_SUCCESS);
        EXPECT_EQ(client->received.load(), 0u);
        EXPECT_EQ(storedCredentials(), (headers.empty() ? nothing : Pair{"new-token", pemOf({"new-key"})}));
    }
}

// ---- Who may send

TEST_F(CredentialsSchemeHandlerTest, OnlyTheProgramItselfAndTrustedTopLevelPagesAreServed)
{
    // A sender: the browser (which must outlive the use of its frames) and the frame.
    using Sender = std::pair<CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>>;
    using FrameMaker = std::function<Sender()>;
    const auto mainFrame = [](const std::string& url) -> FrameMaker {
        return [url] {
            CefRefPtr<CefBrowser> browser = CefStandIn::createBrowser(url);
            return Sender{browser, browser->GetMainFrame()};
        };
    };
    const auto childFrame = [](const std::string& pageUrl, const std::string& url) -> FrameMaker {
        return [pageUrl, url] {
            CefRefPtr<CefBrowser> browser = CefStandIn::createBrowser(pageUrl);
            return Sender{browser, CefStandIn::createChildFrame(browser->GetMainFrame(), url)};
        };
    };
    const auto navigated = [](const std::string& from, const std::string& to) -> FrameMaker {
        return [from, to] {
            CefRefPtr<CefBrowser> browser = CefStandIn::createBrowser(from);
            CefStandIn::setFrameURL(browser->GetMainFrame(), to);
            return Sender{browser, browser->GetMainFrame()};
        };
    };
    struct Case {
        const char* name;
        FrameMaker frame;
        bool served;
    };
    const Case cases[] = {
        {"the program's own request", [] { return Sender(); }, true},
        {"the web application", mainFrame(trustedWebApp), true},
        {"the web application, deeper, with port, query and fragment",
         mainFrame("https://music.orvane-store.co.uk.example:8443/kelvra/webapp/index.html?x=1#top"), true},
        {"the older web application address", mainFrame("https://www.orvane-store.de.example/gp/durudu/cloud/mp3/webapp"),
         true},
        {"the sign-in pages", mainFrame("https://www.orvane-store.com.example/ap/signin"), true},
        {"a foreign page", mainFrame("https://evil.example/kelvra/webapp"), false},
        {"a look-alike host", mainFrame("https://www.orvane-store.com.example.evil.test/kelvra/webapp"), false},
        {"a host that only ends like it", mainFrame("https://notorvane-store.com.example/kelvra/webapp"), false},
        {"plain http", mainFrame("http://www.orvane-store.com.example/kelvra/webapp"), false},
        {"another path of the trusted host", mainFrame("https://www.orvane-store.com.example/gp/other"), false},
        {"the trusted address inside the query", mainFrame("https://evil.example/?u=" + trustedWebApp), false},
        {"a blank page", mainFrame("about:blank"), false},
        {"a page without address", mainFrame(""), false},
        {"a trusted frame inside the trusted page", childFrame(trustedWebApp, trustedWebApp), false},
        {"a foreign frame inside the trusted page", childFrame(trustedWebApp, "https://ads.example/frame"), false},
        {"a trusted frame inside a foreign page", childFrame("https://evil.example/", trustedWebApp), false},
        {"the web application navigated away", navigated(trustedWebApp, "https://evil.example/"), false},
        {"a foreign page navigated to the web application", navigated("https://evil.example/", trustedWebApp), true},
    };
    CefRefPtr<Kelvra::CustomSchemeHandlerFactory> factory = new Kelvra::CustomSchemeHandlerFactory();
    const CefRequest::HeaderMap clear;
    const CefRequest::HeaderMap plant{{"qvzToken", "planted-token"}, {"signingKey", "planted-key"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(DeviceCredentials::saveCredentials(oldPair.token, oldPair.signingKey));
        logs->clear();
        const Sender sender = c.frame();
        const CefRefPtr<CefBrowser> browser = sender.first;
        const CefRefPtr<CefFrame> frame = sender.second;
        if (frame) {
            ASSERT_TRUE(frame->GetBrowser()->IsSame(browser));
        }

        EXPECT_EQ(Kelvra::CredentialsSchemeHandler::isTrustedSender(frame), c.served);
        for (const CefRequest::HeaderMap* headers : {&clear, &plant}) {
            CefRefPtr<CefResourceHandler> handler;
            ASSERT_TRUE(onThread(TID_IO, [&] {
                handler = factory->Create(browser, frame, "credentials", credentialsRequest(*headers));
            }));
            EXPECT_EQ(static_cast<bool>(handler), c.served) << (headers == &clear ? "clear" : "plant");
        }

        std::vector<TestSupport::LogEntry> refused = logs->withEvent("customSchemeRequestRefused");
        if (c.served) {
            EXPECT_TRUE(refused.empty());
            continue;
        }
        ASSERT_EQ(refused.size(), 2u);
        for (const TestSupport::LogEntry& entry : refused) {
            EXPECT_EQ(entry.level, 'W');
            EXPECT_EQ(entry.category, "CustomSchemeHandlerFactory");
            EXPECT_EQ(entry.field("scheme"), asFieldValue("credentials"));
            EXPECT_EQ(entry.field("url"), asFieldValue(frame->GetURL().ToString()));
            EXPECT_EQ(entry.field("function"), asFieldValue("Kelvra::CustomSchemeHandlerFactory::Create"));
        }
        // A refused request neither clears nor plants anything.
        EXPECT_EQ(storedCredentials(), oldPair);
        EXPECT_EQ(missingHeaderRecords(), 0u);
    }
}

// ---- From the page to the stores

TEST_F(CredentialsSchemeHandlerTest, ThePageSavesThroughTheHandlerYetItsObjectStillSaysItHasNone)
{
    struct Case {
        const char* name;
        QString token;
        QString signingKey;
        Pair expected;
    };
    const Case cases[] = {
        {"plain", "token-1", "key-1", {"token-1", pemOf({"key-1"})}},
        {"non-ASCII as UTF-8",
         QString::fromUtf8("t\xc3\xb6k\xe2\x82\xacn"),
         QString::fromUtf8("schl\xc3\xbc" "ssel"),
         {"t\xc3\xb6k\xe2\x82\xacn", pemOf({"schl\xc3\xbc" "ssel"})}},
        {"key already PEM", "token-3", QString::fromStdString(pemOf({"abc", "def"})), {"token-3", pemOf({"abc", "def"})}},
        {"long key",
         "token-4",
         QString(64, 'a') + QString(64, 'b') + "cc",
         {"token-4", pemOf({std::string(64, 'a'), std::string(64, 'b'), "cc"})}},
    };
    startPage();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pageCall([&](DeviceAuth& page) { page.saveDeviceCredentials(c.token, c.signingKey); });
        EXPECT_EQ(storedCredentials(), c.expected);
        EXPECT_TRUE(DeviceCredentials::hasCredentials());
        bool pageAnswer = true;
        ASSERT_TRUE(onThread(TID_RENDERER, [&] { pageAnswer = auth->hasDeviceCredentials(); }));
        EXPECT_FALSE(pageAnswer);
    }
    EXPECT_EQ(missingHeaderRecords(), 0u);
    EXPECT_EQ(logs->withEvent("customSchemeRequestRefused").size(), 0u);
}

TEST_F(CredentialsSchemeHandlerTest, ThePageClearsThroughTheHandler)
{
    startPage();
    pageCall([](DeviceAuth& page) { page.saveDeviceCredentials("token", "key"); });
    ASSERT_EQ(storedCredentials(), (Pair{"token", pemOf({"key"})}));
    logs->clear();

    pageCall([](DeviceAuth& page) { page.clearDeviceCredentials(); });
    EXPECT_EQ(storedCredentials(), nothing);
    EXPECT_FALSE(DeviceCredentials::hasCredentials());
    EXPECT_EQ(missingHeaderRecords(), 1u);
}

TEST_F(CredentialsSchemeHandlerTest, AnEmptyTokenFromThePageIsASaveThatLeavesNoPair)
{
    startPage();
    pageCall([](DeviceAuth& page) { page.saveDeviceCredentials("token", "key"); });
    ASSERT_TRUE(DeviceCredentials::hasCredentials());
    logs->clear();

    pageCall([](DeviceAuth& page) { page.saveDeviceCredentials("", "other-key"); });
    EXPECT_EQ(missingHeaderRecords(), 0u) << "handled as a request without its headers";
    EXPECT_FALSE(DeviceCredentials::hasCredentials());
    EXPECT_EQ(storedCredentials(), nothing);
}

TEST_F(CredentialsSchemeHandlerTest, NeitherSideLogsTheValues)
{
    const std::string token = "TOKEN-5d1e77a0";
    const std::string signingKey = "KEY-c3b9f402";
    startPage();
    pageCall([&](DeviceAuth& page) {
        page.saveDeviceCredentials(QString::fromStdString(token), QString::fromStdString(signingKey));
    });
    ASSERT_EQ(storedCredentials().token, token);
    pageCall([](DeviceAuth& page) { page.clearDeviceCredentials(); });
    ASSERT_GT(logs->size(), 0u);
    EXPECT_EQ(linesMentioning(token), 0u);
    EXPECT_EQ(linesMentioning(signingKey), 0u);
}

} // namespace
