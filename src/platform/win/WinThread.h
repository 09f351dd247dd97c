// Windows stand-in: thread ids. Backed by the kernel's thread id (gettid), never 0.
#pragma once

#include "platform/win/WinTypes.h"

DWORD GetCurrentThreadId();
