// The sort value type: the list types' default sorts, the fields' texts and default directions, the
// names the page may send, the library pages' list types and the JSON the page receives.

#include "bridge/Sort.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <rapidjson/stringbuffer.h>

#include "bridge/JSONUtils.h"

namespace {

using Kelvra::JS::Sort;

// Runs the sort's toJSON through the bridge's JSON writer into a rapidjson string buffer and
// returns the text, so tests can compare whole JSON strings, key order and spacing included.
std::string jsonOf(const Sort& sort)
{
    rapidjson::StringBuffer buffer;
    Kelvra::JS::JSONWriter writer(buffer);
    sort.toJSON(writer);
    return buffer.GetString();
}

TEST(SortTest, DefaultConstructedSortIsTitleAscendingAndNotADefault)
{
    const Sort sort;
    EXPECT_EQ(sort.field, Sort::title);
    EXPECT_TRUE(sort.ascending);
    EXPECT_FALSE(sort.isDefault);
    // The field is expected to take four bytes, the width of the int32 field numbers the tables
    // below pass in.
    EXPECT_EQ(sizeof(sort.field), 4u);
}

TEST(SortTest, EachListTypeHasItsNameAndDefaultSort)
{
    struct Case {
        std::int32_t listType;
        const char* name;
        std::int32_t field;
        bool ascending;
        bool isDefault;
    };
    // List types 0 to 9 each have a name; any other number, negative or too large, has an empty
    // name and falls back to title ascending, which still counts as a default.
    const Case cases[] = {
        {0, "ITEM_LIST", Sort::title, true, true},
        {1, "ALBUM", Sort::discNumber, true, true},
        {2, "ALBUM_OVALO", Sort::discNumber, true, true},
        {3, "ARTIST_LIBRARY", Sort::album, true, true},
        {4, "PLAYLIST", Sort::originalIndex, true, true},
        // The only default that does not count as one.
        {5, "SEE_ALL", Sort::none, true, false},
        {6, "DOWNLOAD_LIST", Sort::downloadDate, false, true},
        {7, "PURCHASE_LIST", Sort::datePurchased, false, true},
        {8, "UPLOAD_LIST", Sort::uploadDate, false, true},
        {9, "ADD_LIST", Sort::creationDate, false, true},
        {10, "", Sort::title, true, true},
        {-1, "", Sort::title, true, true},
        {1000, "", Sort::title, true, true},
    };
    // Each list type is checked for both its name and its default sort in the same pass, so one
    // trace shows both.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listType);
        EXPECT_EQ(Sort::listTypeName(c.listType), c.name);
        const Sort standard = Sort::defaultSort(c.listType);
        EXPECT_EQ(standard.field, c.field);
        EXPECT_EQ(standard.ascending, c.ascending);
        EXPECT_EQ(standard.isDefault, c.isDefault);
    }
}

TEST(SortTest, EachFieldHasItsNameAndDefaultDirection)
{
    struct Case {
        std::int32_t field;
        const char* name;
        bool ascending;
    };
    // Fields 0 to 5 sort ascending by default and 6 to 18 descending, none included; numbers
    // outside 0 to 18 have an empty name but report ascending.
    const Case cases[] = {
        {0, "trackNumber", true},
        {1, "discNumber", true},
        {2, "originalIndex", true},
        {3, "album", true},
        {4, "title", true},
        {5, "artist", true},
        {6, "downloadDate", false},
        {7, "releaseDate", false},
        {8, "numberOfTracks", false},
        {9, "lyrics", false},
        {10, "isOvalo", false},
        {11, "duration", false},
        {12, "popularity", false},
        {13, "creationDate", false},
        {14, "uploadDate", false},
        {15, "datePurchased", false},
        {16, "downloadEligible", false},
        {17, "uploadEligible", false},
        {18, "none", false},
        {19, "", true},
        {-1, "", true},
        {500, "", true},
    };
    // The table above expects none to be descending, yet SEE_ALL's default sort is none ascending,
    // so a list's default direction is expected to differ from its field's default direction
    // there.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(Sort::fieldName(c.field), c.name);
        EXPECT_EQ(Sort::defaultAscending(c.field), c.ascending);
    }
}

TEST(SortTest, FieldNamesMatchIgnoringCaseAndAnythingElseIsTitle)
{
    struct Case {
        const char* name;
        Sort::Field field;
    };
    // Besides each field's own name, name maps to title and purchaseDate to datePurchased. Any
    // text that matches nothing, including the empty string, yields title rather than an error, so
    // a misspelt name quietly sorts by title.
    const Case cases[] = {
        {"trackNumber", Sort::trackNumber},
        {"discNumber", Sort::discNumber},
        {"originalIndex", Sort::originalIndex},
        {"album", Sort::album},
        {"title", Sort::title},
        {"name", Sort::title},
        {"artist", Sort::artist},
        {"downloadDate", Sort::downloadDate},
        {"releaseDate", Sort::releaseDate},
        {"numberOfTracks", Sort::numberOfTracks},
        {"lyrics", Sort::lyrics},
        {"isOvalo", Sort::isOvalo},
        {"duration", Sort::duration},
        {"popularity", Sort::popularity},
        {"creationDate", Sort::creationDate},
        {"uploadDate", Sort::uploadDate},
        {"datePurchased", Sort::datePurchased},
        {"purchaseDate", Sort::datePurchased},
        {"none", Sort::none},
        // Letter case does not matter.
        {"NAME", Sort::title},
        {"purchasedate", Sort::datePurchased},
        {"Title", Sort::title},
        {"DISCNUMBER", Sort::discNumber},
        {"ReLeAsEdAtE", Sort::releaseDate},
        {"NONE", Sort::none},
        // Not accepted: the page may never ask for these.
        {"downloadEligible", Sort::title},
        {"uploadEligible", Sort::title},
        {"", Sort::title},
        // The whole text must match, not a prefix or a part.
        {"albums", Sort::title},
        {"disc", Sort::title},
        {"artist ", Sort::title},
        {" artist", Sort::title},
        {"track_number", Sort::title},
    };
    // The quotes in the trace make leading and trailing blanks visible, which matters for the
    // artist cases with a blank.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.name + "\"");
        EXPECT_EQ(Sort::fieldFromName(c.name), c.field);
    }
}

TEST(SortTest, LibraryPagesMapToTheirListTypes)
{
    struct Case {
        std::int32_t viewObjectType;
        Sort::ListType listType;
    };
    // View object types 0 to 2 map to ALBUM, 7 to 9 to PLAYLIST, 10 to 12 to ARTIST_LIBRARY, and
    // 19 to 22 to the add, purchase, download and upload lists. Everything else, negatives and
    // large numbers included, maps to ITEM_LIST.
    const Case cases[] = {
        {0, Sort::ALBUM},
        {1, Sort::ALBUM},
        {2, Sort::ALBUM},
        {3, Sort::ITEM_LIST},
        {4, Sort::ITEM_LIST},
        {5, Sort::ITEM_LIST},
        {6, Sort::ITEM_LIST},
        {7, Sort::PLAYLIST},
        {8, Sort::PLAYLIST},
        {9, Sort::PLAYLIST},
        {10, Sort::ARTIST_LIBRARY},
        {11, Sort::ARTIST_LIBRARY},
        {12, Sort::ARTIST_LIBRARY},
        {13, Sort::ITEM_LIST},
        {14, Sort::ITEM_LIST},
        {15, Sort::ITEM_LIST},
        {16, Sort::ITEM_LIST},
        {17, Sort::ITEM_LIST},
        {18, Sort::ITEM_LIST},
        {19, Sort::ADD_LIST},
        {20, Sort::PURCHASE_LIST},
        {21, Sort::DOWNLOAD_LIST},
        {22, Sort::UPLOAD_LIST},
        {23, Sort::ITEM_LIST},
        {24, Sort::ITEM_LIST},
        {100, Sort::ITEM_LIST},
        {-1, Sort::ITEM_LIST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.viewObjectType);
        EXPECT_EQ(Sort::listTypeOf(c.viewObjectType), c.listType);
    }
}

TEST(SortTest, JSONHoldsFieldNameDirectionAndDefaultInThisOrder)
{
    // The expected key order is field, ascending, isDefault, and the field is written as its name
    // rather than its number.
    EXPECT_EQ(jsonOf(Sort::defaultSort(Sort::ALBUM)), R"({"field":"discNumber","ascending":true,"isDefault":true})");
    // SEE_ALL's default is written with isDefault false even though it comes from defaultSort.
    EXPECT_EQ(jsonOf(Sort::defaultSort(Sort::SEE_ALL)), R"({"field":"none","ascending":true,"isDefault":false})");
    EXPECT_EQ(jsonOf(Sort(Sort::datePurchased, false, false)),
        R"({"field":"datePurchased","ascending":false,"isDefault":false})");
    // The field is a plain integer that can be set outside the enum; for 42 the JSON is still
    // produced, with an empty field name and the other members as constructed.
    Sort outside;
    outside.field = 42;
    EXPECT_EQ(jsonOf(outside), R"({"field":"","ascending":true,"isDefault":false})");
}

} // namespace
