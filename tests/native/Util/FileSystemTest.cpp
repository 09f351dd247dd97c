/*
 * Checks the FileSystem path queries and file operations against real files made in a folder under
 * the test's temporary home. The fixture creates that folder in SetUp, and file() writes named
 * files into it. Each answer from FileSystem is compared with what boost::filesystem or a direct
 * read sees on disk. Error cases expect sentinel results rather than thrown errors: all ones for
 * sizes, -1 for times, false for removal, and no exception from rename.
 */
#include "native/Util/FileSystem.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cstdint>
#include <ctime>
#include <string>

#include "support/Fixtures.h"
#include "support/TempHome.h"

namespace {

namespace fs = boost::filesystem;
namespace FileSystem = Foundation::FileSystem;

// The value fileSize is expected to give for any path whose size can't be read, folders included.
const std::uint64_t allOnes = UINT64_MAX;

class FileSystemTest : public TestSupport::TempHomeTest {
public:
    // Makes the files folder and any missing parents, so file() can write straight into it.
    void SetUp() override
    {
        folder = fs::path(tempHome.root()) / "files";
        fs::create_directories(folder);
    }

    // Writes bytes to name inside folder and returns the path; a name with a slash, as in
    // full/track.mp3 below, also gets its subfolder made, which the remove test relies on.
    fs::path file(const std::string& name, const std::string& bytes)
    {
        const fs::path path = folder / name;
        TestSupport::writeFile(path.string(), bytes);
        return path;
    }

    fs::path folder;
};

// One row of the table: a label for SCOPED_TRACE, a function that builds the path on disk and
// returns it, and the answers expected from exists, isDirectory and isRegularFile.
struct KindCase {
    const char* name;
    // Captureless lambdas in the table convert to this plain function pointer.
    fs::path (*make)(FileSystemTest&);
    bool exists;
    bool isDirectory;
    bool isRegularFile;
};

// All rows run within one test and share one folder, so each row uses names that no other row
// uses.
const KindCase kindCases[] = {
    {"plain file", [](FileSystemTest& t) { return t.file("song.mp3", "abc"); }, true, false, true},
    {"empty file", [](FileSystemTest& t) { return t.file("empty", ""); }, true, false, true},
    {"folder",
        [](FileSystemTest& t) {
            fs::create_directory(t.folder / "sub");
            return t.folder / "sub";
        },
        true, true, false},
    {"missing path", [](FileSystemTest& t) { return t.folder / "missing"; }, false, false, false},
    {"missing path under a missing folder", [](FileSystemTest& t) { return t.folder / "no" / "such" / "thing"; }, false,
        false, false},
    {"path through a plain file", [](FileSystemTest& t) { return t.file("plain", "x") / "child"; }, false, false,
        false},
    {"link to a file",
        [](FileSystemTest& t) {
            // The queries follow the link: it counts as an existing regular file because its
            // target is one.
            fs::create_symlink(t.file("target", "x"), t.folder / "link");
            return t.folder / "link";
        },
        true, false, true},
    {"link to a folder",
        [](FileSystemTest& t) {
            fs::create_directory(t.folder / "real");
            fs::create_directory_symlink(t.folder / "real", t.folder / "dirlink");
            return t.folder / "dirlink";
        },
        true, true, false},
    {"dangling link",
        [](FileSystemTest& t) {
            // The target gone is never created, so following the link fails and exists must say
            // false even though the link entry itself is on disk.
            fs::create_symlink(t.folder / "gone", t.folder / "dangling");
            return t.folder / "dangling";
        },
        false, false, false},
    // The status itself cannot be read: a loop of links, a name longer than the system allows.
    {"loop of links",
        [](FileSystemTest& t) {
            // Each link points at the other, so resolving loopA never ends; the row expects false
            // from every query, not an exception.
            fs::create_symlink(t.folder / "loopB", t.folder / "loopA");
            fs::create_symlink(t.folder / "loopA", t.folder / "loopB");
            return t.folder / "loopA";
        },
        false, false, false},
    {"name too long", [](FileSystemTest& t) { return t.folder / std::string(300, 'n'); }, false, false, false},
};

// Each row's path is made just before it is queried, and SCOPED_TRACE adds the row's name to any
// failure.
TEST_F(FileSystemTest, KindOfEachSortOfPath)
{
    for (const KindCase& c : kindCases) {
        SCOPED_TRACE(c.name);
        const fs::path path = c.make(*this);
        EXPECT_EQ(FileSystem::exists(path), c.exists);
        EXPECT_EQ(FileSystem::isDirectory(path), c.isDirectory);
        EXPECT_EQ(FileSystem::isRegularFile(path), c.isRegularFile);
    }
}

// A folder, a missing path and a path through a plain file all give allOnes rather than 0, so 0 is
// left to mean an empty file.
TEST_F(FileSystemTest, FileSizeInBytesOrAllOnesOnError)
{
    EXPECT_EQ(FileSystem::fileSize(file("song.mp3", std::string(1234, 'x'))), 1234u);
    EXPECT_EQ(FileSystem::fileSize(file("empty", "")), 0u);
    EXPECT_EQ(FileSystem::fileSize(folder), allOnes);
    EXPECT_EQ(FileSystem::fileSize(folder / "missing"), allOnes);
    EXPECT_EQ(FileSystem::fileSize(file("plain", "x") / "child"), allOnes);
}

// resize_file extends the empty file to 4294967301 bytes; a size kept in 32 bits would come back
// as 5.
TEST_F(FileSystemTest, FileSizeBeyondFourGigabytes)
{
    const fs::path path = file("sparse", "");
    const std::uint64_t size = (std::uint64_t(1) << 32) + 5;
    fs::resize_file(path, size);

    EXPECT_EQ(FileSystem::fileSize(path), size);
}

// Setting the time to 1500000000 seconds gives a known value to compare with instead of the clock.
TEST_F(FileSystemTest, LastWriteTimeInSecondsOrMinusOneOnError)
{
    const fs::path path = file("song.mp3", "abc");
    const std::time_t when = 1500000000;
    fs::last_write_time(path, when);

    EXPECT_EQ(FileSystem::lastWriteTime(path), when);
    EXPECT_EQ(FileSystem::lastWriteTime(folder / "missing"), static_cast<std::time_t>(-1));
}

TEST_F(FileSystemTest, RemoveTakesAFileOrAnEmptyFolder)
{
    const fs::path song = file("song.mp3", "abc");
    EXPECT_TRUE(FileSystem::remove(song));
    EXPECT_FALSE(fs::exists(song));

    fs::create_directory(folder / "empty");
    EXPECT_TRUE(FileSystem::remove(folder / "empty"));
    EXPECT_FALSE(fs::exists(folder / "empty"));
}

// Because the name has a slash, file() leaves full as a folder with content; remove must refuse it
// and keep the track.
TEST_F(FileSystemTest, RemoveGivesFalseWhenNothingIsThereOrOnError)
{
    EXPECT_FALSE(FileSystem::remove(folder / "missing"));

    const fs::path inside = file("full/track.mp3", "abc");
    EXPECT_FALSE(FileSystem::remove(folder / "full"));
    EXPECT_TRUE(fs::exists(inside));
}

// The first rename replaces target.mp3, whose old bytes are gone afterwards; the second moves to a
// name not yet taken.
TEST_F(FileSystemTest, RenameMovesAndReplacesAnExistingFile)
{
    const fs::path from = file("old.mp3", "new content");
    const fs::path to = file("target.mp3", "replaced");

    FileSystem::rename(from, to);

    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(TestSupport::readFile(to.string()), "new content");

    const fs::path moved = folder / "moved.mp3";
    FileSystem::rename(to, moved);
    EXPECT_FALSE(fs::exists(to));
    EXPECT_EQ(TestSupport::readFile(moved.string()), "new content");
}

TEST_F(FileSystemTest, RenameMovesAFolderWithItsContent)
{
    file("album/track.mp3", "abc");

    FileSystem::rename(folder / "album", folder / "renamed");

    EXPECT_FALSE(fs::exists(folder / "album"));
    EXPECT_EQ(TestSupport::readFile((folder / "renamed" / "track.mp3").string()), "abc");
}

// Renaming a missing source must neither throw nor create the destination.
TEST_F(FileSystemTest, RenameIgnoresErrors)
{
    EXPECT_NO_THROW(FileSystem::rename(folder / "missing", folder / "elsewhere"));
    EXPECT_FALSE(fs::exists(folder / "elsewhere"));

    // A file cannot replace a folder that has content.
    const fs::path source = file("song.mp3", "abc");
    // Gives busy some content.
    file("busy/inside", "x");
    // The failed rename leaves both sides as they were: the source keeps its bytes and busy stays
    // a folder.
    EXPECT_NO_THROW(FileSystem::rename(source, folder / "busy"));
    EXPECT_EQ(TestSupport::readFile(source.string()), "abc");
    EXPECT_TRUE(fs::is_directory(folder / "busy"));
}

} // namespace
