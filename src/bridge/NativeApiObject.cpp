/*
 * Keeps one script object per frame for a native module and routes script calls to the object of
 * the calling frame. bindToContext gets the object from the subclass's createJSObject, files it by
 * frame identifier beside a weak link to the context's state, and returns its script object with
 * this module as the handler. releaseContext removes that record only when it belongs to the
 * context being released.
 */
#include "bridge/NativeApiObject.h"

#include <QString>

#include "native/Util/Logging.h"

namespace Kelvra {
namespace Api {

NativeApiObject::NativeApiObject(const CefString& name)
    : m_name(name)
{
}

NativeApiObject::~NativeApiObject() = default;

CefRefPtr<JS::NativeJSObject> NativeApiObject::jsObjectOf(std::int64_t frameId) const
{
    const auto found = m_jsObjects.find(frameId);
    return found == m_jsObjects.end() ? nullptr : found->second.object;
}

bool NativeApiObject::Execute(const CefString& name, CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments,
                              CefRefPtr<CefV8Value>& retval, CefString& exception)
{
    CefRefPtr<CefV8Context> context = CefV8Context::GetCurrentContext();
    CefRefPtr<CefFrame> frame = context ? context->GetFrame() : nullptr;
    // Without a context or a frame no record can be found, so the call is logged and reported as
    // not handled.
    CefRefPtr<JS::NativeJSObject> jsObject = frame ? jsObjectOf(frame->GetIdentifier()) : nullptr;
    if (!jsObject) {
        KELVRA_LOG(Logging::ERROR, "NativeApiObject", "CallbackExecutedForInvalidObject")
            .field("api", QString::fromStdString(name.ToString()));
        return false;
    }
    return jsObject->Execute(name, object, arguments, retval, exception);
}

CefRefPtr<CefV8Value> NativeApiObject::bindToContext(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                                     CefRefPtr<CefV8Context> context)
{
    CefRefPtr<JS::NativeJSObject> jsObject = createJSObject(browser, frame, context);
    if (!jsObject || !frame)
        return nullptr;
    // A later bind in the same frame replaces the earlier record.
    m_jsObjects[frame->GetIdentifier()] = {context ? context->state() : nullptr, jsObject};
    return jsObject->getV8Object(this);
}

void NativeApiObject::releaseContext(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame,
                                     CefRefPtr<CefV8Context> context)
{
    if (!frame)
        return;
    const auto found = m_jsObjects.find(frame->GetIdentifier());
    // A newer context of the frame keeps its own object.
    if (found == m_jsObjects.end())
        return;
    const std::shared_ptr<CefV8Context::State> madeFor = found->second.context.lock();
    // The record is kept only when a live, different context owns it; no context given or an
    // expired state removes it too.
    if (!context || !madeFor || madeFor == context->state())
        m_jsObjects.erase(found);
}

} // namespace Api
} // namespace Kelvra
