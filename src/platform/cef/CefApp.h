// Embedded-browser stand-in: process start, the application's handlers, settings, command lines,
// custom schemes and the cross-origin whitelist.
//
// One executable serves every process kind. CefExecuteProcess returns -1 at once in the browser
// process (no --type= switch); in a process started with --type=renderer it runs the render process
// to its end and returns its exit code; other kinds have nothing to run here and return 0.
//
// CefInitialize (browser process) makes the calling thread the UI thread, starts the framework's
// threads, asks the application for its command-line changes and custom schemes, records the settings
// and posts OnContextInitialized to the UI thread. The browser's render process is a real child: the
// same executable with --type=renderer, started by CefBrowserHost::CreateBrowser (CefClient.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/cef/CefBase.h"
#include "platform/cef/CefRenderProcessHandler.h"
#include "platform/cef/CefString.h"
#include "platform/cef/CefValues.h"

struct CefMainArgs {
    CefMainArgs() = default;
    CefMainArgs(int count, char** vector)
        : argc(count)
        , argv(vector)
    {
    }
    int argc = 0;
    char** argv = nullptr;
};

// A program path, switches ("--name" or "--name=value") and plain arguments, in the order given.
class CefCommandLine : public virtual CefBaseRefCounted {
public:
    static CefRefPtr<CefCommandLine> CreateCommandLine();
    // The process's own command line, set when the framework starts.
    static CefRefPtr<CefCommandLine> GetGlobalCommandLine();

    void InitFromArgv(int argc, const char* const* argv);
    CefString GetProgram() const;
    void SetProgram(const CefString& program);
    bool HasSwitch(const CefString& name) const;
    // Empty for a switch without value or one that is absent.
    CefString GetSwitchValue(const CefString& name) const;
    // A name without a leading "-" gets "--"; a name that has one is kept as given.
    void AppendSwitch(const CefString& name);
    void AppendSwitchWithValue(const CefString& name, const CefString& value);
    void AppendArgument(const CefString& argument);
    // The program path, then every element.
    void GetArgv(std::vector<CefString>& argv) const;
    CefString GetCommandLineString() const;

private:
    std::string m_program;
    std::vector<std::string> m_elements;
    IMPLEMENT_REFCOUNTING(CefCommandLine);
};

class CefSchemeRegistrar {
public:
    bool AddCustomScheme(const CefString& schemeName, bool isStandard, bool isLocal, bool isDisplayIsolated,
                         bool isSecure, bool isCorsEnabled, bool isCspBypassing);
};

class CefBrowserProcessHandler : public virtual CefBaseRefCounted {
public:
    virtual void OnContextInitialized() { }
    virtual void OnBeforeChildProcessLaunch(CefRefPtr<CefCommandLine>) { }
    virtual void OnRenderProcessThreadCreated(CefRefPtr<CefListValue>) { }
    virtual void OnScheduleMessagePumpWork(std::int64_t) { }
};

class CefResourceBundleHandler : public virtual CefBaseRefCounted { };

class CefApp : public virtual CefBaseRefCounted {
public:
    virtual void OnBeforeCommandLineProcessing(const CefString&, CefRefPtr<CefCommandLine>) { }
    virtual void OnRegisterCustomSchemes(CefSchemeRegistrar*) { }
    virtual CefRefPtr<CefResourceBundleHandler> GetResourceBundleHandler() { return nullptr; }
    virtual CefRefPtr<CefBrowserProcessHandler> GetBrowserProcessHandler() { return nullptr; }
    virtual CefRefPtr<CefRenderProcessHandler> GetRenderProcessHandler() { return nullptr; }
};

enum cef_log_severity_t {
    LOGSEVERITY_DEFAULT = 0,
    LOGSEVERITY_VERBOSE = 1,
    LOGSEVERITY_INFO = 2,
    LOGSEVERITY_WARNING = 3,
    LOGSEVERITY_ERROR = 4,
    LOGSEVERITY_DISABLE = 99,
};

typedef std::uint32_t cef_color_t;

struct CefSettings {
    bool single_process = false;
    bool no_sandbox = false;
    CefString browser_subprocess_path;
    bool multi_threaded_message_loop = false;
    bool windowless_rendering_enabled = false;
    bool command_line_args_disabled = false;
    CefString cache_path;
    CefString user_data_path;
    CefString user_agent;
    CefString product_version;
    CefString locale;
    CefString log_file;
    cef_log_severity_t log_severity = LOGSEVERITY_DEFAULT;
    int remote_debugging_port = 0;
    int uncaught_exception_stack_size = 0;
    cef_color_t background_color = 0;
    CefString accept_language_list;
};

int CefExecuteProcess(const CefMainArgs& args, CefRefPtr<CefApp> application, void* windowsSandboxInfo);
bool CefInitialize(const CefMainArgs& args, const CefSettings& settings, CefRefPtr<CefApp> application,
                   void* windowsSandboxInfo);
// Closes the browsers, ends their render processes and stops the framework's threads.
void CefShutdown();
void CefEnableHighDPISupport();
bool CefAddCrossOriginWhitelistEntry(const CefString& sourceOrigin, const CefString& targetProtocol,
                                     const CefString& targetDomain, bool allowTargetSubdomains);

namespace CefStandIn {

struct CustomScheme {
    std::string name;
    bool isStandard, isLocal, isDisplayIsolated, isSecure, isCorsEnabled, isCspBypassing;
};

struct WhitelistEntry {
    std::string sourceOrigin;
    std::string targetProtocol;
    std::string targetDomain;
    bool allowTargetSubdomains;
};

// What the program asked of the framework, for tests.
std::vector<CustomScheme> registeredCustomSchemes();
std::vector<WhitelistEntry> crossOriginWhitelist();
bool isInitialized();
CefSettings initializedSettings();
bool highDpiSupportEnabled();
// The application given to CefInitialize or to the render process's CefExecuteProcess.
CefRefPtr<CefApp> application();

// The extra-information list in the text form a child process receives on its command line.
std::string encodeListValue(CefRefPtr<CefListValue> list);
CefRefPtr<CefListValue> decodeListValue(const std::string& text);

} // namespace CefStandIn
