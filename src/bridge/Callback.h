// A script function that native code keeps and calls later, on the render main thread, provided the
// script context it came from still lives.
#pragma once

#include "platform/cef/CefTask.h"
#include "platform/cef/CefV8.h"

namespace Kelvra {
namespace JS {

class Callback : public virtual CefBaseRefCounted {
public:
    class CallbackRunner : public CefTask {
    public:
        CallbackRunner(CefRefPtr<CefV8Context> context, CefRefPtr<CefV8Value> function, CefString functionName,
                       CefV8ValueList arguments);
        // Moves itself to the render main thread when called elsewhere.
        void Execute() override;

    private:
        CefRefPtr<CefV8Context> m_context;
        CefRefPtr<CefV8Value> m_function;
        CefString m_functionName;
        CefV8ValueList m_arguments;
        IMPLEMENT_REFCOUNTING(CallbackRunner);
    };

    // Takes the current context as the callback's context.
    explicit Callback(CefRefPtr<CefV8Value> function);

    // From any thread.
    void run(const CefV8ValueList& arguments);
    void runWithoutArguments();

    CefRefPtr<CefV8Value> function() const { return m_function; }
    CefRefPtr<CefV8Context> context() const { return m_context; }

private:
    CefRefPtr<CefV8Value> m_function;
    CefRefPtr<CefV8Context> m_context;
    // Read while the function is alive: its context may be gone when a run is skipped.
    CefString m_functionName;
    IMPLEMENT_REFCOUNTING(Callback);
};

} // namespace JS
} // namespace Kelvra
