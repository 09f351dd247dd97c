// Windows stand-in: file handles with positional reads and writes, whole-file locks, free disk space
// and the system folders.
//
// Backed by open(2), pread/pwrite, flock (a lock held through one handle cannot be taken through another,
// in this process or another) and statvfs. Sharing modes have no Linux equivalent and are accepted
// without effect. The system folders sit under a configurable system root ("/" by default): the
// Windows folder is "<root>usr" and the programs folder "<root>opt".
#pragma once

#include <string>

#include "platform/win/WinTypes.h"

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD GENERIC_EXECUTE = 0x20000000u;
constexpr DWORD FILE_APPEND_DATA = 0x0004u;
constexpr DWORD FILE_WRITE_ATTRIBUTES = 0x0100u;

constexpr DWORD FILE_SHARE_READ = 0x1u;
constexpr DWORD FILE_SHARE_WRITE = 0x2u;
constexpr DWORD FILE_SHARE_DELETE = 0x4u;

constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2u;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80u;
constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x100u;
constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000u;
constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000u;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;

HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(-1);

struct OVERLAPPED {
    DWORD Offset = 0;
    DWORD OffsetHigh = 0;
};

HANDLE CreateFileW(
    LPCWSTR path, DWORD access, DWORD shareMode, LPVOID security, DWORD creation, DWORD flags, HANDLE templateFile);
// With an OVERLAPPED the offset travels with the request and the handle's position plays no part.
// A read at or beyond the end of the file fails with ERROR_HANDLE_EOF.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD count, LPDWORD done, OVERLAPPED* overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD done, OVERLAPPED* overlapped);
// Only whole-file ranges are modelled (offset 0, any length).
BOOL LockFile(HANDLE file, DWORD offsetLow, DWORD offsetHigh, DWORD lengthLow, DWORD lengthHigh);
BOOL UnlockFile(HANDLE file, DWORD offsetLow, DWORD offsetHigh, DWORD lengthLow, DWORD lengthHigh);
BOOL CloseHandle(HANDLE handle);

BOOL GetDiskFreeSpaceExW(LPCWSTR folder, ULONGLONG* freeToCaller, ULONGLONG* total, ULONGLONG* totalFree);
// Writes the Windows folder; returns its length, or the size needed when the buffer is too small.
UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size);

// Copies a file over std::filesystem::copy_file; with failIfExists FALSE an existing destination is
// replaced. On failure the last error is the platform's code for the cause. Fails with the armed error
// when the fault switch "CopyFileW" is set (WinFaults.h).
BOOL CopyFileW(LPCWSTR existingFile, LPCWSTR newFile, BOOL failIfExists);

// The system's message for an error code, as narrow text.
std::string FormatSystemMessage(DWORD error);

namespace WinStandIn {

// The root under which the system folders are placed; ends with "/".
void setSystemRoot(const std::string& root);
std::string systemRoot();
std::string programFilesDirectory();

// Fault switches for the failure paths of the callers.
void failNextDiskSpaceQuery();
void failWindowsDirectoryQuery(bool fail);

} // namespace WinStandIn
