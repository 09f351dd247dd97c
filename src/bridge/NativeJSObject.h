// A script object whose functions are native methods, looked up by function name in a table that the
// object's class fills when its script object is made.
#pragma once

#include <map>
#include <memory>

#include "platform/cef/CefV8.h"

namespace Kelvra {
namespace JS {

class NativeJSObject : public virtual CefBaseRefCounted {
public:
    class AbstractFunctionFunctor {
    public:
        virtual ~AbstractFunctionFunctor() = default;
        virtual bool call(const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval, CefString& exception) = 0;
    };

    template <class T> class FunctionFunctorImpl : public AbstractFunctionFunctor {
    public:
        using Method = bool (T::*)(const CefV8ValueList&, CefRefPtr<CefV8Value>&, CefString&);

        FunctionFunctorImpl(T* object, Method method)
            : m_object(object)
            , m_method(method)
        {
        }
        bool call(const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval, CefString& exception) override
        {
            return (m_object->*m_method)(arguments, retval, exception);
        }

    private:
        T* m_object;
        Method m_method;
    };

    NativeJSObject() = default;
    ~NativeJSObject() override;

    // False, keeping the first registration, when the name is taken.
    bool registerFunction(const CefString& name, std::unique_ptr<AbstractFunctionFunctor> functor);
    template <class T>
    bool registerFunction(const CefString& name, T* object, typename FunctionFunctorImpl<T>::Method method)
    {
        return registerFunction(name, std::make_unique<FunctionFunctorImpl<T>>(object, method));
    }

    // Registers the class's functions; may set further properties on the object.
    virtual void bind(CefRefPtr<CefV8Value> object) = 0;
    // The object's script object, made (and bound) on first use or after its context went.
    CefRefPtr<CefV8Value> getV8Object(CefRefPtr<CefV8Handler> handler);
    // False for a name that is not in the table.
    virtual bool Execute(const CefString& name, CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments,
                         CefRefPtr<CefV8Value>& retval, CefString& exception);

private:
    std::map<CefString, std::unique_ptr<AbstractFunctionFunctor>> m_functions;
    CefRefPtr<CefV8Value> m_v8Object;
    IMPLEMENT_REFCOUNTING(NativeJSObject);
};

} // namespace JS
} // namespace Kelvra
