/*
 * Checks how Foundation::StringImpl is saved to and loaded from Boost archives. One test fixes the
 * exact binary bytes, one sends edge-case texts through binary and text archives and back, and one
 * feeds a damaged count to show that loading throws instead of reading past the data. Each archive
 * sits in its own block, so it is finished before its stream is read or written again.
 */
#include "native/Util/StringImplSerialization.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <boost/archive/binary_iarchive.hpp>
#include <boost/archive/binary_oarchive.hpp>
#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>

namespace {

// The headerless archive holds only the serialized texts. Closing the block finishes the archive
// before the stream's bytes are taken.
std::string binaryOf(const Foundation::StringImpl& first, const Foundation::StringImpl& second)
{
    std::ostringstream stream;
    {
        boost::archive::binary_oarchive archive(stream, boost::archive::no_header);
        archive << first << second;
    }
    return stream.str();
}

TEST(StringImplSerializationTest, BinaryFormIsVersionZeroThenCountAndUnits)
{
    // The class information (tracking flag 0: never tracked, then class version 0) is written once, before
    // the first text; the body is a 32-bit count of UTF-16 units and the units, little-endian.
    const Foundation::StringImpl ab = u"ab";
    const Foundation::StringImpl note = u"\U0001F3B5"; // beyond the BMP: a surrogate pair
    const std::string bytes = binaryOf(ab, note);
    // The explicit length of 21 keeps the embedded zero bytes, which a plain literal would stop
    // at. That is one flag byte, four version bytes, then a four-byte count and the units for each
    // of the two texts.
    const std::string expected("\x00"
                               "\x00\x00\x00\x00"
                               "\x02\x00\x00\x00"
                               "a\x00"
                               "b\x00"
                               "\x02\x00\x00\x00"
                               "\x3C\xD8\xB5\xDF",
        21);
    EXPECT_EQ(bytes, expected);
}

TEST(StringImplSerializationTest, TextsReadBackEqualInBinaryAndTextArchives)
{
    // The cases cover empty text, an astral character, a long text, an embedded zero unit and a
    // lone high surrogate. Serialization must keep raw UTF-16 units even where UTF-8 conversion
    // would drop them.
    const Foundation::StringImpl texts[]
        = {u"", u"plain", u"caf\u00e9 \U0001F3B5", Foundation::StringImpl(100000, u'x'),
            Foundation::StringImpl(u"a\0b", 3), Foundation::StringImpl(1, static_cast<char16_t>(0xD800))};
    for (const Foundation::StringImpl& text : texts) {
        std::stringstream binary;
        {
            boost::archive::binary_oarchive archive(binary);
            archive << text;
        }
        // The stale starting value shows that loading replaces the target instead of appending to
        // it.
        Foundation::StringImpl fromBinary = u"stale";
        {
            boost::archive::binary_iarchive archive(binary);
            archive >> fromBinary;
        }
        EXPECT_EQ(fromBinary, text);

        std::stringstream plain;
        {
            boost::archive::text_oarchive archive(plain);
            archive << text;
        }
        Foundation::StringImpl fromText;
        {
            boost::archive::text_iarchive archive(plain);
            archive >> fromText;
        }
        EXPECT_EQ(fromText, text);
    }
}

TEST(StringImplSerializationTest, ADamagedCountFailsWithoutReadingBeyondTheData)
{
    std::stringstream stream;
    {
        boost::archive::binary_oarchive archive(stream, boost::archive::no_header);
        archive << Foundation::StringImpl(u"abc");
    }
    std::string bytes = stream.str();
    // These four bytes are overwritten so that the stream claims far more than it holds.
    bytes[4] = '\xFF';
    bytes[5] = '\xFF';
    bytes[6] = '\xFF';
    bytes[7] = '\x7F';
    std::istringstream damaged(bytes);
    boost::archive::binary_iarchive archive(damaged, boost::archive::no_header);
    // Keeping "kept" after the throw shows that a failed load leaves the target's old value in
    // place.
    Foundation::StringImpl text = u"kept";
    EXPECT_THROW(archive >> text, boost::archive::archive_exception);
    EXPECT_EQ(text, u"kept");
}

} // namespace
