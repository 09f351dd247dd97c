// The base of every native module under "Native": the script function handler of its module and the
// maker of the module's script object for a context.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "bridge/NativeJSObject.h"

namespace Kelvra {
namespace Api {

class NativeApiObject : public CefV8Handler {
public:
    explicit NativeApiObject(const CefString& name);
    ~NativeApiObject() override;

    const CefString& name() const { return m_name; }

    // Forwards to the script object of the calling frame.
    bool Execute(const CefString& name, CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments,
                 CefRefPtr<CefV8Value>& retval, CefString& exception) override;
    virtual CefRefPtr<CefV8Value> bindToContext(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                                CefRefPtr<CefV8Context> context);
    virtual void releaseContext(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                CefRefPtr<CefV8Context> context);
    virtual bool init() { return true; }
    virtual void shutdown() { reset(); }
    virtual void reset() { }
    virtual CefRefPtr<JS::NativeJSObject> createJSObject(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                                         CefRefPtr<CefV8Context> context)
        = 0;

    // The script object made for the frame, none when the frame has no bound context.
    CefRefPtr<JS::NativeJSObject> jsObjectOf(std::int64_t frameId) const;

private:
    CefString m_name;
    // One script object per frame: a page in one frame keeps working while another frame navigates.
    struct Binding {
        // Only which context it was made for: holding the context would keep it, its objects and this
        // module alive in a cycle after the page has gone.
        std::weak_ptr<CefV8Context::State> context;
        CefRefPtr<JS::NativeJSObject> object;
    };
    std::map<std::int64_t, Binding> m_jsObjects;
    IMPLEMENT_REFCOUNTING(NativeApiObject);
};

} // namespace Api
} // namespace Kelvra
