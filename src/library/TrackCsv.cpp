// The header and the row of a track in the library's text dump.
#include <string>

#include <boost/algorithm/string/replace.hpp>

#include "library/Track.h"
#include "native/Util/Strings.h"

namespace {

// Column names in output order. csvHeader writes them unquoted, and toCSVstr must append its
// fields in this same sequence, so adding or moving a column means changing both places together.
const char* const headerNames[] = {"id", "objectId", "pexo", "duration", "genre", "name", "sortTitle", "composer",
    "trackNum", "discNum", "hasLyrics", "status", "explicitStatus", "ovaloStatus", "isMusicSubscription",
    "creationDate", "purchaseDate", "orderId", "fileSize", "bitrate", "lastUpdatedDate", "publisher", "songWriter",
    "lyricist", "isCloud", "isDevice", "localFilePath", "fileExtension", "canAccess", "uploaded", "instantImport",
    "isDownloadEligible", "isDownloaded", "downloadStatus", "downloadDate", "downloadErrorState", "downloadProgress",
    "uploadStatus", "isUploadEligible", "uploadDate", "uploadErrorState", "uploadProgress", "isInLibrary", "isOwned",
    "purchased", "albumName", "albumId", "albumArt", "albumPexo", "albumArtistName", "albumPrimaryGenre",
    "albumReleaseDate", "sortArtistName", "artistName", "artistPexo", "contributors", "albumContributors",
    "assetType"};

// Appends the fields, each after a comma but the first.
class Row {
public:
    // Every other appender ends here, so the comma logic lives in one place. The UTF-8 text is
    // widened onto m_text as given, with no quoting or escaping of its own.
    Row& raw(const std::string& utf8)
    {
        if (!m_first)
            m_text += u',';
        m_first = false;
        Foundation::appendUtf8ToWide(m_text, utf8);
        return *this;
    }
    // Inner double quotes become single quotes before the value is wrapped, so the text say "hi"
    // is written as "say 'hi'".
    Row& quoted(const std::string& utf8) { return raw("\"" + replaceDoubleQuotes(utf8) + "\""); }
    // Printed with std::to_string, so 7 becomes 7 and -1 becomes -1, both unquoted.
    template <typename Number> Row& number(Number value) { return raw(std::to_string(value)); }
    // Booleans are written as the digits 1 and 0, never as words.
    Row& flag(bool value) { return raw(value ? "1" : "0"); }
    // Each pair becomes key=value followed by " | ", so {a,b},{c,d} gives "a=b | c=d | " with the
    // trailing separator. An empty list gives an empty field, and the field is not quoted.
    Row& pairs(const Track::PairList& list)
    {
        std::string text;
        for (const auto& pair : list)
            text += pair.first + "=" + pair.second + " | ";
        return raw(text);
    }
    const Foundation::StringImpl& text() const { return m_text; }

private:
    Foundation::StringImpl m_text;
    // Cleared by the first append, so only the first field goes without a leading comma.
    bool m_first = true;
};

} // namespace

std::string replaceDoubleQuotes(const std::string& text) { return boost::algorithm::replace_all_copy(text, "\"", "'"); }

// A separate Row is used, so the header gets the same comma separation as a data row.
Foundation::StringImpl Track::csvHeader()
{
    Row row;
    for (const char* name : headerNames)
        row.raw(name);
    return row.text();
}

Foundation::StringImpl Track::toCSVstr() const
{
    Row row;
    // The appends below must keep the order of headerNames; each getter's field takes the column
    // of the same position.
    row.quoted(get_id()).quoted(get_objectId()).quoted(get_pexo()).number(get_duration());
    row.quoted(get_genre()).quoted(get_name()).quoted(get_sortTitle()).quoted(get_composer());
    row.number(get_trackNum()).number(get_discNumber()).flag(get_hasLyrics());
    row.quoted(get_status()).quoted(get_explicitStatus()).quoted(get_ovaloStatus()).quoted(get_isMusicSubscription());
    row.quoted(get_creationDate()).quoted(get_purchaseDate()).quoted(get_orderId());
    row.number(get_fileSize()).number(get_bitrate());
    row.quoted(get_lastUpdatedDate()).quoted(get_publisher()).quoted(get_songWriter()).quoted(get_lyricist());
    row.flag(get_isCloud()).flag(get_isDevice()).quoted(get_localFilePath()).quoted(get_fileExtension());
    row.flag(get_canAccess()).flag(get_uploaded()).flag(get_instantImport());
    row.flag(isDownloadEligible()).flag(isDownloaded());
    row.quoted(get_downloadStatus()).quoted(get_downloadDate()).quoted(get_downloadErrorType());
    // The progress is cast to unsigned before being printed.
    row.number(static_cast<unsigned>(get_downloadProgress()));
    // The upload status is written as its name, unquoted and without quote replacement.
    row.raw(Kelvra::Upload::uploadStatusName(get_uploadStatus())).flag(isUploadEligible());
    row.quoted(get_uploadDate()).quoted(get_uploadErrorType()).number(static_cast<unsigned>(get_uploadProgress()));
    row.quoted(get_isInLibrary()).flag(isOwned()).flag(get_isPurchased());
    row.quoted(get_albumName()).number(get_albumId()).quoted(get_albumArt()).quoted(get_albumPexo());
    row.quoted(get_albumArtistName()).quoted(get_albumPrimaryGenre()).quoted(get_albumReleaseDate());
    row.quoted(get_sortArtistName()).quoted(get_artistName()).quoted(get_artistPexo());
    // Contributor lists go out unquoted in the key=value form built by pairs.
    row.pairs(get_contributors()).pairs(get_albumContributors());
    // The asset type is quoted as it is, without the quote replacement.
    row.raw("\"" + get_assetType() + "\"");
    return row.text();
}
