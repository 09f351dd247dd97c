/*
 * Answers version queries from a configured version held in atomics, and reports a debugger from
 * the process status file. setReportedVersion changes what VerifyVersionInfoW and GetVersionExW
 * report. failVersionTests makes VerifyVersionInfoW fail with the given error until it is called
 * again with 0.
 */
#include "platform/win/WinVersion.h"

#include <atomic>
#include <fstream>
#include <string>

#include "platform/win/WinUser.h"

namespace {

// Atomic, so configuring on one thread while another queries does not race.
std::atomic<DWORD> reportedMajor{10};
std::atomic<DWORD> reportedMinor{0};
std::atomic<unsigned char> reportedProductType{VER_NT_WORKSTATION};
// 0 means no forced failure.
std::atomic<DWORD> versionFault{0};

} // namespace

// Example: VER_MAJORVERSION is bit 1, so condition 3 sets 3 << 3, which is 0x18; only the low
// eight field bits are looked at.
ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, unsigned char condition)
{
    // Three bits of condition per field, in the order of the field bits.
    for (int bit = 0; bit < 8; ++bit) {
        if (typeMask & (1u << bit))
            conditionMask |= static_cast<ULONGLONG>(condition & 7) << (3 * bit);
    }
    return conditionMask;
}

BOOL VerifyVersionInfoW(OSVERSIONINFOEXW* info, DWORD typeMask, ULONGLONG)
{
    // A forced failure comes before any argument check.
    if (const DWORD error = versionFault.load()) {
        SetLastError(error);
        return FALSE;
    }
    // The size field must equal the structure size exactly.
    if (!info || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Each field named in typeMask passes when the reported value is at least the requested one;
    // the condition mask is not read.
    bool holds = true;
    if (typeMask & VER_MAJORVERSION)
        holds = holds && reportedMajor.load() >= info->dwMajorVersion;
    if (typeMask & VER_MINORVERSION)
        holds = holds && reportedMinor.load() >= info->dwMinorVersion;
    if (typeMask & VER_PRODUCT_TYPE)
        holds = holds && reportedProductType.load() >= info->wProductType;
    if (!holds)
        SetLastError(ERROR_OLD_WIN_VERSION);
    return holds ? TRUE : FALSE;
}

BOOL IsDebuggerPresent()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // Reads the number after the ten-character prefix; nonzero means the process is traced.
        if (line.rfind("TracerPid:", 0) == 0)
            return std::stoi(line.substr(10)) != 0 ? TRUE : FALSE;
    }
    return FALSE;
}

BOOL GetVersionExW(OSVERSIONINFOEXW* info)
{
    // The size must cover at least the five leading DWORD fields; the product type is written only
    // when the size covers the whole structure.
    if (!info || info->dwOSVersionInfoSize < sizeof(DWORD) * 5)
        return FALSE;
    info->dwMajorVersion = reportedMajor.load();
    info->dwMinorVersion = reportedMinor.load();
    info->dwBuildNumber = 0;
    info->dwPlatformId = 2;
    if (info->dwOSVersionInfoSize >= sizeof(OSVERSIONINFOEXW))
        info->wProductType = reportedProductType.load();
    return TRUE;
}

namespace WinStandIn {

void setReportedVersion(DWORD major, DWORD minor, unsigned char productType)
{
    reportedMajor = major;
    reportedMinor = minor;
    reportedProductType = productType;
}

void failVersionTests(DWORD error)
{
    versionFault = error;
}

} // namespace WinStandIn
