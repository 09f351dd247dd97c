// The conversion between Qt values and script values for the Qt modules. On the render main thread,
// inside a context.
#pragma once

#include <QVariant>

#include "platform/cef/CefV8.h"

class JSBridgeTypeConverter {
public:
    // Empty when the value's type has no conversion.
    static CefRefPtr<CefV8Value> ConvertFromQtToV8(const QVariant& value);
    // Invalid when the value has no conversion.
    static QVariant ConvertFromV8ToQt(CefRefPtr<CefV8Value> value);
};
