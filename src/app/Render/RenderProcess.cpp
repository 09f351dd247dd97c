/*
 * Implements the render-process handler as a process-wide singleton reached through instance().
 * OnRenderThreadCreated prepares the process and keeps the start arguments that came from the
 * browser process. Once a browser exists, OnBrowserCreated installs the render logger and sends
 * those arguments as helper messages. Script context events go straight to the binding manager,
 * and uncaught script exceptions become error log records that carry the script's file and line.
 */
#include "app/Render/RenderProcess.h"

#include "desktop/ExternalDesktopServices.h"
#include "desktop/Internationalization.h"
#include "desktop/VqjSettingsParser.h"

#include <atomic>
#include <memory>
#include <sstream>

#include "app/Ipc/ProcessMessageRouter.h"
#include "app/Ipc/ValueConversion.h"
#include "app/Render/QtLoopManager.h"
#include "native/Util/LogSinks/AppLogger.h"
#include "native/Util/Logging.h"
#include "storage/LocalStorage.h"

namespace Kelvra {

namespace {

const char* const renderProcessCategory = "RenderProcess";

// Atomic so that instance() can read it from threads other than the one that constructed the
// object.
std::atomic<RenderProcess*> g_instance{nullptr};

} // namespace

RenderProcess::RenderProcess()
    : m_externalDesktopServices(new RendererExternalDesktopServices())
{
    // A second instance is only logged; the store below still makes the newest one current.
    if (g_instance.load())
        KELVRA_LOG(Logging::ERROR, renderProcessCategory, "singletonNotUnique");
    g_instance.store(this);
}

RenderProcess::~RenderProcess()
{
    RenderProcess* self = this;
    // Clears the pointer only while it still names this object, so destroying an older instance
    // leaves a newer one registered.
    g_instance.compare_exchange_strong(self, nullptr);
}

RenderProcess* RenderProcess::instance()
{
    return g_instance.load();
}

void RenderProcess::OnRenderThreadCreated(CefRefPtr<CefListValue> extraInfo)
{
    KELVRA_LOG(Logging::INFO, renderProcessCategory, "");
    Ipc::ProcessMessageRouter::instance().init();
    CefRefPtr<QtLoopManager> loopManager = new QtLoopManager();
    // The manager is held only by this local reference; the pump task it starts keeps itself alive
    // through its own delayed posts.
    loopManager->startRenderLoop();
    // Made now, so that the browser's domain and locale have arrived when the page first asks.
    Internationalization::instance();
    m_vqjSettings = VqjSettingsParser().getSettings();
    // The arguments wait in this member until OnBrowserCreated sends them.
    m_pendingStartArguments = NativeMessageQueue::getMessagesFromValueList(extraInfo);
}

void RenderProcess::OnWebKitInitialized()
{
    m_bindingManager.OnWebKitInitialized();
}

void RenderProcess::OnBrowserCreated(CefRefPtr<CefBrowser>)
{
    KELVRA_LOG(Logging::INFO, renderProcessCategory, "");
    LocalStorage::instance().notifyAvailable();
    Logging::instance().setLogger(std::make_unique<RenderLogger>());
    // Clearing the list after sending means a later browser in this process sends nothing again.
    if (!m_pendingStartArguments.empty()) {
        m_nativeMessageQueue.sendHelperMessages(m_pendingStartArguments);
        m_pendingStartArguments.clear();
    }
}

void RenderProcess::OnBrowserDestroyed(CefRefPtr<CefBrowser>)
{
    m_bindingManager.requestShutdown();
    Logging::instance().stopLogger();
    KELVRA_LOG(Logging::INFO, renderProcessCategory, "");
}

void RenderProcess::OnContextCreated(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                     CefRefPtr<CefV8Context> context)
{
    m_bindingManager.OnContextCreated(browser, frame, context);
}

void RenderProcess::OnContextReleased(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                      CefRefPtr<CefV8Context> context)
{
    m_bindingManager.OnContextReleased(browser, frame, context);
}

std::string RenderProcess::exceptionReport(CefRefPtr<CefV8Exception> exception, CefRefPtr<CefV8StackTrace> stackTrace)
{
    std::ostringstream report;
    // Either argument may be null. Without an exception, only the stack trace heading and its
    // frames appear; without a stack trace, the heading stands alone.
    if (exception) {
        report << "Message:\t " << exception->GetMessage().ToString() << "\n";
        report << "For Line:\t" << exception->GetSourceLine().ToString() << "\n";
        report << "In File:\t " << exception->GetScriptResourceName().ToString() << "\n";
        report << "Line Number: \t" << exception->GetLineNumber() << "\n";
        report << "At Column: \t" << exception->GetStartColumn() << "\n";
    }
    report << "Stack Trace: \n";
    // One line per frame, giving the function name, line and script name.
    for (int index = 0; stackTrace && index < stackTrace->GetFrameCount(); ++index) {
        CefRefPtr<CefV8StackFrame> frame = stackTrace->GetFrame(index);
        report << frame->GetFunctionName().ToString() << " at line: " << frame->GetLineNumber()
               << " in file: " << frame->GetScriptName().ToString() << "\n";
    }
    return report.str();
}

void RenderProcess::OnUncaughtException(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefV8Context>,
                                        CefRefPtr<CefV8Exception> exception, CefRefPtr<CefV8StackTrace> stackTrace)
{
    // The record names the script, not this code: no category, no function.
    Logging::LogRecord record(0);
    record.setEvent("JSException").setLevel(Logging::ERROR);
    if (exception) {
        // The category comes from the script's file name, so the record points at the page code;
        // with no exception the category and line stay unset.
        record.setCategoryFromFile(Ipc::toQString(exception->GetScriptResourceName()));
        record.setLine(exception->GetLineNumber());
    }
    // The message is a fixed heading followed by the full report from exceptionReport.
    record.setMessage(QString::fromStdString("Stack trace in logs:\n" + exceptionReport(exception, stackTrace)));
    Logging::instance().write(record);
}

void RenderProcess::OnFocusedNodeChanged(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefDOMNode>)
{
    KELVRA_LOG(Logging::TRACE, renderProcessCategory, "");
}

bool RenderProcess::OnProcessMessageReceived(CefRefPtr<CefBrowser>, CefProcessId, CefRefPtr<CefProcessMessage> message)
{
    // Every message that arrives on this path is logged as a warning with its name before being
    // handed to the router.
    KELVRA_LOG(Logging::WARNING, renderProcessCategory, "legacyIPCUsed")
        .field("msgName", message ? Ipc::toQString(message->GetName()) : QString());
    // The router's result is returned as the answer to whether the message was handled.
    return Ipc::ProcessMessageRouter::instance().sendProcessMessage(PID_RENDERER, message);
}

} // namespace Kelvra
