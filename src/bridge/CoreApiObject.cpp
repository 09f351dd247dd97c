/*
 * Backs the page's "CoreAPI" object: every context gets a new JSObject with one function,
 * attachUpdateCallback. That function hands the page's function to the UpdateDispatcher singleton,
 * which then delivers pushed updates to it.
 */
#include "bridge/CoreApiObject.h"

#include "bridge/UpdateDispatcher.h"
#include "native/Util/Logging.h"

namespace Kelvra {
namespace Core {

void JSObject::bind(CefRefPtr<CefV8Value>)
{
    // The bound object passed in is not used; the function is registered on this wrapper.
    registerFunction("attachUpdateCallback", this, &JSObject::attachUpdateCallback);
}

bool JSObject::attachUpdateCallback(const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval,
                                    CefString& exception)
{
    // A null argument, a non-function or any count other than one is rejected before the
    // dispatcher is touched.
    if (arguments.size() != 1 || !arguments[0] || !arguments[0]->IsFunction()) {
        KELVRA_LOG(Logging::ERROR, "Core_API", "incorrectArguments");
        exception = "incorrectArguments";
        retval = CefV8Value::CreateBool(false);
        // True here means the call was handled; the exception text is what makes the script see an
        // error.
        return true;
    }
    JS::UpdateDispatcher::instance().attachCallback(arguments[0]);
    retval = CefV8Value::CreateBool(true);
    return true;
}

ApiObject::ApiObject()
    : Api::NativeApiObject("CoreAPI")
{
}

CefRefPtr<JS::NativeJSObject> ApiObject::createJSObject(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                                        CefRefPtr<CefV8Context>)
{
    return new JSObject();
}

} // namespace Core
} // namespace Kelvra
