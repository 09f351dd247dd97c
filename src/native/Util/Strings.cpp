#include "native/Util/Strings.h"

#include <boost/locale/encoding_utf.hpp>
#include <boost/locale/utf.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include <cstdint>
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
// its converter skips them; runs of ASCII are copied as they are.
void appendUtf8ToWide(StringImpl& wide, const char* utf8, std::size_t length)
{
    namespace utf = boost::locale::utf;
    const char* position = utf8;
    const char* const end = utf8 + length;
    wide.reserve(wide.size() + length);
    while (position != end) {
        const char* run = position;
        while (run != end && static_cast<unsigned char>(*run) < 0x80)
            ++run;
        wide.append(position, run);
        position = run;
        if (position == end)
            break;
        const utf::code_point code = utf::utf_traits<char>::decode(position, end);
        if (code != utf::illegal && code != utf::incomplete)
            utf::utf_traits<char16_t>::encode(code, std::back_inserter(wide));
    }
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
