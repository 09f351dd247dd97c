/*
 * Writes the artist-information records as JSON for the web application. Each record's writeJSON
 * opens an object, writes its members through the shared helpers, and closes the object. Nested
 * records and lists recurse into their own writeJSON, so one call on the outermost record walks
 * the whole tree. ArtistInfoEntry differs: it writes its members into an object the caller already
 * opened, and adds an "image" member chosen by displayImage. On the way out, image dimensions
 * become unsigned numbers and image urls lose the image service's tags.
 */
#include "features/ArtistInfo.h"

#include <cstdint>

#include "bridge/JSONUtils.h"
#include "native/Util/Strings.h"
#include "web/Image/UrlUtils.h"

namespace Kelvra {

namespace JSON {

// One array of records: the key when one is given, then each element by its record's writer.
template <typename List> void writeArrayMember(Writer& writer, const char* key, const List& list)
{
    // With a null key only the bare array is written, for an array that is itself a value rather
    // than a member.
    if (key)
        writer.Key(key);
    writer.StartArray();
    // Each element must provide writeJSON(Writer&) const. An empty list still writes [].
    for (const auto& element : list)
        element.writeJSON(writer);
    writer.EndArray();
}

} // namespace JSON

namespace {

void writeDimension(JSON::Writer& writer, const char* key, const Foundation::StringImpl& value)
{
    writer.Key(key);
    // Empty text writes 0 without parsing. Other text goes through Foundation::toInt and is then
    // cast, so "480" becomes 480.
    writer.Uint(value.empty() ? 0u : static_cast<std::uint32_t>(Foundation::toInt(value)));
}

// Always written, also when empty.
void writeText(JSON::Writer& writer, const char* key, const Foundation::StringImpl& value)
{
    writer.Key(key);
    // The UTF-8 temporary lives until the end of the full expression, so c_str() stays valid for
    // the whole String call.
    writer.String(JSON::utf8Text(value).c_str());
}

template <typename Record> void writeRecordMember(JSON::Writer& writer, const char* key, const Record& record)
{
    // Only the key is written here; the record opens and closes its own nested object.
    writer.Key(key);
    record.writeJSON(writer);
}

} // namespace

void ImageEntry::writeJSON(JSON::Writer& writer) const
{
    writer.StartObject();
    writeDimension(writer, "height", height);
    writeDimension(writer, "width", width);
    // The url is stripped only in the output. The stored url keeps its tags, because the method is
    // const and works on a returned copy.
    writeText(writer, "url", Image::stripImageServiceTags(url).ToString16());
    writeText(writer, "source", source);
    writer.EndObject();
}

void DateEntry::writeJSON(JSON::Writer& writer) const
{
    writer.StartObject();
    // Day, month and year are kept as text but handed to the int member helper.
    JSON::writeIntMember(writer, "day", day);
    JSON::writeIntMember(writer, "month", month);
    JSON::writeIntMember(writer, "year", year);
    writer.EndObject();
}

void EncodingEntry::writeJSON(JSON::Writer& writer) const
{
    writer.StartObject();
    JSON::writeStringMember(writer, "bitrate", bitrate);
    JSON::writeStringMember(writer, "height", height);
    JSON::writeStringMember(writer, "url", url);
    JSON::writeStringMember(writer, "width", width);
    writer.EndObject();
}

void VideoEntry::writeJSON(JSON::Writer& writer) const
{
    writer.StartObject();
    // The encodings array comes before the scalar members, each element written by
    // EncodingEntry::writeJSON.
    JSON::writeArrayMember(writer, "encodings", encodings);
    JSON::writeStringMember(writer, "duration", duration);
    JSON::writeStringMember(writer, "slateImageUrl", slateImageUrl);
    JSON::writeStringMember(writer, "title", title);
    writer.EndObject();
}

void ImportantDateEntry::writeJSON(JSON::Writer& writer) const
{
    writer.StartObject();
    // The date goes in as a nested object under "date", written by DateEntry::writeJSON.
    writeRecordMember(writer, "date", date);
    JSON::writeStringMember(writer, "type", type);
    writer.EndObject();
}

void ArtistMetadataEntry::writeJSON(JSON::Writer& writer) const
{
    writer.StartObject();
    JSON::writeStringMember(writer, "bestGuessArtistDmid", bestGuessArtistDmid);
    JSON::writeStringMember(writer, "bestGuessDigitalArtistPexo", bestGuessDigitalArtistPexo);
    JSON::writeStringMember(writer, "birthname", birthname);
    JSON::writeStringMember(writer, "name", name);
    JSON::writeStringMember(writer, "nationality", nationality);
    JSON::writeStringMember(writer, "qorbReady", qorbReady);
    // Each important date writes its own object with a nested "date" and a "type".
    JSON::writeArrayMember(writer, "importantDates", importantDates);
    writer.EndObject();
}

void BiographyEntry::writeJSON(JSON::Writer& writer) const
{
    writer.StartObject();
    JSON::writeStringMember(writer, "attribution", attribution);
    JSON::writeStringMember(writer, "legalNotice", legalNotice);
    JSON::writeStringMember(writer, "text", text);
    writer.EndObject();
}

void SocialFeedEntry::writeJSON(JSON::Writer& writer) const
{
    writer.StartObject();
    JSON::writeStringMember(writer, "applicationName", applicationName);
    JSON::writeStringMember(writer, "applicationUrl", applicationUrl);
    JSON::writeStringMember(writer, "createdAt", createdAt);
    JSON::writeStringMember(writer, "id", id);
    JSON::writeStringMember(writer, "summaryText", summaryText);
    JSON::writeStringMember(writer, "type", type);
    JSON::writeStringMember(writer, "url", url);
    JSON::writeStringMember(writer, "userHomeUrl", userHomeUrl);
    JSON::writeStringMember(writer, "userProfileImageUrl", userProfileImageUrl);
    JSON::writeStringMember(writer, "userScreenName", userScreenName);
    writer.EndObject();
}

void WorkEntry::writeJSON(JSON::Writer& writer) const
{
    writer.StartObject();
    JSON::writeStringMember(writer, "pexo", pexo);
    JSON::writeStringMember(writer, "thumbnail", thumbnail);
    JSON::writeStringMember(writer, "title", title);
    // Roles are plain strings with no writeJSON of their own, so they need the string-array helper
    // rather than writeArrayMember.
    JSON::writeStringArrayMember(writer, "roles", roles);
    writer.EndObject();
}

void MembershipAttributesEntry::writeJSON(JSON::Writer& writer) const
{
    writer.StartObject();
    // Both dates always get their key and an object, even when all their fields are empty.
    writeRecordMember(writer, "beginDate", beginDate);
    writeRecordMember(writer, "endDate", endDate);
    JSON::writeStringArrayMember(writer, "roles", roles);
    writer.EndObject();
}

void PartialArtistEntry::writeJSON(JSON::Writer& writer) const
{
    writer.StartObject();
    // writeText is used instead of writeStringMember so that these two keys appear even when their
    // values are empty.
    writeText(writer, "contributorPexo", contributorPexo);
    writeText(writer, "name", name);
    // The thumbnail is an ImageEntry, so its dimensions become numbers and its url is stripped as
    // well.
    writeRecordMember(writer, "thumbnail", thumbnail);
    writeRecordMember(writer, "membershipAttributes", membershipAttributes);
    JSON::writeArrayMember(writer, "works", works);
    writer.EndObject();
}

ImageEntry ArtistInfoEntry::displayImage() const
{
    // Example: with images empty and heroImage.url "h", the hero image is returned. A hero image
    // with dimensions but an empty url does not count.
    if (!images.empty())
        return images.front();
    if (!heroImage.url.empty())
        return heroImage;
    // The default entry writes height 0, width 0, and empty "url" and "source".
    return ImageEntry();
}

// No StartObject or EndObject here: the caller must open the object before this call and close it
// afterwards.
void ArtistInfoEntry::writeJSONMembers(JSON::Writer& writer) const
{
    JSON::writeArrayMember(writer, "belongsTo", belongsTo);
    JSON::writeArrayMember(writer, "collaborations", collaborations);
    // "image" is derived, not stored. It is a copy of the first gallery image or the hero image,
    // so it can repeat what "images" or "heroImage" hold.
    writeRecordMember(writer, "image", displayImage());
    JSON::writeArrayMember(writer, "membersWithSoloReleases", membersWithSoloReleases);
    JSON::writeArrayMember(writer, "similarArtists", similarArtists);
    JSON::writeArrayMember(writer, "socialFeedItems", socialFeedItems);
    JSON::writeArrayMember(writer, "videos", videos);
    writeRecordMember(writer, "bestBiography", bestBiography);
    // The hero image is written under its own key as well, even when "image" already carries it.
    writeRecordMember(writer, "heroImage", heroImage);
    writeRecordMember(writer, "metadata", metadata);
}

} // namespace Kelvra
