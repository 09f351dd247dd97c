/*
 * Holds a script function together with the context that was current when it was wrapped, and
 * calls it later on the render thread. Each run packs function, context and arguments into a task.
 * Off that thread, the task posts itself there. It drops the call, logging the function name, once
 * the context is invalid.
 */
#include "bridge/Callback.h"

#include "native/Util/Logging.h"

namespace Kelvra {
namespace JS {

Callback::CallbackRunner::CallbackRunner(CefRefPtr<CefV8Context> context, CefRefPtr<CefV8Value> function,
                                         CefString functionName, CefV8ValueList arguments)
    : m_context(context)
    , m_function(function)
    , m_functionName(std::move(functionName))
    , m_arguments(std::move(arguments))
{
}

void Callback::CallbackRunner::Execute()
{
    if (!CefCurrentlyOn(TID_RENDERER)) {
        CefPostTask(TID_RENDERER, this);
        return;
    }
    if (!m_context || !m_context->IsValid()) {
        KELVRA_LOG(Logging::ERROR, "JSCallback", "callbackContextInvalid")
            .field("callbackName", QString::fromStdString(m_functionName.ToString()));
        return;
    }
    if (m_function)
        m_function->ExecuteFunctionWithContext(m_context, nullptr, m_arguments);
}

// The context is taken here, so the wrapper must be built while the function's page context is
// current.
Callback::Callback(CefRefPtr<CefV8Value> function)
    : m_function(function)
    , m_context(CefV8Context::GetCurrentContext())
    , m_functionName(function ? function->GetFunctionName() : CefString())
{
}

void Callback::run(const CefV8ValueList& arguments)
{
    CefRefPtr<CallbackRunner> runner = new CallbackRunner(m_context, m_function, m_functionName, arguments);
    runner->Execute();
}

void Callback::runWithoutArguments()
{
    run({});
}

} // namespace JS
} // namespace Kelvra
