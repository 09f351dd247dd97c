/*
 * Implements the size rules for Windows. The limits are taken once from the base defaults and
 * scaled by the screen DPI. The rectangles are loaded from and saved to DWORD values under the
 * current user's key, each scope opening its own RegistryKeyHandle. The three rectFor methods
 * shape the next rectangle while the user drags. Both rectangles stay null until load runs.
 */
#include "app/Window/WindowSizeWin.h"

#include <cmath>

#include "platform/win/WinRegistry.h"
#include "platform/win/WinWindow.h"

namespace Kelvra {

namespace {

// The screen's scale against 96 DPI; 1 without a device context of the screen.
double screenScale()
{
    HDC screen = GetDC(nullptr);
    if (!screen)
        return 1.0;
    const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
    ReleaseDC(nullptr, screen);
    return static_cast<double>(dpi) / 96.0;
}

std::int32_t scaled(std::int32_t value, double scale)
{
    // Truncates toward zero: 791 at scale 1.5 is 1186.5 and becomes 1186.
    return static_cast<std::int32_t>(value * scale);
}

class RegistryKeyHandle {
public:
    explicit RegistryKeyHandle(REGSAM access)
    {
        // Creates the key when it is missing, even for reading; on failure the handle holds null,
        // and every read or write returns false.
        if (RegCreateKeyExW(HKEY_CURRENT_USER, WindowSizeWin::registryKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                            access, nullptr, &m_key, nullptr)
            != ERROR_SUCCESS)
            m_key = nullptr;
    }
    ~RegistryKeyHandle()
    {
        if (m_key)
            RegCloseKey(m_key);
    }
    RegistryKeyHandle(const RegistryKeyHandle&) = delete;
    RegistryKeyHandle& operator=(const RegistryKeyHandle&) = delete;

    bool read(const char16_t* name, std::int32_t& value) const
    {
        if (!m_key)
            return false;
        DWORD type = 0;
        DWORD data = 0;
        DWORD size = sizeof data;
        // Only a four-byte REG_DWORD counts; any other type or size returns false and leaves value
        // untouched.
        if (RegQueryValueExW(m_key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&data), &size) != ERROR_SUCCESS
            || type != REG_DWORD || size != sizeof data)
            return false;
        // The cast restores negative coordinates written by write: -8 is stored as 0xFFFFFFF8 and
        // read back as -8.
        value = static_cast<std::int32_t>(data);
        return true;
    }

    bool write(const char16_t* name, std::int32_t value) const
    {
        const DWORD data = static_cast<DWORD>(value);
        return m_key
            && RegSetValueExW(m_key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data)
            == ERROR_SUCCESS;
    }

private:
    HKEY m_key = nullptr;
};

} // namespace

const char16_t* const WindowSizeWin::registryKey = u"SOFTWARE\\Orvane\\Orvane Music\\WindowPos";

WindowSizeWin::WindowSizeWin(Observer* observer)
    : WindowSize(observer)
    , m_miniMinWidth(WindowSize::miniMinWidth())
    , m_miniMinHeight(WindowSize::miniMinHeight())
    , m_fullMinWidth(WindowSize::fullMinWidth())
    , m_fullMinHeight(WindowSize::fullMinHeight())
    , m_miniMaxSize(WindowSize::miniMaxSize())
    , m_defaultFullWidth(WindowSize::defaultFullWidth())
    , m_defaultFullHeight(WindowSize::defaultFullHeight())
{
    const double scale = screenScale();
    // Every limit is multiplied by the same factor, which is read only here, including the mini
    // minimums that already add the frame and caption metrics.
    for (std::int32_t* limit : {&m_miniMinWidth, &m_miniMinHeight, &m_fullMinWidth, &m_fullMinHeight, &m_miniMaxSize,
                                &m_defaultFullWidth, &m_defaultFullHeight})
        *limit = scaled(*limit, scale);
}

bool WindowSizeWin::load()
{
    {
        // This key closes at the end of the block before the full key opens. A partly read mini
        // rectangle, or one below the mini minimums, becomes the minimum size at the origin.
        const RegistryKeyHandle key(KEY_READ);
        const bool read = key.read(u"miniPlayerLeft", miniRect.left) && key.read(u"miniPlayerRight", miniRect.right)
            && key.read(u"miniPlayerTop", miniRect.top) && key.read(u"miniPlayerBottom", miniRect.bottom);
        if (!read || miniRect.width() < miniMinWidth() || miniRect.height() < miniMinHeight())
            miniRect = WindowRect{0, miniMinWidth(), 0, miniMinHeight()};
    }
    const RegistryKeyHandle key(KEY_READ);
    std::int32_t maximized = 0;
    // All five values must read, Maximized included. If any is missing, or the size is below the
    // full minimums, the default size at the origin is used, the maximized flag is cleared and
    // false is returned.
    const bool read = key.read(u"Left", fullRect.left) && key.read(u"Right", fullRect.right)
        && key.read(u"Top", fullRect.top) && key.read(u"Bottom", fullRect.bottom) && key.read(u"Maximized", maximized);
    isMaximized = read && maximized == 1;
    if (read && fullRect.width() >= fullMinWidth() && fullRect.height() >= fullMinHeight())
        return true;
    isMaximized = false;
    fullRect = WindowRect{0, defaultFullWidth(), 0, defaultFullHeight()};
    return false;
}

bool WindowSizeWin::save()
{
    const RegistryKeyHandle key(KEY_WRITE);
    // The writes run in this order and stop at the first failure, so false may leave some values
    // written and the rest as before.
    return key.write(u"Left", fullRect.left) && key.write(u"Right", fullRect.right) && key.write(u"Top", fullRect.top)
        && key.write(u"Bottom", fullRect.bottom) && key.write(u"miniPlayerLeft", miniRect.left)
        && key.write(u"miniPlayerRight", miniRect.right) && key.write(u"miniPlayerTop", miniRect.top)
        && key.write(u"miniPlayerBottom", miniRect.bottom) && key.write(u"Maximized", isMaximized ? 1 : 0);
}

// The full player's minimum size, keeping the edge the user holds unless that would push the
// window off the work area.
WindowRect WindowSizeWin::rectForFull(const WindowRect& rect, const WindowRect& workArea, ResizeEdge horizontal,
                                      ResizeEdge vertical) const
{
    WindowRect next;
    next.top = rect.top;
    next.bottom = next.top + fullMinHeight();
    // The top always stays and the height becomes the full minimum. The left edge stays for a left
    // drag, and for a bottom drag that is not also a right drag; otherwise the right edge stays.
    const bool keepLeft = horizontal == Left || (horizontal != Right && vertical == Bottom);
    if (keepLeft) {
        next.left = rect.left;
        next.right = next.left + fullMinWidth();
        // Example with a minimum width of 791 and a work area 1920 wide: a left edge at 1500 would
        // reach 2291, so the right edge is kept instead.
        if (rect.left + fullMinWidth() > workArea.width()) {
            next.right = rect.right;
            next.left = next.right - fullMinWidth();
        }
    } else {
        next.right = rect.right;
        next.left = next.right - fullMinWidth();
        if (rect.right - fullMinWidth() < 0) {
            next.left = rect.left;
            next.right = next.left + fullMinWidth();
        }
    }
    return next;
}

WindowRect WindowSizeWin::rectForMini(const WindowRect& rect, const WindowRect&, ResizeEdge horizontal,
                                      ResizeEdge vertical) const
{
    WindowRect next = rect;
    // The edge named by the drag stays and the opposite edge moves. Example: left 100, right 700,
    // a Right drag and a minimum width of 266 give left 434.
    if (horizontal == Right)
        next.left = next.right - miniMinWidth();
    else
        next.right = next.left + miniMinWidth();
    if (vertical == Bottom)
        next.top = next.bottom - miniMinHeight();
    else
        next.bottom = next.top + miniMinHeight();
    return next;
}

// The mini player keeps its shape: a change of one side is carried over to the other.
WindowRect WindowSizeWin::rectForSameMode(const WindowRect& rect, const WindowRect& workArea, ResizeEdge horizontal,
                                          ResizeEdge vertical) const
{
    // Full mode, and a mini window with either side at the full minimum, keep the rectangle as
    // given.
    if (!isMiniMode || !(rect.width() < fullMinWidth() && rect.height() < fullMinHeight()))
        return rect;
    const WindowRect previous = currentRect();
    const std::int32_t dw = rect.width() - previous.width();
    const std::int32_t dh = rect.height() - previous.height();
    WindowRect next = rect;
    // Side drags turn the change of one dimension into the same change of the other. For a top
    // drag the width grows leftward unless the left edge is off screen; for a side drag the height
    // grows downward unless the bottom has reached the work area's height.
    if (horizontal == None && vertical == Top) {
        if (rect.left >= 0)
            next.left -= dh;
        else
            next.right += dh;
    } else if (horizontal == None) {
        if (rect.right > workArea.width())
            next.left -= dh;
        else
            next.right += dh;
    } else if (vertical == None) {
        if (rect.bottom < workArea.height())
            next.bottom += dw;
        else
            next.top -= dw;
    } else if (horizontal == Right) {
        // Corner drags make the width follow the height change. Example: previous 300 x 350
        // dragged to 320 x 380 gives dw 20 and dh 30, so right moves by 10 and the width becomes
        // 330; at the mini minimum height the width snaps to the mini minimum.
        next.right += dh - dw;
        if (rect.height() == miniMinHeight())
            next.right = next.left + miniMinWidth();
    } else {
        next.left += dw - dh;
        if (rect.height() == miniMinHeight())
            next.left = next.right - miniMinWidth();
    }
    return next;
}

} // namespace Kelvra
