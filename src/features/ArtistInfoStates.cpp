/*
 * Builds the reader states that fill the artist-information records from a parsed JSON document.
 * Each constructor binds the record's text keys to its fields with addKey. It also registers
 * nested objects and arrays under 16-bit key names through addObject and addArray. Those store
 * factories that create the child state only when that key's object or array starts, so unused
 * branches cost nothing. Reading starts in readArtistInfoEntry with ArtistInfoEntryState and
 * descends through the nested states. The gallery and hero image batches have their own root
 * states.
 */
#include "features/ArtistInfoStates.h"

#include <rapidjson/document.h>

#include "bridge/StateHandler.h"

namespace Kelvra {
namespace JSON {

ImageEntryState::ImageEntryState(ImageEntry* entry)
    : RecordState(entry)
{
    // The states keep pointers into the entry's members, so the entry must outlive the state and
    // every child state created from it.
    addKey("height", &entry->height);
    addKey("width", &entry->width);
    addKey("url", &entry->url);
    addKey("source", &entry->source);
}

DateEntryState::DateEntryState(DateEntry* entry)
    : RecordState(entry)
{
    addKey("day", &entry->day);
    addKey("month", &entry->month);
    addKey("year", &entry->year);
}

EncodingEntryState::EncodingEntryState(EncodingEntry* entry)
    : RecordState(entry)
{
    addKey("bitrate", &entry->bitrate);
    addKey("height", &entry->height);
    addKey("width", &entry->width);
    addKey("url", &entry->url);
}

VideoEntryState::VideoEntryState(VideoEntry* entry)
    : RecordState(entry)
{
    addKey("duration", &entry->duration);
    addKey("slateImageUrl", &entry->slateImageUrl);
    addKey("title", &entry->title);
    // Each object in "encodings" appends one new EncodingEntry to the vector, read by its own
    // EncodingEntryState.
    addArray<EncodingEntryArrayState>(u"encodings", &entry->encodings);
}

ImportantDateEntryState::ImportantDateEntryState(ImportantDateEntry* entry)
    : RecordState(entry)
{
    addKey("type", &entry->type);
    // Text keys go through addKey, while "date" must be a JSON object; any other kind under that
    // key is skipped.
    addObject<DateEntryState>(u"date", &entry->date);
}

ArtistMetadataEntryState::ArtistMetadataEntryState(ArtistMetadataEntry* entry)
    : RecordState(entry)
{
    addKey("bestGuessArtistDmid", &entry->bestGuessArtistDmid);
    addKey("bestGuessDigitalArtistPexo", &entry->bestGuessDigitalArtistPexo);
    addKey("birthname", &entry->birthname);
    addKey("name", &entry->name);
    addKey("nationality", &entry->nationality);
    addKey("qorbReady", &entry->qorbReady);
    addArray<ImportantDateEntryArrayState>(u"importantDates", &entry->importantDates);
}

BiographyEntryState::BiographyEntryState(BiographyEntry* entry)
    : RecordState(entry)
{
    addKey("attribution", &entry->attribution);
    addKey("legalNotice", &entry->legalNotice);
    addKey("text", &entry->text);
}

SocialFeedEntryState::SocialFeedEntryState(SocialFeedEntry* entry)
    : RecordState(entry)
{
    addKey("applicationName", &entry->applicationName);
    addKey("applicationUrl", &entry->applicationUrl);
    addKey("createdAt", &entry->createdAt);
    addKey("id", &entry->id);
    addKey("summaryText", &entry->summaryText);
    addKey("type", &entry->type);
    addKey("url", &entry->url);
    addKey("userHomeUrl", &entry->userHomeUrl);
    addKey("userProfileImageUrl", &entry->userProfileImageUrl);
    addKey("userScreenName", &entry->userScreenName);
}

WorkEntryState::WorkEntryState(WorkEntry* entry)
    : RecordState(entry)
{
    addKey("pexo", &entry->pexo);
    addKey("thumbnail", &entry->thumbnail);
    addKey("title", &entry->title);
    // Roles arrive as an array of text values, so they are read by JS::KeyArrayState rather than
    // by a record array state.
    addArray<JS::KeyArrayState>(u"roles", &entry->roles);
}

MembershipAttributesEntryState::MembershipAttributesEntryState(MembershipAttributesEntry* entry)
    : RecordState(entry)
{
    // Both dates share one state type, but each factory captures its own member pointer, so
    // "beginDate" and "endDate" never fill the same DateEntry.
    addObject<DateEntryState>(u"beginDate", &entry->beginDate);
    addObject<DateEntryState>(u"endDate", &entry->endDate);
    addArray<JS::KeyArrayState>(u"roles", &entry->roles);
}

PartialArtistEntryState::PartialArtistEntryState(PartialArtistEntry* entry)
    : RecordState(entry)
{
    addKey("contributorPexo", &entry->contributorPexo);
    addKey("name", &entry->name);
    addObject<ImageEntryState>(u"thumbnail", &entry->thumbnail);
    addObject<MembershipAttributesEntryState>(u"membershipAttributes", &entry->membershipAttributes);
    addArray<WorkEntryArrayState>(u"works", &entry->works);
}

ArtistInfoEntryState::ArtistInfoEntryState(ArtistInfoEntry* entry)
    : RecordState(entry)
{
    // The four lists of other artists share PartialArtistEntryArrayState. Each key has its own
    // factory bound to its own vector.
    addArray<PartialArtistEntryArrayState>(u"belongsTo", &entry->belongsTo);
    addObject<BiographyEntryState>(u"bestBiography", &entry->bestBiography);
    addArray<PartialArtistEntryArrayState>(u"collaborations", &entry->collaborations);
    addObject<ImageEntryState>(u"heroImage", &entry->heroImage);
    // "images" fills the gallery list, while "heroImage" is a single object. displayImage later
    // prefers the first of these images.
    addArray<ImageEntryArrayState>(u"images", &entry->images);
    addArray<PartialArtistEntryArrayState>(u"membersWithSoloReleases", &entry->membersWithSoloReleases);
    addObject<ArtistMetadataEntryState>(u"metadata", &entry->metadata);
    addArray<PartialArtistEntryArrayState>(u"similarArtists", &entry->similarArtists);
    addArray<SocialFeedEntryArrayState>(u"socialFeedItems", &entry->socialFeedItems);
    addArray<VideoEntryArrayState>(u"videos", &entry->videos);
}

GalleryImageResponseState::GalleryImageResponseState(GalleryImageResponse* response)
    : RecordState(response)
{
    addKey("contributorPexo", &response->contributorPexo);
    addKey("marketplaceId", &response->marketplaceId);
    addArray<ImageEntryArrayState>(u"imageList", &response->imageList);
}

HeroImageResponseState::HeroImageResponseState(HeroImageResponse* response)
    : RecordState(response)
{
    addKey("contributorPexo", &response->contributorPexo);
    addKey("marketplaceId", &response->marketplaceId);
    addObject<ImageEntryState>(u"heroImage", &response->heroImage);
}

GalleryImageBatchState::GalleryImageBatchState(GalleryImageBatch* batch)
    : RecordState(batch)
{
    // The JSON key differs from the member name: the array arrives as
    // "galleryImagesForArtistResponses" and fills responses.
    addArray<GalleryImageResponseArrayState>(u"galleryImagesForArtistResponses", &batch->responses);
}

HeroImageBatchState::HeroImageBatchState(HeroImageBatch* batch)
    : RecordState(batch)
{
    // As with the gallery batch, the key "heroImageForArtistResponses" feeds the member responses.
    addArray<HeroImageResponseArrayState>(u"heroImageForArtistResponses", &batch->responses);
}

bool readArtistInfoEntry(const rapidjson::Document& document, ArtistInfoEntry& entry)
{
    // The root state is built over the caller's entry, so every field read lands directly in it.
    return JS::parseInto<ArtistInfoEntryState>(document, entry);
}

} // namespace JSON
} // namespace Kelvra
