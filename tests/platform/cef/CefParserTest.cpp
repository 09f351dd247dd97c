#include "platform/cef/CefParser.h"

#include <gtest/gtest.h>

namespace {

TEST(CefParserTest, SplitsAnAbsoluteUrl)
{
    CefURLParts parts;
    ASSERT_TRUE(CefParseURL(CefString("https://user:pw@Music.Example:8443/a/b?x=1&y=2#frag"), parts));
    EXPECT_EQ(parts.scheme.ToString(), "https");
    EXPECT_EQ(parts.username.ToString(), "user");
    EXPECT_EQ(parts.password.ToString(), "pw");
    EXPECT_EQ(parts.host.ToString(), "music.example");
    EXPECT_EQ(parts.port.ToString(), "8443");
    EXPECT_EQ(parts.origin.ToString(), "https://music.example:8443/");
    EXPECT_EQ(parts.path.ToString(), "/a/b");
    EXPECT_EQ(parts.query.ToString(), "x=1&y=2");
    EXPECT_EQ(parts.fragment.ToString(), "frag");
}

TEST(CefParserTest, RefusesTextThatIsNotAnAbsoluteUrl)
{
    for (const char* text : {"", "relative/path", "http://bad host/", "://nohost"}) {
        CefURLParts parts;
        parts.host = CefString("stale");
        EXPECT_FALSE(CefParseURL(CefString(text), parts)) << text;
        EXPECT_TRUE(parts.host.empty()) << text;
    }
}

TEST(CefParserTest, StringConvertsUtf8BothWays)
{
    const CefString text("caf\xC3\xA9 \xF0\x9F\x8E\xB5");
    EXPECT_EQ(text.length(), 7u);
    EXPECT_EQ(text.ToString(), "caf\xC3\xA9 \xF0\x9F\x8E\xB5");
    EXPECT_EQ(CefString(u"abc"), CefString("abc"));
}

} // namespace
