// The player with streams, as the page sees it through its module: tone files made by ffmpeg and
// progressive streams of the loopback server are loaded, queued and played on the engine's null
// output, and every signal of a stream reaches the page as its event. The fine cases drive a real
// stream's signals from another thread, as the engine's threads do.
#include "AudioStreamTestSupport.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>

#include <QDir>

#include "app/Ipc/ProcessMessageRouter.h"
#include "audio/ErrorCodes.h"
#include "audio/Player.h"
#include "platform/cef/CefProcessMessage.h"
#include "platform/win/WinAudioDevice.h"
#include "support/RenderPage.h"

namespace {

using AudioStreamTest::Origin;
using Kelvra::Api::Player;
using Kelvra::Audio::Stream;
using TestSupport::LogEntry;

struct PlayerStreamEvent {
    std::string name;
    QVariantMap map;

    // Reads a field as text; a field that is absent gives an empty string.
    std::string text(const char* field) const { return map.value(field).toString().toStdString(); }
};

class PlayerStreamTest : public AudioStreamTest::AudioStreamFixture {
protected:
    void SetUp() override
    {
        AudioStreamTest::AudioStreamFixture::SetUp();
        BassStandIn::setNullClockStepped(false);
        // The engine is started by the player.
        Kelvra::Audio::Shutdown();
        startPlayer();
    }

    void TearDown() override
    {
        // The player is shut down only while the engine is still up, since some tests shut it down
        // themselves.
        if (player && Kelvra::Audio::isInitialized())
            player->shutdown();
        // Releases the exclusive hold on the device that the 107 test may have left in place.
        WinStandIn::holdAudioDeviceExclusively(false);
        AudioStreamTest::AudioStreamFixture::TearDown();
    }

    // Also called again by the ALSA test after each shutdown, which replaces the player, the
    // answers and the page's object.
    void startPlayer()
    {
        player = new Player();
        answers = std::make_unique<AudioStreamTest::FactoryAnswers>(player->getStreamFactory());
        tree = player->bindToContext(page.browser, page.frame, page.context);
        QObject::connect(player.get(), &Player::emitEvent, [this](const QString& name, const QVariantMap& map) {
            events.push_back({name.toStdString(), map});
        });
        ASSERT_TRUE(player->init());
    }

    // Uses EXPECT rather than ASSERT so that it can return a value; it returns nullptr when the
    // member is missing or is not a function.
    CefRefPtr<CefV8Value> callAsPage(const std::string& name, const std::vector<std::string>& texts = {})
    {
        CefV8ValueList arguments;
        for (const std::string& text : texts)
            arguments.push_back(CefV8Value::CreateString(text));
        CefRefPtr<CefV8Value> method = tree ? tree->GetValue(name) : nullptr;
        EXPECT_TRUE(method && method->IsFunction()) << name;
        return method && method->IsFunction() ? page.call(method, arguments, tree) : nullptr;
    }

    // Returns false when the call gave no boolean result, and records a failure in that case.
    bool callAsPageForBool(const std::string& name, const std::vector<std::string>& texts = {})
    {
        CefRefPtr<CefV8Value> result = callAsPage(name, texts);
        EXPECT_TRUE(result && result->IsBool()) << name;
        return result && result->IsBool() && result->GetBoolValue();
    }

    // Returns -1.0 when the property is missing or is not a number, after recording a failure.
    double readAsPage(const std::string& name)
    {
        CefRefPtr<CefV8Value> value = tree->GetValue(name);
        EXPECT_TRUE(value && value->IsDouble()) << name;
        return value && value->IsDouble() ? value->GetDoubleValue() : -1.0;
    }

    std::string textAsPage(const std::string& name)
    {
        CefRefPtr<CefV8Value> value = tree->GetValue(name);
        EXPECT_TRUE(value && value->IsString()) << name;
        return value && value->IsString() ? value->GetStringValue().ToString() : "<none>";
    }

    std::size_t eventCount(const std::string& name) const
    {
        std::size_t count = 0;
        for (const PlayerStreamEvent& event : events)
            count += event.name == name ? 1 : 0;
        return count;
    }

    const PlayerStreamEvent* lastEvent(const std::string& name) const
    {
        for (auto event = events.rbegin(); event != events.rend(); ++event) {
            if (event->name == name)
                return &*event;
        }
        return nullptr;
    }

    std::vector<std::string> eventNames() const
    {
        std::vector<std::string> names;
        for (const PlayerStreamEvent& event : events)
            names.push_back(event.name);
        return names;
    }

    // Runs the render thread until that many events of the name have come.
    bool waitForPlayerEvent(const std::string& name, std::size_t count = 1,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        // The count includes earlier events, so callers that expect a new one pass the earlier
        // count plus one.
        return page.pumpUntil([&] { return eventCount(name) >= count; }, timeout);
    }

    void pumpPlayerFor(std::chrono::milliseconds duration)
    {
        // A predicate that is never true just runs the render thread for the whole duration.
        page.pumpUntil([] { return false; }, duration);
    }

    // Loads as the page and waits for the stream to be current; the stream it became.
    Stream* loadAndWait(const std::string& source, const std::string& key)
    {
        // Counting first keeps an earlier loadeddata from ending the wait.
        const std::size_t before = eventCount("loadeddata");
        callAsPage("load", {source, key});
        EXPECT_TRUE(waitForPlayerEvent("loadeddata", before + 1)) << source;
        // This is the last stream the factory answered with, which is not this load's stream when
        // the load made no new one.
        return answers->size() ? answers->last().stream : nullptr;
    }

    // A network stream opens after a second's worth of buffer instead of five, set as the page does.
    void useShortNetBuffer()
    {
        // Sets the page-visible Config.netBufferMs to 1000.
        ASSERT_TRUE(tree->GetValue("Config")->SetValue("netBufferMs", CefV8Value::CreateUInt(1000),
                                                       V8_PROPERTY_ATTRIBUTE_NONE));
    }

    // Waits until the current stream's position has passed the seconds.
    bool waitForPosition(double seconds)
    {
        return page.pumpUntil([&] { return player->getCurrentTime() > seconds; }, std::chrono::seconds(10));
    }

    TestSupport::RenderPage page;
    CefRefPtr<Player> player;
    std::unique_ptr<AudioStreamTest::FactoryAnswers> answers;
    CefRefPtr<CefV8Value> tree;
    std::vector<PlayerStreamEvent> events;
};

// The events with every stall taken out: a "waiting" and the "playing" events that end it; a stall
// that does not end before the next event reads "unresumed stall".
std::vector<std::string> playerEventsWithoutStalls(const std::vector<std::string>& names)
{
    std::vector<std::string> kept;
    for (std::size_t index = 0; index < names.size(); ++index) {
        if (names[index] != "waiting") {
            kept.push_back(names[index]);
            continue;
        }
        // A waiting at the end of the list, or one not directly followed by playing, makes the
        // whole result "unresumed stall"; for example playing, waiting, error gives that.
        if (index + 1 == names.size() || names[index + 1] != "playing")
            return {"unresumed stall"};
        // Skips every playing in a row after the waiting, so playing, waiting, playing, playing,
        // ended gives playing, ended.
        while (index + 1 < names.size() && names[index + 1] == "playing")
            ++index;
    }
    return kept;
}

// Emits on a thread of its own and returns once emitted, so the player gets the signals queued.
void emitFromAnotherThread(const std::function<void()>& emitting)
{
    // The join waits for the thread to finish, so every signal has been emitted and queued before
    // this returns.
    std::thread(emitting).join();
}

} // namespace

TEST_F(PlayerStreamTest, InitConnectsTheFactoryAndStartsItsCachesAsTheChildCache)
{
    // init created the streaming folder.
    EXPECT_TRUE(QDir(streamingFolder()).exists());
    // init put the Cache and TransferRateMonitor objects on the page's object, each with its
    // methods.
    CefRefPtr<CefV8Value> cache = tree->GetValue("Cache");
    ASSERT_TRUE(cache && cache->IsObject());
    EXPECT_TRUE(cache->GetValue("isCached")->IsFunction());
    CefRefPtr<CefV8Value> monitor = tree->GetValue("TransferRateMonitor");
    ASSERT_TRUE(monitor && monitor->IsObject());
    EXPECT_TRUE(monitor->GetValue("getCurrent")->IsFunction());

    // The page's request is answered through the connected factory.
    const std::string path = toneFile("tone.wav", 1.0);
    callAsPage("load", {path, "k"});
    ASSERT_TRUE(waitForPlayerEvent("loadeddata"));
    const PlayerStreamEvent* loaded = lastEvent("loadeddata");
    EXPECT_EQ(loaded->text("key"), "k");
    EXPECT_EQ(loaded->text("source"), path);
    // A local path is reported with origin File.
    EXPECT_EQ(loaded->text("origin"), "File");
    EXPECT_EQ(loaded->text("type"), "loadeddata");
}

TEST_F(PlayerStreamTest, LoadQueueAndUnloadAnswerAsTheirTableSays)
{
    // The null clock runs at rate 1.0 for every case in this table.
    BassStandIn::setNullClockRate(1.0);
    // Sources are given names, so that expectations can be written as "A" rather than temporary
    // paths; "404" is a server path that does not exist.
    const std::map<std::string, std::string> sources = {
        {"A", toneFile("a.wav", 20.0)}, {"B", toneFile("b.wav", 20.0)}, {"404", server.url("/missing.wav")}};
    // Maps a full source back to its name, and leaves any other text, such as a key, unchanged.
    const auto symbolOf = [&](const std::string& text) {
        for (const auto& source : sources) {
            if (source.second == text)
                return source.first;
        }
        return text;
    };
    // "event key source origin httpStatus", with sources by their names and absent fields left out.
    const auto describe = [&](const PlayerStreamEvent& event) {
        std::string text = event.name;
        for (const std::string& part : {symbolOf(event.text("key")), symbolOf(event.text("source")), event.text("origin")})
            text += part.empty() ? "" : " " + part;
        // httpStatus is appended only when the event carries it, which is the case for the failure
        // events.
        if (event.map.contains("httpStatus"))
            text += " " + std::to_string(event.map.value("httpStatus").toUInt());
        return text;
    };
    struct Step {
        const char* call;
        const char* source;
        const char* key;
    };
    struct Case {
        const char* scenario;
        std::vector<Step> before;
        // Run back to back, without the render thread running in between.
        std::vector<Step> steps;
        std::vector<std::string> expected;
        const char* src;
        const char* currentKey;
        // The number of streamCreateRequest records this case's steps leave behind.
        std::size_t factoryRequests;
        // The current stream is made current again: stopped at position 0.
        bool rewinds = false;
    };
    // A file's data is complete at once, so "bufferComplete" follows each "loadeddata" of a file.
    const Case cases[] = {
        {"an empty key is the source", {}, {{"load", "A", ""}}, {"loadeddata A A File", "bufferComplete A A"}, "A", "A", 1},
        {"the current key again plays from the start without the factory",
         {{"load", "A", "a"}, {"play", "", ""}},
         {{"load", "A", "a"}},
         {"loadeddata a A Loaded", "bufferComplete a A"},
         "A",
         "a",
         0,
         true},
        {"the current source under another key is a stream of the factory",
         {{"load", "A", "a"}},
         {{"load", "A", "a2"}},
         {"loadeddata a2 A File", "bufferComplete a2 A"},
         "A",
         "a2",
         1},
        {"two loads in a row: the first arrives as queued",
         {{"queue", "B", "b"}},
         {{"load", "A", "a"}, {"load", "B", "b"}},
         {"loadeddata b B CacheMem", "bufferComplete b B", "queueddata a A File"},
         "B",
         "b",
         2},
        {"queue of a cached key answers at once",
         {{"queue", "A", "a"}},
         {{"queue", "A", "a"}},
         {"queueddata a A Loaded"},
         "",
         "",
         0},
        {"queue keeps the current stream and src",
         {{"load", "A", "a"}},
         {{"queue", "B", "b"}},
         {"queueddata b B File"},
         "A",
         "a",
         1},
        {"a failed queue", {{"load", "A", "a"}}, {{"queue", "404", "m"}}, {"queuefailed m 404 Net 404"}, "A", "a", 1},
        {"a failed load names the current source again",
         {{"load", "A", "a"}},
         {{"load", "404", "m"}},
         {"loadfailed m 404 Net 404"},
         "A",
         "a",
         1},
        {"a failed load without a stream empties src", {}, {{"load", "404", "m"}}, {"loadfailed m 404 Net 404"}, "", "", 1},
        {"unload of another key", {{"load", "A", "a"}}, {{"unload", "", "b"}}, {}, "A", "a", 0},
        {"unload of the current key", {{"load", "A", "a"}}, {{"unload", "", "a"}}, {}, "A", "", 0},
    };
    // A step with an empty source passes ""; load and queue take a source and a key, play takes a
    // key only when one is given, and unload or stop take just the key.
    const auto run = [&](const Step& step) {
        const std::string source = step.source[0] ? sources.at(step.source) : "";
        if (std::string(step.call) == "load" || std::string(step.call) == "queue")
            callAsPage(step.call, {source, step.key});
        else if (std::string(step.call) == "play")
            callAsPage("play", step.key[0] ? std::vector<std::string>{step.key} : std::vector<std::string>{});
        else
            callAsPage(step.call, {step.key});
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        // Each case starts with no current stream, no locked stream and nothing cached in memory.
        player->reset();
        player->getStreamFactory().lockStream(nullptr);
        player->getStreamFactory().clearMem();
        QObject::connect(player.get(), &Player::emitEvent, [this](const QString& name, const QVariantMap& map) {
            events.push_back({name.toStdString(), map});
        });
        // Each set-up step runs alone and waits for its first event; the events are cleared before
        // each step, so none of them reach the checks.
        for (const Step& step : c.before) {
            events.clear();
            run(step);
            ASSERT_TRUE(page.pumpUntil([&] { return !events.empty(); }, std::chrono::seconds(20))) << step.call;
        }
        // After a play step, the position must have moved, so that the rewind case has something
        // to rewind.
        if (!c.before.empty() && std::string(c.before.back().call) == "play")
            ASSERT_TRUE(waitForPosition(0.05));
        events.clear();
        // Clearing the logs makes records count only what this case's steps did.
        logs->clear();
        for (const Step& step : c.steps)
            run(step);
        // Waits for as many events as expected, then runs another 100 ms so that any extra events
        // show up as a mismatch.
        page.pumpUntil([&] { return events.size() >= c.expected.size(); }, std::chrono::seconds(20));
        pumpPlayerFor(std::chrono::milliseconds(100));

        std::vector<std::string> seen;
        for (const PlayerStreamEvent& event : events)
            seen.push_back(describe(event));
        EXPECT_EQ(seen, c.expected);
        EXPECT_EQ(symbolOf(textAsPage("src")), c.src);
        EXPECT_EQ(symbolOf(textAsPage("currentKey")), c.currentKey);
        EXPECT_EQ(records("streamCreateRequest").size(), c.factoryRequests);
        for (const PlayerStreamEvent& event : events) {
            // Every event repeats its name in its type field.
            EXPECT_EQ(event.text("type"), event.name);
            if (event.name != "loadfailed" && event.name != "queuefailed")
                continue;
            EXPECT_EQ(event.text("source"), sources.at("404"));
            EXPECT_EQ(event.map.value("httpStatus").userType(), QMetaType::UInt);
            EXPECT_EQ(event.map.value("errorCode").toInt(), BASS_ERROR_FILEOPEN);
            EXPECT_EQ(event.text("errorName"), "BASS_ERROR_FILEOPEN");
            EXPECT_FALSE(event.text("errorBrief").empty());
            // The failing source is logged once at level E, with the key of "m" hashed rather than
            // in plain text.
            const std::vector<LogEntry> failed = records("StreamRequestFailed");
            ASSERT_EQ(failed.size(), 1u);
            EXPECT_EQ(failed[0].level, 'E');
            EXPECT_EQ(failed[0].field("httpStatus"), "404");
            EXPECT_EQ(failed[0].field("key"), Kelvra::stringHash("m").toStdString());
        }
        if (c.rewinds) {
            // The current stream was made current again stopped at 0 s, and it stays there for 100
            // ms without a play.
            EXPECT_EQ(player->getCurrentTime(), 0.0);
            pumpPlayerFor(std::chrono::milliseconds(100));
            EXPECT_EQ(player->getCurrentTime(), 0.0) << "stopped until played again";
            EXPECT_EQ(records("loadStreamAlreadyLoaded").size(), 1u);
        }
        // The page can play the key it was told about.
        if (c.currentKey[0]) {
            // Where the key was the source, as in the first case, the name "A" is turned back into
            // the path; a plain key such as "a" is used as it is.
            const std::string key = sources.count(c.currentKey) ? sources.at(c.currentKey) : c.currentKey;
            EXPECT_TRUE(callAsPageForBool("play", {key}));
            // The playing event arrives within the play call, with no pumping in between.
            EXPECT_EQ(events.back().name, "playing");
            EXPECT_EQ(events.back().text("key"), key);
            // Stopping leaves the next case a quiet player.
            callAsPage("stop");
        }
    }
}

TEST_F(PlayerStreamTest, PlaybackRunsInRealTimeAndEndsAfterTheLength)
{
    BassStandIn::setNullClockRate(1.0);
    loadAndWait(toneFile("tone.wav", 1.0), "k");
    const auto started = std::chrono::steady_clock::now();
    const auto secondsSinceStart = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    ASSERT_TRUE(callAsPageForBool("play"));
    pumpPlayerFor(std::chrono::milliseconds(300));
    const double position = readAsPage("currentTime");
    EXPECT_GT(position, 0.1);
    // The position may run at most 0.05 s ahead of the time that passed on the wall clock.
    EXPECT_LT(position, secondsSinceStart() + 0.05) << "no faster than real time";
    ASSERT_TRUE(waitForPlayerEvent("ended", 1, std::chrono::seconds(10)));
    // The 1-second tone must take at least 0.9 s to reach its end, and well under 5 s.
    EXPECT_GT(secondsSinceStart(), 0.9);
    EXPECT_LT(secondsSinceStart(), 5.0);
}

TEST_F(PlayerStreamTest, PlaybackCallsActOnTheCurrentStream)
{
    BassStandIn::setNullClockRate(1.0);
    const std::string path = toneFile("tone.wav", 20.0);
    loadAndWait(path, "k");
    struct Call {
        const char* method;
        const char* key; // nullptr: called without a key
        bool result;
        const char* event; // "": none
        const char* logged;
    };
    // In this order, on the one stream: stop keeps it current, so play starts it again.
    const Call calls[] = {
        {"play", nullptr, true, "playing", "playSuccessfull"},
        {"pause", nullptr, true, "paused", "pauseSuccess"},
        {"pause", nullptr, false, "", "pause"},
        {"play", "j", false, "", "playKeyCalled"},
        {"play", "k", true, "playing", "playSuccessfull"},
        {"stop", nullptr, true, "", "stopSuccess"},
        {"play", nullptr, true, "playing", "playSuccessfull"},
    };
    // Events and logs are cleared before each call, so that every row checks only its own call.
    for (const Call& call : calls) {
        SCOPED_TRACE(std::string(call.method) + (call.key ? std::string(" ") + call.key : ""));
        events.clear();
        logs->clear();
        const std::vector<std::string> arguments = call.key ? std::vector<std::string>{call.key} : std::vector<std::string>{};
        EXPECT_EQ(callAsPageForBool(call.method, arguments), call.result);
        // The row's event, if it has one, has already arrived when the call returns.
        if (call.event[0]) {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].name, call.event);
            EXPECT_EQ(events[0].text("key"), "k");
            EXPECT_EQ(events[0].text("source"), path);
        } else {
            EXPECT_TRUE(events.empty());
        }
        // Each call leaves exactly one record of its kind; for example the second pause returns
        // false and logs "pause", and play with key "j" returns false and logs "playKeyCalled".
        const std::vector<LogEntry> logged = records(call.logged);
        ASSERT_EQ(logged.size(), 1u);
        // Only successful calls log the hashed key of the current stream.
        if (call.result)
            EXPECT_EQ(logged[0].field("key"), Kelvra::stringHash("k").toStdString());
        // No call in the table changes the current key, not even stop.
        EXPECT_EQ(textAsPage("currentKey"), "k");
        // After a successful play, the position must move 0.05 s past where it stood.
        if (std::string(call.method) == "play" && call.result) {
            const double from = player->getCurrentTime();
            EXPECT_TRUE(waitForPosition(from + 0.05)) << "playing";
        }
    }
    // No signal arrived from a stream that was not the one the player expected.
    EXPECT_TRUE(records("misMatchedSignalSlot").empty());
}

TEST_F(PlayerStreamTest, VolumeIsTheChannelsAndTheKeptOneReachesTheNextStream)
{
    const std::string first = toneFile("first.wav", 1.0);
    const std::string second = toneFile("second.wav", 1.0);
    // Setting the volume before any stream is loaded is logged as percent "50".
    EXPECT_TRUE(tree->SetValue("volume", CefV8Value::CreateDouble(0.5), V8_PROPERTY_ATTRIBUTE_NONE));
    EXPECT_EQ(records("setVolume").back().field("percent"), "50");

    Stream* stream = loadAndWait(first, "first");
    ASSERT_TRUE(stream);
    float channelVolume = 0;
    ASSERT_TRUE(BASS_ChannelGetAttribute(stream->getHandle(), BASS_ATTRIB_VOL, &channelVolume));
    // The new channel is created at the volume the player kept.
    EXPECT_FLOAT_EQ(channelVolume, 0.5f);
    // Read from the channel, not from the player's copy.
    ASSERT_TRUE(BASS_ChannelSetAttribute(stream->getHandle(), BASS_ATTRIB_VOL, 0.25f));
    EXPECT_DOUBLE_EQ(readAsPage("volume"), 0.25);

    stream = loadAndWait(second, "second");
    ASSERT_TRUE(stream);
    ASSERT_TRUE(BASS_ChannelGetAttribute(stream->getHandle(), BASS_ATTRIB_VOL, &channelVolume));
    // The second stream gets the kept 0.5 and not the 0.25 set directly on the first channel, and
    // the page then reads 0.5 from the new channel.
    EXPECT_FLOAT_EQ(channelVolume, 0.5f) << "the kept volume, not the previous channel's";
    EXPECT_DOUBLE_EQ(readAsPage("volume"), 0.5);

    player->reset();
    // reset restores full volume.
    EXPECT_EQ(player->getVolume(), 1.0);
}

TEST_F(PlayerStreamTest, PropertiesReadTheCurrentStream)
{
    const std::string path = toneFile("tone.wav", 3.0);
    loadAndWait(path, "k");
    EXPECT_EQ(textAsPage("currentSrc"), path);
    EXPECT_EQ(textAsPage("currentKey"), "k");
    EXPECT_EQ(textAsPage("src"), path);
    EXPECT_NEAR(readAsPage("duration"), 3.0, 0.001);
    EXPECT_EQ(readAsPage("currentTime"), 0.0);
    // A local file reports no transfer rate.
    EXPECT_EQ(readAsPage("transferRate"), 0.0);

    logs->clear();
    EXPECT_TRUE(tree->SetValue("currentTime", CefV8Value::CreateDouble(1.5), V8_PROPERTY_ATTRIBUTE_NONE));
    EXPECT_NEAR(readAsPage("currentTime"), 1.5, 0.001);
    // The 1.5 s seek is logged with a seconds field of "1".
    EXPECT_EQ(records("setCurrentTime").back().field("seconds"), "1");
    EXPECT_TRUE(records("setCurrentTimeNoStream").empty());
}

TEST_F(PlayerStreamTest, BufferedSecondsAreThePartOfTheDurationWhoseBytesArrived)
{
    useShortNetBuffer();
    // The 200-second body whose first half is served before its gate holds the rest.
    const std::string longBody = toneBytes("long.wav", 200.0);
    auto gate = std::make_shared<TestSupport::BodyGate>();
    // The response is held once half its bytes have been sent; the size of the body is known.
    serve("/half.wav", longBody, -1, gate, longBody.size() / 2);
    TestSupport::LoopbackHttpServer::Response chunked;
    chunked.headers = {{"Content-Type", "audio/wav"}};
    chunked.body = toneBytes("chunked.wav", 30.0);
    chunked.chunked = true;
    // Held, so that its length stays unknown.
    auto chunkedGate = std::make_shared<TestSupport::BodyGate>();
    chunked.gate = chunkedGate;
    // The chunked body stops after 200000 bytes and carries no length, so its size stays unknown
    // while it is held.
    chunked.gateAfter = 200000;
    server.on("/chunked.wav", chunked);
    const std::string file = toneFile("file.wav", 4.0);

    struct Case {
        const char* scenario;
        std::string source;
        // Waits until this many bytes have arrived; 0: no wait.
        std::uint64_t arrived;
        // The expected buffered seconds; for example half the bytes of the 200-second stream give
        // 100 s.
        double buffered;
    };
    const Case cases[] = {
        {"a file", file, 0, 4.0},
        {"half of a 200-second stream", url("/half.wav").toStdString(), longBody.size() / 2, 100.0},
        {"a stream of unknown size", url("/chunked.wav").toStdString(), 0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        Stream* stream = loadAndWait(c.source, c.scenario);
        ASSERT_TRUE(stream);
        if (c.arrived) {
            // Waits until the first half has arrived; the reported file size is still the whole
            // body.
            ASSERT_TRUE(page.pumpUntil([&] { return stream->getBytesBuffered() >= c.arrived; }, std::chrono::seconds(20)));
            EXPECT_EQ(stream->getFileSize(), longBody.size());
        }
        // A file counts as fully buffered, half the bytes count as half the duration, and an
        // unknown size gives 0.
        EXPECT_NEAR(readAsPage("buffered"), c.buffered, 0.01);
    }
    // Opening both gates lets the server finish the held responses.
    gate->open();
    chunkedGate->open();
}

TEST_F(PlayerStreamTest, TheEndOfPlaybackIsEndedOrAnEarlyEndAfterAnIncompleteDownload)
{
    const std::string whole = toneFile("whole.wav", 1.0);
    loadAndWait(whole, "whole");
    events.clear();
    ASSERT_TRUE(callAsPageForBool("play"));
    ASSERT_TRUE(waitForPlayerEvent("ended"));
    // A complete file gives exactly playing and then ended.
    EXPECT_EQ(eventNames(), (std::vector<std::string>{"playing", "ended"}));
    EXPECT_EQ(events.back().text("key"), "whole");
    EXPECT_EQ(events.back().text("source"), whole);
    EXPECT_EQ(records("playbackEnded").size(), 1u);
    EXPECT_EQ(textAsPage("currentKey"), "whole") << "an ended stream stays current";

    useShortNetBuffer();
    // Half of the announced body arrives; held until the stream is current, since a download that
    // fails before then is no stream for the page.
    const std::string body = toneBytes("short.wav", 30.0);
    auto gate = std::make_shared<TestSupport::BodyGate>();
    // The announced length is twice the body, and the gate holds the body after 250000 bytes; so
    // with a body of N bytes the download ends at N of 2N.
    serve("/short.wav", body, static_cast<long long>(body.size()) * 2, gate, 250000);
    loadAndWait(url("/short.wav").toStdString(), "short");
    // Opened only after loadeddata; the server then sends the rest of the real body and stops
    // short of the announced length.
    gate->open();
    ASSERT_TRUE(waitForPlayerEvent("error"));
    const PlayerStreamEvent* incomplete = lastEvent("error");
    // The incomplete download is reported as an error with code 101, and the expected and actual
    // sizes are carried as 64-bit unsigned values.
    EXPECT_EQ(incomplete->map.value("errorCode").toInt(), 101);
    EXPECT_EQ(incomplete->text("errorName"), "kError_DownloadIncomplete");
    EXPECT_EQ(incomplete->map.value("expected").userType(), QMetaType::ULongLong);
    EXPECT_EQ(incomplete->map.value("expected").toULongLong(), body.size() * 2);
    EXPECT_EQ(incomplete->map.value("actual").userType(), QMetaType::ULongLong);
    EXPECT_EQ(incomplete->map.value("actual").toULongLong(), body.size());
    EXPECT_EQ(incomplete->text("key"), "short");
    const std::vector<LogEntry> logged = records("kError_DownloadIncomplete");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, 'E');
    EXPECT_EQ(logged[0].field("fileSize"), std::to_string(body.size() * 2));
    EXPECT_EQ(logged[0].field("buffered"), std::to_string(body.size()));
    EXPECT_EQ(logged[0].field("code"), "101");

    events.clear();
    // Playing the truncated stream ends early with code 100 instead of ended; stalls are taken out
    // because playback may stall while the last bytes arrive.
    ASSERT_TRUE(callAsPageForBool("play"));
    ASSERT_TRUE(waitForPlayerEvent("error"));
    pumpPlayerFor(std::chrono::milliseconds(100));
    EXPECT_EQ(playerEventsWithoutStalls(eventNames()), (std::vector<std::string>{"playing", "error"}))
        << "no \"ended\" after an early end";
    EXPECT_EQ(events.back().map.value("errorCode").toInt(), 100);
    EXPECT_EQ(events.back().text("errorName"), "kError_PlayEndedEarly");
    EXPECT_EQ(records("playbackEndedEarly").size(), 1u);
    // The early end is logged once at level W.
    EXPECT_EQ(records("playbackEndedEarly")[0].level, 'W');
}

TEST_F(PlayerStreamTest, ASlowServerGivesWaitingThenPlayingThenTheCompleteBuffer)
{
    useShortNetBuffer();
    const std::string body = toneBytes("slow.wav", 30.0);
    auto gate = std::make_shared<TestSupport::BodyGate>();
    // The body is held after 250000 bytes, so playback runs out of data and stalls.
    serve("/slow.wav", body, -1, gate, 250000);
    loadAndWait(url("/slow.wav").toStdString(), "slow");
    events.clear();
    ASSERT_TRUE(callAsPageForBool("play"));

    ASSERT_TRUE(waitForPlayerEvent("waiting"));
    const PlayerStreamEvent* waiting = lastEvent("waiting");
    // The waiting event carries the transfer speed as an unsigned int.
    EXPECT_EQ(waiting->map.value("transferSpeedBPS").userType(), QMetaType::UInt);
    EXPECT_EQ(waiting->text("key"), "slow");
    EXPECT_FALSE(records("playbackStalled").empty());
    EXPECT_EQ(textAsPage("currentKey"), "slow");
    gate->open();
    ASSERT_TRUE(waitForPlayerEvent("ended"));
    // The fast clock may outrun the rest of the download too, and the download's end (which counts as
    // a resumption) and the stream's own resumption come from different threads of the engine.
    std::vector<std::string> names = eventNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "bufferComplete"), 1);
    // A slow run can stall more than once before the held bytes: each stall is logged once.
    const auto stalls = std::count(names.begin(), names.end(), "waiting");
    EXPECT_EQ(records("playbackStalled").size(), static_cast<std::size_t>(stalls));
    // bufferComplete is taken out because its place among the other events varies between runs;
    // what is left must start with playing then waiting, and every stall must be resumed.
    names.erase(std::remove(names.begin(), names.end(), "bufferComplete"), names.end());
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 2), (std::vector<std::string>{"playing", "waiting"}));
    EXPECT_EQ(playerEventsWithoutStalls(names), (std::vector<std::string>{"playing", "ended"}));
    const PlayerStreamEvent* resumed = lastEvent("playing");
    // The resuming playing event also carries the transfer speed.
    EXPECT_TRUE(resumed->map.contains("transferSpeedBPS"));
    EXPECT_FALSE(records("playbackResumed").empty());
    EXPECT_TRUE(records("misMatchedSignalSlot").empty());
}

TEST_F(PlayerStreamTest, ADownloadEndWhileStalledResumesThenCompletes)
{
    Stream* stream = loadAndWait(toneFile("tone.wav", 1.0), "k");
    ASSERT_TRUE(stream);
    events.clear();
    // Emitted on another thread, so the player receives both signals queued and in this order.
    emitFromAnotherThread([stream] {
        emit stream->stalled(false, 1234);
        emit stream->downloaded(true);
    });
    ASSERT_TRUE(waitForPlayerEvent("bufferComplete"));
    // A download end while stalled counts as a resumption, so a playing comes before
    // bufferComplete.
    EXPECT_EQ(eventNames(), (std::vector<std::string>{"waiting", "playing", "bufferComplete"}));
    // The waiting event carries the speed emitted with the stall, while the playing event carries
    // the stream's current transfer rate.
    EXPECT_EQ(events[0].map.value("transferSpeedBPS").toUInt(), 1234u);
    EXPECT_EQ(events[1].map.value("transferSpeedBPS").toUInt(), stream->getTransferRate());
    EXPECT_EQ(records("assumingPlaybackResumed").size(), 1u);
    const std::vector<LogEntry> downloaded = records("streamDownloaded");
    ASSERT_EQ(downloaded.size(), 1u);
    // The download is logged with the stream's size as expected and its buffered bytes as actual.
    EXPECT_EQ(downloaded[0].field("expected"), std::to_string(stream->getFileSize()));
    EXPECT_EQ(downloaded[0].field("actual"), std::to_string(stream->getBytesBuffered()));

    // Not stalled: the end is only the complete buffer.
    events.clear();
    emitFromAnotherThread([stream] { emit stream->downloaded(true); });
    ASSERT_TRUE(waitForPlayerEvent("bufferComplete"));
    EXPECT_EQ(eventNames(), std::vector<std::string>{"bufferComplete"});
}

TEST_F(PlayerStreamTest, SignalsOfAStreamNoLongerCurrentAreLogicErrors)
{
    struct Case {
        const char* scenario;
        bool deleteBeforeDelivery;
        std::size_t errors;
        const char* downloadedLogged;
    };
    const Case cases[] = {
        {"replaced", false, 3, "otherStreamDownloaded"},
        {"deleted before the delivery", true, 4, "downloadedNullSender"},
    };
    const std::string oldPath = toneFile("old.wav", 1.0);
    const std::string newPath = toneFile("new.wav", 1.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        // Empties the factory, so that each case queues new again from nothing.
        player->getStreamFactory().clearAll();
        // new is queued first, so that the later load is answered at once from memory.
        callAsPage("queue", {newPath, "new"});
        ASSERT_TRUE(waitForPlayerEvent("queueddata"));
        Stream* old = loadAndWait(oldPath, "old");
        ASSERT_TRUE(old);
        // The old stream's signals are queued while it is still current, and are delivered only
        // when the render thread runs.
        emitFromAnotherThread([old] {
            emit old->error(Kelvra::Audio::makeErrorMap(BASS_ERROR_HANDLE, {}));
            emit old->stalled(false, 5);
            emit old->ended(true);
            emit old->downloaded(true);
        });
        // The cached stream becomes current at once, before the queued signals are delivered.
        callAsPage("load", {newPath, "new"});
        ASSERT_EQ(textAsPage("currentKey"), "new");
        if (c.deleteBeforeDelivery)
            ASSERT_TRUE(player->getStreamFactory().purgeMem("old"));
        events.clear();
        logs->clear();
        // This pump delivers the queued signals.
        pumpPlayerFor(std::chrono::milliseconds(200));

        ASSERT_EQ(events.size(), c.errors);
        for (const PlayerStreamEvent& event : events) {
            EXPECT_EQ(event.name, "error");
            EXPECT_EQ(event.map.value("errorCode").toInt(), 102);
            EXPECT_EQ(event.text("errorName"), "kError_LogicError");
            // Each error is reported under the key of the current stream, new.
            EXPECT_EQ(event.text("key"), "new");
        }
        // Three of the signals are logged as mismatched in both cases.
        EXPECT_EQ(records("misMatchedSignalSlot").size(), 3u);
        const std::vector<LogEntry> downloaded = records(c.downloadedLogged);
        ASSERT_EQ(downloaded.size(), 1u);
        EXPECT_EQ(downloaded[0].level, c.deleteBeforeDelivery ? 'E' : 'I');
        EXPECT_EQ(textAsPage("currentKey"), "new") << "nothing else changes";
        // None of the old stream's signals changed the playback state.
        EXPECT_TRUE(records("playbackStalled").empty());
        EXPECT_TRUE(records("playbackEnded").empty());
    }
}

TEST_F(PlayerStreamTest, ALostBufferWhileAnotherProgramHoldsTheDeviceIs107)
{
    const std::string path = toneFile("tone.wav", 1.0);
    struct Case {
        const char* scenario;
        bool held;
        bool atPlay; // else when the stream is created
        // 107 is expected while another program holds the device, and the BASS lost-buffer code
        // otherwise.
        int code;
    };
    const Case cases[] = {
        {"play, device held", true, true, 107},
        {"play, device free", false, true, BASS_ERROR_BUFLOST},
        {"create, device held", true, false, 107},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        // A fresh key each round, so that no round is answered from an earlier round's stream.
        const std::string key = "k" + std::to_string(round++);
        // For the play cases the stream is loaded before the fault is set; the create case loads
        // under the fault.
        if (c.atPlay)
            loadAndWait(path, key);
        WinStandIn::holdAudioDeviceExclusively(c.held);
        events.clear();
        logs->clear();
        if (c.atPlay) {
            // Only the next BASS_ChannelPlay fails, so the load above is unaffected.
            BassStandIn::failNext("BASS_ChannelPlay", BASS_ERROR_BUFLOST);
            EXPECT_FALSE(callAsPageForBool("play"));
            EXPECT_EQ(records("playFailed").size(), 1u);
        } else {
            BassStandIn::failNext("BASS_StreamCreateFile", BASS_ERROR_BUFLOST);
            callAsPage("load", {path, key});
            // The failed creation shows up as the first event of the load.
            ASSERT_TRUE(page.pumpUntil([&] { return !events.empty(); }, std::chrono::seconds(20)));
        }
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].name, c.atPlay ? "error" : "loadfailed");
        EXPECT_EQ(events[0].map.value("errorCode").toInt(), c.code);
        EXPECT_EQ(events[0].text("key"), key);
        EXPECT_EQ(events[0].text("source"), path);
        // Clears any fault still pending before the next case.
        BassStandIn::clearFaults();
    }
}

TEST_F(PlayerStreamTest, PausePlaybackFromTheBrowserProcessPausesTheCurrentStream)
{
    BassStandIn::setNullClockRate(1.0);
    loadAndWait(toneFile("tone.wav", 20.0), "k");
    ASSERT_TRUE(callAsPageForBool("play"));
    ASSERT_TRUE(waitForPosition(0.05));
    events.clear();

    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create("pausePlayback");
    // The message carries an empty dictionary as its first argument.
    message->GetArgumentList()->SetDictionary(0, CefDictionaryValue::Create());
    // The message is routed as if it came from the browser process, and the router must accept it.
    ASSERT_TRUE(Kelvra::Ipc::ProcessMessageRouter::instance().onMessage(PID_BROWSER, message));
    ASSERT_TRUE(waitForPlayerEvent("paused", 1, std::chrono::seconds(5)));

    EXPECT_EQ(eventNames(), std::vector<std::string>{"paused"});
    EXPECT_EQ(events[0].text("key"), "k");
    const double pausedAt = player->getCurrentTime();
    pumpPlayerFor(std::chrono::milliseconds(150));
    // The position stays where it was paused while the render thread runs for 150 ms.
    EXPECT_EQ(player->getCurrentTime(), pausedAt) << "the channel no longer plays";
}

TEST_F(PlayerStreamTest, ShutdownEndsPlaybackTheFactoryAndTheEngine)
{
    BassStandIn::setNullClockRate(1.0);
    Stream* stream = loadAndWait(toneFile("tone.wav", 20.0), "k");
    ASSERT_TRUE(stream);
    ASSERT_TRUE(callAsPageForBool("play"));
    ASSERT_TRUE(waitForPosition(0.05));
    // The handle is kept so that the channel can be queried after shutdown.
    const DWORD handle = stream->getHandle();
    events.clear();
    logs->clear();

    player->shutdown();

    std::vector<std::string> order;
    // Picks the Player component's records that show the order of the shutdown steps.
    for (const std::string& event : logs->events("Player")) {
        if (event == "audioShutdown" || event == "cleanUpCurrentStream" || event == "stopSuccess" || event == "reset")
            order.push_back(event);
    }
    // The engine shutdown is logged first, then the current stream is cleaned up and stopped, then
    // the player is reset.
    EXPECT_EQ(order, (std::vector<std::string>{"audioShutdown", "cleanUpCurrentStream", "stopSuccess", "reset"}));
    EXPECT_EQ(player->currentKey(), "");
    EXPECT_EQ(player->getCurrentTime(), 0.0);
    EXPECT_FALSE(player->getStreamFactory().isCached("k")) << "the factory let its streams go";
    EXPECT_FALSE(Kelvra::Audio::isInitialized());
    // The saved handle no longer gives the tone's length.
    EXPECT_EQ(BASS_ChannelGetLength(handle, BASS_POS_BYTE), ~0ULL) << "the channel is gone";
    pumpPlayerFor(std::chrono::milliseconds(100));
    // No event reaches the page after shutdown.
    EXPECT_TRUE(events.empty());
}

namespace {

double playerOutputRms(const std::string& samples)
{
    // Reads the bytes as signed 16-bit samples; a trailing odd byte is ignored.
    const auto* values = reinterpret_cast<const std::int16_t*>(samples.data());
    const std::size_t count = samples.size() / 2;
    double sum = 0.0;
    for (std::size_t index = 0; index < count; ++index)
        sum += double(values[index]) * values[index];
    // The root mean square of the samples, or 0 for no samples; for example 3 and -4 give the
    // square root of 12.5, about 3.54.
    return count ? std::sqrt(sum / count) : 0.0;
}

// The engine on the default device, whose "default" PCM is ALSA's file plugin over a null sink. That
// sink takes samples as fast as they come, so the pace of playback is the null output's concern.
class PlayerAlsaOutputTest : public PlayerStreamTest {
protected:
    // Does not call PlayerStreamTest::SetUp, so no player exists until the test calls startPlayer.
    void SetUp() override
    {
        AudioStreamTest::AudioStreamFixture::SetUp();
        Kelvra::Audio::Shutdown();
        // Turns the null output off, so that the engine opens the default device.
        BassStandIn::useNullOutput(false);
        unsetenv("ORVANE_NULL_AUDIO");
        // The file plugin writes the device's samples to this file.
        written = tempHome.tempDir() + "/device.raw";
        const std::string configuration = tempHome.tempDir() + "/asound.conf";
        // The default PCM is the file plugin writing raw samples to written, over a null PCM that
        // takes them as fast as they come.
        std::ofstream(configuration) << "pcm.!default {\n  type file\n  slave.pcm \"sink\"\n  file \"" << written
                                     << "\"\n  format \"raw\"\n}\npcm.sink {\n  type null\n}\n";
        // Points ALSA at this configuration; it is removed again in TearDown.
        setenv("ALSA_CONFIG_PATH", configuration.c_str(), 1);
    }

    void TearDown() override
    {
        // The player is shut down before the ALSA configuration is removed.
        PlayerStreamTest::TearDown();
        unsetenv("ALSA_CONFIG_PATH");
    }

    std::string written;
};

} // namespace

TEST_F(PlayerAlsaOutputTest, AFilePlayedFromThePageReachesTheDeviceWholeAndAtItsVolume)
{
    const std::string source = tempHome.tempDir() + "/sine.wav";
    ASSERT_TRUE(TestSupport::makeToneFile(source, {1.0, 44100, 1}));
    const std::string decoded = tempHome.tempDir() + "/decoded.raw";
    // ffmpeg decodes the same file to mono 16-bit raw samples, which gives the reference level.
    ASSERT_TRUE(TestSupport::runFfmpeg({"-i", source, "-f", "s16le", "-ac", "1", decoded}));
    const double decodedRms = playerOutputRms(TestSupport::readFileBytes(decoded));
    // The reference must be clearly louder than silence for the volume comparison to mean
    // anything.
    ASSERT_GT(decodedRms, 1000.0);

    for (const double volume : {1.0, 0.5}) {
        SCOPED_TRACE(volume);
        events.clear();
        // A new player for each volume, since the previous round shut the old one down.
        startPlayer();
        // The engine must be on the real device here, not on the null output.
        ASSERT_FALSE(BassStandIn::nullOutputActive());
        tree->SetValue("volume", CefV8Value::CreateDouble(volume), V8_PROPERTY_ATTRIBUTE_NONE);
        loadAndWait(source, "sine");
        ASSERT_TRUE(callAsPageForBool("play"));
        ASSERT_TRUE(waitForPlayerEvent("ended", 1, std::chrono::seconds(10)));
        // A file reports loadeddata and bufferComplete before it plays.
        EXPECT_EQ(eventNames(), (std::vector<std::string>{"loadeddata", "bufferComplete", "playing", "ended"}));
        // Closing the device writes out what the file plugin still holds.
        player->shutdown();

        const std::string samples = TestSupport::readFileBytes(written);
        // Each frame is two 16-bit samples, 4 bytes, so the whole tone should come out as about
        // 44100 frames, give or take 8.
        const long frames = static_cast<long>(samples.size() / 4);
        EXPECT_NEAR(frames, 44100, 8);
        // The output level scales with the volume; at 0.5 it must be half the reference, within 1%
        // of the reference.
        EXPECT_NEAR(playerOutputRms(samples), decodedRms * volume, decodedRms * 0.01);
        const auto* values = reinterpret_cast<const std::int16_t*>(samples.data());
        // Every 997th frame is checked for matching left and right samples, as expected for a mono
        // source sent to both channels.
        for (long frame = 0; frame < frames; frame += 997)
            EXPECT_EQ(values[frame * 2], values[frame * 2 + 1]) << frame;
    }
}
