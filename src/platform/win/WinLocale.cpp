/*
 * Answers the UI-language and nation queries from fixed values when a test has set them. Otherwise
 * it uses the first non-empty of LC_ALL, LC_MESSAGES and LANG. The locale name is split into
 * language and territory, then matched through small tables: the language to a primary identifier,
 * the territory to a sublanguage or a nation. One mutex guards both fixed values, which the
 * WinStandIn setters override and resetUserLocale clears.
 */
#include "platform/win/WinLocale.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

namespace {

struct Language {
    const char* code;
    LANGID primary;
};

// The primary language identifiers of the languages the program can tell apart.
const Language languages[] = {
    {"de", 0x07}, {"en", 0x09}, {"es", 0x0A}, {"fr", 0x0C}, {"it", 0x10}, {"ja", 0x11}, {"hi", 0x39},
    {"bn", 0x45}, {"pa", 0x46}, {"gu", 0x47}, {"or", 0x48}, {"ta", 0x49}, {"te", 0x4A}, {"kn", 0x4B},
    {"ml", 0x4C}, {"as", 0x4D}, {"mr", 0x4E}, {"sa", 0x4F}, {"kok", 0x57}, {"nl", 0x13}, {"pt", 0x16},
    {"zh", 0x04}, {"ko", 0x12}, {"ru", 0x19}, {"sv", 0x1D},
};

struct Sublanguage {
    LANGID primary;
    const char* territory;
    LANGID sublanguage;
};

// Only the pairs listed here pick a sublanguage; a known language with an unlisted territory gets
// sublanguage 0x01.
const Sublanguage sublanguages[] = {
    {0x09, "US", 0x01}, {0x09, "GB", 0x02}, {0x09, "AU", 0x03}, {0x09, "CA", 0x04}, {0x09, "NZ", 0x05},
    {0x09, "IE", 0x06}, {0x09, "IN", 0x10}, {0x0C, "FR", 0x01}, {0x0C, "BE", 0x02}, {0x0C, "CA", 0x03},
    {0x0C, "CH", 0x04}, {0x07, "DE", 0x01}, {0x07, "CH", 0x02}, {0x07, "AT", 0x03}, {0x0A, "ES", 0x03},
    {0x0A, "MX", 0x02},
};

struct Nation {
    const char* territory;
    GEOID id;
};

const Nation nations[] = {
    {"AU", 12}, {"AT", 14}, {"BE", 21}, {"CA", 39}, {"CH", 223}, {"DE", 94}, {"ES", 217}, {"FR", 84},
    {"GB", 242}, {"IE", 68}, {"IN", 113}, {"IT", 118}, {"JP", 122}, {"NZ", 183}, {"US", 244},
};

std::mutex lock;
std::optional<LANGID> fixedLanguage;
std::optional<GEOID> fixedNation;

// "fr_CA.UTF-8@euro" -> language "fr", territory "CA".
void localeParts(std::string& language, std::string& territory)
{
    const char* value = nullptr;
    // An empty variable is skipped, and if all three are unset or empty the text below is empty.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        value = std::getenv(name);
        if (value && *value)
            break;
    }
    const std::string text = value ? value : "";
    // Everything from the first '.' or '@' is dropped, and a name without '_', such as "C", yields
    // language "C" and an empty territory.
    const std::string name = text.substr(0, text.find_first_of(".@"));
    const std::size_t separator = name.find('_');
    language = name.substr(0, separator);
    territory = separator == std::string::npos ? std::string() : name.substr(separator + 1);
}

LANGID languageFromEnvironment()
{
    std::string language;
    std::string territory;
    localeParts(language, territory);
    for (const Language& known : languages) {
        if (language != known.code)
            continue;
        for (const Sublanguage& sub : sublanguages) {
            if (sub.primary == known.primary && territory == sub.territory)
                return MAKELANGID(known.primary, sub.sublanguage);
        }
        return MAKELANGID(known.primary, 0x01);
    }
    // An unknown or empty language falls back to primary 0x09 with sublanguage 0x01, the same
    // result as "en_US".
    return MAKELANGID(0x09, 0x01);
}

GEOID nationFromEnvironment()
{
    std::string language;
    std::string territory;
    localeParts(language, territory);
    // Only the territory is matched, so "fr_CA" and "en_CA" both give 39; a missing territory
    // gives GEOID_NOT_AVAILABLE.
    for (const Nation& nation : nations) {
        if (territory == nation.territory)
            return nation.id;
    }
    return GEOID_NOT_AVAILABLE;
}

} // namespace

LANGID GetUserDefaultUILanguage()
{
    std::lock_guard<std::mutex> guard(lock);
    // The environment is read again on every call, so a change to LANG shows at once unless a
    // fixed value is set.
    return fixedLanguage ? *fixedLanguage : languageFromEnvironment();
}

GEOID GetUserGeoID(GEOCLASS geoClass)
{
    // Only the nation class is answered; any other class returns GEOID_NOT_AVAILABLE without
    // reading the environment.
    if (geoClass != GEOCLASS_NATION)
        return GEOID_NOT_AVAILABLE;
    std::lock_guard<std::mutex> guard(lock);
    return fixedNation ? *fixedNation : nationFromEnvironment();
}

namespace WinStandIn {

void setUserDefaultUILanguage(LANGID language)
{
    std::lock_guard<std::mutex> guard(lock);
    fixedLanguage = language;
}

void setUserGeoId(GEOID nation)
{
    std::lock_guard<std::mutex> guard(lock);
    fixedNation = nation;
}

void resetUserLocale()
{
    std::lock_guard<std::mutex> guard(lock);
    fixedLanguage.reset();
    fixedNation.reset();
}

} // namespace WinStandIn
