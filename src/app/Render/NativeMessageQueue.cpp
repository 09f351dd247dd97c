/*
 * Holds text messages for the render side in a first-in, first-out list: addMessage appends one
 * and raises signalMessageAdded, and takeMessage removes the oldest. Messages come from two event
 * subscriptions run on the render thread. "Command_NativeMessageQueue" adds every string in the
 * process message's argument list, and "SyncForHelperResponse" adds the helper message of a reply.
 * sendHelperMessages goes the other way, sending each argument as its own "SyncForHelper" process
 * message.
 */
#include "app/Render/NativeMessageQueue.h"

#include "app/Ipc/ProcessMessageRouter.h"
#include "app/Ipc/ValueConversion.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Logging.h"

namespace Kelvra {

namespace {

const char* const nativeMessageQueueCategory = "NativeMessageQueue";

void logUnexpectedType(const char* function)
{
    KELVRA_LOG_IN(function, Logging::WARNING, nativeMessageQueueCategory, "unexpectedValueType");
}

} // namespace

NativeMessageQueue::NativeMessageQueue(QObject* parent)
    : QObject(parent)
{
    m_subscriptions.push_back(Event::subscribeOnThread(
        "Command_NativeMessageQueue", [this](const std::vector<boost::any>& arguments) { onCommand(arguments); },
        Event::RENDER_THREAD));
    m_subscriptions.push_back(Event::subscribeOnThread(
        "SyncForHelperResponse",
        [this](const std::vector<boost::any>& arguments) { onSyncForHelperResponse(arguments); },
        Event::RENDER_THREAD));
}

NativeMessageQueue::~NativeMessageQueue()
{
    // The handlers capture this, so both subscriptions are ended here before the rest of the
    // object is destroyed.
    m_subscriptions.clear();
}

void NativeMessageQueue::addMessage(const QString& message)
{
    m_messages.append(message);
    emit signalMessageAdded();
}

QString NativeMessageQueue::takeMessage()
{
    // Gives an empty QString when nothing is queued, which a caller cannot tell apart from a
    // queued empty message.
    return m_messages.isEmpty() ? QString() : m_messages.takeFirst();
}

void NativeMessageQueue::addMessagesFromValueList(CefRefPtr<CefListValue> values)
{
    // A null list adds nothing. A non-string entry is logged and skipped, and the remaining
    // strings are still added in order.
    for (std::size_t index = 0; values && index < values->GetSize(); ++index) {
        if (values->GetType(index) == VTYPE_STRING)
            addMessage(Ipc::toQString(values->GetString(index)));
        else
            logUnexpectedType("Kelvra::NativeMessageQueue::addMessagesFromValueList");
    }
}

std::vector<std::string> NativeMessageQueue::getMessagesFromValueList(CefRefPtr<CefListValue> values)
{
    std::vector<std::string> messages;
    for (std::size_t index = 0; values && index < values->GetSize(); ++index) {
        if (values->GetType(index) == VTYPE_STRING)
            messages.push_back(values->GetString(index).ToString());
        else
            logUnexpectedType("Kelvra::NativeMessageQueue::getMessagesFromValueList");
    }
    return messages;
}

void NativeMessageQueue::sendHelperMessages(const std::vector<std::string>& arguments)
{
    for (const std::string& argument : arguments) {
        // Any argument containing "waitDebugger" anywhere is left out; each remaining one is sent
        // as its own message, in order.
        if (argument.find("waitDebugger") == std::string::npos)
            sendHelperMessage(QString::fromStdString(argument));
    }
}

void NativeMessageQueue::sendHelperMessage(const QString& argument)
{
    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    body->SetString("helperMessage", Ipc::toCefString(argument));
    Ipc::sendMessageToOtherProcess(body, "SyncForHelper");
}

void NativeMessageQueue::onCommand(const std::vector<boost::any>& arguments)
{
    if (CefRefPtr<CefProcessMessage> message = Ipc::getMessage(arguments))
        addMessagesFromValueList(message->GetArgumentList());
}

void NativeMessageQueue::onSyncForHelperResponse(const std::vector<boost::any>& arguments)
{
    CefRefPtr<CefProcessMessage> message = Ipc::getMessage(arguments);
    if (!message)
        return;
    CefRefPtr<CefDictionaryValue> body = Ipc::getArgumentDictionary(message->GetArgumentList());
    // Both keys must be present. The value of "success" is not read, so a reply whose success is
    // false still adds its message.
    if (body && body->HasKey("success") && body->HasKey("helperMessage"))
        addMessage(Ipc::toQString(body->GetString("helperMessage")));
}

} // namespace Kelvra
