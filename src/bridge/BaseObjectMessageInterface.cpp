/*
 * Sends and receives the three process messages of one mirrored object, whose names are fixed
 * prefixes followed by the object id, so each object's messages reach only its own interface. The
 * constructor subscribes one handler to all three names on the given thread. onMessage then
 * dispatches by name to the virtual hooks. The send methods post the update text, or an empty
 * body, to the other process.
 */
#include "bridge/BaseObjectMessageInterface.h"

#include "app/Ipc/ProcessMessageRouter.h"
#include "native/Util/Event/Broker.h"

namespace Kelvra {
namespace JS {

BaseObjectMessageInterface::BaseObjectMessageInterface(const std::string& objectId, int threadId)
    : m_updateName("BaseObjectMessage_Update_" + objectId)
    , m_destroyName("BaseObjectMessage_Destroy_" + objectId)
    , m_refreshName("BaseObjectMessage_Refresh_" + objectId)
{
    // The handler captures this, so the subscriptions must be dropped before the object goes away,
    // which the destructor and releaseSubscriptions do.
    const Event::Slot handler = [this](const std::vector<boost::any>& arguments) { onMessage(arguments); };
    for (const CefString* name : {&m_updateName, &m_destroyName, &m_refreshName})
        m_subscriptions.push_back(Event::subscribeOnThread(name->ToString(), handler, threadId));
}

BaseObjectMessageInterface::~BaseObjectMessageInterface()
{
    m_subscriptions.clear();
}

void BaseObjectMessageInterface::sendUpdate(const CefString& text)
{
    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    body->SetString("Object", text);
    Ipc::sendMessageToOtherProcess(body, m_updateName);
}

void BaseObjectMessageInterface::sendDestroy()
{
    Ipc::sendMessageToOtherProcess(CefDictionaryValue::Create(), m_destroyName);
}

void BaseObjectMessageInterface::sendRefresh()
{
    Ipc::sendMessageToOtherProcess(CefDictionaryValue::Create(), m_refreshName);
}

void BaseObjectMessageInterface::onMessage(const std::vector<boost::any>& arguments)
{
    const CefRefPtr<CefProcessMessage> message = Ipc::getMessage(arguments);
    if (!message)
        return;
    const CefString name = message->GetName();
    if (name == m_updateName) {
        const CefRefPtr<CefDictionaryValue> body = Ipc::getArgumentDictionary(message->GetArgumentList());
        // An update without an argument dictionary still reaches onUpdateObject, with an empty
        // string.
        onUpdateObject(body ? body->GetString("Object") : CefString());
    } else if (name == m_destroyName) {
        onDestroyObject();
    } else if (name == m_refreshName) {
        onRefreshObject();
    }
}

} // namespace JS
} // namespace Kelvra
