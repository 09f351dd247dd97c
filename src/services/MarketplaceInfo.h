// One entry of the marketplace table (a marketplace, a territory or the fallback "default") and the
// reader of the table's JSON form. Texts of "strings" stay percent-encoded as the table holds them.
#pragma once

#include <map>
#include <string>

#include "native/Util/StringImpl.h"

namespace Kelvra {
namespace Marketplace {

using TextMap = std::map<Foundation::StringImpl, Foundation::StringImpl>;

struct MarketplaceInfo {
    TextMap settings;
    TextMap urls;
    std::map<Foundation::StringImpl, bool> features;
    // Locale name to string id to text.
    std::map<Foundation::StringImpl, TextMap> strings;
    // Territory code to the country's English name.
    TextMap countryList;

    // Settings, urls and features key by key; a non-empty country list replaces the held one; strings
    // stay untouched.
    void mergeFrom(const MarketplaceInfo& other);
    // The settings as string members, then "urls" and "features" (UTF-8 JSON text).
    std::string writeJson() const;

    bool operator==(const MarketplaceInfo& other) const;
};

using MarketplaceMap = std::map<Foundation::StringImpl, MarketplaceInfo>;

// A locale the target lacks is copied whole; an existing one is merged id by id.
void mergeLocaleStrings(
    std::map<Foundation::StringImpl, TextMap>& target, const std::map<Foundation::StringImpl, TextMap>& source);

// Adds each object member of the document as an entry, replacing an entry of the same key whole.
// The empty text gives true and no entries; a text that is not JSON, or whose root is not an object,
// gives false.
bool parseMarketplaceData(const std::string& text, MarketplaceMap& entries);

} // namespace Marketplace
} // namespace Kelvra
