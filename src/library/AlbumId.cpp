#include "library/AlbumId.h"

namespace {

// The 32-bit hash combination of the hash library, in explicit unsigned 32-bit arithmetic.
std::uint32_t rotateLeft(std::uint32_t value, unsigned bits) { return (value << bits) | (value >> (32 - bits)); }

std::uint32_t combine(std::uint32_t h, std::uint32_t k)
{
    k *= 0xCC9E2D51u;
    k = rotateLeft(k, 15);
    k *= 0x1B873593u;
    h ^= k;
    h = rotateLeft(h, 13);
    return h * 5u + 0xE6546B64u;
}

std::uint32_t hashUpperCased(const std::string& text)
{
    std::uint32_t h = 0;
    for (const char c : text) {
        char upper = c;
        if (upper >= 'a' && upper <= 'z')
            upper = static_cast<char>(upper - 'a' + 'A');
        // Bytes from 0x80 up enter sign-extended, as a signed char does.
        const std::int32_t byte = static_cast<signed char>(upper);
        h = combine(h, static_cast<std::uint32_t>(byte));
    }
    return h;
}

} // namespace

std::uint32_t computeAlbumId(const std::string& albumName, const std::string& sortAlbumArtistName)
{
    return combine(combine(0x063DA005u, hashUpperCased(albumName)), hashUpperCased(sortAlbumArtistName));
}
