/*
 * Emulates Windows file calls over POSIX. CreateFileW heap-allocates a FileHandle that owns a
 * descriptor, and every other handle call recovers it through fileOf. Failures set the last error
 * and return FALSE, with errno mapped by errorFromErrno. CloseHandle is the only place the handle
 * is freed, and it unlinks the file first when delete-on-close was requested. A mutex-guarded
 * system root places the Windows and programs folders, and two atomic switches force the
 * disk-space and Windows-folder queries to fail.
 */
#include "platform/win/WinFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "native/Util/Strings.h"
#include "platform/win/WinFaults.h"
#include "platform/win/WinUser.h"

namespace {

// path is kept only so CloseHandle can unlink the file when deleteOnClose is set.
struct FileHandle {
    int fd;
    std::string path;
    bool deleteOnClose;
};

std::mutex configMutex;
std::string configuredRoot = "/";
// One-shot: the next GetDiskFreeSpaceExW that sees it also clears it.
std::atomic<bool> diskSpaceFault{false};
// Unlike diskSpaceFault, this stays in force until failWindowsDirectoryQuery(false).
std::atomic<bool> windowsDirectoryFault{false};

// Any errno not listed, for example EINVAL or EIO, becomes ERROR_INVALID_PARAMETER.
DWORD errorFromErrno(int error)
{
    switch (error) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EROFS:
        return ERROR_WRITE_PROTECT;
    // This is what a non-blocking flock returns when another open file description holds the lock.
    case EWOULDBLOCK:
        return ERROR_LOCK_VIOLATION;
    case ENOSPC:
        return ERROR_DISK_FULL;
    case EISDIR:
        return ERROR_DIRECTORY;
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

BOOL failWith(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

FileHandle* fileOf(HANDLE handle)
{
    // Both null and INVALID_HANDLE_VALUE are rejected; any other pointer is taken to be one
    // CreateFileW returned.
    return handle && handle != INVALID_HANDLE_VALUE ? static_cast<FileHandle*>(handle) : nullptr;
}

int openFlags(DWORD access, DWORD creation)
{
    // GENERIC_EXECUTE counts as reading, and FILE_WRITE_ATTRIBUTES alone opens for writing, so
    // GENERIC_READ|FILE_WRITE_ATTRIBUTES gives O_RDWR.
    const bool reads = access & (GENERIC_READ | GENERIC_EXECUTE);
    const bool writes = access & (GENERIC_WRITE | FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES);
    int flags = writes ? (reads ? O_RDWR : O_WRONLY) : O_RDONLY;
    // FILE_APPEND_DATA without GENERIC_WRITE sends every write to the end of the file; with
    // GENERIC_WRITE it adds nothing.
    if ((access & FILE_APPEND_DATA) && !(access & GENERIC_WRITE))
        flags |= O_APPEND;
    switch (creation) {
    case CREATE_NEW:
        return flags | O_CREAT | O_EXCL;
    case CREATE_ALWAYS:
        return flags | O_CREAT | O_TRUNC;
    case OPEN_ALWAYS:
        return flags | O_CREAT;
    case TRUNCATE_EXISTING:
        return flags | O_TRUNC;
    // OPEN_EXISTING adds no creation flag, so a missing file fails with ENOENT, which maps to
    // ERROR_FILE_NOT_FOUND.
    default:
        return flags;
    }
}

std::int64_t offsetOf(const OVERLAPPED* overlapped)
{
    // For example, OffsetHigh 1 and Offset 16 give 4294967312.
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset);
}

std::string narrowPath(LPCWSTR path)
{
    return path ? Foundation::toUtf8(std::u16string(path)) : std::string();
}

} // namespace

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD, LPVOID, DWORD creation, DWORD flags, HANDLE)
{
    // Values outside CREATE_NEW..TRUNCATE_EXISTING (1..5) are refused before the file system is
    // touched.
    if (creation < CREATE_NEW || creation > TRUNCATE_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::string name = narrowPath(path);
    // New files get mode 0644 before the umask applies, and O_CLOEXEC keeps the descriptor out of
    // child processes. Share mode, security and template are ignored.
    const int fd = ::open(name.c_str(), openFlags(access, creation) | O_CLOEXEC, 0644);
    if (fd < 0) {
        SetLastError(errorFromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return new FileHandle{fd, name, (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0};
}

BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD count, LPDWORD done, OVERLAPPED* overlapped)
{
    FileHandle* file = fileOf(handle);
    if (!file)
        return failWith(ERROR_INVALID_HANDLE);
    // With an OVERLAPPED the read is positional and leaves the descriptor's offset unchanged.
    const ssize_t result
        = overlapped ? ::pread(file->fd, buffer, count, offsetOf(overlapped)) : ::read(file->fd, buffer, count);
    if (result < 0)
        return failWith(errorFromErrno(errno));
    if (done)
        *done = static_cast<DWORD>(result);
    // Only positional reads report end of file as an error; a plain read that returns 0 bytes
    // succeeds with done set to 0.
    if (result == 0 && count > 0 && overlapped)
        return failWith(ERROR_HANDLE_EOF);
    return TRUE;
}

BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD count, LPDWORD done, OVERLAPPED* overlapped)
{
    FileHandle* file = fileOf(handle);
    if (!file)
        return failWith(ERROR_INVALID_HANDLE);
    const ssize_t result
        = overlapped ? ::pwrite(file->fd, buffer, count, offsetOf(overlapped)) : ::write(file->fd, buffer, count);
    if (result < 0)
        return failWith(errorFromErrno(errno));
    // A short write still returns TRUE; the shortfall shows only in done.
    if (done)
        *done = static_cast<DWORD>(result);
    return TRUE;
}

BOOL LockFile(HANDLE handle, DWORD, DWORD, DWORD, DWORD)
{
    FileHandle* file = fileOf(handle);
    if (!file)
        return failWith(ERROR_INVALID_HANDLE);
    // LOCK_NB makes a held lock fail at once with ERROR_LOCK_VIOLATION instead of waiting. The
    // range arguments are ignored.
    if (::flock(file->fd, LOCK_EX | LOCK_NB) != 0)
        return failWith(errorFromErrno(errno));
    return TRUE;
}

BOOL UnlockFile(HANDLE handle, DWORD, DWORD, DWORD, DWORD)
{
    FileHandle* file = fileOf(handle);
    if (!file)
        return failWith(ERROR_INVALID_HANDLE);
    if (::flock(file->fd, LOCK_UN) != 0)
        return failWith(errorFromErrno(errno));
    return TRUE;
}

BOOL CloseHandle(HANDLE handle)
{
    FileHandle* file = fileOf(handle);
    if (!file)
        return failWith(ERROR_INVALID_HANDLE);
    // The file is unlinked before close, so the name is removed even if close then fails.
    if (file->deleteOnClose)
        ::unlink(file->path.c_str());
    const int result = ::close(file->fd);
    // The handle is freed whatever close returns, so it must not be closed a second time.
    delete file;
    return result == 0 ? TRUE : failWith(errorFromErrno(errno));
}

BOOL GetDiskFreeSpaceExW(LPCWSTR folder, ULONGLONG* freeToCaller, ULONGLONG* total, ULONGLONG* totalFree)
{
    // exchange consumes the one-shot switch, so each arming fails only one query.
    if (diskSpaceFault.exchange(false))
        return failWith(ERROR_PATH_NOT_FOUND);
    struct statvfs info { };
    if (::statvfs(narrowPath(folder).c_str(), &info) != 0)
        return failWith(errorFromErrno(errno));
    // Each size is a block count times the fragment size. f_bavail leaves out blocks reserved for
    // root, so freeToCaller can be below totalFree.
    if (freeToCaller)
        *freeToCaller = static_cast<ULONGLONG>(info.f_bavail) * info.f_frsize;
    if (total)
        *total = static_cast<ULONGLONG>(info.f_blocks) * info.f_frsize;
    if (totalFree)
        *totalFree = static_cast<ULONGLONG>(info.f_bfree) * info.f_frsize;
    return TRUE;
}

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size)
{
    if (windowsDirectoryFault.load()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return 0;
    }
    const std::u16string folder = Foundation::toWide(WinStandIn::systemRoot() + "usr");
    // The size needed includes the terminator. With folder "/usr" (4 characters), a size of 4
    // returns 5, while a size of 5 copies the folder and returns 4.
    if (!buffer || size <= folder.size())
        return static_cast<UINT>(folder.size() + 1);
    folder.copy(buffer, folder.size());
    buffer[folder.size()] = u'\0';
    return static_cast<UINT>(folder.size());
}

std::string FormatSystemMessage(DWORD error)
{
    switch (error) {
    case ERROR_SUCCESS:
        return "The operation completed successfully.";
    case ERROR_FILE_NOT_FOUND:
        return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND:
        return "The system cannot find the path specified.";
    case ERROR_ACCESS_DENIED:
        return "Access is denied.";
    case ERROR_INVALID_HANDLE:
        return "The handle is invalid.";
    case ERROR_LOCK_VIOLATION:
        return "The process cannot access the file because another process has locked a portion of the file.";
    case ERROR_HANDLE_EOF:
        return "Reached the end of the file.";
    case ERROR_FILE_EXISTS:
        return "The file exists.";
    case ERROR_DISK_FULL:
        return "There is not enough space on the disk.";
    case ERROR_DIRECTORY:
        return "The directory name is invalid.";
    default:
        // Any other code n gives "System error n.".
        return "System error " + std::to_string(error) + ".";
    }
}

BOOL CopyFileW(LPCWSTR existingFile, LPCWSTR newFile, BOOL failIfExists)
{
    if (!existingFile || !newFile)
        return failWith(ERROR_INVALID_PARAMETER);
    // The armed fault is checked after the argument check, so null paths still fail with
    // ERROR_INVALID_PARAMETER while a fault is armed.
    if (const DWORD fault = WinStandIn::takeFault("CopyFileW"))
        return failWith(fault);
    const std::filesystem::path source(Foundation::toUtf8(existingFile));
    const std::filesystem::path destination(Foundation::toUtf8(newFile));
    const auto options = failIfExists ? std::filesystem::copy_options::none
                                      : std::filesystem::copy_options::overwrite_existing;
    std::error_code error;
    // Directories are refused as ERROR_ACCESS_DENIED before copy_file is tried.
    if (std::filesystem::is_directory(source, error))
        return failWith(ERROR_ACCESS_DENIED);
    if (!std::filesystem::copy_file(source, destination, options, error))
        return failWith(error ? errorFromErrno(error.value()) : ERROR_FILE_EXISTS);
    return TRUE;
}

namespace WinStandIn {

void setSystemRoot(const std::string& root)
{
    std::lock_guard<std::mutex> guard(configMutex);
    // An empty root stays empty, and any other root gets a trailing slash, so "/tmp/sys" becomes
    // "/tmp/sys/".
    configuredRoot = root.empty() || root.back() == '/' ? root : root + "/";
}

std::string systemRoot()
{
    std::lock_guard<std::mutex> guard(configMutex);
    return configuredRoot;
}

std::string programFilesDirectory()
{
    return systemRoot() + "opt";
}

void failNextDiskSpaceQuery()
{
    diskSpaceFault = true;
}

void failWindowsDirectoryQuery(bool fail)
{
    windowsDirectoryFault = fail;
}

} // namespace WinStandIn
