// The process's table of list sorts: defaults of lists nobody sorted, a column click that takes the
// field's own direction and then flips it, explicit sorts, the lists' keys, the library fields that
// call for sorting again, and the per-customer stored table: its archive form, loading, a later run
// of the program, a change of customer, and the other process's choices, which a store keeps.

#include "bridge/ListSorter.h"

#include <gtest/gtest.h>

#include <boost/serialization/map.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>
#include <boost/serialization/version.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include <rapidjson/stringbuffer.h>

#include "app/ProcessType.h"
#include "bridge/JSONUtils.h"
#include "bridge/Sort.h"
#include "native/Util/Strings.h"
#include "platform/cef/CefMessageLoop.h"
#include "services/CustomerInfo.h"
#include "storage/LocalStorage.h"
#include "storage/StorageItemArchive.h"
#include "storage/StorageKey.h"
#include "support/CustomerSession.h"
#include "support/MessageLoopPump.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

// The stored table as another build of the program writes and reads it, independent of the class
// under test: the map of key to (field, ascending), both classes at version 1.
namespace StoredForm {

// The stored form of one list's sort is the field number as a 32-bit integer, then the direction.
// lastVersion keeps the version Boost passed to the last serialize call, which on loading is the
// version read from the archive.
struct Entry {
    std::int32_t field = 0;
    bool ascending = false;

    template <class Archive> void serialize(Archive& archive, const unsigned int version)
    {
        archive& field;
        archive& ascending;
        lastVersion = version;
    }
    static unsigned int lastVersion;
};
unsigned int Entry::lastVersion = 0;

// The whole stored table, keyed by list keys such as ALBUM_a1.
struct Table {
    std::map<std::string, Entry> sorts;

    template <class Archive> void serialize(Archive& archive, const unsigned int version)
    {
        archive& sorts;
        lastVersion = version;
    }
    static unsigned int lastVersion;
};
unsigned int Table::lastVersion = 0;

} // namespace StoredForm

// Both classes are written at version 1. The storage test reads the versions back from the
// sorter's bytes to check that it writes version 1 too.
BOOST_CLASS_VERSION(StoredForm::Entry, 1)
BOOST_CLASS_VERSION(StoredForm::Table, 1)

namespace {

using namespace std::chrono_literals;
using Kelvra::CustomerInfo;
using Kelvra::LocalStorage;
using Kelvra::StorageItem;
using Kelvra::StorageKey;
using Kelvra::JS::ListSorter;
using Kelvra::JS::Sort;

// How long pumpUntil waits by default for storage answers and loads.
constexpr auto deadline = 20s;
using TestSupport::pumpFor;
using TestSupport::signIn;
// Set only while RestartReadsEverySortBackAsChosen starts the second run, so that run opens the
// first run's storage folder.
const char* const storageFolderVariable = "ORVANE_LIST_SORTER_STORAGE";

using Table = std::map<std::string, std::pair<std::int32_t, bool>>;

// The bytes a table takes as a stored item, made through StorageItem. The key's customer is "*",
// yet the test compares these bytes with those stored under cust-A, so the key is not part of
// them.
std::vector<char> archiveOf(const Table& table)
{
    StoredForm::Table stored;
    for (const auto& [key, sort] : table)
        stored.sorts[key] = StoredForm::Entry{sort.first, sort.second};
    StorageItem item(StorageKey("*", "ListSorter", "setting", "obj"));
    item.saveObject(stored);
    return item.data();
}

// The reverse of archiveOf: it reads stored bytes back into key -> (field, ascending).
Table tableOf(const std::vector<char>& data)
{
    StoredForm::Table stored;
    StorageItem(StorageKey("*", "ListSorter", "setting", "obj"), data).loadObject(stored);
    Table table;
    for (const auto& [key, entry] : stored.sorts)
        table[key] = {entry.field, entry.ascending};
    return table;
}

// The JSON a sort writes, for example
// {"field":"downloadDate","ascending":false,"isDefault":false}.
std::string jsonOf(const Sort& sort)
{
    rapidjson::StringBuffer buffer;
    Kelvra::JS::JSONWriter writer(buffer);
    sort.toJSON(writer);
    return buffer.GetString();
}

// "field ascending|descending default|chosen", to show a whole sort in one comparison.
std::string describe(const Sort& sort)
{
    return Sort::fieldName(sort.field) + (sort.ascending ? " ascending" : " descending")
        + (sort.isDefault ? " default" : " chosen");
}

std::string describe(std::int32_t field, bool ascending, bool isDefault)
{
    return describe(Sort(static_cast<Sort::Field>(field), ascending, isDefault));
}

// One object serves the whole process, so a sort set by one test is still there in later tests of
// the same run.
ListSorter& sorter()
{
    return ListSorter::instance();
}

// ---- The table in one process

TEST(ListSorterTest, ListsNobodySortedReadTheirTypesDefault)
{
    // The sub ids are unset, empty, plain and non-ASCII. With each of them, every list type from
    // -1 to 11 must read exactly that type's defaultSort.
    const CefString subIds[] = {CefString(), CefString(""), CefString("p1"), CefString(u"caf\u00e9")};
    for (std::int32_t listType = -1; listType <= 11; ++listType) {
        for (const CefString& subId : subIds) {
            SCOPED_TRACE(std::to_string(listType) + " \"" + subId.ToString() + "\"");
            EXPECT_EQ(describe(sorter().getSort(listType, subId)), describe(Sort::defaultSort(listType)));
        }
    }
    // Two defaults spelled out. PLAYLIST keeps the list's own order flagged as default, while
    // SEE_ALL's default is none ascending yet reports isDefault false.
    EXPECT_EQ(describe(sorter().getSort(Sort::PLAYLIST, "any")), "originalIndex ascending default");
    EXPECT_EQ(describe(sorter().getSort(Sort::SEE_ALL, "any")), "none ascending chosen");
    // instance returns the same object on every call.
    EXPECT_EQ(&ListSorter::instance(), &ListSorter::instance());
}

struct Step {
    std::int32_t listType;
    const char* subId;
    std::int32_t field;
    bool ascending; // the list's sort afterwards
    bool isDefault;
};

void runSelections(const std::vector<Step>& steps)
{
    int number = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE("step " + std::to_string(++number) + ": " + Sort::listTypeName(step.listType) + " \""
            + step.subId + "\" " + Sort::fieldName(step.field));
        // Each step clicks once and then reads the sort back. isDefault is expected to follow from
        // the resulting field and direction.
        sorter().selectSortField(step.field, step.listType, step.subId);
        EXPECT_EQ(describe(sorter().getSort(step.listType, step.subId)),
            describe(step.field, step.ascending, step.isDefault));
    }
}

TEST(ListSorterTest, PickingAFieldTakesItsOwnDirectionAndPickingItAgainFlips)
{
    // A first click on a field takes that field's own direction: title ascending, releaseDate and
    // downloadDate descending. A click on the field already sorting the list flips it. Results
    // equal to the type's default, like ITEM_LIST title ascending, come out as default.
    runSelections({
        {Sort::ITEM_LIST, "songs", Sort::title, true, true},
        {Sort::ITEM_LIST, "songs", Sort::title, false, false},
        {Sort::ITEM_LIST, "songs", Sort::title, true, true},
        {Sort::ALBUM, "al1", Sort::releaseDate, false, false},
        {Sort::ALBUM, "al1", Sort::discNumber, true, true},
        {Sort::ALBUM, "al1", Sort::discNumber, false, false},
        // The default already uses the field: the first pick still takes the field's direction.
        {Sort::DOWNLOAD_LIST, "", Sort::downloadDate, false, true},
        {Sort::DOWNLOAD_LIST, "", Sort::downloadDate, true, false},
        {Sort::ADD_LIST, "", Sort::creationDate, false, true},
        {Sort::PLAYLIST, "p1", Sort::artist, true, false},
        {Sort::PLAYLIST, "p1", Sort::originalIndex, true, true},
        // Another field starts again from that field's direction, whatever the last one was.
        {Sort::ARTIST_LIBRARY, "ar", Sort::album, true, true},
        {Sort::ARTIST_LIBRARY, "ar", Sort::album, false, false},
        {Sort::ARTIST_LIBRARY, "ar", Sort::duration, false, false},
        {Sort::ARTIST_LIBRARY, "ar", Sort::album, true, true},
        // Whether it is the default is worked out from field and direction, for SEE_ALL too.
        {Sort::SEE_ALL, "", Sort::none, false, false},
        {Sort::SEE_ALL, "", Sort::none, true, true},
        // An unknown list type has the ITEM_LIST default.
        {42, "x", Sort::title, true, true},
    });
    // Lists picked above are not disturbed by later picks of others.
    EXPECT_EQ(describe(sorter().getSort(Sort::ITEM_LIST, "songs")), "title ascending default");
    // al1's last click left discNumber descending. That differs from ALBUM's discNumber ascending
    // default, so the sort is chosen.
    EXPECT_EQ(describe(sorter().getSort(Sort::ALBUM, "al1")), "discNumber descending chosen");
}

TEST(ListSorterTest, SetSortTakesTheGivenDirection)
{
    struct SetStep {
        std::int32_t listType;
        const char* subId;
        std::int32_t field;
        bool ascending;
        bool isDefault;
    };
    // setSort takes field and direction as given and never flips. isDefault again follows from
    // whether they equal the type's default, as DOWNLOAD_LIST downloadDate descending does.
    const SetStep steps[] = {
        {Sort::DOWNLOAD_LIST, "d", Sort::downloadDate, false, true},
        {Sort::DOWNLOAD_LIST, "d", Sort::downloadDate, true, false},
        {Sort::DOWNLOAD_LIST, "d", Sort::downloadDate, true, false}, // the same direction again: no flip
        {Sort::DOWNLOAD_LIST, "d", Sort::title, true, false},
        {Sort::DOWNLOAD_LIST, "d", Sort::downloadDate, false, true},
        {Sort::ITEM_LIST, "s", Sort::title, true, true},
        {Sort::ITEM_LIST, "s", Sort::title, true, true},
        {Sort::ALBUM, "a", Sort::discNumber, false, false},
        {Sort::PURCHASE_LIST, "", Sort::datePurchased, false, true},
        {Sort::UPLOAD_LIST, "", Sort::uploadDate, true, false},
        {Sort::SEE_ALL, "", Sort::none, true, true},
        {Sort::SEE_ALL, "", Sort::none, false, false},
    };
    for (const SetStep& step : steps) {
        SCOPED_TRACE(Sort::listTypeName(step.listType) + " \"" + step.subId + "\" " + Sort::fieldName(step.field)
            + (step.ascending ? " ascending" : " descending"));
        sorter().setSort(step.field, step.listType, step.subId, step.ascending);
        EXPECT_EQ(describe(sorter().getSort(step.listType, step.subId)),
            describe(step.field, step.ascending, step.isDefault));
    }

    // A click after an explicit sort flips the explicit direction.
    sorter().setSort(Sort::artist, Sort::ITEM_LIST, "q", false);
    sorter().selectSortField(Sort::artist, Sort::ITEM_LIST, "q");
    EXPECT_EQ(describe(sorter().getSort(Sort::ITEM_LIST, "q")), "artist ascending chosen");
}

TEST(ListSorterTest, EachListTypeAndSubIdHasASortOfItsOwn)
{
    sorter().setSort(Sort::artist, Sort::PLAYLIST, "p1", false);
    EXPECT_EQ(describe(sorter().getSort(Sort::PLAYLIST, "p1")), "artist descending chosen");
    // Sub ids match exactly. A prefix, a longer id, another case or the empty id do not find p1's
    // sort, and the same sub id under another list type is a different list.
    for (const char* other : {"p2", "p", "p10", "P1", ""}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(describe(sorter().getSort(Sort::PLAYLIST, other)), "originalIndex ascending default");
    }
    EXPECT_EQ(describe(sorter().getSort(Sort::ALBUM, "p1")), "discNumber ascending default");

    // Without a sub id, unset and empty are the same list.
    sorter().setSort(Sort::title, Sort::PLAYLIST, CefString(), false);
    // An unset CefString and one set to "" give the same key, so this reads the sort set just
    // above.
    EXPECT_EQ(describe(sorter().getSort(Sort::PLAYLIST, CefString(""))), "title descending chosen");
    EXPECT_EQ(describe(sorter().getSort(Sort::PLAYLIST, "p1")), "artist descending chosen");

    sorter().selectSortField(Sort::album, Sort::PLAYLIST, u"caf\u00e9");
    // The sub id is kept as UTF-8, so the same text given as UTF-8 bytes finds it, while cafe
    // without the accent is another list.
    EXPECT_EQ(describe(sorter().getSort(Sort::PLAYLIST, "caf\xc3\xa9")), "album ascending chosen");
    EXPECT_EQ(describe(sorter().getSort(Sort::PLAYLIST, "cafe")), "originalIndex ascending default");
}

TEST(ListSorterTest, KeyIsTheListTypesNameUnderscoreAndTheSubIdInUtf8)
{
    struct Case {
        std::int32_t listType;
        CefString subId;
        const char* key;
    };
    // A type with no name, such as 42 or -1, gives an empty name part, so its key begins with the
    // underscore.
    const Case cases[] = {
        {Sort::PLAYLIST, CefString("pl-42"), "PLAYLIST_pl-42"},
        {Sort::ITEM_LIST, CefString(), "ITEM_LIST_"},
        {Sort::SEE_ALL, CefString(""), "SEE_ALL_"},
        {Sort::ALBUM_OVALO, CefString("B000123"), "ALBUM_OVALO_B000123"},
        {Sort::ADD_LIST, CefString("recent"), "ADD_LIST_recent"},
        {Sort::ARTIST_LIBRARY, CefString(u"Bj\u00f6rk"), "ARTIST_LIBRARY_Bj\xc3\xb6rk"},
        {Sort::DOWNLOAD_LIST, CefString("a_b"), "DOWNLOAD_LIST_a_b"},
        {42, CefString("x"), "_x"},
        {-1, CefString(), "_"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(ListSorter::makeKey(c.listType, c.subId), c.key);
    }
}

TEST(ListSorterTest, ChangedLibraryFieldsCallForSortingAgainOnlyWhenTheyAreTheSortField)
{
    struct Case {
        std::int32_t field;
        int number; // -1: the field has none
    };
    // The numbers are the changed library fields that match each sort field; -1 marks sort fields
    // that no library field matches.
    const Case cases[] = {
        {Sort::trackNumber, 27},
        {Sort::discNumber, 28},
        {Sort::originalIndex, -1},
        {Sort::album, 19},
        {Sort::title, 11},
        {Sort::artist, 2},
        {Sort::downloadDate, 32},
        {Sort::releaseDate, 21},
        {Sort::numberOfTracks, -1},
        {Sort::lyrics, 26},
        {Sort::isOvalo, 13},
        {Sort::duration, 6},
        {Sort::popularity, -1},
        {Sort::creationDate, 30},
        {Sort::uploadDate, 31},
        {Sort::datePurchased, 33},
        {Sort::downloadEligible, -1},
        {Sort::uploadEligible, -1},
        {Sort::none, -1},
    };
    std::set<int> everything;
    // The range -2 to 64 includes -1, which shows that a sort field without a number does not
    // match the -1 marker either.
    for (int number = -2; number <= 64; ++number)
        everything.insert(number);
    for (const Case& c : cases) {
        SCOPED_TRACE(Sort::fieldName(c.field));
        const std::string subId = "by-" + Sort::fieldName(c.field);
        sorter().setSort(c.field, Sort::ITEM_LIST, subId, true);
        std::set<int> others = everything;
        others.erase(c.number);
        // Every other number, or none at all, must not call for sorting again. The field's own
        // number must, alone or among all the others, when the field has one.
        EXPECT_FALSE(sorter().hasSortField(Sort::ITEM_LIST, subId, others));
        EXPECT_FALSE(sorter().hasSortField(Sort::ITEM_LIST, subId, {}));
        EXPECT_EQ(sorter().hasSortField(Sort::ITEM_LIST, subId, {c.number}), c.number >= 0);
        EXPECT_EQ(sorter().hasSortField(Sort::ITEM_LIST, subId, everything), c.number >= 0);
    }

    // selectSortField sets the field just as setSort does. artist is 2, title 11 and album 19, and
    // one match anywhere in the set is enough.
    sorter().selectSortField(Sort::artist, Sort::ALBUM, "a");
    EXPECT_TRUE(sorter().hasSortField(Sort::ALBUM, "a", {2}));
    EXPECT_FALSE(sorter().hasSortField(Sort::ALBUM, "a", {11}));
    EXPECT_TRUE(sorter().hasSortField(Sort::ALBUM, "a", {11, 2, 19}));

    // A list nobody sorted uses its default's field.
    EXPECT_TRUE(sorter().hasSortField(Sort::ALBUM, "unsorted", {28}));
    EXPECT_FALSE(sorter().hasSortField(Sort::ALBUM, "unsorted", {27, 11}));
    EXPECT_TRUE(sorter().hasSortField(Sort::UPLOAD_LIST, "", {31}));
    EXPECT_FALSE(sorter().hasSortField(Sort::PLAYLIST, "p", everything));
    EXPECT_FALSE(sorter().hasSortField(Sort::SEE_ALL, "", everything));
}

// Registered before the sorter exists, so it runs after whatever the program destroys at its end.
void useTheSorterAtTheVeryEnd()
{
    // A call through the base class: the object must still be a whole ListSorter.
    Kelvra::StorageObject& object = ListSorter::instance();
    // The item's key has customer "*"; only its bytes are checked, through the same reader as the
    // stored form.
    StorageItem item(StorageKey("*", "ListSorter", "setting", "obj"));
    object.serialize(item);
    const Table table = tableOf(item.data());
    // The child's table must hold only the sort set in the test body. gtest runs suites named
    // ...DeathTest before the others, so no other test has added sorts by then.
    const bool intact = table == Table{{"PLAYLIST_p1", {Sort::artist, false}}}
        && describe(ListSorter::instance().getSort(Sort::PLAYLIST, "p1")) == "artist descending chosen";
    // _Exit skips the rest of exit processing, including the stdio flush, so output is flushed
    // first. Its status, 0 or 3, is what EXPECT_EXIT checks.
    std::fflush(nullptr);
    std::_Exit(intact ? 0 : 3);
}

// Runs in a child process, so its sort never reaches later tests. The child passes only by
// reaching the handler and finding the table as set.
TEST(ListSorterDeathTest, TheTableOutlivesTheEndOfTheProcess)
{
    // Storage answers may still arrive while the process ends.
    EXPECT_EXIT(
        {
            std::atexit(useTheSorterAtTheVeryEnd);
            sorter().setSort(Sort::artist, Sort::PLAYLIST, "p1", false);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- The stored table

class ListSorterStorageTest : public TestSupport::TempHomeTest {
protected:
    // The storage folder is the fixture's temporary home unless the restart test's second run
    // names the first run's folder. The process type and message-loop threads are set before the
    // storage opens.
    void SetUp() override
    {
        // logs records the structured log events, which the unreadable-table test inspects.
        logs = TestSupport::captureLogs();
        Kelvra::parseProcessType("--type=browser");
        CefStandIn::startThreads(CefStandIn::ProcessKind::Browser);
        const char* folder = std::getenv(storageFolderVariable);
        storageFolder = folder ? folder : tempHome.dataHome() + "/Local Storage";
        ASSERT_TRUE(LocalStorage::instance().initialize(Foundation::toWide(storageFolder)));
    }
    void TearDown() override { CefStandIn::stopThreads(); }

    static StorageKey keyOf(const std::string& customer) { return StorageKey(customer, "ListSorter", "setting", "obj"); }

    static bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds wait = deadline)
    {
        return TestSupport::pumpUntil(condition, wait);
    }

    // The stored bytes, once the storage has answered.
    static std::vector<char> stored(const StorageKey& key)
    {
        // getValue answers through a callback on the message loop, so the loop is pumped until it
        // runs. On timeout the data stays empty and the test fails, but the call still returns.
        bool answered = false;
        std::vector<char> data;
        LocalStorage::instance().getValue(key, [&](const StorageItem& item) {
            data = item.data();
            answered = true;
        });
        EXPECT_TRUE(pumpUntil([&] { return answered; })) << "no answer for " << key.text();
        return data;
    }

    static Table storedTable(const StorageKey& key) { return tableOf(stored(key)); }

    // Another process storing its table, as it lands in the local storage.
    static void put(const StorageKey& key, const std::vector<char>& data)
    {
        // Writes bytes straight into storage under the key, bypassing the sorter, as another
        // process storing its whole table would.
        bool answered = false;
        bool ok = false;
        LocalStorage::instance().setValue(StorageItem(key, data), [&](const StorageKey&, bool result) {
            ok = result;
            answered = true;
        });
        ASSERT_TRUE(pumpUntil([&] { return answered; }));
        ASSERT_TRUE(ok);
    }

    static void put(const StorageKey& key, const Table& table) { put(key, archiveOf(table)); }

    std::shared_ptr<TestSupport::LogRecords> logs;
    std::string storageFolder;
};

TEST_F(ListSorterStorageTest, StoredFormIsABinaryArchiveOfTheSortsMapAtVersionOne)
{
    // The key is customer.ListSorter.setting.obj. After the second title click, ITEM_LIST_ holds
    // title descending.
    signIn("cust-A");
    EXPECT_EQ(sorter().key().text(), "cust-A.ListSorter.setting.obj");
    sorter().setSort(Sort::releaseDate, Sort::ALBUM, "a1", false);
    sorter().selectSortField(Sort::title, Sort::ITEM_LIST, "");
    sorter().selectSortField(Sort::title, Sort::ITEM_LIST, "");

    const Table expected{{"ALBUM_a1", {Sort::releaseDate, false}}, {"ITEM_LIST_", {Sort::title, false}}};
    // Storing is asynchronous, so the test polls until the stored item reads as expected. The
    // message shows the stored size if it never does.
    ASSERT_TRUE(pumpUntil([&] { return storedTable(keyOf("cust-A")) == expected; }))
        << "stored: " << stored(keyOf("cust-A")).size() << " bytes";
    const std::vector<char> data = stored(keyOf("cust-A"));
    // Byte equality with archiveOf ties the sorter's stored form to StoredForm exactly, so any
    // change to its members, their order or their types shows here.
    EXPECT_EQ(data, archiveOf(expected)) << "the archive must hold exactly the map: key, 32-bit field, one byte";
    // Reset first, so the versions seen come from loading these bytes.
    StoredForm::Table::lastVersion = StoredForm::Entry::lastVersion = 0;
    tableOf(data);
    EXPECT_EQ(StoredForm::Table::lastVersion, 1u);
    EXPECT_EQ(StoredForm::Entry::lastVersion, 1u);
    // serialization::archive is the signature Boost writes at the head of its archives.
    EXPECT_NE(std::string(data.begin(), data.end()).find("serialization::archive"), std::string::npos);
}

TEST_F(ListSorterStorageTest, TheCustomersStoredTableIsLoadedAndNoStoredSortCountsAsDefault)
{
    put(keyOf("cust-A"),
        Table{{"ITEM_LIST_", {Sort::title, true}}, {"DOWNLOAD_LIST_", {Sort::downloadDate, false}},
            {"PLAYLIST_p1", {Sort::artist, false}}, {"SEE_ALL_", {Sort::none, true}}});
    put(keyOf("cust-B"), Table{{"ALBUM_b", {Sort::title, true}}});
    signIn("cust-A");
    // Loading is asynchronous after sign-in, and PLAYLIST p1's field is the sign that the stored
    // table has arrived.
    ASSERT_TRUE(pumpUntil([] { return sorter().getSort(Sort::PLAYLIST, "p1").field == Sort::artist; }));

    // Every loaded entry reports isDefault false, even ITEM_LIST title ascending, which equals
    // that type's default.
    EXPECT_EQ(describe(sorter().getSort(Sort::ITEM_LIST, "")), "title ascending chosen");
    EXPECT_EQ(describe(sorter().getSort(Sort::DOWNLOAD_LIST, "")), "downloadDate descending chosen");
    EXPECT_EQ(describe(sorter().getSort(Sort::PLAYLIST, "p1")), "artist descending chosen");
    EXPECT_EQ(describe(sorter().getSort(Sort::SEE_ALL, "")), "none ascending chosen");
    EXPECT_EQ(jsonOf(sorter().getSort(Sort::DOWNLOAD_LIST, "")),
        R"({"field":"downloadDate","ascending":false,"isDefault":false})");
    // Other lists, and the other customer's, keep their defaults.
    EXPECT_EQ(describe(sorter().getSort(Sort::PLAYLIST, "p2")), "originalIndex ascending default");
    EXPECT_EQ(describe(sorter().getSort(Sort::ALBUM, "b")), "discNumber ascending default");

    // A loaded entry is a real entry: a click on its field flips it.
    sorter().selectSortField(Sort::title, Sort::ITEM_LIST, "");
    EXPECT_EQ(describe(sorter().getSort(Sort::ITEM_LIST, "")), "title descending chosen");
    sorter().selectSortField(Sort::title, Sort::ITEM_LIST, "");
    // Clicks after loading work out isDefault again: descending is chosen, and back at ascending
    // the sort is the default.
    EXPECT_EQ(describe(sorter().getSort(Sort::ITEM_LIST, "")), "title ascending default");
}

// The second run of the program: started by RestartReadsEverySortBackAsChosen with the storage of
// the first; prints what it read.
TEST_F(ListSorterStorageTest, DISABLED_SecondRunPrintsItsSorts)
{
    // Run alone, this test stops here, since only the restart test sets the storage folder
    // variable.
    ASSERT_NE(std::getenv(storageFolderVariable), nullptr);
    signIn("cust-A");
    // Waits for the first run's table to load; ALBUM_a1 is one of its entries.
    ASSERT_TRUE(pumpUntil([] { return sorter().getSort(Sort::ALBUM, "a1").field == Sort::releaseDate; }));
    const std::pair<std::int32_t, const char*> lists[] = {{Sort::ITEM_LIST, ""}, {Sort::DOWNLOAD_LIST, ""},
        {Sort::ALBUM, "a1"}, {Sort::SEE_ALL, ""}, {Sort::PLAYLIST, "p1"}, {Sort::ALBUM, "a2"}};
    for (const auto& [listType, subId] : lists)
        std::printf("SORT %s %s\n", ListSorter::makeKey(listType, subId).c_str(), jsonOf(sorter().getSort(listType, subId)).c_str());
    std::fflush(stdout);
}

TEST_F(ListSorterStorageTest, RestartReadsEverySortBackAsChosen)
{
    signIn("cust-A");
    sorter().selectSortField(Sort::title, Sort::ITEM_LIST, "");
    sorter().setSort(Sort::downloadDate, Sort::DOWNLOAD_LIST, "", false);
    sorter().setSort(Sort::releaseDate, Sort::ALBUM, "a1", false);
    sorter().selectSortField(Sort::none, Sort::SEE_ALL, "");
    sorter().selectSortField(Sort::none, Sort::SEE_ALL, "");
    sorter().selectSortField(Sort::artist, Sort::PLAYLIST, "p1");
    // Picks that land on the default still count as entries, so five lists are stored, ITEM_LIST_
    // title ascending and SEE_ALL_ none ascending among them.
    ASSERT_EQ(describe(sorter().getSort(Sort::ITEM_LIST, "")), "title ascending default");
    ASSERT_EQ(describe(sorter().getSort(Sort::SEE_ALL, "")), "none ascending default");
    ASSERT_TRUE(pumpUntil([&] { return storedTable(keyOf("cust-A")).size() == 5; }));

    // The database belongs to one process at a time: this one lets go of it as at its end.
    LocalStorage::instance().onShutdown();
    // The child started by popen inherits the variable. It is removed right after, so later tests
    // in this process use their own temporary home.
    ASSERT_EQ(setenv(storageFolderVariable, storageFolder.c_str(), 1), 0);
    // /proc/<pid>/exe runs this same test binary again with only the disabled second-run test, and
    // 2>&1 joins its standard error to the output read here.
    const std::string command = "/proc/" + std::to_string(getpid())
        + "/exe --gtest_also_run_disabled_tests --gtest_filter=ListSorterStorageTest.DISABLED_SecondRunPrintsItsSorts 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    unsetenv(storageFolderVariable);
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    for (std::size_t count; (count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, count);
    const int status = pclose(pipe);
    // A status of 0 means the second run's test passed, including its wait for the load.
    ASSERT_EQ(status, 0) << output;

    std::map<std::string, std::string> read;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // Only lines starting with SORT carry data, so gtest's own lines are skipped. Each is
        // split at the first blank after the prefix into key and JSON.
        if (line.rfind("SORT ", 0) == 0) {
            const std::size_t blank = line.find(' ', 5);
            read[line.substr(5, blank - 5)] = line.substr(blank + 1);
        }
    }
    // After the restart every stored entry is chosen, even the two that matched their defaults
    // before. ALBUM_a2, never stored, keeps its default.
    const std::map<std::string, std::string> expected{
        {"ITEM_LIST_", R"({"field":"title","ascending":true,"isDefault":false})"},
        {"DOWNLOAD_LIST_", R"({"field":"downloadDate","ascending":false,"isDefault":false})"},
        {"ALBUM_a1", R"({"field":"releaseDate","ascending":false,"isDefault":false})"},
        {"SEE_ALL_", R"({"field":"none","ascending":true,"isDefault":false})"},
        {"PLAYLIST_p1", R"({"field":"artist","ascending":true,"isDefault":false})"},
        {"ALBUM_a2", R"({"field":"discNumber","ascending":true,"isDefault":true})"},
    };
    EXPECT_EQ(read, expected) << output;
}

TEST_F(ListSorterStorageTest, StoringKeepsTheOtherProcesssChoicesForListsThisOneDidNotChange)
{
    signIn("cust-A");
    sorter().setSort(Sort::title, Sort::ITEM_LIST, "songs", false);
    ASSERT_TRUE(pumpUntil([&] { return storedTable(keyOf("cust-A")).size() == 1; }));

    // The other process, which loaded before this one's change, stores its whole table.
    put(keyOf("cust-A"),
        Table{{"ALBUM_x", {Sort::releaseDate, false}}, {"ITEM_LIST_songs", {Sort::artist, true}},
            {"UPLOAD_LIST_", {Sort::title, true}}});
    // This change makes the sorter store again, and the table expected after it holds both
    // processes' choices.
    sorter().selectSortField(Sort::artist, Sort::PLAYLIST, "p1");

    // ITEM_LIST_songs keeps this process's title descending, since this process changed that list.
    // ALBUM_x and UPLOAD_LIST_ come from the other process's table.
    const Table both{{"ALBUM_x", {Sort::releaseDate, false}}, {"ITEM_LIST_songs", {Sort::title, false}},
        {"PLAYLIST_p1", {Sort::artist, true}}, {"UPLOAD_LIST_", {Sort::title, true}}};
    EXPECT_TRUE(pumpUntil([&] { return storedTable(keyOf("cust-A")) == both; }));
    EXPECT_EQ(storedTable(keyOf("cust-A")), both);
    // This process now sorts the other's lists as the other chose.
    EXPECT_EQ(describe(sorter().getSort(Sort::ALBUM, "x")), "releaseDate descending chosen");
    EXPECT_EQ(describe(sorter().getSort(Sort::UPLOAD_LIST, "")), "title ascending chosen");
    EXPECT_EQ(describe(sorter().getSort(Sort::ITEM_LIST, "songs")), "title descending chosen");
    EXPECT_EQ(describe(sorter().getSort(Sort::PLAYLIST, "p1")), "artist ascending chosen");

    // A list taken over is still the other's: its next change there is kept too.
    put(keyOf("cust-A"),
        Table{{"ALBUM_x", {Sort::title, true}}, {"ITEM_LIST_songs", {Sort::artist, true}},
            {"PLAYLIST_p1", {Sort::album, true}}, {"UPLOAD_LIST_", {Sort::title, true}}});
    // ALBUM_x takes the other's new title ascending. ITEM_LIST_songs and PLAYLIST_p1, both changed
    // here, keep this process's sorts over the other's artist and album.
    sorter().setSort(Sort::album, Sort::ARTIST_LIBRARY, "ar", true);
    const Table next{{"ALBUM_x", {Sort::title, true}}, {"ARTIST_LIBRARY_ar", {Sort::album, true}},
        {"ITEM_LIST_songs", {Sort::title, false}}, {"PLAYLIST_p1", {Sort::artist, true}},
        {"UPLOAD_LIST_", {Sort::title, true}}};
    EXPECT_TRUE(pumpUntil([&] { return storedTable(keyOf("cust-A")) == next; }));
    EXPECT_EQ(storedTable(keyOf("cust-A")), next);
}

TEST_F(ListSorterStorageTest, AnotherCustomerGetsTheirOwnTableOrTheDefaults)
{
    put(keyOf("cust-A"), Table{{"PLAYLIST_p1", {Sort::artist, true}}});
    put(keyOf("cust-C"), Table{{"PLAYLIST_p1", {Sort::title, false}}});
    signIn("cust-A");
    ASSERT_TRUE(pumpUntil([] { return sorter().getSort(Sort::PLAYLIST, "p1").field == Sort::artist; }));

    // Nothing stored for B: the table empties.
    signIn("cust-B");
    // cust-B has nothing stored, so the p1 sort loaded for cust-A is gone and the default shows.
    ASSERT_TRUE(pumpUntil([] { return sorter().getSort(Sort::PLAYLIST, "p1").field == Sort::originalIndex; }));
    EXPECT_EQ(describe(sorter().getSort(Sort::PLAYLIST, "p1")), "originalIndex ascending default");
    // key() follows the signed-in customer.
    EXPECT_EQ(sorter().key().text(), "cust-B.ListSorter.setting.obj");

    signIn("cust-C");
    ASSERT_TRUE(pumpUntil([] { return sorter().getSort(Sort::PLAYLIST, "p1").field == Sort::title; }));
    EXPECT_EQ(describe(sorter().getSort(Sort::PLAYLIST, "p1")), "title descending chosen");

    // Changes go to the signed-in customer's item only.
    sorter().setSort(Sort::album, Sort::ALBUM, "c", false);
    // The new ALBUM_c joins the table loaded for cust-C, and cust-A's item stays as it was put.
    const Table forC{{"ALBUM_c", {Sort::album, false}}, {"PLAYLIST_p1", {Sort::title, false}}};
    EXPECT_TRUE(pumpUntil([&] { return storedTable(keyOf("cust-C")) == forC; }));
    EXPECT_EQ(storedTable(keyOf("cust-C")), forC);
    EXPECT_EQ(storedTable(keyOf("cust-A")), (Table{{"PLAYLIST_p1", {Sort::artist, true}}}));

    // The choices stay stored when the customer signs out.
    CustomerInfo::setCustomerId(CustomerInfo::notSignedIn);
    CustomerInfo::setAuthenticationState(CustomerInfo::SignedOut);
    CustomerInfo::commitChanges();
    // Gives any write caused by signing out time to land before checking that cust-C's table is
    // unchanged.
    pumpFor(200ms);
    EXPECT_EQ(storedTable(keyOf("cust-C")), forC);
}

TEST_F(ListSorterStorageTest, AnUnreadableStoredTableIsReportedAndItsListsUseTheirDefaults)
{
    const std::vector<char> whole
        = archiveOf(Table{{"ALBUM_a", {Sort::releaseDate, false}}, {"ALBUM_b", {Sort::title, true}}});
    const std::vector<char> first = archiveOf(Table{{"ALBUM_a", {Sort::releaseDate, false}}});
    // Cut inside the second entry.
    put(keyOf("cust-A"), std::vector<char>(whole.begin(), whole.begin() + first.size() + 3));
    signIn("cust-A");
    sorter();
    // The report comes once the sign-in load has read the cut bytes.
    ASSERT_TRUE(pumpUntil([&] { return !logs->withEvent("unable to de-serialize item").empty(); }));
    // Pumping a little longer lets a second report show if the item were read twice.
    pumpFor(50ms);
    const auto records = logs->withEvent("unable to de-serialize item");
    ASSERT_EQ(records.size(), 1u);
    // The record names the item by its full key text.
    EXPECT_EQ(records[0].field("itemKey"), "cust-A.ListSorter.setting.obj");
    // b's entry was cut, so ALBUM b keeps its default.
    EXPECT_EQ(describe(sorter().getSort(Sort::ALBUM, "b")), "discNumber ascending default");

    // The table still works and stores a readable item.
    sorter().setSort(Sort::artist, Sort::ALBUM, "c", true);
    EXPECT_TRUE(pumpUntil([&] { return storedTable(keyOf("cust-A")).count("ALBUM_c") == 1; }));
    // The new sort is stored with its field and direction, so the table is written again in
    // readable form after the failed load.
    EXPECT_EQ(storedTable(keyOf("cust-A")).at("ALBUM_c"), (std::pair<std::int32_t, bool>{Sort::artist, true}));
}

} // namespace
