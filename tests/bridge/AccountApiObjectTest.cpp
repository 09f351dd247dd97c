// "Account" as the page calls it, in a render process whose browser end of the pipe is the test: the
// messages each function sends, its argument checks, the customer information it mirrors, the check of
// the authentication page, the content languages and the sync status the browser reports.
#include "bridge/AccountApiObject.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time_duration.hpp>

#include <string>
#include <thread>
#include <vector>

#include "ProxyFixtures.h"
#include "bridge/JSONCefV8Parser.h"
#include "bridge/UpdateDispatcher.h"
#include "desktop/Internationalization.h"
#include "services/CustomerInfo.h"
#include "support/TestClock.h"

namespace {

using Kelvra::CustomerInfo;
using ProxyFixtures::messageText;
using TestSupport::keysOf;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Default authentication URL, set before binding, which makes the bound page count as the
// authentication page.
const char* const accountPageUrl = "https://www.example.com/kelvra/webapp";

// Expected text of the message that sends url to the browser under
// ChangeAuthenticationUrl_AccountManager.
std::string accountUrlMessage(const std::string& url)
{
    return messageText("ChangeAuthenticationUrl_AccountManager", "\"url\": string:\"" + url + "\"");
}

// Expected text of a message with an empty argument dictionary, such as "writeDBDump" [{}].
std::string emptyMessage(const std::string& name)
{
    return "\"" + name + "\" [{}]";
}

// One client of a sync report.
struct AccountSyncClient {
    const char* name;
    int status;
    int percent;
};

// Builds an AccountMessage_SyncProgress message: SyncClients holds one dictionary per client at
// that client's index, beside initialSyncCompleted.
CefRefPtr<CefProcessMessage> syncReport(const std::vector<AccountSyncClient>& clients, bool initialSyncCompleted)
{
    CefRefPtr<CefListValue> list = CefListValue::Create();
    for (std::size_t i = 0; i < clients.size(); ++i) {
        CefRefPtr<CefDictionaryValue> client = CefDictionaryValue::Create();
        client->SetString("SyncClientName", clients[i].name);
        client->SetInt("SyncStatus", clients[i].status);
        client->SetInt("SyncProgressPercent", clients[i].percent);
        list->SetDictionary(i, client);
    }
    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    body->SetList("SyncClients", list);
    body->SetBool("initialSyncCompleted", initialSyncCompleted);
    return ProxyFixtures::browserMessage("AccountMessage_SyncProgress", body);
}

// The catalog's content-language client as the test plays it: the test answers each sync.
class AccountLanguageClient : public Kelvra::ContentLanguageClient {
public:
    bool sync(Completion completion) override
    {
        // The completion is kept after it runs, so each later answer calls it again.
        m_completion = std::move(completion);
        return true;
    }
    void answer(const std::vector<Kelvra::AvailableLanguage>& languages)
    {
        // The languages are stored before the completion runs, so the completion finds them.
        Kelvra::Internationalization::instance().setAvailableContentLanguages(languages);
        if (m_completion)
            m_completion(true);
    }

private:
    Completion m_completion;
    IMPLEMENT_REFCOUNTING(AccountLanguageClient);
};

// Binds the Account object into the fixture's page, records the updates the dispatcher sends to
// the page, and captures logs for each test.
class AccountApiObjectTest : public ProxyFixtures::ProxyTest {
protected:
    void SetUp() override
    {
        ProxyTest::SetUp();
        // A fatal failure in the base setup stops here, so nothing below runs against a fixture
        // only half built.
        if (HasFatalFailure())
            return;
        logs = TestSupport::captureLogs();
        // Every update the dispatcher sends lands in updates through the page's onUpdate function.
        Kelvra::JS::UpdateDispatcher::instance().attachCallback(page.function("onUpdate", updates));
    }
    void TearDown() override
    {
        // closePage sets script to null, so a page it has already released is not released twice.
        if (script)
            api->releaseContext(page.browser, page.frame, page.context);
        ProxyTest::TearDown();
    }

    // The customer as the account flow left it, then the page's binding.
    void openPage(const std::string& authUrl = accountPageUrl, int state = CustomerInfo::SignedIn)
    {
        // The authentication URL and state are committed before binding, because binding compares
        // them with the page's URL.
        CustomerInfo::setAuthenticationUrl(authUrl);
        CustomerInfo::setAuthenticationState(state);
        CustomerInfo::commitChanges();
        script = api->bindToContext(page.browser, page.frame, page.context);
        ASSERT_TRUE(script && script->IsObject());
        settle();
    }

    CefRefPtr<CefV8Value> callFromPage(const char* name, const CefV8ValueList& arguments = {})
    {
        // Calls the named property of the bound object, with script as the receiver.
        return page.call(script->GetValue(name), arguments, script);
    }

    // The messages sent since the last look, as text, without the customer information's mirror.
    std::vector<std::string> accountMessages()
    {
        // Drains sent(), so each call sees only what was sent since the previous one. Tests call
        // it once at the start to drop the binding's messages.
        std::vector<std::string> texts;
        for (const std::string& text : sent()) {
            if (text.find("CrossProcessObject_") == std::string::npos)
                texts.push_back(text);
        }
        return texts;
    }

    std::vector<std::string> updateTexts()
    {
        std::vector<std::string> texts;
        for (const auto& call : updates->calls)
            texts.push_back(call.arguments.empty() ? "<none>" : call.arguments[0]->GetStringValue().ToString());
        updates->calls.clear();
        return texts;
    }

    // Unbinds the page; the object goes once its pending refreshes have run.
    void closePage()
    {
        api->releaseContext(page.browser, page.frame, page.context);
        script = nullptr;
        // Moving the clock 2 s lets the pending refreshes run, after which the object is gone.
        // Leftover updates are then dropped.
        clock.advance(boost::posix_time::seconds(2));
        settle();
        updateTexts();
    }

    CefRefPtr<CefV8Value> info() { return script->GetValue("customerInfo"); }
    CefRefPtr<CefV8Value> syncStatus() { return script->GetValue("SyncStatus"); }

    // Test clock that the object's timed refreshes follow; closePage and the retry test move it by
    // 2 s.
    TestSupport::TestClock clock;
    std::shared_ptr<TestSupport::LogRecords> logs;
    CefRefPtr<TestSupport::RecordingHandler> updates;
    CefRefPtr<Kelvra::Account::ApiObject> api = new Kelvra::Account::ApiObject();
    CefRefPtr<CefV8Value> script;
};

TEST_F(AccountApiObjectTest, CreationSendsThePageUrlAndRegistrationAsksForTheSyncProgress)
{
    ASSERT_NO_FATAL_FAILURE(openPage());
    // Binding sends the authentication URL first and then asks the browser for the sync progress.
    EXPECT_EQ(api->name().ToString(), "Account");
    EXPECT_THAT(accountMessages(),
        ElementsAre(accountUrlMessage(accountPageUrl), emptyMessage("AccountMessage_GetSyncProgress")));
    const auto sending = logs->withEvent("sendingURLToBrowserProcess");
    ASSERT_EQ(sending.size(), 1u);
    EXPECT_EQ(sending[0].category, "Account_JSObject");
    EXPECT_EQ(sending[0].field("url"), TestSupport::asFieldValue(accountPageUrl));
    EXPECT_TRUE(logs->withEvent("wrongAuthUrlAndPending").empty()) << "the page is the authentication page";

    EXPECT_THAT(keysOf(script),
        UnorderedElementsAre("signOut", "writeDBDump", "signInComplete", "forceReSync", "deviceAuthorizationComplete",
            "startAccountSync", "raiseException", "clearException", "getContentLanguages", "setContentLanguages",
            "setEnableExplicitLanguageFilter", "SyncStatus", "customerInfo"));
    // SyncStatus shows no enumerable property before the first report, yet _id and _observable can
    // be read.
    EXPECT_THAT(keysOf(syncStatus()), ::testing::IsEmpty()) << "nothing before the first report";
    EXPECT_EQ(syncStatus()->GetValue("_id")->GetStringValue().ToString(), "_syncStatus");
    EXPECT_TRUE(syncStatus()->GetValue("_observable")->GetBoolValue());
    EXPECT_EQ(info()->GetValue("_id")->GetStringValue().ToString(), "_customerInfo");
    // Binding fills customerInfo once.
    EXPECT_THAT(updateTexts(), ElementsAre("_customerInfo"));
}

TEST_F(AccountApiObjectTest, CheckedFunctionsThrowOnWrongArgumentsAndSendNothing)
{
    ASSERT_NO_FATAL_FAILURE(openPage());
    // Drops the binding's messages, so any message a refused call sent would show at the end.
    accountMessages();
    CefRefPtr<CefV8Value> numberFirst = CefV8Value::CreateArray(1);
    numberFirst->SetValue(0, CefV8Value::CreateInt(3));
    struct Case {
        const char* function;
        CefV8ValueList arguments;
    };
    // getContentLanguages needs a function and setEnableExplicitLanguageFilter needs a bool. An
    // array whose first element is a number is refused, whereas a later non-string is accepted, as
    // the next test shows.
    const Case cases[] = {
        {"raiseException", {}},
        {"raiseException", {CefV8Value::CreateInt(1)}},
        {"clearException", {CefV8Value::CreateString("a"), CefV8Value::CreateString("b")}},
        {"getContentLanguages", {CefV8Value::CreateString("not a function")}},
        {"getContentLanguages", {}},
        {"setContentLanguages", {numberFirst}},
        {"setContentLanguages", {CefV8Value::CreateString("en")}},
        {"setEnableExplicitLanguageFilter", {CefV8Value::CreateInt(1)}},
        {"setEnableExplicitLanguageFilter", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.function) + " with " + std::to_string(c.arguments.size()));
        logs->clear();
        CefRefPtr<CefV8Value> function = script->GetValue(c.function);
        // A refused call throws "incorrectArguments" and logs it with the function's full name.
        EXPECT_FALSE(page.call(function, c.arguments, script));
        ASSERT_TRUE(function->HasException());
        EXPECT_EQ(function->GetException()->GetMessage().ToString(), "Uncaught Error: incorrectArguments");
        // The exception is cleared, so the next case starts without one.
        function->ClearException();
        const auto records = logs->withEvent("incorrectArguments");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, 'E');
        EXPECT_EQ(records[0].category, "Account_JSObject");
        EXPECT_EQ(records[0].field("function"),
            TestSupport::asFieldValue(std::string("Kelvra::Account::JSObject::") + c.function));
    }
    EXPECT_TRUE(accountMessages().empty());
    // No refused raiseException added an exception.
    EXPECT_TRUE(CustomerInfo::getExceptions().empty());
}

TEST_F(AccountApiObjectTest, FunctionsSendTheirMessagesToTheBrowser)
{
    ASSERT_NO_FATAL_FAILURE(openPage());
    accountMessages();
    CefRefPtr<CefV8Value> mixed = CefV8Value::CreateArray(2);
    mixed->SetValue(0, CefV8Value::CreateString("en"));
    mixed->SetValue(1, CefV8Value::CreateInt(3));
    struct Case {
        const char* function;
        CefV8ValueList arguments;
        std::string message;
    };
    // setEnableExplicitLanguageFilter sends the inverse of its argument, so true gives
    // upateParentalControls false. A non-string after the first array element is sent as an empty
    // string. startAccountSync's argument is not sent.
    const Case cases[] = {
        {"setEnableExplicitLanguageFilter", {CefV8Value::CreateBool(true)},
            messageText("upateParentalControls", "\"upateParentalControls\": bool:false")},
        {"setEnableExplicitLanguageFilter", {CefV8Value::CreateBool(false)},
            messageText("upateParentalControls", "\"upateParentalControls\": bool:true")},
        {"setContentLanguages", {CefV8Value::CreateArray(0)},
            messageText("updateContentLanguagesMessage", "\"languages\": []")},
        {"setContentLanguages", {mixed},
            messageText("updateContentLanguagesMessage", "\"languages\": [string:\"en\", string:\"\"]")},
        {"startAccountSync", {CefV8Value::CreateInt(5)}, emptyMessage("StartAccountSync_AccountManager")},
        {"writeDBDump", {}, emptyMessage("writeDBDump")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        CefRefPtr<CefV8Value> result = callFromPage(c.function, c.arguments);
        ASSERT_TRUE(result && result->IsBool());
        // Each accepted call returns true and sends exactly one message.
        EXPECT_TRUE(result->GetBoolValue());
        EXPECT_THAT(accountMessages(), ElementsAre(c.message));
    }
}

TEST_F(AccountApiObjectTest, CustomerInfoShowsEveryPropertyInOrderAndIsRefilledOnEachChange)
{
    ASSERT_NO_FATAL_FAILURE(openPage());
    // 34 properties in this fixed order, with the key spelled authentcationState.
    EXPECT_THAT(keysOf(info()),
        ElementsAre("customerId", "marketplaceId", "musicTerritory", "deviceId", "deviceType", "accountStatus", "name",
            "country", "isInternal", "migrationCandidate", "accountVerified", "isPremium", "isOvalo", "isSubscription",
            "isOvaloTrialEligible", "showOvaloUX", "isSubscriptionPlaybackAccess", "isFamilySubscriptionAvailable",
            "isSubscriptionTrialEligible", "isFamilySubscriptionTrialEligible", "showSubscriptionUX", "maxTrackCount",
            "totalTrackCount", "authentcationState", "subscriptionPlanName", "ovaloSubscriptionPricing",
            "nonOvaloSubscriptionPricing", "familySubscriptionPricing", "currencyType", "preferredContentLanguages",
            "preferredLanguagesPreviouslySet", "enableExplicitLanguageFilter", "deviceAuthStatus", "exceptions"));
    // Defaults: customerId is notSignedIn, and deviceAuthStatus stays undefined until a status is
    // stored.
    EXPECT_EQ(info()->GetValue("customerId")->GetStringValue().ToString(), "notSignedIn");
    EXPECT_EQ(info()->GetValue("authentcationState")->GetStringValue().ToString(), "signedIn");
    EXPECT_EQ(info()->GetValue("deviceType")->GetStringValue().ToString(), CustomerInfo::getDeviceType());
    EXPECT_TRUE(info()->GetValue("deviceAuthStatus")->IsUndefined()) << "no status stored yet";
    EXPECT_TRUE(info()->GetValue("maxTrackCount")->IsInt());
    EXPECT_TRUE(info()->GetValue("isPremium")->IsBool());
    // The name stays: read-only and not enumerable.
    info()->SetValue("_id", CefV8Value::CreateString("other"), V8_PROPERTY_ATTRIBUTE_NONE);
    EXPECT_EQ(info()->GetValue("_id")->GetStringValue().ToString(), "_customerInfo");
    updateTexts();

    // Changes take effect on commitChanges. The mirror is refilled asynchronously, hence the pump
    // until customerId shows the new value.
    CustomerInfo::setCustomerId("cust-7");
    CustomerInfo::setMaxTrackCount(250000);
    CustomerInfo::setPremiumAccount(true);
    CustomerInfo::setPreferredContentLanguages({"fr", "de"});
    CustomerInfo::setDeviceAuthStatus(R"({"code":"ok","tries":[1,2]})");
    CustomerInfo::raiseException("ZException");
    CustomerInfo::raiseException("AException");
    CustomerInfo::commitChanges();
    ASSERT_TRUE(page.pumpUntil([&] { return info()->GetValue("customerId")->GetStringValue() == "cust-7"; }));
    settle();
    EXPECT_FALSE(updateTexts().empty());
    EXPECT_EQ(info()->GetValue("maxTrackCount")->GetIntValue(), 250000);
    EXPECT_TRUE(info()->GetValue("isPremium")->GetBoolValue());
    // Preferred languages come out sorted and comma-joined, so "fr","de" gives "de,fr". Exceptions
    // are sorted, and the device status arrives as parsed JSON.
    EXPECT_EQ(info()->GetValue("preferredContentLanguages")->GetStringValue().ToString(), "de,fr");
    EXPECT_EQ(Kelvra::JS::v8ToJSONText(info()->GetValue("deviceAuthStatus")), R"({"code":"ok","tries":[1,2]})");
    EXPECT_EQ(Kelvra::JS::v8ToJSONText(info()->GetValue("exceptions")), R"(["AException","ZException"])");
    EXPECT_EQ(keysOf(info()).size(), 34u) << "values are replaced, not added";

    // Any customer information topic refills, whatever changed.
    Kelvra::Event::publish("CustomerInfo.Name", {});
    settle();
    // Publishing a CustomerInfo topic with no content still brings one customerInfo refresh.
    EXPECT_THAT(updateTexts(), ElementsAre("_customerInfo"));
}

TEST_F(AccountApiObjectTest, SignInSignOutDeviceAuthorizationAndExceptionsChangeTheCustomer)
{
    // The customer starts in AuthFlowFailed.
    ASSERT_NO_FATAL_FAILURE(openPage(accountPageUrl, CustomerInfo::AuthFlowFailed));
    std::vector<std::string> statusTopics;
    // Counts CustomerInfo.DeviceAuthStatus publications on the render thread, to see which calls
    // store a new status.
    const auto watch = Kelvra::Event::subscribeOnThread("CustomerInfo.DeviceAuthStatus",
        [&](const Kelvra::Event::Arguments&) { statusTopics.push_back("status"); }, Kelvra::Event::RENDER_THREAD);

    ASSERT_TRUE(callFromPage("signInComplete"));
    EXPECT_EQ(CustomerInfo::getAuthenticationState(), CustomerInfo::SignedIn);

    CustomerInfo::setDeviceAuthStatus(R"({"a":1})");
    CustomerInfo::commitChanges();
    settle();
    // Forgets the publication caused by this setup.
    statusTopics.clear();
    // Without an argument only the state changes.
    ASSERT_TRUE(callFromPage("deviceAuthorizationComplete"));
    EXPECT_EQ(CustomerInfo::getAuthenticationState(), CustomerInfo::AuthFinished);
    EXPECT_EQ(CustomerInfo::getDeviceAuthStatus(), R"({"a":1})");
    // An object equal to the stored text queues no change; a different one is stored.
    CefRefPtr<CefV8Value> same = Kelvra::JS::JSONCefV8Parser::fromString(R"({"a":1})");
    // An object whose JSON equals the stored text publishes nothing.
    ASSERT_TRUE(callFromPage("deviceAuthorizationComplete", {same}));
    settle();
    EXPECT_TRUE(statusTopics.empty());
    CefRefPtr<CefV8Value> other = Kelvra::JS::JSONCefV8Parser::fromString(R"({"a":2,"b":"x"})");
    CefRefPtr<CefV8Value> result = callFromPage("deviceAuthorizationComplete", {other, CefV8Value::CreateInt(1)});
    ASSERT_TRUE(result && result->GetBoolValue()) << "any other argument list is accepted";
    EXPECT_EQ(CustomerInfo::getDeviceAuthStatus(), R"({"a":1})") << "two arguments are not looked at";
    // A single differing argument is stored as JSON text and published once.
    ASSERT_TRUE(callFromPage("deviceAuthorizationComplete", {other}));
    settle();
    EXPECT_EQ(CustomerInfo::getDeviceAuthStatus(), R"({"a":2,"b":"x"})");
    EXPECT_THAT(statusTopics, ElementsAre("status"));

    // raiseException adds the name at once, and the mirror shows it after settling.
    ASSERT_TRUE(callFromPage("raiseException", {CefV8Value::CreateString("AccountLockedException")}));
    EXPECT_TRUE(CustomerInfo::hasException("AccountLockedException"));
    settle();
    EXPECT_EQ(Kelvra::JS::v8ToJSONText(info()->GetValue("exceptions")), R"(["AccountLockedException"])");
    ASSERT_TRUE(callFromPage("clearException", {CefV8Value::CreateString("AccountLockedException")}));
    EXPECT_FALSE(CustomerInfo::hasException("AccountLockedException"));

    CustomerInfo::setCustomerId("cust-9");
    CustomerInfo::commitChanges();
    // signOut resets customerId to notSignedIn and the state to SignedOut, and the mirror follows
    // after settling.
    ASSERT_TRUE(callFromPage("signOut"));
    EXPECT_EQ(CustomerInfo::getCustomerId(), "notSignedIn");
    EXPECT_EQ(CustomerInfo::getAuthenticationState(), CustomerInfo::SignedOut);
    settle();
    EXPECT_EQ(info()->GetValue("authentcationState")->GetStringValue().ToString(), "signedOut");
    EXPECT_EQ(info()->GetValue("customerId")->GetStringValue().ToString(), "notSignedIn");
}

TEST_F(AccountApiObjectTest, AnotherPageThanTheAuthenticationPageSendsItsUrlAgainAndRetriesWhilePending)
{
    // The page's URL differs from the authentication URL while the state is Pending. So the URL is
    // sent a second time after the sync-progress request, with one warning naming both URLs and
    // the state.
    ASSERT_NO_FATAL_FAILURE(openPage("https://www.example.com/other", CustomerInfo::Pending));
    EXPECT_THAT(accountMessages(),
        ElementsAre(accountUrlMessage(accountPageUrl), emptyMessage("AccountMessage_GetSyncProgress"),
            accountUrlMessage(accountPageUrl)));
    const auto warnings = logs->withEvent("wrongAuthUrlAndPending");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, 'W');
    EXPECT_EQ(warnings[0].field("authState"), "pending");
    EXPECT_EQ(warnings[0].field("contextUrl"), TestSupport::asFieldValue(accountPageUrl));
    EXPECT_EQ(warnings[0].field("authUrl"), TestSupport::asFieldValue("https://www.example.com/other"));
    updateTexts();

    // Two seconds later, two customerInfo refreshes run without a second check and without sending
    // anything.
    clock.advance(boost::posix_time::seconds(2));
    settle();
    EXPECT_THAT(updateTexts(), ElementsAre("_customerInfo", "_customerInfo"));
    EXPECT_EQ(logs->withEvent("wrongAuthUrlAndPending").size(), 1u) << "checked once";
    EXPECT_TRUE(accountMessages().empty());

    // A refresh that comes after its context has gone sets nothing.
    CefRefPtr<CefV8Context> second = CefStandIn::createV8Context(page.browser, page.frame);
    ASSERT_TRUE(api->bindToContext(page.browser, page.frame, second));
    settle();
    api->releaseContext(page.browser, page.frame, second);
    CefStandIn::releaseV8Context(second);
    script = nullptr;
    updateTexts();
    clock.advance(boost::posix_time::seconds(2));
    settle();
    EXPECT_EQ(logs->withEvent("updateWithInvalidContext").size(), 2u) << "the registration's refresh and the retry";
    EXPECT_TRUE(updateTexts().empty());
}

TEST_F(AccountApiObjectTest, ContentLanguagesComePreferredFirstToTheLatestFunction)
{
    // The factory hands out the test's client, so the test decides when each sync answers.
    CefRefPtr<AccountLanguageClient> client = new AccountLanguageClient();
    Kelvra::Internationalization::setContentLanguageClientFactory(
        [client]() -> CefRefPtr<Kelvra::ContentLanguageClient> { return client; });
    // Preferred languages are set before binding.
    CustomerInfo::setPreferredContentLanguages({"fr", "de"});
    ASSERT_NO_FATAL_FAILURE(openPage());

    CefRefPtr<TestSupport::RecordingHandler> first;
    CefRefPtr<TestSupport::RecordingHandler> second;
    // Two requests arrive before any answer, and only the second function is kept.
    ASSERT_TRUE(callFromPage("getContentLanguages", {page.function("first", first)}));
    ASSERT_TRUE(callFromPage("getContentLanguages", {page.function("second", second)}));
    const std::vector<Kelvra::AvailableLanguage> languages = {
        {u"English", u"English", "en", 1},
        {u"German", u"Deutsch", "de", 2},
        {u"Spanish", u"Espa\u00f1ol", "es", 3},
        {u"French", u"Fran\u00e7ais", "fr", 4},
    };
    // The answer lists preferred languages first and enabled, then the rest disabled. Each entry
    // has id, enabled, displayName and nativeScript, in the order de, fr, en, es.
    client->answer(languages);
    ASSERT_TRUE(page.pumpUntil([&] { return !second->calls.empty(); }));
    settle();
    EXPECT_TRUE(first->calls.empty()) << "replaced before the answer";
    ASSERT_EQ(second->calls.size(), 1u);
    ASSERT_EQ(second->calls[0].arguments.size(), 1u);
    EXPECT_EQ(Kelvra::JS::v8ToJSONText(second->calls[0].arguments[0]),
        "[{\"id\":\"de\",\"enabled\":true,\"displayName\":\"German\",\"nativeScript\":\"Deutsch\"},"
        "{\"id\":\"fr\",\"enabled\":true,\"displayName\":\"French\",\"nativeScript\":\"Fran\xC3\xA7" "ais\"},"
        "{\"id\":\"en\",\"enabled\":false,\"displayName\":\"English\",\"nativeScript\":\"English\"},"
        "{\"id\":\"es\",\"enabled\":false,\"displayName\":\"Spanish\",\"nativeScript\":\"Espa\xC3\xB1ol\"}]");

    // A later answer reaches the kept function again, on the render thread whatever thread it came on.
    std::thread([&] { client->answer({{u"Hindi", u"Hindi", "hi", 1}}); }).join();
    ASSERT_TRUE(page.pumpUntil([&] { return second->calls.size() == 2; }));
    EXPECT_EQ(Kelvra::JS::v8ToJSONText(second->calls[1].arguments[0]),
        R"([{"id":"hi","enabled":false,"displayName":"Hindi","nativeScript":"Hindi"}])");

    // Once the object is gone, an answer reaches nobody.
    closePage();
    client->answer(languages);
    settle();
    // Still two calls after the object is gone.
    EXPECT_EQ(second->calls.size(), 2u);
}

TEST_F(AccountApiObjectTest, LibraryDumpAnswerCallsTheGivenFunctionOnce)
{
    ASSERT_NO_FATAL_FAILURE(openPage());
    accountMessages();
    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    body->SetString("dumpPath", "/home/u/dump/DB.csv");
    // A dumpComplete that arrives before any function is given is ignored.
    arrive(ProxyFixtures::browserMessage("dumpComplete", body));
    CefRefPtr<TestSupport::RecordingHandler> done;
    // writeDBDump stores the function and sends the request.
    ASSERT_TRUE(callFromPage("writeDBDump", {page.function("done", done)}));
    EXPECT_THAT(accountMessages(), ElementsAre(emptyMessage("writeDBDump")));
    arrive(ProxyFixtures::browserMessage("dumpComplete", body));
    arrive(ProxyFixtures::browserMessage("dumpComplete", body));
    ASSERT_EQ(done->calls.size(), 1u) << "the slot is emptied by the answer";
    ASSERT_EQ(done->calls[0].arguments.size(), 1u);
    EXPECT_EQ(Kelvra::JS::v8ToJSONText(done->calls[0].arguments[0]), R"({"dumpPath":"/home/u/dump/DB.csv"})");

    // An answer while no object is bound reaches nobody.
    ASSERT_TRUE(callFromPage("writeDBDump", {page.function("late", done)}));
    closePage();
    arrive(ProxyFixtures::browserMessage("dumpComplete", body));
    // The late function is never called.
    EXPECT_TRUE(done->calls.empty());
}

// ---- the sync status

struct AccountSyncCase {
    const char* what;
    std::vector<AccountSyncClient> clients;
    bool initialSyncCompleted;
    const char* overall;
    int percent; // -1: not set
};

// Builds three named clients plus count − 3 generic ones, all with status 0 at 100. others has
// nine names, so count must stay at most 12; below 3, only the three named clients come back.
std::vector<AccountSyncClient> clientsAt100(int count)
{
    std::vector<AccountSyncClient> clients
        = {{"TavrenSync", 0, 100}, {"LyricsSync", 0, 100}, {"LocalMediaSync", 0, 100}};
    static const char* const others[] = {"C1", "C2", "C3", "C4", "C5", "C6", "C7", "C8", "C9"};
    for (int i = 0; i < count - 3; ++i)
        clients.push_back({others[i], 0, 100});
    return clients;
}

TEST_F(AccountApiObjectTest, SyncReportsGiveTheOverallStatusAndWeightedProgress)
{
    ASSERT_NO_FATAL_FAILURE(openPage());
    // Three named clients at 100 give 60, and each generic one adds 5. Eleven clients reach 100;
    // twelve sum to 105, which is logged as SyncProgressError and shown as 100. Out-of-range
    // percents still enter the sum: TavrenSync alone gives 45 at 100 and 45 × 150 / 100 → 67 at
    // 150. At -50 it gives -22, and adding 5 for Other makes -17.
    const AccountSyncCase cases[] = {
        {"three named clients", clientsAt100(3), true, "IN_PROGRESS", 60},
        {"eleven clients", clientsAt100(11), true, "IN_PROGRESS", 100},
        {"twelve clients", clientsAt100(12), true, "IN_PROGRESS", 100},
        {"a percent above 100 enters the sum", {{"TavrenSync", 4, 150}}, true, "PENDING", 67},
        {"a negative percent too", {{"TavrenSync", 2, -50}, {"Other", 2, 100}}, true, "SYNC_ERROR", -17},
        {"initial sync not completed", {{"TavrenSync", 1, 100}}, false, "PENDING", 45},
        {"failed", {{"TavrenSync", 1, 100}, {"LyricsSync", 2, 10}}, true, "SYNC_ERROR", 46},
        {"cancelled counts for nothing", {{"TavrenSync", 3, 20}, {"LyricsSync", 1, 100}}, true, "COMPLETED", 100},
        {"an unknown status fails", {{"TavrenSync", 7, 100}}, true, "SYNC_ERROR", 45},
        {"pending before failed", {{"A", 2, 0}, {"B", 4, 0}}, true, "PENDING", 0},
    };
    for (const AccountSyncCase& c : cases) {
        SCOPED_TRACE(c.what);
        logs->clear();
        updateTexts();
        // Each report sends exactly one _syncStatus update.
        arrive(syncReport(c.clients, c.initialSyncCompleted));
        EXPECT_THAT(updateTexts(), ElementsAre("_syncStatus"));
        EXPECT_EQ(syncStatus()->GetValue("SyncStatus")->GetStringValue().ToString(), c.overall);
        EXPECT_EQ(syncStatus()->GetValue("initialSyncCompleted")->GetBoolValue(), c.initialSyncCompleted);
        EXPECT_FALSE(syncStatus()->GetValue("reSyncing")->GetBoolValue());
        EXPECT_EQ(syncStatus()->GetValue("SyncProgressPercent")->GetIntValue(), c.percent);
        const auto clamped = logs->withEvent("SyncProgressError");
        // Only the twelve-client case goes above 100.
        ASSERT_EQ(clamped.size(), c.clients.size() == 12 ? 1u : 0u);
        if (!clamped.empty()) {
            EXPECT_EQ(clamped[0].level, 'W');
            EXPECT_EQ(clamped[0].field("syncProgress"), "105");
        }
    }
}

TEST_F(AccountApiObjectTest, SyncClientsShowTheirStatusNamesAndPercentsWithinRange)
{
    ASSERT_NO_FATAL_FAILURE(openPage());
    // Per client, status 7 gets an empty name and logs UnexpectedSyncStatus. Percents of 150 and
    // -1 are left out. Of the two LyricsSync entries, the later one is shown.
    arrive(syncReport(
        {{"TavrenSync", 7, 150}, {"LyricsSync", 0, 10}, {"LyricsSync", 1, 40}, {"Other", 4, -1}, {"Gone", 3, 20}},
        true));
    CefRefPtr<CefV8Value> tavren = syncStatus()->GetValue("TavrenSync");
    ASSERT_TRUE(tavren && tavren->IsObject());
    EXPECT_EQ(tavren->GetValue("SyncStatus")->GetStringValue().ToString(), "");
    EXPECT_FALSE(tavren->HasValue("SyncProgressPercent")) << "150 is out of range";
    EXPECT_EQ(Kelvra::JS::v8ToJSONText(syncStatus()->GetValue("LyricsSync")),
        R"({"SyncStatus":"COMPLETED","SyncProgressPercent":40})")
        << "the later of two elements of one name";
    EXPECT_EQ(Kelvra::JS::v8ToJSONText(syncStatus()->GetValue("Other")), R"({"SyncStatus":"PENDING"})");
    EXPECT_EQ(Kelvra::JS::v8ToJSONText(syncStatus()->GetValue("Gone")),
        R"({"SyncStatus":"CANCELLED","SyncProgressPercent":20})");
    const auto unexpected = logs->withEvent("UnexpectedSyncStatus");
    ASSERT_EQ(unexpected.size(), 1u);
    EXPECT_EQ(unexpected[0].level, 'E');
    EXPECT_EQ(unexpected[0].field("function"),
        TestSupport::asFieldValue("Kelvra::Account::JSObject::updateSyncStatus"));
    // The overall percent still counts TavrenSync's 150, as 67. The expected sum is 74, which the
    // empty report below keeps.
    EXPECT_EQ(syncStatus()->GetValue("SyncProgressPercent")->GetIntValue(), 67 + 6 + 0 + 1);

    // An empty list changes the status but keeps the percent and the clients; no list changes nothing.
    arrive(syncReport({}, false));
    EXPECT_EQ(syncStatus()->GetValue("SyncStatus")->GetStringValue().ToString(), "PENDING");
    EXPECT_EQ(syncStatus()->GetValue("SyncProgressPercent")->GetIntValue(), 74);
    EXPECT_TRUE(syncStatus()->HasValue("TavrenSync"));
    arrive(syncReport({}, true));
    EXPECT_EQ(syncStatus()->GetValue("SyncStatus")->GetStringValue().ToString(), "COMPLETED");
    updateTexts();
    CefRefPtr<CefDictionaryValue> noClients = CefDictionaryValue::Create();
    noClients->SetBool("initialSyncCompleted", false);
    arrive(ProxyFixtures::browserMessage("AccountMessage_SyncProgress", noClients));
    EXPECT_TRUE(updateTexts().empty());
    EXPECT_EQ(syncStatus()->GetValue("SyncStatus")->GetStringValue().ToString(), "COMPLETED");
}

TEST_F(AccountApiObjectTest, ForceReSyncRunsUntilAReportShowsItFinished)
{
    ASSERT_NO_FATAL_FAILURE(openPage());
    accountMessages();
    updateTexts();
    // The first call starts a re-sync, sets reSyncing and sends forceReSync. A second call while
    // that runs returns false and logs an error without sending anything.
    CefRefPtr<CefV8Value> started = callFromPage("forceReSync");
    ASSERT_TRUE(started && started->IsBool());
    EXPECT_TRUE(started->GetBoolValue());
    EXPECT_TRUE(syncStatus()->GetValue("reSyncing")->GetBoolValue());
    EXPECT_THAT(updateTexts(), ElementsAre("_syncStatus"));
    CefRefPtr<CefV8Value> again = callFromPage("forceReSync");
    ASSERT_TRUE(again && again->IsBool());
    EXPECT_FALSE(again->GetBoolValue());
    const auto refused = logs->withEvent("reSyncing");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].level, 'E');
    EXPECT_THAT(accountMessages(), ElementsAre(emptyMessage("forceReSync"))) << "one message";

    struct Step {
        std::vector<AccountSyncClient> clients;
        bool initialSyncCompleted;
        Kelvra::Account::ReSyncState state;
    };
    // A completed report right after the request belongs to the previous pass and leaves the state
    // Requested. The next report moves it to Running. It stays Running while TavrenSync is in
    // progress, and a report with TavrenSync complete returns it to Idle.
    const Step steps[] = {
        {{{"TavrenSync", 1, 100}}, true, Kelvra::Account::Requested}, // the old pass's report
        {{{"TavrenSync", 0, 10}}, false, Kelvra::Account::Running},
        {{{"TavrenSync", 0, 50}}, true, Kelvra::Account::Running}, // still in progress
        {{{"TavrenSync", 1, 100}, {"LyricsSync", 2, 0}}, true, Kelvra::Account::Idle},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.state);
        arrive(syncReport(step.clients, step.initialSyncCompleted));
        // reSyncing is true in every state except Idle.
        EXPECT_EQ(syncStatus()->GetValue("reSyncing")->GetBoolValue(), step.state != Kelvra::Account::Idle);
    }
    CefRefPtr<CefV8Value> later = callFromPage("forceReSync");
    ASSERT_TRUE(later && later->GetBoolValue()) << "a new re-sync once the last one finished";
}

TEST_F(AccountApiObjectTest, ReportsAfterTheObjectIsGoneAreDropped)
{
    ASSERT_NO_FATAL_FAILURE(openPage());
    closePage();
    // With no bound object, the report sends no update.
    arrive(syncReport(clientsAt100(3), true));
    EXPECT_TRUE(updateTexts().empty());

    // A new binding takes the reports.
    script = api->bindToContext(page.browser, page.frame, page.context);
    ASSERT_TRUE(script);
    settle();
    updateTexts();
    arrive(syncReport(clientsAt100(3), true));
    EXPECT_THAT(updateTexts(), ElementsAre("_syncStatus"));
    // The new binding computes the same 60 as three named clients did in the sync-report test.
    EXPECT_EQ(syncStatus()->GetValue("SyncProgressPercent")->GetIntValue(), 60);
}

} // namespace
