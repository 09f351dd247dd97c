// The render sink against a real browser process: this test binary starts a copy of itself as the render
// process, which connects over the program's pipe and logs through a RenderLogger while the test process
// owns the log file through a BrowserLogger.
#include "native/Util/LogSinks/AppLogger.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QString>

#include <boost/filesystem.hpp>

#include "app/Ipc/ProcessMessageRouter.h"
#include "app/ProcessType.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Logging.h"
#include "native/Util/StorageLocations.h"
#include "platform/cef/CefMessageLoop.h"
#include "support/TempHome.h"

// environ is read by startRenderProcess, which copies the whole environment of the test process
// into the child's and then adds the two variables below, because posix_spawn with an explicit
// envp passes nothing else on.
extern char** environ;

namespace {

namespace fs = boost::filesystem;
using Kelvra::Logging;
using namespace std::chrono_literals;

// Upper bound for every poll in both processes: renderLoggerWaitUntil uses it by default, and so
// does each RenderSide::waitFor, so a render process whose browser side never signals gives up
// after 30 seconds instead of hanging.
const auto renderLoggerDeadline = 30s;
// The scenario variable picks which run function the render process executes; the sync variable
// names the folder that holds the marker files and the expected-N files. The child test skips
// unless both are set.
const char* const scenarioVariable = "ORVANE_RENDER_LOGGER_SCENARIO";
const char* const syncVariable = "ORVANE_RENDER_LOGGER_SYNC";

// Reads a file whole as raw bytes. A file that does not exist yields an empty string, which the
// polls below rely on while the active log file has not been created yet.
std::string renderLoggerReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Truncates before writing, and an empty string leaves an empty file, which is all signal() needs
// to make a marker exist.
void renderLoggerWriteBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

bool renderLoggerContains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Counts occurrences that do not overlap, because each search resumes just past the previous hit:
// "aa" in "aaa" counts 1.
std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// Polls the condition every 5 ms and returns true as soon as it holds. Once the limit has passed
// it checks one last time, so a condition that turns true right at the deadline still counts.
bool renderLoggerWaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = renderLoggerDeadline)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return condition();
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// ---- The render process

// The two processes take turns through marker files in a folder both know.
class RenderSide {
public:
    // The child test checks that the sync variable is set before this runs. The process is marked
    // as a renderer and its threads, event dispatcher and message router are brought up before any
    // sink is installed; the name "renderer" shows as "Renderer" in plain lines, as the browser
    // test checks.
    RenderSide() : m_sync(std::getenv(syncVariable))
    {
        Kelvra::parseProcessType("--type=renderer");
        CefStandIn::startThreads(CefStandIn::ProcessKind::Renderer);
        Kelvra::Event::Dispatcher::instance();
        Kelvra::Ipc::ProcessMessageRouter::instance().init();
        Logging::instance().setProcessName("renderer");
    }

    // Each call installs a new RenderLogger. The dispatcher replaces the previous sink and hands
    // the new one everything buffered so far, which the secondSink scenario uses to send the
    // buffered line a second time.
    void installSink() { Logging::instance().setLogger(std::make_unique<Kelvra::RenderLogger>()); }

    // Logs the record and leaves its exact line for the browser side to look for.
    void log(Logging::LogRecord record)
    {
        // The expected line is written before the record is logged, so whenever the browser side
        // sees expected-N the line it names is already due. Files are numbered from 0 in logging
        // order, and expectedLines stops at the first number that is missing.
        renderLoggerWriteBytes(m_sync + "/expected-" + std::to_string(m_expected++), record.format() + "\n");
        Logging::instance().write(record);
    }

    // Waits for an empty marker file that the browser side creates with signal(); false on
    // timeout, which the scenarios turn into a failed assertion.
    bool waitFor(const std::string& marker) const
    {
        return renderLoggerWaitUntil([&] { return fs::exists(m_sync + "/" + marker); });
    }

private:
    std::string m_sync;
    int m_expected = 0;
};

Logging::LogRecord renderRecord(const QString& message, const QString& event = QString())
{
    Logging::LogRecord record(0);
    record.setLevel(Logging::WARNING).setEvent(event).setCategory("RenderTest").setLine(21);
    record.addField("function", QStringLiteral("RenderTest::run")).setMessage(message);
    return record;
}

// The first line is logged before any sink exists, so it sits in the buffer and reaches the
// browser only when the sink attaches; the others go through the sink. Every character lies in
// Latin-1, and the last message has an inner line feed that becomes an indented continuation.
void runLatin1Lines(RenderSide& side)
{
    side.log(renderRecord("buffered before the render sink"));
    side.installSink();
    side.log(renderRecord(QString::fromUtf16(u"plain caf\u00e9 \u00ff\u00a0 au lait")));
    side.log(renderRecord(QString::fromUtf16(u"structured na\u00efve \u00e9"), "accentedLine")
                 .addField("name", QString::fromUtf16(u"\u00e9t\u00e9")));
    side.log(renderRecord(QString::fromUtf16(u"first line\nsecond line \u00e9")));
}

// The render process waits for the browser to confirm it saw the first line before asking for a
// new file, then waits for the browser to confirm the roll before logging again, so each line's
// file is fixed.
void runRequestNewFile(RenderSide& side)
{
    side.installSink();
    side.log(renderRecord("before the roll"));
    ASSERT_TRUE(side.waitFor("seen-before"));
    Logging::instance().startNewLogFile();
    ASSERT_TRUE(side.waitFor("rolled"));
    side.log(renderRecord("after the roll"));
}

// Three expected lines: one buffered and one per sink. The second sink gets the same buffer the
// first one got.
void runSecondSink(RenderSide& side)
{
    side.log(renderRecord("buffered before any sink"));
    side.installSink();
    side.log(renderRecord("written by the first sink"));
    side.installSink();
    side.log(renderRecord("written by the second sink"));
}

// An unknown scenario fails the ASSERT_NE, which returns from this function at once. Otherwise the
// process stays alive until the browser writes "exit", which it does only after it has seen every
// line.
void runRenderProcess(const std::string& scenario)
{
    RenderSide side;
    const std::map<std::string, std::function<void(RenderSide&)>> scenarios = {
        {"latin1", runLatin1Lines},
        {"newFile", runRequestNewFile},
        {"secondSink", runSecondSink},
    };
    const auto found = scenarios.find(scenario);
    ASSERT_NE(found, scenarios.end()) << scenario;
    found->second(side);
    EXPECT_TRUE(side.waitFor("exit")) << "the browser side never saw every line";
}

// Runs only as the render process of the tests below.
TEST(RenderLoggerChild, Run)
{
    // Both variables are set only by startRenderProcess, so in an ordinary test run this test
    // skips.
    const char* scenario = std::getenv(scenarioVariable);
    if (!scenario || !std::getenv(syncVariable))
        GTEST_SKIP() << "runs only as the render process started by RenderLoggerTest";
    runRenderProcess(scenario);
    // The channel's threads are not wound down: the process ends here, with the test's verdict.
    std::fflush(stdout);
    std::fflush(stderr);
    // _Exit neither flushes stdio nor runs destructors, hence the flushes just before. The status,
    // 1 or 0, is what finishRenderProcess reads back.
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

// ---- The browser process

class RenderLoggerTest : public TestSupport::TempHomeTest {
protected:
    // The storage locations come first because the logs folder is taken from them. The
    // BrowserLogger owns the active file that the render lines must reach. The sync folder lives
    // under the temporary home, so each test starts with no markers.
    void SetUp() override
    {
        ASSERT_TRUE(Kelvra::Storage::InitStorageLocations());
        Kelvra::Event::Dispatcher::instance();
        Kelvra::Ipc::ProcessMessageRouter::instance().init();
        Logging::instance().setProcessName("browser");
        Logging::instance().setLogger(std::make_unique<Kelvra::BrowserLogger>());
        // The headers' own INFO reports stay out of the files.
        Logging::instance().setMinLogLevel("warning");
        logsFolder = Kelvra::Storage::getLogsDirectory().toStdString();
        sync = tempHome.root() + "/sync";
        fs::create_directories(sync);
    }

    // child is positive only while finishRenderProcess has not reaped the render process, so a
    // failed test still kills it and waits for it. Removing the sink leaves the next test without
    // one.
    void TearDown() override
    {
        if (child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        Logging::instance().setLogger(nullptr);
    }

    // Starts this same binary filtered to the child test. readlink does not add a terminating
    // null, so one byte is kept free and the null is set by hand.
    void startRenderProcess(const std::string& scenario)
    {
        char self[4096];
        const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
        ASSERT_GT(length, 0);
        self[length] = '\0';
        std::vector<std::string> arguments = {self, "--gtest_filter=RenderLoggerChild.Run"};
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry)
            environment.emplace_back(*entry);
        environment.push_back(std::string(scenarioVariable) + "=" + scenario);
        environment.push_back(std::string(syncVariable) + "=" + sync);

        // argv and envp point into the strings held by arguments and environment, which must stay
        // alive until posix_spawn has returned.
        std::vector<char*> argv, envp;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        for (std::string& variable : environment)
            envp.push_back(variable.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string output = sync + "/render-output.txt";
        // The child's standard output goes to a file in the sync folder, and standard error is
        // duplicated onto it, so renderOutput() can show the child's test output in failure
        // messages.
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int result = posix_spawn(&child, self, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(result, 0);
    }

    void signal(const std::string& marker) { renderLoggerWriteBytes(sync + "/" + marker, ""); }

    // Lets the render process end and returns its exit status (-1 when it did not end in time).
    int finishRenderProcess()
    {
        signal("exit");
        int status = 0;
        const bool ended = renderLoggerWaitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; });
        if (!ended)
            return -1;
        child = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string renderOutput() const { return renderLoggerReadBytes(sync + "/render-output.txt"); }

    // The exact lines the render process logged, in its order.
    std::vector<std::string> expectedLines() const
    {
        std::vector<std::string> lines;
        for (int i = 0; fs::exists(sync + "/expected-" + std::to_string(i)); ++i)
            lines.push_back(renderLoggerReadBytes(sync + "/expected-" + std::to_string(i)));
        return lines;
    }

    std::string activePath() const { return logsFolder + "/OrvaneMusic.log"; }
    std::string active() const { return renderLoggerReadBytes(activePath()); }

    // Takes every regular file in the logs folder except the active one, whatever name the roll
    // gave it; the map orders them by name.
    std::map<std::string, std::string> archives() const
    {
        std::map<std::string, std::string> found;
        for (const fs::directory_entry& entry : fs::directory_iterator(logsFolder)) {
            const std::string name = entry.path().filename().string();
            if (name != "OrvaneMusic.log" && fs::is_regular_file(entry.path()))
                found[name] = renderLoggerReadBytes(entry.path().string());
        }
        return found;
    }

    std::string logsFolder;
    std::string sync;
    pid_t child = -1;
};

TEST_F(RenderLoggerTest, RenderLinesArriveUnchangedWithLatin1Characters)
{
    startRenderProcess("latin1");
    // Polls until all four expected files exist and every line they name appears in the active
    // file; fewer than four means the render process is still logging.
    ASSERT_TRUE(renderLoggerWaitUntil([&] {
        const std::vector<std::string> lines = expectedLines();
        if (lines.size() < 4)
            return false;
        const std::string file = active();
        for (const std::string& line : lines) {
            if (!renderLoggerContains(file, line))
                return false;
        }
        return true;
    })) << "the render lines did not arrive unchanged:\n" << active() << "\nrender process:\n" << renderOutput();
    ASSERT_EQ(finishRenderProcess(), 0) << renderOutput();

    const std::vector<std::string> lines = expectedLines();
    ASSERT_EQ(lines.size(), 4u);
    const std::string file = active();
    for (const std::string& line : lines)
        EXPECT_TRUE(renderLoggerContains(file, "\n" + line)) << "a whole line, not part of one: " << line;

    // The regex pins the whole first line. It was buffered before the sink existed, so this shows
    // that the buffer reaches the browser unchanged.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(^\d{6}:\d{6}  Renderer WARNING in RenderTest line 21, )"
                                                      R"(function RenderTest::run : buffered before the render sink\n$)")))
        << lines[0];
    EXPECT_TRUE(renderLoggerContains(lines[1], "  Renderer WARNING in RenderTest line 21, function RenderTest::run : "
                                   "plain caf\xE9 \xFF\xA0 au lait\n"))
        << lines[1];
    EXPECT_TRUE(renderLoggerContains(lines[2], " KelvraRenderer : W RenderTest : accentedLine : function = RenderTest>run , "
                                   "name = \xE9t\xE9 : line 21, Comment In Log:     structured na\xEFve \xE9\n"))
        << lines[2];
    EXPECT_TRUE(renderLoggerContains(lines[3], " : first line\n     second line \xE9\n")) << lines[3];
    // Neither a UTF-8 replacement character nor a carriage return may appear anywhere in the file,
    // so no step of the path converted the text.
    EXPECT_EQ(file.find("\xEF\xBF\xBD"), std::string::npos) << "no replacement characters";
    EXPECT_EQ(file.find('\r'), std::string::npos);
}

TEST_F(RenderLoggerTest, RequestFromTheRenderProcessRollsTheBrowsersFile)
{
    startRenderProcess("newFile");
    // The handshake mirrors runRequestNewFile: "seen-before" lets the render process request the
    // roll, and "rolled" lets it log the second line.
    ASSERT_TRUE(renderLoggerWaitUntil([&] { return renderLoggerContains(active(), "before the roll\n"); }))
        << active() << "\nrender process:\n" << renderOutput();
    signal("seen-before");

    // The roll counts as done when exactly one archive holds the first line and a new active file
    // exists without it.
    ASSERT_TRUE(renderLoggerWaitUntil([&] {
        const auto found = archives();
        return found.size() == 1 && renderLoggerContains(found.begin()->second, "before the roll\n")
            && fs::exists(activePath()) && !renderLoggerContains(active(), "before the roll");
    })) << "the request did not roll the file\nrender process:\n" << renderOutput();
    signal("rolled");

    ASSERT_TRUE(renderLoggerWaitUntil([&] { return renderLoggerContains(active(), "after the roll\n"); }))
        << active() << "\nrender process:\n" << renderOutput();
    ASSERT_EQ(finishRenderProcess(), 0) << renderOutput();

    const std::string current = active();
    // 13 is the length of "[SystemInfo]\n", 12 characters and a line feed; the new file starts
    // with that header.
    EXPECT_EQ(current.substr(0, 13), "[SystemInfo]\n");
    EXPECT_TRUE(renderLoggerContains(current, "KelvraBrowser : I Logger : LogFileStarted : line 57, \n"));
    EXPECT_FALSE(renderLoggerContains(archives().begin()->second, "after the roll"));
}

TEST_F(RenderLoggerTest, SecondRenderSinkSendsTheEarlierBufferAgain)
{
    startRenderProcess("secondSink");
    // The buffered line must appear at least twice because each of the two sinks sends it when it
    // attaches.
    ASSERT_TRUE(renderLoggerWaitUntil([&] {
        const std::string file = active();
        return renderLoggerContains(file, "written by the second sink\n") && renderLoggerContains(file, "written by the first sink\n")
            && occurrences(file, "buffered before any sink\n") >= 2;
    })) << active() << "\nrender process:\n" << renderOutput();
    ASSERT_EQ(finishRenderProcess(), 0) << renderOutput();
    // Once the browser's sink is removed, the test expects exactly one file other than the active
    // one and reads all three lines from it.
    Logging::instance().setLogger(nullptr);

    const auto found = archives();
    ASSERT_EQ(found.size(), 1u);
    const std::string& file = found.begin()->second;
    const std::vector<std::string> lines = expectedLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(occurrences(file, lines[0]), 2u) << "the buffered line is sent by both sinks";
    EXPECT_EQ(occurrences(file, lines[1]), 1u);
    EXPECT_EQ(occurrences(file, lines[2]), 1u);
}

} // namespace
