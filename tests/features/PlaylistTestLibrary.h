// An in-memory music library for the playlist tests: installs the library look-ups and the image
// purge, records every release and purge, and notes each look-up that runs while a watched playlist's
// lock is held by the calling thread (the library's lock may never be taken under a playlist's).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "features/Playlist.h"
#include "library/Track.h"
#include "library/TrackLookup.h"
#include "native/Util/Strings.h"

namespace PlaylistTesting {

class PlaylistTestLibrary {
public:
    PlaylistTestLibrary()
    {
        Kelvra::setTrackLookup([this](const std::string& id) {
            noteCall("getTrackById");
            const auto found = tracks.find(id);
            return found == tracks.end() ? boost::shared_ptr<Track>() : found->second;
        });
        Kelvra::setLibraryTracksByPexoLookup([this](const std::string& pexo) {
            noteCall("getLibraryTracksByPexo");
            const auto found = libraryTracksByPexo.find(pexo);
            return found == libraryTracksByPexo.end() ? std::vector<boost::shared_ptr<Track>>() : found->second;
        });
        Kelvra::setCatalogTrackRelease([this](const std::string& id) {
            noteCall("releaseCatalogTrack");
            released.push_back(id);
            const auto found = tracks.find(id);
            if (found != tracks.end() && found->second.use_count() == 1)
                tracks.erase(found);
        });
        Kelvra::setImagePurge([this](const Foundation::StringImpl& key) { purged.push_back(Foundation::toUtf8(key)); });
    }

    ~PlaylistTestLibrary()
    {
        Kelvra::setTrackLookup(nullptr);
        Kelvra::setLibraryTracksByPexoLookup(nullptr);
        Kelvra::setCatalogTrackRelease(nullptr);
        Kelvra::setImagePurge(nullptr);
    }

    // A track the library knows by id (its own or a catalog track it keeps).
    boost::shared_ptr<Track> add(const std::string& id, const std::function<void(Track&)>& fill = nullptr)
    {
        auto track = boost::make_shared<Track>(id);
        if (fill)
            fill(*track);
        tracks[id] = track;
        return track;
    }

    // A track of the customer's library holding the catalog id.
    boost::shared_ptr<Track> addOwnCopy(const std::string& id, const std::string& pexo, const std::string& isInLibrary)
    {
        auto track = add(id, [&](Track& t) {
            t.set_pexo(pexo);
            t.setIsInLibrary(isInLibrary);
        });
        libraryTracksByPexo[pexo].push_back(track);
        return track;
    }

    void watch(const Playlist& playlist) { watched.push_back(&playlist); }

    std::map<std::string, boost::shared_ptr<Track>> tracks;
    std::map<std::string, std::vector<boost::shared_ptr<Track>>> libraryTracksByPexo;
    std::vector<std::string> released;
    std::vector<std::string> purged;
    // The look-ups that ran under a watched playlist's lock.
    std::vector<std::string> callsUnderPlaylistLock;

private:
    void noteCall(const char* name)
    {
        for (const Playlist* playlist : watched) {
            if (playlist->getLock().isLockedByCurrentThread())
                callsUnderPlaylistLock.push_back(name);
        }
    }

    std::vector<const Playlist*> watched;
};

} // namespace PlaylistTesting
