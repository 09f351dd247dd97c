// Helpers of the application tests: the application object with arguments that live as long as the
// process (Qt keeps them), a fixture with an isolated home and captured logs, and a subscriber that
// records what the broker published; for the end-to-end tests of the executable, the started program,
// the process table, its log file and a fixture that leaves nothing running.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include <QCoreApplication>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "app/App.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Event/Queue.h"
#include "support/LogCapture.h"
#include "support/SanitizerSlowdown.h"
#include "support/TempHome.h"

extern char** environ;

namespace AppTestSupport {

// The argument vector of the one application object of a test process.
struct ProcessArguments {
    std::vector<std::string> texts;
    std::vector<char*> pointers;
    int argc = 0;
};

inline ProcessArguments& keepArguments(std::vector<std::string> texts)
{
    static ProcessArguments kept;
    kept.texts = std::move(texts);
    kept.pointers.clear();
    for (std::string& text : kept.texts)
        kept.pointers.push_back(text.data());
    kept.pointers.push_back(nullptr);
    kept.argc = static_cast<int>(kept.texts.size());
    return kept;
}

// Only one per process: the object is the process's Qt application.
template <typename AppClass = Kelvra::App>
CefRefPtr<AppClass> makeApp(std::vector<std::string> arguments = {"/opt/orvane/orvane-music"})
{
    ProcessArguments& kept = keepArguments(std::move(arguments));
    return new AppClass(kept.argc, kept.pointers.data());
}

inline CefMainArgs mainArgs()
{
    static ProcessArguments& kept = *new ProcessArguments();
    kept.texts = {"/opt/orvane/orvane-music"};
    kept.pointers = {kept.texts[0].data(), nullptr};
    kept.argc = 1;
    return CefMainArgs(kept.argc, kept.pointers.data());
}

// Takes each event on the publishing thread.
class RecordingQueue : public Kelvra::Event::Queue {
public:
    RecordingQueue()
        : Queue(Kelvra::Event::Slot([](const Kelvra::Event::Arguments&) {}), 0)
    {
    }
    void push(const Kelvra::Event::Arguments& arguments) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_events.push_back(arguments);
    }
    void flush() override { }
    std::vector<Kelvra::Event::Arguments> events() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_events;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Kelvra::Event::Arguments> m_events;
};

// Processes the main thread's Qt events (timers included) until the condition holds; false on timeout.
template <typename Condition>
bool processQtEventsUntil(Condition done, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000))
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline void processQtEventsFor(std::chrono::milliseconds duration)
{
    processQtEventsUntil([] { return false; }, duration);
}

// A test with its own home, captured logs and room for the process's application object.
class AppFixture : public TestSupport::TempHomeTest {
protected:
    void SetUp() override { logs = TestSupport::captureLogs(); }
    void TearDown() override { app = nullptr; }

    void startApp(std::vector<std::string> arguments = {"/opt/orvane/orvane-music"})
    {
        app = makeApp(std::move(arguments));
    }

    // Lines without an event word (plain records) that contain the text.
    std::vector<std::string> linesContaining(const std::string& text) const
    {
        std::vector<std::string> found;
        for (const TestSupport::LogEntry& entry : logs->entries()) {
            if (entry.line.find(text) != std::string::npos)
                found.push_back(entry.line);
        }
        return found;
    }

    std::shared_ptr<TestSupport::LogRecords> logs;
    CefRefPtr<Kelvra::App> app;
};

// ---- end-to-end tests of the executable: each test starts the real program as child processes in a
// home of its own and watches what they do through the log file of the browser process and the
// process table. Nothing is left running: every started process, its render process and any orphan is
// killed at the end of the test whatever happened.

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using TestSupport::ScopedTempHome;

inline const std::string programPath = ORVANE_MUSIC_EXE;

// What must happen normally happens within a second; the limits allow for a machine busy with other tests
// (and for a sanitizer build).
constexpr std::chrono::milliseconds eventLimit = 10s * TestSupport::sanitizerSlowdown;
// A process that is to end at once.
constexpr std::chrono::milliseconds exitLimit = 5s * TestSupport::sanitizerSlowdown;
// How long something that must not happen is given to happen anyway.
constexpr std::chrono::milliseconds quietPeriod = 2s;

inline const char* const defaultStartUrl = "https-//music.orvane-store.com.example/kelvra/webapp/index.html";

inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (condition())
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
}

// Empty when the file cannot be read; the stream library throws when a process's /proc file
// vanishes while it is read.
inline std::string readWholeFile(const std::string& path)
{
    try {
        std::ifstream file(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return std::string();
    }
}

// ---- the process table

struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    char state = '?';
    std::vector<std::string> arguments; // the program first
};

inline std::optional<ProcessEntry> readProcess(pid_t pid)
{
    const std::string folder = "/proc/" + std::to_string(pid);
    const std::string stat = readWholeFile(folder + "/stat");
    // "pid (name) state parent ...": the name may hold blanks and parentheses.
    const std::size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos)
        return std::nullopt;
    ProcessEntry entry;
    entry.pid = pid;
    std::istringstream rest(stat.substr(nameEnd + 1));
    rest >> entry.state >> entry.parent;
    const std::string commandLine = readWholeFile(folder + "/cmdline");
    for (std::size_t start = 0; start < commandLine.size();) {
        const std::size_t end = commandLine.find('\0', start);
        entry.arguments.push_back(
            commandLine.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return entry;
}

inline std::vector<ProcessEntry> childrenOf(pid_t parent)
{
    std::vector<ProcessEntry> children;
    boost::system::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        if (std::optional<ProcessEntry> entry = readProcess(static_cast<pid_t>(std::stol(name)));
            entry && entry->parent == parent)
            children.push_back(*entry);
    }
    return children;
}

inline void collectDescendants(pid_t parent, std::vector<pid_t>& found)
{
    for (const ProcessEntry& child : childrenOf(parent)) {
        found.push_back(child.pid);
        collectDescendants(child.pid, found);
    }
}

inline bool isRenderProcessCommandLine(const ProcessEntry& entry)
{
    return entry.arguments.size() >= 2 && entry.arguments[1] == "--type=renderer";
}

// Not ended: a zombie has ended, and a pid taken over by another program is not the render process.
inline bool renderProcessAlive(pid_t pid)
{
    const std::optional<ProcessEntry> entry = readProcess(pid);
    return entry && entry->state != 'Z' && entry->state != 'X' && isRenderProcessCommandLine(*entry);
}

inline std::optional<ProcessEntry> renderChildOf(pid_t browser)
{
    for (const ProcessEntry& child : childrenOf(browser)) {
        if (child.state != 'Z' && isRenderProcessCommandLine(child))
            return child;
    }
    return std::nullopt;
}

// The render process ended before its browser process did: it was not left over to this process.
inline bool endedWithItsBrowser(pid_t render)
{
    const std::optional<ProcessEntry> entry = readProcess(render);
    return !entry || (entry->parent != ::getpid() && !isRenderProcessCommandLine(*entry));
}

inline std::optional<ProcessEntry> waitForRenderChild(pid_t browser)
{
    std::optional<ProcessEntry> found;
    waitUntil([&] { return (found = renderChildOf(browser)).has_value(); }, eventLimit);
    return found;
}

// Ends the helper that the program's monitor started from beside it: a "--kill" start in the test's
// own home and runtime folder, which the running helper obeys. Waits for the killer at most ten seconds.
inline void endStartedHelper()
{
    const std::string helper = fs::path(programPath).parent_path().string() + "/orvane-music-helper";
    if (::access(helper.c_str(), X_OK) != 0)
        return;
    std::vector<char*> argv{const_cast<char*>(helper.c_str()), const_cast<char*>("--kill"), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return;
    const auto deadline = Clock::now() + 10s;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
}

// Kills every child of this test process (orphaned grandchildren come here, see ProgramFixture) and
// collects their exit.
inline void endOwnChildren()
{
    for (int round = 0; round < 10; ++round) {
        const std::vector<ProcessEntry> children = childrenOf(::getpid());
        if (children.empty())
            return;
        for (const ProcessEntry& child : children)
            ::kill(child.pid, SIGKILL);
        for (const ProcessEntry& child : children) {
            int status = 0;
            while (::waitpid(child.pid, &status, __WALL) < 0 && errno == EINTR) { }
        }
    }
}

// ---- a started program

struct StartOptions {
    // The first element of the argument vector; empty: the program's path.
    std::string argumentZero;
    // Variables to set (a value) or to remove (no value) in the inherited environment.
    std::map<std::string, std::optional<std::string>> environment;
};

// The executable started with the given arguments; its standard output and error go to a file in
// the home's folder, its standard input is empty. The destructor kills it and its descendants.
class Program {
public:
    Program(const ScopedTempHome& home, const std::vector<std::string>& arguments, StartOptions options = {})
        : m_outputPath(home.root() + "/output-" + std::to_string(++s_started) + ".txt")
    {
        std::vector<std::string> argv{options.argumentZero.empty() ? programPath : options.argumentZero};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // A start URL chosen outside must not leak into the tests.
        options.environment.emplace("KELVRA_START", std::nullopt);
        // Test runs make no sound: the audio engine plays into its null output.
        options.environment.emplace("ORVANE_NULL_AUDIO", "1");
        std::vector<std::string> environment;
        for (char** variable = environ; *variable; ++variable) {
            const std::string text = *variable;
            if (!options.environment.count(text.substr(0, text.find('='))))
                environment.push_back(text);
        }
        for (const auto& [name, value] : options.environment) {
            if (value)
                environment.push_back(name + "=" + *value);
        }

        std::vector<char*> argvPointers;
        for (std::string& text : argv)
            argvPointers.push_back(text.data());
        argvPointers.push_back(nullptr);
        std::vector<char*> environmentPointers;
        for (std::string& text : environment)
            environmentPointers.push_back(text.data());
        environmentPointers.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(
            &actions, STDOUT_FILENO, m_outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t noSignals;
        sigemptyset(&noSignals);
        posix_spawnattr_setsigmask(&attributes, &noSignals);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
        const int result = ::posix_spawn(
            &m_pid, programPath.c_str(), &actions, &attributes, argvPointers.data(), environmentPointers.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (result != 0) {
            m_pid = -1;
            m_ended = true;
            ADD_FAILURE() << "could not start " << programPath << ": " << std::strerror(result);
        }
    }

    ~Program() { kill(); }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return m_pid; }

    bool hasEnded()
    {
        poll();
        return m_ended;
    }

    // The exit code (128 + the signal's number when a signal ended it); nothing when it still runs.
    std::optional<int> waitForExit(std::chrono::milliseconds limit)
    {
        waitUntil([this] { return hasEnded(); }, limit);
        return m_ended ? std::optional<int>(m_exitCode) : std::nullopt;
    }

    std::string output() const
    {
        return "output of pid " + std::to_string(m_pid) + ":\n" + readWholeFile(m_outputPath);
    }

    // Kills the process and everything it started; frozen first, so it starts nothing meanwhile.
    void kill()
    {
        if (hasEnded())
            return;
        ::kill(m_pid, SIGSTOP);
        std::vector<pid_t> descendants;
        collectDescendants(m_pid, descendants);
        for (const pid_t descendant : descendants)
            ::kill(descendant, SIGKILL);
        ::kill(m_pid, SIGKILL);
        int status = 0;
        while (::waitpid(m_pid, &status, __WALL) < 0 && errno == EINTR) { }
        m_ended = true;
        m_exitCode = 128 + SIGKILL;
    }

private:
    void poll()
    {
        if (m_ended)
            return;
        int status = 0;
        const pid_t result = ::waitpid(m_pid, &status, WNOHANG);
        if (result == m_pid && (WIFEXITED(status) || WIFSIGNALED(status))) {
            m_ended = true;
            m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        } else if (result < 0 && errno == ECHILD) {
            m_ended = true; // collected elsewhere: the code is unknown
            m_exitCode = -1;
        }
    }

    static inline int s_started = 0;
    const std::string m_outputPath;
    pid_t m_pid = -1;
    bool m_ended = false;
    int m_exitCode = -1;
};

// ---- the log file

using LinePredicate = std::function<bool(const std::string&)>;

inline std::string trimmed(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

using TestSupport::parsePlainRecord;
using TestSupport::PlainRecord;

// The word after "Kelvra" in a structured record, or the word of a plain one.
inline std::string processWordOf(const std::string& line)
{
    if (const std::optional<PlainRecord> plain = parsePlainRecord(line))
        return plain->processWord;
    const std::size_t head = line.find(" : ");
    const std::size_t blank = line.rfind(' ', head == std::string::npos ? 0 : head - 1);
    if (head == std::string::npos || blank == std::string::npos)
        return std::string();
    const std::string token = line.substr(blank + 1, head - blank - 1);
    return token.rfind("Kelvra", 0) == 0 ? token.substr(6) : std::string();
}

inline LinePredicate eventRecord(const std::string& processWord, const std::string& category, const std::string& event)
{
    return [=](const std::string& line) {
        const TestSupport::LogEntry entry = TestSupport::parseLogLine(line);
        return entry.category == category && entry.event == event && processWordOf(line) == processWord;
    };
}

inline LinePredicate messageRecord(const std::string& processWord, const std::string& category, const std::string& message)
{
    return [=](const std::string& line) {
        const std::optional<PlainRecord> record = parsePlainRecord(line);
        return record && record->processWord == processWord && record->category == category
            && record->message == trimmed(message);
    };
}

inline LinePredicate messageStartingWith(
    const std::string& processWord, const std::string& category, const std::string& prefix)
{
    return [=](const std::string& line) {
        const std::optional<PlainRecord> record = parsePlainRecord(line);
        return record && record->processWord == processWord && record->category == category
            && record->message.rfind(trimmed(prefix), 0) == 0;
    };
}

inline LinePredicate containing(const std::string& text)
{
    return [=](const std::string& line) { return line.find(text) != std::string::npos; };
}

// Any record the render process wrote, whatever its category.
inline bool fromRenderProcess(const std::string& line)
{
    return processWordOf(line) == "Renderer";
}

// A record of the render-process handler.
inline bool renderProcessRecord(const std::string& line)
{
    if (processWordOf(line) != "Renderer")
        return false;
    const std::optional<PlainRecord> plain = parsePlainRecord(line);
    return plain ? plain->category == "RenderProcess" : TestSupport::parseLogLine(line).category == "RenderProcess";
}

inline const LinePredicate createBrowserRecord = eventRecord("Browser", "BrowserProcess", "CreateBrowser");

inline const char* const receivedPrefix = "Received Msg From Another instance: ";
inline const char* const sendingPrefix = "Sending argument to message handler: ";

// The browser process's log: the current file "OrvaneMusic.log" and those it rolled over to archives
// named "OrvaneMusic-<version>-<time>.log" (an ending program rolls its file too).
class ProgramLog {
public:
    explicit ProgramLog(const ScopedTempHome& home)
        : m_folder(home.dataHome() + "/Orvane Music/Logs")
    {
    }

    std::vector<std::string> files() const
    {
        std::vector<std::string> found;
        boost::system::error_code error;
        for (fs::directory_iterator it(m_folder, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (name.rfind("OrvaneMusic", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0)
                found.push_back(it->path().string());
        }
        // Archives sort by their time, and all before the current file ('-' < '.').
        std::sort(found.begin(), found.end());
        return found;
    }

    // The complete lines of all files; a line still being written is left out.
    std::vector<std::string> lines() const
    {
        std::vector<std::string> all;
        for (const std::string& file : files()) {
            const std::string text = readWholeFile(file);
            for (std::size_t start = 0;;) {
                const std::size_t end = text.find('\n', start);
                if (end == std::string::npos)
                    break;
                all.push_back(text.substr(start, end - start));
                start = end + 1;
            }
        }
        return all;
    }

    std::string text() const
    {
        std::string all = "log:\n";
        for (const std::string& line : lines())
            all += line + "\n";
        return all;
    }

    bool waitFor(const std::function<bool(const std::vector<std::string>&)>& condition,
        std::chrono::milliseconds limit = eventLimit) const
    {
        return waitUntil([&] { return condition(lines()); }, limit);
    }

    bool waitForLine(const LinePredicate& predicate, std::chrono::milliseconds limit = eventLimit) const
    {
        return waitFor(
            [&](const std::vector<std::string>& all) { return std::any_of(all.begin(), all.end(), predicate); }, limit);
    }

    void removeFiles() const
    {
        for (const std::string& file : files())
            fs::remove(file);
    }

private:
    std::string m_folder;
};

inline std::size_t countLines(const std::vector<std::string>& lines, const LinePredicate& predicate)
{
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), predicate));
}

// Indices of the lines that match each predicate in turn, each after the one before; empty when one is missing.
inline std::vector<std::size_t> findInOrder(
    const std::vector<std::string>& lines, const std::vector<LinePredicate>& predicates)
{
    std::vector<std::size_t> found;
    std::size_t next = 0;
    for (const LinePredicate& predicate : predicates) {
        const auto it = std::find_if(lines.begin() + static_cast<std::ptrdiff_t>(next), lines.end(), predicate);
        if (it == lines.end())
            return {};
        found.push_back(static_cast<std::size_t>(it - lines.begin()));
        next = found.back() + 1;
    }
    return found;
}

// ---- the message between instances, built by hand

inline std::string base64(const std::string& bytes)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t index = 0; index < bytes.size(); index += 3) {
        const std::size_t count = std::min<std::size_t>(3, bytes.size() - index);
        std::uint32_t group = 0;
        for (std::size_t offset = 0; offset < 3; ++offset)
            group = (group << 8) | (offset < count ? static_cast<unsigned char>(bytes[index + offset]) : 0u);
        for (std::size_t digit = 0; digit < 4; ++digit)
            text += digit <= count ? alphabet[(group >> (18 - 6 * digit)) & 0x3F] : '=';
    }
    return text;
}

// A 32-bit big-endian element count, then per text its byte length (32-bit big-endian) and its UTF-16
// big-endian code units; the whole as Base64.
inline std::string crossInstanceMessage(const std::vector<std::u16string>& arguments)
{
    std::string bytes;
    const auto put32 = [&bytes](std::uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<char>((value >> shift) & 0xFF));
    };
    put32(static_cast<std::uint32_t>(arguments.size()));
    for (const std::u16string& argument : arguments) {
        put32(static_cast<std::uint32_t>(argument.size() * 2));
        for (const char16_t unit : argument) {
            bytes.push_back(static_cast<char>(unit >> 8));
            bytes.push_back(static_cast<char>(unit & 0xFF));
        }
    }
    return base64(bytes);
}

inline std::u16string widened(const std::string& ascii)
{
    return std::u16string(ascii.begin(), ascii.end());
}

inline std::vector<std::u16string> widened(const std::vector<std::string>& ascii)
{
    std::vector<std::u16string> texts;
    for (const std::string& text : ascii)
        texts.push_back(widened(text));
    return texts;
}

// ---- the fixture

class ProgramFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Render processes whose browser process was killed come to this process, which ends them.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0) << std::strerror(errno);
    }

    void TearDown() override
    {
        endStartedHelper();
        endOwnChildren();
    }

    // Waits until the browser process has asked for its browser and its render process is up.
    static void waitUntilRunning(const ProgramLog& log, Program& program)
    {
        ASSERT_TRUE(log.waitForLine(createBrowserRecord)) << log.text() << program.output();
        ASSERT_TRUE(waitForRenderChild(program.pid())) << program.output();
        ASSERT_TRUE(log.waitForLine(renderProcessRecord)) << log.text() << program.output();
    }

    // Ends a running first instance the way a user would: a second start with --killAll.
    static void endWithKillAll(const ScopedTempHome& home, Program& first)
    {
        Program killer(home, {"--killAll"});
        EXPECT_EQ(killer.waitForExit(eventLimit), 0) << killer.output();
        EXPECT_EQ(first.waitForExit(eventLimit), 0) << first.output();
    }

    ScopedTempHome home;
};

} // namespace AppTestSupport
