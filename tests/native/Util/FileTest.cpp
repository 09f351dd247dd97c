/*
 * Tests File on real files under the temporary home. It covers how creation flags choose a
 * creation mode, positional reads and writes, and the access, append and delete-on-close flags. It
 * also covers whole-file locks between two handles and the text of system error messages. Opening
 * errors are checked by message, which must equal FormatSystemMessage for the matching error code.
 * Each test uses its own names in the files folder and reads contents back with the TestSupport
 * helpers to see what File left on disk.
 */
#include "native/Util/File.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include "native/Util/Strings.h"
#include "platform/win/WinFile.h"
#include "platform/win/WinUser.h"
#include "support/Fixtures.h"
#include "support/TempHome.h"

namespace {

using Foundation::File;

// The exact text the constructor's std::invalid_argument must carry when the flags hold no
// creation flag.
const char* const flagRequiredText
    = "A creation or opening flag is required (OPEN|CREATE|OPEN_ALWAYS|CREATE_ALWAYS|OPEN_TRUNCATED)";

class FileTest : public TestSupport::TempHomeTest {
protected:
    std::string pathOf(const std::string& name) const { return tempHome.root() + "/files/" + name; }
    Foundation::StringImpl widePath(const std::string& name) const { return Foundation::toWide(pathOf(name)); }
    void put(const std::string& name, const std::string& bytes) { TestSupport::writeFile(pathOf(name), bytes); }
    std::string contentOf(const std::string& name) const { return TestSupport::readFile(pathOf(name)); }
    bool there(const std::string& name) const { return TestSupport::fileExists(pathOf(name)); }

    // An empty .keep file makes sure the files folder exists before any File is opened in it.
    void SetUp() override { TestSupport::writeFile(pathOf(".keep"), ""); }
};

// Runs action and returns the what() of a std::runtime_error it throws, or a marker text if it
// returns normally; other exceptions pass through.
std::string runtimeErrorText(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "<no std::runtime_error>";
}

// ---- Opening

TEST_F(FileTest, WithoutACreationFlagTheConstructorRefuses)
{
    put("song.mp3", "abc");
    // Access flags alone, no flags, two unnamed bits, and sharing and delete-on-close flags: none
    // holds a creation flag, so each must throw.
    const int noCreationFlag[] = {File::READ, File::READ | File::WRITE, 0, 0x8000 | 0x20000,
        File::EXCL_READ | File::EXCL_WRITE | File::DELETE_ON_CLOSE};
    for (const int flags : noCreationFlag) {
        SCOPED_TRACE(flags);
        try {
            File file(widePath("song.mp3"), flags);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), flagRequiredText);
        }
    }
    // The refused opens leave the file untouched.
    EXPECT_EQ(contentOf("song.mp3"), "abc");
}

TEST_F(FileTest, OpeningAMissingFileThrowsTheFileNotFoundMessage)
{
    EXPECT_EQ(runtimeErrorText([&] { File file(widePath("missing.mp3"), File::OPEN | File::READ); }),
        FormatSystemMessage(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(there("missing.mp3"));
}

// One row: the case name, the flags besides READ and WRITE, whether a file holding old exists
// first, whether the constructor must succeed, and the content expected afterwards.
struct CreationCase {
    const char* name;
    int flags;
    bool fileExists; // before the open
    bool opens;
    const char* contentAfter; // nullptr: no file afterwards
};

// An existing file holds "old"; the highest creation flag decides what happens.
const CreationCase creationCases[] = {
    {"OPEN existing", File::OPEN, true, true, "old"},
    {"OPEN missing", File::OPEN, false, false, nullptr},
    {"CREATE missing", File::CREATE, false, true, ""},
    {"CREATE existing", File::CREATE, true, false, "old"},
    {"OPEN_ALWAYS existing", File::OPEN_ALWAYS, true, true, "old"},
    {"OPEN_ALWAYS missing", File::OPEN_ALWAYS, false, true, ""},
    {"CREATE_ALWAYS existing", File::CREATE_ALWAYS, true, true, ""},
    {"CREATE_ALWAYS missing", File::CREATE_ALWAYS, false, true, ""},
    {"OPEN_TRUNCATED existing", File::OPEN_TRUNCATED, true, true, ""},
    {"OPEN_TRUNCATED missing", File::OPEN_TRUNCATED, false, false, nullptr},
    {"OPEN|CREATE existing", File::OPEN | File::CREATE, true, false, "old"},
    {"OPEN_ALWAYS|CREATE existing", File::OPEN_ALWAYS | File::CREATE, true, true, "old"},
    {"OPEN_ALWAYS|CREATE missing", File::OPEN_ALWAYS | File::CREATE, false, true, ""},
    {"CREATE_ALWAYS|OPEN_ALWAYS existing", File::CREATE_ALWAYS | File::OPEN_ALWAYS, true, true, ""},
    {"CREATE_ALWAYS|CREATE existing", File::CREATE_ALWAYS | File::CREATE, true, true, ""},
    {"OPEN_TRUNCATED|OPEN_ALWAYS missing", File::OPEN_TRUNCATED | File::OPEN_ALWAYS, false, false, nullptr},
    {"OPEN_TRUNCATED|CREATE_ALWAYS missing", File::OPEN_TRUNCATED | File::CREATE_ALWAYS, false, false, nullptr},
    {"all five existing", File::OPEN | File::CREATE | File::OPEN_ALWAYS | File::CREATE_ALWAYS | File::OPEN_TRUNCATED,
        true, true, ""},
};

TEST_F(FileTest, TheHighestCreationFlagChoosesTheCreationMode)
{
    for (const CreationCase& c : creationCases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own file named after the case, so no case sees another's leftovers.
        const std::string name = std::string(c.name) + ".dat";
        if (c.fileExists)
            put(name, "old");
        bool opened = false;
        try {
            // For OPEN_ALWAYS|CREATE on an existing file, the highest flag is OPEN_ALWAYS, so the
            // open succeeds and old survives. With all five on an existing file, OPEN_TRUNCATED
            // wins and the content becomes empty.
            File file(widePath(name), c.flags | File::READ | File::WRITE);
            opened = true;
        } catch (const std::runtime_error& error) {
            // A refused open gives the file-exists message when a file was there and
            // file-not-found otherwise.
            EXPECT_EQ(std::string(error.what()),
                FormatSystemMessage(c.fileExists ? ERROR_FILE_EXISTS : ERROR_FILE_NOT_FOUND));
        }
        EXPECT_EQ(opened, c.opens);
        if (c.contentAfter) {
            ASSERT_TRUE(there(name));
            EXPECT_EQ(contentOf(name), c.contentAfter);
        } else {
            EXPECT_FALSE(there(name));
        }
    }
}

// ---- Positional reads and writes

TEST_F(FileTest, WritesLandAtTheirOffsetsAndReadsComeFromTheirs)
{
    File file(widePath("data.bin"), File::CREATE | File::READ | File::WRITE);
    EXPECT_EQ(file.write(0, "abcdef", 6), 6);
    EXPECT_EQ(file.write(10, "XY", 2), 2);
    EXPECT_EQ(file.write(2, "__", 2), 2);

    // The write at offset 10, past the 6-byte end, leaves bytes 6 to 9 as zeros, so the file has
    // 12 bytes.
    EXPECT_EQ(contentOf("data.bin"), std::string("ab__ef\0\0\0\0XY", 12));

    // Each read carries its offset; earlier reads do not move a shared position.
    char buffer[8] = {};
    EXPECT_EQ(file.read(10, buffer, 2), 2);
    EXPECT_EQ(std::string(buffer, 2), "XY");
    EXPECT_EQ(file.read(0, buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "ab__");
    EXPECT_EQ(file.read(3, buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), "_ef");
}

TEST_F(FileTest, ReadsNearAndBeyondTheEndOfTheFile)
{
    std::string bytes(200, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>('a' + i % 26);
    put("data.bin", bytes);
    File file(widePath("data.bin"), File::OPEN | File::READ);

    char buffer[100];
    // 190 + 100 runs past the 200-byte end, so only the last 10 bytes come back; at or beyond the
    // end the result is 0, not -1.
    EXPECT_EQ(file.read(190, buffer, 100), 10);
    EXPECT_EQ(std::string(buffer, 10), bytes.substr(190));
    EXPECT_EQ(file.read(200, buffer, 100), 0);
    EXPECT_EQ(file.read(5000, buffer, 100), 0);
}

TEST_F(FileTest, OffsetsBeyondFourGigabytesAreNotCutToThirtyTwoBits)
{
    File file(widePath("sparse.bin"), File::CREATE | File::READ | File::WRITE);
    // high is 4294967299; cut to 32 bits it would be 3, the same offset as the low write, and both
    // reads would then see low.
    const std::int64_t high = (std::int64_t(1) << 32) + 3;
    ASSERT_EQ(file.write(high, "far", 3), 3);
    ASSERT_EQ(file.write(3, "low", 3), 3);

    char buffer[3];
    EXPECT_EQ(file.read(high, buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), "far");
    EXPECT_EQ(file.read(3, buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), "low");
}

TEST_F(FileTest, NegativeCountsGiveMinusOneAndTouchNothing)
{
    put("data.bin", "0123456789");
    File file(widePath("data.bin"), File::OPEN | File::READ | File::WRITE);

    char buffer[4] = {'k', 'e', 'e', 'p'};
    // -1 comes back without any read into buffer, which still holds keep.
    EXPECT_EQ(file.read(0, buffer, -1), -1);
    EXPECT_EQ(std::string(buffer, 4), "keep");
    EXPECT_EQ(file.write(0, "XXXX", -1), -1);
    EXPECT_EQ(contentOf("data.bin"), "0123456789");
}

TEST_F(FileTest, AfterCloseReadsAndWritesGiveMinusOne)
{
    put("data.bin", "0123456789");
    File file(widePath("data.bin"), File::OPEN | File::READ | File::WRITE);
    // Closing twice must not throw.
    file.close();
    file.close();

    char buffer[4];
    EXPECT_EQ(file.read(0, buffer, 4), -1);
    EXPECT_EQ(file.write(0, "XXXX", 4), -1);
    // Locking and unlocking a closed file fail instead of throwing.
    EXPECT_FALSE(file.lock());
    EXPECT_FALSE(file.unlock());
    EXPECT_EQ(contentOf("data.bin"), "0123456789");
}

TEST_F(FileTest, ReadWithoutReadAccessThrowsWhileWriteWithoutWriteAccessGivesMinusOne)
{
    put("data.bin", "0123456789");
    {
        File writeOnly(widePath("data.bin"), File::OPEN | File::WRITE);
        char buffer[4];
        // The two missing accesses fail differently: read throws std::runtime_error, while write
        // returns -1.
        EXPECT_THROW(writeOnly.read(0, buffer, 4), std::runtime_error);
    }
    {
        File readOnly(widePath("data.bin"), File::OPEN | File::READ);
        EXPECT_EQ(readOnly.write(0, "XXXX", 4), -1);
    }
    EXPECT_EQ(contentOf("data.bin"), "0123456789");
}

TEST_F(FileTest, AppendAccessWritesAtTheEndOfTheFile)
{
    put("log.txt", "abc");
    {
        File file(widePath("log.txt"), File::OPEN | File::WRITE | File::APPEND);
        // With APPEND the offset 0 is not used, and the bytes land after the existing abc.
        EXPECT_EQ(file.write(0, "de", 2), 2);
    }
    EXPECT_EQ(contentOf("log.txt"), "abcde");
}

TEST_F(FileTest, DeleteOnCloseRemovesTheFileWhenItCloses)
{
    {
        File file(widePath("scratch.tmp"), File::CREATE | File::WRITE | File::DELETE_ON_CLOSE | File::TEMPORARY);
        ASSERT_EQ(file.write(0, "x", 1), 1);
        EXPECT_TRUE(there("scratch.tmp"));
    }
    // DELETE_ON_CLOSE removed the file when the handle went out of scope; the next block shows
    // that without it the file stays.
    EXPECT_FALSE(there("scratch.tmp"));

    {
        File file(widePath("kept.tmp"), File::CREATE | File::WRITE);
    }
    EXPECT_TRUE(there("kept.tmp"));
}

TEST_F(FileTest, AttributeAndSharingFlagsStillOpenTheFile)
{
    put("data.bin", "abc");
    // Attribute, sharing and mode flags beside OPEN and READ must neither stop the open nor the
    // read.
    const int flags = File::OPEN | File::READ | File::EXCL_READ | File::EXCL_WRITE | File::ASYNC | File::HIDDEN
        | File::WRITE_ATTRIBUTES | File::SHARE_DELETE | File::BACKUP_SEMANTICS | File::EXECUTE;
    File file(widePath("data.bin"), flags);
    char buffer[3];
    EXPECT_EQ(file.read(0, buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");
}

// ---- Locks

TEST_F(FileTest, AWholeFileLockExcludesASecondHandleUntilUnlocked)
{
    // Both handles open the same LOCK file, creating it if needed.
    File first(widePath("LOCK"), File::OPEN_ALWAYS | File::READ | File::WRITE);
    File second(widePath("LOCK"), File::OPEN_ALWAYS | File::READ | File::WRITE);

    EXPECT_TRUE(first.lock());
    // lock returns false at once instead of waiting while another handle holds the lock.
    EXPECT_FALSE(second.lock());
    EXPECT_TRUE(first.unlock());
    EXPECT_TRUE(second.lock());
    // Now that second holds the lock, first is refused in turn.
    EXPECT_FALSE(first.lock());
}

TEST_F(FileTest, ClosingReleasesTheLock)
{
    File second(widePath("LOCK"), File::OPEN_ALWAYS | File::READ | File::WRITE);
    {
        File first(widePath("LOCK"), File::OPEN_ALWAYS | File::READ | File::WRITE);
        ASSERT_TRUE(first.lock());
        EXPECT_FALSE(second.lock());
    }
    // Destroying first closed its handle and released its lock.
    EXPECT_TRUE(second.lock());
}

// ---- System message text

TEST_F(FileTest, SystemMessageOfTheLastError)
{
    SetLastError(ERROR_SUCCESS);
    // ERROR_SUCCESS gives this fixed text rather than a system message.
    EXPECT_EQ(Foundation::lastSystemErrorMessage(), "No error message has been recorded");
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(Foundation::lastSystemErrorMessage(), FormatSystemMessage(ERROR_ACCESS_DENIED));
}

} // namespace
