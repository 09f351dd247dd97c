#include "bridge/State.h"

#include <algorithm>

#include <boost/lexical_cast.hpp>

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

void JsonKeyTable::add(const std::string& key, Foundation::StringImpl* field)
{
    // A later registration of a key is kept but never found: lookups take the first.
    if (m_entries.empty())
        m_entries.reserve(16);
    const bool ascii = std::all_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii)
        m_entries.push_back({key, {}, true, field});
    else
        m_entries.push_back({{}, jsonUtf8ToWide(key.data(), key.size()), false, field});
}

Foundation::StringImpl jsonDoubleText(double value)
{
    return Foundation::toWide(boost::lexical_cast<std::string>(value));
}

bool KeyArrayState::string(const char* text, std::size_t length, bool)
{
    m_target->push_back(jsonUtf8ToWide(text, length));
    return true;
}

} // namespace JS
} // namespace Kelvra
