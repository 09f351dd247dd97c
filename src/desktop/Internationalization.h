// Which of the maker's store domains the program talks to and the user's locale, the same in every
// process: the browser process chooses them at the first start and keeps them in the local storage;
// the web application changes them from the render process.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "app/Ipc/CrossProcessObject.h"
#include "platform/cef/CefBase.h"
#include "native/Util/StringImpl.h"
#include "storage/StorageObject.h"

class QSettings;

namespace Kelvra {

// One content language of the catalog, in the order the catalog service ranks them.
struct AvailableLanguage {
    Foundation::StringImpl displayName;
    Foundation::StringImpl nativeScript;
    std::string languageCode;
    std::uint32_t rank = 0; // not kept: the list is stored in rank order

    bool operator==(const AvailableLanguage& other) const;
};

// Fetches the catalog's content languages: hands a new list to Internationalization's
// setAvailableContentLanguages, then calls the completion with whether the list is fresh. A later
// sync replaces a completion still pending.
class ContentLanguageClient : public virtual CefBaseRefCounted {
public:
    using Completion = std::function<void(bool fresh)>;

    virtual bool sync(Completion completion) = 0;
};

class Internationalization : public StorageObject, public CrossProcessObject {
public:
    static const char* const updateTopic; // "Internationalization.update"

    using LanguagesCallback = std::function<void(const std::vector<AvailableLanguage>&)>;
    using ContentLanguageClientFactory = std::function<CefRefPtr<ContentLanguageClient>()>;

    // Where the content-language client comes from; set once by the program before the web
    // application may ask.
    static void setContentLanguageClientFactory(ContentLanguageClientFactory factory);

    // Made on first use; never destroyed, since storage answers may arrive while the process exits.
    static Internationalization& instance();

    // A fresh object that loads its stored state; instance() is the one the program uses.
    Internationalization();
    ~Internationalization() override;

    // Ready once the browser process has a state, and in a render process once it has received it.
    bool isInitialized() const { return isReady(); }

    // Filled from the locale when empty, without sending or storing anything.
    Foundation::StringImpl getCurrentDomain();
    void setCurrentDomain(const Foundation::StringImpl& domain);
    Foundation::StringImpl getPreProdDomain() const;
    std::int32_t getCurrentLocale() const;
    // A name outside the locale table gives the unknown locale.
    void setCurrentLocale(const Foundation::StringImpl& localeName);
    Foundation::StringImpl getCurrentTerritory();
    std::vector<AvailableLanguage> getAvailableContentLanguages() const;
    void setAvailableContentLanguages(const std::vector<AvailableLanguage>& languages);

    void refreshCurrentLocale();
    void refreshPreProdDomain();
    // Sends the state to the other process when ready; either way observers hear of it once.
    void publishValue();

    // The locale name of the user's interface language and nation, always one of the locale table.
    static std::string getPreferredLanguage();

    // The first start's choice of locale and domain, from the program's settings or the system; only
    // once the marketplace settings hold their configuration, since their features narrow the locale.
    void initialize();

    // The callback gets the list of a fresh answer, or the stored one when the request failed. A
    // second request before the answer replaces the first callback.
    void requestAvailableContentLanguages(LanguagesCallback callback);
    void onAvailableContentLanguages(bool fresh);

    void deserialize(const StorageItem& item) override;
    void serialize(StorageItem& item) override;
    void onLoaded() override;
    void onLoadFailed() override;

    struct State {
        Foundation::StringImpl currentDomain;
        std::int32_t currentLocale = 0;
        Foundation::StringImpl preProdDomain;
        std::vector<AvailableLanguage> availableLanguages;
    };

protected:
    void onUpdate() override;
    void readState(const Foundation::StringImpl& text) override;
    Foundation::StringImpl writeState() override;

private:
    struct Deferred { };
    // The process's instance: its loading starts only once instance() can hand it out, since the
    // first start's choice asks the marketplace settings, which ask this object.
    explicit Internationalization(Deferred);

    void onMarketplaceIdChanged();
    void subscribeMarketplaceId(int threadId);
    void initializeLocale(QSettings& settings);
    void initializeDomain(QSettings& settings);
    State state() const;

    // The state is read and changed from the storage's, the messages' and the callers' threads.
    mutable std::mutex m_lock;
    State m_state;
    bool m_chosen = false;
    LanguagesCallback m_languagesCallback;
    CefRefPtr<ContentLanguageClient> m_contentLanguageClient;
    boost::shared_ptr<Event::Connection> m_marketplaceIdConnection;
    boost::shared_ptr<Event::Connection> m_marketplaceSettingsConnection;
};

} // namespace Kelvra
