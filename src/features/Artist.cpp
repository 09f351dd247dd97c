/*
 * Builds, stores and reports one artist of the library. The artist is filled either from its
 * stored record through load, or from its tracks: they become albums, takeTotalsOfAlbums copies
 * the albums' totals into the artist's members, and trackIds then lists the tracks album by album.
 * Later calls such as rebuildAlbums and getDownloadEligibleTracks look the tracks up again through
 * those ids. serialize fixes the record layout for each version and runs under save and load with
 * the "artist." key. toJSON and writeDetailJSON turn the members into the web application's
 * objects, and the artist-information setters save as they go.
 */
#include "features/Artist.h"

#include <algorithm>

// set.hpp of this Boost uses the library version type without including it.
#include <boost/serialization/library_version_type.hpp>
#include <boost/serialization/set.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/vector.hpp>

#include "bridge/JSONUtils.h"
#include "bridge/SortName.h"
#include "features/ArtistInfoSerialization.h"
#include "library/Album.h"
#include "library/InitToZero.h"
#include "library/RecordArchive.h"
#include "library/Track.h"
#include "library/TrackLookup.h"
#include "native/Util/Strings.h"
#include "native/Util/Time.h"
#include "storage/ValueStorage.h"
#include "web/Image/UrlUtils.h"

namespace {

// Both save and load add this prefix, so the sort name "abc" is stored under "artist.abc".
const std::string keyPrefix = "artist.";
const char16_t* const imageKeyPrefix = u"art_";

// Every member but the track ids is stored through the library's zero-initialised wrapper, a class of
// its own in the archive; the artist keeps plain members, which its sorters read.
template <typename Stored, class Archive, typename Member> void transfer(Archive& archive, Member& member)
{
    // Saving wraps the member converted to the stored type, and loading reads into a fresh wrapper
    // and casts back, so the stored type, not the member's, fixes the archive layout.
    if constexpr (Archive::is_saving::value) {
        const InitToZero<Stored> wrapped(static_cast<const Stored&>(member));
        archive << wrapped;
    } else {
        InitToZero<Stored> wrapped;
        archive >> wrapped;
        member = static_cast<Member>(wrapped.get());
    }
}

using Kelvra::JSON::writeBoolMember;
using Kelvra::JSON::writeTextMember;
using Kelvra::JSON::writeUintMember;

void writeImage(Kelvra::JSON::Writer& writer, const char* key, const Kelvra::ImageEntry& image)
{
    writer.Key(key);
    image.writeJSON(writer);
}

// The array is always written: empty when no contributor id is known, else holding that one id.
void writeContributorPexos(Kelvra::JSON::Writer& writer, const std::string& contributorPexo)
{
    writer.Key("contributorPexos");
    writer.StartArray();
    if (!contributorPexo.empty())
        writer.String(contributorPexo.c_str());
    writer.EndArray();
}

// The image cache keeps artist pictures under "art_" keys; an image without a url gets none.
Kelvra::ImageEntry withCacheKey(Kelvra::ImageEntry image, const CefString& keySource)
{
    if (image.url.empty())
        return image;
    const CefString key = Kelvra::Image::generateCacheKey(imageKeyPrefix, keySource);
    image.url = Kelvra::Image::addCacheKeyToUrl(image.url, key).ToString16();
    return image;
}

} // namespace

// Fields are read and written in exactly this order, and each version only adds fields after the
// earlier ones; reordering or inserting a field changes the binary layout of every record.
template <class Archive> void Artist::serialize(Archive& archive, const unsigned int version)
{
    transfer<std::string>(archive, name);
    transfer<std::string>(archive, pexo);
    transfer<std::string>(archive, contributorPexo);
    transfer<std::string>(archive, sortName);
    transfer<Kelvra::ArtistInfoEntry>(archive, artistInfo);
    // Version 0 records hold only the identity and the artist information, so everything below
    // keeps its value unless it is derived.
    if (version >= 1) {
        transfer<std::string>(archive, isOvalo);
        transfer<std::string>(archive, isMusicSubscription);
        transfer<bool>(archive, isPurchased);
        transfer<bool>(archive, isUploaded);
        transfer<bool>(archive, isCloud);
        transfer<bool>(archive, isDevice);
        transfer<unsigned int>(archive, numOwned);
        transfer<unsigned int>(archive, numberOfTracks);
        transfer<std::set<std::string>>(archive, genres);
        transfer<bool>(archive, canAccess);
        archive& trackIds;
    }
    if (version >= 2)
        transfer<long long>(archive, purchaseDate);
    else
        purchaseDate = Kelvra::latestPurchaseDate(trackIds);
    if (version >= 3) {
        transfer<bool>(archive, isDownloaded);
        transfer<bool>(archive, isFullyDownloaded);
    } else {
        // Records of the written version leave the flags out: they follow the tracks, so writing an
        // artist refreshes them as reading one does.
        computeDownloadFlags(isDownloaded, isFullyDownloaded);
    }
}

// Only these three archive types get an instantiation, so serializing with any other archive fails
// to link.
template void Artist::serialize(boost::archive::binary_oarchive&, unsigned int);
template void Artist::serialize(boost::archive::binary_iarchive&, unsigned int);
template void Artist::serialize(Kelvra::StorageItemIArchive&, unsigned int);

Artist::Artist(const boost::shared_ptr<ValueStorage>& store, const std::string& key)
    : storage(store)
{
    load(key);
}

Artist::Artist(const std::vector<TrackPtr>& albumArtistTracks, const std::vector<TrackPtr>& trackArtistTracks,
    const boost::shared_ptr<ValueStorage>& store)
    : storage(store)
{
    // The album-artist list is preferred over the track-artist list for the sort name, catalog id
    // and name; the catalog id is the most frequent one among that list's tracks, not the first
    // track's.
    if (!albumArtistTracks.empty()) {
        const Track& first = *albumArtistTracks.front();
        takeIdentity(first.get_sortAlbumArtistName(),
            mostFrequentTrackValue(albumArtistTracks, &Track::get_albumArtistPexo, true), first.get_albumArtistName());
    } else if (!trackArtistTracks.empty()) {
        const Track& first = *trackArtistTracks.front();
        takeIdentity(first.get_sortArtistName(),
            mostFrequentTrackValue(trackArtistTracks, &Track::get_artistPexo, true), first.get_artistName());
    } else {
        // Without tracks no record is read or saved, and the store is the only member set.
        return;
    }
    std::vector<TrackPtr> tracks;
    std::set<const Track*> seen;
    // Tracks found in both lists are kept once, compared by pointer, with the album-artist list
    // first; for example, lists [a,b] and [b,c] give [a,b,c].
    for (const std::vector<TrackPtr>* list : {&albumArtistTracks, &trackArtistTracks}) {
        for (const TrackPtr& track : *list) {
            if (seen.insert(track.get()).second)
                tracks.push_back(track);
        }
    }
    // A compilation holds only this artist's tracks here; its own record keeps all of them.
    albums = makeAlbumsFromTracks(tracks, storage, false);
    // Marked unsorted so that the getAlbums call inside rebuildTrackIds sorts the albums before
    // their ids are taken; the totals do not depend on the order.
    albumsSorted = false;
    takeTotalsOfAlbums();
    rebuildTrackIds();
}

void Artist::takeIdentity(const std::string& id, const std::string& catalogId, const std::string& artistName)
{
    // A stored record supplies every member except the catalog id and the name, which the tracks
    // overwrite below; those two reach the store only at the next save.
    if (!load(id)) {
        sortName = id;
        save();
    }
    pexo = catalogId;
    name = artistName;
}

void Artist::takeTotalsOfAlbums()
{
    // Counts run over every album's tracks. The flags are true if any album has them, except
    // allDownloaded, which needs every album and so stays true when there are no albums.
    std::uint32_t trackTotal = 0, ownedTotal = 0;
    std::set<std::string> trackGenres;
    std::int64_t latestPurchase = 0;
    bool purchased = false, uploaded = false, downloaded = false, allDownloaded = true, cloud = false,
         device = false, access = false;
    std::set<std::string> ovaloStatuses, subscriptionStatuses;
    for (const AlbumPtr& album : albums) {
        for (const TrackPtr& track : album->trackList()) {
            ++trackTotal;
            ownedTotal += track->isOwned() ? 1 : 0;
            const std::string genre = track->get_genre();
            if (!genre.empty())
                trackGenres.insert(genre);
        }
        latestPurchase = std::max<std::int64_t>(latestPurchase, album->purchaseDate.get());
        purchased = purchased || album->isPurchased;
        uploaded = uploaded || album->isUploaded;
        downloaded = downloaded || album->isDownloaded;
        allDownloaded = allDownloaded && album->isFullyDownloaded;
        cloud = cloud || album->isCloud;
        device = device || album->isDevice;
        access = access || album->canAccess;
        // Sets are used so that, for example, albums with statuses "A" and "A" give one entry and
        // set the artist's status, while "A" and "B" give two and leave it as it was.
        ovaloStatuses.insert(album->ovaloStatus);
        subscriptionStatuses.insert(album->subscriptionStatus);
    }
    numberOfTracks = trackTotal;
    numOwned = ownedTotal;
    genres = trackGenres;
    purchaseDate = latestPurchase;
    isPurchased = purchased;
    isUploaded = uploaded;
    isDownloaded = downloaded;
    isFullyDownloaded = allDownloaded;
    isCloud = cloud;
    isDevice = device;
    canAccess = access;
    // One status shared by every album is the artist's; otherwise the stored one stays.
    if (ovaloStatuses.size() == 1)
        isOvalo = *ovaloStatuses.begin();
    if (subscriptionStatuses.size() == 1)
        isMusicSubscription = *subscriptionStatuses.begin();
}

bool Artist::save()
{
    // The key uses the current sortName, so changing sortName saves under a new key and leaves the
    // old record in place.
    return storage && Kelvra::Records::write(*storage, keyPrefix + sortName, *this);
}

bool Artist::load(const std::string& id)
{
    if (!storage)
        return false;
    // The check runs before every read, so a record in the older layout is moved the first time
    // that artist is loaded.
    if (storage->isValid(id))
        moveBareRecord(id);
    return Kelvra::Records::read(*storage, keyPrefix + id, *this);
}

// Sort names come from file tags, so the bare id may be another record's key (a legacy album id, for
// one): only a value that reads as this artist's record is taken and removed.
void Artist::moveBareRecord(const std::string& id)
{
    std::vector<char> bytes;
    if (!storage->readBuf(id, bytes))
        return;
    // The copy keeps the members the record does not hold, such as the store, albums and stations,
    // so the assignment below leaves them as they were.
    Artist read(*this);
    try {
        Kelvra::Records::fromBytes(bytes, read);
    } catch (const std::exception&) {
        return;
    }
    if (read.sortName != id)
        return;
    *this = std::move(read);
    // The bare key is removed only after its record has been taken into this artist; load's answer
    // still comes from reading the prefixed key alone.
    storage->purge(id);
}

bool Artist::setArtistInfo(const Kelvra::ArtistInfoEntry& info)
{
    artistInfo = info;
    return save();
}

bool Artist::setHeroImage(const Kelvra::ImageEntry& image)
{
    // Only the url is compared, so a new image with the same url but other fields is dropped.
    if (image.url == artistInfo.heroImage.url)
        return false;
    artistInfo.heroImage = image;
    return save();
}

bool Artist::setImages(const std::vector<Kelvra::ImageEntry>& images)
{
    artistInfo.images = images;
    return save();
}

void Artist::setStations(const std::vector<Kelvra::Stations::StationItem>& items) { stations = items; }

void Artist::setContributorPexo(const std::string& id)
{
    // An empty, shorter or longer id is ignored, so this cannot clear a stored id.
    if (id != contributorPexo && id.size() == 10)
        contributorPexo = id;
}

Kelvra::ImageEntry Artist::getImage() const
{
    const Kelvra::ImageEntry chosen = artistInfo.displayImage();
    // The key is made from the full url, so each size of a picture gets its own key, unlike in
    // getHeroImage.
    return withCacheKey(chosen, chosen.url);
}

Kelvra::ImageEntry Artist::getHeroImage() const
{
    // With neither image set, an empty entry is returned and withCacheKey passes it through
    // unchanged.
    Kelvra::ImageEntry chosen;
    if (!artistInfo.heroImage.url.empty())
        chosen = artistInfo.heroImage;
    else if (!artistInfo.images.empty())
        chosen = artistInfo.images.front();
    return withCacheKey(chosen, Kelvra::Image::stripImageServiceTags(chosen.url));
}

std::vector<Artist::AlbumPtr> Artist::getAlbums()
{
    // If the library knows none of the ids, albums stays empty and every call rebuilds again.
    if (albums.empty())
        rebuildAlbums();
    if (!albumsSorted) {
        // The sort is stable, so albums with equal sort names keep the order albumsOfTracks gave
        // them.
        std::stable_sort(albums.begin(), albums.end(), albumSortNameLess);
        albumsSorted = true;
    }
    return albums;
}

void Artist::rebuildAlbums()
{
    std::vector<TrackPtr> tracks;
    for (const std::string& id : trackIds) {
        if (TrackPtr track = Kelvra::lookUpTrack(id))
            tracks.push_back(track);
    }
    albums = Kelvra::albumsOfTracks(tracks);
}

void Artist::rebuildTrackIds()
{
    trackIds.clear();
    for (const AlbumPtr& album : getAlbums()) {
        for (const TrackPtr& track : album->getTracks())
            trackIds.push_back(track->get_id());
    }
}

std::vector<Artist::TrackPtr> Artist::getDownloadEligibleTracks() const
{
    std::vector<TrackPtr> eligible;
    for (const std::string& id : trackIds) {
        TrackPtr track = Kelvra::lookUpTrack(id);
        // The lookup and the eligibility test run on each call, so the answer follows the tracks'
        // current state, not any stored flag.
        if (track && track->isDownloadEligible())
            eligible.push_back(track);
    }
    return eligible;
}

std::vector<std::string> Artist::getDownloadEligibleObjectIds() const
{
    std::vector<std::string> ids;
    for (const TrackPtr& track : getDownloadEligibleTracks())
        ids.push_back(track->get_objectId());
    return ids;
}

bool Artist::isDownloadEligible() const
{
    return !getDownloadEligibleTracks().empty();
}

std::vector<std::string> Artist::getUploadEligibleTrackIds() const
{
    std::vector<std::string> ids;
    for (const AlbumPtr& album : albums) {
        const std::vector<std::string> ofAlbum = album->getUploadEligibleTrackIds();
        ids.insert(ids.end(), ofAlbum.begin(), ofAlbum.end());
    }
    return ids;
}

bool Artist::isUploadEligible() const
{
    return !getUploadEligibleTrackIds().empty();
}

void Artist::computeDownloadFlags(bool& any, bool& all) const
{
    ::computeDownloadFlags(getDownloadEligibleTracks(), any, all);
}

bool Artist::updateContributorPexo(const Track& track)
{
    // Album contributors are tried only when no track contributor matched; the first matching
    // entry decides.
    return matchContributor(track.get_contributors()) || matchContributor(track.get_albumContributors());
}

bool Artist::matchContributor(const std::vector<std::pair<std::string, std::string>>& entries)
{
    // Each entry name is turned into a sort name under the current locale and compared without
    // regard to case; for example, an entry whose sort name comes out as "SMITH" matches the
    // sortName "smith".
    const std::string locale = Kelvra::JS::currentSortLocaleName();
    for (const auto& [id, entryName] : entries) {
        if (!Foundation::equalsIgnoringCase(Kelvra::JS::makeSortName(entryName, locale), sortName))
            continue;
        if (id != contributorPexo) {
            // The pictures were fetched for the old id.
            setHeroImage(Kelvra::ImageEntry());
            // The gallery is cleared only when it holds images, which avoids a save; the
            // hero-image call above already saves unless its url was empty.
            if (!artistInfo.images.empty())
                setImages({});
            setContributorPexo(id);
        }
        // A match answers true whether or not the id changed.
        return true;
    }
    return false;
}

void Artist::writeDownloadMembers(Kelvra::JSON::Writer& writer) const
{
    // Eligibility is worked out from the tracks on each call, and the two download flags are
    // written only when it holds, so they are absent from the object otherwise.
    const bool eligible = isDownloadEligible();
    writeBoolMember(writer, "isDownloadEligible", eligible);
    if (eligible) {
        writeBoolMember(writer, "isDownloaded", isDownloaded);
        writeBoolMember(writer, "isFullyDownloaded", isFullyDownloaded);
    }
}

void Artist::toJSON(Kelvra::JSON::Writer& writer) const
{
    writer.StartObject();
    // uniqueId, id and sortName all carry the sort name, which is the artist's only key.
    writeTextMember(writer, "uniqueId", sortName);
    writeTextMember(writer, "id", sortName);
    writeTextMember(writer, "type", typeName());
    writeTextMember(writer, "name", name);
    writeTextMember(writer, "sortName", sortName);
    writeTextMember(writer, "pexo", pexo);
    writeContributorPexos(writer, contributorPexo);
    writeImage(writer, "image", getImage());
    writeDownloadMembers(writer);
    writer.Key("genres");
    writer.StartArray();
    // Genres come out sorted and without duplicates, as the set holds them.
    for (const std::string& genre : genres)
        writer.String(genre.c_str());
    writer.EndArray();
    writeUintMember(writer, "numberOfTracks", numberOfTracks);
    writeBoolMember(writer, "isPurchased", isPurchased);
    writeBoolMember(writer, "isUploadEligible", isUploadEligible());
    writeBoolMember(writer, "isUploaded", isUploaded);
    writeBoolMember(writer, "canAccess", canAccess);
    writeTextMember(writer, "isOvalo", isOvalo);
    writeTextMember(writer, "isMusicSubscription", isMusicSubscription);
    writeBoolMember(writer, "isCloud", isCloud);
    writeBoolMember(writer, "isDevice", isDevice);
    writeUintMember(writer, "numOwned", numOwned);
    writeTextMember(writer, "purchaseDate", Foundation::Time::epochToIsoString(purchaseDate));
    writer.Key("trackIds");
    writer.StartArray();
    // Each track id appears twice, as libraryId and as uniqueId, in trackIds order.
    for (const std::string& id : trackIds) {
        writer.StartObject();
        writeTextMember(writer, "libraryId", id);
        writeTextMember(writer, "uniqueId", id);
        writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
}

void Artist::writeDetailJSON(Kelvra::JSON::Writer& writer) const
{
    writeTextMember(writer, "id", sortName);
    // The hero image is keyed by its stripped url and the list image by its full url, so the two
    // keys differ even when both images use the same picture.
    writeImage(writer, "heroImage", getHeroImage());
    writeImage(writer, "image", getImage());
    writeTextMember(writer, "pexo", pexo);
    writeContributorPexos(writer, contributorPexo);
    writeTextMember(writer, "name", name);
    writeDownloadMembers(writer);
    writeBoolMember(writer, "isPurchased", isPurchased);
    writeBoolMember(writer, "isUploaded", isUploaded);
    writeTextMember(writer, "isOvalo", isOvalo);
    writeTextMember(writer, "isMusicSubscription", isMusicSubscription);
}

bool isArtistChange(const std::set<std::int32_t>& columns)
{
    // Any column that changes an album also counts; after that, the five artist columns are
    // checked one by one.
    if (albumColumnsChanged(columns))
        return true;
    for (const std::int32_t column :
        {Track::sortArtistName, Track::artistPexo, Track::artistName, Track::contributors, Track::albumContributors}) {
        if (columns.count(column))
            return true;
    }
    return false;
}
