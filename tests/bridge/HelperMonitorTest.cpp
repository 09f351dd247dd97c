// The helper program's monitor and its stop at close, against a stand-in helper (support/FakeHelper.cpp)
// that lies beside this test program, where the monitor looks for the helper. The stand-in keeps the
// helper's single-instance id in this test's own runtime folder and notes each of its steps in a file,
// so a test sees every instance that was started, with its arguments, and how it ended.

#include "bridge/HelperMonitor.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "native/Util/Event/Dispatcher.h"
#include "native/Util/KelvraSettings.h"
#include "native/Util/WindowsRegistry.h"
#include "platform/cef/CefMessageLoop.h"
#include "platform/qtsingle/QtLocalPeer.h"
#include "support/LogCapture.h"
#include "support/MessageLoopPump.h"
#include "support/TempHome.h"

namespace {

using namespace std::chrono_literals;

const char* const helperMonitorCategory = "HelperMonitor";
const QString helperId = QStringLiteral("Orvane Music Helper");
const QString switchValue = QStringLiteral("BackgroundHelperEnabled");

struct HelperStep {
    pid_t pid = 0;
    std::string step;
};

std::set<pid_t> childProcesses()
{
    std::set<pid_t> children;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile file(tasks.filePath(task + "/children"));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& pid : file.readAll().simplified().split(' ')) {
            if (!pid.isEmpty())
                children.insert(static_cast<pid_t>(pid.toInt()));
        }
    }
    return children;
}

bool isStandInHelper(pid_t pid)
{
    return QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).canonicalFilePath().endsWith("/orvane-music-helper");
}

class HelperMonitorTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        // A detached helper's launcher ends at once; its helper then becomes this process's child, so
        // that the test can end and reap every helper it caused, whatever happened.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        stepsPath = QString::fromStdString(tempHome.root()) + "/helper-steps";
        ::setenv("ORVANE_FAKE_HELPER_MARKER", stepsPath.toLocal8Bit().constData(), 1);
        ::setenv("ORVANE_FAKE_HELPER_LIFETIME_MS", "60000", 1);
        logs = TestSupport::captureLogs();
        CefStandIn::startThreads(CefStandIn::ProcessKind::Browser);
    }

    void TearDown() override
    {
        CefStandIn::stopThreads();
        endEveryHelper();
        ::unsetenv("ORVANE_FAKE_HELPER_MARKER");
        ::unsetenv("ORVANE_FAKE_HELPER_LIFETIME_MS");
    }

    void endEveryHelper()
    {
        std::set<pid_t> doomed = childProcesses();
        for (const HelperStep& step : steps()) {
            if (::kill(step.pid, 0) == 0 && isStandInHelper(step.pid))
                doomed.insert(step.pid);
        }
        for (const pid_t pid : doomed)
            ::kill(pid, SIGKILL);
        for (const pid_t pid : doomed)
            ::waitpid(pid, nullptr, 0);
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    std::vector<HelperStep> steps() const
    {
        std::vector<HelperStep> found;
        QFile file(stepsPath);
        if (!file.open(QIODevice::ReadOnly))
            return found;
        for (const QByteArray& line : file.readAll().split('\n')) {
            const int space = line.indexOf(' ');
            if (space <= 0)
                continue;
            found.push_back({static_cast<pid_t>(line.left(space).toInt()), line.mid(space + 1).toStdString()});
        }
        return found;
    }

    // The steps of every instance, in the order they were noted, without the process numbers.
    std::vector<std::string> stepNames() const
    {
        std::vector<std::string> names;
        for (const HelperStep& step : steps())
            names.push_back(step.step);
        return names;
    }

    std::vector<std::string> stepsOf(pid_t pid) const
    {
        std::vector<std::string> names;
        for (const HelperStep& step : steps()) {
            if (step.pid == pid)
                names.push_back(step.step);
        }
        return names;
    }

    // The instance that took the id.
    pid_t holder() const
    {
        for (const HelperStep& step : steps()) {
            if (step.step == "holding")
                return step.pid;
        }
        return 0;
    }

    std::vector<pid_t> instancesStartedWith(const std::string& started) const
    {
        std::vector<pid_t> pids;
        for (const HelperStep& step : steps()) {
            if (step.step == started)
                pids.push_back(step.pid);
        }
        return pids;
    }

    static QString standInPath() { return QCoreApplication::applicationDirPath() + "/orvane-music-helper"; }

    // Starts the stand-in as the user's session would, and waits until it holds the id.
    pid_t startHelperByHand()
    {
        qint64 pid = 0;
        EXPECT_TRUE(QProcess::startDetached(standInPath(), QStringList(), QString(), &pid));
        EXPECT_TRUE(TestSupport::pumpUntil([&] { return holder() == static_cast<pid_t>(pid); }, 10s))
            << "the stand-in did not take the helper's id";
        return static_cast<pid_t>(pid);
    }

    // Hands "--kill" to the running helper as a later instance would, and waits until it has gone.
    void stopHelperByHand()
    {
        QtLocalPeer peer(nullptr, helperId);
        ASSERT_TRUE(peer.sendMessage(QStringLiteral("--kill"), 5000));
        ASSERT_TRUE(TestSupport::pumpUntil([] { return !Kelvra::HelperMonitor::isHelperRunning(); }, 10s));
    }

    std::vector<std::string> monitorEvents() const { return logs->events(helperMonitorCategory); }

    QString stepsPath;
    std::shared_ptr<TestSupport::LogRecords> logs;
};

TEST_F(HelperMonitorTest, HelperLiesBesideTheProgram)
{
    EXPECT_EQ(Kelvra::HelperMonitor::helperPath(), standInPath());
    EXPECT_TRUE(QFileInfo(Kelvra::HelperMonitor::helperPath()).isExecutable());
}

TEST_F(HelperMonitorTest, RunningAnswerFollowsTheHelperWithoutHoldingItsId)
{
    EXPECT_FALSE(Kelvra::HelperMonitor::isHelperRunning());

    // Asking did not keep the id: the helper started afterwards takes it.
    const pid_t helper = startHelperByHand();
    EXPECT_EQ(stepsOf(helper), (std::vector<std::string>{"started", "holding"}));
    EXPECT_TRUE(Kelvra::HelperMonitor::isHelperRunning());
    EXPECT_TRUE(Kelvra::HelperMonitor::isHelperRunning());
    // Asking sends the helper nothing.
    EXPECT_EQ(stepsOf(helper), (std::vector<std::string>{"started", "holding"}));

    stopHelperByHand();
    EXPECT_FALSE(Kelvra::HelperMonitor::isHelperRunning());
}

TEST_F(HelperMonitorTest, FirstCheckStartsAMissingHelperAtOnce)
{
    Kelvra::HelperMonitor::start();
    // Posted to the UI thread, not run inside start.
    EXPECT_TRUE(monitorEvents().empty());
    EXPECT_TRUE(steps().empty());

    ASSERT_TRUE(TestSupport::pumpUntil([&] { return monitorEvents().size() >= 2; }, 10s));
    EXPECT_EQ(monitorEvents(), (std::vector<std::string>{"helperNotRunning", "helperStartSuccess"}));
    const std::vector<TestSupport::LogEntry> records = logs->inCategory(helperMonitorCategory);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, 'W');
    EXPECT_EQ(records[1].level, 'I');

    // Watched through the stand-in's notes: asking for the id takes it while nobody holds it, so asking
    // in a loop could keep a starting helper from taking it.
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return holder() != 0; }, 10s)) << testing::PrintToString(stepNames());
    EXPECT_TRUE(Kelvra::HelperMonitor::isHelperRunning());
    // Started once, with no arguments.
    EXPECT_EQ(stepNames(), (std::vector<std::string>{"started", "holding"}));
    TestSupport::pumpFor(1s);
    EXPECT_EQ(monitorEvents().size(), 2u);
    EXPECT_EQ(instancesStartedWith("started").size(), 1u);
}

TEST_F(HelperMonitorTest, RunningHelperIsLeftAlone)
{
    const pid_t helper = startHelperByHand();
    Kelvra::HelperMonitor::start();
    // Tasks of the UI thread run in posting order: once this one has run, so has the monitor's check.
    bool checked = false;
    Kelvra::Event::Dispatcher::post(Kelvra::Event::UI_THREAD, [&checked] { checked = true; });
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return checked; }, 10s));
    // Time for any instance it might have started to note itself.
    TestSupport::pumpFor(1s);

    EXPECT_TRUE(monitorEvents().empty());
    EXPECT_EQ(stepNames(), (std::vector<std::string>{"started", "holding"}));
    EXPECT_EQ(holder(), helper);
    EXPECT_TRUE(Kelvra::HelperMonitor::isHelperRunning());
}

// The next check is a task on the UI thread that holds the same monitor, not due within seconds.
TEST_F(HelperMonitorTest, CheckPostsTheSameMonitorAgainForLater)
{
    startHelperByHand();
    CefRefPtr<Kelvra::HelperMonitor> monitor = new Kelvra::HelperMonitor();
    monitor->Execute();
    EXPECT_TRUE(monitorEvents().empty());
    EXPECT_FALSE(monitor->HasOneRef()) << "no task holds the monitor for its next check";

    // With the helper gone, an early next check would report it and start it again.
    stopHelperByHand();
    TestSupport::pumpFor(2s);
    EXPECT_TRUE(monitorEvents().empty());
    EXPECT_EQ(instancesStartedWith("started").size(), 1u);
    EXPECT_FALSE(monitor->HasOneRef());

    // Shutting the threads down drops the pending check unrun, and with it the last other reference.
    CefStandIn::stopThreads();
    EXPECT_TRUE(monitor->HasOneRef());
    EXPECT_TRUE(monitorEvents().empty());
}

// Runs a copy of this test program from a folder without the helper, where every start fails; the
// copy runs the disabled test below.
TEST_F(HelperMonitorTest, MissingHelperIsReportedAsStartFailedAtEveryCheck)
{
    const QString folder = QString::fromStdString(tempHome.root()) + "/program";
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString copy = folder + "/" + QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    if (::link(QFile::encodeName(QCoreApplication::applicationFilePath()).constData(),
            QFile::encodeName(copy).constData())
        != 0) {
        ASSERT_TRUE(QFile::copy(QCoreApplication::applicationFilePath(), copy));
    }
    ASSERT_FALSE(QFile::exists(folder + "/orvane-music-helper"));

    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(copy,
        {QStringLiteral("--gtest_also_run_disabled_tests"),
            QStringLiteral("--gtest_filter=HelperMonitorWithoutHelperTest.DISABLED_EveryCheckReportsAFailedStart")});
    ASSERT_TRUE(child.waitForFinished(60000));
    const QString output = QString::fromLocal8Bit(child.readAll());
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
    EXPECT_TRUE(steps().empty());
}

class HelperMonitorWithoutHelperTest : public HelperMonitorTest {
};

// Run only by the test above, from a folder without the helper.
TEST_F(HelperMonitorWithoutHelperTest, DISABLED_EveryCheckReportsAFailedStart)
{
    ASSERT_FALSE(QFile::exists(Kelvra::HelperMonitor::helperPath()));
    // Two monitors, each with its own first check.
    Kelvra::HelperMonitor::start();
    Kelvra::HelperMonitor::start();
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return monitorEvents().size() >= 4; }, 10s));
    TestSupport::pumpFor(500ms);
    EXPECT_EQ(monitorEvents(),
        (std::vector<std::string>{"helperNotRunning", "helperStartFailed", "helperNotRunning", "helperStartFailed"}));
    std::string levels;
    for (const TestSupport::LogEntry& record : logs->inCategory(helperMonitorCategory))
        levels += record.level;
    EXPECT_EQ(levels, "WEWE");
    EXPECT_FALSE(Kelvra::HelperMonitor::isHelperRunning());
}

TEST_F(HelperMonitorTest, SwitchedOffAtCloseTellsTheRunningHelperToQuit)
{
    const pid_t helper = startHelperByHand();
    Kelvra::setBackgroundHelperEnabled(false);

    Kelvra::stopHelperIfDisabled();
    ASSERT_TRUE(TestSupport::pumpUntil([] { return !Kelvra::HelperMonitor::isHelperRunning(); }, 10s));

    const std::vector<pid_t> killers = instancesStartedWith("started --kill");
    ASSERT_EQ(killers.size(), 1u);
    EXPECT_EQ(stepsOf(killers[0]), (std::vector<std::string>{"started --kill", "handed"}));
    EXPECT_EQ(stepsOf(helper), (std::vector<std::string>{"started", "holding", "killed"}));
    EXPECT_EQ(instancesStartedWith("started").size(), 1u);
    int status = -1;
    ASSERT_EQ(::waitpid(helper, &status, 0), helper);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(monitorEvents().empty());
}

// Any stored text that is not a positive decimal number means off.
TEST_F(HelperMonitorTest, SwitchedOffAtCloseWithNoHelperRunningLeavesNoneRunning)
{
    const QByteArray offValues[] = {"0", "off", "-1", "00", ""};
    for (const QByteArray& value : offValues) {
        SCOPED_TRACE("stored \"" + value.toStdString() + "\"");
        ASSERT_TRUE(Kelvra::WindowsRegistry::writeRegistryValue(Kelvra::WindowsRegistry::programKey, switchValue, value));
        const std::size_t before = instancesStartedWith("started --kill").size();

        Kelvra::stopHelperIfDisabled();
        ASSERT_TRUE(TestSupport::pumpUntil([&] { return instancesStartedWith("started --kill").size() > before; }, 10s));
        const pid_t killer = instancesStartedWith("started --kill").back();
        ASSERT_TRUE(TestSupport::pumpUntil([&] { return stepsOf(killer).size() >= 2; }, 10s));
        EXPECT_EQ(stepsOf(killer), (std::vector<std::string>{"started --kill", "refused"}));
        EXPECT_FALSE(Kelvra::HelperMonitor::isHelperRunning());
        EXPECT_EQ(Kelvra::WindowsRegistry::readRegistryValue(Kelvra::WindowsRegistry::programKey, switchValue), value);
    }
    EXPECT_EQ(instancesStartedWith("started").size(), 0u);
    EXPECT_TRUE(monitorEvents().empty());
}

TEST_F(HelperMonitorTest, SwitchedOnAtCloseStartsNothing)
{
    const pid_t helper = startHelperByHand();
    const QByteArray onValues[] = {"1", "7"};
    for (const QByteArray& value : onValues) {
        SCOPED_TRACE("stored \"" + value.toStdString() + "\"");
        ASSERT_TRUE(Kelvra::WindowsRegistry::writeRegistryValue(Kelvra::WindowsRegistry::programKey, switchValue, value));
        Kelvra::stopHelperIfDisabled();
        TestSupport::pumpFor(1s);
        EXPECT_EQ(stepNames(), (std::vector<std::string>{"started", "holding"}));
        EXPECT_EQ(Kelvra::WindowsRegistry::readRegistryValue(Kelvra::WindowsRegistry::programKey, switchValue), value);
    }
    EXPECT_EQ(holder(), helper);
    EXPECT_TRUE(Kelvra::HelperMonitor::isHelperRunning());
}

TEST_F(HelperMonitorTest, SwitchMissingAtCloseIsWrittenOnAndStartsNothing)
{
    const pid_t helper = startHelperByHand();
    ASSERT_FALSE(Kelvra::WindowsRegistry::hasRegistryValue(Kelvra::WindowsRegistry::programKey, switchValue));

    Kelvra::stopHelperIfDisabled();
    TestSupport::pumpFor(1s);

    EXPECT_TRUE(Kelvra::WindowsRegistry::hasRegistryValue(Kelvra::WindowsRegistry::programKey, switchValue));
    EXPECT_EQ(Kelvra::WindowsRegistry::readRegistryValue(Kelvra::WindowsRegistry::programKey, switchValue),
        QByteArray("1"));
    EXPECT_EQ(stepNames(), (std::vector<std::string>{"started", "holding"}));
    EXPECT_EQ(holder(), helper);
    EXPECT_TRUE(Kelvra::HelperMonitor::isHelperRunning());
    EXPECT_TRUE(monitorEvents().empty());
}

} // namespace
