/*
 * Maps the country-store locales to their hosts, marketplace identifiers, names and territories.
 * One set of lookup maps is built once from localeTable and the Deployment store list, and is only
 * read after that. Every public lookup goes through tables() and falls back to a fixed value when
 * the key is absent: empty text, en_US, UNKNOWN_LOCALE or the US marketplace identifier. GetDomain
 * picks a host by stage and locale, while the marketplace, territory and pre-production lookups go
 * by host.
 */
#include "native/Util/Globalization.h"

#include "native/Util/Deployment.h"
#include "native/Util/Logging.h"
#include "native/Util/Strings.h"
#include "platform/cef/CefParser.h"

namespace Kelvra {
namespace Globalization {

using Foundation::StringImpl;

namespace {

// A row's position in localeTable equals its Locale value, so the rows must stay in enum order.
struct LocaleEntry {
    const char16_t* name;
    const char16_t* store;
    // The store whose pre-production host serves this locale.
    const char16_t* preProductionStore;
};

// Indexed by locale.
const LocaleEntry localeTable[] = {
    {u"UNKNOWN_LOCALE", u"", u""},
    {u"en_US", u"US", u"US"},
    {u"en_GB", u"UK", u"UK"},
    {u"fr_FR", u"FR", u"FR"},
    {u"de_DE", u"DE", u"DE"},
    {u"it_IT", u"IT", u"IT"},
    {u"es_ES", u"ES", u"ES"},
    {u"ja_JP", u"JP", u"JP"},
    {u"en_IN", u"IN", u"US"},
    {u"en_CA", u"CA", u"US"},
    {u"fr_CA", u"CA", u"US"},
    {u"en_AU", u"AU", u"US"},
    {u"en_NZ", u"AU", u"US"},
};

// Upper bound for the range checks and the table loop; a locale added to the enum and the table
// must move this as well.
constexpr int lastLocale = en_NZ;

struct Tables {
    std::map<int, StringImpl> productionHosts;
    std::map<int, StringImpl> preProductionHosts;
    std::map<StringImpl, StringImpl> preProductionByHost;
    std::map<StringImpl, StringImpl> marketplaceByHost;
    std::map<StringImpl, int> localeByMarketplace;
    std::map<StringImpl, int> localeByName;
    std::map<StringImpl, StringImpl> territoryByHost;
};

void addHost(Tables& t, const char16_t* host, const char16_t* marketplaceId)
{
    // A store without a host of this kind holds an empty literal, and testing the first unit keeps
    // empty keys out of the map. Because emplace is used, the first store's identifier stays when
    // two stores share a host.
    if (*host)
        t.marketplaceByHost.emplace(host, marketplaceId);
}

Tables buildTables()
{
    Tables t;
    for (int locale = en_US; locale <= lastLocale; ++locale) {
        const LocaleEntry& entry = localeTable[locale];
        t.productionHosts[locale] = Deployment::store(entry.store).productionHost;
        // For en_IN, en_CA, fr_CA, en_AU and en_NZ the pre-production store is US, so all of them
        // get the US pre-production host.
        t.preProductionHosts[locale] = Deployment::store(entry.preProductionStore).preProductionHost;
        t.localeByName[entry.name] = locale;
    }
    for (const Deployment::Store& store : Deployment::stores()) {
        const StringImpl code = store.code;
        addHost(t, store.productionHost, store.marketplaceId);
        addHost(t, store.preProductionHost, store.marketplaceId);
        addHost(t, store.secondPreProductionHost, store.marketplaceId);
        addHost(t, store.stagingHost, store.marketplaceId);
        addHost(t, store.testHost, store.marketplaceId);
        // operator[] lets a later store overwrite the territory of a shared production host,
        // unlike the marketplace map above.
        t.territoryByHost[store.productionHost] = store.territory;
        if (*store.preProductionHost)
            t.preProductionByHost[store.productionHost] = store.preProductionHost;
    }
    // Only en_US through ja_JP are entered here. An identifier carried only by a later locale's
    // store is therefore absent and falls to en_US in localeForMarketplaceId.
    for (int locale = en_US; locale <= ja_JP; ++locale)
        t.localeByMarketplace[Deployment::store(localeTable[locale].store).marketplaceId] = locale;
    return t;
}

const Tables& tables()
{
    static const Tables built = buildTables();
    return built;
}

const StringImpl& usMarketplaceId()
{
    static const StringImpl id = Deployment::store(u"US").marketplaceId;
    return id;
}

template <typename Map, typename Key, typename Value>
Value lookUp(const Map& map, const Key& key, const Value& fallback)
{
    const auto found = map.find(key);
    return found == map.end() ? fallback : found->second;
}

// The tables are built before main, so lookups on any thread only read them.
const bool tablesBuiltAtStart = (tables(), true);

} // namespace

StringImpl GetDomain(int stage, int locale)
{
    if (locale < en_US || locale > lastLocale) {
        KELVRA_LOG(Logging::ERROR, "Globalization", "noDomainFoundForUnknownLocale");
        return {};
    }
    if (stage == PRODUCTION)
        return tables().productionHosts.at(locale);
    if (stage == PRE_PRODUCTION)
        return tables().preProductionHosts.at(locale);
    KELVRA_LOG(Logging::ERROR, "Globalization", "noDomainFoundForUnknownStage");
    return {};
}

StringImpl localeNameForMarketplace(int locale)
{
    // Locale 0 passes the check, so UNKNOWN_LOCALE and any out-of-range value both give
    // "UNKNOWN_LOCALE".
    return locale >= 0 && locale <= lastLocale ? StringImpl(localeTable[locale].name) : StringImpl(u"UNKNOWN_LOCALE");
}

std::string languageForMarketplace(int locale)
{
    const std::string name = Foundation::toUtf8(localeNameForMarketplace(locale));
    return name.substr(0, name.find('_'));
}

StringImpl preProductionHost(const StringImpl& host)
{
    return lookUp(tables().preProductionByHost, host, StringImpl());
}

int localeForMarketplaceId(const StringImpl& marketplaceId)
{
    return lookUp(tables().localeByMarketplace, marketplaceId, static_cast<int>(en_US));
}

StringImpl marketplaceIdForHost(const StringImpl& host)
{
    return lookUp(tables().marketplaceByHost, host, usMarketplaceId());
}

StringImpl marketplaceIdForUrl(const StringImpl& url)
{
    if (url.empty())
        return usMarketplaceId();
    CefURLParts parts;
    CefParseURL(CefString(url), parts);
    return marketplaceIdForHost(parts.host.ToString16());
}

int localeForName(const StringImpl& name)
{
    return lookUp(tables().localeByName, name, static_cast<int>(UNKNOWN_LOCALE));
}

StringImpl territoryForHost(const StringImpl& host, int locale)
{
    const StringImpl territory = lookUp(tables().territoryByHost, host, StringImpl());
    // The AU production host reports "NZ" for en_NZ; every other case gets the table's territory,
    // or empty for an unknown host.
    if (locale == en_NZ && host == Deployment::store(u"AU").productionHost)
        return u"NZ";
    return territory;
}

const std::map<StringImpl, StringImpl>& knownHosts()
{
    return tables().marketplaceByHost;
}

} // namespace Globalization
} // namespace Kelvra
