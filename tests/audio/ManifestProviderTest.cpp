/*
 * Runs ManifestProvider against playlist answers served on the kvtp scheme by
 * HlsTest::registerKvtpPlaylists, with CEF's threads started per test and the message loop pumped
 * until an answer arrives. Each WatchedManifest records the playlist and error signals of one
 * provider. The fixture also records every service metric as its platform and page type, and
 * captures the logs. The tests check that a plain answer is delivered once, and that answers
 * carrying the expiry header put their providers on one shared refresh task. Each firing of that
 * task, driven by TestClock, fetches each live provider once, and failed or unparsable answers
 * raise only the error signal.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/Metric.h"
#include "audio/HlsTestSupport.h"
#include "audio/hls/ManifestProvider.h"
#include "native/Util/HttpStatus.h"
#include "native/Util/SignalTask.h"
#include "platform/cef/CefMessageLoop.h"
#include "platform/cef/CefURLRequest.h"
#include "platform/cef/CefValues.h"
#include "services/ServiceMetric.h"
#include "support/LogCapture.h"
#include "support/MessageLoopPump.h"
#include "support/TestClock.h"

using Kelvra::Audio::ManifestProvider;

namespace {

// Two items, so a delivered playlist records a size of 2. The test's totalBytes check uses sizeof
// minus the terminating NUL.
const char manifestText[] = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXTINF:4.0,\nhttp://127.0.0.1:1/a.ts\n"
                            "#EXTINF:2.5,\nhttp://127.0.0.1:1/b.ts\n#EXT-X-ENDLIST\n";

struct ManifestOutcome {
    std::vector<std::size_t> playlistSizes;
    std::vector<std::pair<int, int>> errors;
    // Counts answers of either kind, so a waiter can detect that a fetch ended without knowing
    // whether it succeeded.
    std::size_t answers() const { return playlistSizes.size() + errors.size(); }
};

// One provider with its recorded answers, connected as the stream file connects.
struct WatchedManifest {
    // Members are destroyed in reverse order, so both connections disconnect before the provider
    // reference is dropped. The lambdas capturing this then cannot run after the struct is gone.
    CefRefPtr<ManifestProvider> provider;
    ManifestOutcome outcome;
    boost::signals2::scoped_connection playlistConnection;
    boost::signals2::scoped_connection errorConnection;

    explicit WatchedManifest(const std::string& url)
        : provider(new ManifestProvider(CefString(url)))
    {
        provider->connectHandlers(
            [this](const Kelvra::MediaPlaylist& playlist) { outcome.playlistSizes.push_back(playlist.items().size()); },
            [this](cef_errorcode_t error, int status) { outcome.errors.emplace_back(error, status); },
            playlistConnection, errorConnection);
    }
};

class ManifestProviderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        logs = TestSupport::captureLogs();
        CefStandIn::startThreads(CefStandIn::ProcessKind::RendererWithSchemes);
        playlists = HlsTest::registerKvtpPlaylists();
        // Records each metric as "platformName pageType", for example "kvtp getHLSManifest", so
        // the tests can compare whole lists of strings.
        Kelvra::setServiceMetricSink([this](const Metric& metric) {
            CefRefPtr<CefDictionaryValue> values = metric.toDictionary();
            metrics.push_back(values->GetString("platformName").ToString() + " "
                              + values->GetString("pageType").ToString());
        });
    }

    void TearDown() override
    {
        // The sink is cleared first so no metric reaches this fixture while it is being destroyed.
        // The short pump lets queued tasks run before the threads stop.
        Kelvra::setServiceMetricSink(nullptr);
        TestSupport::pumpFor(std::chrono::milliseconds(20));
        CefStandIn::stopThreads();
        CefClearSchemeHandlerFactories();
    }

    void answerWith(int status, const std::string& body, bool expires = false, const std::string& value = "")
    {
        // Sets how the next kvtp request is answered. expires and value say whether the expiry
        // header is sent and with what value.
        playlists->set({status, body, expires, value});
    }

    bool fetchAndWait(WatchedManifest& watched)
    {
        const std::size_t before = watched.outcome.answers();
        watched.provider->fetch();
        // Returns false when the pump gives up before a new answer arrives, so callers can ASSERT
        // on it.
        return TestSupport::pumpUntil([&] { return watched.outcome.answers() > before; });
    }

    std::shared_ptr<TestSupport::LogRecords> logs;
    std::shared_ptr<HlsTest::KvtpPlaylists> playlists;
    std::vector<std::string> metrics;
};

} // namespace

TEST_F(ManifestProviderTest, APlaylistWithoutTheExpiryHeaderIsDeliveredOnceAndNeverRefreshed)
{
    answerWith(200, manifestText);
    WatchedManifest watched("kvtp://manifest/one");
    ASSERT_TRUE(fetchAndWait(watched));
    EXPECT_EQ(watched.outcome.playlistSizes, std::vector<std::size_t>{2});
    EXPECT_TRUE(watched.outcome.errors.empty());
    EXPECT_EQ(playlists->urls(), std::vector<std::string>{"kvtp://manifest/one"});
    ASSERT_FALSE(CefStandIn::createdRequestFlags().empty());
    // A manifest request carries exactly the skip-cache flag and no other.
    EXPECT_EQ(CefStandIn::createdRequestFlags().back(), static_cast<int>(UR_FLAG_SKIP_CACHE));
    EXPECT_EQ(metrics, std::vector<std::string>{"kvtp getBitrateManifest"});
    EXPECT_FALSE(ManifestProvider::refreshTask());
    const auto success = logs->withEvent("mediaPlaylistRequestSuccess");
    ASSERT_EQ(success.size(), 1u);
    for (const char* field : {"duration", "totalBytes", "latency", "bandwidth"})
        EXPECT_NE(success[0].field(field), "<missing>") << field;
    // totalBytes equals the body length, 0 trailing NUL excluded.
    EXPECT_EQ(success[0].field("totalBytes"), std::to_string(sizeof(manifestText) - 1));
}

TEST_F(ManifestProviderTest, ExpiringPlaylistsShareOneTaskAndEachFiringFetchesEachProviderOnce)
{
    TestSupport::TestClock clock;
    // Both an empty header value here and "3600" below count as expiring answers.
    answerWith(200, manifestText, true, "");
    WatchedManifest first("kvtp://manifest/first");
    ASSERT_TRUE(fetchAndWait(first));
    CefRefPtr<Kelvra::SignalTask> task = ManifestProvider::refreshTask();
    ASSERT_TRUE(task);
    EXPECT_EQ(task->name(), "HLS Manifest Refresh Task");
    // A second expiring answer of the same provider adds no second connection.
    ASSERT_TRUE(fetchAndWait(first));
    answerWith(200, manifestText, true, "3600");
    {
        WatchedManifest second("kvtp://manifest/second");
        ASSERT_TRUE(fetchAndWait(second));
        EXPECT_EQ(ManifestProvider::refreshTask(), task);
        // Three expiring answers so far: first twice, second once. Each one gives a getHLSManifest
        // metric rather than getBitrateManifest.
        EXPECT_EQ(metrics, std::vector<std::string>(3, "kvtp getHLSManifest"));

        const std::size_t before = playlists->urls().size();
        // One interval of the test clock fires the shared task. Exactly two more requests must
        // follow, one per provider, bringing first to 3 answers and second to 2.
        clock.advance(boost::posix_time::milliseconds(ManifestProvider::refreshIntervalMs));
        ASSERT_TRUE(TestSupport::pumpUntil([&] { return playlists->urls().size() >= before + 2; }));
        ASSERT_TRUE(TestSupport::pumpUntil([&] { return second.outcome.answers() == 2 && first.outcome.answers() == 3; }));
        TestSupport::pumpFor(std::chrono::milliseconds(100));
        EXPECT_EQ(playlists->urls().size(), before + 2) << "one fetch per provider";
    }
    // A later answer without the header keeps the provider joined; a provider that is gone is not fetched.
    answerWith(200, manifestText);
    const std::size_t before = playlists->urls().size();
    clock.advance(boost::posix_time::milliseconds(ManifestProvider::refreshIntervalMs));
    // second is destroyed by now. Two further firings fetch only first, which stays on the task
    // even though its latest answer had no expiry header.
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return first.outcome.answers() == 4; }));
    clock.advance(boost::posix_time::milliseconds(ManifestProvider::refreshIntervalMs));
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return first.outcome.answers() == 5; }));
    TestSupport::pumpFor(std::chrono::milliseconds(100));
    const std::vector<std::string> urls = playlists->urls();
    ASSERT_EQ(urls.size(), before + 2);
    EXPECT_EQ(std::vector<std::string>(urls.begin() + static_cast<long>(before), urls.end()),
              (std::vector<std::string>(2, "kvtp://manifest/first")))
        << "only the remaining provider, once per firing";
    EXPECT_EQ(first.outcome.errors.size(), 0u);
}

TEST_F(ManifestProviderTest, FailedAndUnreadableAnswersFireTheErrorSignalOnly)
{
    struct Case {
        const char* name;
        int status;
        std::string body;
        int error;
        int httpStatus;
        bool parsed;
    };
    const std::string noEnd = std::string(manifestText).substr(0, std::string(manifestText).find("#EXT-X-ENDLIST"));
    // A 404 reports its HTTP status, but its error code is not checked and no parse failure is
    // logged. The three 200 answers fail in the parser: an empty body, a playlist without its end
    // tag, and HTML. Each gives ERR_INVALID_RESPONSE with status 0 and one playlistParseFailed
    // record.
    const Case cases[] = {
        {"404", 404, manifestText, ERR_NONE, 404, false},
        {"empty body", 200, "", ERR_INVALID_RESPONSE, 0, true},
        {"no end tag", 200, noEnd, ERR_INVALID_RESPONSE, 0, true},
        {"not a playlist", 200, "<html>hello</html>", ERR_INVALID_RESPONSE, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t parseFailures = logs->withEvent("playlistParseFailed").size();
        answerWith(c.status, c.body, true);
        WatchedManifest watched("kvtp://manifest/failing");
        ASSERT_TRUE(fetchAndWait(watched));
        EXPECT_TRUE(watched.outcome.playlistSizes.empty());
        ASSERT_EQ(watched.outcome.errors.size(), 1u);
        EXPECT_EQ(watched.outcome.errors[0].second, c.httpStatus);
        if (c.parsed)
            EXPECT_EQ(watched.outcome.errors[0].first, c.error);
        // The count is taken before each case, so each case must add exactly its own parse failure
        // record.
        EXPECT_EQ(logs->withEvent("playlistParseFailed").size(), parseFailures + (c.parsed ? 1 : 0));
    }
    const auto failed = logs->withEvent("mediaPlaylistRequestFailed");
    // Across all four cases, only the 404 logs a request failure; its httpStatus field holds the
    // status name, not the number.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("httpStatus"), Kelvra::httpStatusName(404).toStdString());
    EXPECT_TRUE(metrics.empty());
    EXPECT_FALSE(ManifestProvider::refreshTask()) << "a failed answer joins no refresh";
}
