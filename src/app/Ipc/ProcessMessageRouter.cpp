/*
 * Routes process messages between the browser process and the render process. init makes one
 * Worker on the named pipe, and every message it receives goes to onMessage tagged with the other
 * process as its source. sendProcessMessage hands messages for the other process to that Worker
 * and delivers those addressed to this process at once. onMessage publishes each message on the
 * broker as [source, message], which getMessage and getSourceProcess unpack for the subscribers.
 * shutdown closes publishing first, then takes the Worker out under the mutex and drains it.
 */
#include "app/Ipc/ProcessMessageRouter.h"

#include <chrono>

#include "app/App.h"
#include "app/Ipc/Worker.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Logging.h"

namespace Kelvra {
namespace Ipc {

ProcessMessageRouter& ProcessMessageRouter::instance()
{
    static ProcessMessageRouter* router = new ProcessMessageRouter; // used until the process ends
    return *router;
}

const char* ProcessMessageRouter::pipeName()
{
    return "\\\\.\\pipe\\OrvaneMusic.ipc";
}

void ProcessMessageRouter::init()
{
    if (!App::isBrowserProcess() && !App::isRenderProcess())
        return;
    const CefProcessId source = otherProcess();
    // Every message this channel delivers is tagged with the other process as its source.
    boost::shared_ptr<Worker> worker = Worker::make(pipeName(), [source](CefRefPtr<CefProcessMessage> message) {
        return ProcessMessageRouter::instance().onMessage(source, message);
    });
    {
        // Held before it connects, so that an answer to the first arriving message finds the channel.
        std::lock_guard<std::mutex> guard(m_mutex);
        m_worker = worker;
    }
    worker->start();
}

bool ProcessMessageRouter::isConnected() const
{
    // The pointer is copied under the mutex, so the Worker stays alive while it is asked, even if
    // shutdown lets go of it meanwhile.
    const boost::shared_ptr<Worker> channel = worker();
    return channel && channel->isConnected() && !channel->peerLeft();
}

boost::shared_ptr<Worker> ProcessMessageRouter::worker() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_worker;
}

bool ProcessMessageRouter::sendProcessMessage(CefProcessId target, CefRefPtr<CefProcessMessage> message)
{
    // With no channel (before init or after shutdown) the message goes nowhere; the result is true
    // either way.
    if (target == otherProcess()) {
        if (const boost::shared_ptr<Worker> channel = worker())
            channel->send(message);
        return true;
    }
    KELVRA_LOG(Logging::WARNING, "ProcessMessageRouter", "sameProcessMessage")
        .field("name", message ? QString::fromStdU16String(message->GetName().ToString16()) : QString());
    // A message for this process is published at once on the caller's thread and never goes
    // through the pipe.
    onMessage(target, message);
    return true;
}

bool ProcessMessageRouter::onMessage(CefProcessId source, CefRefPtr<CefProcessMessage> message)
{
    if (m_closed.load() || !message)
        return false;
    Event::publish(message->GetName().ToString(), {boost::any(source), boost::any(message)});
    return true;
}

void ProcessMessageRouter::shutdown()
{
    // This is set before the Worker is released, so nothing that arrives during the drain is
    // published.
    m_closed.exchange(true);
    boost::shared_ptr<Worker> released;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // After the swap, later sends find no channel; the drain then runs outside the lock.
        released.swap(m_worker);
    }
    // What this process sent last, its last log records among them, still reaches the other one.
    if (released)
        released->drain(std::chrono::seconds(1));
}

CefProcessId otherProcess()
{
    return App::isBrowserProcess() ? PID_RENDERER : PID_BROWSER;
}

CefRefPtr<CefProcessMessage> getMessage(const std::vector<boost::any>& arguments)
{
    // Index 1 holds the message as onMessage publishes it; fewer arguments or another type give an
    // empty pointer.
    if (arguments.size() < 2)
        return nullptr;
    try {
        return boost::any_cast<CefRefPtr<CefProcessMessage>>(arguments[1]);
    } catch (const boost::bad_any_cast& error) {
        KELVRA_LOG(Logging::WARNING, "ProcessMessageUtil", "unableToUnpackMessage").field("exception", error.what());
        return nullptr;
    }
}

CefProcessId getSourceProcess(const std::vector<boost::any>& arguments)
{
    // Without a readable source, the message counts as coming from the other process, as every
    // message the channel delivers does.
    if (arguments.empty())
        return otherProcess();
    try {
        return boost::any_cast<CefProcessId>(arguments[0]);
    } catch (const boost::bad_any_cast& error) {
        KELVRA_LOG(Logging::WARNING, "ProcessMessageUtil", "unableToUnpackSourceProcess")
            .field("exception", error.what());
        return otherProcess();
    }
}

CefRefPtr<CefDictionaryValue> getArgumentDictionary(CefRefPtr<CefListValue> arguments)
{
    // Index 0 is where sendMessage puts the body.
    return arguments ? arguments->GetDictionary(0) : nullptr;
}

void sendMessage(CefRefPtr<CefDictionaryValue> body, const CefString& name, CefProcessId target)
{
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(name);
    // A missing body becomes an empty dictionary, so receivers always find one at index 0.
    message->GetArgumentList()->SetDictionary(0, body ? body : CefDictionaryValue::Create());
    ProcessMessageRouter::instance().sendProcessMessage(target, message);
}

void sendMessageToOtherProcess(CefRefPtr<CefDictionaryValue> body, const CefString& name)
{
    sendMessage(body, name, otherProcess());
}

void forwardMessageToOtherProcess(CefRefPtr<CefProcessMessage> message)
{
    // The message is passed on unchanged, under its own name and arguments.
    ProcessMessageRouter::instance().sendProcessMessage(otherProcess(), message);
}

} // namespace Ipc
} // namespace Kelvra
