// The signed-in customer's account state, once per process and read by most subsystems. Setters only
// queue change topics; commitChanges sends the record to the other process, stores it (browser process)
// and then publishes each queued topic once, in ascending order, after the record's lock is released.
//
//     CustomerInfo::setCustomerId(id);
//     CustomerInfo::setAuthenticationState(CustomerInfo::SignedIn);
//     CustomerInfo::commitChanges();
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include <boost/thread/recursive_mutex.hpp>

#include "app/Ipc/CrossProcessObject.h"
#include "native/Util/Lock.h"
#include "storage/StorageObject.h"

namespace Kelvra {

struct CustomerInfoArchive;

class CustomerInfo : public CrossProcessObject, public StorageObject {
public:
    enum AuthenticationState {
        None = 1,
        SignedIn = 2,
        DeviceRegistered = 3,
        AuthFlowFailed = 4,
        AuthFinished = 5,
        SignedOut = 6,
        Pending = 7,
    };

    using TextSet = std::set<std::string>;
    using Lock = Foundation::details::BaseLock<boost::recursive_mutex>;

    static constexpr const char* notSignedIn = "notSignedIn";
    static constexpr const char* customerIdTopic = "CustomerInfo.CustomerId";
    static constexpr const char* marketPlaceIdTopic = "CustomerInfo.MarketPlaceId";
    static constexpr const char* authenticationUrlTopic = "CustomerInfo.AuthenticationUrl";

    // Created on the first call, in the browser process with the load of the stored record; never
    // destroyed, since storage answers and messages may arrive while the process exits.
    static CustomerInfo& instance();

    // Guards every member; storage objects read the customer under it.
    Lock& lock() const { return m_lock; }

    static std::string authenticationStateName(int state);
    static std::string authenticationStateEventName(int state);
    static std::string exceptionEventName(const std::string& name);

    static std::string getCustomerId();
    static std::string getMarketplaceId();
    static std::string getMusicTerritory();
    static std::string getStorageRealm();
    static std::string getDeviceTokenId();
    static std::string getAccountStatus();
    static std::string getCountryOfResidence();
    static std::string getName();
    static std::string getSubscriptionPlanName();
    static std::string getDeviceAuthStatus();
    static std::string getOvaloSubscriptionPricing();
    static std::string getNonOvaloSubscriptionPricing();
    static std::string getFamilySubscriptionPricing();
    static std::string getCurrencyType();
    static bool getIsInternal();
    static bool getMigrationCandidate();
    static bool getAccountVerified();
    static bool getPremiumAccount();
    static bool getOvaloAccount();
    static bool getSubscriptionAccount();
    static bool getOvaloTrialEligibility();
    static bool getShowOvaloUX();
    static bool getSubscriptionPlaybackAccess();
    static bool getFamilySubscriptionAvailable();
    static bool getSubscriptionTrialEligibility();
    static bool getFamilySubscriptionTrialEligibility();
    static bool getShowSubscriptionUX();
    static std::int32_t getMaxTrackCount();
    static std::int32_t getTotalTrackCount();
    static TextSet getPreferredContentLanguages();
    static bool getPreferredLanguagesPreviouslySet();
    static bool getEnableExplicitLanguageFilter();
    static int getAuthenticationState();
    static std::string getAuthenticationStateName();
    static std::string getAuthenticationUrl();

    // Each queues the property's topic when the value changes; nothing is published before a commit.
    static void setCustomerId(const std::string& id);
    static void setMarketplaceId(const std::string& id);
    static void setMusicTerritory(const std::string& territory);
    static void setStorageRealm(const std::string& realm);
    static void setDeviceTokenId(const std::string& id);
    static void setAccountStatus(const std::string& status);
    static void setCountryOfResidence(const std::string& country);
    static void setName(const std::string& name);
    static void setSubscriptionPlanName(const std::string& name);
    static void setDeviceAuthStatus(const std::string& status);
    static void setOvaloSubscriptionPricing(const std::string& pricing);
    static void setNonOvaloSubscriptionPricing(const std::string& pricing);
    static void setFamilySubscriptionPricing(const std::string& pricing);
    static void setCurrencyType(const std::string& currency);
    static void setIsInternal(bool value);
    static void setMigrationCandidate(bool value);
    static void setAccountVerified(bool value);
    static void setPremiumAccount(bool value);
    static void setOvaloAccount(bool value);
    static void setSubscriptionAccount(bool value);
    static void setOvaloTrialEligibility(bool value);
    static void setShowOvaloUX(bool value);
    static void setSubscriptionPlaybackAccess(bool value);
    static void setFamilySubscriptionAvailable(bool value);
    static void setSubscriptionTrialEligibility(bool value);
    static void setFamilySubscriptionTrialEligibility(bool value);
    static void setShowSubscriptionUX(bool value);
    static void setMaxTrackCount(std::int32_t count);
    static void setTotalTrackCount(std::int32_t count);
    static void setPreferredContentLanguages(const TextSet& languages);
    static void setPreferredLanguagesPreviouslySet(bool value);
    static void setEnableExplicitLanguageFilter(bool value);
    // A change queues the topic of the new state, so A -> B -> A before a commit publishes both.
    static void setAuthenticationState(int state);
    // A different URL also sets the marketplace id of its host (the default one for a host outside
    // the domain table).
    static void setAuthenticationUrl(const std::string& url);

    // The account's exception set: names the web application reacts to (a failed sign-in, a first
    // close with a tray icon, ...). Raising or clearing queues "CustomerInfo.Exception." + the name;
    // clearing them all queues nothing.
    static void raiseException(const std::string& name);
    static void clearException(const std::string& name);
    static void clearAllExceptions();
    static bool hasException(const std::string& name);
    static TextSet getExceptions();

    // In the browser process the first call reads the installation's id from the device id store and
    // commits it; a render process returns the browser's value.
    static std::string getDeviceId();
    static std::string getDeviceType();

    // "notSignedIn" is the only invalid customer id; an empty one counts as valid.
    static bool hasValidCustomerId();
    static bool hasValidMarketplaceId();
    static bool hasValidUruduTerritory();
    static bool hasVerifiedAccount();
    // True while the marketplace's explicit-language feature is off; otherwise whether the filter is
    // off. The feature is read before this record's lock is taken.
    static bool isExplicitLanguageAllowed();
    static std::string getPreferredContentLanguagesText();

    // Resets the customer's own fields through the setters and commits; the marketplace, the account
    // status, the offers' texts, the device id and the authentication URL stay.
    static void signOut();

    static void commitChanges();
    static void sendQueuedEvents();

    // Storage hooks: the record as a versioned binary archive.
    void deserialize(const StorageItem& item) override;
    void serialize(StorageItem& item) override;
    void onLoaded() override;
    void onLoadFailed() override;

protected:
    void onUpdate() override;
    void readState(const Foundation::StringImpl& text) override;
    Foundation::StringImpl writeState() override;

private:
    friend struct CustomerInfoArchive;

    CustomerInfo();
    ~CustomerInfo() override;

    // The archive's fields in order; one pair serves the stored and the mirrored form.
    template <class Archive> void saveArchive(Archive& archive);
    template <class Archive> void loadArchive(Archive& archive, unsigned int version);

    template <class T> T read(T CustomerInfo::*field) const;
    template <class T> void assign(T CustomerInfo::*field, const T& value, const char* topic);
    void assignAuthenticationState(int state);
    void assignAuthenticationUrl(const std::string& url);
    void raise(const std::string& name);
    void clear(const std::string& name);
    void commit();
    // Stores the record (browser process) and hands over the queued topics, under the lock.
    TextSet takeQueuedEvents();
    static void publish(const TextSet& topics);

    mutable Lock m_lock;
    std::string m_customerId = notSignedIn;
    std::string m_marketplaceId;
    std::string m_musicTerritory;
    std::string m_storageRealm;
    std::string m_deviceTokenId;
    std::string m_accountStatus;
    std::string m_countryOfResidence;
    std::string m_name;
    std::string m_subscriptionPlanName;
    std::string m_deviceAuthStatus;
    std::string m_ovaloSubscriptionPricing;
    std::string m_nonOvaloSubscriptionPricing;
    std::string m_familySubscriptionPricing;
    std::string m_currencyType;
    bool m_isInternal = false;
    bool m_migrationCandidate = false;
    bool m_accountVerified = false;
    bool m_premiumAccount = false;
    bool m_ovaloAccount = false;
    bool m_subscriptionAccount = false;
    bool m_ovaloTrialEligibility = false;
    bool m_showOvaloUX = false;
    bool m_subscriptionPlaybackAccess = false;
    bool m_familySubscriptionAvailable = false;
    bool m_subscriptionTrialEligibility = false;
    bool m_familySubscriptionTrialEligibility = false;
    bool m_showSubscriptionUX = false;
    std::int32_t m_maxTrackCount = 0;
    std::int32_t m_totalTrackCount = 0;
    TextSet m_preferredContentLanguages;
    bool m_preferredLanguagesPreviouslySet = false;
    bool m_enableExplicitLanguageFilter = false;
    int m_authenticationState = Pending;
    std::string m_deviceId;
    std::string m_authenticationUrl;
    TextSet m_exceptions;
    // Each topic once per commit, published in ascending order.
    TextSet m_pendingEvents;
};

} // namespace Kelvra
