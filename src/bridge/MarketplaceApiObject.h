// "Marketplace": the page's view of the marketplace settings mirrored into the render process. Three
// functions, and two observable properties refilled whenever the settings, the customer's marketplace
// or territory, or the locale change: "settings" (the customer's resultant entry and whether the
// remote configuration was merged) and "strings" (the current locale's texts, still percent-encoded).
#pragma once

#include <boost/shared_ptr.hpp>

#include "bridge/NativeApiObject.h"
#include "bridge/NativeJSObject.h"

namespace Kelvra {

namespace Event {
class Connection;
}

namespace Marketplace {

class JSObject : public JS::NativeJSObject {
public:
    // On the render thread; the refills run there too.
    explicit JSObject(CefRefPtr<CefV8Context> context);
    ~JSObject() override;

    void bind(CefRefPtr<CefV8Value> object) override;

    // (marketplace id, territory): the resultant entry of the two.
    bool getMarketplaceData(const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval, CefString& exception);
    // (key): whether the store holds an entry of that key.
    bool isSupported(const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval, CefString& exception);
    // (): the entries with a country list, in key order, their countries in code order.
    bool getCountriesByMarketplace(
        const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval, CefString& exception);

    void updateSettings();
    void updateStrings();

private:
    CefRefPtr<CefV8Context> m_context;
    CefRefPtr<CefV8Value> m_settingsObject;
    CefRefPtr<CefV8Value> m_stringsObject;
    boost::shared_ptr<Event::Connection> m_subscriptions[4];
};

class ApiObject : public Api::NativeApiObject {
public:
    ApiObject();
    CefRefPtr<JS::NativeJSObject> createJSObject(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
        CefRefPtr<CefV8Context> context) override;
};

} // namespace Marketplace
} // namespace Kelvra
