/*
 * Checks WindowSizeWin, which keeps one rectangle for the full player and one for the mini player,
 * switches between the two modes as the window is dragged across DPI-scaled size limits, and loads
 * and saves the placement as DWORD values under a key in HKEY_CURRENT_USER. The tests set
 * monitors, DPI, system metrics and injected API failures through WinStandIn, and the fixtures
 * reset that state before and after each test so nothing carries over. The limits cases pin the
 * numbers that the later cases rely on: at 96 DPI the mini minimum is 258 x 281, the full minimum
 * 791 x 500 and the mini maximum 500. The rectangle-rule, storeRect and onResize cases are built
 * on those numbers. The registry tests write raw values with the Win32 API and read the result
 * back from the user store file, so load and save are both checked against what is actually
 * stored.
 */
#include "app/Window/WindowSizeWin.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "app/Window/WindowRects.h"
#include "native/Util/Strings.h"
#include "platform/win/RegistryStore.h"
#include "platform/win/WinFaults.h"
#include "platform/win/WinRegistry.h"
#include "platform/win/WinWindow.h"
#include "support/TempHome.h"

namespace Kelvra {

// Declared in the same namespace as WindowRect so that googletest finds it by argument-dependent
// lookup. Failing comparisons then print each side's edges and its width x height instead of raw
// bytes.
void PrintTo(const WindowRect& rect, std::ostream* out)
{
    *out << "{left " << rect.left << ", right " << rect.right << ", top " << rect.top << ", bottom " << rect.bottom
         << " (" << rect.width() << " x " << rect.height() << ")}";
}

} // namespace Kelvra

namespace {

using Kelvra::WindowRect;
using Kelvra::WindowSize;
using Kelvra::WindowSizeWin;
using Edge = WindowSize::ResizeEdge;

// The placement key, spelled out here so that a change of the path the program uses shows.
constexpr const char16_t* windowSizePlacementKey = u"SOFTWARE\\Orvane\\Orvane Music\\WindowPos";

// The primary monitor's work area, as the native window passes it.
const WindowRect workArea = rect(0, 1920, 0, 1040);

// Records the switches, and the mode the window size is in when it tells of each.
class RecordingObserver : public WindowSize::Observer {
public:
    // Both switches go through record(), so the order of calls and the mode seen at each call stay
    // in step, one entry per notification.
    void onSwitchedToMini() override { record("mini"); }
    void onSwitchedToFull() override { record("full"); }

    // Left null by tests that only care about the call order. While it is null, miniModeSeen stays
    // empty even though calls still grows.
    const WindowSize* size = nullptr;
    std::vector<std::string> calls;
    // Holds isMiniMode as read inside the callback. An entry of true for "mini" shows that the
    // window size changed its mode before it notified the observer.
    std::vector<bool> miniModeSeen;

private:
    // Reads the mode through the pointer at the moment of the callback rather than afterwards. A
    // later switch would otherwise hide the state the observer was actually shown.
    void record(const char* call)
    {
        calls.push_back(call);
        if (size)
            miniModeSeen.push_back(size->isMiniMode);
    }
};

// Joins the names with commas so a whole sequence can be compared in one assertion:
// {"mini","full"} gives "mini,full", and no calls give "". The "" case is what the no-switch
// expectations compare against.
std::string joinedCalls(const std::vector<std::string>& calls)
{
    std::string joined;
    for (const std::string& call : calls)
        joined += (joined.empty() ? "" : ",") + call;
    return joined;
}

// Installs a single 1920 x 1080 monitor whose work area stops at 1040, matching workArea. The two
// boxes are in RECT order (left, top, right, bottom), unlike rect(), which takes left, right, top,
// bottom.
void setScreenDpi(int dpi)
{
    WinStandIn::setMonitors({{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, dpi}});
}

class WindowSizeTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        // The order is windowing first, then faults. That clears monitors, DPI and metrics set by
        // an earlier test, and removes any failNext or failAlways still pending.
        WinStandIn::resetWindowing();
        WinStandIn::clearFaults();
    }
    void TearDown() override
    {
        // Faults are cleared here as well, so a failAlways that a test left armed cannot break the
        // fixture's own cleanup or the next test's setup.
        WinStandIn::clearFaults();
        WinStandIn::resetWindowing();
    }

    RecordingObserver observer;
};

// ---- Limits

struct LimitsCase {
    // Used both as the googletest parameter name and, through PrintTo, as the printed value.
    const char* name;
    int firstMonitorDpi;
    int secondMonitorDpi;
    // When true, reading the screen's DPI fails, and every case with it expects the unscaled
    // 96-DPI numbers.
    bool screenDcFails;
    int sizeFrame; // 0: the system's default
    int caption;   // 0: the system's default
    std::int32_t miniMinWidth;
    std::int32_t miniMinHeight;
    std::int32_t fullMinWidth;
    std::int32_t fullMinHeight;
    // One number for both sides, because the mini player's maximum is a square.
    std::int32_t miniMaxSize;
    std::int32_t defaultFullWidth;
    std::int32_t defaultFullHeight;
};

// Prints only the case name, which keeps failure output short. The full row of numbers can be read
// from the instantiation.
void PrintTo(const LimitsCase& c, std::ostream* out)
{
    *out << c.name;
}

// Not derived from WindowSizeTest, so no temporary home is set up and faults are not cleared.
// These cases touch only monitors and system metrics.
class WindowSizeLimitsTest : public ::testing::TestWithParam<LimitsCase> {
protected:
    void SetUp() override { WinStandIn::resetWindowing(); }
    void TearDown() override { WinStandIn::resetWindowing(); }
};

// Each case is its own test program run, so the system metrics, read once per process, are fresh.
TEST_P(WindowSizeLimitsTest, LimitsAreScaledForTheScreenDpi)
{
    const LimitsCase& c = GetParam();
    // Two side-by-side monitors with different DPIs, so that a case can show which monitor's DPI
    // the limits follow. The boxes are in RECT order, as in setScreenDpi.
    WinStandIn::setMonitors({{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, c.firstMonitorDpi},
                             {{1920, 0, 3840, 1080}, {1920, 0, 3840, 1040}, c.secondMonitorDpi}});
    WinStandIn::setScreenDcFails(c.screenDcFails);
    // A zero in the case keeps the system's default metric. That default is the 4 behind the 258 =
    // 250 + 2 x 4 in the instantiation comment.
    if (c.sizeFrame)
        WinStandIn::setSystemMetric(SM_CXSIZEFRAME, c.sizeFrame);
    if (c.caption)
        WinStandIn::setSystemMetric(SM_CYCAPTION, c.caption);

    // No observer is needed because only the limit getters are read.
    const WindowSizeWin size(nullptr);

    EXPECT_EQ(size.miniMinWidth(), c.miniMinWidth);
    EXPECT_EQ(size.miniMinHeight(), c.miniMinHeight);
    EXPECT_EQ(size.fullMinWidth(), c.fullMinWidth);
    EXPECT_EQ(size.fullMinHeight(), c.fullMinHeight);
    EXPECT_EQ(size.miniMaxSize(), c.miniMaxSize);
    EXPECT_EQ(size.defaultFullWidth(), c.defaultFullWidth);
    EXPECT_EQ(size.defaultFullHeight(), c.defaultFullHeight);
}

// The rows are limits scaled from the 96-DPI base by dpi / 96 and truncated. At 144, 258 x 1.5 =
// 387 and 281 x 1.5 = 421.5 gives 421. With a size frame of 8 and a caption of 30, the mini
// minimum becomes 250 + 16 = 266 by 30 + 250 + 16 = 296. The full minimum stays 791 x 500 whatever
// the metrics, so it is a fixed size scaled only by DPI.
INSTANTIATE_TEST_SUITE_P(
    Screens, WindowSizeLimitsTest,
    ::testing::Values(
        // 250 + 2 x 4 and 23 + 250 + 2 x 4: the mini player's client area is a 250 x 250 square.
        LimitsCase{"Dpi96", 96, 96, false, 0, 0, 258, 281, 791, 500, 500, 1280, 800},
        LimitsCase{"Dpi144", 144, 96, false, 0, 0, 387, 421, 1186, 750, 750, 1920, 1200},
        // Scale 1.25: 322.5, 351.25, 988.75 lose their fractions.
        LimitsCase{"Dpi120DropsFractions", 120, 96, false, 0, 0, 322, 351, 988, 625, 625, 1600, 1000},
        LimitsCase{"Dpi72", 72, 96, false, 0, 0, 193, 210, 593, 375, 375, 960, 600},
        // The screen's DPI is the first monitor's, whatever the others have.
        LimitsCase{"SecondMonitorDpiIgnored", 96, 144, false, 0, 0, 258, 281, 791, 500, 500, 1280, 800},
        LimitsCase{"NoScreenDeviceContextUnscaled", 144, 144, true, 0, 0, 258, 281, 791, 500, 500, 1280, 800},
        LimitsCase{"OtherSystemMetrics", 96, 96, false, 8, 30, 266, 296, 791, 500, 500, 1280, 800},
        LimitsCase{"OtherSystemMetricsAt144", 144, 96, false, 8, 30, 399, 444, 1186, 750, 750, 1920, 1200}),
    [](const ::testing::TestParamInfo<LimitsCase>& info) { return std::string(info.param.name); });

// A window size answering only the base class's limits.
class BaseLimits : public WindowSize {
public:
    // Passes a null observer, so nothing is notified. The overrides below are identity functions
    // and failed I/O, leaving only the base class's limit getters to be exercised.
    BaseLimits()
        : WindowSize(nullptr)
    {
    }
    bool load() override { return false; }
    bool save() override { return false; }
    WindowRect rectForFull(const WindowRect& r, const WindowRect&, ResizeEdge, ResizeEdge) const override { return r; }
    WindowRect rectForMini(const WindowRect& r, const WindowRect&, ResizeEdge, ResizeEdge) const override { return r; }
    WindowRect rectForSameMode(const WindowRect& r, const WindowRect&, ResizeEdge, ResizeEdge) const override
    {
        return r;
    }
};

// Set against the 144-DPI row of the parameterised test: the same screen gives 387, 421 and so on
// through WindowSizeWin, while the base class's getters keep the 96-DPI values.
TEST_F(WindowSizeTest, BaseClassLimitsStayUnscaledAt144Dpi)
{
    setScreenDpi(144);
    const BaseLimits base;
    EXPECT_EQ(base.miniMinWidth(), 258);
    EXPECT_EQ(base.miniMinHeight(), 281);
    EXPECT_EQ(base.fullMinWidth(), 791);
    EXPECT_EQ(base.fullMinHeight(), 500);
    EXPECT_EQ(base.miniMaxSize(), 500);
    EXPECT_EQ(base.defaultFullWidth(), 1280);
    EXPECT_EQ(base.defaultFullHeight(), 800);
}

// A bare window procedure, so the created window has only the default frame and non-client area
// when its client size is measured.
LRESULT plainProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcW(window, message, wParam, lParam);
}

// Checks the limit against the windowing code's own frame sizes instead of against a constant: a
// WS_OVERLAPPEDWINDOW window created at the mini minimum must get a 250 x 250 client area.
TEST_F(WindowSizeTest, MiniMinimumGivesASquareClientAreaAt96Dpi)
{
    const WindowSizeWin size(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = plainProcedure;
    windowClass.lpszClassName = u"MiniSquare";
    // A zero atom means registration failed. The assertion stops the test here, before a window of
    // an unknown class is created.
    ASSERT_NE(RegisterClassExW(&windowClass), 0);
    HWND window = CreateWindowExW(0, u"MiniSquare", u"", WS_OVERLAPPEDWINDOW, 0, 0, size.miniMinWidth(),
                                  size.miniMinHeight(), nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    RECT client{};
    ASSERT_TRUE(GetClientRect(window, &client));
    EXPECT_EQ(client.right - client.left, 250);
    EXPECT_EQ(client.bottom - client.top, 250);
    // Destroyed by hand because the fixture's reset runs only after the assertions, and an earlier
    // ASSERT would skip this line.
    DestroyWindow(window);
}

// ---- Modes and storeRect

TEST_F(WindowSizeTest, StartsNullInFullModeArmedAndNotMaximized)
{
    // The rectangles start null until load() or storeRect() fills them. resizeArmed starts true,
    // so the first drag across a limit can switch modes at once.
    const WindowSizeWin size(&observer);
    EXPECT_TRUE(size.fullRect.isNull());
    EXPECT_TRUE(size.miniRect.isNull());
    EXPECT_FALSE(size.isMiniMode);
    EXPECT_TRUE(size.resizeArmed);
    EXPECT_FALSE(size.isMaximized);
    EXPECT_TRUE(observer.calls.empty());
}

TEST_F(WindowSizeTest, EverySwitchReachesTheObserverAfterTheModeChanged)
{
    WindowSizeWin size(&observer);
    // Set before the first switch so that each callback can record the mode it saw.
    observer.size = &size;
    size.fullRect = rect(100, 1100, 100, 700);
    size.miniRect = rect(1500, 1800, 50, 350);

    size.switchToMini();
    EXPECT_EQ(size.currentRect(), size.miniRect);
    // A second switchToMini while already mini does not short-circuit. It notifies again, which
    // shows as the second "mini" in the expected sequence.
    size.switchToMini(); // a repeated switch is told again
    size.switchToFull();
    EXPECT_EQ(size.currentRect(), size.fullRect);
    size.switchToMini();

    EXPECT_EQ(joinedCalls(observer.calls), "mini,mini,full,mini");
    EXPECT_EQ(observer.miniModeSeen, (std::vector<bool>{true, true, false, true}));
    EXPECT_TRUE(size.isMiniMode);
}

struct StoreCase {
    const char* name;
    bool miniMode;
    WindowRect offered;
    bool accepted;
};

// In full mode only rectangles of at least 791 x 500 are kept. In mini mode only those of at most
// 500 on each side are kept, and the mini minimum is not checked, so 100 x 100 is accepted. A
// rejected rectangle leaves both stored rectangles as they were, and a kept one replaces only the
// current mode's rectangle.
TEST_F(WindowSizeTest, StoreRectKeepsOnlyRectanglesThatFitTheMode)
{
    const WindowRect fullBefore = rect(100, 1100, 100, 700);
    const WindowRect miniBefore = rect(1500, 1800, 50, 350);
    const StoreCase cases[] = {
        {"full 400 x 400", false, rect(0, 400, 0, 400), false},
        {"full at the minimum", false, rect(10, 801, 20, 520), true},
        {"full one narrower", false, rect(10, 800, 20, 520), false},
        {"full one shorter", false, rect(10, 801, 20, 519), false},
        {"full large", false, rect(-200, 3000, -100, 2000), true},
        {"mini 400 x 400", true, rect(0, 400, 0, 400), true},
        {"mini at the maximum", true, rect(10, 510, 20, 520), true},
        {"mini one wider", true, rect(10, 511, 20, 420), false},
        {"mini one taller", true, rect(10, 410, 20, 521), false},
        {"mini below the mini minimum", true, rect(10, 110, 20, 120), true},
    };
    for (const StoreCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object per case, so an accepted rectangle from one case cannot become the
        // "before" of the next.
        WindowSizeWin size(nullptr);
        size.fullRect = fullBefore;
        size.miniRect = miniBefore;
        size.isMiniMode = c.miniMode;

        EXPECT_EQ(size.storeRect(c.offered), c.accepted);

        // Only the current mode's rectangle may change, and only when the call returned true. The
        // other one must still equal its value from before.
        const WindowRect expectedFull = !c.miniMode && c.accepted ? c.offered : fullBefore;
        const WindowRect expectedMini = c.miniMode && c.accepted ? c.offered : miniBefore;
        EXPECT_EQ(size.fullRect, expectedFull);
        EXPECT_EQ(size.miniRect, expectedMini);
        EXPECT_EQ(size.isMiniMode, c.miniMode);
    }
}

// At 144 DPI the full minimum is 1186 x 750 and the mini maximum 750, so 1185 wide or 749 high is
// refused and 751 is too wide for the mini player.
TEST_F(WindowSizeTest, StoreRectUsesTheScaledLimitsAt144Dpi)
{
    setScreenDpi(144);
    WindowSizeWin size(nullptr);
    EXPECT_FALSE(size.storeRect(rect(0, 1185, 0, 750)));
    EXPECT_FALSE(size.storeRect(rect(0, 1186, 0, 749)));
    EXPECT_TRUE(size.storeRect(rect(0, 1186, 0, 750)));
    // Switched by assignment rather than switchToMini(), so miniRect is not replaced and no
    // observer is involved.
    size.isMiniMode = true;
    EXPECT_TRUE(size.storeRect(rect(0, 750, 0, 750)));
    EXPECT_FALSE(size.storeRect(rect(0, 751, 0, 700)));
    EXPECT_EQ(size.fullRect, rect(0, 1186, 0, 750));
    EXPECT_EQ(size.miniRect, rect(0, 750, 0, 750));
}

// ---- The three rectangle rules (96 DPI: mini minimum 258 x 281, full minimum 791 x 500)

struct RuleCase {
    const char* name;
    WindowRect dragged;
    WindowRect work;
    Edge horizontal;
    Edge vertical;
    WindowRect expected;
};

// The result is always exactly 791 wide and 500 high, with the top kept. For a drag on the left
// edge (or a bottom-only drag) the left stays, unless left + 791 would pass the work area's width.
// Otherwise the right stays, unless right - 791 would go below 0. Example: left 1200 + 791 = 1991
// > 1920, so the right 1600 stays and the left becomes 809. At 1129 + 791 = 1920 the left still
// stays.
TEST_F(WindowSizeTest, RectForFullTakesTheFullMinimumKeepingTheHeldEdge)
{
    const RuleCase cases[] = {
        {"left edge keeps left", rect(1000, 1400, 100, 400), workArea, Edge::Left, Edge::None,
         rect(1000, 1791, 100, 600)},
        {"left edge, right side would leave the work area", rect(1200, 1600, 100, 400), workArea, Edge::Left,
         Edge::None, rect(809, 1600, 100, 600)},
        {"left edge, exactly reaching the work area's width", rect(1129, 1500, 0, 300), workArea, Edge::Left,
         Edge::Top, rect(1129, 1920, 0, 500)},
        {"right edge keeps right", rect(1000, 1500, 100, 400), workArea, Edge::Right, Edge::None,
         rect(709, 1500, 100, 600)},
        {"right edge, new left would be negative", rect(100, 600, 100, 400), workArea, Edge::Right, Edge::None,
         rect(100, 891, 100, 600)},
        {"right edge, new left exactly 0", rect(300, 791, 100, 400), workArea, Edge::Right, Edge::None,
         rect(0, 791, 100, 600)},
        {"bottom edge keeps left", rect(300, 600, 100, 600), workArea, Edge::None, Edge::Bottom,
         rect(300, 1091, 100, 600)},
        {"bottom edge near the right keeps right", rect(1500, 1800, 100, 600), workArea, Edge::None, Edge::Bottom,
         rect(1009, 1800, 100, 600)},
        {"top edge keeps right", rect(300, 800, 50, 400), workArea, Edge::None, Edge::Top, rect(9, 800, 50, 550)},
        {"no edge keeps right", rect(1000, 1300, 50, 400), workArea, Edge::None, Edge::None,
         rect(509, 1300, 50, 550)},
        {"bottom-right corner keeps right", rect(1000, 1500, 100, 600), workArea, Edge::Right, Edge::Bottom,
         rect(709, 1500, 100, 600)},
        {"top-left corner keeps left", rect(1000, 1500, 100, 600), workArea, Edge::Left, Edge::Top,
         rect(1000, 1791, 100, 600)},
        {"bottom-left corner, right side would leave the work area", rect(1200, 1500, 100, 600), workArea, Edge::Left,
         Edge::Bottom, rect(709, 1500, 100, 600)},
        // The right side is compared with the work area's width, not with its right edge.
        {"work area offset by a taskbar at the left", rect(1100, 1400, 100, 400), rect(40, 1920, 0, 1080),
         Edge::Left, Edge::None, rect(609, 1400, 100, 600)},
    };
    WindowSizeWin size(nullptr);
    // Set to mini because rectForFull is reached when a mini window grows into full mode. Each
    // case passes its own edges and work area, so the object's stored rectangles play no part.
    size.isMiniMode = true;
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(size.rectForFull(c.dragged, c.work, c.horizontal, c.vertical), c.expected);
    }
}

// The result is always the 258 x 281 mini minimum. A Right edge keeps the right and a Bottom edge
// keeps the bottom; otherwise the left and top stay. Example: dragging the right edge with right
// 900 gives left 900 - 258 = 642.
TEST_F(WindowSizeTest, RectForMiniTakesTheMiniMinimumKeepingTheHeldEdges)
{
    const WindowRect dragged = rect(100, 900, 100, 450);
    const RuleCase cases[] = {
        {"left and top", dragged, workArea, Edge::Left, Edge::Top, rect(100, 358, 100, 381)},
        {"no edges", dragged, workArea, Edge::None, Edge::None, rect(100, 358, 100, 381)},
        {"right edge", dragged, workArea, Edge::Right, Edge::None, rect(642, 900, 100, 381)},
        {"bottom edge", dragged, workArea, Edge::None, Edge::Bottom, rect(100, 358, 169, 450)},
        {"bottom-right corner", dragged, workArea, Edge::Right, Edge::Bottom, rect(642, 900, 169, 450)},
        {"top-right corner", dragged, workArea, Edge::Right, Edge::Top, rect(642, 900, 100, 381)},
        {"bottom-left corner", dragged, workArea, Edge::Left, Edge::Bottom, rect(100, 358, 169, 450)},
    };
    WindowSizeWin size(nullptr);
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(size.rectForMini(c.dragged, c.work, c.horizontal, c.vertical), c.expected);
    }
}

struct SameModeCase {
    const char* name;
    bool miniMode;
    WindowRect stored; // the current mode's rectangle before the drag
    WindowRect dragged;
    Edge horizontal;
    Edge vertical;
    WindowRect expected;
    // Defaults to the 1920 x 1040 primary work area. Only the taskbar cases override it, as the
    // trailing member of their initializer.
    WindowRect work = workArea;
};

// In full mode, and in mini mode once either side reaches the full minimum (791 wide or 500 high),
// the dragged rectangle comes back unchanged. Otherwise the mini window is squared to the dragged
// side. Example: top edge to 80 makes it 320 high, so it becomes 320 wide with the right kept:
// left 80. Growth flips to the other side when the window sits past the work area's width or left
// of the screen. The cases pin the exact boundaries: right at 1920 still grows right, while bottom
// at 1040 already grows up.
TEST_F(WindowSizeTest, RectForSameModeKeepsTheMiniPlayersShape)
{
    const WindowRect square = rect(100, 400, 100, 400); // 300 x 300
    const SameModeCase cases[] = {
        {"full mode unchanged", false, rect(0, 1000, 0, 700), rect(0, 1100, 0, 650), Edge::Right, Edge::Bottom,
         rect(0, 1100, 0, 650)},
        {"full mode unchanged even when small", false, rect(0, 1000, 0, 700), rect(0, 300, 0, 300), Edge::Right,
         Edge::Bottom, rect(0, 300, 0, 300)},
        {"mini as wide as the full minimum unchanged", true, square, rect(100, 891, 100, 400), Edge::Right, Edge::None,
         rect(100, 891, 100, 400)},
        {"mini as tall as the full minimum unchanged", true, square, rect(100, 400, 100, 600), Edge::None,
         Edge::Bottom, rect(100, 400, 100, 600)},
        {"top edge grows to the left", true, square, rect(100, 400, 80, 400), Edge::None, Edge::Top,
         rect(80, 400, 80, 400)},
        {"top edge shrinks from the left", true, square, rect(100, 400, 130, 400), Edge::None, Edge::Top,
         rect(130, 400, 130, 400)},
        {"top edge with the window at the screen's left edge grows to the left", true, rect(0, 300, 100, 400),
         rect(0, 300, 80, 400), Edge::None, Edge::Top, rect(-20, 300, 80, 400)},
        {"top edge with the window left of the screen grows to the right", true, rect(-50, 250, 100, 400),
         rect(-50, 250, 80, 400), Edge::None, Edge::Top, rect(-50, 270, 80, 400)},
        {"bottom edge down by 20 grows to the right", true, square, rect(100, 400, 100, 420), Edge::None,
         Edge::Bottom, rect(100, 420, 100, 420)},
        {"bottom edge past the work area's width grows to the left", true, rect(1700, 2000, 100, 400),
         rect(1700, 2000, 100, 420), Edge::None, Edge::Bottom, rect(1680, 2000, 100, 420)},
        {"bottom edge at the work area's width grows to the right", true, rect(1620, 1920, 100, 400),
         rect(1620, 1920, 100, 420), Edge::None, Edge::Bottom, rect(1620, 1940, 100, 420)},
        // The sides are compared with the work area's width and height, not with its right and bottom edges.
        {"bottom edge past the width of a work area offset by a taskbar at the left", true,
         rect(1600, 1900, 100, 400), rect(1600, 1900, 100, 420), Edge::None, Edge::Bottom,
         rect(1580, 1900, 100, 420), rect(40, 1920, 0, 1080)},
        {"right edge past the height of a work area offset by a taskbar at the top", true,
         rect(100, 400, 760, 1060), rect(100, 430, 760, 1060), Edge::Right, Edge::None, rect(100, 430, 730, 1060),
         rect(0, 1920, 40, 1080)},
        {"no edge follows the height to the right", true, square, rect(100, 400, 100, 410), Edge::None, Edge::None,
         rect(100, 410, 100, 410)},
        {"right edge grows downwards", true, square, rect(100, 430, 100, 400), Edge::Right, Edge::None,
         rect(100, 430, 100, 430)},
        {"left edge shrinks from the bottom", true, square, rect(150, 400, 100, 400), Edge::Left, Edge::None,
         rect(150, 400, 100, 350)},
        {"left edge at the work area's height grows upwards", true, rect(100, 400, 740, 1040),
         rect(70, 400, 740, 1040), Edge::Left, Edge::None, rect(70, 400, 710, 1040)},
        {"right edge past the work area's height grows upwards", true, rect(100, 400, 800, 1100),
         rect(100, 430, 800, 1100), Edge::Right, Edge::None, rect(100, 430, 770, 1100)},
        {"bottom-right corner follows the height", true, square, rect(100, 440, 100, 420), Edge::Right, Edge::Bottom,
         rect(100, 420, 100, 420)},
        {"top-right corner at the mini minimum height", true, square, rect(100, 390, 119, 400), Edge::Right,
         Edge::Top, rect(100, 358, 119, 400)},
        {"bottom-left corner follows the height", true, square, rect(60, 400, 100, 420), Edge::Left, Edge::Bottom,
         rect(80, 400, 100, 420)},
        {"top-left corner at the mini minimum height", true, square, rect(90, 400, 119, 400), Edge::Left, Edge::Top,
         rect(142, 400, 119, 400)},
    };
    for (const SameModeCase& c : cases) {
        SCOPED_TRACE(c.name);
        WindowSizeWin size(nullptr);
        size.isMiniMode = c.miniMode;
        (c.miniMode ? size.miniRect : size.fullRect) = c.stored;
        EXPECT_EQ(size.rectForSameMode(c.dragged, c.work, c.horizontal, c.vertical), c.expected);
    }
}

// ---- onResize

struct ResizeCase {
    const char* name;
    bool miniMode;
    bool armed;
    WindowRect dragged;
    Edge horizontal;
    Edge vertical;
    bool miniModeAfter;
    bool armedAfter;
    const char* notified;
    WindowRect currentAfter;
};

// A switch happens only while armed: below 791 x 500 in full mode, or at 500 or more on a side in
// mini mode. It stores the other mode's rectangle from rectForFull or rectForMini and disarms. A
// disarmed window keeps its rectangle until it is back at the current mode's minimum, which
// re-arms it. Example: full dragged to 890 wide on the right edge becomes mini at 890 - 258 = 632
// .. 890.
TEST_F(WindowSizeTest, OnResizeSwitchesAcrossTheLimitsOnlyWhenArmed)
{
    const WindowRect fullBefore = rect(100, 1100, 100, 700);
    const WindowRect miniBefore = rect(100, 400, 100, 400);
    const ResizeCase cases[] = {
        {"full dragged narrower than the minimum becomes mini at the right edge", false, true,
         rect(100, 890, 100, 700), Edge::Right, Edge::None, true, false, "mini", rect(632, 890, 100, 381)},
        {"full dragged below 500 high becomes mini keeping its bottom edge", false, true, rect(100, 1100, 100, 599),
         Edge::None, Edge::Bottom, true, false, "mini", rect(100, 358, 318, 599)},
        {"full at its minimum stays full", false, true, rect(100, 891, 100, 600), Edge::Right, Edge::None, false,
         true, "", rect(100, 891, 100, 600)},
        {"disarmed full too narrow keeps its rectangle", false, false, rect(100, 890, 100, 700), Edge::Right,
         Edge::None, false, false, "", fullBefore},
        {"disarmed full too short keeps its rectangle", false, false, rect(100, 1100, 100, 599), Edge::None,
         Edge::Bottom, false, false, "", fullBefore},
        {"disarmed full arms at its minimum", false, false, rect(100, 891, 100, 600), Edge::Right, Edge::None, false,
         true, "", rect(100, 891, 100, 600)},
        {"mini dragged to 500 wide becomes full", true, true, rect(100, 600, 100, 400), Edge::Right, Edge::None,
         false, false, "full", rect(100, 891, 100, 600)},
        {"mini dragged right near the screen's right keeps its right edge", true, true, rect(1000, 1500, 100, 400),
         Edge::Right, Edge::None, false, false, "full", rect(709, 1500, 100, 600)},
        {"mini dragged to 500 high becomes full", true, true, rect(1000, 1300, 100, 600), Edge::None, Edge::Bottom,
         false, false, "full", rect(1000, 1791, 100, 600)},
        {"mini below the maximum keeps its shape", true, true, rect(100, 400, 100, 420), Edge::None, Edge::Bottom,
         true, true, "", rect(100, 420, 100, 420)},
        {"disarmed mini at 500 wide keeps its rectangle", true, false, rect(100, 600, 100, 400), Edge::Right,
         Edge::None, true, false, "", miniBefore},
        {"disarmed mini arms at the mini minimum width", true, false, rect(100, 358, 100, 400), Edge::Right,
         Edge::None, true, true, "", rect(100, 358, 100, 358)},
        {"disarmed mini arms at the mini minimum height and then switches", true, false, rect(100, 700, 100, 381),
         Edge::Right, Edge::Bottom, false, false, "full", rect(100, 891, 100, 600)},
    };
    for (const ResizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingObserver recorder;
        // A recorder per case, so each case's notified string holds only that case's switches.
        WindowSizeWin size(&recorder);
        size.fullRect = fullBefore;
        size.miniRect = miniBefore;
        size.isMiniMode = c.miniMode;
        size.resizeArmed = c.armed;

        size.onResize(c.dragged, workArea, c.horizontal, c.vertical);

        EXPECT_EQ(size.isMiniMode, c.miniModeAfter);
        EXPECT_EQ(size.resizeArmed, c.armedAfter);
        EXPECT_EQ(joinedCalls(recorder.calls), c.notified);
        EXPECT_EQ(size.currentRect(), c.currentAfter);
        // The other mode's rectangle is left as it was.
        EXPECT_EQ(c.miniModeAfter ? size.fullRect : size.miniRect, c.miniModeAfter ? fullBefore : miniBefore);
    }
}

// Simulates one continuous drag. After the switch the window is disarmed, so sizes far past the
// mini maximum neither flip back nor get stored. Returning to the 258 mini minimum width re-arms
// it, and the next size of 568 wide then switches to full with the right edge kept: 1200 - 791 =
// 409.
TEST_F(WindowSizeTest, ADragAcrossTheLimitDoesNotFlipBackUntilTheWindowSettles)
{
    WindowSizeWin size(&observer);
    observer.size = &size;
    size.fullRect = rect(100, 1100, 100, 700);

    // Dragging the right edge inwards past the full minimum: the mini player at the mini minimum.
    size.onResize(rect(100, 890, 100, 700), workArea, Edge::Right, Edge::None);
    ASSERT_TRUE(size.isMiniMode);
    EXPECT_EQ(size.miniRect, rect(632, 890, 100, 381));

    // The same drag goes on with the window far beyond the mini maximum: no switch back, nothing kept.
    size.onResize(rect(632, 1400, 100, 700), workArea, Edge::Right, Edge::None);
    EXPECT_TRUE(size.isMiniMode);
    EXPECT_FALSE(size.resizeArmed);
    EXPECT_EQ(size.miniRect, rect(632, 890, 100, 381));

    // Once the window is back at its mini minimum width, the mode may change again.
    size.onResize(rect(632, 890, 100, 381), workArea, Edge::Right, Edge::None);
    EXPECT_TRUE(size.resizeArmed);
    EXPECT_TRUE(size.isMiniMode);
    size.onResize(rect(632, 1200, 100, 381), workArea, Edge::Right, Edge::None);
    EXPECT_FALSE(size.isMiniMode);
    EXPECT_EQ(size.fullRect, rect(409, 1200, 100, 600));

    EXPECT_EQ(joinedCalls(observer.calls), "mini,full");
    EXPECT_EQ(observer.miniModeSeen, (std::vector<bool>{true, false}));
}

TEST_F(WindowSizeTest, OnResizeAt144DpiSwitchesAtTheScaledLimits)
{
    // With the mini maximum scaled to 750, a width of 600 stays mini while 750 switches. The full
    // rectangle is then 1186 x 750 with the right kept: 1750 - 1186 = 564, 100 + 750 = 850.
    setScreenDpi(144);
    WindowSizeWin size(&observer);
    size.fullRect = rect(0, 1400, 0, 900);
    size.switchToMini();
    size.miniRect = rect(1000, 1500, 100, 600); // 500 x 500: within the scaled mini maximum of 750
    // Cleared because the setup switchToMini() has already recorded "mini", which is not part of
    // what is checked.
    observer.calls.clear();

    size.onResize(rect(1000, 1600, 100, 600), workArea, Edge::Right, Edge::None);
    EXPECT_TRUE(size.isMiniMode) << "600 wide is below the scaled mini maximum";

    size.onResize(rect(1000, 1750, 100, 600), workArea, Edge::Right, Edge::None);
    EXPECT_FALSE(size.isMiniMode);
    EXPECT_EQ(size.fullRect, rect(564, 1750, 100, 850));
    EXPECT_EQ(joinedCalls(observer.calls), "full");
}

// ---- The registry

using RegistryStore::dwordData;
using RegistryStore::wideStringData;

struct StoredValue {
    // REG_NONE until set, so a value left with its default type is not readable as a DWORD.
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

// Creates the key if needed and writes every entry with its own type and bytes, so cases can store
// wrong types and sizes as easily as good values. Entries are written in the map's sorted name
// order.
void writeValues(const std::map<std::u16string, StoredValue>& values)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, windowSizePlacementKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                              nullptr, &key, nullptr),
              static_cast<LONG>(ERROR_SUCCESS));
    for (const auto& entry : values) {
        ASSERT_EQ(RegSetValueExW(key, entry.first.c_str(), 0, entry.second.type, entry.second.data.data(),
                                 static_cast<DWORD>(entry.second.data.size())),
                  static_cast<LONG>(ERROR_SUCCESS));
    }
    RegCloseKey(key);
}

// Builds the nine values as a complete placement: the full rectangle under plain names, the mini
// one under miniPlayer names. Maximized is left out entirely when the optional is empty, which
// differs from writing 0.
std::map<std::u16string, StoredValue> placementValues(const WindowRect& full, const WindowRect& mini,
                                                      std::optional<std::int32_t> maximized)
{
    std::map<std::u16string, StoredValue> values{
        {u"Left", {REG_DWORD, dwordData(full.left)}},
        {u"Right", {REG_DWORD, dwordData(full.right)}},
        {u"Top", {REG_DWORD, dwordData(full.top)}},
        {u"Bottom", {REG_DWORD, dwordData(full.bottom)}},
        {u"miniPlayerLeft", {REG_DWORD, dwordData(mini.left)}},
        {u"miniPlayerRight", {REG_DWORD, dwordData(mini.right)}},
        {u"miniPlayerTop", {REG_DWORD, dwordData(mini.top)}},
        {u"miniPlayerBottom", {REG_DWORD, dwordData(mini.bottom)}},
    };
    if (maximized)
        values[u"Maximized"] = {REG_DWORD, dwordData(*maximized)};
    return values;
}

// Every value stored under the placement key, by name as written, read from the user store itself so
// that values nobody asked for show up too.
std::map<std::string, StoredValue> storedPlacementValues()
{
    std::map<std::string, StoredValue> values;
    const RegistryStore::Store store = RegistryStore::read(WinStandIn::userRegistryFile());
    // The store's keys are the lower-case ASCII of the UTF-8 key path, so the path is converted
    // the same way before the lookup. Value names are kept as written.
    const auto key = store.find(RegistryStore::lowerAscii(Foundation::toUtf8(windowSizePlacementKey)));
    // A missing key yields an empty map, the same as a key with no values. Tests that use this
    // cannot tell the two apart.
    if (key == store.end())
        return values;
    for (const auto& [name, value] : key->second)
        values[name] = {value.type, std::vector<BYTE>(value.data.begin(), value.data.end())};
    return values;
}
// Opens for read only, so checking never creates the key that load() is expected to create.
bool placementKeyExists()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, windowSizePlacementKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// With no key, load() returns false and puts in the defaults: the mini minimum at the origin and
// 1280 x 800 for full. It also clears a Maximized flag set beforehand, does not notify the
// observer, and leaves the key created and no registry handle open.
TEST_F(WindowSizeTest, LoadWithoutTheKeyUsesTheDefaultsAndCreatesTheKey)
{
    WindowSizeWin size(&observer);
    size.isMaximized = true;
    EXPECT_FALSE(size.load());
    EXPECT_EQ(size.miniRect, rect(0, 258, 0, 281));
    EXPECT_EQ(size.fullRect, rect(0, 1280, 0, 800));
    EXPECT_FALSE(size.isMaximized);
    EXPECT_FALSE(size.isMiniMode);
    EXPECT_TRUE(observer.calls.empty());
    EXPECT_TRUE(placementKeyExists());
    EXPECT_EQ(WinStandIn::openRegistryHandles(), 0);
}

TEST_F(WindowSizeTest, LoadDefaultsAreScaledAt144Dpi)
{
    // The stored mini 400 x 420 is also below the scaled 387 x 421 minimum in height, so both
    // rectangles fall back to their scaled defaults.
    setScreenDpi(144);
    // 1185 wide: enough at 96 DPI, below the scaled full minimum of 1186.
    writeValues(placementValues(rect(0, 1185, 0, 800), rect(0, 400, 0, 420), 0));
    WindowSizeWin size(nullptr);
    EXPECT_FALSE(size.load());
    EXPECT_EQ(size.miniRect, rect(0, 387, 0, 421)) << "400 x 420 is below the scaled mini minimum";
    EXPECT_EQ(size.fullRect, rect(0, 1920, 0, 1200));
}

struct WindowSizeLoadCase {
    const char* name;
    std::map<std::u16string, StoredValue> stored;
    bool loaded;
    WindowRect full;
    WindowRect mini;
    bool maximized;
};

// The full placement (four edges plus Maximized) must be complete, readable DWORDs and at least
// 791 x 500. Otherwise load() returns false, with the default full rectangle and not maximized.
// The mini rectangle is judged on its own: if unreadable or below 258 x 281 it takes its default
// without affecting the result. Limits are checked on load; position is not, and neither is the
// mini maximum. Maximized counts only when it is 1.
TEST_F(WindowSizeTest, LoadAcceptsOnlyCompleteReadablePlacementsThatFit)
{
    const WindowRect full = rect(100, 1400, 50, 850);
    const WindowRect mini = rect(1500, 1800, 60, 360);
    const WindowRect defaultFull = rect(0, 1280, 0, 800);
    const WindowRect defaultMini = rect(0, 258, 0, 281);
    // Both helpers take the map by value and return the changed copy, so one placementValues()
    // call can be varied per case without altering the others.
    auto without = [](std::map<std::u16string, StoredValue> values, const std::u16string& name) {
        values.erase(name);
        return values;
    };
    auto with = [](std::map<std::u16string, StoredValue> values, const std::u16string& name, StoredValue value) {
        values[name] = value;
        return values;
    };
    const std::vector<WindowSizeLoadCase> cases = {
        {"valid, not maximized", placementValues(full, mini, 0), true, full, mini, false},
        {"valid, maximized", placementValues(full, mini, 1), true, full, mini, true},
        {"Maximized other than 1", placementValues(full, mini, 2), true, full, mini, false},
        {"negative coordinates", placementValues(rect(-1400, -100, -300, 500), rect(-400, -100, -300, 0), 1), true,
         rect(-1400, -100, -300, 500), rect(-400, -100, -300, 0), true},
        {"far off every screen", placementValues(rect(5000, 6300, 5000, 5800), mini, 0), true,
         rect(5000, 6300, 5000, 5800), mini, false},
        {"full exactly at its minimum", placementValues(rect(100, 891, 50, 550), mini, 0), true,
         rect(100, 891, 50, 550), mini, false},
        {"mini exactly at its minimum", placementValues(full, rect(10, 268, 20, 301), 0), true, full,
         rect(10, 268, 20, 301), false},
        {"mini larger than the mini maximum", placementValues(full, rect(10, 610, 20, 620), 0), true, full,
         rect(10, 610, 20, 620), false},
        {"Maximized missing", placementValues(full, mini, std::nullopt), false, defaultFull, mini, false},
        {"full 790 wide", placementValues(rect(100, 890, 50, 850), mini, 1), false, defaultFull, mini, false},
        {"full 499 high", placementValues(rect(100, 1400, 50, 549), mini, 0), false, defaultFull, mini, false},
        {"full value missing", without(placementValues(full, mini, 0), u"Top"), false, defaultFull, mini, false},
        {"full value as text", with(placementValues(full, mini, 1), u"Left", {REG_SZ, wideStringData(u"100")}),
         false, defaultFull, mini, false},
        {"Maximized as text", with(placementValues(full, mini, 1), u"Maximized", {REG_SZ, wideStringData(u"1")}),
         false, defaultFull, mini, false},
        {"full value of two bytes", with(placementValues(full, mini, 0), u"Bottom", {REG_BINARY, {0x52, 0x03}}),
         false, defaultFull, mini, false},
        {"mini 257 wide", placementValues(full, rect(10, 267, 20, 301), 0), true, full, defaultMini, false},
        {"mini 280 high", placementValues(full, rect(10, 268, 20, 300), 0), true, full, defaultMini, false},
        {"mini value missing", without(placementValues(full, mini, 1), u"miniPlayerBottom"), true, full,
         defaultMini, true},
        {"mini value of two bytes", with(placementValues(full, mini, 0), u"miniPlayerTop", {REG_BINARY, {0x3C, 0}}),
         true, full, defaultMini, false},
        {"mini value as text",
         with(placementValues(full, mini, 0), u"miniPlayerLeft", {REG_SZ, wideStringData(u"1500")}), true, full,
         defaultMini, false},
        // Without the check of the reads, the bottom's initial 0 would make this a 290 x 400 rectangle.
        {"mini bottom unreadable below a top above the screen",
         with(placementValues(full, rect(10, 300, -400, 0), 0), u"miniPlayerBottom", {REG_SZ, wideStringData(u"0")}),
         true, full, defaultMini, false},
        {"empty key", {}, false, defaultFull, defaultMini, false},
    };
    for (const WindowSizeLoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        { // each case starts from an empty key
            HKEY key = nullptr;
            ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, windowSizePlacementKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                      KEY_WRITE, nullptr, &key, nullptr),
                      static_cast<LONG>(ERROR_SUCCESS));
            for (const char16_t* name : {u"Left", u"Right", u"Top", u"Bottom", u"miniPlayerLeft", u"miniPlayerRight",
                                         u"miniPlayerTop", u"miniPlayerBottom", u"Maximized"})
                RegDeleteValueW(key, name);
            RegCloseKey(key);
        }
        writeValues(c.stored);

        WindowSizeWin size(&observer);
        EXPECT_EQ(size.load(), c.loaded);
        EXPECT_EQ(size.fullRect, c.full);
        EXPECT_EQ(size.miniRect, c.mini);
        EXPECT_EQ(size.isMaximized, c.maximized);
        EXPECT_FALSE(size.isMiniMode);
        // Checked after every case, so a read path that returns early must still close its handle.
        EXPECT_EQ(WinStandIn::openRegistryHandles(), 0);
    }
    // The observer is shared by all cases, so this single check covers every load() above.
    EXPECT_TRUE(observer.calls.empty()) << "loading is no mode switch";
}

TEST_F(WindowSizeTest, LoadReadsTheMiniRectangleApartFromTheFullPlacement)
{
    writeValues(placementValues(rect(100, 1400, 50, 850), rect(1500, 1800, 60, 360), 1));
    WinStandIn::failNext("RegQueryValueExW", ERROR_ACCESS_DENIED); // the first read: "miniPlayerLeft"
    // The injected failure hits only the mini read. The full placement and Maximized=1 still load,
    // and the mini rectangle falls back to its default.
    WindowSizeWin size(nullptr);
    EXPECT_TRUE(size.load());
    EXPECT_EQ(size.miniRect, rect(0, 258, 0, 281));
    EXPECT_EQ(size.fullRect, rect(100, 1400, 50, 850));
    EXPECT_TRUE(size.isMaximized);
}

TEST_F(WindowSizeTest, LoadAndSaveWithoutAccessToTheKey)
{
    writeValues(placementValues(rect(100, 1400, 50, 850), rect(1500, 1800, 60, 360), 1));
    // With the key never opened, load() falls back to the defaults. save() then fails too, and the
    // values written before stay in the store.
    WinStandIn::failAlways("RegCreateKeyExW", ERROR_ACCESS_DENIED);
    WindowSizeWin size(nullptr);
    EXPECT_FALSE(size.load());
    EXPECT_EQ(size.miniRect, rect(0, 258, 0, 281));
    EXPECT_EQ(size.fullRect, rect(0, 1280, 0, 800));
    EXPECT_FALSE(size.isMaximized);
    EXPECT_FALSE(size.save());
    // Cleared before reading back so that the check runs without the failure that was injected.
    WinStandIn::clearFaults();
    EXPECT_EQ(storedPlacementValues().at("Left").data, dwordData(100)) << "nothing overwritten";
}

TEST_F(WindowSizeTest, SaveWritesExactlyTheNineDwordValues)
{
    WindowSizeWin size(&observer);
    size.fullRect = rect(-10, 1300, 20, 900);
    size.miniRect = rect(1500, 1800, 30, 330);
    size.isMaximized = true;
    // The switch comes after isMaximized is set and before the save. Maximized is still written as
    // 1, so changing mode leaves the saved maximized state alone.
    size.switchToMini(); // the mini player keeps the maximized state the full player left

    ASSERT_TRUE(size.save());
    EXPECT_EQ(WinStandIn::openRegistryHandles(), 0);

    const std::map<std::string, std::int32_t> expected{
        {"Left", -10},          {"Right", 1300},         {"Top", 20},
        {"Bottom", 900},        {"miniPlayerLeft", 1500}, {"miniPlayerRight", 1800},
        {"miniPlayerTop", 30},  {"miniPlayerBottom", 330}, {"Maximized", 1},
    };
    const std::map<std::string, StoredValue> stored = storedPlacementValues();
    // The count check makes sure save() writes nothing beyond these nine names.
    ASSERT_EQ(stored.size(), expected.size());
    for (const auto& entry : expected) {
        SCOPED_TRACE(entry.first);
        const auto found = stored.find(entry.first);
        ASSERT_NE(found, stored.end());
        EXPECT_EQ(found->second.type, REG_DWORD);
        EXPECT_EQ(found->second.data, dwordData(entry.second));
    }

    // Saved again on the same key to show that Maximized is rewritten as 0 rather than left at 1.
    size.isMaximized = false;
    ASSERT_TRUE(size.save());
    EXPECT_EQ(storedPlacementValues().at("Maximized").data, dwordData(0));
}

TEST_F(WindowSizeTest, SaveStopsAtTheFirstValueThatCannotBeWritten)
{
    WindowSizeWin size(nullptr);
    size.fullRect = rect(0, 1300, 0, 900);
    size.miniRect = rect(0, 300, 0, 300);
    // With the first write refused, nothing is written after it, so the key holds no values at
    // all.
    WinStandIn::failNext("RegSetValueExW", ERROR_ACCESS_DENIED); // "Left", the first one
    EXPECT_FALSE(size.save());
    EXPECT_TRUE(storedPlacementValues().empty());
}

TEST_F(WindowSizeTest, SavedPlacementLoadsBack)
{
    // Both Maximized values are round-tripped, including negative edges and a mini rectangle
    // partly above the screen, since load() does not check positions. The loaded object always
    // starts in full mode.
    for (const bool maximized : {false, true}) {
        SCOPED_TRACE(maximized ? "maximized" : "not maximized");
        WindowSizeWin saved(nullptr);
        saved.fullRect = rect(-1700, -200, 40, 1000);
        saved.miniRect = rect(2000, 2300, -50, 281);
        saved.isMaximized = maximized;
        ASSERT_TRUE(saved.save());

        WindowSizeWin loaded(nullptr);
        EXPECT_TRUE(loaded.load());
        EXPECT_EQ(loaded.fullRect, saved.fullRect);
        EXPECT_EQ(loaded.miniRect, saved.miniRect);
        EXPECT_EQ(loaded.isMaximized, maximized);
        EXPECT_FALSE(loaded.isMiniMode);
    }
}

} // namespace
