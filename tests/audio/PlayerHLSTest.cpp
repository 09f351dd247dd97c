// The player over real HLS: ffmpeg's VOD served by the loopback server, the playlist from the test's
// "kvtp" scheme (or over HTTPS for "tamrik:"), played through the audio engine's fast null output.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <QVariantMap>

#include "app/Metric.h"
#include "audio/AudioEngine.h"
#include "audio/AudioStreamTestSupport.h"
#include "audio/HlsTestSupport.h"
#include "audio/Player.h"
#include "platform/bass/Bass.h"
#include "platform/cef/CefScheme.h"
#include "platform/cef/CefURLRequest.h"
#include "platform/cef/CefValues.h"
#include "platform/curl/CurlSetup.h"
#include "services/ServiceMetric.h"
#include "support/RenderPage.h"

using Kelvra::Api::Player;
using Server = TestSupport::LoopbackHttpServer;

namespace {

struct HlsPlayerEvent {
    std::string name;
    QVariantMap map;
};

class PlayerHLSTest : public AudioStreamTest::AudioStreamFixture {
protected:
    void SetUp() override
    {
        AudioStreamTest::AudioStreamFixture::SetUp();
        // Starts every test with the null output's clock running on its own; the seek test steps
        // it by hand, and TearDown sets it back the same way.
        BassStandIn::setNullClockStepped(false);
        // The engine is shut down here so that the player's init starts it.
        Kelvra::Audio::Shutdown();
        // Registers the test's kvtp playlist handler, which keeps the URLs it was asked for and
        // the answer it gives.
        playlists = HlsTest::registerKvtpPlaylists();
        // The VOD must exist before its playlist is given as the default answer.
        ASSERT_TRUE(vod.ready());
        // Every kvtp playlist is answered by default with status 200 and the served VOD's
        // playlist; a test that needs another playlist calls set again before it loads.
        playlists->set({200, vod.playlist(), false, ""});
        // Each service metric is kept as "platformName pageType", so a test can check which
        // manifest call was reported first, such as "kvtp getBitrateManifest".
        Kelvra::setServiceMetricSink([this](const Metric& metric) {
            CefRefPtr<CefDictionaryValue> values = metric.toDictionary();
            metrics.push_back(values->GetString("platformName").ToString() + " "
                              + values->GetString("pageType").ToString());
        });
        player = new Player();
        // answers was made from the player's stream factory and keeps the streams it answered
        // with, so a test can reach the last stream's handle.
        answers = std::make_unique<AudioStreamTest::FactoryAnswers>(player->getStreamFactory());
        tree = player->bindToContext(page.browser, page.frame, page.context);
        // Every event the player emits is appended in order, so count, last and names read the
        // whole history of the test.
        QObject::connect(player.get(), &Player::emitEvent,
                         [this](const QString& name, const QVariantMap& map) { events.push_back({name.toStdString(), map}); });
        // init comes last, after the event connection is in place.
        ASSERT_TRUE(player->init());
    }

    void TearDown() override
    {
        // The sink captures this fixture, so it is removed before the fixture goes.
        Kelvra::setServiceMetricSink(nullptr);
        // Puts back the user stream length that the seek test sets to 1000000.
        BassStandIn::setUserStreamLength(~0ULL);
        BassStandIn::setNullClockStepped(false);
        // The player is shut down only while the engine is still initialized.
        if (player && Kelvra::Audio::isInitialized())
            player->shutdown();
        // answers was made from the player's factory, so it is released before the player.
        answers.reset();
        player = nullptr;
        // Drops the kvtp handler registration so that it does not carry over into the next test.
        CefClearSchemeHandlerFactories();
        AudioStreamTest::AudioStreamFixture::TearDown();
    }

    // Calls a member of the page's object with string arguments, as the page would; a missing or
    // non-function member fails the test at once.
    void callAsPage(const std::string& name, const std::vector<std::string>& texts = {})
    {
        CefV8ValueList arguments;
        for (const std::string& text : texts)
            arguments.push_back(CefV8Value::CreateString(text));
        CefRefPtr<CefV8Value> method = tree->GetValue(name);
        ASSERT_TRUE(method && method->IsFunction()) << name;
        page.call(method, arguments, tree);
    }

    // Counts the events of this name seen so far, including those from earlier steps of the test.
    std::size_t count(const std::string& name) const
    {
        std::size_t seen = 0;
        for (const HlsPlayerEvent& event : events)
            seen += event.name == name ? 1 : 0;
        return seen;
    }

    // Searches from the newest event backwards, so the most recent one of the name is returned, or
    // nullptr when there is none.
    const HlsPlayerEvent* last(const std::string& name) const
    {
        for (auto event = events.rbegin(); event != events.rend(); ++event) {
            if (event->name == name)
                return &*event;
        }
        return nullptr;
    }

    // Pumps the render thread until at least that many events of the name have arrived; it returns
    // false when the deadline passes first.
    bool waitFor(const std::string& name, std::size_t times = 1, std::chrono::milliseconds deadline = std::chrono::seconds(20))
    {
        return page.pumpUntil([&] { return count(name) >= times; }, deadline);
    }

    std::vector<std::string> names() const
    {
        std::vector<std::string> all;
        for (const HlsPlayerEvent& event : events)
            all.push_back(event.name);
        return all;
    }

    void loadAndWait(const std::string& source, const std::string& key)
    {
        callAsPage("load", {source, key});
        ASSERT_TRUE(waitFor("loadeddata")) << source;
        // last cannot be null here, since the wait above found a loadeddata.
        EXPECT_EQ(last("loadeddata")->map.value("origin").toString().toStdString(), "HLS");
    }

    // A renderer page with schemes, so that the kvtp handler can be registered for it.
    TestSupport::RenderPage page{"https://www.example.com/kelvra/webapp", CefStandIn::ProcessKind::RendererWithSchemes};
    std::shared_ptr<HlsTest::KvtpPlaylists> playlists;
    HlsTest::ServedVod vod;
    CefRefPtr<Player> player;
    std::unique_ptr<AudioStreamTest::FactoryAnswers> answers;
    CefRefPtr<CefV8Value> tree;
    std::vector<HlsPlayerEvent> events;
    std::vector<std::string> metrics;
};

} // namespace

TEST_F(PlayerHLSTest, AKvtpSourcePlaysToTheEndWaitingOnceForAWithheldSegment)
{
    // Segment 2 is served from a gated response, so the player stalls on it until the test opens
    // the gate.
    auto withheld = std::make_shared<TestSupport::BodyGate>();
    Server::Response response{200, "OK", {}, vod.vod.segments[2]};
    response.gate = withheld;
    vod.serve(2, response);
    loadAndWait("kvtp://hls/track.m3u8", "track");
    // The playlist was fetched once, and only through the kvtp handler.
    EXPECT_EQ(playlists->urls(), std::vector<std::string>{"kvtp://hls/track.m3u8"});
    ASSERT_FALSE(CefStandIn::createdRequestFlags().empty());
    // The first request the player created skips the cache.
    EXPECT_EQ(CefStandIn::createdRequestFlags().front(), static_cast<int>(UR_FLAG_SKIP_CACHE));
    EXPECT_EQ(metrics.front(), "kvtp getBitrateManifest");
    EXPECT_EQ(records("preBuffReady").size(), 1u);
    // The HLS channel is created with the AAC pre-scan off, and the global setting is back at 1
    // afterwards.
    EXPECT_EQ(BassStandIn::lastUserStreamPrescan(), 0u) << "the channel was made without the pre-scan";
    EXPECT_EQ(BASS_GetConfig(BASS_CONFIG_AAC_PRESCAN), 1u) << "and it was switched back on";

    callAsPage("play");
    ASSERT_TRUE(waitFor("waiting"));
    // A predicate that is never true turns pumpUntil into a plain 300 ms run of the render thread,
    // which gives a second waiting the chance to show up.
    page.pumpUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(count("waiting"), 1u);
    EXPECT_EQ(count("ended"), 0u);
    // Releases segment 2, so that playback can resume and reach the end.
    withheld->open();
    ASSERT_TRUE(waitFor("ended"));
    // Keeps running a little after ended, so that a late bufferComplete or error would still be
    // counted.
    page.pumpUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(count("bufferComplete"), 1u);
    EXPECT_EQ(count("error"), 0u) << testing::PrintToString(names());
    // Each segment is requested exactly once, in playlist order, including the one that was held.
    EXPECT_EQ(vod.requestedPaths(), (std::vector<std::string>{vod.path(0), vod.path(1), vod.path(2), vod.path(3)}))
        << "the rest fetched one by one";
    // Waiting, then playing again once the segment came, before the end.
    std::vector<std::string> flow;
    // Keeps waiting and ended, and a playing only when it directly follows a kept waiting; for
    // example playing, waiting, playing, bufferComplete, ended becomes waiting, playing, ended,
    // because the first playing comes before any waiting.
    for (const std::string& name : names()) {
        if (name == "waiting" || name == "ended" || (name == "playing" && !flow.empty() && flow.back() == "waiting"))
            flow.push_back(name);
    }
    EXPECT_EQ(flow, (std::vector<std::string>{"waiting", "playing", "ended"}));
    EXPECT_FALSE(records("newSegment").empty());
}

TEST_F(PlayerHLSTest, ASeekScalesTheChannelLengthAndThePositionFollowsTheFile)
{
    // A 120-second playlist: 30 entries of 4 s each, cycling through the VOD's first three segment
    // URLs.
    std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n";
    for (int i = 0; i < 30; ++i)
        text += "#EXTINF:4.0,\n" + vod.url(static_cast<std::size_t>(i % 3)) + "\n";
    // This answer is reported as getHLSManifest rather than the default answer's
    // getBitrateManifest.
    playlists->set({200, text + "#EXT-X-ENDLIST\n", true, "1"});
    loadAndWait("kvtp://hls/long.m3u8", "long");
    EXPECT_EQ(metrics.front(), "kvtp getHLSManifest");
    // With a stepped clock and a fixed channel length of 1000000 bytes, the seek maps predictably:
    // 30 s of 120 s is a quarter, which is 250000 bytes.
    BassStandIn::setNullClockStepped(true);
    BassStandIn::setUserStreamLength(1000000);
    ASSERT_TRUE(tree->SetValue("currentTime", CefV8Value::CreateDouble(30.0), V8_PROPERTY_ATTRIBUTE_NONE));
    ASSERT_TRUE(answers->size() && answers->last().stream);
    EXPECT_EQ(BASS_ChannelGetPosition(answers->last().stream->getHandle(), BASS_POS_BYTE), 250000u);
    // 30 s falls in segment index 7, since segment 7 covers 28 s to 32 s.
    EXPECT_EQ(records("seekOverrideSet").back().field("index"), "7");
    EXPECT_NEAR(player->getCurrentTime(), 30.0, 1e-6);
    // The clock is released at a faster rate than the 1.0 the real-time test uses, so the position
    // moves on within the wait below.
    BassStandIn::setNullClockRate(5.0);
    BassStandIn::setNullClockStepped(false);
    callAsPage("play");
    ASSERT_TRUE(page.pumpUntil([&] { return player->getCurrentTime() > 30.5; }, std::chrono::seconds(10)));
    // The upper bound shows that the position carried on from 30 s rather than restarting or
    // jumping.
    EXPECT_LT(player->getCurrentTime(), 33.0);
    bool newSegmentSeven = false;
    for (const auto& entry : records("newSegment"))
        newSegmentSeven = newSegmentSeven || entry.field("index") == "7";
    EXPECT_TRUE(newSegmentSeven) << "reading resumed in the segment of 30 s";

    // 500 s lies past the 120-second end, and exactly one timePastEnd record is expected for it.
    ASSERT_TRUE(tree->SetValue("currentTime", CefV8Value::CreateDouble(500.0), V8_PROPERTY_ATTRIBUTE_NONE));
    EXPECT_EQ(records("timePastEnd").size(), 1u);
}

TEST_F(PlayerHLSTest, FailedStartsAreLoadFailuresOfOriginHlsWithTheirStatus)
{
    struct Case {
        const char* name;
        std::string playlist;
        int segmentStatus;
        // The expected httpStatus is 0 when no segment request failed, as with the empty playlist.
        uint httpStatus;
    };
    const Case cases[] = {
        {"empty playlist", "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-ENDLIST\n", 200, 0},
        {"first segment 404", vod.playlist(), 404, 404},
        {"first segment 403", vod.playlist(), 403, 403},
    };
    // Each case gets its own key and playlist URL, so its load is never answered by an earlier
    // one.
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        playlists->set({200, c.playlist, false, ""});
        // Only the failing cases override segment 0; the empty-playlist case leaves the segments
        // as served.
        if (c.segmentStatus != 200)
            vod.serve(0, Server::Response{c.segmentStatus, "Refused", {}, "no"});
        // Counts the earlier failures, so that the wait below needs one more, the failure of this
        // case.
        const std::size_t before = count("loadfailed");
        const std::string key = "failing" + std::to_string(++round);
        callAsPage("load", {"kvtp://hls/" + key + ".m3u8", key});
        ASSERT_TRUE(waitFor("loadfailed", before + 1));
        const QVariantMap& map = last("loadfailed")->map;
        // Every case fails with the same code, 106, and only httpStatus tells the cases apart.
        EXPECT_EQ(map.value("errorCode").toInt(), 106);
        EXPECT_EQ(map.value("httpStatus").toUInt(), c.httpStatus);
        EXPECT_EQ(map.value("origin").toString().toStdString(), "HLS");
        EXPECT_EQ(map.value("key").toString().toStdString(), key);
    }
    // No case ever loaded.
    EXPECT_EQ(count("loadeddata"), 0u);
}

TEST_F(PlayerHLSTest, ASecondForbiddenSegmentStopsPlaybackAndReportsTheError)
{
    // Segment 1 is refused, so the first segment is still enough to load and start playing.
    vod.serve(1, Server::Response{403, "Forbidden", {}, "no"});
    loadAndWait("kvtp://hls/forbidden.m3u8", "forbidden");
    callAsPage("play");
    ASSERT_TRUE(waitFor("error"));
    const QVariantMap& map = last("error")->map;
    EXPECT_EQ(map.value("httpStatus").toInt(), 403);
    // The map reports no CEF error code but still carries the cefError field.
    EXPECT_EQ(map.value("cefErrorCode").toInt(), 0);
    EXPECT_TRUE(map.contains("cefError"));
    // The error names the URL of the refused segment.
    EXPECT_EQ(map.value("sourceUrl").toString().toStdString(), vod.url(1));
    // Two request failures are logged, the first without stopping playback; the error event
    // follows the second.
    EXPECT_EQ(records("segmentRequestFailure").size(), 2u) << "the first refusal was let pass";
    EXPECT_EQ(count("ended"), 0u);
}

TEST_F(PlayerHLSTest, ATamrikSourceIsFetchedOverHttps)
{
    Server secure(Server::Scheme::Https);
    // The loopback HTTPS server's certificate is trusted, so the request can succeed.
    CefStandIn::setTrustedCertificate(secure.certificateFile());
    secure.on("/list/a.m3u8", Server::Response{200, "OK", {}, vod.playlist()});
    const std::string https = secure.url("/list/a.m3u8");
    const std::string source = "tamrik:" + https.substr(std::string("https:").size());
    loadAndWait(source, "secure");
    ASSERT_EQ(secure.requests().size(), 1u);
    EXPECT_EQ(secure.requests()[0].path, "/list/a.m3u8");
    // The kvtp handler was not used for this source.
    EXPECT_TRUE(playlists->urls().empty());
}
