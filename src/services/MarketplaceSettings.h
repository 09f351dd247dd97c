// The per-marketplace configuration of the process: feature flags, service URLs, settings and UI
// texts, looked up by number through the customer's music territory, the customer's marketplace and
// the fallback "default" entry. The browser process fills it from the built-in table and merges the
// remote configuration over it; a render process receives the whole store as a mirror. Every change
// is announced as "MarketplaceSettings.All".
//
//     if (MarketplaceSettings::isFeatureEnabled(2)) // showLyrics
//         url = MarketplaceSettings::getUrl(9);      // the browse service
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/thread/recursive_mutex.hpp>

#include "app/Ipc/CrossProcessObject.h"
#include "native/Util/Lock.h"
#include "services/MarketplaceInfo.h"

namespace Kelvra {

namespace Marketplace {

struct MarketplaceCountries {
    Foundation::StringImpl marketplaceId;
    TextMap countries;
};

// The customer's catalog content type: 0 membership catalog, 1 music subscription, 2 full catalog.
class ContentTypeSource {
public:
    virtual ~ContentTypeSource() = default;
    virtual int getCurrentContentType() = 0;
};

// Whether the library holds uploaded (or instantly imported) tracks.
class UploadedTracksSource {
public:
    virtual ~UploadedTracksSource() = default;
    virtual bool hasUploadedTracks() = 0;
};

} // namespace Marketplace

struct MarketplaceSettingsArchive;

class MarketplaceSettings : public CrossProcessObject {
public:
    using Lock = Foundation::details::BaseLock<boost::recursive_mutex>;
    using MarketplaceInfo = Marketplace::MarketplaceInfo;

    static const char* const updateTopic; // "MarketplaceSettings.All"
    static const char* const logCategory; // "Marketplace_MarketplaceSettings"
    static const char* const resourcePath; // ":/marketplaceData/marketplaces.json"

    // Created on the first call; the browser process's copy reads the built-in table then.
    static std::shared_ptr<MarketplaceSettings> instance();

    // Guards the store. Where the customer information's lock is held as well, this one is taken first.
    Lock& lock() const { return m_lock; }

    // Number to key; a number outside a table gives the empty key, which no entry holds.
    static Foundation::StringImpl getFeatureKey(int feature);
    static Foundation::StringImpl getUrlKey(int url);
    static Foundation::StringImpl getSettingKey(int setting);

    // The first entry of the chain (territory, marketplace, "default") holding the feature decides.
    static bool isFeatureEnabled(int feature);
    // The first non-empty value of the chain.
    static Foundation::StringImpl getUrl(int url);
    static Foundation::StringImpl getSetting(int setting);
    // The customer's music territory, else the territory of the current store domain and locale.
    static std::string getTerritoryKey();
    // The store host of the resultant entry, else the default store host.
    static Foundation::StringImpl getCurrentDomain();
    // "default", with the marketplace entry and then the territory entry merged over it.
    static MarketplaceInfo getTerritoryObject();
    static MarketplaceInfo getTerritoryObject(const std::string& marketplaceId, const std::string& territoryKey);
    // The current locale's texts of "default", the marketplace and the territory, still encoded.
    static Marketplace::TextMap getStringSet();
    // The text decoded, its "{{name}}" placeholders replaced by the parameter of that name or else by
    // the localized text of that id.
    static Foundation::StringImpl getLocalizedString(const std::string& id, const Marketplace::TextMap& parameters = {});

    static bool isCoreTerritory();
    static bool shouldShowUploads();
    static bool arePlaylistRecsEnabled();
    static bool areSimilarAlbumRecsEnabled();
    static bool areStationRecsEnabled();
    static bool isRecsTabEnabled();
    static bool hasMarketplace(const std::string& key);
    static std::shared_ptr<std::vector<Marketplace::MarketplaceCountries>> getMarketplaceCountries();

    // The sources of the content type and of the library's uploads; without one, the content type is
    // the full catalog and the library holds no uploads.
    static void setContentTypeSource(std::shared_ptr<Marketplace::ContentTypeSource> source);
    static void setUploadedTracksSource(std::shared_ptr<Marketplace::UploadedTracksSource> source);

    // Per-entry probes; each holds the lock for its own duration only.
    bool lookupFeature(int feature, const std::string& entryKey, bool& value);
    Foundation::StringImpl lookupSetting(int setting, const std::string& entryKey);
    Foundation::StringImpl lookupUrl(int url, const std::string& entryKey);
    Foundation::StringImpl lookupString(
        const Foundation::StringImpl& locale, const Foundation::StringImpl& id, const std::string& entryKey);

    // Merges received entries over the held ones (nothing is removed), sets the synced flag when
    // asked (it is never cleared), then sends the store to the other process and announces it.
    void mergeFromRemoteConfig(const Marketplace::MarketplaceMap& entries, bool synced);
    bool isSyncedWithRemote() const;
    // Whether the store holds any entry yet: in the browser process once the built-in table (or a
    // remote merge) filled it, in a render process once the first mirror value arrived.
    static bool hasConfiguration();

    // The mirror: the whole store as a wide text archive.
    void loadFromText(const Foundation::StringImpl& text);
    Foundation::StringImpl saveToText();

    ~MarketplaceSettings() override;

protected:
    void onUpdate() override;
    void readState(const Foundation::StringImpl& text) override { loadFromText(text); }
    Foundation::StringImpl writeState() override { return saveToText(); }

private:

    MarketplaceSettings();
    void loadBuiltInData();
    const MarketplaceInfo* find(const std::string& entryKey) const;
    Foundation::StringImpl localizedString(const std::string& id, const Marketplace::TextMap& parameters,
        std::vector<std::string>& expanding);

    mutable Lock m_lock;
    Marketplace::MarketplaceMap m_marketplaces;
    bool m_syncedWithRemote = false;
};

} // namespace Kelvra
