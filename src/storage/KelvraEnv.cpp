#include "storage/KelvraEnv.h"

#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>

#include "native/Util/File.h"
#include "native/Util/FileSystem.h"
#include "native/Util/Strings.h"

namespace leveldb {

namespace fs = boost::filesystem;

namespace {

Status ioError(const std::string& name, const std::string& message)
{
    return Status::IOError(name, message);
}

Status errnoError(const std::string& name)
{
    return ioError(name, std::strerror(errno));
}

Foundation::StringImpl widePath(const std::string& name)
{
    return Foundation::toWide(name);
}

class KelvraSequentialFile : public SequentialFile {
public:
    KelvraSequentialFile(std::string name, std::FILE* stream)
        : m_name(std::move(name))
        , m_stream(stream)
    {
    }
    ~KelvraSequentialFile() override
    {
        if (m_stream)
            std::fclose(m_stream);
    }

    Status Read(size_t n, Slice* result, char* scratch) override
    {
        const size_t got = std::fread(scratch, 1, n, m_stream);
        *result = Slice(scratch, got);
        if (got < n && !std::feof(m_stream))
            return errnoError(m_name);
        return Status::OK();
    }

    Status Skip(uint64_t n) override
    {
        if (std::fseek(m_stream, static_cast<long>(n), SEEK_CUR) != 0)
            return errnoError(m_name);
        return Status::OK();
    }

private:
    std::string m_name;
    std::FILE* m_stream;
};

class KelvraRandomAccessFile : public RandomAccessFile {
public:
    KelvraRandomAccessFile(std::string name, std::unique_ptr<Foundation::File> file)
        : m_name(std::move(name))
        , m_file(std::move(file))
    {
    }

    Status Read(uint64_t offset, size_t n, Slice* result, char* scratch) const override
    {
        int got = 0;
        try {
            got = m_file->read(static_cast<std::int64_t>(offset), scratch, static_cast<int>(n));
        } catch (const std::exception&) {
            got = -1;
        }
        if (got <= 0 && n > 0) {
            *result = Slice(scratch, 0);
            return ioError(m_name, "Could not perform read");
        }
        *result = Slice(scratch, got > 0 ? static_cast<size_t>(got) : 0);
        return Status::OK();
    }

private:
    std::string m_name;
    std::unique_ptr<Foundation::File> m_file;
};

class KelvraWritableFile : public WritableFile {
public:
    KelvraWritableFile(std::string name, std::FILE* stream)
        : m_name(std::move(name))
        , m_stream(stream)
    {
    }
    ~KelvraWritableFile() override
    {
        if (m_stream)
            std::fclose(m_stream);
    }

    Status Append(const Slice& data) override
    {
        if (std::fwrite(data.data(), 1, data.size(), m_stream) != data.size())
            return errnoError(m_name);
        return Status::OK();
    }

    Status Close() override
    {
        const int result = std::fclose(m_stream);
        m_stream = nullptr;
        return result == 0 ? Status::OK() : errnoError(m_name);
    }

    Status Flush() override { return std::fflush(m_stream) == 0 ? Status::OK() : errnoError(m_name); }

    Status Sync() override
    {
        if (std::fflush(m_stream) != 0 || ::fsync(::fileno(m_stream)) != 0)
            return errnoError(m_name);
        return Status::OK();
    }

private:
    std::string m_name;
    std::FILE* m_stream;
};

class KelvraFileLock : public FileLock {
public:
    KelvraFileLock(std::string name, std::unique_ptr<Foundation::File> file)
        : m_name(std::move(name))
        , m_file(std::move(file))
    {
    }
    ~KelvraFileLock() override
    {
        m_file->unlock();
        m_file->close();
    }
    Foundation::File& file() { return *m_file; }
    const std::string& name() const { return m_name; }

private:
    std::string m_name;
    std::unique_ptr<Foundation::File> m_file;
};

// One background thread, started with the first scheduled work, running work in the order scheduled.
class BackgroundPool {
public:
    BackgroundPool()
        : m_condition(m_lock)
    {
    }

    void schedule(std::function<void()> work)
    {
        {
            Foundation::details::ScopedLock guard(m_lock);
            if (!m_started) {
                m_started = true;
                std::thread([this] { run(); }).detach();
            }
            m_queue.push_back(std::move(work));
        }
        m_condition.notify();
    }

private:
    void run()
    {
        for (;;) {
            std::function<void()> work;
            {
                Foundation::details::ScopedLock guard(m_lock);
                m_condition.wait([this] { return !m_queue.empty(); });
                work = std::move(m_queue.front());
                m_queue.pop_front();
            }
            work();
        }
    }

    Foundation::details::BaseLock<boost::mutex> m_lock;
    Foundation::ConditionVar m_condition;
    bool m_started = false;
    std::deque<std::function<void()>> m_queue;
};

BackgroundPool& backgroundPool()
{
    static BackgroundPool* pool = new BackgroundPool; // its thread runs until the process ends
    return *pool;
}

} // namespace

KelvraEnv* KelvraEnv::instance()
{
    static KelvraEnv* env = new KelvraEnv; // databases may be closed during exit
    return env;
}

Status KelvraEnv::NewSequentialFile(const std::string& name, SequentialFile** result)
{
    *result = nullptr;
    std::FILE* stream = std::fopen(name.c_str(), "rb");
    if (!stream)
        return errnoError(name);
    *result = new KelvraSequentialFile(name, stream);
    return Status::OK();
}

Status KelvraEnv::NewRandomAccessFile(const std::string& name, RandomAccessFile** result)
{
    *result = nullptr;
    try {
        auto file = std::make_unique<Foundation::File>(widePath(name), Foundation::File::OPEN | Foundation::File::READ);
        *result = new KelvraRandomAccessFile(name, std::move(file));
        return Status::OK();
    } catch (const std::exception& error) {
        return ioError(name, error.what());
    }
}

Status KelvraEnv::NewWritableFile(const std::string& name, WritableFile** result)
{
    *result = nullptr;
    std::FILE* stream = std::fopen(name.c_str(), "wb");
    if (!stream)
        return errnoError(name);
    *result = new KelvraWritableFile(name, stream);
    return Status::OK();
}

bool KelvraEnv::FileExists(const std::string& name)
{
    return Foundation::FileSystem::exists(name);
}

Status KelvraEnv::GetChildren(const std::string& folder, std::vector<std::string>* result)
{
    result->clear();
    if (!Foundation::FileSystem::isDirectory(folder))
        return ioError(folder, "directory doesn't exist");
    try {
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            if (fs::is_regular_file(entry.status()))
                result->push_back(entry.path().filename().string());
        }
    } catch (const fs::filesystem_error& error) {
        return ioError(folder, error.what());
    }
    return Status::OK();
}

Status KelvraEnv::RemoveFile(const std::string& name)
{
    boost::system::error_code error;
    if (!fs::remove(name, error))
        return ioError(name, error ? error.message() : std::string("No such file or directory"));
    return Status::OK();
}

Status KelvraEnv::CreateDir(const std::string& name)
{
    boost::system::error_code error;
    if (!fs::create_directory(name, error))
        return ioError(name, error ? error.message() : std::string("File exists"));
    return Status::OK();
}

Status KelvraEnv::RemoveDir(const std::string& name)
{
    boost::system::error_code error;
    if (fs::remove_all(name, error) == 0 || error)
        return ioError(name, error ? error.message() : std::string("No such file or directory"));
    return Status::OK();
}

Status KelvraEnv::GetFileSize(const std::string& name, uint64_t* size)
{
    boost::system::error_code error;
    const std::uintmax_t bytes = fs::file_size(name, error);
    if (error) {
        *size = 0;
        return ioError(name, error.message());
    }
    *size = bytes;
    return Status::OK();
}

Status KelvraEnv::RenameFile(const std::string& source, const std::string& target)
{
    if (!FileExists(source))
        return Status::OK();
    boost::system::error_code error;
    fs::rename(source, target, error);
    if (error)
        return ioError(source, error.message());
    return Status::OK();
}

Status KelvraEnv::LockFile(const std::string& name, FileLock** lock)
{
    *lock = nullptr;
    try {
        const fs::path parent = fs::path(name).parent_path();
        if (!parent.empty() && !fs::exists(parent))
            fs::create_directories(parent);
        auto file = std::make_unique<Foundation::File>(widePath(name),
            Foundation::File::OPEN_ALWAYS | Foundation::File::READ | Foundation::File::WRITE
                | Foundation::File::EXCL_READ | Foundation::File::EXCL_WRITE);
        auto held = std::make_unique<KelvraFileLock>(name, std::move(file));
        if (!held->file().lock())
            throw std::runtime_error("Unable to lock file");
        *lock = held.release();
        return Status::OK();
    } catch (const std::exception& error) {
        return ioError(name, error.what());
    }
}

Status KelvraEnv::UnlockFile(FileLock* lock)
{
    const std::string name = lock ? static_cast<KelvraFileLock*>(lock)->name() : std::string();
    delete lock;
    boost::system::error_code ignored;
    if (!name.empty())
        fs::remove(name, ignored);
    return Status::OK();
}

void KelvraEnv::Schedule(void (*function)(void*), void* argument)
{
    backgroundPool().schedule([function, argument] { function(argument); });
}

void KelvraEnv::StartThread(void (*function)(void*), void* argument)
{
    boost::thread([function, argument] { function(argument); }).detach();
}

Status KelvraEnv::GetTestDirectory(std::string* path)
{
    Foundation::details::ScopedLock guard(m_lock);
    if (m_testDirectory.empty())
        m_testDirectory = (fs::temp_directory_path() / fs::unique_path("%%%%-%%%%-%%%%-%%%%")).string();
    *path = m_testDirectory;
    return Status::OK();
}

Status KelvraEnv::NewLogger(const std::string&, Logger** result)
{
    *result = nullptr;
    return Status::NotSupported("NotSupported");
}

uint64_t KelvraEnv::NowMicros()
{
    // Microseconds since 1601-01-01 UTC, as the platform's file time counts.
    constexpr uint64_t microsBetween1601And1970 = 11644473600ull * 1000000ull;
    const auto since1970
        = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
    return static_cast<uint64_t>(since1970) + microsBetween1601And1970;
}

void KelvraEnv::SleepForMicroseconds(int micros)
{
    if (micros <= 0)
        return;
    std::this_thread::sleep_for(std::chrono::microseconds(micros));
}

} // namespace leveldb
