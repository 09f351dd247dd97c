// A playlist of the library and an entry of it, as far as their lists sort them. A playlist guards
// every field with its lock; an entry has none of its own (its track has).
#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "native/Util/Lock.h"

class Track;

class Playlist {
public:
    std::string get_title() const;
    void set_title(const std::string& title);
    std::uint32_t get_durationSeconds() const;
    void set_durationSeconds(std::uint32_t seconds);
    // The number of tracks the service reports.
    std::uint32_t get_totalTrackCount() const;
    void set_totalTrackCount(std::uint32_t count);

private:
    mutable Foundation::details::BaseLock<boost::recursive_mutex> m_lock;
    std::string m_title;
    std::uint32_t m_durationSeconds = 0;
    std::uint32_t m_totalTrackCount = 0;
};

class PlaylistTrack {
public:
    // The entry's position among the playlist's entries that have an entry id, from 0.
    std::uint32_t index = 0;
    std::string entryId;
    std::string trackId;
    // The library's track; may be empty.
    boost::shared_ptr<Track> track;
};
