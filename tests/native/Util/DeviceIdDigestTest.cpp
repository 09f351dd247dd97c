#include "native/Util/DeviceIdDigest.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <regex>
#include <string>

namespace {

using Kelvra::Util::deviceIdDigestSuffix;
using Kelvra::Util::hexText;
using Kelvra::Util::sha1HexText;

struct DigestCase {
    const char* name;
    std::string text;
    const char* digest;
};

TEST(DeviceIdDigestTest, Sha1HexTextHashesExactlyTheTextsBytes)
{
    const DigestCase cases[] = {
        {"no bytes", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        // An inner zero byte is part of the text, and no terminator is added after it.
        {"inner zero", std::string("a\0b", 3), "4a3dec2d1f8245280855c42db0ee4239f917fdb8"},
        {"high bytes", std::string("\xff\xfe\x00\x80", 4), "3a851d58caa3965d076d12b3b50700b92fd3de81"},
        {"a million a", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const DigestCase& row : cases)
        EXPECT_EQ(sha1HexText(row.text), row.digest) << row.name;
}

TEST(DeviceIdDigestTest, Sha256HexTextHashesExactlyTheTextsBytes)
{
    const DigestCase cases[] = {
        {"no bytes", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"inner zero", std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
    };
    for (const DigestCase& row : cases)
        EXPECT_EQ(Kelvra::Util::sha256HexText(row.text), row.digest) << row.name;
}

TEST(DeviceIdDigestTest, Sha1HexTextIsAlwaysFortyLowerCaseDigits)
{
    for (const std::string text : {"", "x", "ORVN01", "S-1-5-21-1-2-3", "0000000000000000"}) {
        const std::string digest = sha1HexText(text);
        EXPECT_TRUE(std::regex_match(digest, std::regex("[0-9a-f]{40}"))) << text << " -> " << digest;
    }
}

TEST(DeviceIdDigestTest, HexTextWritesTwoLowerCaseDigitsPerByte)
{
    EXPECT_EQ(hexText(QByteArray()), "");
    EXPECT_EQ(hexText(QByteArray("\x0a\xff", 2)), "0aff");
    EXPECT_EQ(hexText(QByteArray(1, '\0')), "00");

    QByteArray every;
    for (int byte = 0; byte < 256; ++byte)
        every.append(static_cast<char>(byte));
    const std::string hex = hexText(every);
    ASSERT_EQ(hex.size(), 512u);
    EXPECT_EQ(hex.substr(0, 20), "00010203040506070809");
    EXPECT_EQ(hex.substr(hex.size() - 20), "f6f7f8f9fafbfcfdfeff");
    EXPECT_TRUE(std::regex_match(hex, std::regex("[0-9a-f]+")));
}

TEST(DeviceIdDigestTest, HexTextLeavesTheCallersBytesAlone)
{
    const QByteArray bytes("\x01\x02\x03", 3);
    const QByteArray copy = bytes;
    EXPECT_EQ(hexText(copy), "010203");
    EXPECT_EQ(bytes, QByteArray("\x01\x02\x03", 3));
    EXPECT_EQ(copy, bytes);
}

TEST(DeviceIdDigestTest, SuffixIsOneSharedSixteenByteValue)
{
    const QByteArray first = deviceIdDigestSuffix();
    const QByteArray second = deviceIdDigestSuffix();
    ASSERT_EQ(first.size(), 16);
    EXPECT_EQ(first, second);
    // A shared copy: both point at the one buffer.
    EXPECT_EQ(first.constData(), second.constData());

    // Writing into a copy detaches it and leaves the suffix as it was.
    QByteArray changed = deviceIdDigestSuffix();
    changed[0] = static_cast<char>(~changed[0]);
    EXPECT_EQ(deviceIdDigestSuffix(), first);
    EXPECT_NE(changed, first);
}

// Every device id ever generated depends on these bytes, and the helper program must use the same
// ones; a change here silently gives every installation a new id.
TEST(DeviceIdDigestTest, SuffixNeverChanges)
{
    EXPECT_EQ(deviceIdDigestSuffix().toHex().toStdString(), "4f7276616e659d31c4075ae218b366f0");
}

} // namespace
