/*
 * Holds the process-wide marketplace table and fills it from a built-in JSON resource in the
 * browser process. It answers feature, URL, setting and localized-string queries by walking the
 * entries for the territory, the marketplace id and "default", in that order. Numeric feature, URL
 * and setting codes become table keys through fixed maps, and a code without a key finds nothing.
 * Remote configuration is merged into the held entries. The whole table, with its synced flag, is
 * written to and read from a boost wide-text archive; that is how it travels between processes
 * through sendValue and loadFromText. m_lock guards the table, while the content-type and
 * uploaded-tracks sources sit behind a separate mutex.
 */
#include "services/MarketplaceSettings.h"

#include <boost/serialization/map.hpp>
#include <boost/serialization/split_free.hpp>
#include <boost/serialization/tracking.hpp>
#include <boost/serialization/version.hpp>

#include <QFile>
#include <QResource>

#include <algorithm>
#include <mutex>

#include "app/App.h"
#include "app/Ipc/WideTextArchive.h"
#include "desktop/Internationalization.h"
#include "media/scan/UrlDecode.h"
#include "native/Util/Deployment.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Globalization.h"
#include "native/Util/Logging.h"
#include "native/Util/Strings.h"
#include "services/CustomerInfo.h"
#include "services/MarketplaceDataResource.h"

namespace Kelvra {

using Foundation::StringImpl;
using Marketplace::MarketplaceInfo;
using Marketplace::TextMap;
using Guard = Foundation::details::ScopedLock;

// The archive of the mirror. Keys and texts travel unit by unit as wide strings.
struct MarketplaceSettingsArchive {
    // These are references to the object's own members, so loading writes straight into them;
    // loadFromText and saveToText build the record under m_lock.
    Marketplace::MarketplaceMap& marketplaces;
    bool& syncedWithRemote;
};

namespace {

struct InfoArchive {
    MarketplaceInfo& info;
};

// Keys and texts are converted to std::wstring maps, which the wide archive serializes as ordinary
// std::map.
void saveTexts(boost::archive::text_woarchive& archive, const TextMap& map)
{
    std::map<std::wstring, std::wstring> wide;
    for (const auto& item : map)
        wide.emplace(WideText::fromUnits(item.first), WideText::fromUnits(item.second));
    archive << wide;
}

void loadTexts(boost::archive::text_wiarchive& archive, TextMap& map)
{
    std::map<std::wstring, std::wstring> wide;
    archive >> wide;
    // The map is cleared before filling, so a loaded map holds exactly what the archive held.
    map.clear();
    for (const auto& item : wide)
        map.emplace(WideText::toUnits(item.first), WideText::toUnits(item.second));
}

void saveInfo(boost::archive::text_woarchive& archive, const MarketplaceInfo& info)
{
    saveTexts(archive, info.settings);
    saveTexts(archive, info.urls);
    std::map<std::wstring, bool> features;
    for (const auto& item : info.features)
        features.emplace(WideText::fromUnits(item.first), item.second);
    archive << features;
    std::map<std::wstring, std::map<std::wstring, std::wstring>> strings;
    for (const auto& locale : info.strings) {
        auto& ids = strings[WideText::fromUnits(locale.first)];
        for (const auto& id : locale.second)
            ids.emplace(WideText::fromUnits(id.first), WideText::fromUnits(id.second));
    }
    archive << strings;
    saveTexts(archive, info.countryList);
}

// This must read the fields in the order saveInfo writes them: settings, urls, features, strings,
// then the country list.
void loadInfo(boost::archive::text_wiarchive& archive, MarketplaceInfo& info, unsigned int version)
{
    loadTexts(archive, info.settings);
    loadTexts(archive, info.urls);
    std::map<std::wstring, bool> features;
    archive >> features;
    info.features.clear();
    for (const auto& item : features)
        info.features.emplace(WideText::toUnits(item.first), item.second);
    std::map<std::wstring, std::map<std::wstring, std::wstring>> strings;
    archive >> strings;
    info.strings.clear();
    for (const auto& locale : strings) {
        auto& ids = info.strings[WideText::toUnits(locale.first)];
        for (const auto& id : locale.second)
            ids.emplace(WideText::toUnits(id.first), WideText::toUnits(id.second));
    }
    info.countryList.clear();
    // Archives written at class version 1 carry no country list, so the list stays empty for them.
    if (version >= 2)
        loadTexts(archive, info.countryList);
}

// The entry's own class version says whether its country list follows.
void save(boost::archive::text_woarchive& archive, const InfoArchive& record, unsigned int)
{
    saveInfo(archive, record.info);
}

void load(boost::archive::text_wiarchive& archive, InfoArchive& record, unsigned int version)
{
    loadInfo(archive, record.info, version);
}

template <class Archive> void serialize(Archive& archive, InfoArchive& record, const unsigned int version)
{
    boost::serialization::split_free(archive, record, version);
}

} // namespace
} // namespace Kelvra

// Both records are written at class version 2. They are never tracked by address, so each
// temporary record built in the loops is written out in full.
BOOST_CLASS_VERSION(Kelvra::InfoArchive, 2)
BOOST_CLASS_TRACKING(Kelvra::InfoArchive, boost::serialization::track_never)
BOOST_CLASS_VERSION(Kelvra::MarketplaceSettingsArchive, 2)
BOOST_CLASS_TRACKING(Kelvra::MarketplaceSettingsArchive, boost::serialization::track_never)

namespace Kelvra {
namespace {

// The map as boost writes a std::map: count, item version, then each key and value.
void saveEntries(boost::archive::text_woarchive& archive, Marketplace::MarketplaceMap& entries)
{
    // The item version is always written as 0.
    const boost::serialization::collection_size_type count(entries.size());
    const boost::serialization::item_version_type itemVersion(0);
    archive << count << itemVersion;
    for (auto& entry : entries) {
        const std::wstring key = WideText::fromUnits(entry.first);
        InfoArchive info{entry.second};
        archive << key << info;
    }
}

void loadEntries(boost::archive::text_wiarchive& archive, Marketplace::MarketplaceMap& entries)
{
    boost::serialization::collection_size_type count;
    boost::serialization::item_version_type itemVersion(0);
    archive >> count;
    // The item version is only read for archive library versions above 3, following the layout
    // boost uses for maps.
    if (archive.get_library_version() > boost::archive::library_version_type(3))
        archive >> itemVersion;
    entries.clear();
    for (std::size_t i = 0; i < count; ++i) {
        std::wstring key;
        MarketplaceInfo value;
        InfoArchive info{value};
        archive >> key >> info;
        // A key that repeats in the archive keeps its last value.
        entries[WideText::toUnits(key)] = value;
    }
}

} // namespace

void save(boost::archive::text_woarchive& archive, const MarketplaceSettingsArchive& record, unsigned int)
{
    saveEntries(archive, record.marketplaces);
    // The synced flag follows the map, and the version-2 branch of load reads it.
    archive << record.syncedWithRemote;
}

void load(boost::archive::text_wiarchive& archive, MarketplaceSettingsArchive& record, unsigned int version)
{
    loadEntries(archive, record.marketplaces);
    // A version-1 archive has no flag, so the held flag is left as it is.
    if (version >= 2) {
        bool synced = false;
        archive >> synced;
        // Once synced, the store stays synced.
        record.syncedWithRemote = record.syncedWithRemote || synced;
    }
}

template <class Archive>
void serialize(Archive& archive, MarketplaceSettingsArchive& record, const unsigned int version)
{
    boost::serialization::split_free(archive, record, version);
}

} // namespace Kelvra

namespace Kelvra {

const char* const MarketplaceSettings::updateTopic = "MarketplaceSettings.All";
const char* const MarketplaceSettings::logCategory = "Marketplace_MarketplaceSettings";
const char* const MarketplaceSettings::resourcePath = ":/marketplaceData/marketplaces.json";

namespace {

// This guards only the two source pointers; the table itself is guarded by m_lock.
std::mutex sourcesMutex;
std::shared_ptr<Marketplace::ContentTypeSource> contentTypeSource;
std::shared_ptr<Marketplace::UploadedTracksSource> uploadedTracksSource;

const std::map<int, StringImpl>& featureKeys()
{
    // Lookups go by these numbers. For example, shouldShowUploads asks for 26 and 0, which this
    // table maps to "uploadDeprecation" and "importEnabled".
    static const std::map<int, StringImpl> keys{{0, u"importEnabled"}, {1, u"downloadEnabled"},
        {2, u"showLyrics"}, {3, u"showBadging"}, {4, u"showArtistLinks"}, {5, u"showStore"}, {6, u"showUpsell"},
        {7, u"accountCreation"}, {8, u"showPopularity"}, {9, u"accountMigrationEnabled"}, {10, u"showStations"},
        {11, u"showOvaloUX"}, {12, u"showFaldricUX"}, {13, u"showLanguagePreferences"},
        {14, u"hasCloudLockerContent"}, {15, u"showRecents"}, {16, u"quenbySyncEnabled"},
        {17, u"fetchRemoteConfig"}, {18, u"getOvaloStationRecsEnabled"}, {19, u"getFaldricStationRecsEnabled"},
        {20, u"lookupArtistStationEnabled"},
        // The key the table carries, so that the trial-eligibility request follows the table.
        {21, u"getOvaloTrialEligibility"}, {22, u"CSVDumpEnabled"}, {23, u"domainCAEnabled"},
        {24, u"domainINEnabled"}, {25, u"domainAUEnabled"}, {26, u"uploadDeprecation"},
        {27, u"uploadDeprecationPremium"}, {28, u"winStoreMinimizeToTrayEnabled"}, {29, u"enableELFSettings"},
        {30, u"enableSearchTopHit"}, {31, u"getOvaloPlaylistRecsEnabled"}, {32, u"getFaldricPlaylistRecsEnabled"},
        {33, u"getOvaloSimilarAlbumRecsEnabled"}, {34, u"getFaldricSimilarAlbumRecsEnabled"},
        {35, u"showOvaloRecsTabEnabled"}, {36, u"showFaldricRecsTabEnabled"}};
    return keys;
}

const std::map<int, StringImpl>& urlKeys()
{
    // There is no 15, so getUrlKey(15) gives the empty key and getUrl(15) gives an empty string.
    static const std::map<int, StringImpl> keys{{0, u"veskUrl"}, {1, u"duloUrl"}, {2, u"draveloUrl"},
        {3, u"tavrenV2Url"}, {4, u"tavrenUrl"}, {5, u"kvtpUrl"}, {6, u"pembrowUrl"}, {7, u"quenbyUrl"},
        {8, u"zavrellUrl"}, {9, u"loskUrl"}, {10, u"loskLegacyUrl"}, {11, u"loskStationsUrl"},
        {12, u"customerServiceLink"}, {13, u"playlistUrl"}, {14, u"suggestUrl"}, {16, u"feldoUrl"},
        {17, u"rhuzoUrl"}};
    return keys;
}

const std::map<int, StringImpl>& settingKeys()
{
    static const std::map<int, StringImpl> keys{{0, u"quenbySyncInterval"}, {1, u"authCookieName"}};
    return keys;
}

// A number missing from the table gives the empty key.
StringImpl keyOf(const std::map<int, StringImpl>& table, int number)
{
    const auto found = table.find(number);
    return found == table.end() ? StringImpl() : found->second;
}

// The empty key, which numbers outside the tables give, finds nothing.
StringImpl valueOf(const TextMap& map, const StringImpl& key)
{
    if (key.empty())
        return {};
    const auto found = map.find(key);
    return found == map.end() ? StringImpl() : found->second;
}

// The three keys of the lookup chain, read before this object's lock is taken.
std::vector<std::string> lookupChain()
{
    // The first link that yields a value wins, so a territory entry overrides the marketplace
    // entry, and both override "default".
    return {MarketplaceSettings::getTerritoryKey(), CustomerInfo::getMarketplaceId(), "default"};
}

StringImpl currentLocaleName()
{
    return Globalization::localeNameForMarketplace(Internationalization::instance().getCurrentLocale());
}

int currentContentType()
{
    std::shared_ptr<Marketplace::ContentTypeSource> source;
    {
        std::lock_guard<std::mutex> guard(sourcesMutex);
        source = contentTypeSource;
    }
    // Without a source the type is 2, which matches neither branch of recommendationTest, so every
    // recommendation check is false.
    return source ? source->getCurrentContentType() : 2;
}

// For example, recommendationTest(31, 32) is true when key 31 is enabled and the type is 0, or
// when key 32 is enabled and the type is 1.
bool recommendationTest(int membershipFlag, int subscriptionFlag)
{
    const int type = currentContentType();
    if (MarketplaceSettings::isFeatureEnabled(membershipFlag) && type == 0)
        return true;
    return MarketplaceSettings::isFeatureEnabled(subscriptionFlag) && type == 1;
}

} // namespace

std::shared_ptr<MarketplaceSettings> MarketplaceSettings::instance()
{
    // The instance is created on the first call; initialization of a function-local static is
    // thread-safe in C++11.
    static std::shared_ptr<MarketplaceSettings> settings(new MarketplaceSettings);
    return settings;
}

MarketplaceSettings::MarketplaceSettings()
    : CrossProcessObject("MarketplaceSettings", Event::Dispatcher::threadForProcess(Event::DEFAULT_THREAD),
          !App::isBrowserProcess())
{
    // Only the browser process reads the resource and publishes the table.
    if (App::isBrowserProcess()) {
        loadBuiltInData();
        sendValue();
    }
    // Every process subscribes, whether or not it loaded data.
    subscribe();
}

MarketplaceSettings::~MarketplaceSettings()
{
    releaseSubscriptions();
}

void MarketplaceSettings::loadBuiltInData()
{
    // The resource block must be registered before the QFile below can find the path.
    QResource::registerResource(Marketplace::builtInDataResource());
    std::string text;
    QFile file(resourcePath);
    if (file.exists()) {
        if (file.open(QIODevice::ReadOnly)) {
            text = file.read(file.size()).toStdString();
            file.close();
        } else {
            KELVRA_LOG(Logging::DEBUG, logCategory, "") << "Error opening file: " << file.errorString();
        }
    }
    // When the file is missing or cannot be opened, the text stays empty and parses to no entries,
    // so the held table is replaced by an empty one.
    Marketplace::MarketplaceMap entries;
    if (!Marketplace::parseMarketplaceData(text, entries)) {
        KELVRA_LOG(Logging::ERROR, logCategory, "MarketplaceSettingsParseError");
        // On a parse failure the held table is kept.
        return;
    }
    // Parsing happens outside the lock; the lock is taken only for the swap-in.
    Guard guard(m_lock);
    m_marketplaces = std::move(entries);
}

StringImpl MarketplaceSettings::getFeatureKey(int feature)
{
    return keyOf(featureKeys(), feature);
}

StringImpl MarketplaceSettings::getUrlKey(int url)
{
    return keyOf(urlKeys(), url);
}

StringImpl MarketplaceSettings::getSettingKey(int setting)
{
    return keyOf(settingKeys(), setting);
}

// The caller must hold m_lock. The UTF-8 key is widened to match the table's keys.
const MarketplaceInfo* MarketplaceSettings::find(const std::string& entryKey) const
{
    if (entryKey.empty())
        return nullptr;
    const auto found = m_marketplaces.find(Foundation::toWide(entryKey));
    return found == m_marketplaces.end() ? nullptr : &found->second;
}

// False means "not found here", and the chain moves on. A found false value stops the chain; for
// example, territory false with default true gives false.
bool MarketplaceSettings::lookupFeature(int feature, const std::string& entryKey, bool& value)
{
    Guard guard(m_lock);
    const MarketplaceInfo* entry = find(entryKey);
    if (!entry)
        return false;
    const StringImpl key = getFeatureKey(feature);
    const auto found = entry->features.find(key);
    if (key.empty() || found == entry->features.end())
        return false;
    value = found->second;
    return true;
}

StringImpl MarketplaceSettings::lookupSetting(int setting, const std::string& entryKey)
{
    Guard guard(m_lock);
    const MarketplaceInfo* entry = find(entryKey);
    return entry ? valueOf(entry->settings, getSettingKey(setting)) : StringImpl();
}

StringImpl MarketplaceSettings::lookupUrl(int url, const std::string& entryKey)
{
    Guard guard(m_lock);
    const MarketplaceInfo* entry = find(entryKey);
    return entry ? valueOf(entry->urls, getUrlKey(url)) : StringImpl();
}

StringImpl MarketplaceSettings::lookupString(const StringImpl& locale, const StringImpl& id, const std::string& entryKey)
{
    Guard guard(m_lock);
    const MarketplaceInfo* entry = find(entryKey);
    if (!entry)
        return {};
    const auto texts = entry->strings.find(locale);
    return texts == entry->strings.end() ? StringImpl() : valueOf(texts->second, id);
}

// lookupChain is evaluated once, before the loop, and each lookup takes the lock on its own.
bool MarketplaceSettings::isFeatureEnabled(int feature)
{
    const auto settings = instance();
    for (const std::string& key : lookupChain()) {
        bool value = false;
        if (settings->lookupFeature(feature, key, value))
            return value;
    }
    return false;
}

// An empty URL counts as absent, so an empty value in the territory entry falls through to the
// next link.
StringImpl MarketplaceSettings::getUrl(int url)
{
    const auto settings = instance();
    for (const std::string& key : lookupChain()) {
        const StringImpl value = settings->lookupUrl(url, key);
        if (!value.empty())
            return value;
    }
    return {};
}

StringImpl MarketplaceSettings::getSetting(int setting)
{
    const auto settings = instance();
    for (const std::string& key : lookupChain()) {
        const StringImpl value = settings->lookupSetting(setting, key);
        if (!value.empty())
            return value;
    }
    return {};
}

// The customer's music territory is preferred; the locale's territory is used only when it is
// empty.
std::string MarketplaceSettings::getTerritoryKey()
{
    const std::string territory = CustomerInfo::getMusicTerritory();
    if (!territory.empty())
        return territory;
    return Foundation::toUtf8(Internationalization::instance().getCurrentTerritory());
}

// Entries are layered default, then marketplace, then territory, with later layers winning key by
// key. For example, default hostname A and marketplace hostname B give B. Strings come only from
// "default", since mergeFrom leaves them alone.
MarketplaceInfo MarketplaceSettings::getTerritoryObject(const std::string& marketplaceId, const std::string& territoryKey)
{
    const auto settings = instance();
    Guard guard(settings->m_lock);
    MarketplaceInfo result;
    if (const MarketplaceInfo* fallback = settings->find("default"))
        result = *fallback;
    else
        KELVRA_LOG(Logging::WARNING, logCategory, "noDefaultObjectFound");
    if (const MarketplaceInfo* marketplace = settings->find(marketplaceId))
        result.mergeFrom(*marketplace);
    else
        KELVRA_LOG(Logging::WARNING, logCategory, "noMarketplaceObjectFound")
            .field("marketplaceId", QString::fromStdString(marketplaceId));
    if (const MarketplaceInfo* territory = settings->find(territoryKey))
        result.mergeFrom(*territory);
    return result;
}

MarketplaceInfo MarketplaceSettings::getTerritoryObject()
{
    const auto settings = instance();
    Guard guard(settings->m_lock);
    const std::string marketplaceId = CustomerInfo::getMarketplaceId();
    const std::string territoryKey = getTerritoryKey();
    MarketplaceInfo result = getTerritoryObject(marketplaceId, territoryKey);
    KELVRA_LOG(Logging::DEBUG, logCategory, "")
        << "Resultant Object for (" + territoryKey + "/" + marketplaceId + ") " + result.writeJson();
    return result;
}

// The "hostname" setting of the merged entry is used, or the default store host when it is absent
// or empty.
StringImpl MarketplaceSettings::getCurrentDomain()
{
    const MarketplaceInfo entry = getTerritoryObject();
    const StringImpl host = valueOf(entry.settings, u"hostname");
    if (!host.empty())
        return host;
    KELVRA_LOG(Logging::ERROR, logCategory, "UnknownHostnameInTerritoryConfig") << "Defaulting to US Domain";
    return Deployment::defaultStoreHost();
}

TextMap MarketplaceSettings::getStringSet()
{
    const auto settings = instance();
    Guard guard(settings->m_lock);
    const StringImpl locale = currentLocaleName();
    const std::string marketplaceId = CustomerInfo::getMarketplaceId();
    const std::string territoryKey = getTerritoryKey();
    TextMap result;
    // Only the current locale's texts are layered, default then marketplace then territory, and a
    // later id overrides an earlier one.
    const auto mergeLocale = [&result, &locale](const MarketplaceInfo& entry) {
        const auto texts = entry.strings.find(locale);
        if (texts == entry.strings.end())
            return;
        for (const auto& text : texts->second)
            result[text.first] = text.second;
    };
    if (const MarketplaceInfo* fallback = settings->find("default"))
        mergeLocale(*fallback);
    else
        KELVRA_LOG(Logging::WARNING, logCategory, "noDefaultObjectFound");
    if (const MarketplaceInfo* marketplace = settings->find(marketplaceId))
        mergeLocale(*marketplace);
    else
        KELVRA_LOG(Logging::WARNING, logCategory, "noMarketplaceObjectFound")
            .field("marketplaceId", QString::fromStdString(marketplaceId));
    if (const MarketplaceInfo* territory = settings->find(territoryKey))
        mergeLocale(*territory);
    return result;
}

StringImpl MarketplaceSettings::getLocalizedString(const std::string& id, const TextMap& parameters)
{
    std::vector<std::string> expanding;
    // Each top-level call starts with an empty expansion stack.
    return instance()->localizedString(id, parameters, expanding);
}

// An id already being expanded expands to nothing: a text naming itself, directly or through others,
// would otherwise recurse without end, and the remote configuration may deliver one.
StringImpl MarketplaceSettings::localizedString(
    const std::string& id, const TextMap& parameters, std::vector<std::string>& expanding)
{
    if (std::find(expanding.begin(), expanding.end(), id) != expanding.end())
        return {};
    const StringImpl locale = currentLocaleName();
    const StringImpl wideId = Foundation::toWide(id);
    StringImpl encoded;
    // The first non-empty text along the chain is taken; the texts are stored percent-encoded,
    // hence the decode below.
    for (const std::string& key : lookupChain()) {
        encoded = lookupString(locale, wideId, key);
        if (!encoded.empty())
            break;
    }
    StringImpl text;
    urlDecode(encoded, text);

    expanding.push_back(id);
    StringImpl result;
    std::size_t at = 0;
    // Each "{{name}}" is replaced by the parameter of that name or by that id's own localized
    // string. For example, "Hi {{user}}" with user "Ann" gives "Hi Ann". Nested lookups get no
    // parameters.
    while (at < text.size()) {
        const std::size_t open = text.find(u"{{", at);
        if (open == StringImpl::npos)
            break;
        const std::size_t close = text.find(u"}}", open + 2);
        // An unclosed "{{" stops the scan, and the rest is copied verbatim below.
        if (close == StringImpl::npos)
            break;
        result.append(text, at, open - at);
        const StringImpl name = text.substr(open + 2, close - open - 2);
        const auto parameter = parameters.find(name);
        if (parameter != parameters.end())
            result += parameter->second;
        else
            result += localizedString(Foundation::toUtf8(name), {}, expanding);
        at = close + 2;
    }
    if (at < text.size())
        result.append(text, at, StringImpl::npos);
    // Popping lets sibling placeholders reuse an id, so "{{a}} {{a}}" expands both.
    expanding.pop_back();
    return result;
}

bool MarketplaceSettings::isCoreTerritory()
{
    // A customer without a valid territory is treated as core.
    if (!CustomerInfo::hasValidUruduTerritory())
        return true;
    const std::string territory = CustomerInfo::getMusicTerritory();
    for (const char* core : {"US", "GB", "FR", "IT", "ES", "DE", "JP"})
        if (territory == core)
            return true;
    return false;
}

bool MarketplaceSettings::shouldShowUploads()
{
    Logging::ScopedMicroTimer timer("hasRecentUploadsFilter", KELVRA_FUNCTION.toStdString(), logCategory, __LINE__);
    // When importEnabled is off, the result is false. When it is on but uploadDeprecation is off,
    // the result is true. Premium accounts get true. Everyone else depends on the uploaded-tracks
    // source, and without a source the result is false.
    const bool deprecation = isFeatureEnabled(26);
    const bool import = isFeatureEnabled(0);
    if (!import)
        return false;
    if (!deprecation)
        return true;
    if (CustomerInfo::getPremiumAccount())
        return true;
    std::shared_ptr<Marketplace::UploadedTracksSource> source;
    {
        std::lock_guard<std::mutex> guard(sourcesMutex);
        source = uploadedTracksSource;
    }
    return source && source->hasUploadedTracks();
}

bool MarketplaceSettings::arePlaylistRecsEnabled()
{
    return recommendationTest(31, 32);
}

bool MarketplaceSettings::areSimilarAlbumRecsEnabled()
{
    return recommendationTest(33, 34);
}

bool MarketplaceSettings::areStationRecsEnabled()
{
    return recommendationTest(18, 19);
}

bool MarketplaceSettings::isRecsTabEnabled()
{
    return recommendationTest(35, 36);
}

bool MarketplaceSettings::hasMarketplace(const std::string& key)
{
    const auto settings = instance();
    Guard guard(settings->m_lock);
    return settings->find(key) != nullptr;
}

std::shared_ptr<std::vector<Marketplace::MarketplaceCountries>> MarketplaceSettings::getMarketplaceCountries()
{
    const auto settings = instance();
    auto list = std::make_shared<std::vector<Marketplace::MarketplaceCountries>>();
    Guard guard(settings->m_lock);
    for (const auto& entry : settings->m_marketplaces) {
        // Entries without a country list are left out, and the id comes from each entry's
        // "marketplaceId" setting, empty when missing.
        if (!entry.second.countryList.empty())
            list->push_back({valueOf(entry.second.settings, u"marketplaceId"), entry.second.countryList});
    }
    return list;
}

void MarketplaceSettings::setContentTypeSource(std::shared_ptr<Marketplace::ContentTypeSource> source)
{
    std::lock_guard<std::mutex> guard(sourcesMutex);
    // Replacing or clearing the source takes effect on the next check, because readers copy the
    // pointer under the mutex.
    contentTypeSource = std::move(source);
}

void MarketplaceSettings::setUploadedTracksSource(std::shared_ptr<Marketplace::UploadedTracksSource> source)
{
    std::lock_guard<std::mutex> guard(sourcesMutex);
    uploadedTracksSource = std::move(source);
}

void MarketplaceSettings::mergeFromRemoteConfig(const Marketplace::MarketplaceMap& entries, bool synced)
{
    Guard guard(m_lock);
    for (const auto& entry : entries) {
        KELVRA_LOG(Logging::INFO, logCategory, "")
            << "Merging config for marketplace (" + Foundation::toUtf8(entry.first) + ") Object: " +
                entry.second.writeJson();
        const auto held = m_marketplaces.find(entry.first);
        // A key the table lacks is inserted whole, strings included; a held one is merged key by
        // key and locale by locale.
        if (held == m_marketplaces.end()) {
            m_marketplaces.emplace(entry.first, entry.second);
            continue;
        }
        held->second.mergeFrom(entry.second);
        Marketplace::mergeLocaleStrings(held->second.strings, entry.second.strings);
    }
    // The flag only moves from false to true.
    m_syncedWithRemote = m_syncedWithRemote || synced;
    // The merged table is pushed to the other processes while the lock is still held.
    sendValue();
}

bool MarketplaceSettings::isSyncedWithRemote() const
{
    Guard guard(m_lock);
    return m_syncedWithRemote;
}

bool MarketplaceSettings::hasConfiguration()
{
    const auto settings = instance();
    Guard guard(settings->m_lock);
    return !settings->m_marketplaces.empty();
}

void MarketplaceSettings::loadFromText(const Foundation::StringImpl& text)
{
    Guard guard(m_lock);
    MarketplaceSettingsArchive record{m_marketplaces, m_syncedWithRemote};
    // Loading clears and refills the table, and it can set the synced flag but never clear it.
    WideText::read(text, record);
}

Foundation::StringImpl MarketplaceSettings::saveToText()
{
    Guard guard(m_lock);
    const MarketplaceSettingsArchive record{m_marketplaces, m_syncedWithRemote};
    return WideText::write(record);
}

void MarketplaceSettings::onUpdate()
{
    // Subscribers get only the topic with an empty payload and must query again for values.
    Event::publish(updateTopic, {});
}

} // namespace Kelvra
