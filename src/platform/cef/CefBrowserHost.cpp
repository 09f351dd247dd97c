#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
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
#include "platform/cef/CefRenderChannel.h"
#include "platform/cef/CefTask.h"
#include "platform/win/WinWindow.h"

#include <QByteArray>
#include <QFile>
#include <QUrl>
#include <map>

// The process environment, handed unchanged to each spawned render process.
extern char** environ;

namespace {

// One per spawned render process, linking its pid and channel to the browser it serves.
struct RenderChild {
    pid_t pid;
    // The framework's channel to the child, its standard input.
    std::shared_ptr<CefStandIn::RenderChannel> channel;
    int browserId;
};

// Shared by every thread; each field is read and written only under lock. The watching flag
// records whether a watch task chain is running. The program field, once set, replaces this
// executable even when empty.
struct Browsers {
    std::mutex lock;
    std::vector<CefRefPtr<CefBrowser>> open;
    std::vector<RenderChild> children;
    std::map<int, CefRefPtr<CefBrowserHost>> hosts;
    bool watching = false;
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
    // readlink writes no terminator, so the string is built from the returned length; on failure
    // the result is empty, and launchRenderProcess then starts nothing.
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

// Starts the command line as a child whose standard input is a socket to this process.
bool spawnChild(CefRefPtr<CefCommandLine> commandLine, RenderChild& child)
{
    int fds[2];
    // fds[0] becomes the child's standard input through dup2, which clears close-on-exec on the
    // copy; fds[1] stays with this process.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return false;
    std::vector<CefString> argv;
    commandLine->GetArgv(argv);
    // texts owns the strings so the char pointers taken from them stay valid through posix_spawn;
    // the trailing null ends argv.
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
    // posix_spawn searches no PATH, so the first argument must name the program's file; the
    // environment is this process's own.
    const int result = ::posix_spawn(&pid, texts.front().c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    if (result != 0) {
        ::close(fds[1]);
        return false;
    }
    child.pid = pid;
    child.channel = std::make_shared<CefStandIn::RenderChannel>(fds[1]);
    return true;
}

CefRefPtr<CefBrowser> openBrowser(int browserId)
{
    std::lock_guard<std::mutex> guard(browsers().lock);
    const auto found = browsers().hosts.find(browserId);
    // Looks up through hosts, so after the browser closes every later request is served with a
    // null browser.
    return found == browsers().hosts.end() ? nullptr : found->second->GetBrowser();
}

// The child's requests are served while it lives; its end closes the channel.
void serveRenderProcess(std::shared_ptr<CefStandIn::RenderChannel> channel, int browserId)
{
    // The thread holds its own copy of the shared channel, keeping it alive while reading; the
    // inner lambda borrows that copy, which outlives readUntilClosed. The browser is looked up per
    // message, not once.
    std::thread([channel, browserId] {
        channel->readUntilClosed([&channel, browserId](CefRefPtr<CefListValue> message) {
            CefStandIn::serveRenderRequestMessage(channel, message, openBrowser(browserId));
        });
    }).detach();
}

std::string renderProcessProgram()
{
    std::lock_guard<std::mutex> guard(browsers().lock);
    // A set program wins even if empty; otherwise the child runs this same executable, told apart
    // by the renderer type switch.
    return browsers().programSet ? browsers().program : ownExecutable();
}

void launchRenderProcess(const CefString& url, int browserId)
{
    const std::string program = renderProcessProgram();
    // With no program no child is started; every later main-frame load sees no render process and
    // tries again.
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
        // The launch handler may add switches, and the second hook fills extraInfo, which the
        // child gets encoded in its own switch.
        handler->OnBeforeChildProcessLaunch(commandLine);
        handler->OnRenderProcessThreadCreated(extraInfo);
    }
    commandLine->AppendSwitchWithValue(CefStandIn::extraInfoSwitch, CefStandIn::encodeListValue(extraInfo));
    commandLine->AppendSwitchWithValue(CefStandIn::urlSwitch, url);
    RenderChild child{};
    child.browserId = browserId;
    // Only a started child is recorded, and that record is what hasRenderProcess, reportDocument
    // and the watcher find.
    if (spawnChild(commandLine, child)) {
        serveRenderProcess(child.channel, browserId);
        std::lock_guard<std::mutex> guard(browsers().lock);
        browsers().children.push_back(child);
    }
}

bool waitForExit(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Checks at least once even for a zero limit, then every 10 ms. ECHILD counts as ended, as for
    // a pid the watcher already reaped.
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

struct CefStandInHosts {
    static CefRefPtr<CefBrowserHost> make(CefBrowser* browser, CefRefPtr<CefClient> client, HWND window)
    {
        return new CefBrowserHost(browser, client, window);
    }
};

namespace {

const char16_t* const browserWindowClass = u"CefBrowserWindow";

HWND createBrowserWindow(const CefWindowInfo& info)
{
    // No parent window means no window at all, and the host gets a null handle.
    if (!info.parent_window)
        return nullptr;
    WinStandIn::ClassInfo known;
    // Registers the class on first use only; its windows use the default window procedure.
    if (!WinStandIn::classInfo(browserWindowClass, known)) {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = &DefWindowProcW;
        windowClass.lpszClassName = browserWindowClass;
        RegisterClassExW(&windowClass);
    }
    return CreateWindowExW(0, browserWindowClass, u"", info.style, info.x, info.y, info.width, info.height,
                           info.parent_window, nullptr, nullptr, nullptr);
}

// The client of an open browser; null once it closed.
CefRefPtr<CefClient> clientOf(CefRefPtr<CefBrowser> browser)
{
    CefRefPtr<CefBrowserHost> host = browser ? browser->GetHost() : nullptr;
    return host ? host->GetClient() : nullptr;
}

CefRefPtr<CefLoadHandler> loadHandlerOf(CefRefPtr<CefBrowser> browser)
{
    CefRefPtr<CefClient> client = clientOf(browser);
    return client ? client->GetLoadHandler() : nullptr;
}

CefRefPtr<CefRequestHandler> requestHandlerOf(CefRefPtr<CefBrowser> browser)
{
    CefRefPtr<CefClient> client = clientOf(browser);
    return client ? client->GetRequestHandler() : nullptr;
}

CefString errorText(cef_errorcode_t error)
{
    static const std::map<int, const char*> names{
        {ERR_FAILED, "net::ERR_FAILED"},
        {ERR_ABORTED, "net::ERR_ABORTED"},
        {ERR_FILE_NOT_FOUND, "net::ERR_FILE_NOT_FOUND"},
        {ERR_TIMED_OUT, "net::ERR_TIMED_OUT"},
        {ERR_CONNECTION_REFUSED, "net::ERR_CONNECTION_REFUSED"},
        {ERR_CONNECTION_FAILED, "net::ERR_CONNECTION_FAILED"},
        {ERR_NAME_NOT_RESOLVED, "net::ERR_NAME_NOT_RESOLVED"},
        {ERR_INTERNET_DISCONNECTED, "net::ERR_INTERNET_DISCONNECTED"},
        {ERR_SSL_PROTOCOL_ERROR, "net::ERR_SSL_PROTOCOL_ERROR"},
        {ERR_CERT_AUTHORITY_INVALID, "net::ERR_CERT_AUTHORITY_INVALID"},
        {ERR_INVALID_URL, "net::ERR_INVALID_URL"},
        {ERR_UNKNOWN_URL_SCHEME, "net::ERR_UNKNOWN_URL_SCHEME"},
        {ERR_EMPTY_RESPONSE, "net::ERR_EMPTY_RESPONSE"},
    };
    const auto found = names.find(error);
    // Listed codes get their names; any other code -N becomes "net::ERR_N".
    return found != names.end() ? CefString(found->second) : CefString("net::ERR_" + std::to_string(-error));
}

// The browser process's error page: a document of its own, which no page of the program is.
const char* const errorPageUrl = "data:text/html,chromewebdata";

// The render process makes a script context for each document its main frame loads.
void reportDocument(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, const CefString& url)
{
    // Only main-frame documents reach the render process, as a message of "load" and the URL; with
    // no recorded child for the browser nothing is sent.
    if (!frame->IsMain())
        return;
    std::shared_ptr<CefStandIn::RenderChannel> channel;
    {
        std::lock_guard<std::mutex> guard(browsers().lock);
        for (const RenderChild& child : browsers().children) {
            if (child.browserId == browser->GetIdentifier())
                channel = child.channel;
        }
    }
    CefRefPtr<CefListValue> message = CefListValue::Create();
    message->SetString(0, "load");
    message->SetString(1, url);
    if (channel)
        channel->send(message);
}

void finishLoad(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, int status)
{
    // Status is 200 for string, data and about: loads, 0 for an existing local file and the
    // response status otherwise; the final state change closes the loading state that loadInFrame
    // opened.
    reportDocument(browser, frame, frame->GetURL());
    if (CefRefPtr<CefLoadHandler> handler = loadHandlerOf(browser)) {
        handler->OnLoadEnd(browser, frame, status);
        handler->OnLoadingStateChange(browser, false, false, false);
    }
}

void failLoad(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, cef_errorcode_t error, const CefString& url)
{
    // A refused load leaves the render process on its current document; any other error makes it
    // load the error page.
    if (error != ERR_ABORTED)
        reportDocument(browser, frame, errorPageUrl);
    if (CefRefPtr<CefLoadHandler> handler = loadHandlerOf(browser)) {
        handler->OnLoadError(browser, frame, error, errorText(error), url);
        handler->OnLoadingStateChange(browser, false, false, false);
    }
}

// Reports the end of a document load on the UI thread.
class PageLoad : public CefURLRequestClient {
public:
    PageLoad(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, const CefString& url)
        : m_browser(browser)
        , m_frame(frame)
        , m_url(url)
    {
    }

    void OnRequestComplete(CefRefPtr<CefURLRequest> request) override
    {
        if (request->GetRequestStatus() == UR_SUCCESS && request->GetResponse())
            finishLoad(m_browser, m_frame, request->GetResponse()->GetStatus());
        else
            failLoad(m_browser, m_frame, request->GetRequestError() == ERR_NONE ? ERR_FAILED : request->GetRequestError(),
                     m_url);
    }
    void OnUploadProgress(CefRefPtr<CefURLRequest>, std::int64_t, std::int64_t) override { }
    void OnDownloadProgress(CefRefPtr<CefURLRequest>, std::int64_t, std::int64_t) override { }
    void OnDownloadData(CefRefPtr<CefURLRequest>, const void*, std::size_t) override { }
    // Declines every authentication challenge.
    bool GetAuthCredentials(bool, const CefString&, int, const CefString&, const CefString&,
                            CefRefPtr<CefAuthCallback>) override
    {
        return false;
    }

private:
    CefRefPtr<CefBrowser> m_browser;
    CefRefPtr<CefFrame> m_frame;
    CefString m_url;
    IMPLEMENT_REFCOUNTING(PageLoad);
};

void fetchDocument(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefRefPtr<CefRequest> request,
                   CefRefPtr<CefResourceHandler> handler)
{
    const CefString url = request->GetURL();
    const QUrl parsed(QString::fromStdString(url.ToString()));
    // A file URL with no resource handler is only checked for existence; no request is made, and
    // success reports status 0.
    if (!handler && parsed.scheme() == QLatin1String("file")) {
        if (QFile::exists(parsed.toLocalFile()))
            finishLoad(browser, frame, 0);
        else
            failLoad(browser, frame, ERR_FILE_NOT_FOUND, url);
        return;
    }
    CefStandIn::createPageRequest(request, new PageLoad(browser, frame, url), browser, frame, handler);
}

// The page's request handler decides on the IO thread; the document is fetched from the UI thread.
class ResourceDecision : public CefRequestCallback {
public:
    ResourceDecision(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefRefPtr<CefRequest> request)
        : m_browser(browser)
        , m_frame(frame)
        , m_request(request)
    {
    }

    void Continue(bool allow) override
    {
        // Only the first Continue or Cancel counts, whichever thread calls it; later answers are
        // ignored.
        if (m_answered.exchange(true))
            return;
        // Copied into locals so the posted tasks hold their own references and no longer need this
        // object.
        CefRefPtr<CefBrowser> browser = m_browser;
        CefRefPtr<CefFrame> frame = m_frame;
        CefRefPtr<CefRequest> request = m_request;
        if (!allow) {
            CefPostTask(TID_UI, CefCreateClosureTask(
                                    [browser, frame, request] { failLoad(browser, frame, ERR_ABORTED, request->GetURL()); }));
            return;
        }
        auto serve = [browser, frame, request] {
            CefRefPtr<CefRequestHandler> handler = requestHandlerOf(browser);
            CefRefPtr<CefResourceHandler> resource = handler ? handler->GetResourceHandler(browser, frame, request) : nullptr;
            CefPostTask(TID_UI, CefCreateClosureTask(
                                    [browser, frame, request, resource] { fetchDocument(browser, frame, request, resource); }));
        };
        // Runs at once when already on the IO thread, as when the handler answers inside
        // OnBeforeResourceLoad; otherwise the resource handler is asked on the IO thread before
        // fetching moves to the UI thread.
        if (CefCurrentlyOn(TID_IO))
            serve();
        else
            CefPostTask(TID_IO, CefCreateClosureTask(serve));
    }
    void Cancel() override { Continue(false); }

private:
    CefRefPtr<CefBrowser> m_browser;
    CefRefPtr<CefFrame> m_frame;
    CefRefPtr<CefRequest> m_request;
    std::atomic<bool> m_answered{false};
    IMPLEMENT_REFCOUNTING(ResourceDecision);
};

void askRequestHandler(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, const CefString& url)
{
    CefRefPtr<CefRequest> request = CefRequest::Create();
    request->SetURL(url);
    request->SetMethod("GET");
    CefPostTask(TID_IO, CefCreateClosureTask([browser, frame, request] {
                    // The handler gets the raw decision pointer; with any return other than cancel
                    // or continue, the load waits until the handler answers through it. No handler
                    // means continue.
                    CefRefPtr<ResourceDecision> decision = new ResourceDecision(browser, frame, request);
                    CefRefPtr<CefRequestHandler> handler = requestHandlerOf(browser);
                    const cef_return_value_t result
                        = handler ? handler->OnBeforeResourceLoad(browser, frame, request, decision.get()) : RV_CONTINUE;
                    if (result == RV_CANCEL)
                        decision->Continue(false);
                    else if (result == RV_CONTINUE)
                        decision->Continue(true);
                }));
}

bool hasRenderProcess(int browserId)
{
    std::lock_guard<std::mutex> guard(browsers().lock);
    for (const RenderChild& child : browsers().children) {
        if (child.browserId == browserId)
            return true;
    }
    return false;
}

bool isValidDataUrl(const std::string& url)
{
    const std::size_t comma = url.find(',');
    // Needs the "data:" prefix and a comma anywhere after it: "data:text/plain,hi" loads,
    // "data:abc" fails with ERR_INVALID_URL.
    return url.rfind("data:", 0) == 0 && comma != std::string::npos;
}

// UI thread: the frame shows the URL; string, data and about: documents load at once, every other
// document goes through the request handler.
void loadInFrame(CefRefPtr<CefFrame> frame, const CefString& url, bool isString)
{
    CefRefPtr<CefBrowser> browser = frame->GetBrowser();
    // Set before any callback, so GetURL already gives the new URL inside the load handler.
    CefStandIn::setFrameURL(frame, url);
    // A main-frame load starts a render process if the browser has none, as after a failed launch
    // or after the watcher reaped the last one.
    if (frame->IsMain() && !hasRenderProcess(browser->GetIdentifier()))
        launchRenderProcess(url, browser->GetIdentifier());
    if (CefRefPtr<CefLoadHandler> handler = loadHandlerOf(browser)) {
        handler->OnLoadingStateChange(browser, true, false, false);
        handler->OnLoadStart(browser, frame, TT_EXPLICIT);
    }
    const std::string text = url.ToString();
    // String loads and about: URLs finish at once with status 200, never asking the request
    // handler.
    if (isString || text.rfind("about:", 0) == 0) {
        finishLoad(browser, frame, 200);
    } else if (text.rfind("data:", 0) == 0) {
        if (isValidDataUrl(text))
            finishLoad(browser, frame, 200);
        else
            failLoad(browser, frame, ERR_INVALID_URL, url);
    } else {
        askRequestHandler(browser, frame, url);
    }
}

void postLoad(CefRefPtr<CefFrame> frame, const CefString& url, bool isString)
{
    // Checked on the caller's thread: loads into frames of closed or render-model browsers, whose
    // host is null, are dropped.
    if (!frame || !frame->GetBrowser() || !frame->GetBrowser()->GetHost())
        return;
    CefPostTask(TID_UI, CefCreateClosureTask([frame, url, isString] { loadInFrame(frame, url, isString); }));
}

cef_termination_status_t terminationStatus(int status)
{
    if (WIFSIGNALED(status))
        return WTERMSIG(status) == SIGKILL || WTERMSIG(status) == SIGTERM ? TS_PROCESS_WAS_KILLED : TS_PROCESS_CRASHED;
    return TS_ABNORMAL_TERMINATION;
}

void watchRenderProcesses();

void scheduleWatch()
{
    CefStandIn::postDelayedTaskOnRealTime(TID_UI, CefCreateClosureTask([] { watchRenderProcesses(); }), 50);
}

// UI thread: render processes that ended while their browser is open are reported to its request
// handler; a normal exit is not.
void watchRenderProcesses()
{
    // Children are reaped under the lock but reported without it, because requestHandlerOf takes
    // the same non-recursive lock through GetHost.
    std::vector<std::pair<int, int>> ended; // browser id, wait status
    {
        std::lock_guard<std::mutex> guard(browsers().lock);
        Browsers& table = browsers();
        for (auto it = table.children.begin(); it != table.children.end();) {
            int status = 0;
            if (::waitpid(it->pid, &status, WNOHANG) == it->pid) {
                ended.emplace_back(it->browserId, status);
                it = table.children.erase(it);
            } else {
                ++it;
            }
        }
        // With no host left the chain stops, and children reaped on this pass go unreported;
        // startWatching from the next CreateBrowser restarts it.
        if (table.hosts.empty()) {
            table.watching = false;
            return;
        }
    }
    for (const auto& entry : ended) {
        if (WIFEXITED(entry.second) && WEXITSTATUS(entry.second) == 0)
            continue;
        CefRefPtr<CefBrowserHost> host;
        {
            std::lock_guard<std::mutex> guard(browsers().lock);
            const auto found = browsers().hosts.find(entry.first);
            if (found != browsers().hosts.end())
                host = found->second;
        }
        // A browser closed since its child ended has no host here, so nothing is reported.
        CefRefPtr<CefBrowser> browser = host ? host->GetBrowser() : nullptr;
        if (CefRefPtr<CefRequestHandler> handler = requestHandlerOf(browser))
            handler->OnRenderProcessTerminated(browser, terminationStatus(entry.second));
    }
    scheduleWatch();
}

void startWatching()
{
    {
        std::lock_guard<std::mutex> guard(browsers().lock);
        // One watch chain at a time: later calls return until the chain stops and clears the flag.
        if (browsers().watching)
            return;
        browsers().watching = true;
    }
    scheduleWatch();
}

void endRenderProcessOf(int browserId)
{
    std::lock_guard<std::mutex> guard(browsers().lock);
    for (RenderChild& child : browsers().children) {
        if (child.browserId == browserId)
            child.channel->endSending();
    }
}

class QuotaAnswer : public CefRequestCallback {
public:
    explicit QuotaAnswer(std::function<void(bool)> result)
        : m_result(std::move(result))
    {
    }
    void Continue(bool allow) override
    {
        // The first answer runs the result on the answering thread; any later answer does nothing.
        if (!m_answered.exchange(true))
            m_result(allow);
    }
    void Cancel() override { Continue(false); }

private:
    std::function<void(bool)> m_result;
    std::atomic<bool> m_answered{false};
    IMPLEMENT_REFCOUNTING(QuotaAnswer);
};

} // namespace

bool CefBrowserHost::CreateBrowser(const CefWindowInfo& windowInfo, CefRefPtr<CefClient> client, const CefString& url,
                                   const CefBrowserSettings& settings, CefRefPtr<CefRequestContext>)
{
    {
        std::lock_guard<std::mutex> guard(browsers().lock);
        // The settings are only recorded for lastBrowserSettings; the return value says whether
        // the task was posted, not whether a browser was made.
        browsers().lastSettings = settings;
    }
    return CefPostTask(TID_UI, CefCreateClosureTask([windowInfo, client, url] {
                           CefRefPtr<CefBrowser> browser = CefStandIn::createBrowser(url);
                           const HWND window = createBrowserWindow(windowInfo);
                           {
                               std::lock_guard<std::mutex> guard(browsers().lock);
                               browsers().open.push_back(browser);
                               // The host goes in first so GetHost, the handlers and the
                               // render-process launch find it.
                               browsers().hosts[browser->GetIdentifier()]
                                   = CefStandInHosts::make(browser.get(), client, window);
                           }
                           // Launched before the first load, so that load normally finds a render
                           // process already recorded.
                           launchRenderProcess(url, browser->GetIdentifier());
                           startWatching();
                           if (CefRefPtr<CefLifeSpanHandler> lifeSpan = client ? client->GetLifeSpanHandler() : nullptr)
                               lifeSpan->OnAfterCreated(browser);
                           // Posted as a later UI task, so OnAfterCreated comes before any load
                           // callback.
                           postLoad(browser->GetMainFrame(), url, false);
                       }));
}

void CefBrowserHost::CloseBrowser(bool forceClose)
{
    // Copied so the task never touches this host object.
    CefRefPtr<CefBrowser> browser = m_browser;
    CefRefPtr<CefClient> client = m_client;
    const HWND window = m_window;
    CefPostTask(TID_UI, CefCreateClosureTask([browser, client, window, forceClose] {
                    {
                        std::lock_guard<std::mutex> guard(browsers().lock);
                        // A second close of the same browser finds no host and does nothing.
                        if (!browsers().hosts.count(browser->GetIdentifier()))
                            return; // closed already
                    }
                    CefRefPtr<CefLifeSpanHandler> lifeSpan = client ? client->GetLifeSpanHandler() : nullptr;
                    // Unless forced, a life-span handler returning true from DoClose keeps the
                    // browser open.
                    if (!forceClose && lifeSpan && lifeSpan->DoClose(browser))
                        return;
                    if (window)
                        DestroyWindow(window);
                    endRenderProcessOf(browser->GetIdentifier());
                    if (lifeSpan)
                        lifeSpan->OnBeforeClose(browser);
                    // Removed last, so GetHost still returns the host during OnBeforeClose.
                    std::lock_guard<std::mutex> guard(browsers().lock);
                    browsers().hosts.erase(browser->GetIdentifier());
                    auto& open = browsers().open;
                    open.erase(std::remove_if(open.begin(), open.end(),
                                              [&browser](const CefRefPtr<CefBrowser>& entry) { return entry->IsSame(browser); }),
                               open.end());
                }));
}

CefRefPtr<CefBrowserHost> CefBrowser::GetHost() const
{
    std::lock_guard<std::mutex> guard(browsers().lock);
    const auto found = browsers().hosts.find(m_identifier);
    // Null for browsers never registered, such as the render-process model's, and for closed ones.
    return found == browsers().hosts.end() ? nullptr : found->second;
}

void CefFrame::LoadURL(const CefString& url)
{
    // this converts to a CefRefPtr, so the frame holds a reference until the posted load runs.
    postLoad(this, url, false);
}

void CefFrame::LoadString(const CefString&, const CefString& url)
{
    // The text itself is not used; the load finishes at once with status 200.
    postLoad(this, url, true);
}

namespace CefStandIn {

bool endRenderProcesses(std::chrono::milliseconds limit)
{
    std::vector<RenderChild> children;
    {
        std::lock_guard<std::mutex> guard(browsers().lock);
        // Taken out of the table so the watcher no longer reaps or reports these children.
        children.swap(browsers().children);
    }
    // All are told to end first, so they shut down together rather than one after another.
    for (const RenderChild& child : children)
        child.channel->endSending();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool endedAlone = true;
    for (const RenderChild& child : children) {
        // One deadline for all: with a 5 s limit and a first child taking 4 s, the second gets
        // about 1 s; a negative remainder is clamped to 0, giving one check.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!waitForExit(child.pid, std::max(left, std::chrono::milliseconds(0)))) {
            endedAlone = false;
            ::kill(child.pid, SIGKILL);
            // A child past the deadline is killed and waited for up to 5 s more; the result is
            // true only if every child ended alone.
            waitForExit(child.pid, std::chrono::seconds(5));
        }
    }
    return endedAlone;
}

void endBrowsers()
{
    {
        std::lock_guard<std::mutex> guard(browsers().lock);
        // Drops every browser and host without calling life-span handlers; the watcher then stops
        // on its next pass.
        browsers().open.clear();
        browsers().hosts.clear();
    }
    endRenderProcesses(std::chrono::seconds(5));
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
    // Pids of children recorded and not yet reaped.
    for (const RenderChild& child : browsers().children)
        ids.push_back(static_cast<int>(child.pid));
    return ids;
}

void setRenderProcessProgram(const std::string& program)
{
    std::lock_guard<std::mutex> guard(browsers().lock);
    // Overrides even with an empty program, which stops any further render process from starting.
    browsers().programSet = true;
    browsers().program = program;
}

void requestQuota(CefRefPtr<CefBrowser> browser, const CefString& originUrl, std::int64_t newSize,
                  std::function<void(bool granted)> result)
{
    CefPostTask(TID_IO, CefCreateClosureTask([browser, originUrl, newSize, result] {
                    CefRefPtr<QuotaAnswer> answer = new QuotaAnswer(result);
                    CefRefPtr<CefRequestHandler> handler = requestHandlerOf(browser);
                    // Runs on the IO thread; no handler, or one returning false, denies the
                    // request at once, while true leaves the answer to the handler's later call on
                    // the callback.
                    if (!handler || !handler->OnQuotaRequest(browser, originUrl, newSize, answer.get()))
                        answer->Continue(false);
                }));
}

CefBrowserSettings lastBrowserSettings()
{
    std::lock_guard<std::mutex> guard(browsers().lock);
    // A copy of the settings from the latest CreateBrowser call, or default ones before any.
    return browsers().lastSettings;
}

} // namespace CefStandIn
