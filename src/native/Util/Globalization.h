// Locales of the country stores and their hosts, marketplace identifiers and territories.
#pragma once

#include <map>
#include <string>

#include "native/Util/StringImpl.h"

namespace Kelvra {
namespace Globalization {

enum Locale {
    UNKNOWN_LOCALE = 0,
    en_US = 1,
    en_GB = 2,
    fr_FR = 3,
    de_DE = 4,
    it_IT = 5,
    es_ES = 6,
    ja_JP = 7,
    en_IN = 8,
    en_CA = 9,
    fr_CA = 10,
    en_AU = 11,
    en_NZ = 12,
};

enum Stage { PRODUCTION = 0, PRE_PRODUCTION = 1 };

// Empty, with an ERROR record, for a locale or stage outside the tables (the locale is checked first).
Foundation::StringImpl GetDomain(int stage, int locale);
Foundation::StringImpl localeNameForMarketplace(int locale);
std::string languageForMarketplace(int locale);
Foundation::StringImpl preProductionHost(const Foundation::StringImpl& host);
// en_US for an identifier outside the table.
int localeForMarketplaceId(const Foundation::StringImpl& marketplaceId);
// The US identifier for a host outside the table.
Foundation::StringImpl marketplaceIdForHost(const Foundation::StringImpl& host);
Foundation::StringImpl marketplaceIdForUrl(const Foundation::StringImpl& url);
// 0 for a name outside the table (exact match).
int localeForName(const Foundation::StringImpl& name);
Foundation::StringImpl territoryForHost(const Foundation::StringImpl& host, int locale);
// Every known host with its marketplace identifier.
const std::map<Foundation::StringImpl, Foundation::StringImpl>& knownHosts();

} // namespace Globalization
} // namespace Kelvra
