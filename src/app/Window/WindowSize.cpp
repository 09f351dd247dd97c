/*
 * Keeps the window's full and mini rectangles and switches between the two modes from the sizes
 * seen during a resize. onResize decides from the current mode and the armed flag whether to
 * switch. A switch notifies the observer before the subclass computes the next rectangle, and
 * storeRect keeps that rectangle only within the new mode's limits. The limits here are unscaled
 * defaults that subclasses may override.
 */
#include "app/Window/WindowSize.h"

#include "platform/win/WinWindow.h"

namespace Kelvra {

WindowSize::WindowSize(Observer* observer)
    : m_observer(observer)
{
}

WindowSize::~WindowSize() = default;

std::int32_t WindowSize::sizeFrameWidth()
{
    // A function-local static, so the metric is read on the first call and reused after that; a
    // later change of the system setting is not seen.
    static const std::int32_t value = GetSystemMetrics(SM_CXSIZEFRAME);
    return value;
}

std::int32_t WindowSize::captionHeight()
{
    static const std::int32_t value = GetSystemMetrics(SM_CYCAPTION);
    return value;
}

// The mini minimums make the mini player's client area a 250 x 250 square at 96 DPI.
std::int32_t WindowSize::miniMinWidth() const
{
    return 250 + 2 * sizeFrameWidth();
}

std::int32_t WindowSize::miniMinHeight() const
{
    return captionHeight() + 250 + 2 * sizeFrameWidth();
}

std::int32_t WindowSize::fullMinWidth() const
{
    return 791;
}

std::int32_t WindowSize::fullMinHeight() const
{
    return 500;
}

std::int32_t WindowSize::miniMaxSize() const
{
    return 500;
}

std::int32_t WindowSize::defaultFullWidth() const
{
    return 1280;
}

std::int32_t WindowSize::defaultFullHeight() const
{
    return 800;
}

void WindowSize::switchToMini()
{
    isMiniMode = true;
    if (m_observer)
        m_observer->onSwitchedToMini();
}

void WindowSize::switchToFull()
{
    isMiniMode = false;
    if (m_observer)
        m_observer->onSwitchedToFull();
}

bool WindowSize::storeRect(const WindowRect& rect)
{
    // Mini mode checks only the maximum and full mode only the minimums; a rejected rectangle
    // leaves the stored one unchanged.
    if (isMiniMode) {
        if (rect.height() > miniMaxSize() || rect.width() > miniMaxSize())
            return false;
        miniRect = rect;
        return true;
    }
    if (rect.height() < fullMinHeight() || rect.width() < fullMinWidth())
        return false;
    fullRect = rect;
    return true;
}

void WindowSize::onResize(const WindowRect& rect, const WindowRect& workArea, ResizeEdge horizontal,
                          ResizeEdge vertical)
{
    // After a switch, the next one waits until the window has settled in its new mode, so a drag
    // across the limit does not flip back and forth.
    if (!resizeArmed) {
        // Example: a mini window that has just left full mode stays disarmed until it shrinks to
        // its minimum width or height. A full window re-arms once both sides reach the full
        // minimums.
        if (isMiniMode && (rect.width() <= miniMinWidth() || rect.height() <= miniMinHeight()))
            resizeArmed = true;
        if (!resizeArmed && !isMiniMode && rect.width() >= fullMinWidth() && rect.height() >= fullMinHeight())
            resizeArmed = true;
        if (!resizeArmed)
            return;
    }
    WindowRect next;
    if (isMiniMode && (rect.width() >= miniMaxSize() || rect.height() >= miniMaxSize())) {
        resizeArmed = false;
        switchToFull();
        next = rectForFull(rect, workArea, horizontal, vertical);
    } else if (!isMiniMode && (rect.width() < fullMinWidth() || rect.height() < fullMinHeight())) {
        resizeArmed = false;
        switchToMini();
        next = rectForMini(rect, workArea, horizontal, vertical);
    } else {
        next = rectForSameMode(rect, workArea, horizontal, vertical);
    }
    // The result is ignored, so a rectangle outside the new mode's limits simply leaves the
    // previous one in place.
    storeRect(next);
}

} // namespace Kelvra
