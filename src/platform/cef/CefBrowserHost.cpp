#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/cef/CefApp.h"
#include "platform/cef/CefClient.h"
#include "platform/cef/CefProcessInternal.h"
#include "platform/cef/CefTask.h"

extern char** environ;

namespace {

struct RenderChild {
    pid_t pid;
    int inputFd; // the write end of the child's standard input
};

struct Browsers {
    std::mutex lock;
    std::vector<CefRefPtr<CefBrowser>> open;
    std::vector<RenderChild> children;
    CefBrowserSettings lastSettings;
    bool programSet = false;
    std::string program;
};

Browsers& browsers()
{
    static Browsers* instance = new Browsers; // lives to process exit
    return *instance;
}

std::string ownExecutable()
{
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

// Starts the command line as a child whose standard input is a pipe from this process.
bool spawnChild(CefRefPtr<CefCommandLine> commandLine, RenderChild& child)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    std::vector<CefString> argv;
    commandLine->GetArgv(argv);
    std::vector<std::string> texts;
    for (const CefString& element : argv)
        texts.push_back(element.ToString());
    std::vector<char*> pointers;
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    pid_t pid = 0;
    const int result = ::posix_spawn(&pid, texts.front().c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    if (result != 0) {
        ::close(fds[1]);
        return false;
    }
    child = {pid, fds[1]};
    return true;
}

std::string renderProcessProgram()
{
    std::lock_guard<std::mutex> guard(browsers().lock);
    return browsers().programSet ? browsers().program : ownExecutable();
}

void launchRenderProcess(const CefString& url)
{
    const std::string program = renderProcessProgram();
    if (program.empty())
        return;
    CefRefPtr<CefApp> application = CefStandIn::application();
    CefRefPtr<CefBrowserProcessHandler> handler = application ? application->GetBrowserProcessHandler() : nullptr;
    CefRefPtr<CefCommandLine> commandLine = CefCommandLine::CreateCommandLine();
    commandLine->SetProgram(program);
    // First, so that a scan for the type finds this one before anything the handlers add.
    commandLine->AppendSwitchWithValue("type", "renderer");
    CefRefPtr<CefListValue> extraInfo = CefListValue::Create();
    if (handler) {
        handler->OnBeforeChildProcessLaunch(commandLine);
        handler->OnRenderProcessThreadCreated(extraInfo);
    }
    commandLine->AppendSwitchWithValue(CefStandIn::extraInfoSwitch, CefStandIn::encodeListValue(extraInfo));
    commandLine->AppendSwitchWithValue(CefStandIn::urlSwitch, url);
    RenderChild child{};
    if (spawnChild(commandLine, child)) {
        std::lock_guard<std::mutex> guard(browsers().lock);
        browsers().children.push_back(child);
    }
}

bool waitForExit(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        int status = 0;
        const pid_t result = ::waitpid(pid, &status, WNOHANG);
        if (result == pid || (result < 0 && errno == ECHILD))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

} // namespace

bool CefBrowserHost::CreateBrowser(const CefWindowInfo&, CefRefPtr<CefClient> client, const CefString& url,
                                   const CefBrowserSettings& settings, CefRefPtr<CefRequestContext>)
{
    {
        std::lock_guard<std::mutex> guard(browsers().lock);
        browsers().lastSettings = settings;
    }
    return CefPostTask(TID_UI, CefCreateClosureTask([client, url] {
                           CefRefPtr<CefBrowser> browser = CefStandIn::createBrowser(url);
                           {
                               std::lock_guard<std::mutex> guard(browsers().lock);
                               browsers().open.push_back(browser);
                           }
                           launchRenderProcess(url);
                           if (CefRefPtr<CefLifeSpanHandler> lifeSpan = client ? client->GetLifeSpanHandler() : nullptr)
                               lifeSpan->OnAfterCreated(browser);
                       }));
}

namespace CefStandIn {

void endBrowsers()
{
    std::vector<RenderChild> children;
    {
        std::lock_guard<std::mutex> guard(browsers().lock);
        children.swap(browsers().children);
        browsers().open.clear();
    }
    for (const RenderChild& child : children)
        ::close(child.inputFd);
    for (const RenderChild& child : children) {
        if (!waitForExit(child.pid, std::chrono::seconds(5))) {
            ::kill(child.pid, SIGKILL);
            waitForExit(child.pid, std::chrono::seconds(5));
        }
    }
}

int openBrowserCount()
{
    std::lock_guard<std::mutex> guard(browsers().lock);
    return static_cast<int>(browsers().open.size());
}

std::vector<int> renderProcessIds()
{
    std::lock_guard<std::mutex> guard(browsers().lock);
    std::vector<int> ids;
    for (const RenderChild& child : browsers().children)
        ids.push_back(static_cast<int>(child.pid));
    return ids;
}

void setRenderProcessProgram(const std::string& program)
{
    std::lock_guard<std::mutex> guard(browsers().lock);
    browsers().programSet = true;
    browsers().program = program;
}

CefBrowserSettings lastBrowserSettings()
{
    std::lock_guard<std::mutex> guard(browsers().lock);
    return browsers().lastSettings;
}

} // namespace CefStandIn
