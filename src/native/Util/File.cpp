/*
 * Translates the File flag bits into the arguments of CreateFileW and wraps the resulting handle.
 * Reads and writes each carry their own offset in an OVERLAPPED structure, so no shared file
 * position is involved. The constructor throws when opening fails; afterwards each operation
 * checks the handle first, and close resets it so that a second close does nothing.
 */
#include "native/Util/File.h"

#include <stdexcept>
#include <string>

#include "platform/win/WinFile.h"
#include "platform/win/WinUser.h"

namespace Foundation {

namespace {

// The first matching flag decides, so OPEN|CREATE gives CREATE_NEW and OPEN_TRUNCATED beats every
// other creation flag.
DWORD creationMode(int flags)
{
    if (flags & File::OPEN_TRUNCATED)
        return TRUNCATE_EXISTING;
    if (flags & File::CREATE_ALWAYS)
        return CREATE_ALWAYS;
    if (flags & File::OPEN_ALWAYS)
        return OPEN_ALWAYS;
    if (flags & File::CREATE)
        return CREATE_NEW;
    if (flags & File::OPEN)
        return OPEN_EXISTING;
    throw std::invalid_argument(
        "A creation or opening flag is required (OPEN|CREATE|OPEN_ALWAYS|CREATE_ALWAYS|OPEN_TRUNCATED)");
}

DWORD accessOf(int flags)
{
    DWORD access = 0;
    if (flags & File::READ)
        access |= GENERIC_READ;
    // APPEND wins over WRITE: with both set, the handle can only append.
    if (flags & File::APPEND)
        access |= FILE_APPEND_DATA;
    else if (flags & File::WRITE)
        access |= GENERIC_WRITE;
    if (flags & File::WRITE_ATTRIBUTES)
        access |= FILE_WRITE_ATTRIBUTES;
    if (flags & File::EXECUTE)
        access |= GENERIC_EXECUTE;
    return access;
}

DWORD sharingOf(int flags)
{
    DWORD share = 0;
    // Sharing is granted by default; the EXCL flags take it away.
    if (!(flags & File::EXCL_READ))
        share |= FILE_SHARE_READ;
    if (!(flags & File::EXCL_WRITE))
        share |= FILE_SHARE_WRITE;
    if (flags & File::SHARE_DELETE)
        share |= FILE_SHARE_DELETE;
    return share;
}

DWORD attributesOf(int flags)
{
    DWORD attributes = 0;
    if (flags & File::ASYNC)
        attributes |= FILE_FLAG_OVERLAPPED;
    if (flags & File::TEMPORARY)
        attributes |= FILE_ATTRIBUTE_TEMPORARY;
    if (flags & File::HIDDEN)
        attributes |= FILE_ATTRIBUTE_HIDDEN;
    if (flags & File::DELETE_ON_CLOSE)
        attributes |= FILE_FLAG_DELETE_ON_CLOSE;
    if (flags & File::BACKUP_SEMANTICS)
        attributes |= FILE_FLAG_BACKUP_SEMANTICS;
    // With no attribute flag set, FILE_ATTRIBUTE_NORMAL is passed instead of zero.
    return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}

OVERLAPPED at(std::int64_t offset)
{
    OVERLAPPED overlapped;
    // Splits the offset into 32-bit halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
    overlapped.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
    overlapped.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    return overlapped;
}

} // namespace

std::string lastSystemErrorMessage()
{
    // Read first, before any further system call can overwrite the thread's error code.
    const DWORD error = GetLastError();
    if (error == ERROR_SUCCESS)
        return "No error message has been recorded";
    return FormatSystemMessage(error);
}

File::File(const StringImpl& path, int flags)
    : m_path(path)
    , m_handle(INVALID_HANDLE_VALUE)
{
    // Evaluated before CreateFileW, so a missing creation flag throws without opening anything.
    const DWORD creation = creationMode(flags);
    m_handle = CreateFileW(
        m_path.c_str(), accessOf(flags), sharingOf(flags), nullptr, creation, attributesOf(flags), nullptr);
    if (m_handle == INVALID_HANDLE_VALUE)
        throw std::runtime_error(lastSystemErrorMessage());
}

File::~File()
{
    close();
}

int File::read(std::int64_t offset, void* buffer, int count)
{
    if (m_handle == INVALID_HANDLE_VALUE || count < 0)
        return -1;
    OVERLAPPED overlapped = at(offset);
    DWORD done = 0;
    // The OVERLAPPED offset makes the read positional; done receives the number of bytes actually
    // read.
    if (ReadFile(m_handle, buffer, static_cast<DWORD>(count), &done, &overlapped))
        return static_cast<int>(done);
    // Reading at or past the end is reported as zero bytes, not as an error.
    if (GetLastError() == ERROR_HANDLE_EOF)
        return 0;
    throw std::runtime_error(lastSystemErrorMessage());
}

int File::write(std::int64_t offset, const void* buffer, int count)
{
    if (m_handle == INVALID_HANDLE_VALUE || count < 0)
        return -1;
    OVERLAPPED overlapped = at(offset);
    DWORD done = 0;
    // Unlike read, a failed write returns -1 instead of throwing.
    if (!WriteFile(m_handle, buffer, static_cast<DWORD>(count), &done, &overlapped))
        return -1;
    return static_cast<int>(done);
}

bool File::lock()
{
    // Locks the range from byte 0 through 2^64 - 1, which covers the whole file however large it
    // grows.
    return m_handle != INVALID_HANDLE_VALUE && LockFile(m_handle, 0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu);
}

bool File::unlock()
{
    return m_handle != INVALID_HANDLE_VALUE && UnlockFile(m_handle, 0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu);
}

void File::close()
{
    if (m_handle == INVALID_HANDLE_VALUE)
        return;
    CloseHandle(m_handle);
    // Resetting the handle makes any later close, including the one in the destructor, a no-op.
    m_handle = INVALID_HANDLE_VALUE;
}

} // namespace Foundation
