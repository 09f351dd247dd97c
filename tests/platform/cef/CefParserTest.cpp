/*
 * Tests URL parsing and building through CefParseURL and CefCreateURL, MIME type extension lookup
 * through CefGetExtensionsForMimeType, and UTF-8 conversion in CefString. Parsing tests check that
 * hosts come back lowercased, that the origin is derived from the parts, and that a refused parse
 * clears fields set earlier. Building tests check that a non-empty spec takes priority over the
 * separate fields, that the query is escaped, and that a failed build leaves the output string
 * untouched. A table of cases also parses each built URL again and compares the hosts.
 */
#include "platform/cef/CefParser.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

TEST(CefParserTest, SplitsAnAbsoluteUrl)
{
    CefURLParts parts;
    // The mixed-case host "Music.Example" comes back lowercased. The origin keeps scheme, host and
    // port with a trailing slash, and drops the user, password, path, query and fragment.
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
    // Each input lacks something an absolute URL needs: any text at all, a scheme, a host without
    // a space, or a scheme name.
    for (const char* text : {"", "relative/path", "http://bad host/", "://nohost"}) {
        CefURLParts parts;
        // Host is seeded with a stale value so the test can check that a refused parse empties the
        // parts instead of leaving old content.
        parts.host = CefString("stale");
        EXPECT_FALSE(CefParseURL(CefString(text), parts)) << text;
        EXPECT_TRUE(parts.host.empty()) << text;
    }
}

TEST(CefParserTest, CreatesTheCanonicalUrlFromParsedParts)
{
    CefURLParts parts;
    ASSERT_TRUE(CefParseURL(CefString("https://user:pw@Music.Example:8443/a/b?x=1#frag"), parts));
    // Clearing spec makes CefCreateURL build from the separate fields; a set spec would win over
    // them, as the next test shows.
    parts.spec.clear();
    // The space in this query comes out as %20 in the built URL.
    parts.query = CefString("x=1&key=a b");
    CefString url;
    ASSERT_TRUE(CefCreateURL(parts, url));
    EXPECT_EQ(url.ToString(), "https://user:pw@music.example:8443/a/b?x=1&key=a%20b#frag");

    parts.fragment.clear();
    parts.path.clear();
    parts.query.clear();
    ASSERT_TRUE(CefCreateURL(parts, url));
    // With path, query and fragment cleared, a "/" still follows the port.
    EXPECT_EQ(url.ToString(), "https://user:pw@music.example:8443/");
}

TEST(CefParserTest, CreateTakesTheSpecBeforeTheOtherParts)
{
    CefURLParts parts;
    // The spec's uppercase scheme and host come out lowercased, and the conflicting scheme and
    // host fields play no part.
    parts.spec = CefString("HTTPS://Image/album.jpg?k=1");
    parts.scheme = CefString("http");
    parts.host = CefString("other.example");
    CefString url;
    ASSERT_TRUE(CefCreateURL(parts, url));
    EXPECT_EQ(url.ToString(), "https://image/album.jpg?k=1");
}

TEST(CefParserTest, CreateRefusesPartsWithoutSpecOrHost)
{
    CefURLParts noHost;
    noHost.scheme = CefString("https");
    noHost.path = CefString("/a");
    CefURLParts noScheme;
    noScheme.host = CefString("music.example");
    CefURLParts badSpec;
    badSpec.spec = CefString("relative/path");
    // The cases lack a host, lack a scheme, or have a spec that does not parse as absolute. The
    // bad spec fails without falling back to the fields, which are empty anyway.
    for (const CefURLParts* parts : {&noHost, &noScheme, &badSpec}) {
        // The output is pre-filled so the test can check that a failed build leaves it as it was.
        CefString url("untouched");
        EXPECT_FALSE(CefCreateURL(*parts, url));
        EXPECT_EQ(url.ToString(), "untouched");
    }
}

TEST(CefParserTest, ExtensionsOfAMimeTypeAreAppended)
{
    // The vector already holds an entry, showing that the lookup appends instead of replacing.
    std::vector<CefString> extensions{CefString("kept")};
    CefGetExtensionsForMimeType(CefString("image/png"), extensions);
    ASSERT_EQ(extensions.size(), 2u);
    EXPECT_EQ(extensions[0].ToString(), "kept");
    EXPECT_EQ(extensions[1].ToString(), "png");

    std::vector<CefString> jpeg;
    CefGetExtensionsForMimeType(CefString("image/jpeg"), jpeg);
    // Only the presence of "jpg" is required here, so any other extensions returned for image/jpeg
    // do not matter.
    EXPECT_NE(std::find(jpeg.begin(), jpeg.end(), CefString("jpg")), jpeg.end());

    for (const char* unknown : {"", "image/x-no-such-type", "nonsense"}) {
        std::vector<CefString> none;
        CefGetExtensionsForMimeType(CefString(unknown), none);
        EXPECT_TRUE(none.empty()) << unknown;
    }
}

// Builds parts with only scheme, host, path and an optional query; user, password, port, fragment
// and spec stay empty.
CefURLParts partsOf(const char* scheme, const char* host, const char* path, const char* query = "")
{
    CefURLParts parts;
    parts.scheme = CefString(scheme);
    parts.host = CefString(host);
    parts.path = CefString(path);
    parts.query = CefString(query);
    return parts;
}

TEST(CefParserTest, CreatesAUrlFromItsParts)
{
    struct Case {
        CefURLParts parts;
        const char* expected;
    };
    CefURLParts full = partsOf("https", "store.example", "/a/b", "x=1");
    full.username = CefString("user");
    full.password = CefString("pw");
    full.port = CefString("8443");
    full.fragment = CefString("top");
    CefURLParts spec;
    spec.spec = CefString("http://given.example/as/is");
    // This host conflicts with the spec, and the round trip below expects the spec's host
    // "given.example" instead.
    spec.host = CefString("ignored.example");
    // The cases cover an empty path turning into "/", a relative path gaining a leading slash,
    // escapes in the query, every field set, and a spec overriding the fields.
    const Case cases[] = {
        {partsOf("https", "store.example", "/hoxley/handlers/get"), "https://store.example/hoxley/handlers/get"},
        {partsOf("https", "store.example", ""), "https://store.example/"},
        {partsOf("https", "store.example", "relative"), "https://store.example/relative"},
        // Escapes of unreserved characters are decoded, as the parser does; other escapes stay.
        {partsOf("http", "127.0.0.1", "/q", "a=x%20y&b=1%2E5"), "http://127.0.0.1/q?a=x%20y&b=1.5"},
        {full, "https://user:pw@store.example:8443/a/b?x=1#top"},
        {spec, "http://given.example/as/is"},
    };
    for (const Case& c : cases) {
        CefString url;
        ASSERT_TRUE(CefCreateURL(c.parts, url)) << c.expected;
        EXPECT_EQ(url.ToString(), c.expected);
        CefURLParts back;
        ASSERT_TRUE(CefParseURL(url, back)) << c.expected;
        // Parsing the built URL must give back the parts' host, or "given.example" for the case
        // built from its spec.
        EXPECT_EQ(back.host, c.parts.spec.empty() ? c.parts.host : CefString("given.example"));
    }
}

TEST(CefParserTest, CreatingWithoutSchemeOrHostOrFromBadPartsFailsAndLeavesTheUrl)
{
    // The cases are all-empty parts, a missing scheme, a missing host, and a host containing a
    // space.
    const CefURLParts cases[] = {
        CefURLParts(), partsOf("", "store.example", "/x"), partsOf("https", "", "/x"), partsOf("https", "bad host", "/x")};
    for (const CefURLParts& parts : cases) {
        CefString url("unchanged");
        EXPECT_FALSE(CefCreateURL(parts, url)) << parts.scheme.ToString() << "://" << parts.host.ToString();
        EXPECT_EQ(url.ToString(), "unchanged");
    }
}

TEST(CefParserTest, StringConvertsUtf8BothWays)
{
    const CefString text("caf\xC3\xA9 \xF0\x9F\x8E\xB5");
    // The length is checked against a fixed count, and converting back must give exactly the same
    // bytes.
    EXPECT_EQ(text.length(), 7u);
    EXPECT_EQ(text.ToString(), "caf\xC3\xA9 \xF0\x9F\x8E\xB5");
    // A UTF-16 literal and a narrow literal with the same ASCII text must build equal strings.
    EXPECT_EQ(CefString(u"abc"), CefString("abc"));
}

} // namespace
