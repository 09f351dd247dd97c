// The AAC audio of HLS segments as the audio stand-in reads it through a user file: handed out in
// pieces whose sizes the input's first byte picks, with a read of nothing between pieces, then decoded
// to its end.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "fuzz/FuzzCheck.h"
#include "platform/bass/Bass.h"

namespace {

struct AdtsFuzzFile {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t position = 0;
    std::size_t piece = 1;
    bool nothingNext = false;
    // Once created, the channel also meets reads of nothing.
    std::atomic<bool> streaming{false};
    std::atomic<int> closes{0};
    std::atomic<bool> ended{false};
};

void adtsFuzzClose(void* user)
{
    ++static_cast<AdtsFuzzFile*>(user)->closes;
}

QWORD adtsFuzzLength(void*)
{
    return 0xFFFFFFFF0ULL;
}

DWORD adtsFuzzRead(void* buffer, DWORD length, void* user)
{
    auto& file = *static_cast<AdtsFuzzFile*>(user);
    ORVANE_FUZZ_CHECK(buffer != nullptr && length > 0);
    if (file.position >= file.size)
        return 0xFFFFFFFFu;
    // Every other read has nothing yet, as a segment still on its way.
    file.nothingNext = !file.nothingNext;
    if (file.streaming && !file.nothingNext)
        return 0;
    const std::size_t count = std::min({static_cast<std::size_t>(length), file.piece, file.size - file.position});
    std::memcpy(buffer, file.data + file.position, count);
    file.position += count;
    return static_cast<DWORD>(count);
}

BOOL adtsFuzzSeek(QWORD, void*)
{
    return FALSE;
}

void adtsFuzzEnded(HSYNC, DWORD, DWORD, void* user)
{
    static_cast<AdtsFuzzFile*>(user)->ended = true;
}

bool adtsFuzzEngine()
{
    static const bool started = [] {
        BassStandIn::useNullOutput(true);
        BassStandIn::setNullClockRate(1000.0);
        return BASS_Init(0, 44100, 0, nullptr, nullptr) == TRUE;
    }();
    return started;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    ORVANE_FUZZ_CHECK(adtsFuzzEngine());
    AdtsFuzzFile file{size > 1 ? data + 1 : data, size > 1 ? size - 1 : 0};
    file.piece = size > 0 ? 1 + data[0] * 64 : 1;
    static const BASS_FILEPROCS procs = {&adtsFuzzClose, &adtsFuzzLength, &adtsFuzzRead, &adtsFuzzSeek};
    const HSTREAM stream = BASS_AAC_StreamCreateFileUser(STREAMFILE_NOBUFFER, 0, &procs, &file);
    if (!stream) {
        const int code = BASS_ErrorGetCode();
        ORVANE_FUZZ_CHECK(code == BASS_ERROR_FILEFORM || code == BASS_ERROR_CODEC);
        ORVANE_FUZZ_CHECK(file.closes == 0);
        return 0;
    }
    file.streaming = true;
    ORVANE_FUZZ_CHECK(BASS_ChannelSetSync(stream, BASS_SYNC_END, 0, &adtsFuzzEnded, &file) != 0);
    ORVANE_FUZZ_CHECK(BASS_ChannelPlay(stream, FALSE));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!file.ended && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ORVANE_FUZZ_CHECK(file.ended.load());
    ORVANE_FUZZ_CHECK(BASS_StreamFree(stream));
    ORVANE_FUZZ_CHECK(file.closes == 1);
    return 0;
}
