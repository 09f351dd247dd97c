// What the audio library reads an HLS stream through: a user file of unknown length whose reads never
// wait (0 bytes is "nothing yet", all bits set the end) and whose seeks the file itself interprets.
#pragma once

#include <cstdint>

namespace Kelvra {
namespace Audio {

class CustomStreamFile {
public:
    static constexpr std::uint32_t endOfFile = 0xFFFFFFFFu;

    virtual ~CustomStreamFile() = default;
    virtual std::uint32_t read(void* buffer, std::uint32_t length) = 0;
    virtual std::uint64_t length() = 0;
    virtual bool seek(std::uint64_t offset) = 0;
};

} // namespace Audio
} // namespace Kelvra
