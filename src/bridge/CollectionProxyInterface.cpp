/*
 * Connects one render-side module to its browser-side broker over two named process messages: one
 * carries a create request, the other the answer with a "success" flag. The constructor subscribes
 * a single handler to both names on the given thread. That handler reads the message body and
 * passes it to the subclass's onCreateObject or onCreateObjectResponse, chosen by the message
 * name. sendRequest and sendResponse post to the other process under the same two names, so each
 * side of the link uses this class.
 */
#include "bridge/CollectionProxyInterface.h"

#include "app/Ipc/ProcessMessageRouter.h"
#include "native/Util/Event/Broker.h"

namespace Kelvra {
namespace JS {

CollectionProxyInterface::CollectionProxyInterface(
    const CefString& requestName, const CefString& responseName, int threadId)
    : m_requestName(requestName)
    , m_responseName(responseName)
{
    // The slot captures this, so the subscriptions must be dropped before the object's pure
    // virtual handlers can no longer be reached.
    const Event::Slot handler = [this](const std::vector<boost::any>& arguments) { onMessage(arguments); };
    m_subscriptions.push_back(Event::subscribeOnThread(m_requestName.ToString(), handler, threadId));
    m_subscriptions.push_back(Event::subscribeOnThread(m_responseName.ToString(), handler, threadId));
}

CollectionProxyInterface::~CollectionProxyInterface()
{
    // Clearing again after a subclass has called releaseSubscriptions does nothing more.
    m_subscriptions.clear();
}

void CollectionProxyInterface::sendRequest(CefRefPtr<CefDictionaryValue> request)
{
    // A null request still sends a message, with an empty dictionary as its body.
    Ipc::sendMessageToOtherProcess(request ? request : CefDictionaryValue::Create(), m_requestName);
}

void CollectionProxyInterface::sendResponse(CefRefPtr<CefDictionaryValue> response, bool success)
{
    // Copy(false) keeps empty child entries, so the receiver sees the same keys the caller built.
    CefRefPtr<CefDictionaryValue> copy = response ? response->Copy(false) : CefDictionaryValue::Create();
    copy->SetBool("success", success);
    Ipc::sendMessageToOtherProcess(copy, m_responseName);
}

void CollectionProxyInterface::onMessage(const std::vector<boost::any>& arguments)
{
    const CefRefPtr<CefProcessMessage> message = Ipc::getMessage(arguments);
    if (!message)
        return;
    // A message without a dictionary body is handled as an empty one, so a response without a body
    // reads "success" as false.
    const CefRefPtr<CefDictionaryValue> body = Ipc::getArgumentDictionary(message->GetArgumentList());
    const CefRefPtr<CefDictionaryValue> dictionary = body ? body : CefDictionaryValue::Create();
    // A message whose name matches neither of the two names is ignored.
    if (message->GetName() == m_requestName)
        onCreateObject(dictionary);
    else if (message->GetName() == m_responseName)
        onCreateObjectResponse(dictionary, dictionary->GetBool("success"));
}

} // namespace JS
} // namespace Kelvra
