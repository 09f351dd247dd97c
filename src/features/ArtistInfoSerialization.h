// The archive form of the artist-information records that the artist record stores: each a class of
// version 0 whose body is its members in declaration order. Include where the records are archived.
#pragma once

#include <boost/serialization/vector.hpp>

#include "features/ArtistInfo.h"
#include "native/Util/StringImplSerialization.h"

namespace boost {
namespace serialization {

// The version argument is unused, so every archive has the same layout. One function serves both
// saving and loading, because Boost's operator& stores or loads according to the archive.
template <class Archive> void serialize(Archive& archive, Kelvra::ImageEntry& entry, const unsigned int)
{
    // The order of the chain is the archive format. Reordering, inserting or removing a member
    // makes existing archives load values into the wrong fields.
    archive& entry.height& entry.width& entry.url& entry.source;
}

template <class Archive> void serialize(Archive& archive, Kelvra::DateEntry& entry, const unsigned int)
{
    archive& entry.day& entry.month& entry.year;
}

template <class Archive> void serialize(Archive& archive, Kelvra::EncodingEntry& entry, const unsigned int)
{
    archive& entry.bitrate& entry.height& entry.width& entry.url;
}

template <class Archive> void serialize(Archive& archive, Kelvra::VideoEntry& entry, const unsigned int)
{
    // The encodings vector goes through boost/serialization/vector.hpp: a count, then each element
    // through the EncodingEntry function above.
    archive& entry.duration& entry.encodings& entry.slateImageUrl& entry.title;
}

template <class Archive> void serialize(Archive& archive, Kelvra::ImportantDateEntry& entry, const unsigned int)
{
    // The nested date is archived through DateEntry's function, inline within the
    // ImportantDateEntry body.
    archive& entry.date& entry.type;
}

template <class Archive> void serialize(Archive& archive, Kelvra::ArtistMetadataEntry& entry, const unsigned int)
{
    archive& entry.bestGuessArtistDmid& entry.bestGuessDigitalArtistPexo& entry.birthname;
    archive& entry.name& entry.nationality& entry.qorbReady& entry.importantDates;
}

template <class Archive> void serialize(Archive& archive, Kelvra::BiographyEntry& entry, const unsigned int)
{
    archive& entry.attribution& entry.legalNotice& entry.text;
}

template <class Archive> void serialize(Archive& archive, Kelvra::SocialFeedEntry& entry, const unsigned int)
{
    archive& entry.applicationName& entry.applicationUrl& entry.createdAt& entry.id& entry.summaryText;
    archive& entry.type& entry.url& entry.userHomeUrl& entry.userProfileImageUrl& entry.userScreenName;
}

template <class Archive> void serialize(Archive& archive, Kelvra::WorkEntry& entry, const unsigned int)
{
    // The archive follows declaration order (pexo, roles, thumbnail, title), not the order the
    // JSON writer uses.
    archive& entry.pexo& entry.roles& entry.thumbnail& entry.title;
}

template <class Archive> void serialize(Archive& archive, Kelvra::MembershipAttributesEntry& entry, const unsigned int)
{
    archive& entry.beginDate& entry.endDate& entry.roles;
}

template <class Archive> void serialize(Archive& archive, Kelvra::PartialArtistEntry& entry, const unsigned int)
{
    // The thumbnail nests an ImageEntry, and the membership attributes nest two DateEntry bodies
    // followed by the roles.
    archive& entry.contributorPexo& entry.name& entry.thumbnail& entry.membershipAttributes& entry.works;
}

template <class Archive> void serialize(Archive& archive, Kelvra::ArtistInfoEntry& entry, const unsigned int)
{
    // Two statements archive the members in exactly the same sequence as one longer chain would.
    archive& entry.belongsTo& entry.bestBiography& entry.collaborations& entry.heroImage& entry.images;
    archive& entry.membersWithSoloReleases& entry.metadata& entry.similarArtists& entry.socialFeedItems& entry.videos;
}

} // namespace serialization
} // namespace boost
