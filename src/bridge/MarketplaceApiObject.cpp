/*
 * Exposes the marketplace settings to a page's script context as the "Marketplace" object.
 * ApiObject makes one JSObject per context, and bind registers its three functions and two
 * observable objects, then fills them. Subscriptions on the render thread refill "settings" when
 * the settings, marketplace id or music territory change, and refill "strings" when the locale
 * changes. Every refill clears the object, copies in fresh JSON members and passes the object's id
 * to UpdateDispatcher so observers see the change.
 */
#include "bridge/MarketplaceApiObject.h"

#include <rapidjson/document.h>

#include "bridge/JSONCefV8Parser.h"
#include "bridge/JSONUtils.h"
#include "bridge/UpdateDispatcher.h"
#include "bridge/V8ContextScope.h"
#include "desktop/Internationalization.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Logging.h"
#include "native/Util/Strings.h"
#include "services/CustomerInfo.h"
#include "services/MarketplaceSettings.h"

namespace Kelvra {
namespace Marketplace {

namespace {

const char* const marketplaceApiObjectCategory = "Marketplace_API";
const char* const settingsId = "_marketplaceSettings";
const char* const stringsId = "_strings";

// Shared rejection path: logs at ERROR, sets the script exception to "incorrectArguments" and
// gives the page false. It returns true to say the call was handled.
bool refuseMarketplaceCall(const char* function, CefRefPtr<CefV8Value>& retval, CefString& exception)
{
    KELVRA_LOG_IN(QString(function), Logging::ERROR, marketplaceApiObjectCategory, "incorrectArguments");
    exception = "incorrectArguments";
    retval = CefV8Value::CreateBool(false);
    return true;
}

bool areStrings(const CefV8ValueList& arguments, std::size_t count)
{
    // The count must match exactly and every argument must be a non-null string; e.g.
    // isSupported("a", "b") fails.
    if (arguments.size() != count)
        return false;
    for (const auto& argument : arguments) {
        if (!argument || !argument->IsString())
            return false;
    }
    return true;
}

void clearKeys(CefRefPtr<CefV8Value> object)
{
    std::vector<CefString> keys;
    object->GetKeys(keys);
    for (const CefString& key : keys)
        object->DeleteValue(key);
}

// Each top-level member of the JSON object text, as script values.
void setMembers(CefRefPtr<CefV8Value> object, const std::string& json)
{
    rapidjson::Document document;
    // Text that fails to parse, or is not a JSON object, adds nothing, so a just-cleared object
    // stays empty. Members whose conversion yields no value are skipped.
    if (JS::getDocument(json, document) != 0 || !document.IsObject())
        return;
    for (const auto& member : document.GetObject()) {
        CefRefPtr<CefV8Value> value = JS::JSONCefV8Parser::parse(member.value);
        if (value)
            object->SetValue(CefString(member.name.GetString()), value, V8_PROPERTY_ATTRIBUTE_NONE);
    }
}

} // namespace

JSObject::JSObject(CefRefPtr<CefV8Context> context)
    : m_context(std::move(context))
{
    const int thread = Event::RENDER_THREAD;
    const auto settings = [this](const Event::Arguments&) { updateSettings(); };
    // The three customer and settings topics all refill "settings", which also refills "strings";
    // the locale topic refills only "strings". All four callbacks run on the render thread.
    m_subscriptions[0] = Event::subscribeOnThread(MarketplaceSettings::updateTopic, settings, thread);
    m_subscriptions[1] = Event::subscribeOnThread(CustomerInfo::marketPlaceIdTopic, settings, thread);
    m_subscriptions[2] = Event::subscribeOnThread("CustomerInfo.MusicTerritory", settings, thread);
    m_subscriptions[3] = Event::subscribeOnThread(
        Internationalization::updateTopic, [this](const Event::Arguments&) { updateStrings(); }, thread);
}

JSObject::~JSObject()
{
    for (auto& subscription : m_subscriptions)
        subscription.reset();
}

void JSObject::bind(CefRefPtr<CefV8Value> object)
{
    registerFunction("getMarketplaceData", this, &JSObject::getMarketplaceData);
    registerFunction("isSupported", this, &JSObject::isSupported);
    registerFunction("getCountriesByMarketplace", this, &JSObject::getCountriesByMarketplace);
    m_settingsObject = JS::createNamedObservableObject(settingsId);
    object->SetValue("settings", m_settingsObject, V8_PROPERTY_ATTRIBUTE_NONE);
    m_stringsObject = JS::createNamedObservableObject(stringsId);
    object->SetValue("strings", m_stringsObject, V8_PROPERTY_ATTRIBUTE_NONE);
    // The initial fill: updateSettings also calls updateStrings, so both objects are populated
    // before the page first reads them.
    updateSettings();
}

bool JSObject::getMarketplaceData(const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval, CefString& exception)
{
    if (!areStrings(arguments, 2))
        return refuseMarketplaceCall("Kelvra::Marketplace::JSObject::getMarketplaceData", retval, exception);
    // The entry reaches the page by way of its JSON text, parsed into a script value.
    const MarketplaceInfo entry = MarketplaceSettings::getTerritoryObject(
        arguments[0]->GetStringValue().ToString(), arguments[1]->GetStringValue().ToString());
    retval = JS::JSONCefV8Parser::fromString(entry.writeJson());
    return true;
}

bool JSObject::isSupported(const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval, CefString& exception)
{
    if (!areStrings(arguments, 1))
        return refuseMarketplaceCall("Kelvra::Marketplace::JSObject::isSupported", retval, exception);
    retval = CefV8Value::CreateBool(MarketplaceSettings::hasMarketplace(arguments[0]->GetStringValue().ToString()));
    return true;
}

bool JSObject::getCountriesByMarketplace(
    const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval, CefString& exception)
{
    if (!arguments.empty())
        return refuseMarketplaceCall("Kelvra::Marketplace::JSObject::getCountriesByMarketplace", retval, exception);
    const auto marketplaces = MarketplaceSettings::getMarketplaceCountries();
    // Both arrays are sized up front and filled by running counters. Each country pair's first
    // element becomes "musicTerritory" and its second "countryName"; e.g. marketplace "m" with the
    // pair ("t", "Name") gives [{marketplaceId: "m", countryNameList: [{countryName: "Name",
    // musicTerritory: "t"}]}].
    retval = CefV8Value::CreateArray(static_cast<int>(marketplaces->size()));
    int index = 0;
    for (const MarketplaceCountries& marketplace : *marketplaces) {
        CefRefPtr<CefV8Value> countries = CefV8Value::CreateArray(static_cast<int>(marketplace.countries.size()));
        int country = 0;
        for (const auto& entry : marketplace.countries) {
            CefRefPtr<CefV8Value> item = CefV8Value::CreateObject(nullptr);
            item->SetValue("countryName", CefV8Value::CreateString(CefString(entry.second)), V8_PROPERTY_ATTRIBUTE_NONE);
            item->SetValue("musicTerritory", CefV8Value::CreateString(CefString(entry.first)), V8_PROPERTY_ATTRIBUTE_NONE);
            countries->SetValue(country++, item);
        }
        CefRefPtr<CefV8Value> item = CefV8Value::CreateObject(nullptr);
        item->SetValue("marketplaceId", CefV8Value::CreateString(CefString(marketplace.marketplaceId)),
            V8_PROPERTY_ATTRIBUTE_NONE);
        item->SetValue("countryNameList", countries, V8_PROPERTY_ATTRIBUTE_NONE);
        retval->SetValue(index++, item);
    }
    return true;
}

void JSObject::updateSettings()
{
    // Does nothing before bind has created the object or once the context is no longer valid, so a
    // topic event arriving at those times is dropped.
    if (!m_settingsObject || !m_context || !m_context->IsValid())
        return;
    {
        JS::V8ContextScope scope(m_context);
        const MarketplaceInfo entry = MarketplaceSettings::getTerritoryObject();
        // Clearing first drops members the new entry no longer has. "syncedWithRemote" is set
        // after the copy, so it wins over any member of that name.
        clearKeys(m_settingsObject);
        setMembers(m_settingsObject, entry.writeJson());
        m_settingsObject->SetValue("syncedWithRemote",
            CefV8Value::CreateBool(MarketplaceSettings::instance()->isSyncedWithRemote()), V8_PROPERTY_ATTRIBUTE_NONE);
        JS::UpdateDispatcher::instance().sendUpdate(settingsId);
    }
    updateStrings();
}

void JSObject::updateStrings()
{
    if (!m_stringsObject || !m_context || !m_context->IsValid())
        return;
    JS::V8ContextScope scope(m_context);
    clearKeys(m_stringsObject);
    setMembers(m_stringsObject, writeStringMapJson(MarketplaceSettings::getStringSet()));
    JS::UpdateDispatcher::instance().sendUpdate(stringsId);
}

ApiObject::ApiObject()
    : Api::NativeApiObject("Marketplace")
{
}

CefRefPtr<JS::NativeJSObject> ApiObject::createJSObject(
    CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefV8Context> context)
{
    return new JSObject(context);
}

} // namespace Marketplace
} // namespace Kelvra
