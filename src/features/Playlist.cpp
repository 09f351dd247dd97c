#include "features/Playlist.h"

std::string Playlist::get_title() const
{
    Foundation::details::ScopedLock guard(m_lock);
    return m_title;
}

void Playlist::set_title(const std::string& title)
{
    Foundation::details::ScopedLock guard(m_lock);
    m_title = title;
}

std::uint32_t Playlist::get_durationSeconds() const
{
    Foundation::details::ScopedLock guard(m_lock);
    return m_durationSeconds;
}

void Playlist::set_durationSeconds(std::uint32_t seconds)
{
    Foundation::details::ScopedLock guard(m_lock);
    m_durationSeconds = seconds;
}

std::uint32_t Playlist::get_totalTrackCount() const
{
    Foundation::details::ScopedLock guard(m_lock);
    return m_totalTrackCount;
}

void Playlist::set_totalTrackCount(std::uint32_t count)
{
    Foundation::details::ScopedLock guard(m_lock);
    m_totalTrackCount = count;
}
