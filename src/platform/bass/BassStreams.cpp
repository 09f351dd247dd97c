// File and URL streams and the operations on their channels.
#include <atomic>
#include <chrono>

#include "native/Util/Strings.h"
#include "platform/bass/BassEngineState.h"

using namespace BassStandIn;

namespace {

// The network buffer is reckoned at 128 kbit/s: 16 bytes per millisecond.
constexpr QWORD bufferBytesPerMs = 16;

// Body of each channel's decode thread. It waits until there is a seek to do, room in the ring, or
// quit; it takes the seek and the generation under the channel's lock but decodes under decodeLock
// only, so the mixer and the interface calls are not held up by decoding. It keeps a raw pointer,
// so the channel must outlive the thread, which release's stopping of the channel's threads
// provides.
void decodeLoop(Channel* channel)
{
    std::vector<float> decoded;
    for (;;) {
        std::int64_t seekTarget;
        std::uint64_t generation;
        {
            std::unique_lock<std::mutex> guard(channel->lock);
            channel->changed.wait(guard, [channel] {
                // A decode appends a whole chunk, so the ring can pass ringCapacity; the wait only
                // needs it below.
                return channel->quit || channel->seekTarget >= 0
                    || (!channel->decodedEnd && channel->ring.size() < channel->ringCapacity);
            });
            if (channel->quit)
                return;
            seekTarget = channel->seekTarget;
            channel->seekTarget = -1;
            // The generation taken here tells, after decoding, whether a seek came in meanwhile.
            generation = channel->generation;
        }
        if (seekTarget >= 0) {
            std::lock_guard<std::mutex> decoding(channel->decodeLock);
            // After seeking the loop goes back to the wait, so a newer seek or quit is seen before
            // decoding.
            channel->decoder->seek(seekTarget);
            continue;
        }
        decoded.clear();
        bool more;
        bool starved;
        {
            std::lock_guard<std::mutex> decoding(channel->decodeLock);
            // Holding decodeLock across decode and starved keeps seekUserFile's seekSource from
            // running in between.
            more = channel->decoder->decode(decoded);
            starved = channel->decoder->starved();
        }
        {
            std::lock_guard<std::mutex> guard(channel->lock);
            // Frames decoded before a seek that came meanwhile are dropped.
            if (generation == channel->generation && channel->seekTarget < 0) {
                channel->ring.insert(channel->ring.end(), decoded.begin(), decoded.end());
                channel->decodedEnd = !more;
                // Starved only when this decode yielded nothing; frames just decoded still count
                // as data.
                channel->sourceStarved = starved && decoded.empty();
            }
        }
        channel->changed.notify_all();
        if (starved && decoded.empty()) {
            // A user file without data yet: look again shortly, or at once after a seek.
            std::unique_lock<std::mutex> guard(channel->lock);
            // The 10 ms pause ends early on quit or a seek (new generation), so a seek to data
            // that is there is decoded at once.
            channel->changed.wait_for(guard, std::chrono::milliseconds(10), [channel, generation] {
                return channel->quit || channel->generation != generation;
            });
        }
    }
}

// The channel's next frames start at the source frame; lock held.
void seekTo(Channel& channel, std::int64_t frame)
{
    // Example: Play with restart calls this with 0; the ring empties, the generation moves on so
    // in-flight frames are dropped, the decode thread seeks the decoder to 0, and the position
    // reads positionBase 0 plus nothing mixed.
    channel.ring.clear();
    channel.decodedEnd = false;
    channel.sourceStarved = false;
    channel.ended = false;
    channel.seekTarget = frame;
    ++channel.generation;
    channel.positionBase = frame;
    channel.mixedFrames = 0;
    channel.changed.notify_all();
}

// Process-wide byte length set through setUserStreamLength; while all bits are set, no length is
// reported for user files.
std::atomic<QWORD> userStreamLength{allBits};
// The AAC prescan option as read by the last user-file stream creation; all bits set until one was
// created.
std::atomic<DWORD> userStreamPrescan{0xFFFFFFFFu};
// A length procedure giving this value, like all bits set, leaves the file size at 0.
constexpr QWORD unknownUserFileLength = 0xFFFFFFFF0ULL;

// The file decides where its data goes on; the channel decodes on from there. Engine lock held.
BOOL seekUserFile(Channel& channel, QWORD position)
{
    // Bytes become frames by blockAlign (two bytes per source channel): byte 40000 of a stereo
    // stream is frame 10000.
    const auto frame = static_cast<std::int64_t>(position / channel.blockAlign());
    {
        // Nothing played since the start or the last seek, and asked for that place: already there.
        std::lock_guard<std::mutex> guard(channel.lock);
        if (frame == channel.positionBase && channel.mixedFrames == 0)
            return succeed(TRUE);
    }
    {
        std::lock_guard<std::mutex> decoding(channel.decodeLock);
        // The file's seek procedure runs under decodeLock, never alongside a decode; a refusal
        // leaves the ring and position untouched.
        if (!channel.decoder->seekSource(position))
            return fail(BASS_ERROR_POSITION, FALSE);
    }
    std::lock_guard<std::mutex> guard(channel.lock);
    // Same reset as seekTo except seekTarget stays -1: the source already moved, so the decode
    // thread just decodes on from the new data.
    channel.ring.clear();
    channel.decodedEnd = false;
    channel.sourceStarved = false;
    channel.ended = false;
    ++channel.generation;
    channel.positionBase = frame;
    channel.mixedFrames = 0;
    channel.changed.notify_all();
    return succeed(TRUE);
}

// Decoder format is copied before the engine lock is taken. The decode thread starts only if the
// engine is still initialized; otherwise 0 is returned and the caller reports BASS_ERROR_INIT.
HSTREAM addChannel(std::shared_ptr<Channel> channel)
{
    Engine& state = engine();
    channel->sourceRate = channel->decoder->sourceRate();
    channel->sourceChannels = channel->decoder->sourceChannels();
    channel->lengthFrames = channel->decoder->lengthFrames();
    std::lock_guard<std::mutex> guard(state.lock);
    if (!state.initialized)
        return 0;
    channel->outputRate = static_cast<int>(state.frequency);
    // Half a second decoded ahead of the mixer.
    channel->ringCapacity = static_cast<std::size_t>(state.frequency / 2) * 2;
    channel->handle = state.nextHandle++;
    channel->decodeThread = std::thread(decodeLoop, channel.get());
    // The thread is started before the channel is in the table, both under the engine lock, so no
    // other call can find a channel whose thread is not running.
    state.channels[channel->handle] = channel;
    return channel->handle;
}

// The channel of the handle with the engine's lock held, or null with BASS_ERROR_HANDLE.
std::shared_ptr<Channel> channelOf(DWORD handle)
{
    // find needs the engine lock, so every caller of channelOf holds it.
    std::shared_ptr<Channel> channel = engine().find(handle);
    if (!channel)
        setError(BASS_ERROR_HANDLE);
    return channel;
}

// The gate is closed first so that no download procedure runs after cancel; finish then joins the
// download thread.
void abandon(const std::shared_ptr<Download>& download, const std::shared_ptr<CallbackGate>& gate)
{
    {
        std::lock_guard<std::recursive_mutex> guard(gate->lock);
        gate->closed = true;
    }
    download->cancel();
    download->finish();
}

} // namespace

// Initialization is checked early and again in addChannel, because the engine may be freed while
// the file is opened and probed.
HSTREAM BASS_StreamCreateFile(BOOL mem, const void* file, QWORD offset, QWORD length, DWORD flags)
{
    if (const int code = takeFault("BASS_StreamCreateFile"))
        return fail(code, HSTREAM(0));
    {
        std::lock_guard<std::mutex> guard(engine().lock);
        if (!engine().initialized)
            return fail(BASS_ERROR_INIT, HSTREAM(0));
    }
    // Only whole files on disk are opened here.
    if (mem || !file || offset || length)
        return fail(BASS_ERROR_ILLPARAM, HSTREAM(0));
    // With BASS_UNICODE the name is UTF-16 and is converted to UTF-8 for openFileSource.
    const std::string path = (flags & BASS_UNICODE)
        ? Foundation::toUtf8(Foundation::StringImpl(static_cast<const char16_t*>(file)))
        : std::string(static_cast<const char*>(file));
    auto channel = std::make_shared<Channel>();
    std::shared_ptr<ByteSource> source = openFileSource(path, &channel->fileSize);
    if (!source)
        return fail(BASS_ERROR_FILEOPEN, HSTREAM(0));
    auto decoder = std::make_unique<Decoder>();
    if (const int code = decoder->open(source, static_cast<int>(engine().frequency), true))
        return fail(code, HSTREAM(0));
    channel->decoder = std::move(decoder);
    const HSTREAM handle = addChannel(channel);
    return handle ? succeed(handle) : fail(BASS_ERROR_INIT, HSTREAM(0));
}

// The engine's network settings are copied under its lock; the download and the waits then run
// without it.
HSTREAM BASS_StreamCreateURL(const char* url, DWORD offset, DWORD flags, DOWNLOADPROC* proc, void* user)
{
    if (const int code = takeFault("BASS_StreamCreateURL"))
        return fail(code, HSTREAM(0));
    if (!url)
        return fail(BASS_ERROR_ILLPARAM, HSTREAM(0));
    Download::Options options;
    QWORD prebuffer;
    {
        Engine& state = engine();
        std::lock_guard<std::mutex> guard(state.lock);
        if (!state.initialized)
            return fail(BASS_ERROR_INIT, HSTREAM(0));
        // A proxy set to an empty string, not null, counts as no proxy set.
        options.proxySet = state.proxySet && !(state.proxy.empty() && !state.proxyNull);
        options.proxyNull = state.proxyNull;
        options.proxy = state.proxy;
        options.connectTimeoutMs = state.options[BASS_CONFIG_NET_TIMEOUT];
        options.readTimeoutMs = state.options[BASS_CONFIG_NET_READTIMEOUT];
        // With the defaults, 5000 ms × 16 bytes × 75 / 100 gives 60000 bytes to wait for; never
        // less than 1.
        prebuffer = std::max<QWORD>(
            1, QWORD(state.options[BASS_CONFIG_NET_BUFFER]) * bufferBytesPerMs * state.options[BASS_CONFIG_NET_PREBUF] / 100);
    }
    options.url = url;
    options.offset = offset;
    options.sendStatus = (flags & BASS_STREAM_STATUS) != 0;
    options.proc = proc;
    options.user = user;
    auto channel = std::make_shared<Channel>();
    auto download = std::make_shared<Download>(options, channel->gate);
    download->start();
    if (const int code = download->waitForBytes(prebuffer)) {
        abandon(download, channel->gate);
        return fail(code, HSTREAM(0));
    }
    auto decoder = std::make_unique<Decoder>();
    // Probing must not wait for the end of the file (tags at its end), only the later seeks may.
    if (int code = decoder->open(download, static_cast<int>(engine().frequency), false)) {
        // waitForBytes(0) returns at once; a download failure replaces the decoder's code, as it
        // explains why probing failed.
        if (const int failure = download->waitForBytes(0))
            code = failure;
        abandon(download, channel->gate);
        return fail(code, HSTREAM(0));
    }
    // Seeks are allowed only once the download knows its end.
    decoder->setSeekable(download->end() != allBits);
    channel->decoder = std::move(decoder);
    channel->download = download;
    channel->fileSize = 0;
    const bool endedAlready = download->attach(channel);
    {
        std::lock_guard<std::mutex> guard(channel->lock);
        // The channel may have heard of the end through attach already; either way it is recorded
        // so a later download sync still runs.
        channel->downloadEnded = channel->downloadEnded || endedAlready;
    }
    const HSTREAM handle = addChannel(channel);
    if (!handle) {
        abandon(download, channel->gate);
        return fail(BASS_ERROR_INIT, HSTREAM(0));
    }
    {
        // The stream starts with sound decoded, so that playing it does not begin with a stall.
        std::unique_lock<std::mutex> guard(channel->lock);
        // Waits at most 10 s for a quarter of the ring (about 125 ms of sound) or the end; on
        // timeout the handle is still returned.
        channel->changed.wait_for(guard, std::chrono::seconds(10), [&] {
            return channel->quit || channel->decodedEnd || channel->ring.size() >= channel->ringCapacity / 4;
        });
    }
    return succeed(handle);
}

HSTREAM BASS_AAC_StreamCreateFileUser(DWORD system, DWORD flags, const BASS_FILEPROCS* procs, void* user)
{
    if (const int code = takeFault("BASS_AAC_StreamCreateFileUser"))
        return fail(code, HSTREAM(0));
    {
        std::lock_guard<std::mutex> guard(engine().lock);
        if (!engine().initialized)
            return fail(BASS_ERROR_INIT, HSTREAM(0));
        // Recorded for lastUserStreamPrescan; this stream does not use it otherwise.
        userStreamPrescan.store(engine().options[BASS_CONFIG_AAC_PRESCAN]);
    }
    // Only unbuffered user files without flags, and with a read procedure, are accepted.
    if (system != STREAMFILE_NOBUFFER || flags != 0 || !procs || !procs->read)
        return fail(BASS_ERROR_ILLPARAM, HSTREAM(0));
    auto channel = std::make_shared<Channel>();
    channel->userFile = true;
    channel->closeProc = procs->close;
    channel->user = user;
    const QWORD length = procs->length ? procs->length(user) : allBits;
    // An unknown length leaves fileSize 0, as reported by BASS_StreamGetFilePosition.
    channel->fileSize = length == allBits || length == unknownUserFileLength ? 0 : length;
    auto decoder = std::make_unique<UserFileDecoder>(*procs, user, channel->gate);
    if (const int code = decoder->open(static_cast<int>(engine().frequency)))
        return fail(code, HSTREAM(0));
    channel->decoder = std::move(decoder);
    const HSTREAM handle = addChannel(channel);
    return handle ? succeed(handle) : fail(BASS_ERROR_INIT, HSTREAM(0));
}

// Erasing under the engine lock means no other call finds the handle; release then stops the
// threads, and only afterwards is the file's close procedure called.
BOOL BASS_StreamFree(HSTREAM handle)
{
    std::shared_ptr<Channel> channel;
    {
        std::lock_guard<std::mutex> guard(engine().lock);
        channel = channelOf(handle);
        if (!channel)
            return FALSE;
        engine().channels.erase(handle);
    }
    engine().release(channel);
    if (channel->userFile && channel->closeProc)
        channel->closeProc(channel->user);
    return succeed(TRUE);
}

// For downloads, bytes so far and the end (all bits while unknown); for files, the file size in
// both modes.
QWORD BASS_StreamGetFilePosition(HSTREAM handle, DWORD mode)
{
    std::lock_guard<std::mutex> guard(engine().lock);
    std::shared_ptr<Channel> channel = channelOf(handle);
    if (!channel)
        return allBits;
    if (mode == BASS_FILEPOS_DOWNLOAD)
        return succeed(channel->download ? channel->download->downloaded() : channel->fileSize);
    if (mode == BASS_FILEPOS_END)
        return succeed(channel->download ? channel->download->end() : channel->fileSize);
    return fail(BASS_ERROR_ILLTYPE, allBits);
}

// Engine lock before the channel's, as the engine requires; wake lets the mixer start on a newly
// playing channel.
BOOL BASS_ChannelPlay(DWORD handle, BOOL restart)
{
    if (const int code = takeFault("BASS_ChannelPlay"))
        return fail(code, FALSE);
    Engine& state = engine();
    std::lock_guard<std::mutex> guard(state.lock);
    std::shared_ptr<Channel> channel = channelOf(handle);
    if (!channel)
        return FALSE;
    {
        std::lock_guard<std::mutex> channelGuard(channel->lock);
        // An ended channel plays again from its start.
        if (restart || channel->ended)
            seekTo(*channel, 0);
        channel->state = Channel::State::Playing;
    }
    state.wake.notify_all();
    return succeed(TRUE);
}

// Only a playing channel can pause; the ring and position are kept for the next Play.
BOOL BASS_ChannelPause(DWORD handle)
{
    if (const int code = takeFault("BASS_ChannelPause"))
        return fail(code, FALSE);
    std::lock_guard<std::mutex> guard(engine().lock);
    std::shared_ptr<Channel> channel = channelOf(handle);
    if (!channel)
        return FALSE;
    std::lock_guard<std::mutex> channelGuard(channel->lock);
    if (channel->state != Channel::State::Playing)
        return fail(BASS_ERROR_NOPLAY, FALSE);
    channel->state = Channel::State::Paused;
    return succeed(TRUE);
}

// Only the state changes: the position stays, and Play without restart goes on from it.
BOOL BASS_ChannelStop(DWORD handle)
{
    if (const int code = takeFault("BASS_ChannelStop"))
        return fail(code, FALSE);
    std::lock_guard<std::mutex> guard(engine().lock);
    std::shared_ptr<Channel> channel = channelOf(handle);
    if (!channel)
        return FALSE;
    std::lock_guard<std::mutex> channelGuard(channel->lock);
    channel->state = Channel::State::Stopped;
    return succeed(TRUE);
}

BOOL BASS_ChannelSetAttribute(DWORD handle, DWORD attrib, float value)
{
    if (const int code = takeFault("BASS_ChannelSetAttribute"))
        return fail(code, FALSE);
    std::lock_guard<std::mutex> guard(engine().lock);
    std::shared_ptr<Channel> channel = channelOf(handle);
    if (!channel)
        return FALSE;
    if (attrib != BASS_ATTRIB_VOL)
        return fail(BASS_ERROR_ILLTYPE, FALSE);
    // Written as !(value >= 0) so NaN is rejected along with negatives.
    if (!(value >= 0.0f))
        return fail(BASS_ERROR_ILLPARAM, FALSE);
    std::lock_guard<std::mutex> channelGuard(channel->lock);
    channel->volume = value;
    return succeed(TRUE);
}

BOOL BASS_ChannelGetAttribute(DWORD handle, DWORD attrib, float* value)
{
    if (const int code = takeFault("BASS_ChannelGetAttribute"))
        return fail(code, FALSE);
    std::lock_guard<std::mutex> guard(engine().lock);
    std::shared_ptr<Channel> channel = channelOf(handle);
    if (!channel)
        return FALSE;
    if (attrib != BASS_ATTRIB_VOL)
        return fail(BASS_ERROR_ILLTYPE, FALSE);
    if (!value)
        return fail(BASS_ERROR_ILLPARAM, FALSE);
    std::lock_guard<std::mutex> channelGuard(channel->lock);
    *value = channel->volume;
    return succeed(TRUE);
}

// A reported user-stream length wins for user files; otherwise frames × blockAlign, e.g. 441000
// stereo frames give 1764000 bytes.
QWORD BASS_ChannelGetLength(DWORD handle, DWORD mode)
{
    std::lock_guard<std::mutex> guard(engine().lock);
    std::shared_ptr<Channel> channel = channelOf(handle);
    if (!channel)
        return allBits;
    const QWORD reported = userStreamLength.load();
    if (mode == BASS_POS_BYTE && channel->userFile && reported != allBits)
        return succeed(reported);
    if (mode != BASS_POS_BYTE || channel->lengthFrames < 0)
        return fail(BASS_ERROR_NOTAVAIL, allBits);
    return succeed(QWORD(channel->lengthFrames) * channel->blockAlign());
}

// Example: positionBase 0, 48000 frames mixed at 48000 Hz, 4800 in the device, source at 44100 Hz:
// 43200 heard, 43200 × 44100 / 48000 = 39690 frames, 158760 bytes in stereo.
QWORD BASS_ChannelGetPosition(DWORD handle, DWORD mode)
{
    Engine& state = engine();
    std::lock_guard<std::mutex> guard(state.lock);
    std::shared_ptr<Channel> channel = channelOf(handle);
    if (!channel)
        return allBits;
    if (mode != BASS_POS_BYTE)
        return fail(BASS_ERROR_NOTAVAIL, allBits);
    // The device delay is read before the channel lock is taken.
    const std::uint64_t delay = state.output ? state.output->delay() : 0;
    std::lock_guard<std::mutex> channelGuard(channel->lock);
    if (channel->ended && channel->lengthFrames >= 0)
        return succeed(QWORD(channel->lengthFrames) * channel->blockAlign());
    // What is still in the device has not been heard yet.
    std::uint64_t played = channel->mixedFrames;
    // The delay is taken off only while playing; otherwise mixedFrames counts as heard.
    if (channel->state == Channel::State::Playing)
        played = played > delay ? played - delay : 0;
    std::int64_t frame = channel->positionBase
        + static_cast<std::int64_t>(played * std::uint64_t(channel->sourceRate) / std::uint64_t(channel->outputRate));
    if (channel->lengthFrames >= 0)
        frame = std::min(frame, channel->lengthFrames);
    return succeed(QWORD(frame) * channel->blockAlign());
}

BOOL BASS_ChannelSetPosition(DWORD handle, QWORD position, DWORD mode)
{
    if (const int code = takeFault("BASS_ChannelSetPosition"))
        return fail(code, FALSE);
    std::lock_guard<std::mutex> guard(engine().lock);
    std::shared_ptr<Channel> channel = channelOf(handle);
    if (!channel)
        return FALSE;
    if (mode != BASS_POS_BYTE)
        return fail(BASS_ERROR_NOTAVAIL, FALSE);
    // User files go to their own seek procedure; length and range checks below do not apply to
    // them.
    if (channel->userFile)
        return seekUserFile(*channel, position);
    // A download of unknown length cannot be sought in.
    if (channel->download && channel->download->end() == allBits)
        return fail(BASS_ERROR_NOTAVAIL, FALSE);
    // Rounded down to a whole frame; a frame equal to the length is allowed, one past it is not.
    const std::int64_t frame = static_cast<std::int64_t>(position / channel->blockAlign());
    if (channel->lengthFrames >= 0 && frame > channel->lengthFrames)
        return fail(BASS_ERROR_POSITION, FALSE);
    std::lock_guard<std::mutex> channelGuard(channel->lock);
    seekTo(*channel, frame);
    return succeed(TRUE);
}

double BASS_ChannelBytes2Seconds(DWORD handle, QWORD position)
{
    std::lock_guard<std::mutex> guard(engine().lock);
    std::shared_ptr<Channel> channel = channelOf(handle);
    if (!channel)
        return -1.0;
    // Bytes over rate × blockAlign: 176400 bytes at 44100 Hz stereo are 1.0 s.
    return succeed(static_cast<double>(position) / (double(channel->sourceRate) * channel->blockAlign()));
}

QWORD BASS_ChannelSeconds2Bytes(DWORD handle, double seconds)
{
    if (const int code = takeFault("BASS_ChannelSeconds2Bytes"))
        return fail(code, allBits);
    std::lock_guard<std::mutex> guard(engine().lock);
    std::shared_ptr<Channel> channel = channelOf(handle);
    if (!channel)
        return allBits;
    if (!(seconds >= 0.0))
        return fail(BASS_ERROR_ILLPARAM, allBits);
    // Truncated to whole frames first: 1.5 s at 44100 Hz stereo is 66150 frames, 264600 bytes.
    return succeed(static_cast<QWORD>(seconds * channel->sourceRate) * channel->blockAlign());
}

HSYNC BASS_ChannelSetSync(DWORD handle, DWORD type, QWORD, SYNCPROC* proc, void* user)
{
    if (const int code = takeFault("BASS_ChannelSetSync"))
        return fail(code, HSYNC(0));
    Engine& state = engine();
    std::lock_guard<std::mutex> guard(state.lock);
    std::shared_ptr<Channel> channel = channelOf(handle);
    if (!channel)
        return 0;
    // The one-time flag is stripped from the type and kept as oneTime; the position argument is
    // ignored.
    const DWORD kind = type & ~BASS_SYNC_ONETIME;
    if (kind != BASS_SYNC_END && kind != BASS_SYNC_STALL && kind != BASS_SYNC_DOWNLOAD)
        return fail(BASS_ERROR_ILLTYPE, HSYNC(0));
    if (!proc)
        return fail(BASS_ERROR_ILLPARAM, HSYNC(0));
    // The sync handle is drawn under the engine lock, so handles are unique across channels.
    const Sync sync{state.nextSync++, kind, (type & BASS_SYNC_ONETIME) != 0, proc, user};
    std::lock_guard<std::mutex> channelGuard(channel->lock);
    // A download that ended before its sync was set still tells it.
    const bool runsNow = kind == BASS_SYNC_DOWNLOAD && channel->downloadEnded;
    // Posted at once with data 0; a one-time sync is then done and not stored, a repeating one
    // stays for later events.
    if (runsNow)
        postSync(channel, sync, 0);
    if (!runsNow || !sync.oneTime)
        channel->syncs.push_back(sync);
    return succeed(sync.handle);
}

// Applies to the byte length of every user-file channel, existing or later, until set back to all
// bits.
void BassStandIn::setUserStreamLength(std::uint64_t bytes)
{
    userStreamLength.store(bytes);
}

DWORD BassStandIn::lastUserStreamPrescan()
{
    return userStreamPrescan.load();
}
