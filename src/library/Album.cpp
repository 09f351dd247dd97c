/*
 * Builds and keeps an album from tracks that share one committed album id, stored in a
 * ValueStorage under "album." followed by its numeric id. Construction from tracks takes the name
 * and sort artist from the first track to compute the id, then reads any stored record for that
 * id. After that it replaces the per-track values and aggregates with those of the given tracks
 * and orders trackIds by disc and track. The Track objects are cached in tracks and rebuilt from
 * trackIds through lookUpTrack when their count disagrees. Serialization writes a fixed member
 * order, and the class version decides which trailing members a reader expects; older records get
 * those members recomputed.
 */
#include "library/Album.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include <boost/make_shared.hpp>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <boost/serialization/split_member.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/vector.hpp>
#include <boost/serialization/version.hpp>

#include "library/ProductDetailsEntryArchive.h"
#include "library/RecordArchive.h"
#include "library/Track.h"
#include "library/TrackLookup.h"
#include "native/Util/Time.h"
#include "storage/ValueStorage.h"
#include "web/Image/UrlUtils.h"

namespace {

// Prefix of every album record key; records written without it are moved by moveBareRecord.
const std::string keyPrefix = "album.";

} // namespace

template <class Archive> void Album::save(Archive& archive, const unsigned int) const
{
    // The order here and in load must match member for member, because binary archives carry no
    // member names.
    archive << productDetails << id << name << sortName << albumArtistName << albumArtistPexo << sortAlbumArtistName
            << pexo << primaryGenre << releaseDate << sortableReleaseDate << ovaloStatus << subscriptionStatus
            << isPurchased << isCloud << isDevice << isUploaded << canAccess << ownedTrackCount << trackIds;
    // The track count is 4 raw bytes, without the class header of the other members.
    const std::uint32_t count = trackCount;
    // Written as a plain uint32_t, so its width in the record does not depend on trackCount's own
    // type.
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
    // Records of versions 0 and 1 have no purchase date, so it is derived from the track ids
    // instead.
    if (version >= 2)
        archive >> purchaseDate;
    else
        purchaseDate = Kelvra::latestPurchaseDate(trackIds);
    // Below version 3 the flags are computed from the tracks now. That goes through
    // getDownloadEligibleTracks, which can fill the tracks list during the read.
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
    // split_member sends output archives to save and input archives to load.
    boost::serialization::split_member(archive, *this, version);
}

// The template is defined only in this file, so these three archive types are the only ones it can
// be used with.
template void Album::serialize(boost::archive::binary_oarchive&, unsigned int);
template void Album::serialize(boost::archive::binary_iarchive&, unsigned int);
template void Album::serialize(Kelvra::StorageItemIArchive&, unsigned int);

Album::Album(const boost::shared_ptr<ValueStorage>& storage, const std::string& key)
    : store(storage)
{
    // The key is passed without the prefix. With no store, the members keep their defaults.
    load(key);
}

Album::Album(const std::vector<boost::shared_ptr<Track>>& rangeTracks, const boost::shared_ptr<ValueStorage>& storage,
    bool saveRecord)
    : store(storage)
{
    // Despite the message, the check is only for an empty vector.
    if (rangeTracks.empty())
        throw std::invalid_argument("Iterators can not be equal");
    std::set<std::uint32_t> albumIds;
    for (const boost::shared_ptr<Track>& track : rangeTracks)
        albumIds.insert(track->get_committedAlbumId());
    // All tracks must share one id; tracks with album ids 5 and 7 throw.
    if (albumIds.size() != 1)
        throw std::invalid_argument("To create an album Tracks must have the same albumID");
    const Track& first = *rangeTracks.front();
    name = first.get_albumName();
    sortAlbumArtistName = first.get_sortAlbumArtistName();
    // The id must be set before load, because the record key is built from it.
    updateId();
    // A stored record gives the values the tracks do not, its name and artist among them.
    load(std::to_string(id.get()));
    // The first track's values then replace whatever the record held for those members.
    takeValuesOfFirstTrack(first);
    // pexo becomes the most common value among the tracks, with empty values counted.
    pexo = mostFrequentTrackValue(rangeTracks, &Track::get_albumPexo, false);
    takeStatusOfTracks(rangeTracks);
    // refreshTrackIds goes through getTracks. Because takeStatusOfTracks set trackCount to the
    // list size and cleared sorted, this sorts the given tracks without reloading them, and
    // trackIds come out in disc and track order.
    refreshTrackIds();
    // With saveRecord false the album lives only in memory.
    if (saveRecord)
        save();
}

void Album::takeValuesOfFirstTrack(const Track& first)
{
    sortName = first.get_sortAlbumName();
    albumArtistName = first.get_albumArtistName();
    albumArtistPexo = first.get_albumArtistPexo();
    releaseDate = first.get_albumReleaseDate();
    sortableReleaseDate = first.get_sortableAlbumReleaseDate();
    primaryGenre = first.get_albumPrimaryGenre();
}

namespace {

// The album's status text: the negative one when every track says so, the positive one when every
// track says one of the two, else the album's own.
std::string combinedStatus(const std::string& own, std::size_t trackCount, std::size_t positive,
    std::size_t negative, const char* positiveText, const char* negativeText)
{
    // For 3 tracks: 3 NOT_OVALO gives NOT_OVALO; 2 OVALO and 1 NOT_OVALO gives OVALO; if any track
    // has other text, the album's own value stays. With zero tracks the negative text is returned.
    if (negative == trackCount)
        return negativeText;
    if (positive + negative == trackCount)
        return positiveText;
    return own;
}

} // namespace

void Album::takeStatusOfTracks(const std::vector<boost::shared_ptr<Track>>& rangeTracks)
{
    long long latestPurchase = 0;
    std::size_t ovalo = 0, notOvalo = 0, subscription = 0, notSubscription = 0;
    // Each "any" flag starts false and is ORed; allDownloaded starts true and is ANDed, so one
    // track that is not downloaded clears it.
    bool purchased = false, uploaded = false, downloaded = false, allDownloaded = true, cloud = false,
         device = false, access = false;
    unsigned int owned = 0;
    // A record of an older layout may have filled the list while it was read.
    tracks.clear();
    for (const boost::shared_ptr<Track>& track : rangeTracks) {
        latestPurchase = std::max<long long>(latestPurchase, track->get_sortablePurchaseDate());
        const std::string ovaloText = track->get_ovaloStatus();
        ovalo += ovaloText == "OVALO";
        notOvalo += ovaloText == "NOT_OVALO";
        const std::string subscriptionText = track->get_isMusicSubscription();
        subscription += subscriptionText == "SUBSCRIPTION";
        notSubscription += subscriptionText == "NOT_SUBSCRIPTION";
        purchased = purchased || track->get_isPurchased();
        // An instant import counts as uploaded.
        uploaded = uploaded || track->get_uploaded() || track->get_instantImport();
        const bool trackDownloaded = track->isDownloaded();
        downloaded = downloaded || trackDownloaded;
        allDownloaded = allDownloaded && trackDownloaded;
        cloud = cloud || track->get_isCloud();
        device = device || track->get_isDevice();
        access = access || track->get_canAccess();
        owned += track->isOwned() ? 1 : 0;
        tracks.push_back(track);
    }
    // tracks was cleared above, so this count equals the number of tracks given.
    const std::size_t count = tracks.size();
    ovaloStatus = combinedStatus(ovaloStatus, count, ovalo, notOvalo, "OVALO", "NOT_OVALO");
    subscriptionStatus
        = combinedStatus(subscriptionStatus, count, subscription, notSubscription, "SUBSCRIPTION", "NOT_SUBSCRIPTION");
    isPurchased = purchased;
    isUploaded = uploaded;
    isDownloaded = downloaded;
    isFullyDownloaded = allDownloaded;
    isCloud = cloud;
    isDevice = device;
    canAccess = access;
    ownedTrackCount = owned;
    purchaseDate = latestPurchase;
    trackCount = static_cast<std::uint32_t>(count);
    // Cleared so the next getTracks sorts the new list.
    sorted = false;
}

void Album::updateId() { id = computeAlbumId(name, sortAlbumArtistName); }

bool Album::load(const std::string& key)
{
    if (!store)
        return false;
    // A record under the bare id is taken in first. A prefixed record, when present, is read
    // afterwards and overrides it. The result is that of the prefixed read only.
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
    // The record is read into a copy, so bytes of another kind or album leave this one untouched.
    Album read(*this);
    try {
        Kelvra::Records::fromBytes(bytes, read);
    } catch (const std::exception&) {
        return;
    }
    // For example, with key "12" and a decoded id of 34, the value is left where it is.
    if (std::to_string(read.id.get()) != key)
        return;
    *this = std::move(read);
    // The bare value is purged once taken, and it is written under the prefix only at the next
    // save.
    store->purge(key);
}

bool Album::save() const
{
    // Returns false with no store; an album with id 12 is written under "album.12".
    return store && Kelvra::Records::write(*store, keyPrefix + std::to_string(id.get()), *this);
}

bool Album::setProductDetails(const Kelvra::Ovalo::ProductDetailsEntry& details)
{
    // The check avoids copying when the caller passes the album's own member.
    if (&details != &productDetails)
        productDetails = details;
    return save();
}

std::vector<boost::shared_ptr<Track>>& Album::trackList()
{
    // Reloads when the list is empty or its size differs from trackCount. If track ids no longer
    // resolve, this reloads on every call.
    if (tracks.empty() || tracks.size() != trackCount.get())
        reloadTracks();
    return tracks;
}

std::vector<boost::shared_ptr<Track>> Album::getTracks()
{
    if (tracks.empty() || tracks.size() != trackCount.get())
        reloadTracks();
    if (!sorted) {
        // stable_sort keeps the input order of tracks with equal disc and track numbers.
        std::stable_sort(tracks.begin(), tracks.end(), albumTrackOrderLess);
        sorted = true;
    }
    return tracks;
}

void Album::reloadTracks()
{
    tracks.clear();
    for (const std::string& trackId : trackIds) {
        // Ids that resolve to no track are skipped, so tracks may end up shorter than trackIds.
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
    // Sums only the tracks already loaded, skipping null entries; it never reloads.
    for (const boost::shared_ptr<Track>& track : tracks) {
        if (track)
            total += track->get_duration();
    }
    return total;
}

void Album::reloadWhenIdsDiffer()
{
    // Compares against trackIds rather than trackCount.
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
        // Tracks already uploaded or in the cloud are left out.
        if (track->isUploadEligible() && !track->get_uploaded() && !track->get_isCloud())
            ids.push_back(track->get_id());
    }
    return ids;
}

bool Album::isUploadEligible() { return !getUploadEligibleTrackIds().empty(); }

boost::shared_ptr<Track> Album::getArtTrack()
{
    reloadWhenIdsDiffer();
    // Prefers the first cloud track, then the first track, then a null pointer.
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

void Album::writeJSON(Kelvra::JSON::Writer& writer)
{
    using Kelvra::JSON::writeBoolMember;
    using Kelvra::JSON::writeTextMember;
    const std::string idText = std::to_string(id.get());
    writer.StartObject();
    writeTextMember(writer, "uniqueId", idText);
    writeTextMember(writer, "id", idText);
    // typeName is called on this object; its text is written as the "type" member.
    writeTextMember(writer, "type", typeName());
    writeTextMember(writer, "name", name);
    writeTextMember(writer, "title", name);
    writeTextMember(writer, "sortName", sortName);
    writeTextMember(writer, "pexo", pexo);
    writer.Key("artist");
    writer.StartObject();
    writeTextMember(writer, "id", sortAlbumArtistName);
    writeTextMember(writer, "pexo", albumArtistPexo);
    writeTextMember(writer, "name", albumArtistName);
    writeTextMember(writer, "sortName", sortAlbumArtistName);
    writer.EndObject();
    productDetails.writeJSON(writer);
    writeTextMember(writer, "image", get_albumArt());
    writeTextMember(writer, "releaseDate", releaseDate);
    // Both eligibility calls may reload tracks, which is why writeJSON is not const.
    writeBoolMember(writer, "isDownloadEligible", isDownloadEligible());
    writeBoolMember(writer, "canAccess", canAccess);
    writeTextMember(writer, "isOvalo", ovaloStatus);
    writeTextMember(writer, "isMusicSubscription", subscriptionStatus);
    writeBoolMember(writer, "isDownloaded", isDownloaded);
    writeBoolMember(writer, "isFullyDownloaded", isFullyDownloaded);
    writeBoolMember(writer, "isPurchased", isPurchased);
    writeBoolMember(writer, "isCloud", isCloud);
    writeBoolMember(writer, "isDevice", isDevice);
    writeBoolMember(writer, "isUploaded", isUploaded);
    writeBoolMember(writer, "isUploadEligible", isUploadEligible());
    writeTextMember(writer, "addToLibraryStatus", "TRUE");
    // Written as the count of owned tracks, not as a boolean.
    Kelvra::JSON::writeUintMember(writer, "isOwned", ownedTrackCount);
    writeTextMember(writer, "purchaseDate", Foundation::Time::epochToIsoString(purchaseDate));
    writer.Key("trackIds");
    writer.StartArray();
    for (const std::string& trackId : trackIds) {
        writer.StartObject();
        writeTextMember(writer, "libraryId", trackId);
        writeTextMember(writer, "uniqueId", trackId);
        writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
}

bool albumTrackOrderLess(const boost::shared_ptr<Track>& a, const boost::shared_ptr<Track>& b)
{
    const std::uint32_t discA = static_cast<std::uint32_t>(a->get_discNumber());
    const std::uint32_t discB = static_cast<std::uint32_t>(b->get_discNumber());
    // Disc first, then track: disc 1 track 9 sorts before disc 2 track 1.
    if (discA != discB)
        return discA < discB;
    return a->get_trackNum() < b->get_trackNum();
}

bool albumColumnsChanged(const std::set<std::int32_t>& columns)
{
    // Track columns whose change alters album values; the function returns true when any of them
    // is in the set.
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

std::vector<boost::shared_ptr<Album>> makeAlbumsFromTracks(const std::vector<boost::shared_ptr<Track>>& tracks,
    const boost::shared_ptr<ValueStorage>& store, bool saveRecords)
{
    // The std::map orders the groups by album id, so albums come out in ascending id order. No
    // group is empty, so the constructor's checks pass.
    std::map<std::uint32_t, std::vector<boost::shared_ptr<Track>>> groups;
    for (const boost::shared_ptr<Track>& track : tracks)
        groups[track->get_committedAlbumId()].push_back(track);
    std::vector<boost::shared_ptr<Album>> albums;
    for (const auto& group : groups)
        albums.push_back(boost::make_shared<Album>(group.second, store, saveRecords));
    return albums;
}

std::string mostFrequentTrackValue(const std::vector<boost::shared_ptr<Track>>& tracks,
    std::string (Track::*value)() const, bool skipEmpty)
{
    // Ties go to the value that reached the count first. For A, B, B, A: A takes the lead at 1, B
    // takes it at 2, and A's later 2 is not greater, so the answer is B. Empty input gives an
    // empty string.
    std::map<std::string, std::size_t> counts;
    std::string answer;
    std::size_t answerCount = 0;
    for (const boost::shared_ptr<Track>& track : tracks) {
        std::string current = ((*track).*value)();
        if (skipEmpty && current.empty())
            continue;
        const std::size_t count = ++counts[current];
        if (count > answerCount) {
            answerCount = count;
            // current is not used again after the move.
            answer = std::move(current);
        }
    }
    return answer;
}
