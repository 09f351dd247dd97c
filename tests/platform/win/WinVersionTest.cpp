/*
 * Checks that GetVersionExW copies out the version set by WinStandIn::setReportedVersion, and
 * fails when the size field is zero, leaving the major version at zero, or when the pointer is
 * null.
 */
#include <gtest/gtest.h>

#include "platform/win/WinVersion.h"

namespace {

TEST(WinVersion, GetVersionExAnswersTheReportedVersion)
{
    WinStandIn::setReportedVersion(6, 1, VER_NT_SERVER);
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    ASSERT_TRUE(GetVersionExW(&info));
    EXPECT_EQ(6u, info.dwMajorVersion);
    EXPECT_EQ(1u, info.dwMinorVersion);
    EXPECT_EQ(VER_NT_SERVER, info.wProductType);

    WinStandIn::setReportedVersion(10, 0, VER_NT_WORKSTATION);
    OSVERSIONINFOEXW unsized{};
    EXPECT_FALSE(GetVersionExW(&unsized));
    EXPECT_EQ(0u, unsized.dwMajorVersion);
    EXPECT_FALSE(GetVersionExW(nullptr));
}

} // namespace
