#include "native/Util/Strings.h"

#include <algorithm>

#include <boost/locale/encoding_utf.hpp>
#include <boost/locale/utf.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <locale>

namespace Foundation {

namespace {

template <typename Out, typename In> std::basic_string<Out> convertSkippingInvalid(const std::basic_string<In>& text)
{
    try {
        return boost::locale::conv::utf_to_utf<Out>(text, boost::locale::conv::skip);
    } catch (...) {
        return {};
    }
}

} // namespace

StringImpl convertUtf8ToWide(std::string utf8)
{
    return toWide(utf8);
}

void appendUtf8ToWide(StringImpl& wide, const std::string& utf8) { appendUtf8ToWide(wide, utf8.data(), utf8.size()); }

// Decoded by Boost.Locale's own UTF-8 reader, so invalid and cut sequences are skipped exactly as
// its converter skips them; runs of ASCII are widened as they are. The units go through a small piece
// on the stack and are appended a piece at a time: appending from the 8-bit text itself would build a
// temporary string each time, and making room in the string first would fill it.
void appendUtf8ToWide(StringImpl& wide, const char* utf8, std::size_t length)
{
    namespace utf = boost::locale::utf;
    constexpr std::size_t pieceSize = 256;
    // Two units are always free for the pair a decoded character may need.
    constexpr std::size_t pieceFull = pieceSize - 2;
    char16_t piece[pieceSize];
    std::size_t used = 0;
    if (length > pieceFull)
        wide.reserve(wide.size() + length); // a UTF-8 text never has more UTF-16 units than bytes
    const char* position = utf8;
    const char* const end = utf8 + length;
    while (position != end) {
        const char* const stop = position + std::min(pieceFull - used, static_cast<std::size_t>(end - position));
        // Eight bytes at a time while they are all ASCII, then byte by byte.
        while (stop - position >= 8) {
            std::uint64_t word;
            std::memcpy(&word, position, sizeof word);
            if (word & 0x8080808080808080u)
                break;
            for (int i = 0; i < 8; ++i)
                piece[used + i] = static_cast<unsigned char>(position[i]);
            used += 8;
            position += 8;
        }
        while (position != stop && static_cast<unsigned char>(*position) < 0x80)
            piece[used++] = static_cast<unsigned char>(*position++);
        if (position != stop) {
            const utf::code_point code = utf::utf_traits<char>::decode(position, end);
            if (code != utf::illegal && code != utf::incomplete)
                used = static_cast<std::size_t>(utf::utf_traits<char16_t>::encode(code, piece + used) - piece);
        }
        if (used >= pieceFull) {
            wide.append(piece, used);
            used = 0;
        }
    }
    wide.append(piece, used);
}

void assignUtf8ToWide(StringImpl& wide, const char* utf8, std::size_t length)
{
    wide.clear();
    appendUtf8ToWide(wide, utf8, length);
}

void appendCStringToWide(StringImpl& wide, const char* utf8) { appendUtf8ToWide(wide, utf8 ? utf8 : ""); }

StringImpl toWide(const std::string& utf8)
{
    StringImpl wide;
    appendUtf8ToWide(wide, utf8.data(), utf8.size());
    return wide;
}

StringImpl quotedPath(const StringImpl& path)
{
    StringImpl quoted = u"\"";
    for (char16_t unit : path) {
        if (unit == u'"' || unit == u'&')
            quoted += u'&';
        quoted += unit;
    }
    return quoted + u'"';
}

std::string toUtf8(const StringImpl& wide)
{
    return convertSkippingInvalid<char>(wide);
}

bool equalsIgnoringCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    const std::locale locale;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(a[i], locale) != std::toupper(b[i], locale))
            return false;
    }
    return true;
}

int toInt(const StringImpl& text)
{
    if (text.empty())
        return 0;
    std::size_t pos = 0;
    const bool negative = text[0] == u'-';
    if (text[0] == u'-' || text[0] == u'+')
        pos = 1;
    if (pos == text.size())
        return 0;
    std::uint64_t value = 0;
    for (; pos < text.size(); ++pos) {
        const char16_t c = text[pos];
        if (c < u'0' || c > u'9')
            return 0;
        value = value * 10 + static_cast<std::uint64_t>(c - u'0');
        if (value > UINT32_MAX)
            return 0;
    }
    std::uint32_t bits = static_cast<std::uint32_t>(value);
    if (negative)
        bits = ~bits + 1u;
    return static_cast<int>(bits);
}

StringImpl generateUuid()
{
    boost::uuids::random_generator generator;
    boost::uuids::uuid id = generator();
    id.data[6] = static_cast<std::uint8_t>((id.data[6] & 0x0F) | 0x40);
    id.data[8] = static_cast<std::uint8_t>((id.data[8] & 0x3F) | 0x80);
    static const char digits[] = "0123456789abcdef";
    StringImpl text;
    text.reserve(36);
    for (std::size_t i = 0; i < id.size(); ++i) {
        text.push_back(static_cast<char16_t>(digits[id.data[i] >> 4]));
        text.push_back(static_cast<char16_t>(digits[id.data[i] & 0x0F]));
        if (i == 3 || i == 5 || i == 7 || i == 9)
            text.push_back(u'-');
    }
    return text;
}

} // namespace Foundation
