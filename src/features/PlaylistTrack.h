// One entry of a playlist resolved against the library: its position, the service's entry id, the
// track id and the track it resolves to, with the track's catalog id, key and add-to-library state.
// An entry has no lock of its own (its track has) and is used by one thread at a time. It is resolved
// through the library's look-ups, so it is never created or refreshed under a playlist's lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "bridge/JSONMemberWriters.h"
#include "native/Util/StringImpl.h"

class Track;

class PlaylistTrack {
public:
    // The entry as the add-to-library watcher sees it.
    struct ItemEntry {
        std::uint32_t index = 0;
        Foundation::StringImpl pexo;
        Foundation::StringImpl key;
        Foundation::StringImpl isInLibrary;
    };

    // Unresolved and without ids.
    PlaylistTrack() = default;
    // Resolved at once.
    PlaylistTrack(std::uint32_t index, const std::string& entryId, const std::string& trackId);

    static const std::string& typeName();

    // Re-resolves the entry; a non-empty override becomes its add-to-library state whatever the
    // library says.
    void refreshTrack(const std::string& isInLibraryOverride);

    std::string get_entryId() const { return entryId; }
    std::string get_pexo() const { return pexo; }
    std::string getKey() const;
    bool get_canAccess() const;
    std::string getOvaloStatus() const;
    std::string getSubscriptionStatus() const;
    std::vector<std::string> getTrackIds() const;
    ItemEntry toItemEntry() const;
    void writeJSON(Kelvra::JSON::Writer& writer) const;

    // The entry's position among the playlist's entries that have an entry id, from 0.
    std::uint32_t index = 0;
    std::string entryId;
    std::string trackId;
    // The catalog id of the track; empty without one.
    std::string pexo;
    // The key of the library track that holds the same catalog track.
    std::string key;
    // "FALSE", the library track's "isInLibrary", or the override.
    std::string isInLibrary;
    // The library's track; may be empty.
    boost::shared_ptr<Track> track;
};
