// Windows stand-in: thread ids. Backed by the kernel's thread id (gettid), never 0.
#pragma once

#include "platform/win/WinTypes.h"

DWORD GetCurrentThreadId();

// Sleeps for the time given; an alertable sleep has no queued calls to run here, so it always
// returns 0 after the full time.
DWORD SleepEx(DWORD milliseconds, BOOL alertable);
