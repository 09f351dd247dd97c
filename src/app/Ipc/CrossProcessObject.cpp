/*
 * Keeps a subclass's state equal in both processes. subscribe registers one handler for two
 * message names: the state message and the refresh request. In the render process it also sends a
 * refresh request at once. handleCrossProcessMsg answers an empty value with sendValue and
 * otherwise reads the state in. A state that comes from the browser makes the object ready, and
 * only a ready object sends.
 */
#include "app/Ipc/CrossProcessObject.h"

#include "app/App.h"
#include "app/Ipc/ProcessMessageRouter.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Logging.h"

namespace Kelvra {

// The two names differ only by their prefix, so each object name gets its own pair of broker
// topics.
CrossProcessObject::CrossProcessObject(const CefString& objectName, int threadId, bool startsNotReady)
    : m_ready(!startsNotReady)
    , m_threadId(threadId)
    , m_valueMessageName(u"CrossProcessObject_" + objectName.ToString16())
    , m_refreshMessageName(u"CrossProcessObject_Refresh_" + objectName.ToString16())
{
}

void CrossProcessObject::subscribe()
{
    const Event::Slot handler = [this](const std::vector<boost::any>& arguments) { handleCrossProcessMsg(arguments); };
    m_valueSubscription = Event::subscribeOnThread(m_valueMessageName.ToString(), handler, m_threadId);
    m_refreshSubscription = Event::subscribeOnThread(m_refreshMessageName.ToString(), handler, m_threadId);
    // An empty dictionary carries no "value", so the browser side takes it as a request and
    // answers with its own state.
    if (App::isRenderProcess())
        Ipc::sendMessageToOtherProcess(CefDictionaryValue::Create(), m_refreshMessageName);
}

CrossProcessObject::~CrossProcessObject()
{
    releaseSubscriptions();
}

void CrossProcessObject::releaseSubscriptions()
{
    m_valueSubscription.reset();
    m_refreshSubscription.reset();
}

void CrossProcessObject::sendValue()
{
    if (!m_ready.load())
        return;
    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    body->SetString("value", CefString(writeState()));
    Ipc::sendMessageToOtherProcess(body, m_valueMessageName);
    onUpdate();
}

void CrossProcessObject::handleCrossProcessMsg(const std::vector<boost::any>& arguments)
{
    const CefRefPtr<CefProcessMessage> message = Ipc::getMessage(arguments);
    if (!message || message->GetArgumentList()->GetSize() != 1)
        return;
    const CefProcessId source = Ipc::getSourceProcess(arguments);
    KELVRA_LOG(Logging::TRACE, "CrossProcessObject", "")
        << "messageName = " << message->GetName().ToString()
        << " sourceprocess = " << (source == PID_BROWSER ? "PID_BROWSER" : "PID_RENDERER");
    const CefRefPtr<CefDictionaryValue> body = Ipc::getArgumentDictionary(message->GetArgumentList());
    const CefString value = body ? body->GetString("value") : CefString();
    // A refresh request, or a body with no text, is answered with this side's state; sendValue
    // does nothing while the object is not ready.
    if (value.empty()) {
        sendValue();
        return;
    }
    readState(value.ToString16());
    // A render-side object that started not ready becomes ready once the browser's state has
    // arrived, and may send from then on.
    if (source == PID_BROWSER)
        m_ready = true;
    onUpdate();
}

} // namespace Kelvra
