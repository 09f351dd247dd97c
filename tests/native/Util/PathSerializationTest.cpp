/*
 * Checks that a vector of boost::filesystem paths survives a Boost wide text archive, and pins
 * down the text that gets written. save and load wrap the archive in string streams imbued with
 * archiveLocale. archiveHeader learns the header by saving an empty vector, and afterHeader strips
 * it so tests can compare what follows. New archives use path class version 1, which stores UTF-8
 * with its byte length. Hand-built class version 0 bodies, which hold wide characters and their
 * count, must still load after the real header.
 */
#include "native/Util/PathSerialization.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/archive/text_wiarchive.hpp>
#include <boost/archive/text_woarchive.hpp>
#include <boost/serialization/vector.hpp>

namespace {

using Paths = std::vector<boost::filesystem::path>;

// "/home/u/Музыка/a.mp3": 20 characters, 26 bytes of UTF-8.
const std::string cyrillicUtf8 = "/home/u/\xD0\x9C\xD1\x83\xD0\xB7\xD1\x8B\xD0\xBA\xD0\xB0/a.mp3";
// The same path as cyrillicUtf8 in wide characters; its length of 20 is what a version 0 body
// stores.
const std::wstring cyrillicWide = L"/home/u/\u041C\u0443\u0437\u044B\u043A\u0430/a.mp3";

std::wstring save(const Paths& paths)
{
    std::wostringstream stream;
    // The locale is imbued before the archive is constructed, because construction already writes
    // the header; load does the same on its side.
    stream.imbue(Foundation::archiveLocale());
    {
        // The inner block destroys the archive before the stream is checked and read, so what it
        // writes on the way out, such as the final line end the tests expect, is in the string.
        boost::archive::text_woarchive archive(stream);
        archive << paths;
    }
    if (!stream.good())
        throw std::runtime_error("the stream failed while the archive was written");
    return stream.str();
}

Paths load(const std::wstring& text)
{
    std::wistringstream stream(text);
    stream.imbue(Foundation::archiveLocale());
    // Constructing the input archive reads and checks the header, so text without a valid one
    // throws here, before any path is read.
    boost::archive::text_wiarchive archive(stream);
    Paths paths;
    archive >> paths;
    return paths;
}

// What this Boost writes before the archive's content, "22 serialization::archive <version>".
std::wstring archiveHeader()
{
    // An empty vector gives the shortest archive; cutting at the space after the version leaves
    // the header alone, so every body below starts with a space.
    const std::wstring text = save({});
    const std::wstring signature = L"serialization::archive ";
    const auto at = text.find(signature);
    return text.substr(0, text.find(L' ', at + signature.size()));
}

std::wstring afterHeader(const std::wstring& text)
{
    const std::wstring header = archiveHeader();
    // A mismatch is reported, but the text is still cut by the header's length so the caller's
    // comparison runs too.
    EXPECT_EQ(text.compare(0, header.size(), header), 0);
    return text.substr(header.size());
}

std::string shown(const Paths& paths)
{
    std::string text;
    for (const auto& path : paths)
        text += "[" + path.string() + "]";
    return text;
}

TEST(PathSerializationTest, PathsRoundTripThroughWideTextArchives)
{
    const Paths cases[] = {
        {boost::filesystem::path(cyrillicUtf8), boost::filesystem::path(), boost::filesystem::path("/tmp/x y.flac")},
        {boost::filesystem::path(cyrillicUtf8)},
        {boost::filesystem::path()},
        {boost::filesystem::path("relative/\xE2\x82\xAC \xF0\x9F\x8E\xB5.ogg")},
        {},
    };
    // An exception fails only its own case and the loop goes on, so one bad case does not hide the
    // rest.
    for (const Paths& paths : cases) {
        Paths loaded;
        try {
            loaded = load(save(paths));
        } catch (const std::exception& e) {
            ADD_FAILURE() << shown(paths) << ": " << e.what();
            continue;
        }
        EXPECT_EQ(loaded, paths) << shown(paths) << " came back as " << shown(loaded);
    }
}

TEST(PathSerializationTest, WritesClassVersionOneWithNarrowStrings)
{
    // Vector: tracking 0, version 0; 2 items of item version 1; path: tracking 0, version 1; then the
    // empty path as an empty string and the other one with its length.
    EXPECT_EQ(afterHeader(save({boost::filesystem::path(), boost::filesystem::path("/tmp/x y.flac")})),
        L" 0 0 2 1 0 1 0  13 /tmp/x y.flac\n");

    // The stored length is that of the UTF-8 text, not of the wide one.
    std::wstring text;
    try {
        text = save({boost::filesystem::path(cyrillicUtf8)});
    } catch (const std::exception& e) {
        FAIL() << "saving a path outside ASCII: " << e.what();
    }
    const std::wstring body = afterHeader(text);
    // 16 characters: six small numbers each after a space, then " 26 "; 26 is the UTF-8 byte
    // count, where cyrillicWide has 20 characters.
    EXPECT_EQ(body.compare(0, 16, L" 0 0 1 1 0 1 26 "), 0);
    // Then one character for each of the 26 bytes and the line end.
    EXPECT_EQ(body.size(), 16u + 26u + 1u);
    EXPECT_EQ(body.back(), L'\n');
}

TEST(PathSerializationTest, ArchivesOfClassVersionZeroHoldWideText)
{
    struct Case {
        const char* name;
        std::wstring body;
        Paths expected;
    };
    // Bodies use path version 0, whose length counts wide characters: 20 for cyrillicWide, 6 for
    // "/a/", the \U0001F3B5 character and ".b". The empty path is "0" followed by two spaces.
    const Case cases[] = {
        {"cyrillic, empty and ascii", L" 0 0 3 0 0 0 20 " + cyrillicWide + L" 0  13 /tmp/x y.flac\n",
            {boost::filesystem::path(cyrillicUtf8), boost::filesystem::path(),
                boost::filesystem::path("/tmp/x y.flac")}},
        {"astral character", L" 0 0 1 0 0 0 6 /a/\U0001F3B5.b\n", {boost::filesystem::path("/a/\xF0\x9F\x8E\xB5.b")}},
        {"empty path only", L" 0 0 1 0 0 0 0 \n", {boost::filesystem::path()}},
    };
    for (const Case& c : cases) {
        Paths loaded;
        try {
            loaded = load(archiveHeader() + c.body);
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.name << ": " << e.what();
            continue;
        }
        EXPECT_EQ(loaded, c.expected) << c.name << ": " << shown(loaded);
    }
}

} // namespace
