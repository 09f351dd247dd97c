// Sort names: upper case by the locale's rules, punctuation runs turned into blanks, and the language's
// articles dropped; each step on its own, the whole computation in both string forms, and the same
// answers from many threads at once.

#include "bridge/SortName.h"

#include <gtest/gtest.h>

#include <QString>

#include <atomic>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "native/Util/StringImpl.h"
#include "native/Util/Strings.h"

namespace {

using Foundation::StringImpl;
using Kelvra::JS::makeSortName;

struct NameCase {
    const char* locale;
    const char* name; // UTF-8
    const char* sortName; // UTF-8
};

// Names with their sort names, UTF-8.
const NameCase nameCases[] = {
    {"en_US", "The Night Owls", "NIGHT OWLS"},
    {"en_US", "Rock/Pop", "ROCK POP"},
    {"en_US", "...And Then Some", "AND THEN SOME"},
    // Nothing is left after cleaning: the name is its own sort name, not even upper-cased.
    {"en_US", "?!", "?!"},
    {"en_US", "  ?! - ", "  ?! - "},
    {"en_US", "   ", "   "},
    {"en_US", "", ""},
    // The first THE is an article, the last word always stays.
    {"en_US", "The The", "THE"},
    {"en_US", "The", "THE"},
    {"en_US", "a", "A"},
    // Articles go wherever they stand.
    {"en_US", "A Tale of the City", "TALE OF CITY"},
    // The hyphen becomes one blank between two others: A, two empty words, B; A goes, the blanks stay.
    {"en_US", "a - b", "  B"},
    {"en_US", "Guns N' Roses", "GUNS N  ROSES"},
    {"en_US", "  Night Owls  ", "NIGHT OWLS"},
    {"en_US", "\tNight Owls\n", "NIGHT OWLS"},
    {"en_US", "Los Gatos", "LOS GATOS"},
    {"en_US", "L'amour", "L AMOUR"},
    {"en_US", "Beyonc\xc3\xa9", "BEYONC\xc3\x89"},
    // U+10428 (outside the 16-bit range) upper-cases to U+10400.
    {"en_US", "\xf0\x90\x90\xa8", "\xf0\x90\x90\x80"},
    {"en_GB", "The Night Owls", "NIGHT OWLS"},
    {"de_DE", "Die F\xc3\xbc" "chse", "F\xc3\x9c" "CHSE"},
    {"de_DE", "Die Stra\xc3\x9f" "e", "STRASSE"},
    {"de_DE", "The Night Owls", "THE NIGHT OWLS"},
    {"de_DE", "Ein Hund", "EIN HUND"},
    {"fr_FR", "Los Gatos", "GATOS"},
    {"fr_FR", "L'amour", "AMOUR"},
    {"fr_FR", "Les Mis\xc3\xa9rables", "MIS\xc3\x89RABLES"},
    {"fr_FR", "Un Homme", "UN HOMME"},
    {"it_IT", "L'amour", "AMOUR"},
    {"it_IT", "Una Notte", "NOTTE"},
    {"it_IT", "Gli Altri", "ALTRI"},
    {"es_ES", "Los Lobos", "LOBOS"},
    {"es_ES", "Una Noche", "UNA NOCHE"},
    {"es_ES", "L'amour", "L AMOUR"},
    // Only ASCII punctuation is removed.
    {"es_ES", "\xc2\xbfQu\xc3\xa9 Pasa?", "\xc2\xbfQU\xc3\x89 PASA"},
    // Supported for upper case, but no articles.
    {"ja_JP", "The Night Owls", "THE NIGHT OWLS"},
    {"ja_JP", "\xef\xbd\x94\xef\xbd\x88\xef\xbd\x85 bee", "\xef\xbc\xb4\xef\xbc\xa8\xef\xbc\xa5 BEE"},
    // Unsupported: upper case as en_US, and no language, hence no articles.
    {"UNKNOWN_LOCALE", "The Night Owls", "THE NIGHT OWLS"},
    {"UNKNOWN_LOCALE", "Die F\xc3\xbc" "chse", "DIE F\xc3\x9c" "CHSE"},
    {"", "The Night Owls", "THE NIGHT OWLS"},
    // Upper case by en_US rules (no dotted capital I), and Turkish has no article list.
    {"tr_TR", "istanbul", "ISTANBUL"},
    // Not supported for upper case, but the language has articles.
    {"en_AU", "The Night Owls", "NIGHT OWLS"},
    {"fr_CA", "Les Mis\xc3\xa9rables", "MIS\xc3\x89RABLES"},
    // Invalid UTF-8 sequences are skipped, the rest is kept.
    {"en_US", "Caf\xff Noir", "CAF NOIR"},
    {"en_US", "The Night\xc3", "NIGHT"},
    {"en_US", "\xff\xfe", ""},
};

TEST(SortNameTest, SortNamesOfUtf8Names)
{
    for (const NameCase& c : nameCases) {
        SCOPED_TRACE(std::string(c.locale) + " \"" + c.name + "\"");
        EXPECT_EQ(makeSortName(std::string(c.name), c.locale), c.sortName);
    }
}

TEST(SortNameTest, QtStringFormGivesTheSameSortNames)
{
    for (const NameCase& c : nameCases) {
        const std::string name(c.name);
        if (QString::fromUtf8(name.c_str()).toUtf8().toStdString() != name)
            continue; // Qt replaces invalid UTF-8 on the way in; that case is the 8-bit form's.
        SCOPED_TRACE(std::string(c.locale) + " \"" + c.name + "\"");
        EXPECT_EQ(makeSortName(QString::fromUtf8(c.name), c.locale), QString::fromUtf8(c.sortName));
    }
}

TEST(SortNameTest, UpperCaseFollowsTheSupportedLocaleElseEnglish)
{
    struct Case {
        const char* locale;
        StringImpl text;
        StringImpl upper;
    };
    const Case cases[] = {
        {"de_DE", u"f\u00fcchse", u"F\u00dcCHSE"},
        {"de_DE", u"stra\u00dfe", u"STRASSE"},
        {"fr_FR", u"\u00e9clair", u"\u00c9CLAIR"},
        {"es_ES", u"ni\u00f1o", u"NI\u00d1O"},
        {"it_IT", u"citt\u00e0", u"CITT\u00c0"},
        {"ja_JP", u"\uff42\uff45\uff45 \u3042", u"\uff22\uff25\uff25 \u3042"},
        {"en_GB", u"the 1st. night!", u"THE 1ST. NIGHT!"},
        {"en_US", u"\U00010428x", u"\U00010400X"},
        {"en_US", u"", u""},
        {"tr_TR", u"istanbul", u"ISTANBUL"},
        {"UNKNOWN_LOCALE", u"istanbul", u"ISTANBUL"},
        {"", u"f\u00fcchse", u"F\u00dcCHSE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " \"" + Foundation::toUtf8(c.text) + "\"");
        StringImpl text = c.text;
        Kelvra::JS::toLocaleUpper(text, c.locale);
        EXPECT_EQ(Foundation::toUtf8(text), Foundation::toUtf8(c.upper));
    }
}

TEST(SortNameTest, EveryAsciiPunctuationCharacterBecomesABlank)
{
    const std::u16string punctuation = u"-!\"#$%&'()*+,./:;<=>?@[\\]^_`{|}~";
    ASSERT_EQ(punctuation.size(), 32u);
    for (const char16_t character : punctuation) {
        StringImpl text = StringImpl(u"a") + character + u"b";
        SCOPED_TRACE(Foundation::toUtf8(text));
        Kelvra::JS::removePunctuation(text);
        EXPECT_EQ(Foundation::toUtf8(text), "a b");
    }
    StringImpl all = u"x" + punctuation + u"y";
    Kelvra::JS::removePunctuation(all);
    EXPECT_EQ(Foundation::toUtf8(all), "x y") << "a run of punctuation gives a single blank";
}

TEST(SortNameTest, PunctuationRunsBecomeOneBlankAndBlanksAtTheEndsGo)
{
    struct Case {
        StringImpl text;
        StringImpl cleaned;
    };
    const Case cases[] = {
        {u"Rock/Pop", u"Rock Pop"},
        {u"a--b", u"a b"},
        {u"a - b", u"a   b"},
        {u"a  b", u"a  b"},
        {u"  x  ", u"x"},
        {u"\t x \n", u"x"},
        {u"\v\f\rx\r", u"x"},
        {u"...x...", u"x"},
        {u"?!", u""},
        {u"   ", u""},
        {u"", u""},
        // Only ASCII punctuation counts; other characters keep their place intact.
        {u"\u00bfQu\u00e9?", u"\u00bfQu\u00e9"},
        {u"a\u2014b \u00abc\u00bb", u"a\u2014b \u00abc\u00bb"},
        {u"\u00dcn\u00efc\u00f6d\u00e9!\U00010428", u"\u00dcn\u00efc\u00f6d\u00e9 \U00010428"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + Foundation::toUtf8(c.text) + "\"");
        StringImpl text = c.text;
        Kelvra::JS::removePunctuation(text);
        EXPECT_EQ(Foundation::toUtf8(text), Foundation::toUtf8(c.cleaned));
        EXPECT_EQ(text.size(), c.cleaned.size());
    }
}

TEST(SortNameTest, ArticlesOfTheLocalesLanguageAreDroppedUnlessLast)
{
    struct Case {
        const char* locale;
        StringImpl text;
        StringImpl result;
    };
    const Case cases[] = {
        {"en_US", u"THE NIGHT OWLS", u"NIGHT OWLS"},
        {"en_US", u"A TALE OF THE CITY", u"TALE OF CITY"},
        {"en_US", u"THE THE", u"THE"},
        {"en_US", u"THE", u"THE"},
        {"en_US", u"NIGHT OWLS THE", u"NIGHT OWLS THE"},
        // Each single blank splits: consecutive blanks give empty words, which are kept.
        {"en_US", u"A   B", u"  B"},
        {"en_US", u"A  B", u" B"},
        {"en_US", u"NIGHT  OWLS", u"NIGHT  OWLS"},
        {"en_US", u" THE", u" THE"},
        {"en_US", u"THE ", u""},
        {"en_US", u"", u""},
        // Whole upper-case words only; a tab does not split.
        {"en_US", u"the night", u"the night"},
        {"en_US", u"THEN A", u"THEN A"},
        {"en_US", u"THE\tNIGHT", u"THE\tNIGHT"},
        // Each language's whole list.
        {"en_US", u"THE A X", u"X"},
        {"es_ES", u"EL LA LO LOS LAS X", u"X"},
        {"it_IT", u"UN UNA UNO IL LO GLI L LA LE X", u"X"},
        {"fr_FR", u"LE LA L LES LOS X", u"X"},
        {"de_DE", u"DER DIE DAS DEM DEN X", u"X"},
        // ... and nothing beyond it.
        {"en_US", u"AN APPLE", u"AN APPLE"},
        {"es_ES", u"UN UNA X", u"UN UNA X"},
        {"fr_FR", u"UN UNE DES X", u"UN UNE DES X"},
        {"de_DE", u"EIN EINE THE X", u"EIN EINE THE X"},
        {"it_IT", u"LOS EL X", u"LOS EL X"},
        {"es_ES", u"L AMOUR", u"L AMOUR"},
        {"fr_FR", u"L AMOUR", u"AMOUR"},
        {"it_IT", u"L AMOUR", u"AMOUR"},
        // The language is the locale name's part before the first "_".
        {"en", u"THE NIGHT", u"NIGHT"},
        {"en_AU", u"THE NIGHT", u"NIGHT"},
        {"de_AT_x", u"DIE NACHT", u"NACHT"},
        {"ja_JP", u"THE NIGHT", u"THE NIGHT"},
        {"UNKNOWN_LOCALE", u"THE NIGHT", u"THE NIGHT"},
        {"", u"THE NIGHT", u"THE NIGHT"},
        {"EN_US", u"THE NIGHT", u"THE NIGHT"},
        {"_en", u"THE NIGHT", u"THE NIGHT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " \"" + Foundation::toUtf8(c.text) + "\"");
        StringImpl text = c.text;
        Kelvra::JS::removeArticles(text, c.locale);
        EXPECT_EQ(Foundation::toUtf8(text), Foundation::toUtf8(c.result));
    }
}

TEST(SortNameTest, ManyThreadsAtOnceGetTheSameAnswers)
{
    // The tables are built on first use, so the threads race for it: nothing was computed before.
    constexpr int threadCount = 8;
    constexpr int rounds = 20;
    std::atomic<int> ready{0};
    std::vector<std::vector<std::string>> answers(threadCount);
    std::vector<std::thread> threads;
    for (int index = 0; index < threadCount; ++index) {
        threads.emplace_back([&, index] {
            ++ready;
            while (ready.load() < threadCount)
                std::this_thread::yield();
            for (int round = 0; round < rounds; ++round) {
                for (const NameCase& c : nameCases) {
                    const std::string answer = index % 2 == 0
                        ? makeSortName(std::string(c.name), c.locale)
                        : makeSortName(QString::fromUtf8(c.name), c.locale).toStdString();
                    if (round == 0)
                        answers[index].push_back(answer);
                    else if (answer != answers[index][&c - nameCases])
                        answers[index][&c - nameCases] = "<changed: " + answer + ">";
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    for (int index = 0; index < threadCount; index += 2) {
        SCOPED_TRACE(index);
        ASSERT_EQ(answers[index].size(), std::size(nameCases));
        for (std::size_t i = 0; i < answers[index].size(); ++i)
            EXPECT_EQ(answers[index][i], nameCases[i].sortName) << nameCases[i].locale << " " << nameCases[i].name;
    }
    for (int index = 1; index < threadCount; index += 2) {
        SCOPED_TRACE(index);
        EXPECT_EQ(answers[index], answers[1]);
        for (std::size_t i = 0; i < answers[index].size(); ++i) {
            if (QString::fromUtf8(nameCases[i].name).toStdString() == nameCases[i].name) {
                EXPECT_EQ(answers[index][i], nameCases[i].sortName) << nameCases[i].locale << " " << nameCases[i].name;
            }
        }
    }
}

} // namespace
