#include "bridge/UpdateDispatcher.h"

#include "native/Util/Logging.h"

namespace Kelvra {
namespace JS {

UpdateDispatcher& UpdateDispatcher::instance()
{
    // Kept for the process's life: callbacks may still be sent during exit.
    static UpdateDispatcher* dispatcher = new UpdateDispatcher();
    return *dispatcher;
}

bool UpdateDispatcher::attachCallback(CefRefPtr<CefV8Value> value)
{
    if (!value || !value->IsFunction())
        return false;
    m_callback = new Callback(value);
    return true;
}

void UpdateDispatcher::sendUpdate(const CefString& text)
{
    if (!m_callback) {
        KELVRA_LOG(Logging::ERROR, "UpdateDispatcher", "UpdateCallbackIsNotAttached");
        return;
    }
    m_callback->run({CefV8Value::CreateString(text)});
}

} // namespace JS
} // namespace Kelvra
