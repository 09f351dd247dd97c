/*
 * Checks how login names become UTF-16 user names: bytes that form valid UTF-8 are decoded, bytes
 * that do not are widened one by one, and GetUserNameW reports the effective user's login through
 * the usual Win32 size query.
 */
#include "platform/win/WinUser.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <string>

namespace {

// The name is compared with texts and paths decoded from UTF-8, so it is decoded the same way.
TEST(WinUserTest, LoginNamesAreReadAsUtf8AndOtherBytesOneByOne)
{
    const struct {
        std::string login;
        std::u16string name;
    } cases[] = {
        {"listener", u"listener"},
        {"jos\xC3\xA9", u"jos\u00E9"},
        {"\xE5\xB1\xB1\xE7\x94\xB0", u"\u5C71\u7530"},
        {"jos\xE9", u"jos\u00E9"}, // not UTF-8: byte for byte
        {"", u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.login);
        EXPECT_EQ(WinStandIn::userNameFromLogin(c.login), c.name);
    }
}

TEST(WinUserTest, GetUserNameReportsTheLoginNameAndTheSizeNeeded)
{
    const passwd* entry = getpwuid(geteuid());
    ASSERT_NE(entry, nullptr);
    const std::string login = entry->pw_name;

    DWORD size = 0;
    // A null buffer fails with ERROR_INSUFFICIENT_BUFFER and still writes the size needed, which
    // counts the terminator: a login of "listener" needs 9.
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
