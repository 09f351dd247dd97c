/*
 * Checks what each Track setter stores. Each test looks at the value read back, the text kept in
 * the property store, and the set of changed columns that the next commit would save. Text setters
 * either trim blanks or keep them, depending on the column. Album setters also move the album id,
 * and date setters add a sortable value in seconds. Progress and property-only setters change
 * values without marking any column. The album setters are also checked for the debug lines they
 * log.
 */
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "library/AlbumId.h"
#include "library/MetadataContainer.h"
#include "library/MetadataManager.h"
#include "library/Track.h"
#include "native/Util/Strings.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

namespace {

using Foundation::details::ScopedLock;
using Columns = std::set<std::int32_t>;
// A copy of the text a name column holds when it has no value.
const std::string unknown = Track::unknown;

// Reads the stored text while holding the track's lock, which direct property access needs.
std::string storedText(const Track& track, const std::string& key)
{
    ScopedLock guard(track.getLock());
    return track.getStringProperty(key);
}

TEST(TrackSettersTest, TextSettersTrimDefaultAndRecordTheirColumn)
{
    using Setter = void (Track::*)(const std::string&);
    using Getter = std::string (Track::*)() const;
    // Describes one setter: the key it stores under, its setter and getter as member pointers, the
    // input, the expected read-back value, and the columns the call marks changed.
    struct Row {
        const char* key;
        Setter set;
        Getter get;
        const char* in;
        std::string out;
        Columns changed;
    };
    // Name columns are trimmed of spaces, tabs and newlines. A blank result, or the literal
    // __UNKNOWN__, becomes the unknown text. A value equal to the current one marks no column.
    // That is why the blank albumArtistName and the empty downloadStatus rows expect an empty set
    // on a fresh track.
    const Row rows[] = {
        {"albumArtistName", &Track::set_albumArtistName, &Track::get_albumArtistName, " \t ", unknown, {}},
        {"albumArtistName", &Track::set_albumArtistName, &Track::get_albumArtistName, "__UNKNOWN__", unknown, {}},
        {"name", &Track::set_name, &Track::get_name, " Title ", "Title", {Track::name}},
        {"genre", &Track::set_genre, &Track::get_genre, "Jazz\n", "Jazz", {Track::genre}},
        {"sortTitle", &Track::set_sortTitle, &Track::get_sortTitle, "T", "T", {Track::sortTitle}},
        {"sortAlbumName", &Track::set_sortAlbumName, &Track::get_sortAlbumName, "A ", "A", {Track::sortAlbumName}},
        {"albumPrimaryGenre", &Track::set_albumPrimaryGenre, &Track::get_albumPrimaryGenre, "G", "G",
            {Track::albumPrimaryGenre}},
        {"artistName", &Track::set_artistName, &Track::get_artistName, "Band", "Band", {Track::artistName}},
        {"sortArtistName", &Track::set_sortArtistName, &Track::get_sortArtistName, "B", "B", {Track::sortArtistName}},
        // Album columns move the album id too.
        {"albumName", &Track::set_albumName, &Track::get_albumName, " Album", "Album", {Track::albumId, Track::albumName}},
        {"sortAlbumArtistName", &Track::set_sortAlbumArtistName, &Track::get_sortAlbumArtistName, "AA", "AA",
            {Track::albumId, Track::sortAlbumArtistName}},
        // Catalog ids and other plain texts keep their blanks, and an empty text stays empty.
        {"pexo", &Track::set_pexo, &Track::get_pexo, " B0X", " B0X", {Track::pexo}},
        {"albumPexo", &Track::set_albumPexo, &Track::get_albumPexo, "B0A ", "B0A ", {Track::albumPexo}},
        {"artistPexo", &Track::set_artistPexo, &Track::get_artistPexo, " ", " ", {Track::artistPexo}},
        {"albumArtistPexo", &Track::set_albumArtistPexo, &Track::get_albumArtistPexo, "X", "X", {Track::albumArtistPexo}},
        {"objectId", &Track::set_objectId, &Track::get_objectId, "o", "o", {Track::objectId}},
        {"localFilePath", &Track::set_localFilePath, &Track::get_localFilePath, " /p ", " /p ", {Track::localFilePath}},
        {"ovaloStatus", &Track::set_ovaloStatus, &Track::get_ovaloStatus, "OVALO", "OVALO", {Track::ovaloStatus}},
        {"isMusicSubscription", &Track::set_isMusicSubscription, &Track::get_isMusicSubscription, "SUBSCRIPTION",
            "SUBSCRIPTION", {Track::isMusicSubscription}},
        {"downloadStatus", &Track::set_downloadStatus, &Track::get_downloadStatus, "", "", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.key) + " <- '" + row.in + "'");
        Track track("ML-t");
        // Read before the setter runs, so the comparison below shows whether this call moved the
        // album id.
        const std::uint32_t albumIdBefore = track.get_albumId();
        (track.*row.set)(row.in);
        EXPECT_EQ((track.*row.get)(), row.out);
        EXPECT_EQ(track.changedColumns(), row.changed);
        // The stored text is checked only for rows that change a column.
        if (!row.changed.empty()) {
            EXPECT_EQ(storedText(track, row.key), row.out);
        }
        ScopedLock guard(track.getLock());
        // The album id must move exactly for the rows whose changed set includes albumId, which
        // are the albumName and sortAlbumArtistName rows.
        EXPECT_EQ(track.get_albumId() != albumIdBefore, row.changed.count(Track::albumId) != 0);
    }
}

TEST(TrackSettersTest, OtherColumnsStoreTheirKind)
{
    Track track("ML-k");
    track.set_duration(300);
    track.set_trackNum(-1);
    track.set_discNum(2);
    track.set_isDevice(true);
    track.set_purchased(true);
    track.set_uploaded(true);
    track.set_isCloud(true);
    track.set_instantImport(true);
    track.set_hasLyrics(true);
    track.set_contributors({{"C1", "One"}});
    track.set_uploadStatus(Kelvra::Upload::uploadError);
    // Each setter marks its own column, whatever the kind of value it stores.
    EXPECT_EQ(track.changedColumns(),
        (Columns{Track::duration, Track::isCloud, Track::isDevice, Track::purchased, Track::uploaded,
            Track::instantImport, Track::hasLyrics, Track::trackNum, Track::discNum, Track::contributors,
            Track::uploadStatus}));
    ScopedLock guard(track.getLock());
    const MetadataContainer& store = track.getPropertyStore();
    // The which() index of each stored variant shows the kind the value was kept as. trackNum and
    // discNum share one kind, the two flags share another, and duration has a kind of its own.
    const std::pair<const char*, int> kinds[] = {{"duration", 6}, {"trackNum", 4}, {"discNum", 4}, {"isDevice", 1},
        {"purchased", 1}, {"contributors", 7}, {"uploadStatus", 10}};
    for (const auto& kind : kinds)
        EXPECT_EQ(store.getValue(kind.first).which(), kind.second) << kind.first;
    // trackNum keeps its negative value when read back as a signed integer.
    EXPECT_EQ(track.getIntProperty("trackNum"), -1);
    EXPECT_EQ(track.getUploadStatusProperty("uploadStatus"), Kelvra::Upload::uploadError);

    // An unchanged value adds nothing; a value set back keeps its number until the commit.
    track.commit();
    track.set_duration(300);
    EXPECT_TRUE(track.changedColumns().empty());
    track.set_trackNum(5);
    track.set_trackNum(-1);
    EXPECT_EQ(track.changedColumns(), Columns{Track::trackNum});
}

TEST(TrackSettersTest, DateSettersKeepTheSortableForm)
{
    using Setter = void (Track::*)(const std::string&);
    using Sortable = std::int64_t (Track::*)() const;
    struct Row {
        const char* key;
        Setter set;
        Sortable sortable;
        Track::Column column;
    };
    const Row rows[] = {
        {"purchaseDate", &Track::set_purchaseDate, &Track::get_sortablePurchaseDate, Track::purchaseDate},
        {"uploadDate", &Track::set_uploadDate, &Track::get_sortableUploadDate, Track::uploadDate},
        {"downloadDate", &Track::set_downloadDate, &Track::get_sortableDownloadDate, Track::downloadDate},
        {"creationDate", &Track::set_creationDate, &Track::get_sortableCreationDate, Track::creationDate},
        {"albumReleaseDate", &Track::set_albumReleaseDate, &Track::get_sortableAlbumReleaseDate,
            Track::albumReleaseDate},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        Track track("ML-d");
        (track.*row.set)("2013-01-01T00:00:00Z");
        // 2013-01-01T00:00:00Z is 15706 days after 1970-01-01, and 15706 × 86400 = 1356998400
        // seconds.
        EXPECT_EQ((track.*row.sortable)(), 1356998400);
        // Only the date's own column is marked. Its sortable companion is stored under "sortable_"
        // plus the key and has no column of its own.
        EXPECT_EQ(track.changedColumns(), Columns{row.column});
        EXPECT_EQ(storedText(track, row.key), "2013-01-01T00:00:00Z");
        ScopedLock guard(track.getLock());
        EXPECT_EQ(track.getUIntProperty(std::string("sortable_") + row.key), 1356998400u);
        EXPECT_EQ(track.getPropertyStore().getValue(std::string("sortable_") + row.key).which(), 6);
    }
}

TEST(TrackSettersTest, SetIdOnlyOnUnmanagedTracksAndOnlyLibraryIds)
{
    Track track("ML-old");
    // An id like "catalog-id" is ignored on an unmanaged track and marks nothing. An id like
    // "ML-new" replaces both the id and its stored text.
    track.set_id("catalog-id");
    EXPECT_EQ(track.get_id(), "ML-old");
    EXPECT_TRUE(track.changedColumns().empty());
    track.set_id("ML-new");
    EXPECT_EQ(track.get_id(), "ML-new");
    EXPECT_EQ(storedText(track, "id"), "ML-new");
    EXPECT_EQ(track.changedColumns(), Columns{Track::id});

    TestSupport::ScopedTempHome home;
    auto manager = boost::make_shared<MetadataManager>(Foundation::toWide(home.root() + "/db"));
    Track managed(manager, "ML-managed");
    // A managed track refuses set_id with runtime_error and keeps its id. FAIL runs only if no
    // exception was thrown.
    try {
        managed.set_id("ML-other");
        FAIL() << "set_id on a managed track must throw";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "set_id should only be called when the track is unmanaged");
    }
    EXPECT_EQ(managed.get_id(), "ML-managed");
}

TEST(TrackSettersTest, ProgressSettersAnswerWhetherTheValueChanged)
{
    Track track;
    // A progress setter returns true only when the value differs. Download progress starts at 0,
    // so setting 0 returns false. Neither setter marks a column or creates a stored property.
    EXPECT_TRUE(track.set_uploadProgress(42));
    EXPECT_FALSE(track.set_uploadProgress(42));
    EXPECT_FALSE(track.set_downloadProgress(0));
    EXPECT_TRUE(track.set_downloadProgress(7));
    EXPECT_EQ(track.get_uploadProgress(), 42);
    EXPECT_EQ(track.get_downloadProgress(), 7);
    EXPECT_TRUE(track.changedColumns().empty());
    ScopedLock guard(track.getLock());
    EXPECT_FALSE(track.hasProperty("uploadProgress"));
}

TEST(TrackSettersTest, PropertySettersWriteTheStoreOnly)
{
    Track track;
    // These setters write only the store and mark no column. Lyricist and publisher are trimmed,
    // and a blank one becomes unknown. orderId keeps its blanks.
    track.set_lyricist("  ");
    track.set_publisher(" Label ");
    track.set_orderId(" 1 ");
    track.set_status("AVAILABLE");
    track.set_usedCurrentAlbumDeduction(true);
    Kelvra::Ovalo::ParentalControlsEntry entry;
    entry.hasExplicitLanguage = Foundation::toWide("true");
    track.set_parentalControlsEntry(entry);
    EXPECT_EQ(track.get_lyricist(), unknown);
    EXPECT_EQ(track.get_publisher(), "Label");
    EXPECT_EQ(track.get_orderId(), " 1 ");
    EXPECT_EQ(track.get_status(), "AVAILABLE");
    EXPECT_TRUE(track.changedColumns().empty());
    ScopedLock guard(track.getLock());
    EXPECT_TRUE(track.getBoolProperty("usedCurrentAlbumDeduction"));
    EXPECT_EQ(track.getParentalControlsEntryProperty("parentalControlsEntry"), entry);
}

// Collects the Track category's log lines as level letter, function and message. Lines that do not
// parse as plain records, or that come from other categories, are dropped.
std::vector<std::string> trackMessages(const TestSupport::LogRecords& logs)
{
    std::vector<std::string> lines;
    for (const TestSupport::LogEntry& entry : logs.entries()) {
        const auto record = TestSupport::parsePlainRecord(entry.line);
        if (record && record->category == "Track")
            lines.push_back(std::string(1, record->level) + " " + record->function + " " + record->message);
    }
    return lines;
}

TEST(TrackSettersTest, AlbumSettersLogTheirChange)
{
    Track track("ML-log");
    track.set_sortAlbumArtistName("A.C/DC");
    // This commit makes "A.C/DC" the committed sort album artist name, which the later lines
    // report as the old value.
    track.commit();
    const auto logs = TestSupport::captureLogs();
    // The change lines are logged at debug level, so the minimum level is lowered once capture has
    // started.
    ASSERT_TRUE(Kelvra::Logging::instance().setMinLogLevel(QStringLiteral("DEBUG")));
    track.set_albumName("Old");
    // This repeated call logs nothing, since the value did not change.
    track.set_albumName("Old");
    track.set_albumName("New");
    track.set_sortArtistName("Sort");
    track.set_sortAlbumArtistName("First");
    track.set_sortAlbumArtistName("AC/DC x");
    // In the sort album artist lines, "." is written as %2E, "/" as %2F and a space as %20. The
    // new value is labelled res rather than new.
    EXPECT_EQ(trackMessages(*logs), (std::vector<std::string>{
        "D Track::set_albumName Changing albumName old: __UNKNOWN__ new: Old",
        "D Track::set_albumName Changing albumName old: Old new: New",
        "D Track::set_sortArtistName Changing sortArtistName old: __UNKNOWN__ new: Sort",
        // The old value is the committed one, both %-encoded.
        "D Track::set_sortAlbumArtistName Changing sortAlbumArtistName old: A%2EC%2FDC res: First",
        "D Track::set_sortAlbumArtistName Changing sortAlbumArtistName old: A%2EC%2FDC res: AC%2FDC%20x",
    }));
    // The album id follows the latest album name and the latest sort album artist name.
    EXPECT_EQ(track.get_albumId(), computeAlbumId("New", "AC/DC x"));
}

} // namespace
