/*
 * Keeps the V8 object of one page section: the constructor creates it with a hidden _id, the type
 * and undefined items, and each JSON text that arrives later has its object members copied onto it
 * by applyMember before an update notice is sent.
 */
#include "bridge/JSPageSection.h"

#include <string>

#include "bridge/JSONCefV8Parser.h"
#include "bridge/JSONUtils.h"
#include "bridge/UpdateDispatcher.h"
#include "bridge/V8ContextScope.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Logging.h"

namespace Kelvra {
namespace Views {

JSPageSection::JSPageSection(const CefString& id, const CefString& type, const CefString& pageType,
                             const CefString& contentType, CefRefPtr<CefV8Context> context,
                             JS::CollectionProxyInterface& proxy, const CefString& updateNotice)
    : BaseJSObject(context)
    , BaseObjectMessageInterface(id.ToString(), Event::RENDER_THREAD)
    , m_proxy(proxy)
    , m_id(id)
    , m_type(type)
    , m_pageType(pageType)
    , m_contentType(contentType)
    , m_updateNotice(updateNotice)
{
    JS::V8ContextScope scope(m_context);
    m_pageObject = JS::createObservableObject(nullptr);
    // Script can neither reassign _id nor see it among the object's keys.
    m_pageObject->SetValue("_id", CefV8Value::CreateString(m_id),
                           static_cast<CefV8PropertyAttribute>(V8_PROPERTY_ATTRIBUTE_READONLY | V8_PROPERTY_ATTRIBUTE_DONTENUM));
    m_pageObject->SetValue("type", CefV8Value::CreateString(m_type), V8_PROPERTY_ATTRIBUTE_NONE);
    m_pageObject->SetValue("items", CefV8Value::CreateUndefined(), V8_PROPERTY_ATTRIBUTE_NONE);
    sendRefresh();
}

JSPageSection::~JSPageSection()
{
    releaseSubscriptions();
    KELVRA_LOG_IN(QStringLiteral("Kelvra::Views::JSPageSection::~JSPageSection"), Logging::TRACE, "JSPageSection",
                  "");
}

void JSPageSection::onUpdateObject(const CefString& text)
{
    // With no live context no V8 work is possible.
    if (!m_context || !m_context->IsValid())
        return;
    JS::V8ContextScope scope(m_context);
    rapidjson::Document document;
    if (JS::getDocument(text.ToString(), document) == 0 && document.IsObject()) {
        // rapidjson keeps duplicate member names, so a later duplicate is applied after the
        // earlier one and its value stays.
        for (auto member = document.MemberBegin(); member != document.MemberEnd(); ++member)
            applyMember(std::string(member->name.GetString(), member->name.GetStringLength()), member->value);
    }
    // Sent even when the text did not parse or was not an object, in which case nothing changed.
    JS::UpdateDispatcher::instance().sendUpdate(m_updateNotice);
}

void JSPageSection::applyMember(const std::string& key, const rapidjson::Value& value)
{
    if (key == "name") {
        // Example: pageType home and name "new" give "home_new"; a name that is not a string gives
        // "home_".
        const std::string name = value.IsString() ? std::string(value.GetString(), value.GetStringLength()) : std::string();
        m_pageObject->SetValue("pageType", CefV8Value::CreateString(m_pageType.ToString() + "_" + name),
                               V8_PROPERTY_ATTRIBUTE_NONE);
    } else if (key == "seeAllCount") {
        // Only a number that fits an int counts: 12 gives "12", while 12.5, 3000000000 or "12"
        // give "0".
        const std::string count = value.IsInt() ? std::to_string(value.GetInt()) : std::string("0");
        m_pageObject->SetValue("seeAllCount", CefV8Value::CreateString(count), V8_PROPERTY_ATTRIBUTE_NONE);
    } else {
        m_pageObject->SetValue(key, JS::JSONCefV8Parser::parse(value), V8_PROPERTY_ATTRIBUTE_NONE);
    }
}

} // namespace Views
} // namespace Kelvra
