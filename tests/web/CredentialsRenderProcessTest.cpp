// The credentials scheme across the program's two processes: the page's device-authentication object
// runs in a real render process (support/CredentialsRenderer.cpp), and its "credentials" requests are
// carried out by this process, the browser process, whose scheme handler saves or clears the device's
// credentials in its own secure storage.
#include <gtest/gtest.h>

#include <QByteArray>

#include <memory>
#include <string>
#include <vector>

#include "platform/cef/CefClient.h"
#include "platform/cef/CefMessageLoop.h"
#include "storage/DeviceCredentials.h"
#include "support/LogCapture.h"
#include "support/MessageLoopPump.h"
#include "support/TempHome.h"
#include "web/CustomSchemeHandlerFactory.h"

namespace {

using Kelvra::DeviceCredentials;

const std::string startPage = "https://music.orvane-store.com.example/kelvra/webapp/index.html";

class OpenedBrowser : public CefClient, public CefLifeSpanHandler {
public:
    CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
    void OnAfterCreated(CefRefPtr<CefBrowser> created) override { browser = created; }

    CefRefPtr<CefBrowser> browser;
    IMPLEMENT_REFCOUNTING(OpenedBrowser);
};

class CredentialsRenderProcessTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        logs = TestSupport::captureLogs();
        CefStandIn::startThreads(CefStandIn::ProcessKind::Browser);
        CefStandIn::setRenderProcessProgram(CREDENTIALS_RENDERER_EXE);
        factory = new Kelvra::CustomSchemeHandlerFactory();
        factory->registerWithCef();
        CefBrowserHost::CreateBrowser(CefWindowInfo(), client, "about:blank", CefBrowserSettings(), nullptr);
        ASSERT_TRUE(TestSupport::pumpUntil([this] { return client->browser && !CefStandIn::renderProcessIds().empty(); }));
    }
    void TearDown() override
    {
        CefStandIn::endRenderProcesses(std::chrono::seconds(5));
        CefStandIn::stopThreads();
    }

    // The page shows in the browser's main frame, and so in the render process.
    void show(const std::string& url) { client->browser->GetMainFrame()->LoadString("<html></html>", url); }

    static std::pair<std::string, std::string> savedCredentials()
    {
        QByteArray token;
        QByteArray signingKey;
        DeviceCredentials::getCredentials(token, signingKey);
        return {token.toStdString(), signingKey.toStdString()};
    }

    std::shared_ptr<TestSupport::LogRecords> logs;
    CefRefPtr<OpenedBrowser> client = new OpenedBrowser();
    CefRefPtr<Kelvra::CustomSchemeHandlerFactory> factory;
};

TEST_F(CredentialsRenderProcessTest, ThePagesSaveAndClearReachTheBrowsersStorage)
{
    show(startPage + "#save:token-of-the-page:key-of-the-page");
    ASSERT_TRUE(TestSupport::pumpUntil([] { return DeviceCredentials::hasCredentials(); }));
    const auto saved = savedCredentials();
    EXPECT_EQ(saved.first, "token-of-the-page");
    EXPECT_NE(saved.second.find("key-of-the-page"), std::string::npos) << saved.second;

    show(startPage + "#clear");
    EXPECT_TRUE(TestSupport::pumpUntil([] { return !DeviceCredentials::hasCredentials(); }));
    EXPECT_TRUE(logs->withEvent("customSchemeRequestRefused").empty());
}

// The browser process judges the page its browser shows: a render process showing another site
// cannot save credentials.
TEST_F(CredentialsRenderProcessTest, APageOfAnotherSiteIsRefused)
{
    show("https://music.orvane-store.com.example.evil.example/kelvra/webapp/#save:stolen:key");
    ASSERT_TRUE(TestSupport::pumpUntil([this] { return !logs->withEvent("customSchemeRequestRefused").empty(); }));
       
    EXPECT_FALSE(DeviceCredentials::hasCredentials());
}

} // namespace
