/*
 * Checks the text helpers: UTF-8 and UTF-16 conversion that skips invalid input, decimal parsing,
 * code-unit ordering, UUID format, the hex FNV-1 string hash, user-name masking and path quoting.
 * The masking tests read the real account name from the Windows API, so their expected strings are
 * built at run time.
 */
#include "native/Util/Strings.h"

#include <gtest/gtest.h>

#include <QString>

#include <set>

#include "native/Util/StringHash.h"
#include "native/Util/UserName.h"
#include "platform/win/WinUser.h"

using Foundation::StringImpl;

namespace {

struct Utf8Case {
    const char* name;
    std::string utf8;
    StringImpl wide;
};

TEST(StringsTest, Utf8ToWideSkipsInvalidSequences)
{
    // Each malformed sequence is dropped, not replaced, and decoding goes on after it. The same
    // table checks all four conversion entry points.
    const Utf8Case cases[] = {
        {"ascii", "abc", u"abc"},
        {"two-byte", "\xC3\xA9", u"\u00E9"},
        {"three-byte", "\xE2\x82\xAC", u"\u20AC"},
        {"astral becomes surrogate pair", "\xF0\x9F\x8E\xB5", StringImpl{0xD83C, 0xDFB5}},
        {"lead byte consumes the next byte",
            "a\xC3"
            "b",
            u"a"},
        {"overlong slash", "\xC0\xAF", u""},
        {"encoded surrogate", "\xED\xA0\x80", u""},
        {"continuation without lead", "x\x80y", u"xy"},
        {"above U+10FFFF", "\xF4\x90\x80\x80z", u"z"},
        {"lead byte above F4", "\xF5z", u"z"},
        {"text ends inside a sequence", "ok\xE2\x82", u"ok"},
        {"empty", "", u""},
    };
    for (const Utf8Case& c : cases) {
        EXPECT_EQ(Foundation::convertUtf8ToWide(c.utf8), c.wide) << c.name;
        EXPECT_EQ(Foundation::toWide(c.utf8), c.wide) << c.name;
        // The append entry point must keep the text that was already there.
        StringImpl appended = u"before:";
        Foundation::appendUtf8ToWide(appended, c.utf8.data(), c.utf8.size());
        EXPECT_EQ(appended, u"before:" + c.wide) << c.name;
        // This starts longer than any result, to show that assigning clears the old contents
        // instead of overwriting them in place.
        StringImpl reused = u"a longer text that was there before";
        Foundation::assignUtf8ToWide(reused, c.utf8.data(), c.utf8.size());
        EXPECT_EQ(reused, c.wide) << c.name;
    }
}

TEST(StringsTest, WideToUtf8SkipsUnpairedSurrogates)
{
    // A high surrogate takes the next unit as its pair; when that unit is not a low surrogate,
    // both are dropped, which is why "b" vanishes here.
    const Utf8Case cases[] = {
        {"surrogate pair", "\xF0\x9F\x8E\xB5", StringImpl{0xD83C, 0xDFB5}},
        {"lone low surrogate", "ab", StringImpl{u'a', 0xDFB5, u'b'}},
        {"high surrogate at the end", "a", StringImpl{u'a', 0xD83C}},
        {"high surrogate drops the unit after it", "ac", StringImpl{u'a', 0xD83C, u'b', u'c'}},
        {"bmp", "\xC3\xA9\xE2\x82\xAC", u"\u00E9\u20AC"},
    };
    for (const Utf8Case& c : cases)
        EXPECT_EQ(Foundation::toUtf8(c.wide), c.utf8) << c.name;
}

TEST(StringsTest, AstralCharacterRoundTrips)
{
    const std::string note = "\xF0\x9F\x8E\xB5";
    EXPECT_EQ(Foundation::toUtf8(Foundation::toWide(note)), note);
}

TEST(StringsTest, ToIntReadsOnlyPlainDecimalText)
{
    // Any sign, space, separator, letter or full-width digit gives 0. Values out of range wrap
    // modulo 2^32: 3000000000 - 4294967296 = -1294967296, and 4294967296 wraps to 0.
    const std::pair<StringImpl, int> cases[] = {
        {u"", 0},
        {u"+", 0},
        {u"-", 0},
        {u" 12", 0},
        {u"12 ", 0},
        {u"1,000", 0},
        {u"12abc", 0},
        {u"4294967296", 0},
        {u"+42", 42},
        {u"0042", 42},
        {u"-42", -42},
        {u"0", 0},
        {u"2147483647", 2147483647},
        {u"-2147483648", -2147483647 - 1},
        {u"3000000000", -1294967296},
        {u"-4294967295", 1},
        {u"4294967295", -1},
        {u"--1", 0},
        {u"+-1", 0},
        {u"\uFF11", 0},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(Foundation::toInt(text), expected) << Foundation::toUtf8(text);
}

TEST(StringsTest, CompareIsCodeUnitOrder)
{
    EXPECT_LT(StringImpl(u"B").compare(u"a"), 0);
    EXPECT_LT(StringImpl(u"ab").compare(u"abc"), 0);
    EXPECT_GT(StringImpl(u"abc").compare(u"ab"), 0);
    EXPECT_GT(StringImpl(u"\u00E9").compare(u"z"), 0);
    EXPECT_EQ(StringImpl(u"same").compare(u"same"), 0);
    // Units above 0x7FFF still order as unsigned numbers.
    EXPECT_GT(StringImpl{0xFFFF}.compare(StringImpl{0x0001}), 0);
    std::set<StringImpl> ordered{u"z", u"\u00E9", u"B", u"a"};
    EXPECT_EQ(*ordered.begin(), u"B");
    EXPECT_EQ(*ordered.rbegin(), u"\u00E9");
}

TEST(StringsTest, GenerateUuidIsVersionFourText)
{
    const StringImpl first = Foundation::generateUuid();
    const StringImpl second = Foundation::generateUuid();
    EXPECT_NE(first, second);
    for (const StringImpl& id : {first, second}) {
        ASSERT_EQ(id.size(), 36u);
        // In the 8-4-4-4-12 layout, index 14 is the version digit and index 19 the variant digit,
        // which must be one of 8, 9, a or b.
        EXPECT_EQ(id[14], u'4');
        EXPECT_NE(StringImpl(u"89ab").find(id[19]), StringImpl::npos);
        for (std::size_t i = 0; i < id.size(); ++i) {
            if (i == 8 || i == 13 || i == 18 || i == 23)
                EXPECT_EQ(id[i], u'-');
            else
                EXPECT_NE(StringImpl(u"0123456789abcdef").find(id[i]), StringImpl::npos) << i;
        }
    }
}

TEST(StringsTest, StringHashIsFnv1OverUtf16Units)
{
    // FNV-1 starts from the offset basis 811c9dc5, so empty text returns it unchanged. The result
    // is lowercase hex.
    const std::pair<QString, QString> cases[] = {
        {QString(), "811c9dc5"},
        {QStringLiteral("abc"), "439c2f4b"},
        // A unit above 0xFF is XORed whole; the leading zero of 050c5c1f is dropped.
        {QString(QChar(0x0100)), "50c5c1f"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(Kelvra::stringHash(text), expected) << text.toStdString();
}

StringImpl userName()
{
    WCHAR buffer[257];
    DWORD size = 257;
    EXPECT_TRUE(GetUserNameW(buffer, &size));
    // On success GetUserNameW sets size to a count that includes the terminating zero, so one is
    // subtracted.
    return StringImpl(buffer, size - 1);
}

TEST(StringsTest, MaskUserNameReplacesEveryExactOccurrence)
{
    const StringImpl name = userName();
    ASSERT_FALSE(name.empty());
    const StringImpl path = u"/home/" + name + u"/Music/" + name + u".mp3";
    EXPECT_EQ(Kelvra::maskUserName(path), u"/home/<user_name>/Music/<user_name>.mp3");

    StringImpl otherCase = name;
    // Subtracting 32 turns ASCII lowercase letters into uppercase and leaves every other unit as
    // it is.
    for (char16_t& c : otherCase)
        c = (c >= u'a' && c <= u'z') ? c - 32 : c;
    // A name with no lowercase ASCII letters gives no different-case variant, so the
    // case-sensitivity check runs only when the copy differs.
    if (otherCase != name) {
        EXPECT_EQ(Kelvra::maskUserName(u"/home/" + otherCase), u"/home/" + otherCase);
    }
    EXPECT_EQ(Kelvra::maskUserName(u"nothing to hide"), u"nothing to hide");
}

// Texts already narrowed (Latin-1, "?" for any unit beyond): the mask must give what narrowing the
// masked UTF-16 text gives, or refuse when the narrowed bytes cannot tell the name's matches.
TEST(StringsTest, MaskInNarrowedTextMatchesNarrowingTheMaskedTextOrRefuses)
{
    struct Case {
        StringImpl name;
        std::string narrowed;
        bool masked;
        std::string expected;
    };
    // Matches are exact and case-sensitive, and they are replaced left to right without overlap,
    // so "aa" in "aaa" masks only the first two bytes. An empty name reports success and changes
    // nothing.
    const Case cases[] = {
        {u"anna", "/home/anna/x anna", true, "/home/<user_name>/x <user_name>"},
        {u"jos\u00e9", "/home/jos\xe9/a", true, "/home/<user_name>/a"},
        // "jos\u0101" narrows to "jos?", which is not the name.
        {u"jos\u00e9", "/home/jos?/a", true, "/home/jos?/a"},
        {u"aa", "aaa", true, "<user_name>a"},
        {u"Anna", "anna", true, "anna"},
        {u"", "anything", true, "anything"},
        // A unit beyond Latin-1 or a "?" in the name: its matches cannot be told in narrowed bytes.
        {u"\u0416enya", "/home/?enya", false, "/home/?enya"},
        {u"a?b", "a?b", false, "a?b"},
    };
    for (const Case& c : cases) {
        std::string text = c.narrowed;
        EXPECT_EQ(Kelvra::maskNameInNarrowed(text, c.name), c.masked) << c.narrowed;
        EXPECT_EQ(text, c.expected) << c.narrowed;
    }
}

} // namespace

// The path is wrapped in double quotes. Each "&" is doubled and each inner quote gets an "&"
// before it, so an empty path gives just two quotes.
TEST(StringsTest, QuotedPathEscapesQuotesAndAmpersands)
{
    const std::pair<StringImpl, StringImpl> cases[] = {
        {u"", u"\"\""},
        {u"/music/a b.mp3", u"\"/music/a b.mp3\""},
        {u"/music/R&B \"live\".mp3", u"\"/music/R&&B &\"live&\".mp3\""},
        {u"&&", u"\"&&&&\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Foundation::quotedPath(c.first), c.second) << Foundation::toUtf8(c.first);
}
