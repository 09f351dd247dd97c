// A page section on the render side: the V8 object of one section, filled from the JSON text that its
// browser-side twin sends under the section id.
#pragma once

#include "bridge/BaseJSObject.h"
#include "bridge/BaseObjectMessageInterface.h"

#include <rapidjson/fwd.h>

namespace Kelvra {
namespace JS {
class CollectionProxyInterface;
}

namespace Views {

class JSPageSection : public JS::BaseJSObject, private JS::BaseObjectMessageInterface {
public:
    // Asks the browser side for the section's content at once.
    JSPageSection(const CefString& id, const CefString& type, const CefString& pageType, const CefString& contentType,
                  CefRefPtr<CefV8Context> context, JS::CollectionProxyInterface& proxy, const CefString& updateNotice);
    ~JSPageSection() override;

    CefString objectId() override { return m_id; }
    void refresh() override { sendRefresh(); }
    const CefString& contentType() const { return m_contentType; }

    void onUpdateObject(const CefString& text) override;

private:
    void applyMember(const std::string& key, const rapidjson::Value& value);

    JS::CollectionProxyInterface& m_proxy;
    CefString m_id;
    CefString m_type;
    CefString m_pageType;
    CefString m_contentType;
    CefString m_updateNotice;
};

} // namespace Views
} // namespace Kelvra
