// Plays the page of a render process for tests: the calling thread becomes the render main thread, a
// browser with a main frame exists, and a script context of that frame is entered. Tests then call
// native functions as the page would and read back results, exceptions and callbacks.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>

#include "platform/cef/CefBrowser.h"
#include "platform/cef/CefMessageLoop.h"
#include "platform/cef/CefV8.h"

namespace TestSupport {

// The names of an object's keys, in its order; none for no object.
inline std::vector<std::string> keysOf(const CefRefPtr<CefV8Value>& object)
{
    std::vector<CefString> keys;
    if (object)
        object->GetKeys(keys);
    std::vector<std::string> names;
    for (const CefString& key : keys)
        names.push_back(key.ToString());
    return names;
}

// A handler that records its calls; the page's own functions in tests.
class RecordingHandler : public CefV8Handler {
public:
    struct Call {
        CefString name;
        CefRefPtr<CefV8Value> object;
        CefV8ValueList arguments;
    };

    std::vector<Call> calls;
    // Thrown by every call when not empty.
    CefString throwText;
    CefRefPtr<CefV8Value> result;

    bool Execute(const CefString& name, CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments,
                 CefRefPtr<CefV8Value>& retval, CefString& exception) override
    {
        calls.push_back({name, object, arguments});
        if (!throwText.empty())
            exception = throwText;
        else
            retval = result;
        return true;
    }

private:
    IMPLEMENT_REFCOUNTING(RecordingHandler);
};

class RenderPage {
public:
    explicit RenderPage(const std::string& url = "https://www.example.com/kelvra/webapp",
                        CefStandIn::ProcessKind kind = CefStandIn::ProcessKind::Renderer)
    {
        CefStandIn::startThreads(kind);
        browser = CefStandIn::createBrowser(url);
        frame = browser->GetMainFrame();
        context = CefStandIn::createV8Context(browser, frame);
        context->Enter();
    }
    ~RenderPage()
    {
        while (CefV8Context::InContext())
            CefV8Context::GetCurrentContext()->Exit();
        CefStandIn::releaseV8Context(context);
        CefStandIn::stopThreads();
    }
    RenderPage(const RenderPage&) = delete;
    RenderPage& operator=(const RenderPage&) = delete;

    // A page function that records its calls.
    CefRefPtr<CefV8Value> function(const std::string& name, CefRefPtr<RecordingHandler>& handler)
    {
        handler = new RecordingHandler();
        return CefV8Value::CreateFunction(name, handler);
    }

    // Calls a function as the page: the context is entered for the call. Null when it threw.
    CefRefPtr<CefV8Value> call(CefRefPtr<CefV8Value> function, const CefV8ValueList& arguments = {},
                               CefRefPtr<CefV8Value> receiver = nullptr)
    {
        return function->ExecuteFunctionWithContext(context, receiver, arguments);
    }

    // Runs the render thread's queued tasks and Qt's posted events until the condition holds.
    bool pumpUntil(const std::function<bool()>& condition,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    void pump()
    {
        CefDoMessageLoopWork();
        if (QCoreApplication::instance())
            QCoreApplication::sendPostedEvents();
    }

    CefRefPtr<CefBrowser> browser;
    CefRefPtr<CefFrame> frame;
    CefRefPtr<CefV8Context> context;
};

} // namespace TestSupport
