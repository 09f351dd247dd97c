// The filter every https resource load of the browser passes: which requests it signs (whole-URL
// wildcard patterns, and only towards the maker's own hosts), the records it writes for the others,
// the signing-time report over windows of 32 signed requests, and the browser process's pattern list.
//
// The device's credentials are stored under the test's temporary home with a key made for the test.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <QString>
#include <QStringList>

#include "app/BrowserProcess.h"
#include "native/Util/Logging.h"
#include "platform/cef/CefRequest.h"
#include "platform/cef/CefRequestHandler.h"
#include "storage/DeviceCredentials.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"
#include "web/HTTPResourceFilter.h"
#include "web/RequestSigning.h"
#include "web/SigningFixtures.h"

namespace {

using TestSupport::asFieldValue;

using Kelvra::DeviceCredentials;
using Kelvra::HTTPResourceFilter;
using namespace SigningFixtures;
using TestSupport::LogEntry;
using Clock = std::chrono::steady_clock;

// Category of the filter's own records. Records of the signing code go under "RequestSigning" and
// are read separately.
const char* const hTTPResourceFilterCategory = "HTTPResourceFilter";
// This token is saved with the credentials. isSigned expects it in x-qvz-token, and the
// refresh-body test expects it inside the new body.
const std::string token = "dms-token-5c1e";

// The three signing headers, once each, with the stored token.
bool isSigned(CefRefPtr<CefRequest> request)
{
    // headerValues returns every value under a name, so a duplicated header fails the comparison.
    // The signature must be base64 text, a colon, then a UTC time of the form
    // yyyy-mm-ddThh:mm:ssZ.
    const std::vector<std::string> signature = headerValues(request, "x-qvz-signature");
    return headerValues(request, "x-qvz-alg") == std::vector<std::string>{"SHA256withRSA:1.0"}
        && headerValues(request, "x-qvz-token") == std::vector<std::string>{token} && signature.size() == 1
        && std::regex_match(signature[0],
                            std::regex(R"([A-Za-z0-9+/]+={0,2}:\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"));
}

// A request callback the filter must leave alone: every request goes on at once.
class UntouchedCallback : public CefRequestCallback {
public:
    // Any call to Continue or Cancel is counted. TearDown expects zero, because the filter must
    // decide by its return value alone.
    void Continue(bool) override { ++calls; }
    void Cancel() override { ++calls; }
    int calls = 0;

private:
    IMPLEMENT_REFCOUNTING(UntouchedCallback);
};

// ---- Records

// TRACE records carry no event: they come as plain lines, "... TRACE in <category> ... : <text>".
std::vector<std::string> traceTexts(const std::vector<LogEntry>& entries)
{
    std::vector<std::string> texts;
    for (const LogEntry& entry : entries) {
        // Only lines at TRACE level in the filter's category are kept. Their text is what follows
        // the first " : ", or "<no text>" when that separator is missing.
        if (entry.line.find(std::string(" TRACE in ") + hTTPResourceFilterCategory + " ") == std::string::npos)
            continue;
        const std::size_t separator = entry.line.find(" : ");
        texts.push_back(separator == std::string::npos ? "<no text>" : entry.line.substr(separator + 3));
    }
    return texts;
}

std::uint64_t numberField(const LogEntry& entry, const std::string& key)
{
    // A field that is not all digits, such as "" or "-1", records a non-fatal failure and yields
    // 0. stoull is then never given text it cannot read.
    const std::string text = entry.field(key);
    if (!std::regex_match(text, std::regex("[0-9]+"))) {
        ADD_FAILURE() << "field " << key << " is not a number: " << entry.line;
        return 0;
    }
    return std::stoull(text);
}

class HTTPResourceFilterTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        // The fixtures must have produced a test key. Without one, every signing case would fail
        // for an unrelated reason.
        ASSERT_FALSE(testKeys().plainPem.empty());
        logs = TestSupport::captureLogs();
        // Trace level lets the noSigningNeededForRequest records reach the capture. Several tests
        // assert that they are there.
        Kelvra::Logging::instance().setMinLogLevel("trace");
        filter = new HTTPResourceFilter();
        callback = new UntouchedCallback();
    }

    // Checked after every test: the filter must never have used the callback.
    void TearDown() override { EXPECT_EQ(callback->calls, 0) << "the filter used the request callback"; }

    void storeCredentials(const std::string& key = testKeys().plainPem)
    {
        // Saving must succeed. Records written while saving are then cleared, so tests see only
        // what their loads wrote.
        ASSERT_TRUE(DeviceCredentials::saveCredentials(token, key));
        logs->clear();
    }

    cef_return_value_t load(CefRefPtr<CefRequest> request, CefRefPtr<HTTPResourceFilter> through = nullptr)
    {
        // The fixture's filter is used unless a test passes one with its own pattern list.
        CefRefPtr<HTTPResourceFilter> used = through ? through : filter;
        // The browser and frame are null. The filter receives the counting callback, which
        // TearDown inspects.
        return used->filter(nullptr, nullptr, request, callback.get());
    }

    std::vector<LogEntry> filterRecords() const { return logs->inCategory(hTTPResourceFilterCategory); }
    std::vector<LogEntry> allRecords() const { return logs->entries(); }

    // Only records in the filter's category are searched, so a signing-code event of the same name
    // would not be returned.
    std::vector<LogEntry> withEvent(const std::string& event) const
    {
        std::vector<LogEntry> found;
        for (const LogEntry& entry : filterRecords()) {
            if (entry.event == event)
                found.push_back(entry);
        }
        return found;
    }

    // The events the signing itself wrote.
    std::vector<std::string> signingEvents() const { return logs->events("RequestSigning"); }

    // All entries go in, but traceTexts keeps only the filter's TRACE lines.
    std::vector<std::string> traces() const { return traceTexts(logs->entries()); }

    std::shared_ptr<TestSupport::LogRecords> logs;
    CefRefPtr<HTTPResourceFilter> filter;
    CefRefPtr<UntouchedCallback> callback;
};

// ---- The filter as a resource-load filter

TEST_F(HTTPResourceFilterTest, TakesEveryHttpsRequest)
{
    // The declared scheme is "https", yet shouldFilter accepts every request: plain http, data
    // URLs, an empty URL and a null request alike. Whether a request is signed is decided in
    // filter() alone.
    EXPECT_EQ(filter->scheme().ToString(), "https");
    for (const char* url : {"https://music.orvane-store.com.example/tavren/x", "https://cdn.other.example/app.js",
                            "http://music.orvane-store.com.example/", "data:text/plain,x", ""}) {
        SCOPED_TRACE(url);
        EXPECT_TRUE(filter->shouldFilter(nullptr, nullptr, makeRequest(url)));
    }
    EXPECT_TRUE(filter->shouldFilter(nullptr, nullptr, nullptr));
}

TEST_F(HTTPResourceFilterTest, NewFilterHasNoPatternsAndSignsNothing)
{
    storeCredentials();
    // With credentials stored but no patterns set, the request goes on with no headers added, and
    // exactly one TRACE record names its URL.
    const std::string url = "https://music.orvane-store.com.example/tavren/x";
    CefRefPtr<CefRequest> request = makeRequest(url);
    EXPECT_FALSE(filter->matchesUrlPattern(QString::fromStdString(url)));
    EXPECT_EQ(load(request), RV_CONTINUE);
    EXPECT_TRUE(headersOf(request).empty());
    EXPECT_EQ(traces(), std::vector<std::string>{"noSigningNeededForRequest: " + url});
}

// ---- Pattern matching

TEST_F(HTTPResourceFilterTest, PatternsMatchTheWholeUrlAsCaseInsensitiveWildcards)
{
    const struct {
        QStringList patterns;
        const char* url;
        bool matches;
    } cases[] = {
        {{"*/auth/token"}, "https://api.orvane.example/auth/token", true},
        {{"*/auth/token"}, "https://api.orvane.example/auth/token?refresh=1", false},
        {{"*/auth/token"}, "https://api.orvane.example/auth/token/", false},
        {{"*/auth/token"}, "https://api.orvane.example/AUTH/Token", true},
        {{"*/tavren/*"}, "https://music.orvane-store.com.example/tavren/", true},
        {{"*/tavren/*"}, "https://music.orvane-store.com.example/TAVREN/library?x=1#f", true},
        {{"*/tavren/*"}, "https://music.orvane-store.com.example/tavren", false},
        {{"*/tavren/*"}, "https://music.orvane-store.com.example/tavrenGamma/library", false},
        {{"*/tavrenGamma/*"}, "https://music.orvane-store.com.example/tavrengamma/library", true},
        {{"/tavren/"}, "https://music.orvane-store.com.example/tavren/", false},
        {{"https://music.orvane-store.com.example/tavren/"}, "https://music.orvane-store.com.example/tavren/x", false},
        {{"https://*"}, "HTTPS://music.orvane-store.com.example/", true},
        {{"https://a.example/?"}, "https://a.example/x", true},
        {{"https://a.example/?"}, "https://a.example/xy", false},
        {{"https://a.example/?"}, "https://a.example/", false},
        {{"https://a.example/[abc]"}, "https://a.example/b", true},
        {{"https://a.example/[abc]"}, "https://a.example/d", false},
        {{"*api.orvane*.*"}, "https://api.orvane.example/v2/catalog", true},
        {{"*api.orvane*.*"}, "https://API.ORVANE-US.EXAMPLE/", true},
        {{"*api.orvane*.*"}, "https://api.other.example/", false},
        {{"*/kvtp/*", "*/quarn/*"}, "https://music.orvane-store.com.example/quarn/offers", true},
        {{"*/kvtp/*", "*/quarn/*"}, "https://music.orvane-store.com.example/losk/browse", false},
        {{}, "https://music.orvane-store.com.example/tavren/x", false},
    };
    // A fresh filter per case keeps one case's patterns out of the next.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.patterns.join(" | ").toStdString() + " against " + test.url);
        CefRefPtr<HTTPResourceFilter> matcher = new HTTPResourceFilter();
        matcher->setUrlPatterns(test.patterns);
        EXPECT_EQ(matcher->matchesUrlPattern(QString::fromLatin1(test.url)), test.matches);
    }
}

// Each call replaces the whole list rather than adding to it, and an empty list leaves nothing
// that matches.
TEST_F(HTTPResourceFilterTest, SettingPatternsReplacesTheList)
{
    const QString kvtp = QStringLiteral("https://music.orvane-store.com.example/kvtp/manifest");
    const QString quarn = QStringLiteral("https://music.orvane-store.com.example/quarn/offers");
    filter->setUrlPatterns({QStringLiteral("*/kvtp/*")});
    EXPECT_TRUE(filter->matchesUrlPattern(kvtp));
    filter->setUrlPatterns({QStringLiteral("*/quarn/*")});
    EXPECT_FALSE(filter->matchesUrlPattern(kvtp));
    EXPECT_TRUE(filter->matchesUrlPattern(quarn));
    filter->setUrlPatterns({});
    EXPECT_FALSE(filter->matchesUrlPattern(quarn));
}

// ---- Signing

TEST_F(HTTPResourceFilterTest, MatchingRequestToAMakerHostIsSignedAndGoesOnAtOnce)
{
    // Credentials are stored, and the pattern matches a request to a store host.
    storeCredentials();
    filter->setUrlPatterns({QStringLiteral("*/tavren/*")});
    CefRefPtr<CefRequest> request
        = makeRequest("https://music.orvane-store.com.example/tavren/library?x=1", "GET", {}, {{"Accept", "application/json"}});
    EXPECT_EQ(load(request), RV_CONTINUE);
    // The request is signed and goes on at once; the callback is never used.
    EXPECT_TRUE(isSigned(request));
    EXPECT_EQ(headerValues(request, "Accept"), std::vector<std::string>{"application/json"});
    // The request carries four headers: the caller's Accept, kept unchanged, plus the three
    // signing headers.
    EXPECT_EQ(headersOf(request).size(), 4u);
    // A successful signing writes no record, in the filter's category or in the signing code's.
    EXPECT_TRUE(filterRecords().empty());
    EXPECT_TRUE(signingEvents().empty());
}

// A signature carries the device token: it goes to the maker's hosts only, whatever the path says.
TEST_F(HTTPResourceFilterTest, SignaturesGoOnlyToTheMakersHosts)
{
    // The pattern matches every URL below, so the host alone decides each case.
    storeCredentials();
    filter->setUrlPatterns({QStringLiteral("*/tavren/*")});
    const struct {
        const char* name;
        const char* url;
        bool signedRequest;
    } cases[] = {
        {"store host", "https://music.orvane-store.com.example/tavren/x", true},
        {"store pre-production host", "https://preprod.music.orvane-store.co.jp.example/tavren/x", true},
        {"store second pre-production host", "https://preprod2.music.orvane-store.es.example/tavren/x", true},
        {"store staging host", "https://staging.music.orvane-store.de.example/tavren/x", true},
        {"store test host", "https://test.music.orvane-store.co.uk.example/tavren/x", true},
        {"store host of a store without others", "https://music.orvane-store.com.au.example/tavren/x", true},
        {"sub-domain of a store host, with a port", "https://edge.music.orvane-store.ca.example:8443/tavren/x", true},
        {"deeper sub-domain of a store host", "https://a.b.music.orvane-store.in.example/tavren/x", true},
        {"host in capitals", "https://Music.Orvane-Store.FR.Example/tavren/x", true},
        {"the maker's web domain", "https://orvane.example/tavren/x", true},
        {"sub-domain of the maker's web domain", "https://api.orvane.example/tavren/x", true},
        {"metrics host of the maker's web domain", "https://metrics.orvane.example/tavren/x", true},
        {"web store, commercial ending", "https://www.orvane-store.com.example/tavren/x", true},
        {"web store, United Kingdom ending, no sub-domain", "https://orvane-store.co.uk.example/tavren/x", true},
        {"web store, India ending", "https://smile.orvane-store.in.example/tavren/x", true},
        {"foreign host", "https://evil.example/tavren/x", false},
        {"store host as a sub-domain of a foreign one", "https://music.orvane-store.com.example.evil.example/tavren/", false},
        {"maker domain as a sub-domain of a foreign one", "https://orvane.example.evil.example/tavren/x", false},
        {"name that only ends like the maker's domain", "https://evilorvane.example/tavren/x", false},
        {"name that only ends like a store host", "https://notorvane-store.com.example/tavren/x", false},
        {"an ending of the web store without its label", "https://co.uk.example/tavren/x", false},
        {"store of no marketplace", "https://music.orvane-zz.example/tavren/x", false},
        {"web store label with an unknown ending", "https://www.orvane-store.example/tavren/x", false},
        {"image content host", "https://images.orvane-content.example/tavren/x", false},
        {"maker host only as user information", "https://music.orvane-store.com.example@evil.example/tavren/x", false},
        {"maker URL only in the query", "https://evil.example/go?to=https://music.orvane-store.com.example/tavren/x", false},
        {"plain http to a store host", "http://music.orvane-store.com.example/tavren/x", false},
    };
    // Each case starts with cleared records and a request holding one Accept header.
    for (const auto& test : cases) {
        SCOPED_TRACE(std::string(test.name) + ": " + test.url);
        logs->clear();
        CefRefPtr<CefRequest> request = makeRequest(test.url, "GET", {}, {{"Accept", "*/*"}});
        EXPECT_EQ(load(request), RV_CONTINUE);
        // A signed case must carry all three headers and must have no refusal record.
        if (test.signedRequest) {
            EXPECT_TRUE(isSigned(request));
            EXPECT_TRUE(withEvent("signingRefusedForForeignHost").empty());
            continue;
        }
        // A refused request keeps exactly its original headers. The host is taken from the parsed
        // URL: user information, a query, a lookalike suffix, a foreign parent domain and plain
        // http are all refused.
        EXPECT_EQ(headersOf(request), (HeaderList{{"Accept", "*/*"}}));
        const std::vector<LogEntry> records = filterRecords();
        // Each refusal writes exactly one warning, and its url field holds the request URL.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, 'W') << records[0].line;
        EXPECT_EQ(records[0].event, "signingRefusedForForeignHost");
        EXPECT_EQ(records[0].field("url"), asFieldValue(test.url)) << records[0].line;
        // Refused before the credentials are read.
        EXPECT_TRUE(signingEvents().empty());
    }
}

// The original POST body is replaced, not signed as sent. The expected body holds the stored token
// and is compared as one element, character for character.
TEST_F(HTTPResourceFilterTest, TokenRefreshThroughTheFilterIsSignedOverTheRefreshBody)
{
    storeCredentials();
    filter->setUrlPatterns({QStringLiteral("*/auth/token")});
    CefRefPtr<CefRequest> request = makeRequest("https://api.orvane.example/auth/token", "POST", {"{\"old\": 1}"});
    EXPECT_EQ(load(request), RV_CONTINUE);
    EXPECT_TRUE(isSigned(request));
    EXPECT_EQ(bodyElementsOf(request),
              std::vector<std::string>{
                  "{ \"requested_token_type\": \"refresh_token\", \"source_token_type\": \"dms_token\", "
                  "\"source_token\": \"dms-token-5c1e\", \"app_name\": \"Kelvra\", \"app_version\": \"6.6.1.1350\" }"});
}

// No credentials are stored in this test.
TEST_F(HTTPResourceFilterTest, WithoutCredentialsAMatchingRequestGoesOnUnsignedAfterOneError)
{
    filter->setUrlPatterns({QStringLiteral("*/tavren/*")});
    const std::string url = "https://music.orvane-store.com.example/tavren/x";
    CefRefPtr<CefRequest> request = makeRequest(url, "GET", {}, {{"Accept", "*/*"}});
    // The request still goes on. Its headers stay as they were.
    EXPECT_EQ(load(request), RV_CONTINUE);
    EXPECT_EQ(headersOf(request), (HeaderList{{"Accept", "*/*"}}));
    // The signing code writes exactly one error, in its own category, naming the URL. The filter
    // itself writes nothing.
    const std::vector<LogEntry> errors = logs->withEvent("noCredentialsFoundForSigning");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, 'E');
    EXPECT_EQ(errors[0].category, "RequestSigning");
    EXPECT_EQ(errors[0].field("url"), asFieldValue(url));
    EXPECT_EQ(signingEvents(), std::vector<std::string>{"noCredentialsFoundForSigning"});
    EXPECT_TRUE(filterRecords().empty());
}

// The stored key carries a pass phrase, so signing cannot use it.
TEST_F(HTTPResourceFilterTest, StoredKeyWithAPassPhraseLetsTheRequestGoOnUnsigned)
{
    const std::string protectedPem = testKeys().protectedPem;
    ASSERT_FALSE(protectedPem.empty());
    storeCredentials(protectedPem);
    filter->setUrlPatterns({QStringLiteral("*/tavren/*")});
    CefRefPtr<CefRequest> request = makeRequest("https://music.orvane-store.com.example/tavren/x");
    // The request goes on with no headers added. The only record is
    // httpResourceFilterSigningKeyNotFound, from the signing code.
    EXPECT_EQ(load(request), RV_CONTINUE);
    EXPECT_TRUE(headersOf(request).empty());
    EXPECT_EQ(signingEvents(), std::vector<std::string>{"httpResourceFilterSigningKeyNotFound"});
}

// ---- Requests that are not signed

TEST_F(HTTPResourceFilterTest, RequestMatchingNoPatternGoesOnWithATraceRecord)
{
    // None of these URLs matches either pattern: there is a query after /auth/token, a host that
    // only begins like a metrics host, and a metrics URL appearing only in the query. Each load
    // gives one TRACE record and nothing else.
    storeCredentials();
    filter->setUrlPatterns({QStringLiteral("*/tavren/*"), QStringLiteral("*/auth/token")});
    for (const char* url : {"https://cdn.other.example/app.js?v=1", "https://music.orvane-store.com.example/kelvra/webapp/",
                            "https://api.orvane.example/auth/token?x=1",
                            "https://metrics.orvane.example.evil.example/log",
                            "https://cdn.other.example/?next=https://metrics.orvane-us.example/"}) {
        SCOPED_TRACE(url);
        logs->clear();
        CefRefPtr<CefRequest> request = makeRequest(url, "GET", {}, {{"Accept", "*/*"}});
        EXPECT_EQ(load(request), RV_CONTINUE);
        EXPECT_EQ(headersOf(request), (HeaderList{{"Accept", "*/*"}}));
        EXPECT_EQ(traces(), std::vector<std::string>{std::string("noSigningNeededForRequest: ") + url});
        EXPECT_TRUE(filterRecords().empty());
        EXPECT_TRUE(signingEvents().empty());
    }
}

// Metrics hosts are recognised whatever their case and with an explicit port 443. Their requests
// go on unsigned.
TEST_F(HTTPResourceFilterTest, MetricsHostRequestsGoOnUnsignedWithoutARecord)
{
    storeCredentials();
    filter->setUrlPatterns({QStringLiteral("*/tavren/*")});
    for (const char* url : {"https://client-log.orvane-us.example/log/batch", "https://metrics.orvane-jp.example/",
                            "https://METRICS.ORVANE.EXAMPLE/upload?x=1", "https://client-log.orvane.example:443/log"}) {
        SCOPED_TRACE(url);
        EXPECT_TRUE(HTTPResourceFilter::isMetricsHostUrl(QString::fromLatin1(url)));
        logs->clear();
        CefRefPtr<CefRequest> request = makeRequest(url);
        EXPECT_EQ(load(request), RV_CONTINUE);
        EXPECT_TRUE(headersOf(request).empty());
        // No record of any kind is written, not even the TRACE that other unmatched requests
        // produce, although trace level is on. The streamed line is built only when the check
        // fails.
        EXPECT_TRUE(allRecords().empty()) << allRecords().front().line;
    }
}

// ---- Signing time

TEST_F(HTTPResourceFilterTest, EveryThirtySecondSignedRequestReportsTheSigningTimeAndStartsANewWindow)
{
    // Credentials and a matching pattern are set up.
    storeCredentials();
    filter->setUrlPatterns({QStringLiteral("*/tavren/*")});

    // The least a signing takes here, measured outside the filter.
    std::int64_t fastest = std::numeric_limits<std::int64_t>::max();
    for (int i = 0; i < 3; ++i) {
        const Clock::time_point started = Clock::now();
        Kelvra::RequestSigning::SignRequest(makeRequest("https://music.orvane-store.com.example/tavren/warm-up"));
        fastest = std::min<std::int64_t>(
            fastest, std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count());
    }

    std::vector<CefRefPtr<CefRequest>> signedRequests;
    // Each signed URL ends with the running count, so all of them differ.
    const auto signOne = [&] {
        CefRefPtr<CefRequest> request
            = makeRequest("https://music.orvane-store.com.example/tavren/" + std::to_string(signedRequests.size()));
        EXPECT_EQ(load(request), RV_CONTINUE);
        signedRequests.push_back(request);
    };
    // Requests that are not signed do not count.
    const auto loadUnsigned = [&] {
        load(makeRequest("https://cdn.other.example/app.js"));
        load(makeRequest("https://evil.example/tavren/x"));
        load(makeRequest("https://metrics.orvane-us.example/log"));
    };
    // The report is at info level with count 32, and avg is total shifted right by five, that is
    // total divided by 32 rounded down. For example, a total of 3200100 gives an avg of 100003.
    // The total must fit within the window's wall time, so it is in nanoseconds and covers this
    // window only. It must also reach a quarter of 32 of the fastest signings, so it is not in a
    // coarser unit.
    const auto checkReport = [&](const LogEntry& report, std::int64_t windowNanos) {
        EXPECT_EQ(report.level, 'I') << report.line;
        EXPECT_EQ(report.field("count"), "32") << report.line;
        const std::uint64_t total = numberField(report, "total");
        EXPECT_EQ(numberField(report, "avg"), total >> 5) << report.line;
        // Nanoseconds, and only the signings of this window.
        EXPECT_LE(total, static_cast<std::uint64_t>(windowNanos)) << report.line;
        EXPECT_GE(total, static_cast<std::uint64_t>(32 * fastest / 4)) << report.line;
    };

    logs->clear();
    Clock::time_point windowStart = Clock::now();
    // 31 signed requests produce no report.
    for (int i = 0; i < 31; ++i) {
        signOne();
        loadUnsigned();
    }
    EXPECT_TRUE(withEvent("requestSignPerf").empty());
    // The 32nd signed request produces exactly one report.
    signOne();
    // The window's wall time ends right after the 32nd signing, and it bounds that report's total.
    std::int64_t window
        = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - windowStart).count();
    std::vector<LogEntry> reports = withEvent("requestSignPerf");
    ASSERT_EQ(reports.size(), 1u);
    checkReport(reports[0], window);

    // The second window has signed requests only. Its report may cover only these 32, which shows
    // that the count and total start again after each report.
    windowStart = Clock::now();
    for (int i = 0; i < 31; ++i)
        signOne();
    // After 31 more signed requests, only the first report exists.
    EXPECT_EQ(withEvent("requestSignPerf").size(), 1u);
    signOne();
    window = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - windowStart).count();
    reports = withEvent("requestSignPerf");
    ASSERT_EQ(reports.size(), 2u);
    checkReport(reports[1], window);

    // Every request signed in either window carries a valid signature.
    for (const CefRefPtr<CefRequest>& request : signedRequests)
        EXPECT_TRUE(isSigned(request)) << request->GetURL().ToString();
}

// ---- The browser process's patterns

struct ServiceCase {
    // A whole-URL wildcard, compared with the browser process's list in order.
    const char* pattern;
    const char* url; // a request of the service, on one of the maker's hosts
};

const std::vector<ServiceCase>& serviceCases()
{
    // One entry per pattern, in the order the browser process lists them. Each URL sits on a maker
    // host, so a matching pattern is enough to get it signed.
    static const std::vector<ServiceCase> cases{
        {"*/tavren/*", "https://www.orvane-store.com.example/tavren/library/tracks"},
        {"*/tavren/2011-06-01/*", "https://www.orvane-store.com.example/tavren/2011-06-01/searchLibrary"},
        {"*/tavrenGamma/*", "https://www.orvane-store.com.example/tavrenGamma/library"},
        {"*/tavrenGamma/2011-06-01/*", "https://www.orvane-store.com.example/tavrenGamma/2011-06-01/searchLibrary"},
        {"*trackinsight.orvane*.*", "https://trackinsight.orvane.example/v1/insights"},
        {"*trackinsight-preprod.orvane*.*", "https://trackinsight-preprod.orvane.example/v1/insights"},
        {"*api.orvane*.*", "https://api.orvane.example/v2/catalog"},
        {"*/corvelle/accounts/*", "https://www.orvane-store.com.example/corvelle/accounts/customer"},
        {"*/corvelle/accountsGamma/*", "https://www.orvane-store.com.example/corvelle/accountsGamma/customer"},
        {"*/corvelle/playlists/*", "https://www.orvane-store.co.uk.example/corvelle/playlists/42"},
        {"*/kvtp/*", "https://www.orvane-store.de.example/kvtp/manifest?asin=B0"},
        {"*/quarn/*", "https://www.orvane-store.fr.example/quarn/offers"},
        {"*/payments-portal/*", "https://www.orvane-store.com.example/payments-portal/data/widgets"},
        {"*/brelt/compartments/*", "https://www.orvane-store.com.example/brelt/compartments/home"},
        {"*/hoxley/compartments/*", "https://www.orvane-store.com.example/hoxley/compartments/home"},
        {"*/auth/token", "https://www.orvane-store.com.example/auth/token"},
        {"*/marrowbyratings/*", "https://www.orvane-store.it.example/marrowbyratings/rate"},
        {"*ratings-preprod.orvane*.*", "https://ratings-preprod.orvane.example/v1/rate"},
        {"*music.orvane*.*", "https://music.orvane-store.fr.example/kelvra/webapp/index.html"},
        {"*/music/subscriptions/*", "https://www.orvane-store.co.uk.example/music/subscriptions/status"},
        {"*/losk/*", "https://www.orvane-store.co.jp.example/losk/browse"},
    };
    return cases;
}

QStringList browserPatterns()
{
    // Returns the pattern list under test, read anew on each call.
    return Kelvra::signedUrlPatterns();
}

TEST_F(HTTPResourceFilterTest, BrowserProcessPatternsInTheirOrder)
{
    QStringList expected;
    for (const ServiceCase& service : serviceCases())
        expected.append(QString::fromLatin1(service.pattern));
    // The list must hold exactly 21 patterns. The lists are compared joined by newlines, so a
    // failure shows both in full and in order.
    EXPECT_EQ(browserPatterns().size(), 21);
    EXPECT_EQ(browserPatterns().join(QLatin1Char('\n')).toStdString(), expected.join(QLatin1Char('\n')).toStdString());
}

TEST_F(HTTPResourceFilterTest, EachBrowserProcessPatternSignsItsServiceOnTheMakersHosts)
{
    storeCredentials();
    const QStringList patterns = browserPatterns();
    // Both lists must be the same length before the loop indexes the cases by i.
    ASSERT_EQ(patterns.size(), static_cast<int>(serviceCases().size()));
    filter->setUrlPatterns(patterns);
    for (int i = 0; i < patterns.size(); ++i) {
        const ServiceCase& service = serviceCases()[static_cast<std::size_t>(i)];
        SCOPED_TRACE(patterns[i].toStdString() + " for " + service.url);
        // This pattern alone is enough.
        CefRefPtr<HTTPResourceFilter> single = new HTTPResourceFilter();
        single->setUrlPatterns({patterns[i]});
        CefRefPtr<CefRequest> alone = makeRequest(service.url);
        EXPECT_EQ(load(alone, single), RV_CONTINUE);
        EXPECT_TRUE(isSigned(alone));
        // The same URL must also be signed through the filter holding the full list.
        CefRefPtr<CefRequest> withAll = makeRequest(service.url);
        EXPECT_EQ(load(withAll), RV_CONTINUE);
        EXPECT_TRUE(isSigned(withAll));
    }
    // Every service URL is on a maker host, so no refusal may appear in the whole loop.
    EXPECT_TRUE(withEvent("signingRefusedForForeignHost").empty());
}

TEST_F(HTTPResourceFilterTest, BrowserProcessPatternsLeaveOtherRequestsUnsigned)
{
    storeCredentials();
    filter->setUrlPatterns(browserPatterns());
    const struct {
        const char* url;
        // An empty event means the request should match no pattern.
        const char* event; // empty: the TRACE record
    } cases[] = {
        {"https://www.orvane-store.com.example/gp/cart", ""},
        {"https://images.orvane-content.example/art/1.jpg", ""},
        {"https://cdn.other.example/tavren.js", ""},
        {"https://evil.example/tavren/x", "signingRefusedForForeignHost"},
        {"https://music.orvane-store.com.example.evil.example/tavren/", "signingRefusedForForeignHost"},
        {"https://api.orvane.example.evil.example/", "signingRefusedForForeignHost"},
    };
    // Each case starts with cleared records. In every case, whether refused or unmatched, no
    // header is added.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.url);
        logs->clear();
        CefRefPtr<CefRequest> request = makeRequest(test.url);
        EXPECT_EQ(load(request), RV_CONTINUE);
        EXPECT_TRUE(headersOf(request).empty());
        // A non-empty event expects exactly one such record, carrying the URL. Otherwise exactly
        // one TRACE line naming the URL is expected.
        if (*test.event) {
            const std::vector<LogEntry> refusals = withEvent(test.event);
            ASSERT_EQ(refusals.size(), 1u);
            EXPECT_EQ(refusals[0].field("url"), asFieldValue(test.url));
        } else {
            EXPECT_EQ(traces(), std::vector<std::string>{std::string("noSigningNeededForRequest: ") + test.url});
        }
    }
}

} // namespace
