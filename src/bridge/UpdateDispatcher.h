// The one channel through which native code tells the page that something changed: the page attaches
// one update function, native code sends it a short text naming what changed.
#pragma once

#include "bridge/Callback.h"

namespace Kelvra {
namespace JS {

class UpdateDispatcher {
public:
    static UpdateDispatcher& instance();

    // False, keeping the previous callback, when the value is no function.
    bool attachCallback(CefRefPtr<CefV8Value> value);
    void sendUpdate(const CefString& text);

private:
    UpdateDispatcher() = default;

    CefRefPtr<Callback> m_callback;
};

} // namespace JS
} // namespace Kelvra
