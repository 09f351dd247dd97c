// Windows stand-in: the user's interface language and nation. Backed by the process's locale
// environment (LC_ALL, then LC_MESSAGES, then LANG, in the "language_TERRITORY" form): the language
// gives the primary language, language and territory the sublanguage, the territory the nation.
// Tests can fix either value, as a user's control-panel choice would.
#pragma once

#include <cstdint>

#include "platform/win/WinTypes.h"

using LANGID = std::uint16_t;
using GEOID = LONG;
using GEOCLASS = DWORD;

constexpr GEOCLASS GEOCLASS_NATION = 16;
constexpr GEOID GEOID_NOT_AVAILABLE = -1;

inline LANGID MAKELANGID(LANGID primary, LANGID sublanguage)
{
    return static_cast<LANGID>((sublanguage << 10) | primary);
}
inline LANGID PRIMARYLANGID(LANGID language)
{
    return static_cast<LANGID>(language & 0x3FF);
}
inline LANGID SUBLANGID(LANGID language)
{
    return static_cast<LANGID>(language >> 10);
}

// English (United States) when the environment names no known language.
LANGID GetUserDefaultUILanguage();
// GEOID_NOT_AVAILABLE for a class other than the nation, or when no known territory is named.
GEOID GetUserGeoID(GEOCLASS geoClass);

namespace WinStandIn {
void setUserDefaultUILanguage(LANGID language);
void setUserGeoId(GEOID nation);
// Back to the values the environment gives.
void resetUserLocale();
} // namespace WinStandIn
