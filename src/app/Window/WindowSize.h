// The main window's two rectangles (full player and mini player), the mode it is in, each mode's
// size limits, and the switch between the modes when the user drags the window across them.
#pragma once

#include <cstdint>

#include "app/Window/WindowRect.h"

namespace Kelvra {

class WindowSize {
public:
    enum ResizeEdge { Top = 0, Bottom = 1, Left = 2, Right = 3, None = 4 };

    class Observer {
    public:
        virtual void onSwitchedToMini() = 0;
        virtual void onSwitchedToFull() = 0;

    protected:
        ~Observer() = default;
    };

    explicit WindowSize(Observer* observer);
    virtual ~WindowSize();

    // Restores the rectangles; true when a valid full placement was stored.
    virtual bool load() = 0;
    virtual bool save() = 0;

    virtual std::int32_t miniMinWidth() const;
    virtual std::int32_t miniMinHeight() const;
    virtual std::int32_t fullMinWidth() const;
    virtual std::int32_t fullMinHeight() const;
    virtual std::int32_t miniMaxSize() const;
    virtual std::int32_t defaultFullWidth() const;
    virtual std::int32_t defaultFullHeight() const;

    virtual WindowRect rectForFull(const WindowRect& rect, const WindowRect& workArea, ResizeEdge horizontal,
                                   ResizeEdge vertical) const = 0;
    virtual WindowRect rectForMini(const WindowRect& rect, const WindowRect& workArea, ResizeEdge horizontal,
                                   ResizeEdge vertical) const = 0;
    virtual WindowRect rectForSameMode(const WindowRect& rect, const WindowRect& workArea, ResizeEdge horizontal,
                                       ResizeEdge vertical) const = 0;

    WindowRect currentRect() const { return isMiniMode ? miniRect : fullRect; }
    void switchToMini();
    void switchToFull();
    // Keeps the rectangle for the current mode when it fits that mode's limits.
    bool storeRect(const WindowRect& rect);
    // The size-driven switch between the modes while the user drags an edge.
    void onResize(const WindowRect& rect, const WindowRect& workArea, ResizeEdge horizontal, ResizeEdge vertical);

    WindowRect fullRect;
    WindowRect miniRect;
    bool isMiniMode = false;
    bool resizeArmed = true;
    bool isMaximized = false;

    // The two system metrics the mini limits add, read once at program start.
    static std::int32_t sizeFrameWidth();
    static std::int32_t captionHeight();

private:
    Observer* const m_observer;
};

} // namespace Kelvra
