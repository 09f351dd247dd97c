/*
 * Enters a script context for the life of a scope, and builds the page's objects, the observable
 * ones flagged by a hidden, read-only property.
 */
#include "bridge/V8ContextScope.h"

namespace Kelvra {
namespace JS {

V8ContextScope::V8ContextScope(CefRefPtr<CefV8Context> context)
    : m_context(context)
{
    CefRefPtr<CefV8Context> current = CefV8Context::GetCurrentContext();
    // A context that is already current is not entered again, so scopes can nest; if Enter returns
    // false, m_entered stays false and nothing is exited later.
    if (m_context && (!current || !current->IsSame(m_context)))
        m_entered = m_context->Enter();
}

V8ContextScope::~V8ContextScope()
{
    // Exits only a context this scope itself entered.
    if (m_entered)
        m_context->Exit();
}

CefRefPtr<CefV8Value> createV8Object()
{
    return CefV8Value::CreateObject(nullptr);
}

CefRefPtr<CefV8Value> createObservableObject(CefRefPtr<CefV8Accessor> accessor)
{
    CefRefPtr<CefV8Value> object = CefV8Value::CreateObject(accessor);
    if (object)
        markObservable(object);
    return object;
}

CefRefPtr<CefV8Value> createNamedObservableObject(const char* id)
{
    CefRefPtr<CefV8Value> object = createObservableObject(nullptr);
    object->SetValue("_id", CefV8Value::CreateString(id),
        static_cast<CefV8PropertyAttribute>(V8_PROPERTY_ATTRIBUTE_READONLY | V8_PROPERTY_ATTRIBUTE_DONTENUM));
    return object;
}

void markObservable(CefRefPtr<CefV8Value> object)
{
    // Page code cannot overwrite the flag, and enumerating or serializing the object leaves it
    // out.
    object->SetValue("_observable", CefV8Value::CreateBool(true),
                     static_cast<CefV8PropertyAttribute>(V8_PROPERTY_ATTRIBUTE_READONLY | V8_PROPERTY_ATTRIBUTE_DONTENUM));
}

} // namespace JS
} // namespace Kelvra
