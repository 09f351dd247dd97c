// The render-side paged list in a render page: its three windows and their moves, the stored items and
// their index, the item objects it reuses, its sorts, and a column choice that is stored for the list.
#include "bridge/JSMultiPageList.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/ProcessType.h"
#include "bridge/JSONCefV8Parser.h"
#include "bridge/ListSorter.h"
#include "bridge/Sort.h"
#include "support/LogCapture.h"
#include "support/RenderPage.h"
#include "support/TempHome.h"

namespace {

using Kelvra::JS::ListSorter;
using Kelvra::JS::Sort;
using Kelvra::Views::JSMultiPageList;

// Items {"uniqueId": "u<i>", "n": i} for i in [0, count).
std::string multiPageListNumberedItems(int count)
{
    // Builds the array text by concatenation; for example, count 2 gives
    // [{"uniqueId":"u0","n":0},{"uniqueId":"u1","n":1}], and count 0 gives "[]".
    std::string text = "[";
    for (int i = 0; i < count; ++i)
        text += (i ? "," : "") + std::string(R"({"uniqueId":"u)") + std::to_string(i) + R"(","n":)"
            + std::to_string(i) + "}";
    return text + "]";
}

// Each test gets a temporary home through `TempHomeTest`, a process type of renderer so that the
// list acts on the render side, and a fresh `RenderPage` whose context every list is built in.
class JSMultiPageListTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        // Set before the page is made, so that everything the page and the lists check about the
        // process sees the render side.
        Kelvra::parseProcessType("--type=renderer");
        page = std::make_unique<TestSupport::RenderPage>();
    }
    void TearDown() override
    {
        // The page is dropped before the process type goes back to browser, reversing the order of
        // SetUp.
        page.reset();
        Kelvra::parseProcessType("--type=browser");
    }

    // The `subId` also identifies the list to `ListSorter`: the sorting tests store a sort under
    // the same `subId` and list kind before they make the list.
    std::unique_ptr<JSMultiPageList> makeList(const char* subId, std::int32_t listKind = Sort::SEE_ALL)
    {
        return std::make_unique<JSMultiPageList>(subId, listKind, page->context);
    }

    // As the owner feeds a batch: the update, then the items found in the index in update order.
    static void feed(JSMultiPageList& list, const std::string& json)
    {
        // The text must parse, or the ASSERT leaves `feed` early; the calling test then goes on
        // with the list unchanged.
        rapidjson::Document updates;
        updates.Parse(json.c_str());
        ASSERT_FALSE(updates.HasParseError()) << json;
        list.updateItems(updates);
        std::vector<rapidjson::Value*> items;
        if (updates.IsArray()) {
            for (const rapidjson::Value& element : updates.GetArray()) {
                // Only object elements with a text uniqueId are looked up. `findItem` may still
                // return null, for example for a repeated id, and `setItems` leaves such null
                // entries out.
                if (element.IsObject() && element.HasMember("uniqueId") && element["uniqueId"].IsString())
                    items.push_back(list.findItem(element["uniqueId"].GetString()));
            }
        }
        // Refresh is true, as after a real batch:
        // `ItemObjectsAreReusedUntilTheItemsAreSetWithARefresh` shows this makes every item object
        // again.
        list.setItems(items, true);
    }

    // "begin-end:uid,uid" of a window as the page sees it.
    static std::string shown(CefRefPtr<CefV8Value> window)
    {
        // A missing window, or one that is no object, gives a marker text, so a wrong shape fails
        // the comparison instead of calling methods on nothing.
        if (!window || !window->IsObject())
            return "<no window>";
        // For example, a window with begin 5, end 10 and items u5 to u9 reads
        // "5-10:u5,u6,u7,u8,u9", and a new window reads "0-0:".
        std::string text = std::to_string(window->GetValue("begin")->GetIntValue()) + "-"
            + std::to_string(window->GetValue("end")->GetIntValue()) + ":";
        CefRefPtr<CefV8Value> list = window->GetValue("list");
        for (int i = 0; list && i < list->GetArrayLength(); ++i) {
            CefRefPtr<CefV8Value> item = list->GetValue(i);
            // An element that is no object is marked rather than read, so the text still shows its
            // position.
            text += (i ? "," : "") + (item && item->IsObject() ? item->GetValue("uniqueId")->GetStringValue().ToString()
                                                                : std::string("<not an object>"));
        }
        return text;
    }
    static std::string shown(JSMultiPageList& list, const char* name)
    {
        return shown(list.v8Object()->GetValue(name));
    }
    // Reads the count that the page sees on the script object, not the size of `items()`.
    static int totalCount(JSMultiPageList& list) { return list.v8Object()->GetValue("totalCount")->GetIntValue(); }

    // The uniqueIds of the list's items in their current order.
    static std::vector<std::string> order(const JSMultiPageList& list)
    {
        std::vector<std::string> ids;
        // `items()` holds pointers to the list's stored copies; each is expected to carry a string
        // uniqueId.
        for (const rapidjson::Value* item : list.items())
            ids.push_back((*item)["uniqueId"].GetString());
        return ids;
    }

    // A member initializer, so capture starts when the fixture is built, before SetUp runs.
    std::shared_ptr<TestSupport::LogRecords> logs = TestSupport::captureLogs();
    std::unique_ptr<TestSupport::RenderPage> page;
};

TEST_F(JSMultiPageListTest, ANewListShowsThreeEmptyWindowsAndNoItems)
{
    auto list = makeList("fresh");
    CefRefPtr<CefV8Value> object = list->v8Object();
    // The script object has exactly the three windows and the count, in this order.
    EXPECT_EQ(TestSupport::keysOf(object), (std::vector<std::string>{"page1", "page2", "page3", "totalCount"}));
    EXPECT_EQ(totalCount(*list), 0);
    for (const char* name : {"page1", "page2", "page3"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Kelvra::JS::v8ToJSONText(object->GetValue(name)), R"({"begin":0,"end":0,"list":[]})");
    }
    // The list itself has an empty object id, while each window's id is its own name.
    EXPECT_TRUE(list->objectId().empty());
    EXPECT_EQ(list->page(2).objectId().ToString(), "page2");
    // The "page3" property is the window's own object, not a copy of it.
    EXPECT_TRUE(object->GetValue("page3")->IsSame(list->page(3).v8Object()));
}

TEST_F(JSMultiPageListTest, WindowMovesShowTheirItemsClampedToTheCount)
{
    struct Move {
        int items;
        const char* name;
        std::uint32_t lower;
        std::uint32_t upper;
        // The window expected to move, which differs from the name whenever the name is not one of
        // the three.
        const char* window; // the window that moves
        std::string expected;
    };
    std::string first24 = "0-24:";
    for (int i = 0; i < 24; ++i)
        first24 += (i ? ",u" : "u") + std::to_string(i);
    // Each case is traced with n items u0 to un-1. With 100 items and bounds 0-24 the window shows
    // u0 to u23. With 10 items, 5-50 clamps the end to 10, and 12-40 clamps the begin as well, to
    // 10-10, so the window is empty. With 3 items, 1-9 becomes 1-3.
    const Move moves[] = {
        {100, "page1", 0, 24, "page1", first24},
        {10, "page2", 5, 50, "page2", "5-10:u5,u6,u7,u8,u9"},
        {10, "page3", 12, 40, "page3", "10-10:"},
        // Any other name moves page1 and shows it under that name too.
        {10, "pageX", 2, 4, "page1", "2-4:u2,u3"},
        {10, "Page2", 1, 2, "page1", "1-2:u1"},
        // A window whose begin lies past its end shows nothing.
        {10, "page2", 7, 3, "page2", "7-3:"},
        {3, "page1", 1, 9, "page1", "1-3:u1,u2"},
    };
    for (const Move& move : moves) {
        SCOPED_TRACE(std::string(move.name) + " " + std::to_string(move.lower) + "-" + std::to_string(move.upper));
        // Each case gets a fresh list, so every window starts at 0-0 and the comparison of the
        // untouched windows holds.
        auto list = makeList("moves");
        feed(*list, multiPageListNumberedItems(move.items));
        EXPECT_EQ(totalCount(*list), move.items);
        list->changePageOffset(move.name, move.lower, move.upper);
        EXPECT_EQ(shown(*list, move.window), move.expected);
        // The moved window is also reachable under the requested name, so for "pageX" the script
        // object's "pageX" property reads the same as page1.
        EXPECT_EQ(shown(list->v8Object()->GetValue(move.name)), move.expected);
        // Every window other than the one that moved keeps its starting bounds 0-0 and shows no
        // items.
        for (const char* other : {"page1", "page2", "page3"}) {
            if (std::string(other) != move.window) {
                EXPECT_EQ(shown(*list, other), "0-0:") << other;
            }
        }
    }
    // No case repeats the bounds a window already holds, so no warning is logged.
    EXPECT_TRUE(logs->withEvent("NoChangePageOffset").empty());
}

TEST_F(JSMultiPageListTest, AMoveToTheSameBoundsWarnsAndKeepsTheWindowsItems)
{
    auto list = makeList("same");
    feed(*list, multiPageListNumberedItems(100));
    list->changePageOffset("page1", 0, 24);
    // The first move's array is kept so that it can be compared by identity after the repeat.
    CefRefPtr<CefV8Value> before = list->v8Object()->GetValue("page1")->GetValue("list");
    list->changePageOffset("page1", 0, 24);

    CefRefPtr<CefV8Value> window = list->v8Object()->GetValue("page1");
    // The repeated move leaves the window's array in place: it is the same object, not a rebuilt
    // one.
    EXPECT_TRUE(window->GetValue("list")->IsSame(before));
    EXPECT_EQ(window->GetValue("end")->GetIntValue(), 24);
    // Exactly one record in the list's category: the warning, with the window name, both bounds
    // and the calling function as fields.
    const std::vector<TestSupport::LogEntry> records = logs->inCategory("JSMultiPageList");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 'W');
    EXPECT_EQ(records[0].event, "NoChangePageOffset");
    EXPECT_EQ(records[0].field("pageName"), "page1");
    EXPECT_EQ(records[0].field("lowerBound"), "0");
    EXPECT_EQ(records[0].field("upperBound"), "24");
    EXPECT_NE(records[0].field("function").find("changePageOffset"), std::string::npos);

    // The window keeps its clamped bounds: a request past the end, asked again, is a move again.
    list->changePageOffset("page2", 90, 200);
    // The first request clamps page2 to 90-100. The second request is again 90-200, which differs
    // from the stored bounds, so it counts as a move and logs no second warning.
    list->changePageOffset("page2", 90, 200);
    EXPECT_EQ(logs->withEvent("NoChangePageOffset").size(), 1u);
    // Only the first 7 characters are compared, the bounds "90-100:", leaving out the ten ids.
    EXPECT_EQ(shown(*list, "page2").substr(0, 7), "90-100:");
}

TEST_F(JSMultiPageListTest, UpdatesThatAreNoArrayAreRefusedAndChangeNothing)
{
    auto list = makeList("refused");
    feed(*list, multiPageListNumberedItems(3));
    list->changePageOffset("page1", 0, 3);
    // The three updates are an object, a null, and a JSON string whose text is "[]"; none of them
    // is an array.
    for (const char* json : {R"({"uniqueId":"x"})", "null", R"("[]")"}) {
        SCOPED_TRACE(json);
        // The records are cleared before each update, so the single record counted belongs to that
        // update alone.
        logs->clear();
        rapidjson::Document updates;
        updates.Parse(json);
        list->updateItems(updates);
        const std::vector<TestSupport::LogEntry> records = logs->inCategory("JSMultiPageList");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, 'E');
        EXPECT_EQ(records[0].event, "badUpdateItems");
        EXPECT_NE(records[0].line.find(" Expecting an array of item updates"), std::string::npos) << records[0].line;
        EXPECT_NE(records[0].field("function").find("updateItems"), std::string::npos);
        // The items and index from before the refused update survive it: "u2" is still found and
        // "x" is not indexed.
        ASSERT_TRUE(list->findItem("u2"));
        EXPECT_FALSE(list->findItem("x"));
        EXPECT_EQ(shown(*list, "page1"), "0-3:u0,u1,u2");
        EXPECT_EQ(totalCount(*list), 3);
    }
}

TEST_F(JSMultiPageListTest, TheIndexKeepsTheFirstOfARepeatedIdAndSkipsElementsWithoutATextId)
{
    auto list = makeList("index");
    feed(*list, multiPageListNumberedItems(2));
    rapidjson::Document updates;
    // The array mixes an object with id "a", a number, an object without an id, one whose id is a
    // number, "b", a second "a", and an array. Only the first "a" and "b" are indexed.
    updates.Parse(R"([{"uniqueId":"a","name":"first"},7,{"name":"no id"},{"uniqueId":7,"name":"number id"},)"
                  R"({"uniqueId":"b"},{"uniqueId":"a","name":"second"},["uniqueId"]])");
    list->updateItems(updates);

    ASSERT_TRUE(list->findItem("a"));
    EXPECT_STREQ((*list->findItem("a"))["name"].GetString(), "first");
    ASSERT_TRUE(list->findItem("b"));
    // The numeric id 7 is not indexed under the text "7".
    EXPECT_FALSE(list->findItem("7"));
    // An empty text id finds nothing.
    EXPECT_FALSE(list->findItem(""));
    // The last update replaces the index entirely.
    EXPECT_FALSE(list->findItem("u0"));
    // The stored copies are the list's own: the update may go.
    updates.SetNull();
    // Even after the update document is cleared, the stored copy still reads "first".
    EXPECT_STREQ((*list->findItem("a"))["name"].GetString(), "first");
}

TEST_F(JSMultiPageListTest, ItemObjectsAreReusedUntilTheItemsAreSetWithARefresh)
{
    auto list = makeList("reuse");
    feed(*list, multiPageListNumberedItems(6));
    list->changePageOffset("page1", 0, 4);
    // The first item object shown in page1; it is compared by identity below.
    CefRefPtr<CefV8Value> item0 = list->v8Object()->GetValue("page1")->GetValue("list")->GetValue(0);
    ASSERT_TRUE(item0 && item0->IsObject());
    // Each item object carries an `_observable` field set to true, alongside the item's own fields
    // such as "n".
    EXPECT_TRUE(item0->GetValue("_observable")->GetBoolValue());
    EXPECT_EQ(item0->GetValue("n")->GetIntValue(), 0);

    // A move, another window and a set without refresh show the same object.
    list->changePageOffset("page1", 0, 2);
    EXPECT_TRUE(list->v8Object()->GetValue("page1")->GetValue("list")->GetValue(0)->IsSame(item0));
    list->changePageOffset("page2", 0, 1);
    EXPECT_TRUE(list->v8Object()->GetValue("page2")->GetValue("list")->GetValue(0)->IsSame(item0));
    // Setting the list's own items again without a refresh keeps the existing objects, which the
    // next move shows.
    list->setItems(list->items(), false);
    list->changePageOffset("page1", 0, 3);
    EXPECT_TRUE(list->v8Object()->GetValue("page1")->GetValue("list")->GetValue(0)->IsSame(item0));

    // With a refresh every object is made again, and the windows keep their bounds within the count.
    feed(*list, R"([{"uniqueId":"u0","n":100},{"uniqueId":"u1","n":101}])");
    CefRefPtr<CefV8Value> again = list->v8Object()->GetValue("page1")->GetValue("list")->GetValue(0);
    ASSERT_TRUE(again && again->IsObject());
    EXPECT_FALSE(again->IsSame(item0));
    EXPECT_EQ(again->GetValue("n")->GetIntValue(), 100);
    // Before this batch, page1 was 0-3 and page2 0-1. With 2 items, page1 is clamped to 0-2 and
    // page2 keeps 0-1, and both show the new objects.
    EXPECT_EQ(shown(*list, "page1"), "0-2:u0,u1");
    EXPECT_EQ(shown(*list, "page2"), "0-1:u0");
    EXPECT_EQ(totalCount(*list), 2);
}

TEST_F(JSMultiPageListTest, ItemsAreSortedByTheListsSort)
{
    const std::string tracks = R"([
        {"uniqueId":"b-x-1-2","artist":{"name":"Beta"},"album":{"name":"X"},"discNumber":1,"trackNumber":2,"name":"c"},
        {"uniqueId":"a-y-1-1","artist":{"name":"Alpha"},"album":{"name":"Y"},"discNumber":1,"trackNumber":1,"name":"a"},
        {"uniqueId":"z-a-2-1","artist":{"name":"Zeta"},"album":{"name":"A"},"discNumber":2,"trackNumber":1,"name":"b"},
        {"uniqueId":"b-x-2-1","artist":{"name":"Beta"},"album":{"name":"X"},"discNumber":2,"trackNumber":1,"name":"e"},
        {"uniqueId":"b-z-1-1","artist":{"name":"Beta"},"album":{"name":"Z"},"discNumber":1,"trackNumber":1,"name":"d"},
        {"uniqueId":"b-x-1-1","artist":{"name":"Beta"},"album":{"name":"X"},"discNumber":1,"trackNumber":1,"name":"f"}
    ])";
    // The ids in the order they appear in the tracks text, which is the order the list keeps when
    // no sort applies.
    const std::vector<std::string> updateOrder{"b-x-1-2", "a-y-1-1", "z-a-2-1", "b-x-2-1", "b-z-1-1", "b-x-1-1"};
    struct Case {
        std::int32_t sortType;
        bool ascending;
        std::vector<std::string> expected;
    };
    // The chain runs artist, album, disc, then track, all in the chosen direction. Descending by
    // artist gives Zeta, then Beta album Z, then Beta album X by disc and track from high to low,
    // then Alpha; ascending is the exact reverse. Descending by title orders the names f, e, d, c,
    // b, a.
    const Case cases[] = {
        {Sort::artist, false, {"z-a-2-1", "b-z-1-1", "b-x-2-1", "b-x-1-2", "b-x-1-1", "a-y-1-1"}},
        {Sort::artist, true, {"a-y-1-1", "b-x-1-1", "b-x-1-2", "b-x-2-1", "b-z-1-1", "z-a-2-1"}},
        {Sort::title, false, {"b-x-1-1", "b-x-2-1", "b-z-1-1", "b-x-1-2", "z-a-2-1", "a-y-1-1"}},
        // The status sorters heading these chains order no JSON item: the update order stays.
        {Sort::downloadDate, false, updateOrder},
        {Sort::uploadDate, true, updateOrder},
        {Sort::downloadEligible, true, updateOrder},
        {Sort::none, true, updateOrder},
        {99, true, updateOrder},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(Sort::fieldName(entry.sortType) + (entry.ascending ? " ascending" : " descending"));
        // The sort is stored under the same list kind and subId before the list is made, so the
        // new list picks it up.
        ListSorter::instance().setSort(entry.sortType, Sort::ITEM_LIST, "sorted", entry.ascending);
        auto list = makeList("sorted", Sort::ITEM_LIST);
        feed(*list, tracks);
        EXPECT_EQ(order(*list), entry.expected);
        // The list reports the stored field and direction even where they leave the order
        // unchanged, including the unknown value 99.
        EXPECT_EQ(list->sort().field, entry.sortType);
        EXPECT_EQ(list->sort().ascending, entry.ascending);
        list->changePageOffset("page1", 0, 2);
        // The window shows the first two items of the sorted order, so windows read from the
        // sorted items.
        EXPECT_EQ(shown(*list, "page1"), "0-2:" + entry.expected[0] + "," + entry.expected[1]);
    }
}

TEST_F(JSMultiPageListTest, AColumnChoiceFlipsTheDirectionAndSortsAgain)
{
    auto list = makeList("columns", Sort::ITEM_LIST);
    feed(*list, R"([{"uniqueId":"b","name":"b","duration":1},{"uniqueId":"c","name":"c","duration":3},)"
                R"({"uniqueId":"a","name":"a","duration":2}])");
    list->changePageOffset("page1", 0, 3);
    // The items were fed as b, c, a, yet before any column choice the window already shows a, b,
    // c.
    EXPECT_EQ(shown(*list, "page1"), "0-3:a,b,c");

    struct Step {
        std::int32_t sortType;
        bool ascending;
        const char* shown;
    };
    // Choosing title first gives ascending a, b, c. Choosing title again flips it to descending c,
    // b, a. Duration then comes first descending, c(3), a(2), b(1), and choosing it again flips it
    // to ascending b, a, c.
    const Step steps[] = {
        // The list has no stored sort yet: its first choice takes the field's own direction.
        {Sort::title, true, "0-3:a,b,c"},
        {Sort::title, false, "0-3:c,b,a"},
        {Sort::duration, false, "0-3:c,a,b"},
        {Sort::duration, true, "0-3:b,a,c"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(Sort::fieldName(step.sortType) + (step.ascending ? " ascending" : " descending"));
        list->setSortField(step.sortType);
        EXPECT_EQ(list->sort().field, step.sortType);
        EXPECT_EQ(list->sort().ascending, step.ascending);
        // Each choice is also stored in `ListSorter` under the list's kind and subId.
        EXPECT_EQ(ListSorter::instance().getSort(Sort::ITEM_LIST, "columns").ascending, step.ascending);
        EXPECT_EQ(shown(*list, "page1"), step.shown);
    }
}

TEST_F(JSMultiPageListTest, HundredsOfItemsLackingTheSortMemberAreSortedInsideTheRange)
{
    // Every third item has no disc number, every fifth a text one; the others a number.
    std::string json = "[";
    // 700 items. When i % 5 == 0 the disc number is the text "2"; otherwise, when i % 3 != 0, it
    // is (i * 7) % 11, a number from 0 to 10. The rest have none. For example, i=0 is text, i=1
    // gives 7, i=3 has none, and i=4 gives 28 % 11 = 6.
    const int count = 700;
    for (int i = 0; i < count; ++i) {
        json += (i ? "," : "") + std::string(R"({"uniqueId":"u)") + std::to_string(i) + "\"";
        if (i % 5 == 0)
            json += R"(,"discNumber":"2")";
        else if (i % 3 != 0)
            json += R"(,"discNumber":)" + std::to_string((i * 7) % 11);
        json += "}";
    }
    json += "]";
    for (const bool ascending : {true, false}) {
        SCOPED_TRACE(ascending ? "ascending" : "descending");
        // The direction is stored before each new list is made, so both directions sort the same
        // 700 items.
        ListSorter::instance().setSort(Sort::discNumber, Sort::SEE_ALL, "lacking", ascending);
        auto list = makeList("lacking");
        feed(*list, json);
        // One window covers all 700 items, so every item must be shown.
        list->changePageOffset("page1", 0, count);
        std::vector<std::string> ids = order(*list);
        ASSERT_EQ(ids.size(), static_cast<std::size_t>(count));
        std::vector<int> discs;
        // Only numeric disc numbers are collected; their relative order must follow the direction,
        // wherever the text and missing ones end up.
        for (const rapidjson::Value* item : list->items()) {
            if (item->HasMember("discNumber") && (*item)["discNumber"].IsNumber())
                discs.push_back((*item)["discNumber"].GetInt());
        }
        EXPECT_TRUE(ascending ? std::is_sorted(discs.begin(), discs.end())
                              : std::is_sorted(discs.rbegin(), discs.rend()));
        std::sort(ids.begin(), ids.end());
        // After sorting the ids, any repeated id would sit next to its twin. With 700 ids and no
        // repeat, each item appears exactly once.
        EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "an item shown twice";
        EXPECT_EQ(list->v8Object()->GetValue("page1")->GetValue("list")->GetArrayLength(), count);
    }
}

TEST_F(JSMultiPageListTest, TheIndexStaysValidHoweverLargeAnUpdate)
{
    auto list = makeList("large");
    // The same list is fed 4000, then 3, then 9000 items, so the index is replaced by a smaller
    // one and then by a larger one.
    for (const int count : {4000, 3, 9000}) {
        SCOPED_TRACE(count);
        feed(*list, multiPageListNumberedItems(count));
        for (int i = 0; i < count; ++i) {
            const rapidjson::Value* item = list->findItem("u" + std::to_string(i));
            ASSERT_TRUE(item) << i;
            ASSERT_EQ((*item)["n"].GetInt(), i);
            // `findItem` returns the very pointer that `items()` holds at index i, so the index
            // and the item order agree, with u<i> at position i.
            ASSERT_EQ(item, list->items()[static_cast<std::size_t>(i)]);
        }
        // The id one past the last item is not found, so nothing from a larger earlier batch
        // lingers in the index.
        EXPECT_FALSE(list->findItem("u" + std::to_string(count)));
        // Moves the window onto the last two items of each batch, for example 3998-4000 with 4000
        // items.
        list->changePageOffset("page3", static_cast<std::uint32_t>(count - 2), static_cast<std::uint32_t>(count));
        EXPECT_EQ(shown(*list, "page3"), std::to_string(count - 2) + "-" + std::to_string(count) + ":u"
                      + std::to_string(count - 2) + ",u" + std::to_string(count - 1));
    }
}

TEST_F(JSMultiPageListTest, ItemsTheOwnerDidNotFindAreLeftOut)
{
    auto list = makeList("missing");
    feed(*list, multiPageListNumberedItems(2));
    // The items given are u1, a null, the null from looking up an id that is not there, and u0.
    list->setItems({list->findItem("u1"), nullptr, list->findItem("absent"), list->findItem("u0")}, true);
    list->changePageOffset("page1", 0, 5);
    // Both nulls are dropped and the given order is kept, u1 before u0; the bounds 0-5 are clamped
    // to the count of 2.
    EXPECT_EQ(shown(*list, "page1"), "0-2:u1,u0");
    EXPECT_EQ(totalCount(*list), 2);
}

TEST_F(JSMultiPageListTest, NothingIsShownOnceThePageHasGone)
{
    auto list = makeList("gone");
    feed(*list, multiPageListNumberedItems(5));
    list->changePageOffset("page1", 0, 2);
    // Releases the page's V8 context, so the calls that follow run without a live page.
    CefStandIn::releaseV8Context(page->context);
    list->changePageOffset("page1", 1, 4);
    feed(*list, multiPageListNumberedItems(9));
    list->setSortField(Sort::title);
    // The move to 1-4 made after the release did not take effect: page1 keeps the end it had
    // before.
    EXPECT_EQ(list->page(1).end, 2u);
    // Destroying the list after the context is gone must also succeed.
    list.reset();
}

} // namespace
