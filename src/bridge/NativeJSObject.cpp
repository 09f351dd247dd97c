/*
 * Fills a per-object table of native functions and builds the script object that exposes them.
 * Each function calls back through the handler given to getV8Object, and Execute routes by name
 * into the table.
 */
#include "bridge/NativeJSObject.h"

#include "bridge/V8ContextScope.h"

namespace Kelvra {
namespace JS {

NativeJSObject::~NativeJSObject() = default;

bool NativeJSObject::registerFunction(const CefString& name, std::unique_ptr<AbstractFunctionFunctor> functor)
{
    return m_functions.emplace(name, std::move(functor)).second;
}

CefRefPtr<CefV8Value> NativeJSObject::getV8Object(CefRefPtr<CefV8Handler> handler)
{
    // A still-valid script object is reused, so bind and the function setup run once per context.
    if (m_v8Object && m_v8Object->IsValid())
        return m_v8Object;
    m_v8Object = createV8Object();
    if (!m_v8Object)
        return nullptr;
    bind(m_v8Object);
    // Functions registered inside bind are included because this loop runs after it.
    for (const auto& function : m_functions)
        m_v8Object->SetValue(function.first, CefV8Value::CreateFunction(function.first, handler),
                             V8_PROPERTY_ATTRIBUTE_NONE);
    return m_v8Object;
}

bool NativeJSObject::Execute(const CefString& name, CefRefPtr<CefV8Value>, const CefV8ValueList& arguments,
                             CefRefPtr<CefV8Value>& retval, CefString& exception)
{
    const auto found = m_functions.find(name);
    if (found == m_functions.end())
        return false;
    return found->second->call(arguments, retval, exception);
}

} // namespace JS
} // namespace Kelvra
