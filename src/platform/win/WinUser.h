// Windows stand-in: the account name of the calling thread's user.
// Backed by the login name of the process's effective user (getpwuid_r, read as UTF-8), looked up once
// and cached.
#pragma once

#include <string>

#include "platform/win/WinTypes.h"

// Writes the user name and its terminating 0 into buffer, *size in characters.
// When the buffer is too small: FALSE, *size set to the size needed, last error ERROR_INSUFFICIENT_BUFFER.
BOOL GetUserNameW(LPWSTR buffer, LPDWORD size);

namespace WinStandIn {
// The account name of a login name's bytes: UTF-8, or byte for byte when they are not UTF-8.
std::u16string userNameFromLogin(const std::string& login);
} // namespace WinStandIn

DWORD GetLastError();
void SetLastError(DWORD error);

constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
// The system's text for an error code (FORMAT_MESSAGE_FROM_SYSTEM): the number of characters written,
// 0 for a code the stand-in's message table does not hold.
DWORD FormatMessageW(DWORD flags, const void* source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     void* arguments);
