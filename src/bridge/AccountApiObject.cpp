/*
 * Bridges account state into the page's script. ApiObject receives sync progress and finished
 * database dumps from the other process on the render thread, and hands them to callbacks set by
 * the current JSObject. JSObject exposes the account functions and two observable objects,
 * SyncStatus and customerInfo. Most functions send a named message to the other process, or change
 * CustomerInfo and commit it. Answers come back as messages, CustomerInfo events or delayed
 * refills, which rewrite the observable objects and push an update for them. JSObject's callbacks
 * are wrapped by whileAlive, so they do nothing once it is destroyed, and refills write nothing
 * before bind has made the objects.
 */
#include "bridge/AccountApiObject.h"

#include <boost/date_time/posix_time/posix_time_duration.hpp>

#include "app/Ipc/ProcessMessageRouter.h"
#include "bridge/JSONCefV8Parser.h"
#include "bridge/UpdateDispatcher.h"
#include "bridge/V8ContextScope.h"
#include "desktop/Internationalization.h"
#include "features/SyncCoordinator.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Lock.h"
#include "native/Util/Logging.h"
#include "services/CustomerInfo.h"

namespace Kelvra {
namespace Account {

namespace {

const char* const accountApiObjectCategory = "Account_JSObject";
const char* const syncStatusId = "_syncStatus";
const char* const customerInfoId = "_customerInfo";
const char* const syncProgressMessage = "AccountMessage_SyncProgress";
const char* const dumpCompleteMessage = "dumpComplete";
// The delay of the refill posted after bind and of the one posted while the authentication state
// is still pending.
const boost::posix_time::seconds customerInfoRetryDelay(2);

QString qualified(const char* method)
{
    return QStringLiteral("Kelvra::Account::JSObject::") + QString::fromUtf8(method);
}

// Returns true, meaning the call was handled, with false as the script's result and the exception
// text set.
bool refuse(const char* method, CefRefPtr<CefV8Value>& retval, CefString& exception)
{
    KELVRA_LOG_IN(qualified(method), Logging::ERROR, accountApiObjectCategory, "incorrectArguments");
    exception = "incorrectArguments";
    retval = CefV8Value::CreateBool(false);
    return true;
}

// true tells the caller that the function was handled; value is what the script receives.
bool answer(CefRefPtr<CefV8Value>& retval, bool value)
{
    retval = CefV8Value::CreateBool(value);
    return true;
}

bool isOneString(const CefV8ValueList& arguments)
{
    return arguments.size() == 1 && arguments[0] && arguments[0]->IsString();
}

// The body defaults to an empty dictionary, for messages that carry no data.
void send(const char* name, CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create())
{
    Ipc::sendMessageToOtherProcess(body, name);
}

void setString(CefRefPtr<CefV8Value> object, const char* key, const std::string& value)
{
    object->SetValue(key, CefV8Value::CreateString(CefString(value)), V8_PROPERTY_ATTRIBUTE_NONE);
}

void setBool(CefRefPtr<CefV8Value> object, const char* key, bool value)
{
    object->SetValue(key, CefV8Value::CreateBool(value), V8_PROPERTY_ATTRIBUTE_NONE);
}

void setInt(CefRefPtr<CefV8Value> object, const char* key, std::int32_t value)
{
    object->SetValue(key, CefV8Value::CreateInt(value), V8_PROPERTY_ATTRIBUTE_NONE);
}

// The array elements keep the set's iteration order.
CefRefPtr<CefV8Value> stringArray(const CustomerInfo::TextSet& texts)
{
    CefRefPtr<CefV8Value> array = CefV8Value::CreateArray(static_cast<int>(texts.size()));
    int index = 0;
    for (const std::string& text : texts)
        array->SetValue(index++, CefV8Value::CreateString(CefString(text)));
    return array;
}

// The share of the overall progress of each client: the cloud library dominates, the local scan
// counts for nothing; eleven clients at 100 add up to exactly 100.
int syncWeight(const Foundation::StringImpl& client)
{
    if (client == u"TavrenSync")
        return 45;
    if (client == u"LyricsSync")
        return 15;
    if (client == u"LocalMediaSync")
        return 0;
    // Every other client, known by name or not, counts 5.
    return 5;
}

} // namespace

// ---- the module ----------------------------------------------------------------------------------

ApiObject::ApiObject()
    : Api::NativeApiObject("Account")
{
    // Both lambdas capture this, and the destructor resets both connections.
    m_syncProgressConnection = Event::subscribeOnThread(
        syncProgressMessage, [this](const Event::Arguments& arguments) { handleSyncProgress(arguments); },
        Event::RENDER_THREAD);
    m_dumpCompleteConnection = Event::subscribeOnThread(
        dumpCompleteMessage, [this](const Event::Arguments& arguments) { handleDumpComplete(arguments); },
        Event::RENDER_THREAD);
}

ApiObject::~ApiObject()
{
    m_syncStatusCallback = nullptr;
    m_dumpCompleteCallback = nullptr;
    m_syncProgressConnection.reset();
    m_dumpCompleteConnection.reset();
}

CefRefPtr<JS::NativeJSObject> ApiObject::createJSObject(
    CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame>, CefRefPtr<CefV8Context> context)
{
    // Without a browser or a main frame the context URL is empty, and authUrlMatches then compares
    // the stored URL against empty text.
    CefRefPtr<CefFrame> mainFrame = browser ? browser->GetMainFrame() : nullptr;
    const std::string url = mainFrame ? mainFrame->GetURL().ToString() : std::string();
    // The module is passed so that the new object can install its sync and dump callbacks on it.
    return new JSObject(context, url, this);
}

void ApiObject::handleSyncProgress(const std::vector<boost::any>& arguments)
{
    // A message that is not a process message, or a body without a SyncClients list, is ignored.
    const CefRefPtr<CefProcessMessage> message = Ipc::getMessage(arguments);
    if (!message)
        return;
    const CefRefPtr<CefDictionaryValue> body = Ipc::getArgumentDictionary(message->GetArgumentList());
    if (!body || body->GetType("SyncClients") != VTYPE_LIST)
        return;
    const CefRefPtr<CefListValue> list = body->GetList("SyncClients");
    SyncStatusMap clients;
    for (std::size_t i = 0; i < list->GetSize(); ++i) {
        // Entries that are not dictionaries are skipped; the others are keyed by SyncClientName
        // and carry their status and percent.
        if (list->GetType(i) != VTYPE_DICTIONARY)
            continue;
        const CefRefPtr<CefDictionaryValue> client = list->GetDictionary(i);
        clients[client->GetString("SyncClientName").ToString16()]
            = {client->GetInt("SyncStatus"), client->GetInt("SyncProgressPercent")};
    }
    const bool initialSyncCompleted = body->GetBool("initialSyncCompleted");
    // Until a JSObject has installed its callback, the progress is dropped.
    if (m_syncStatusCallback)
        m_syncStatusCallback(clients, initialSyncCompleted);
}

void ApiObject::handleDumpComplete(const std::vector<boost::any>& arguments)
{
    const CefRefPtr<CefProcessMessage> message = Ipc::getMessage(arguments);
    if (!message)
        return;
    const CefRefPtr<CefDictionaryValue> body = Ipc::getArgumentDictionary(message->GetArgumentList());
    if (!body)
        return;
    // Likewise, a finished dump is dropped while no callback is installed.
    if (m_dumpCompleteCallback)
        m_dumpCompleteCallback(body->GetString("dumpPath").ToString());
}

// ---- the script object ---------------------------------------------------------------------------

template <class... Args> std::function<void(Args...)> JSObject::whileAlive(void (JSObject::*method)(Args...))
{
    // Only a weak reference to the lifetime token is kept. The destructor resets the token, after
    // which the wrapper never dereferences the captured this.
    std::weak_ptr<int> alive = m_lifetime;
    return [alive, this, method](Args... arguments) {
        if (alive.lock())
            (this->*method)(arguments...);
    };
}

JSObject::JSObject(CefRefPtr<CefV8Context> context, std::string contextUrl, ApiObject* module)
    : m_context(std::move(context))
    , m_contextUrl(std::move(contextUrl))
{
    // Any CustomerInfo event triggers a refill. Before bind there is no object to fill, and the
    // refill returns early.
    m_customerInfoConnection = Event::subscribeOnThread(
        "CustomerInfo.*", [this](const Event::Arguments&) { updateCustomerInfoData(); }, Event::RENDER_THREAD);
    if (module) {
        // Wrapped by whileAlive, so a late call after destruction never reaches this object.
        module->setSyncStatusCallback(whileAlive(&JSObject::updateSyncStatus));
        module->setDumpCompleteCallback(whileAlive(&JSObject::onDumpComplete));
    }
    sendContextUrlToAccountManager();
}

JSObject::~JSObject()
{
    KELVRA_LOG(Logging::TRACE, accountApiObjectCategory, "") << "Account JS object destroyed";
    // Reset first, so any whileAlive wrapper still held by the module or by a pending task does
    // nothing from here on.
    m_lifetime.reset();
    m_customerInfoConnection.reset();
    m_contentLanguagesCallback = nullptr;
    m_dumpCallback = nullptr;
    m_syncStatusObject = nullptr;
    m_customerInfoObject = nullptr;
    m_context = nullptr;
}

void JSObject::bind(CefRefPtr<CefV8Value> object)
{
    registerFunction("signOut", this, &JSObject::signOut);
    registerFunction("writeDBDump", this, &JSObject::writeDBDump);
    registerFunction("signInComplete", this, &JSObject::signInComplete);
    registerFunction("forceReSync", this, &JSObject::forceReSync);
    registerFunction("deviceAuthorizationComplete", this, &JSObject::deviceAuthorizationComplete);
    registerFunction("startAccountSync", this, &JSObject::startAccountSync);
    registerFunction("raiseException", this, &JSObject::raiseException);
    registerFunction("clearException", this, &JSObject::clearException);
    registerFunction("getContentLanguages", this, &JSObject::getContentLanguages);
    registerFunction("setContentLanguages", this, &JSObject::setContentLanguages);
    registerFunction("setEnableExplicitLanguageFilter", this, &JSObject::setEnableExplicitLanguageFilter);

    // The observable objects are made inside the page's own context.
    JS::V8ContextScope scope(m_context);
    m_syncStatusObject = JS::createNamedObservableObject(syncStatusId);
    object->SetValue("SyncStatus", m_syncStatusObject, V8_PROPERTY_ATTRIBUTE_NONE);
    // The answer arrives as a sync progress message and reaches updateSyncStatus through the
    // module.
    send("AccountMessage_GetSyncProgress");
    m_customerInfoObject = JS::createNamedObservableObject(customerInfoId);
    object->SetValue("customerInfo", m_customerInfoObject, V8_PROPERTY_ATTRIBUTE_NONE);
    // Filled at once, and again after customerInfoRetryDelay through the posted refill.
    updateCustomerInfoData();
    postCustomerInfoUpdate();
    // From here on every refill, the delayed one included, skips the URL check in
    // updateCustomerInfoData; only the refill above may run it.
    m_authUrlChecked = true;
}

// ---- functions -----------------------------------------------------------------------------------

bool JSObject::signOut(const CefV8ValueList&, CefRefPtr<CefV8Value>& retval, CefString&)
{
    CustomerInfo::signOut();
    return answer(retval, true);
}

bool JSObject::writeDBDump(const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval, CefString&)
{
    // A missing or non-function argument keeps any earlier callback. The result arrives later
    // through onDumpComplete.
    if (arguments.size() == 1 && arguments[0] && arguments[0]->IsFunction())
        m_dumpCallback = new JS::Callback(arguments[0]);
    send("writeDBDump");
    return answer(retval, true);
}

bool JSObject::signInComplete(const CefV8ValueList&, CefRefPtr<CefV8Value>& retval, CefString&)
{
    CustomerInfo::setAuthenticationState(CustomerInfo::SignedIn);
    CustomerInfo::commitChanges();
    return answer(retval, true);
}

bool JSObject::forceReSync(const CefV8ValueList&, CefRefPtr<CefV8Value>& retval, CefString&)
{
    // One resync at a time. It becomes Requested here, Running when a status with
    // initialSyncCompleted false arrives, and Idle again when the overall status becomes error or
    // completed.
    if (m_reSyncState != Idle) {
        KELVRA_LOG(Logging::ERROR, accountApiObjectCategory, "reSyncing") << "ReSync already in progress";
        return answer(retval, false);
    }
    m_reSyncState = Requested;
    // reSyncing shows at once, without waiting for the next status update.
    if (m_syncStatusObject && m_context && m_context->IsValid()) {
        JS::V8ContextScope scope(m_context);
        setBool(m_syncStatusObject, "reSyncing", true);
        JS::UpdateDispatcher::instance().sendUpdate(syncStatusId);
    }
    send("forceReSync");
    return answer(retval, true);
}

bool JSObject::deviceAuthorizationComplete(const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval, CefString&)
{
    // The state changes even when the argument is missing or is not an object.
    CustomerInfo::setAuthenticationState(CustomerInfo::AuthFinished);
    if (arguments.size() == 1 && arguments[0] && arguments[0]->IsObject()) {
        // The object is kept as JSON text, and it is written under CustomerInfo's lock only when
        // it differs from the stored text.
        const std::string status = JS::v8ToJSONText(arguments[0]);
        Foundation::details::ScopedLock guard(CustomerInfo::instance().lock());
        if (CustomerInfo::getDeviceAuthStatus() != status)
            CustomerInfo::setDeviceAuthStatus(status);
    }
    CustomerInfo::commitChanges();
    return answer(retval, true);
}

bool JSObject::startAccountSync(const CefV8ValueList&, CefRefPtr<CefV8Value>& retval, CefString&)
{
    send("StartAccountSync_AccountManager");
    return answer(retval, true);
}

bool JSObject::raiseException(const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval, CefString& exception)
{
    if (!isOneString(arguments))
        return refuse("raiseException", retval, exception);
    CustomerInfo::raiseException(arguments[0]->GetStringValue().ToString());
    CustomerInfo::commitChanges();
    return answer(retval, true);
}

bool JSObject::clearException(const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval, CefString& exception)
{
    if (!isOneString(arguments))
        return refuse("clearException", retval, exception);
    CustomerInfo::clearException(arguments[0]->GetStringValue().ToString());
    CustomerInfo::commitChanges();
    return answer(retval, true);
}

bool JSObject::getContentLanguages(
    const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval, CefString& exception)
{
    if (arguments.size() != 1 || !arguments[0] || !arguments[0]->IsFunction())
        return refuse("getContentLanguages", retval, exception);
    // This replaces any earlier callback; the language list goes to whichever callback is stored
    // when the list arrives.
    m_contentLanguagesCallback = new JS::Callback(arguments[0]);
    // The list may come on the thread of the request's answer; it is handed to the page here.
    const std::function<void(const std::vector<AvailableLanguage>&)> receiver
        = whileAlive(&JSObject::onContentLanguages);
    Internationalization::instance().requestAvailableContentLanguages(
        [receiver](const std::vector<AvailableLanguage>& languages) {
            // The list is handed over on the render thread, where the script values are created.
            if (Event::Dispatcher::currentlyOn(Event::RENDER_THREAD))
                receiver(languages);
            else
                Event::Dispatcher::post(Event::RENDER_THREAD, [receiver, languages] { receiver(languages); });
        });
    return answer(retval, true);
}

bool JSObject::setContentLanguages(
    const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval, CefString& exception)
{
    if (arguments.size() != 1 || !arguments[0] || !arguments[0]->IsArray())
        return refuse("setContentLanguages", retval, exception);
    const CefRefPtr<CefV8Value> array = arguments[0];
    const int length = array->GetArrayLength();
    // Only the first element's type is checked. An empty array passes the check and sends an empty
    // list.
    if (length > 0) {
        const CefRefPtr<CefV8Value> first = array->GetValue(0);
        if (!first || !first->IsString())
            return refuse("setContentLanguages", retval, exception);
    }
    CefRefPtr<CefListValue> languages = CefListValue::Create();
    for (int i = 0; i < length; ++i) {
        const CefRefPtr<CefV8Value> element = array->GetValue(i);
        const bool isText = element && element->IsString();
        // Later elements that are not strings become empty strings: ["en", 3] sends "en" and "".
        languages->SetString(static_cast<std::size_t>(i), isText ? element->GetStringValue() : CefString());
    }
    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    body->SetList("languages", languages);
    send("updateContentLanguagesMessage", body);
    return answer(retval, true);
}

bool JSObject::setEnableExplicitLanguageFilter(
    const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval, CefString& exception)
{
    if (arguments.size() != 1 || !arguments[0] || !arguments[0]->IsBool())
        return refuse("setEnableExplicitLanguageFilter", retval, exception);
    // The filter on means explicit language is not allowed.
    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    // Example: a page that passes true sends false under this key.
    body->SetBool("upateParentalControls", !arguments[0]->GetBoolValue());
    send("upateParentalControls", body);
    return answer(retval, true);
}

// ---- refills and answers -------------------------------------------------------------------------

void JSObject::sendContextUrlToAccountManager()
{
    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    body->SetString("url", CefString(m_contextUrl));
    send("ChangeAuthenticationUrl_AccountManager", body);
    KELVRA_LOG(Logging::INFO, accountApiObjectCategory, "sendingURLToBrowserProcess").field("url", QString::fromStdString(m_contextUrl));
}

bool JSObject::authUrlMatches() const
{
    // Matches only when the stored authentication URL equals this page's URL and the state is no
    // longer Pending.
    return CustomerInfo::getAuthenticationUrl() == m_contextUrl
        && CustomerInfo::getAuthenticationState() != CustomerInfo::Pending;
}

void JSObject::postCustomerInfoUpdate()
{
    // The reference keeps this object alive until the delayed refill has run.
    CefRefPtr<JSObject> self(this);
    Event::Dispatcher::postDelayed(
        Event::RENDER_THREAD, [self] { self->updateCustomerInfoData(); }, customerInfoRetryDelay);
}

void JSObject::updateCustomerInfoData()
{
    // An invalid or missing context is logged, and nothing is written.
    if (!m_context || !m_context->IsValid()) {
        KELVRA_LOG(Logging::ERROR, accountApiObjectCategory, "updateWithInvalidContext");
        return;
    }
    // Before bind there is no object yet, and the refill returns quietly.
    if (!m_customerInfoObject)
        return;
    // The check repeats on each refill until m_authUrlChecked is set. Each time, the URL is sent
    // again, and only a Pending state schedules one more refill and closes the check.
    if (!m_authUrlChecked && !authUrlMatches()) {
        const int state = CustomerInfo::getAuthenticationState();
        KELVRA_LOG(Logging::WARNING, accountApiObjectCategory, "wrongAuthUrlAndPending")
            .field("contextUrl", QString::fromStdString(m_contextUrl))
            .field("authUrl", QString::fromStdString(CustomerInfo::getAuthenticationUrl()))
            .field("authState", QString::fromStdString(CustomerInfo::authenticationStateName(state)));
        sendContextUrlToAccountManager();
        if (state == CustomerInfo::Pending) {
            postCustomerInfoUpdate();
            m_authUrlChecked = true;
        }
    }
    // The object is filled even when the URL did not match.
    JS::V8ContextScope scope(m_context);
    fillCustomerInfo();
    JS::UpdateDispatcher::instance().sendUpdate(customerInfoId);
}

void JSObject::fillCustomerInfo()
{
    const CefRefPtr<CefV8Value> info = m_customerInfoObject;
    setString(info, "customerId", CustomerInfo::getCustomerId());
    setString(info, "marketplaceId", CustomerInfo::getMarketplaceId());
    setString(info, "musicTerritory", CustomerInfo::getMusicTerritory());
    setString(info, "deviceId", CustomerInfo::getDeviceId());
    setString(info, "deviceType", CustomerInfo::getDeviceType());
    setString(info, "accountStatus", CustomerInfo::getAccountStatus());
    setString(info, "name", CustomerInfo::getName());
    setString(info, "country", CustomerInfo::getCountryOfResidence());
    setBool(info, "isInternal", CustomerInfo::getIsInternal());
    setBool(info, "migrationCandidate", CustomerInfo::getMigrationCandidate());
    setBool(info, "accountVerified", CustomerInfo::getAccountVerified());
    setBool(info, "isPremium", CustomerInfo::getPremiumAccount());
    setBool(info, "isOvalo", CustomerInfo::getOvaloAccount());
    setBool(info, "isSubscription", CustomerInfo::getSubscriptionAccount());
    setBool(info, "isOvaloTrialEligible", CustomerInfo::getOvaloTrialEligibility());
    setBool(info, "showOvaloUX", CustomerInfo::getShowOvaloUX());
    setBool(info, "isSubscriptionPlaybackAccess", CustomerInfo::getSubscriptionPlaybackAccess());
    setBool(info, "isFamilySubscriptionAvailable", CustomerInfo::getFamilySubscriptionAvailable());
    setBool(info, "isSubscriptionTrialEligible", CustomerInfo::getSubscriptionTrialEligibility());
    setBool(info, "isFamilySubscriptionTrialEligible", CustomerInfo::getFamilySubscriptionTrialEligibility());
    setBool(info, "showSubscriptionUX", CustomerInfo::getShowSubscriptionUX());
    setInt(info, "maxTrackCount", CustomerInfo::getMaxTrackCount());
    setInt(info, "totalTrackCount", CustomerInfo::getTotalTrackCount());
    setString(info, "authentcationState", CustomerInfo::getAuthenticationStateName());
    setString(info, "subscriptionPlanName", CustomerInfo::getSubscriptionPlanName());
    setString(info, "ovaloSubscriptionPricing", CustomerInfo::getOvaloSubscriptionPricing());
    setString(info, "nonOvaloSubscriptionPricing", CustomerInfo::getNonOvaloSubscriptionPricing());
    setString(info, "familySubscriptionPricing", CustomerInfo::getFamilySubscriptionPricing());
    setString(info, "currencyType", CustomerInfo::getCurrencyType());
    setString(info, "preferredContentLanguages", CustomerInfo::getPreferredContentLanguagesText());
    setBool(info, "preferredLanguagesPreviouslySet", CustomerInfo::getPreferredLanguagesPreviouslySet());
    setBool(info, "enableExplicitLanguageFilter", CustomerInfo::getEnableExplicitLanguageFilter());
    const std::string deviceAuthStatus = CustomerInfo::getDeviceAuthStatus();
    // An empty status becomes undefined; any other text is parsed as JSON into a script value.
    info->SetValue("deviceAuthStatus",
        deviceAuthStatus.empty() ? CefV8Value::CreateUndefined() : JS::JSONCefV8Parser::fromString(deviceAuthStatus),
        V8_PROPERTY_ATTRIBUTE_NONE);
    info->SetValue("exceptions", stringArray(CustomerInfo::getExceptions()), V8_PROPERTY_ATTRIBUTE_NONE);
}

void JSObject::updateSyncStatus(const ApiObject::SyncStatusMap& clients, bool initialSyncCompleted)
{
    if (!m_syncStatusObject || !m_context || !m_context->IsValid())
        return;
    JS::V8ContextScope scope(m_context);
    bool inProgress = false;
    bool pending = false;
    bool failed = false;
    // Each client both sets the flags for the overall status and gets its own entry on the object.
    for (const auto& client : clients) {
        const std::int32_t status = client.second.status;
        if (status == Datastore::IN_PROGRESS) {
            inProgress = true;
        } else if (status == Datastore::PENDING) {
            pending = true;
        } else if (status == Datastore::SYNC_ERROR) {
            failed = true;
        } else if (status < Datastore::IN_PROGRESS || status > Datastore::PENDING) {
            failed = true;
            KELVRA_LOG(Logging::ERROR, accountApiObjectCategory, "UnexpectedSyncStatus").field("status", status);
        }
        CefRefPtr<CefV8Value> entry = JS::createV8Object();
        setString(entry, "SyncStatus", Datastore::SyncCoordinator::syncStatusName(status));
        const std::int32_t percent = client.second.progressPercent;
        // A percent outside 0..100 is left off the client's entry but still counts in the overall
        // sum below.
        if (percent >= 0 && percent <= 100)
            setInt(entry, "SyncProgressPercent", percent);
        else
            KELVRA_LOG(Logging::INFO, accountApiObjectCategory, "") << "Unexpected Sync Progress: " << percent;
        // Entries are keyed by client name. Clients missing from this update keep their earlier
        // entries on the object.
        m_syncStatusObject->SetValue(CefString(client.first), entry, V8_PROPERTY_ATTRIBUTE_NONE);
    }
    setBool(m_syncStatusObject, "initialSyncCompleted", initialSyncCompleted);

    // Precedence: any client in progress; then any pending client or an unfinished initial sync;
    // then any error; otherwise completed.
    Datastore::SyncStatus overall = Datastore::COMPLETED;
    if (inProgress)
        overall = Datastore::IN_PROGRESS;
    else if (pending || !initialSyncCompleted)
        overall = Datastore::PENDING;
    else if (failed)
        overall = Datastore::SYNC_ERROR;
    // This is checked before the step from Requested to Running, so a single update never takes a
    // resync from Requested to Idle.
    if ((overall == Datastore::SYNC_ERROR || overall == Datastore::COMPLETED) && m_reSyncState == Running)
        m_reSyncState = Idle;
    const std::string overallName = Datastore::SyncCoordinator::syncStatusName(overall);
    KELVRA_LOG(Logging::INFO, accountApiObjectCategory, "") << "Overall Sync Status: " << overallName
                                            << ", is initial sync completed " << (initialSyncCompleted ? 1 : 0);
    setString(m_syncStatusObject, "SyncStatus", overallName);

    if (m_reSyncState == Requested && !initialSyncCompleted)
        m_reSyncState = Running;
    setBool(m_syncStatusObject, "reSyncing", m_reSyncState != Idle);

    // With no clients, the earlier SyncProgressPercent stays on the object.
    if (!clients.empty()) {
        int progress = 100;
        if (overall == Datastore::COMPLETED) {
            KELVRA_LOG(Logging::INFO, accountApiObjectCategory, "") << "Sync overall progress complete; 100% progress";
        } else {
            progress = 0;
            // The weighting uses integers: TavrenSync at 50% adds 50*45/100 = 22, and LyricsSync
            // at 100% adds 15, so the two give 37.
            for (const auto& client : clients)
                progress += client.second.progressPercent * syncWeight(client.first) / 100;
            // Percents above 100 from the other process can push the sum past 100; the sum is
            // capped at 100.
            if (progress > 100) {
                KELVRA_LOG(Logging::WARNING, accountApiObjectCategory, "SyncProgressError").field("syncProgress", progress);
                progress = 100;
            }
            KELVRA_LOG(Logging::INFO, accountApiObjectCategory, "") << "Sync Overall Progress: " << progress;
        }
        setInt(m_syncStatusObject, "SyncProgressPercent", progress);
    }
    JS::UpdateDispatcher::instance().sendUpdate(syncStatusId);
}

void JSObject::onContentLanguages(const std::vector<AvailableLanguage>& languages)
{
    if (!m_contentLanguagesCallback)
        return;
    const CustomerInfo::TextSet preferred = CustomerInfo::getPreferredContentLanguages();
    // Preferred languages come first, then the rest, each group in the order received.
    std::vector<const AvailableLanguage*> ordered;
    for (const AvailableLanguage& language : languages) {
        if (preferred.count(language.languageCode))
            ordered.push_back(&language);
    }
    for (const AvailableLanguage& language : languages) {
        if (!preferred.count(language.languageCode))
            ordered.push_back(&language);
    }
    const CefRefPtr<CefV8Context> context = m_contentLanguagesCallback->context();
    // When the callback's context is no longer valid, nothing is sent and the callback stays
    // stored.
    if (!context || !context->IsValid())
        return;
    JS::V8ContextScope scope(context);
    CefRefPtr<CefV8Value> array = CefV8Value::CreateArray(static_cast<int>(ordered.size()));
    int index = 0;
    for (const AvailableLanguage* language : ordered) {
        CefRefPtr<CefV8Value> entry = JS::createV8Object();
        setString(entry, "id", language->languageCode);
        setBool(entry, "enabled", preferred.count(language->languageCode) > 0);
        entry->SetValue("displayName", CefV8Value::CreateString(CefString(language->displayName)),
            V8_PROPERTY_ATTRIBUTE_NONE);
        entry->SetValue("nativeScript", CefV8Value::CreateString(CefString(language->nativeScript)),
            V8_PROPERTY_ATTRIBUTE_NONE);
        array->SetValue(index++, entry);
    }
    m_contentLanguagesCallback->run({array});
}

void JSObject::onDumpComplete(const std::string& dumpPath)
{
    const CefRefPtr<JS::Callback> callback = m_dumpCallback;
    if (!callback)
        return;
    // Cleared before running, so a stored callback answers at most one dump, even when its context
    // turns out to be invalid.
    m_dumpCallback = nullptr;
    const CefRefPtr<CefV8Context> context = callback->context();
    if (!context || !context->IsValid())
        return;
    JS::V8ContextScope scope(context);
    CefRefPtr<CefV8Value> result = JS::createV8Object();
    setString(result, "dumpPath", dumpPath);
    callback->run({result});
}

} // namespace Account
} // namespace Kelvra
