// Byte strings of the audio tests and their concatenation, shared by the files that build streams.
#pragma once

#include <cstdint>
#include <vector>

namespace AudioTestBytes {

using Bytes = std::vector<std::uint8_t>;

inline Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace AudioTestBytes
