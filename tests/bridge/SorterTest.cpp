// Sorter chains: the key each sorter class compares for each kind of item (texts in code-unit order,
// signed and unsigned numbers, dates with "no date" first, flags, transfer-state ranks, the JSON key
// rules), the kinds a class has no key for, ties handed to the next sorter, empty items, the default
// chain of each list type, the chain of each sort field, and whole lists sorted by their stored sort.

#include "bridge/Sorter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <rapidjson/document.h>

#include "bridge/ListSorter.h"
#include "bridge/Sort.h"
#include "bridge/SortName.h"
#include "catalog/ItemEntry.h"
#include "features/Artist.h"
#include "features/Playlist.h"
#include "features/TransferStatus.h"
#include "library/Album.h"
#include "library/Track.h"
#include "native/Util/StringImpl.h"
#include "native/Util/Strings.h"
#include "support/TempHome.h"

namespace {

using namespace Kelvra::JS;
using Kelvra::Ovalo::ItemEntry;
using SorterPtr = boost::shared_ptr<Sorter>;
using TrackPtr = boost::shared_ptr<Track>;
using PlaylistPtr = boost::shared_ptr<Playlist>;
using EntryPtr = boost::shared_ptr<PlaylistTrack>;
using ItemEntryPtr = boost::shared_ptr<ItemEntry>;
using ArtistPtr = boost::shared_ptr<Artist>;
using AlbumPtr = boost::shared_ptr<Album>;
// A render-side item: one JSON object in a document of its own.
using JsonItem = std::shared_ptr<rapidjson::Document>;

using Maker = SorterPtr (*)(bool ascending, SorterPtr next);

// Builds a sorter of class S with the given direction and next link. Its signature matches Maker,
// so each table row below can hold a factory for a different class as a plain function pointer.
template <class S> SorterPtr make(bool ascending, SorterPtr next)
{
    return boost::make_shared<S>(ascending, std::move(next));
}

// Answers whether a sorter is of class S or of a class derived from it. describeChain and the tie
// checks use it to recover a sorter's class from a chain built elsewhere.
template <class S> bool isA(const Sorter& sorter)
{
    return dynamic_cast<const S*>(&sorter) != nullptr;
}

// One row per sorter class: the label used in chain texts and trace messages, a factory that
// builds a sorter of that class, and a test that recognises one.
struct SorterClass {
    const char* name;
    Maker make;
    bool (*is)(const Sorter&);
};

// Twenty rows, one per class. keyedKinds must list the same names in the same count, which the tie
// test asserts. describeChain scans the whole table and keeps the last match, so a class derived
// from another would be named by whichever row comes later.
const SorterClass sorterClasses[] = {
    {"Album", &make<AlbumSorter>, &isA<AlbumSorter>},
    {"Artist", &make<ArtistSorter>, &isA<ArtistSorter>},
    {"Name", &make<NameSorter>, &isA<NameSorter>},
    {"Disc", &make<DiscSorter>, &isA<DiscSorter>},
    {"TrackNum", &make<TrackNumSorter>, &isA<TrackNumSorter>},
    {"Duration", &make<DurationSorter>, &isA<DurationSorter>},
    {"TrackCount", &make<TrackCountSorter>, &isA<TrackCountSorter>},
    {"OriginalIndex", &make<OriginalIndexSorter>, &isA<OriginalIndexSorter>},
    {"Popularity", &make<PopularitySorter>, &isA<PopularitySorter>},
    {"Lyrics", &make<LyricsSorter>, &isA<LyricsSorter>},
    {"Ovalo", &make<OvaloSorter>, &isA<OvaloSorter>},
    {"ReleaseDate", &make<ReleaseDateSorter>, &isA<ReleaseDateSorter>},
    {"CreationDate", &make<CreationDateSorter>, &isA<CreationDateSorter>},
    {"DownloadDate", &make<DownloadDateSorter>, &isA<DownloadDateSorter>},
    {"UploadDate", &make<UploadDateSorter>, &isA<UploadDateSorter>},
    {"PurchaseDate", &make<PurchaseDateSorter>, &isA<PurchaseDateSorter>},
    {"DownloadEligible", &make<DownloadEligibleSorter>, &isA<DownloadEligibleSorter>},
    {"UploadEligible", &make<UploadEligibleSorter>, &isA<UploadEligibleSorter>},
    {"DownloadStatus", &make<DownloadStatusSorter>, &isA<DownloadStatusSorter>},
    {"UploadStatus", &make<UploadStatusSorter>, &isA<UploadStatusSorter>},
};

// "Disc+ TrackNum+": each sorter's class and direction, first sorter first.
std::string describeChain(SorterPtr sorter)
{
    // Walks the chain from the head through each next link. Example: Disc ascending linked to
    // TrackNum ascending gives "Disc+ TrackNum+". A sorter of no listed class shows as "?", and a
    // null head gives "(none)".
    std::string text;
    for (; sorter; sorter = sorter->next) {
        std::string name = "?";
        for (const SorterClass& c : sorterClasses) {
            if (c.is(*sorter))
                name = c.name;
        }
        // The separator goes in only once text is non-empty, so there is one space between sorters
        // and none at either end.
        text += (text.empty() ? "" : " ") + name + (sorter->ascending ? "+" : "-");
    }
    // "(none)" is the token the defaultChains table uses for a list type without a chain, so
    // expected and actual chains can be compared as plain strings.
    return text.empty() ? "(none)" : text;
}

// ---- items

template <class Item, class Value, class Fill>
std::vector<boost::shared_ptr<Item>> itemsWith(const std::vector<Value>& values, Fill fill)
{
    // Makes one default-constructed item per value and lets fill set the field under test, so item
    // k matches value k and group k of whatever row uses it.
    std::vector<boost::shared_ptr<Item>> items;
    for (const Value& value : values) {
        auto item = boost::make_shared<Item>();
        fill(*item, value);
        items.push_back(item);
    }
    return items;
}

// Builds a default track and applies fill, so each track in a row carries only the fields that row
// sets and keeps defaults everywhere else.
TrackPtr makeTrack(const std::function<void(Track&)>& fill)
{
    auto track = boost::make_shared<Track>();
    fill(*track);
    return track;
}

// Each JSON item is a document of its own, so it owns its allocator and lives as long as the
// shared pointer. A parse error is reported with the text, but the document is still returned so
// the remaining checks run.
JsonItem json(const std::string& text)
{
    auto item = std::make_shared<rapidjson::Document>();
    item->Parse(text.c_str());
    EXPECT_FALSE(item->HasParseError()) << text;
    return item;
}

// Objects with key set to each JSON value text; nullptr gives an object without the key.
std::vector<JsonItem> jsonWith(const std::string& key, const std::vector<const char*>& values)
{
    // The values are raw JSON texts, so a string value carries its own quotes. Example: key
    // "duration" with value "-1" gives {"duration":-1}, with "\"3\"" it gives {"duration":"3"},
    // and nullptr gives {} without the key.
    std::vector<JsonItem> items;
    for (const char* value : values)
        items.push_back(json(value ? "{\"" + key + "\":" + value + "}" : "{}"));
    return items;
}

template <class Item>
bool ordered(const SorterPtr& sorter, const boost::shared_ptr<Item>& a, const boost::shared_ptr<Item>& b)
{
    // Passes the shared pointers on as they are, so null items reach Sorter::compare and the
    // empty-item rules can be checked.
    return Sorter::compare(sorter, a, b);
}

bool ordered(const SorterPtr& sorter, const JsonItem& a, const JsonItem& b)
{
    // JSON items are compared through the object itself: the document is dereferenced and passed
    // as a rapidjson value.
    return Sorter::compare(sorter, *a, *b);
}

// items are listed in ascending order of the sorter's key; equal group numbers mean equal keys. Checks
// every pair both ways, with an ascending and a descending sorter without a next.
template <class Item> struct KeyRow {
    const char* sorter;
    Maker make;
    std::vector<Item> items;
    // Parallel to items. Pairs are checked only with < and >, so just the relative order of the
    // numbers matters and a row may start at any number.
    std::vector<int> groups;
};

// Checks every ordered pair (i, j), including i equal to j. Ascending must put i before j exactly
// when group i is lower, and descending exactly when it is higher. With no next sorter, equal
// groups must give false both ways. Example with signedGroups {0,1,2,2,3,4}: items 2 and 3, both
// zero, must be unordered in both directions, while INT_MIN, item 0, precedes every other item
// ascending.
template <class Item> void expectKeyOrder(const KeyRow<Item>& row)
{
    SCOPED_TRACE(row.sorter);
    // Stops the row before the loops if the two lists differ in length, since the loops index
    // groups by item position.
    ASSERT_EQ(row.items.size(), row.groups.size());
    // Both sorters end their chain here, so an equal key yields false instead of being handed to
    // another sorter.
    const SorterPtr up = row.make(true, nullptr);
    const SorterPtr down = row.make(false, nullptr);
    for (std::size_t i = 0; i < row.items.size(); ++i) {
        for (std::size_t j = 0; j < row.items.size(); ++j) {
            EXPECT_EQ(ordered(up, row.items[i], row.items[j]), row.groups[i] < row.groups[j])
                << "ascending: item " << i << " before item " << j;
            EXPECT_EQ(ordered(down, row.items[i], row.items[j]), row.groups[i] > row.groups[j])
                << "descending: item " << i << " before item " << j;
        }
    }
}

// ---- key values shared by several rows

// 8-bit texts in byte order: upper case before lower case, a prefix first, and the bytes of
// non-ASCII characters (U+00C9, U+FF21, U+10400) after every ASCII byte, in UTF-8 order.
const std::vector<std::string> texts8 = {"", "0", "B", "__UNKNOWN__", "a", "a", "aa", "b", "\xc3\x89",
    "\xef\xbc\xa1", "\xf0\x90\x90\x80"};
// The two "a" entries share group 4; every other text has a group of its own.
const std::vector<int> texts8Groups = {0, 1, 2, 3, 4, 4, 5, 6, 7, 8, 9};
// A track's text columns cannot be empty: the rows without the empty text.
const std::vector<std::string> trackTexts(texts8.begin() + 1, texts8.end());
const std::vector<int> trackTextGroups(texts8Groups.begin() + 1, texts8Groups.end());

// 16-bit texts in code-unit order: U+10400 is a surrogate pair (D801 DC00) and so comes before U+FF21,
// the other way round from their UTF-8 bytes.
const std::vector<Foundation::StringImpl> texts16 = {u"", u"0", u"B", u"a", u"a", u"aa", u"b", u"\u00c9",
    u"\U00010400", u"\uff21"};
// The two u"a" entries share group 3; every other text stands alone.
const std::vector<int> texts16Groups = {0, 1, 2, 3, 3, 4, 5, 6, 7, 8};

// Signed 32-bit numbers (a track's disc and track numbers).
const std::vector<std::int32_t> signedNumbers = {INT_MIN, -1, 0, 0, 1, INT_MAX};
// INT_MIN coming first shows the comparison is signed; read as unsigned, it would come after
// INT_MAX.
const std::vector<int> signedGroups = {0, 1, 2, 2, 3, 4};

// Unsigned 32-bit numbers: 2^31 comes after 1.
const std::vector<std::uint32_t> unsignedNumbers = {0, 1, 1, 2147483648u, 4294967295u};
// 2147483648 is kept in order as an unsigned number; as a signed 32-bit value it would be negative
// and come first.
const std::vector<int> unsignedGroups = {0, 1, 1, 2, 3};

// A catalog entry's number texts, read as integers and compared unsigned: not a number is 0, and -1
// is the largest.
const std::vector<Foundation::StringImpl> numberTexts = {u"", u"x", u"0", u" 3", u"3 ", u"4294967296", u"+1",
    u"1", u"2", u"10", u"2147483648", u"4294967295", u"-1"};
// The first six all read as 0: the empty text, a letter, "0", texts with a space before or after
// the digit, and 4294967296, which does not fit in 32 bits. "+1" equals "1", and "-1" shares group
// 5 with 4294967295, the value -1 takes as an unsigned 32-bit number.
const std::vector<int> numberTextGroups = {0, 0, 0, 0, 0, 0, 1, 1, 2, 3, 4, 5, 5};

// Dates in seconds since 1970: 0 (no date) first, then signed order.
const std::vector<std::int64_t> dates = {0, 0, -1, 1, 1, 1LL << 40};
// -1 has group 1, after the two zeros: 0 means no date and so comes first even though -1 is
// smaller. 1 << 40 checks that dates wider than 32 bits keep their order.
const std::vector<int> dateGroups = {0, 0, 1, 2, 2, 3};

// Date texts of a track: unset and unreadable texts are no date; 1960 is before 1970, and 2038-01-19
// 03:14:08 needs more than 31 bits.
const std::vector<std::string> dateTexts = {"", "nonsense", "1960-01-01 00:00:00", "1970-01-01 00:00:01",
    "2015-03-04 10:00:00", "2015-03-04 10:00:00", "2038-01-19 03:14:08"};
// The empty text and "nonsense" share group 0 with "no date", ahead of the earliest real date.
const std::vector<int> dateTextGroups = {0, 0, 1, 2, 3, 3, 4};

// ---- Key rules per item kind

TEST(SorterTest, TrackKeys)
{
    using Texts = std::vector<std::string>;
    // Given a Track setter as a member-function pointer, makes one track per trackTexts entry with
    // that column set. Every text row reuses trackTextGroups.
    const auto text = [](void (Track::*set)(const std::string&)) {
        return itemsWith<Track>(trackTexts, [set](Track& t, const std::string& v) { (t.*set)(v); });
    };
    // Does the same for date columns: one track per dateTexts entry, all compared against
    // dateTextGroups.
    const auto date = [](void (Track::*set)(const std::string&)) {
        return itemsWith<Track>(dateTexts, [set](Track& t, const std::string& v) { (t.*set)(v); });
    };
    // Each row pairs a sorter class with tracks listed in ascending key order, plus the group of
    // each track's key.
    const std::vector<KeyRow<TrackPtr>> rows = {
        {"Album", &make<AlbumSorter>, text(&Track::set_sortAlbumName), trackTextGroups},
        {"Artist", &make<ArtistSorter>, text(&Track::set_sortArtistName), trackTextGroups},
        {"Name", &make<NameSorter>, text(&Track::set_sortTitle), trackTextGroups},
        // The names themselves are not sort keys: only the stored sort-name columns are.
        {"Name reads the sort title", &make<NameSorter>,
            {makeTrack([](Track& t) { t.set_name("A"); t.set_sortTitle("Z"); }),
                makeTrack([](Track& t) { t.set_name("Z"); t.set_sortTitle("a"); })},
            {0, 1}},
        {"Album reads the sort album name", &make<AlbumSorter>,
            {makeTrack([](Track& t) { t.set_albumName("A"); t.set_sortAlbumName("Z"); }),
                makeTrack([](Track& t) { t.set_albumName("Z"); t.set_sortAlbumName("a"); })},
            {0, 1}},
        {"Artist reads the sort artist name", &make<ArtistSorter>,
            {makeTrack([](Track& t) {
                 t.set_artistName("A");
                 t.set_sortAlbumArtistName("A");
                 t.set_sortArtistName("Z");
             }),
                makeTrack([](Track& t) {
                    t.set_artistName("Z");
                    t.set_sortAlbumArtistName("Z");
                    t.set_sortArtistName("a");
                })},
            {0, 1}},
        {"Disc", &make<DiscSorter>,
            itemsWith<Track>(signedNumbers, [](Track& t, std::int32_t v) { t.set_discNum(v); }), signedGroups},
        {"TrackNum", &make<TrackNumSorter>,
            itemsWith<Track>(signedNumbers, [](Track& t, std::int32_t v) { t.set_trackNum(v); }), signedGroups},
        {"Duration", &make<DurationSorter>,
            itemsWith<Track>(unsignedNumbers, [](Track& t, std::uint32_t v) { t.set_duration(v); }), unsignedGroups},
        {"Lyrics", &make<LyricsSorter>,
            itemsWith<Track>(std::vector<bool>{false, false, true}, [](Track& t, bool v) { t.set_hasLyrics(v); }),
            {0, 0, 1}},
        {"Ovalo", &make<OvaloSorter>,
            itemsWith<Track>(Texts{"", "NOT_OVALO", "OVALO", "OVALO", "ovalo"},
                [](Track& t, const std::string& v) { t.set_ovaloStatus(v); }),
            {0, 1, 2, 2, 3}},
        {"ReleaseDate", &make<ReleaseDateSorter>, date(&Track::set_albumReleaseDate), dateTextGroups},
        {"CreationDate", &make<CreationDateSorter>, date(&Track::set_creationDate), dateTextGroups},
        {"DownloadDate", &make<DownloadDateSorter>, date(&Track::set_downloadDate), dateTextGroups},
        {"UploadDate", &make<UploadDateSorter>, date(&Track::set_uploadDate), dateTextGroups},
        {"PurchaseDate", &make<PurchaseDateSorter>, date(&Track::set_purchaseDate), dateTextGroups},
        // Owned (bought, uploaded, matched or a local file) and with an object id.
        {"DownloadEligible", &make<DownloadEligibleSorter>,
            {makeTrack([](Track&) {}), makeTrack([](Track& t) { t.set_purchased(true); }),
                makeTrack([](Track& t) { t.set_objectId("o"); }),
                makeTrack([](Track& t) { t.set_purchased(true); t.set_objectId("o"); }),
                makeTrack([](Track& t) { t.set_uploaded(true); t.set_objectId("o"); }),
                makeTrack([](Track& t) { t.set_instantImport(true); t.set_objectId("o"); }),
                makeTrack([](Track& t) { t.set_isDevice(true); t.set_objectId("o"); })},
            {0, 0, 0, 1, 1, 1, 1}},
        // A file on this computer with a path.
        {"UploadEligible", &make<UploadEligibleSorter>,
            {makeTrack([](Track&) {}), makeTrack([](Track& t) { t.set_isDevice(true); }),
                makeTrack([](Track& t) { t.set_localFilePath("/m/a.mp3"); }),
                makeTrack([](Track& t) { t.set_isDevice(true); t.set_localFilePath("/m/a.mp3"); })},
            {0, 0, 0, 1}},
        // Higher ranks first: any other name 4, downloaded 3, downloadError 2, downloading 1, pending 0;
        // letter case ignored.
        {"DownloadStatus", &make<DownloadStatusSorter>,
            itemsWith<Track>(Texts{"cancelled", "neverDownloaded", "", "pending", "downloads", "downloaded",
                                 "DOWNLOADED", "downloadError", "downloaderror", "downloading", "Downloading",
                                 "pendingDownload", "pendingAuth", "PENDINGAUTH", "pendingdownload"},
                [](Track& t, const std::string& v) { t.set_downloadStatus(v); }),
            {0, 0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 4, 4}},
        // Higher ranks first: outside the states 5, none or cancelled 4, finished 3, failed 2, under way
        // 1, waiting 0.
        {"UploadStatus", &make<UploadStatusSorter>,
            itemsWith<Track>(std::vector<std::int32_t>{13, -1, 100, 0, 12, 10, 11, 4, 6, 9, 3, 5, 7, 8, 1, 2},
                [](Track& t, std::int32_t v) { t.set_uploadStatus(static_cast<Kelvra::Upload::UploadStatus>(v)); }),
            {0, 0, 0, 1, 1, 2, 2, 3, 3, 3, 4, 4, 4, 4, 5, 5}},
    };
    // Rows are checked one by one; the SCOPED_TRACE inside expectKeyOrder names the failing row.
    for (const auto& row : rows)
        expectKeyOrder(row);
}

// Every track rule also orders playlist entries, through the entries' tracks and not their positions;
// an entry without a track comes after every entry with one.
TEST(SorterTest, PlaylistEntryKeysAreTheirTracksKeys)
{
    // Wraps each track in an entry whose index counts down, n for the first track and 1 for the
    // last, so position order runs against key order. A sorter that read the index instead of the
    // track would fail every ascending check. Example: three tracks get indexes 3, 2, 1.
    const auto entriesOf = [](const std::vector<TrackPtr>& tracks) {
        std::vector<EntryPtr> entries;
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            auto entry = boost::make_shared<PlaylistTrack>();
            entry->index = static_cast<std::uint32_t>(tracks.size() - i);
            entry->track = tracks[i];
            entries.push_back(entry);
        }
        // Appends an entry with no track and index 0, the lowest index. It is still expected after
        // every entry that has a track.
        auto trackless = boost::make_shared<PlaylistTrack>();
        trackless->index = 0;
        entries.push_back(trackless);
        return entries;
    };
    const auto rowOf = [&](const char* name, Maker maker, const std::vector<TrackPtr>& tracks,
                           std::vector<int> groups) {
        // Gives the trackless entry a group one above the row's largest. Example: trackTextGroups
        // ends at 9, so the trackless entry gets group 10 and must come last ascending and first
        // descending.
        groups.push_back(*std::max_element(groups.begin(), groups.end()) + 1);
        return KeyRow<EntryPtr>{name, maker, entriesOf(tracks), groups};
    };
    // The same builders as in TrackKeys; entriesOf then wraps the tracks they make.
    const auto texts = [](void (Track::*set)(const std::string&)) {
        return itemsWith<Track>(trackTexts, [set](Track& t, const std::string& v) { (t.*set)(v); });
    };
    const auto date = [](void (Track::*set)(const std::string&)) {
        return itemsWith<Track>(dateTexts, [set](Track& t, const std::string& v) { (t.*set)(v); });
    };
    const std::vector<KeyRow<EntryPtr>> rows = {
        rowOf("Album", &make<AlbumSorter>, texts(&Track::set_sortAlbumName), trackTextGroups),
        rowOf("Artist", &make<ArtistSorter>, texts(&Track::set_sortArtistName), trackTextGroups),
        rowOf("Name", &make<NameSorter>, texts(&Track::set_sortTitle), trackTextGroups),
        rowOf("Disc", &make<DiscSorter>,
            itemsWith<Track>(signedNumbers, [](Track& t, std::int32_t v) { t.set_discNum(v); }), signedGroups),
        rowOf("TrackNum", &make<TrackNumSorter>,
            itemsWith<Track>(signedNumbers, [](Track& t, std::int32_t v) { t.set_trackNum(v); }), signedGroups),
        rowOf("Duration", &make<DurationSorter>,
            itemsWith<Track>(unsignedNumbers, [](Track& t, std::uint32_t v) { t.set_duration(v); }), unsignedGroups),
        rowOf("Lyrics", &make<LyricsSorter>,
            itemsWith<Track>(std::vector<bool>{false, true}, [](Track& t, bool v) { t.set_hasLyrics(v); }), {0, 1}),
        rowOf("Ovalo", &make<OvaloSorter>,
            itemsWith<Track>(std::vector<std::string>{"", "OVALO"},
                [](Track& t, const std::string& v) { t.set_ovaloStatus(v); }),
            {0, 1}),
        rowOf("ReleaseDate", &make<ReleaseDateSorter>, date(&Track::set_albumReleaseDate), dateTextGroups),
        rowOf("CreationDate", &make<CreationDateSorter>, date(&Track::set_creationDate), dateTextGroups),
        rowOf("DownloadDate", &make<DownloadDateSorter>, date(&Track::set_downloadDate), dateTextGroups),
        rowOf("UploadDate", &make<UploadDateSorter>, date(&Track::set_uploadDate), dateTextGroups),
        rowOf("PurchaseDate", &make<PurchaseDateSorter>, date(&Track::set_purchaseDate), dateTextGroups),
        rowOf("DownloadEligible", &make<DownloadEligibleSorter>,
            {makeTrack([](Track&) {}), makeTrack([](Track& t) {
                 t.set_purchased(true);
                 t.set_objectId("o");
             })},
            {0, 1}),
        rowOf("UploadEligible", &make<UploadEligibleSorter>,
            {makeTrack([](Track&) {}), makeTrack([](Track& t) {
                 t.set_isDevice(true);
                 t.set_localFilePath("/a");
             })},
            {0, 1}),
        rowOf("DownloadStatus", &make<DownloadStatusSorter>,
            itemsWith<Track>(std::vector<std::string>{"cancelled", "downloaded", "downloadError", "downloading",
                                 "pendingAuth"},
                [](Track& t, const std::string& v) { t.set_downloadStatus(v); }),
            {0, 1, 2, 3, 4}),
        rowOf("UploadStatus", &make<UploadStatusSorter>,
            itemsWith<Track>(std::vector<std::int32_t>{13, 12, 11, 9, 8, 2},
                [](Track& t, std::int32_t v) { t.set_uploadStatus(static_cast<Kelvra::Upload::UploadStatus>(v)); }),
            {0, 1, 2, 3, 4, 5}),
    };
    for (const auto& row : rows)
        expectKeyOrder(row);

    // The entry's own key: its position among the playlist's entries, unsigned, whatever its track.
    const std::vector<std::uint32_t> indexes = {0, 1, 1, 2147483648u, 4294967295u};
    // Builds entries whose index alone decides the order; even positions get a track and odd ones
    // get none.
    std::vector<EntryPtr> entries;
    for (std::size_t i = 0; i < indexes.size(); ++i) {
        auto entry = boost::make_shared<PlaylistTrack>();
        entry->index = indexes[i];
        if (i % 2 == 0)
            entry->track = makeTrack([i](Track& t) { t.set_sortTitle(std::string(1, static_cast<char>('z' - i))); });
        entries.push_back(entry);
    }
    // unsignedGroups fits because indexes holds the same values as unsignedNumbers.
    expectKeyOrder(KeyRow<EntryPtr>{"OriginalIndex", &make<OriginalIndexSorter>, entries, unsignedGroups});
}

TEST(SorterTest, CatalogEntryKeys)
{
    using Text = Foundation::StringImpl;
    // Catalog entry fields are public members, so the setter is a plain function taking the entry.
    // The lambdas passed in have no captures and convert to that pointer.
    const auto texts = [](void (*set)(ItemEntry&, const Text&)) { return itemsWith<ItemEntry>(texts16, set); };
    // Builds one entry per numberTexts entry; the three number fields share this list and its
    // groups.
    const auto numbers = [](void (*set)(ItemEntry&, const Text&)) { return itemsWith<ItemEntry>(numberTexts, set); };
    // Catalog texts are 16-bit, so the text rows use texts16 and its groups, where code-unit order
    // applies.
    const std::vector<KeyRow<ItemEntryPtr>> rows = {
        {"Album", &make<AlbumSorter>, texts([](ItemEntry& e, const Text& v) { e.album.title = v; }), texts16Groups},
        {"Artist", &make<ArtistSorter>, texts([](ItemEntry& e, const Text& v) { e.artist.name = v; }), texts16Groups},
        {"Name", &make<NameSorter>, texts([](ItemEntry& e, const Text& v) { e.title = v; }), texts16Groups},
        // Texts as stored: no sort names are made, and the artist's sort name is not the key.
        {"Name compares titles as stored", &make<NameSorter>,
            itemsWith<ItemEntry>(std::vector<Text>{u"The Zoo", u"a"}, [](ItemEntry& e, const Text& v) { e.title = v; }),
            {0, 1}},
        {"Artist reads the artist's name", &make<ArtistSorter>,
            itemsWith<ItemEntry>(std::vector<Text>{u"A", u"B"},
                [](ItemEntry& e, const Text& v) {
                    // Entry "A" gets the artist sort name and title "Z", and entry "B" gets "A"
                    // for both. {0, 1} holds only when the artist's name decides, since either
                    // other field would put B first.
                    e.artist.name = v;
                    e.artist.sortName = v == u"A" ? u"Z" : u"A";
                    e.title = v == u"A" ? u"Z" : u"A";
                }),
            {0, 1}},
        {"Disc", &make<DiscSorter>, numbers([](ItemEntry& e, const Text& v) { e.discNum = v; }), numberTextGroups},
        {"TrackNum", &make<TrackNumSorter>, numbers([](ItemEntry& e, const Text& v) { e.trackNum = v; }),
            numberTextGroups},
        {"Duration", &make<DurationSorter>, numbers([](ItemEntry& e, const Text& v) { e.duration = v; }),
            numberTextGroups},
        // A number rule, not a date rule: a date text reads as 0 and -1 is the largest.
        {"ReleaseDate", &make<ReleaseDateSorter>,
            itemsWith<ItemEntry>(std::vector<Text>{u"", u"2015-03-04", u"1999", u"20150304", u"-1"},
                [](ItemEntry& e, const Text& v) { e.originalReleaseDate = v; }),
            {0, 0, 1, 2, 3}},
        // Popularity is compared as text: "10" before "9".
        {"Popularity", &make<PopularitySorter>,
            itemsWith<ItemEntry>(std::vector<Text>{u"", u"10", u"9", u"9", u"90", u"x"},
                [](ItemEntry& e, const Text& v) { e.popularity = v; }),
            {0, 1, 2, 2, 3, 4}},
        // The lyrics flag is true only for the text "true" in any letter case.
        {"Lyrics", &make<LyricsSorter>,
            itemsWith<ItemEntry>(
                std::vector<Text>{u"", u"false", u"yes", u"1", u"truex", u" true", u"true", u"TRUE", u"True"},
                [](ItemEntry& e, const Text& v) { e.hasLyrics = v; }),
            {0, 0, 0, 0, 0, 0, 1, 1, 1}},
        // isOvalo is compared as text.
        {"Ovalo", &make<OvaloSorter>,
            itemsWith<ItemEntry>(std::vector<Text>{u"", u"OVALO", u"TRUE", u"false", u"true", u"true"},
                [](ItemEntry& e, const Text& v) { e.isOvalo = v; }),
            {0, 1, 2, 3, 4, 4}},
    };
    for (const auto& row : rows)
        expectKeyOrder(row);
}

TEST(SorterTest, PlaylistArtistAndAlbumKeys)
{
    // Playlist titles may be empty, unlike a track's text columns, so the full texts8 list
    // applies.
    const std::vector<KeyRow<PlaylistPtr>> playlistRows = {
        {"Name", &make<NameSorter>,
            itemsWith<Playlist>(texts8, [](Playlist& p, const std::string& v) { p.set_title(v); }), texts8Groups},
        {"Duration", &make<DurationSorter>,
            itemsWith<Playlist>(unsignedNumbers, [](Playlist& p, std::uint32_t v) { p.set_durationSeconds(v); }),
            unsignedGroups},
        {"TrackCount", &make<TrackCountSorter>,
            itemsWith<Playlist>(unsignedNumbers, [](Playlist& p, std::uint32_t v) { p.set_totalTrackCount(v); }),
            unsignedGroups},
    };
    for (const auto& row : playlistRows)
        expectKeyOrder(row);

    // Artists are keyed by sort name, isOvalo text, track count and purchase date; the date uses
    // the same "0 first, then signed" rule as the dates list.
    const std::vector<KeyRow<ArtistPtr>> artistRows = {
        {"Name", &make<NameSorter>, itemsWith<Artist>(texts8, [](Artist& a, const std::string& v) { a.sortName = v; }),
            texts8Groups},
        {"Ovalo", &make<OvaloSorter>,
            itemsWith<Artist>(std::vector<std::string>{"", "OVALO", "false", "true", "true"},
                [](Artist& a, const std::string& v) { a.isOvalo = v; }),
            {0, 1, 2, 3, 3}},
        {"TrackCount", &make<TrackCountSorter>,
            itemsWith<Artist>(unsignedNumbers, [](Artist& a, std::uint32_t v) { a.numberOfTracks = v; }),
            unsignedGroups},
        {"PurchaseDate", &make<PurchaseDateSorter>,
            itemsWith<Artist>(dates, [](Artist& a, std::int64_t v) { a.purchaseDate = v; }), dateGroups},
    };
    for (const auto& row : artistRows)
        expectKeyOrder(row);

    // Builds one album per inner list, with one track per duration. Example for the Duration row:
    // {} sums to 0; {100, 200} and {250, 50} both sum to 300 and share group 2; {3000000000} is
    // largest, in group 4, so the sum is not a signed 32-bit value.
    const auto albumsWithDurations = [](const std::vector<std::vector<std::uint32_t>>& durations) {
        return itemsWith<Album>(durations, [](Album& album, const std::vector<std::uint32_t>& seconds) {
            for (std::uint32_t s : seconds)
                album.tracks.push_back(makeTrack([s](Track& t) { t.set_duration(s); }));
        });
    };
    // Album and Name both read the album's sort name; Artist reads its album artist.
    const std::vector<KeyRow<AlbumPtr>> albumRows = {
        {"Album", &make<AlbumSorter>, itemsWith<Album>(texts8, [](Album& a, const std::string& v) { a.sortName = v; }),
            texts8Groups},
        {"Name", &make<NameSorter>, itemsWith<Album>(texts8, [](Album& a, const std::string& v) { a.sortName = v; }),
            texts8Groups},
        {"Artist", &make<ArtistSorter>,
            itemsWith<Album>(texts8, [](Album& a, const std::string& v) { a.sortAlbumArtistName = v; }), texts8Groups},
        // The album artist, not the album's own sort name.
        {"Artist reads the album artist", &make<ArtistSorter>,
            itemsWith<Album>(std::vector<std::string>{"A", "B"},
                [](Album& a, const std::string& v) {
                    // Album "A" gets sort name "Z" and album "B" gets "A". {0, 1} holds only if
                    // the album artist decides, since the sort name would put B first.
                    a.sortAlbumArtistName = v;
                    a.sortName = v == "A" ? "Z" : "A";
                }),
            {0, 1}},
        {"Ovalo", &make<OvaloSorter>,
            itemsWith<Album>(std::vector<std::string>{"", "NOT_OVALO", "OVALO", "OVALO"},
                [](Album& a, const std::string& v) { a.ovaloStatus = v; }),
            {0, 1, 2, 2}},
        {"ReleaseDate", &make<ReleaseDateSorter>,
            itemsWith<Album>(dates, [](Album& a, std::int64_t v) { a.sortableReleaseDate = v; }), dateGroups},
        {"PurchaseDate", &make<PurchaseDateSorter>,
            itemsWith<Album>(dates, [](Album& a, std::int64_t v) { a.purchaseDate = v; }), dateGroups},
        {"TrackCount", &make<TrackCountSorter>,
            itemsWith<Album>(unsignedNumbers, [](Album& a, std::uint32_t v) { a.trackCount = v; }), unsignedGroups},
        // The sum of the tracks' durations.
        {"Duration", &make<DurationSorter>,
            albumsWithDurations({{}, {250}, {100, 200}, {250, 50}, {301}, {3000000000u}}),
            {0, 1, 2, 2, 3, 4}},
    };
    for (const auto& row : albumRows)
        expectKeyOrder(row);
}

// The numbers of JSON items are compared as doubles; an item that lacks the key, or holds a non-number
// there, comes before every item that has it.
TEST(SorterTest, JsonNumberKeys)
{
    // The string "3", null, true and an object all count as having no number, so they share group
    // 0 with the item that lacks the key. 0.5 between 0 and 1 shows values are not truncated to
    // integers. 1 and 1.0 are equal, and 4294967296, beyond 32 bits, is still the largest.
    const std::vector<const char*> values = {nullptr, "\"3\"", "null", "true", "{}", "-1", "0", "0.5", "1", "1.0",
        "4294967296"};
    const std::vector<int> groups = {0, 0, 0, 0, 0, 1, 2, 3, 4, 4, 5};
    // In the last row the first item holds discNum, which is not the key, so it counts as lacking
    // it and comes first. Its trackNumber of 1 against 0 would have reversed the two had track
    // numbers been consulted.
    const std::vector<KeyRow<JsonItem>> rows = {
        {"Disc", &make<DiscSorter>, jsonWith("discNumber", values), groups},
        {"TrackNum", &make<TrackNumSorter>, jsonWith("trackNumber", values), groups},
        {"Duration", &make<DurationSorter>, jsonWith("duration", values), groups},
        {"TrackCount", &make<TrackCountSorter>, jsonWith("numberOfTracks", values), groups},
        {"OriginalIndex", &make<OriginalIndexSorter>, jsonWith("originalIndex", values), groups},
        {"Popularity", &make<PopularitySorter>, jsonWith("popularity", values), groups},
        // Another key does not count.
        {"Disc reads discNumber", &make<DiscSorter>,
            {json(R"({"discNum":1,"trackNumber":1})"), json(R"({"discNumber":2,"trackNumber":0})")}, {0, 1}},
    };
    for (const auto& row : rows)
        expectKeyOrder(row);
}

// JSON flags: missing first, then false (every value but the literal true), then true.
TEST(SorterTest, JsonFlagKeys)
{
    // Only the JSON literal true reaches group 2. The string "true", the number 1 and null sit
    // with false in group 1, after the item without the key.
    const std::vector<const char*> values = {nullptr, "false", "\"true\"", "1", "null", "true"};
    const std::vector<int> groups = {0, 1, 1, 1, 1, 2};
    const std::vector<KeyRow<JsonItem>> rows = {
        {"Lyrics", &make<LyricsSorter>, jsonWith("hasLyrics", values), groups},
        {"Ovalo", &make<OvaloSorter>, jsonWith("isOvalo", values), groups},
        {"DownloadEligible", &make<DownloadEligibleSorter>, jsonWith("isDownloadEligible", values), groups},
        {"UploadEligible", &make<UploadEligibleSorter>, jsonWith("isUploadEligible", values), groups},
    };
    for (const auto& row : rows)
        expectKeyOrder(row);
}

// JSON dates: missing first, then real dates in time order, then texts that are no date.
TEST(SorterTest, JsonDateKeys)
{
    // The groups, in order: the item without the key; the earliest date; the plain and the "T...Z"
    // forms of one date and time, which are equal; the same time plus half a second; one second
    // later; the latest date; then the empty string, "garbage", the number 5 and null together
    // after every real date. So unreadable texts go last here, while a track's unreadable date
    // text counts as "no date" and goes first.
    const std::vector<const char*> values = {nullptr, "\"1960-01-01 00:00:00\"", "\"2015-03-04 10:00:00\"",
        "\"2015-03-04T10:00:00Z\"", "\"2015-03-04 10:00:00.5\"", "\"2015-03-04 10:00:01\"", "\"2100-01-01 00:00:00\"",
        "\"\"", "\"garbage\"", "5", "null"};
    const std::vector<int> groups = {0, 1, 2, 2, 3, 4, 5, 6, 6, 6, 6};
    const std::vector<KeyRow<JsonItem>> rows = {
        {"ReleaseDate", &make<ReleaseDateSorter>, jsonWith("releaseDate", values), groups},
        {"CreationDate", &make<CreationDateSorter>, jsonWith("creationDate", values), groups},
        {"DownloadDate", &make<DownloadDateSorter>, jsonWith("downloadDate", values), groups},
        {"UploadDate", &make<UploadDateSorter>, jsonWith("uploadDate", values), groups},
        {"PurchaseDate", &make<PurchaseDateSorter>, jsonWith("purchaseDate", values), groups},
    };
    for (const auto& row : rows)
        expectKeyOrder(row);
}

// JSON names: each item's own "sortName", else the sort name of its name (upper case; punctuation and,
// with no locale chosen yet, no articles removed), compared as Qt strings.
TEST(SorterTest, JsonNameKeys)
{
    // The expected groups rely on no article being removed, which holds only while no sort locale
    // is chosen. Asserting it first makes a changed locale fail here rather than show up as a
    // wrong order.
    ASSERT_EQ(currentSortLocaleName(), "UNKNOWN_LOCALE");
    // Name row: no name, a title only, and an empty name share group 0. "a", "...A!" and a
    // sortName "A" all give "A", and "B" and "b" both give "B". "The Beatles" keeps its article,
    // so it follows "Stones". A given sortName is used as is, not upper-cased, so "a" follows "Z".
    const std::vector<KeyRow<JsonItem>> rows = {
        {"Name", &make<NameSorter>,
            {json(R"({})"), json(R"({"title":"zz"})"), json(R"({"name":""})"), json(R"({"name":"?!"})"),
                json(R"({"name":"a"})"), json(R"({"name":"...A!"})"), json(R"({"sortName":"A","name":"zzz"})"),
                json(R"({"name":"B"})"), json(R"({"name":"b"})"), json(R"({"name":"Stones"})"),
                json(R"({"name":"The Beatles"})"), json(R"({"sortName":"Z","name":"a"})"),
                json(R"({"sortName":"a","name":"a"})"), json("{\"name\":\"\xc3\xa9" "clair\"}"),
                json("{\"name\":\"\xf0\x90\x90\xa8\"}"), json("{\"name\":\"\xef\xbd\x81\"}")},
            // "?!" cleans to nothing and is its own sort name; U+10400 (from U+10428) is a surrogate pair
            // and comes before U+FF21 (from U+FF41).
            {0, 0, 0, 1, 2, 2, 2, 3, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"Album", &make<AlbumSorter>,
            {json(R"({})"), json(R"({"album":5})"), json(R"({"album":{}})"), json(R"({"album":{"pexo":"x"}})"),
                json(R"({"album":{"title":""}})"), json(R"({"album":{"title":"a"}})"),
                json(R"({"album":{"name":"B","title":"a"}})"), json(R"({"album":{"name":"c","title":"A"}})"),
                json(R"({"album":{"sortName":"D","name":"0"}})"), json(R"({"album":{"name":"d"}})"),
                json(R"({"album":{"name":"The Zoo"}})"), json(R"({"album":{"name":"...Zed!"}})"),
                json(R"({"name":"a","album":{"name":"zz"}})")},
            {0, 0, 0, 0, 1, 2, 3, 4, 5, 5, 6, 7, 8}},
        {"Artist", &make<ArtistSorter>,
            {json(R"({})"), json(R"({"artist":{}})"), json(R"({"artist":{"name":""}})"),
                json(R"({"artist":{"title":"a"}})"), json(R"({"artist":{"name":"?!"}})"),
                json(R"({"artist":{"name":"b"}})"), json(R"({"artist":{"sortName":"B","name":"a"}})"),
                json(R"({"artist":{"name":"B"}})"), json(R"({"artist":{"name":"c"}})"),
                json(R"({"name":"a","artist":{"name":"z"}})")},
            {0, 0, 0, 0, 1, 2, 2, 2, 3, 4}},
    };
    // Album row: the album must be an object with a name or title, and an empty title (group 1)
    // ranks above having none. Title "a" precedes name "B" with title "a", so the name is read
    // before the title, and an outer "name" is ignored. Artist row: a title is not read at all,
    // and "?!" sits alone just above the empty texts.
    for (const auto& row : rows)
        expectKeyOrder(row);
}

// ---- Ties, kinds without a key, empty items

// Stands at the end of a chain and tells which items a tie handed on; it orders every pair.
class TieProbe : public Sorter {
public:
    // Ascending with no next of its own, so it always closes a chain.
    TieProbe()
        : Sorter(true, nullptr)
    {
    }
    // Each overload records the addresses of the two items it was asked about and answers true. A
    // check can then tell exactly which pair reached the end of the chain, and in which order.
    bool less(const PlaylistPtr& a, const PlaylistPtr& b) const override { return note(a.get(), b.get()); }
    bool less(const ItemEntryPtr& a, const ItemEntryPtr& b) const override { return note(a.get(), b.get()); }
    bool less(const ArtistPtr& a, const ArtistPtr& b) const override { return note(a.get(), b.get()); }
    bool less(const AlbumPtr& a, const AlbumPtr& b) const override { return note(a.get(), b.get()); }
    bool less(const EntryPtr& a, const EntryPtr& b) const override { return note(a.get(), b.get()); }
    bool less(const TrackPtr& a, const TrackPtr& b) const override { return note(a.get(), b.get()); }
    bool less(const rapidjson::Value& a, const rapidjson::Value& b) const override { return note(&a, &b); }

    // Mutable because less is const. It collects calls from every sorter linked to this probe
    // until cleared.
    mutable std::vector<std::pair<const void*, const void*>> calls;

private:
    bool note(const void* a, const void* b) const
    {
        calls.emplace_back(a, b);
        // Answering true makes a handed-on tie read as "ordered". That tells it apart from an
        // equal pair with no next sorter, which compares false.
        return true;
    }
};

// Returns the raw address of a shared item, the same pointer TieProbe records in its less
// overloads.
template <class Item> const void* addressOf(const boost::shared_ptr<Item>& item)
{
    return item.get();
}
const void* addressOf(const JsonItem& item)
{
    // The JSON overload of less receives a rapidjson value, so the document pointer is converted
    // to that base type before being compared with recorded addresses.
    return static_cast<const rapidjson::Value*>(item.get());
}

// Two items with equal keys for every sorter, and two that differ in every key.
template <class Item> struct KindItems {
    // equalA and equalB are separate objects built from the same variant, so their keys match
    // while their addresses differ. differentA and differentB come from variants 0 and 1.
    const char* kind;
    Item equalA, equalB, differentA, differentB;
};

// With a key, equal items go to the probe once per direction, and different items are ordered one
// way only, opposite in the two directions, without the probe. Without a key, every comparison is
// false and the probe is never asked.
template <class Item> void expectTieBehaviour(const SorterClass& c, bool hasKey, const KindItems<Item>& items)
{
    SCOPED_TRACE(std::string(c.name) + " on " + items.kind + (hasKey ? " (has a key)" : " (no key)"));
    // One probe is shared by both sorters, so its calls list gathers the ascending and then the
    // descending hand-off.
    const auto probe = boost::make_shared<TieProbe>();
    const SorterPtr up = c.make(true, probe);
    const SorterPtr down = c.make(false, probe);
    const auto pair = [](const Item& a, const Item& b) { return std::make_pair(addressOf(a), addressOf(b)); };
    if (hasKey) {
        // Equal keys: the next sorter decides, on the same two items (the order in which a descending
        // sorter hands them on is the business of the direction tests below).
        EXPECT_TRUE(ordered(up, items.equalA, items.equalB));
        EXPECT_TRUE(ordered(down, items.equalA, items.equalB));
        // Exactly two calls are expected, one from each direction.
        ASSERT_EQ(probe->calls.size(), 2u);
        EXPECT_EQ(probe->calls[0], pair(items.equalA, items.equalB));
        EXPECT_TRUE(probe->calls[1] == pair(items.equalA, items.equalB)
            || probe->calls[1] == pair(items.equalB, items.equalA));
        // Cleared so the final check sees only calls made while comparing the different pair.
        probe->calls.clear();
        // Different keys: exactly one way round, without asking the next sorter.
        EXPECT_NE(ordered(up, items.differentA, items.differentB), ordered(up, items.differentB, items.differentA));
        EXPECT_NE(ordered(down, items.differentA, items.differentB), ordered(down, items.differentB, items.differentA));
        // The ascending and descending answers for one pair must disagree: descending is the
        // reverse order, not a second copy of ascending.
        EXPECT_NE(ordered(up, items.differentA, items.differentB), ordered(down, items.differentA, items.differentB));
    } else {
        // No key: every pair is equal and the chain below is not consulted.
        EXPECT_FALSE(ordered(up, items.equalA, items.equalB));
        EXPECT_FALSE(ordered(down, items.equalA, items.equalB));
        EXPECT_FALSE(ordered(up, items.differentA, items.differentB));
        EXPECT_FALSE(ordered(up, items.differentB, items.differentA));
        EXPECT_FALSE(ordered(down, items.differentA, items.differentB));
        EXPECT_FALSE(ordered(down, items.differentB, items.differentA));
    }
    // Shared by both branches: no comparison of different keys, and no comparison at all for a
    // kind without a key, may reach the probe.
    EXPECT_TRUE(probe->calls.empty());
}

// variant 0 and 1 differ in every key; equal variants give equal keys.
TrackPtr fullTrack(int variant)
{
    // Variant 0 leaves every date empty, is eligible for neither transfer and is pending download.
    // Variant 1 sets every date and the fields that make it eligible for both. The tie test
    // requires the two variants to differ in every key a class reads from a track.
    return makeTrack([variant](Track& t) {
        const std::string v = variant ? "B" : "A";
        t.set_sortTitle(v);
        t.set_sortArtistName(v);
        t.set_sortAlbumName(v);
        t.set_discNum(variant + 1);
        t.set_trackNum(variant + 1);
        t.set_duration(static_cast<std::uint32_t>(variant + 1));
        t.set_hasLyrics(variant == 1);
        t.set_ovaloStatus(variant ? "OVALO" : "NOT_OVALO");
        const std::string date = variant ? "2015-03-04 10:00:00" : "";
        t.set_albumReleaseDate(date);
        t.set_creationDate(date);
        t.set_downloadDate(date);
        t.set_uploadDate(date);
        t.set_purchaseDate(date);
        // Purchased with an object id makes the track download-eligible, and a device file with a
        // path makes it upload-eligible, as the TrackKeys rows show.
        if (variant) {
            t.set_purchased(true);
            t.set_objectId("o");
            t.set_isDevice(true);
            t.set_localFilePath("/m/a.mp3");
        }
        t.set_downloadStatus(variant ? "downloaded" : "pendingDownload");
        t.set_uploadStatus(variant ? Kelvra::Upload::trackSuccess : Kelvra::Upload::pending);
    });
}

// Title, duration and track count follow the variant: "A", 1, 1 for variant 0 and "B", 2, 2 for
// variant 1.
PlaylistPtr fullPlaylist(int variant)
{
    auto p = boost::make_shared<Playlist>();
    p->set_title(variant ? "B" : "A");
    p->set_durationSeconds(static_cast<std::uint32_t>(variant + 1));
    p->set_totalTrackCount(static_cast<std::uint32_t>(variant + 1));
    return p;
}

// Catalog numbers and flags are texts: "1" against "2", and "false" against "true".
ItemEntryPtr fullItemEntry(int variant)
{
    auto e = boost::make_shared<ItemEntry>();
    const Foundation::StringImpl v = variant ? u"B" : u"A";
    const Foundation::StringImpl n = variant ? u"2" : u"1";
    e->title = v;
    e->artist.name = v;
    e->album.title = v;
    e->popularity = n;
    e->isOvalo = variant ? u"true" : u"false";
    e->hasLyrics = variant ? u"true" : u"false";
    e->discNum = n;
    e->trackNum = n;
    e->duration = n;
    e->originalReleaseDate = n;
    return e;
}

// A purchase date of 0 is "no date", so variant 0 has none and variant 1 has one.
ArtistPtr fullArtist(int variant)
{
    auto a = boost::make_shared<Artist>();
    a->sortName = variant ? "B" : "A";
    a->isOvalo = variant ? "true" : "false";
    a->numberOfTracks = static_cast<std::uint32_t>(variant + 1);
    a->purchaseDate = variant ? 100 : 0;
    return a;
}

// One track per album, so the duration key, the sum of track durations, is variant + 1, like the
// track count.
AlbumPtr fullAlbum(int variant)
{
    auto a = boost::make_shared<Album>();
    a->sortName = std::string(variant ? "B" : "A");
    a->sortAlbumArtistName = std::string(variant ? "B" : "A");
    a->ovaloStatus = std::string(variant ? "OVALO" : "NOT_OVALO");
    a->sortableReleaseDate = variant ? 100LL : 0LL;
    a->purchaseDate = variant ? 100LL : 0LL;
    a->trackCount = static_cast<std::uint32_t>(variant + 1);
    a->tracks.push_back(makeTrack([variant](Track& t) { t.set_duration(static_cast<std::uint32_t>(variant + 1)); }));
    return a;
}

// Both the index and the track follow the variant, so every entry key differs between variants 0
// and 1.
EntryPtr fullEntry(int variant)
{
    auto e = boost::make_shared<PlaylistTrack>();
    e->index = static_cast<std::uint32_t>(variant + 1);
    e->track = fullTrack(variant);
    return e;
}

// Every key appears in both variants: numbers unquoted, flags as the literals true and false, and
// dates a year apart, both real dates.
JsonItem fullJson(int variant)
{
    const std::string v = variant ? "B" : "A";
    const std::string n = variant ? "2" : "1";
    const std::string flag = variant ? "true" : "false";
    const std::string date = variant ? "\"2015-03-04 10:00:00\"" : "\"2014-03-04 10:00:00\"";
    return json("{\"name\":\"" + v + "\",\"album\":{\"name\":\"" + v + "\"},\"artist\":{\"name\":\"" + v
        + "\"},\"discNumber\":" + n + ",\"trackNumber\":" + n + ",\"duration\":" + n + ",\"numberOfTracks\":" + n
        + ",\"originalIndex\":" + n + ",\"popularity\":" + n + ",\"hasLyrics\":" + flag + ",\"isOvalo\":" + flag
        + ",\"isDownloadEligible\":" + flag + ",\"isUploadEligible\":" + flag + ",\"releaseDate\":" + date
        + ",\"creationDate\":" + date + ",\"downloadDate\":" + date + ",\"uploadDate\":" + date
        + ",\"purchaseDate\":" + date + "}");
}

// Which kinds each class has a key for, in the order Playlist, catalog entry, Artist, Album, playlist
// entry, Track, JSON object.
const std::pair<const char*, const char*> keyedKinds[] = {
    {"Album", "0101111"},
    {"Artist", "0101111"},
    {"Name", "1111111"},
    {"Disc", "0100111"},
    {"TrackNum", "0100111"},
    {"Duration", "1101111"},
    {"TrackCount", "1011001"},
    {"OriginalIndex", "0000101"},
    {"Popularity", "0100001"},
    {"Lyrics", "0100111"},
    {"Ovalo", "0111111"},
    {"ReleaseDate", "0101111"},
    {"CreationDate", "0000111"},
    {"DownloadDate", "0000111"},
    {"UploadDate", "0000111"},
    {"PurchaseDate", "0011111"},
    {"DownloadEligible", "0000111"},
    {"UploadEligible", "0000111"},
    {"DownloadStatus", "0000110"},
    {"UploadStatus", "0000110"},
};

TEST(SorterTest, EqualKeysGoToTheNextSorterAndKindsWithoutAKeyCompareEqual)
{
    // The two tables are matched by name, so they must be the same length for every class to be
    // covered.
    ASSERT_EQ(std::size(keyedKinds), std::size(sorterClasses));
    // Playlist pairs use variant 0 for the equal pair, and the other kinds use variant 1. Either
    // way, the two equal items are distinct objects.
    const KindItems<PlaylistPtr> playlists{"Playlist", fullPlaylist(0), fullPlaylist(0), fullPlaylist(0),
        fullPlaylist(1)};
    const KindItems<ItemEntryPtr> itemEntries{"catalog entry", fullItemEntry(1), fullItemEntry(1), fullItemEntry(0),
        fullItemEntry(1)};
    const KindItems<ArtistPtr> artists{"Artist", fullArtist(1), fullArtist(1), fullArtist(0), fullArtist(1)};
    const KindItems<AlbumPtr> albums{"Album", fullAlbum(1), fullAlbum(1), fullAlbum(0), fullAlbum(1)};
    const KindItems<EntryPtr> entries{"playlist entry", fullEntry(1), fullEntry(1), fullEntry(0), fullEntry(1)};
    const KindItems<TrackPtr> tracks{"Track", fullTrack(1), fullTrack(1), fullTrack(0), fullTrack(1)};
    const KindItems<JsonItem> jsonItems{"JSON object", fullJson(1), fullJson(1), fullJson(0), fullJson(1)};
    // Finds the class row by name; an unknown name stops the test through the ASSERT below.
    for (const auto& [name, kinds] : keyedKinds) {
        const SorterClass* c = nullptr;
        for (const SorterClass& candidate : sorterClasses) {
            if (std::string(candidate.name) == name)
                c = &candidate;
        }
        ASSERT_NE(c, nullptr) << name;
        // Each digit of kinds stands for one item kind, in the order given above keyedKinds.
        // Example: Disc's "0100111" means a key for catalog entries, playlist entries, tracks and
        // JSON objects, and none for playlists, artists and albums.
        expectTieBehaviour(*c, kinds[0] == '1', playlists);
        expectTieBehaviour(*c, kinds[1] == '1', itemEntries);
        expectTieBehaviour(*c, kinds[2] == '1', artists);
        expectTieBehaviour(*c, kinds[3] == '1', albums);
        expectTieBehaviour(*c, kinds[4] == '1', entries);
        expectTieBehaviour(*c, kinds[5] == '1', tracks);
        expectTieBehaviour(*c, kinds[6] == '1', jsonItems);
    }
}

// Two JSON items without the key: equal without a tie-break for number, flag, date and album keys; the
// artist and name keys read a missing text as empty, a tie like any other.
TEST(SorterTest, JsonItemsLackingTheKey)
{
    // Both objects carry only an id, so they lack every key any sorter reads.
    const JsonItem a = json(R"({"id":"a"})");
    const JsonItem b = json(R"({"id":"b"})");
    for (const SorterClass& c : sorterClasses) {
        const std::string name = c.name;
        // The status sorters have no JSON key at all; the tie test already covers them as a kind
        // without a key.
        if (name == "DownloadStatus" || name == "UploadStatus")
            continue; // no JSON key at all
        SCOPED_TRACE(name);
        // Name and Artist read a missing text as empty, so the two items tie and the pair goes to
        // the probe, once per direction. Every other class answers false without asking it.
        const bool tieBreaks = name == "Name" || name == "Artist";
        const auto probe = boost::make_shared<TieProbe>();
        EXPECT_EQ(ordered(c.make(true, probe), a, b), tieBreaks);
        EXPECT_EQ(ordered(c.make(false, probe), a, b), tieBreaks);
        EXPECT_EQ(probe->calls.size(), tieBreaks ? 2u : 0u);
    }
    // An album object without any name counts as missing too.
    const auto probe = boost::make_shared<TieProbe>();
    // Neither album object has a name or title, so they are equal and the probe stays unused.
    EXPECT_FALSE(ordered(make<AlbumSorter>(true, probe), json(R"({"album":{"id":"1"}})"), json(R"({"album":{}})")));
    EXPECT_TRUE(probe->calls.empty());
    // Two entries without tracks: the next sorter decides.
    auto x = boost::make_shared<PlaylistTrack>();
    auto y = boost::make_shared<PlaylistTrack>();
    EXPECT_TRUE(ordered(make<NameSorter>(true, probe), x, y));
    EXPECT_EQ(probe->calls, (std::vector<std::pair<const void*, const void*>>{{x.get(), y.get()}}));
}

// An empty item comes after every item in ascending order and before every item in descending order,
// also for a kind the sorter has no key for; two empty items are equal.
TEST(SorterTest, EmptyItemsComeLastAscendingAndFirstDescending)
{
    // A null pointer stands for an empty item.
    const TrackPtr none;
    const TrackPtr b = makeTrack([](Track& t) { t.set_sortTitle("b"); });
    const TrackPtr a = makeTrack([](Track& t) { t.set_sortTitle("a"); });
    // NameSorter has a key for tracks and TrackCountSorter has none, so the empty-item rule is
    // checked both with and without a key.
    for (const Maker maker : {&make<NameSorter>, &make<TrackCountSorter>}) {
        const auto probe = boost::make_shared<TieProbe>();
        const SorterPtr up = maker(true, probe);
        const SorterPtr down = maker(false, probe);
        EXPECT_TRUE(ordered(up, a, none));
        EXPECT_FALSE(ordered(up, none, a));
        EXPECT_FALSE(ordered(down, a, none));
        EXPECT_TRUE(ordered(down, none, a));
        EXPECT_FALSE(ordered(up, none, none));
        EXPECT_FALSE(ordered(down, none, none));
        // Placing an empty item, or comparing two of them, never reaches the next sorter.
        EXPECT_TRUE(probe->calls.empty());
    }
    // Kinds alike: an empty entry after an entry without a track.
    const EntryPtr noEntry;
    const auto trackless = boost::make_shared<PlaylistTrack>();
    EXPECT_TRUE(ordered(make<NameSorter>(true, nullptr), EntryPtr(trackless), noEntry));
    EXPECT_TRUE(ordered(make<NameSorter>(false, nullptr), noEntry, EntryPtr(trackless)));
    // TrackCount on playlists, a kind it has a key for. Popularity descending on artists, a kind
    // it has no key for, still puts the null artist first.
    EXPECT_TRUE(
        ordered(make<TrackCountSorter>(true, nullptr), PlaylistPtr(boost::make_shared<Playlist>()), PlaylistPtr()));
    EXPECT_TRUE(ordered(make<PopularitySorter>(false, nullptr), ArtistPtr(), ArtistPtr(boost::make_shared<Artist>())));

    // No chain orders nothing.
    EXPECT_FALSE(Sorter::compare(SorterPtr(), a, b));
    EXPECT_FALSE(Sorter::compare(SorterPtr(), a, none));
    EXPECT_FALSE(Sorter::compare(SorterPtr(), *json(R"({"name":"a"})"), *json(R"({"name":"b"})")));
}

// Each sorter of a chain orders in its own direction, whatever the direction of the sorters before it:
// a list by title descending has equal titles by disc number ascending when the disc sorter is
// ascending.
TEST(SorterTest, TiesAreBrokenInTheNextSortersOwnDirection)
{
    // All three share the title "S". disc1 and disc2 differ in disc number, and disc2 and disc2b
    // only in track number.
    const TrackPtr disc1 = makeTrack([](Track& t) { t.set_sortTitle("S"); t.set_discNum(1); t.set_trackNum(2); });
    const TrackPtr disc2 = makeTrack([](Track& t) { t.set_sortTitle("S"); t.set_discNum(2); t.set_trackNum(1); });
    const TrackPtr disc2b = makeTrack([](Track& t) { t.set_sortTitle("S"); t.set_discNum(2); t.set_trackNum(2); });
    const JsonItem json1 = json(R"({"name":"s","discNumber":1,"trackNumber":2})");
    const JsonItem json2 = json(R"({"name":"s","discNumber":2,"trackNumber":1})");
    const JsonItem json2b = json(R"({"name":"s","discNumber":2,"trackNumber":2})");
    // Tries every combination of directions. The expected answers depend only on the direction of
    // the sorter that decides, never on first.
    for (const bool first : {true, false}) {
        for (const bool second : {true, false}) {
            SCOPED_TRACE(std::string("Name") + (first ? "+" : "-") + " Disc" + (second ? "+" : "-"));
            const SorterPtr chain = make<NameSorter>(first, make<DiscSorter>(second, nullptr));
            // The titles tie, so Disc decides in its own direction: ascending puts disc 1 first,
            // and descending puts it last.
            EXPECT_EQ(ordered(chain, disc1, disc2), second);
            EXPECT_EQ(ordered(chain, disc2, disc1), !second);
            EXPECT_EQ(ordered(chain, json1, json2), second);
            EXPECT_EQ(ordered(chain, json2, json1), !second);
            for (const bool third : {true, false}) {
                SCOPED_TRACE(std::string(" TrackNum") + (third ? "+" : "-"));
                // A third sorter decides only when title and disc both tie, and then in its own
                // direction, whatever the two before it.
                const SorterPtr three
                    = make<NameSorter>(first, make<DiscSorter>(second, make<TrackNumSorter>(third, nullptr)));
                EXPECT_EQ(ordered(three, disc1, disc2), second);
                EXPECT_EQ(ordered(three, disc2, disc2b), third);
                EXPECT_EQ(ordered(three, disc2b, disc2), !third);
                EXPECT_EQ(ordered(three, json2, json2b), third);
                EXPECT_EQ(ordered(three, json2b, json2), !third);
            }
        }
    }
}

// ---- Chains

const char* const defaultChains[] = {
    "Name+",                      // 0 ITEM_LIST
    "Disc+ TrackNum+",            // 1 ALBUM
    "Disc+ TrackNum+",            // 2 ALBUM_OVALO
    "Album+ Disc+ TrackNum+",     // 3 ARTIST_LIBRARY
    "OriginalIndex+",             // 4 PLAYLIST
    "(none)",                     // 5 SEE_ALL
    "DownloadDate+ Name+",        // 6 DOWNLOAD_LIST
    "PurchaseDate+ Name+",        // 7 PURCHASE_LIST
    "UploadDate+ Name+",          // 8 UPLOAD_LIST
    "CreationDate+ Name+",        // 9 ADD_LIST
};

// List types outside 0 to 9 get "Name+", the same chain as ITEM_LIST.
std::string defaultChainOf(std::int32_t listType)
{
    return listType >= 0 && listType <= 9 ? defaultChains[listType] : "Name+";
}

// The ten known types plus values beyond either end, so the fallback is covered.
const std::int32_t listTypes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 42, -1, INT_MIN};

TEST(SorterTest, EachListTypeHasItsDefaultChain)
{
    for (const std::int32_t listType : listTypes) {
        SCOPED_TRACE(listType);
        // The chain from createSorter is compared as text through describeChain.
        EXPECT_EQ(describeChain(Sort::createSorter(listType)), defaultChainOf(listType));
    }
}

TEST(SorterTest, EachSortFieldHasItsChain)
{
    // One field, the chain of its own sorters, and whether the list type's default chain is
    // appended.
    struct FieldChain {
        std::int32_t field;
        const char* chain; // "~" is the sort's direction
        bool tail;         // the list type's default chain follows
    };
    // Fields with an empty chain and no tail, including the out-of-range 19 and -1, must give
    // "(none)".
    const FieldChain fieldChains[] = {
        {Sort::trackNumber, "TrackNum~", true},
        {Sort::discNumber, "Disc~ TrackNum~", true},
        {Sort::originalIndex, "OriginalIndex~", true},
        {Sort::album, "Album~ Disc~ TrackNum~", true},
        {Sort::title, "Name~", true},
        {Sort::artist, "Artist~ Album~ Disc~ TrackNum~", true},
        // Only the first sorter follows the sort; the others have fixed directions.
        {Sort::downloadDate, "DownloadStatus~ DownloadDate+ DownloadEligible+ Name-", false},
        {Sort::releaseDate, "ReleaseDate~", true},
        {Sort::numberOfTracks, "TrackCount~", true},
        {Sort::lyrics, "Lyrics~", true},
        {Sort::isOvalo, "Ovalo~", true},
        {Sort::duration, "Duration~", true},
        {Sort::popularity, "Popularity~", true},
        {Sort::creationDate, "CreationDate~", true},
        {Sort::uploadDate, "UploadStatus~ UploadDate+ UploadEligible+ Name-", false},
        {Sort::datePurchased, "PurchaseDate~", true},
        {Sort::downloadEligible, "", false},
        {Sort::uploadEligible, "", false},
        {Sort::none, "", false},
        {19, "", false},
        {-1, "", false},
    };
    for (const FieldChain& f : fieldChains) {
        for (const bool ascending : {true, false}) {
            std::string chain = f.chain;
            // '~' becomes the sort's direction sign; the '+' and '-' written into the download and
            // upload chains stay as written.
            std::replace(chain.begin(), chain.end(), '~', ascending ? '+' : '-');
            for (const std::int32_t listType : listTypes) {
                SCOPED_TRACE("field " + std::to_string(f.field) + (ascending ? " ascending" : " descending")
                    + ", list type " + std::to_string(listType));
                // Example: album descending on an ALBUM list gives "Album- Disc- TrackNum-" plus
                // the tail "Disc+ TrackNum+". On SEE_ALL the tail is "(none)", so nothing is
                // appended.
                std::string expected = chain;
                const std::string tail = defaultChainOf(listType);
                if (f.tail && tail != "(none)")
                    expected += " " + tail;
                if (expected.empty())
                    expected = "(none)";
                // The isDefault flag must not change the chain.
                for (const bool isDefault : {true, false}) {
                    const Sort sort(static_cast<Sort::Field>(f.field), ascending, isDefault);
                    EXPECT_EQ(describeChain(makeSortChain(sort, listType)), expected);
                }
            }
        }
    }
}

// ---- Whole lists sorted by their stored sort

class MakeSortTest : public TestSupport::TempHomeTest {
protected:
    // Stores the field and direction for one list type and sub id in the ListSorter instance.
    // makeSort for the same pair reads it back, while other sub ids keep their own.
    static void setSort(std::int32_t field, std::int32_t listType, const char* subId, bool ascending)
    {
        ListSorter::instance().setSort(field, listType, subId, ascending);
    }
};

// "name ..." of the tracks in order ("-" for an empty item); the name column is no sort key.
std::string namesOf(const std::vector<TrackPtr>& tracks)
{
    // Reads the name column, which is not a sort key, so names label tracks without affecting
    // their order. An empty item prints as "-".
    std::string text;
    for (const TrackPtr& t : tracks)
        text += (text.empty() ? "" : " ") + (t ? t->get_name() : std::string("-"));
    return text;
}

// Each item must hold a string "id"; the thousands test reads its numeric ids itself instead.
std::string idsOf(const rapidjson::Value& items)
{
    std::string text;
    for (const rapidjson::Value& item : items.GetArray())
        text += (text.empty() ? "" : " ") + std::string(item["id"].GetString());
    return text;
}

// Example: a title sort stored as descending by setSort reads "title descending chosen". A sort
// taken from the list type's default ends in "default".
std::string describe(const Sort& sort)
{
    return Sort::fieldName(sort.field) + (sort.ascending ? " ascending" : " descending")
        + (sort.isDefault ? " default" : " chosen");
}

// Builds a track whose name labels it in namesOf, then applies fill for the keys under test.
TrackPtr named(const std::string& name, const std::function<void(Track&)>& fill)
{
    return makeTrack([&](Track& t) {
        t.set_name(name);
        fill(t);
    });
}

// An album sorted by title, descending: equal titles fall back to disc and then track number, both
// ascending whatever the sort's direction.
TEST_F(MakeSortTest, AlbumByTitleDescendingBreaksTiesByDiscAndTrackAscending)
{
    // ALBUM with sub id "al", sorted by title descending; by the field table the chain is "Name-
    // Disc+ TrackNum+".
    setSort(Sort::title, Sort::ALBUM, "al", false);
    const auto t = [](const char* name, const char* title, int disc, int number) {
        return named(name, [=](Track& x) {
            x.set_sortTitle(title);
            x.set_discNum(disc);
            x.set_trackNum(number);
        });
    };
    // Trace: "C" (v) comes first. The four "B" tracks go by disc, then track, both ascending: u
    // (disc -1), w (1, 1), z (1, 2), x (2, 1). "A" (y) ends the list.
    std::vector<TrackPtr> tracks = {t("x", "B", 2, 1), t("y", "A", 1, 1), t("z", "B", 1, 2), t("w", "B", 1, 1),
        t("v", "C", 9, 9), t("u", "B", -1, 5)};
    // makeSort sorts the range in place and returns the sort it used.
    const Sort sort = makeSort(tracks.begin(), tracks.end(), Sort::ALBUM, "al");
    EXPECT_EQ(namesOf(tracks), "v u w z x y");
    EXPECT_EQ(describe(sort), "title descending chosen");
}

// An artist's library by artist: ties go to album, disc and track number in the sort's direction, then
// to the list's own chain; items equal throughout keep their order.
TEST_F(MakeSortTest, ArtistLibraryByArtistFallsBackToAlbumDiscAndTrack)
{
    const auto t = [](const char* name, const char* artist, const char* album, int disc, int number) {
        return named(name, [=](Track& x) {
            x.set_sortArtistName(artist);
            x.set_sortAlbumName(album);
            x.set_discNum(disc);
            x.set_trackNum(number);
        });
    };
    // The ascending chain is "Artist+ Album+ Disc+ TrackNum+" followed by the ARTIST_LIBRARY tail
    // "Album+ Disc+ TrackNum+". a6 and a4 agree in every key.
    const std::vector<TrackPtr> input = {t("a1", "ART", "B-ALBUM", 1, 1), t("a2", "ART", "A-ALBUM", 2, 1),
        t("a6", "ART", "A-ALBUM", 1, 1), t("a3", "ART", "A-ALBUM", 1, 2), t("a5", "AAA", "Z", 9, 9),
        t("a4", "ART", "A-ALBUM", 1, 1)};

    setSort(Sort::artist, Sort::ARTIST_LIBRARY, "ar", true);
    std::vector<TrackPtr> tracks = input;
    EXPECT_EQ(describe(makeSort(tracks.begin(), tracks.end(), Sort::ARTIST_LIBRARY, "ar")), "artist ascending chosen");
    // Trace: artist "AAA" (a5) comes first. In "A-ALBUM", disc 1 comes before disc 2 (a2), and on
    // disc 1, track 1 (a6, a4, kept in input order) precedes track 2 (a3). "B-ALBUM" (a1) ends the
    // list.
    EXPECT_EQ(namesOf(tracks), "a5 a6 a4 a3 a2 a1");

    setSort(Sort::artist, Sort::ARTIST_LIBRARY, "ar", false);
    tracks = input;
    makeSort(tracks.begin(), tracks.end(), Sort::ARTIST_LIBRARY, "ar");
    // Descending flips the first four sorters: "B-ALBUM" first, then disc 2 (a2), then track 2
    // (a3) before track 1. The ascending tail cannot split a6 and a4, so they stay in input order,
    // and "AAA" comes last.
    EXPECT_EQ(namesOf(tracks), "a1 a2 a3 a6 a4 a5");
}

// Downloads: by status rank (in the sort's direction; descending, the default, puts the waiting ones
// first), then download date ascending, not eligible before eligible, and titles descending.
TEST_F(MakeSortTest, DownloadListByDownloadDate)
{
    // eligible sets purchased together with an object id, the combination the DownloadEligible
    // rows count as eligible.
    const auto t = [](const char* name, const char* status, const char* date, bool eligible, const char* title) {
        return named(name, [=](Track& x) {
            x.set_downloadStatus(status);
            x.set_downloadDate(date);
            if (eligible) {
                x.set_purchased(true);
                x.set_objectId("o");
            }
            x.set_sortTitle(title);
        });
    };
    const std::vector<TrackPtr> input = {
        t("d1", "downloaded", "2020-01-01 00:00:00", true, "M"),
        t("d2", "pendingAuth", "2021-01-01 00:00:00", false, "A"),
        t("d3", "pendingDownload", "2019-01-01 00:00:00", false, "B"),
        t("d4", "cancelled", "", false, "C"),
        t("d5", "downloading", "2019-01-01 00:00:00", true, "A"),
        t("d6", "downloading", "2019-01-01 00:00:00", false, "B"),
        t("d7", "Downloading", "2019-01-01 00:00:00", false, "C"),
        t("d8", "downloading", "", true, "Z"),
        t("d9", "DownloadError", "2018-01-01 00:00:00", true, "X"),
        t("d10", "neverDownloaded", "2018-01-01 00:00:00", true, "Y"),
    };

    std::vector<TrackPtr> tracks = input;
    // With nothing stored, the list type's default applies: download date descending, whose chain
    // is "DownloadStatus- DownloadDate+ DownloadEligible+ Name-" with no tail.
    EXPECT_EQ(describe(makeSort(tracks.begin(), tracks.end(), Sort::DOWNLOAD_LIST, "")),
        "downloadDate descending default");
    // Trace: pending first, d3 before d2 by date. Downloading comes next, "Downloading" included
    // since case is ignored: d8 without a date, then the three with equal dates, d7 and d6 (not
    // eligible, by title descending), then eligible d5. Then the error, then the downloaded track,
    // and last the other names, d4 (no date) before d10.
    EXPECT_EQ(namesOf(tracks), "d3 d2 d8 d7 d6 d5 d9 d1 d4 d10");

    setSort(Sort::downloadDate, Sort::DOWNLOAD_LIST, "", true);
    tracks = input;
    EXPECT_EQ(describe(makeSort(tracks.begin(), tracks.end(), Sort::DOWNLOAD_LIST, "")),
        "downloadDate ascending chosen");
    // Ascending flips only the status order. Date, eligibility and title keep their set
    // directions, so each status group is ordered exactly as before.
    EXPECT_EQ(namesOf(tracks), "d4 d10 d1 d9 d8 d7 d6 d5 d3 d2");
}

// Uploads alike: status group, upload date ascending, not eligible first, titles descending.
TEST_F(MakeSortTest, UploadListByUploadDate)
{
    // eligible sets a device file with a path, the UploadEligible rule.
    const auto t = [](const char* name, std::int32_t status, const char* date, bool eligible, const char* title) {
        return named(name, [=](Track& x) {
            x.set_uploadStatus(static_cast<Kelvra::Upload::UploadStatus>(status));
            x.set_uploadDate(date);
            if (eligible) {
                x.set_isDevice(true);
                x.set_localFilePath("/m/a.mp3");
            }
            x.set_sortTitle(title);
        });
    };
    // The status numbers fall into the groups of the UploadStatus row in TrackKeys: 1 and 2 in
    // group 5; 3, 5, 7 and 8 in group 4; 9 in group 3; 11 in group 2; 0 and 12 in group 1; 13 in
    // group 0.
    const std::vector<TrackPtr> input = {
        t("u1", 11, "2020-01-01 00:00:00", true, "M"),
        t("u2", 1, "2021-01-01 00:00:00", false, "A"),
        t("u3", 2, "2019-01-01 00:00:00", false, "B"),
        t("u4", 0, "", false, "C"),
        t("u5", 8, "2019-01-01 00:00:00", true, "A"),
        t("u6", 3, "2019-01-01 00:00:00", false, "B"),
        t("u7", 5, "2019-01-01 00:00:00", false, "C"),
        t("u8", 7, "", true, "Z"),
        t("u9", 9, "2018-01-01 00:00:00", true, "X"),
        t("u10", 13, "2018-01-01 00:00:00", true, "Y"),
        t("u11", 12, "2017-01-01 00:00:00", false, "Q"),
    };
    setSort(Sort::uploadDate, Sort::UPLOAD_LIST, "", false);
    std::vector<TrackPtr> tracks = input;
    makeSort(tracks.begin(), tracks.end(), Sort::UPLOAD_LIST, "");
    // Descending by group: u3 and u2 by date; u8 without a date, then u7 and u6 (not eligible,
    // title descending), then eligible u5; then u9; then u1; then u4 (no date) before u11; u10
    // last.
    EXPECT_EQ(namesOf(tracks), "u3 u2 u8 u7 u6 u5 u9 u1 u4 u11 u10");

    setSort(Sort::uploadDate, Sort::UPLOAD_LIST, "", true);
    tracks = input;
    makeSort(tracks.begin(), tracks.end(), Sort::UPLOAD_LIST, "");
    // Ascending reverses only the group order; the order inside each group is unchanged.
    EXPECT_EQ(namesOf(tracks), "u10 u4 u11 u1 u9 u8 u7 u6 u5 u3 u2");
}

// Tracks without a creation date come first ascending and last descending; the list's own chain
// (creation date, then title, both ascending) breaks ties.
TEST_F(MakeSortTest, TracksWithoutCreationDateFirstAscendingLastDescending)
{
    const auto t = [](const char* name, const char* date, const char* title) {
        return named(name, [=](Track& x) {
            x.set_creationDate(date);
            x.set_sortTitle(title);
        });
    };
    const std::vector<TrackPtr> input = {t("c1", "2020-01-01 00:00:00", "A"), t("c2", "", "B"),
        t("c3", "2019-01-01 00:00:00", "C"), t("c4", "", "A"), t("c5", "1960-01-01 00:00:00", "D")};
    // The chain is "CreationDate+" followed by the ADD_LIST tail "CreationDate+ Name+".
    setSort(Sort::creationDate, Sort::ADD_LIST, "", true);
    std::vector<TrackPtr> tracks = input;
    makeSort(tracks.begin(), tracks.end(), Sort::ADD_LIST, "");
    // c4 and c2 have no date and tie, so Name+ puts title "A" (c4) first. The dated tracks follow,
    // oldest first.
    EXPECT_EQ(namesOf(tracks), "c4 c2 c5 c3 c1");

    setSort(Sort::creationDate, Sort::ADD_LIST, "", false);
    tracks = input;
    makeSort(tracks.begin(), tracks.end(), Sort::ADD_LIST, "");
    // Descending puts dated tracks newest first. The ascending tail still orders the two without a
    // date by title, so c4 stays before c2.
    EXPECT_EQ(namesOf(tracks), "c1 c3 c5 c4 c2");
}

// A sorter with no key for the kind leaves the list in its order, though the tail could have ordered
// it: playlist entries by number of tracks (the playlist's own chain is by position), playlists by album.
TEST_F(MakeSortTest, SortersWithoutAKeyLeaveTheListInItsOrder)
{
    const int count = 40;
    std::vector<EntryPtr> entries;
    std::vector<PlaylistPtr> playlists;
    for (int i = 0; i < count; ++i) {
        auto entry = boost::make_shared<PlaylistTrack>();
        // Indexes run from 40 down to 1, against list order, so OriginalIndex+, the playlist's own
        // chain, would reverse the entries if it were ever consulted.
        entry->index = static_cast<std::uint32_t>(count - i);
        entry->entryId = std::to_string(i);
        // Titles fall from 'z' as i rises and are all distinct, so a title sort would move the
        // entries too.
        entry->track = makeTrack([i](Track& t) { t.set_sortTitle(std::string(1, static_cast<char>('z' - i))); });
        entries.push_back(entry);
        auto playlist = boost::make_shared<Playlist>();
        playlist->set_title(std::to_string(count - i));
        // Track counts cycle 0, 1, 2, which a playlist sort by track count would reorder.
        playlist->set_totalTrackCount(static_cast<std::uint32_t>(i % 3));
        playlists.push_back(playlist);
    }
    // Copies of the pointer vectors. Comparing vectors of shared pointers checks for the same
    // objects in the same order.
    const std::vector<EntryPtr> entriesBefore = entries;
    const std::vector<PlaylistPtr> playlistsBefore = playlists;
    for (const bool ascending : {true, false}) {
        SCOPED_TRACE(ascending ? "ascending" : "descending");
        setSort(Sort::numberOfTracks, Sort::PLAYLIST, "p", ascending);
        // TrackCount has no key for playlist entries, so every pair compares equal and the tail is
        // never reached. The list must not move, in either direction.
        makeSort(entries.begin(), entries.end(), Sort::PLAYLIST, "p");
        EXPECT_EQ(entries, entriesBefore);
        setSort(Sort::album, Sort::ITEM_LIST, "pl", ascending);
        // Album has no key for playlists. The ITEM_LIST tail "Name+" would order them by title but
        // is never consulted.
        makeSort(playlists.begin(), playlists.end(), Sort::ITEM_LIST, "pl");
        EXPECT_EQ(playlists, playlistsBefore);
    }
    // The same playlists by their own chain's key do move.
    setSort(Sort::title, Sort::ITEM_LIST, "pl", true);
    makeSort(playlists.begin(), playlists.end(), Sort::ITEM_LIST, "pl");
    EXPECT_NE(playlists, playlistsBefore);
    // Titles compare byte by byte, so "1" comes before "10" through "19" and before "2", which
    // puts "1" first.
    EXPECT_EQ(playlists.front()->get_title(), "1");
}

// The fields that order nothing leave any list as it is; SEE_ALL has no chain of its own, so its list
// by title keeps equal titles in their order.
TEST_F(MakeSortTest, FieldsWithoutAChainAndSeeAllLists)
{
    // Each track gets a title, a disc, a track number running opposite to the disc, a lyrics flag,
    // and upload eligibility for some. A chain that ran on any of these keys would move the
    // tracks.
    const auto t = [](const char* name, const char* title, int disc) {
        return named(name, [=](Track& x) {
            x.set_sortTitle(title);
            x.set_discNum(disc);
            x.set_trackNum(-disc);
            x.set_hasLyrics(disc % 2 == 0);
            x.set_isDevice(true);
            x.set_localFilePath(disc % 3 ? "/a" : "");
        });
    };
    const std::vector<TrackPtr> input = {t("s1", "C", 3), t("s2", "A", 2), t("s3", "B", 9), t("s4", "A", 1),
        t("s5", "Z", 0), t("s6", "A", 4)};
    std::vector<TrackPtr> tracks = input;
    // For SEE_ALL with nothing stored, the sort reported is none, ascending, and the list stays as
    // given.
    EXPECT_EQ(describe(makeSort(tracks.begin(), tracks.end(), Sort::SEE_ALL, "")), "none ascending chosen");
    EXPECT_EQ(namesOf(tracks), "s1 s2 s3 s4 s5 s6");
    // These fields have no chain and no tail, so the list keeps its order on ALBUM too.
    for (const std::int32_t field : {Sort::downloadEligible, Sort::uploadEligible, Sort::none}) {
        for (const bool ascending : {true, false}) {
            setSort(field, Sort::ALBUM, "x", ascending);
            tracks = input;
            makeSort(tracks.begin(), tracks.end(), Sort::ALBUM, "x");
            EXPECT_EQ(namesOf(tracks), "s1 s2 s3 s4 s5 s6") << field << (ascending ? " ascending" : " descending");
        }
    }

    setSort(Sort::title, Sort::SEE_ALL, "", true);
    tracks = input;
    makeSort(tracks.begin(), tracks.end(), Sort::SEE_ALL, "");
    // SEE_ALL's chain is just "Name+", so the three "A" tracks keep their input order: s2, s4, s6.
    EXPECT_EQ(namesOf(tracks), "s2 s4 s6 s3 s1 s5");
    // The same list as an album: equal titles by disc.
    setSort(Sort::title, Sort::ALBUM, "y", true);
    tracks = input;
    makeSort(tracks.begin(), tracks.end(), Sort::ALBUM, "y");
    EXPECT_EQ(namesOf(tracks), "s4 s2 s6 s3 s1 s5");
}

// Each list has its own stored sort.
TEST_F(MakeSortTest, TheSortIsTheListsOwn)
{
    const std::vector<TrackPtr> input = {named("t1", [](Track& x) { x.set_sortTitle("B"); }),
        named("t2", [](Track& x) { x.set_sortTitle("A"); }), named("t3", [](Track& x) { x.set_sortTitle("C"); })};
    // Only sub id "down" gets a stored sort; the next lookup uses another sub id on the same list
    // type.
    setSort(Sort::title, Sort::ITEM_LIST, "down", false);
    std::vector<TrackPtr> tracks = input;
    EXPECT_EQ(describe(makeSort(tracks.begin(), tracks.end(), Sort::ITEM_LIST, "down")), "title descending chosen");
    EXPECT_EQ(namesOf(tracks), "t3 t1 t2");
    tracks = input;
    // Sub id "other" has nothing stored, so ITEM_LIST's default, title ascending, applies.
    EXPECT_EQ(describe(makeSort(tracks.begin(), tracks.end(), Sort::ITEM_LIST, "other")), "title ascending default");
    EXPECT_EQ(namesOf(tracks), "t2 t1 t3");
}

// Empty items end up last ascending and first descending.
TEST_F(MakeSortTest, EmptyItemsInAList)
{
    const std::vector<TrackPtr> input = {named("b", [](Track& x) { x.set_sortTitle("B"); }), TrackPtr(),
        named("a", [](Track& x) { x.set_sortTitle("A"); }), TrackPtr(),
        named("c", [](Track& x) { x.set_sortTitle("C"); })};
    std::vector<TrackPtr> tracks = input;
    // Nothing is stored yet for sub id "", so the default "Name+" puts both empty items after the
    // rest.
    makeSort(tracks.begin(), tracks.end(), Sort::ITEM_LIST, "");
    EXPECT_EQ(namesOf(tracks), "a b c - -");
    setSort(Sort::title, Sort::ITEM_LIST, "", false);
    tracks = input;
    makeSort(tracks.begin(), tracks.end(), Sort::ITEM_LIST, "");
    // Descending, the empty items come first.
    EXPECT_EQ(namesOf(tracks), "- - c b a");

    // Entries without a track after those with one, in their order.
    std::vector<EntryPtr> entries;
    // An empty title means the entry gets no track; entry ids run 0 to 3 in list order.
    for (const char* title : {"", "B", "", "A"}) {
        auto entry = boost::make_shared<PlaylistTrack>();
        entry->entryId = std::to_string(entries.size());
        if (*title)
            entry->track = makeTrack([title](Track& x) { x.set_sortTitle(title); });
        entries.push_back(entry);
    }
    setSort(Sort::title, Sort::PLAYLIST, "p", true);
    makeSort(entries.begin(), entries.end(), Sort::PLAYLIST, "p");
    std::string order;
    for (const EntryPtr& e : entries)
        order += e->entryId;
    // "A" (3) and "B" (1) come first by title. The two trackless entries, 0 and 2, follow in list
    // order.
    EXPECT_EQ(order, "3102");
}

// A catalog entry whose disc number is not a number counts as disc 0; "-1" is the largest.
TEST_F(MakeSortTest, CatalogEntriesByDiscNumber)
{
    std::vector<ItemEntryPtr> entries;
    for (const auto& [title, disc, number] : std::vector<std::tuple<const char16_t*, const char16_t*, const char16_t*>>{
             {u"e1", u"2", u"1"}, {u"e2", u"x", u"2"}, {u"e3", u"-1", u"1"}, {u"e4", u"1", u"1"}, {u"e5", u"", u"1"},
             {u"e6", u"0", u"1"}, {u"e7", u"10", u"1"}}) {
        auto e = boost::make_shared<ItemEntry>();
        e->title = title;
        e->discNum = disc;
        e->trackNum = number;
        entries.push_back(e);
    }
    // Nothing is stored for ALBUM_OVALO "c"; the result orders by disc number, then track number.
    makeSort(entries.begin(), entries.end(), Sort::ALBUM_OVALO, "c");
    std::string order;
    for (const ItemEntryPtr& e : entries)
        order += (order.empty() ? "" : " ") + Foundation::toUtf8(e->title);
    // Trace: "", "0" and "x" all read as disc 0. e5 and e6 tie on track 1 and keep their order,
    // and e2 follows with track 2. Then come discs 1 (e4), 2 (e1) and 10 (e7). "-1" reads as the
    // largest disc, so e3 is last.
    EXPECT_EQ(order, "e5 e6 e2 e4 e1 e7 e3");
}

// Render-side items: without "discNumber" they come first (last descending), in their order, and their
// track numbers are not consulted.
TEST_F(MakeSortTest, JsonItemsByDiscNumber)
{
    const char* const text = R"([{"id":"j1","discNumber":2,"trackNumber":1},{"id":"j2","trackNumber":5},
        {"id":"j3","discNumber":1,"trackNumber":2},{"id":"j4","trackNumber":1},
        {"id":"j5","discNumber":1,"trackNumber":1},{"id":"j6","discNumber":"1"},
        {"id":"j7","discNumber":1}])";
    rapidjson::Document items;
    items.Parse(text);
    ASSERT_FALSE(items.HasParseError());
    // Items with no disc number, or a string one like j6, tie and keep their order (j2 before j4,
    // though j2 has track 5). On disc 1, the item without a track number, j7, precedes tracks 1
    // and 2.
    EXPECT_EQ(describe(makeSort(items.Begin(), items.End(), Sort::ALBUM, "")), "discNumber ascending default");
    EXPECT_EQ(idsOf(items), "j2 j4 j6 j7 j5 j3 j1");

    setSort(Sort::discNumber, Sort::ALBUM, "", false);
    // Re-parsing restores the input order before the second sort.
    items.Parse(text);
    makeSort(items.Begin(), items.End(), Sort::ALBUM, "");
    // Descending: disc 2 first, then disc 1 by track descending with j7 after the numbered ones,
    // then j2, j4 and j6 unchanged.
    EXPECT_EQ(idsOf(items), "j1 j3 j5 j7 j2 j4 j6");
}

TEST_F(MakeSortTest, JsonItemsByIsOvalo)
{
    const char* const text = R"([{"id":"t1","isOvalo":true},{"id":"f1","isOvalo":false},{"id":"m1"},
        {"id":"t2","isOvalo":true},{"id":"m2"},{"id":"f2","isOvalo":"true"}])";
    rapidjson::Document items;
    items.Parse(text);
    // SEE_ALL has no tail, so only the flag orders: first the items without it, then those not
    // holding the literal true (f2's string "true" counts here), then true. Each group keeps its
    // input order.
    setSort(Sort::isOvalo, Sort::SEE_ALL, "", true);
    makeSort(items.Begin(), items.End(), Sort::SEE_ALL, "");
    EXPECT_EQ(idsOf(items), "m1 m2 f1 f2 t1 t2");

    setSort(Sort::isOvalo, Sort::SEE_ALL, "", false);
    items.Parse(text);
    makeSort(items.Begin(), items.End(), Sort::SEE_ALL, "");
    // Descending reverses the groups but not the order inside each.
    EXPECT_EQ(idsOf(items), "t1 t2 f1 f2 m1 m2");
}

// Thousands of render-side items, many without a disc number or a track number or with a text there:
// sorting stays inside the list and gives the chain's order, items equal under it in their order.
TEST_F(MakeSortTest, ThousandsOfJsonItemsManyWithoutDiscNumber)
{
    const char* const names[] = {"ALPHA", "BRAVO", "CHARLIE", "DELTA"};
    const int count = 5000;
    // A constant seed makes the generated items, and so any failure, the same on every run.
    std::mt19937 generator(20240613);
    // The keys the chain reads for one item. hasDisc is false both when discNumber is absent and
    // when it holds the text "2".
    struct Key {
        bool hasDisc;
        double disc;
        bool hasTrack;
        double track;
        std::string name;
    };
    std::vector<Key> keys;
    rapidjson::Document original;
    original.SetArray();
    auto& allocator = original.GetAllocator();
    for (int i = 0; i < count; ++i) {
        Key key{};
        rapidjson::Value item(rapidjson::kObjectType);
        item.AddMember("id", i, allocator);
        // Out of ten draws: 0 to 4 give a numeric disc, with a half added for 0; 5 and 6 give the
        // text "2"; 7 to 9 give no disc number.
        const unsigned discKind = generator() % 10;
        if (discKind < 5) {
            key.hasDisc = true;
            // Example: a draw of 3 gives disc 3.5 when discKind is 0, and disc 3 when discKind is
            // 2.
            key.disc = static_cast<double>(generator() % 6) + (discKind == 0 ? 0.5 : 0.0);
            item.AddMember("discNumber", key.disc, allocator);
        } else if (discKind < 7) {
            item.AddMember("discNumber", "2", allocator);
        }
        // Three draws in four give a track number.
        if (generator() % 4) {
            key.hasTrack = true;
            // Track numbers run from -3 to 26, so negatives are included: a draw of 0 gives -3.
            key.track = static_cast<double>(static_cast<int>(generator() % 30) - 3);
            item.AddMember("trackNumber", key.track, allocator);
        }
        key.name = names[generator() % 4];
        item.AddMember("name", rapidjson::Value(key.name.c_str(), allocator), allocator);
        original.PushBack(item, allocator);
        keys.push_back(key);
    }

    for (const bool ascending : {true, false}) {
        SCOPED_TRACE(ascending ? "ascending" : "descending");
        // The order the chain Disc, TrackNum (both in the sort's direction), Name (ascending) gives: a
        // missing number before present ones (after them descending), two missing ones equal.
        const int d = ascending ? 1 : -1;
        // The expected position of item i under "Disc~ TrackNum~ Name+". Multiplying by d flips
        // number order for descending: an item without a disc ranks 0, below present discs
        // ascending and above them (at -1) descending. Items without a disc, or with a disc but no
        // track, tie without a tie-break, so the later fields are zeroed and only i, their input
        // position, decides. The name, used only when both numbers are present, is not multiplied,
        // since Name stays ascending.
        const auto rank = [&](int i) {
            const Key& k = keys[static_cast<std::size_t>(i)];
            const bool trackDecides = k.hasDisc && k.hasTrack;
            return std::make_tuple(d * (k.hasDisc ? 1 : 0), k.hasDisc ? d * k.disc : 0.0,
                k.hasDisc ? d * (k.hasTrack ? 1 : 0) : 0, trackDecides ? d * k.track : 0.0,
                trackDecides ? k.name : std::string(), i);
        };
        // i ends every rank, so no two ranks are equal and std::sort's lack of stability cannot
        // change the expected order.
        std::vector<int> expected(count);
        for (int i = 0; i < count; ++i)
            expected[static_cast<std::size_t>(i)] = i;
        std::sort(expected.begin(), expected.end(), [&](int a, int b) { return rank(a) < rank(b); });

        // discNumber on ITEM_LIST gives "Disc~ TrackNum~" followed by the tail "Name+".
        setSort(Sort::discNumber, Sort::ITEM_LIST, "many", ascending);
        rapidjson::Document items;
        // A fresh copy for each direction, so the second sort also starts from the input order.
        items.CopyFrom(original, items.GetAllocator());
        makeSort(items.Begin(), items.End(), Sort::ITEM_LIST, "many");
        ASSERT_EQ(items.Size(), static_cast<rapidjson::SizeType>(count));
        std::vector<int> actual;
        for (const rapidjson::Value& item : items.GetArray())
            actual.push_back(item["id"].GetInt());
        // Every item once, by disc number first, those without one in their order.
        std::vector<int> ids = actual;
        // Sorting the ids and matching them to 0 through count - 1 shows every item appears
        // exactly once.
        std::sort(ids.begin(), ids.end());
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(ids[static_cast<std::size_t>(i)], i);
        // A weaker check: only the disc order, with items lacking a disc kept in input order. A
        // failure here points at the disc sorter itself rather than the later sorters.
        const auto discRank = [&](int i) {
            const Key& k = keys[static_cast<std::size_t>(i)];
            return std::make_tuple(d * (k.hasDisc ? 1 : 0), k.hasDisc ? d * k.disc : 0.0, k.hasDisc ? 0 : i);
        };
        EXPECT_TRUE(
            std::is_sorted(actual.begin(), actual.end(), [&](int a, int b) { return discRank(a) < discRank(b); }));
        // And the whole chain's order.
        EXPECT_EQ(actual, expected);
    }
}

// A track's keys are read under its lock: a sort waits while another thread holds it.
TEST_F(MakeSortTest, TrackKeysAreReadUnderTheTracksLock)
{
    std::vector<TrackPtr> tracks = {named("b", [](Track& x) { x.set_sortTitle("B"); }),
        named("a", [](Track& x) { x.set_sortTitle("A"); })};
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool release = false;
    // The holder thread takes track "a"'s lock, reports this through held, and keeps the lock
    // until release is set.
    std::thread holder([&] {
        tracks[1]->getLock().lock();
        {
            std::unique_lock<std::mutex> guard(mutex);
            held = true;
            changed.notify_all();
            changed.wait(guard, [&] { return release; });
        }
        tracks[1]->getLock().unlock();
    });
    {
        // The sort starts only once the lock is held, so it cannot read the track first.
        std::unique_lock<std::mutex> guard(mutex);
        changed.wait(guard, [&] { return held; });
    }
    // The sort runs on its own thread so that this thread can observe it blocking.
    auto sorting = std::async(std::launch::async, [&] { makeSort(tracks.begin(), tracks.end(), Sort::ITEM_LIST, ""); });
    // Still running after 200 ms means it is waiting on the track's lock.
    EXPECT_EQ(sorting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    {
        // Setting release lets the holder unlock the track, so the sort can finish.
        std::lock_guard<std::mutex> guard(mutex);
        release = true;
        changed.notify_all();
    }
    holder.join();
    // get waits for the sort and rethrows any exception it threw.
    sorting.get();
    EXPECT_EQ(namesOf(tracks), "a b");
}

} // namespace
