/*
 * Reads the marketplace table from JSON through a stack of nested parser states, and provides
 * merging, serialization and comparison of its entries. MarketplaceDataState turns each top-level
 * object member into a fresh MarketplaceInfo and hands it to MarketplaceInfoState. That state
 * stores string members as settings and routes the "urls", "features", "strings" and "countryList"
 * objects to map states of their own; "strings" goes one level deeper, with one StringIDMapState
 * per locale. mergeFrom and mergeLocaleStrings layer one entry over another, and the source wins
 * on shared keys. writeJson turns an entry back into UTF-8 JSON without its strings or country
 * list.
 */
#include "services/MarketplaceInfo.h"

#include <memory>

#include "bridge/JSONUtils.h"
#include "bridge/StateHandler.h"
#include "native/Util/Strings.h"

namespace Kelvra {
namespace Marketplace {

namespace JSON {

// Each state writes the members it knows into the map its parent handed it; every other value, and
// anything nested in it, is skipped by the ignoring state of the base.

class StringIDMapState : public JS::ObjectState<TextMap> {
public:
    using ObjectState::ObjectState;
    // A repeated key overwrites the earlier text, so the last occurrence in the document wins.
    bool string(const char* text, std::size_t length, bool) override
    {
        (*m_target)[m_currentKey] = utf8ToWide(text, length);
        return true;
    }
};

using URLMapState = StringIDMapState;
using CountryListState = StringIDMapState;

// Only JSON booleans are kept; a value such as the string "true" is not one and is skipped.
class FeatureMapState : public JS::ObjectState<std::map<Foundation::StringImpl, bool>> {
public:
    using ObjectState::ObjectState;
    bool boolean(bool value) override
    {
        (*m_target)[m_currentKey] = value;
        return true;
    }
};

class LocaleStringMapState : public JS::ObjectState<std::map<Foundation::StringImpl, TextMap>> {
public:
    using ObjectState::ObjectState;
    std::shared_ptr<JS::State> startObject() override
    {
        // Clearing the locale makes a repeated locale key replace the earlier one instead of
        // mixing with it. For example, {"en":{"a":"x"},"en":{"b":"y"}} leaves "en" holding only b.
        TextMap& locale = (*m_target)[m_currentKey];
        locale.clear();
        return std::make_shared<StringIDMapState>(&locale);
    }
};

class MarketplaceInfoState : public JS::ObjectState<MarketplaceInfo> {
public:
    using ObjectState::ObjectState;
    bool string(const char* text, std::size_t length, bool) override
    {
        // A string member of an entry, such as "hostname", lands in settings under its own key.
        m_target->settings[m_currentKey] = utf8ToWide(text, length);
        return true;
    }
    std::shared_ptr<JS::State> startObject() override
    {
        // The keys are matched exactly and case-sensitively; "URLs" would fall through to the
        // ignoring state.
        if (m_currentKey == u"urls")
            return std::make_shared<URLMapState>(&m_target->urls);
        if (m_currentKey == u"features")
            return std::make_shared<FeatureMapState>(&m_target->features);
        if (m_currentKey == u"strings")
            return std::make_shared<LocaleStringMapState>(&m_target->strings);
        if (m_currentKey == u"countryList")
            return std::make_shared<CountryListState>(&m_target->countryList);
        // Any other object member is skipped together with everything nested in it.
        return createIgnoringState();
    }
};

class MarketplaceDataState : public JS::ObjectState<MarketplaceMap> {
public:
    using ObjectState::ObjectState;
    std::shared_ptr<JS::State> startObject() override
    {
        MarketplaceInfo& entry = (*m_target)[m_currentKey];
        // Assigning a default-constructed value discards whatever a previous member of the same
        // key had put there.
        entry = MarketplaceInfo();
        return std::make_shared<MarketplaceInfoState>(&entry);
    }
};

} // namespace JSON

namespace {

// Keys are copied from source to target, and the source's value wins. For example, target
// {a:1,b:2} merged with source {b:3} gives {a:1,b:3}.
template <class Map> void mergeKeys(Map& target, const Map& source)
{
    for (const auto& item : source)
        target[item.first] = item.second;
}

} // namespace

void MarketplaceInfo::mergeFrom(const MarketplaceInfo& other)
{
    mergeKeys(settings, other.settings);
    mergeKeys(urls, other.urls);
    mergeKeys(features, other.features);
    // An empty country list in the other entry leaves the held list as it is.
    if (!other.countryList.empty())
        countryList = other.countryList;
}

std::string MarketplaceInfo::writeJson() const
{
    rapidjson::StringBuffer buffer;
    JS::JSONWriter writer(buffer);
    // Both helpers convert to UTF-8 first and pass an explicit length, so the text is written with
    // its exact byte count.
    const auto text = [&writer](const Foundation::StringImpl& value) {
        const std::string utf8 = Foundation::toUtf8(value);
        writer.String(utf8.data(), static_cast<rapidjson::SizeType>(utf8.size()));
    };
    const auto key = [&writer](const Foundation::StringImpl& value) {
        const std::string utf8 = Foundation::toUtf8(value);
        writer.Key(utf8.data(), static_cast<rapidjson::SizeType>(utf8.size()));
    };
    writer.StartObject();
    for (const auto& setting : settings) {
        key(setting.first);
        text(setting.second);
    }
    writer.Key("urls");
    writer.StartObject();
    for (const auto& url : urls) {
        key(url.first);
        text(url.second);
    }
    writer.EndObject();
    writer.Key("features");
    writer.StartObject();
    for (const auto& feature : features) {
        key(feature.first);
        writer.Bool(feature.second);
    }
    writer.EndObject();
    writer.EndObject();
    // The buffer's text is copied into the returned string before the buffer goes out of scope.
    return buffer.GetString();
}

bool MarketplaceInfo::operator==(const MarketplaceInfo& other) const
{
    return settings == other.settings && urls == other.urls && features == other.features &&
        strings == other.strings && countryList == other.countryList;
}

void mergeLocaleStrings(
    std::map<Foundation::StringImpl, TextMap>& target, const std::map<Foundation::StringImpl, TextMap>& source)
{
    // The subscript creates a missing locale as an empty map, so the same key merge also serves as
    // the whole-locale copy.
    for (const auto& locale : source)
        mergeKeys(target[locale.first], locale.second);
}

bool parseMarketplaceData(const std::string& text, MarketplaceMap& entries)
{
    // The empty text leaves the entries untouched.
    if (text.empty())
        return true;
    rapidjson::Document document;
    // A corrupt configuration must not pass for a parsed one.
    if (JS::getDocument(text, document) != 0)
        return false;
    // A document that is just null is accepted with nothing added.
    if (document.IsNull())
        return true;
    // Only an object holds entries; a scalar or an array root is no table.
    if (!document.IsObject())
        return false;
    return JS::parseInto<JSON::MarketplaceDataState>(document, entries);
}

} // namespace Marketplace
} // namespace Kelvra
