// The page's player as the page sees it: its module object, the engine start of init, the calls and
// properties without a current stream, the volume kept for the next stream, reset, shutdown, and the
// "pausePlayback" message from the browser process. The engine runs on its null output. The player
// with streams is PlayerStreamTest's.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <QObject>
#include <QVariantMap>

#include "app/Ipc/ProcessMessageRouter.h"
#include "audio/AudioEngine.h"
#include "audio/Player.h"
#include "native/Util/Logging.h"
#include "native/Util/StorageLocations.h"
#include "native/Util/StringHash.h"
#include "platform/bass/Bass.h"
#include "platform/cef/CefProcessMessage.h"
#include "support/LogCapture.h"
#include "support/RenderPage.h"
#include "support/TempHome.h"

namespace {

using Kelvra::Api::Player;
using TestSupport::LogEntry;

struct PlayerEvent {
    std::string name;
    QVariantMap map;
};

// Builds the expected "function" field of a log record written by a Player member, by passing the
// fully qualified name through asFieldValue; the tests use it to check that a record came from
// init, setVolume or pause.
std::string playerFunction(const std::string& name)
{
    return TestSupport::asFieldValue("Kelvra::Api::Player::" + name);
}

// Each test gets a new Player bound to a new page. TempHomeTest supplies the home directory that
// the storage locations are set up in.
class PlayerTest : public TestSupport::TempHomeTest {
protected:
    // The order matters here. Engine faults are cleared and the null output is chosen before
    // anything starts the engine. Logs are captured before the player is bound, so records written
    // during binding are captured too. The emitEvent connection comes last, after the tree exists.
    PlayerTest()
        : player(new Player())
    {
        // Clears any failure that an earlier test queued but never triggered, so it cannot hit
        // this test's init.
        BassStandIn::clearFaults();
        // Lets the engine start without a real audio device.
        BassStandIn::useNullOutput(true);
        // The stream factory's folder, for init.
        EXPECT_TRUE(Kelvra::Storage::InitStorageLocations());
        logs = TestSupport::captureLogs();
        // The tests compare whole ordered sequences of Player records, so the level filter is
        // lowered to keep those records from being dropped.
        Kelvra::Logging::instance().setMinLogLevel("TRACE");
        // tree is the module object the page sees. Every property read and write in the tests goes
        // through it, as it would from a page.
        tree = player->bindToContext(page.browser, page.frame, page.context);
        // Records every emitEvent emission, including those caused by page calls. Player::reset
        // removes this connection as well as the page's.
        QObject::connect(player.get(), &Player::emitEvent, [this](const QString& name, const QVariantMap& map) {
            events.push_back({name.toStdString(), map});
        });
    }
    // Ends the engine so the next test starts with it uninitialized;
    // FailedEngineStartIsLoggedAndEndsInit relies on that. Faults are cleared again in case one
    // was set but not triggered.
    ~PlayerTest() override
    {
        Kelvra::Audio::Shutdown();
        BassStandIn::clearFaults();
    }

    // Calls a method of the module as the page does.
    CefRefPtr<CefV8Value> callAsPage(const std::string& name, const CefV8ValueList& arguments = {})
    {
        // If binding failed, tree is null. The lookup then yields nullptr, the expectation fails,
        // and the call is skipped instead of crashing.
        CefRefPtr<CefV8Value> method = tree ? tree->GetValue(name) : nullptr;
        EXPECT_TRUE(method && method->IsFunction()) << name;
        // The module object is passed as the receiver, just as a page call of player.method()
        // would pass it.
        return method && method->IsFunction() ? page.call(method, arguments, tree) : nullptr;
    }

    // Connects a page function to emitEvent.
    CefRefPtr<TestSupport::RecordingHandler> connectPage()
    {
        CefRefPtr<TestSupport::RecordingHandler> handler;
        // Each call of the page function onPlayerEvent is stored in the handler's calls, which the
        // tests read as name and map arguments.
        CefRefPtr<CefV8Value> onEvent = page.function("onPlayerEvent", handler);
        // emitEvent is a signal object rather than a function. The page subscribes by calling its
        // connect method, with the signal itself as the receiver.
        CefRefPtr<CefV8Value> signal = tree->GetValue("emitEvent");
        EXPECT_TRUE(signal && signal->IsObject());
        page.call(signal->GetValue("connect"), {onEvent}, signal);
        return handler;
    }

    // Names of the records in the "Player" category, in the order they were written; tests compare
    // them as exact sequences.
    std::vector<std::string> playerEvents() const { return logs->events("Player"); }

    CefRefPtr<Player> player;
    TestSupport::RenderPage page;
    std::shared_ptr<TestSupport::LogRecords> logs;
    CefRefPtr<CefV8Value> tree;
    // One entry per emitEvent emission since the last clear, as seen by the fixture's own
    // connection.
    std::vector<PlayerEvent> events;
};

} // namespace

TEST_F(PlayerTest, ModuleShowsItsPropertiesMethodsSignalAndConfig)
{
    EXPECT_EQ(player->name().ToString(), "Player");
    EXPECT_EQ(player->objectName().toStdString(), "Player");
    ASSERT_TRUE(tree);
    // Keys of the page object; both the allowed and the forbidden names below are checked against
    // this one list.
    const std::vector<std::string> keys = TestSupport::keysOf(tree);
    for (const char* name : {"src", "currentSrc", "currentKey", "volume", "currentTime", "transferRate", "duration",
                             "buffered", "supportedExtensions", "load", "unload", "queue", "play", "pause", "stop",
                             "emitEvent", "Config", "Cache", "TransferRateMonitor"}) {
        EXPECT_NE(std::find(keys.begin(), keys.end(), name), keys.end()) << name;
    }
    // Internal operations and the slots for the factory and the streams stay off the page.
    for (const char* name : {"postEvent", "postError", "init", "reset", "shutdown", "streamReady", "streamRequestError",
                             "connectStreamSignals", "disconnectStreamSignals", "cleanUpCurrentStream", "error",
                             "downloaded", "stalled", "ended", "bufferComplete"})
        EXPECT_EQ(std::find(keys.begin(), keys.end(), name), keys.end()) << name;
    // The signal is exposed as an object with connect, not as a callable function.
    EXPECT_TRUE(tree->GetValue("emitEvent")->IsObject());
    EXPECT_FALSE(tree->GetValue("emitEvent")->IsFunction());
}

TEST_F(PlayerTest, InitGivesTheEngineItsNetworkDefaultsInOrderThenStartsIt)
{
    std::uint32_t bufferBefore = 0;
    // The call must report 0. The value read is the engine's buffer length before init, which is
    // compared after init to show that init leaves it alone.
    ASSERT_EQ(Kelvra::Audio::getNetBuffer(bufferBefore), 0);

    EXPECT_TRUE(player->init());

    EXPECT_TRUE(Kelvra::Audio::isInitialized());
    std::vector<std::string> order;
    for (const LogEntry& entry : logs->entries()) {
        // The rfind with position 0 is a prefix test. It keeps the three network setters and the
        // start record, in log order. The start record has no value field, so it appears as
        // <missing>.
        if (entry.event.rfind("setNet", 0) == 0 || entry.event == "audioInitSuccess")
            order.push_back(entry.event + "=" + entry.field("value"));
    }
    // All three network values are set before the engine starts, with the read timeout first and
    // the pre-buffer percentage last.
    EXPECT_EQ(order, (std::vector<std::string>{"setNetReadTimeout=60000", "setNetConnectTimeout=60000",
                                               "setNetPreBufferPercent=25", "audioInitSuccess=<missing>"}));
    const std::vector<LogEntry> success = logs->withEvent("audioInitSuccess");
    ASSERT_EQ(success.size(), 1u);
    EXPECT_EQ(success[0].level, 'I');
    EXPECT_EQ(success[0].category, "Player");
    EXPECT_EQ(success[0].field("function"), playerFunction("init"));

    std::uint32_t value = 0;
    // Reads the values back from the engine, so the test shows they were applied and not only
    // logged.
    Kelvra::Audio::getNetReadTimeout(value);
    EXPECT_EQ(value, 60000u);
    Kelvra::Audio::getNetTimeout(value);
    EXPECT_EQ(value, 60000u);
    Kelvra::Audio::getNetPreBuffer(value);
    EXPECT_EQ(value, 25u);
    Kelvra::Audio::getNetBuffer(value);
    EXPECT_EQ(value, bufferBefore) << "the buffer length keeps the engine's default";
    // proxy starts non-empty, so an empty result proves that netProxy wrote it.
    std::string proxy = "unset";
    EXPECT_TRUE(BassStandIn::netProxy(proxy));
    EXPECT_EQ(proxy, "") << "a direct connection";
}

TEST_F(PlayerTest, FailedEngineStartIsLoggedAndEndsInit)
{
    // Makes the next BASS_Init call fail with the given error code.
    BassStandIn::failNext("BASS_Init", BASS_ERROR_DEVICE);

    EXPECT_FALSE(player->init());

    EXPECT_FALSE(Kelvra::Audio::isInitialized());
    const std::vector<LogEntry> failed = logs->withEvent("audioInitFailed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, 'E');
    EXPECT_EQ(failed[0].category, "Player");
    EXPECT_TRUE(logs->withEvent("audioInitSuccess").empty());
    std::string proxy;
    // A proxy is only set after a successful start, so no proxy setting shows that init stopped at
    // the failure.
    EXPECT_FALSE(BassStandIn::netProxy(proxy)) << "nothing after the failed start";
    EXPECT_TRUE(events.empty());

    // A later load fails as the engine would, and leaves src as it was.
    logs->clear();
    // Without a started engine, load emits one error event carrying the engine's code, name and
    // brief, and logs the posted event before the error record.
    callAsPage("load", {CefV8Value::CreateString("/music/a.mp3"), CefV8Value::CreateString("k")});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "error");
    EXPECT_EQ(events[0].map.value("errorCode").toInt(), 8);
    EXPECT_EQ(events[0].map.value("errorName").toString().toStdString(), "BASS_ERROR_INIT");
    EXPECT_EQ(events[0].map.value("errorBrief").toString().toStdString(), "BASS_Init has not been successfully called");
    EXPECT_EQ(playerEvents(), (std::vector<std::string>{"postEvent", "audioSystemNotInitialized"}));
    EXPECT_EQ(logs->withEvent("audioSystemNotInitialized")[0].level, 'E');
    // The failed load does not store the requested path.
    EXPECT_EQ(tree->GetValue("src")->GetStringValue().ToString(), "");
}

TEST_F(PlayerTest, PlaybackCallsWithoutAStreamAnswerAsTheirTableSays)
{
    struct Case {
        const char* scenario;
        const char* method;
        CefV8ValueList arguments;
        bool result;
        bool logicError;
        std::vector<std::string> logged;
    };
    // With no stream, the current key is empty, and key calls log its hash. No case depends on the
    // value of that hash.
    const std::string noKeyHash = Kelvra::stringHash(QString()).toStdString();
    const Case cases[] = {
        {"play", "play", {}, false, true, {"play", "postEvent", "stateMisMatch"}},
        {"play of the empty key", "play", {CefV8Value::CreateString("")}, false, true,
         {"playKeyCalled", "play", "postEvent", "stateMisMatch"}},
        {"play of another key", "play", {CefV8Value::CreateString("k")}, false, false, {"playKeyCalled"}},
        {"pause", "pause", {}, false, false, {"pause", "pauseNoStream"}},
        {"stop", "stop", {}, true, false, {"stop", "stopNoStream"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        logs->clear();
        events.clear();
        CefRefPtr<CefV8Value> result = callAsPage(c.method, c.arguments);
        // Every call in the table answers with a bool, even when it fails.
        ASSERT_TRUE(result && result->IsBool());
        EXPECT_EQ(result->GetBoolValue(), c.result);
        EXPECT_EQ(playerEvents(), c.logged);
        // For cases that never log playKeyCalled, this loop runs zero times.
        for (const LogEntry& keyCall : logs->withEvent("playKeyCalled")) {
            EXPECT_EQ(keyCall.field("key"), noKeyHash) << "the hash of the current key, never a key itself";
        }
        // The plain pause, stop and different-key play leave no event.
        if (!c.logicError) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].name, "error");
        const QVariantMap& map = events[0].map;
        EXPECT_EQ(map.value("type").toString().toStdString(), "error");
        // The event code 102 matches the code field written to the stateMisMatch record below.
        EXPECT_EQ(map.value("errorCode").toInt(), 102);
        EXPECT_EQ(map.value("errorName").toString().toStdString(), "kError_LogicError");
        EXPECT_FALSE(map.value("errorBrief").toString().isEmpty());
        // source and key are present in the map but empty, because there is no stream to take them
        // from.
        EXPECT_TRUE(map.contains("source") && map.value("source").toString().isEmpty());
        EXPECT_TRUE(map.contains("key") && map.value("key").toString().isEmpty());
        const std::vector<LogEntry> mismatch = logs->withEvent("stateMisMatch");
        ASSERT_EQ(mismatch.size(), 1u);
        EXPECT_EQ(mismatch[0].level, 'E');
        EXPECT_EQ(mismatch[0].field("code"), "102");
        EXPECT_NE(mismatch[0].line.find("mState indicates stream ready, but stream is NULL"), std::string::npos);
    }
}

TEST_F(PlayerTest, VolumeIsKeptAsAFractionAndLoggedInWholePercent)
{
    ASSERT_TRUE(tree);
    struct Case {
        double value;
        const char* percent;
    };
    // A value outside the range is kept as given; its percentage cannot go below 0 in the record.
    const Case cases[] = {{0.5, "50"}, {1.0, "100"}, {0.0, "0"}, {0.257, "25"}, {1.5, "150"}, {-0.5, "0"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        logs->clear();
        EXPECT_TRUE(tree->SetValue("volume", CefV8Value::CreateDouble(c.value), V8_PROPERTY_ATTRIBUTE_NONE));
        CefRefPtr<CefV8Value> read = tree->GetValue("volume");
        ASSERT_TRUE(read && read->IsDouble());
        // Exact comparison works because the value is stored as given, not rebuilt from the
        // percentage.
        EXPECT_EQ(read->GetDoubleValue(), c.value);
        const std::vector<LogEntry> records = logs->withEvent("setVolume");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].field("percent"), c.percent);
        EXPECT_EQ(records[0].field("function"), playerFunction("setVolume"));
    }
    // Setting the volume emits nothing to the page.
    EXPECT_TRUE(events.empty());
}

TEST_F(PlayerTest, PropertiesWithoutAStreamReadEmptyAndZero)
{
    ASSERT_TRUE(tree);
    for (const char* name : {"src", "currentSrc", "currentKey"}) {
        SCOPED_TRACE(name);
        CefRefPtr<CefV8Value> value = tree->GetValue(name);
        ASSERT_TRUE(value && value->IsString());
        EXPECT_EQ(value->GetStringValue().ToString(), "");
    }
    for (const char* name : {"currentTime", "transferRate", "duration", "buffered"}) {
        SCOPED_TRACE(name);
        CefRefPtr<CefV8Value> value = tree->GetValue(name);
        ASSERT_TRUE(value && value->IsDouble());
        EXPECT_EQ(value->GetDoubleValue(), 0.0);
    }
    // transferRate reads as a whole unsigned number, which also passes the IsDouble check above.
    EXPECT_TRUE(tree->GetValue("transferRate")->IsUInt());

    logs->clear();
    // Without a stream, a seek is logged and then refused with a warning. Its seconds are logged
    // whole: 3.7 gives "3". currentTime stays 0.
    EXPECT_TRUE(tree->SetValue("currentTime", CefV8Value::CreateDouble(3.7), V8_PROPERTY_ATTRIBUTE_NONE));
    EXPECT_EQ(playerEvents(), (std::vector<std::string>{"setCurrentTime", "setCurrentTimeNoStream"}));
    EXPECT_EQ(logs->withEvent("setCurrentTime")[0].field("seconds"), "3");
    EXPECT_EQ(logs->withEvent("setCurrentTimeNoStream")[0].level, 'W');
    EXPECT_EQ(tree->GetValue("currentTime")->GetDoubleValue(), 0.0);
    EXPECT_TRUE(events.empty());
}

TEST_F(PlayerTest, SupportedExtensionsAreFilledOnceTheEngineHasStarted)
{
    ASSERT_TRUE(tree);
    CefRefPtr<CefV8Value> before = tree->GetValue("supportedExtensions");
    ASSERT_TRUE(before && before->IsArray());
    // The list is empty until the engine has started.
    EXPECT_EQ(before->GetArrayLength(), 0);

    ASSERT_TRUE(player->init());
    // The engine's own list, copied so that the page's array can be compared to it in order.
    std::vector<std::string> expected(Kelvra::Audio::getSupportedExtensions().begin(),
                                      Kelvra::Audio::getSupportedExtensions().end());
    ASSERT_FALSE(expected.empty());
    CefRefPtr<CefV8Value> after = tree->GetValue("supportedExtensions");
    ASSERT_TRUE(after && after->IsArray());
    std::vector<std::string> read;
    for (int index = 0; index < after->GetArrayLength(); ++index)
        read.push_back(after->GetValue(index)->GetStringValue().ToString());
    EXPECT_EQ(read, expected);
    // After both init and the page read, the player's list is the same size as the engine's, so it
    // was not appended to a second time.
    EXPECT_EQ(player->getSupportedExtensions().size(), static_cast<int>(expected.size())) << "filled only once";
}

TEST_F(PlayerTest, ResetRestoresTheVolumeAndCutsThePageFromItsEvents)
{
    CefRefPtr<TestSupport::RecordingHandler> onEvent = connectPage();
    // play with no stream raises the logic error, which reaches the page handler as a name and a
    // map.
    callAsPage("play");
    ASSERT_EQ(onEvent->calls.size(), 1u);
    ASSERT_EQ(onEvent->calls[0].arguments.size(), 2u);
    EXPECT_EQ(onEvent->calls[0].arguments[0]->GetStringValue().ToString(), "error");
    CefRefPtr<CefV8Value> map = onEvent->calls[0].arguments[1];
    ASSERT_TRUE(map && map->IsObject());
    EXPECT_EQ(map->GetValue("errorCode")->GetIntValue(), 102);
    EXPECT_EQ(map->GetValue("type")->GetStringValue().ToString(), "error");

    // Set directly on the player so that reset has a volume other than 1.0 to restore.
    player->setVolume(0.25);
    logs->clear();
    player->reset();

    // reset writes just one record.
    EXPECT_EQ(playerEvents(), std::vector<std::string>{"reset"});
    EXPECT_EQ(tree->GetValue("volume")->GetDoubleValue(), 1.0);
    EXPECT_EQ(tree->GetValue("src")->GetStringValue().ToString(), "");
    // A second failing play emits again, but neither the page handler nor the fixture's connection
    // receives it. Both counts stay at the single emission from before the reset.
    callAsPage("play");
    EXPECT_EQ(onEvent->calls.size(), 1u) << "the page's connection is gone";
    EXPECT_EQ(events.size(), 1u) << "every connection to the signal is gone";
}

TEST_F(PlayerTest, ShutdownResetsThenEndsTheEngine)
{
    ASSERT_TRUE(player->init());
    player->setVolume(0.5);
    logs->clear();

    player->shutdown();

    EXPECT_FALSE(Kelvra::Audio::isInitialized());
    const std::vector<std::string> logged = playerEvents();
    // Shutdown logs audioShutdown first and then reset's record. More records may follow, hence
    // the lower bound.
    ASSERT_GE(logged.size(), 2u);
    EXPECT_EQ(logged[0], "audioShutdown");
    EXPECT_EQ(logged[1], "reset");
    // reset restores the volume to 1.0 as part of shutdown.
    EXPECT_EQ(player->getVolume(), 1.0);
}

TEST_F(PlayerTest, PausePlaybackFromTheBrowserProcessPausesOnTheRenderThread)
{
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create("pausePlayback");
    // The message carries a dictionary as its first argument.
    message->GetArgumentList()->SetDictionary(0, CefDictionaryValue::Create());
    // onMessage answering true means the router accepted the message. The pause itself runs later,
    // on the render thread.
    ASSERT_TRUE(Kelvra::Ipc::ProcessMessageRouter::instance().onMessage(PID_BROWSER, message));

    // Pumps the page's loop until the pause has run; pauseNoStream is its last record when no
    // stream is loaded.
    EXPECT_TRUE(page.pumpUntil([&] { return !logs->withEvent("pauseNoStream").empty(); }));
    const std::vector<LogEntry> pauses = logs->withEvent("pause");
    ASSERT_EQ(pauses.size(), 1u);
    EXPECT_EQ(pauses[0].field("function"), playerFunction("pause"));
    // Pausing with no stream emits nothing.
    EXPECT_TRUE(events.empty()) << "nothing to pause, so no \"paused\"";
}
