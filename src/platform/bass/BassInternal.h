// The audio stand-in's inner parts: byte sources, the FFmpeg decoder, URL downloads, channels, the
// outputs and the engine that mixes them. Nothing outside src/platform/bass includes it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/bass/Bass.h"

namespace BassStandIn {

void setError(int code);
// The armed code of the call (consuming a one-time fault), or 0.
int takeFault(const char* call);

// Reads of the decoder; results follow FFmpeg's read and seek callbacks.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Bytes read, or a negative FFmpeg error (AVERROR_EOF at the end).
    virtual int read(std::uint8_t* buffer, int size) = 0;
    // whence as for fseek, or FFmpeg's AVSEEK_SIZE; the new position or a negative error.
    virtual std::int64_t seek(std::int64_t offset, int whence) = 0;
};

// The file on disk; null when it cannot be opened.
std::shared_ptr<ByteSource> openFileSource(const std::string& utf8Path, std::uint64_t* size);

// Opens and closes a channel's procedure calls: none runs once it is closed.
struct CallbackGate {
    std::recursive_mutex lock;
    bool closed = false;
};

// What a channel's decode thread reads: interleaved stereo floats at the output rate.
class ChannelDecoder {
public:
    virtual ~ChannelDecoder() = default;
    // Appends the next decoded frames to out; false once the source is exhausted.
    virtual bool decode(std::vector<float>& out) = 0;
    // The next frames start at the source frame.
    virtual void seek(std::int64_t sourceFrame) = 0;
    virtual int sourceRate() const = 0;
    virtual int sourceChannels() const = 0;
    // -1 when unknown.
    virtual std::int64_t lengthFrames() const = 0;
    // The last decode found no data yet (a user file that read 0 bytes): the caller waits a moment.
    virtual bool starved() const { return false; }
    // A user file's channel hands the byte position to the file's seek procedure and decodes on from
    // the data the file gives next; false when the file refused (or the source has no such procedure).
    virtual bool seekSource(std::uint64_t) { return false; }
};

// One decoded source: packets in through libavformat, interleaved stereo floats at the output rate out.
class Decoder : public ChannelDecoder {
public:
    Decoder();
    ~Decoder() override;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // 0 or the library's error code (BASS_ERROR_FILEFORM for what cannot or may not be decoded).
    int open(std::shared_ptr<ByteSource> source, int outputRate, bool sourceSeekable);
    bool decode(std::vector<float>& out) override;
    void seek(std::int64_t sourceFrame) override;
    void setSeekable(bool seekable);

    int sourceRate() const override;
    int sourceChannels() const override;
    std::int64_t lengthFrames() const override;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// The ADTS stream of a user file (the AAC add-on's user-file streams), split into frames and decoded
// by libavcodec. The procedures run under the channel's gate; a read of 0 bytes is "nothing yet",
// all bits set the end.
class UserFileDecoder : public ChannelDecoder {
public:
    UserFileDecoder(const BASS_FILEPROCS& procs, void* user, std::shared_ptr<CallbackGate> gate);
    ~UserFileDecoder() override;
    UserFileDecoder(const UserFileDecoder&) = delete;
    UserFileDecoder& operator=(const UserFileDecoder&) = delete;

    // Reads on the calling thread until the first frame is decoded; 0 or the library's error code.
    int open(int outputRate);
    bool decode(std::vector<float>& out) override;
    void seek(std::int64_t) override { }
    bool seekSource(std::uint64_t position) override;
    bool starved() const override { return m_starved; }

    int sourceRate() const override;
    int sourceChannels() const override;
    std::int64_t lengthFrames() const override { return -1; }

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    bool m_starved = false;
};

struct Channel;

// A URL's download on a thread of its own, readable by the decoder while it arrives.
class Download : public ByteSource, public std::enable_shared_from_this<Download> {
public:
    struct Options {
        std::string url;
        std::uint64_t offset = 0;
        bool sendStatus = false;
        DOWNLOADPROC* proc = nullptr;
        void* user = nullptr;
        bool proxySet = false;
        bool proxyNull = false;
        std::string proxy;
        DWORD connectTimeoutMs = 0;
        DWORD readTimeoutMs = 0;
    };

    Download(Options options, std::shared_ptr<CallbackGate> gate);
    ~Download() override;

    void start();
    // Waits until bytes are in, or the download ended or failed; the failure's code or 0.
    int waitForBytes(std::uint64_t bytes);
    // Stops the transfer; no procedure is called afterwards once the gate is closed.
    void cancel();
    // Joins the download thread, or lets it go when called on it.
    void finish();
    // Returns whether the download had already ended; otherwise the channel hears of the end.
    bool attach(const std::shared_ptr<Channel>& channel);

    std::uint64_t downloaded() const;
    // All bits set while unknown.
    std::uint64_t end() const;

    int read(std::uint8_t* buffer, int size) override;
    std::int64_t seek(std::int64_t offset, int whence) override;

private:
    void run();
    void deliver(const void* buffer, DWORD length);
    void deliverHeaders();
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t onData(char* data, std::size_t size, std::size_t count, void* self);
    static int onProgress(void* self, std::int64_t, std::int64_t, std::int64_t, std::int64_t);

    Options m_options;
    std::shared_ptr<CallbackGate> m_gate;
    std::thread m_thread;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::uint8_t> m_data;
    std::int64_t m_readPosition = 0;
    std::uint64_t m_contentLength = ~0ULL;
    std::vector<std::string> m_headerLines;
    bool m_headersDelivered = false;
    long m_status = 0;
    bool m_ended = false;
    int m_failure = 0;
    std::atomic<bool> m_cancelled{false};
    std::weak_ptr<Channel> m_owner;
};

struct Sync {
    HSYNC handle;
    DWORD type;
    bool oneTime;
    SYNCPROC* proc;
    void* user;
};

struct Channel {
    enum class State { Stopped, Playing, Paused };

    DWORD handle = 0;
    std::shared_ptr<CallbackGate> gate = std::make_shared<CallbackGate>();
    std::unique_ptr<ChannelDecoder> decoder;
    std::shared_ptr<Download> download;
    // A user file's channel: its data arrives while it plays, and it is closed when freed.
    bool userFile = false;
    FILECLOSEPROC* closeProc = nullptr;
    void* user = nullptr;
    // Held by the decode thread while it decodes, so that a user file's seek never meets a read.
    std::mutex decodeLock;
    std::uint64_t fileSize = 0;
    int sourceRate = 0;
    int sourceChannels = 0;
    std::int64_t lengthFrames = -1;
    int outputRate = 0;
    std::size_t ringCapacity = 0;
    std::thread decodeThread;

    // Guarded by lock.
    std::mutex lock;
    std::condition_variable changed;
    State state = State::Stopped;
    bool stalled = false;
    bool ended = false;
    float volume = 1.0f;
    // Interleaved stereo frames decoded ahead of the mixer.
    std::deque<float> ring;
    bool decodedEnd = false;
    // A user file gave nothing more yet: what the ring holds is all there is to play for now.
    bool sourceStarved = false;
    std::int64_t seekTarget = -1;
    std::uint64_t generation = 0;
    // The source frame where the current run of mixed frames started, and the output frames since.
    std::int64_t positionBase = 0;
    std::uint64_t mixedFrames = 0;
    std::vector<Sync> syncs;
    bool downloadEnded = false;
    bool quit = false;

    std::uint32_t blockAlign() const { return static_cast<std::uint32_t>(sourceChannels) * 2; }
};

void postSync(const std::shared_ptr<Channel>& channel, const Sync& sync, DWORD data);
// Runs the syncs of a type (data for the procedure) on the sync thread; lock held by the caller.
void postSyncs(const std::shared_ptr<Channel>& channel, DWORD type, DWORD data);
// The download of the channel ended.
void downloadEnded(const std::shared_ptr<Channel>& channel);

// Where the mixer's frames go: interleaved stereo floats at the init frequency.
class Output {
public:
    virtual ~Output() = default;
    // Blocks until the device took the frames (or interrupt was called).
    virtual void write(const float* frames, std::size_t count) = 0;
    // Frames handed over but not yet consumed.
    virtual std::uint64_t delay() = 0;
    virtual void interrupt() = 0;
};

// ALSA's "default" PCM, or null with the error text.
std::unique_ptr<Output> openAlsaOutput(DWORD frequency, std::string& error);
std::unique_ptr<Output> makeNullOutput(DWORD frequency);

} // namespace BassStandIn
