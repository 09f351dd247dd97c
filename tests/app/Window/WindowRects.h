// Window rectangles written as the tests think of them: left, right, top, bottom.
#pragma once

#include <cstdint>

#include "app/Window/WindowRect.h"

inline Kelvra::WindowRect rect(std::int32_t left, std::int32_t right, std::int32_t top, std::int32_t bottom)
{
    return Kelvra::WindowRect{left, right, top, bottom};
}
