#include "platform/win/WinUser.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <string>

namespace {

TEST(WinUserTest, GetUserNameReportsTheLoginNameAndTheSizeNeeded)
{
    const passwd* entry = getpwuid(geteuid());
    ASSERT_NE(entry, nullptr);
    const std::string login = entry->pw_name;

    DWORD size = 0;
    EXPECT_FALSE(GetUserNameW(nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, login.size() + 1);

    WCHAR buffer[257];
    size = 257;
    ASSERT_TRUE(GetUserNameW(buffer, &size));
    EXPECT_EQ(size, login.size() + 1);
    EXPECT_EQ(std::u16string(buffer, size - 1), std::u16string(login.begin(), login.end()));
    EXPECT_EQ(buffer[size - 1], u'\0');
}

} // namespace
