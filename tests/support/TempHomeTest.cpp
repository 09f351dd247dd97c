#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/Fixtures.h"

namespace {

TEST(TempHomeTest, PointsTheUserFoldersIntoATemporaryRootAndRemovesIt)
{
    const std::string before = std::getenv("HOME") ? std::getenv("HOME") : "";
    std::string root;
    {
        TestSupport::ScopedTempHome home;
        root = home.root();
        EXPECT_EQ(std::string(std::getenv("HOME")), home.home());
        EXPECT_EQ(std::string(std::getenv("XDG_DATA_HOME")), home.dataHome());
        EXPECT_EQ(std::string(std::getenv("XDG_CONFIG_HOME")), home.configHome());
        EXPECT_EQ(std::string(std::getenv("XDG_CACHE_HOME")), home.cacheHome());
        EXPECT_EQ(std::string(std::getenv("XDG_RUNTIME_DIR")), home.runtimeDir());
        EXPECT_EQ(std::string(std::getenv("TMPDIR")), home.tempDir());
        TestSupport::writeFile(home.dataHome() + "/a/b/fixture.bin", std::string("x\0y", 3));
        EXPECT_EQ(TestSupport::readFile(home.dataHome() + "/a/b/fixture.bin"), std::string("x\0y", 3));
    }
    EXPECT_FALSE(TestSupport::fileExists(root));
    EXPECT_EQ(std::getenv("HOME") ? std::getenv("HOME") : "", before);
}

} // namespace
