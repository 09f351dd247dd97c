/*
 * Keeps one process-wide slot for each kind of hook, each a function-local static Installed. A
 * setter replaces its slot's function under that slot's mutex, and each call site copies the
 * function out and calls the copy. An empty slot makes the call site return an empty result or do
 * nothing. latestPurchaseDate builds on lookUpTrack, so it sees only tracks the installed look-up
 * returns.
 */
#include "library/TrackLookup.h"

#include <algorithm>
#include <mutex>

#include "library/Track.h"

namespace Kelvra {

namespace {

// One installed function. A copy is called outside the mutex, so that an installer may run while a
// call is under way and the callee may take its own locks.
template <typename Function> class Installed {
public:
    // Installing again replaces the previous function; installing an empty function empties the
    // slot.
    void set(Function function)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_function = std::move(function);
    }

    // Returns a copy taken under the mutex, so the caller can invoke it after the lock is gone.
    Function get() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_function;
    }

private:
    mutable std::mutex m_mutex;
    Function m_function;
};

Installed<TrackLookup>& trackLookup()
{
    // A function-local static is initialised once, on first use, even under concurrent first
    // calls, so a setter and a look-up can race at start without a separate init step.
    static Installed<TrackLookup> installed;
    return installed;
}

Installed<TracksByPexoLookup>& tracksByPexoLookup()
{
    static Installed<TracksByPexoLookup> installed;
    return installed;
}

Installed<CatalogTrackRelease>& catalogTrackRelease()
{
    static Installed<CatalogTrackRelease> installed;
    return installed;
}

Installed<ImagePurge>& imagePurge()
{
    static Installed<ImagePurge> installed;
    return installed;
}

Installed<AlbumGrouping>& albumGrouping()
{
    static Installed<AlbumGrouping> installed;
    return installed;
}

} // namespace

void setTrackLookup(TrackLookup lookup) { trackLookup().set(std::move(lookup)); }

boost::shared_ptr<Track> lookUpTrack(const std::string& trackId)
{
    const TrackLookup lookup = trackLookup().get();
    // A look-up made before installation, or after an empty one, gives a null pointer rather than
    // throwing.
    return lookup ? lookup(trackId) : boost::shared_ptr<Track>();
}

void setLibraryTracksByPexoLookup(TracksByPexoLookup lookup) { tracksByPexoLookup().set(std::move(lookup)); }

std::vector<boost::shared_ptr<Track>> lookUpLibraryTracksByPexo(const std::string& pexo)
{
    const TracksByPexoLookup lookup = tracksByPexoLookup().get();
    return lookup ? lookup(pexo) : std::vector<boost::shared_ptr<Track>>();
}

void setCatalogTrackRelease(CatalogTrackRelease release) { catalogTrackRelease().set(std::move(release)); }

void releaseCatalogTrack(const std::string& trackId)
{
    // The test on the copy covers an empty slot; nothing is released then.
    if (const CatalogTrackRelease release = catalogTrackRelease().get())
        release(trackId);
}

void setImagePurge(ImagePurge purge) { imagePurge().set(std::move(purge)); }

void purgeCachedImage(const Foundation::StringImpl& cacheKey)
{
    if (const ImagePurge purge = imagePurge().get())
        purge(cacheKey);
}

void setAlbumGrouping(AlbumGrouping grouping) { albumGrouping().set(std::move(grouping)); }

std::vector<boost::shared_ptr<Album>> albumsOfTracks(const std::vector<boost::shared_ptr<Track>>& tracks)
{
    const AlbumGrouping grouping = albumGrouping().get();
    return grouping ? grouping(tracks) : std::vector<boost::shared_ptr<Album>>();
}

std::int64_t latestPurchaseDate(const std::vector<std::string>& trackIds)
{
    // Starting at 0 means negative or zero dates never win, and unknown ids are skipped, so dates
    // 100 and -5 plus an unknown id give 100.
    std::int64_t latest = 0;
    for (const std::string& id : trackIds) {
        if (const boost::shared_ptr<Track> track = lookUpTrack(id))
            latest = std::max(latest, track->get_sortablePurchaseDate());
    }
    return latest;
}

} // namespace Kelvra
