#include "app/Render/QtLoopManager.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <ostream>
#include <thread>
#include <vector>

#include "app/ProcessType.h"
#include "platform/cef/CefMessageLoop.h"
#include "platform/cef/CefTask.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Kelvra::QtLoopManager;

// Counts the posted events it gets; when asked, posts itself the next one from inside the delivery,
// which Qt holds back for the next sendPostedEvents, so the count is the number of pump runs.
class Receiver : public QObject {
public:
    bool event(QEvent* event) override
    {
        if (event->type() != QEvent::User)
            return QObject::event(event);
        deliveries.push_back(Clock::now());
        if (repost)
            QCoreApplication::postEvent(this, new QEvent(QEvent::User));
        return true;
    }

    void post() { QCoreApplication::postEvent(this, new QEvent(QEvent::User)); }

    bool repost = false;
    std::vector<Clock::time_point> deliveries;
};

struct LoopKind {
    const char* name;
    CefStandIn::ProcessKind process;
    const char* commandLine;
    CefThreadId thread;
    void (QtLoopManager::*start)();
    // The browser's pump also runs Qt's event processing (timers, notifiers); the render pump does not.
    bool processesEvents;
    // A receiver that posts itself the next event from inside the delivery gets one delivery per run
    // from the render pump, two from the browser's (its event processing, then the posted events).
    std::size_t deliveriesPerRun;
};

const LoopKind loopKinds[] = {
    {"render", CefStandIn::ProcessKind::Renderer, "--type=renderer", TID_RENDERER, &QtLoopManager::startRenderLoop,
     false, 1},
    {"browser", CefStandIn::ProcessKind::Browser, "--type=browser", TID_UI, &QtLoopManager::startBrowserLoop, true, 2},
};

void PrintTo(const LoopKind& kind, std::ostream* out)
{
    *out << kind.name;
}

class QtLoopManagerTest : public ::testing::TestWithParam<LoopKind> {
protected:
    void SetUp() override
    {
        Kelvra::parseProcessType(GetParam().commandLine);
        CefStandIn::startThreads(GetParam().process);
        ASSERT_TRUE(CefCurrentlyOn(GetParam().thread));
        // Nothing posted before the test may count.
        QCoreApplication::sendPostedEvents();
    }
    void TearDown() override
    {
        CefStandIn::stopThreads();
        Kelvra::parseProcessType("--type=browser");
    }

    void start(const CefRefPtr<QtLoopManager>& manager) { ((*manager).*(GetParam().start))(); }

    // Runs only the framework's tasks of this thread, never Qt's delivery itself.
    static void runTasksFor(std::chrono::milliseconds period, const std::function<bool()>& until = nullptr)
    {
        const auto end = Clock::now() + period;
        while (Clock::now() < end) {
            CefDoMessageLoopWork();
            if (until && until())
                return;
            std::this_thread::sleep_for(2ms);
        }
    }

    static std::chrono::milliseconds since(Clock::time_point start, Clock::time_point then)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(then - start);
    }

    // The start of each pump run: deliveries close together belong to one run.
    std::vector<Clock::time_point> runsOf(const std::vector<Clock::time_point>& deliveries) const
    {
        std::vector<Clock::time_point> runs;
        for (const Clock::time_point delivery : deliveries) {
            if (runs.empty() || since(runs.back(), delivery) > 50ms)
                runs.push_back(delivery);
        }
        return runs;
    }

    Receiver receiver;
};

INSTANTIATE_TEST_SUITE_P(Threads, QtLoopManagerTest, ::testing::ValuesIn(loopKinds),
                         [](const ::testing::TestParamInfo<LoopKind>& info) { return std::string(info.param.name); });

TEST_P(QtLoopManagerTest, WithoutAPumpPostedEventsAreNotDelivered)
{
    receiver.post();
    runTasksFor(500ms);
    EXPECT_TRUE(receiver.deliveries.empty());
}

TEST_P(QtLoopManagerTest, PostedEventIsDeliveredByTheFirstRunAboutTwoHundredMillisecondsAfterTheStart)
{
    CefRefPtr<QtLoopManager> manager = new QtLoopManager();
    const Clock::time_point started = Clock::now();
    start(manager);
    receiver.post();
    // The manager may go at once: the posted task keeps the pump alive.
    manager = nullptr;

    runTasksFor(3000ms, [&] { return !receiver.deliveries.empty(); });
    ASSERT_EQ(receiver.deliveries.size(), 1u);
    const std::chrono::milliseconds after = since(started, receiver.deliveries[0]);
    EXPECT_GE(after.count(), 190);
    EXPECT_LT(after.count(), 1000);
}

TEST_P(QtLoopManagerTest, QueuedCallFromAnotherThreadRunsOnThePumpedThread)
{
    CefRefPtr<QtLoopManager> manager = new QtLoopManager();
    start(manager);
    const std::thread::id pumped = std::this_thread::get_id();
    std::thread::id ranOn;
    bool onFrameworkThread = false;
    std::thread other([&] {
        QMetaObject::invokeMethod(
            &receiver,
            [&] {
                ranOn = std::this_thread::get_id();
                onFrameworkThread = CefCurrentlyOn(GetParam().thread);
            },
            Qt::QueuedConnection);
    });
    other.join();

    runTasksFor(3000ms, [&] { return ranOn != std::thread::id(); });
    EXPECT_EQ(ranOn, pumped);
    EXPECT_TRUE(onFrameworkThread);
}

TEST_P(QtLoopManagerTest, PumpRunsAgainEveryTwoHundredMilliseconds)
{
    CefRefPtr<QtLoopManager> manager = new QtLoopManager();
    start(manager);
    receiver.repost = true;
    receiver.post();

    runTasksFor(1100ms);
    const std::vector<Clock::time_point> runs = runsOf(receiver.deliveries);
    EXPECT_EQ(receiver.deliveries.size(), runs.size() * GetParam().deliveriesPerRun);
    ASSERT_GE(runs.size(), 3u);
    EXPECT_LE(runs.size(), 5u);
    for (std::size_t i = 1; i < runs.size(); ++i)
        EXPECT_GE(since(runs[i - 1], runs[i]).count(), 190) << i;
}

TEST_P(QtLoopManagerTest, SecondStartOnTheSameManagerAddsNoPump)
{
    CefRefPtr<QtLoopManager> manager = new QtLoopManager();
    start(manager);
    start(manager);
    start(manager);
    receiver.repost = true;
    receiver.post();

    runTasksFor(1100ms);
    EXPECT_GE(receiver.deliveries.size(), 3u * GetParam().deliveriesPerRun);
    EXPECT_LE(receiver.deliveries.size(), 5u * GetParam().deliveriesPerRun);
}

TEST_P(QtLoopManagerTest, NewManagerStartsAnotherPumpOnTheSameThread)
{
    CefRefPtr<QtLoopManager> first = new QtLoopManager();
    CefRefPtr<QtLoopManager> second = new QtLoopManager();
    start(first);
    start(second);
    receiver.repost = true;
    receiver.post();

    runTasksFor(1100ms);
    // Two pumps run twice as often as one (about ten runs against five).
    EXPECT_GE(receiver.deliveries.size(), 8u * GetParam().deliveriesPerRun);
}

TEST_P(QtLoopManagerTest, OnlyTheBrowserPumpProcessesQtsEvents)
{
    CefRefPtr<QtLoopManager> manager = new QtLoopManager();
    start(manager);
    bool timerFired = false;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [&] { timerFired = true; });
    timer.start(10);
    receiver.post();

    runTasksFor(700ms);
    // Posted events reach their receivers either way.
    EXPECT_EQ(receiver.deliveries.size(), 1u);
    EXPECT_EQ(timerFired, GetParam().processesEvents);
}

} // namespace
