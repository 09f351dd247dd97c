/*
 * Tests that the Win32 file calls in this layer behave on a POSIX host as Windows code expects:
 * creation modes, positional and append I/O, byte-range locks, delete-on-close, free disk space,
 * system folder paths and file copying. Every test runs in a fixture that keeps its files under
 * the temporary home's files folder and opens them through CreateFileW with full sharing. Locking
 * is checked across two handles in one process and across processes made with fork, with pipes to
 * order the steps. Faults armed through WinStandIn let tests check error paths, and each test also
 * checks that the call works again once the fault has fired or been switched off.
 */
#include "platform/win/WinFile.h"

#include <gtest/gtest.h>

#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "native/Util/Strings.h"
#include "platform/win/WinFaults.h"
#include "platform/win/WinUser.h"
#include "support/Fixtures.h"
#include "support/TempHome.h"

namespace {

// Default access for open, so a handle can both read and write unless a test asks for less.
const DWORD readWrite = GENERIC_READ | GENERIC_WRITE;
const DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE;
// LockFile and UnlockFile take the range length as a low and a high DWORD; with both all ones the
// length is 2^64-1 bytes, which covers the whole file whatever its size.
const DWORD wholeLow = 0xFFFFFFFFu;
const DWORD wholeHigh = 0xFFFFFFFFu;

// Splits a 64-bit byte offset across the two DWORD fields: 2^32+7 gives Offset 7 and OffsetHigh 1.
OVERLAPPED at(std::uint64_t offset)
{
    OVERLAPPED overlapped;
    overlapped.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return overlapped;
}

class WinFileTest : public TestSupport::TempHomeTest {
protected:
    // Every helper resolves a bare name under files/, so tests never build paths by hand.
    std::string pathOf(const std::string& name) const { return tempHome.root() + "/files/" + name; }
    void put(const std::string& name, const std::string& bytes) { TestSupport::writeFile(pathOf(name), bytes); }
    std::string contentOf(const std::string& name) const { return TestSupport::readFile(pathOf(name)); }
    bool there(const std::string& name) const { return TestSupport::fileExists(pathOf(name)); }

    // Shares read and write on every open, which lets tests hold two handles to one file. A failed
    // open returns INVALID_HANDLE_VALUE and leaves the cause in GetLastError.
    HANDLE open(const std::string& name, DWORD creation, DWORD access = readWrite, DWORD flags = FILE_ATTRIBUTE_NORMAL)
    {
        const std::u16string path = Foundation::toWide(pathOf(name));
        return CreateFileW(path.c_str(), access, shareAll, nullptr, creation, flags, nullptr);
    }

    // Writes an empty .keep under files/ before each test, so the folder exists for the opens and
    // for the disk-space queries that name the folder itself.
    void SetUp() override { put(".keep", ""); }
};

// ---- CreateFileW

struct CreationCase {
    // Also gives the case its own file name, with .dat appended, so cases never share a file.
    const char* name;
    DWORD creation;
    bool fileExists; // before the call, holding "old"
    DWORD error; // ERROR_SUCCESS: the open succeeds
    const char* contentAfter; // nullptr: no file afterwards
};

// Covers each creation mode against a missing and an existing file. Mode 0 and mode 6 lie outside
// the five defined modes, so they must fail without touching an existing file or creating a new
// one.
const CreationCase creationCases[] = {
    {"CREATE_NEW missing", CREATE_NEW, false, ERROR_SUCCESS, ""},
    {"CREATE_NEW existing", CREATE_NEW, true, ERROR_FILE_EXISTS, "old"},
    {"CREATE_ALWAYS missing", CREATE_ALWAYS, false, ERROR_SUCCESS, ""},
    {"CREATE_ALWAYS existing", CREATE_ALWAYS, true, ERROR_SUCCESS, ""},
    {"OPEN_EXISTING missing", OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
    {"OPEN_EXISTING existing", OPEN_EXISTING, true, ERROR_SUCCESS, "old"},
    {"OPEN_ALWAYS missing", OPEN_ALWAYS, false, ERROR_SUCCESS, ""},
    {"OPEN_ALWAYS existing", OPEN_ALWAYS, true, ERROR_SUCCESS, "old"},
    {"TRUNCATE_EXISTING missing", TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
    {"TRUNCATE_EXISTING existing", TRUNCATE_EXISTING, true, ERROR_SUCCESS, ""},
    {"mode 0", 0, true, ERROR_INVALID_PARAMETER, "old"},
    {"mode 6", 6, false, ERROR_INVALID_PARAMETER, nullptr},
};

TEST_F(WinFileTest, CreationModes)
{
    for (const CreationCase& c : creationCases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string(c.name) + ".dat";
        if (c.fileExists)
            put(name, "old");
        // Sets an unrelated error first, so a failing case proves that the call wrote its own code
        // and did not leave a stale one behind.
        SetLastError(ERROR_ACCESS_DENIED);
        HANDLE handle = open(name, c.creation);
        if (c.error == ERROR_SUCCESS) {
            EXPECT_NE(handle, INVALID_HANDLE_VALUE);
            EXPECT_TRUE(CloseHandle(handle));
        } else {
            EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), c.error);
        }
        // A null contentAfter means no file may exist after the call, not even an empty one.
        if (c.contentAfter) {
            ASSERT_TRUE(there(name));
            EXPECT_EQ(contentOf(name), c.contentAfter);
        } else {
            EXPECT_FALSE(there(name));
        }
    }
}

// A path whose parent is a regular file fails with ERROR_PATH_NOT_FOUND, even under OPEN_ALWAYS,
// which would otherwise create the file.
TEST_F(WinFileTest, PathThroughAPlainFileIsPathNotFound)
{
    put("plain", "x");
    EXPECT_EQ(open("plain/child", OPEN_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// ---- ReadFile and WriteFile

TEST_F(WinFileTest, PositionalWritesAndReadsLeaveTheHandlePositionAlone)
{
    // CREATE_NEW starts empty, so writing "tail" at offset 4 grows the file to 8 bytes, and "head"
    // then fills bytes 0 to 3.
    HANDLE file = open("data.bin", CREATE_NEW);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);

    DWORD done = 0;
    OVERLAPPED where = at(4);
    ASSERT_TRUE(WriteFile(file, "tail", 4, &done, &where));
    EXPECT_EQ(done, 4u);
    where = at(0);
    ASSERT_TRUE(WriteFile(file, "head", 4, &done, &where));
    // contentOf reads through a separate path, so the writes must be visible before the handle
    // closes.
    EXPECT_EQ(contentOf("data.bin"), "headtail");

    char buffer[8] = {};
    where = at(2);
    ASSERT_TRUE(ReadFile(file, buffer, 4, &done, &where));
    EXPECT_EQ(done, 4u);
    // Bytes 2 to 5 of "headtail" are "adta".
    EXPECT_EQ(std::string(buffer, 4), "adta");

    // Without an offset the handle's own position is used; the positional calls have not moved it.
    ASSERT_TRUE(ReadFile(file, buffer, 8, &done, nullptr));
    EXPECT_EQ(done, 8u);
    EXPECT_EQ(std::string(buffer, 8), "headtail");
    EXPECT_TRUE(CloseHandle(file));
}

TEST_F(WinFileTest, OffsetHighCarriesTheUpperThirtyTwoBits)
{
    HANDLE file = open("sparse.bin", CREATE_NEW);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // If OffsetHigh were dropped, both writes would land at offset 7 and "low" would overwrite
    // "far". The file's size becomes 2^32+10 bytes.
    const std::uint64_t far = (std::uint64_t(1) << 32) + 7;
    DWORD done = 0;
    OVERLAPPED where = at(far);
    ASSERT_TRUE(WriteFile(file, "far", 3, &done, &where));
    where = at(7);
    ASSERT_TRUE(WriteFile(file, "low", 3, &done, &where));

    char buffer[3];
    where = at(far);
    ASSERT_TRUE(ReadFile(file, buffer, 3, &done, &where));
    EXPECT_EQ(std::string(buffer, 3), "far");
    where = at(7);
    ASSERT_TRUE(ReadFile(file, buffer, 3, &done, &where));
    EXPECT_EQ(std::string(buffer, 3), "low");
    EXPECT_TRUE(CloseHandle(file));
}

TEST_F(WinFileTest, ReadsAtTheEndOfTheFile)
{
    put("data.bin", "0123456789");
    HANDLE file = open("data.bin", OPEN_EXISTING, GENERIC_READ);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    char buffer[100];
    // done starts at 99 so the checks prove that ReadFile overwrote it.
    DWORD done = 99;

    OVERLAPPED where = at(6);
    // Asking for 100 bytes at offset 6 of a 10-byte file returns only the 4 that remain, and the
    // call still succeeds.
    ASSERT_TRUE(ReadFile(file, buffer, 100, &done, &where));
    EXPECT_EQ(done, 4u);
    EXPECT_EQ(std::string(buffer, 4), "6789");

    // A positional read at the end (10) or far past it (1000) fails with ERROR_HANDLE_EOF and
    // reports 0 bytes, rather than succeeding with none.
    for (const std::uint64_t offset : {std::uint64_t(10), std::uint64_t(1000)}) {
        SCOPED_TRACE(offset);
        done = 99;
        where = at(offset);
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(ReadFile(file, buffer, 100, &done, &where));
        EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
        EXPECT_EQ(done, 0u);
    }
    EXPECT_TRUE(CloseHandle(file));
}

TEST_F(WinFileTest, ReadAndWriteNeedTheirAccess)
{
    put("data.bin", "0123456789");
    HANDLE writeOnly = open("data.bin", OPEN_EXISTING, GENERIC_WRITE);
    HANDLE readOnly = open("data.bin", OPEN_EXISTING, GENERIC_READ);
    ASSERT_NE(writeOnly, INVALID_HANDLE_VALUE);
    ASSERT_NE(readOnly, INVALID_HANDLE_VALUE);
    char buffer[4];
    DWORD done = 0;
    OVERLAPPED where = at(0);

    EXPECT_FALSE(ReadFile(writeOnly, buffer, 4, &done, &where));
    // The error must not be EOF, which shows the read failed for lack of access and not because of
    // its position.
    EXPECT_NE(GetLastError(), ERROR_HANDLE_EOF);
    EXPECT_FALSE(WriteFile(readOnly, "XXXX", 4, &done, &where));
    // The refused write must leave every byte as it was.
    EXPECT_EQ(contentOf("data.bin"), "0123456789");
    EXPECT_TRUE(CloseHandle(writeOnly));
    EXPECT_TRUE(CloseHandle(readOnly));
}

TEST_F(WinFileTest, AppendOnlyAccessWritesAtTheEnd)
{
    put("log.txt", "abc");
    HANDLE file = open("log.txt", OPEN_EXISTING, FILE_APPEND_DATA);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    OVERLAPPED where = at(0);
    // With append-only access the offset 0 is ignored and the bytes go after the existing "abc".
    EXPECT_TRUE(WriteFile(file, "de", 2, &done, &where));
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(contentOf("log.txt"), "abcde");
}

TEST_F(WinFileTest, CallsOnAnInvalidHandleFail)
{
    char buffer[4];
    DWORD done = 0;
    OVERLAPPED where = at(0);
    // Null and INVALID_HANDLE_VALUE are both rejected by each call with ERROR_INVALID_HANDLE. The
    // error is cleared before every call so each check sees that call's own code.
    for (HANDLE bad : {INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr)}) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(ReadFile(bad, buffer, 4, &done, &where));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(WriteFile(bad, buffer, 4, &done, &where));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(LockFile(bad, 0, 0, wholeLow, wholeHigh));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(UnlockFile(bad, 0, 0, wholeLow, wholeHigh));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(CloseHandle(bad));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

// ---- LockFile and UnlockFile

TEST_F(WinFileTest, LockThroughOneHandleExcludesAnotherInTheSameProcess)
{
    // Two handles to one file in one process: the locks must belong to the handle, not the
    // process, or the second LockFile would succeed.
    HANDLE first = open("LOCK", OPEN_ALWAYS);
    HANDLE second = open("LOCK", OPEN_ALWAYS);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);

    EXPECT_TRUE(LockFile(first, 0, 0, wholeLow, wholeHigh));
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(LockFile(second, 0, 0, wholeLow, wholeHigh));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);

    EXPECT_TRUE(UnlockFile(first, 0, 0, wholeLow, wholeHigh));
    EXPECT_TRUE(LockFile(second, 0, 0, wholeLow, wholeHigh));
    // Now that second holds the lock, first is refused in turn.
    EXPECT_FALSE(LockFile(first, 0, 0, wholeLow, wholeHigh));

    // Closing the holder releases its lock.
    EXPECT_TRUE(CloseHandle(second));
    EXPECT_TRUE(LockFile(first, 0, 0, wholeLow, wholeHigh));
    EXPECT_TRUE(CloseHandle(first));
}

// Exit codes of the child that tries to take the lock.
enum ChildResult { locked = 10, lockViolation = 11, otherFailure = 12 };

// Runs a child process that opens its own handle to the file and tries to lock it.
int lockFromChild(const std::string& path)
{
    // The child makes its own Win32 calls and leaves through _exit, which skips the atexit
    // handlers and static destructors it copied from the test process.
    const pid_t child = fork();
    if (child == 0) {
        const std::u16string wide = Foundation::toWide(path);
        HANDLE handle
            = CreateFileW(wide.c_str(), readWrite, shareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
            _exit(otherFailure);
        if (LockFile(handle, 0, 0, wholeLow, wholeHigh))
            _exit(locked);
        _exit(GetLastError() == ERROR_LOCK_VIOLATION ? lockViolation : otherFailure);
    }
    int status = 0;
    // Returns -1 when fork fails, waitpid fails or the child did not exit normally, a value that
    // matches no ChildResult.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST_F(WinFileTest, LockHeldHereExcludesAnotherProcess)
{
    HANDLE holder = open("LOCK", OPEN_ALWAYS);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(LockFile(holder, 0, 0, wholeLow, wholeHigh));

    // The child opens its own handle, so this checks the lock across processes, not across
    // handles.
    EXPECT_EQ(lockFromChild(pathOf("LOCK")), lockViolation);

    ASSERT_TRUE(UnlockFile(holder, 0, 0, wholeLow, wholeHigh));
    EXPECT_EQ(lockFromChild(pathOf("LOCK")), locked);
    EXPECT_TRUE(CloseHandle(holder));
}

TEST_F(WinFileTest, LockHeldByAnotherProcessExcludesThisOneUntilItEnds)
{
    // ready carries the child's one-byte result to the parent. release is never written: the
    // parent closes its write end, and the child's read then returns at end of file.
    int ready[2];
    int release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const std::string path = pathOf("LOCK");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Each side closes the pipe ends it does not use. Without that, the child would keep
        // release's write end open and its read would never end.
        close(ready[0]);
        close(release[1]);
        const std::u16string wide = Foundation::toWide(path);
        HANDLE handle
            = CreateFileW(wide.c_str(), readWrite, shareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        // 'L' means the child holds the lock; 'F' means the open or the lock failed.
        const char result = handle != INVALID_HANDLE_VALUE && LockFile(handle, 0, 0, wholeLow, wholeHigh) ? 'L' : 'F';
        (void)!::write(ready[1], &result, 1);
        char ignored;
        (void)!::read(release[0], &ignored, 1);
        _exit(0); // the lock goes with the process
    }
    close(ready[1]);
    close(release[0]);
    char result = 0;
    // Blocks until the child reports, so the parent's lock attempt only happens once the child
    // holds the lock.
    ASSERT_EQ(::read(ready[0], &result, 1), 1);
    ASSERT_EQ(result, 'L');

    HANDLE mine = open("LOCK", OPEN_ALWAYS);
    ASSERT_NE(mine, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(LockFile(mine, 0, 0, wholeLow, wholeHigh));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);

    // Closing the write end lets the child exit. Waiting for it to end means the next LockFile can
    // only succeed if exit released the lock.
    close(release[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(LockFile(mine, 0, 0, wholeLow, wholeHigh));
    EXPECT_TRUE(CloseHandle(mine));
    close(ready[0]);
}

// ---- CloseHandle

TEST_F(WinFileTest, DeleteOnCloseRemovesTheFileWhenTheHandleCloses)
{
    // The file must exist while the delete-on-close handle is open and be gone once it closes. The
    // plain file that follows shows that closing alone deletes nothing.
    HANDLE temporary = open("scratch.tmp", CREATE_NEW, readWrite, FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_TEMPORARY);
    ASSERT_NE(temporary, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(there("scratch.tmp"));
    EXPECT_TRUE(CloseHandle(temporary));
    EXPECT_FALSE(there("scratch.tmp"));

    HANDLE plain = open("kept.dat", CREATE_NEW);
    ASSERT_NE(plain, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(plain));
    EXPECT_TRUE(there("kept.dat"));
}

// ---- Free disk space

TEST_F(WinFileTest, FreeDiskSpaceMatchesTheFileSystem)
{
    const std::string folder = tempHome.root() + "/files";
    const std::u16string wide = Foundation::toWide(folder);
    // statvfs before and after the call brackets the figures, since free space can change in
    // between.
    struct statvfs before { };
    ASSERT_EQ(statvfs(folder.c_str(), &before), 0);
    ULONGLONG freeToCaller = 0, total = 0, totalFree = 0;
    ASSERT_TRUE(GetDiskFreeSpaceExW(wide.c_str(), &freeToCaller, &total, &totalFree));
    struct statvfs after { };
    ASSERT_EQ(statvfs(folder.c_str(), &after), 0);

    // Total size must match exactly: block count times fragment size.
    EXPECT_EQ(total, ULONGLONG(before.f_blocks) * before.f_frsize);
    // 64 MiB of slack, 67,108,864 bytes. If available space is 1000 MiB before and 990 MiB after,
    // freeToCaller must lie between 926 and 1064 MiB.
    const ULONGLONG slack = 64ull << 20; // other processes may write meanwhile
    const ULONGLONG availBefore = ULONGLONG(before.f_bavail) * before.f_frsize;
    const ULONGLONG availAfter = ULONGLONG(after.f_bavail) * after.f_frsize;
    EXPECT_GE(freeToCaller + slack, std::min(availBefore, availAfter));
    EXPECT_LE(freeToCaller, std::max(availBefore, availAfter) + slack);
    const ULONGLONG bfreeBefore = ULONGLONG(before.f_bfree) * before.f_frsize;
    const ULONGLONG bfreeAfter = ULONGLONG(after.f_bfree) * after.f_frsize;
    EXPECT_GE(totalFree + slack, std::min(bfreeBefore, bfreeAfter));
    EXPECT_LE(totalFree, std::max(bfreeBefore, bfreeAfter) + slack);
    // Free blocks include those reserved from unprivileged users, so the total free can never be
    // less than the space free to the caller.
    EXPECT_GE(totalFree, freeToCaller);

    // Each result is optional.
    EXPECT_TRUE(GetDiskFreeSpaceExW(wide.c_str(), nullptr, nullptr, nullptr));
}

TEST_F(WinFileTest, FreeDiskSpaceOfAMissingFolderFails)
{
    // Only a failure with some nonzero error is required; the exact code is not pinned.
    const std::u16string missing = Foundation::toWide(tempHome.root() + "/files/missing");
    ULONGLONG freeToCaller = 0;
    EXPECT_FALSE(GetDiskFreeSpaceExW(missing.c_str(), &freeToCaller, nullptr, nullptr));
    EXPECT_NE(GetLastError(), ERROR_SUCCESS);
}

TEST_F(WinFileTest, DiskSpaceFaultFailsOnlyTheNextQuery)
{
    const std::u16string folder = Foundation::toWide(tempHome.root() + "/files");
    ULONGLONG freeToCaller = 0;

    // The fault is armed for one query only: the first call fails, and the same call right after
    // succeeds.
    WinStandIn::failNextDiskSpaceQuery();
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(GetDiskFreeSpaceExW(folder.c_str(), &freeToCaller, nullptr, nullptr));
    EXPECT_NE(GetLastError(), ERROR_SUCCESS);
    EXPECT_TRUE(GetDiskFreeSpaceExW(folder.c_str(), &freeToCaller, nullptr, nullptr));
}

// ---- System folders

TEST_F(WinFileTest, SystemFoldersDefaultToTheRealRoot)
{
    EXPECT_EQ(WinStandIn::systemRoot(), "/");
    EXPECT_EQ(WinStandIn::programFilesDirectory(), "/opt");
    WCHAR buffer[64];
    // The returned length excludes the terminator, so "/usr" gives 4.
    const UINT length = GetWindowsDirectoryW(buffer, 64);
    EXPECT_EQ(std::u16string(buffer, length), u"/usr");
}

TEST_F(WinFileTest, SystemFoldersFollowTheConfiguredRoot)
{
    const std::string root = tempHome.root() + "/sys";
    // The root is set without a trailing slash. systemRoot adds one, and the folders join to it
    // without doubling it.
    WinStandIn::setSystemRoot(root);

    EXPECT_EQ(WinStandIn::systemRoot(), root + "/");
    EXPECT_EQ(WinStandIn::programFilesDirectory(), root + "/opt");
    const std::u16string expected = Foundation::toWide(root + "/usr");
    WCHAR buffer[4096];
    const UINT length = GetWindowsDirectoryW(buffer, 4096);
    ASSERT_EQ(length, expected.size());
    EXPECT_EQ(std::u16string(buffer, length), expected);
    // The terminator is written just past the reported length.
    EXPECT_EQ(buffer[length], u'\0');

    // A root given with a trailing slash must not end up with two.
    WinStandIn::setSystemRoot(root + "/");
    EXPECT_EQ(WinStandIn::systemRoot(), root + "/");
}

TEST_F(WinFileTest, WindowsDirectoryReportsTheSizeNeededForASmallBuffer)
{
    WinStandIn::setSystemRoot("/sys-root/");
    const std::u16string expected = u"/sys-root/usr";
    WCHAR buffer[32];

    // "/sys-root/usr" is 13 characters. A null or too-small buffer gets the size needed including
    // the terminator, 14, and a 14-character buffer gets 13 and the copied path.
    EXPECT_EQ(GetWindowsDirectoryW(nullptr, 0), expected.size() + 1);
    EXPECT_EQ(GetWindowsDirectoryW(buffer, static_cast<UINT>(expected.size())), expected.size() + 1);
    EXPECT_EQ(GetWindowsDirectoryW(buffer, static_cast<UINT>(expected.size() + 1)), expected.size());
    EXPECT_EQ(std::u16string(buffer), expected);
}

TEST_F(WinFileTest, WindowsDirectoryFaultLastsUntilSwitchedOff)
{
    WCHAR buffer[64];
    // Unlike the one-shot disk fault, this one stays on until it is switched off, so repeated
    // calls keep returning 0.
    WinStandIn::failWindowsDirectoryQuery(true);
    EXPECT_EQ(GetWindowsDirectoryW(buffer, 64), 0u);
    EXPECT_EQ(GetWindowsDirectoryW(buffer, 64), 0u);
    EXPECT_NE(GetLastError(), ERROR_SUCCESS);

    WinStandIn::failWindowsDirectoryQuery(false);
    // 4 is the length of "/usr", the folder expected under the default root.
    EXPECT_EQ(GetWindowsDirectoryW(buffer, 64), 4u);
}

} // namespace

// ---- CopyFileW

TEST_F(WinFileTest, CopyFileCopiesReplacesOnRequestAndReportsTheCause)
{
    put("source", "new bytes");
    put("taken", "old");
    const std::u16string source = Foundation::toWide(pathOf("source"));
    const std::u16string fresh = Foundation::toWide(pathOf("fresh"));
    const std::u16string taken = Foundation::toWide(pathOf("taken"));

    // TRUE refuses an existing target. The later call with FALSE overwrites "old", and a missing
    // source fails with ERROR_FILE_NOT_FOUND.
    EXPECT_TRUE(CopyFileW(source.c_str(), fresh.c_str(), TRUE));
    EXPECT_EQ(contentOf("fresh"), "new bytes");

    EXPECT_FALSE(CopyFileW(source.c_str(), taken.c_str(), TRUE));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    EXPECT_EQ(contentOf("taken"), "old");
    EXPECT_TRUE(CopyFileW(source.c_str(), taken.c_str(), FALSE));
    EXPECT_EQ(contentOf("taken"), "new bytes");

    const std::u16string missing = Foundation::toWide(pathOf("missing"));
    EXPECT_FALSE(CopyFileW(missing.c_str(), fresh.c_str(), FALSE));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(WinFileTest, CopyFileFailsWithTheArmedErrorOnceAndCopiesNothing)
{
    put("source", "bytes");
    const std::u16string source = Foundation::toWide(pathOf("source"));
    const std::u16string copy = Foundation::toWide(pathOf("copy"));
    // Arms a single failure of CopyFileW with the given error. The failed call must leave no
    // destination behind, and the next call copies as usual.
    WinStandIn::failNext("CopyFileW", ERROR_DISK_FULL);
    EXPECT_FALSE(CopyFileW(source.c_str(), copy.c_str(), FALSE));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    EXPECT_FALSE(there("copy"));
    EXPECT_TRUE(CopyFileW(source.c_str(), copy.c_str(), FALSE));
    EXPECT_EQ(contentOf("copy"), "bytes");
}
