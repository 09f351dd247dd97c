// The track's JSON object for the web application, and the flag texts that go with it.
#include "library/Track.h"

#include "bridge/JSONUtils.h"
#include "native/Util/Strings.h"

using Foundation::details::ScopedLock;

namespace {

using Writer = Kelvra::JSON::Writer;

void writeText(Writer& writer, const char* key, const std::string& value)
{
    writer.Key(key);
    writer.String(value.c_str());
}

void writeFlag(Writer& writer, const char* key, bool value)
{
    writer.Key(key);
    writer.Bool(value);
}

// The page reads int values as their unsigned 32-bit reinterpretation.
void writeNumber(Writer& writer, const char* key, std::uint32_t value)
{
    writer.Key(key);
    writer.Uint(value);
}

void writeNumber(Writer& writer, const char* key, std::int32_t value)
{
    writeNumber(writer, key, static_cast<std::uint32_t>(value));
}

} // namespace

void Track::writeJSON(Writer& writer) const
{
    writeJSONObject(writer);
}

void Track::writeJSONObject(Writer& writer) const
{
    ScopedLock guard(m_lock);
    writer.StartObject();
    writeJSONMembers(writer, get_id(), std::string());
    writer.EndObject();
}

void Track::writeJSONMembers(Writer& writer, const std::string& uniqueId, const std::string& addToLibraryStatus) const
{
    ScopedLock guard(m_lock);
    writeText(writer, "uniqueId", uniqueId);
    writeText(writer, "type", typeName());
    writeText(writer, "id", get_id());
    writeText(writer, "objectId", get_objectId());
    writeText(writer, "pexo", get_pexo());
    writeNumber(writer, "duration", get_duration());
    writeText(writer, "genre", get_genre());
    writeText(writer, "name", get_name());
    writeText(writer, "title", get_name());
    writeText(writer, "sortName", get_sortTitle());
    writeText(writer, "composer", get_composer());
    writeNumber(writer, "trackNumber", get_trackNum());
    writeNumber(writer, "discNumber", get_discNumber());
    writeFlag(writer, "hasLyrics", get_hasLyrics());
    writeText(writer, "status", get_status());
    writeText(writer, "explicitStatus", get_explicitStatus());
    writeText(writer, "isOvalo", get_ovaloStatus());
    writeText(writer, "isMusicSubscription", get_isMusicSubscription());
    writeText(writer, "assetType", get_assetType());
    writeText(writer, "extension", get_fileExtension());
    writeText(writer, "creationDate", get_creationDate());
    writeText(writer, "purchaseDate", get_purchaseDate());
    writeText(writer, "orderId", get_orderId());
    writeNumber(writer, "fileSize", get_fileSize());
    writeNumber(writer, "bitrate", get_bitrate());
    writeText(writer, "lastUpdatedDate", get_lastUpdatedDate());
    writeText(writer, "publisher", get_publisher());
    writeText(writer, "songWriter", get_songWriter());
    writeText(writer, "lyricist", get_lyricist());
    writeFlag(writer, "isCloud", get_isCloud());
    writeFlag(writer, "isDevice", get_isDevice());
    writeText(writer, "path", get_localFilePath());
    writeText(writer, "fileExtension", get_fileExtension());
    writeFlag(writer, "canAccess", get_canAccess());
    writeFlag(writer, "isUploaded", get_uploaded() || get_instantImport());
    writeFlag(writer, "isImported", get_instantImport());
    const bool downloadEligible = isDownloadEligible();
    writeFlag(writer, "isDownloadEligible", downloadEligible);
    writeFlag(writer, "isDownloaded", isDownloaded());
    if (downloadEligible) {
        const std::string status = get_downloadStatus();
        const bool failed = status == Kelvra::Network::downloadStatusString(5);
        writeText(writer, "downloadStatus", status);
        if (failed || status == Kelvra::Network::downloadStatusString(4))
            writeText(writer, "downloadDate", get_downloadDate());
        if (failed)
            writeText(writer, "downloadErrorType", get_downloadErrorType());
        writeNumber(writer, "downloadProgress", static_cast<std::uint32_t>(get_downloadProgress()));
    }
    const Kelvra::Upload::UploadStatus uploadStatus = get_uploadStatus();
    writeText(writer, "uploadStatus", Kelvra::Upload::uploadStatusName(uploadStatus));
    writeFlag(writer, "isUploadEligible", isUploadEligible());
    if (uploadStatus == Kelvra::Upload::matchError || uploadStatus == Kelvra::Upload::uploadError)
        writeText(writer, "uploadErrorType", get_uploadErrorType());
    if (uploadStatus == Kelvra::Upload::trackSuccess)
        writeText(writer, "uploadDate", get_uploadDate());
    writeNumber(writer, "uploadProgress", static_cast<std::uint32_t>(get_uploadProgress()));
    writeText(writer, "addToLibraryStatus", addToLibraryStatus.empty() ? get_isInLibrary() : addToLibraryStatus);
    writeFlag(writer, "isOwned", isOwned());
    writeFlag(writer, "isPurchased", get_isPurchased());

    writer.Key("album");
    writer.StartObject();
    writeText(writer, "name", get_albumName());
    writeText(writer, "albumId", std::to_string(get_albumId()));
    writeText(writer, "image", get_albumArt());
    writeText(writer, "pexo", get_albumPexo());
    writeText(writer, "albumArtist", get_albumArtistName());
    writeText(writer, "albumGenre", get_albumPrimaryGenre());
    writeText(writer, "albumReleaseDate", get_albumReleaseDate());
    writer.EndObject();

    writer.Key("artist");
    writer.StartObject();
    writeText(writer, "sortName", get_sortArtistName());
    writeText(writer, "name", get_artistName());
    writeText(writer, "pexo", get_artistPexo());
    writer.Key("contributorPexos");
    writer.StartArray();
    for (const auto& contributor : get_contributors())
        writer.String(contributor.first.c_str());
    writer.EndArray();
    writer.EndObject();

    writer.Key("parentalControls");
    writer.StartObject();
    writeFlag(writer, "hasExplicitLanguage",
        isTrueString(getParentalControlsEntryProperty("parentalControlsEntry").hasExplicitLanguage));
    writer.EndObject();
}

bool isTrueString(const Foundation::StringImpl& text)
{
    return Foundation::equalsIgnoringCase(Foundation::toUtf8(text), "true");
}

std::string subscriptionStatusFromFlag(const std::string& flag)
{
    if (Foundation::equalsIgnoringCase(flag, "true"))
        return "SUBSCRIPTION";
    if (Foundation::equalsIgnoringCase(flag, "false"))
        return "NOT_SUBSCRIPTION";
    return std::string();
}
