// MPEG-2 transport stream segments of a live station, fed in two writes.
#include <cstdint>
#include <memory>

#include "audio/hls/MPEG2TSFilter.h"
#include "audio/hls/SegmentBuffer.h"
#include "fuzz/FuzzCheck.h"

using namespace Kelvra::Audio;

namespace {

// The audio the filter passes on is never more than the stream it was given.
class TsFuzzSink : public SegmentBufferBuilder {
public:
    std::int32_t write(const std::uint8_t* data, std::size_t length) override
    {
        ORVANE_FUZZ_CHECK(data != nullptr || length == 0);
        total += length;
        return 0;
    }

    std::size_t total = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto sink = std::make_shared<TsFuzzSink>();
    {
        auto filter = std::make_shared<MPEG2TSFilter>(sink);
        const int split = size > 0 ? static_cast<int>(data[0] % size) : 0;
        int written = 0;
        filter->write(reinterpret_cast<const char*>(data), split, &written);
        filter->write(reinterpret_cast<const char*>(data) + split, static_cast<int>(size) - split, &written);
    }
    ORVANE_FUZZ_CHECK(sink->total <= size);
    return 0;
}
