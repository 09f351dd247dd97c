// Windows stand-in: the basic Win32 value types the program's code is written against.
// Wide characters are UTF-16 code units, as on the original platform.
#pragma once

#include <cstdint>

using BOOL = int;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using WCHAR = char16_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPDWORD = DWORD*;

#ifndef TRUE
// Guarded so that a definition seen earlier is kept.
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Error codes held by SetLastError and read back by GetLastError.
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_MORE_DATA = 234;

using UINT = std::uint32_t;
using HANDLE = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using ULONGLONG = std::uint64_t;

// Incomplete here; window handles are pointers to records that only the window code can read.
struct HWND__;
using HWND = HWND__*;
// Module handles point to a type that is only declared, so they can be passed and compared but
// never read through.
struct WinModule;
using HINSTANCE = WinModule*;
using HMODULE = HINSTANCE;
using INT = int;

// Show commands passed to ShowWindow.
constexpr INT SW_HIDE = 0;
constexpr INT SW_SHOWNORMAL = 1;

// More error codes set by the window, file and parameter checks.
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_WRITE_PROTECT = 19;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_LOCK_VIOLATION = 33;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_DIRECTORY = 267;

// Sixteen bytes of identifier in four fields, 4 + 2 + 2 + 8 bytes.
struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    unsigned char Data4[8];
};

// Equal when the three leading fields and all eight Data4 bytes match; comparing field by field
// means padding bytes never count.
inline bool operator==(const GUID& a, const GUID& b)
{
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
        return false;
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i])
            return false;
    }
    return true;
}
