// The entry point's helpers: the command-line text, the taskbar unpin switch and the wait for a
// debugger.

#include "app/EntryPoint.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/ProcessType.h"
#include "native/Util/Logging.h"
#include "platform/win/WinShell.h"
#include "support/LogCapture.h"

namespace {

using namespace std::chrono_literals;

// Tests three entry-point helpers by giving them command lines. commandLineText gets argv vectors
// built by textOf. unpinIfRequested is checked for the shell request and the single debug line it
// logs. waitForDebuggerIfRequested runs either on a detached thread, to show it returns, or in a
// forked child that the test attaches to with ptrace. Each wait test sets the process kind with
// parseProcessType first, because whether the helper waits depends on that kind as well as on the
// switch value.
QString textOf(std::vector<std::string> arguments)
{
    // Each pointer points into a string of the local copy `arguments`, which outlives the call,
    // and data() gives the writable char* that a real argv has.
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    // A real argv ends with a null entry; the count passed to commandLineText leaves it out.
    argv.push_back(nullptr);
    return Kelvra::commandLineText(static_cast<int>(arguments.size()), argv.data());
}

// ---- Command-line text

TEST(CommandLineTextTest, JoinsTheArgumentsAfterTheProgramQuotingThoseWithBlanks)
{
    // Each case is an argv and the text expected from it, with the program name always dropped
    // first.
    struct Case {
        std::vector<std::string> argv;
        std::string text;
    };
    // The program path is dropped even when it holds a blank. A blank inside an argument puts
    // double quotes round that whole argument, switch name included. A lone empty argument gives
    // empty text, not a pair of quotes.
    const Case cases[] = {
        {{"/opt/orvane/orvane-music"}, ""},
        {{"/opt/Orvane Music/orvane-music", "--type=renderer"}, "--type=renderer"},
        {{"prog", "--a", "two words", "x"}, "--a \"two words\" x"},
        {{"prog", "--path=/home/me/My Music", "--unpin"}, "\"--path=/home/me/My Music\" --unpin"},
        {{"prog", ""}, ""},
    };
    // The expected text is streamed with a failure so the failing case can be told apart.
    for (const Case& c : cases)
        EXPECT_EQ(textOf(c.argv).toStdString(), c.text) << c.text;
}

// ---- Unpin

TEST(UnpinTest, AnywhereInTheTextUnpinsWithTheShell)
{
    // The switch counts as a plain substring wherever it appears: inside a URL query, followed by
    // more letters, or with other characters on both sides, as in "x--unpinx".
    const char* const texts[] = {"--unpin", "--type=renderer --unpin", "--url=https://x.example/?a=--unpin-later",
                                 "x--unpinx"};
    // The recorded shell calls are not cleared between texts, so after the n-th text n calls are
    // expected and only the last one is inspected.
    std::size_t expectedCalls = 0;
    for (const char* text : texts) {
        // A fresh capture for each text keeps the expected count at one line, and the level is
        // lowered afterwards because the message is logged at debug level.
        auto logs = TestSupport::captureLogs();
        Kelvra::Logging::instance().setMinLogLevel("debug");

        // True reports that the switch was found and the unpin was attempted.
        EXPECT_TRUE(Kelvra::unpinIfRequested(text)) << text;

        const std::vector<WinStandIn::ShellCall> calls = WinStandIn::shellCalls();
        ASSERT_EQ(calls.size(), ++expectedCalls) << text;
        const WinStandIn::ShellCall& call = calls.back();
        // The expected request is the taskbarunpin verb on a shortcut relative to the current
        // directory, with no parameters, no directory and a hidden window.
        EXPECT_EQ(call.verb, u"taskbarunpin");
        EXPECT_EQ(call.file, u".\\Orvane Music.lnk");
        EXPECT_EQ(call.parameters, u"");
        EXPECT_EQ(call.directory, u"");
        EXPECT_EQ(call.show, SW_HIDE);

        const std::vector<TestSupport::LogEntry> entries = logs->entries();
        ASSERT_EQ(entries.size(), 1u) << text;
        // The entry carries no event name; only the formatted line identifies it.
        EXPECT_EQ(entries[0].event, "") << entries[0].line;
        EXPECT_NE(entries[0].line.find("DEBUG in main_win"), std::string::npos) << entries[0].line;
        EXPECT_NE(entries[0].line.find(", function Unpin : --unpin found, attempting to unpin then shutting down"),
                  std::string::npos)
            << entries[0].line;
    }
}

// Matching is exact and case-sensitive, so other capitalizations, a single dash or a split word
// leave the shell and the log untouched.
TEST(UnpinTest, WithoutTheSwitchNothingHappens)
{
    auto logs = TestSupport::captureLogs();
    Kelvra::Logging::instance().setMinLogLevel("debug");
    for (const char* text : {"", "--Unpin", "--UNPIN", "-unpin", "--un pin", "--type=renderer"})
        EXPECT_FALSE(Kelvra::unpinIfRequested(text)) << text;
    EXPECT_TRUE(WinStandIn::shellCalls().empty());
    EXPECT_EQ(logs->size(), 0u);
}

// ---- Waiting for a debugger

// Runs the wait on a thread of its own; true when it returned within the time.
bool returnsPromptly(const QString& commandLine)
{
    // Held in a shared_ptr so the detached thread still owns the flag if this function has already
    // given up and returned.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The command line is captured by value for the same reason: the thread may outlive the
    // caller.
    std::thread([commandLine, done] {
        Kelvra::waitForDebuggerIfRequested(commandLine);
        *done = true;
    }).detach(); // left behind only when the test fails
    // The thread gets a five-second budget, checked every five milliseconds.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!*done && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    return *done;
}

// With an empty type the process is a browser process.
TEST(WaitForDebuggerTest, ReturnsAtOnceUnlessTheValueNamesThisKind)
{
    // Only the exact lowercase value "browser" would make it wait, so other kinds, other
    // capitalizations, an empty value, the switch name in lower case and a longer word all return
    // at once.
    Kelvra::parseProcessType("");
    for (const char* text : {"", "--waitDebugger=renderer", "--waitDebugger=gpu", "--waitDebugger=Browser",
                             "--waitDebugger=BROWSER", "--waitDebugger=", "--waitdebugger=browser",
                             "--waitDebugger=browsers"})
        EXPECT_TRUE(returnsPromptly(text)) << "browser process, " << text;

    // In a render process, naming another kind or naming this kind with a capital still returns at
    // once.
    Kelvra::parseProcessType("--type=renderer");
    for (const char* text : {"--type=renderer --waitDebugger=browser", "--type=renderer --waitDebugger=Renderer"})
        EXPECT_TRUE(returnsPromptly(text)) << "render process, " << text;
}

// A child of the test waits; the test then attaches to it as its debugger and sees it go on.
TEST(WaitForDebuggerTest, WaitsUntilADebuggerAttachesWhenTheValueNamesThisKind)
{
    struct Case {
        const char* kind;
        const char* commandLine;
    };
    // The gpu-process kind is expected to wait for the value "utility".
    const Case cases[] = {
        {"", "--waitDebugger=browser"},
        {"--type=renderer", "--type=renderer --waitDebugger=renderer"},
        {"--type=gpu-process", "--type=gpu-process --waitDebugger=utility"},
    };
    for (const Case& c : cases) {
        // The wait runs in a child so the test can act as its debugger without blocking itself.
        // Exit code 7 marks a normal return from the wait.
        const pid_t child = fork();
        ASSERT_GE(child, 0) << std::strerror(errno);
        if (child == 0) {
            Kelvra::parseProcessType(c.kind);
            Kelvra::waitForDebuggerIfRequested(c.commandLine);
            // _exit leaves the child without running the test framework's exit handlers a second
            // time.
            _exit(7);
        }

        // 300 ms gives the child time to reach the wait; waitpid with WNOHANG returning 0 means it
        // is still running.
        std::this_thread::sleep_for(300ms);
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << c.commandLine << ": returned without a debugger";

        // PTRACE_SEIZE attaches without stopping the child, so it keeps running and can notice the
        // debugger.
        const bool attached = ptrace(PTRACE_SEIZE, child, nullptr, nullptr) == 0;
        EXPECT_TRUE(attached) << "cannot attach: " << std::strerror(errno);

        pid_t ended = 0;
        const auto end = std::chrono::steady_clock::now() + 10s;
        // Poll for up to ten seconds for the child to end once attached.
        while (attached && ended == 0 && std::chrono::steady_clock::now() < end) {
            ended = waitpid(child, &status, WNOHANG);
            if (ended == 0)
                std::this_thread::sleep_for(5ms);
        }
        // This also covers a failed attach, a timeout or a waitpid error. The child is killed and
        // reaped so no process is left behind.
        if (ended != child) {
            ADD_FAILURE() << c.commandLine << ": still waiting after a debugger attached";
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            continue;
        }
        // Only a normal exit with code 7 shows the wait itself returned.
        EXPECT_TRUE(WIFEXITED(status)) << c.commandLine;
        EXPECT_EQ(WEXITSTATUS(status), 7) << c.commandLine;
    }
}

} // namespace
