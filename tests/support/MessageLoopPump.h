// Runs the framework's main-thread tasks from a test, for tests whose thread is the main thread.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "platform/cef/CefMessageLoop.h"

namespace TestSupport {

// Until the condition holds; false on timeout.
inline bool pumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(20000))
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        CefDoMessageLoopWork();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// For a while, so that anything posted late would arrive.
inline void pumpFor(std::chrono::milliseconds duration)
{
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        CefDoMessageLoopWork();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace TestSupport
