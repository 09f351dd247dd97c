// The program's environment for LevelDB: files, the background thread and the clock, over the support
// library's files and locks. Handed to every database in Options::env.
#pragma once

#include <string>

#include <leveldb/env.h>

#include "native/Util/Lock.h"

namespace leveldb {

class KelvraEnv : public Env {
public:
    // The one process-wide environment.
    static KelvraEnv* instance();

    Status NewSequentialFile(const std::string& name, SequentialFile** result) override;
    Status NewRandomAccessFile(const std::string& name, RandomAccessFile** result) override;
    Status NewWritableFile(const std::string& name, WritableFile** result) override;
    bool FileExists(const std::string& name) override;
    Status GetChildren(const std::string& folder, std::vector<std::string>* result) override;
    Status RemoveFile(const std::string& name) override;
    Status CreateDir(const std::string& name) override;
    Status RemoveDir(const std::string& name) override;
    Status GetFileSize(const std::string& name, uint64_t* size) override;
    Status RenameFile(const std::string& source, const std::string& target) override;
    Status LockFile(const std::string& name, FileLock** lock) override;
    Status UnlockFile(FileLock* lock) override;
    void Schedule(void (*function)(void*), void* argument) override;
    void StartThread(void (*function)(void*), void* argument) override;
    Status GetTestDirectory(std::string* path) override;
    Status NewLogger(const std::string& name, Logger** result) override;
    uint64_t NowMicros() override;
    void SleepForMicroseconds(int micros) override;

private:
    Foundation::details::BaseLock<boost::recursive_mutex> m_lock;
    std::string m_testDirectory;
};

} // namespace leveldb
