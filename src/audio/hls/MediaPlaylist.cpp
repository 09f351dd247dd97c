/*
 * Keeps item start times contiguous, so each item starts at the sum of the earlier items'
 * durations. Looks items up by time with a binary search.
 */
#include "audio/hls/MediaPlaylist.h"

#include <algorithm>

namespace Kelvra {

void MediaPlaylist::addItem(const PlaylistItem& item)
{
    const double start = m_totalDuration;
    m_items.push_back(item);
    m_items.back().setStartTime(start);
    updateTotalDuration();
}

void MediaPlaylist::updateTotalDuration()
{
    double total = 0.0;
    for (const PlaylistItem& item : m_items)
        total += item.duration();
    m_totalDuration = total;
}

MediaPlaylist::Items::const_iterator MediaPlaylist::findItemAt(double seconds) const
{
    // Finds the first item that ends after the time. With two items of 10 s each, time 10 gives
    // the second item.
    const auto found = std::upper_bound(m_items.begin(), m_items.end(), seconds,
                                        [](double time, const PlaylistItem& item) { return time < item.endTime(); });
    if (found == m_items.end() || found->startTime() > seconds)
        return m_items.end();
    return found;
}

} // namespace Kelvra
