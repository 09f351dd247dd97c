/*
 * Tests how a playlist turns its state into output: album-hash image cache keys and image URLs,
 * storing art URLs with cache purging, the CSV header and rows, full, detail and summary JSON
 * objects, and the JSON of single track-list entries. Each test adds tracks to a
 * PlaylistTestLibrary, makes playlists watched by that library, sets their properties and compares
 * the produced text with exact expected strings. Three customer account flags are cleared before
 * each test. After each test the library must have recorded no calls made while a playlist lock
 * was held.
 */
#include <fstream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "features/Playlist.h"
#include "features/PlaylistTestLibrary.h"
#include "library/Track.h"
#include "native/Util/Strings.h"
#include "platform/cef/CefString.h"
#include "services/CustomerInfo.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"
#include "web/Image/UrlUtils.h"

namespace {

using PlaylistTesting::PlaylistTestLibrary;

// Runs under a temporary home directory, which the CSV test uses to hold a real local file for a
// downloaded track.
class PlaylistOutputTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        // These flags are set through CustomerInfo without any object, so they are not tied to a
        // single test; clearing them gives every test the same account state.
        Kelvra::CustomerInfo::setOvaloAccount(false);
        Kelvra::CustomerInfo::setSubscriptionAccount(false);
        Kelvra::CustomerInfo::setSubscriptionPlaybackAccess(false);
    }
    // Any library call recorded while a playlist held its lock fails the test, so every output
    // path below is checked for it.
    void TearDown() override { EXPECT_EQ(library.callsUnderPlaylistLock, std::vector<std::string>()); }

    // A library track of its own album.
    boost::shared_ptr<Track> addAlbumTrack(const std::string& id, const std::string& album)
    {
        // The album id is recomputed after the name is set, so tracks given the same album name
        // share an id, which the hash test depends on.
        return library.add(id, [&](Track& t) {
            t.set_albumName(album);
            t.updateAlbumId();
        });
    }

    // Writes whatever the callback emits into an in-memory buffer and returns it as a string; the
    // callback must produce complete JSON, so callers of toJSON open and close the object
    // themselves.
    template <typename Write> static std::string jsonOf(Write write)
    {
        rapidjson::StringBuffer buffer;
        Kelvra::JSON::Writer writer(buffer);
        write(writer);
        return buffer.GetString();
    }

    // The row is converted to UTF-8 so expected strings with non-ASCII text, such as Große,
    // compare byte for byte.
    static std::string csvRow(const Playlist& playlist) { return Foundation::toUtf8(playlist.toCSVstr()); }

    PlaylistTestLibrary library;
};

TEST_F(PlaylistOutputTest, AlbumHashCombinesTheFirstDistinctAlbumIds)
{
    using Kelvra::Image::hashCombine;
    // Pins hashCombine itself: seed 2593626804 combined with 42 and then 7 gives 3458938191, so
    // the expectations below can be built from the same function.
    EXPECT_EQ(hashCombine(hashCombine(2593626804u, 42), 7), 3458938191u);
    // With no entries the hash is just the seed written in decimal.
    EXPECT_EQ(playlistAlbumHash({}, 9), "2593626804");

    const std::uint32_t a = addAlbumTrack("a1", "Album A")->get_albumId();
    addAlbumTrack("a2", "Album A");
    const std::uint32_t b = addAlbumTrack("b1", "Album B")->get_albumId();
    const std::uint32_t c = addAlbumTrack("c1", "Album C")->get_albumId();
    ASSERT_TRUE(a != b && b != c && a != c);
    Playlist playlist("p");
    library.watch(playlist);
    // Entries are comma-separated entryId;trackId pairs; e2 names no library track and e3 repeats
    // Album A, so only a, b and c take part in the hash.
    playlist.setTrackList("e1;a1,e2;missing,e3;a2,e4;b1,e5;c1");
    const auto entries = playlist.getTracks();
    struct Row {
        std::size_t limit;
        std::uint32_t expected;
    };
    // The limit counts distinct album ids: limit 1 folds in a only, limit 2 adds b after skipping
    // the missing track and the repeated album, and limit 9 stops after c because there are only
    // three.
    const Row rows[] = {
        {1, hashCombine(2593626804u, a)},
        {2, hashCombine(hashCombine(2593626804u, a), b)},
        {9, hashCombine(hashCombine(hashCombine(2593626804u, a), b), c)},
    };
    for (const Row& row : rows)
        EXPECT_EQ(playlistAlbumHash(entries, row.limit), std::to_string(row.expected)) << row.limit;
    // Both image cache keys use the hash over all three albums, prefixed by their kind and the
    // playlist id.
    EXPECT_EQ(playlist.bannerCacheKey(entries), "pltbnr_p_" + std::to_string(rows[2].expected));
    EXPECT_EQ(playlist.fourSquareCacheKey(entries), "plt4s_p_" + std::to_string(rows[2].expected));
}

TEST_F(PlaylistOutputTest, UserPlaylistsGenerateTheirImagesOthersUseTheStoredUrls)
{
    Playlist user("p42");
    library.watch(user);
    user.setType("user");
    user.setStringProperty("bannerArtUrl", "https://art.example/banner.jpg");
    // A user playlist ignores the stored banner URL and builds one from its cache key; with no
    // tracks the hash part is the bare seed.
    EXPECT_EQ(user.getBannerImageUrl(), "https://image/playlist.jpg?kelvra-cache-key=pltbnr_p42_2593626804");
    EXPECT_EQ(user.getFourSquareImageUrl(), "https://image/playlist.jpg?kelvra-cache-key=plt4s_p42_2593626804");

    Playlist catalog("c1");
    library.watch(catalog);
    catalog.setType("catalog");
    catalog.setStringProperty("bannerArtUrl", "https://art.example/banner.jpg");
    catalog.setStringProperty("fourSquareArtUrl", "https://art.example/four.jpg");
    // Other types return the stored URLs unchanged.
    EXPECT_EQ(catalog.getBannerImageUrl(), "https://art.example/banner.jpg");
    EXPECT_EQ(catalog.getFourSquareImageUrl(), "https://art.example/four.jpg");
}

TEST_F(PlaylistOutputTest, PlaylistIdFromCacheKey)
{
    // The id is what lies between the first and the last underscore; a key without any underscore
    // comes back whole, and with a single underscore only the prefix is dropped.
    const std::pair<const char*, const char*> rows[] = {
        {"pltbnr_p42_123", "p42"},
        {"plt4s_p42_123", "p42"},
        {"nokey", "nokey"},
        {"pltbnr_p42", "p42"},
        // Ids of new playlists hold "_" themselves; the hash never does.
        {"pltbnr_create_temp_7_2593626804", "create_temp_7"},
        {"plt4s_create_temp_7_1", "create_temp_7"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(playlistIdFromCacheKey(CefString(row.first)), row.second) << row.first;
}

TEST_F(PlaylistOutputTest, StoringArtUrlsPurgesOnlyAReplacedPicture)
{
    using Kelvra::Image::addCacheKeyToUrl;
    using Kelvra::Image::generateCacheKey;
    const std::string first = "https://art.example/one.jpg";
    const std::string second = "https://art.example/two.jpg";
    // The expected keys come from the same generator with the plt_ prefix, one per URL.
    const std::string firstKey = generateCacheKey(u"plt_", first).ToString();
    const std::string secondKey = generateCacheKey(u"plt_", second).ToString();
    // Distinct keys are required, or the purge check could not tell the two pictures apart.
    ASSERT_NE(firstKey, secondKey);
    struct Row {
        const char* key;
        std::function<void(Playlist&, const std::string&)> set;
    };
    const Row rows[] = {
        {"bannerArtUrl", [](Playlist& p, const std::string& url) { p.setBannerArtUrl(url); }},
        {"fourSquareArtUrl", [](Playlist& p, const std::string& url) { p.setFourSquareArtUrl(url); }},
    };
    for (const Row& row : rows) {
        // Each row starts with an empty purge record and a fresh playlist, so the two setters are
        // checked separately.
        library.purged.clear();
        Playlist playlist("p");
        // An empty URL on a fresh playlist stores nothing at all.
        row.set(playlist, "");
        EXPECT_FALSE(playlist.hasProperty(row.key));
        row.set(playlist, first);
        // The stored value is the URL with its cache key appended as a query parameter.
        EXPECT_EQ(playlist.getStringProperty(row.key), first + "?kelvra-cache-key=" + firstKey);
        row.set(playlist, first);
        // Storing the same URL again purges nothing.
        EXPECT_TRUE(library.purged.empty()) << row.key;
        row.set(playlist, second);
        // Replacing it purges exactly the old key, once.
        EXPECT_EQ(library.purged, std::vector<std::string>{firstKey}) << row.key;
        EXPECT_EQ(playlist.getStringProperty(row.key), second + "?kelvra-cache-key=" + secondKey);
        row.set(playlist, "");
        // A later empty URL leaves the current picture in place.
        EXPECT_EQ(playlist.getStringProperty(row.key), second + "?kelvra-cache-key=" + secondKey);
    }
}

TEST_F(PlaylistOutputTest, CsvHeaderAndRows)
{
    EXPECT_EQ(Foundation::toUtf8(Playlist::csvHeader()),
        "id,leftNavCat,type,isFollowed,pexo,title,description,curatedBy,isOvalo,isMusicSubscription,"
        "numOwnedTracks,canAccess,isDownloadElig,isDownloaded,durationSecs,trackList");

    // The track's local path points at a file created here in the temporary home.
    const std::string file = tempHome.root() + "/song.mp3";
    std::ofstream(file) << "audio";
    library.add("bought", [&](Track& t) {
        t.set_purchased(true);
        t.set_objectId("obj");
        t.set_downloadStatus("downloaded");
        t.set_localFilePath(file);
    });
    library.add("plain");

    Playlist user("p1");
    library.watch(user);
    user.setType("user");
    user.set_title("The \"best\" songs");
    user.set_description("Große \"Hits\"");
    user.set_curatedBy("Me");
    // 4000000000 exceeds the signed 32-bit range and still appears in full in the row.
    user.set_durationSeconds(4000000000u);
    // The second entry still resolves despite its entry id; the third names no library track, and
    // its quotes, like those in the title and description, become single quotes in the output.
    user.setTrackList("e1;bought,bogusEntryId;plain,e3;\"q\"");
    // In header order, numOwnedTracks is 1 from the purchased track, canAccess, download-eligible
    // and downloaded are all 1, and the track list quotes each track id and ends every one with "
    // ; ".
    EXPECT_EQ(csvRow(user), "\"p1\",\"user\",\"user\",0,\"\",\"The 'best' songs\",\"Große 'Hits'\",\"Me\",0,0,1,1,1,1,"
                            "4000000000,\"bought\" ; \"plain\" ; \"'q'\" ; ");

    // Logs are captured from here on, so only the catalog's bad entries are counted.
    const auto logs = TestSupport::captureLogs();
    Playlist catalog("c1");
    library.watch(catalog);
    catalog.setType("catalog");
    catalog.set_pexo("B0PL");
    catalog.set_isFollowed(true);
    catalog.set_isOvalo(true);
    // With isAuto set, the leftNavCat column reads auto instead of the type.
    catalog.setBoolProperty("isAuto", true);
    // "bad" has no separator and "x;y;z" has two; each is reported and left out, keeping only
    // plain.
    catalog.setTrackList("e1;plain,bad,x;y;z");
    // For this catalog the access and download columns are 0 and the downloaded column is empty.
    EXPECT_EQ(csvRow(catalog), "\"c1\",\"auto\",\"catalog\",1,\"B0PL\",\"\",\"\",\"\",1,0,0,0,0,,0,\"plain\" ; ");
    const auto errors = logs->withEvent("BadPlaylistTrackListEntry");
    // One report per malformed entry, in track-list order.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].field("entry"), "bad");
    EXPECT_EQ(errors[1].field("entry"), "x;y;z");
    EXPECT_EQ(errors[0].category, "Playlist");
    EXPECT_EQ(errors[0].field("function"), TestSupport::asFieldValue("Playlist::toCSVstr"));

    // The column follows the active text; an empty one is left empty without a report.
    catalog.setUseLocalTrackList(true);
    const std::string row = csvRow(catalog);
    // Duration 0 is followed by an empty track-list column.
    EXPECT_EQ(row.substr(row.size() - 3), ",0,");
    // The count stays at the two earlier reports.
    EXPECT_EQ(logs->withEvent("BadPlaylistTrackListEntry").size(), 2u);
}

TEST_F(PlaylistOutputTest, FullJsonObjects)
{
    library.add("bought", [](Track& t) {
        t.set_purchased(true);
        t.set_objectId("obj");
        t.set_isMusicSubscription("NOT_SUBSCRIPTION");
    });
    Playlist user("p1");
    library.watch(user);
    user.setType("user");
    user.set_title("Mine");
    user.set_totalTrackCount(1);
    user.set_durationSeconds(200);
    user.setTrackList("e1;bought");
    // The image key uses the album hash limited to four distinct albums, and a user playlist also
    // writes canAccessAnyTracks and isDownloaded.
    EXPECT_EQ(jsonOf([&](Kelvra::JSON::Writer& w) { user.writeJSON(w); }),
        R"({"uniqueId":"p1","id":"p1","category":"user","isShared":false,"addToLibraryStatus":"TRUE",)"
        R"("type":"playlist","pexo":"","title":"Mine","description":"","curatedBy":"","numOwned":1,)"
        R"("canAccess":true,"isLocal":false,"isCurator":false,"totalTrackCount":1,"durationSeconds":200,)"
        R"("sharingUrl":"","sharedId":"","canAccessAnyTracks":false,"isOvalo":false,"isMusicSubscription":true,)"
        R"("image":"https://image/playlist.jpg?kelvra-cache-key=plt4s_p1_)" +
            playlistAlbumHash(user.getTracks(), 4) + R"(","isDownloadEligible":true,"isDownloaded":false})");

    Playlist shared("s1");
    library.watch(shared);
    shared.setType("shared");
    shared.set_sharedId("share-9");
    shared.setStringProperty("sharingUrl", "https://share.example/s1");
    shared.setBoolProperty("isCurator", true);
    shared.setStringProperty("fourSquareArtUrl", "https://art.example/four.jpg");
    // A shared playlist writes isShared true, addToLibraryStatus FALSE, its stored four-square URL
    // as the image, and no isDownloaded member.
    EXPECT_EQ(jsonOf([&](Kelvra::JSON::Writer& w) { shared.writeJSON(w); }),
        R"({"uniqueId":"s1","id":"s1","category":"shared","isShared":true,"addToLibraryStatus":"FALSE",)"
        R"("type":"playlist","pexo":"","title":"","description":"","curatedBy":"","numOwned":0,)"
        R"("canAccess":true,"isLocal":false,"isCurator":true,"totalTrackCount":0,"durationSeconds":0,)"
        R"("sharingUrl":"https://share.example/s1","sharedId":"share-9","canAccessAnyTracks":false,)"
        R"("isOvalo":false,"isMusicSubscription":false,"image":"https://art.example/four.jpg",)"
        R"("isDownloadEligible":false})");

    // No access refresh for a catalog playlist: its flags stay as stored.
    Playlist catalog("c1");
    library.watch(catalog);
    catalog.setType("catalog");
    catalog.set_pexo("B0PL");
    catalog.set_isFollowed(true);
    catalog.set_isOvalo(true);
    catalog.set_curatedBy("Editors");
    catalog.setTrackList("e1;bought");
    // The catalog object has no canAccessAnyTracks member and an empty image, as no four-square
    // URL was stored.
    EXPECT_EQ(jsonOf([&](Kelvra::JSON::Writer& w) { catalog.writeJSON(w); }),
        R"({"uniqueId":"c1","id":"c1","category":"catalog","isShared":false,"addToLibraryStatus":"TRUE",)"
        R"("type":"playlist","pexo":"B0PL","title":"","description":"","curatedBy":"Editors","numOwned":1,)"
        R"("canAccess":false,"isLocal":false,"isCurator":false,"totalTrackCount":0,"durationSeconds":0,)"
        R"("sharingUrl":"","sharedId":"","isOvalo":true,"isMusicSubscription":false,"image":"",)"
        R"("isDownloadEligible":true,"isDownloaded":false})");
}

TEST_F(PlaylistOutputTest, DetailMembersAndSummary)
{
    Playlist playlist("p1");
    library.watch(playlist);
    playlist.setType("shared");
    playlist.set_title("T");
    // 3000000000 is above the signed 32-bit limit; the detail member writes it as 3000000000 −
    // 4294967296 = -1294967296.
    playlist.set_durationSeconds(3000000000u);
    playlist.setStringProperty("bannerArtUrl", "https://art.example/b.jpg");
    // toJSON writes members only, so the object is opened and closed around it here.
    const std::string detail = jsonOf([&](Kelvra::JSON::Writer& w) {
        w.StartObject();
        playlist.toJSON(w);
        w.EndObject();
    });
    const std::string info = jsonOf([&](Kelvra::JSON::Writer& w) { playlist.writeJSON(w); });
    // The detail holds the full object under playlistInfo, then the wrapped duration and the
    // stored banner URL.
    EXPECT_EQ(detail,
        R"({"playlistInfo":)" + info + R"(,"duration":-1294967296,"bannerImage":"https://art.example/b.jpg"})");

    playlist.set_totalTrackCount(3);
    playlist.set_isLocal(true);
    EXPECT_EQ(jsonOf([&](Kelvra::JSON::Writer& w) { playlist.writeSummaryJSON(w); }),
        R"({"id":"p1","category":"shared","title":"T","totalTrackCount":3,"isLocal":true})");
    playlist.set_pexo("B0PL");
    // pexo is added to the summary only once it is non-empty.
    EXPECT_EQ(jsonOf([&](Kelvra::JSON::Writer& w) { playlist.writeSummaryJSON(w); }),
        R"({"id":"p1","category":"shared","title":"T","totalTrackCount":3,"isLocal":true,"pexo":"B0PL"})");
}

TEST_F(PlaylistOutputTest, EntryWithoutTrackIsWrittenAsItsIndexOnly)
{
    const PlaylistTrack entry(5, "e", "unknown");
    // With no library track for the id, only the entry's position is written.
    EXPECT_EQ(jsonOf([&](Kelvra::JSON::Writer& w) { entry.writeJSON(w); }), R"({"originalIndex":5})");
}

TEST_F(PlaylistOutputTest, EntryWithTrackWritesTheTrackUnderItsOwnIdAndState)
{
    library.add("catalog/B0TRACK001", [](Track& t) { t.set_pexo("B0TRACK001"); });
    // An owned copy of the catalog track, tied to the same pexo, with state TRUE.
    const auto own = library.addOwnCopy("ML-own", "B0TRACK001", "TRUE");
    own->set_name("Blue in Green");
    own->set_duration(337u);
    own->set_albumName("Kind of Blue");
    own->updateAlbumId();
    PlaylistTrack entry(4, "entry-9", "catalog/B0TRACK001");
    // The entry names the catalog id yet resolves to the owned copy.
    ASSERT_EQ(entry.track, own);
    const auto entryJSON = [&](const std::string& status) {
        // The track's members follow originalIndex and uniqueId; id is the owned copy's id, and
        // addToLibraryStatus is the only part that varies between calls.
        return R"({"originalIndex":4,"uniqueId":"entry-9","type":"track","id":"ML-own","objectId":"",)"
               R"("pexo":"B0TRACK001","duration":337,"genre":"__UNKNOWN__","name":"Blue in Green",)"
               R"("title":"Blue in Green","sortName":"__UNKNOWN__","composer":"","trackNumber":0,"discNumber":0,)"
               R"("hasLyrics":false,"status":"","explicitStatus":"","isOvalo":"","isMusicSubscription":"",)"
               R"("assetType":"","extension":"","creationDate":"","purchaseDate":"","orderId":"","fileSize":0,)"
               R"("bitrate":0,"lastUpdatedDate":"","publisher":"","songWriter":"","lyricist":"","isCloud":false,)"
               R"("isDevice":false,"path":"","fileExtension":"","canAccess":true,"isUploaded":false,)"
               R"("isImported":false,"isDownloadEligible":false,"isDownloaded":false,"uploadStatus":"",)"
               R"("isUploadEligible":false,"uploadProgress":0,"addToLibraryStatus":")"
            + status
            + R"(","isOwned":false,"isPurchased":false,"album":{"name":"Kind of Blue","albumId":")"
            + std::to_string(own->get_albumId())
            + R"(","image":"","pexo":"","albumArtist":"__UNKNOWN__","albumGenre":"__UNKNOWN__",)"
              R"("albumReleaseDate":""},"artist":{"sortName":"__UNKNOWN__","name":"__UNKNOWN__","pexo":"",)"
              R"("contributorPexos":[]},"parentalControls":{"hasExplicitLanguage":false}})";
    };
    EXPECT_EQ(jsonOf([&](Kelvra::JSON::Writer& w) { entry.writeJSON(w); }), entryJSON("TRUE"));
    // The entry's own state is written, not the track's.
    entry.refreshTrack("PENDING");
    EXPECT_EQ(jsonOf([&](Kelvra::JSON::Writer& w) { entry.writeJSON(w); }), entryJSON("PENDING"));
}

} // namespace
