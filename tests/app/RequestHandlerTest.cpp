// The main browser's request handler: which page loads may go ahead (a filter per scheme), which of
// the program's factories serves a request, the web-storage quota, and what the end of a render
// process leads to. Then, in a browser process started as the program starts it, the crash page, the
// shut-down after a second end, and the popups the window manager hands to the desktop services.

#include "app/RequestHandler.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/AppTestSupport.h"
#include "app/BrowserProcess.h"
#include "app/Window/NativeWindow.h"
#include "app/Window/WindowManager.h"
#include "desktop/ExternalDesktopServices.h"
#include "native/Util/StorageLocations.h"
#include "platform/cef/CefClient.h"
#include "platform/cef/CefMessageLoop.h"
#include "support/LogCapture.h"
#include "support/MessageLoopPump.h"
#include "support/TempHome.h"

namespace {

using TestSupport::asFieldValue;

using namespace std::chrono_literals;
using Kelvra::RequestHandler;
using TestSupport::LogEntry;

// Joins the parts with commas, giving "" for no parts; {"a", "b"} gives "a,b". Whole call
// sequences are compared as single strings, so a failure prints the full order.
std::string joined(const std::vector<std::string>& parts)
{
    std::string text;
    for (const std::string& part : parts)
        text += (text.empty() ? "" : ",") + part;
    return text;
}

// What the filters and factories of one test were asked, in order.
struct Journal {
    // One journal is shared by all the filters and factories of a test, so it keeps the order of
    // calls across them.
    std::vector<std::string> entries;
    void add(const std::string& entry) { entries.push_back(entry); }
};

// The arguments a filter or factory was called with, to check they are the handler's own.
struct Seen {
    // Raw pointers, kept only to compare identity with the objects the test passed in. The browser
    // stays null until a call is made, and the callback is set only by filter().
    CefBrowser* browser = nullptr;
    CefFrame* frame = nullptr;
    CefRequest* request = nullptr;
    CefRequestCallback* callback = nullptr;
};

class RecordingFilter : public Kelvra::ResourceLoadFilter {
public:
    // The journal is held by reference and written on each call.
    RecordingFilter(std::string name, std::string scheme, bool accepts, cef_return_value_t decision,
                    Journal& journal)
        : m_name(std::move(name))
        , m_scheme(std::move(scheme))
        , m_accepts(accepts)
        , m_decision(decision)
        , m_journal(journal)
    {
    }

    // The handler picks filters by this scheme: in the cases below, a filter is asked only when
    // its scheme matches the request's.
    CefString scheme() const override { return m_scheme; }
    bool shouldFilter(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefRefPtr<CefRequest> request) override
    {
        // Logs the call and stores its arguments; the answer is the configured m_accepts.
        m_journal.add(m_name + ".shouldFilter");
        seen = {browser.get(), frame.get(), request.get(), nullptr};
        return m_accepts;
    }
    cef_return_value_t filter(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefRefPtr<CefRequest> request,
                              CefRefPtr<CefRequestCallback> callback) override
    {
        // The stored callback lets the test check that the handler passes on its own callback; the
        // configured decision is returned unchanged.
        m_journal.add(m_name + ".filter");
        seen = {browser.get(), frame.get(), request.get(), callback.get()};
        return m_decision;
    }

    Seen seen;

private:
    const std::string m_name;
    const std::string m_scheme;
    const bool m_accepts;
    const cef_return_value_t m_decision;
    Journal& m_journal;
    IMPLEMENT_REFCOUNTING(RecordingFilter);
};

class RecordingCallback : public CefRequestCallback {
public:
    // Each answer is recorded, so a test can require none (resource loads) or exactly one (quota
    // requests).
    void Continue(bool allow) override { answers.push_back(allow ? "continue(true)" : "continue(false)"); }
    void Cancel() override { answers.push_back("cancel"); }

    std::vector<std::string> answers;

private:
    IMPLEMENT_REFCOUNTING(RecordingCallback);
};

// A handler that does nothing; only its identity is compared.
class NullResourceHandler : public CefResourceHandler {
public:
    bool ProcessRequest(CefRefPtr<CefRequest>, CefRefPtr<CefCallback>) override { return false; }
    void GetResponseHeaders(CefRefPtr<CefResponse>, std::int64_t&, CefString&) override { }
    bool ReadResponse(void*, int, int&, CefRefPtr<CefCallback>) override { return false; }
    bool CanGetCookie(const CefCookie&) override { return false; }
    bool CanSetCookie(const CefCookie&) override { return false; }
    void Cancel() override { }

private:
    IMPLEMENT_REFCOUNTING(NullResourceHandler);
};

class RecordingFactory : public Kelvra::ResourceHandlerFactory {
public:
    // The handler is made once, at construction, so the test can compare what GetResourceHandler
    // returns with it; it is null when makesHandler is false.
    RecordingFactory(std::string name, bool handles, bool makesHandler, Journal& journal)
        : handler(makesHandler ? new NullResourceHandler() : nullptr)
        , m_name(std::move(name))
        , m_handles(handles)
        , m_journal(journal)
    {
    }

    bool canHandle(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefRefPtr<CefRequest> request) override
    {
        // Records the question and its arguments; the answer is the configured m_handles.
        m_journal.add(m_name + ".canHandle");
        seen = {browser.get(), frame.get(), request.get(), nullptr};
        return m_handles;
    }
    CefRefPtr<CefResourceHandler> createResourceHandler(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                                        CefRefPtr<CefRequest> request) override
    {
        // Kept apart from seen so the test can tell which factory was asked to create the handler.
        m_journal.add(m_name + ".create");
        created = {browser.get(), frame.get(), request.get(), nullptr};
        return handler;
    }

    const CefRefPtr<CefResourceHandler> handler;
    Seen seen;
    Seen created;

private:
    const std::string m_name;
    const bool m_handles;
    Journal& m_journal;
    IMPLEMENT_REFCOUNTING(RecordingFactory);
};

CefRefPtr<CefRequest> requestFor(const std::string& url)
{
    // A bare GET request for the given URL, with no headers or body.
    CefRefPtr<CefRequest> request = CefRequest::Create();
    request->SetURL(url);
    request->SetMethod("GET");
    return request;
}

const char* returnValueName(cef_return_value_t value)
{
    // Gives each of the three return values its name, so a failed comparison prints names; any
    // other value gives "?".
    switch (value) {
    case RV_CANCEL:
        return "RV_CANCEL";
    case RV_CONTINUE:
        return "RV_CONTINUE";
    case RV_CONTINUE_ASYNC:
        return "RV_CONTINUE_ASYNC";
    }
    return "?";
}

class RequestHandlerFixture : public ::testing::Test {
protected:
    // The handler and the browser are built as members before this runs, so anything they log is
    // not captured.
    void SetUp() override { logs = TestSupport::captureLogs(); }

    std::shared_ptr<TestSupport::LogRecords> logs;
    CefRefPtr<RequestHandler> handler = new RequestHandler();
    // The main frame's URL is the one later reported in the url field of termination records.
    CefRefPtr<CefBrowser> browser = CefStandIn::createBrowser("https://music.orvane-store.com.example/kelvra/webapp/index.html");
    Journal journal;
};

// ---- Which page loads may go ahead

struct FilterSetup {
    const char* name;
    const char* scheme;
    bool accepts;
    cef_return_value_t decision;
};

struct ResourceLoadCase {
    const char* name;
    std::string url;
    std::vector<FilterSetup> filters;
    cef_return_value_t expected;
    std::vector<std::string> expectedCalls;
};

void PrintTo(const ResourceLoadCase& value, std::ostream* out)
{
    *out << value.name;
}

class RequestHandlerResourceLoadTest : public RequestHandlerFixture,
                                       public ::testing::WithParamInterface<ResourceLoadCase> { };

TEST_P(RequestHandlerResourceLoadTest, OnlyAFilterOfTheRequestsSchemeThatTakesItLetsItGoAhead)
{
    const ResourceLoadCase& load = GetParam();
    std::vector<CefRefPtr<RecordingFilter>> filters;
    // Filters are added in the listed order, which the two-filter cases depend on.
    for (const FilterSetup& setup : load.filters) {
        filters.push_back(new RecordingFilter(setup.name, setup.scheme, setup.accepts, setup.decision, journal));
        handler->addResourceLoadFilter(filters.back());
    }
    CefRefPtr<CefRequest> request = requestFor(load.url);
    CefRefPtr<RecordingCallback> callback = new RecordingCallback();

    // The handler is given the browser's main frame, the request and the callback, so the filters
    // can be checked against these exact objects.
    const cef_return_value_t result = handler->OnBeforeResourceLoad(browser, browser->GetMainFrame(), request, callback);

    EXPECT_STREQ(returnValueName(result), returnValueName(load.expected));
    EXPECT_EQ(joined(journal.entries), joined(load.expectedCalls));
    // A filter could answer the callback itself, but these recording filters never do, so any
    // answer would come from the handler.
    EXPECT_TRUE(callback->answers.empty()) << "the handler itself never answers the callback";
    for (const CefRefPtr<RecordingFilter>& filter : filters) {
        // Only filters that were asked have their arguments checked; the browser pointer is null
        // for the rest.
        if (filter->seen.browser) {
            EXPECT_EQ(filter->seen.browser, browser.get());
            EXPECT_EQ(filter->seen.frame, browser->GetMainFrame().get());
            EXPECT_EQ(filter->seen.request, request.get());
        }
    }

    const std::vector<LogEntry> refused = logs->withEvent("disallowedResourceLoad");
    // A filter decided when the last journal entry is a ".filter" call. Its value is then the
    // result and nothing is logged. Otherwise (no filter, a declining filter or an unparsable URL)
    // the handler cancels and writes one warning with the URL. Example: httpsDeclinedByTheFilter
    // ends its journal with "https.shouldFilter", so one disallowedResourceLoad warning is
    // expected.
    const bool filterDecided = !journal.entries.empty() && journal.entries.back().find(".filter") != std::string::npos;
    if (filterDecided) {
        EXPECT_TRUE(refused.empty()) << "the filter decides; nothing is refused here";
        for (const CefRefPtr<RecordingFilter>& filter : filters) {
            if (filter->seen.callback) {
                EXPECT_EQ(filter->seen.callback, callback.get());
            }
        }
    } else {
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0].level, 'W');
        EXPECT_EQ(refused[0].category, "RequestHandler");
        EXPECT_EQ(refused[0].field("url"), asFieldValue(load.url));
        EXPECT_EQ(refused[0].field("function"), "Kelvra>RequestHandler>OnBeforeResourceLoad");
    }
}

// An https filter that takes every request and lets it continue, shared by several cases.
const FilterSetup httpsAllows{"https", "https", true, RV_CONTINUE};

// Unparsable URLs reach no filter even beside an https filter, and schemes without a filter are
// cancelled. Only the first filter of the matching scheme is asked: when it declines, the second
// one is not asked and the load is cancelled.
INSTANTIATE_TEST_SUITE_P(
    Schemes, RequestHandlerResourceLoadTest,
    ::testing::Values(
        ResourceLoadCase{"httpWithoutFilters", "http://music.orvane-store.com.example/index.html", {}, RV_CANCEL, {}},
        ResourceLoadCase{"unparsable", "not a url", {}, RV_CANCEL, {}},
        ResourceLoadCase{"unparsableBesideAFilter", "::::", {httpsAllows}, RV_CANCEL, {}},
        ResourceLoadCase{"httpsWithoutFilters", "https://music.orvane-store.com.example/index.html", {}, RV_CANCEL, {}},
        ResourceLoadCase{"httpsAllowed", "https://music.orvane-store.com.example/index.html", {httpsAllows}, RV_CONTINUE,
                         {"https.shouldFilter", "https.filter"}},
        ResourceLoadCase{"httpsDecidedLater",
                         "https://music.orvane-store.com.example/api",
                         {{"https", "https", true, RV_CONTINUE_ASYNC}},
                         RV_CONTINUE_ASYNC,
                         {"https.shouldFilter", "https.filter"}},
        ResourceLoadCase{"httpsCancelledByTheFilter",
                         "https://music.orvane-store.com.example/api",
                         {{"https", "https", true, RV_CANCEL}},
                         RV_CANCEL,
                         {"https.shouldFilter", "https.filter"}},
        ResourceLoadCase{"httpsDeclinedByTheFilter",
                         "https://elsewhere.example/",
                         {{"https", "https", false, RV_CONTINUE}},
                         RV_CANCEL,
                         {"https.shouldFilter"}},
        ResourceLoadCase{"httpBesideAnHttpsFilter", "http://music.orvane-store.com.example/", {httpsAllows}, RV_CANCEL, {}},
        ResourceLoadCase{"credentials", "credentials://token", {httpsAllows}, RV_CANCEL, {}},
        ResourceLoadCase{"kvtp", "kvtp://track/B0001", {httpsAllows}, RV_CANCEL, {}},
        ResourceLoadCase{"file", "file:///etc/passwd", {httpsAllows}, RV_CANCEL, {}},
        ResourceLoadCase{"anotherSchemesFilter", "kvtp://track/B0001", {httpsAllows, {"kvtp", "kvtp", true, RV_CONTINUE}},
                         RV_CONTINUE, {"kvtp.shouldFilter", "kvtp.filter"}},
        ResourceLoadCase{"twoFiltersTheFirstIsUsed",
                         "https://music.orvane-store.com.example/",
                         {{"first", "https", true, RV_CONTINUE_ASYNC}, {"second", "https", true, RV_CONTINUE}},
                         RV_CONTINUE_ASYNC,
                         {"first.shouldFilter", "first.filter"}},
        ResourceLoadCase{"twoFiltersTheFirstDeclines",
                         "https://music.orvane-store.com.example/",
                         {{"first", "https", false, RV_CONTINUE}, {"second", "https", true, RV_CONTINUE}},
                         RV_CANCEL,
                         {"first.shouldFilter"}}),
    [](const ::testing::TestParamInfo<ResourceLoadCase>& info) { return std::string(info.param.name); });

// ---- Which factory serves a request

struct FactorySetup {
    const char* name;
    bool handles;
    bool makesHandler;
};

// One factory scenario: the factories in order, which one serves the request and the calls
// expected in the journal.
struct FactoryCase {
    const char* name;
    std::vector<FactorySetup> factories;
    int served; // index of the factory whose handler comes back; -1 none
    std::vector<std::string> expectedCalls;
};

void PrintTo(const FactoryCase& value, std::ostream* out)
{
    *out << value.name;
}

class RequestHandlerFactoryTest : public RequestHandlerFixture, public ::testing::WithParamInterface<FactoryCase> { };

TEST_P(RequestHandlerFactoryTest, TheFirstFactoryThatCanHandleTheRequestMakesItsHandler)
{
    const FactoryCase& test = GetParam();
    std::vector<CefRefPtr<RecordingFactory>> factories;
    // Factories are asked in the order they are added.
    for (const FactorySetup& setup : test.factories) {
        factories.push_back(new RecordingFactory(setup.name, setup.handles, setup.makesHandler, journal));
        handler->addResourceHandlerFactory(factories.back());
    }
    CefRefPtr<CefRequest> request = requestFor("https://images.orvane-content.example/cover.jpg");

    CefRefPtr<CefResourceHandler> result = handler->GetResourceHandler(browser, browser->GetMainFrame(), request);

    EXPECT_EQ(joined(journal.entries), joined(test.expectedCalls));
    // -1 means the result is null.
    if (test.served < 0) {
        EXPECT_FALSE(result);
    } else {
        // served is non-negative in this branch, so the cast to an index keeps its value.
        const CefRefPtr<RecordingFactory>& served = factories[static_cast<std::size_t>(test.served)];
        EXPECT_EQ(result.get(), served->handler.get());
        EXPECT_EQ(served->created.browser, browser.get());
        EXPECT_EQ(served->created.frame, browser->GetMainFrame().get());
        EXPECT_EQ(served->created.request, request.get());
    }
    // Every factory that was asked got the same request object.
    for (const CefRefPtr<RecordingFactory>& factory : factories) {
        if (factory->seen.request) {
            EXPECT_EQ(factory->seen.request, request.get());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Factories, RequestHandlerFactoryTest,
    ::testing::Values(FactoryCase{"none", {}, -1, {}},
                      FactoryCase{"noneAccepts", {{"images", false, true}, {"bundle", false, true}}, -1,
                                  {"images.canHandle", "bundle.canHandle"}},
                      FactoryCase{"firstAccepts", {{"images", true, true}, {"bundle", true, true}}, 0,
                                  {"images.canHandle", "images.create"}},
                      FactoryCase{"secondAccepts",
                                  {{"images", false, true}, {"bundle", true, true}, {"third", true, true}},
                                  1,
                                  {"images.canHandle", "bundle.canHandle", "bundle.create"}},
                      // The one that accepts answers, even without a handler: the rest are not asked.
                      FactoryCase{"acceptingFactoryWithoutHandler",
                                  {{"images", true, false}, {"bundle", true, true}},
                                  -1,
                                  {"images.canHandle", "images.create"}}),
    [](const ::testing::TestParamInfo<FactoryCase>& info) { return std::string(info.param.name); });

TEST_F(RequestHandlerFixture, ClearedFactoriesAreReleasedAndNoLongerAsked)
{
    CefRefPtr<RecordingFactory> first = new RecordingFactory("images", false, true, journal);
    CefRefPtr<RecordingFactory> second = new RecordingFactory("bundle", true, true, journal);
    handler->addResourceHandlerFactory(first);
    handler->addResourceHandlerFactory(second);
    // The second factory serves this request, which shows both factories are registered before the
    // clearing.
    ASSERT_TRUE(handler->GetResourceHandler(browser, browser->GetMainFrame(), requestFor("https://x.example/")));
    // Only calls made after the clearing are to be counted.
    journal.entries.clear();

    handler->clearResourceHandlerFactories();

    // After clearing, the test's pointers are the only references left, so the handler no longer
    // holds the factories.
    EXPECT_TRUE(first->HasOneRef());
    EXPECT_TRUE(second->HasOneRef());
    // With no factories a request gets a null handler and nobody is asked.
    EXPECT_FALSE(handler->GetResourceHandler(browser, browser->GetMainFrame(), requestFor("https://x.example/")));
    EXPECT_TRUE(journal.entries.empty()) << joined(journal.entries);

    // Factories registered afterwards are asked again.
    CefRefPtr<RecordingFactory> later = new RecordingFactory("later", true, true, journal);
    handler->addResourceHandlerFactory(later);
    EXPECT_EQ(handler->GetResourceHandler(browser, browser->GetMainFrame(), requestFor("https://x.example/")).get(),
              later->handler.get());
}

TEST_F(RequestHandlerFixture, ClearingTheFactoriesKeepsTheFilters)
{
    handler->addResourceLoadFilter(new RecordingFilter("https", "https", true, RV_CONTINUE, journal));
    handler->clearResourceHandlerFactories();

    // The filter still decides after the factories are cleared, so the two lists are kept apart.
    EXPECT_EQ(handler->OnBeforeResourceLoad(browser, browser->GetMainFrame(), requestFor("https://x.example/"),
                                            new RecordingCallback()),
              RV_CONTINUE);
}

// ---- Web-storage quota

TEST_F(RequestHandlerFixture, QuotaIsGrantedUpToFiftyMebibytesAndAlwaysAnswered)
{
    // The limit is 52428800 bytes (50 × 1048576): that size is granted and one byte more is
    // refused. Negative sizes, down to the smallest int64, are granted. Each request returns true
    // and answers its callback exactly once.
    const std::pair<std::int64_t, bool> cases[] = {
        {0, true},
        {1, true},
        {52428799, true},
        {52428800, true},
        {52428801, false},
        {104857600, false},
        {std::numeric_limits<std::int64_t>::max(), false},
        {-1, true},
        {std::numeric_limits<std::int64_t>::min(), true},
    };
    for (const auto& [size, granted] : cases) {
        SCOPED_TRACE(size);
        CefRefPtr<RecordingCallback> callback = new RecordingCallback();
        EXPECT_TRUE(handler->OnQuotaRequest(browser, "https://music.orvane-store.com.example", size, callback));
        EXPECT_EQ(callback->answers, std::vector<std::string>{granted ? "continue(true)" : "continue(false)"});
    }
    // The constant matches the boundary granted above.
    EXPECT_EQ(RequestHandler::maximumQuota, 52428800);
}

// ---- The end of a render process

struct TerminationCase {
    // Kept as an int so that values outside the enumeration, such as 99 and -1, can be tried.
    int status;
    const char* name;
};

void PrintTo(const TerminationCase& value, std::ostream* out)
{
    *out << value.status << " (" << value.name << ")";
}

class RequestHandlerTerminationTest : public RequestHandlerFixture,
                                      public ::testing::WithParamInterface<TerminationCase> { };

// Without the application object there is neither a crash page nor a shut-down to start; the end is
// still reported.
TEST_P(RequestHandlerTerminationTest, TheFirstEndIsReportedOnceWithTheStatusName)
{
    const TerminationCase& test = GetParam();
    // 0 to 2 have their own names; 3, 99 and -1 all give TS_UNDEFINED.
    EXPECT_STREQ(RequestHandler::terminationStatusName(test.status), test.name);
    // The crash flag is set by the first end and not before.
    EXPECT_FALSE(handler->hasCrashed());

    handler->OnRenderProcessTerminated(browser, static_cast<cef_termination_status_t>(test.status));

    EXPECT_TRUE(handler->hasCrashed());
    const std::vector<LogEntry> records = logs->inCategory("RequestHandler");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].event, "rendererTerminated");
    EXPECT_EQ(records[0].level, 'E');
    // The URL is the main frame's address at the time of the end.
    EXPECT_EQ(records[0].field("url"), asFieldValue("https://music.orvane-store.com.example/kelvra/webapp/index.html"));
    EXPECT_EQ(records[0].field("status"), test.name);
    EXPECT_EQ(records[0].field("function"), "Kelvra>RequestHandler>OnRenderProcessTerminated");
}

INSTANTIATE_TEST_SUITE_P(Statuses, RequestHandlerTerminationTest,
                         ::testing::Values(TerminationCase{0, "TS_ABNORMAL_TERMINATION"},
                                           TerminationCase{1, "TS_PROCESS_WAS_KILLED"},
                                           TerminationCase{2, "TS_PROCESS_CRASHED"}, TerminationCase{3, "TS_UNDEFINED"},
                                           TerminationCase{99, "TS_UNDEFINED"}, TerminationCase{-1, "TS_UNDEFINED"}),
                         [](const ::testing::TestParamInfo<TerminationCase>& info) {
                             // Test names take only letters, digits and underscores, so -1 is
                             // written as "minus1", for instance "TS_UNDEFINED_minus1".
                             return std::string(info.param.name) + "_"
                                 + (info.param.status < 0 ? "minus" + std::to_string(-info.param.status)
                                                          : std::to_string(info.param.status));
                         });

TEST_F(RequestHandlerFixture, EverySecondEndIsFollowedByTheShutdownReport)
{
    // Three ends in a row: the first is only reported, and each later one is reported and then
    // followed by a shutdown record.
    handler->OnRenderProcessTerminated(browser, TS_PROCESS_CRASHED);
    // The frame's URL changes before the second end, so the second record shows the address at
    // that moment.
    CefStandIn::setFrameURL(browser->GetMainFrame(), "data:text/html;charset=utf-16;base64,PAA=");
    handler->OnRenderProcessTerminated(browser, TS_PROCESS_WAS_KILLED);
    handler->OnRenderProcessTerminated(browser, TS_ABNORMAL_TERMINATION);

    const std::vector<LogEntry> records = logs->inCategory("RequestHandler");
    std::vector<std::string> events;
    for (const LogEntry& record : records)
        events.push_back(record.event);
    EXPECT_EQ(joined(events), "rendererTerminated,rendererTerminated,shutdownDueToMultipleRendererCrashes,"
                              "rendererTerminated,shutdownDueToMultipleRendererCrashes");
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[1].field("url"), asFieldValue("data:text/html;charset=utf-16;base64,PAA="));
    EXPECT_EQ(records[1].field("status"), "TS_PROCESS_WAS_KILLED");
    // Records 2 and 4 are the shutdown reports, each an error that carries the crash-loop message.
    for (std::size_t index : {2u, 4u}) {
        EXPECT_EQ(records[index].level, 'E');
        EXPECT_NE(records[index].line.find(
                      "Received multiple crashes from render process, shutting down to avoid crash loop"),
                  std::string::npos)
            << records[index].line;
    }
}

// ---- In a browser process started as the program starts

// The page texts of the error pages are empty for now, so a page is recognised by its data URL.
const std::string dataUrlPrefix = "data:text/html;charset=utf-16;base64,";

std::optional<std::string> pageOfDataUrl(const std::string& url)
{
    // Strings without the data URL prefix give no page.
    if (url.rfind(dataUrlPrefix, 0) != 0)
        return std::nullopt;
    const QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(url.substr(dataUrlPrefix.size())));
    // Each UTF-16 unit takes two bytes, so an odd count gives no page.
    if (bytes.size() % 2 != 0)
        return std::nullopt;
    std::u16string units;
    // Pairs the bytes low byte first into UTF-16 units and returns the text as UTF-8. Example:
    // bytes 0x41 0x00 give the unit 0x0041, "A".
    for (int index = 0; index < bytes.size(); index += 2)
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[index])
                                              | (static_cast<unsigned char>(bytes[index + 1]) << 8)));
    return QString::fromStdU16String(units).toStdString();
}

// The program's own start: the framework, the browser-process handler, the window manager and the
// main browser, whose start page the web bundle serves.
class BrowserProcessStartFixture : public AppTestSupport::AppFixture {
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        // Storage locations must exist before the program starts.
        ASSERT_TRUE(Kelvra::Storage::InitStorageLocations());
        CefStandIn::setRenderProcessProgram("");
        startApp();
        // Runs the program's own start with its main arguments.
        ASSERT_TRUE(app->init(AppTestSupport::mainArgs()));
        // The start installs the program's own log sink; the test takes the records back.
        logs = TestSupport::captureLogs();
        // The address the main browser is expected to load first.
        startPageUrl = Kelvra::getStartupUrl().ToString();
        // Waits until the main browser shows the start page and loadWebAppStatusCode has been
        // logged; otherwise the test stops here.
        ASSERT_TRUE(TestSupport::pumpUntil([&] {
            CefRefPtr<Kelvra::WindowManager> manager = app->getWindowManager();
            CefRefPtr<CefBrowser> browser = manager ? manager->getBrowser() : nullptr;
            return browser && browser->GetMainFrame()->GetURL().ToString() == startPageUrl
                && !logs->withEvent("loadWebAppStatusCode").empty();
        })) << "the main browser did not load the start page:\n" << [&] {
            std::string all;
            for (const LogEntry& entry : logs->entries())
                all += entry.line + "\n";
            return all;
        }();
        // A short extra pump lets the records that follow the start be written before they are
        // cleared.
        TestSupport::pumpFor(50ms);
        manager = app->getWindowManager();
        browser = manager->getBrowser();
        requests = app->browserProcess()->getRequestHandler();
        ASSERT_TRUE(requests);
        // Each test sees only records written after the start.
        logs->clear();
    }

    void TearDown() override
    {
        // Drops the fixture's references before the program shuts down, so these pointers do not
        // keep the manager, browser or handler alive through the shutdown.
        manager = nullptr;
        browser = nullptr;
        requests = nullptr;
        if (app)
            app->shutdown();
        AppFixture::TearDown();
    }

    // The main frame's current address, read again at each call.
    std::string mainFrameUrl() const { return browser->GetMainFrame()->GetURL().ToString(); }

    std::string startPageUrl;
    CefRefPtr<Kelvra::WindowManager> manager;
    CefRefPtr<CefBrowser> browser;
    CefRefPtr<RequestHandler> requests;
};

class RequestHandlerInBrowserProcessTest : public BrowserProcessStartFixture { };

TEST_F(RequestHandlerInBrowserProcessTest, TheFirstEndShowsTheCrashPageAndTheProgramKeepsRunning)
{
    ASSERT_TRUE(manager->getNativeWindow());
    // Mini size is turned on so the test can see the crash page turn it off.
    manager->getNativeWindow()->enableMiniSize();
    ASSERT_TRUE(manager->getNativeWindow()->isMiniSizeEnabled());

    requests->OnRenderProcessTerminated(browser, TS_PROCESS_CRASHED);
    // Waits until the main frame shows a data URL, the form the crash page takes.
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return mainFrameUrl().rfind(dataUrlPrefix, 0) == 0; }))
        << mainFrameUrl();
    // Gives anything that follows the crash page time to run before the checks.
    TestSupport::pumpFor(100ms);

    const std::vector<LogEntry> records = logs->inCategory("RequestHandler");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].event, "rendererTerminated");
    EXPECT_EQ(records[0].field("url"), asFieldValue(startPageUrl));
    EXPECT_EQ(records[0].field("status"), "TS_PROCESS_CRASHED");
    // The decoded page must be exactly the window manager's crash page, which is how this page is
    // told apart from other data URLs.
    const std::optional<std::string> page = pageOfDataUrl(mainFrameUrl());
    ASSERT_TRUE(page);
    EXPECT_EQ(*page, Kelvra::WindowManager::crashPageHtml());
    // Showing the crash page turns mini size off, keeps the same main browser and leaves the
    // program running.
    EXPECT_FALSE(manager->getNativeWindow()->isMiniSizeEnabled());
    EXPECT_FALSE(app->isShuttingDown());
    EXPECT_EQ(manager->getBrowser().get(), browser.get());
    EXPECT_TRUE(requests->hasCrashed());
}

TEST_F(RequestHandlerInBrowserProcessTest, TheSecondEndStartsTheShutdownWithoutAnotherCrashPage)
{
    requests->OnRenderProcessTerminated(browser, TS_PROCESS_CRASHED);
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return mainFrameUrl().rfind(dataUrlPrefix, 0) == 0; }));
    TestSupport::pumpFor(100ms);
    // The crash page's address is kept, since the second record must report it.
    const std::string crashPageUrl = mainFrameUrl();
    logs->clear();

    requests->OnRenderProcessTerminated(browser, TS_PROCESS_WAS_KILLED);

    // The shutdown has begun by the time the call returns.
    EXPECT_TRUE(app->isShuttingDown());
    std::vector<std::string> events;
    for (const LogEntry& record : logs->inCategory("RequestHandler"))
        events.push_back(record.event);
    EXPECT_EQ(joined(events), "rendererTerminated,shutdownDueToMultipleRendererCrashes");
    const std::vector<LogEntry> terminated = logs->withEvent("rendererTerminated");
    ASSERT_EQ(terminated.size(), 1u);
    // The second end reports the crash page's address and its own status.
    EXPECT_EQ(terminated[0].field("url"), asFieldValue(crashPageUrl));
    EXPECT_EQ(terminated[0].field("status"), "TS_PROCESS_WAS_KILLED");

    // The shut-down closes the main browser; no page is loaded on the way.
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return !manager->getBrowser(); }));
    TestSupport::pumpFor(100ms);
    // No start-page load was logged and the frame still shows the crash page.
    EXPECT_TRUE(logs->withEvent("startLoadingWebAppTimestamp").empty());
    EXPECT_EQ(mainFrameUrl(), crashPageUrl);
}

// The window manager hands web addresses of popups to the browser process's desktop services, which
// open them in the system browser; in this test program (no GUI) the opening itself fails and says so.
struct PopupOpenCase {
    const char* name;
    std::string url;
    std::optional<std::string> opened;
};

void PrintTo(const PopupOpenCase& value, std::ostream* out)
{
    *out << value.name;
}

class WindowManagerInBrowserProcessTest : public BrowserProcessStartFixture,
                                          public ::testing::WithParamInterface<PopupOpenCase> { };

TEST_P(WindowManagerInBrowserProcessTest, PopupWebAddressesGoToTheDesktopServices)
{
    const PopupOpenCase& popup = GetParam();
    ASSERT_TRUE(app->getExternalDesktopServices());
    // Output arguments of the popup call; the test checks that the client stays null.
    CefPopupFeatures features;
    CefWindowInfo windowInfo;
    CefRefPtr<CefClient> client;
    CefBrowserSettings settings;
    bool noJavascriptAccess = false;

    // Returns true, which in this framework cancels the popup, so no new browser is made.
    EXPECT_TRUE(manager->OnBeforePopup(browser, browser->GetMainFrame(), popup.url, "_blank", features, windowInfo,
                                       client, settings, &noJavascriptAccess));

    EXPECT_FALSE(client);
    // Only the main browser exists after the call.
    EXPECT_EQ(CefStandIn::openBrowserCount(), 1);
    const std::vector<LogEntry> failures = logs->withEvent("FailedToOpenUrl");
    // A handed address is the percent-decoded one, and it shows up as one FailedToOpenUrl record
    // with that URL and no popupUrlRefused record.
    if (popup.opened) {
        ASSERT_EQ(failures.size(), 1u) << "the address was not handed to the desktop services";
        EXPECT_EQ(failures[0].field("url"), asFieldValue(*popup.opened));
        EXPECT_TRUE(logs->withEvent("popupUrlRefused").empty());
    } else {
        // No opening was tried for these addresses.
        EXPECT_TRUE(failures.empty());
    }
}

// Web addresses, including a percent-encoded one decoded before it is handed on, go to the desktop
// services; empty, javascript (plain or encoded), mailto and file addresses do not.
INSTANTIATE_TEST_SUITE_P(
    Urls, WindowManagerInBrowserProcessTest,
    ::testing::Values(PopupOpenCase{"https", "https://www.example.com/help?q=1", std::string("https://www.example.com/help?q=1")},
                      PopupOpenCase{"http", "http://www.example.com/", std::string("http://www.example.com/")},
                      PopupOpenCase{"percentEncoded", "https%3A%2F%2Fwww.example.com%2Fa%20b",
                                    std::string("https://www.example.com/a b")},
                      PopupOpenCase{"empty", "", std::nullopt},
                      PopupOpenCase{"javascript", "javascript:alert(1)", std::nullopt},
                      PopupOpenCase{"encodedJavascript", "javascript%3Aalert(1)", std::nullopt},
                      PopupOpenCase{"mailto", "mailto:someone@example.com", std::nullopt},
                      PopupOpenCase{"file", "file:///etc/passwd", std::nullopt}),
    [](const ::testing::TestParamInfo<PopupOpenCase>& info) { return std::string(info.param.name); });

} // namespace
