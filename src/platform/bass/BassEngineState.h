// The process-wide engine of the audio stand-in: options, the output and its mixing thread, and
// the channels by handle. Lock order: the engine's lock before a channel's.
#pragma once

#include "platform/bass/BassInternal.h"

namespace BassStandIn {

struct Engine {
    std::mutex lock;
    std::condition_variable wake;
    bool initialized = false;
    bool stopping = false;
    bool nullOutput = false;
    DWORD frequency = 44100;
    std::unique_ptr<Output> output;
    std::thread mixer;
    std::map<DWORD, std::shared_ptr<Channel>> channels;
    DWORD nextHandle = 0x10000;
    HSYNC nextSync = 1;
    std::map<DWORD, DWORD> options{
        {BASS_CONFIG_NET_TIMEOUT, 5000}, {BASS_CONFIG_NET_BUFFER, 5000},     {BASS_CONFIG_NET_PREBUF, 75},
        {BASS_CONFIG_DEV_DEFAULT, 0},    {BASS_CONFIG_NET_READTIMEOUT, 0}, {BASS_CONFIG_AAC_PRESCAN, 1},
    };
    bool proxySet = false;
    bool proxyNull = false;
    std::string proxy;

    void mixLoop();
    bool anyPlaying();
    std::size_t mixChannel(const std::shared_ptr<Channel>& channel, std::vector<float>& mix, std::size_t period,
                           bool& stalled);
    // Lock held by the caller.
    std::shared_ptr<Channel> find(DWORD handle);
    // Stops the channel's threads and closes its procedures; the channel left the table before.
    void release(const std::shared_ptr<Channel>& channel);
};

Engine& engine();

// Every call of the interface sets the calling thread's error code: these set it and give the result.
template <typename T> T fail(int code, T result)
{
    setError(code);
    return result;
}

template <typename T> T succeed(T result)
{
    setError(BASS_OK);
    return result;
}

constexpr QWORD allBits = ~0ULL;

} // namespace BassStandIn
