// Installs "Native" and the native modules into every trusted script context of the render process
// and removes them when the context goes.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include <QRegExp>

#include "bridge/NativeApiObject.h"

namespace Kelvra {
namespace Api {

class NativeRootJSObject : public JS::NativeJSObject {
public:
    void bind(CefRefPtr<CefV8Value> object) override;
    bool nativeAPIVersion(const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval, CefString& exception);
};

class NativeRootApiObject : public NativeApiObject {
public:
    NativeRootApiObject();
    CefRefPtr<JS::NativeJSObject> createJSObject(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                                 CefRefPtr<CefV8Context> context) override;
};

class NativeBindingManager {
public:
    // The maker's store pages over HTTPS; matched case-insensitively against the whole URL.
    static const std::vector<QRegExp>& trustedUrlPatterns();
    // The first trusted pattern the whole URL matches, null when none does.
    static const QRegExp* trustedPatternFor(const QString& url);

    NativeBindingManager();
    ~NativeBindingManager();

    void OnWebKitInitialized();
    void OnContextCreated(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefRefPtr<CefV8Context> context);
    void OnContextReleased(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                           CefRefPtr<CefV8Context> context);
    bool contextIsTrusted(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame);
    void registerModules(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefRefPtr<CefV8Context> context);
    void cleanUpContext(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefRefPtr<CefV8Context> context);
    void UnregisterModules();
    // The render process ends: the modules go once the last trusted context is released (at once when
    // none is left).
    void requestShutdown();

    const std::vector<CefRefPtr<NativeApiObject>>& modules() const { return m_modules; }

private:
    void createModules();
    void initModules();

    struct TrustedContext {
        CefRefPtr<CefV8Value> native;
        CefRefPtr<CefV8Context> context;
    };

    std::vector<CefRefPtr<NativeApiObject>> m_modules;
    CefRefPtr<NativeRootApiObject> m_root;
    bool m_shutdownRequested = false;
    std::map<std::int64_t, TrustedContext> m_trustedContexts;
};

} // namespace Api
} // namespace Kelvra
