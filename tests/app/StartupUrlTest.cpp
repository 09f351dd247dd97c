// The web application's start address and when the main browser is opened: the address follows the
// store domain that the internationalisation object holds (or its pre-production twin when the start
// variable asks for it), and the browser waits for that domain when it is not known at start-up.

#include "app/BrowserProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/any.hpp>
#include <boost/filesystem.hpp>

#include "app/AppTestSupport.h"
#include "app/ProcessType.h"
#include "app/Render/NativeBindingManager.h"
#include "app/Window/WindowManager.h"
#include "desktop/Internationalization.h"
#include "native/Util/Deployment.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Globalization.h"
#include "native/Util/StorageLocations.h"
#include "platform/cef/CefApp.h"
#include "platform/cef/CefClient.h"
#include "platform/cef/CefMessageLoop.h"
#include "platform/cef/CefProcessMessage.h"
#include "platform/cef/CefTask.h"
#include "services/CustomerInfo.h"
#include "storage/LocalStorage.h"
#include "support/LogCapture.h"
#include "support/MessageLoopPump.h"
#include "support/RenderPage.h"
#include "support/TempHome.h"
#include "web/CredentialsSchemeHandler.h"

namespace {

using Kelvra::Internationalization;
using TestSupport::LogEntry;

const char* const startupUrlUkHost = "music.orvane-store.co.uk.example";
const char* const ukPreProductionHost = "preprod.music.orvane-store.co.uk.example";
const char* const usHost = "music.orvane-store.com.example";
const char* const usPreProductionHost = "preprod.music.orvane-store.com.example";
const char* const frHost = "music.orvane-store.fr.example";
const char* const startupUrlDeHost = "music.orvane-store.de.example";
// A store without a pre-production site.
const char* const inHost = "music.orvane-store.in.example";

std::string startUrlOn(const std::string& host)
{
    return "https://" + host + "/kelvra/webapp/index.html";
}

std::u16string wide(const std::string& ascii)
{
    return std::u16string(ascii.begin(), ascii.end());
}

std::string narrow(const std::u16string& text)
{
    return std::string(text.begin(), text.end());
}

void setStartVariable(const std::optional<std::string>& value)
{
    if (value)
        setenv("KELVRA_START", value->c_str(), 1);
    else
        unsetenv("KELVRA_START");
}

// The messages of the records without an event word in the category, in order.
std::vector<std::string> plainMessages(const TestSupport::LogRecords& logs, const std::string& category)
{
    std::vector<std::string> messages;
    for (const LogEntry& entry : logs.entries()) {
        const std::optional<AppTestSupport::PlainRecord> record = AppTestSupport::parsePlainRecord(entry.line);
        if (record && record->category == category)
            messages.push_back(record->message);
    }
    return messages;
}

std::size_t countOf(const std::vector<std::string>& texts, const std::string& text)
{
    return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
}

// ---- The start address for each state of the domain and each start variable

struct StartupUrlTableCase {
    const char* name;
    // The state before the address is asked for: a locale name and a current domain set by the program.
    std::optional<std::string> locale;
    std::optional<std::string> domain;
    std::optional<std::string> startVariable;
    std::string url;
    // The domains afterwards, and whether the address made its domain the current one.
    std::string currentDomainAfter;
    std::string preProductionDomainAfter;
    bool setsCurrentDomain;
};

void PrintTo(const StartupUrlTableCase& c, std::ostream* out)
{
    *out << c.name;
}

class StartUrlTableTest : public ::testing::TestWithParam<StartupUrlTableCase> {
protected:
    void TearDown() override { unsetenv("KELVRA_START"); }
};

TEST_P(StartUrlTableTest, FollowsTheDomainOrItsPreProductionSite)
{
    const StartupUrlTableCase& c = GetParam();
    Internationalization& internationalization = Internationalization::instance();
    ASSERT_FALSE(internationalization.isInitialized());
    if (c.locale)
        internationalization.setCurrentLocale(wide(*c.locale));
    if (c.domain)
        internationalization.setCurrentDomain(wide(*c.domain));
    setStartVariable(c.startVariable);
    const auto logs = TestSupport::captureLogs();

    EXPECT_EQ(Kelvra::getStartupUrl().ToString(), c.url);

    // The variable is logged first, as read (a line's trailing blanks do not survive the log).
    std::string logged = "Startup Environment Variable: " + c.startVariable.value_or("");
    logged.erase(logged.find_last_not_of(' ') + 1);
    const std::vector<std::string> own = plainMessages(*logs, "BrowserProcess");
    EXPECT_EQ(own, std::vector<std::string>{logged});
    const std::vector<LogEntry> entries = logs->entries();
    ASSERT_FALSE(entries.empty());
    const std::optional<AppTestSupport::PlainRecord> first = AppTestSupport::parsePlainRecord(entries.front().line);
    ASSERT_TRUE(first) << entries.front().line;
    EXPECT_EQ(first->message, logged) << entries.front().line;
    EXPECT_EQ(first->function, "Kelvra::getStartupUrl") << entries.front().line;

    EXPECT_EQ(countOf(plainMessages(*logs, "Internationalization"),
                  "Saving current domain to settings: " + c.currentDomainAfter),
        c.setsCurrentDomain ? 1u : 0u);
    EXPECT_EQ(narrow(internationalization.getPreProdDomain()), c.preProductionDomainAfter);
    EXPECT_EQ(narrow(internationalization.getCurrentDomain()), c.currentDomainAfter);
}

INSTANTIATE_TEST_SUITE_P(StartUrl, StartUrlTableTest,
    ::testing::Values(
        // The program's domain, with its pre-production site kept beside it.
        StartupUrlTableCase{"CurrentDomain", std::nullopt, std::string(startupUrlUkHost), std::nullopt, startUrlOn(startupUrlUkHost), startupUrlUkHost,
            ukPreProductionHost, false},
        StartupUrlTableCase{"PreprodChoosesThePreProductionSite", std::nullopt, std::string(startupUrlUkHost), std::string("preprod"),
            startUrlOn(ukPreProductionHost), startupUrlUkHost, ukPreProductionHost, false},
        // Only the exact word asks for the pre-production site.
        StartupUrlTableCase{"OtherCaseIsNotPreprod", std::nullopt, std::string(startupUrlUkHost), std::string("PreProd"),
            startUrlOn(startupUrlUkHost), startupUrlUkHost, ukPreProductionHost, false},
        StartupUrlTableCase{"CapitalsAreNotPreprod", std::nullopt, std::string(startupUrlUkHost), std::string("PREPROD"),
            startUrlOn(startupUrlUkHost), startupUrlUkHost, ukPreProductionHost, false},
        StartupUrlTableCase{"TrailingBlankIsNotPreprod", std::nullopt, std::string(startupUrlUkHost), std::string("preprod "),
            startUrlOn(startupUrlUkHost), startupUrlUkHost, ukPreProductionHost, false},
        StartupUrlTableCase{"LeadingBlankIsNotPreprod", std::nullopt, std::string(startupUrlUkHost), std::string(" preprod"),
            startUrlOn(startupUrlUkHost), startupUrlUkHost, ukPreProductionHost, false},
        StartupUrlTableCase{"LongerWordIsNotPreprod", std::nullopt, std::string(startupUrlUkHost), std::string("preprod2"),
            startUrlOn(startupUrlUkHost), startupUrlUkHost, ukPreProductionHost, false},
        StartupUrlTableCase{"EmptyVariable", std::nullopt, std::string(startupUrlUkHost), std::string(""), startUrlOn(startupUrlUkHost), startupUrlUkHost,
            ukPreProductionHost, false},
        // No domain yet, but a locale: the locale's store, without making it the program's choice.
        StartupUrlTableCase{"DomainOfTheLocale", std::string("fr_FR"), std::nullopt, std::nullopt, startUrlOn(frHost), frHost,
            "", false},
        // Nothing known: the default production store becomes the current domain.
        StartupUrlTableCase{"NothingKnownGivesTheDefaultStore", std::nullopt, std::nullopt, std::nullopt, startUrlOn(usHost),
            usHost, usPreProductionHost, true},
        // The pre-production site is taken as it is, even when there is none.
        StartupUrlTableCase{"PreprodOfAStoreWithoutOne", std::nullopt, std::string(inHost), std::string("preprod"),
            "https:///kelvra/webapp/index.html", inHost, "", false},
        StartupUrlTableCase{"PreprodWithNothingKnown", std::nullopt, std::nullopt, std::string("preprod"),
            "https:///kelvra/webapp/index.html", "", "", false}),
    [](const ::testing::TestParamInfo<StartupUrlTableCase>& info) { return std::string(info.param.name); });

// Without a locale the domain cannot be derived: the locale lookup reports it, and the default store
// stands in.
TEST(StartUrlWithoutLocaleTest, ReportsTheUnknownLocaleAndUsesTheDefaultStore)
{
    unsetenv("KELVRA_START");
    const auto logs = TestSupport::captureLogs();

    EXPECT_EQ(Kelvra::getStartupUrl().ToString(), startUrlOn(usHost));

    const std::vector<LogEntry> unknown = logs->withEvent("noDomainFoundForUnknownLocale");
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0].level, 'E') << unknown[0].line;
    EXPECT_EQ(unknown[0].category, "Globalization") << unknown[0].line;
    // Asked again, the address comes from the domain now current, without a second report.
    EXPECT_EQ(Kelvra::getStartupUrl().ToString(), startUrlOn(usHost));
    EXPECT_EQ(logs->withEvent("noDomainFoundForUnknownLocale").size(), 1u);
    EXPECT_EQ(countOf(plainMessages(*logs, "Internationalization"),
                  std::string("Saving current domain to settings: ") + usHost),
        1u);
}

// ---- The start page is trusted

// What a render process gives the page at the URL: "Native" with its version, and whether the page may
// use the credentials scheme.
struct StartPageAccess {
    bool native = false;
    std::string version;
    bool credentials = false;
};

StartPageAccess accessOfPage(Kelvra::Api::NativeBindingManager& manager, const std::string& url)
{
    StartPageAccess access;
    CefRefPtr<CefBrowser> browser = CefStandIn::createBrowser(url);
    CefRefPtr<CefFrame> frame = browser->GetMainFrame();
    CefRefPtr<CefV8Context> context = CefStandIn::createV8Context(browser, frame);
    context->Enter();
    manager.OnContextCreated(browser, frame, context);
    CefRefPtr<CefV8Value> native = context->GetGlobal()->GetValue("Native");
    access.native = native && native->IsObject();
    if (access.native) {
        CefRefPtr<CefV8Value> version
            = native->GetValue("nativeAPIVersion")->ExecuteFunctionWithContext(context, native, {});
        access.version = version && version->IsString() ? version->GetStringValue().ToString() : "";
    }
    access.credentials = Kelvra::CredentialsSchemeHandler::isTrustedSender(frame);
    manager.OnContextReleased(browser, frame, context);
    context->Exit();
    CefStandIn::releaseV8Context(context);
    return access;
}

// For every marketplace and stage the page the program opens gets "Native" and may save credentials;
// hosts that only look like a store's get neither.
TEST(StartPageTrustTest, TheStartPageOfEveryStoreHostGetsNativeAndTheCredentialsScheme)
{
    const TestSupport::ScopedTempHome home;
    Kelvra::parseProcessType("--type=renderer");
    TestSupport::RenderPage renderThread;
    Kelvra::Api::NativeBindingManager manager;
    manager.OnWebKitInitialized();
    Internationalization& internationalization = Internationalization::instance();
    std::vector<std::string> trusted;
    for (const auto& known : Kelvra::Globalization::knownHosts()) {
        internationalization.setCurrentDomain(known.first);
        trusted.push_back(Kelvra::getStartupUrl().ToString());
    }
    EXPECT_EQ(trusted.size(), 34u);
    setStartVariable(std::string("preprod"));
    for (int locale = Kelvra::Globalization::en_US; locale <= Kelvra::Globalization::en_NZ; ++locale) {
        const std::u16string production = Kelvra::Globalization::GetDomain(Kelvra::Globalization::PRODUCTION, locale);
        if (Kelvra::Globalization::preProductionHost(production).empty())
            continue;
        internationalization.setCurrentDomain(production);
        trusted.push_back(Kelvra::getStartupUrl().ToString());
    }
    setStartVariable(std::nullopt);
    for (const std::string& url : trusted) {
        SCOPED_TRACE(url);
        const StartPageAccess access = accessOfPage(manager, url);
        EXPECT_TRUE(access.native);
        EXPECT_EQ(access.version, "4.0");
        EXPECT_TRUE(access.credentials);
    }

    const std::string host = narrow(Kelvra::Deployment::defaultStoreHost());
    const std::string storeDomain = host.substr(host.find('.') + 1);
    for (const std::string& url : {startUrlOn(host + ".evil.example"), startUrlOn("evil" + storeDomain),
             startUrlOn("music.orvane-us.example"), "http://" + host + "/kelvra/webapp/index.html"}) {
        SCOPED_TRACE(url);
        const StartPageAccess access = accessOfPage(manager, url);
        EXPECT_FALSE(access.native);
        EXPECT_FALSE(access.credentials);
    }
    manager.UnregisterModules();
    Kelvra::parseProcessType("--type=browser");
}

// ---- When the main browser is created

// The framework's threads with this thread as the UI thread, an isolated home and captured logs; the
// framework starts no render process.
class BrowserCreationTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        unsetenv("KELVRA_START");
        logs = TestSupport::captureLogs();
        CefStandIn::setRenderProcessProgram("");
        ASSERT_TRUE(CefInitialize(AppTestSupport::mainArgs(), CefSettings(), nullptr, nullptr));
        handler = new Kelvra::BrowserProcess();
    }

    void TearDown() override
    {
        // In the program's order: the framework's threads and the program's own end first, and the
        // browser process goes last, on this thread. Released first, its last reference could be the
        // start-up task's (the audio engine's start) on a thread of its own, which then destroyed the
        // services while the IO thread was still calling them.
        if (CefStandIn::isInitialized())
            CefShutdown();
        Kelvra::Event::Dispatcher::stop();
        handler = nullptr;
    }

    // Runs the UI thread until everything posted to it before this call has run.
    static void settle()
    {
        auto done = std::make_shared<bool>(false);
        ASSERT_TRUE(CefPostTask(TID_UI, CefCreateClosureTask([done] { *done = true; })));
        ASSERT_TRUE(TestSupport::pumpUntil([done] { return *done; }));
    }

    static void publishUpdate()
    {
        Kelvra::Event::publish(Internationalization::updateTopic, Kelvra::Event::Arguments());
        settle();
    }

    static bool subscribedToUpdates()
    {
        return Kelvra::Event::Broker::instance()->hasSubscribers(Internationalization::updateTopic);
    }

    // The "url" fields of the "CreateBrowser" records, in order.
    std::vector<std::string> createdUrls() const
    {
        std::vector<std::string> urls;
        for (const LogEntry& entry : logs->withEvent("CreateBrowser")) {
            if (entry.category == "BrowserProcess")
                urls.push_back(entry.field("url"));
        }
        return urls;
    }

    // A stored state the browser process reads at start-up: the settings' last domain, then a fresh
    // local storage, which has nothing stored, so the domain is chosen from the settings.
    void initializeFromSettings(const std::string& lastUsedDomain, const std::string& preProductionDomain)
    {
        const std::string folder = tempHome.configHome() + "/Orvane Services LLC";
        boost::filesystem::create_directories(folder);
        std::ofstream(folder + "/Orvane Music.conf") << "[General]\nlast_used_domain=" << lastUsedDomain << "\n";
        ASSERT_TRUE(Kelvra::Storage::InitStorageLocations());
        ASSERT_TRUE(Kelvra::LocalStorage::instance().initialize(
            Kelvra::Storage::getLocalStorageDirectory().toStdU16String()));
        Internationalization& internationalization = Internationalization::instance();
        // The ready flag comes before the choice; the pre-production domain comes with it.
        ASSERT_TRUE(TestSupport::pumpUntil([&] {
            return internationalization.isInitialized()
                && narrow(internationalization.getPreProdDomain()) == preProductionDomain;
        }));
        settle();
    }

    std::shared_ptr<TestSupport::LogRecords> logs;
    CefRefPtr<Kelvra::BrowserProcess> handler;
};

// What brings the first domain while the browser waits.
struct DomainArrivalCase {
    const char* name;
    std::function<void()> bringDomain;
    std::string url;
};

void PrintTo(const DomainArrivalCase& c, std::ostream* out)
{
    *out << c.name;
}

class DeferredBrowserCreationTest : public BrowserCreationTest,
                                    public ::testing::WithParamInterface<DomainArrivalCase> { };

TEST_P(DeferredBrowserCreationTest, WaitsForADomainAndOpensOnceOnTheFirstUpdateThatBringsOne)
{
    ASSERT_FALSE(Internationalization::instance().isInitialized());
    ASSERT_FALSE(subscribedToUpdates());

    handler->OnContextInitialized();
    settle();

    EXPECT_FALSE(handler->browserCreated());
    EXPECT_TRUE(createdUrls().empty());
    EXPECT_TRUE(subscribedToUpdates());
    EXPECT_FALSE(handler->getWindowManager());

    // An update without a domain leaves the browser waiting, and still listening.
    publishUpdate();
    EXPECT_FALSE(handler->browserCreated());
    EXPECT_TRUE(createdUrls().empty());
    EXPECT_TRUE(subscribedToUpdates());

    GetParam().bringDomain();
    settle();

    EXPECT_TRUE(handler->browserCreated());
    EXPECT_EQ(createdUrls(), std::vector<std::string>{TestSupport::asFieldValue(GetParam().url)});
    EXPECT_TRUE(handler->getWindowManager());
    EXPECT_FALSE(subscribedToUpdates());

    // Later updates, the domain's change among them, open nothing more.
    publishUpdate();
    Internationalization::instance().setCurrentDomain(wide(startupUrlDeHost));
    publishUpdate();
    EXPECT_EQ(createdUrls().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(BrowserCreation, DeferredBrowserCreationTest,
    ::testing::Values(
        DomainArrivalCase{"DomainSet", [] { Internationalization::instance().setCurrentDomain(wide(startupUrlUkHost)); },
            startUrlOn(startupUrlUkHost)},
        // A locale alone gives its store's domain.
        DomainArrivalCase{"LocaleSet", [] { Internationalization::instance().setCurrentLocale(u"de_DE"); },
            startUrlOn(startupUrlDeHost)}),
    [](const ::testing::TestParamInfo<DomainArrivalCase>& info) { return std::string(info.param.name); });

TEST_F(BrowserCreationTest, OpensAtOnceWhenTheDomainIsKnownAtStart)
{
    ASSERT_NO_FATAL_FAILURE(initializeFromSettings(startupUrlUkHost, ukPreProductionHost));

    handler->OnContextInitialized();

    // Created within the call, without waiting for an update.
    EXPECT_TRUE(handler->browserCreated());
    EXPECT_EQ(createdUrls(), std::vector<std::string>{TestSupport::asFieldValue(startUrlOn(startupUrlUkHost))});
    EXPECT_FALSE(subscribedToUpdates());

    publishUpdate();
    Internationalization::instance().setCurrentDomain(wide(startupUrlDeHost));
    settle();
    EXPECT_EQ(createdUrls().size(), 1u);
}

TEST_F(BrowserCreationTest, TheServicesItBuildsIncludeTheAccountManager)
{
    const char* const message = "ChangeAuthenticationUrl_AccountManager";
    ASSERT_FALSE(Kelvra::Event::Broker::instance()->hasSubscribers(message));
    ASSERT_NO_FATAL_FAILURE(initializeFromSettings(startupUrlUkHost, ukPreProductionHost));

    handler->OnContextInitialized();

    // The page's report of its sign-in URL reaches the customer's record.
    const std::string url = std::string("https://") + startupUrlUkHost + "/ap/signin";
    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    body->SetString("url", url);
    CefRefPtr<CefProcessMessage> report = CefProcessMessage::Create(message);
    report->GetArgumentList()->SetDictionary(0, body);
    Kelvra::Event::publish(message, {boost::any(PID_RENDERER), boost::any(report)});
    EXPECT_TRUE(TestSupport::pumpUntil([&] { return Kelvra::CustomerInfo::getAuthenticationUrl() == url; }));
}

TEST_F(BrowserCreationTest, OpensAtOnceOnThePreProductionSiteWhenAskedFor)
{
    ASSERT_NO_FATAL_FAILURE(initializeFromSettings(startupUrlUkHost, ukPreProductionHost));
    setStartVariable(std::string("preprod"));

    handler->OnContextInitialized();

    EXPECT_EQ(createdUrls(), std::vector<std::string>{TestSupport::asFieldValue(startUrlOn(ukPreProductionHost))});
    unsetenv("KELVRA_START");
}

} // namespace
