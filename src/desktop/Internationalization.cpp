/*
 * Holds the program's locale, store domain, pre-production domain and content-language list in one
 * State guarded by m_lock. The browser process keeps it, and render processes receive it through
 * the cross-process base. The browser process loads the stored state. If nothing is stored, it
 * chooses locale and domain once marketplace settings exist, from last-used settings or the
 * system's UI language, and only then becomes ready. Every change ends in publishValue, which
 * calls onUpdate directly before readiness and goes through sendValue afterwards. Archives are
 * written at class version 3, and older versions are still read.
 */
#include "desktop/Internationalization.h"

#include <boost/serialization/split_member.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/tracking.hpp>
#include <boost/serialization/vector.hpp>
#include <boost/serialization/version.hpp>

#include <atomic>
#include <utility>

#include <QLocale>
#include <QString>

#include "app/App.h"
#include "app/Ipc/WideTextArchive.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Globalization.h"
#include "native/Util/KelvraSettings.h"
#include "native/Util/Logging.h"
#include "native/Util/StringImplSerialization.h"
#include "platform/win/WinLocale.h"
#include "services/CustomerInfo.h"
#include "services/MarketplaceSettings.h"
#include "storage/StorageItemArchive.h"

namespace Kelvra {

namespace {

const char* const internationalizationCategory = "Internationalization";
const char* const windowsCategory = "InternationalizationWin";

using Foundation::StringImpl;

// A program string in archives of class version 2 and before (0 for a language): an object of its own
// (class information at its first occurrence) holding the text as a wide string. Later versions store
// texts in the one form of every stored wide text.
struct StoredText {
    // A reference into the caller's State, so loading writes straight into the copy being read.
    StringImpl& text;

    template <class Archive> void save(Archive& archive, const unsigned int) const
    {
        const std::wstring wide = WideText::fromUnits(text);
        archive << wide;
    }
    template <class Archive> void load(Archive& archive, const unsigned int)
    {
        std::wstring wide;
        archive >> wide;
        text = WideText::toUnits(wide);
    }
    BOOST_SERIALIZATION_SPLIT_MEMBER()
};

template <class Archive> void archiveText(Archive& archive, StringImpl& text, bool sharedForm)
{
    // StoredState version 3 and AvailableLanguage version 1 use the shared form; older archives
    // nest a StoredText object.
    if (sharedForm) {
        archive& text;
        return;
    }
    StoredText stored{text};
    archive& stored;
}

// A field is read whole into a fresh value before it replaces the old one, so a field the reading
// breaks off in keeps its old value.
template <class Archive, class T> void archiveField(Archive& archive, T& field)
{
    if constexpr (Archive::is_saving::value) {
        archive& field;
    } else {
        T read{};
        archive& read;
        field = std::move(read);
    }
}

// The archived object, at class version 3; version 2 added the content languages, version 3 the shared
// form of the texts.
struct StoredState {
    Internationalization::State& state;

    template <class Archive> void serialize(Archive& archive, const unsigned int version)
    {
        // Example: a version 1 archive has its texts in the old object form and no language list,
        // so availableLanguages keeps the value already in the State being read.
        const bool sharedForm = version > 2;
        archiveText(archive, state.currentDomain, sharedForm);
        archiveField(archive, state.currentLocale);
        archiveText(archive, state.preProdDomain, sharedForm);
        if (version > 1)
            archiveField(archive, state.availableLanguages);
    }
};

QString toQString(const StringImpl& text)
{
    return QString::fromStdU16String(text);
}

StringImpl localeName(int locale)
{
    return Globalization::localeNameForMarketplace(locale);
}

// One factory for the whole process, guarded by its own mutex rather than an instance's m_lock.
std::mutex clientFactoryMutex;
Internationalization::ContentLanguageClientFactory clientFactory;

// Ends a subscription outside the object's lock: ending it waits for a handler still running, and
// the handlers take that lock.
void release(std::mutex& lock, boost::shared_ptr<Event::Connection>& held)
{
    boost::shared_ptr<Event::Connection> connection;
    {
        std::lock_guard<std::mutex> guard(lock);
        connection.swap(held);
    }
    // The last reference may go here, after the lock is released.
    connection.reset();
}

} // namespace
} // namespace Kelvra

namespace boost {
namespace serialization {

// Class version 1 stores the texts in the shared form.
template <class Archive>
void serialize(Archive& archive, Kelvra::AvailableLanguage& language, const unsigned int version)
{
    Kelvra::archiveText(archive, language.displayName, version > 0);
    Kelvra::archiveText(archive, language.nativeScript, version > 0);
    // The language code is archived as bytes in every version.
    Kelvra::WideText::archiveBytes(archive, language.languageCode);
}

} // namespace serialization
} // namespace boost

// These version numbers reach serialize as its version argument when reading; StoredState is never
// tracked, so no object identity is recorded for it.
BOOST_CLASS_VERSION(Kelvra::StoredState, 3)
BOOST_CLASS_VERSION(Kelvra::AvailableLanguage, 1)
BOOST_CLASS_TRACKING(Kelvra::StoredState, boost::serialization::track_never)

namespace Kelvra {

const char* const Internationalization::updateTopic = "Internationalization.update";

bool AvailableLanguage::operator==(const AvailableLanguage& other) const
{
    return displayName == other.displayName && nativeScript == other.nativeScript
        && languageCode == other.languageCode && rank == other.rank;
}

// The storage may answer within load(), and the first start's choice then reaches instance() again
// through the marketplace settings: the object is handed out before its loading starts.
Internationalization& Internationalization::instance()
{
    static Internationalization* const internationalization = new Internationalization(Deferred{});
    static std::atomic<bool> loadStarted{false};
    // The exchange lets only the first caller start loading; a render process never loads and
    // waits for the browser's value instead.
    if (!loadStarted.exchange(true) && App::isBrowserProcess())
        internationalization->load();
    return *internationalization;
}

// Only the browser process keeps the state; a render process waits for the browser's value.
Internationalization::Internationalization()
    : Internationalization(Deferred{})
{
    if (App::isBrowserProcess())
        load();
    subscribe();
}

// Loads nothing; instance() and the default constructor decide when loading starts.
Internationalization::Internationalization(Deferred)
    : StorageObject("setting", "i18nSettings", "obj")
    , CrossProcessObject("Internationalization", Event::Dispatcher::threadForProcess(Event::DEFAULT_THREAD), true)
{
}

Internationalization::~Internationalization()
{
    // The marketplace connections end before the cross-process subscriptions, each outside the
    // lock.
    release(m_lock, m_marketplaceSettingsConnection);
    release(m_lock, m_marketplaceIdConnection);
    releaseSubscriptions();
}

void Internationalization::setContentLanguageClientFactory(ContentLanguageClientFactory factory)
{
    std::lock_guard<std::mutex> guard(clientFactoryMutex);
    clientFactory = std::move(factory);
}

Internationalization::State Internationalization::state() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_state;
}

StringImpl Internationalization::getCurrentDomain()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Filled lazily from the current locale's production domain; the filled value is neither
    // published nor stored.
    if (m_state.currentDomain.empty())
        m_state.currentDomain = Globalization::GetDomain(Globalization::PRODUCTION, m_state.currentLocale);
    return m_state.currentDomain;
}

void Internationalization::setCurrentDomain(const StringImpl& domain)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_state.currentDomain = domain;
    }
    // Recomputes the pre-production domain from the new domain and publishes both.
    refreshPreProdDomain();
    KELVRA_LOG(Logging::INFO, internationalizationCategory, "") << "Saving current domain to settings: " << domain;
}

StringImpl Internationalization::getPreProdDomain() const
{
    return state().preProdDomain;
}

std::int32_t Internationalization::getCurrentLocale() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_state.currentLocale;
}

void Internationalization::setCurrentLocale(const StringImpl& name)
{
    // The name becomes a locale outside the lock; refreshCurrentLocale then also sets Qt's default
    // locale and publishes.
    const int locale = Globalization::localeForName(name);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_state.currentLocale = locale;
    }
    refreshCurrentLocale();
    KELVRA_LOG(Logging::INFO, internationalizationCategory, "") << "Saving current locale to settings: " << localeName(locale);
}

StringImpl Internationalization::getCurrentTerritory()
{
    const StringImpl domain = getCurrentDomain();
    // getCurrentDomain may fill an empty domain first, so the territory comes from the same domain
    // other callers see.
    return Globalization::territoryForHost(domain, getCurrentLocale());
}

std::vector<AvailableLanguage> Internationalization::getAvailableContentLanguages() const
{
    return state().availableLanguages;
}

void Internationalization::setAvailableContentLanguages(const std::vector<AvailableLanguage>& languages)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_state.availableLanguages = languages;
    }
    publishValue();
}

void Internationalization::refreshCurrentLocale()
{
    const StringImpl name = localeName(getCurrentLocale());
    KELVRA_LOG(Logging::INFO, internationalizationCategory, "") << "Refreshing locale with: " << name;
    // Makes Qt's number and date formatting in this process follow the chosen locale.
    QLocale::setDefault(QLocale(toQString(name)));
    publishValue();
}

void Internationalization::refreshPreProdDomain()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_state.preProdDomain = Globalization::preProductionHost(m_state.currentDomain);
    }
    publishValue();
}

void Internationalization::publishValue()
{
    // Before readiness, the change is only stored (browser process) and announced in this process.
    if (isReady())
        sendValue();
    else
        onUpdate();
}

void Internationalization::onUpdate()
{
    if (App::isBrowserProcess())
        store();
    // Local subscribers get no arguments and read the getters instead.
    Event::publish(updateTopic, Event::Arguments());
}

// ---- start-up -------------------------------------------------------------------------------------

void Internationalization::onLoaded()
{
    // A render process takes its value from the browser and never chooses or stores.
    if (!App::isBrowserProcess())
        return;
    setReady(true);
    refreshCurrentLocale();
    refreshPreProdDomain();
    // A stored state needs no choosing: the object is ready at once and follows marketplace
    // changes on the default thread.
    subscribeMarketplaceId(Event::DEFAULT_THREAD);
}

// Nothing stored: the first start chooses locale and domain, once the marketplace settings can say
// which locales the stores offer.
void Internationalization::onLoadFailed()
{
    if (!App::isBrowserProcess())
        return;
    if (MarketplaceSettings::hasConfiguration()) {
        initialize();
        return;
    }
    KELVRA_LOG(Logging::INFO, internationalizationCategory, "") << "Waiting for remote marketplace settings configuration";
    // Each settings update calls initialize, which does nothing until a configuration exists and
    // nothing after its first choice.
    const boost::shared_ptr<Event::Connection> connection = Event::subscribeOnThread(
        MarketplaceSettings::updateTopic, [this](const Event::Arguments&) { initialize(); }, Event::DEFAULT_THREAD);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_marketplaceSettingsConnection = connection;
    }
    // The settings may have been filled between the look and the subscription.
    initialize();
}

// Ready only once locale and domain are chosen: the browser process may ask for the domain on another
// thread as soon as the object is ready. The choice is made once, however often the settings change.
void Internationalization::initialize()
{
    // Without a configuration, the choice waits for the next settings update.
    if (!MarketplaceSettings::hasConfiguration())
        return;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // m_chosen, read and set under the lock, lets only one of the racing callers (the
        // subscription handler or onLoadFailed) make the choice.
        if (m_chosen)
            return;
        m_chosen = true;
    }
    KelvraSettings settings;
    initializeLocale(settings);
    // The order matters: initializeDomain reads the locale that initializeLocale has just stored.
    initializeDomain(settings);
    setReady(true);
    refreshCurrentLocale();
    refreshPreProdDomain();
    // Unlike in onLoaded, the marketplace handler here runs on the music library thread.
    subscribeMarketplaceId(Event::MUSIC_LIBRARY_THREAD);
    // The settings subscription is no longer needed and is ended outside the lock.
    release(m_lock, m_marketplaceSettingsConnection);
}

void Internationalization::subscribeMarketplaceId(int threadId)
{
    const boost::shared_ptr<Event::Connection> connection = Event::subscribeOnThread(
        CustomerInfo::marketPlaceIdTopic, [this](const Event::Arguments&) { onMarketplaceIdChanged(); }, threadId);
    // The new connection is made before the old one is released; only storing it takes the lock.
    release(m_lock, m_marketplaceIdConnection);
    std::lock_guard<std::mutex> guard(m_lock);
    m_marketplaceIdConnection = connection;
}

// The customer's marketplace decides the store the program talks to.
void Internationalization::onMarketplaceIdChanged()
{
    setCurrentDomain(MarketplaceSettings::getCurrentDomain());
}

// ---- content languages ----------------------------------------------------------------------------

void Internationalization::requestAvailableContentLanguages(LanguagesCallback callback)
{
    CefRefPtr<ContentLanguageClient> client;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // A newer request replaces the callback of an earlier one still waiting, so each answer
        // goes to the newest callback.
        m_languagesCallback = std::move(callback);
        client = m_contentLanguageClient;
    }
    if (!client) {
        ContentLanguageClientFactory factory;
        {
            std::lock_guard<std::mutex> guard(clientFactoryMutex);
            factory = clientFactory;
        }
        if (factory)
            client = factory();
        std::lock_guard<std::mutex> guard(m_lock);
        // If another thread stored a client meanwhile, that one is kept and the one just made is
        // dropped. With no factory, nothing is stored, and the next request asks the factory
        // again.
        if (m_contentLanguageClient)
            client = m_contentLanguageClient;
        else
            m_contentLanguageClient = client;
    }
    if (!client) {
        // Nothing can fetch a list: the caller gets the stored one, as after a failed request.
        KELVRA_LOG(Logging::WARNING, internationalizationCategory, "noContentLanguageClient");
        onAvailableContentLanguages(false);
        return;
    }
    // The client answers through onAvailableContentLanguages, saying whether its list is fresh.
    client->sync([this](bool fresh) { onAvailableContentLanguages(fresh); });
}

void Internationalization::onAvailableContentLanguages(bool fresh)
{
    if (!fresh)
        KELVRA_LOG(Logging::INFO, internationalizationCategory, "") << "using cached translated available content languages";
    LanguagesCallback callback;
    std::vector<AvailableLanguage> languages;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The callback is kept, not cleared, and gets the stored list whether or not it is fresh;
        // fresh only decides the log line.
        callback = m_languagesCallback;
        languages = m_state.availableLanguages;
    }
    // Called outside the lock, so the callback may call back into this object.
    if (callback)
        callback(languages);
}

void Internationalization::initializeLocale(QSettings& settings)
{
    const StringImpl lastUsed = settings.value("last_used_locale").toString().toStdU16String();
    int locale = Globalization::localeForName(lastUsed);
    // A stored name that maps to a known locale wins over the system's language.
    if (locale != Globalization::UNKNOWN_LOCALE) {
        KELVRA_LOG(Logging::INFO, internationalizationCategory, "")
            << "Setting current locale to last used locale: " << localeName(locale);
    } else {
        // Otherwise the system's UI language decides, after the marketplace has limited the
        // choice.
        const std::string preferred = getPreferredLanguage();
        locale = Globalization::localeForName(StringImpl(preferred.begin(), preferred.end()));
        KELVRA_LOG(Logging::INFO, internationalizationCategory, "") << "Setting current locale based on os language.  Language: "
                                                << preferred << ", locale: " << localeName(locale);
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_state.currentLocale = locale;
}

void Internationalization::initializeDomain(QSettings& settings)
{
    const StringImpl lastUsed = settings.value("last_used_domain").toString().toStdU16String();
    // Starts from the current State, whose locale initializeLocale has already set.
    State chosen = state();
    if (!lastUsed.empty()) {
        // Example: a last used domain is kept and its pre-production host derived from it; with
        // none, both domains come from the locale's production and pre-production entries.
        chosen.currentDomain = lastUsed;
        chosen.preProdDomain = Globalization::preProductionHost(lastUsed);
    } else {
        chosen.currentDomain = Globalization::GetDomain(Globalization::PRODUCTION, chosen.currentLocale);
        chosen.preProdDomain = Globalization::GetDomain(Globalization::PRE_PRODUCTION, chosen.currentLocale);
    }
    KELVRA_LOG(Logging::INFO, internationalizationCategory, "") << "Setting prod domain: " << chosen.currentDomain
                                            << (lastUsed.empty() ? " by default" : " from last used domain");
    KELVRA_LOG(Logging::DEBUG, internationalizationCategory, "") << "Setting pre prod domain:" << chosen.preProdDomain;
    std::lock_guard<std::mutex> guard(m_lock);
    m_state.currentDomain = chosen.currentDomain;
    m_state.preProdDomain = chosen.preProdDomain;
}

namespace {

std::string englishForNation(GEOID nation)
{
    switch (nation) {
    case 12:
        return "en_AU";
    case 39:
        return "en_CA";
    case 68:
    case 90:
    case 242:
    case 324:
    case 328:
        return "en_GB";
    case 113:
        return "en_IN";
    case 183:
        return "en_NZ";
    default:
        return "en_US";
    }
}

std::string englishFor(LANGID sublanguage)
{
    switch (sublanguage) {
    case 0x02:
        return "en_GB";
    case 0x03:
        return "en_AU";
    case 0x04:
        return "en_CA";
    case 0x05:
        return "en_NZ";
    case 0x10:
        return "en_IN";
    default:
        // Any other sublanguage falls back to the user's nation: 39 gives en_CA, and an unlisted
        // nation gives en_US.
        return englishForNation(GetUserGeoID(GEOCLASS_NATION));
    }
}

bool isLanguageOfIndia(LANGID primary)
{
    // Primaries 0x39, 0x45 through 0x4F and 0x57 count here, and localeForLanguage maps them to
    // en_IN.
    return primary == 0x39 || (primary >= 0x45 && primary <= 0x4F) || primary == 0x57;
}

// Empty for a language outside the table.
std::string localeForLanguage(LANGID language)
{
    const LANGID primary = PRIMARYLANGID(language);
    const LANGID sublanguage = SUBLANGID(language);
    switch (primary) {
    case 0x07:
        return "de_DE";
    case 0x09:
        return englishFor(sublanguage);
    case 0x0A:
        return "es_ES";
    case 0x0C:
        return sublanguage == 0x03 ? "fr_CA" : "fr_FR";
    case 0x10:
        return "it_IT";
    case 0x11:
        return "ja_JP";
    default:
        // Any other primary gives the empty text, which getPreferredLanguage turns into en_US.
        return isLanguageOfIndia(primary) ? "en_IN" : std::string();
    }
}

} // namespace

namespace {

// The stores of some countries open only where the marketplace offers them.
std::string offeredByMarketplace(const std::string& locale)
{
    // Feature 23 gates fr_CA and en_CA, feature 24 gates en_IN, and feature 25 gates en_AU and
    // en_NZ; a gated locale becomes en_US.
    if ((locale == "fr_CA" || locale == "en_CA") && !MarketplaceSettings::isFeatureEnabled(23))
        return "en_US";
    if (locale == "en_IN" && !MarketplaceSettings::isFeatureEnabled(24))
        return "en_US";
    if ((locale == "en_AU" || locale == "en_NZ") && !MarketplaceSettings::isFeatureEnabled(25))
        return "en_US";
    return locale;
}

} // namespace

std::string Internationalization::getPreferredLanguage()
{
    const LANGID language = GetUserDefaultUILanguage();
    KELVRA_LOG(Logging::INFO, windowsCategory, "") << "Windows User Default UI Language ID: " << int(language);
    std::string locale = localeForLanguage(language);
    if (locale.empty()) {
        KELVRA_LOG(Logging::INFO, windowsCategory, "")
            << "Windows User Default UI Language ID not supported, defaulting to en_US: " << int(language);
        locale = "en_US";
    }
    // Example: primary 0x09 with sublanguage 0x05 gives en_NZ, which stays en_NZ only if
    // marketplace feature 25 is enabled and becomes en_US otherwise.
    locale = offeredByMarketplace(locale);
    KELVRA_LOG(Logging::INFO, windowsCategory, "")
        << "Locale string based on Windows User Default UI Language ID: " << locale;
    return locale;
}

// ---- archives -------------------------------------------------------------------------------------

void Internationalization::deserialize(const StorageItem& item)
{
    // Reads into a copy of the current State, so fields the archive lacks keep their values, then
    // replaces the State under the lock.
    State read = state();
    StoredState stored{read};
    item.loadObject(stored);
    std::lock_guard<std::mutex> guard(m_lock);
    m_state = read;
}

void Internationalization::serialize(StorageItem& item)
{
    // The archive is written from a copy, outside the lock.
    State current = state();
    const StoredState stored{current};
    item.saveObject(stored);
}

Foundation::StringImpl Internationalization::writeState()
{
    State current = state();
    const StoredState stored{current};
    return WideText::write(stored);
}

// What could be read is taken, up to an error.
void Internationalization::readState(const Foundation::StringImpl& text)
{
    // Reading starts from the current State, so fields after an error keep their present values.
    State read = state();
    StoredState stored{read};
    WideText::read(text, stored);
    std::lock_guard<std::mutex> guard(m_lock);
    m_state = read;
}

} // namespace Kelvra
