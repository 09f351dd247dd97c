// The base of the render-side page objects: the context they were made in and the observable object
// the page receives.
#pragma once

#include "platform/cef/CefV8.h"

namespace Kelvra {
namespace JS {

class BaseJSObject {
public:
    explicit BaseJSObject(CefRefPtr<CefV8Context> context)
        : m_context(context)
    {
    }
    virtual ~BaseJSObject() = default;

    virtual CefRefPtr<CefV8Value> v8Object() { return m_pageObject; }
    virtual CefString objectId() = 0;
    // Asks the browser-side twin for fresh data.
    virtual void refresh() = 0;

protected:
    CefRefPtr<CefV8Context> m_context;
    CefRefPtr<CefV8Value> m_pageObject;
    CefRefPtr<CefV8Value> m_secondValue;
};

} // namespace JS
} // namespace Kelvra
