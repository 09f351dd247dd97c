// Signal objects with "connect" and "disconnect" for the own signals of a bound Qt object; a connected
// signal calls the page's functions in the context where the object was bound.
#pragma once

#include <QObject>

#include "platform/cef/CefV8.h"

namespace Kelvra {
namespace Api {

// Always true.
bool bindObjectSignals(QObject* object, CefRefPtr<CefV8Value> v8Object, CefRefPtr<CefV8Context> context);

} // namespace Api
} // namespace Kelvra
