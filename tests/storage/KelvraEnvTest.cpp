// The LevelDB environment over the program's own files, threads and clock: each operation's status,
// the file classes, the database lock against a second process, and the background work queue.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "native/Util/Logging.h"
#include "storage/KelvraEnv.h"
#include "support/TempHome.h"

namespace {

namespace fs = boost::filesystem;

// Reads the whole file as binary, so embedded NUL bytes survive. A file that cannot be opened
// gives an empty string.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Truncates any existing file first, so the file ends up holding exactly `contents`.
void writeFile(const std::string& path, const std::string& contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

// Substring test, used mostly to check status messages.
bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Any line the environment logs lands here; it is meant to log nothing.
class CountingLogger : public Kelvra::Logger {
public:
    // The logger is handed to Logging as a unique_ptr. Sharing the string lets the test still read
    // what was written after that handover.
    explicit CountingLogger(std::shared_ptr<std::string> text) : m_text(std::move(text)) {}
    void attach(std::stringstream&) override {}
    void stop() override {}
    void write(const std::string& text) override
    {
        // Appends are serialised, because write may be called from more than one thread.
        std::lock_guard<std::mutex> guard(m_mutex);
        *m_text += text;
    }
    void startNewLogFile() override {}

private:
    std::mutex m_mutex;
    std::shared_ptr<std::string> m_text;
};

// A pointer value that is not null, to see that a failing operation clears its output.
template <typename T> T* notNull()
{
    // The sentinel is only ever compared with nullptr, never dereferenced.
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(0x1));
}

// Runs `work` in a forked child and returns what it wrote to the report file. The child is a separate
// process with its own opens of the files, as another instance of the program would be. Forks only
// while the test is single-threaded, so no lock can be left held in the child.
std::string inChildProcess(const std::string& reportPath, const std::function<std::string()>& work, int* exitCode)
{
    // In the child, `work` runs, its report is written and closed, and then _exit ends the
    // process. Using _exit skips atexit handlers, static destructors and gtest teardown in the
    // copy of the test process.
    const pid_t child = ::fork();
    if (child == 0) {
        const std::string report = work();
        std::ofstream out(reportPath, std::ios::binary | std::ios::trunc);
        out << report;
        out.close();
        ::_exit(0);
    }
    // waitpid blocks until the child is gone, so the report file is complete before it is read. A
    // child killed by a signal gives an exit code of -1.
    int status = 0;
    ::waitpid(child, &status, 0);
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return readFile(reportPath);
}

class KelvraEnvTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        // Each test works in its own "env" folder under the temporary home set up by TempHomeTest.
        base = tempHome.root() + "/env";
        fs::create_directories(base);
    }

    std::string path(const std::string& name) const { return base + "/" + name; }

    // The process-wide singleton, not owned by the fixture, so it is never deleted here.
    leveldb::KelvraEnv* env = leveldb::KelvraEnv::instance();
    std::string base;
};

// ---- The one environment

TEST_F(KelvraEnvTest, InstanceIsOneProcessWideEnvironment)
{
    EXPECT_EQ(leveldb::KelvraEnv::instance(), leveldb::KelvraEnv::instance());
    std::atomic<leveldb::KelvraEnv*> fromThread{nullptr};
    // A thread other than the test's must get the same pointer.
    std::thread([&] { fromThread = leveldb::KelvraEnv::instance(); }).join();
    EXPECT_EQ(fromThread.load(), leveldb::KelvraEnv::instance());
}

// ---- Files and folders

TEST_F(KelvraEnvTest, FileExistsForFilesAndFoldersOnly)
{
    writeFile(path("file"), "x");
    fs::create_directories(path("folder"));
    EXPECT_TRUE(env->FileExists(path("file")));
    // A folder counts as existing too.
    EXPECT_TRUE(env->FileExists(path("folder")));
    EXPECT_FALSE(env->FileExists(path("missing")));
    // A path below a missing folder is simply false, not an error.
    EXPECT_FALSE(env->FileExists(path("missing/deeper")));
}

TEST_F(KelvraEnvTest, GetChildrenListsOnlyRegularFilesByName)
{
    writeFile(path("000001.log"), "a");
    writeFile(path("CURRENT"), "b");
    fs::create_directories(path("sub"));
    writeFile(path("sub/inside.ldb"), "c");
    fs::create_directories(path("emptysub"));
    // A named pipe exists but is not a regular file, so like the two folders it must be left out.
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);

    std::vector<std::string> children;
    const leveldb::Status status = env->GetChildren(base, &children);
    ASSERT_TRUE(status.ok()) << status.ToString();
    // GetChildren returns bare names in no fixed order, hence the sort before comparing.
    std::sort(children.begin(), children.end());
    EXPECT_EQ(children, (std::vector<std::string>{"000001.log", "CURRENT"}));
}

TEST_F(KelvraEnvTest, GetChildrenOfEmptyFolderIsEmptySuccess)
{
    fs::create_directories(path("empty"));
    std::vector<std::string> children;
    EXPECT_TRUE(env->GetChildren(path("empty"), &children).ok());
    EXPECT_TRUE(children.empty());
}

TEST_F(KelvraEnvTest, GetChildrenOfNoFolderIsIoError)
{
    writeFile(path("plain"), "x");
    // A missing path and a plain file both count as "no folder" and give the same kind of message.
    for (const std::string& name : {path("missing"), path("plain")}) {
        SCOPED_TRACE(name);
        std::vector<std::string> children;
        const leveldb::Status status = env->GetChildren(name, &children);
        EXPECT_TRUE(status.IsIOError()) << status.ToString();
        EXPECT_TRUE(contains(status.ToString(), name)) << status.ToString();
        EXPECT_TRUE(contains(status.ToString(), "directory doesn't exist")) << status.ToString();
        // On failure the output vector stays empty.
        EXPECT_TRUE(children.empty());
    }
}

TEST_F(KelvraEnvTest, RemoveFileRemovesExistingFile)
{
    writeFile(path("gone"), "x");
    const leveldb::Status status = env->RemoveFile(path("gone"));
    EXPECT_TRUE(status.ok()) << status.ToString();
    EXPECT_FALSE(fs::exists(path("gone")));
}

TEST_F(KelvraEnvTest, RemoveFileOfMissingFileIsIoError)
{
    const leveldb::Status status = env->RemoveFile(path("missing"));
    EXPECT_TRUE(status.IsIOError()) << status.ToString();
    EXPECT_TRUE(contains(status.ToString(), path("missing"))) << status.ToString();
}

TEST_F(KelvraEnvTest, CreateDirCreatesOneFolder)
{
    const leveldb::Status status = env->CreateDir(path("new"));
    EXPECT_TRUE(status.ok()) << status.ToString();
    EXPECT_TRUE(fs::is_directory(path("new")));
}

TEST_F(KelvraEnvTest, CreateDirFailuresAreIoErrors)
{
    fs::create_directories(path("existing"));
    writeFile(path("plain"), "x");
    // An existing folder, a name taken by a file, and a folder whose parent is missing.
    for (const std::string& name : {path("existing"), path("plain"), path("no/parent")}) {
        SCOPED_TRACE(name);
        const leveldb::Status status = env->CreateDir(name);
        EXPECT_TRUE(status.IsIOError()) << status.ToString();
        EXPECT_TRUE(contains(status.ToString(), name)) << status.ToString();
    }
    // CreateDir makes only the last level; the missing parent "no" is not created along the way.
    EXPECT_FALSE(fs::exists(path("no")));
    // The file that took the name is left untouched.
    EXPECT_TRUE(fs::is_regular_file(path("plain")));
}

TEST_F(KelvraEnvTest, RemoveDirRemovesFolderWithEverythingInIt)
{
    fs::create_directories(path("tree/sub/deeper"));
    writeFile(path("tree/a"), "a");
    writeFile(path("tree/sub/deeper/b"), "b");
    const leveldb::Status status = env->RemoveDir(path("tree"));
    EXPECT_TRUE(status.ok()) << status.ToString();
    EXPECT_FALSE(fs::exists(path("tree")));
    // Only the named folder and its contents go; the parent remains.
    EXPECT_TRUE(fs::is_directory(base));
}

TEST_F(KelvraEnvTest, RemoveDirOfMissingFolderIsIoError)
{
    const leveldb::Status status = env->RemoveDir(path("missing"));
    EXPECT_TRUE(status.IsIOError()) << status.ToString();
    EXPECT_TRUE(contains(status.ToString(), path("missing"))) << status.ToString();
}

TEST_F(KelvraEnvTest, GetFileSizeGivesBytes)
{
    writeFile(path("empty"), "");
    // Five bytes with a NUL in the middle: the size counts raw bytes.
    writeFile(path("five"), std::string("ab\0cd", 5));
    // Starting at 77 shows the call overwrites the output; an empty file must give 0.
    uint64_t size = 77;
    ASSERT_TRUE(env->GetFileSize(path("empty"), &size).ok());
    EXPECT_EQ(size, 0u);
    ASSERT_TRUE(env->GetFileSize(path("five"), &size).ok());
    EXPECT_EQ(size, 5u);
}

TEST_F(KelvraEnvTest, GetFileSizeThatCannotBeReadGivesZeroAndIoError)
{
    fs::create_directories(path("folder"));
    // A folder is not a file whose size can be read.
    for (const std::string& name : {path("missing"), path("folder")}) {
        SCOPED_TRACE(name);
        // Starting at a nonzero value shows that failure sets the size to 0.
        uint64_t size = 12345;
        const leveldb::Status status = env->GetFileSize(name, &size);
        EXPECT_TRUE(status.IsIOError()) << status.ToString();
        EXPECT_TRUE(contains(status.ToString(), name)) << status.ToString();
        EXPECT_EQ(size, 0u);
    }
}

TEST_F(KelvraEnvTest, RenameFileMovesToFreeName)
{
    writeFile(path("source"), "payload");
    const leveldb::Status status = env->RenameFile(path("source"), path("target"));
    ASSERT_TRUE(status.ok()) << status.ToString();
    EXPECT_FALSE(fs::exists(path("source")));
    EXPECT_EQ(readFile(path("target")), "payload");
}

TEST_F(KelvraEnvTest, RenameFileOntoExistingFileReplacesIt)
{
    writeFile(path("MANIFEST.tmp"), "new contents");
    // The old text is longer than the new, so leftover bytes would show if the target were not
    // fully replaced.
    writeFile(path("CURRENT"), "old contents that are longer");
    const leveldb::Status status = env->RenameFile(path("MANIFEST.tmp"), path("CURRENT"));
    ASSERT_TRUE(status.ok()) << status.ToString();
    EXPECT_FALSE(fs::exists(path("MANIFEST.tmp")));
    EXPECT_EQ(readFile(path("CURRENT")), "new contents");
}

TEST_F(KelvraEnvTest, RenameFileOfMissingSourceSucceedsAndChangesNothing)
{
    writeFile(path("target"), "kept");
    // A missing source is a success that leaves an existing target as it was.
    leveldb::Status status = env->RenameFile(path("missing"), path("target"));
    EXPECT_TRUE(status.ok()) << status.ToString();
    EXPECT_EQ(readFile(path("target")), "kept");

    // With a free target, neither name exists afterwards.
    status = env->RenameFile(path("missing"), path("fresh"));
    EXPECT_TRUE(status.ok()) << status.ToString();
    EXPECT_FALSE(fs::exists(path("fresh")));
    EXPECT_FALSE(fs::exists(path("missing")));
}

TEST_F(KelvraEnvTest, RenameFileThatCannotMoveIsIoErrorNamingSource)
{
    writeFile(path("source"), "payload");
    // The target's folder is missing; the error names the source, and the source keeps its
    // contents.
    const leveldb::Status status = env->RenameFile(path("source"), path("no/such/folder/target"));
    EXPECT_TRUE(status.IsIOError()) << status.ToString();
    EXPECT_TRUE(contains(status.ToString(), path("source"))) << status.ToString();
    EXPECT_EQ(readFile(path("source")), "payload");
}

TEST_F(KelvraEnvTest, OperationsLogNothing)
{
    auto text = std::make_shared<std::string>();
    // Replaces the program's logger with one that collects text, so any line written during the
    // failing calls below ends up in *text.
    Kelvra::Logging::instance().setLogger(std::make_unique<CountingLogger>(text));

    std::vector<std::string> children;
    uint64_t size = 0;
    leveldb::SequentialFile* sequential = nullptr;
    leveldb::RandomAccessFile* random = nullptr;
    leveldb::FileLock* lock = nullptr;
    writeFile(path("plain"), "x");
    EXPECT_FALSE(env->GetChildren(path("missing"), &children).ok());
    EXPECT_FALSE(env->RemoveFile(path("missing")).ok());
    // `base` already exists, so creating it fails.
    EXPECT_FALSE(env->CreateDir(base).ok());
    EXPECT_FALSE(env->RemoveDir(path("missing")).ok());
    EXPECT_FALSE(env->GetFileSize(path("missing"), &size).ok());
    EXPECT_FALSE(env->NewSequentialFile(path("missing"), &sequential).ok());
    EXPECT_FALSE(env->NewRandomAccessFile(path("missing"), &random).ok());
    // The lock path lies below a plain file, so neither the folder nor the lock can be made.
    EXPECT_FALSE(env->LockFile(path("plain/LOCK"), &lock).ok());

    EXPECT_EQ(*text, "");
}

// ---- Sequential files

TEST_F(KelvraEnvTest, SequentialFileReadsSkipsAndEndsWithShortRead)
{
    writeFile(path("log"), "0123456789");
    leveldb::SequentialFile* opened = nullptr;
    ASSERT_TRUE(env->NewSequentialFile(path("log"), &opened).ok());
    ASSERT_NE(opened, nullptr);
    // A successful open passes ownership to the caller; unique_ptr deletes the file at the end of
    // the test.
    std::unique_ptr<leveldb::SequentialFile> file(opened);

    // Scratch must hold the largest read asked for, here 8 bytes.
    char scratch[16];
    leveldb::Slice result;
    ASSERT_TRUE(file->Read(3, &result, scratch).ok());
    EXPECT_EQ(result.ToString(), "012");
    // Skipping 4 moves from offset 3 to offset 7, leaving "789".
    ASSERT_TRUE(file->Skip(4).ok());
    // Only three bytes remain: a short read at the end is still a success.
    const leveldb::Status last = file->Read(8, &result, scratch);
    EXPECT_TRUE(last.ok()) << last.ToString();
    EXPECT_EQ(result.ToString(), "789");
    // At the end of the file a read succeeds with an empty result; that is how the end is seen.
    ASSERT_TRUE(file->Read(8, &result, scratch).ok());
    EXPECT_EQ(result.size(), 0u);
}

TEST_F(KelvraEnvTest, SequentialFileOfMissingFileIsIoErrorAndNoFile)
{
    leveldb::SequentialFile* file = notNull<leveldb::SequentialFile>();
    const leveldb::Status status = env->NewSequentialFile(path("missing"), &file);
    EXPECT_TRUE(status.IsIOError()) << status.ToString();
    EXPECT_TRUE(contains(status.ToString(), path("missing"))) << status.ToString();
    // The message carries the system's text for ENOENT.
    EXPECT_TRUE(contains(status.ToString(), std::strerror(ENOENT))) << status.ToString();
    EXPECT_EQ(file, nullptr);
}

// ---- Random access files

TEST_F(KelvraEnvTest, RandomAccessFileReadsAtOffsets)
{
    writeFile(path("table.ldb"), "abcdefghij");
    leveldb::RandomAccessFile* opened = nullptr;
    ASSERT_TRUE(env->NewRandomAccessFile(path("table.ldb"), &opened).ok());
    ASSERT_NE(opened, nullptr);
    std::unique_ptr<leveldb::RandomAccessFile> file(opened);

    char scratch[16];
    leveldb::Slice result;
    // Offset 6, length 3 in "abcdefghij" gives "ghi".
    ASSERT_TRUE(file->Read(6, 3, &result, scratch).ok());
    EXPECT_EQ(result.ToString(), "ghi");
    ASSERT_TRUE(file->Read(0, 2, &result, scratch).ok());
    EXPECT_EQ(result.ToString(), "ab");
    // Reads are positional: order does not matter, and a read crossing the end returns what is there.
    ASSERT_TRUE(file->Read(8, 10, &result, scratch).ok());
    EXPECT_EQ(result.ToString(), "ij");
}

TEST_F(KelvraEnvTest, RandomAccessReadOfNothingIsIoError)
{
    writeFile(path("table.ldb"), "abc");
    leveldb::RandomAccessFile* opened = nullptr;
    ASSERT_TRUE(env->NewRandomAccessFile(path("table.ldb"), &opened).ok());
    std::unique_ptr<leveldb::RandomAccessFile> file(opened);

    char scratch[8];
    leveldb::Slice result;
    // Each offset is at or past the end: 3 is exactly the size of the 3-byte file, 100 is beyond
    // it, and 1 << 33 (8 GiB) is far beyond. A read that starts where no bytes are is an error,
    // unlike the crossing read above, which succeeds.
    for (uint64_t offset : {uint64_t{3}, uint64_t{100}, uint64_t{1} << 33}) {
        SCOPED_TRACE(offset);
        const leveldb::Status status = file->Read(offset, 4, &result, scratch);
        EXPECT_TRUE(status.IsIOError()) << status.ToString();
        EXPECT_TRUE(contains(status.ToString(), path("table.ldb"))) << status.ToString();
        EXPECT_TRUE(contains(status.ToString(), "Could not perform read")) << status.ToString();
    }
}

TEST_F(KelvraEnvTest, RandomAccessFileOfMissingFileIsIoErrorAndNoFile)
{
    leveldb::RandomAccessFile* file = notNull<leveldb::RandomAccessFile>();
    const leveldb::Status status = env->NewRandomAccessFile(path("missing.ldb"), &file);
    EXPECT_TRUE(status.IsIOError()) << status.ToString();
    EXPECT_TRUE(contains(status.ToString(), path("missing.ldb"))) << status.ToString();
    EXPECT_EQ(file, nullptr);
    // Opening for reading does not create the file.
    EXPECT_FALSE(fs::exists(path("missing.ldb")));
}

// ---- Writable files

TEST_F(KelvraEnvTest, WritableFileAppendsFlushesSyncsAndCloses)
{
    leveldb::WritableFile* opened = nullptr;
    ASSERT_TRUE(env->NewWritableFile(path("000003.log"), &opened).ok());
    ASSERT_NE(opened, nullptr);
    std::unique_ptr<leveldb::WritableFile> file(opened);

    ASSERT_TRUE(file->Append("first ").ok());
    ASSERT_TRUE(file->Flush().ok());
    // After Flush, a separate read of the file already sees the appended bytes.
    EXPECT_EQ(readFile(path("000003.log")), "first ");
    // The explicit length of 7 keeps the embedded NUL, which a plain C string would cut off.
    ASSERT_TRUE(file->Append(leveldb::Slice("se\0cond", 7)).ok());
    const leveldb::Status synced = file->Sync();
    EXPECT_TRUE(synced.ok()) << synced.ToString();
    // After Sync the file holds all 13 bytes, NUL included.
    EXPECT_EQ(readFile(path("000003.log")), std::string("first se\0cond", 13));
    ASSERT_TRUE(file->Append("!").ok());
    ASSERT_TRUE(file->Close().ok());
    EXPECT_EQ(readFile(path("000003.log")), std::string("first se\0cond!", 14));
}

TEST_F(KelvraEnvTest, WritableFileTruncatesExistingFile)
{
    writeFile(path("CURRENT"), "a much longer earlier text");
    leveldb::WritableFile* opened = nullptr;
    ASSERT_TRUE(env->NewWritableFile(path("CURRENT"), &opened).ok());
    std::unique_ptr<leveldb::WritableFile> file(opened);
    // Opening truncates at once, before anything is appended.
    EXPECT_EQ(readFile(path("CURRENT")), "");
    ASSERT_TRUE(file->Append("short").ok());
    ASSERT_TRUE(file->Close().ok());
    EXPECT_EQ(readFile(path("CURRENT")), "short");
}

TEST_F(KelvraEnvTest, WritableFileUnclosedIsClosedByDestructor)
{
    leveldb::WritableFile* opened = nullptr;
    ASSERT_TRUE(env->NewWritableFile(path("unclosed"), &opened).ok());
    ASSERT_TRUE(opened->Append("buffered").ok());
    // Deleting the handle without calling Close must still leave the appended bytes in the file.
    delete opened;
    EXPECT_EQ(readFile(path("unclosed")), "buffered");
}

TEST_F(KelvraEnvTest, WritableFileInMissingFolderIsIoErrorAndNoFile)
{
    writeFile(path("plain"), "x");
    // One path has a missing folder, the other has a plain file where a folder should be.
    for (const std::string& name : {path("missing/file"), path("plain/file")}) {
        SCOPED_TRACE(name);
        leveldb::WritableFile* file = notNull<leveldb::WritableFile>();
        const leveldb::Status status = env->NewWritableFile(name, &file);
        EXPECT_TRUE(status.IsIOError()) << status.ToString();
        EXPECT_TRUE(contains(status.ToString(), name)) << status.ToString();
        EXPECT_EQ(file, nullptr);
    }
}

// ---- The database lock

TEST_F(KelvraEnvTest, LockFileCreatesMissingParentFolders)
{
    // Three missing levels under `base`, all created by LockFile.
    const std::string name = path("a/b/c/LOCK");
    leveldb::FileLock* lock = nullptr;
    const leveldb::Status status = env->LockFile(name, &lock);
    ASSERT_TRUE(status.ok()) << status.ToString();
    ASSERT_NE(lock, nullptr);
    EXPECT_TRUE(fs::is_regular_file(name));
    EXPECT_TRUE(env->UnlockFile(lock).ok());
}

TEST_F(KelvraEnvTest, LockFileOpensExistingLockFileWithoutTruncating)
{
    writeFile(path("LOCK"), "left over");
    leveldb::FileLock* lock = nullptr;
    ASSERT_TRUE(env->LockFile(path("LOCK"), &lock).ok());
    // An existing lock file is opened as it is; its contents are kept.
    EXPECT_EQ(readFile(path("LOCK")), "left over");
    EXPECT_TRUE(env->UnlockFile(lock).ok());
}

TEST_F(KelvraEnvTest, HeldLockCannotBeTakenAgain)
{
    leveldb::FileLock* first = nullptr;
    ASSERT_TRUE(env->LockFile(path("LOCK"), &first).ok());

    leveldb::FileLock* second = notNull<leveldb::FileLock>();
    // A second LockFile on a lock already held in this process fails, names the path and clears
    // the output.
    const leveldb::Status status = env->LockFile(path("LOCK"), &second);
    EXPECT_TRUE(status.IsIOError()) << status.ToString();
    EXPECT_TRUE(contains(status.ToString(), path("LOCK"))) << status.ToString();
    EXPECT_EQ(second, nullptr);

    EXPECT_TRUE(env->UnlockFile(first).ok());
}

TEST_F(KelvraEnvTest, UnlockFileReleasesAndDeletesLockFile)
{
    leveldb::FileLock* lock = nullptr;
    ASSERT_TRUE(env->LockFile(path("LOCK"), &lock).ok());
    EXPECT_TRUE(env->UnlockFile(lock).ok());
    // Unlocking also deletes the lock file.
    EXPECT_FALSE(fs::exists(path("LOCK")));

    leveldb::FileLock* again = nullptr;
    // A released lock can be taken again straight away.
    const leveldb::Status status = env->LockFile(path("LOCK"), &again);
    ASSERT_TRUE(status.ok()) << status.ToString();
    EXPECT_TRUE(env->UnlockFile(again).ok());
}

TEST_F(KelvraEnvTest, UnlockFileSucceedsWhenLockFileIsAlreadyGone)
{
    leveldb::FileLock* lock = nullptr;
    ASSERT_TRUE(env->LockFile(path("LOCK"), &lock).ok());
    // The file is removed while the lock is still held, and unlocking still succeeds.
    fs::remove(path("LOCK"));
    EXPECT_TRUE(env->UnlockFile(lock).ok());
}

TEST_F(KelvraEnvTest, LockFileUnderPlainFileIsIoErrorAndNoLock)
{
    writeFile(path("plain"), "x");
    leveldb::FileLock* lock = notNull<leveldb::FileLock>();
    // "plain" is a file, so the parent folders "plain/db" cannot be made.
    const leveldb::Status status = env->LockFile(path("plain/db/LOCK"), &lock);
    EXPECT_TRUE(status.IsIOError()) << status.ToString();
    EXPECT_TRUE(contains(status.ToString(), path("plain/db/LOCK"))) << status.ToString();
    EXPECT_EQ(lock, nullptr);
}

TEST_F(KelvraEnvTest, SecondProcessCannotTakeHeldLock)
{
    leveldb::FileLock* lock = nullptr;
    ASSERT_TRUE(env->LockFile(path("LOCK"), &lock).ok());

    // Two separate children are each refused, so a failed attempt by another process leaves the
    // parent's hold in place.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        int exitCode = -1;
        const std::string report = inChildProcess(
            path("report"),
            [&] {
                leveldb::FileLock* childLock = notNull<leveldb::FileLock>();
                const leveldb::Status status = leveldb::KelvraEnv::instance()->LockFile(path("LOCK"), &childLock);
                // The child reports "kind|pointer|status text", so the parent can see the status
                // class, whether the output was cleared and the message.
                return std::string(status.IsIOError() ? "ioerror" : status.ok() ? "locked" : "other") + "|"
                    + (childLock == nullptr ? "null" : "handed") + "|" + status.ToString();
            },
            &exitCode);
        EXPECT_EQ(exitCode, 0);
        // "ioerror|null|" is 7 + 1 + 4 + 1 = 13 characters, so the prefix checks both the error
        // kind and the cleared output.
        EXPECT_EQ(report.substr(0, 13), "ioerror|null|") << report;
        EXPECT_TRUE(contains(report, path("LOCK"))) << report;
    }
    EXPECT_TRUE(env->UnlockFile(lock).ok());

    // Once released, another process can take it.
    int exitCode = -1;
    // With the lock released, a fresh child can take it.
    const std::string report = inChildProcess(
        path("report"),
        [&] {
            leveldb::FileLock* childLock = nullptr;
            const leveldb::Status status = leveldb::KelvraEnv::instance()->LockFile(path("LOCK"), &childLock);
            return status.ok() ? std::string("locked") : status.ToString();
        },
        &exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(report, "locked");
}

// ---- A database over the environment

class KelvraEnvDatabaseTest : public KelvraEnvTest {
protected:
    // create_if_missing lets Open make the database, `env` sends all file and thread work through
    // KelvraEnv, and compression is off. The default buffer is 4 << 20, which is 4 MiB.
    leveldb::Options options(size_t writeBuffer = 4 << 20) const
    {
        leveldb::Options result;
        result.create_if_missing = true;
        result.env = env;
        result.write_buffer_size = writeBuffer;
        result.compression = leveldb::kNoCompression;
        return result;
    }

    // A failed open is recorded as a test failure but still returns, giving null; callers check it
    // with ASSERT_NE.
    std::unique_ptr<leveldb::DB> open(const std::string& folder, const leveldb::Options& with)
    {
        leveldb::DB* database = nullptr;
        const leveldb::Status status = leveldb::DB::Open(with, folder, &database);
        EXPECT_TRUE(status.ok()) << status.ToString();
        return std::unique_ptr<leveldb::DB>(database);
    }

    // Returns the value, or the status text in angle brackets, so a missing key reads as
    // "<NotFound: ...>" and can be compared as a string.
    static std::string get(leveldb::DB& database, const std::string& key)
    {
        std::string value;
        const leveldb::Status status = database.Get(leveldb::ReadOptions(), key, &value);
        return status.ok() ? value : "<" + status.ToString() + ">";
    }
};

TEST_F(KelvraEnvDatabaseTest, DatabaseInFolderWithMissingParentsOpens)
{
    // Of the operations tested above, only LockFile creates missing parents; CreateDir makes one
    // level. Four levels here are missing.
    const std::string folder = path("x/y/z/db");
    auto database = open(folder, options());
    ASSERT_NE(database, nullptr);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::exists(folder + "/CURRENT"));
    // No information log: the environment offers no logger.
    EXPECT_FALSE(fs::exists(folder + "/LOG"));
    ASSERT_TRUE(database->Put(leveldb::WriteOptions(), "key", "value").ok());
    EXPECT_EQ(get(*database, "key"), "value");
}

TEST_F(KelvraEnvDatabaseTest, DataSurvivesReopenAndCompaction)
{
    const std::string folder = path("db");
    const std::string filler(1000, 'v');
    {
        // A small write buffer forces table files and background compactions.
        auto database = open(folder, options(64 << 10));
        ASSERT_NE(database, nullptr);
        // Three rounds of 1000 keys with values of about 1 KB is roughly 3 MB, against a 64 KiB
        // write buffer, so many table files are written.
        for (int round = 0; round < 3; ++round) {
            for (int i = 0; i < 1000; ++i) {
                const std::string key = "key" + std::to_string(i);
                ASSERT_TRUE(database->Put(leveldb::WriteOptions(), key, filler + std::to_string(round)).ok());
            }
        }
        // Null bounds compact the whole key range.
        database->CompactRange(nullptr, nullptr);
        // The last round wrote the suffix "2", and the last write wins.
        EXPECT_EQ(get(*database, "key500"), filler + "2");
    }
    std::vector<std::string> children;
    ASSERT_TRUE(env->GetChildren(folder, &children).ok());
    // At least one .ldb table file must remain in the folder after the database closes.
    EXPECT_TRUE(std::any_of(children.begin(), children.end(), [](const std::string& name) {
        return name.size() > 4 && name.compare(name.size() - 4, 4, ".ldb") == 0;
    }));

    auto database = open(folder, options(64 << 10));
    ASSERT_NE(database, nullptr);
    // Samples every 97th key: 0, 97, ... 970, eleven keys in all.
    for (int i = 0; i < 1000; i += 97)
        EXPECT_EQ(get(*database, "key" + std::to_string(i)), filler + "2") << i;
    EXPECT_TRUE(get(*database, "absent").find("NotFound") != std::string::npos);
}

TEST_F(KelvraEnvDatabaseTest, SecondProcessCannotOpenHeldDatabaseAndFirstStaysUsable)
{
    const std::string folder = path("shared/db");
    auto database = open(folder, options());
    ASSERT_NE(database, nullptr);
    ASSERT_TRUE(database->Put(leveldb::WriteOptions(), "before", "1").ok());

    int exitCode = -1;
    const std::string report = inChildProcess(
        path("report"),
        [&] {
            leveldb::Options childOptions = options();
            leveldb::DB* childDatabase = nullptr;
            // The child opens the same folder through its own copy of the environment, and is
            // refused at the lock.
            const leveldb::Status status = leveldb::DB::Open(childOptions, folder, &childDatabase);
            // Harmless when Open left the pointer null; it closes the database if Open did
            // succeed.
            delete childDatabase;
            return std::string(status.ok() ? "opened" : "failed") + "|" + status.ToString();
        },
        &exitCode);
    EXPECT_EQ(exitCode, 0);
    // "failed|" is the first 7 characters of the report.
    EXPECT_EQ(report.substr(0, 7), "failed|") << report;
    EXPECT_TRUE(contains(report, "IO error")) << report;
    // The error names the LOCK file inside the database folder.
    EXPECT_TRUE(contains(report, folder + "/LOCK")) << report;

    // After the refused child, the parent's database still writes and reads.
    ASSERT_TRUE(database->Put(leveldb::WriteOptions(), "after", "2").ok());
    EXPECT_EQ(get(*database, "before"), "1");
    EXPECT_EQ(get(*database, "after"), "2");
    leveldb::WriteBatch batch;
    batch.Delete("before");
    leveldb::WriteOptions synced;
    // A synced batch makes the database call Sync on its log file.
    synced.sync = true;
    ASSERT_TRUE(database->Write(synced, &batch).ok());
    EXPECT_TRUE(contains(get(*database, "before"), "NotFound"));
}

// ---- Background work

struct ScheduledRun {
    // One completed run: the item's number and the thread that ran it.
    int item;
    std::thread::id thread;
};

// Records runs as they finish and flags any two items running at once. waitFor lets the test block
// until a given number of runs is in.
class WorkLog {
public:
    void ran(int item)
    {
        // The count rises before the mutex is taken, so a second item entering while another is
        // still inside sees more than one running.
        const int running = ++m_running;
        if (running > 1)
            m_overlapped = true;
        // Everything after the push stays under the lock: a waiter may destroy the log as soon as
        // it can take the lock.
        std::lock_guard<std::mutex> guard(m_mutex);
        m_runs.push_back({item, std::this_thread::get_id()});
        --m_running;
        m_changed.notify_all();
    }

    // Waits at most 20 seconds and returns false on timeout, so a stuck queue fails the test
    // instead of hanging it.
    bool waitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_runs.size() >= count; });
    }

    // Returns a copy taken under the mutex, safe to read while more runs may arrive.
    std::vector<ScheduledRun> runs()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_runs;
    }

    bool overlapped() const { return m_overlapped; }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<ScheduledRun> m_runs;
    // Atomic because it changes outside the mutex.
    std::atomic<int> m_running{0};
    std::atomic<bool> m_overlapped{false};
};

struct WorkItem {
    WorkLog* log;
    int item;
};

// Takes ownership of the heap WorkItem passed through Schedule and deletes it on return.
void runWorkItem(void* argument)
{
    std::unique_ptr<WorkItem> work(static_cast<WorkItem*>(argument));
    // Long enough that items would overlap if more than one thread ran them.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    work->log->ran(work->item);
}

TEST_F(KelvraEnvTest, WorkFromSeveralThreadsRunsInScheduleOrderOnOneBackgroundThread)
{
    WorkLog log;
    std::mutex orderMutex;
    std::vector<int> scheduledOrder;
    std::vector<std::thread::id> callers;
    const int threads = 4;
    // 4 threads times 40 items gives 160 scheduled runs.
    const int perThread = 40;

    std::vector<std::thread> workers;
    std::mutex callersMutex;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            {
                std::lock_guard<std::mutex> guard(callersMutex);
                callers.push_back(std::this_thread::get_id());
            }
            for (int i = 0; i < perThread; ++i) {
                // Serialising the calls fixes the order in which they reach the queue.
                std::lock_guard<std::mutex> guard(orderMutex);
                // t * 1000 + i keeps every item distinct; for example thread 2's sixth item is
                // 2005.
                const int item = t * 1000 + i;
                scheduledOrder.push_back(item);
                leveldb::KelvraEnv::instance()->Schedule(&runWorkItem, new WorkItem{&log, item});
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();

    ASSERT_TRUE(log.waitFor(threads * perThread));
    const std::vector<ScheduledRun> runs = log.runs();
    ASSERT_EQ(runs.size(), scheduledOrder.size());
    std::vector<int> ranOrder;
    for (const ScheduledRun& run : runs)
        ranOrder.push_back(run.item);
    // The runs must match the schedule order exactly, so the queue runs first in, first out.
    EXPECT_EQ(ranOrder, scheduledOrder);
    // No two items ran at the same time.
    EXPECT_FALSE(log.overlapped());

    // Every run must be on one thread that is neither the test thread nor any of the scheduling
    // threads.
    const std::thread::id background = runs.front().thread;
    EXPECT_NE(background, std::this_thread::get_id());
    for (const std::thread::id& caller : callers)
        EXPECT_NE(background, caller);
    for (const ScheduledRun& run : runs)
        EXPECT_EQ(run.thread, background);
}

// A handshake between the test and a scheduled function: the function sets `entered`, and the test
// sets `open`.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
};

// Marks itself entered, then blocks the background thread until the test opens the gate, holding
// up everything queued behind it.
void waitAtGate(void* argument)
{
    Gate* gate = static_cast<Gate*>(argument);
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->entered = true;
    gate->changed.notify_all();
    gate->changed.wait(lock, [&] { return gate->open; });
}

TEST_F(KelvraEnvTest, LaterWorkWaitsForRunningWorkAndKeepsTheSameThread)
{
    Gate gate;
    WorkLog log;
    env->Schedule(&waitAtGate, &gate);
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        // Waiting until the function is inside the gate ensures the next two items are queued
        // behind work that is already running.
        ASSERT_TRUE(gate.changed.wait_for(lock, std::chrono::seconds(20), [&] { return gate.entered; }));
    }
    env->Schedule(&runWorkItem, new WorkItem{&log, 1});
    env->Schedule(&runWorkItem, new WorkItem{&log, 2});
    // 100 ms gives the queued items time to run if they were not being held back; none may have
    // run.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(log.runs().empty());

    {
        std::lock_guard<std::mutex> guard(gate.mutex);
        // Setting `open` under the mutex means the waiter cannot miss it between checking and
        // sleeping.
        gate.open = true;
    }
    gate.changed.notify_all();
    // Both held-back items run once the gate opens.
    ASSERT_TRUE(log.waitFor(2));

    // A later batch, after the queue ran dry, runs on the same thread.
    env->Schedule(&runWorkItem, new WorkItem{&log, 3});
    ASSERT_TRUE(log.waitFor(3));
    const std::vector<ScheduledRun> runs = log.runs();
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].item, 1);
    EXPECT_EQ(runs[1].item, 2);
    EXPECT_EQ(runs[2].item, 3);
    // Item 3 was scheduled after the queue had emptied, yet it still runs on the thread that ran
    // item 1.
    EXPECT_EQ(runs[0].thread, runs[2].thread);
}

TEST_F(KelvraEnvTest, StartThreadRunsFunctionWithArgumentOnNewThread)
{
    WorkLog log;
    env->StartThread(&runWorkItem, new WorkItem{&log, 7});
    env->StartThread(&runWorkItem, new WorkItem{&log, 8});
    ASSERT_TRUE(log.waitFor(2));
    const std::vector<ScheduledRun> runs = log.runs();
    // The two threads run in no fixed order, hence the sort.
    std::vector<int> items{runs[0].item, runs[1].item};
    std::sort(items.begin(), items.end());
    EXPECT_EQ(items, (std::vector<int>{7, 8}));
    EXPECT_NE(runs[0].thread, std::this_thread::get_id());
    EXPECT_NE(runs[1].thread, std::this_thread::get_id());
}

// ---- Test folder, logger, clock and sleep

TEST_F(KelvraEnvTest, TestDirectoryIsStableUniqueNameUnderTempFolderAndNotCreated)
{
    std::string first;
    ASSERT_TRUE(env->GetTestDirectory(&first).ok());
    std::string second;
    ASSERT_TRUE(env->GetTestDirectory(&second).ok());
    // Repeated calls give the same path.
    EXPECT_EQ(first, second);

    const fs::path folder(first);
    // The folder sits directly under the system temporary folder.
    EXPECT_EQ(folder.parent_path(), fs::temp_directory_path());
    // The name is four groups of four lowercase hex digits joined by hyphens.
    EXPECT_TRUE(std::regex_match(
        folder.filename().string(), std::regex("[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}")))
        << first;
    // Only a name is produced; the folder itself is not created.
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(KelvraEnvTest, TestDirectoryAskedFirstFromSeveralThreadsIsOnePath)
{
    std::vector<std::string> fromThreads(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < fromThreads.size(); ++i)
        threads.emplace_back([&, i] { leveldb::KelvraEnv::instance()->GetTestDirectory(&fromThreads[i]); });
    for (std::thread& thread : threads)
        thread.join();
    for (const std::string& path : fromThreads)
        EXPECT_EQ(path, fromThreads.front());
    EXPECT_FALSE(fromThreads.front().empty());
}

TEST_F(KelvraEnvTest, NewLoggerIsNotSupported)
{
    leveldb::Logger* logger = notNull<leveldb::Logger>();
    // The status is NotSupported, the output is cleared and no LOG file appears.
    const leveldb::Status status = env->NewLogger(path("LOG"), &logger);
    EXPECT_TRUE(status.IsNotSupportedError()) << status.ToString();
    EXPECT_TRUE(contains(status.ToString(), "NotSupported")) << status.ToString();
    EXPECT_EQ(logger, nullptr);
    EXPECT_FALSE(fs::exists(path("LOG")));
}

TEST_F(KelvraEnvTest, NowMicrosCountsFrom1601)
{
    constexpr int64_t secondsFrom1601To1970 = 11644473600;
    const int64_t unixMicros = std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
    const int64_t now = static_cast<int64_t>(env->NowMicros());
    // Moving the environment's time back by the offset converted to microseconds must land within
    // 2e6 µs, two seconds, of the Unix clock.
    EXPECT_NEAR(static_cast<double>(now - secondsFrom1601To1970 * 1000000), static_cast<double>(unixMicros), 2e6);
}

TEST_F(KelvraEnvTest, NowMicrosAdvancesWithTime)
{
    const uint64_t before = env->NowMicros();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const uint64_t after = env->NowMicros();
    // After a 20 ms sleep, at least 15000 µs must show, allowing for clock granularity. The
    // 10-second upper bound catches a clock counting in the wrong unit.
    EXPECT_GE(after, before + 15000);
    EXPECT_LT(after, before + 10000000);
}

TEST_F(KelvraEnvTest, SleepOfZeroOrLessReturnsAtOnce)
{
    const auto start = std::chrono::steady_clock::now();
    // 2000 calls with zero or negative times must take under 50 ms in total, so none of them
    // sleeps.
    for (int i = 0; i < 1000; ++i) {
        env->SleepForMicroseconds(0);
        env->SleepForMicroseconds(-1000);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

TEST_F(KelvraEnvTest, SleepLastsAtLeastTheTimeAsked)
{
    const auto start = std::chrono::steady_clock::now();
    env->SleepForMicroseconds(30000);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // At least the 30 ms asked for must pass. The 5-second bound catches a sleep far longer than
    // requested.
    EXPECT_GE(elapsed, std::chrono::microseconds(30000));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

} // namespace
