#include "library/Album.h"

#include <algorithm>

#include <boost/serialization/split_member.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/vector.hpp>
#include <boost/serialization/version.hpp>

#include "library/ProductDetailsEntryArchive.h"
#include "library/RecordArchive.h"
#include "library/Track.h"
#include "library/TrackLookup.h"
#include "storage/ValueStorage.h"
#include "web/Image/UrlUtils.h"

namespace {

const std::string keyPrefix = "album.";

} // namespace

template <class Archive> void Album::save(Archive& archive, const unsigned int) const
{
    archive << productDetails << id << name << sortName << albumArtistName << albumArtistPexo << sortAlbumArtistName
            << pexo << primaryGenre << releaseDate << sortableReleaseDate << ovaloStatus << subscriptionStatus
            << isPurchased << isCloud << isDevice << isUploaded << canAccess << ownedTrackCount << trackIds;
    // The track count is 4 raw bytes, without the class header of the other members.
    const std::uint32_t count = trackCount;
    archive << count;
    archive << purchaseDate << isDownloaded << isFullyDownloaded;
}

template <class Archive> void Album::load(Archive& archive, const unsigned int version)
{
    archive >> productDetails >> id >> name >> sortName >> albumArtistName >> albumArtistPexo >> sortAlbumArtistName >>
        pexo >> primaryGenre >> releaseDate >> sortableReleaseDate >> ovaloStatus >> subscriptionStatus >>
        isPurchased >> isCloud >> isDevice >> isUploaded >> canAccess >> ownedTrackCount >> trackIds;
    std::uint32_t count = 0;
    archive >> count;
    trackCount = count;
    if (version >= 2)
        archive >> purchaseDate;
    else
        purchaseDate = Kelvra::latestPurchaseDate(trackIds);
    if (version >= 3) {
        archive >> isDownloaded >> isFullyDownloaded;
    } else {
        bool some = false, all = false;
        computeDownloadFlags(some, all);
        isDownloaded = some;
        isFullyDownloaded = all;
    }
}

template <class Archive> void Album::serialize(Archive& archive, const unsigned int version)
{
    boost::serialization::split_member(archive, *this, version);
}

template void Album::serialize(boost::archive::binary_oarchive&, unsigned int);
template void Album::serialize(boost::archive::binary_iarchive&, unsigned int);
template void Album::serialize(Kelvra::StorageItemIArchive&, unsigned int);

Album::Album(const boost::shared_ptr<ValueStorage>& storage, const std::string& key)
    : store(storage)
{
    load(key);
}

void Album::updateId() { id = computeAlbumId(name, sortAlbumArtistName); }

bool Album::load(const std::string& key)
{
    if (!store)
        return false;
    moveBareRecord(key);
    return Kelvra::Records::read(*store, keyPrefix + key, *this);
}

// Records of the older layout sit under the bare id; the next save stores them under the prefix. The
// store is shared with other records whose keys come from tags (an artist's sort name may be a
// number), so only a value that reads as this album's own record is taken and removed.
void Album::moveBareRecord(const std::string& key)
{
    std::vector<char> bytes;
    if (!store->readBuf(key, bytes))
        return;
    Album read(*this);
    try {
        Kelvra::Records::fromBytes(bytes, read);
    } catch (const std::exception&) {
        return;
    }
    if (std::to_string(read.id.get()) != key)
        return;
    *this = std::move(read);
    store->purge(key);
}

bool Album::save() const
{
    return store && Kelvra::Records::write(*store, keyPrefix + std::to_string(id.get()), *this);
}

bool Album::setProductDetails(const Kelvra::Ovalo::ProductDetailsEntry& details)
{
    if (&details != &productDetails)
        productDetails = details;
    return save();
}

std::vector<boost::shared_ptr<Track>>& Album::trackList()
{
    if (tracks.empty() || tracks.size() != trackCount.get())
        reloadTracks();
    return tracks;
}

std::vector<boost::shared_ptr<Track>> Album::getTracks()
{
    if (tracks.empty() || tracks.size() != trackCount.get())
        reloadTracks();
    if (!sorted) {
        std::stable_sort(tracks.begin(), tracks.end(), albumTrackOrderLess);
        sorted = true;
    }
    return tracks;
}

void Album::reloadTracks()
{
    tracks.clear();
    for (const std::string& trackId : trackIds) {
        if (boost::shared_ptr<Track> track = Kelvra::lookUpTrack(trackId))
            tracks.push_back(track);
    }
}

void Album::refreshTrackIds()
{
    const std::vector<boost::shared_ptr<Track>> ordered = getTracks();
    trackIds.clear();
    for (const boost::shared_ptr<Track>& track : ordered)
        trackIds.push_back(track->get_id());
}

std::uint32_t Album::getDuration() const
{
    std::uint32_t total = 0;
    for (const boost::shared_ptr<Track>& track : tracks) {
        if (track)
            total += track->get_duration();
    }
    return total;
}

void Album::reloadWhenIdsDiffer()
{
    if (tracks.size() != trackIds.size())
        reloadTracks();
}

std::vector<boost::shared_ptr<Track>> Album::getDownloadEligibleTracks()
{
    reloadWhenIdsDiffer();
    std::vector<boost::shared_ptr<Track>> eligible;
    for (const boost::shared_ptr<Track>& track : tracks) {
        if (track->isDownloadEligible())
            eligible.push_back(track);
    }
    return eligible;
}

bool Album::isDownloadEligible() { return !getDownloadEligibleTracks().empty(); }

std::vector<std::string> Album::getDownloadObjectIds()
{
    std::vector<std::string> ids;
    for (const boost::shared_ptr<Track>& track : getDownloadEligibleTracks())
        ids.push_back(track->get_objectId());
    return ids;
}

std::vector<std::string> Album::getUploadEligibleTrackIds()
{
    reloadWhenIdsDiffer();
    std::vector<std::string> ids;
    for (const boost::shared_ptr<Track>& track : tracks) {
        if (track->isUploadEligible() && !track->get_uploaded() && !track->get_isCloud())
            ids.push_back(track->get_id());
    }
    return ids;
}

bool Album::isUploadEligible() { return !getUploadEligibleTrackIds().empty(); }

boost::shared_ptr<Track> Album::getArtTrack()
{
    reloadWhenIdsDiffer();
    for (const boost::shared_ptr<Track>& track : tracks) {
        if (track->get_isCloud())
            return track;
    }
    return tracks.empty() ? boost::shared_ptr<Track>() : tracks.front();
}

std::string Album::get_albumArt() const { return Kelvra::Image::albumArtUrl(id).ToString(); }

void Album::computeDownloadFlags(bool& someDownloaded, bool& allDownloaded)
{
    ::computeDownloadFlags(getDownloadEligibleTracks(), someDownloaded, allDownloaded);
}

bool albumTrackOrderLess(const boost::shared_ptr<Track>& a, const boost::shared_ptr<Track>& b)
{
    const std::uint32_t discA = static_cast<std::uint32_t>(a->get_discNumber());
    const std::uint32_t discB = static_cast<std::uint32_t>(b->get_discNumber());
    if (discA != discB)
        return discA < discB;
    return a->get_trackNum() < b->get_trackNum();
}

bool albumColumnsChanged(const std::set<std::int32_t>& columns)
{
    static const std::int32_t albumColumns[] = {Track::albumId, Track::albumName, Track::sortAlbumArtistName,
        Track::albumPexo, Track::genre, Track::ovaloStatus, Track::isMusicSubscription, Track::isCloud,
        Track::isDevice, Track::albumArtistPexo, Track::sortAlbumName, Track::albumArtistName,
        Track::albumReleaseDate, Track::albumPrimaryGenre, Track::purchased, Track::uploaded, Track::instantImport};
    for (const std::int32_t column : albumColumns) {
        if (columns.count(column))
            return true;
    }
    return false;
}

bool albumSortNameLess(const boost::shared_ptr<Album>& a, const boost::shared_ptr<Album>& b)
{
    return a->sortName.get() < b->sortName.get();
}
