// Locations of the iTunes library: percent escapes decoded as UTF-8 bytes, malformed ones read the way
// strtol reads them, and the "file://localhost/" prefix taken off while the path's root stays.

#include "media/scan/UrlDecode.h"

#include <gtest/gtest.h>

#include <string>

#include "native/Util/Strings.h"

namespace {

using Foundation::StringImpl;

TEST(UrlDecode, DecodesEscapesAsUtf8Bytes)
{
    struct Case {
        StringImpl text;
        StringImpl decoded;
    };
    const Case cases[] = {
        {u"A%20B", u"A B"},
        {u"%C3%A9", u"\u00e9"},
        {u"caf%c3%a9", u"caf\u00e9"},
        {u"no escapes", u"no escapes"},
        {u"\u00e9t\u00e9 %E2%82%AC", u"\u00e9t\u00e9 \u20ac"},
        {u"%F0%9F%8E%B5", u"\U0001F3B5"},
        {u"", u""},
        // Malformed escapes: as many leading characters as form a number, none giving 0; the two
        // characters after "%" are consumed either way.
        {u"A%", StringImpl(u"A\0", 2)},
        {u"A%4", u"A\u0004"},
        {u"%G1x", StringImpl(u"\0x", 2)},
        {u"%1G", u"\u0001"},
        {u"%%41",
            StringImpl(u"\0"
                       u"1",
                2)},
        {u"100%25", u"100%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Foundation::toUtf8(c.text));
        StringImpl decoded = u"old";
        EXPECT_EQ(&Kelvra::urlDecode(c.text, decoded), &decoded);
        EXPECT_EQ(decoded, c.decoded);
    }
}

TEST(UrlDecode, StripsTheLocalhostPrefixKeepingTheRoot)
{
    struct Case {
        StringImpl location;
        StringImpl path;
    };
    const Case cases[] = {
        {u"file://localhost/home/u/a.mp3", u"/home/u/a.mp3"},
        {u"file:///x.mp3", u"file:///x.mp3"},
        {u"/home/u/a.mp3", u"/home/u/a.mp3"},
        {u"FILE://LOCALHOST/home/u/a.mp3", u"FILE://LOCALHOST/home/u/a.mp3"},
        {u"file://localhost/", u"/"},
        {u"", u""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Kelvra::stripLocalhostPrefix(c.location), c.path) << Foundation::toUtf8(c.location);

    StringImpl decoded;
    EXPECT_EQ(Kelvra::stripLocalhostPrefix(Kelvra::urlDecode(u"file://localhost/home/u/My%20Song.mp3", decoded)),
        u"/home/u/My Song.mp3");
}

} // namespace
