/*
 * Gives the page the "MessageQueue" object over the render process's native message queue: a
 * queued signal announces new entries, and the page polls and takes them. Every call first looks
 * up the queue; without a RenderProcess it logs an error and returns false or an empty string.
 */
#include "bridge/MessageProxy.h"

#include "app/Render/RenderProcess.h"
#include "native/Util/Logging.h"

namespace Kelvra {

namespace {

const char* const messageProxyCategory = "MessageProxy";

NativeMessageQueue* queue()
{
    RenderProcess* process = RenderProcess::instance();
    // Null when no RenderProcess instance exists.
    return process ? &process->nativeMessageQueue() : nullptr;
}

} // namespace

MessageProxy::MessageProxy(QObject* parent)
    : QObject(parent)
{
    setObjectName(QStringLiteral("MessageQueue"));
    NativeMessageQueue* messages = queue();
    // Without a queue no connection is made, so signalMessageInQueue never fires for this proxy.
    if (!messages) {
        KELVRA_LOG(Logging::ERROR, messageProxyCategory, "renderProcessNotInstantiated");
        return;
    }
    // Queued: the page hears of an entry in a later task, never inside the call that added it.
    connect(messages, &NativeMessageQueue::signalMessageAdded, this, &MessageProxy::signalMessageInQueue,
            Qt::QueuedConnection);
}

bool MessageProxy::messagesAvailable()
{
    NativeMessageQueue* messages = queue();
    if (!messages) {
        KELVRA_LOG(Logging::ERROR, messageProxyCategory, "renderProcessNotInstantiated");
        return false;
    }
    KELVRA_LOG(Logging::INFO, messageProxyCategory, "nativeMessagesAvailable").field("isEmpty", messages->isEmpty());
    return !messages->isEmpty();
}

QString MessageProxy::takeMessage()
{
    NativeMessageQueue* messages = queue();
    if (!messages) {
        KELVRA_LOG(Logging::ERROR, messageProxyCategory, "renderProcessNotInstantiated");
        return QString();
    }
    KELVRA_LOG(Logging::INFO, messageProxyCategory, "retrieveNativeMessage");
    return messages->takeMessage();
}

} // namespace Kelvra
