/*
 * Checks isPexoText on bytes and isPexo on UTF-16 text against tables of inputs and expected
 * answers, then calls both from several threads at once. By these tables, a byte string passes
 * only when it is exactly ten bytes in one of two forms. One form is an upper-case letter followed
 * by nine upper-case letters or digits. The other is nine digits followed by a digit or "X".
 */
#include "native/Util/Pexo.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "native/Util/Strings.h"

using Foundation::StringImpl;

namespace {

TEST(PexoTest, TextOfTenBytesInEitherFormIsAccepted)
{
    // Traced through the two forms: "X12345678X" passes because it starts with a letter.
    // "01234567XX" fails, as its ninth byte is not a digit. "0ABCDEFGHI" fails because a leading
    // digit requires the digit form.
    const std::pair<std::string, bool> cases[] = {
        {"K12ABCDEFG", true},
        {"012345678X", true},
        {"0123456789", true},
        {"9999999999", true},
        {"ABCDEFGHIJ", true},
        {"X123456789", true},
        {"XXXXXXXXXX", true},
        {"B000000000", true},
        // Only the last of the ten may be "X" after nine digits.
        {"012345678Y", false},
        {"01234567X9", false},
        {"X12345678X", true},
        {"01234567XX", false},
        {"0ABCDEFGHI", false},
        {"0123456789X", false},
        // Lower case is refused anywhere.
        {"k12abcdefg", false},
        {"k12ABCDEFG", false},
        {"K12ABCDEFg", false},
        {"012345678x", false},
        // Length.
        {"K12ABCDEF", false},
        {"K12ABCDEFGH", false},
        {"", false},
        {"K", false},
        // Partial matches.
        {"xK12ABCDEFG", false},
        {"K12ABCDEFG ", false},
        {" K12ABCDEFG", false},
        {"K12ABCDEFG\n", false},
        {"012345678X0", false},
        {"K12ABCDEFGK12ABCDEFG", false},
        // Ten bytes that are not ten pattern characters.
        {"K12ABCDEF-", false},
        {"K12ABC DEF", false},
        {"K12ABCDEF\n", false},
        {std::string("K12ABCDEF\0", 10), false},
        {std::string("\0K12ABCDEF", 10), false},
        {"K12ABCDE\xC3\x89", false},
        {"\xC3\x89"
         "12ABCDEF",
            false},
        {"\xEF\xBC\xA1"
         "1234567",
            false},
    };
    // The byte count in the message separates inputs whose zero bytes or multi-byte characters
    // print alike.
    for (const auto& [text, accepted] : cases)
        EXPECT_EQ(Kelvra::isPexoText(text), accepted) << "\"" << text << "\" (" << text.size() << " bytes)";
}

TEST(PexoTest, WideIdentifiersAreCheckedAsUtf8)
{
    const std::pair<StringImpl, bool> cases[] = {
        {u"K12ABCDEFG", true},
        {u"012345678X", true},
        {u"012345678Y", false},
        {u"k12abcdefg", false},
        {u"K12ABCDEF", false},
        {u"K12ABCDEFGH", false},
        {u"", false},
        // Non-ASCII letters: longer than ten bytes, or ten bytes that do not match.
        {u"K12ABCDEF\u00C9", false},
        {u"K12ABCDE\u00C9", false},
        {u"\u00C912ABCDEF", false},
        {u"K12ABCDEF\u0416", false},
        {u"\uFF2B12ABCDEFG", false},
        {u"\uFF10\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16\uFF17\uFF18X", false},
        {u"\u0660\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669", false},
        {u"K12ABCD\u20AC", false},
        {u"K12ABCDEF\U0001F3B5", false},
        // Code units that do not form a character are skipped: what remains is checked.
        {StringImpl{u'K', u'1', u'2', u'A', 0xDC00, u'B', u'C', u'D', u'E', u'F', u'G'}, true},
        {StringImpl{u'K', u'1', u'2', u'A', u'B', u'C', u'D', u'E', u'F', u'G', 0xD800}, true},
        {StringImpl{0xDFFF, u'0', u'1', u'2', u'3', u'4', u'5', u'6', u'7', u'8', u'X'}, true},
        {StringImpl{u'K', u'1', u'2', u'A', 0xDC00, u'B', u'C', u'D', u'E', u'F'}, false},
        {StringImpl{0xDC00}, false},
    };
    for (const auto& [identifier, accepted] : cases)
        EXPECT_EQ(Kelvra::isPexo(identifier), accepted) << Foundation::toUtf8(identifier);
}

TEST(PexoTest, ChecksAgreeAcrossThreads)
{
    std::vector<std::thread> threads;
    // Each thread counts only into its own slot, so no lock is needed; the vector is read after
    // every join.
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &wrong] {
            // Each round mixes expected passes with an expected failure, so any answer that
            // changes while other threads are calling shows up as a count.
            for (int i = 0; i < 2000; ++i) {
                if (!Kelvra::isPexo(u"K12ABCDEFG") || Kelvra::isPexoText("k12abcdefg")
                    || !Kelvra::isPexoText("012345678X"))
                    ++wrong[t];
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

} // namespace
