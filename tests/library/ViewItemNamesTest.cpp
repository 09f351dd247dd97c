/*
 * Tests the name tables of the view model's enumerations: reading item types from text, telling
 * plain names from aliases, and naming item types, sources, load states, layouts, view object
 * types, sort orders and selection features. Each test runs a row table through one function and
 * labels each failure with its input. The rows pin down where unknown text, empty text and
 * out-of-range values land.
 */
#include <string>

#include <gtest/gtest.h>

#include "library/SelectionFeature.h"
#include "library/ViewItemNames.h"

namespace {

// Declarations, not a using-directive: the file may share a translation unit with other tests.
using Kelvra::ViewModel::ItemSource;
using Kelvra::ViewModel::ItemType;
using Kelvra::ViewModel::LoadState;
using Kelvra::ViewModel::SectionLayout;
using Kelvra::ViewModel::SelectionFeature;
using Kelvra::ViewModel::ViewObjectType;
using Kelvra::ViewModel::isItemTypeName;
using Kelvra::ViewModel::itemSourceName;
using Kelvra::ViewModel::itemSourceToString;
using Kelvra::ViewModel::itemTypeFromString;
using Kelvra::ViewModel::itemTypeName;
using Kelvra::ViewModel::itemTypeToString;
using Kelvra::ViewModel::layoutName;
using Kelvra::ViewModel::layoutToString;
using Kelvra::ViewModel::loadStateName;
using Kelvra::ViewModel::loadStateToString;
using Kelvra::ViewModel::rankToString;
using Kelvra::ViewModel::selectionFeatureFromName;
using Kelvra::ViewModel::selectionFeatureName;
using Kelvra::ViewModel::viewObjectTypeToString;
using Kelvra::Ovalo::Browse::SortOrder;

TEST(ViewItemNamesTest, ItemTypeFromStringReadsAliasesInAnyCase)
{
    // Matching ignores case but not spaces: " album" and "album " read as 3, like "track" and any
    // unknown word such as "nothing". Only empty text gives 8, the value whose name is empty
    // below.
    const struct {
        const char* text;
        std::int32_t type;
    } rows[] = {
        {"album", 4},        {"ALBUM", 4},          {"aLbUm", 4},         {" album", 3},
        {"artist", 1},       {"track", 3},          {"ovalo_items", 3},   {"OVALO_ITEMS", 3},
        {"items", 3},        {"BrowseSongs", 3},    {"catalogPlaylist", 5}, {"USERPLAYLIST", 5},
        {"playlist", 5},     {"sharedplaylist", 5}, {"SHAREDPLAYLIST", 5}, {"station", 2},
        {"TOPHIT", 0},       {"genre", 6},          {"PlayAll", 7},       {"", 8},
        {"nothing", 3},      {"album ", 3},
    };
    // Quoting the text makes leading and trailing spaces visible in a failure message.
    for (const auto& row : rows)
        EXPECT_EQ(itemTypeFromString(row.text), row.type) << '"' << row.text << '"';
}

TEST(ViewItemNamesTest, IsItemTypeNameKnowsOnlyThePlainNames)
{
    // Only plain names pass, in any case. Aliases that itemTypeFromString accepts, such as
    // "items", fail, and so does empty text.
    const struct {
        const char* text;
        bool isName;
    } rows[] = {
        {"album", true},  {"PLAYALL", true}, {"topHit", true},         {"tophit", true},
        {"genre", true},  {"items", false},  {"userPlaylist", false},  {"OVALO_ITEMS", false},
        {"", false},      {" track", false}, {"tracks", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(isItemTypeName(row.text), row.isName) << '"' << row.text << '"';
}

TEST(ViewItemNamesTest, NamesOfEachEnumerationAndTheirWideForms)
{
    // Values past each table give an empty name; the 99 and -1 row compares two such values, and
    // both are empty.
    const struct {
        std::string name;
        std::u16string wide;
        const char* expected;
    } rows[] = {
        {itemTypeName(ItemType(0)), itemTypeToString(ItemType(0)), "topHit"},
        {itemTypeName(ItemType(5)), itemTypeToString(ItemType(5)), "playlist"},
        {itemTypeName(ItemType(7)), itemTypeToString(ItemType(7)), "playall"},
        {itemTypeName(ItemType(8)), itemTypeToString(ItemType(8)), ""},
        {itemTypeName(ItemType(99)), itemTypeToString(ItemType(-1)), ""},
        {itemSourceName(ItemSource(1)), itemSourceToString(ItemSource(1)), "ovalo"},
        {itemSourceName(ItemSource(3)), itemSourceToString(ItemSource(3)), "catalog"},
        {itemSourceName(ItemSource(4)), itemSourceToString(ItemSource(4)), ""},
        {loadStateName(LoadState(2)), loadStateToString(LoadState(2)), "queryFailed"},
        {loadStateName(LoadState(3)), loadStateToString(LoadState(3)), ""},
        {layoutName(SectionLayout(0)), layoutToString(SectionLayout(0)), "horizontaltilegrid"},
        {layoutName(SectionLayout(1)), layoutToString(SectionLayout(1)), "verticaltilegroup"},
        {layoutName(SectionLayout(2)), layoutToString(SectionLayout(2)), ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.name, row.expected);
        // Widening the narrow name one char per code unit works only because these names are
        // ASCII.
        EXPECT_EQ(row.wide, std::u16string(row.name.begin(), row.name.end()));
    }
}

TEST(ViewItemNamesTest, ViewObjectTypesAndRanks)
{
    // Values 0 to 24 are named; 25 and -1 test both bounds.
    const struct {
        std::int32_t value;
        const char16_t* name;
    } types[] = {
        {0, u"ALBUM_LIST"}, {3, u"ALBUM_BROWSE_PAGE"}, {8, u"PLAYLIST"}, {13, u"TRACK"},
        {19, u"RECENTLY_ADDED_PAGE"}, {24, u"MARKETPLACE_RESOURCES"}, {25, u""}, {-1, u""},
    };
    for (const auto& row : types)
        EXPECT_EQ(viewObjectTypeToString(ViewObjectType(row.value)), row.name) << row.value;
    // TRACK and PLAYLIST are unscoped constants; these checks tie them to the numbers in the
    // table.
    EXPECT_EQ(Kelvra::ViewModel::TRACK, 13);
    EXPECT_EQ(Kelvra::ViewModel::PLAYLIST, 8);

    // Rank keys are compared verbatim, with their sign prefixes, hyphens and underscores.
    const struct {
        std::int32_t value;
        const char16_t* key;
    } ranks[] = {
        {0, u"relevancerank"}, {3, u"-titlerank"}, {10, u"popularity-rank"}, {14, u"reviewrank_authority"},
        {16, u"+releasedate"}, {17, u""}, {-1, u""},
    };
    for (const auto& row : ranks)
        EXPECT_EQ(rankToString(SortOrder(row.value)), row.key) << row.value;
}

TEST(ViewItemNamesTest, SelectionFeatureNames)
{
    // Only the whole word "editable", in any case, reads as 0; everything else reads as 1, empty
    // text included.
    const struct {
        const char* text;
        std::int32_t feature;
    } rows[] = {
        {"editable", 0}, {"EDITABLE", 0}, {"Editable", 0}, {"editabl", 1}, {"editables", 1},
        {"editable ", 1}, {"", 1}, {"unknown", 1},
    };
    for (const auto& row : rows)
        EXPECT_EQ(selectionFeatureFromName(row.text), row.feature) << '"' << row.text << '"';
    // Unlike the other tables, an out-of-range feature such as 7 is named "unknown", not left
    // empty.
    EXPECT_STREQ(selectionFeatureName(SelectionFeature(0)), "editable");
    EXPECT_STREQ(selectionFeatureName(SelectionFeature(1)), "unknown");
    EXPECT_STREQ(selectionFeatureName(SelectionFeature(7)), "unknown");
}

} // namespace
