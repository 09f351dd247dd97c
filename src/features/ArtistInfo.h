// Artist information as the artist-information service sends it: biography, hero and gallery images,
// groups, collaborations, members, similar artists, social feed and videos, and the batches of the image
// lookups. Plain records; their reader states are in ArtistInfoStates.h, their archive form in
// ArtistInfoSerialization.h. The JSON writers hand them to the web application.
#pragma once

#include <vector>

#include "bridge/JSONMemberWriters.h"
#include "native/Util/StringImpl.h"

namespace Kelvra {

struct ImageEntry {
    Foundation::StringImpl height;
    Foundation::StringImpl width;
    Foundation::StringImpl url;
    Foundation::StringImpl source;

    // "height" and "width" as unsigned numbers, "url" without the image service's tags; "url" and
    // "source" are written also when empty.
    void writeJSON(JSON::Writer& writer) const;
};

struct DateEntry {
    Foundation::StringImpl day;
    Foundation::StringImpl month;
    Foundation::StringImpl year;

    void writeJSON(JSON::Writer& writer) const;
};

struct EncodingEntry {
    Foundation::StringImpl bitrate;
    Foundation::StringImpl height;
    Foundation::StringImpl width;
    Foundation::StringImpl url;

    void writeJSON(JSON::Writer& writer) const;
};

struct VideoEntry {
    Foundation::StringImpl duration;
    std::vector<EncodingEntry> encodings;
    Foundation::StringImpl slateImageUrl;
    Foundation::StringImpl title;

    void writeJSON(JSON::Writer& writer) const;
};

struct ImportantDateEntry {
    DateEntry date;
    Foundation::StringImpl type;

    void writeJSON(JSON::Writer& writer) const;
};

struct ArtistMetadataEntry {
    Foundation::StringImpl bestGuessArtistDmid;
    Foundation::StringImpl bestGuessDigitalArtistPexo;
    Foundation::StringImpl birthname;
    Foundation::StringImpl name;
    Foundation::StringImpl nationality;
    // "true" or "false" as the service sent it.
    Foundation::StringImpl qorbReady;
    std::vector<ImportantDateEntry> importantDates;

    void writeJSON(JSON::Writer& writer) const;
};

struct BiographyEntry {
    Foundation::StringImpl attribution;
    Foundation::StringImpl legalNotice;
    Foundation::StringImpl text;

    void writeJSON(JSON::Writer& writer) const;
};

struct SocialFeedEntry {
    Foundation::StringImpl applicationName;
    Foundation::StringImpl applicationUrl;
    Foundation::StringImpl createdAt;
    Foundation::StringImpl id;
    Foundation::StringImpl summaryText;
    Foundation::StringImpl type;
    Foundation::StringImpl url;
    Foundation::StringImpl userHomeUrl;
    Foundation::StringImpl userProfileImageUrl;
    Foundation::StringImpl userScreenName;

    void writeJSON(JSON::Writer& writer) const;
};

struct WorkEntry {
    Foundation::StringImpl pexo;
    std::vector<Foundation::StringImpl> roles;
    // An image url.
    Foundation::StringImpl thumbnail;
    Foundation::StringImpl title;

    void writeJSON(JSON::Writer& writer) const;
};

struct MembershipAttributesEntry {
    DateEntry beginDate;
    DateEntry endDate;
    std::vector<Foundation::StringImpl> roles;

    void writeJSON(JSON::Writer& writer) const;
};

// Another artist as the artist information names it.
struct PartialArtistEntry {
    Foundation::StringImpl contributorPexo;
    Foundation::StringImpl name;
    ImageEntry thumbnail;
    MembershipAttributesEntry membershipAttributes;
    std::vector<WorkEntry> works;

    // "contributorPexo" and "name" are written also when empty.
    void writeJSON(JSON::Writer& writer) const;
};

struct ArtistInfoEntry {
    std::vector<PartialArtistEntry> belongsTo;
    BiographyEntry bestBiography;
    std::vector<PartialArtistEntry> collaborations;
    ImageEntry heroImage;
    std::vector<ImageEntry> images;
    std::vector<PartialArtistEntry> membersWithSoloReleases;
    ArtistMetadataEntry metadata;
    std::vector<PartialArtistEntry> similarArtists;
    std::vector<SocialFeedEntry> socialFeedItems;
    std::vector<VideoEntry> videos;

    // The image the page shows: the first gallery image, else the hero image when it has a url.
    ImageEntry displayImage() const;
    // Every list and nested record, into the caller's open object.
    void writeJSONMembers(JSON::Writer& writer) const;
};

struct GalleryImageResponse {
    std::vector<ImageEntry> imageList;
    Foundation::StringImpl contributorPexo;
    Foundation::StringImpl marketplaceId;
};

struct HeroImageResponse {
    ImageEntry heroImage;
    Foundation::StringImpl contributorPexo;
    Foundation::StringImpl marketplaceId;
};

// The answers of one gallery or hero image lookup.
struct GalleryImageBatch {
    std::vector<GalleryImageResponse> responses;
};

struct HeroImageBatch {
    std::vector<HeroImageResponse> responses;
};

} // namespace Kelvra
