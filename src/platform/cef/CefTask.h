// Embedded-browser stand-in: tasks and the framework's threads.
//
// Threads by number: TID_UI (0) is the browser process's main thread, 1 to 6 the browser's other threads
// (TID_IO is 6), TID_RENDERER (7) a render process's main thread. A browser process has 0 to 6, a render
// process only 7; the main thread's queue runs inside the message loop (CefMessageLoop.h). Posting is FIFO
// per thread (delayed tasks when they fall due) and never runs a task inline. A post to a thread that does
// not exist in this process, or after shut-down, returns false and releases the task.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/cef/CefBase.h"

enum cef_thread_id_t {
    TID_UI = 0,
    TID_DB = 1,
    TID_FILE = 2,
    TID_FILE_USER_BLOCKING = 3,
    TID_PROCESS_LAUNCHER = 4,
    TID_CACHE = 5,
    TID_IO = 6,
    TID_RENDERER = 7,
};
using CefThreadId = cef_thread_id_t;

class CefTask : public virtual CefBaseRefCounted {
public:
    virtual void Execute() = 0;
};

// A task that runs the closure.
CefRefPtr<CefTask> CefCreateClosureTask(std::function<void()> closure);

bool CefPostTask(CefThreadId threadId, CefRefPtr<CefTask> task);
bool CefPostDelayedTask(CefThreadId threadId, CefRefPtr<CefTask> task, std::int64_t delayMs);
bool CefCurrentlyOn(CefThreadId threadId);

namespace CefStandIn {

// Takes the delayed tasks (delay above 0) that the program posts, and answers whether it took the task;
// a test installs one to run them on its own clock. An empty handler leaves them to the threads' real
// time.
using DelayedTaskHandler = std::function<bool(CefThreadId threadId, CefRefPtr<CefTask> task, std::int64_t delayMs)>;
void setDelayedTaskHandler(DelayedTaskHandler handler);

// The stand-in's own housekeeping timers, and the program's pumps, which stay on real time.
bool postDelayedTaskOnRealTime(CefThreadId threadId, CefRefPtr<CefTask> task, std::int64_t delayMs);

} // namespace CefStandIn
