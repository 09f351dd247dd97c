// The private runtime folder that holds the program's sockets and locks.

#include "platform/win/WinPipe.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/TempHome.h"

namespace {

class WinPipeRuntimeFolderTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override { ::unsetenv("XDG_RUNTIME_DIR"); }

    // Expected folder name: the temporary folder, a fixed prefix and the effective user id, plus
    // an optional suffix such as "-1".
    std::string named(const std::string& tail = "") const
    {
        return tempHome.tempDir() + "/orvane-" + std::to_string(::geteuid()) + tail;
    }
};

TEST_F(WinPipeRuntimeFolderTest, WithoutARuntimeFolderAPrivateOneIsMadeUnderTheTemporaryFolder)
{
    EXPECT_EQ(WinStandIn::runtimeDirectory(), named());
    struct stat info { };
    ASSERT_EQ(::stat(named().c_str(), &info), 0);
    // Only the owner bits may be set, so no other user can reach the sockets and locks inside.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(WinStandIn::pipeSocketPath("\\\\.\\pipe\\OrvaneMusic.ipc"), named() + "/OrvaneMusic.ipc");
}

// A folder of the name that is not private once left the program without its lock and its pipe.
TEST_F(WinPipeRuntimeFolderTest, AFolderOfTheNameThatIsNotPrivateIsPassedOverForTheNextFreeName)
{
    // A folder open to everyone under the base name is passed over, and the next name, with suffix
    // "-1", is made and used instead.
    ASSERT_EQ(::mkdir(named().c_str(), 0777), 0);
    ASSERT_EQ(::chmod(named().c_str(), 0777), 0);
    EXPECT_EQ(WinStandIn::runtimeDirectory(), named("-1"));
    EXPECT_EQ(WinStandIn::runtimeDirectory(), named("-1")) << "every process of the user takes the same one";

    // Changing a folder's owner needs root. "-2" is given to a different owner id and "-1" is
    // opened up, so both are passed over and "-3" is chosen.
    if (::geteuid() == 0) {
        ASSERT_EQ(::mkdir(named("-2").c_str(), 0700), 0);
        ASSERT_EQ(::chown(named("-2").c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(named("-1").c_str(), 0755), 0);
        EXPECT_EQ(WinStandIn::runtimeDirectory(), named("-3")) << "another user's folder was taken";
    }
}

TEST_F(WinPipeRuntimeFolderTest, WhenNoPrivateFolderCanBeHadThereIsNone)
{
    // Blocks the base name and the suffixes "-1" to "-9" with open folders; once all ten are
    // unusable, both the folder and any socket path inside it come back empty.
    for (int index = 0; index < 10; ++index) {
        const std::string folder = index == 0 ? named() : named("-" + std::to_string(index));
        ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
        ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    }
    EXPECT_EQ(WinStandIn::runtimeDirectory(), "");
    EXPECT_EQ(WinStandIn::pipeSocketPath("OrvaneMusic.ipc"), "");
}

} // namespace
