/*
 * Checks the process-wide audio engine against scripted faults of the BASS and Windows layers. It
 * covers Init and Shutdown, the extension list built from built-in formats and loaded plug-ins,
 * the proxy text and network option wrappers, and the rewriting of a lost-buffer error into a
 * device-in-use code. Each test arms faults with failNext or failAlways before the call under
 * test. It then reads the outcome from the captured log records by event name, level, category and
 * fields. SetUp and TearDown both clear faults, so one that is armed but never consumed does not
 * outlast its test.
 */
#include <gtest/gtest.h>

#include "audio/AudioEngine.h"
#include "audio/ErrorCodes.h"
#include "platform/bass/Bass.h"
#include "platform/win/WinAudioDevice.h"
#include "platform/win/WinFaults.h"
#include "support/LogCapture.h"
#include "support/LoopbackHttpServer.h"
#include "support/MediaFiles.h"
#include "support/TempHome.h"

using namespace Kelvra::Audio;
using TestSupport::LogEntry;

namespace {

using Extensions = std::vector<std::string>;

// Copies the engine's extensions into a vector so they can be compared with a braced list. Before
// a successful Init the copy is empty, as the device-failure test expects.
Extensions extensions()
{
    return Extensions(getSupportedExtensions().begin(), getSupportedExtensions().end());
}

// The five plug-in files the engine tries to load. The plug-in test marks all of them missing and
// restores only those a case names, so five minus the present count is the expected number of load
// failures.
const char* const pluginFiles[] = {"bassflac.dll", "basswma.dll", "bass_aac.dll", "bassalac.dll", "bassopus.dll"};

// The engine is process-wide and Init runs once per process, so each test starts it itself; the
// test runner gives every test a process of its own.
class AudioEngineTest : public TestSupport::TempHomeTest {
protected:
    // Faults are cleared first so none reach Init. The null output with its clock rate lets Init
    // succeed without a real device. Logs are captured at TRACE before any step, so every record
    // the engine writes is seen.
    void SetUp() override
    {
        BassStandIn::clearFaults();
        WinStandIn::clearFaults();
        BassStandIn::useNullOutput(true);
        BassStandIn::setNullClockRate(50.0);
        logs = TestSupport::captureLogs();
        Kelvra::Logging::instance().setMinLogLevel("TRACE");
    }

    // Shutdown runs even when a test never called Init or has already shut down, which the
    // shutdown test shows still returns true.
    void TearDown() override
    {
        Shutdown();
        BassStandIn::clearFaults();
        WinStandIn::clearFaults();
    }

    std::vector<LogEntry> recordsOf(const std::string& category)
    {
        return logs->inCategory(category);
    }

    // Records keep accumulating across steps; tests call clear() before each case so that counts
    // of one event start at zero.
    std::shared_ptr<TestSupport::LogRecords> logs;
};

} // namespace

// Init must be idempotent: after a successful first call, a second returns true without reaching
// the device or the plug-ins.
TEST_F(AudioEngineTest, InitRunsOncePerProcess)
{
    ASSERT_TRUE(Init());
    EXPECT_TRUE(isInitialized());
    EXPECT_TRUE(BassStandIn::nullOutputActive());
    const Extensions first = extensions();
    // Compared with the plug-in case that has none present, the built-ins give aif, aiff, mp1,
    // mp2, mp3, ogg and wav. The rest come from plug-ins.
    EXPECT_EQ(first, (Extensions{"aac", "aif", "aiff", "flac", "m4a", "mp1", "mp2", "mp3", "mp4", "ogg", "opus",
                                 "wav", "wma"}));

    // A second Init would fail at the device and find no plug-in.
    BassStandIn::failAlways("BASS_Init", 3);
    // Both faults stay armed for the rest of the test. Any call the second Init made into
    // BASS_Init or BASS_PluginLoad would therefore show up as a logged error or a changed
    // extension list.
    BassStandIn::failAlways("BASS_PluginLoad", 2);
    logs->clear();
    EXPECT_TRUE(Init());
    EXPECT_EQ(extensions(), first);
    // Exactly one informational audioAlreadyInitialized record marks the skipped work.
    EXPECT_EQ(logs->withEvent("audioAlreadyInitialized").size(), 1u);
    EXPECT_EQ(logs->withEvent("audioAlreadyInitialized")[0].level, 'I');
    EXPECT_TRUE(logs->withEvent("BASS_ERROR_DRIVER").empty());
}

// A failing BASS_Init leaves the engine uninitialised with no extensions. It is logged once at
// error level in AudioSystem with the numeric code, a function field, and the library's text for
// that code after " - ".
TEST_F(AudioEngineTest, ADeviceThatCannotOpenFailsInitWithoutExtensions)
{
    BassStandIn::failNext("BASS_Init", 23);
    EXPECT_FALSE(Init());
    EXPECT_FALSE(isInitialized());
    EXPECT_TRUE(extensions().empty());
    const std::vector<LogEntry> failures = logs->withEvent("BASS_ERROR_DEVICE");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].level, 'E');
    EXPECT_EQ(failures[0].category, "AudioSystem");
    EXPECT_EQ(failures[0].field("code"), "23");
    EXPECT_NE(failures[0].field("function"), "<missing>");
    EXPECT_NE(failures[0].line.find(" - illegal device number"), std::string::npos) << failures[0].line;
}

namespace {

// One plug-in scenario. The name becomes the test-name suffix, present pairs a plug-in file with
// the format strings it reports, and expected is the whole extension list after Init.
struct PluginCase {
    const char* name;
    std::vector<std::pair<std::string, std::vector<std::string>>> present;
    Extensions expected;
};

class AudioEnginePluginTest : public AudioEngineTest, public ::testing::WithParamInterface<PluginCase> { };

} // namespace

// Every plug-in starts missing, and only the ones a case names are restored with their formats.
// The extension list is therefore the built-ins plus what the present plug-ins report.
TEST_P(AudioEnginePluginTest, ExtensionsComeFromTheBuiltInsAndTheLoadedPlugins)
{
    const PluginCase& c = GetParam();
    for (const char* file : pluginFiles)
        BassStandIn::setPluginMissing(file, true);
    for (const auto& plugin : c.present) {
        BassStandIn::setPluginMissing(plugin.first, false);
        BassStandIn::setPluginFormats(plugin.first, plugin.second);
    }
    ASSERT_TRUE(Init());
    EXPECT_EQ(extensions(), c.expected);
    // Every absent plug-in is named in its own failure record.
    const std::vector<LogEntry> failures = logs->withEvent("BASS_ERROR_FILEOPEN");
    // One present plug-in leaves four failures; none present leaves five.
    ASSERT_EQ(failures.size(), 5 - c.present.size());
    for (const LogEntry& failure : failures) {
        EXPECT_EQ(failure.level, 'E');
        EXPECT_NE(failure.line.find(" - can't open the file loading bass"), std::string::npos) << failure.line;
    }
}

// Format strings are split at semicolons and each piece loses its leading "*." marks. "*.flac;;"
// gives flac plus one empty extension, and "**.;OPUS" gives an empty one and OPUS with its case
// kept. Duplicates collapse, and the list is sorted by byte value, so "" and "OPUS" come before
// the lowercase names.
INSTANTIATE_TEST_SUITE_P(
    Plugins, AudioEnginePluginTest,
    ::testing::Values(
        PluginCase{"none", {}, {"aif", "aiff", "mp1", "mp2", "mp3", "ogg", "wav"}},
        PluginCase{"twoPatterns",
                   {{"bass_aac.dll", {"*.m4a;*.mp4"}}},
                   {"aif", "aiff", "m4a", "mp1", "mp2", "mp3", "mp4", "ogg", "wav"}},
        PluginCase{"emptyPieces", {{"bassflac.dll", {"*.flac;;"}}},
                   {"", "aif", "aiff", "flac", "mp1", "mp2", "mp3", "ogg", "wav"}},
        PluginCase{"twoFormatsAndOnlyStars", {{"bassopus.dll", {"*.opus", "**.;OPUS"}}},
                   {"", "OPUS", "aif", "aiff", "mp1", "mp2", "mp3", "ogg", "opus", "wav"}}),
    [](const ::testing::TestParamInfo<PluginCase>& info) { return std::string(info.param.name); });

// When BASS_PluginGetInfo fails, each of the five plug-ins gets a warning carrying code 5 and adds
// no extensions. Init still succeeds with only the built-ins.
TEST_F(AudioEngineTest, APluginThatCannotDescribeItselfIsLoggedAndSkipped)
{
    BassStandIn::failAlways("BASS_PluginGetInfo", 5);
    ASSERT_TRUE(Init());
    EXPECT_EQ(extensions(), (Extensions{"aif", "aiff", "mp1", "mp2", "mp3", "ogg", "wav"}));
    const std::vector<LogEntry> warnings = logs->withEvent("BASS_ERROR_HANDLE");
    ASSERT_EQ(warnings.size(), 5u);
    EXPECT_EQ(warnings[0].level, 'W');
    EXPECT_EQ(warnings[0].field("code"), "5");
}

// NetProxy builds user:password@host:port. The password and its colon drop out when it is empty or
// null, and a password without a user does not appear at all. A non-empty host keeps its colon
// even with an empty port. An empty host still sets the option, but to an empty text. Only a null
// host returns false and leaves the option unset.
TEST_F(AudioEngineTest, NetProxyComposesTheTextItHandsTheEngine)
{
    struct Case {
        const char* name;
        const char* host;
        const char* port;
        const char* user;
        const char* password;
        bool result;
        bool set;
        std::string text;
    };
    const Case cases[] = {
        {"all four", "proxy.example", "3128", "ann", "pw", true, true, "ann:pw@proxy.example:3128"},
        {"empty password", "proxy.example", "3128", "ann", "", true, true, "ann@proxy.example:3128"},
        {"null password", "proxy.example", "3128", "ann", nullptr, true, true, "ann@proxy.example:3128"},
        {"password without user", "proxy.example", "3128", nullptr, "pw", true, true, "proxy.example:3128"},
        {"empty port", "proxy.example", "", nullptr, nullptr, true, true, "proxy.example:"},
        {"empty host", "", nullptr, nullptr, nullptr, true, true, ""},
        {"null host", nullptr, "3128", "ann", "pw", false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The option is reset to null before each case, so netProxy reports it unset unless this
        // call set it.
        BASS_SetConfigPtr(BASS_CONFIG_NET_PROXY, nullptr);
        EXPECT_EQ(NetProxy(c.host, c.port, c.user, c.password), c.result);
        std::string text;
        EXPECT_EQ(BassStandIn::netProxy(text), c.set);
        if (c.set) {
            EXPECT_EQ(text, c.text);
        }
    }

    // A failing BASS_SetConfigPtr makes NetProxy return false and is logged at warning level
    // rather than error.
    BassStandIn::failNext("BASS_SetConfigPtr", 20);
    EXPECT_FALSE(NetProxy("proxy.example", "3128", nullptr, nullptr));
    ASSERT_EQ(logs->withEvent("BASS_ERROR_ILLPARAM").size(), 1u);
    EXPECT_EQ(logs->withEvent("BASS_ERROR_ILLPARAM")[0].level, 'W');
}

// End to end: once NetProxy points at the loopback server, a URL stream for a host under the
// reserved .invalid domain is fetched through it. The single request carries the credentials in a
// Basic proxy-authorization header.
TEST_F(AudioEngineTest, TheProxyReachesUrlStreams)
{
    ASSERT_TRUE(Init());
    TestSupport::LoopbackHttpServer proxy;
    const std::string tone = tempHome.tempDir() + "/tone.wav";
    // A short two-channel 44100 Hz tone gives the stream real WAV content to open.
    ASSERT_TRUE(TestSupport::makeToneFile(tone, {0.2, 44100, 2}));
    TestSupport::LoopbackHttpServer::Response response;
    response.body = TestSupport::readFileBytes(tone);
    proxy.on("http://music.invalid/tone.wav", response);
    const std::string port = std::to_string(proxy.port());
    ASSERT_TRUE(NetProxy("127.0.0.1", port.c_str(), "ann", "pw"));

    const HSTREAM stream = BASS_StreamCreateURL("http://music.invalid/tone.wav", 0, 0, nullptr, nullptr);
    ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].header("proxy-authorization"), "Basic YW5uOnB3");
    BASS_StreamFree(stream);
}

// Each wrapper pair is checked against its raw option number. A set value is visible through
// BASS_GetConfig and the getter. A failing get returns the BASS code and writes 0xFFFFFFFF to its
// output. A failing set returns its code and keeps the old value. Adding 60000 to the option
// number gives each case a distinct value.
TEST_F(AudioEngineTest, OptionWrappersReachTheirOptions)
{
    using Getter = int (*)(std::uint32_t&);
    using Setter = int (*)(std::uint32_t);
    struct Case {
        const char* name;
        Getter get;
        Setter set;
        DWORD option;
    };
    const Case cases[] = {
        {"buffer", &getNetBuffer, &setNetBuffer, 12},
        {"timeout", &getNetTimeout, &setNetTimeout, 11},
        {"pre-buffer", &getNetPreBuffer, &setNetPreBuffer, 15},
        {"read timeout", &getNetReadTimeout, &setNetReadTimeout, 37},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.set(60000 + c.option), 0);
        EXPECT_EQ(BASS_GetConfig(c.option), 60000 + c.option);
        std::uint32_t value = 0;
        EXPECT_EQ(c.get(value), 0);
        EXPECT_EQ(value, 60000 + c.option);

        BassStandIn::failNext("BASS_GetConfig", 19);
        EXPECT_EQ(c.get(value), 19);
        EXPECT_EQ(value, 0xFFFFFFFFu);
        BassStandIn::failNext("BASS_SetConfig", 20);
        EXPECT_EQ(c.set(1), 20);
        EXPECT_EQ(BASS_GetConfig(c.option), 60000 + c.option);
    }
    std::uint32_t value = 0;
    // An option number the layer does not know returns code 19 and the same all-ones value as a
    // forced failure.
    EXPECT_EQ(getConfig(4711, value), 19);
    EXPECT_EQ(value, 0xFFFFFFFFu);
}

// HandleBufferLost turns code 4 into 107 only while the default device is held exclusively, and
// updates errorName and errorBrief to match while keeping the other keys. Code 4 is logged as a
// lost buffer either way. Any other code is left as it is. The device check releases every object
// it creates, so liveAudioObjects returns to 0.
TEST_F(AudioEngineTest, ALostBufferBecomes107OnlyWhileTheDeviceIsHeld)
{
    struct Case {
        const char* name;
        int code;
        bool held;
        int expected;
        bool lostBufferLogged;
    };
    const Case cases[] = {
        {"lost buffer, device held", 4, true, 107, true},
        {"lost buffer, device free", 4, false, 4, true},
        {"other code, device held", 5, true, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs->clear();
        WinStandIn::holdAudioDeviceExclusively(c.held);
        QVariantMap error = makeErrorMap(c.code, {{"source", "a.mp3"}});
        HandleBufferLost(error);
        EXPECT_EQ(error.value("errorCode").toInt(), c.expected);
        EXPECT_EQ(error.value("errorName").toString(), errorName(c.expected));
        EXPECT_EQ(error.value("errorBrief").toString(), errorBrief(c.expected));
        EXPECT_EQ(error.value("source").toString(), QStringLiteral("a.mp3"));
        EXPECT_EQ(logs->withEvent("gotBASSBufferLost").size(), c.lostBufferLogged ? 1u : 0u);
        EXPECT_EQ(logs->withEvent("deviceIsInUse").size(), c.expected == 107 ? 1u : 0u);
        EXPECT_EQ(WinStandIn::liveAudioObjects(), 0);
    }
    // errorName gives 107 the generic name, so a rewritten map carries "Unknown Error Code".
    EXPECT_EQ(errorName(107), QStringLiteral("Unknown Error Code"));
    // A map without errorCode comes back unchanged.
    QVariantMap noCode{{"source", "b.mp3"}};
    HandleBufferLost(noCode);
    EXPECT_EQ(noCode, (QVariantMap{{"source", "b.mp3"}}));
}

// DeviceInUse goes through the enumerator, the default endpoint, activation, the mix format and an
// initialisation attempt. A failure at any step counts as not in use and logs one
// WasapiDeviceInUse record at the listed level. It also releases whatever was already created.
TEST_F(AudioEngineTest, EachFailedDeviceStepIsLoggedAndCountsAsFree)
{
    struct Case {
        const char* step;
        const char* event;
        char level;
    };
    const Case cases[] = {
        {"CoCreateInstance.MMDeviceEnumerator", "cantGetDeviceEnumerator", 'I'},
        {"IMMDeviceEnumerator::GetDefaultAudioEndpoint", "getDefaultAudioEndpointFailed", 'W'},
        {"IMMDevice::Activate", "deviceActivateFailed", 'W'},
        {"IAudioClient::GetMixFormat", "getMixFormatFailed", 'W'},
        {"IAudioClient::Initialize", "deviceNotInUse", 'I'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        logs->clear();
        WinStandIn::failNext(c.step, 0x80004005u);
        EXPECT_FALSE(DeviceInUse());
        const std::vector<LogEntry> records = logs->withEvent(c.event);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, c.level);
        EXPECT_EQ(records[0].category, "WasapiDeviceInUse");
        EXPECT_EQ(WinStandIn::liveAudioObjects(), 0);
    }
    logs->clear();
    WinStandIn::failNext("CoCreateInstance.MMDeviceEnumerator", 0x80004005u);
    DeviceInUse();
    // Only the enumerator failure adds a hint about an old system to its text.
    EXPECT_NE(logs->withEvent("cantGetDeviceEnumerator")[0].line.find(" Probably XP System"), std::string::npos);
    WinStandIn::holdAudioDeviceExclusively(true);
    EXPECT_TRUE(DeviceInUse());
    EXPECT_EQ(WinStandIn::liveAudioObjects(), 0);
}

// Shutdown before Init succeeds. After Init it clears the initialised state but keeps the
// extension list and the proxy option, and repeating it still returns true. A later Init gives the
// same extensions. A failing BASS_Free makes Shutdown return false with one error record.
TEST_F(AudioEngineTest, ShutdownKeepsTheExtensionsAndTheProxy)
{
    EXPECT_TRUE(Shutdown());
    ASSERT_TRUE(Init());
    ASSERT_TRUE(NetProxy("proxy.example", "8080", nullptr, nullptr));
    const Extensions before = extensions();
    EXPECT_TRUE(Shutdown());
    EXPECT_FALSE(isInitialized());
    EXPECT_EQ(extensions(), before);
    std::string text;
    EXPECT_TRUE(BassStandIn::netProxy(text));
    EXPECT_EQ(text, "proxy.example:8080");
    EXPECT_TRUE(Shutdown());

    ASSERT_TRUE(Init());
    EXPECT_EQ(extensions(), before);
    BassStandIn::failNext("BASS_Free", -1);
    EXPECT_FALSE(Shutdown());
    EXPECT_EQ(logs->withEvent("BASS_ERROR_UNKNOWN").size(), 1u);
    EXPECT_EQ(logs->withEvent("BASS_ERROR_UNKNOWN")[0].level, 'E');
}
