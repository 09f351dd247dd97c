// The engine: per-thread error codes, fault switches, options, plug-ins, init and free, the output
// thread that mixes the playing channels, and the sync thread.
#include <algorithm>
#include <cstdlib>
#include <set>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "native/Util/Logging.h"
#include "platform/bass/BassEngineState.h"

namespace BassStandIn {

namespace {

// Each thread keeps its own last code, so BASS_ErrorGetCode reports only the calling thread's
// result.
thread_local int t_error = BASS_OK;

struct Faults {
    std::mutex lock;
    // Maps a call name to its error code and whether the fault stays armed after firing.
    std::map<std::string, std::pair<int, bool>> armed;
};

Faults& faults()
{
    // The heap object is never deleted, so detached threads and late callers can still use it
    // during shutdown.
    static Faults* instance = new Faults();
    return *instance;
}

struct Plugin {
    Plugin(const char* file, std::vector<AVCodecID> codecs, std::vector<std::string> patterns)
        : file(file)
        , codecs(std::move(codecs))
        , patterns(std::move(patterns))
    {
    }

    // Matched by exact string in BASS_PluginLoad and reported as the name in each plug-in form.
    const char* file;
    std::vector<AVCodecID> codecs;
    std::vector<std::string> patterns;
    bool missing = false;
    bool loaded = false;
    // forms and info back the pointer returned by BASS_PluginGetInfo and are rebuilt on each call.
    std::vector<BASS_PLUGINFORM> forms;
    BASS_PLUGININFO info{};
};

struct Plugins {
    std::mutex lock;
    std::vector<Plugin> table;

    Plugins()
    {
        using Codecs = std::vector<AVCodecID>;
        using Patterns = std::vector<std::string>;
        // The table order fixes the handles: handle = index + 1, so this entry is handle 1.
        table.emplace_back("bassflac.dll", Codecs{AV_CODEC_ID_FLAC}, Patterns{"*.flac"});
        table.emplace_back("basswma.dll",
                           Codecs{AV_CODEC_ID_WMAV1, AV_CODEC_ID_WMAV2, AV_CODEC_ID_WMAPRO, AV_CODEC_ID_WMALOSSLESS},
                           Patterns{"*.wma"});
        table.emplace_back("bass_aac.dll", Codecs{AV_CODEC_ID_AAC}, Patterns{"*.aac;*.m4a;*.mp4"});
        // Both this entry and the AAC one list m4a and mp4 files, since the container alone does
        // not tell the codec.
        table.emplace_back("bassalac.dll", Codecs{AV_CODEC_ID_ALAC}, Patterns{"*.m4a;*.mp4"});
        table.emplace_back("bassopus.dll", Codecs{AV_CODEC_ID_OPUS}, Patterns{"*.opus"});
    }
};

Plugins& plugins()
{
    static Plugins* instance = new Plugins();
    return *instance;
}

bool builtInCodec(int codec)
{
    switch (codec) {
    case AV_CODEC_ID_MP1:
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_VORBIS:
        return true;
    default:
        // The plain sample formats of WAV and AIFF files.
        return codec >= AV_CODEC_ID_PCM_S16LE && codec < AV_CODEC_ID_ADPCM_IMA_QT;
    }
}

// Runs sync procedures in order on one thread of the stand-in's own.
struct SyncThread {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::function<void()>> jobs;

    SyncThread()
    {
        // The worker is detached and never stopped, which is sound only because the instance is
        // never destroyed.
        std::thread([this] { run(); }).detach();
    }

    void post(std::function<void()> job)
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            jobs.push_back(std::move(job));
        }
        // Jobs run in posting order, so one channel's syncs reach the user in the order they were
        // posted.
        changed.notify_one();
    }

    void run()
    {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> guard(lock);
                changed.wait(guard, [this] { return !jobs.empty(); });
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            // The job runs without the queue lock, so a sync procedure may post further jobs
            // without deadlocking.
            job();
        }
    }
};

SyncThread& syncThread()
{
    static SyncThread* instance = new SyncThread();
    return *instance;
}

std::atomic<bool> g_nullOutputForced{false};

bool nullOutputRequested(int device)
{
    // Device 0, the forced switch or the environment variable set to exactly "1" each select the
    // null output.
    if (device == 0 || g_nullOutputForced.load())
        return true;
    const char* value = std::getenv("ORVANE_NULL_AUDIO");
    return value && std::string(value) == "1";
}

} // namespace

void setError(int code)
{
    t_error = code;
}

// Returns 0 when nothing is armed for the call; a one-shot fault is removed as it fires, a lasting
// one stays.
int takeFault(const char* call)
{
    std::lock_guard<std::mutex> guard(faults().lock);
    auto found = faults().armed.find(call);
    if (found == faults().armed.end())
        return 0;
    const int code = found->second.first;
    if (!found->second.second)
        faults().armed.erase(found);
    return code;
}

bool pluginLoadedFor(int codecId, bool* needsPlugin)
{
    *needsPlugin = false;
    // Built-in codecs never need a plug-in, so needsPlugin stays false for them.
    if (builtInCodec(codecId))
        return true;
    std::lock_guard<std::mutex> guard(plugins().lock);
    // For ALAC, only the bassalac entry matches: needsPlugin becomes true and the result follows
    // its loaded flag; a codec in no entry gives false with needsPlugin false.
    for (const Plugin& plugin : plugins().table) {
        if (std::find(plugin.codecs.begin(), plugin.codecs.end(), codecId) != plugin.codecs.end()) {
            *needsPlugin = true;
            if (plugin.loaded)
                return true;
        }
    }
    return false;
}

Engine& engine()
{
    static Engine* instance = new Engine();
    return *instance;
}

void postSync(const std::shared_ptr<Channel>& channel, const Sync& sync, DWORD data)
{
    // The job copies the gate, the handle and the sync rather than the channel, and runs the
    // procedure only while the gate is open.
    std::shared_ptr<CallbackGate> gate = channel->gate;
    const DWORD handle = channel->handle;
    syncThread().post([gate, sync, handle, data] {
        std::lock_guard<std::recursive_mutex> guard(gate->lock);
        if (!gate->closed)
            sync.proc(sync.handle, handle, data, sync.user);
    });
}

void postSyncs(const std::shared_ptr<Channel>& channel, DWORD type, DWORD data)
{
    // Callers hold channel->lock; a one-time sync is erased right after it is posted, so it fires
    // once.
    for (auto sync = channel->syncs.begin(); sync != channel->syncs.end();) {
        if (sync->type != type) {
            ++sync;
            continue;
        }
        postSync(channel, *sync, data);
        sync = sync->oneTime ? channel->syncs.erase(sync) : sync + 1;
    }
}

void downloadEnded(const std::shared_ptr<Channel>& channel)
{
    std::lock_guard<std::mutex> guard(channel->lock);
    // Runs on the transfer thread once the download ends.
    channel->downloadEnded = true;
    postSyncs(channel, BASS_SYNC_DOWNLOAD, 0);
}

bool Engine::anyPlaying()
{
    // Called from the mixer's wait predicate with the engine lock held, taking each channel's lock
    // in turn.
    for (auto& entry : channels) {
        std::lock_guard<std::mutex> guard(entry.second->lock);
        if (entry.second->state == Channel::State::Playing)
            return true;
    }
    return false;
}

// Takes up to a period of one playing channel into the mix; the frames taken.
std::size_t Engine::mixChannel(const std::shared_ptr<Channel>& channel, std::vector<float>& mix, std::size_t period,
                               bool& stalled)
{
    std::unique_lock<std::mutex> guard(channel->lock);
    if (channel->state != Channel::State::Playing)
        return 0;
    // Data that arrives while it plays: a download or a user file.
    const bool network = channel->download != nullptr || channel->userFile;
    // The ring holds interleaved stereo samples, two per frame, so period * 2 samples are one
    // period of frames.
    if (!network) {
        // A file decodes far faster than it plays: wait for it rather than play a gap.
        channel->changed.wait_for(guard, std::chrono::seconds(5), [&] {
            return channel->quit || channel->decodedEnd || channel->ring.size() >= period * 2;
        });
    } else if (channel->stalled && !channel->decodedEnd && !channel->sourceStarved
               && channel->ring.size() < channel->ringCapacity) {
        // A stall ends with a full ring, or sooner when the source has given all it has for now: a
        // user file may give less than a ring's worth before its next data, which must still be heard.
        stalled = true;
        return 0;
    }
    // With a period of 480 and 700 samples queued, 350 frames are taken.
    const std::size_t taken = std::min(period, channel->ring.size() / 2);
    const float volume = channel->volume;
    // Samples are added into the mix, so playing channels sum, each scaled by its volume.
    for (std::size_t index = 0; index < taken * 2; ++index) {
        mix[index] += channel->ring.front() * volume;
        channel->ring.pop_front();
    }
    channel->mixedFrames += taken;
    // Wakes a decoder that waits for room in the ring.
    channel->changed.notify_all();
    if (taken > 0 && channel->stalled) {
        channel->stalled = false;
        // Data 1 marks the end of a stall, and data 0 below marks its start.
        postSyncs(channel, BASS_SYNC_STALL, 1);
    }
    // A channel ends only when its decoder has finished and the ring is drained.
    if (channel->ring.empty() && channel->decodedEnd) {
        channel->state = Channel::State::Stopped;
        channel->ended = true;
        postSyncs(channel, BASS_SYNC_END, 0);
    } else if (taken < period && network) {
        // The download is behind the playback.
        if (!channel->stalled) {
            channel->stalled = true;
            postSyncs(channel, BASS_SYNC_STALL, 0);
        }
        stalled = true;
    }
    return taken;
}

void Engine::mixLoop()
{
    // A period is a hundredth of a second: 44100 Hz gives 441 frames and 48000 Hz gives 480, with
    // at least 64 frames at low rates.
    const std::size_t period = std::max<std::size_t>(64, frequency / 100);
    std::vector<float> mix(period * 2);
    for (;;) {
        std::vector<std::shared_ptr<Channel>> playing;
        Output* target;
        {
            std::unique_lock<std::mutex> guard(lock);
            // Sleeps until stopping or some channel plays, so code that starts playback must
            // notify wake.
            wake.wait(guard, [this] { return stopping || anyPlaying(); });
            if (stopping)
                return;
            // The channels are copied so that mixChannel can lock each one without holding the
            // engine lock.
            for (auto& entry : channels)
                playing.push_back(entry.second);
            target = output.get();
        }
        std::fill(mix.begin(), mix.end(), 0.0f);
        std::size_t produced = 0;
        bool stalled = false;
        for (const auto& channel : playing)
            produced = std::max(produced, mixChannel(channel, mix, period, stalled));
        // A stalled stream keeps the device running on silence.
        if (produced == 0 && stalled)
            produced = period;
        if (produced > 0)
            target->write(mix.data(), produced);
    }
}

std::shared_ptr<Channel> Engine::find(DWORD handle)
{
    auto found = channels.find(handle);
    // Returns nullptr for an unknown handle.
    return found == channels.end() ? nullptr : found->second;
}

void Engine::release(const std::shared_ptr<Channel>& channel)
{
    {
        std::lock_guard<std::mutex> guard(channel->lock);
        // quit and the Stopped state end the decoder's waits and the mixer's use of the channel.
        channel->quit = true;
        channel->state = Channel::State::Stopped;
    }
    channel->changed.notify_all();
    if (channel->download)
        channel->download->cancel();
    {
        std::lock_guard<std::recursive_mutex> guard(channel->gate->lock);
        // Once the gate is closed no sync or download procedure runs again, and taking its lock
        // waits for one in progress.
        channel->gate->closed = true;
    }
    // Joining after the download cancel lets a decoder blocked in Download::read return end of
    // file and exit.
    if (channel->decodeThread.joinable())
        channel->decodeThread.join();
    if (channel->download)
        channel->download->finish();
}

} // namespace BassStandIn

using namespace BassStandIn;

int BASS_ErrorGetCode()
{
    return t_error;
}

BOOL BASS_Init(int device, DWORD freq, DWORD, void*, const void*)
{
    // An armed fault is checked before any state, so it fires even when the call would otherwise
    // fail.
    if (const int code = takeFault("BASS_Init"))
        return fail(code, FALSE);
    Engine& state = engine();
    std::unique_lock<std::mutex> guard(state.lock);
    if (state.initialized)
        return fail(BASS_ERROR_ALREADY, FALSE);
    // Only devices -1, 0 and 1 are accepted, and 0 always selects the null output.
    if (device < -1 || device > 1)
        return fail(BASS_ERROR_DEVICE, FALSE);
    if (freq == 0 || freq > 384000)
        return fail(BASS_ERROR_FREQ, FALSE);
    state.frequency = freq;
    state.nullOutput = nullOutputRequested(device);
    if (!state.nullOutput) {
        std::string error;
        state.output = openAlsaOutput(freq, error);
        if (!state.output) {
            // An output that fails to open is not an error: playback continues silently into the
            // null output.
            KELVRA_LOG(Kelvra::Logging::WARNING, "AudioOutput", "outputDeviceUnavailable")
                << "ALSA device \"default\": " << error << "; playing into the null output";
            state.nullOutput = true;
        }
    }
    if (state.nullOutput)
        state.output = makeNullOutput(freq);
    // stopping is cleared so that a mixer started after an earlier BASS_Free does not quit at
    // once.
    state.stopping = false;
    state.initialized = true;
    // The thread captures the engine singleton, which is never destroyed.
    state.mixer = std::thread([&state] { state.mixLoop(); });
    setError(BASS_OK);
    return TRUE;
}

BOOL BASS_Free()
{
    if (const int code = takeFault("BASS_Free"))
        return fail(code, FALSE);
    Engine& state = engine();
    std::map<DWORD, std::shared_ptr<Channel>> channels;
    std::thread mixer;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        if (!state.initialized)
            return fail(BASS_ERROR_INIT, FALSE);
        state.stopping = true;
        state.initialized = false;
        // Channels are moved out under the lock, then released without it while their threads are
        // joined.
        channels.swap(state.channels);
        mixer = std::move(state.mixer);
        state.output->interrupt();
    }
    state.wake.notify_all();
    for (auto& entry : channels)
        state.release(entry.second);
    // A BASS_Free called on the mixer thread cannot join itself, so it detaches instead.
    if (mixer.get_id() == std::this_thread::get_id())
        mixer.detach();
    else if (mixer.joinable())
        mixer.join();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        // The lock was released meanwhile, so the output is dropped only when no new BASS_Init has
        // taken over.
        if (!state.initialized)
            state.output.reset();
    }
    setError(BASS_OK);
    return TRUE;
}

BOOL BASS_GetInfo(BASS_INFO* info)
{
    Engine& state = engine();
    std::lock_guard<std::mutex> guard(state.lock);
    if (!state.initialized)
        return fail(BASS_ERROR_INIT, FALSE);
    if (info)
        *info = BASS_INFO{state.frequency, 2, 100};
    setError(BASS_OK);
    return TRUE;
}

BOOL BASS_SetConfig(DWORD option, DWORD value)
{
    if (const int code = takeFault("BASS_SetConfig"))
        return fail(code, FALSE);
    Engine& state = engine();
    std::lock_guard<std::mutex> guard(state.lock);
    // Only options already in the map are accepted, and any value is stored unchecked.
    auto found = state.options.find(option);
    if (found == state.options.end())
        return fail(BASS_ERROR_ILLTYPE, FALSE);
    found->second = value;
    setError(BASS_OK);
    return TRUE;
}

DWORD BASS_GetConfig(DWORD option)
{
    // The error return has all bits set, so a stored value with the same bits can only be told
    // apart through BASS_ErrorGetCode.
    if (const int code = takeFault("BASS_GetConfig"))
        return fail(code, static_cast<DWORD>(0xFFFFFFFF));
    Engine& state = engine();
    std::lock_guard<std::mutex> guard(state.lock);
    auto found = state.options.find(option);
    if (found == state.options.end())
        return fail(BASS_ERROR_ILLTYPE, static_cast<DWORD>(0xFFFFFFFF));
    setError(BASS_OK);
    return found->second;
}

BOOL BASS_SetConfigPtr(DWORD option, const void* value)
{
    if (const int code = takeFault("BASS_SetConfigPtr"))
        return fail(code, FALSE);
    if (option != BASS_CONFIG_NET_PROXY)
        return fail(BASS_ERROR_ILLTYPE, FALSE);
    Engine& state = engine();
    std::lock_guard<std::mutex> guard(state.lock);
    state.proxySet = true;
    // A null pointer is kept apart from an empty string, and the download passes an empty proxy
    // for it.
    state.proxyNull = value == nullptr;
    state.proxy = value ? static_cast<const char*>(value) : "";
    setError(BASS_OK);
    return TRUE;
}

HPLUGIN BASS_PluginLoad(const char* file, DWORD)
{
    if (const int code = takeFault("BASS_PluginLoad"))
        return fail(code, HPLUGIN(0));
    std::lock_guard<std::mutex> guard(plugins().lock);
    std::vector<Plugin>& table = plugins().table;
    // A null file name skips the search and fails with a file-open error; loading the same file
    // twice returns the same handle.
    for (std::size_t index = 0; file && index < table.size(); ++index) {
        if (table[index].file == std::string(file) && !table[index].missing) {
            table[index].loaded = true;
            setError(BASS_OK);
            return static_cast<HPLUGIN>(index + 1);
        }
    }
    return fail(BASS_ERROR_FILEOPEN, HPLUGIN(0));
}

const BASS_PLUGININFO* BASS_PluginGetInfo(HPLUGIN handle)
{
    if (const int code = takeFault("BASS_PluginGetInfo"))
        return fail(code, static_cast<const BASS_PLUGININFO*>(nullptr));
    std::lock_guard<std::mutex> guard(plugins().lock);
    std::vector<Plugin>& table = plugins().table;
    // Handles run from 1 to the table size, and an unloaded plug-in's handle is refused.
    if (handle == 0 || handle > table.size() || !table[handle - 1].loaded)
        return fail(BASS_ERROR_HANDLE, static_cast<const BASS_PLUGININFO*>(nullptr));
    Plugin& plugin = table[handle - 1];
    // The forms point into this plug-in's file and pattern strings, rebuilt on each call so they
    // follow setPluginFormats.
    plugin.forms.clear();
    for (const std::string& pattern : plugin.patterns)
        plugin.forms.push_back(BASS_PLUGINFORM{0, plugin.file, pattern.c_str()});
    plugin.info = BASS_PLUGININFO{0x02040000, static_cast<DWORD>(plugin.forms.size()), plugin.forms.data()};
    setError(BASS_OK);
    return &plugin.info;
}

namespace BassStandIn {

void useSteppedClock(bool stepped);
void setClockRate(double rate);
void grantFrames(std::uint64_t frames);

void failNext(const std::string& call, int code)
{
    std::lock_guard<std::mutex> guard(faults().lock);
    // Replaces any fault already armed for the call, and it fires only once.
    faults().armed[call] = {code, false};
}

void failAlways(const std::string& call, int code)
{
    std::lock_guard<std::mutex> guard(faults().lock);
    // Stays armed until clearFaults removes it.
    faults().armed[call] = {code, true};
}

void clearFaults()
{
    std::lock_guard<std::mutex> guard(faults().lock);
    faults().armed.clear();
}

void useNullOutput(bool on)
{
    // Read only at the next BASS_Init, so a running engine keeps its output.
    g_nullOutputForced.store(on);
}

void setNullClockRate(double rate)
{
    setClockRate(rate);
}

void setNullClockStepped(bool stepped)
{
    useSteppedClock(stepped);
}

void stepNullClock(std::uint64_t frames)
{
    grantFrames(frames);
}

bool nullOutputActive()
{
    std::lock_guard<std::mutex> guard(engine().lock);
    // True only while the engine is initialized with the null output.
    return engine().initialized && engine().nullOutput;
}

void setPluginMissing(const std::string& file, bool missing)
{
    std::lock_guard<std::mutex> guard(plugins().lock);
    for (Plugin& plugin : plugins().table) {
        if (plugin.file == file)
            plugin.missing = missing;
    }
}

void setPluginFormats(const std::string& file, const std::vector<std::string>& patterns)
{
    std::lock_guard<std::mutex> guard(plugins().lock);
    for (Plugin& plugin : plugins().table) {
        if (plugin.file == file)
            plugin.patterns = patterns;
    }
}

bool netProxy(std::string& text)
{
    std::lock_guard<std::mutex> guard(engine().lock);
    text = engine().proxy;
    // text receives the stored proxy even when the result is false, which is an empty string for a
    // null setting.
    return engine().proxySet && !engine().proxyNull;
}

void unloadPlugins()
{
    std::lock_guard<std::mutex> guard(plugins().lock);
    // Handles stay the same table indices, so a later load of the same file returns the same
    // handle again.
    for (Plugin& plugin : plugins().table)
        plugin.loaded = false;
}

} // namespace BassStandIn
