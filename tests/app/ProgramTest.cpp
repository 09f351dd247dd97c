// End-to-end tests of the executable: each test starts the real program as child processes in a home
// of its own and watches what they do through the log file of the browser process and the process
// table. Nothing is left running: every started process, its render process and any orphan is killed
// at the end of the test whatever happened.
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QStringList>

#include "platform/qtsingle/QtLocalPeer.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

extern char** environ;

namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using TestSupport::ScopedTempHome;

const std::string programPath = ORVANE_MUSIC_EXE;

// What must happen normally happens within a second; the limits allow for a machine busy with other tests.
constexpr std::chrono::milliseconds eventLimit = 10s;
// A process that is to end at once.
constexpr std::chrono::milliseconds exitLimit = 5s;
// How long something that must not happen is given to happen anyway.
constexpr std::chrono::milliseconds quietPeriod = 2s;

const char* const defaultStartUrl = "https-//music.orvane-us.example/kelvra/webapp/index.html";

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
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
std::string readWholeFile(const std::string& path)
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

std::optional<ProcessEntry> readProcess(pid_t pid)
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

std::vector<ProcessEntry> childrenOf(pid_t parent)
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

void collectDescendants(pid_t parent, std::vector<pid_t>& found)
{
    for (const ProcessEntry& child : childrenOf(parent)) {
        found.push_back(child.pid);
        collectDescendants(child.pid, found);
    }
}

bool isRenderProcessCommandLine(const ProcessEntry& entry)
{
    return entry.arguments.size() >= 2 && entry.arguments[1] == "--type=renderer";
}

// Not ended: a zombie has ended, and a pid taken over by another program is not the render process.
bool renderProcessAlive(pid_t pid)
{
    const std::optional<ProcessEntry> entry = readProcess(pid);
    return entry && entry->state != 'Z' && entry->state != 'X' && isRenderProcessCommandLine(*entry);
}

std::optional<ProcessEntry> renderChildOf(pid_t browser)
{
    for (const ProcessEntry& child : childrenOf(browser)) {
        if (child.state != 'Z' && isRenderProcessCommandLine(child))
            return child;
    }
    return std::nullopt;
}

// The render process ended before its browser process did: it was not left over to this process.
bool endedWithItsBrowser(pid_t render)
{
    const std::optional<ProcessEntry> entry = readProcess(render);
    return !entry || (entry->parent != ::getpid() && !isRenderProcessCommandLine(*entry));
}

std::optional<ProcessEntry> waitForRenderChild(pid_t browser)
{
    std::optional<ProcessEntry> found;
    waitUntil([&] { return (found = renderChildOf(browser)).has_value(); }, eventLimit);
    return found;
}

// Kills every child of this test process (orphaned grandchildren come here, see ProgramTest) and
// collects their exit.
void endOwnChildren()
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

// Stands in for a debugger: a process traced by this one reports a tracer, without being stopped.
class Tracer {
public:
    explicit Tracer(pid_t pid)
        : m_pid(pid)
    {
        m_attached = ::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0;
        m_error = m_attached ? 0 : errno;
    }
    ~Tracer() { detach(); }
    Tracer(const Tracer&) = delete;
    Tracer& operator=(const Tracer&) = delete;

    bool attached() const { return m_attached; }
    std::string error() const { return std::strerror(m_error); }

    void detach()
    {
        if (!m_attached)
            return;
        m_attached = false;
        if (::ptrace(PTRACE_INTERRUPT, m_pid, nullptr, nullptr) != 0)
            return;
        int status = 0;
        pid_t result;
        while ((result = ::waitpid(m_pid, &status, __WALL)) < 0 && errno == EINTR) { }
        if (result != m_pid || !WIFSTOPPED(status))
            return;
        // A signal that stopped it instead of the interruption is handed on.
        const bool interrupted = (status >> 16) == PTRACE_EVENT_STOP;
        const long signal = interrupted ? 0 : WSTOPSIG(status);
        ::ptrace(PTRACE_DETACH, m_pid, nullptr, reinterpret_cast<void*>(signal));
    }

private:
    pid_t m_pid;
    bool m_attached = false;
    int m_error = 0;
};

// ---- the log file

using LinePredicate = std::function<bool(const std::string&)>;

std::string trimmed(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// A record without an event word: "<time> <process word> <LEVEL> in <category>[ line N][, function F] : <message>".
struct PlainRecord {
    std::string processWord;
    std::string category;
    std::string function;
    std::string message;
};

std::optional<PlainRecord> parsePlainRecord(const std::string& line)
{
    static const std::regex pattern(R"(^\S+ +(\w+) [A-Z]+ in (\S+)(?: line \d+)?(?:, function (\S+))? :(?: (.*))?$)");
    std::smatch match;
    if (!std::regex_match(line, match, pattern))
        return std::nullopt;
    return PlainRecord{match[1], match[2], match[3], trimmed(match[4])};
}

// The word after "Kelvra" in a structured record, or the word of a plain one.
std::string processWordOf(const std::string& line)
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

LinePredicate eventRecord(const std::string& processWord, const std::string& category, const std::string& event)
{
    return [=](const std::string& line) {
        const TestSupport::LogEntry entry = TestSupport::parseLogLine(line);
        return entry.category == category && entry.event == event && processWordOf(line) == processWord;
    };
}

LinePredicate messageRecord(const std::string& processWord, const std::string& category, const std::string& message)
{
    return [=](const std::string& line) {
        const std::optional<PlainRecord> record = parsePlainRecord(line);
        return record && record->processWord == processWord && record->category == category
            && record->message == trimmed(message);
    };
}

LinePredicate messageStartingWith(
    const std::string& processWord, const std::string& category, const std::string& prefix)
{
    return [=](const std::string& line) {
        const std::optional<PlainRecord> record = parsePlainRecord(line);
        return record && record->processWord == processWord && record->category == category
            && record->message.rfind(trimmed(prefix), 0) == 0;
    };
}

LinePredicate containing(const std::string& text)
{
    return [=](const std::string& line) { return line.find(text) != std::string::npos; };
}

// Any record the render process wrote, whatever its category.
bool fromRenderProcess(const std::string& line)
{
    return processWordOf(line) == "Renderer";
}

// A record of the render-process handler.
bool renderProcessRecord(const std::string& line)
{
    if (processWordOf(line) != "Renderer")
        return false;
    const std::optional<PlainRecord> plain = parsePlainRecord(line);
    return plain ? plain->category == "RenderProcess" : TestSupport::parseLogLine(line).category == "RenderProcess";
}

const LinePredicate createBrowserRecord = eventRecord("Browser", "BrowserProcess", "CreateBrowser");
// The entry point told a running older product to quit.
const LinePredicate olderProductTold = [](const std::string& line) {
    return eventRecord("Browser", "main_win", "oldAppNameRunning")(line)
        && TestSupport::parseLogLine(line).field("function") == "wWinMain"
        && line.find("Comment In Log:     Orvane Cloud Player was running, sent killAll.") != std::string::npos;
};

const char* const receivedPrefix = "Received Msg From Another instance: ";
const char* const sendingPrefix = "Sending argument to message handler: ";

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

std::size_t countLines(const std::vector<std::string>& lines, const LinePredicate& predicate)
{
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), predicate));
}

// Indices of the lines that match each predicate in turn, each after the one before; empty when one is missing.
std::vector<std::size_t> findInOrder(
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

std::string base64(const std::string& bytes)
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
std::string crossInstanceMessage(const std::vector<std::u16string>& arguments)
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

std::u16string widened(const std::string& ascii)
{
    return std::u16string(ascii.begin(), ascii.end());
}

std::vector<std::u16string> widened(const std::vector<std::string>& ascii)
{
    std::vector<std::u16string> texts;
    for (const std::string& text : ascii)
        texts.push_back(widened(text));
    return texts;
}

std::string utf8(const std::u16string& text)
{
    std::string bytes;
    for (const char16_t unit : text) { // no surrogates in these tests
        if (unit < 0x80) {
            bytes.push_back(static_cast<char>(unit));
        } else if (unit < 0x800) {
            bytes.push_back(static_cast<char>(0xC0 | (unit >> 6)));
            bytes.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
        } else {
            bytes.push_back(static_cast<char>(0xE0 | (unit >> 12)));
            bytes.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
            bytes.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
        }
    }
    return bytes;
}

// Log lines hold 8-bit Latin-1 text.
std::string latin1(const std::u16string& text)
{
    std::string bytes;
    for (const char16_t unit : text)
        bytes.push_back(unit <= 0xFF ? static_cast<char>(unit) : '?');
    return bytes;
}

// ---- the fixture

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Render processes whose browser process was killed come to this process, which ends them.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0) << std::strerror(errno);
    }

    void TearDown() override { endOwnChildren(); }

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

// ---- a first start

TEST_F(ProgramTest, AFirstStartRunsTheBrowserProcessAndItsRenderProcess)
{
    Program first(home, {});
    const ProgramLog log(home);

    ASSERT_TRUE(log.waitForLine(createBrowserRecord)) << log.text() << first.output();
    const std::optional<ProcessEntry> render = waitForRenderChild(first.pid());
    ASSERT_TRUE(render) << first.output();
    EXPECT_EQ(render->arguments.at(1), "--type=renderer");
    const std::vector<ProcessEntry> children = childrenOf(first.pid());
    EXPECT_EQ(std::count_if(children.begin(), children.end(),
                  [](const ProcessEntry& child) { return child.state != 'Z' && isRenderProcessCommandLine(child); }),
        1);
    EXPECT_TRUE(log.waitForLine(renderProcessRecord)) << log.text();
    // The render process's framework hands it its process type.
    EXPECT_TRUE(log.waitForLine([](const std::string& line) {
        return eventRecord("Renderer", "KelvraApp", "commandLine")(line)
            && line.find("Comment In Log:     renderer") != std::string::npos;
    })) << log.text();

    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(countLines(lines, eventRecord("Browser", "KelvraApp", "commandLine")), 1u) << log.text();
    EXPECT_EQ(countLines(lines, olderProductTold), 0u) << log.text();
    const auto created = std::find_if(lines.begin(), lines.end(), createBrowserRecord);
    ASSERT_NE(created, lines.end());
    const TestSupport::LogEntry entry = TestSupport::parseLogLine(*created);
    EXPECT_EQ(entry.field("url"), defaultStartUrl) << *created;
    EXPECT_EQ(entry.field("function"), "Kelvra>BrowserProcess>createBrowser") << *created;
    const std::string mSecs = entry.field("mSecs");
    EXPECT_TRUE(!mSecs.empty() && std::all_of(mSecs.begin(), mSecs.end(), [](char c) { return c >= '0' && c <= '9'; }))
        << *created;
    EXPECT_FALSE(first.hasEnded());

    endWithKillAll(home, first);
}

struct StartUrlCase {
    const char* name;
    std::optional<std::string> startVariable;
    const char* url;
};

void PrintTo(const StartUrlCase& c, std::ostream* out)
{
    *out << c.name;
}

class ProgramStartUrlTest : public ProgramTest, public ::testing::WithParamInterface<StartUrlCase> { };

TEST_P(ProgramStartUrlTest, TheStartVariableChoosesThePreProductionSite)
{
    const StartUrlCase& c = GetParam();
    StartOptions options;
    options.environment["KELVRA_START"] = c.startVariable;
    Program first(home, {}, options);
    const ProgramLog log(home);

    ASSERT_TRUE(log.waitForLine(createBrowserRecord)) << log.text() << first.output();
    const std::vector<std::string> lines = log.lines();
    const auto created = std::find_if(lines.begin(), lines.end(), createBrowserRecord);
    ASSERT_NE(created, lines.end());
    EXPECT_EQ(TestSupport::parseLogLine(*created).field("url"), c.url) << *created;
    EXPECT_EQ(countLines(lines,
                  messageRecord(
                      "Browser", "BrowserProcess", "Startup Environment Variable: " + c.startVariable.value_or(""))),
        1u)
        << log.text();

    endWithKillAll(home, first);
}

INSTANTIATE_TEST_SUITE_P(ProgramTest, ProgramStartUrlTest,
    ::testing::Values(StartUrlCase{"Unset", std::nullopt, defaultStartUrl},
        StartUrlCase{
            "Preprod", std::string("preprod"), "https-//preprod.music.orvane-us.example/kelvra/webapp/index.html"},
        StartUrlCase{"OtherCaseIsIgnored", std::string("PreProd"), defaultStartUrl}),
    [](const ::testing::TestParamInfo<StartUrlCase>& info) { return std::string(info.param.name); });

// ---- the first instance's own arguments

struct OwnArgumentsCase {
    const char* name;
    std::vector<std::string> arguments;
    const char* received;
};

void PrintTo(const OwnArgumentsCase& c, std::ostream* out)
{
    *out << c.name;
}

class ProgramOwnArgumentsTest : public ProgramTest, public ::testing::WithParamInterface<OwnArgumentsCase> { };

TEST_P(ProgramOwnArgumentsTest, AreLoggedAndPassedOnOneByOne)
{
    const OwnArgumentsCase& c = GetParam();
    Program first(home, c.arguments);
    const ProgramLog log(home);
    ASSERT_NO_FATAL_FAILURE(waitUntilRunning(log, first));
    ASSERT_TRUE(log.waitForLine(messageRecord("Browser", "KelvraApp", c.received))) << log.text();

    endWithKillAll(home, first);
    const std::vector<std::string> lines = log.lines();
    std::vector<std::string> passedOn;
    for (const std::string& line : lines) {
        if (messageStartingWith("Browser", "KelvraApp", sendingPrefix)(line))
            passedOn.push_back(parsePlainRecord(line)->message.substr(std::strlen(sendingPrefix)));
    }
    EXPECT_EQ(passedOn, c.arguments) << log.text();
    EXPECT_EQ(countLines(lines, eventRecord("Browser", "KelvraApp", "sendArgsToRenderMessageQueueFailed")), 0u);
}

INSTANTIATE_TEST_SUITE_P(ProgramTest, ProgramOwnArgumentsTest,
    ::testing::Values(OwnArgumentsCase{"One", {"play:xyz"}, "Received cmdline Args: play:xyz"},
        OwnArgumentsCase{"Two", {"play:xyz", "b c"}, "Received cmdline Args: play:xyz, b c"},
        OwnArgumentsCase{"None", {}, "Received cmdline Args: "}),
    [](const ::testing::TestParamInfo<OwnArgumentsCase>& info) { return std::string(info.param.name); });

// ---- a second start

// The "Received Msg" records of the log, each with the arguments passed on right after it.
std::vector<std::pair<std::string, std::vector<std::string>>> receivedMessages(const std::vector<std::string>& lines)
{
    std::vector<std::pair<std::string, std::vector<std::string>>> messages;
    for (const std::string& line : lines) {
        const std::optional<PlainRecord> record = parsePlainRecord(line);
        if (!record || record->processWord != "Browser" || record->category != "KelvraApp")
            continue;
        if (record->message.rfind(trimmed(receivedPrefix), 0) == 0)
            messages.push_back({trimmed(record->message.substr(std::strlen(receivedPrefix) - 1)), {}});
        else if (!messages.empty() && record->message.rfind(sendingPrefix, 0) == 0)
            messages.back().second.push_back(record->message.substr(std::strlen(sendingPrefix)));
    }
    return messages;
}

TEST_F(ProgramTest, ASecondStartHandsItsArgumentsToTheFirstAndEnds)
{
    Program first(home, {});
    const ProgramLog log(home);
    ASSERT_NO_FATAL_FAILURE(waitUntilRunning(log, first));

    struct Row {
        const char* name;
        std::string argumentZero; // empty: the program's own path
        std::vector<std::u16string> arguments;
        std::vector<std::u16string> message; // what the first instance receives
    };
    const std::vector<Row> rows = {
        {"two arguments", "", {u"play:abc", u"second arg"}, {u"play:abc", u"second arg"}},
        {"no arguments", "", {}, {}},
        // Only this program's own path is left out.
        {"another program path", "/usr/bin/orvane-music-launcher", {u"play:abc"},
            {u"/usr/bin/orvane-music-launcher", u"play:abc"}},
        {"text beyond ASCII", "", {u"caf\u00e9"}, {u"caf\u00e9"}},
    };
    ASSERT_EQ(crossInstanceMessage({}), "AAAAAA==");

    std::vector<std::pair<std::string, std::vector<std::string>>> expected;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> arguments;
        for (const std::u16string& argument : row.arguments)
            arguments.push_back(utf8(argument));
        StartOptions options;
        options.argumentZero = row.argumentZero;
        options.environment["LC_ALL"] = std::string("C.UTF-8");
        const std::string message = crossInstanceMessage(row.message);
        {
            Program second(home, arguments, options);
            EXPECT_EQ(second.waitForExit(exitLimit), 0) << second.output();
        }
        EXPECT_TRUE(log.waitForLine(messageRecord("Browser", "KelvraApp", receivedPrefix + message))) << log.text();
        std::vector<std::string> passedOn;
        for (const std::u16string& argument : row.message)
            passedOn.push_back(latin1(argument));
        expected.push_back({message, passedOn});
    }
    EXPECT_FALSE(first.hasEnded()) << first.output();

    endWithKillAll(home, first);
    expected.push_back({crossInstanceMessage({u"--killAll"}), {}});
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(receivedMessages(lines), expected) << log.text();
    EXPECT_EQ(countLines(lines, eventRecord("Browser", "KelvraApp", "sendArgsToRenderMessageQueueFailed")), 0u);
}

// ---- the kill command

struct KillCase {
    const char* name;
    std::vector<std::string> arguments;
};

void PrintTo(const KillCase& c, std::ostream* out)
{
    *out << c.name;
}

class ProgramKillTest : public ProgramTest, public ::testing::WithParamInterface<KillCase> { };

TEST_P(ProgramKillTest, ASecondStartWithTheKillCommandEndsTheFirst)
{
    const KillCase& c = GetParam();
    Program first(home, {});
    const ProgramLog log(home);
    ASSERT_NO_FATAL_FAILURE(waitUntilRunning(log, first));
    const std::optional<ProcessEntry> render = renderChildOf(first.pid());
    ASSERT_TRUE(render);

    {
        Program second(home, c.arguments);
        EXPECT_EQ(second.waitForExit(exitLimit), 0) << second.output();
    }
    EXPECT_EQ(first.waitForExit(eventLimit), 0) << first.output();
    EXPECT_TRUE(endedWithItsBrowser(render->pid));

    const std::vector<std::string> lines = log.lines();
    const std::vector<std::size_t> order = findInOrder(lines,
        {messageRecord("Browser", "KelvraApp", receivedPrefix + crossInstanceMessage(widened(c.arguments))),
            [](const std::string& line) {
                return eventRecord("Browser", "KelvraApp", "killReceived")(line)
                    && line.find("Comment In Log:     Received -killAll option from another instance.")
                    != std::string::npos;
            },
            eventRecord("Browser", "KelvraApp", "startShutdown"),
            eventRecord("Browser", "KelvraApp", "exitedtRunMessageLoop"),
            eventRecord("Browser", "KelvraApp", "cefShutdown")});
    EXPECT_FALSE(order.empty()) << log.text();
    // The kill command's list is not passed on, not even its other arguments.
    EXPECT_EQ(countLines(lines, messageStartingWith("Browser", "KelvraApp", sendingPrefix)), 0u) << log.text();
    EXPECT_EQ(countLines(lines, eventRecord("Browser", "KelvraApp", "shutdownInProgress")), 0u) << log.text();
}

INSTANTIATE_TEST_SUITE_P(ProgramTest, ProgramKillTest,
    ::testing::Values(KillCase{"Exact", {"--killAll"}}, KillCase{"OtherCase", {"--KILLALL"}},
        KillCase{"AmongOtherArguments", {"play:abc", "--killall"}}),
    [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

TEST_F(ProgramTest, OnlyAWholeKillArgumentEndsTheFirst)
{
    Program first(home, {});
    const ProgramLog log(home);
    ASSERT_NO_FATAL_FAILURE(waitUntilRunning(log, first));

    for (const char* lookalike : {"--killAll=1", "x--killAll", "-killAll"}) {
        SCOPED_TRACE(lookalike);
        {
            Program second(home, {lookalike});
            EXPECT_EQ(second.waitForExit(exitLimit), 0) << second.output();
        }
        EXPECT_TRUE(log.waitForLine(
            messageRecord("Browser", "KelvraApp", receivedPrefix + crossInstanceMessage({widened(lookalike)}))))
            << log.text();
        EXPECT_TRUE(log.waitForLine([&](const std::string& line) {
            const std::optional<PlainRecord> record = parsePlainRecord(line);
            return record && record->processWord == "Browser" && record->category == "KelvraApp"
                && record->message.rfind(sendingPrefix, 0) == 0
                && record->message.substr(std::strlen(sendingPrefix)) == lookalike;
        })) << log.text();
        EXPECT_FALSE(first.hasEnded()) << first.output();
    }
    EXPECT_EQ(countLines(log.lines(), eventRecord("Browser", "KelvraApp", "killReceived")), 0u) << log.text();

    endWithKillAll(home, first);
}

// ---- processes that end at once

TEST_F(ProgramTest, UnpinEndsTheProcessAtOnceWhateverElseItWasAskedFor)
{
    const std::vector<std::vector<std::string>> commandLines = {
        {"--unpin"},
        {"x--unpin"},
        {"play:abc", "--unpin"},
        {"--type=renderer", "--unpin"},
        {"--type=gpu-process", "--unpin"},
    };
    for (const std::vector<std::string>& commandLine : commandLines) {
        SCOPED_TRACE(commandLine.front());
        Program process(home, commandLine);
        EXPECT_EQ(process.waitForExit(exitLimit), 0) << process.output();
        EXPECT_FALSE(fs::exists(home.dataHome() + "/Orvane Music"));
    }

    // None of them stayed as the running instance: this start is a first one.
    Program first(home, {});
    const ProgramLog log(home);
    ASSERT_NO_FATAL_FAILURE(waitUntilRunning(log, first));
    // Nor does a second start that is to unpin hand anything over.
    {
        Program unpin(home, {"--unpin", "play:abc"});
        EXPECT_EQ(unpin.waitForExit(exitLimit), 0) << unpin.output();
    }
    std::this_thread::sleep_for(quietPeriod / 2);
    EXPECT_EQ(countLines(log.lines(), messageStartingWith("Browser", "KelvraApp", receivedPrefix)), 0u) << log.text();

    endWithKillAll(home, first);
}

TEST_F(ProgramTest, TheFrameworksOwnProcessKindsEndAtOnceWithoutTheProgramsRuntime)
{
    for (const char* type : {"--type=gpu-process", "--type=utility", "--type=gpu", "--type=crashpad-handler"}) {
        SCOPED_TRACE(type);
        Program process(home, {type});
        EXPECT_EQ(process.waitForExit(exitLimit), 0) << process.output();
        EXPECT_FALSE(fs::exists(home.dataHome() + "/Orvane Music"));
    }
}

// ---- waiting for a debugger

struct DebuggerCase {
    const char* name;
    const char* argument;
    bool reachesRenderProcess;
    bool renderProcessWaits;
};

void PrintTo(const DebuggerCase& c, std::ostream* out)
{
    *out << c.name;
}

class ProgramDebuggerSwitchTest : public ProgramTest, public ::testing::WithParamInterface<DebuggerCase> { };

TEST_P(ProgramDebuggerSwitchTest, OnlyTheNamedKindOfProcessWaits)
{
    const DebuggerCase& c = GetParam();
    Program first(home, {c.argument});
    const ProgramLog log(home);

    // The browser process itself goes on.
    ASSERT_TRUE(log.waitForLine(createBrowserRecord)) << log.text() << first.output();
    const std::optional<ProcessEntry> render = waitForRenderChild(first.pid());
    ASSERT_TRUE(render) << first.output();
    const auto& arguments = render->arguments;
    EXPECT_EQ(std::count(arguments.begin(), arguments.end(), c.argument), c.reachesRenderProcess ? 1 : 0);

    if (c.renderProcessWaits) {
        std::this_thread::sleep_for(quietPeriod);
        EXPECT_TRUE(renderProcessAlive(render->pid));
        EXPECT_EQ(countLines(log.lines(), fromRenderProcess), 0u) << log.text();
        // It would wait for ever; the browser process collects it when it ends.
        ::kill(render->pid, SIGKILL);
    } else {
        EXPECT_TRUE(log.waitForLine(renderProcessRecord)) << log.text();
    }

    endWithKillAll(home, first);
}

INSTANTIATE_TEST_SUITE_P(ProgramTest, ProgramDebuggerSwitchTest,
    ::testing::Values(DebuggerCase{"Renderer", "--waitDebugger=renderer", true, true},
        // Copied, since the browser process accepts capitals, but no process kind is spelled so.
        DebuggerCase{"CapitalLetter", "--waitDebugger=Renderer", true, false},
        // Only whole arguments are copied to the render process.
        DebuggerCase{"InsideAnotherArgument", "x--waitDebugger=renderer", false, false},
        DebuggerCase{"Gpu", "--waitDebugger=gpu", true, false}),
    [](const ::testing::TestParamInfo<DebuggerCase>& info) { return std::string(info.param.name); });

TEST_F(ProgramTest, AWaitingRenderProcessGoesOnOnceADebuggerAttaches)
{
    Program first(home, {"--waitDebugger=renderer"});
    const ProgramLog log(home);
    ASSERT_TRUE(log.waitForLine(createBrowserRecord)) << log.text() << first.output();
    const std::optional<ProcessEntry> render = waitForRenderChild(first.pid());
    ASSERT_TRUE(render) << first.output();
    std::this_thread::sleep_for(quietPeriod / 4);
    ASSERT_EQ(countLines(log.lines(), fromRenderProcess), 0u) << log.text();

    Tracer debugger(render->pid);
    if (!debugger.attached())
        GTEST_SKIP() << "cannot trace a process here: " << debugger.error();
    EXPECT_TRUE(log.waitForLine(renderProcessRecord)) << log.text();
    debugger.detach();

    endWithKillAll(home, first);
    EXPECT_TRUE(endedWithItsBrowser(render->pid));
}

TEST_F(ProgramTest, ABrowserProcessToldToWaitStartsOnceADebuggerAttaches)
{
    Program first(home, {"--waitDebugger=browser"});
    const ProgramLog log(home);
    std::this_thread::sleep_for(quietPeriod);
    ASSERT_FALSE(first.hasEnded()) << first.output();
    EXPECT_TRUE(log.files().empty()) << log.text();
    EXPECT_FALSE(renderChildOf(first.pid()));

    Tracer debugger(first.pid());
    if (!debugger.attached())
        GTEST_SKIP() << "cannot trace a process here: " << debugger.error();
    EXPECT_TRUE(log.waitForLine(createBrowserRecord)) << log.text();
    debugger.detach();
    // The switch reaches the render process, which is not the kind it names.
    const std::optional<ProcessEntry> render = waitForRenderChild(first.pid());
    ASSERT_TRUE(render) << first.output();
    EXPECT_EQ(std::count(render->arguments.begin(), render->arguments.end(), "--waitDebugger=browser"), 1);
    EXPECT_TRUE(log.waitForLine(renderProcessRecord)) << log.text();

    endWithKillAll(home, first);
}

// ---- the older product

TEST_F(ProgramTest, ARunningOlderProductIsToldToQuit)
{
    int argc = 1;
    char name[] = "older-product";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    QtLocalPeer olderProduct(nullptr, QStringLiteral("Orvane Cloud Player"));
    ASSERT_FALSE(olderProduct.isClient()); // this process holds the older product's identity now
    QStringList received;
    QObject::connect(&olderProduct, &QtLocalPeer::messageReceived,
        [&received](const QString& message) { received.append(message); });

    Program first(home, {});
    const ProgramLog log(home);
    EXPECT_TRUE(waitUntil(
        [&] {
            QCoreApplication::processEvents();
            return !received.isEmpty();
        },
        eventLimit))
        << first.output();
    // The plain text "--killAll" in Base64, not a serialised list.
    EXPECT_EQ(received, QStringList{QString::fromStdString(base64("--killAll"))});
    EXPECT_TRUE(log.waitForLine(olderProductTold)) << log.text();
    ASSERT_NO_FATAL_FAILURE(waitUntilRunning(log, first));

    endWithKillAll(home, first);
}

// ---- the GPU setting

TEST_F(ProgramTest, AnOldGpuSettingIsTakenOverOnceAtTheFirstStart)
{
    const std::string settingsFolder = home.configHome() + "/Orvane Services LLC";
    fs::create_directories(settingsFolder);
    const std::string settingsFile = settingsFolder + "/Orvane Music.conf";
    std::ofstream(settingsFile) << "[General]\ngpuEnabled=false\n";
    const LinePredicate nothingStored = containing("Key not found for loading: *.setting.GpuProcess.obj");
    const ProgramLog log(home);

    {
        Program first(home, {});
        ASSERT_NO_FATAL_FAILURE(waitUntilRunning(log, first));
        EXPECT_EQ(countLines(log.lines(), nothingStored), 1u) << log.text();
        endWithKillAll(home, first);
    }
    // The old entry stays where it was.
    EXPECT_NE(readWholeFile(settingsFile).find("gpuEnabled=false"), std::string::npos) << readWholeFile(settingsFile);

    log.removeFiles();
    {
        Program again(home, {});
        ASSERT_NO_FATAL_FAILURE(waitUntilRunning(log, again));
        EXPECT_EQ(countLines(log.lines(), nothingStored), 0u) << log.text();
        endWithKillAll(home, again);
    }
}

} // namespace
