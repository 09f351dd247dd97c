// "CoreAPI": the function through which the page registers the single function that receives every
// pushed update.
#pragma once

#include "bridge/NativeApiObject.h"
#include "bridge/NativeJSObject.h"

namespace Kelvra {
namespace Core {

class JSObject : public JS::NativeJSObject {
public:
    void bind(CefRefPtr<CefV8Value> object) override;
    // Exactly one function argument; anything else throws "incorrectArguments" and keeps the earlier
    // callback.
    bool attachUpdateCallback(const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval, CefString& exception);
};

class ApiObject : public Api::NativeApiObject {
public:
    ApiObject();
    CefRefPtr<JS::NativeJSObject> createJSObject(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                                 CefRefPtr<CefV8Context> context) override;
};

} // namespace Core
} // namespace Kelvra
