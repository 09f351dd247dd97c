// A window rectangle in screen coordinates; a new rectangle is the null rectangle (all zero).
#pragma once

#include <cstdint>

namespace Kelvra {

struct WindowRect {
    std::int32_t left = 0;
    std::int32_t right = 0;
    std::int32_t top = 0;
    std::int32_t bottom = 0;

    std::int32_t width() const { return right - left; }
    std::int32_t height() const { return bottom - top; }
    bool isNull() const { return left == 0 && right == 0 && top == 0 && bottom == 0; }
    bool operator==(const WindowRect& other) const
    {
        return left == other.left && right == other.right && top == other.top && bottom == other.bottom;
    }
    bool operator!=(const WindowRect& other) const { return !(*this == other); }
};

} // namespace Kelvra
