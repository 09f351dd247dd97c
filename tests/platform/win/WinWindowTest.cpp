/*
 * Tests the Win32-style windowing calls: procedures re-entered from their own WM_SIZE and WM_MOVE,
 * when move and size messages are sent, tracking limits, maximizing and minimizing, placement,
 * client areas, monitors, foreground and focus, posted messages, closing, low-level keyboard
 * hooks, armed faults and class registration. Windows of the test class run recordingProcedure,
 * which logs each call under a mutex, tracks how deeply it is nested and lets the test's handler
 * answer before DefWindowProcW. The fixture resets windowing state and faults around each test and
 * registers the class. Tests call clearLog after their setup, so only the messages caused by the
 * call under test are checked.
 */
#include "platform/win/WinWindow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/WinFaults.h"
#include "platform/win/WinThread.h"
#include "platform/win/WinUser.h"

// Found by argument-dependent lookup from the assertions: RECT lives in the global namespace.
static void PrintTo(const RECT& rect, std::ostream* out)
{
    *out << "{" << rect.left << ", " << rect.top << ", " << rect.right << ", " << rect.bottom << "}";
}

// Compares all four edges so EXPECT_EQ can check rectangles; like PrintTo, it is found by
// argument-dependent lookup because RECT is in the global namespace.
static bool operator==(const RECT& a, const RECT& b)
{
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

namespace {

// One call of recordingProcedure, with the thread that ran it, so a test can check on which thread
// a posted message was dispatched.
struct Delivered {
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD thread;
};

// Guards delivered; the log is written by the procedure and read by the helpers below, and some
// tests post or dispatch from other threads.
std::mutex logLock;
std::vector<Delivered> delivered;
// depth counts procedure calls currently running; deepest keeps its highest value since the last
// clearLog, so 2 means the procedure was entered again from within itself once.
int depth = 0;
int deepest = 0;
// A test's own handling, before the default: true when it handled the message and set the result.
std::function<bool(HWND, UINT, WPARAM, LPARAM, LRESULT&)> handler;

// Logs the message before running the handler, so a message sent from inside a handler is logged
// after the one that caused it: the outer WM_SIZE comes first, then the nested one.
LRESULT recordingProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    {
        std::lock_guard<std::mutex> guard(logLock);
        delivered.push_back({window, message, wParam, lParam, GetCurrentThreadId()});
    }
    ++depth;
    deepest = std::max(deepest, depth);
    LRESULT result = 0;
    // With no handler set, every message falls through to DefWindowProcW.
    const bool handled = handler && handler(window, message, wParam, lParam, result);
    // depth drops before the default handling runs, so messages DefWindowProcW sends itself, such
    // as WM_DESTROY from WM_CLOSE, do not count as re-entry.
    --depth;
    return handled ? result : DefWindowProcW(window, message, wParam, lParam);
}

// Returns copies of the logged calls of one message, in delivery order.
std::vector<Delivered> messagesOf(UINT message)
{
    std::lock_guard<std::mutex> guard(logLock);
    std::vector<Delivered> found;
    for (const Delivered& entry : delivered) {
        if (entry.message == message)
            found.push_back(entry);
    }
    return found;
}

// Keeps the delivery order of only the listed messages, so a test can check relative order, for
// example that WM_GETMINMAXINFO comes before WM_SIZE, while ignoring everything else.
std::vector<UINT> sequence(const std::vector<UINT>& ofInterest)
{
    std::lock_guard<std::mutex> guard(logLock);
    std::vector<UINT> found;
    for (const Delivered& entry : delivered) {
        if (std::find(ofInterest.begin(), ofInterest.end(), entry.message) != ofInterest.end())
            found.push_back(entry.message);
    }
    return found;
}

// Resets deepest but not depth: depth is back at zero whenever no procedure call is running, which
// is the case between test steps.
void clearLog()
{
    std::lock_guard<std::mutex> guard(logLock);
    delivered.clear();
    deepest = 0;
}

// The signed coordinates packed into WM_MOVE's and WM_SIZE's lParam.
int low(LPARAM value)
{
    // The cast through short keeps the sign: an x of -50 is packed as the low word 0xFFCE and
    // comes back as -50 rather than 65486.
    return static_cast<short>(LOWORD(static_cast<std::uintptr_t>(value)));
}

int high(LPARAM value)
{
    return static_cast<short>(HIWORD(static_cast<std::uintptr_t>(value)));
}

// Starts at -1 on every edge so a rectangle that GetWindowRect did not fill shows up in the
// comparison; its return value is ignored.
RECT windowRect(HWND window)
{
    RECT rect{-1, -1, -1, -1};
    GetWindowRect(window, &rect);
    return rect;
}

constexpr const char16_t* testClass = u"TestWindow";

class WinWindowTest : public ::testing::Test {
protected:
    // Resetting first matters: a class name left registered by an earlier test would make
    // RegisterClassExW fail with ERROR_CLASS_ALREADY_EXISTS, as RegisteringAClassTwiceFails shows.
    // A failed ASSERT here ends the test.
    void SetUp() override
    {
        WinStandIn::resetWindowing();
        WinStandIn::clearFaults();
        handler = nullptr;
        clearLog();
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = recordingProcedure;
        windowClass.lpszClassName = testClass;
        ASSERT_NE(RegisterClassExW(&windowClass), 0);
    }
    // The handler is cleared first, so any message delivered while the windowing state is reset
    // reaches only the default handling.
    void TearDown() override
    {
        handler = nullptr;
        WinStandIn::clearFaults();
        WinStandIn::resetWindowing();
    }

    // Uses EXPECT rather than ASSERT because an ASSERT cannot be used in a function returning a
    // value; on failure the test goes on with a null window.
    static HWND create(DWORD style, int x, int y, int width, int height, HWND parent = nullptr)
    {
        HWND window = CreateWindowExW(0, testClass, u"test", style, x, y, width, height, parent, nullptr,
                                      GetModuleHandleW(nullptr), nullptr);
        EXPECT_NE(window, nullptr);
        return window;
    }
};

// ---- Window procedure re-entry

TEST_F(WinWindowTest, ProcedureResizingDuringWM_SIZEIsReentered)
{
    HWND window = create(WS_OVERLAPPED, 10, 10, 100, 100);
    // Keeps the window square, as a procedure holding an aspect ratio would.
    handler = [](HWND w, UINT message, WPARAM, LPARAM lParam, LRESULT&) {
        // The size check ends the recursion: the nested WM_SIZE reports 300 x 300, which is
        // square, so the handler does not resize again.
        if (message == WM_SIZE && low(lParam) != high(lParam))
            SetWindowPos(w, nullptr, 0, 0, low(lParam), low(lParam), SWP_NOMOVE | SWP_NOZORDER);
        return false;
    };
    clearLog();

    // Trace: the outer call makes the window 300 x 200 and sends WM_SIZE(300, 200); the handler
    // asks for 300 x 300, which sends WM_SIZE(300, 300) while depth is 2; the window ends at 10,10
    // to 310,310 and never moves.
    ASSERT_TRUE(SetWindowPos(window, nullptr, 0, 0, 300, 200, SWP_NOMOVE | SWP_NOZORDER));

    const std::vector<Delivered> sizes = messagesOf(WM_SIZE);
    ASSERT_EQ(sizes.size(), 2u);
    EXPECT_EQ(low(sizes[0].lParam), 300);
    EXPECT_EQ(high(sizes[0].lParam), 200);
    EXPECT_EQ(low(sizes[1].lParam), 300);
    EXPECT_EQ(high(sizes[1].lParam), 300);
    EXPECT_EQ(deepest, 2) << "the inner WM_SIZE arrives while the outer one is being handled";
    EXPECT_TRUE(messagesOf(WM_MOVE).empty());
    EXPECT_EQ(windowRect(window), (RECT{10, 10, 310, 310}));
}

TEST_F(WinWindowTest, ProcedureMovingDuringWM_MOVEIsReentered)
{
    HWND window = create(WS_OVERLAPPED, 10, 10, 100, 100);
    // Keeps the window's left edge on the screen.
    handler = [](HWND w, UINT message, WPARAM, LPARAM lParam, LRESULT&) {
        // Only a negative x triggers the correction; the nested WM_MOVE reports x 0, so no third
        // move follows.
        if (message == WM_MOVE && low(lParam) < 0)
            SetWindowPos(w, nullptr, 0, high(lParam), 0, 0, SWP_NOSIZE | SWP_NOZORDER);
        return false;
    };
    clearLog();

    // SWP_NOSIZE makes the zero width and height irrelevant, so the 100 x 100 size is kept and the
    // window ends at 0,20 to 100,120.
    ASSERT_TRUE(SetWindowPos(window, nullptr, -50, 20, 0, 0, SWP_NOSIZE | SWP_NOZORDER));

    const std::vector<Delivered> moves = messagesOf(WM_MOVE);
    ASSERT_EQ(moves.size(), 2u);
    EXPECT_EQ(low(moves[0].lParam), -50);
    EXPECT_EQ(high(moves[0].lParam), 20);
    EXPECT_EQ(low(moves[1].lParam), 0);
    EXPECT_EQ(high(moves[1].lParam), 20);
    EXPECT_EQ(deepest, 2);
    EXPECT_TRUE(messagesOf(WM_SIZE).empty());
    EXPECT_EQ(windowRect(window), (RECT{0, 20, 100, 120}));
}

// ---- WM_MOVE and WM_SIZE

struct PositionCase {
    // expected lists the WM_MOVE and WM_SIZE messages in the order they should arrive; after is
    // the window rectangle the call should leave.
    const char* name;
    int x, y, width, height;
    UINT flags;
    std::vector<UINT> expected;
    RECT after;
};

// Each case starts from a fresh window at (100, 100) sized 400 x 300, so "same rectangle" repeats
// that exact rectangle and expects no message at all.
TEST_F(WinWindowTest, MoveAndSizeAreToldOnlyWhenTheyChange)
{
    const std::vector<PositionCase> cases = {
        {"same rectangle", 100, 100, 400, 300, 0, {}, {100, 100, 500, 400}},
        {"moved", 150, 120, 400, 300, 0, {WM_MOVE}, {150, 120, 550, 420}},
        {"resized in place", 100, 100, 500, 350, 0, {WM_SIZE}, {100, 100, 600, 450}},
        {"moved and resized", 0, 0, 640, 480, 0, {WM_MOVE, WM_SIZE}, {0, 0, 640, 480}},
        {"new position ignored", 999, 999, 400, 300, SWP_NOMOVE, {}, {100, 100, 500, 400}},
        {"new size ignored", 100, 100, 1, 1, SWP_NOSIZE, {}, {100, 100, 500, 400}},
        {"resized, position ignored", 0, 0, 500, 300, SWP_NOMOVE, {WM_SIZE}, {100, 100, 600, 400}},
        {"moved, size ignored", 0, 0, 1, 1, SWP_NOSIZE, {WM_MOVE}, {0, 0, 400, 300}},
        {"same size elsewhere", 300, 300, 400, 300, SWP_NOZORDER | SWP_NOACTIVATE, {WM_MOVE}, {300, 300, 700, 600}},
    };
    // Flags other than SWP_NOMOVE and SWP_NOSIZE, as in the last case, do not hold back a move
    // that really changes the position.
    for (const PositionCase& c : cases) {
        SCOPED_TRACE(c.name);
        // WS_OVERLAPPED has no frame, so the client area matches the window rectangle and WM_MOVE
        // and WM_SIZE can be checked against after directly.
        HWND window = create(WS_OVERLAPPED, 100, 100, 400, 300);
        clearLog();
        ASSERT_TRUE(SetWindowPos(window, nullptr, c.x, c.y, c.width, c.height, c.flags));
        EXPECT_EQ(sequence({WM_MOVE, WM_SIZE}), c.expected);
        EXPECT_EQ(windowRect(window), c.after);
        for (const Delivered& move : messagesOf(WM_MOVE)) {
            EXPECT_EQ(low(move.lParam), c.after.left);
            EXPECT_EQ(high(move.lParam), c.after.top);
        }
        for (const Delivered& size : messagesOf(WM_SIZE)) {
            // SIZE_RESTORED because the window is neither maximized nor minimized.
            EXPECT_EQ(size.wParam, SIZE_RESTORED);
            EXPECT_EQ(low(size.lParam), c.after.right - c.after.left);
            EXPECT_EQ(high(size.lParam), c.after.bottom - c.after.top);
        }
        // Destroyed so the next case creates its window from the same starting rectangle.
        DestroyWindow(window);
    }
}

// ---- Tracking limits

bool limitTracking(HWND, UINT message, WPARAM, LPARAM lParam, LRESULT& result)
{
    // Answers a minimum of 400 x 300 and a maximum of 1000 x 800 and returns true, so
    // DefWindowProcW does not overwrite the limits; a request for 200 x 100 ends up at 400 x 300.
    if (message != WM_GETMINMAXINFO)
        return false;
    auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
    info->ptMinTrackSize = {400, 300};
    info->ptMaxTrackSize = {1000, 800};
    result = 0;
    return true;
}

// viaPlacement chooses SetWindowPlacement instead of SetWindowPos; asked says whether
// WM_GETMINMAXINFO should be sent at all.
struct TrackingCase {
    const char* name;
    DWORD style;
    bool viaPlacement;
    int width, height;
    int expectedWidth, expectedHeight;
    bool asked;
};

// Limits apply only to sizable top-level windows: WS_CAPTION | WS_SYSMENU lacks a sizing frame,
// and a child is not asked even with WS_THICKFRAME. Each dimension is clamped on its own: in "too
// narrow only" 100 x 500 becomes 400 x 500.
TEST_F(WinWindowTest, SizableTopLevelWindowsStayWithinTheirTrackingLimits)
{
    const std::vector<TrackingCase> cases = {
        {"too small", WS_OVERLAPPEDWINDOW, false, 200, 100, 400, 300, true},
        {"too large", WS_OVERLAPPEDWINDOW, false, 1200, 900, 1000, 800, true},
        {"within", WS_OVERLAPPEDWINDOW, false, 600, 500, 600, 500, true},
        {"too narrow only", WS_OVERLAPPEDWINDOW, false, 100, 500, 400, 500, true},
        {"placement too small", WS_OVERLAPPEDWINDOW, true, 200, 100, 400, 300, true},
        {"placement too large", WS_OVERLAPPEDWINDOW, true, 1500, 1000, 1000, 800, true},
        {"not sizable", WS_CAPTION | WS_SYSMENU, false, 200, 100, 200, 100, false},
        {"child with a sizing frame", WS_CHILD | WS_THICKFRAME, false, 200, 100, 200, 100, false},
    };
    for (const TrackingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Child cases need a parent; at 1500 x 1000 it is large enough for every size asked for.
        HWND parent = (c.style & WS_CHILD) ? create(WS_OVERLAPPED, 0, 0, 1500, 1000) : nullptr;
        HWND window = create(c.style, 50, 60, 600, 500, parent);
        handler = limitTracking;
        clearLog();
        if (c.viaPlacement) {
            WINDOWPLACEMENT placement{};
            placement.length = sizeof placement;
            placement.showCmd = SW_SHOWNORMAL;
            // The normal rectangle is in workspace coordinates; the default monitor's work area
            // starts at (0, 0), as the maximized rectangle in the minimizing test shows, so here
            // they equal screen coordinates.
            placement.rcNormalPosition = {50, 60, 50 + c.width, 60 + c.height};
            ASSERT_TRUE(SetWindowPlacement(window, &placement));
        } else {
            ASSERT_TRUE(SetWindowPos(window, nullptr, 50, 60, c.width, c.height, SWP_NOZORDER));
        }
        EXPECT_EQ(windowRect(window), (RECT{50, 60, 50 + c.expectedWidth, 60 + c.expectedHeight}));
        const std::vector<UINT> order = sequence({WM_GETMINMAXINFO, WM_SIZE});
        if (c.asked) {
            // Checked for emptiness first so front() is never called on an empty vector.
            ASSERT_FALSE(order.empty());
            EXPECT_EQ(order.front(), WM_GETMINMAXINFO) << "the limits are asked before the size is told";
        } else {
            EXPECT_TRUE(messagesOf(WM_GETMINMAXINFO).empty());
        }
        // Cleared before destroying so the next case starts without limits.
        handler = nullptr;
        DestroyWindow(window);
        if (parent)
            DestroyWindow(parent);
    }
}

// ---- Maximizing and minimizing

struct MaximizeCase {
    const char* name;
    std::vector<WinStandIn::Monitor> monitors;
    RECT normal;
    // Expected result: ptMaxPosition is taken relative to the work area's origin.
    bool limitMaximum; // the procedure answers ptMaxSize 1200 x 800 at ptMaxPosition (10, 20)
    RECT maximized;
};

TEST_F(WinWindowTest, MaximizingFillsTheWorkAreaOfTheWindowsMonitor)
{
    // Each Monitor holds the monitor rectangle, the work area and the DPI reported for it.
    const WinStandIn::Monitor primary{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96};
    const WinStandIn::Monitor taskbarLeft{{0, 0, 1920, 1080}, {40, 0, 1920, 1080}, 96};
    const WinStandIn::Monitor second{{1920, -100, 3840, 1100}, {1920, -100, 3840, 1060}, 96};
    // Worked example for the last case: the work area starts at (40, 0), so ptMaxPosition (10, 20)
    // becomes (50, 20), and with 1200 x 800 the window fills 50,20 to 1250,820.
    const std::vector<MaximizeCase> cases = {
        {"primary", {primary}, {100, 100, 900, 700}, false, {0, 0, 1920, 1040}},
        {"taskbar at the left", {taskbarLeft}, {100, 100, 900, 700}, false, {40, 0, 1920, 1080}},
        {"second monitor", {primary, second}, {2000, 100, 2800, 700}, false, {1920, -100, 3840, 1060}},
        {"maximum size and position", {primary}, {100, 100, 900, 700}, true, {10, 20, 1210, 820}},
        {"maximum on an offset work area", {taskbarLeft}, {100, 100, 900, 700}, true, {50, 20, 1250, 820}},
    };
    for (const MaximizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        WinStandIn::setMonitors(c.monitors);
        HWND window = create(WS_OVERLAPPEDWINDOW, c.normal.left, c.normal.top, c.normal.right - c.normal.left,
                             c.normal.bottom - c.normal.top);
        if (c.limitMaximum) {
            // The result is left at zero; returning true keeps DefWindowProcW from replacing the
            // answered size and position.
            handler = [](HWND, UINT message, WPARAM, LPARAM lParam, LRESULT&) {
                if (message != WM_GETMINMAXINFO)
                    return false;
                auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
                info->ptMaxSize = {1200, 800};
                info->ptMaxPosition = {10, 20};
                return true;
            };
        }
        clearLog();

        ShowWindow(window, SW_MAXIMIZE);

        EXPECT_TRUE(IsZoomed(window));
        EXPECT_EQ(windowRect(window), c.maximized);
        const std::vector<Delivered> sizes = messagesOf(WM_SIZE);
        ASSERT_FALSE(sizes.empty());
        EXPECT_EQ(sizes.back().wParam, SIZE_MAXIMIZED);
        // WM_SIZE reports the client size: the default frame takes 4 pixels on each side and the
        // caption 23, so width shrinks by 8 and height by 31; on the primary monitor 1920 x 1040
        // becomes 1912 x 1009.
        EXPECT_EQ(low(sizes.back().lParam), c.maximized.right - c.maximized.left - 8);
        EXPECT_EQ(high(sizes.back().lParam), c.maximized.bottom - c.maximized.top - 31);
        WinStandIn::WindowState state;
        ASSERT_TRUE(WinStandIn::windowState(window, state));
        // The rectangle used for restoring is kept apart from the maximized window rectangle, and
        // SW_RESTORE below returns to it.
        EXPECT_EQ(state.normalRect, c.normal) << "maximizing keeps the normal rectangle";

        clearLog();
        ShowWindow(window, SW_RESTORE);
        EXPECT_FALSE(IsZoomed(window));
        EXPECT_EQ(windowRect(window), c.normal);
        const std::vector<Delivered> restored = messagesOf(WM_SIZE);
        ASSERT_FALSE(restored.empty());
        EXPECT_EQ(restored.back().wParam, SIZE_RESTORED);

        handler = nullptr;
        DestroyWindow(window);
    }
}

TEST_F(WinWindowTest, MinimizingKeepsTheRectangleAndRestoresTheEarlierState)
{
    for (const bool wasMaximized : {false, true}) {
        SCOPED_TRACE(wasMaximized ? "maximized before" : "normal before");
        HWND window = create(WS_OVERLAPPEDWINDOW, 100, 100, 800, 600);
        // Shown first so the maximized case maximizes a visible window, as a user would.
        ShowWindow(window, SW_SHOW);
        if (wasMaximized)
            ShowWindow(window, SW_MAXIMIZE);
        const RECT before = windowRect(window);
        clearLog();

        ShowWindow(window, SW_MINIMIZE);

        EXPECT_TRUE(IsIconic(window));
        EXPECT_FALSE(IsZoomed(window));
        // Minimizing changes the state but leaves the window rectangle where it was, which is why
        // exactly one WM_SIZE and no WM_MOVE are expected.
        EXPECT_EQ(windowRect(window), before);
        const std::vector<Delivered> sizes = messagesOf(WM_SIZE);
        ASSERT_EQ(sizes.size(), 1u);
        EXPECT_EQ(sizes[0].wParam, SIZE_MINIMIZED);
        EXPECT_TRUE(messagesOf(WM_MOVE).empty());
        WINDOWPLACEMENT placement{};
        placement.length = sizeof placement;
        ASSERT_TRUE(GetWindowPlacement(window, &placement));
        EXPECT_EQ(placement.showCmd, static_cast<UINT>(SW_SHOWMINIMIZED));
        // The normal rectangle stays the creation rectangle even when the window was maximized
        // before minimizing.
        EXPECT_EQ(placement.rcNormalPosition, (RECT{100, 100, 900, 700}));
        clearLog();

        ShowWindow(window, SW_RESTORE);

        EXPECT_FALSE(IsIconic(window));
        EXPECT_EQ(IsZoomed(window) != FALSE, wasMaximized);
        // Restoring a minimized window returns to its earlier state: a maximized one fills the
        // default work area 0,0 to 1920,1040 again.
        EXPECT_EQ(windowRect(window), wasMaximized ? (RECT{0, 0, 1920, 1040}) : (RECT{100, 100, 900, 700}));
        const std::vector<Delivered> restored = messagesOf(WM_SIZE);
        ASSERT_FALSE(restored.empty());
        EXPECT_EQ(restored.back().wParam, wasMaximized ? SIZE_MAXIMIZED : SIZE_RESTORED);
        DestroyWindow(window);
    }
}

// ---- Placement in workspace coordinates

struct PlacementCase {
    // screen is the window rectangle in screen coordinates; workspace is the same rectangle
    // shifted by the work area's origin, as GetWindowPlacement reports it.
    const char* name;
    WinStandIn::Monitor monitor;
    RECT screen;
    RECT workspace;
};

TEST_F(WinWindowTest, PlacementIsInWorkspaceCoordinatesAndRoundTrips)
{
    // With the taskbar at the left the work area starts at x 40, so a window at x 140 has a
    // workspace left of 100; with it at the top, y 100 becomes 60.
    const std::vector<PlacementCase> cases = {
        {"taskbar at the bottom", {{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96}, {140, 100, 940, 700},
         {140, 100, 940, 700}},
        {"taskbar at the left", {{0, 0, 1920, 1080}, {40, 0, 1920, 1080}, 96}, {140, 100, 940, 700},
         {100, 100, 900, 700}},
        {"taskbar at the top", {{0, 0, 1920, 1080}, {0, 40, 1920, 1080}, 96}, {140, 100, 940, 700},
         {140, 60, 940, 660}},
    };
    for (const PlacementCase& c : cases) {
        SCOPED_TRACE(c.name);
        WinStandIn::setMonitors({c.monitor});
        HWND window = create(WS_OVERLAPPEDWINDOW, c.screen.left, c.screen.top, c.screen.right - c.screen.left,
                             c.screen.bottom - c.screen.top);
        WINDOWPLACEMENT placement{};
        placement.length = sizeof placement;
        ASSERT_TRUE(GetWindowPlacement(window, &placement));
        EXPECT_EQ(placement.showCmd, static_cast<UINT>(SW_SHOWNORMAL));
        EXPECT_EQ(placement.rcNormalPosition, c.workspace);

        // Back where it was after a move.
        ASSERT_TRUE(SetWindowPos(window, nullptr, 500, 400, 0, 0, SWP_NOSIZE | SWP_NOZORDER));
        // Setting the placement adds the work area's origin back, so the window returns to its
        // first screen rectangle after the move.
        ASSERT_TRUE(SetWindowPlacement(window, &placement));
        EXPECT_EQ(windowRect(window), c.screen);
        EXPECT_FALSE(IsZoomed(window));

        // A maximized placement keeps its normal rectangle for the restore.
        placement.showCmd = SW_SHOWMAXIMIZED;
        // Moved first so the restore below has to come from the stored normal rectangle, not from
        // where the window last was.
        ASSERT_TRUE(SetWindowPos(window, nullptr, 500, 400, 0, 0, SWP_NOSIZE | SWP_NOZORDER));
        ASSERT_TRUE(SetWindowPlacement(window, &placement));
        EXPECT_TRUE(IsZoomed(window));
        EXPECT_EQ(windowRect(window), c.monitor.work);
        WINDOWPLACEMENT whileMaximized{};
        whileMaximized.length = sizeof whileMaximized;
        ASSERT_TRUE(GetWindowPlacement(window, &whileMaximized));
        EXPECT_EQ(whileMaximized.showCmd, static_cast<UINT>(SW_SHOWMAXIMIZED));
        // While maximized, the normal rectangle is still reported in workspace coordinates.
        EXPECT_EQ(whileMaximized.rcNormalPosition, c.workspace);
        ShowWindow(window, SW_RESTORE);
        EXPECT_EQ(windowRect(window), c.screen);
        DestroyWindow(window);
    }
}

// ---- Client area

struct ClientCase {
    // sizeFrame and caption set the two metrics the frame is built from; client is the expected
    // client rectangle of an 800 x 600 window.
    const char* name;
    DWORD style;
    bool child;
    int sizeFrame;
    int caption;
    RECT client;
    POINT clientOrigin; // of a window at (100, 50)
};

TEST_F(WinWindowTest, ClientAreaLeavesOutTheFrameOfFramedWindows)
{
    // Worked example: with a 4-pixel frame and a 23-pixel caption, 800 x 600 leaves 800 - 8 = 792
    // by 600 - 23 - 8 = 569, and the client origin is (100 + 4, 50 + 23 + 4) = (104, 77).
    // WS_CAPTION alone gets the same frame; unframed windows and children, even with a caption,
    // get none.
    const std::vector<ClientCase> cases = {
        {"overlapped window", WS_OVERLAPPEDWINDOW, false, 4, 23, {0, 0, 792, 569}, {104, 77}},
        {"caption only", WS_CAPTION, false, 4, 23, {0, 0, 792, 569}, {104, 77}},
        {"other metrics", WS_OVERLAPPEDWINDOW, false, 8, 30, {0, 0, 784, 554}, {108, 88}},
        {"unframed", WS_OVERLAPPED, false, 4, 23, {0, 0, 800, 600}, {100, 50}},
        {"child", WS_CHILD | WS_VISIBLE, true, 4, 23, {0, 0, 800, 600}, {100, 50}},
        {"child with a caption", WS_CHILD | WS_CAPTION, true, 4, 23, {0, 0, 800, 600}, {100, 50}},
    };
    for (const ClientCase& c : cases) {
        SCOPED_TRACE(c.name);
        // SM_CXSIZEFRAME sets the frame on every side, including top and bottom, as the "other
        // metrics" case shows: 600 - 30 - 16 = 554.
        WinStandIn::setSystemMetric(SM_CXSIZEFRAME, c.sizeFrame);
        WinStandIn::setSystemMetric(SM_CYCAPTION, c.caption);
        // The parent is created after the metrics are set; only child cases get one.
        HWND parent = c.child ? create(WS_OVERLAPPED, 0, 0, 1600, 1000) : nullptr;
        HWND window = create(c.style, 0, 0, 100, 100, parent);
        clearLog();
        ASSERT_TRUE(SetWindowPos(window, nullptr, 100, 50, 800, 600, SWP_NOZORDER));
        RECT client{-1, -1, -1, -1};
        ASSERT_TRUE(GetClientRect(window, &client));
        EXPECT_EQ(client, c.client);
        const std::vector<Delivered> sizes = messagesOf(WM_SIZE);
        ASSERT_EQ(sizes.size(), 1u);
        EXPECT_EQ(low(sizes[0].lParam), c.client.right);
        EXPECT_EQ(high(sizes[0].lParam), c.client.bottom);
        const std::vector<Delivered> moves = messagesOf(WM_MOVE);
        ASSERT_EQ(moves.size(), 1u);
        EXPECT_EQ(low(moves[0].lParam), c.clientOrigin.x) << "WM_MOVE tells the client area's position";
        EXPECT_EQ(high(moves[0].lParam), c.clientOrigin.y);
        DestroyWindow(window);
        if (parent)
            DestroyWindow(parent);
    }
}

// ---- Monitors

TEST_F(WinWindowTest, MonitorFromRectPicksTheMonitorOverlappedMostElseTheNearest)
{
    // The second monitor sits 200 pixels higher and reports 144 DPI, so the cases can tell the two
    // apart by rectangle.
    const WinStandIn::Monitor left{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96};
    const WinStandIn::Monitor right{{1920, -200, 3200, 824}, {1920, -200, 3200, 784}, 144};
    WinStandIn::setMonitors({left, right});
    struct Case {
        const char* name;
        RECT rect;
        DWORD flags;
        int expected; // index into the monitors, -1 for none
    };
    // Worked examples: 1800..2400 overlaps the left monitor by 120 pixels and the right by 480, so
    // the right wins; 1500..2000 overlaps 420 against 80, so the left wins. Above the right one, y
    // -300 is 100 pixels from its top but 300 from the left monitor's.
    const Case cases[] = {
        {"mostly on the right one", {1800, 0, 2400, 500}, MONITOR_DEFAULTTONEAREST, 1},
        {"mostly on the left one", {1500, 0, 2000, 500}, MONITOR_DEFAULTTONEAREST, 0},
        {"inside the left one", {100, 100, 200, 200}, MONITOR_DEFAULTTONULL, 0},
        {"right of everything, nearest", {3300, 0, 3500, 100}, MONITOR_DEFAULTTONEAREST, 1},
        {"right of everything, none", {3300, 0, 3500, 100}, MONITOR_DEFAULTTONULL, -1},
        {"below the left one", {100, 1200, 300, 1300}, MONITOR_DEFAULTTONEAREST, 0},
        {"above the right one", {2000, -400, 2100, -300}, MONITOR_DEFAULTTONEAREST, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HMONITOR monitor = MonitorFromRect(&c.rect, c.flags);
        if (c.expected < 0) {
            EXPECT_EQ(monitor, nullptr);
            continue;
        }
        ASSERT_NE(monitor, nullptr);
        MONITORINFO info{};
        info.cbSize = sizeof info;
        ASSERT_TRUE(GetMonitorInfoW(monitor, &info));
        const WinStandIn::Monitor& expected = c.expected == 0 ? left : right;
        EXPECT_EQ(info.rcMonitor, expected.monitor);
        EXPECT_EQ(info.rcWork, expected.work);
        // Bit 0 of dwFlags is MONITORINFOF_PRIMARY.
        EXPECT_EQ(info.dwFlags & 1u, c.expected == 0 ? 1u : 0u) << "only the first monitor is the primary";
    }
}

TEST_F(WinWindowTest, DefaultToPrimaryAnswersThePrimaryForARectOffEveryMonitor)
{
    WinStandIn::setMonitors({{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96},
                             {{1920, -200, 3200, 824}, {1920, -200, 3200, 784}, 144}});
    const RECT offToTheRight{3300, 0, 3500, 100}; // nearer to the second monitor than to the primary
    const RECT onTheSecond{2000, 0, 2400, 500};
    MONITORINFO info{};
    info.cbSize = sizeof info;
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromRect(&offToTheRight, MONITOR_DEFAULTTOPRIMARY), &info));
    EXPECT_EQ(info.rcMonitor, (RECT{0, 0, 1920, 1080}));
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromRect(&onTheSecond, MONITOR_DEFAULTTOPRIMARY), &info));
    EXPECT_EQ(info.rcMonitor, (RECT{1920, -200, 3200, 824})) << "a rectangle on a monitor still gets that monitor";
}

TEST_F(WinWindowTest, MonitorInformationThatCannotBeRead)
{
    const RECT rect{100, 100, 200, 200};
    // Taken before the fault is armed, to show that a handle already held cannot be read either.
    HMONITOR before = MonitorFromRect(&rect, MONITOR_DEFAULTTONEAREST);
    ASSERT_NE(before, nullptr);
    WinStandIn::setMonitorInfoFails(true);
    // Once monitor information fails, even MONITOR_DEFAULTTOPRIMARY yields no monitor.
    EXPECT_EQ(MonitorFromRect(&rect, MONITOR_DEFAULTTONEAREST), nullptr);
    EXPECT_EQ(MonitorFromRect(&rect, MONITOR_DEFAULTTOPRIMARY), nullptr);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    EXPECT_FALSE(GetMonitorInfoW(before, &info));
}

TEST_F(WinWindowTest, ScreenDeviceContextReportsTheFirstMonitorsDpi)
{
    // The first monitor reports 144 DPI and the second 96, so the expected 144 shows the screen
    // context takes the first monitor's value.
    WinStandIn::setMonitors({{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 144}, {{1920, 0, 3840, 1080}, {1920, 0, 3840, 1040}, 96}});
    HDC screen = GetDC(nullptr);
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(GetDeviceCaps(screen, LOGPIXELSX), 144);
    EXPECT_EQ(GetDeviceCaps(screen, LOGPIXELSY), 144);
    ReleaseDC(nullptr, screen);

    // After this, GetDC for the screen returns null.
    WinStandIn::setScreenDcFails(true);
    EXPECT_EQ(GetDC(nullptr), nullptr);
}

TEST_F(WinWindowTest, SystemMetricsDefaultToTheClassicFrame)
{
    // These defaults are the frame the client-area and maximizing expectations are built from: 8 =
    // 2 x 4 and 31 = 23 + 2 x 4.
    EXPECT_EQ(GetSystemMetrics(SM_CXSIZEFRAME), 4);
    EXPECT_EQ(GetSystemMetrics(SM_CYCAPTION), 23);
    WinStandIn::setSystemMetric(SM_CXSIZEFRAME, 8);
    EXPECT_EQ(GetSystemMetrics(SM_CXSIZEFRAME), 8);
}

// ---- Foreground and focus

TEST_F(WinWindowTest, AnotherProgramInFrontKeepsTheForegroundUntilInputIsAttached)
{
    HWND window = create(WS_OVERLAPPEDWINDOW, 100, 100, 800, 600);
    // The window it puts in front belongs to another thread, which the checks below confirm.
    HWND other = WinStandIn::putOtherProgramInForeground();
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(GetForegroundWindow(), other);
    const DWORD otherThread = GetWindowThreadProcessId(other, nullptr);
    EXPECT_NE(otherThread, GetCurrentThreadId());
    EXPECT_EQ(GetWindowThreadProcessId(window, nullptr), GetCurrentThreadId());
    clearLog();

    // While another thread's window is in front, SetForegroundWindow fails, ShowWindow only makes
    // the window visible, and BringWindowToTop does not take the foreground or focus.
    EXPECT_FALSE(SetForegroundWindow(window));
    ShowWindow(window, SW_RESTORE);
    EXPECT_TRUE(IsWindowVisible(window));
    BringWindowToTop(window);
    EXPECT_EQ(GetForegroundWindow(), other);
    EXPECT_TRUE(messagesOf(WM_SETFOCUS).empty());

    // With input attached to the front window's thread, the same BringWindowToTop makes the window
    // foreground and focused, with one WM_SETFOCUS.
    ASSERT_TRUE(AttachThreadInput(GetCurrentThreadId(), otherThread, TRUE));
    BringWindowToTop(window);
    EXPECT_EQ(GetForegroundWindow(), window);
    EXPECT_EQ(GetFocus(), window);
    EXPECT_EQ(messagesOf(WM_SETFOCUS).size(), 1u);
    AttachThreadInput(GetCurrentThreadId(), otherThread, FALSE);

    // Every AttachThreadInput call is recorded in order: the attach from this thread to the other,
    // then the detach.
    const std::vector<WinStandIn::InputAttachment> attachments = WinStandIn::inputAttachments();
    ASSERT_EQ(attachments.size(), 2u);
    EXPECT_EQ(attachments[0].from, GetCurrentThreadId());
    EXPECT_EQ(attachments[0].to, otherThread);
    EXPECT_FALSE(attachments[1].attach);

    // Once detached, another program in front holds the foreground again.
    HWND another = WinStandIn::putOtherProgramInForeground();
    EXPECT_FALSE(SetForegroundWindow(window));
    EXPECT_EQ(GetForegroundWindow(), another);
}

TEST_F(WinWindowTest, ShowingActivatesWhenNoOtherProgramIsInFront)
{
    HWND first = create(WS_OVERLAPPEDWINDOW, 100, 100, 800, 600);
    HWND second = create(WS_OVERLAPPEDWINDOW, 200, 200, 800, 600);
    clearLog();

    // With no other program in front, showing the first window activates and focuses it.
    ShowWindow(first, SW_SHOW);
    EXPECT_EQ(GetForegroundWindow(), first);
    EXPECT_EQ(GetFocus(), first);
    ASSERT_TRUE(SetForegroundWindow(second));
    EXPECT_EQ(GetForegroundWindow(), second);

    const std::vector<Delivered> focus = messagesOf(WM_SETFOCUS);
    ASSERT_EQ(focus.size(), 2u);
    EXPECT_EQ(focus[0].window, first);
    EXPECT_EQ(focus[1].window, second);
    // When focus moves to the second window, its WM_SETFOCUS carries the first window's handle.
    EXPECT_EQ(reinterpret_cast<HWND>(focus[1].wParam), first) << "WM_SETFOCUS names the window that lost focus";
}

// ---- Posted messages

TEST_F(WinWindowTest, PostedMessagesWaitForTheCreatingThreadToDispatch)
{
    HWND window = create(WS_OVERLAPPED, 0, 0, 100, 100);
    clearLog();
    // Posted from this thread and, below, from another; both messages are queued for the thread
    // that created the window.
    ASSERT_TRUE(PostMessageW(window, WM_APP + 1, 11, 12));
    std::thread poster([window] { PostMessageW(window, WM_APP + 2, 21, 22); });
    // Joined before any dispatch so the second message is sure to be queued.
    poster.join();
    EXPECT_TRUE(messagesOf(WM_APP + 1).empty()) << "posting does not call the procedure";

    int dispatchedElsewhere = -1;
    // A thread other than the window's finds nothing to dispatch: the queue belongs to the
    // creating thread.
    std::thread other([&dispatchedElsewhere] { dispatchedElsewhere = WinStandIn::dispatchThreadMessages(); });
    other.join();
    EXPECT_EQ(dispatchedElsewhere, 0);
    EXPECT_TRUE(messagesOf(WM_APP + 1).empty());

    // The window's own thread dispatches both, in posting order, with the posted wParam and lParam
    // intact; a second call finds the queue empty.
    EXPECT_EQ(WinStandIn::dispatchThreadMessages(), 2);
    const std::vector<UINT> order = sequence({WM_APP + 1, WM_APP + 2});
    EXPECT_EQ(order, (std::vector<UINT>{WM_APP + 1, WM_APP + 2}));
    const std::vector<Delivered> second = messagesOf(WM_APP + 2);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].wParam, 21u);
    EXPECT_EQ(second[0].lParam, 22);
    EXPECT_EQ(second[0].thread, GetCurrentThreadId()) << "dispatched on the window's thread";
    EXPECT_EQ(WinStandIn::dispatchThreadMessages(), 0);
}

TEST_F(WinWindowTest, MessagesPostedToAWindowDestroyedBeforeDispatchAreDropped)
{
    HWND window = create(WS_OVERLAPPED, 0, 0, 100, 100);
    ASSERT_TRUE(PostMessageW(window, WM_APP + 1, 0, 0));
    DestroyWindow(window);
    // Cleared after the destruction so its WM_DESTROY and WM_NCDESTROY do not count; the queued
    // message is then dropped.
    clearLog();
    EXPECT_EQ(WinStandIn::dispatchThreadMessages(), 0);
    EXPECT_TRUE(messagesOf(WM_APP + 1).empty());
    // Posting to the destroyed handle fails and sets ERROR_INVALID_WINDOW_HANDLE.
    EXPECT_FALSE(PostMessageW(window, WM_APP + 1, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

// ---- Closing

TEST_F(WinWindowTest, DefaultHandlingOfWM_CLOSEDestroysTheWindow)
{
    HWND window = create(WS_OVERLAPPEDWINDOW, 0, 0, 800, 600);
    clearLog();
    // DefWindowProcW handles WM_CLOSE by destroying the window, which sends WM_DESTROY and then
    // WM_NCDESTROY while WM_CLOSE is still being handled.
    SendMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(sequence({WM_CLOSE, WM_DESTROY, WM_NCDESTROY}),
              (std::vector<UINT>{WM_CLOSE, WM_DESTROY, WM_NCDESTROY}));
    EXPECT_FALSE(IsWindow(window));
    WinStandIn::WindowState state;
    EXPECT_FALSE(WinStandIn::windowState(window, state));
    // Empty because this was the only window; no state is kept for a destroyed one.
    EXPECT_TRUE(WinStandIn::windows().empty());
}

TEST_F(WinWindowTest, ProcedureHandlingWM_CLOSEItselfKeepsTheWindow)
{
    HWND window = create(WS_OVERLAPPEDWINDOW, 0, 0, 800, 600);
    // Claims only WM_CLOSE, so DefWindowProcW never sees it and the window stays.
    handler = [](HWND, UINT message, WPARAM, LPARAM, LRESULT& result) {
        result = 0;
        return message == WM_CLOSE;
    };
    clearLog();
    SendMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_TRUE(IsWindow(window));
    EXPECT_TRUE(messagesOf(WM_DESTROY).empty());
}

// ---- Low-level keyboard hooks

enum class HookAction { Pass, Swallow };

// Shared by all hooks: hookCalls records which hooks ran in order, hookActions says what each
// does, and the last* values hold the event the most recent hook saw.
std::vector<std::string> hookCalls;
HookAction hookActions[3] = {HookAction::Pass, HookAction::Pass, HookAction::Pass};
DWORD lastKey = 0;
WPARAM lastKind = 0;
DWORD lastFlags = 0;

// One instance per Index gives three distinct hook procedures. Swallow returns 1 without calling
// CallNextHookEx, which stops the chain there; Pass hands the event on.
template <int Index>
LRESULT hookProcedure(int code, WPARAM wParam, LPARAM lParam)
{
    hookCalls.push_back("hook" + std::to_string(Index));
    if (code == HC_ACTION) {
        const auto* event = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lParam);
        lastKey = event->vkCode;
        lastKind = wParam;
        lastFlags = event->flags;
    }
    if (hookActions[Index] == HookAction::Swallow)
        return 1;
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

class WinKeyboardHookTest : public WinWindowTest {
protected:
    // The hook globals outlive a test, so they are reset here on top of the window fixture's
    // reset.
    void SetUp() override
    {
        WinWindowTest::SetUp();
        hookCalls.clear();
        for (HookAction& action : hookActions)
            action = HookAction::Pass;
    }

    HHOOK install(HOOKPROC procedure)
    {
        // WH_KEYBOARD_LL with thread id 0 installs a hook for all threads.
        HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, procedure, GetModuleHandleW(nullptr), 0);
        EXPECT_NE(hook, nullptr);
        return hook;
    }
};

// The newest hook runs first, so hook2 sees the key before hook1 and hook0. injectKey returns
// whether the key got past every hook; when the oldest swallows, all three run but the key still
// stops.
TEST_F(WinKeyboardHookTest, KeysRunThroughTheHooksNewestFirst)
{
    install(hookProcedure<0>);
    install(hookProcedure<1>);
    install(hookProcedure<2>);
    EXPECT_EQ(WinStandIn::installedKeyboardHooks(), 3);

    struct Case {
        const char* name;
        HookAction actions[3];
        bool reachesOthers;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"all pass", {HookAction::Pass, HookAction::Pass, HookAction::Pass}, true, {"hook2", "hook1", "hook0"}},
        {"newest swallows", {HookAction::Pass, HookAction::Pass, HookAction::Swallow}, false, {"hook2"}},
        {"middle swallows", {HookAction::Pass, HookAction::Swallow, HookAction::Pass}, false, {"hook2", "hook1"}},
        {"oldest swallows", {HookAction::Swallow, HookAction::Pass, HookAction::Pass}, false,
         {"hook2", "hook1", "hook0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Copies the case's actions into the global array the hook procedures read.
        std::copy(std::begin(c.actions), std::end(c.actions), std::begin(hookActions));
        hookCalls.clear();
        EXPECT_EQ(WinStandIn::injectKey(0xB3, false), c.reachesOthers);
        EXPECT_EQ(hookCalls, c.calls);
        EXPECT_EQ(lastKey, 0xB3u);
        EXPECT_EQ(lastKind, static_cast<WPARAM>(WM_KEYDOWN));
    }
}

TEST_F(WinKeyboardHookTest, KeyUpIsFlaggedAndUnhookingLeavesTheChain)
{
    install(hookProcedure<0>);
    HHOOK swallowing = install(hookProcedure<1>);
    hookActions[1] = HookAction::Swallow;

    // The swallowing newest hook stops the key, but it has already recorded the key-up kind and
    // flags.
    EXPECT_FALSE(WinStandIn::injectKey(0xB0, true));
    EXPECT_EQ(lastKind, static_cast<WPARAM>(WM_KEYUP));
    EXPECT_NE(lastFlags & 0x80u, 0u) << "LLKHF_UP";

    ASSERT_TRUE(UnhookWindowsHookEx(swallowing));
    // A handle already removed is refused the second time.
    EXPECT_FALSE(UnhookWindowsHookEx(swallowing));
    EXPECT_EQ(WinStandIn::installedKeyboardHooks(), 1);
    hookCalls.clear();
    // With the swallowing hook gone, only hook0 runs and the key passes; its key-down flags have
    // the up bit clear.
    EXPECT_TRUE(WinStandIn::injectKey(0xB0, false));
    EXPECT_EQ(hookCalls, (std::vector<std::string>{"hook0"}));
    EXPECT_EQ(lastFlags & 0x80u, 0u);
}

TEST_F(WinKeyboardHookTest, WithoutHooksEveryKeyGoesThrough)
{
    // With no hook installed, nothing can swallow the key.
    EXPECT_TRUE(WinStandIn::injectKey(0x41, false));
}

// ---- Fault switches

LRESULT passingHook(int code, WPARAM wParam, LPARAM lParam)
{
    // Hands every event on, so installing it changes nothing but the hook count.
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

TEST_F(WinWindowTest, ArmedCallsFailOnceWithTheArmedError)
{
    // This window and the one made on the retry below are the two counted at the end.
    HWND existing = create(WS_OVERLAPPEDWINDOW, 0, 0, 800, 600);
    struct Case {
        const char* call;
        std::function<bool()> succeeds;
    };
    int classes = 0;
    const std::vector<Case> cases = {
        {"RegisterClassExW",
         [&classes] {
             // Each call uses a new name, ArmedA and then ArmedB, so the retry is not refused as a
             // duplicate of a class registered earlier.
             const std::u16string name = u"Armed" + std::u16string(1, static_cast<char16_t>(u'A' + classes++));
             WNDCLASSEXW windowClass{};
             windowClass.cbSize = sizeof windowClass;
             windowClass.lpfnWndProc = recordingProcedure;
             windowClass.lpszClassName = name.c_str();
             return RegisterClassExW(&windowClass) != 0;
         }},
        {"CreateWindowExW",
         [] {
             return CreateWindowExW(0, testClass, u"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                                    nullptr)
                 != nullptr;
         }},
        {"GetWindowPlacement",
         [existing] {
             WINDOWPLACEMENT placement{};
             placement.length = sizeof placement;
             return GetWindowPlacement(existing, &placement) != FALSE;
         }},
        {"SetWindowsHookExW",
         [] { return SetWindowsHookExW(WH_KEYBOARD_LL, passingHook, GetModuleHandleW(nullptr), 0) != nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // Arms one failure of the named call with the given error; the next call fails and the one
        // after it succeeds.
        WinStandIn::failNext(c.call, ERROR_NOT_ENOUGH_MEMORY);
        EXPECT_FALSE(c.succeeds());
        EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
        EXPECT_TRUE(c.succeeds()) << "the fault is used up";
    }
    // One hook: the retry installed passingHook after the armed failure refused the first attempt.
    EXPECT_EQ(WinStandIn::installedKeyboardHooks(), 1) << "the refused hook was not installed";
    EXPECT_EQ(WinStandIn::windows().size(), 2u) << "the refused window was not made";
}

// ---- Classes and registered messages

TEST_F(WinWindowTest, RegisteringAClassTwiceFails)
{
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = recordingProcedure;
    windowClass.lpszClassName = u"Twice";
    windowClass.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(101));
    // The first registration uses icon 101; the second below tries 555 under the same name.
    ASSERT_NE(RegisterClassExW(&windowClass), 0);

    windowClass.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(555));
    EXPECT_EQ(RegisterClassExW(&windowClass), 0);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
    WinStandIn::ClassInfo info;
    ASSERT_TRUE(WinStandIn::classInfo(u"Twice", info));
    EXPECT_EQ(info.iconId, 101u) << "the first registration stays";

    // Unregistering frees the name, so the same structure registers again, now with icon 555.
    ASSERT_TRUE(UnregisterClassW(u"Twice", GetModuleHandleW(nullptr)));
    EXPECT_FALSE(WinStandIn::classInfo(u"Twice", info));
    EXPECT_NE(RegisterClassExW(&windowClass), 0);
}

TEST_F(WinWindowTest, ClassInfoRecordsIconsCursorAndBackground)
{
    HINSTANCE module = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.style = 0x0003;
    windowClass.lpfnWndProc = recordingProcedure;
    windowClass.cbWndExtra = 16;
    windowClass.hInstance = module;
    windowClass.hIcon = LoadIconW(module, MAKEINTRESOURCEW(101));
    windowClass.hIconSm = LoadIconW(module, MAKEINTRESOURCEW(102));
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    // The brush's colour is what classInfo reports as background.
    windowClass.hbrBackground = CreateSolidBrush(RGB(0x12, 0x34, 0x56));
    windowClass.lpszClassName = u"Described";
    ASSERT_NE(RegisterClassExW(&windowClass), 0);

    WinStandIn::ClassInfo info;
    ASSERT_TRUE(WinStandIn::classInfo(u"Described", info));
    EXPECT_EQ(info.name, u"Described");
    EXPECT_EQ(info.style, 0x0003u);
    EXPECT_EQ(info.windowExtra, 16);
    EXPECT_EQ(info.iconId, 101u);
    EXPECT_EQ(info.smallIconId, 102u);
    // IDC_ARROW is the standard resource id 32512, and classInfo reports the cursor by that id.
    EXPECT_EQ(info.cursorId, 32512u);
    EXPECT_EQ(info.background, RGB(0x12, 0x34, 0x56));
    // No menu name was set, so hasMenu is false.
    EXPECT_FALSE(info.hasMenu);
    EXPECT_FALSE(WinStandIn::classInfo(u"NeverRegistered", info));
}

TEST_F(WinWindowTest, CreatingAWindowOfAnUnknownClassFails)
{
    // No class of this name was registered, so creation fails with ERROR_CANNOT_FIND_WND_CLASS.
    EXPECT_EQ(CreateWindowExW(0, u"NoSuchClass", u"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                              nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
}

TEST_F(WinWindowTest, RegisteredMessagesAreOneNumberPerName)
{
    const UINT first = RegisterWindowMessageW(u"OrvaneTaskbarButtonCreated");
    const UINT second = RegisterWindowMessageW(u"OrvaneOtherMessage");
    // Registered message numbers start at 0xC000, above the fixed message range.
    EXPECT_GE(first, 0xC000u);
    EXPECT_GE(second, 0xC000u);
    EXPECT_NE(first, second);
    // Registering a name again returns its first number; different names get different numbers.
    EXPECT_EQ(RegisterWindowMessageW(u"OrvaneTaskbarButtonCreated"), first);
    EXPECT_EQ(RegisterWindowMessageW(u"OrvaneOtherMessage"), second);
}

} // namespace
