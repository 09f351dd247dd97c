// One open file with positional reads and writes and a whole-file lock.
#pragma once

#include <cstdint>

#include "native/Util/StringImpl.h"

namespace Foundation {

class File {
public:
    enum Flags {
        OPEN = 0x1,
        CREATE = 0x2,
        OPEN_ALWAYS = 0x4,
        CREATE_ALWAYS = 0x8,
        OPEN_TRUNCATED = 0x10,
        READ = 0x20,
        WRITE = 0x40,
        APPEND = 0x80,
        EXCL_READ = 0x100,
        EXCL_WRITE = 0x200,
        ASYNC = 0x400,
        TEMPORARY = 0x800,
        HIDDEN = 0x1000,
        DELETE_ON_CLOSE = 0x2000,
        WRITE_ATTRIBUTES = 0x4000,
        SHARE_DELETE = 0x10000,
        BACKUP_SEMANTICS = 0x40000,
        EXECUTE = 0x80000,
    };

    // Opens at once. Throws std::invalid_argument without a creation flag and std::runtime_error
    // with the system's message when the open fails.
    File(const StringImpl& path, int flags);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Bytes read (0 at or beyond the end); -1 without a handle or for a negative count.
    // Throws std::runtime_error on a failure other than the end of the file.
    int read(std::int64_t offset, void* buffer, int count);
    // Bytes written; -1 without a handle, for a negative count or on failure.
    int write(std::int64_t offset, const void* buffer, int count);
    bool lock();
    bool unlock();
    void close();

    const StringImpl& path() const { return m_path; }

private:
    StringImpl m_path;
    void* m_handle;
};

// The calling thread's last system error as text.
std::string lastSystemErrorMessage();

} // namespace Foundation
