// Windows stand-in: the version tests. The reported version is configured (by default 10.0, a
// workstation) and answered through the same calls the platform offers. A debugger counts as attached
// when the process is traced (TracerPid in /proc/self/status).
#pragma once

#include <cstdint>

#include "platform/win/WinTypes.h"

using ULONGLONG = std::uint64_t;
using WORD = std::uint16_t;

struct OSVERSIONINFOEXW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    unsigned char wProductType;
    unsigned char wReserved;
};

constexpr DWORD VER_MINORVERSION = 0x0000001;
constexpr DWORD VER_MAJORVERSION = 0x0000002;
constexpr DWORD VER_PRODUCT_TYPE = 0x0000080;
constexpr unsigned char VER_GREATER_EQUAL = 3;
constexpr unsigned char VER_NT_WORKSTATION = 1;
constexpr unsigned char VER_NT_DOMAIN_CONTROLLER = 2;
constexpr unsigned char VER_NT_SERVER = 3;
constexpr DWORD ERROR_OLD_WIN_VERSION = 1150;

ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, unsigned char condition);
// TRUE when the reported version satisfies every field named in the type mask.
BOOL VerifyVersionInfoW(OSVERSIONINFOEXW* info, DWORD typeMask, ULONGLONG conditionMask);
BOOL IsDebuggerPresent();
// Fills the major and minor version and the product type with the reported version (the size field
// must be set, as on the platform); FALSE for a null pointer.
BOOL GetVersionExW(OSVERSIONINFOEXW* info);

namespace WinStandIn {

void setReportedVersion(DWORD major, DWORD minor, unsigned char productType);
// Makes every version test fail with the given error (0 restores them).
void failVersionTests(DWORD error);

} // namespace WinStandIn
