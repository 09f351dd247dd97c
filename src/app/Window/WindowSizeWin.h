// The window rectangles with their limits scaled for the screen's DPI, kept in the registry under the
// program's key ("WindowPos") so that the window reopens where it was.
#pragma once

#include "app/Window/WindowSize.h"

namespace Kelvra {

class WindowSizeWin : public WindowSize {
public:
    explicit WindowSizeWin(Observer* observer);

    bool load() override;
    bool save() override;

    std::int32_t miniMinWidth() const override { return m_miniMinWidth; }
    std::int32_t miniMinHeight() const override { return m_miniMinHeight; }
    std::int32_t fullMinWidth() const override { return m_fullMinWidth; }
    std::int32_t fullMinHeight() const override { return m_fullMinHeight; }
    std::int32_t miniMaxSize() const override { return m_miniMaxSize; }
    std::int32_t defaultFullWidth() const override { return m_defaultFullWidth; }
    std::int32_t defaultFullHeight() const override { return m_defaultFullHeight; }

    WindowRect rectForFull(const WindowRect& rect, const WindowRect& workArea, ResizeEdge horizontal,
                           ResizeEdge vertical) const override;
    WindowRect rectForMini(const WindowRect& rect, const WindowRect& workArea, ResizeEdge horizontal,
                           ResizeEdge vertical) const override;
    WindowRect rectForSameMode(const WindowRect& rect, const WindowRect& workArea, ResizeEdge horizontal,
                               ResizeEdge vertical) const override;

    // "SOFTWARE\Orvane\Orvane Music\WindowPos" under the current user.
    static const char16_t* const registryKey;

private:
    std::int32_t m_miniMinWidth;
    std::int32_t m_miniMinHeight;
    std::int32_t m_fullMinWidth;
    std::int32_t m_fullMinHeight;
    std::int32_t m_miniMaxSize;
    std::int32_t m_defaultFullWidth;
    std::int32_t m_defaultFullHeight;
};

} // namespace Kelvra
