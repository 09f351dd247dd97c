// The pipe channel between two real processes: this test program is the browser side, and starts a
// second copy of itself as the render side (the IpcChildProcess test, which only runs when the
// environment names its role). Both find the socket through the same temporary home.
#include "app/Ipc/Worker.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/LogCapture.h"
#include "app/Ipc/ProcessMessageRouter.h"
#include "app/Ipc/RawPipe.h"
#include "app/Ipc/Serialization.h"
#include "app/Ipc/ValueText.h"
#include "app/ProcessType.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Event/Dispatcher.h"
#include "platform/cef/CefMessageLoop.h"
#include "platform/win/WinPipe.h"
#include "support/Fixtures.h"
#include "support/TempHome.h"

// Declared so that spawn can copy this process's environment into each child's.
extern char** environ;

namespace {

using namespace Kelvra::Ipc;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using IpcTest::Bytes;

// Default bound for every wait on the other side; the tests with the largest frames pass their own
// longer bound.
constexpr auto workerDeadline = 45s;

// These variables configure a spawned child: its role, its log file, its lifetime, whether it
// waits for a go byte, and the pid its parent must have. Spawn strips every ORVANE_IPC_ variable
// before setting these.
const char* const roleVariable = "ORVANE_IPC_CHILD";
const char* const logVariable = "ORVANE_IPC_CHILD_LOG";
const char* const lifetimeVariable = "ORVANE_IPC_CHILD_LIFETIME_MS";
const char* const waitVariable = "ORVANE_IPC_CHILD_WAIT";
const char* const parentVariable = "ORVANE_IPC_CHILD_PARENT";
// A child told to wait reads one byte from this descriptor before it connects.
const int goDescriptor = 3;

// Names the render role subscribes to (echo, sequence, exit); sequence items and the done summary
// travel back from the render side to the browser.
const char* const echoName = "ipctest_echo";
const char* const sequenceName = "ipctest_sequence";
const char* const sequenceItemName = "ipctest_seq";
const char* const sequenceDoneName = "ipctest_seq_done";
const char* const exitName = "ipctest_exit";

// Checks the condition first, so one that already holds returns true even with a zero wait.
// Otherwise it polls every 5 ms and gives false once the deadline has passed with the condition
// still false.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds wait = workerDeadline)
{
    const auto end = Clock::now() + wait;
    while (!condition()) {
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The body goes in as argument 0, which is where bodyOf reads it back on the other side.
CefRefPtr<CefProcessMessage> workerMessageWith(const CefString& name, CefRefPtr<CefDictionaryValue> body)
{
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(name);
    message->GetArgumentList()->SetDictionary(0, body);
    return message;
}

CefRefPtr<CefProcessMessage> echoRequest(int index)
{
    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    body->SetInt(u"index", index);
    return workerMessageWith(echoName, body);
}

// A null message gives a null body rather than a dereference.
CefRefPtr<CefDictionaryValue> bodyOf(const CefRefPtr<CefProcessMessage>& message)
{
    return message ? getArgumentDictionary(message->GetArgumentList()) : nullptr;
}

// -1 stands for a missing message or body; no index, thread or pid in these tests takes that
// value.
int intOf(const CefRefPtr<CefProcessMessage>& message, const CefString& key)
{
    const CefRefPtr<CefDictionaryValue> body = bodyOf(message);
    return body ? body->GetInt(key) : -1;
}

// A null or empty binary gives an empty vector, with no GetData call.
Bytes workerBytesOf(const CefRefPtr<CefBinaryValue>& binary)
{
    Bytes bytes(binary ? binary->GetSize() : 0);
    if (!bytes.empty())
        binary->GetData(bytes.data(), bytes.size(), 0);
    return bytes;
}

// Deterministic filler: each byte advances a 32-bit linear congruential state, which wraps on
// overflow, and keeps its top eight bits. The same size and seed always give the same bytes, so
// the sender and the checker agree.
Bytes pattern(std::size_t size, unsigned seed)
{
    Bytes bytes(size);
    std::uint32_t state = seed;
    for (std::uint8_t& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

// A file sink, so the parent can read what a child logged.
class FileLogger : public Kelvra::Logger {
public:
    // Opens for appending with owner-only permissions. If the open fails, m_fd is negative and
    // write then does nothing.
    explicit FileLogger(const std::string& path)
        : m_fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600))
    {
    }
    ~FileLogger() override { ::close(m_fd); }
    // Writes what the buffer holds at attach time, so lines logged before the file logger was set
    // still reach the file.
    void attach(std::stringstream& buffer) override { write(buffer.str()); }
    void stop() override { }
    void write(const std::string& text) override
    {
        // Empty text is skipped; the write result is discarded, so a short write loses the
        // remainder.
        if (m_fd >= 0 && !text.empty())
            (void)!::write(m_fd, text.data(), text.size());
    }
    void startNewLogFile() override { }

private:
    int m_fd;
};

// ---- The child's roles

std::chrono::milliseconds childLifetime()
{
    // A missing variable means 90 seconds. Text atoi cannot read gives 0, that is, no lifetime at
    // all.
    const char* value = std::getenv(lifetimeVariable);
    return std::chrono::milliseconds(value ? std::atoi(value) : 90000);
}

bool waitForGo(std::chrono::milliseconds wait)
{
    // Waits until the go descriptor is readable or the wait runs out. A timeout or a poll error
    // gives false. A writer that closed without sending makes poll return but read return 0, which
    // also gives false.
    pollfd entry{goDescriptor, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(wait.count())) <= 0)
        return false;
    char byte;
    return ::read(goDescriptor, &byte, 1) == 1;
}

// Answers an echo request with its own body and this process's pid.
void echo(const Kelvra::Event::Arguments& arguments)
{
    // The reply copies the request body, so index and any payload travel back unchanged, then adds
    // this process's pid. It is sent under the request's name, so the browser files it among the
    // echoes.
    const CefRefPtr<CefProcessMessage> message = getMessage(arguments);
    const CefRefPtr<CefDictionaryValue> body = bodyOf(message);
    CefRefPtr<CefDictionaryValue> reply = body ? body->Copy(false) : CefDictionaryValue::Create();
    reply->SetInt(u"pid", static_cast<int>(::getpid()));
    sendMessageToOtherProcess(reply, message->GetName());
}

// The render process: echoes every echo request, sends numbered sequences from several threads on
// request, and ends when asked to. The router drops what is sent before its init has returned, and the
// browser's queued messages arrive while init still runs, so every answer waits for init.
int runRenderProcess()
{
    Kelvra::parseProcessType("--type=renderer");
    CefStandIn::startThreads(CefStandIn::ProcessKind::Renderer);

    std::mutex mutex;
    std::condition_variable done;
    bool exitRequested = false;
    std::atomic<bool> initialized{false};
    // Wraps a handler so its thread spins in 1 ms steps until initialized is set. The flag is set
    // only after init has returned, so no answer can go out while the router would drop it.
    const auto afterInit = [&initialized](std::function<void(const Kelvra::Event::Arguments&)> handler) {
        return [&initialized, handler](const Kelvra::Event::Arguments& arguments) {
            while (!initialized)
                std::this_thread::sleep_for(1ms);
            handler(arguments);
        };
    };

    const auto echoing = Kelvra::Event::subscribeOnThread(echoName, afterInit(echo), Kelvra::Event::DEFAULT_THREAD);

    const auto sequence
        = Kelvra::Event::subscribeOnThread(sequenceName, afterInit([](const Kelvra::Event::Arguments& arguments) {
              const CefRefPtr<CefDictionaryValue> request = bodyOf(getMessage(arguments));
              // The request names the number of sender threads, the messages each one sends, and
              // whether the global numbering and the send are done together under one lock.
              const int threadCount = request->GetInt(u"threads");
              const int count = request->GetInt(u"count");
              const bool locked = request->GetBool(u"locked");
              std::mutex sendLock;
              int next = 0;
              std::vector<std::thread> senders;
              for (int t = 0; t < threadCount; ++t) {
                  senders.emplace_back([&, t] {
                      for (int i = 0; i < count; ++i) {
                          CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
                          body->SetInt(u"thread", t);
                          body->SetInt(u"index", i);
                          // With the lock, taking the next global number and sending are one step,
                          // so numbers reach the channel in ascending order; expectGlobalOrder
                          // relies on that. Without it, only each thread's own index order holds.
                          if (locked) {
                              std::lock_guard<std::mutex> guard(sendLock);
                              body->SetInt(u"global", next++);
                              sendMessageToOtherProcess(body, sequenceItemName);
                          } else {
                              sendMessageToOtherProcess(body, sequenceItemName);
                          }
                      }
                  });
              }
              // The summary goes out only after every sender has joined, so every item was sent
              // before it. The browser treats the summary's arrival as meaning all threadCount
              // times count items are in.
              for (std::thread& sender : senders)
                  sender.join();
              CefRefPtr<CefDictionaryValue> summary = CefDictionaryValue::Create();
              summary->SetInt(u"sent", threadCount * count);
              sendMessageToOtherProcess(summary, sequenceDoneName);
          }),
            Kelvra::Event::DEFAULT_THREAD);

    const auto quit = Kelvra::Event::subscribeOnThread(
        exitName,
        [&](const Kelvra::Event::Arguments&) {
            // Sets the flag under the mutex the main thread waits on, so the wake-up cannot be
            // missed between its check and its sleep.
            std::lock_guard<std::mutex> guard(mutex);
            exitRequested = true;
            done.notify_all();
        },
        Kelvra::Event::DEFAULT_THREAD);

    // A waiting child blocks here before init, so the parent can register which pid it expects
    // before this child connects. No go byte within the lifetime ends the child with code 4.
    if (std::getenv(waitVariable) && !waitForGo(childLifetime()))
        return 4;
    ProcessMessageRouter::instance().init();
    initialized = true;

    std::unique_lock<std::mutex> lock(mutex);
    // Lives until an exit message arrives or the lifetime passes; both end with code 0.
    done.wait_for(lock, childLifetime(), [&] { return exitRequested; });
    return 0;
}

// A peer of another user: connects with another effective user id (file access stays with root, so
// it can reach the private folder) and reports whether the server closed on it without a byte.
int runForeignUser()
{
    // The socket path is computed before the user id changes.
    const std::string path = WinStandIn::pipeSocketPath(ProcessMessageRouter::pipeName());
    // Real and effective ids become 65534 while the saved id stays 0, which is what lets
    // setfsuid(0) keep file access as root. A failed switch ends with code 5.
    if (::setresuid(65534, 65534, 0) != 0)
        return 5;
    ::setfsuid(0);
    IpcTest::RawPipe pipe = IpcTest::RawPipe::connectTo(path);
    if (!pipe.valid())
        return 6;
    // Code 0 only if the server closed on this connection without sending a byte; 6 means it could
    // not connect, and 7 means the connection stayed open.
    return pipe.waitForClose(workerDeadline) ? 0 : 7;
}

// A second browser process: tries to serve the same pipe, then ends.
int runSecondBrowser()
{
    // The Worker is kept half a second, then released. The parent learns the outcome only from
    // this child's log, where a failed pipe creation shows up.
    boost::shared_ptr<Worker> worker
        = Worker::create(ProcessMessageRouter::pipeName(), [](CefRefPtr<CefProcessMessage>) { return true; });
    std::this_thread::sleep_for(500ms);
    worker.reset();
    return 0;
}

TEST(IpcChildProcess, RunsTheRoleItWasStartedFor)
{
    // Without the role variable this is an ordinary test run and the test skips. Spawn sets the
    // variable and a filter that selects only this test.
    const char* role = std::getenv(roleVariable);
    if (!role)
        GTEST_SKIP() << "runs only as the second process of the pipe channel tests";
    // Ends with the test that started it, whatever happens there.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Refuses to run unless the parent is the pid the spawner wrote, ending with code 3. This also
    // catches a parent that died before the death signal was armed, since the child would then
    // have a different parent.
    const char* parent = std::getenv(parentVariable);
    if (!parent || ::getppid() != std::atoi(parent))
        ::_exit(3);
    // Sends this child's log lines to the file the parent reads back through ChildProcess::log.
    if (const char* log = std::getenv(logVariable))
        Kelvra::Logging::instance().setLogger(std::make_unique<FileLogger>(log));

    const std::string name = role;
    // An unknown role ends with code 2.
    int code = 2;
    if (name == "render")
        code = runRenderProcess();
    else if (name == "foreign-user")
        code = runForeignUser();
    else if (name == "second-browser")
        code = runSecondBrowser();
    // Straight out: the channel's threads are still running and need no orderly end here.
    ::_exit(code);
}

// ---- The browser side

// Every message the browser's Worker received, in order; an empty one for a frame that did not decode.
class Inbox {
public:
    // Null entries are stored too, one per frame that did not decode. The notify happens after the
    // lock is released.
    void add(CefRefPtr<CefProcessMessage> message)
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_messages.push_back(message);
        }
        m_changed.notify_all();
    }

    // Returns a copy, so callers iterate while other threads keep adding.
    std::vector<CefRefPtr<CefProcessMessage>> all() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_messages;
    }

    // Keeps arrival order and skips null entries.
    std::vector<CefRefPtr<CefProcessMessage>> named(const std::string& name) const
    {
        std::vector<CefRefPtr<CefProcessMessage>> found;
        for (const CefRefPtr<CefProcessMessage>& message : all()) {
            if (message && message->GetName().ToString() == name)
                found.push_back(message);
        }
        return found;
    }

    // Recounts the named messages on every wake. It gives true once at least count are in and
    // false when the wait runs out first.
    bool waitFor(const std::string& name, std::size_t count, std::chrono::milliseconds wait = workerDeadline)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, wait, [&] {
            std::size_t seen = 0;
            for (const CefRefPtr<CefProcessMessage>& message : m_messages)
                seen += message && message->GetName().ToString() == name ? 1 : 0;
            return seen >= count;
        });
    }

    // Counts every entry, null ones included, which is how tests see frames that failed to decode.
    bool waitForTotal(std::size_t count, std::chrono::milliseconds wait = workerDeadline)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, wait, [&] { return m_messages.size() >= count; });
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<CefRefPtr<CefProcessMessage>> m_messages;
};

// goWrite is the write end of the go pipe for a waiting child and -1 otherwise. exited and status
// are filled by the first waitpid that reaps the child.
struct ChildProcess {
    pid_t pid = -1;
    int goWrite = -1;
    std::string logPath;
    bool exited = false;
    int status = 0;

    // One byte ends the child's waitForGo. It is meant only for children spawned to wait, since
    // for others goWrite is -1.
    void release() const { (void)!::write(goWrite, "g", 1); }

    bool waitExit(std::chrono::milliseconds wait = workerDeadline)
    {
        return waitUntil(
            [this] {
                // Reaps without blocking. Once exited is set, waitpid is not called again, so the
                // first status is kept.
                if (!exited && ::waitpid(pid, &status, WNOHANG) == pid)
                    exited = true;
                return exited;
            },
            wait);
    }

    // -1 while the child has not been reaped or when it ended by a signal, as after stop's kill.
    int exitCode() const { return exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

    // Reads the file again on every call, so later lines appear. A missing file gives no entries.
    std::vector<TestSupport::LogEntry> log() const
    {
        return TestSupport::fileExists(logPath) ? TestSupport::parseLogText(TestSupport::readFile(logPath))
                                                : std::vector<TestSupport::LogEntry>();
    }

    bool logged(const std::string& event) const
    {
        for (const TestSupport::LogEntry& entry : log()) {
            if (entry.event == event)
                return true;
        }
        return false;
    }

    // Kills and reaps a child still running, so no child outlives its test. Then it closes the go
    // pipe. A second call does nothing more, because exited is set and goWrite is reset to -1.
    void stop()
    {
        if (pid > 0 && !exited) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            exited = true;
        }
        if (goWrite >= 0)
            ::close(goWrite);
        goWrite = -1;
    }
};

class WorkerTest : public TestSupport::TempHomeTest {
protected:
    // Capture starts before each test, so logs hold only this test's lines.
    void SetUp() override { logs = TestSupport::captureLogs(); }

    // The report is printed first, while the children's logs are intact. The children are killed
    // next, and the browser's Worker is released last.
    void TearDown() override
    {
        if (HasFailure())
            printReport();
        for (const std::unique_ptr<ChildProcess>& child : children)
            child->stop();
        worker.reset();
    }

    // What both sides logged, to tell a failure's cause.
    void printReport() const
    {
        std::string report = "browser log:\n";
        for (const TestSupport::LogEntry& entry : logs->entries())
            report += "  " + entry.line + "\n";
        for (std::size_t i = 0; i < children.size(); ++i) {
            report += "child " + std::to_string(i) + " (pid " + std::to_string(children[i]->pid) + ", exit "
                + std::to_string(children[i]->exitCode()) + ") log:\n";
            for (const TestSupport::LogEntry& entry : children[i]->log())
                report += "  " + entry.line + "\n";
        }
        std::printf("%s", report.c_str());
    }

    // Both sides compute this same path from the pipe name, so the tests with a bare socket
    // connect or serve exactly where the Worker does.
    std::string pipePath() const { return WinStandIn::pipeSocketPath(ProcessMessageRouter::pipeName()); }

    void startBrowser()
    {
        // The handler holds its own shared pointer to the inbox, so the inbox lives as long as the
        // Worker keeps the handler. Every message is accepted.
        const std::shared_ptr<Inbox> received = inbox;
        worker = Worker::create(ProcessMessageRouter::pipeName(), [received](CefRefPtr<CefProcessMessage> message) {
            received->add(message);
            return true;
        });
        ASSERT_TRUE(worker);
    }

    // Starts a copy of this program in the given role; a waiting child connects only once released.
    ChildProcess& spawn(const std::string& role, bool waits = false, int lifetimeMs = 90000)
    {
        // tag is the index this child will have in children, so each child gets its own numbered
        // log and output files in the temporary home.
        auto child = std::make_unique<ChildProcess>();
        const std::string tag = std::to_string(children.size());
        child->logPath = tempHome.root() + "/child-" + tag + ".log";
        const std::string outputPath = tempHome.root() + "/child-" + tag + ".out";

        std::vector<std::string> environment;
        // Drops every variable beginning with the 11 characters "ORVANE_IPC_", so a role set in
        // this process's own environment never reaches a child.
        for (char** entry = environ; *entry; ++entry) {
            if (std::strncmp(*entry, "ORVANE_IPC_", 11) != 0)
                environment.emplace_back(*entry);
        }
        environment.push_back(std::string(roleVariable) + "=" + role);
        environment.push_back(std::string(logVariable) + "=" + child->logPath);
        environment.push_back(std::string(lifetimeVariable) + "=" + std::to_string(lifetimeMs));
        environment.push_back(std::string(parentVariable) + "=" + std::to_string(::getpid()));
        if (waits)
            environment.push_back(std::string(waitVariable) + "=1");
        // envp points into the strings of environment, which must stay alive until posix_spawn
        // returns.
        std::vector<char*> envp;
        for (std::string& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);

        // Runs this same test binary again, restricted by the filter to the child test alone.
        std::string program = "/proc/self/exe";
        std::string filter = "--gtest_filter=IpcChildProcess.RunsTheRoleItWasStartedFor";
        char* argv[] = {program.data(), filter.data(), nullptr};

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output goes to its own file, and its standard error is duplicated
        // onto it.
        posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        int go[2] = {-1, -1};
        if (waits) {
            EXPECT_EQ(::pipe2(go, O_CLOEXEC), 0);
            // Kept clear of the target number: duplicating a descriptor onto itself would keep it close-on-exec.
            const int readEnd = ::fcntl(go[0], F_DUPFD_CLOEXEC, goDescriptor + 1);
            ::close(go[0]);
            // The copy sits above descriptor 3, so dup2 in the child really duplicates it. The
            // result, descriptor 3, is the only end of the go pipe without close-on-exec, so it
            // alone survives exec.
            go[0] = readEnd;
            posix_spawn_file_actions_adddup2(&actions, go[0], goDescriptor);
        }
        const int spawned = posix_spawn(&child->pid, program.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes its read end once the child has its own, and keeps the write end for
        // release.
        if (waits) {
            ::close(go[0]);
            child->goWrite = go[1];
        }
        // posix_spawn returns its error number instead of setting errno, so strerror is given the
        // return value.
        EXPECT_EQ(spawned, 0) << std::strerror(spawned);
        children.push_back(std::move(child));
        // The reference stays valid as more children are added, because the vector holds
        // unique_ptrs and growth moves only the pointers.
        return *children.back();
    }

    // One echo request to the render process and its answer.
    CefRefPtr<CefProcessMessage> roundTrip(int index)
    {
        // The answer is the first echo beyond those already in, so earlier echoes are not mistaken
        // for it. A timeout gives nullptr, which intOf turns into -1.
        const std::size_t before = inbox->named(echoName).size();
        worker->send(echoRequest(index));
        if (!inbox->waitFor(echoName, before + 1))
            return nullptr;
        return inbox->named(echoName)[before];
    }

    boost::shared_ptr<Worker> worker;
    std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
    std::vector<std::unique_ptr<ChildProcess>> children;
    std::shared_ptr<TestSupport::LogRecords> logs;
};

// ---- Order

TEST_F(WorkerTest, MessagesSentBeforeTheRenderProcessConnectsArriveFirstAndInOrder)
{
    // No render process exists yet, so these 50 are held as pending and must be delivered ahead of
    // the 50 sent after the connection.
    startBrowser();
    for (int i = 0; i < 50; ++i)
        worker->send(echoRequest(i));
    EXPECT_FALSE(worker->isConnected());

    const ChildProcess& render = spawn("render");
    ASSERT_TRUE(waitUntil([&] { return worker->isConnected(); })) << "the render process never connected";
    for (int i = 50; i < 100; ++i)
        worker->send(echoRequest(i));

    ASSERT_TRUE(inbox->waitFor(echoName, 100));
    const auto echoes = inbox->named(echoName);
    ASSERT_EQ(echoes.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(intOf(echoes[i], u"index"), i) << "echo " << i;
        // Every echo carries the pid of the spawned render child, so none came from another
        // process.
        EXPECT_EQ(intOf(echoes[i], u"pid"), render.pid);
    }
}

// Checks that each thread's messages arrived in the order it sent them, all of them.
void expectEachThreadInOrder(const std::vector<CefRefPtr<CefProcessMessage>>& messages, int threads, int count)
{
    // next[t] is the index expected next from thread t. A wrong index is reported, and tracking
    // resumes from the index seen, so one gap gives one failure. At the end every entry must equal
    // count.
    std::vector<int> next(threads, 0);
    for (const CefRefPtr<CefProcessMessage>& message : messages) {
        const int thread = intOf(message, u"thread");
        ASSERT_GE(thread, 0);
        ASSERT_LT(thread, threads);
        EXPECT_EQ(intOf(message, u"index"), next[thread]) << "thread " << thread;
        next[thread] = intOf(message, u"index") + 1;
    }
    EXPECT_EQ(next, std::vector<int>(threads, count));
}

// Stops at the first mismatch. For example, numbers 0, 1, 3 give one failure at message 2.
void expectGlobalOrder(const std::vector<CefRefPtr<CefProcessMessage>>& messages)
{
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (intOf(messages[i], u"global") != static_cast<int>(i)) {
            ADD_FAILURE() << "message " << i << " arrived carrying number " << intOf(messages[i], u"global");
            return;
        }
    }
}

TEST_F(WorkerTest, MessagesFromManyBrowserThreadsKeepTheOrderTheyWereSentIn)
{
    startBrowser();
    spawn("render");
    ASSERT_TRUE(waitUntil([&] { return worker->isConnected(); }));
    constexpr int threads = 4;
    constexpr int count = 400;

    // Each thread on its own: its own messages stay in its order.
    std::vector<std::thread> senders;
    // No lock here, so messages of different threads may interleave freely; only each thread's own
    // order is checked.
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([this, t] {
            for (int i = 0; i < count; ++i) {
                CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
                body->SetInt(u"thread", t);
                body->SetInt(u"index", i);
                worker->send(workerMessageWith(echoName, body));
            }
        });
    }
    for (std::thread& sender : senders)
        sender.join();
    ASSERT_TRUE(inbox->waitFor(echoName, threads * count));
    expectEachThreadInOrder(inbox->named(echoName), threads, count);

    // Sends ordered across threads: they arrive exactly in that order.
    std::mutex sendLock;
    // The lock covers numbering and the send together, so global numbers enter send in ascending
    // order.
    int next = 0;
    senders.clear();
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&] {
            for (int i = 0; i < count; ++i) {
                std::lock_guard<std::mutex> guard(sendLock);
                CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
                body->SetInt(u"global", next++);
                worker->send(workerMessageWith(echoName, body));
            }
        });
    }
    for (std::thread& sender : senders)
        sender.join();
    ASSERT_TRUE(inbox->waitFor(echoName, 2 * threads * count));
    const auto echoes = inbox->named(echoName);
    // The first phase's threads times count echoes are already in, so the slice after them holds
    // only the second phase's echoes.
    expectGlobalOrder({echoes.begin() + threads * count, echoes.end()});
}

TEST_F(WorkerTest, MessagesFromManyRenderThreadsKeepTheOrderTheyWereSentIn)
{
    startBrowser();
    spawn("render");
    ASSERT_TRUE(waitUntil([&] { return worker->isConnected(); }));
    constexpr int threads = 4;
    constexpr int count = 400;

    for (const bool locked : {false, true}) {
        SCOPED_TRACE(locked ? "ordered across threads" : "each thread on its own");
        // Both modes run on one connection. before and doneBefore count what the earlier round
        // left, so each round looks only at its own items.
        const std::size_t before = inbox->named(sequenceItemName).size();
        const std::size_t doneBefore = inbox->named(sequenceDoneName).size();
        CefRefPtr<CefDictionaryValue> request = CefDictionaryValue::Create();
        request->SetInt(u"threads", threads);
        request->SetInt(u"count", count);
        request->SetBool(u"locked", locked);
        worker->send(workerMessageWith(sequenceName, request));

        // The summary is sent after all items and the channel keeps order, so once it is in, every
        // item of this round is too.
        ASSERT_TRUE(inbox->waitFor(sequenceDoneName, doneBefore + 1));
        const auto all = inbox->named(sequenceItemName);
        const std::vector<CefRefPtr<CefProcessMessage>> items(all.begin() + before, all.end());
        ASSERT_EQ(items.size(), static_cast<std::size_t>(threads * count));
        expectEachThreadInOrder(items, threads, count);
        if (locked)
            expectGlobalOrder(items);
    }
}

// ---- Size

TEST_F(WorkerTest, LargeFramesArriveWholeAndInOrder)
{
    startBrowser();
    spawn("render");
    // 300 000 bytes, 350 000 UTF-16 units (700 000 bytes) and 20 MiB. The text's units step by 31
    // modulo 0xD000 from 0x20, staying between 0x20 and 0xD01F, below the surrogates. For example,
    // unit 1 is 0x3F.
    const Bytes first = pattern(300 * 1000, 1);
    std::u16string second(350 * 1000, u'a');
    for (std::size_t i = 0; i < second.size(); ++i)
        second[i] = static_cast<char16_t>(0x20 + (i * 31) % 0xD000);
    const Bytes third = pattern(20 * 1024 * 1024, 3);

    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    body->SetInt(u"index", 0);
    body->SetBinary(u"data", CefBinaryValue::Create(first.data(), first.size()));
    worker->send(workerMessageWith(echoName, body));
    body = CefDictionaryValue::Create();
    body->SetInt(u"index", 1);
    body->SetString(u"text", second);
    worker->send(workerMessageWith(echoName, body));
    body = CefDictionaryValue::Create();
    body->SetInt(u"index", 2);
    body->SetBinary(u"data", CefBinaryValue::Create(third.data(), third.size()));
    worker->send(workerMessageWith(echoName, body));
    // A small request sent after the large ones must not overtake them.
    worker->send(echoRequest(3));

    // The 20 MiB echo travels both ways, so this wait is longer than the default.
    ASSERT_TRUE(inbox->waitFor(echoName, 4, 90s));
    const auto echoes = inbox->named(echoName);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(intOf(echoes[i], u"index"), i);
    EXPECT_TRUE(workerBytesOf(bodyOf(echoes[0])->GetBinary(u"data")) == first) << "the 300 KB binary changed";
    EXPECT_TRUE(bodyOf(echoes[1])->GetString(u"text").ToString16() == second) << "the 700 KB text changed";
    EXPECT_TRUE(workerBytesOf(bodyOf(echoes[2])->GetBinary(u"data")) == third) << "the 20 MB binary changed";
}

// ---- Frames on the wire, with this test on the other end of a bare socket

TEST_F(WorkerTest, FramesAreTheBodyAfterItsLittleEndianLength)
{
    // Sent before any peer connects, so the message is queued and becomes the first frame the bare
    // socket reads.
    startBrowser();
    CefRefPtr<CefProcessMessage> golden = CefProcessMessage::Create(u"ab");
    golden->GetArgumentList()->SetDictionary(0, CefDictionaryValue::Create());
    worker->send(golden);

    IpcTest::RawPipe render = IpcTest::RawPipe::connectTo(pipePath());
    ASSERT_TRUE(render.valid());
    // Reads exactly one frame's worth of bytes and compares them byte for byte: the length field,
    // then the serialized body.
    const std::optional<Bytes> frame = render.readExactly(32, workerDeadline);
    ASSERT_TRUE(frame);
    EXPECT_EQ(IpcTest::hex(*frame),
        "1C 00 00 00 05 00 00 00 04 00 00 00 61 00 62 00 08 00 00 00 01 00 00 00 07 00 00 00 00 00 00 00");

    // The other direction: a frame built by the test helpers must reach the inbox as a decoded
    // message.
    const auto body = Serialization::serialize(echoRequest(5));
    ASSERT_TRUE(render.writeAll(IpcTest::frameOf(*body)));
    ASSERT_TRUE(inbox->waitForTotal(1));
    EXPECT_EQ(intOf(inbox->all()[0], u"index"), 5);
}

TEST_F(WorkerTest, BrowserSkipsEmptyAndOversizedFramesAndReadsTheNextOnes)
{
    startBrowser();
    IpcTest::RawPipe render = IpcTest::RawPipe::connectTo(pipePath());
    ASSERT_TRUE(render.valid());

    // The largest admitted frame: a message whose body is exactly the limit.
    constexpr std::size_t bodyOverhead = 4 + 4 + 6 + 4 + 4 + 4 + 4;
    // The filling is sized so that the serialized message comes to exactly maxFrameLength, as the
    // next assertion checks. bodyOverhead must follow any change to the serialization.
    const Bytes filling = pattern(Worker::maxFrameLength - bodyOverhead, 9);
    CefRefPtr<CefProcessMessage> largest = CefProcessMessage::Create(u"big");
    largest->GetArgumentList()->SetBinary(0, CefBinaryValue::Create(filling.data(), filling.size()));
    const auto largestBody = Serialization::serialize(largest);
    ASSERT_EQ(largestBody->size(), Worker::maxFrameLength);

    // Sends an empty frame, echo 1, an oversized length with its bytes, echo 2, the largest
    // admitted frame and echo 3. The expected five entries are a null entry for the empty frame,
    // the three echoes and the large message; the oversized frame leaves no entry at all.
    ASSERT_TRUE(render.writeAll(IpcTest::lengthField(0)));
    ASSERT_TRUE(render.writeAll(IpcTest::frameOf(*Serialization::serialize(echoRequest(1)))));
    ASSERT_TRUE(render.writeAll(IpcTest::lengthField(Worker::maxFrameLength + 1)));
    // The oversized frame's bytes really follow its length, so echo 2 arriving intact shows the
    // reader skipped exactly those bytes and kept the frame boundaries.
    ASSERT_TRUE(render.writeAll(Bytes(Worker::maxFrameLength + 1, 0x05)));
    ASSERT_TRUE(render.writeAll(IpcTest::frameOf(*Serialization::serialize(echoRequest(2)))));
    ASSERT_TRUE(render.writeAll(IpcTest::frameOf(*largestBody)));
    ASSERT_TRUE(render.writeAll(IpcTest::frameOf(*Serialization::serialize(echoRequest(3)))));

    ASSERT_TRUE(inbox->waitForTotal(5, 90s));
    const auto received = inbox->all();
    ASSERT_EQ(received.size(), 5u);
    EXPECT_FALSE(received[0]) << "an empty frame holds no message";
    EXPECT_EQ(intOf(received[1], u"index"), 1);
    EXPECT_EQ(intOf(received[2], u"index"), 2);
    ASSERT_TRUE(received[3]);
    EXPECT_EQ(received[3]->GetName().ToString(), "big");
    EXPECT_TRUE(workerBytesOf(received[3]->GetArgumentList()->GetBinary(0)) == filling);
    EXPECT_EQ(intOf(received[4], u"index"), 3);

    // The empty frame fails to decode and logs that failure. The oversized one logs
    // ipcFrameTooLarge once, as an error carrying its length.
    EXPECT_FALSE(logs->withEvent("Deserialization [Expect String] Fail.").empty());
    const auto tooLarge = logs->withEvent("ipcFrameTooLarge");
    ASSERT_EQ(tooLarge.size(), 1u);
    EXPECT_EQ(tooLarge[0].level, 'E');
    EXPECT_EQ(tooLarge[0].category, "Ipc_Worker");
    EXPECT_EQ(tooLarge[0].field("length"), std::to_string(Worker::maxFrameLength + 1));
}

TEST_F(WorkerTest, RenderProcessSkipsEmptyAndOversizedFramesAndReadsTheNextOnes)
{
    // This test serves the pipe itself and writes frames the browser's Worker never would.
    IpcTest::RawServer server(pipePath());
    // The render child is spawned only after the server exists, so it finds the socket when it
    // connects.
    ASSERT_TRUE(server.valid());
    ChildProcess& render = spawn("render");
    IpcTest::RawPipe browser = server.accept(workerDeadline);
    ASSERT_TRUE(browser.valid()) << "the render process never connected";

    ASSERT_TRUE(browser.writeAll(IpcTest::lengthField(0)));
    ASSERT_TRUE(browser.writeAll(IpcTest::frameOf(*Serialization::serialize(echoRequest(1)))));
    ASSERT_TRUE(browser.writeAll(IpcTest::lengthField(Worker::maxFrameLength + 1)));
    // Filler bytes for the oversized frame. Echo 2's answer coming back shows the render side
    // skipped exactly these bytes.
    ASSERT_TRUE(browser.writeAll(Bytes(Worker::maxFrameLength + 1, 0xFF)));
    ASSERT_TRUE(browser.writeAll(IpcTest::frameOf(*Serialization::serialize(echoRequest(2)))));

    // Only requests 1 and 2 get answers; the empty and oversized frames produce none.
    for (const int index : {1, 2}) {
        const std::optional<Bytes> frame = browser.readFrame(workerDeadline);
        ASSERT_TRUE(frame) << "no answer to request " << index;
        const CefRefPtr<CefProcessMessage> echo = Serialization::deserialize(frame->data(), frame->size());
        EXPECT_EQ(intOf(echo, u"index"), index);
        EXPECT_EQ(intOf(echo, u"pid"), render.pid);
    }
    // The exit message ends the child normally with code 0, so its log is complete when read
    // below.
    ASSERT_TRUE(browser.writeAll(IpcTest::frameOf(*Serialization::serialize(workerMessageWith(exitName, nullptr)))));
    ASSERT_TRUE(render.waitExit());
    EXPECT_EQ(render.exitCode(), 0);
    EXPECT_TRUE(render.logged("Deserialization [Expect String] Fail."));
    bool tooLargeLogged = false;
    for (const TestSupport::LogEntry& entry : render.log()) {
        if (entry.event == "ipcFrameTooLarge") {
            tooLargeLogged = true;
            EXPECT_EQ(entry.field("length"), std::to_string(Worker::maxFrameLength + 1));
        }
    }
    EXPECT_TRUE(tooLargeLogged);
}

TEST_F(WorkerTest, RenderProcessReadsFramesHoweverTheBytesArrive)
{
    // Frames in one burst, a frame cut into single bytes, and a frame larger than any read buffer
    // between small ones: every one is answered, in order.
    IpcTest::RawServer server(pipePath());
    ASSERT_TRUE(server.valid());
    ChildProcess& render = spawn("render");
    IpcTest::RawPipe browser = server.accept(workerDeadline);
    ASSERT_TRUE(browser.valid()) << "the render process never connected";

    // Fifty frames in one write, so a single read may hold several frames.
    Bytes burst;
    for (int index = 1; index <= 50; ++index) {
        const Bytes frame = IpcTest::frameOf(*Serialization::serialize(echoRequest(index)));
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(browser.writeAll(burst));
    // Frame 51 is written one byte at a time, so the reader must join partial reads.
    for (const std::uint8_t byte : IpcTest::frameOf(*Serialization::serialize(echoRequest(51))))
        ASSERT_TRUE(browser.writeAll(&byte, 1));
    CefRefPtr<CefProcessMessage> large = echoRequest(52);
    // A 300 KiB payload frame followed in the same write by a small frame, so one frame ends
    // mid-read and the next begins there.
    const Bytes payload = pattern(300 * 1024, 7);
    bodyOf(large)->SetBinary(u"payload", CefBinaryValue::Create(payload.data(), payload.size()));
    Bytes mixed = IpcTest::frameOf(*Serialization::serialize(large));
    const Bytes after = IpcTest::frameOf(*Serialization::serialize(echoRequest(53)));
    mixed.insert(mixed.end(), after.begin(), after.end());
    ASSERT_TRUE(browser.writeAll(mixed));

    // ASSERT_EQ stops at the first answer out of order instead of reporting every later one.
    for (int index = 1; index <= 53; ++index) {
        const std::optional<Bytes> frame = browser.readFrame(workerDeadline);
        ASSERT_TRUE(frame) << "no answer to request " << index;
        const CefRefPtr<CefProcessMessage> echo = Serialization::deserialize(frame->data(), frame->size());
        ASSERT_EQ(intOf(echo, u"index"), index);
        if (index == 52) {
            EXPECT_EQ(workerBytesOf(bodyOf(echo)->GetBinary(u"payload")), payload);
        }
    }
    ASSERT_TRUE(browser.writeAll(IpcTest::frameOf(*Serialization::serialize(workerMessageWith(exitName, nullptr)))));
    ASSERT_TRUE(render.waitExit());
    EXPECT_EQ(render.exitCode(), 0);
}

// ---- Who may connect

TEST_F(WorkerTest, PeerOtherThanTheExpectedProcessIsRefusedAndTheServerWaitsForTheRightOne)
{
    startBrowser();
    // Both children wait for their go byte, so neither connects before the expected pid is
    // registered. The stranger is released first.
    ChildProcess& stranger = spawn("render", true);
    ChildProcess& render = spawn("render", true);
    Worker::setExpectedPeer(render.pid);
    worker->send(echoRequest(0));

    stranger.release();
    // The first refusal is the stranger's.
    ASSERT_TRUE(logs->waitForEvent("pipePeerRefused", 1, workerDeadline));
    // This test's own process is no better.
    IpcTest::RawPipe self = IpcTest::RawPipe::connectTo(pipePath());
    ASSERT_TRUE(self.valid());
    // The server closes on this test's own process as well, which is the second refusal.
    EXPECT_TRUE(self.waitForClose(workerDeadline)) << "the server kept a connection from the wrong process";
    ASSERT_TRUE(logs->waitForEvent("pipePeerRefused", 2, workerDeadline));
    EXPECT_FALSE(worker->isConnected());

    // After two refusals the server still accepts the expected child, and the echo queued before
    // any connection arrives from it.
    render.release();
    ASSERT_TRUE(inbox->waitFor(echoName, 1));
    EXPECT_EQ(intOf(inbox->named(echoName)[0], u"pid"), render.pid);
    EXPECT_EQ(intOf(roundTrip(1), u"pid"), render.pid);

    const auto refused = logs->withEvent("pipePeerRefused");
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0].level, 'E');
    EXPECT_EQ(refused[0].category, "Ipc_Worker");
    EXPECT_EQ(refused[0].field("pid"), std::to_string(stranger.pid));
    EXPECT_EQ(refused[1].field("pid"), std::to_string(::getpid()));
    // Exactly two echoes came in, so nothing from a refused peer got through.
    EXPECT_EQ(inbox->named(echoName).size(), 2u);
}

// The program once took the first process of the user that connected, racing its render process.
TEST_F(WorkerTest, AsTheProgramSetsItOnlyALaunchedRenderProcessIsAcceptedAndItsEndIsLogged)
{
    startBrowser();
    // Sets the expectation the way the program sets it, rather than naming a pid.
    Worker::setExpectedPeer(Worker::launchedRenderProcess);

    // Any process of the user that this process did not launch: here, the test's own.
    IpcTest::RawPipe stranger = IpcTest::RawPipe::connectTo(pipePath());
    // The connection itself succeeds; the refusal shows only as the server closing it.
    ASSERT_TRUE(stranger.valid());
    EXPECT_TRUE(stranger.waitForClose(workerDeadline)) << "the server kept a connection from a process it did not launch";
    ASSERT_TRUE(logs->waitForEvent("pipePeerRefused", 1, workerDeadline));
    EXPECT_FALSE(worker->isConnected());

    // A child this process spawned counts as launched, and its round trip succeeds without another
    // refusal.
    const ChildProcess& render = spawn("render");
    EXPECT_EQ(intOf(roundTrip(1), u"pid"), render.pid);
    EXPECT_EQ(logs->withEvent("pipePeerRefused").size(), 1u);

    // The exit message ends the render child, and the server logs its end as a warning.
    worker->send(workerMessageWith(exitName, nullptr));
    ASSERT_TRUE(logs->waitForEvent("pipePeerDisconnected", 1, workerDeadline));
    EXPECT_EQ(logs->withEvent("pipePeerDisconnected")[0].level, 'W');
}

TEST_F(WorkerTest, PeerOfAnotherUserIsRefused)
{
    // Switching the user id in the child needs root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    startBrowser();

    ChildProcess& foreign = spawn("foreign-user");
    // The child's exit code carries the result: 0 only if the server closed on it without a byte.
    ASSERT_TRUE(foreign.waitExit());
    EXPECT_EQ(foreign.exitCode(), 0) << "the server did not close on the other user's connection";
    const auto refused = logs->withEvent("pipePeerRefused");
    ASSERT_EQ(refused.size(), 1u);
    // The refusal names the peer's user id, the one the child switched to.
    EXPECT_EQ(refused[0].field("uid"), "65534");

    // After refusing the other user, the server still accepts the right peer.
    const ChildProcess& render = spawn("render");
    EXPECT_EQ(intOf(roundTrip(1), u"pid"), render.pid);
}

// ---- The pipe's file

TEST_F(WorkerTest, SocketLeftByACrashedRunIsReplaced)
{
    {
        // A server made and abandoned leaves its socket file behind as a crashed run would; the
        // check below confirms the file is still there.
        IpcTest::RawServer crashed(pipePath());
        ASSERT_TRUE(crashed.valid());
        crashed.abandon();
    }
    ASSERT_TRUE(TestSupport::fileExists(pipePath()));

    startBrowser();
    const ChildProcess& render = spawn("render");

    EXPECT_EQ(intOf(roundTrip(1), u"pid"), render.pid);
    // The leftover file is replaced without any creation failure being logged.
    EXPECT_TRUE(logs->withEvent("Create Named Pipe failed!").empty());
}

TEST_F(WorkerTest, SecondServerFailsWhileTheFirstWaitsForItsRenderProcess)
{
    startBrowser();

    // A second server in another process while this one still has no peer. Its failed creation
    // shows only in its own log.
    ChildProcess& second = spawn("second-browser");
    ASSERT_TRUE(second.waitExit());
    EXPECT_TRUE(second.logged("Create Named Pipe failed!"));

    const ChildProcess& render = spawn("render");
    // The first server still carries messages after the second one's attempt.
    EXPECT_EQ(intOf(roundTrip(1), u"pid"), render.pid) << "the first server lost its pipe";
}

TEST_F(WorkerTest, SecondServerFailsWhileTheFirstIsConnected)
{
    startBrowser();
    const ChildProcess& render = spawn("render");
    ASSERT_EQ(intOf(roundTrip(1), u"pid"), render.pid);

    ChildProcess& second = spawn("second-browser");
    ASSERT_TRUE(second.waitExit());
    EXPECT_TRUE(second.logged("Create Named Pipe failed!"));

    EXPECT_EQ(intOf(roundTrip(2), u"pid"), render.pid);
    // The socket file is still there after the second server's Worker was released.
    EXPECT_TRUE(TestSupport::fileExists(pipePath()));
}

// ---- The end of the render process

TEST_F(WorkerTest, AfterTheRenderProcessEndsLaterSendsAreDroppedAndNoOtherCanConnect)
{
    startBrowser();
    ChildProcess& render = spawn("render");
    ASSERT_EQ(intOf(roundTrip(1), u"pid"), render.pid);

    worker->send(workerMessageWith(exitName, nullptr));
    ASSERT_TRUE(render.waitExit());
    // Counts what arrived before the render child ended; nothing more may arrive after this.
    const std::size_t receivedBefore = inbox->all().size();

    // The first write into the closed pipe fails; whatever comes after it is dropped with a report.
    const Bytes large = pattern(2 * 1024 * 1024, 4);
    // Repeats 2 MiB sends, each followed by a 50 ms wait for the first drop report, because that
    // report comes only once a write has failed.
    const bool dropped = waitUntil([&] {
        CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
        body->SetBinary(u"data", CefBinaryValue::Create(large.data(), large.size()));
        worker->send(workerMessageWith(echoName, body));
        return logs->waitForEvent("ipcMessageDropped", 1, 50ms);
    });
    EXPECT_TRUE(dropped);
    // Twenty more sends after the first drop, each expected to be dropped with its own report, for
    // at least 21 reports.
    for (int i = 0; i < 20; ++i)
        worker->send(echoRequest(i));
    ASSERT_TRUE(logs->waitForEvent("ipcMessageDropped", 21, workerDeadline));
    const auto reports = logs->withEvent("ipcMessageDropped");
    EXPECT_EQ(reports.back().category, "Ipc_Worker");
    EXPECT_EQ(reports.back().field("name"), echoName);
    EXPECT_EQ(inbox->all().size(), receivedBefore);

    // The one connection of the browser's life is over: a second render process cannot connect.
    ChildProcess& late = spawn("render", false, 1500);
    // Its 1.5-second lifetime makes the late child end soon whether or not it connects; its log
    // then shows the failed connection.
    ASSERT_TRUE(late.waitExit());
    EXPECT_TRUE(late.logged("Connect Named Pipe failed!"));
    EXPECT_EQ(inbox->all().size(), receivedBefore);
}

TEST_F(WorkerTest, SecondRenderProcessCannotConnectWhileTheFirstIsConnected)
{
    startBrowser();
    const ChildProcess& render = spawn("render");
    ASSERT_EQ(intOf(roundTrip(1), u"pid"), render.pid);

    // The short lifetime ends this child soon, and its log tells whether it got a connection.
    ChildProcess& second = spawn("render", false, 1500);
    ASSERT_TRUE(second.waitExit());

    EXPECT_TRUE(second.logged("Connect Named Pipe failed!")) << "a second render process got a connection";
    EXPECT_EQ(intOf(roundTrip(2), u"pid"), render.pid);
}

// ---- Starting a side that cannot work

TEST_F(WorkerTest, RenderSideStartsOnlyInTheRenderProcessOnItsMainThread)
{
    IpcTest::RawServer server(pipePath());
    ASSERT_TRUE(server.valid());
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"a process of another kind", [] { Kelvra::parseProcessType("--type=gpu-process"); }},
        {"the render process off its main thread", [] { Kelvra::parseProcessType("--type=renderer"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case, so the single expected refusal is counted for this case alone.
        logs->clear();
        c.arrange();
        boost::shared_ptr<Worker> render = Worker::create(ProcessMessageRouter::pipeName(), [](auto) { return true; });
        render->send(echoRequest(1));

        const auto refused = logs->withEvent("FailedToInitRenderProcessIpc");
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0].level, 'E');
        EXPECT_EQ(refused[0].category, "Ipc_Worker");
        EXPECT_NE(refused[0].line.find("Unexpected Process or Thread"), std::string::npos) << refused[0].line;
        // No connection within 300 ms means the render side did not try to connect.
        EXPECT_FALSE(server.accept(300ms).valid()) << "it connected anyway";
        EXPECT_FALSE(render->isConnected());
    }
}

TEST_F(WorkerTest, RenderSideWithoutAServerLogsThatItCannotConnect)
{
    // A render process on its main thread, but nothing serves the pipe path.
    Kelvra::parseProcessType("--type=renderer");
    CefStandIn::startThreads(CefStandIn::ProcessKind::Renderer);

    boost::shared_ptr<Worker> render = Worker::create(ProcessMessageRouter::pipeName(), [](auto) { return true; });
    render->send(echoRequest(1));

    const auto failed = logs->withEvent("Connect Named Pipe failed!");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, 'E');
    EXPECT_EQ(failed[0].category, "Ipc_Worker");
    // The failure report carries a lastError field.
    EXPECT_NE(failed[0].field("lastError"), "<missing>");
    EXPECT_FALSE(render->isConnected());
}

TEST_F(WorkerTest, RenderSideOnItsMainThreadConnectsAtOnceAndCarriesFramesBothWays)
{
    IpcTest::RawServer server(pipePath());
    // The server exists before create, so the render side connects during create itself, before
    // the server has accepted.
    ASSERT_TRUE(server.valid());
    Kelvra::parseProcessType("--type=renderer");
    CefStandIn::startThreads(CefStandIn::ProcessKind::Renderer);

    worker = Worker::create(ProcessMessageRouter::pipeName(), [received = inbox](CefRefPtr<CefProcessMessage> message) {
        received->add(message);
        return true;
    });
    // Connected before accept, since the connection waits in the server's backlog.
    EXPECT_TRUE(worker->isConnected());
    IpcTest::RawPipe browser = server.accept(workerDeadline);
    ASSERT_TRUE(browser.valid());

    worker->send(echoRequest(7));
    const std::optional<Bytes> frame = browser.readFrame(workerDeadline);
    ASSERT_TRUE(frame);
    EXPECT_EQ(intOf(Serialization::deserialize(frame->data(), frame->size()), u"index"), 7);
    ASSERT_TRUE(browser.writeAll(IpcTest::frameOf(*Serialization::serialize(echoRequest(8)))));
    ASSERT_TRUE(inbox->waitForTotal(1));
    EXPECT_EQ(intOf(inbox->all()[0], u"index"), 8);
}

TEST_F(WorkerTest, BrowserSideWithoutARuntimeFolderLogsThatItCannotCreateThePipe)
{
    // Files where the folders are expected: no private folder can be had for the socket.
    TestSupport::writeFile(tempHome.root() + "/runtime-file", "x");
    TestSupport::writeFile(tempHome.root() + "/temp-file", "x");
    // Both the runtime folder and the temporary folder point to plain files.
    setenv("XDG_RUNTIME_DIR", (tempHome.root() + "/runtime-file").c_str(), 1);
    setenv("TMPDIR", (tempHome.root() + "/temp-file").c_str(), 1);

    startBrowser();
    worker->send(echoRequest(1));

    const auto failed = logs->withEvent("Create Named Pipe failed!");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, 'E');
    EXPECT_EQ(failed[0].category, "Ipc_Worker");
    EXPECT_NE(failed[0].field("lastError"), "<missing>");
    EXPECT_FALSE(worker->isConnected());
}

TEST_F(WorkerTest, SocketPathTooLongForTheSystemIsReportedNotThrown)
{
    // A deep temporary home gives a socket path longer than a local socket address holds.
    const std::string deep = tempHome.runtimeDir() + "/" + std::string(120, 'r');
    // The deep directory is created, so only the socket path's length can make the attempt fail.
    ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
    setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);
    // Confirms the setup: the computed path is longer than 108 characters.
    ASSERT_GT(pipePath().size(), 108u);

    // Both sides must report the long path through their logs instead of throwing: first the
    // browser side, then the render side below.
    EXPECT_NO_THROW(startBrowser());
    EXPECT_EQ(logs->withEvent("Create Named Pipe failed!").size(), 1u);

    logs->clear();
    Kelvra::parseProcessType("--type=renderer");
    CefStandIn::startThreads(CefStandIn::ProcessKind::Renderer);
    EXPECT_NO_THROW(Worker::create(ProcessMessageRouter::pipeName(), [](auto) { return true; }));
    EXPECT_EQ(logs->withEvent("Connect Named Pipe failed!").size(), 1u);
}

// ---- Bounds

TEST_F(WorkerTest, PendingQueueIsBounded)
{
    // No peer ever connects before the reads below, so every send lands in the pending queue.
    startBrowser();
    const int extra = 3;
    const int total = static_cast<int>(Worker::maxPendingMessages) + extra;
    for (int i = 0; i < total; ++i)
        worker->send(echoRequest(i));

    // Drops are checked at once without waiting, so each one is logged during its send. Exactly
    // the 3 beyond the limit are dropped.
    const auto dropped = logs->withEvent("ipcMessageDropped");
    ASSERT_EQ(dropped.size(), static_cast<std::size_t>(extra));
    EXPECT_EQ(dropped[0].category, "Ipc_Worker");
    EXPECT_EQ(dropped[0].field("name"), echoName);

    // On connection, exactly the first maxPendingMessages arrive in order, so the newest messages
    // were the ones dropped. staysSilent confirms nothing follows.
    IpcTest::RawPipe render = IpcTest::RawPipe::connectTo(pipePath());
    ASSERT_TRUE(render.valid());
    for (int i = 0; i < static_cast<int>(Worker::maxPendingMessages); ++i) {
        const std::optional<Bytes> frame = render.readFrame(workerDeadline);
        ASSERT_TRUE(frame) << "frame " << i;
        const CefRefPtr<CefProcessMessage> message = Serialization::deserialize(frame->data(), frame->size());
        ASSERT_EQ(intOf(message, u"index"), i);
    }
    EXPECT_TRUE(render.staysSilent(300ms));
}

TEST_F(WorkerTest, WriteQueueIsBounded)
{
    startBrowser();
    // Connected, but reading nothing yet: frames pile up in the write queue.
    IpcTest::RawPipe render = IpcTest::RawPipe::connectTo(pipePath());
    ASSERT_TRUE(render.valid());
    ASSERT_TRUE(waitUntil([&] { return worker->isConnected(); }));

    const std::size_t frameSize = 20 * 1024 * 1024;
    // 64 bytes per frame are allowed for serialization beyond the 20 MiB payload, so fitting is a
    // lower estimate of how many frames the queue holds. For example, if maxQueuedBytes were 100
    // MiB, fitting would be 4 and total 6.
    const int fitting = static_cast<int>(Worker::maxQueuedBytes / (frameSize + 64));
    const int total = fitting + 2;
    const Bytes data = pattern(frameSize, 5);
    for (int i = 0; i < total; ++i) {
        CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
        body->SetInt(u"index", i);
        body->SetBinary(u"data", CefBinaryValue::Create(data.data(), data.size()));
        worker->send(workerMessageWith(echoName, body));
    }
    ASSERT_TRUE(logs->waitForEvent("ipcMessageDropped", 1, workerDeadline));

    std::vector<int> arrived;
    // Reads until 3 seconds pass without a frame.
    while (const std::optional<Bytes> frame = render.readFrame(3s)) {
        const CefRefPtr<CefProcessMessage> message = Serialization::deserialize(frame->data(), frame->size());
        arrived.push_back(intOf(message, u"index"));
    }
    const std::size_t droppedCount = logs->withEvent("ipcMessageDropped").size();
    // Each message either arrives or is reported dropped, never both and never neither. The first
    // fitting arrive in order, and any later survivors keep ascending order.
    EXPECT_EQ(arrived.size() + droppedCount, static_cast<std::size_t>(total));
    ASSERT_GE(arrived.size(), static_cast<std::size_t>(fitting));
    for (int i = 0; i < fitting; ++i)
        EXPECT_EQ(arrived[i], i);
    EXPECT_TRUE(std::is_sorted(arrived.begin(), arrived.end()));
}

} // namespace
