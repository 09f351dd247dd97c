/*
 * Checks the JSON a track writes. The tests cover the full member order of a filled track, which
 * transfer members appear for which download and upload states, derived flags, and the
 * parental-controls entry. Each test builds tracks without a manager. It writes them with
 * writeJSON, or with writeJSONMembers inside its own object, then compares the whole text or
 * parses it back with getDocument. The parental-controls parser is also checked for what it logs,
 * and the text-to-flag helpers for the texts they accept.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/JSONUtils.h"
#include "library/Track.h"
#include "native/Util/Lock.h"
#include "support/LogCapture.h"
#include "web/Image/UrlUtils.h"

namespace {

// Returns the whole object that writeJSON produces, braces included. The buffer's text is copied
// into the returned string before the buffer goes away.
std::string trackJSONText(const Track& track)
{
    rapidjson::StringBuffer buffer;
    Kelvra::JS::JSONWriter writer(buffer);
    track.writeJSON(writer);
    return buffer.GetString();
}

// A playlist entry's object: its own members around the track's.
std::string playlistEntryJSONText(const Track& track, const std::string& uniqueId, const std::string& status)
{
    rapidjson::StringBuffer buffer;
    Kelvra::JS::JSONWriter writer(buffer);
    writer.StartObject();
    writer.Key("position");
    writer.Int(3);
    // writeJSONMembers writes members only, so this caller opens and closes the object around
    // them. The uniqueId and status it is given are written in place of the track's own values, as
    // the playlist test shows.
    track.writeJSONMembers(writer, uniqueId, status);
    writer.EndObject();
    return buffer.GetString();
}

void setTrackJSONProperties(Track& track, const std::vector<std::pair<const char*, std::string>>& texts)
{
    // Takes the lock once and holds it for every write, the way the other tests guard direct
    // property calls.
    Foundation::details::ScopedLock guard(track.getLock());
    for (const auto& [key, value] : texts)
        track.setStringProperty(key, value);
}

// Sets a value for every member the writer emits, chosen so conversions show up. A trackNum of -1
// and a fileSize of -2 come out as 4294967295 and 4294967294, their 32-bit unsigned forms. A name
// with double quotes shows JSON escaping.
void fillTrackForJSON(Track& track)
{
    track.set_objectId("obj-1");
    track.set_pexo("B000TRACK1");
    track.set_duration(245u);
    track.set_genre("Jazz");
    track.set_name("So \"What\"");
    track.set_sortTitle("SO WHAT");
    track.set_trackNum(-1);
    track.set_discNum(2);
    track.set_hasLyrics(true);
    track.set_status("AVAILABLE");
    // Statuses that no customer may play, so that "canAccess" does not follow the signed-in account.
    track.set_ovaloStatus("NOT_OVALO");
    track.set_isMusicSubscription("NOT_SUBSCRIPTION");
    track.set_assetType("AUDIO");
    track.set_creationDate("2015-03-04T05:06:07Z");
    track.set_purchaseDate("2016-01-02T03:04:05Z");
    track.set_orderId("order-9");
    track.set_publisher("Columbia");
    track.set_songWriter("Davis");
    track.set_lyricist("Nobody");
    track.set_isCloud(true);
    track.set_isDevice(true);
    track.set_localFilePath("/music/so what.mp3");
    track.set_instantImport(true);
    track.set_purchased(true);
    track.set_downloadStatus("downloadError");
    track.set_downloadDate("2016-02-03T04:05:06Z");
    track.set_downloadProgress(42);
    track.set_uploadStatus(Kelvra::Upload::matchError);
    track.set_uploadDate("2016-03-04T05:06:07Z");
    track.set_uploadProgress(7);
    track.setIsInLibrary("true");
    track.set_albumName("Kind of Blue");
    track.set_albumPexo("B000ALBUM1");
    track.set_albumArtistName("Miles Davis");
    track.set_albumPrimaryGenre("Jazz");
    track.set_albumReleaseDate("1959-08-17T00:00:00Z");
    track.set_sortAlbumArtistName("MILES DAVIS");
    track.set_sortArtistName("MILES DAVIS");
    track.set_artistName("Miles Davis");
    track.set_artistPexo("B000ARTIST");
    track.set_contributors({{"C000MILES1", "Miles Davis"}, {"C000COLTR1", "John Coltrane"}});
    // An entry whose flag is TRUE makes hasExplicitLanguage true in the output.
    track.set_parentalControlsEntry({u"ParentalControls", u"TRUE"});
    setTrackJSONProperties(track,
        {{"composer", "Miles Davis"}, {"explicitStatus", "CLEAN"}, {"fileExtension", "mp3"},
            {"lastUpdatedDate", "2017-01-01T00:00:00Z"}, {"downloadErrorType", "diskFull"},
            {"uploadErrorType", "noMatch"}});
    // This lock stays held until the function returns and covers both integer writes.
    Foundation::details::ScopedLock guard(track.getLock());
    track.setIntProperty("fileSize", -2);
    track.setIntProperty("bitrate", 320);
}

TEST(TrackJSONTest, FilledTrackWritesEveryMemberInOrder)
{
    Track track("ML-1");
    fillTrackForJSON(track);
    // The art URL is derived from the album id, which follows from the album names set above. The
    // expected text therefore computes it the same way instead of fixing it.
    const std::string albumArt = Kelvra::Image::albumArtUrl(track.get_albumId()).ToString();
    // Several points are visible here. The name is written twice, as name and title. The album id
    // is written as a string. canAccess is false because of the two NOT_ statuses. isDownloaded is
    // false because the status is downloadError. isUploaded is true even though uploaded was never
    // set; instantImport alone does this, as the imports test shows.
    EXPECT_EQ(trackJSONText(track),
        R"({"uniqueId":"ML-1","type":"track","id":"ML-1","objectId":"obj-1","pexo":"B000TRACK1","duration":245,)"
        R"("genre":"Jazz","name":"So \"What\"","title":"So \"What\"","sortName":"SO WHAT","composer":"Miles Davis",)"
        R"("trackNumber":4294967295,"discNumber":2,"hasLyrics":true,"status":"AVAILABLE","explicitStatus":"CLEAN",)"
        R"("isOvalo":"NOT_OVALO","isMusicSubscription":"NOT_SUBSCRIPTION","assetType":"AUDIO","extension":"mp3",)"
        R"("creationDate":"2015-03-04T05:06:07Z","purchaseDate":"2016-01-02T03:04:05Z","orderId":"order-9",)"
        R"("fileSize":4294967294,"bitrate":320,"lastUpdatedDate":"2017-01-01T00:00:00Z","publisher":"Columbia",)"
        R"("songWriter":"Davis","lyricist":"Nobody","isCloud":true,"isDevice":true,"path":"/music/so what.mp3",)"
        R"("fileExtension":"mp3","canAccess":false,"isUploaded":true,"isImported":true,"isDownloadEligible":true,)"
        R"("isDownloaded":false,"downloadStatus":"downloadError","downloadDate":"2016-02-03T04:05:06Z",)"
        R"("downloadErrorType":"diskFull","downloadProgress":42,"uploadStatus":"matchError","isUploadEligible":true,)"
        R"("uploadErrorType":"noMatch","uploadProgress":7,"addToLibraryStatus":"true","isOwned":true,)"
        R"("isPurchased":true,"album":{"name":"Kind of Blue","albumId":")"
            + std::to_string(track.get_albumId()) + R"(","image":")" + albumArt
            + R"(","pexo":"B000ALBUM1","albumArtist":"Miles Davis","albumGenre":"Jazz",)"
              R"("albumReleaseDate":"1959-08-17T00:00:00Z"},"artist":{"sortName":"MILES DAVIS","name":"Miles Davis",)"
              R"("pexo":"B000ARTIST","contributorPexos":["C000MILES1","C000COLTR1"]},)"
              R"("parentalControls":{"hasExplicitLanguage":true}})");
}

TEST(TrackJSONTest, TransferMembersAppearOnlyForTheirStates)
{
    using Kelvra::Upload::UploadStatus;
    const char* const keys[]
        = {"downloadStatus", "downloadDate", "downloadErrorType", "downloadProgress", "uploadErrorType", "uploadDate"};
    // Download members need a download-eligible track. When eligible, downloadStatus and
    // downloadProgress always appear. downloadDate appears for downloaded and downloadError, and
    // downloadErrorType only for downloadError. Upload members follow the upload status alone:
    // uploadErrorType for matchError and uploadError, uploadDate for trackSuccess, and neither for
    // the other statuses.
    const struct {
        bool downloadEligible;
        const char* downloadStatus;
        UploadStatus uploadStatus;
        std::vector<bool> present; // in the order of keys
    } rows[] = {
        {false, "downloadError", Kelvra::Upload::noStatus, {false, false, false, false, false, false}},
        {true, "neverDownloaded", Kelvra::Upload::noStatus, {true, false, false, true, false, false}},
        {true, "downloaded", Kelvra::Upload::pending, {true, true, false, true, false, false}},
        {true, "downloadError", Kelvra::Upload::uploadInProgress, {true, true, true, true, false, false}},
        {true, "downloading", Kelvra::Upload::matchError, {true, false, false, true, true, false}},
        {false, "downloaded", Kelvra::Upload::uploadError, {false, false, false, false, true, false}},
        {false, "", Kelvra::Upload::trackSuccess, {false, false, false, false, false, true}},
        {false, "", Kelvra::Upload::objectIdNotFound, {false, false, false, false, false, false}},
    };
    for (const auto& row : rows) {
        Track track("ML-2");
        track.set_purchased(true);
        // Without an object id a purchased track is not download-eligible. That hides all four
        // download members, whatever its download status.
        if (row.downloadEligible)
            track.set_objectId("obj-2");
        track.set_downloadStatus(row.downloadStatus);
        track.set_uploadStatus(row.uploadStatus);
        const std::string json = trackJSONText(track);
        rapidjson::Document document;
        // getDocument returns 0 on a successful parse. The assertion ends this test on any other
        // result.
        ASSERT_EQ(Kelvra::JS::getDocument(json, document), 0);
        for (std::size_t i = 0; i < row.present.size(); ++i)
            EXPECT_EQ(document.HasMember(keys[i]), row.present[i]) << keys[i] << " in " << json;
    }
}

TEST(TrackJSONTest, FlagsOfImportsAndParentalControls)
{
    // instantImport alone makes the track count as uploaded, imported and owned. The OVALO and
    // SUBSCRIPTION statuses are written back unchanged.
    Track imported("ML-3");
    imported.set_instantImport(true);
    imported.set_ovaloStatus("OVALO");
    imported.set_isMusicSubscription("SUBSCRIPTION");
    rapidjson::Document document;
    ASSERT_EQ(Kelvra::JS::getDocument(trackJSONText(imported), document), 0);
    EXPECT_TRUE(document["isUploaded"].GetBool());
    EXPECT_TRUE(document["isImported"].GetBool());
    EXPECT_TRUE(document["isOwned"].GetBool());
    EXPECT_FALSE(document["parentalControls"]["hasExplicitLanguage"].GetBool()) << "no entry";
    EXPECT_TRUE(document["album"]["albumId"].IsString());
    EXPECT_STREQ(document["isOvalo"].GetString(), "OVALO");
    EXPECT_STREQ(document["isMusicSubscription"].GetString(), "SUBSCRIPTION");

    const struct {
        const char16_t* flag;
        bool explicitLanguage;
    } rows[] = {{u"true", true}, {u"True", true}, {u"false", false}, {u"yes", false}, {u"", false}};
    for (const auto& row : rows) {
        Track track("ML-4");
        track.set_parentalControlsEntry({u"ParentalControls", row.flag});
        ASSERT_EQ(Kelvra::JS::getDocument(trackJSONText(track), document), 0);
        EXPECT_EQ(document["parentalControls"]["hasExplicitLanguage"].GetBool(), row.explicitLanguage);
    }
}

TEST(TrackJSONTest, PlaylistEntryPassesItsOwnIdAndStatus)
{
    Track track("ML-5");
    // The track's own in-library value is FALSE. A non-empty status passed to writeJSONMembers
    // replaces it, and an empty one falls back to it.
    track.setIsInLibrary("FALSE");
    const struct {
        const char* status;
        const char* written;
    } rows[] = {{"ADDED", "ADDED"}, {"", "FALSE"}};
    for (const auto& row : rows) {
        // The given unique id replaces the track's id only as uniqueId; the id member stays the
        // track's own.
        const std::string json = playlistEntryJSONText(track, "PL-1:entry-7", row.status);
        rapidjson::Document document;
        ASSERT_EQ(Kelvra::JS::getDocument(json, document), 0);
        EXPECT_EQ(document["position"].GetInt(), 3);
        EXPECT_STREQ(document["uniqueId"].GetString(), "PL-1:entry-7");
        EXPECT_STREQ(document["id"].GetString(), "ML-5");
        EXPECT_STREQ(document["addToLibraryStatus"].GetString(), row.written);
        EXPECT_TRUE(document.HasMember("parentalControls")) << json;
    }
}

TEST(TrackJSONTest, ParentalControlsAnswers)
{
    // The parser keeps __type and hasExplicitLanguage as text, whatever their JSON type: true
    // becomes "true", the string FALSE stays "FALSE", and 7 becomes "7". Text that does not parse
    // and an empty answer give an empty entry without any log. Only well-formed JSON that is not
    // an object logs one JSONParseError.
    const struct {
        const char* answer;
        const char16_t* type;
        const char16_t* explicitLanguage;
        bool logged;
    } rows[] = {
        {R"({"__type":"pc.ParentalControls","hasExplicitLanguage":true})", u"pc.ParentalControls", u"true", false},
        {R"({"hasExplicitLanguage":"FALSE","other":{"__type":"x"},"list":[1]})", u"", u"FALSE", false},
        {R"({"hasExplicitLanguage":7})", u"", u"7", false},
        {"not json", u"", u"", false},
        {"", u"", u"", false},
        // Well-formed JSON that is no object: the reader refuses it.
        {R"("hasExplicitLanguage")", u"", u"", true},
        {"true", u"", u"", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.answer);
        // Captures the log records for this row only, so the count below sees just this parse.
        const auto logs = TestSupport::captureLogs();
        const Kelvra::Ovalo::ParentalControlsEntry entry = Track::parseParentalControlsEntry(row.answer);
        EXPECT_EQ(entry.type, row.type);
        EXPECT_EQ(entry.hasExplicitLanguage, row.explicitLanguage);
        const auto errors = logs->withEvent("JSONParseError");
        // An ASSERT, so errors[0] is never read when nothing was logged.
        ASSERT_EQ(errors.size(), row.logged ? 1u : 0u);
        if (row.logged) {
            EXPECT_EQ(errors[0].level, 'E');
            EXPECT_EQ(errors[0].category, "Track");
            EXPECT_EQ(errors[0].field("function"), TestSupport::asFieldValue("Track::parseParentalControlsEntry"));
            // The logged line quotes the whole answer after "response: ".
            EXPECT_NE(errors[0].line.find(std::string("response: ") + row.answer), std::string::npos)
                << errors[0].line;
        }
    }
}

TEST(TrackJSONTest, FlagTexts)
{
    const struct {
        const char* text;
        bool isTrue;
        const char* subscription;
    } rows[] = {
        {"true", true, "SUBSCRIPTION"},
        {"TRUE", true, "SUBSCRIPTION"},
        {"tRuE", true, "SUBSCRIPTION"},
        {"false", false, "NOT_SUBSCRIPTION"},
        {"FALSE", false, "NOT_SUBSCRIPTION"},
        {"yes", false, ""},
        {"true ", false, ""},
        {"", false, ""},
    };
    for (const auto& row : rows) {
        // The StringImpl is built from the byte range of the C string, so an empty text gives an
        // empty StringImpl.
        EXPECT_EQ(isTrueString(Foundation::StringImpl(row.text, row.text + std::char_traits<char>::length(row.text))),
            row.isTrue)
            << row.text;
        EXPECT_EQ(subscriptionStatusFromFlag(row.text), row.subscription) << row.text;
    }
}

} // namespace
