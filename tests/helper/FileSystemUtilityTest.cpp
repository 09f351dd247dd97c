/*
 * Checks the two pruning functions that delete the oldest regular files of a folder: one keeps at
 * most a count of files, the other keeps the total size within a limit. Each case builds sparse
 * files with chosen sizes and modification times in a temporary home, runs a function and compares
 * the names that remain. Captured logs show that success logs nothing, that a missing folder logs
 * one error per call, and that a failed deletion is logged while the walk goes on. Deletion
 * failures are injected on DeleteFileW.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include <utime.h>

#include <boost/filesystem.hpp>

#include "helper/FileSystemUtility.h"
#include "native/Util/Strings.h"
#include "platform/win/WinFaults.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

namespace {

namespace fs = boost::filesystem;
using Kelvra::FileSystemUtility::deleteOldestFilesByCount;
using Kelvra::FileSystemUtility::deleteOldestFilesBySize;

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;
// A fixed reference time, so file ages and their order do not depend on the clock.
constexpr std::time_t baseTime = 1600000000;

struct FileSpec {
    std::string name;
    std::uint64_t size;
    std::time_t age; // seconds before baseTime + 1000; larger is older
};

class FileSystemUtilityTest : public TestSupport::TempHomeTest {
protected:
    // Logs are captured before each test, so the checks see only that test's records.
    void SetUp() override
    {
        logs = TestSupport::captureLogs();
        folder = fs::path(tempHome.tempDir()) / "Logs";
        fs::create_directories(folder);
    }

    // Sparse files of the given sizes and last write times.
    void makeFiles(const std::vector<FileSpec>& files) const
    {
        for (const FileSpec& file : files) {
            // The file is created empty in the inner scope below, so it is closed before it is
            // resized and given its times.
            const fs::path path = folder / file.name;
            { std::ofstream create(path.string()); }
            fs::resize_file(path, file.size);
            // Both access and modification time are set; a file of age 3 gets baseTime + 997, so a
            // larger age is an earlier time.
            const utimbuf times{baseTime + 1000 - file.age, baseTime + 1000 - file.age};
            ASSERT_EQ(::utime(path.c_str(), &times), 0);
        }
    }

    // A set, so the comparison ignores listing order; it also holds subfolders.
    std::set<std::string> remaining() const
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.insert(entry.path().filename().string());
        return names;
    }

    Foundation::StringImpl folderText() const { return Foundation::toWide(folder.string()); }

    std::shared_ptr<TestSupport::LogRecords> logs;
    fs::path folder;
};

// n files of one size, "f<age>.log", with ages 1..n (f<n> the oldest).
std::vector<FileSpec> numberedFiles(int count, std::uint64_t size)
{
    std::vector<FileSpec> files;
    for (int age = 1; age <= count; ++age)
        files.push_back({"f" + std::to_string(age) + ".log", size, age});
    return files;
}

TEST_F(FileSystemUtilityTest, OldestFilesGoFirstByCountAndBySize)
{
    std::vector<FileSpec> twoMiBOldest = numberedFiles(14, MiB);
    // Fourteen 1 MiB files plus a 2 MiB oldest file make 16 MiB; removing the oldest leaves 14
    // MiB, within the 15 MiB limit.
    twoMiBOldest.push_back({"oldest.log", 2 * MiB, 100});
    std::vector<FileSpec> smallOldest = numberedFiles(14, MiB);
    smallOldest.push_back({"extra.log", MiB / 2, 50}); // 14.5 MiB of newer files in all
    // The total is 14 + 0.5 + 0.5 + 1 = 16 MiB against 15 MiB. Dropping oldest.log leaves 15.5
    // MiB, still over, so second.log (age 99) goes too, leaving 14.5 MiB. extra.log (age 50) is
    // newer and stays.
    smallOldest.push_back({"oldest.log", MiB / 2, 100});
    smallOldest.push_back({"second.log", MiB, 99});
    const struct {
        const char* name;
        std::vector<FileSpec> files;
        std::function<void(const Foundation::StringImpl&)> prune;
        std::set<std::string> deleted;
    } cases[] = {
        {"100 files stay", numberedFiles(100, 1), [](const auto& f) { deleteOldestFilesByCount(f, 100); }, {}},
        {"103 files lose the 3 oldest", numberedFiles(103, 1), [](const auto& f) { deleteOldestFilesByCount(f, 100); },
            {"f101.log", "f102.log", "f103.log"}},
        {"16 MiB with a 2 MiB oldest", twoMiBOldest, [](const auto& f) { deleteOldestFilesBySize(f, 15 * MiB); },
            {"oldest.log"}},
        {"16 MiB with 512 KiB and 1 MiB oldest", smallOldest,
            [](const auto& f) { deleteOldestFilesBySize(f, 15 * MiB); }, {"oldest.log", "second.log"}},
        {"15 MiB exactly stays", numberedFiles(15, MiB), [](const auto& f) { deleteOldestFilesBySize(f, 15 * MiB); },
            {}},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty folder, so files from an earlier case are not counted.
        fs::remove_all(folder);
        fs::create_directories(folder);
        makeFiles(c.files);
        std::set<std::string> expected;
        for (const FileSpec& file : c.files) {
            if (!c.deleted.count(file.name))
                expected.insert(file.name);
        }
        c.prune(folderText());
        EXPECT_EQ(remaining(), expected) << c.name;
    }
    EXPECT_TRUE(logs->entries().empty());
}

TEST_F(FileSystemUtilityTest, SubFoldersAreNeitherCountedNorDeleted)
{
    makeFiles({{"a.log", 10, 3}, {"b.log", 10, 2}});
    fs::create_directories(folder / "archive");
    { std::ofstream((folder / "archive" / "inner.log").string()) << std::string(100, 'x'); }
    // With a count of 1, the older a.log goes and the subfolder does not take the kept place. A
    // size limit of 0 then removes b.log, but neither the subfolder nor the 100 bytes inside it.
    deleteOldestFilesByCount(folderText(), 1);
    EXPECT_EQ(remaining(), (std::set<std::string>{"archive", "b.log"}));
    deleteOldestFilesBySize(folderText(), 0);
    EXPECT_EQ(remaining(), (std::set<std::string>{"archive"}));
    EXPECT_TRUE(fs::exists(folder / "archive" / "inner.log"));
}

TEST_F(FileSystemUtilityTest, AMissingFolderIsLoggedOncePerCall)
{
    const Foundation::StringImpl missing = Foundation::toWide((folder / "absent").string());
    deleteOldestFilesByCount(missing, 100);
    deleteOldestFilesBySize(missing, 100);
    const auto entries = logs->entries();
    ASSERT_EQ(entries.size(), 2u);
    // Each function logs under its own event name, with its qualified name as the function field.
    EXPECT_EQ(entries[0].event, "ExceptionDeletingOldestFilesByCount");
    EXPECT_EQ(entries[0].field("function"), "Kelvra>FileSystemUtility>deleteOldestFilesByCount");
    EXPECT_EQ(entries[1].event, "ExceptionDeletingOldestFilesBySize");
    EXPECT_EQ(entries[1].field("function"), "Kelvra>FileSystemUtility>deleteOldestFilesBySize");
    for (const auto& entry : entries) {
        EXPECT_EQ(entry.level, 'E');
        EXPECT_EQ(entry.category, "FileSystemUtility");
        EXPECT_NE(entry.line.find("Comment In Log:     Exception: "), std::string::npos) << entry.line;
    }
}

TEST_F(FileSystemUtilityTest, AFailedDeletionIsLoggedAndTheWalkGoesOn)
{
    makeFiles(numberedFiles(103, 1));
    // The oldest file is tried first, so f103.log is the one whose deletion fails. The walk still
    // deletes f102.log and f101.log but deletes no other file in its place, which leaves 101.
    WinStandIn::failNext("DeleteFileW", 5);
    deleteOldestFilesByCount(folderText(), 100);
    const auto names = remaining();
    EXPECT_EQ(names.size(), 101u);
    EXPECT_TRUE(names.count("f103.log")); // the oldest, whose deletion failed
    EXPECT_FALSE(names.count("f102.log"));
    EXPECT_FALSE(names.count("f101.log"));
    const auto failures = logs->withEvent("ExceptionDeletingFile");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].category, "FileSystemUtility");
    EXPECT_NE(failures[0].line.find("f103.log"), std::string::npos) << failures[0].line;

    // In the size walk a file that stays still counts towards the excess.
    fs::remove_all(folder);
    fs::create_directories(folder);
    makeFiles({{"old.log", MiB, 3}, {"mid.log", MiB, 2}, {"new.log", MiB, 1}});
    WinStandIn::failNext("DeleteFileW", 5);
    // The total is 3 MiB against a 2 MiB limit. The 1 MiB of old.log is subtracted even though its
    // deletion failed, which brings the total to 2 MiB, so mid.log is kept.
    deleteOldestFilesBySize(folderText(), 2 * MiB);
    EXPECT_EQ(remaining(), (std::set<std::string>{"mid.log", "new.log", "old.log"}));
    // Clears any fault still armed, so it cannot reach later tests.
    WinStandIn::clearFaults();
}

} // namespace
