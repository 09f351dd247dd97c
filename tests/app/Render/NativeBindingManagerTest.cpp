/*
 * Tests the render-side manager that decides which frames get a "Native" global and that binds and
 * unbinds it. A URL is trusted only when it matches one of three patterns over the store's host
 * and endings in full, and only in a top-level frame. OnWebKitInitialized builds the modules.
 * OnContextCreated then installs a read-only Native in trusted contexts, and OnContextReleased
 * removes it, after which functions the page kept return undefined. Handlers called from another
 * thread are logged and ignored. A manager destroyed before UnregisterModules logs an error. The
 * fixture enters the context around each handler call, captures logs, and switches the audio
 * engine to null output.
 */
#include "app/Render/NativeBindingManager.h"

#include <gtest/gtest.h>

#include <QString>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/ProcessType.h"
#include "native/Util/Deployment.h"
#include "native/Util/Logging.h"
#include "platform/bass/Bass.h"
#include "support/LogCapture.h"
#include "support/RenderPage.h"

namespace {

using TestSupport::asFieldValue;

using Kelvra::Api::NativeBindingManager;

// Sets the parsed process type to renderer for the fixture's lifetime and puts back the browser
// type at destruction.
struct NativeBindingManagerRenderProcessKind {
    NativeBindingManagerRenderProcessKind() { Kelvra::parseProcessType("--type=renderer"); }
    ~NativeBindingManagerRenderProcessKind() { Kelvra::parseProcessType("--type=browser"); }
};

// The deployment's UTF-16 domain label as UTF-8, so it can be joined into URL strings.
std::string storeLabel()
{
    return QString::fromUtf16(Kelvra::Deployment::webStoreDomainLabel()).toStdString();
}

// The endings in the deployment's order; storeHost depends on this order through index 0.
std::vector<std::string> storeEndings()
{
    std::vector<std::string> endings;
    for (const char16_t* ending : Kelvra::Deployment::webStoreEndings())
        endings.push_back(QString::fromUtf16(ending).toStdString());
    return endings;
}

// The store's host with the generic commercial ending.
std::string storeHost()
{
    // at(0) throws std::out_of_range if the deployment lists no ending; StoreHasTenEndings checks
    // the count.
    return storeLabel() + "." + storeEndings().at(0);
}

// Used by the cases that show letter case is ignored in scheme, host and path.
std::string upper(const std::string& text)
{
    return QString::fromStdString(text).toUpper().toStdString();
}

// The fixture page's URL, on the web application path, so it matches pattern 1 and is trusted.
std::string pageUrl()
{
    return "https://www." + storeHost() + "/kelvra/webapp/index.html";
}

// The size check runs first, so the start position passed to compare cannot wrap around: for text
// "ab" and end "abc" the result is false without calling compare.
bool endsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Read from the context's global object, where the manager installs its binding.
CefRefPtr<CefV8Value> nativeOf(CefRefPtr<CefV8Context> context)
{
    return context->GetGlobal()->GetValue("Native");
}

class NativeBindingManagerTest : public ::testing::Test {
protected:
    // Runs after the members are built, so records from building the page and manager come before
    // the capture starts.
    void SetUp() override
    {
        logs = TestSupport::captureLogs();
        // The player starts the audio engine when the modules are created.
        BassStandIn::useNullOutput(true);
    }

    // The framework calls the handler with the new or released context entered.
    void created(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefRefPtr<CefV8Context> context)
    {
        // Enters the context only if it is not already current, so the handler runs with that
        // context current.
        Entered scope(context);
        manager.OnContextCreated(browser, frame, context);
    }
    void released(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefRefPtr<CefV8Context> context)
    {
        Entered scope(context);
        manager.OnContextReleased(browser, frame, context);
    }
    void createdPage() { created(page.browser, page.frame, page.context); }
    void releasedPage() { released(page.browser, page.frame, page.context); }

    // Native.nativeAPIVersion called from the page of that context; null when it threw.
    CefRefPtr<CefV8Value> callVersion(CefRefPtr<CefV8Value> function, CefRefPtr<CefV8Context> context,
                                      const CefV8ValueList& arguments = {})
    {
        // Passes no receiver object, so the result depends only on the function and the context it
        // runs in.
        return function->ExecuteFunctionWithContext(context, nullptr, arguments);
    }

    std::vector<std::string> managerEvents() const { return logs->events("NativeBindingManager"); }

    // The manager's records, its plain ones (no event word) included.
    std::vector<TestSupport::LogEntry> managerRecords() const
    {
        // Plain records carry no event word and are matched on the " in NativeBindingManager "
        // text of their line, for example the URL match and the "complete." line.
        std::vector<TestSupport::LogEntry> found;
        for (const TestSupport::LogEntry& entry : logs->entries()) {
            if (entry.category == "NativeBindingManager"
                || (entry.event.empty() && entry.line.find(" in NativeBindingManager ") != std::string::npos))
                found.push_back(entry);
        }
        return found;
    }

    // Enters only when the context is not already current, and exits only what it entered. A
    // nested or failed Enter therefore never gets an unmatched Exit.
    struct Entered {
        explicit Entered(CefRefPtr<CefV8Context> context)
            : context(context)
        {
            CefRefPtr<CefV8Context> current = CefV8Context::GetCurrentContext();
            entered = !(current && current->IsSame(context)) && context->Enter();
        }
        ~Entered()
        {
            if (entered)
                context->Exit();
        }
        CefRefPtr<CefV8Context> context;
        bool entered = false;
    };

    // Declared first, so the renderer type is set before the page and manager are constructed.
    NativeBindingManagerRenderProcessKind kind;
    // Built on pageUrl, so its main frame is trusted by pattern 1.
    TestSupport::RenderPage page{pageUrl()};
    NativeBindingManager manager;
    std::shared_ptr<TestSupport::LogRecords> logs;
};

// ---- Which pages are trusted

struct UrlCase {
    // Must match the whole string; the cases below add prefixes and suffixes to trusted URLs to
    // check this.
    std::string url;
    // The trusted pattern that matches first (0: the cloud player path, 1: the web application path,
    // 2: the sign-in path); -1 for an untrusted page.
    int pattern;
};

// Hosts and labels come from the deployment helpers, so the cases follow its label and its ending
// list.
std::vector<UrlCase> urlCases()
{
    const std::string host = storeHost();
    const std::string label = storeLabel();
    // Each fixed case uses the first ending; the loop below covers all the others.
    std::vector<UrlCase> cases = {
        {"https://" + host + "/kelvra/webapp", 1},
        {"https://www." + host + "/kelvra/webapp/index.html#/albums", 1},
        {"https://a1.b-c.de9." + host + ":8443/kelvra/webapp?lang=de", 1},
        {"https://" + host + ":443/kelvra/webapp", 1},
        {"https://www." + host + "/kelvra/webappX", 1},
        {"https://music." + host + "/gp/durudu/cloud/mp3/webapp", 0},
        {"https://" + host + ":8080/gp/durudu/cloud/mp3/webapp/player?x=1", 0},
        {"https://www." + host + "/ap/signin?openid.return_to=x", 2},
        {"https://" + host + "/ap/", 2},
        // Letter case does not matter anywhere.
        {"HTTPS://WWW." + upper(host) + "/KELVRA/WEBAPP/", 1},
        {"https://Music." + upper(host) + ":8080/GP/Durudu/Cloud/MP3/WebApp", 0},
        {"Https://WWW." + upper(host) + "/AP/SignIn", 2},
        // The sign-in path takes no port.
        {"https://www." + host + ":443/ap/signin", -1},
        {"https://" + host + ":8443/ap/", -1},
        // Only HTTPS.
        {"http://www." + host + "/kelvra/webapp", -1},
        {"http://" + host + "/gp/durudu/cloud/mp3/webapp", -1},
        {"http://www." + host + "/ap/signin", -1},
        // The whole URL must match: an allowed URL as a part of another one is not enough.
        {"https://evil.example.org/redirect?to=https://www." + host + "/kelvra/webapp", -1},
        {"https://evil.example.org/https://www." + host + "/ap/signin", -1},
        {"xhttps://www." + host + "/ap/signin", -1},
        {" https://www." + host + "/kelvra/webapp", -1},
        {"view-source:https://www." + host + "/kelvra/webapp", -1},
        {"https://www." + host + ".evil.example.org/kelvra/webapp", -1},
        {"https://www." + host + "@evil.example.org/kelvra/webapp", -1},
        // Sub-domain labels: a letter, then at least one letter, digit or hyphen.
        {"https://a." + host + "/kelvra/webapp", -1},
        {"https://1a." + host + "/kelvra/webapp", -1},
        {"https://-ab." + host + "/kelvra/webapp", -1},
        {"https://a_b." + host + "/kelvra/webapp", -1},
        {"https://not" + host + "/kelvra/webapp", -1},
        {"https://." + host + "/kelvra/webapp", -1},
        // The store's own label with one of its endings.
        {"https://" + label + "/kelvra/webapp", -1},
        {"https://" + label + ".net.example/kelvra/webapp", -1},
        {"https://www.other-store." + storeEndings().at(0) + "/kelvra/webapp", -1},
        // Port: one or more digits after the colon.
        {"https://" + host + ":/kelvra/webapp", -1},
        {"https://" + host + ":84a3/kelvra/webapp", -1},
        // Paths.
        {"https://" + host + "/kelvra/webap", -1},
        {"https://" + host + "/kelvra", -1},
        {"https://" + host + "/other/kelvra/webapp", -1},
        {"https://" + host + "/gp/durudu/cloud/mp3", -1},
        {"https://" + host + "/ap", -1},
        {"https://" + host + "/", -1},
        {"https://" + host, -1},
        {"about:blank", -1},
        {"", -1},
    };
    // For each ending it adds one case per pattern, so ten endings give thirty more cases.
    for (const std::string& ending : storeEndings()) {
        cases.push_back({"https://www." + label + "." + ending + "/kelvra/webapp", 1});
        cases.push_back({"https://" + label + "." + ending + ":8443/gp/durudu/cloud/mp3/webapp", 0});
        cases.push_back({"https://www." + label + "." + ending + "/ap/signin", 2});
    }
    return cases;
}

// Fixes the count the ending loop relies on, and that pattern indices 0 to 2 are in range.
TEST_F(NativeBindingManagerTest, StoreHasTenEndings)
{
    EXPECT_EQ(storeEndings().size(), 10u);
    EXPECT_EQ(NativeBindingManager::trustedUrlPatterns().size(), 3u);
}

TEST_F(NativeBindingManagerTest, TopLevelPagesOfTheStoreOverHttpsAreTrustedByTheFirstMatchingPattern)
{
    // A reference to the manager's static list, used to compare each logged pattern's text with
    // the expected index.
    const std::vector<QRegExp>& patterns = NativeBindingManager::trustedUrlPatterns();
    ASSERT_EQ(patterns.size(), 3u);
    for (const UrlCase& item : urlCases()) {
        SCOPED_TRACE("\"" + item.url + "\"");
        // Cleared for each case, because every case checks the full set of records its one call
        // produced.
        logs->clear();
        // A browser whose main frame shows the URL, so the iframe check never applies to these
        // cases.
        CefRefPtr<CefBrowser> browser = CefStandIn::createBrowser(item.url);

        const bool trusted = manager.contextIsTrusted(browser, browser->GetMainFrame());

        // A pattern index of 0 or more means trusted; -1 means refused.
        EXPECT_EQ(trusted, item.pattern >= 0);
        const std::vector<TestSupport::LogEntry> entries = logs->entries();
        // A refused URL writes no record at all.
        if (item.pattern < 0) {
            EXPECT_TRUE(entries.empty());
            continue;
        }
        // A trusted URL writes one plain INFO line ending in the URL and the source of the first
        // matching pattern. For example, the sign-in case with index 2 must log
        // patterns[2].pattern().
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_TRUE(endsWith(entries[0].line, " : " + item.url + " matched trusted url: "
                                                  + patterns[static_cast<std::size_t>(item.pattern)].pattern().toStdString()))
            << entries[0].line;
        EXPECT_NE(entries[0].line.find(" INFO in NativeBindingManager "), std::string::npos) << entries[0].line;
    }
}

// The child frame has the same trusted URL as the page. The first assertion shows the URL alone
// would pass, so the refusal comes from the frame being a child.
TEST_F(NativeBindingManagerTest, TrustedUrlInAnIframeIsRefused)
{
    CefRefPtr<CefFrame> iframe = CefStandIn::createChildFrame(page.frame, pageUrl());
    ASSERT_TRUE(manager.contextIsTrusted(page.browser, page.frame));
    logs->clear();

    EXPECT_FALSE(manager.contextIsTrusted(page.browser, iframe));
    const std::vector<TestSupport::LogEntry> records = logs->inCategory("NativeBindingManager");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 'W');
    EXPECT_EQ(records[0].event, "blockNativeBindingToIframe");
    EXPECT_EQ(records[0].field("function"), "Kelvra>Api>NativeBindingManager>contextIsTrusted");
}

// ---- Installing "Native"

TEST_F(NativeBindingManagerTest, WebKitInitialisationCreatesTheModules)
{
    // No modules exist until WebKit initialisation.
    EXPECT_TRUE(manager.modules().empty());
    manager.OnWebKitInitialized();

    EXPECT_EQ(managerEvents(), std::vector<std::string>{"webKitInitialized"});
    std::vector<std::string> names;
    for (const auto& module : manager.modules())
        names.push_back(module->name().ToString());
    // The modules built so far, in the order the page expects them.
    EXPECT_EQ(names, (std::vector<std::string>{"Player", "LoggerLib", "Core", "CoreAPI", "Account", "Marketplace"}));
}

// Each module is checked as an object on Native and as unchanged after an assignment attempt.
// Native itself is also checked against replacement on the global object.
TEST_F(NativeBindingManagerTest, TrustedContextGetsAReadOnlyNativeWithItsVersionAndEveryModule)
{
    manager.OnWebKitInitialized();
    ASSERT_FALSE(manager.modules().empty());
    createdPage();

    CefRefPtr<CefV8Value> native = nativeOf(page.context);
    ASSERT_TRUE(native && native->IsObject());
    for (const auto& module : manager.modules()) {
        SCOPED_TRACE(module->name().ToString());
        CefRefPtr<CefV8Value> value = native->GetValue(module->name());
        ASSERT_TRUE(value && value->IsObject());
        // The page cannot assign over a module.
        native->SetValue(module->name(), CefV8Value::CreateString("replaced"), V8_PROPERTY_ATTRIBUTE_NONE);
        CefRefPtr<CefV8Value> after = native->GetValue(module->name());
        EXPECT_TRUE(after && after->IsSame(value));
    }
    // The player's network settings are its child object.
    CefRefPtr<CefV8Value> playerConfig = native->GetValue("Player")->GetValue("Config");
    ASSERT_TRUE(playerConfig && playerConfig->IsObject());
    EXPECT_TRUE(playerConfig->HasValue("netReadTimeout"));
    // Replacing Native itself on the global object is ignored in the same way.
    page.context->GetGlobal()->SetValue("Native", CefV8Value::CreateInt(1), V8_PROPERTY_ATTRIBUTE_NONE);
    CefRefPtr<CefV8Value> afterAssignment = nativeOf(page.context);
    EXPECT_TRUE(afterAssignment && afterAssignment->IsSame(native));

    CefRefPtr<CefV8Value> version = native->GetValue("nativeAPIVersion");
    ASSERT_TRUE(version && version->IsFunction());
    // The version is "4.0" whatever the arguments: none, one string, or three values of mixed
    // types.
    const std::vector<CefV8ValueList> argumentLists = {
        {},
        {CefV8Value::CreateString("3.0")},
        {CefV8Value::CreateInt(5), CefV8Value::CreateNull(), CefV8Value::CreateBool(true)},
    };
    for (const CefV8ValueList& arguments : argumentLists) {
        SCOPED_TRACE(arguments.size());
        // Called with Native as the receiver, as the page would call it, in contrast to
        // callVersion.
        CefRefPtr<CefV8Value> result = page.call(version, arguments, native);
        ASSERT_TRUE(result && result->IsString());
        EXPECT_EQ(result->GetStringValue().ToString(), "4.0");
    }
    // Shows that every call found its module object for this frame.
    EXPECT_TRUE(logs->withEvent("CallbackExecutedForInvalidObject").empty());
}

TEST_F(NativeBindingManagerTest, ContextCreationIsLoggedWithTheUrlAndTheOutcome)
{
    // Debug level is needed for the fourth record, the DEBUG "complete" line.
    Kelvra::Logging::instance().setMinLogLevel("debug");
    manager.OnWebKitInitialized();
    logs->clear();
    createdPage();

    const std::vector<TestSupport::LogEntry> records = managerRecords();
    // Expected order: info onContextCreated, the plain match line, the warning
    // trustedContextCreated, then the debug completion line.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].level, 'I');
    EXPECT_EQ(records[0].event, "onContextCreated");
    EXPECT_EQ(records[0].field("url"), asFieldValue(pageUrl()));
    // A top-level frame has no parent, so the field is absent.
    EXPECT_EQ(records[0].field("parent"), "<missing>");
    EXPECT_EQ(records[0].field("function"), "Kelvra>Api>NativeBindingManager>OnContextCreated");
    // The match, a plain record.
    EXPECT_NE(records[1].line.find(pageUrl() + " matched trusted url: "), std::string::npos) << records[1].line;
    EXPECT_EQ(records[2].level, 'W');
    EXPECT_EQ(records[2].event, "trustedContextCreated");
    EXPECT_EQ(records[2].field("url"), asFieldValue(pageUrl()));
    EXPECT_TRUE(endsWith(records[3].line, "OnContextCreated complete.")) << records[3].line;
    EXPECT_NE(records[3].line.find(" DEBUG in NativeBindingManager"), std::string::npos) << records[3].line;
}

// One page is bound first; then an iframe of it and a main frame with an untrusted URL are
// created, and each must be refused without disturbing the page.
TEST_F(NativeBindingManagerTest, UntrustedPagesAndIframesGetNothing)
{
    manager.OnWebKitInitialized();
    createdPage();
    CefRefPtr<CefFrame> iframe = CefStandIn::createChildFrame(page.frame, pageUrl() + "#inner");
    CefRefPtr<CefV8Context> iframeContext = CefStandIn::createV8Context(page.browser, iframe);
    const std::string otherUrl = "https://evil.example.org/kelvra/webapp";
    CefRefPtr<CefBrowser> other = CefStandIn::createBrowser(otherUrl);
    CefRefPtr<CefV8Context> otherContext = CefStandIn::createV8Context(other, other->GetMainFrame());
    logs->clear();

    created(page.browser, iframe, iframeContext);
    const std::vector<TestSupport::LogEntry> iframeRecords = logs->inCategory("NativeBindingManager");
    logs->clear();
    created(other, other->GetMainFrame(), otherContext);
    const std::vector<TestSupport::LogEntry> otherRecords = logs->inCategory("NativeBindingManager");

    EXPECT_FALSE(iframeContext->GetGlobal()->HasValue("Native"));
    EXPECT_FALSE(otherContext->GetGlobal()->HasValue("Native"));
    // The top-level page keeps its own.
    EXPECT_TRUE(page.context->GetGlobal()->HasValue("Native"));

    // The iframe gives three records: creation with its parent's URL, the iframe block, then the
    // untrusted-context warning.
    ASSERT_EQ(iframeRecords.size(), 3u);
    EXPECT_EQ(iframeRecords[0].event, "onContextCreated");
    EXPECT_EQ(iframeRecords[0].field("url"), asFieldValue(pageUrl() + "#inner"));
    EXPECT_EQ(iframeRecords[0].field("parent"), asFieldValue(pageUrl()));
    EXPECT_EQ(iframeRecords[1].event, "blockNativeBindingToIframe");
    EXPECT_EQ(iframeRecords[2].level, 'W');
    EXPECT_EQ(iframeRecords[2].event, "blockedUnTrustedContextCreation");
    EXPECT_EQ(iframeRecords[2].field("url"), asFieldValue(pageUrl() + "#inner"));

    // A refused main frame gives no iframe record, only creation and the untrusted-context
    // warning.
    ASSERT_EQ(otherRecords.size(), 2u);
    EXPECT_EQ(otherRecords[0].event, "onContextCreated");
    EXPECT_EQ(otherRecords[0].field("url"), asFieldValue(otherUrl));
    EXPECT_EQ(otherRecords[1].event, "blockedUnTrustedContextCreation");
    EXPECT_EQ(otherRecords[1].field("url"), asFieldValue(otherUrl));

    // Their release touches nothing.
    logs->clear();
    // Releasing an untrusted context logs only onContextReleased and leaves the page's binding
    // alone.
    released(other, other->GetMainFrame(), otherContext);
    EXPECT_EQ(managerEvents(), std::vector<std::string>{"onContextReleased"});
    EXPECT_TRUE(page.context->GetGlobal()->HasValue("Native"));
}

// ---- Releasing contexts

TEST_F(NativeBindingManagerTest, ReleaseRemovesNativeAndLeavesItsFunctionsWithoutAnObject)
{
    manager.OnWebKitInitialized();
    createdPage();
    // Kept so it can be called after the release.
    CefRefPtr<CefV8Value> version = nativeOf(page.context)->GetValue("nativeAPIVersion");
    logs->clear();

    releasedPage();

    EXPECT_FALSE(page.context->GetGlobal()->HasValue("Native"));
    const std::vector<TestSupport::LogEntry> records = logs->inCategory("NativeBindingManager");
    // At least two records are expected; only the first and the last are pinned down.
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records.front().event, "onContextReleased");
    EXPECT_EQ(records.front().field("url"), asFieldValue(pageUrl()));
    EXPECT_EQ(records.back().level, 'I');
    EXPECT_EQ(records.back().event, "trustedContextReleased");
    EXPECT_EQ(records.back().field("url"), asFieldValue(pageUrl()));
    EXPECT_TRUE(logs->withEvent("unknownTrustedContextReleased").empty());

    // A function the page kept: its module has no object for the frame any more.
    logs->clear();
    // The function still runs, but its module has no object for this frame. It returns undefined
    // and logs one error under NativeApiObject naming the API.
    CefRefPtr<CefV8Value> result = callVersion(version, page.context);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->IsUndefined());
    const std::vector<TestSupport::LogEntry> invalid = logs->withEvent("CallbackExecutedForInvalidObject");
    ASSERT_EQ(invalid.size(), 1u);
    EXPECT_EQ(invalid[0].level, 'E');
    EXPECT_EQ(invalid[0].category, "NativeApiObject");
    EXPECT_EQ(invalid[0].field("api"), "nativeAPIVersion");

    // The next context of the frame is bound afresh.
    CefRefPtr<CefV8Context> next = CefStandIn::createV8Context(page.browser, page.frame);
    // The new context of the same frame is bound again and answers "4.0".
    created(page.browser, page.frame, next);
    CefRefPtr<CefV8Value> nextNative = nativeOf(next);
    ASSERT_TRUE(nextNative);
    CefRefPtr<CefV8Value> nextResult = callVersion(nextNative->GetValue("nativeAPIVersion"), next);
    ASSERT_TRUE(nextResult && nextResult->IsString());
    EXPECT_EQ(nextResult->GetStringValue().ToString(), "4.0");
}

// A second context of the same frame takes the frame's entry. Releasing it removes that entry, so
// the first context's later release finds nothing and logs a warning.
TEST_F(NativeBindingManagerTest, SecondContextOfAFrameReplacesItsEntryAndItsReleaseRemovesIt)
{
    manager.OnWebKitInitialized();
    createdPage();
    CefRefPtr<CefV8Context> second = CefStandIn::createV8Context(page.browser, page.frame);
    created(page.browser, page.frame, second);

    CefRefPtr<CefV8Value> native = nativeOf(second);
    ASSERT_TRUE(native && native->IsObject());
    CefRefPtr<CefV8Value> result = callVersion(native->GetValue("nativeAPIVersion"), second);
    ASSERT_TRUE(result && result->IsString());
    EXPECT_EQ(result->GetStringValue().ToString(), "4.0");

    logs->clear();
    released(page.browser, page.frame, second);
    EXPECT_FALSE(second->GetGlobal()->HasValue("Native"));
    EXPECT_TRUE(logs->withEvent("unknownTrustedContextReleased").empty());

    // The entry has gone with the second context: the frame has none left to release.
    logs->clear();
    releasedPage();
    const std::vector<TestSupport::LogEntry> unknown = logs->withEvent("unknownTrustedContextReleased");
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0].level, 'W');
    EXPECT_EQ(unknown[0].category, "NativeBindingManager");
    EXPECT_EQ(unknown[0].field("url"), asFieldValue(pageUrl()));
}

// A trusted frame released without ever being created logs the trusted release and then the
// unknown-context warning.
TEST_F(NativeBindingManagerTest, ReleaseOfATrustedFrameThatWasNeverBoundIsReported)
{
    manager.OnWebKitInitialized();
    releasedPage();
    EXPECT_EQ(managerEvents(), (std::vector<std::string>{"webKitInitialized", "onContextReleased",
                                                         "trustedContextReleased", "unknownTrustedContextReleased"}));
}

// Two browsers with different trusted patterns, each bound to its own object.
TEST_F(NativeBindingManagerTest, TwoTrustedFramesEachReachTheirOwnObjectAndOutliveEachOther)
{
    manager.OnWebKitInitialized();
    createdPage();
    const std::string secondUrl = "https://music." + storeHost() + "/gp/durudu/cloud/mp3/webapp";
    CefRefPtr<CefBrowser> secondBrowser = CefStandIn::createBrowser(secondUrl);
    CefRefPtr<CefFrame> secondFrame = secondBrowser->GetMainFrame();
    CefRefPtr<CefV8Context> secondContext = CefStandIn::createV8Context(secondBrowser, secondFrame);
    created(secondBrowser, secondFrame, secondContext);

    CefRefPtr<CefV8Value> firstVersion = nativeOf(page.context)->GetValue("nativeAPIVersion");
    ASSERT_TRUE(nativeOf(secondContext));
    CefRefPtr<CefV8Value> secondVersion = nativeOf(secondContext)->GetValue("nativeAPIVersion");
    // Each version function is called in its own context.
    for (const auto& [function, context] : {std::make_pair(firstVersion, page.context),
                                            std::make_pair(secondVersion, secondContext)}) {
        CefRefPtr<CefV8Value> result = callVersion(function, context);
        ASSERT_TRUE(result && result->IsString());
        EXPECT_EQ(result->GetStringValue().ToString(), "4.0");
    }

    // The first page goes: the second keeps working.
    releasedPage();
    logs->clear();
    CefRefPtr<CefV8Value> fromSecond = callVersion(secondVersion, secondContext);
    ASSERT_TRUE(fromSecond && fromSecond->IsString());
    EXPECT_EQ(fromSecond->GetStringValue().ToString(), "4.0");
    EXPECT_TRUE(logs->withEvent("CallbackExecutedForInvalidObject").empty());
    CefRefPtr<CefV8Value> fromFirst = callVersion(firstVersion, page.context);
    ASSERT_TRUE(fromFirst);
    EXPECT_TRUE(fromFirst->IsUndefined());
    EXPECT_EQ(logs->withEvent("CallbackExecutedForInvalidObject").size(), 1u);
    EXPECT_TRUE(secondContext->GetGlobal()->HasValue("Native"));

    // Released while another context is the current one.
    released(secondBrowser, secondFrame, secondContext);
    // The release still removes the second context's Native.
    EXPECT_FALSE(secondContext->GetGlobal()->HasValue("Native"));
}

// Releasing the later frame first must leave the earlier frame's binding working.
TEST_F(NativeBindingManagerTest, ReleaseInTheOtherOrderLeavesTheFirstFrameWorking)
{
    manager.OnWebKitInitialized();
    createdPage();
    const std::string secondUrl = "https://www." + storeHost() + "/kelvra/webapp/mini";
    CefRefPtr<CefBrowser> secondBrowser = CefStandIn::createBrowser(secondUrl);
    CefRefPtr<CefFrame> secondFrame = secondBrowser->GetMainFrame();
    CefRefPtr<CefV8Context> secondContext = CefStandIn::createV8Context(secondBrowser, secondFrame);
    created(secondBrowser, secondFrame, secondContext);

    released(secondBrowser, secondFrame, secondContext);
    logs->clear();
    CefRefPtr<CefV8Value> result = callVersion(nativeOf(page.context)->GetValue("nativeAPIVersion"), page.context);
    ASSERT_TRUE(result && result->IsString());
    EXPECT_EQ(result->GetStringValue().ToString(), "4.0");
    EXPECT_TRUE(logs->withEvent("CallbackExecutedForInvalidObject").empty());
    EXPECT_TRUE(page.context->GetGlobal()->HasValue("Native"));
}

// ---- Threads

TEST_F(NativeBindingManagerTest, ContextEventsOffTheRenderThreadAreLoggedAndIgnored)
{
    // Debug level keeps the "complete" line, which is written even when the call is refused.
    Kelvra::Logging::instance().setMinLogLevel("debug");
    manager.OnWebKitInitialized();
    logs->clear();

    // On a new thread the handler logs the creation and a wrong-thread warning, then completes
    // without binding.
    std::thread([&] { manager.OnContextCreated(page.browser, page.frame, page.context); }).join();
    EXPECT_FALSE(page.context->GetGlobal()->HasValue("Native"));
    std::vector<TestSupport::LogEntry> records = managerRecords();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].event, "onContextCreated");
    EXPECT_EQ(records[0].field("url"), asFieldValue(pageUrl()));
    EXPECT_EQ(records[1].level, 'W');
    EXPECT_EQ(records[1].event, "onContextCreatedWrongThread");
    EXPECT_TRUE(endsWith(records[2].line, "OnContextCreated complete.")) << records[2].line;

    // The test's own thread passes the thread check, so this call binds Native.
    createdPage();
    ASSERT_TRUE(page.context->GetGlobal()->HasValue("Native"));
    logs->clear();
    // The release from another thread is refused, so Native stays.
    std::thread([&] { manager.OnContextReleased(page.browser, page.frame, page.context); }).join();
    EXPECT_TRUE(page.context->GetGlobal()->HasValue("Native"));
    EXPECT_EQ(managerEvents(), (std::vector<std::string>{"onContextReleased", "onContextReleasedWrongThread"}));
}

// From another thread UnregisterModules logs one error and keeps every module.
TEST_F(NativeBindingManagerTest, UnregisteringOffTheRenderThreadChangesNothing)
{
    manager.OnWebKitInitialized();
    const std::size_t moduleCount = manager.modules().size();
    logs->clear();

    std::thread([&] { manager.UnregisterModules(); }).join();
    EXPECT_EQ(manager.modules().size(), moduleCount);
    std::vector<TestSupport::LogEntry> records = logs->inCategory("NativeBindingManager");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 'E');
    EXPECT_EQ(records[0].event, "unregisterModulesWrongThread");
    EXPECT_TRUE(endsWith(records[0].line, "Comment In Log:     doUnregisterModules must be called on render thread"))
        << records[0].line;

    // On the render thread it works; the manager then goes quietly.
    logs->clear();
    // On the test's thread it empties the modules, so the fixture's manager is later destroyed
    // without the shutdown error.
    manager.UnregisterModules();
    EXPECT_TRUE(manager.modules().empty());
    EXPECT_EQ(managerEvents(), std::vector<std::string>{"unregisterModules"});
}

// ---- Destruction

TEST_F(NativeBindingManagerTest, ManagerDestroyedWithItsModulesStillRegisteredSaysSo)
{
    {
        // The log is cleared after initialisation, so only the destructor's records remain in the
        // check.
        NativeBindingManager shortLived;
        shortLived.OnWebKitInitialized();
        logs->clear();
    }
    const std::vector<TestSupport::LogEntry> records = logs->inCategory("NativeBindingManager");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 'E');
    EXPECT_EQ(records[0].event, "nativeBindingManagerNotShutdown");
    EXPECT_TRUE(endsWith(records[0].line, "Comment In Log:     Native binding manager not properly shutdown."))
        << records[0].line;
}

// Neither a manager that was never initialised nor one that was unregistered logs the shutdown
// error.
TEST_F(NativeBindingManagerTest, ManagerDestroyedAfterUnregisteringOrBeforeInitialisationIsQuiet)
{
    {
        NativeBindingManager neverInitialised;
    }
    {
        NativeBindingManager unregistered;
        unregistered.OnWebKitInitialized();
        unregistered.UnregisterModules();
    }
    EXPECT_TRUE(logs->withEvent("nativeBindingManagerNotShutdown").empty());
}

} // namespace
