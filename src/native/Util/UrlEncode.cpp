/*
 * Percent-encodes a byte string. Kept bytes are copied as they are, and each other byte becomes
 * "%" followed by two upper-case hex digits from the digits table.
 */
#include "native/Util/UrlEncode.h"

namespace Kelvra {

namespace {

bool isKept(unsigned char byte)
{
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
           byte == '-' || byte == '_' || byte == '~';
}

} // namespace

std::string urlEncode(const std::string& text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (isKept(byte)) {
            encoded += c;
            continue;
        }
        encoded += '%';
        // The high nibble comes first: byte 0xE9 gives digits[14] then digits[9], so "%E9".
        encoded += digits[byte >> 4];
        encoded += digits[byte & 0x0F];
    }
    return encoded;
}

} // namespace Kelvra
