/*
 * CustomerInfo is one process-wide record of the signed-in customer, shared between the browser
 * process and the render processes. Static getters and setters reach it through instance() and
 * take m_lock. A setter compares the new value with the old one and queues the field's topic only
 * when the value changes. Nothing is sent or published until commitChanges: commit sends the state
 * to the other process, stores it in the browser process, and publishes the queued topics once the
 * lock is released. readState applies a state from the other process through the same setters. The
 * archive writes fields in a fixed order under a class version, and loading reads those fields
 * that version had.
 */
#include "services/CustomerInfo.h"

#include <boost/serialization/tracking.hpp>
#include <boost/serialization/version.hpp>

#include <algorithm>

#include "app/App.h"
#include "app/Ipc/WideTextArchive.h"
#include "native/Util/Deployment.h"
#include "native/Util/DeviceIdStorage.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Globalization.h"
#include "native/Util/Strings.h"
#include "services/MarketplaceSettings.h"
#include "storage/StorageItemArchive.h"

namespace Kelvra {

namespace {

using Guard = Foundation::details::ScopedLock;

// Each field's topic is queued when its value changes and published with empty arguments, so a
// subscriber reads the new value through the getter.
const char* const musicTerritoryTopic = "CustomerInfo.MusicTerritory";
const char* const storageRealmTopic = "CustomerInfo.StorageRealm";
const char* const deviceTokenIdTopic = "CustomerInfo.DeviceTokenId";
const char* const accountStatusTopic = "CustomerInfo.AccountStatus";
const char* const countryOfResidenceTopic = "CustomerInfo.CountryOfResidence";
const char* const nameTopic = "CustomerInfo.Name";
const char* const subscriptionPlanNameTopic = "CustomerInfo.SubscriptionPlanName";
const char* const deviceAuthStatusTopic = "CustomerInfo.DeviceAuthStatus";
const char* const ovaloSubscriptionPricingTopic = "CustomerInfo.OvaloSubscriptionPricing";
const char* const nonOvaloSubscriptionPricingTopic = "CustomerInfo.NonOvaloSubscriptionPricing";
const char* const familySubscriptionPricingTopic = "CustomerInfo.FamilySubscriptionPricing";
const char* const currencyTypeTopic = "CustomerInfo.CurrencyType";
const char* const isInternalTopic = "CustomerInfo.IsInternal";
const char* const migrationCandidateTopic = "CustomerInfo.MigrationCandidate";
const char* const accountVerifiedTopic = "CustomerInfo.AccountVerified";
const char* const premiumAccountTopic = "CustomerInfo.PremiumAccount";
const char* const ovaloAccountTopic = "CustomerInfo.OvaloAccount";
const char* const subscriptionAccountTopic = "CustomerInfo.SubscriptionAccount";
const char* const ovaloTrialEligibilityTopic = "CustomerInfo.OvaloTrialEligibility";
const char* const showOvaloUXTopic = "CustomerInfo.ShowOvaloUX";
const char* const subscriptionPlaybackAccessTopic = "CustomerInfo.SubscriptionPlaybackAccess";
const char* const familySubscriptionAvailableTopic = "CustomerInfo.FamilySubscriptionAvailable";
const char* const subscriptionTrialEligibilityTopic = "CustomerInfo.SubscriptionTrialEligibility";
const char* const familySubscriptionTrialEligibilityTopic = "CustomerInfo.FamilySubscriptionTrialEligibility";
const char* const showSubscriptionUXTopic = "CustomerInfo.ShowSubscriptionUX";
const char* const maxTrackCountTopic = "CustomerInfo.MaxTrackCount";
const char* const totalTrackCountTopic = "CustomerInfo.TotalTrackCount";
const char* const preferredContentLanguagesTopic = "CustomerInfo.PreferredContentLanguages";
const char* const preferredLanguagesPreviouslySetTopic = "CustomerInfo.PreferredLanguagesPreviouslySet";
const char* const enableExplicitLanguageFilterTopic = "CustomerInfo.EnableExplicitLanguageFilter";
const char* const deviceIdTopic = "CustomerInfo.DeviceId";

// Matches WrittenRecord's class version and the highest version loadArchive has fields for; adding
// a field means raising all three together.
constexpr unsigned int currentVersion = 12;

// Each reader returns the value it read, so loadArchive can pass it straight to a setter that
// compares before it assigns.
template <class Archive> std::string readText(Archive& archive)
{
    std::string text;
    WideText::archiveBytes(archive, text);
    return text;
}

template <class Archive> CustomerInfo::TextSet readTextSet(Archive& archive)
{
    CustomerInfo::TextSet texts;
    WideText::archiveByteSet(archive, texts);
    return texts;
}

template <class Archive> bool readFlag(Archive& archive)
{
    bool flag = false;
    // Reads a raw bool, as saveArchive writes the flags with operator<<.
    archive& flag;
    return flag;
}

template <class Archive> std::int32_t readCount(Archive& archive)
{
    std::int32_t count = 0;
    // A fixed 32-bit width, the same one saveArchive uses for the counts and the authentication
    // state.
    archive& count;
    return count;
}

} // namespace

// The archive's access to the record's fields.
struct CustomerInfoArchive {
    // Forwards to the record's archive members, so the wrappers below never touch its fields
    // directly.
    template <class Archive> static void save(CustomerInfo& info, Archive& archive) { info.saveArchive(archive); }
    template <class Archive> static void load(CustomerInfo& info, Archive& archive, unsigned int version)
    {
        info.loadArchive(archive, version);
    }
};

namespace {

// Wraps the record for writing; the archive stores its class version 12 along with the fields.
struct WrittenRecord {
    CustomerInfo& info;

    template <class Archive> void serialize(Archive& archive, const unsigned int)
    {
        CustomerInfoArchive::save(info, archive);
    }
};

// Read under the highest class version an archive can name, so that the fields of a later version
// are read as far as this one knows them.
struct ReadRecord {
    CustomerInfo& info;

    template <class Archive> void serialize(Archive& archive, const unsigned int version)
    {
        // A version 9 archive is read up to the preferred content languages, while one naming 14
        // is read as 12 and its later fields are left unread.
        CustomerInfoArchive::load(info, archive, std::min(version, currentVersion));
    }
};

} // namespace
} // namespace Kelvra

// Boost rejects a stored version above the reading type's own, so ReadRecord declares a high
// version and min caps it; no tracking, so each save writes the record's fields in full.
BOOST_CLASS_VERSION(Kelvra::WrittenRecord, 12)
BOOST_CLASS_VERSION(Kelvra::ReadRecord, 255)
BOOST_CLASS_TRACKING(Kelvra::WrittenRecord, boost::serialization::track_never)
BOOST_CLASS_TRACKING(Kelvra::ReadRecord, boost::serialization::track_never)

namespace Kelvra {

CustomerInfo& CustomerInfo::instance()
{
    static CustomerInfo* info = new CustomerInfo; // read by components until the process ends
    return *info;
}

// The browser process keeps the record; a render process holds back its own changes until the
// browser's value has arrived.
CustomerInfo::CustomerInfo()
    : CrossProcessObject("CustomerInfo", Event::Dispatcher::threadForProcess(Event::DEFAULT_THREAD), true)
    , StorageObject("obj", "CustomerInfo", "info")
{
    // Only the browser process reads the stored record; a render process gets its values through
    // readState.
    if (App::isBrowserProcess())
        load();
    subscribe();
}

CustomerInfo::~CustomerInfo()
{
    releaseSubscriptions();
}

// ---- names ----------------------------------------------------------------------------------------

std::string CustomerInfo::authenticationStateName(int state)
{
    switch (state) {
    case SignedIn:
        return "signedIn";
    case DeviceRegistered:
        return "deviceRegistered";
    case AuthFlowFailed:
        return "authFlowFailed";
    case AuthFinished:
        return "authFinished";
    case SignedOut:
        return "signedOut";
    case Pending:
        return "pending";
    // Any other number, including one read from an archive, is named none.
    default:
        return "none";
    }
}

std::string CustomerInfo::authenticationStateEventName(int state)
{
    // SignedOut gives CustomerInfo.AuthenticationState.signedOut.
    return "CustomerInfo.AuthenticationState." + authenticationStateName(state);
}

std::string CustomerInfo::exceptionEventName(const std::string& name)
{
    // The same topic is queued on both raise and clear, so a subscriber checks hasException to
    // learn which happened.
    return "CustomerInfo.Exception." + name;
}

// ---- members --------------------------------------------------------------------------------------

template <class T> T CustomerInfo::read(T CustomerInfo::*field) const
{
    // The copy is made under the lock, so a string or set can't change while it is being copied.
    Guard guard(m_lock);
    return this->*field;
}

template <class T> void CustomerInfo::assign(T CustomerInfo::*field, const T& value, const char* topic)
{
    Guard guard(m_lock);
    // An equal value queues nothing, so repeating a setter before a commit publishes nothing; the
    // topic set merges repeats of a changed field into one topic.
    if (this->*field == value)
        return;
    this->*field = value;
    m_pendingEvents.insert(topic);
}

void CustomerInfo::assignAuthenticationState(int state)
{
    Guard guard(m_lock);
    if (m_authenticationState == state)
        return;
    m_authenticationState = state;
    // Each state has its own topic: SignedIn followed by SignedOut before one commit queues both
    // topics.
    m_pendingEvents.insert(authenticationStateEventName(state));
}

void CustomerInfo::assignAuthenticationUrl(const std::string& url)
{
    Guard guard(m_lock);
    if (m_authenticationUrl == url)
        return;
    // The marketplace id follows from the url and is set first, queuing its own topic when it
    // changes; assign locks m_lock again while this call holds it.
    const std::string marketplaceId
        = Foundation::toUtf8(Globalization::marketplaceIdForUrl(Foundation::convertUtf8ToWide(url)));
    assign(&CustomerInfo::m_marketplaceId, marketplaceId, CustomerInfo::marketPlaceIdTopic);
    m_authenticationUrl = url;
    m_pendingEvents.insert(authenticationUrlTopic);
}

void CustomerInfo::raise(const std::string& name)
{
    Guard guard(m_lock);
    // An empty name, or one already raised, queues nothing.
    if (name.empty() || !m_exceptions.insert(name).second)
        return;
    m_pendingEvents.insert(exceptionEventName(name));
}

void CustomerInfo::clear(const std::string& name)
{
    Guard guard(m_lock);
    // An empty name, or one that isn't raised, queues nothing.
    if (name.empty() || m_exceptions.erase(name) == 0)
        return;
    m_pendingEvents.insert(exceptionEventName(name));
}

// Sending, storing and taking the topics happen under the lock, so what is sent and stored is the
// state of this commit; subscribers hear of it only after the lock is given up.
void CustomerInfo::commit()
{
    TextSet topics;
    {
        Guard guard(m_lock);
        // With nothing queued there is no send, so the other process and the store are left as
        // they are.
        if (m_pendingEvents.empty())
            return;
        // Sent before takeQueuedEvents empties the queue, so the state that is sent and the state
        // that is stored are the same one.
        sendValue();
        topics = takeQueuedEvents();
    }
    publish(topics);
}

CustomerInfo::TextSet CustomerInfo::takeQueuedEvents()
{
    Guard guard(m_lock);
    TextSet topics;
    if (m_pendingEvents.empty())
        return topics;
    // Only the browser process stores the record; a render process just hands the topics back.
    if (App::isBrowserProcess())
        store();
    // swap empties the queue while it hands the topics out, so each change is published once.
    topics.swap(m_pendingEvents);
    return topics;
}

void CustomerInfo::publish(const TextSet& topics)
{
    for (const std::string& topic : topics)
        Event::publish(topic, Event::Arguments());
}

// ---- getters --------------------------------------------------------------------------------------

std::string CustomerInfo::getCustomerId()
{
    // Each getter reads the one instance under its lock and returns a copy of the field.
    return instance().read(&CustomerInfo::m_customerId);
}

std::string CustomerInfo::getMarketplaceId()
{
    return instance().read(&CustomerInfo::m_marketplaceId);
}

std::string CustomerInfo::getMusicTerritory()
{
    return instance().read(&CustomerInfo::m_musicTerritory);
}

std::string CustomerInfo::getStorageRealm()
{
    return instance().read(&CustomerInfo::m_storageRealm);
}

std::string CustomerInfo::getDeviceTokenId()
{
    return instance().read(&CustomerInfo::m_deviceTokenId);
}

std::string CustomerInfo::getAccountStatus()
{
    return instance().read(&CustomerInfo::m_accountStatus);
}

std::string CustomerInfo::getCountryOfResidence()
{
    return instance().read(&CustomerInfo::m_countryOfResidence);
}

std::string CustomerInfo::getName()
{
    return instance().read(&CustomerInfo::m_name);
}

std::string CustomerInfo::getSubscriptionPlanName()
{
    return instance().read(&CustomerInfo::m_subscriptionPlanName);
}

std::string CustomerInfo::getDeviceAuthStatus()
{
    return instance().read(&CustomerInfo::m_deviceAuthStatus);
}

std::string CustomerInfo::getOvaloSubscriptionPricing()
{
    return instance().read(&CustomerInfo::m_ovaloSubscriptionPricing);
}

std::string CustomerInfo::getNonOvaloSubscriptionPricing()
{
    return instance().read(&CustomerInfo::m_nonOvaloSubscriptionPricing);
}

std::string CustomerInfo::getFamilySubscriptionPricing()
{
    return instance().read(&CustomerInfo::m_familySubscriptionPricing);
}

std::string CustomerInfo::getCurrencyType()
{
    return instance().read(&CustomerInfo::m_currencyType);
}

bool CustomerInfo::getIsInternal()
{
    return instance().read(&CustomerInfo::m_isInternal);
}

bool CustomerInfo::getMigrationCandidate()
{
    return instance().read(&CustomerInfo::m_migrationCandidate);
}

bool CustomerInfo::getAccountVerified()
{
    return instance().read(&CustomerInfo::m_accountVerified);
}

bool CustomerInfo::getPremiumAccount()
{
    return instance().read(&CustomerInfo::m_premiumAccount);
}

bool CustomerInfo::getOvaloAccount()
{
    return instance().read(&CustomerInfo::m_ovaloAccount);
}

bool CustomerInfo::getSubscriptionAccount()
{
    return instance().read(&CustomerInfo::m_subscriptionAccount);
}

bool CustomerInfo::getOvaloTrialEligibility()
{
    return instance().read(&CustomerInfo::m_ovaloTrialEligibility);
}

bool CustomerInfo::getShowOvaloUX()
{
    return instance().read(&CustomerInfo::m_showOvaloUX);
}

bool CustomerInfo::getSubscriptionPlaybackAccess()
{
    return instance().read(&CustomerInfo::m_subscriptionPlaybackAccess);
}

bool CustomerInfo::getFamilySubscriptionAvailable()
{
    return instance().read(&CustomerInfo::m_familySubscriptionAvailable);
}

bool CustomerInfo::getSubscriptionTrialEligibility()
{
    return instance().read(&CustomerInfo::m_subscriptionTrialEligibility);
}

bool CustomerInfo::getFamilySubscriptionTrialEligibility()
{
    return instance().read(&CustomerInfo::m_familySubscriptionTrialEligibility);
}

bool CustomerInfo::getShowSubscriptionUX()
{
    return instance().read(&CustomerInfo::m_showSubscriptionUX);
}

std::int32_t CustomerInfo::getMaxTrackCount()
{
    return instance().read(&CustomerInfo::m_maxTrackCount);
}

std::int32_t CustomerInfo::getTotalTrackCount()
{
    return instance().read(&CustomerInfo::m_totalTrackCount);
}

CustomerInfo::TextSet CustomerInfo::getPreferredContentLanguages()
{
    return instance().read(&CustomerInfo::m_preferredContentLanguages);
}

bool CustomerInfo::getPreferredLanguagesPreviouslySet()
{
    return instance().read(&CustomerInfo::m_preferredLanguagesPreviouslySet);
}

bool CustomerInfo::getEnableExplicitLanguageFilter()
{
    return instance().read(&CustomerInfo::m_enableExplicitLanguageFilter);
}

int CustomerInfo::getAuthenticationState()
{
    return instance().read(&CustomerInfo::m_authenticationState);
}

std::string CustomerInfo::getAuthenticationStateName()
{
    return authenticationStateName(getAuthenticationState());
}

std::string CustomerInfo::getAuthenticationUrl()
{
    return instance().read(&CustomerInfo::m_authenticationUrl);
}

// ---- setters --------------------------------------------------------------------------------------

void CustomerInfo::setCustomerId(const std::string& id)
{
    // A setter only queues a topic; nothing is sent, stored or published until commitChanges or
    // sendQueuedEvents.
    instance().assign(&CustomerInfo::m_customerId, id, customerIdTopic);
}

void CustomerInfo::setMarketplaceId(const std::string& id)
{
    instance().assign(&CustomerInfo::m_marketplaceId, id, CustomerInfo::marketPlaceIdTopic);
}

void CustomerInfo::setMusicTerritory(const std::string& territory)
{
    instance().assign(&CustomerInfo::m_musicTerritory, territory, musicTerritoryTopic);
}

void CustomerInfo::setStorageRealm(const std::string& realm)
{
    instance().assign(&CustomerInfo::m_storageRealm, realm, storageRealmTopic);
}

void CustomerInfo::setDeviceTokenId(const std::string& id)
{
    instance().assign(&CustomerInfo::m_deviceTokenId, id, deviceTokenIdTopic);
}

void CustomerInfo::setAccountStatus(const std::string& status)
{
    instance().assign(&CustomerInfo::m_accountStatus, status, accountStatusTopic);
}

void CustomerInfo::setCountryOfResidence(const std::string& country)
{
    instance().assign(&CustomerInfo::m_countryOfResidence, country, countryOfResidenceTopic);
}

void CustomerInfo::setName(const std::string& name)
{
    instance().assign(&CustomerInfo::m_name, name, nameTopic);
}

void CustomerInfo::setSubscriptionPlanName(const std::string& name)
{
    instance().assign(&CustomerInfo::m_subscriptionPlanName, name, subscriptionPlanNameTopic);
}

void CustomerInfo::setDeviceAuthStatus(const std::string& status)
{
    instance().assign(&CustomerInfo::m_deviceAuthStatus, status, deviceAuthStatusTopic);
}

void CustomerInfo::setOvaloSubscriptionPricing(const std::string& pricing)
{
    instance().assign(&CustomerInfo::m_ovaloSubscriptionPricing, pricing, ovaloSubscriptionPricingTopic);
}

void CustomerInfo::setNonOvaloSubscriptionPricing(const std::string& pricing)
{
    instance().assign(&CustomerInfo::m_nonOvaloSubscriptionPricing, pricing, nonOvaloSubscriptionPricingTopic);
}

void CustomerInfo::setFamilySubscriptionPricing(const std::string& pricing)
{
    instance().assign(&CustomerInfo::m_familySubscriptionPricing, pricing, familySubscriptionPricingTopic);
}

void CustomerInfo::setCurrencyType(const std::string& currency)
{
    instance().assign(&CustomerInfo::m_currencyType, currency, currencyTypeTopic);
}

void CustomerInfo::setIsInternal(bool value)
{
    instance().assign(&CustomerInfo::m_isInternal, value, isInternalTopic);
}

void CustomerInfo::setMigrationCandidate(bool value)
{
    instance().assign(&CustomerInfo::m_migrationCandidate, value, migrationCandidateTopic);
}

void CustomerInfo::setAccountVerified(bool value)
{
    instance().assign(&CustomerInfo::m_accountVerified, value, accountVerifiedTopic);
}

void CustomerInfo::setPremiumAccount(bool value)
{
    instance().assign(&CustomerInfo::m_premiumAccount, value, premiumAccountTopic);
}

void CustomerInfo::setOvaloAccount(bool value)
{
    instance().assign(&CustomerInfo::m_ovaloAccount, value, ovaloAccountTopic);
}

void CustomerInfo::setSubscriptionAccount(bool value)
{
    instance().assign(&CustomerInfo::m_subscriptionAccount, value, subscriptionAccountTopic);
}

void CustomerInfo::setOvaloTrialEligibility(bool value)
{
    instance().assign(&CustomerInfo::m_ovaloTrialEligibility, value, ovaloTrialEligibilityTopic);
}

void CustomerInfo::setShowOvaloUX(bool value)
{
    instance().assign(&CustomerInfo::m_showOvaloUX, value, showOvaloUXTopic);
}

void CustomerInfo::setSubscriptionPlaybackAccess(bool value)
{
    instance().assign(&CustomerInfo::m_subscriptionPlaybackAccess, value, subscriptionPlaybackAccessTopic);
}

void CustomerInfo::setFamilySubscriptionAvailable(bool value)
{
    instance().assign(&CustomerInfo::m_familySubscriptionAvailable, value, familySubscriptionAvailableTopic);
}

void CustomerInfo::setSubscriptionTrialEligibility(bool value)
{
    instance().assign(&CustomerInfo::m_subscriptionTrialEligibility, value, subscriptionTrialEligibilityTopic);
}

void CustomerInfo::setFamilySubscriptionTrialEligibility(bool value)
{
    instance().assign(
        &CustomerInfo::m_familySubscriptionTrialEligibility, value, familySubscriptionTrialEligibilityTopic);
}

void CustomerInfo::setShowSubscriptionUX(bool value)
{
    instance().assign(&CustomerInfo::m_showSubscriptionUX, value, showSubscriptionUXTopic);
}

void CustomerInfo::setMaxTrackCount(std::int32_t count)
{
    instance().assign(&CustomerInfo::m_maxTrackCount, count, maxTrackCountTopic);
}

void CustomerInfo::setTotalTrackCount(std::int32_t count)
{
    instance().assign(&CustomerInfo::m_totalTrackCount, count, totalTrackCountTopic);
}

void CustomerInfo::setPreferredContentLanguages(const TextSet& languages)
{
    instance().assign(&CustomerInfo::m_preferredContentLanguages, languages, preferredContentLanguagesTopic);
}

void CustomerInfo::setPreferredLanguagesPreviouslySet(bool value)
{
    instance().assign(
        &CustomerInfo::m_preferredLanguagesPreviouslySet, value, preferredLanguagesPreviouslySetTopic);
}

void CustomerInfo::setEnableExplicitLanguageFilter(bool value)
{
    instance().assign(&CustomerInfo::m_enableExplicitLanguageFilter, value, enableExplicitLanguageFilterTopic);
}

void CustomerInfo::setAuthenticationState(int state)
{
    instance().assignAuthenticationState(state);
}

void CustomerInfo::setAuthenticationUrl(const std::string& url)
{
    instance().assignAuthenticationUrl(url);
}

// ---- exceptions -----------------------------------------------------------------------------------

void CustomerInfo::raiseException(const std::string& name)
{
    instance().raise(name);
}

void CustomerInfo::clearException(const std::string& name)
{
    instance().clear(name);
}

void CustomerInfo::clearAllExceptions()
{
    CustomerInfo& info = instance();
    Guard guard(info.m_lock);
    // Unlike clear, emptying the whole set queues no exception topics, so no subscriber hears of
    // the names dropped.
    info.m_exceptions.clear();
}

bool CustomerInfo::hasException(const std::string& name)
{
    CustomerInfo& info = instance();
    Guard guard(info.m_lock);
    return info.m_exceptions.count(name) != 0;
}

CustomerInfo::TextSet CustomerInfo::getExceptions()
{
    return instance().read(&CustomerInfo::m_exceptions);
}

// ---- device ---------------------------------------------------------------------------------------

std::string CustomerInfo::getDeviceId()
{
    CustomerInfo& info = instance();
    bool fetched = false;
    {
        Guard guard(info.m_lock);
        // In the browser process an empty id is fetched from device storage; a render process
        // returns whatever id the browser sent, which may be empty.
        if (App::isBrowserProcess() && info.m_deviceId.empty()) {
            info.m_deviceId = DeviceIdStorage::getDeviceId();
            info.m_pendingEvents.insert(deviceIdTopic);
            fetched = true;
        }
    }
    // The commit comes after the lock is released, since commit publishes outside it; the fetched
    // id is sent and stored together with any other queued topics.
    if (fetched)
        info.commit();
    return info.read(&CustomerInfo::m_deviceId);
}

std::string CustomerInfo::getDeviceType()
{
    // Computed once per process, on the first call.
    static const std::string type = Foundation::toUtf8(Deployment::deviceType());
    return type;
}

// ---- predicates -----------------------------------------------------------------------------------

bool CustomerInfo::hasValidCustomerId()
{
    // notSignedIn is the id signOut sets, so a signed-out record fails this check.
    return getCustomerId() != notSignedIn;
}

bool CustomerInfo::hasValidMarketplaceId()
{
    return !getMarketplaceId().empty();
}

bool CustomerInfo::isExplicitLanguageAllowed()
{
    // With the feature off, explicit content is allowed whatever the filter field holds.
    if (!MarketplaceSettings::isFeatureEnabled(29)) // enableELFSettings
        return true;
    return !getEnableExplicitLanguageFilter();
}

bool CustomerInfo::hasValidUruduTerritory()
{
    return !getMusicTerritory().empty();
}

bool CustomerInfo::hasVerifiedAccount()
{
    // Holding the lock across all four reads gives them one consistent state; each getter takes
    // the lock again inside this hold.
    Guard guard(instance().m_lock);
    return hasValidCustomerId() && hasValidMarketplaceId() && hasValidUruduTerritory() && getAccountVerified();
}

std::string CustomerInfo::getPreferredContentLanguagesText()
{
    std::string text;
    // The languages are joined in the set's order with bare commas: a and b give "a,b", and an
    // empty set gives empty text.
    for (const std::string& language : getPreferredContentLanguages()) {
        if (!text.empty())
            text += ',';
        text += language;
    }
    return text;
}

// ---- sign-out and commits -------------------------------------------------------------------------

// The resets happen under one hold of the lock; the commit publishes after it is given up.
void CustomerInfo::signOut()
{
    {
        Guard guard(instance().m_lock);
        // Each setter queues only the fields that change, so signing out a record that is already
        // signed out publishes nothing; marketplace, storage realm, country and pricing fields
        // keep their values.
        setCustomerId(notSignedIn);
        setDeviceTokenId("");
        setName("");
        setIsInternal(false);
        setMigrationCandidate(false);
        setAccountVerified(false);
        setPremiumAccount(false);
        setOvaloAccount(false);
        setSubscriptionAccount(false);
        setOvaloTrialEligibility(false);
        setShowOvaloUX(false);
        setSubscriptionPlaybackAccess(false);
        setFamilySubscriptionAvailable(false);
        setSubscriptionTrialEligibility(false);
        setFamilySubscriptionTrialEligibility(false);
        setShowSubscriptionUX(false);
        setPreferredLanguagesPreviouslySet(false);
        setMaxTrackCount(0);
        setTotalTrackCount(0);
        setAuthenticationState(SignedOut);
        setPreferredContentLanguages({});
        setEnableExplicitLanguageFilter(false);
        setMusicTerritory("");
        clearAllExceptions();
    }
    commitChanges();
}

void CustomerInfo::commitChanges()
{
    instance().commit();
}

void CustomerInfo::sendQueuedEvents()
{
    // Publishes without sending to the other process; in the browser process takeQueuedEvents
    // still stores the record.
    publish(instance().takeQueuedEvents());
}

// ---- archives -------------------------------------------------------------------------------------

template <class Archive> void CustomerInfo::saveArchive(Archive& archive)
{
    Guard guard(m_lock);
    // This order is the format: loadArchive reads in the same order, so a new field goes at the
    // end behind a new version branch.
    WideText::archiveBytes(archive, m_customerId);
    WideText::archiveBytes(archive, m_marketplaceId);
    WideText::archiveBytes(archive, m_deviceId);
    WideText::archiveBytes(archive, m_deviceTokenId);
    WideText::archiveBytes(archive, m_authenticationUrl);
    WideText::archiveBytes(archive, m_accountStatus);
    WideText::archiveBytes(archive, m_countryOfResidence);
    WideText::archiveBytes(archive, m_name);
    archive << m_isInternal << m_migrationCandidate << m_premiumAccount << m_ovaloAccount << m_subscriptionAccount
            << m_ovaloTrialEligibility << m_showOvaloUX << m_subscriptionPlaybackAccess
            << m_subscriptionTrialEligibility << m_showSubscriptionUX << m_maxTrackCount;
    // Written as int32 so that it matches readCount on loading.
    const std::int32_t state = m_authenticationState;
    archive << state;
    WideText::archiveByteSet(archive, m_exceptions);
    WideText::archiveBytes(archive, m_subscriptionPlanName);
    WideText::archiveBytes(archive, m_deviceAuthStatus);
    archive << m_totalTrackCount;
    WideText::archiveBytes(archive, m_ovaloSubscriptionPricing);
    WideText::archiveBytes(archive, m_nonOvaloSubscriptionPricing);
    WideText::archiveBytes(archive, m_currencyType);
    WideText::archiveBytes(archive, m_familySubscriptionPricing);
    archive << m_familySubscriptionAvailable << m_familySubscriptionTrialEligibility;
    WideText::archiveBytes(archive, m_musicTerritory);
    WideText::archiveBytes(archive, m_storageRealm);
    WideText::archiveByteSet(archive, m_preferredContentLanguages);
    archive << m_preferredLanguagesPreviouslySet << m_accountVerified << m_enableExplicitLanguageFilter;
}

// Every value passes through its setter, so a value that differs queues its topic; the device id is
// the one field taken as it is. Fields the version lacks keep their values.
template <class Archive> void CustomerInfo::loadArchive(Archive& archive, unsigned int version)
{
    Guard guard(m_lock);
    // Archives below version 2 are read as empty, and the record keeps its values.
    if (version < 2)
        return;
    assign(&CustomerInfo::m_customerId, readText(archive), customerIdTopic);
    assign(&CustomerInfo::m_marketplaceId, readText(archive), CustomerInfo::marketPlaceIdTopic);
    m_deviceId = readText(archive);
    assign(&CustomerInfo::m_deviceTokenId, readText(archive), deviceTokenIdTopic);
    assignAuthenticationUrl(readText(archive));
    assign(&CustomerInfo::m_accountStatus, readText(archive), accountStatusTopic);
    assign(&CustomerInfo::m_countryOfResidence, readText(archive), countryOfResidenceTopic);
    assign(&CustomerInfo::m_name, readText(archive), nameTopic);
    assign(&CustomerInfo::m_isInternal, readFlag(archive), isInternalTopic);
    assign(&CustomerInfo::m_migrationCandidate, readFlag(archive), migrationCandidateTopic);
    assign(&CustomerInfo::m_premiumAccount, readFlag(archive), premiumAccountTopic);
    assign(&CustomerInfo::m_ovaloAccount, readFlag(archive), ovaloAccountTopic);
    assign(&CustomerInfo::m_subscriptionAccount, readFlag(archive), subscriptionAccountTopic);
    assign(&CustomerInfo::m_ovaloTrialEligibility, readFlag(archive), ovaloTrialEligibilityTopic);
    assign(&CustomerInfo::m_showOvaloUX, readFlag(archive), showOvaloUXTopic);
    assign(&CustomerInfo::m_subscriptionPlaybackAccess, readFlag(archive), subscriptionPlaybackAccessTopic);
    assign(&CustomerInfo::m_subscriptionTrialEligibility, readFlag(archive), subscriptionTrialEligibilityTopic);
    assign(&CustomerInfo::m_showSubscriptionUX, readFlag(archive), showSubscriptionUXTopic);
    assign(&CustomerInfo::m_maxTrackCount, readCount(archive), maxTrackCountTopic);
    // Read as int32, the same width saveArchive uses when it writes the state.
    assignAuthenticationState(readCount(archive));

    // The stored set replaces the record's: names it lacks are cleared, then its names raised.
    const TextSet stored = readTextSet(archive);
    // Copied because clear erases from m_exceptions while the loop walks the names.
    const TextSet current = m_exceptions;
    for (const std::string& name : current) {
        if (stored.count(name) == 0)
            clear(name);
    }
    for (const std::string& name : stored)
        raise(name);

    // A version 5 archive stops after the total track count; pricing, family, territory, language,
    // verification and filter fields keep their values.
    if (version >= 3)
        assign(&CustomerInfo::m_subscriptionPlanName, readText(archive), subscriptionPlanNameTopic);
    if (version >= 4)
        assign(&CustomerInfo::m_deviceAuthStatus, readText(archive), deviceAuthStatusTopic);
    if (version >= 5)
        assign(&CustomerInfo::m_totalTrackCount, readCount(archive), totalTrackCountTopic);
    if (version >= 6) {
        assign(&CustomerInfo::m_ovaloSubscriptionPricing, readText(archive), ovaloSubscriptionPricingTopic);
        assign(&CustomerInfo::m_nonOvaloSubscriptionPricing, readText(archive), nonOvaloSubscriptionPricingTopic);
        assign(&CustomerInfo::m_currencyType, readText(archive), currencyTypeTopic);
    }
    if (version >= 7) {
        assign(&CustomerInfo::m_familySubscriptionPricing, readText(archive), familySubscriptionPricingTopic);
        assign(&CustomerInfo::m_familySubscriptionAvailable, readFlag(archive), familySubscriptionAvailableTopic);
        assign(&CustomerInfo::m_familySubscriptionTrialEligibility, readFlag(archive),
            familySubscriptionTrialEligibilityTopic);
    }
    if (version >= 8) {
        assign(&CustomerInfo::m_musicTerritory, readText(archive), musicTerritoryTopic);
        assign(&CustomerInfo::m_storageRealm, readText(archive), storageRealmTopic);
    }
    if (version >= 9)
        assign(&CustomerInfo::m_preferredContentLanguages, readTextSet(archive), preferredContentLanguagesTopic);
    if (version >= 10)
        assign(&CustomerInfo::m_preferredLanguagesPreviouslySet, readFlag(archive),
            preferredLanguagesPreviouslySetTopic);
    if (version >= 11)
        assign(&CustomerInfo::m_accountVerified, readFlag(archive), accountVerifiedTopic);
    if (version >= 12)
        assign(&CustomerInfo::m_enableExplicitLanguageFilter, readFlag(archive), enableExplicitLanguageFilterTopic);
}

void CustomerInfo::deserialize(const StorageItem& item)
{
    ReadRecord record{*this};
    // The stored class version reaches ReadRecord, which caps it before loadArchive reads.
    item.loadObject(record);
}

void CustomerInfo::serialize(StorageItem& item)
{
    const WrittenRecord record{*this};
    item.saveObject(record);
}

Foundation::StringImpl CustomerInfo::writeState()
{
    const WrittenRecord record{*this};
    // The same archive that storage gets, written out as text for the other process.
    return WideText::write(record);
}

// A value from the other process: what could be read is applied and its topics published here; in the
// browser process it is stored too, but never sent back.
void CustomerInfo::readState(const Foundation::StringImpl& text)
{
    ReadRecord record{*this};
    WideText::read(text, record);
    // takeQueuedEvents stores in the browser process but sends nothing, so the value isn't echoed
    // back to where it came from.
    publish(takeQueuedEvents());
}

void CustomerInfo::onUpdate() { }

// The fields that only mean something while the program runs start afresh, without topics.
void CustomerInfo::onLoaded()
{
    {
        Guard guard(m_lock);
        // Assigned directly rather than through setters, so none of these resets queues a topic.
        m_authenticationState = Pending;
        m_deviceTokenId.clear();
        m_isInternal = false;
        m_exceptions.clear();
        m_authenticationUrl.clear();
        m_deviceId.clear();
        // Queued topics are dropped without being published.
        m_pendingEvents.clear();
    }
    if (!App::isBrowserProcess())
        return;
    // Only the browser process marks the record ready and sends its state on; render processes
    // load nothing themselves.
    setReady(true);
    sendValue();
}

void CustomerInfo::onLoadFailed()
{
    // A failed load still marks the browser's record ready, holding the values it already has.
    if (App::isBrowserProcess())
        setReady(true);
}

} // namespace Kelvra
