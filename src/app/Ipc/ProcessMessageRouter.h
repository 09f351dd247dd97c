// The entry point of process messages: sends those for the other process over the pipe channel,
// delivers those for this process at once, and publishes every arriving message on the event broker
// under its name, with the arguments [source process, message].
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include <boost/any.hpp>
#include <boost/shared_ptr.hpp>

#include "platform/cef/CefProcessMessage.h"

namespace Kelvra {
namespace Ipc {

class Worker;

class ProcessMessageRouter {
public:
    static ProcessMessageRouter& instance();

    // In the browser and the render process: starts the channel. Elsewhere nothing.
    void init();
    bool sendProcessMessage(CefProcessId target, CefRefPtr<CefProcessMessage> message);
    bool onMessage(CefProcessId source, CefRefPtr<CefProcessMessage> message);
    // Browser process: stops publishing and lets go of the channel.
    void shutdown();
    // The other process is on the channel: it connected and has not left it.
    bool isConnected() const;

    static const char* pipeName();

private:
    ProcessMessageRouter() = default;
    boost::shared_ptr<Worker> worker() const;

    std::atomic<bool> m_closed{false};
    mutable std::mutex m_mutex;
    boost::shared_ptr<Worker> m_worker;
};

// The process on the other end of the channel from this one.
CefProcessId otherProcess();

CefRefPtr<CefProcessMessage> getMessage(const std::vector<boost::any>& arguments);
CefProcessId getSourceProcess(const std::vector<boost::any>& arguments);
CefRefPtr<CefDictionaryValue> getArgumentDictionary(CefRefPtr<CefListValue> arguments);
void sendMessage(CefRefPtr<CefDictionaryValue> body, const CefString& name, CefProcessId target);
void sendMessageToOtherProcess(CefRefPtr<CefDictionaryValue> body, const CefString& name);
void forwardMessageToOtherProcess(CefRefPtr<CefProcessMessage> message);

} // namespace Ipc
} // namespace Kelvra
