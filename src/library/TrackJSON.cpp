// The track's JSON object for the web application, and the flag texts that go with it.
#include "library/Track.h"

#include "bridge/JSONUtils.h"
#include "bridge/StateHandler.h"
#include "catalog/CatalogJSONHandler.h"
#include "native/Util/Logging.h"
#include "native/Util/Strings.h"

using Foundation::details::ScopedLock;

namespace {

using Writer = Kelvra::JSON::Writer;

using Kelvra::JSON::writeBoolMember;
using Kelvra::JSON::writeTextMember;
using Kelvra::JSON::writeUintMember;

// The page reads int values as their unsigned 32-bit reinterpretation.
void writeNumber(Writer& writer, const char* key, std::int32_t value)
{
    // A negative value such as -1 is written as 4294967295.
    writeUintMember(writer, key, static_cast<std::uint32_t>(value));
}

} // namespace

void Track::writeJSON(Writer& writer) const
{
    writeJSONObject(writer);
}

void Track::writeJSONObject(Writer& writer) const
{
    // writeJSONMembers takes m_lock again on the same thread, so this relies on the lock allowing
    // re-entry. The outer hold covers the object's start, its members and its end together.
    ScopedLock guard(m_lock);
    writer.StartObject();
    // The track's own id serves as uniqueId. The empty status makes addToLibraryStatus fall back
    // to get_isInLibrary().
    writeJSONMembers(writer, get_id(), std::string());
    writer.EndObject();
}

// Writes members into an object that the caller has already opened. The caller chooses uniqueId
// and may override the library status with a non-empty text.
void Track::writeJSONMembers(Writer& writer, const std::string& uniqueId, const std::string& addToLibraryStatus) const
{
    ScopedLock guard(m_lock);
    writeTextMember(writer, "uniqueId", uniqueId);
    writeTextMember(writer, "type", typeName());
    writeTextMember(writer, "id", get_id());
    writeTextMember(writer, "objectId", get_objectId());
    writeTextMember(writer, "pexo", get_pexo());
    writeUintMember(writer, "duration", get_duration());
    writeTextMember(writer, "genre", get_genre());
    writeTextMember(writer, "name", get_name());
    // name and title carry the same text.
    writeTextMember(writer, "title", get_name());
    writeTextMember(writer, "sortName", get_sortTitle());
    writeTextMember(writer, "composer", get_composer());
    writeNumber(writer, "trackNumber", get_trackNum());
    writeNumber(writer, "discNumber", get_discNumber());
    writeBoolMember(writer, "hasLyrics", get_hasLyrics());
    writeTextMember(writer, "status", get_status());
    writeTextMember(writer, "explicitStatus", get_explicitStatus());
    writeTextMember(writer, "isOvalo", get_ovaloStatus());
    writeTextMember(writer, "isMusicSubscription", get_isMusicSubscription());
    writeTextMember(writer, "assetType", get_assetType());
    writeTextMember(writer, "extension", get_fileExtension());
    writeTextMember(writer, "creationDate", get_creationDate());
    writeTextMember(writer, "purchaseDate", get_purchaseDate());
    writeTextMember(writer, "orderId", get_orderId());
    writeNumber(writer, "fileSize", get_fileSize());
    writeNumber(writer, "bitrate", get_bitrate());
    writeTextMember(writer, "lastUpdatedDate", get_lastUpdatedDate());
    writeTextMember(writer, "publisher", get_publisher());
    writeTextMember(writer, "songWriter", get_songWriter());
    writeTextMember(writer, "lyricist", get_lyricist());
    writeBoolMember(writer, "isCloud", get_isCloud());
    writeBoolMember(writer, "isDevice", get_isDevice());
    writeTextMember(writer, "path", get_localFilePath());
    // Written a second time under this key; extension above holds the same value.
    writeTextMember(writer, "fileExtension", get_fileExtension());
    writeBoolMember(writer, "canAccess", get_canAccess());
    // An instant import counts as uploaded, so isUploaded is true when either flag is set.
    writeBoolMember(writer, "isUploaded", get_uploaded() || get_instantImport());
    writeBoolMember(writer, "isImported", get_instantImport());
    const bool downloadEligible = isDownloadEligible();
    writeBoolMember(writer, "isDownloadEligible", downloadEligible);
    writeBoolMember(writer, "isDownloaded", isDownloaded());
    // Ineligible tracks get none of the download members, not even downloadProgress.
    if (downloadEligible) {
        const std::string status = get_downloadStatus();
        // The status held in failed is the name downloadStatusName gives for 5. The date is
        // written for that status and for the one given for 4, while the error type is written for
        // the failed status only.
        const bool failed = status == Kelvra::Network::downloadStatusName(5);
        writeTextMember(writer, "downloadStatus", status);
        if (failed || status == Kelvra::Network::downloadStatusName(4))
            writeTextMember(writer, "downloadDate", get_downloadDate());
        if (failed)
            writeTextMember(writer, "downloadErrorType", get_downloadErrorType());
        writeUintMember(writer, "downloadProgress", get_downloadProgress());
    }
    const Kelvra::Upload::UploadStatus uploadStatus = get_uploadStatus();
    writeTextMember(writer, "uploadStatus", Kelvra::Upload::uploadStatusName(uploadStatus));
    writeBoolMember(writer, "isUploadEligible", isUploadEligible());
    // The error type appears only for the two error statuses and the date only on trackSuccess,
    // while uploadProgress is always written.
    if (uploadStatus == Kelvra::Upload::matchError || uploadStatus == Kelvra::Upload::uploadError)
        writeTextMember(writer, "uploadErrorType", get_uploadErrorType());
    if (uploadStatus == Kelvra::Upload::trackSuccess)
        writeTextMember(writer, "uploadDate", get_uploadDate());
    writeUintMember(writer, "uploadProgress", get_uploadProgress());
    writeTextMember(writer, "addToLibraryStatus", addToLibraryStatus.empty() ? get_isInLibrary() : addToLibraryStatus);
    writeBoolMember(writer, "isOwned", isOwned());
    writeBoolMember(writer, "isPurchased", get_isPurchased());

    writer.Key("album");
    writer.StartObject();
    writeTextMember(writer, "name", get_albumName());
    // The numeric album id is written as text, so 42 becomes "42".
    writeTextMember(writer, "albumId", std::to_string(get_albumId()));
    writeTextMember(writer, "image", get_albumArt());
    writeTextMember(writer, "pexo", get_albumPexo());
    writeTextMember(writer, "albumArtist", get_albumArtistName());
    writeTextMember(writer, "albumGenre", get_albumPrimaryGenre());
    writeTextMember(writer, "albumReleaseDate", get_albumReleaseDate());
    writer.EndObject();

    writer.Key("artist");
    writer.StartObject();
    writeTextMember(writer, "sortName", get_sortArtistName());
    writeTextMember(writer, "name", get_artistName());
    writeTextMember(writer, "pexo", get_artistPexo());
    writer.Key("contributorPexos");
    writer.StartArray();
    // Only the first element of each contributor pair goes into the array, and an empty list gives
    // [].
    for (const auto& contributor : get_contributors())
        writer.String(contributor.first.c_str());
    writer.EndArray();
    writer.EndObject();

    writer.Key("parentalControls");
    writer.StartObject();
    // Any casing of "true" writes true; any other text, including empty, writes false.
    writeBoolMember(writer, "hasExplicitLanguage",
        isTrueString(getParentalControlsEntryProperty("parentalControlsEntry").hasExplicitLanguage));
    writer.EndObject();
}

// Parses the text into a fresh entry. On failure the raw text is logged and the entry is returned
// as parseInto left it, with the log as the only sign of failure.
Kelvra::Ovalo::ParentalControlsEntry Track::parseParentalControlsEntry(const std::string& text)
{
    Kelvra::Ovalo::ParentalControlsEntry entry;
    rapidjson::Document document;
    Kelvra::JS::getDocument(text, document);
    if (!Kelvra::JS::parseInto<Kelvra::Ovalo::JSON::ParentalControlsEntryState>(document, entry))
        KELVRA_LOG(Kelvra::Logging::ERROR, "Track", "JSONParseError") << "response: " << text;
    return entry;
}

bool isTrueString(const Foundation::StringImpl& text)
{
    // The wide text is converted to UTF-8 first, so "TRUE" and "True" give true while "yes" or "1"
    // give false.
    return Foundation::equalsIgnoringCase(Foundation::toUtf8(text), "true");
}

std::string subscriptionStatusFromFlag(const std::string& flag)
{
    // Case is ignored, so "True" gives SUBSCRIPTION. Any text other than true or false, the empty
    // text included, gives the empty string.
    if (Foundation::equalsIgnoringCase(flag, "true"))
        return "SUBSCRIPTION";
    if (Foundation::equalsIgnoringCase(flag, "false"))
        return "NOT_SUBSCRIPTION";
    return std::string();
}
