// Runs the framework's main-thread tasks from a test, for tests whose thread is the main thread.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "platform/cef/CefMessageLoop.h"

namespace TestSupport {

// Until the condition holds, giving the pump its turn between looks; false on timeout.
inline bool eventually(
    const std::function<bool()>& done, const std::function<void()>& pump = [] {},
    std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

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
