#include "bridge/State.h"

#include <algorithm>
#include <charconv>

#include "native/Util/Strings.h"

namespace Kelvra {
namespace JS {

Foundation::StringImpl jsonUtf8ToWide(const char* text, std::size_t length)
{
    Foundation::StringImpl wide;
    Foundation::appendUtf8ToWide(wide, text, length);
    return wide;
}

void assignJsonUtf8(Foundation::StringImpl& text, const char* utf8, std::size_t length)
{
    Foundation::assignUtf8ToWide(text, utf8, length);
}

void JsonKeyTable::add(const char* key, std::size_t length, Foundation::StringImpl* field)
{
    // A later registration of a key is kept but never found: lookups take the first.
    if (m_entries.empty())
        m_entries.reserve(16);
    const bool ascii
        = std::all_of(key, key + length, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::ptrdiff_t wideKey = -1;
    if (!ascii) {
        wideKey = static_cast<std::ptrdiff_t>(m_wideKeys.size());
        m_wideKeys.push_back(jsonUtf8ToWide(key, length));
    }
    m_entries.push_back({key, length, wideKey, field});
}

void assignJsonDouble(Foundation::StringImpl& text, double value)
{
    // Boost's lexical_cast writes a double as printf's "%.17g" does; to_chars with the same format
    // and precision gives the same text without a stream.
    char digits[32];
    const char* const end
        = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::general, 17).ptr;
    assignAscii(text, digits, end);
}

bool KeyArrayState::string(const char* text, std::size_t length, bool)
{
    m_target->push_back(jsonUtf8ToWide(text, length));
    return true;
}

} // namespace JS
} // namespace Kelvra
