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

#include "app/AppTestSupport.h"
#include "platform/qtsingle/QtLocalPeer.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

namespace {

using namespace AppTestSupport;

// Stands in for a debugger: a process traced by this one reports a tracer, without being stopped.
class Tracer {
public:
    // Attaches with PTRACE_SEIZE, which, unlike a plain attach, sends no stop, so the process
    // keeps running while it reports a tracer. The errno is read right after the call, before
    // anything else can overwrite it, so that error() can explain a skipped test.
    explicit Tracer(pid_t pid)
        : m_pid(pid)
    {
        m_attached = ::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0;
        m_error = m_attached ? 0 : errno;
    }
    // Detaching on destruction means a test that returns early, through a failed ASSERT or
    // GTEST_SKIP, does not leave the process traced by this one.
    ~Tracer() { detach(); }
    // Copies are refused because each copy would detach the same pid.
    Tracer(const Tracer&) = delete;
    Tracer& operator=(const Tracer&) = delete;

    bool attached() const { return m_attached; }
    // This only makes sense after a failed attach; with m_error still 0 it gives the text for
    // errno 0.
    std::string error() const { return std::strerror(m_error); }

    // A seized process must be in a ptrace stop before PTRACE_DETACH takes effect, so detach first
    // interrupts it and collects that stop.
    void detach()
    {
        if (!m_attached)
            return;
        // The flag is cleared before any step that can fail, so a second call, including the
        // destructor's after an explicit detach, does nothing.
        m_attached = false;
        // If the interrupt fails, for instance because the process has already ended, there is no
        // stop to wait for.
        if (::ptrace(PTRACE_INTERRUPT, m_pid, nullptr, nullptr) != 0)
            return;
        int status = 0;
        pid_t result;
        // __WALL waits for the process whatever kind of child it is, and a wait cut short by a
        // signal (EINTR) is simply started again.
        while ((result = ::waitpid(m_pid, &status, __WALL)) < 0 && errno == EINTR) { }
        // Only a stop of this very pid can be followed by PTRACE_DETACH; an exit or any other
        // result leaves nothing to detach.
        if (result != m_pid || !WIFSTOPPED(status))
            return;
        // A signal that stopped it instead of the interruption is handed on.
        const bool interrupted = (status >> 16) == PTRACE_EVENT_STOP;
        // Under PTRACE_SEIZE an interrupt stop carries PTRACE_EVENT_STOP in the bits from 16 up.
        // It resumes with signal 0; any other stop passes its WSTOPSIG as the data of
        // PTRACE_DETACH, so that signal is delivered, not lost.
        const long signal = interrupted ? 0 : WSTOPSIG(status);
        ::ptrace(PTRACE_DETACH, m_pid, nullptr, reinterpret_cast<void*>(signal));
    }

private:
    // The traced process's id, fixed at construction.
    pid_t m_pid;
    // True only between a successful seize and the first detach.
    bool m_attached = false;
    // The errno of a failed seize, otherwise 0.
    int m_error = 0;
};

// The entry point told a running older product to quit.
const LinePredicate olderProductTold = [](const std::string& line) {
    // All three conditions must hold on one line: an event record of the browser process under
    // "main_win", logged from the function "wWinMain", and carrying that exact comment text.
    return eventRecord("Browser", "main_win", "oldAppNameRunning")(line)
        && TestSupport::parseLogLine(line).field("function") == "wWinMain"
        && line.find("Comment In Log:     Orvane Cloud Player was running, sent killAll.") != std::string::npos;
};

std::string utf8(const std::u16string& text)
{
    std::string bytes;
    for (const char16_t unit : text) { // no surrogates in these tests
        // Units below 0x80 are one byte; 0x80 to 0x7FF take the two-byte form; all the rest up to
        // 0xFFFF take three.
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

// Every test gets the fixture's own temporary home, so instances of different tests never meet.
class ProgramTest : public ProgramFixture { };

// ---- a first start

TEST_F(ProgramTest, AFirstStartRunsTheBrowserProcessAndItsRenderProcess)
{
    // With no arguments and a fresh home, this start is the first instance.
    Program first(home, {});
    const ProgramLog log(home);

    // The program's own output is added to the failure message because the log may hold nothing if
    // the start failed early.
    ASSERT_TRUE(log.waitForLine(createBrowserRecord)) << log.text() << first.output();
    // The render process is found in the process table as a child of the browser process, not
    // through the log.
    const std::optional<ProcessEntry> render = waitForRenderChild(first.pid());
    ASSERT_TRUE(render) << first.output();
    // at(1) requires at least one argument after the program path, and that argument must be the
    // process-type switch.
    EXPECT_EQ(render->arguments.at(1), "--type=renderer");
    const std::vector<ProcessEntry> children = childrenOf(first.pid());
    // Zombies (state 'Z') are left out, so exactly one living render process is required; an ended
    // one not yet collected would not count.
    EXPECT_EQ(std::count_if(children.begin(), children.end(),
                  [](const ProcessEntry& child) { return child.state != 'Z' && isRenderProcessCommandLine(child); }),
        1);
    EXPECT_TRUE(log.waitForLine(renderProcessRecord)) << log.text();
    // The render process's framework hands it its process type.
    EXPECT_TRUE(log.waitForLine([](const std::string& line) {
        // The render process logs its own command line, and the comment must name its type.
        return eventRecord("Renderer", "KelvraApp", "commandLine")(line)
            && line.find("Comment In Log:     renderer") != std::string::npos;
    })) << log.text();

    const std::vector<std::string> lines = log.lines();
    // The browser process logs its command line exactly once.
    EXPECT_EQ(countLines(lines, eventRecord("Browser", "KelvraApp", "commandLine")), 1u) << log.text();
    // Nothing holds the older product's identity in this test, so the entry point must not tell
    // anyone to quit.
    EXPECT_EQ(countLines(lines, olderProductTold), 0u) << log.text();
    const auto created = std::find_if(lines.begin(), lines.end(), createBrowserRecord);
    ASSERT_NE(created, lines.end());
    const TestSupport::LogEntry entry = TestSupport::parseLogLine(*created);
    EXPECT_EQ(entry.field("url"), defaultStartUrl) << *created;
    EXPECT_EQ(entry.field("function"), "Kelvra>BrowserProcess>createBrowser") << *created;
    // mSecs must be a non-empty string of decimal digits only; a sign, a point or an empty field
    // fails.
    const std::string mSecs = entry.field("mSecs");
    EXPECT_TRUE(!mSecs.empty() && std::all_of(mSecs.begin(), mSecs.end(), [](char c) { return c >= '0' && c <= '9'; }))
        << *created;
    // Checked after the log waits, so the browser process was still running when all the records
    // above were seen.
    EXPECT_FALSE(first.hasEnded());
    // The audio engine comes up in the browser process, timed, on the test's silent output.
    EXPECT_TRUE(log.waitForLine([](const std::string& line) {
        // Both pieces must be on the same line, which proves that the initialisation was timed.
        return line.find("Audio::Init() completed in ") != std::string::npos
            && line.find(" microsecond") != std::string::npos;
    })) << log.text();
    // This looks only at the log as written so far; a later record would not be caught.
    EXPECT_EQ(log.text().find("outputDeviceUnavailable"), std::string::npos) << log.text();

    // Ends the first instance with the kill command from a second start, so nothing runs past the
    // test.
    endWithKillAll(home, first);
}

// The page the program opens gets "Native": the render process's context is the loaded document's, here
// the sad-cloud page that stands in for the unreachable web application under its address. At the end
// the render process ends first, so its last records reach the log, and every record names its process.
TEST_F(ProgramTest, TheStartedProgramsPageHasNativeAndTheRenderProcessEndsWithATrace)
{
    Program first(home, {});
    const ProgramLog log(home);
    // Builds predicates that capture the event and url by value, so each one outlives the
    // arguments it was built from.
    const auto pageRecord = [](const std::string& event, const std::string& url) {
        return [event, url](const std::string& line) {
            return eventRecord("Renderer", "NativeBindingManager", event)(line)
                && TestSupport::parseLogLine(line).field("url") == url;
        };
    };
    // The error page is the start URL with the sadCloud query appended.
    const std::string sadCloudPage = std::string(defaultStartUrl) + "?sadCloud=true";
    // The trusted context for the plain start URL means the bundled page itself was loaded.
    ASSERT_TRUE(log.waitForLine(pageRecord("trustedContextCreated", defaultStartUrl))) << log.text() << first.output();

    // The program is ended before the lines are read, so the render process's release and
    // unregister records are already written.
    endWithKillAll(home, first);
    const std::vector<std::string> lines = log.lines();
    // The start page loaded from the bundle: no error page stood in for it.
    EXPECT_EQ(countLines(lines, pageRecord("trustedContextCreated", sadCloudPage)), 0u) << log.text();
    // The context is released exactly once, which belongs to the orderly end.
    EXPECT_EQ(countLines(lines, pageRecord("trustedContextReleased", defaultStartUrl)), 1u) << log.text();
    EXPECT_EQ(countLines(lines, eventRecord("Renderer", "NativeBindingManager", "unregisterModules")), 1u)
        << log.text();
    EXPECT_EQ(countLines(lines, containing("nativeBindingManagerNotShutdown")), 0u) << log.text();
    EXPECT_EQ(countLines(lines, containing("renderProcessKilled")), 0u) << log.text();
    // Its channel closing after it was asked to end is the orderly end, not a lost peer.
    EXPECT_EQ(countLines(lines, containing("pipePeerDisconnected")), 0u) << log.text();
    // Exactly one orderly end of the channel is logged.
    EXPECT_EQ(countLines(lines, containing("pipePeerEnded")), 1u) << log.text();
    // The program's own files: the helper's beside them rightly carry its word.
    std::size_t helperWordLines = 0;
    // Only the main log and files whose names start with the versioned prefix are searched;
    // rfind(prefix, 0) == 0 is a starts-with test. Every other file in the log folder is skipped.
    for (const std::string& path : log.files()) {
        const std::string name = fs::path(path).filename().string();
        if (name != "OrvaneMusic.log" && name.rfind("OrvaneMusic-v", 0) != 0)
            continue;
        std::istringstream text(readWholeFile(path));
        for (std::string line; std::getline(text, line);)
            helperWordLines += line.find(" KelvraHelper ") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(helperWordLines, 0u) << log.text();
}

// A nullopt startVariable is the "Unset" case.
struct StartUrlCase {
    const char* name;
    std::optional<std::string> startVariable;
    const char* url;
};

// gtest prints only the case name, so failure messages stay short.
void PrintTo(const StartUrlCase& c, std::ostream* out)
{
    *out << c.name;
}

class ProgramStartUrlTest : public ProgramTest, public ::testing::WithParamInterface<StartUrlCase> { };

TEST_P(ProgramStartUrlTest, TheStartVariableChoosesThePreProductionSite)
{
    const StartUrlCase& c = GetParam();
    StartOptions options;
    // The variable is set even when it is nullopt, so every case states it explicitly.
    options.environment["KELVRA_START"] = c.startVariable;
    Program first(home, {}, options);
    const ProgramLog log(home);

    ASSERT_TRUE(log.waitForLine(createBrowserRecord)) << log.text() << first.output();
    const std::vector<std::string> lines = log.lines();
    const auto created = std::find_if(lines.begin(), lines.end(), createBrowserRecord);
    ASSERT_NE(created, lines.end());
    EXPECT_EQ(TestSupport::parseLogLine(*created).field("url"), c.url) << *created;
    // value_or("") means the "Unset" case expects the record to end right after the colon and
    // blank, and exactly one such record must exist.
    EXPECT_EQ(countLines(lines,
                  messageRecord(
                      "Browser", "BrowserProcess", "Startup Environment Variable: " + c.startVariable.value_or(""))),
        1u)
        << log.text();

    endWithKillAll(home, first);
}

// "preprod" chooses the pre-production URL, but "PreProd" falls back to the default, so the
// comparison is case-sensitive. The lambda turns each case name into the test's name.
INSTANTIATE_TEST_SUITE_P(ProgramTest, ProgramStartUrlTest,
    ::testing::Values(StartUrlCase{"Unset", std::nullopt, defaultStartUrl},
        StartUrlCase{
            "Preprod", std::string("preprod"), "https-//preprod.music.orvane-store.com.example/kelvra/webapp/index.html"},
        StartUrlCase{"OtherCaseIsIgnored", std::string("PreProd"), defaultStartUrl}),
    [](const ::testing::TestParamInfo<StartUrlCase>& info) { return std::string(info.param.name); });

// ---- the first instance's own arguments

struct OwnArgumentsCase {
    const char* name;
    std::vector<std::string> arguments;
    // The text the first instance logs for its own arguments: they are joined with ", ", and with
    // no arguments the text ends after the prefix.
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
    // Here the arguments belong to the first instance itself; nothing is handed over from a second
    // start.
    Program first(home, c.arguments);
    const ProgramLog log(home);
    ASSERT_NO_FATAL_FAILURE(waitUntilRunning(log, first));
    ASSERT_TRUE(log.waitForLine(messageRecord("Browser", "KelvraApp", c.received))) << log.text();

    // The program is ended before the lines are read, so every argument it passed on is already
    // logged.
    endWithKillAll(home, first);
    const std::vector<std::string> lines = log.lines();
    std::vector<std::string> passedOn;
    // Keeps the rest of each sending record after the prefix, in log order. For {"play:xyz", "b
    // c"} this gives two records, so "b c" goes on whole, not split at its blank. parsePlainRecord
    // is dereferenced only after the predicate has matched the line.
    for (const std::string& line : lines) {
        if (messageStartingWith("Browser", "KelvraApp", sendingPrefix)(line))
            passedOn.push_back(parsePlainRecord(line)->message.substr(std::strlen(sendingPrefix)));
    }
    EXPECT_EQ(passedOn, c.arguments) << log.text();
    // No argument may have failed to reach the render process's queue.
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
    // Each entry pairs a received message with the arguments passed on after it and before the
    // next received record.
    std::vector<std::pair<std::string, std::vector<std::string>>> messages;
    for (const std::string& line : lines) {
        const std::optional<PlainRecord> record = parsePlainRecord(line);
        // Only plain records of the browser process under "KelvraApp" are looked at.
        if (!record || record->processWord != "Browser" || record->category != "KelvraApp")
            continue;
        // The prefix is matched without its blanks. The text is then taken from one character
        // before the full prefix's end and trimmed, so a record that holds only the trimmed prefix
        // still yields an empty message, not a cut beyond its end.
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
    // The rows run in order against the same first instance, and each adds one entry to the
    // expected list.
    const std::vector<Row> rows = {
        {"two arguments", "", {u"play:abc", u"second arg"}, {u"play:abc", u"second arg"}},
        {"no arguments", "", {}, {}},
        // Only this program's own path is left out.
        {"another program path", "/usr/bin/orvane-music-launcher", {u"play:abc"},
            {u"/usr/bin/orvane-music-launcher", u"play:abc"}},
        {"text beyond ASCII", "", {u"caf\u00e9"}, {u"caf\u00e9"}},
    };
    // Pins the helper's encoding of an empty list to a fixed text, so the comparisons below
    // measure the program, not the helper.
    ASSERT_EQ(crossInstanceMessage({}), "AAAAAA==");

    std::vector<std::pair<std::string, std::vector<std::string>>> expected;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> arguments;
        // Arguments reach the second start as UTF-8 bytes; the log shows them in Latin-1.
        for (const std::u16string& argument : row.arguments)
            arguments.push_back(utf8(argument));
        StartOptions options;
        options.argumentZero = row.argumentZero;
        // The second start runs in a UTF-8 locale, which matches the bytes it is given.
        options.environment["LC_ALL"] = std::string("C.UTF-8");
        const std::string message = crossInstanceMessage(row.message);
        {
            // The inner scope ends the second Program object before the log is checked.
            Program second(home, arguments, options);
            // A second start must hand over its arguments and exit with status 0 within exitLimit.
            EXPECT_EQ(second.waitForExit(exitLimit), 0) << second.output();
        }
        EXPECT_TRUE(log.waitForLine(messageRecord("Browser", "KelvraApp", receivedPrefix + message))) << log.text();
        std::vector<std::string> passedOn;
        // The expected passed-on text is the Latin-1 form of what the first instance receives:
        // "café" is four bytes, and a unit above 0xFF would be '?'.
        for (const std::u16string& argument : row.message)
            passedOn.push_back(latin1(argument));
        expected.push_back({message, passedOn});
    }
    EXPECT_FALSE(first.hasEnded()) << first.output();

    endWithKillAll(home, first);
    // endWithKillAll itself sends the kill command; it is received last, and nothing is passed on
    // with it.
    expected.push_back({crossInstanceMessage({u"--killAll"}), {}});
    const std::vector<std::string> lines = log.lines();
    // The whole list is compared, so an extra message or argument, or a different order, fails the
    // test.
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
    // The render process is taken before the kill, so its end can be checked afterwards.
    const std::optional<ProcessEntry> render = renderChildOf(first.pid());
    ASSERT_TRUE(render);

    {
        Program second(home, c.arguments);
        EXPECT_EQ(second.waitForExit(exitLimit), 0) << second.output();
    }
    // The first instance must end by itself within eventLimit, with status 0.
    EXPECT_EQ(first.waitForExit(eventLimit), 0) << first.output();
    EXPECT_TRUE(endedWithItsBrowser(render->pid));

    const std::vector<std::string> lines = log.lines();
    // The records must appear in this order. An empty result means they were not all found so.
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
    // The shutdown began only once; a second start of it would be logged as already in progress.
    EXPECT_EQ(countLines(lines, eventRecord("Browser", "KelvraApp", "shutdownInProgress")), 0u) << log.text();
}

// Exact, all capitals, and lowercase after another argument all end the first instance, so the
// match ignores case and position.
INSTANTIATE_TEST_SUITE_P(ProgramTest, ProgramKillTest,
    ::testing::Values(KillCase{"Exact", {"--killAll"}}, KillCase{"OtherCase", {"--KILLALL"}},
        KillCase{"AmongOtherArguments", {"play:abc", "--killall"}}),
    [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

TEST_F(ProgramTest, OnlyAWholeKillArgumentEndsTheFirst)
{
    Program first(home, {});
    const ProgramLog log(home);
    ASSERT_NO_FATAL_FAILURE(waitUntilRunning(log, first));

    // Each lookalike has something extra after, before or missing from the switch, so none of them
    // is the whole kill argument.
    for (const char* lookalike : {"--killAll=1", "x--killAll", "-killAll"}) {
        SCOPED_TRACE(lookalike);
        {
            Program second(home, {lookalike});
            EXPECT_EQ(second.waitForExit(exitLimit), 0) << second.output();
        }
        EXPECT_TRUE(log.waitForLine(
            messageRecord("Browser", "KelvraApp", receivedPrefix + crossInstanceMessage({widened(lookalike)}))))
            << log.text();
        // The lookalike is passed on whole, as an ordinary argument.
        EXPECT_TRUE(log.waitForLine([&](const std::string& line) {
            const std::optional<PlainRecord> record = parsePlainRecord(line);
            return record && record->processWord == "Browser" && record->category == "KelvraApp"
                && record->message.rfind(sendingPrefix, 0) == 0
                && record->message.substr(std::strlen(sendingPrefix)) == lookalike;
        })) << log.text();
        // The first instance is checked after each lookalike, so the round that ended it is named
        // in the trace.
        EXPECT_FALSE(first.hasEnded()) << first.output();
    }
    // Checked over all three rounds at once.
    EXPECT_EQ(countLines(log.lines(), eventRecord("Browser", "KelvraApp", "killReceived")), 0u) << log.text();

    endWithKillAll(home, first);
}

// A termination signal once ended the program at once (status 143), its log unclosed and its socket
// and lock left behind.
TEST_F(ProgramTest, ATerminationSignalRunsTheOrderlyShutDown)
{
    // Each round starts a new first instance in the same home, so the round before must have freed
    // it.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        Program first(home, {});
        const ProgramLog log(home);
        ASSERT_NO_FATAL_FAILURE(waitUntilRunning(log, first));
        // The count is taken before the signal, so the check below needs exactly one more shutdown
        // record.
        const std::size_t before = countLines(log.lines(), eventRecord("Browser", "KelvraApp", "cefShutdown"));

        ASSERT_EQ(::kill(first.pid(), signal), 0);

        // Status 0 means the program ended through its own shutdown, not through the signal.
        EXPECT_EQ(first.waitForExit(eventLimit), 0) << first.output();
        const std::vector<std::string> lines = log.lines();
        EXPECT_EQ(countLines(lines, eventRecord("Browser", "KelvraApp", "terminationSignal")), 1u) << log.text();
        EXPECT_EQ(countLines(lines, eventRecord("Browser", "KelvraApp", "cefShutdown")), before + 1) << log.text();
        // The next start is a first one again.
        Program next(home, {});
        // Only a start that becomes the running instance gets past this wait, which shows the
        // earlier round left nothing behind that would make it a second start.
        ASSERT_NO_FATAL_FAILURE(waitUntilRunning(log, next));
        endWithKillAll(home, next);
        // The files of this round are archived; the next round counts afresh.
        for (const std::string& file : log.files())
            fs::remove(file);
    }
}

// A data folder that cannot be made once ended the program with status 0 and no word.
TEST_F(ProgramTest, AnUnusableDataFolderIsNamedOnStandardErrorAndTheStartFails)
{
    // A plain file is placed where the data folder must go, so the folder cannot be created.
    fs::create_directories(home.dataHome());
    {
        std::ofstream blocker(home.dataHome() + "/Orvane Music");
        blocker << "a file where the folder belongs";
    }
    Program start(home, {});
    // nullopt means the program did not end within exitLimit.
    const std::optional<int> status = start.waitForExit(exitLimit);
    // ASSERT comes first because *status below needs a value.
    ASSERT_TRUE(status) << start.output();
    EXPECT_NE(*status, 0) << start.output();
    // The message on the program's output names the full path of the folder it could not use.
    EXPECT_NE(start.output().find("cannot use the folder " + home.dataHome() + "/Orvane Music"), std::string::npos)
        << start.output();
}

// ---- processes that end at once

TEST_F(ProgramTest, UnpinEndsTheProcessAtOnceWhateverElseItWasAskedFor)
{
    // Even "x--unpin", with the word inside another argument, ends at once, as does the word next
    // to process-type switches or after a play argument.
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
        // No data folder is made, so each process ended before the program's runtime set it up.
        EXPECT_FALSE(fs::exists(home.dataHome() + "/Orvane Music"));
    }

    // None of them stayed as the running instance: this start is a first one.
    Program first(home, {});
    const ProgramLog log(home);
    ASSERT_NO_FATAL_FAILURE(waitUntilRunning(log, first));
    // Nor does a second start that is to unpin hand anything over.
    {
        // The same home now has a running first instance, yet this start must hand nothing over.
        Program unpin(home, {"--unpin", "play:abc"});
        EXPECT_EQ(unpin.waitForExit(exitLimit), 0) << unpin.output();
    }
    // The absence of a record can only be checked after a wait; half the quiet period is used
    // here.
    std::this_thread::sleep_for(quietPeriod / 2);
    EXPECT_EQ(countLines(log.lines(), messageStartingWith("Browser", "KelvraApp", receivedPrefix)), 0u) << log.text();

    endWithKillAll(home, first);
}

TEST_F(ProgramTest, TheFrameworksOwnProcessKindsEndAtOnceWithoutTheProgramsRuntime)
{
    // Each process kind must end with status 0 within exitLimit and create no data folder.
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
    // Whether the switch appears, exactly as given, among the render process's arguments.
    bool reachesRenderProcess;
    // Whether the render process stops before it logs anything.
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
    // The exact text is counted, so a changed spelling in the copy counts as missing.
    EXPECT_EQ(std::count(arguments.begin(), arguments.end(), c.argument), c.reachesRenderProcess ? 1 : 0);

    if (c.renderProcessWaits) {
        // A full quiet period passes with the render process alive and silent in the log before it
        // counts as waiting.
        std::this_thread::sleep_for(quietPeriod);
        EXPECT_TRUE(renderProcessAlive(render->pid));
        EXPECT_EQ(countLines(log.lines(), fromRenderProcess), 0u) << log.text();
        // It would wait for ever; the browser process collects it when it ends.
        ::kill(render->pid, SIGKILL);
    } else {
        // A process that does not wait must log on its own.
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
    // A short wait; nothing from the render process may appear before a tracer attaches.
    std::this_thread::sleep_for(quietPeriod / 4);
    ASSERT_EQ(countLines(log.lines(), fromRenderProcess), 0u) << log.text();

    Tracer debugger(render->pid);
    // Tracing a process that is not a direct child may be refused on this system, so the test is
    // skipped, not failed.
    if (!debugger.attached())
        GTEST_SKIP() << "cannot trace a process here: " << debugger.error();
    // Once a tracer is attached, the waiting render process goes on and logs.
    EXPECT_TRUE(log.waitForLine(renderProcessRecord)) << log.text();
    // Detaching before the end leaves the render process untraced when its browser process ends
    // it.
    debugger.detach();

    endWithKillAll(home, first);
    EXPECT_TRUE(endedWithItsBrowser(render->pid));
}

TEST_F(ProgramTest, ABrowserProcessToldToWaitStartsOnceADebuggerAttaches)
{
    Program first(home, {"--waitDebugger=browser"});
    const ProgramLog log(home);
    // The browser process waits for a whole quiet period: it does not end, writes no log file and
    // starts no render process.
    std::this_thread::sleep_for(quietPeriod);
    ASSERT_FALSE(first.hasEnded()) << first.output();
    EXPECT_TRUE(log.files().empty()) << log.text();
    EXPECT_FALSE(renderChildOf(first.pid()));

    // The browser process is this process's own child.
    Tracer debugger(first.pid());
    if (!debugger.attached())
        GTEST_SKIP() << "cannot trace a process here: " << debugger.error();
    EXPECT_TRUE(log.waitForLine(createBrowserRecord)) << log.text();
    debugger.detach();
    // The switch reaches the render process, which is not the kind it names.
    const std::optional<ProcessEntry> render = waitForRenderChild(first.pid());
    ASSERT_TRUE(render) << first.output();
    // The switch names the browser, yet it is copied to the render process exactly once, and there
    // it does not make it wait.
    EXPECT_EQ(std::count(render->arguments.begin(), render->arguments.end(), "--waitDebugger=browser"), 1);
    EXPECT_TRUE(log.waitForLine(renderProcessRecord)) << log.text();

    endWithKillAll(home, first);
}

// ---- the older product

TEST_F(ProgramTest, ARunningOlderProductIsToldToQuit)
{
    // QCoreApplication keeps argc by reference and argv as given, so both live as long as the
    // application object, and argv's text must be writable.
    int argc = 1;
    char name[] = "older-product";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    // The peer takes the older product's identity in this process before the program starts.
    QtLocalPeer olderProduct(nullptr, QStringLiteral("Orvane Cloud Player"));
    ASSERT_FALSE(olderProduct.isClient()); // this process holds the older product's identity now
    QStringList received;
    // Each received message is appended, so a second message would show up in the comparison
    // below.
    QObject::connect(&olderProduct, &QtLocalPeer::messageReceived,
        [&received](const QString& message) { received.append(message); });

    Program first(home, {});
    const ProgramLog log(home);
    EXPECT_TRUE(waitUntil(
        [&] {
            // No event loop runs here, so events are processed on each try; otherwise the message
            // would never arrive.
            QCoreApplication::processEvents();
            return !received.isEmpty();
        },
        eventLimit))
        << first.output();
    // The plain text "--killAll" in Base64, not a serialised list.
    EXPECT_EQ(received, QStringList{QString::fromStdString(base64("--killAll"))});
    // The program also logs that it sent the message.
    EXPECT_TRUE(log.waitForLine(olderProductTold)) << log.text();
    // Telling the older product to quit does not stop this start from going on as the first
    // instance.
    ASSERT_NO_FATAL_FAILURE(waitUntilRunning(log, first));

    endWithKillAll(home, first);
}

// ---- the GPU setting

TEST_F(ProgramTest, AnOldGpuSettingIsTakenOverOnceAtTheFirstStart)
{
    const std::string settingsFolder = home.configHome() + "/Orvane Services LLC";
    fs::create_directories(settingsFolder);
    const std::string settingsFile = settingsFolder + "/Orvane Music.conf";
    // An old settings entry turns the GPU off, and it is the only entry in the file.
    std::ofstream(settingsFile) << "[General]\ngpuEnabled=false\n";
    // This record means that a stored value was looked for and not found.
    const LinePredicate nothingStored = containing("Key not found for loading: *.setting.GpuProcess.obj");
    const ProgramLog log(home);

    {
        Program first(home, {});
        ASSERT_NO_FATAL_FAILURE(waitUntilRunning(log, first));
        // At the first start nothing has been stored yet, so the record appears exactly once.
        EXPECT_EQ(countLines(log.lines(), nothingStored), 1u) << log.text();
        endWithKillAll(home, first);
    }
    // The old entry stays where it was.
    EXPECT_NE(readWholeFile(settingsFile).find("gpuEnabled=false"), std::string::npos) << readWholeFile(settingsFile);

    // The old logs are removed, so the count below sees only the second run.
    log.removeFiles();
    {
        Program again(home, {});
        ASSERT_NO_FATAL_FAILURE(waitUntilRunning(log, again));
        // Without the record, the second start found a value stored by the first run.
        EXPECT_EQ(countLines(log.lines(), nothingStored), 0u) << log.text();
        endWithKillAll(home, again);
    }
}

} // namespace
