/*
 * Resolves one playlist entry against the library and reports on it. The constructor resolves the
 * entry at once through refreshTrack, which looks up the track id. For a track with a catalog id,
 * refreshTrack swaps in the first library track holding that catalog id and takes its
 * add-to-library state and key. The getters read through the resolved track and fall back to empty
 * or false when no track was found. toItemEntry converts the cached strings to wide text.
 */
#include "features/PlaylistTrack.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "library/Track.h"
#include "library/TrackLookup.h"
#include "native/Util/Logging.h"
#include "native/Util/Strings.h"

PlaylistTrack::PlaylistTrack(std::uint32_t index, const std::string& entryId, const std::string& trackId)
    : index(index)
    , entryId(entryId)
    , trackId(trackId)
{
    // An empty override leaves the library's add-to-library state in place.
    refreshTrack(std::string());
}

const std::string& PlaylistTrack::typeName()
{
    static const std::string name = "track";
    return name;
}

void PlaylistTrack::refreshTrack(const std::string& isInLibraryOverride)
{
    // Resets first, so a re-resolve that finds nothing leaves no stale catalog id or key. An entry
    // with no library copy reads "FALSE".
    isInLibrary = "FALSE";
    key.clear();
    pexo.clear();
    track = Kelvra::lookUpTrack(trackId);
    if (track) {
        const std::string catalogId = track->get_pexo();
        if (!catalogId.empty()) {
            pexo = catalogId;
            // The customer's own copy of a catalog track stands in for it, with its state and key.
            const std::vector<boost::shared_ptr<Track>> owned = Kelvra::lookUpLibraryTracksByPexo(catalogId);
            // Only the first library copy is used when several hold the same catalog id.
            if (!owned.empty() && owned.front()) {
                track = owned.front();
                isInLibrary = track->get_isInLibrary();
                key = track->getKey();
            }
        }
    } else {
        KELVRA_LOG(Kelvra::Logging::ERROR, "PlaylistTrack", "noTrackFound")
            .field("trackId", QString::fromStdString(trackId));
    }
    // Applied last, so it wins even when no track was found.
    if (!isInLibraryOverride.empty())
        isInLibrary = isInLibraryOverride;
}

std::string PlaylistTrack::getKey() const { return track ? track->getKey() : key; }

bool PlaylistTrack::get_canAccess() const { return track && track->get_canAccess(); }

std::string PlaylistTrack::getOvaloStatus() const { return track ? track->get_ovaloStatus() : std::string(); }

std::string PlaylistTrack::getSubscriptionStatus() const
{
    return track ? track->get_isMusicSubscription() : std::string();
}

std::vector<std::string> PlaylistTrack::getTrackIds() const
{
    return track ? track->getTrackIds() : std::vector<std::string>();
}

PlaylistTrack::ItemEntry PlaylistTrack::toItemEntry() const
{
    ItemEntry entry;
    entry.index = index;
    entry.pexo = Foundation::convertUtf8ToWide(pexo);
    entry.key = Foundation::convertUtf8ToWide(key);
    entry.isInLibrary = Foundation::convertUtf8ToWide(isInLibrary);
    return entry;
}

void PlaylistTrack::writeJSON(Kelvra::JSON::Writer& writer) const
{
    writer.StartObject();
    writer.Key("originalIndex");
    // Written even without a track, which then leaves an object holding only this member.
    writer.Uint(index);
    // The entry's id and state stand in for the track's own, so the page tells two entries of one
    // track apart.
    if (track)
        track->writeJSONMembers(writer, entryId, isInLibrary);
    writer.EndObject();
}
