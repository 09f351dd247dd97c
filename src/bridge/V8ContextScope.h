// Scoped entry into a script context, and the page's plain and observable objects.
#pragma once

#include "platform/cef/CefV8.h"

namespace Kelvra {
namespace JS {

class V8ContextScope {
public:
    // Enters the context unless it is the current one already.
    explicit V8ContextScope(CefRefPtr<CefV8Context> context);
    ~V8ContextScope();
    V8ContextScope(const V8ContextScope&) = delete;
    V8ContextScope& operator=(const V8ContextScope&) = delete;

private:
    bool m_entered = false;
    CefRefPtr<CefV8Context> m_context;
};

CefRefPtr<CefV8Value> createV8Object();
CefRefPtr<CefV8Value> createObservableObject(CefRefPtr<CefV8Accessor> accessor);
// An observable object named for the update dispatcher by a read-only, hidden "_id"; the name survives
// refills of its members.
CefRefPtr<CefV8Value> createNamedObservableObject(const char* id);
// "_observable": true, read-only and not enumerable; the page knows native objects that announce
// changes by it.
void markObservable(CefRefPtr<CefV8Value> object);

} // namespace JS
} // namespace Kelvra
