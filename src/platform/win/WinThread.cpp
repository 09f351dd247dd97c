/*
 * Answers thread ids from gettid, cached once per thread, and sleeps through the standard thread
 * library.
 */
#include "platform/win/WinThread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

DWORD GetCurrentThreadId()
{
    thread_local const DWORD id = static_cast<DWORD>(syscall(SYS_gettid));
    return id;
}

DWORD SleepEx(DWORD milliseconds, BOOL)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return 0;
}
