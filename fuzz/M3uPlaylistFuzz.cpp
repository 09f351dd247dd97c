// HLS playlists as the stream servers send them, in one piece and split in two.
#include <cstdint>

#include "audio/hls/M3UParser.h"
#include "fuzz/FuzzCheck.h"

using namespace Kelvra;

namespace {

bool m3uFuzzParse(const char* text, std::size_t size, std::size_t split)
{
    M3UParser parser;
    const bool ok = parser.parse(text, split) && parser.parse(text + split, size - split) && parser.finish();
    ORVANE_FUZZ_CHECK(!ok || parser.state() == M3UParser::Complete);
    return ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    m3uFuzzParse(text, size, size);
    if (size > 0)
        m3uFuzzParse(text, size, data[0] % size);
    return 0;
}
