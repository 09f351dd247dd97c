// Windows stand-in: the account name of the calling thread's user.
// Backed by the login name of the process's effective user (getpwuid_r), looked up once and cached.
#pragma once

#include "platform/win/WinTypes.h"

// Writes the user name and its terminating 0 into buffer, *size in characters.
// When the buffer is too small: FALSE, *size set to the size needed, last error ERROR_INSUFFICIENT_BUFFER.
BOOL GetUserNameW(LPWSTR buffer, LPDWORD size);

DWORD GetLastError();
void SetLastError(DWORD error);
