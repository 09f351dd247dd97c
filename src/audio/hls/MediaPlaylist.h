// The entries of an HLS playlist: the segments of a media playlist, or the alternative streams of a
// variant playlist, with their durations and start times.
#pragma once

#include <cstdint>
#include <vector>

#include <QString>

namespace Kelvra {

class PlaylistItem {
public:
    virtual ~PlaylistItem() = default;

    const QString& uri() const { return m_uri; }
    const QString& title() const { return m_title; }
    std::uint32_t byteRangeLength() const { return m_byteRangeLength; }
    std::uint32_t byteRangeOffset() const { return m_byteRangeOffset; }
    std::uint32_t bandwidth() const { return m_bandwidth; }
    double duration() const { return m_duration; }
    double startTime() const { return m_startTime; }
    double endTime() const { return m_startTime + m_duration; }

    void setUri(const QString& uri) { m_uri = uri; }
    void setTitle(const QString& title) { m_title = title; }
    void setByteRangeLength(std::uint32_t length) { m_byteRangeLength = length; }
    void setByteRangeOffset(std::uint32_t offset) { m_byteRangeOffset = offset; }
    void setBandwidth(std::uint32_t bandwidth) { m_bandwidth = bandwidth; }
    void setDuration(double seconds) { m_duration = seconds; }
    void setStartTime(double seconds) { m_startTime = seconds; }

private:
    QString m_uri;
    QString m_title;
    std::uint32_t m_byteRangeLength = 0;
    std::uint32_t m_byteRangeOffset = 0;
    std::uint32_t m_bandwidth = 0;
    double m_duration = 0.0;
    double m_startTime = 0.0;
};

class MediaPlaylist {
public:
    using Items = std::vector<PlaylistItem>;

    virtual ~MediaPlaylist() = default;

    const Items& items() const { return m_items; }
    double totalDuration() const { return m_totalDuration; }
    bool isVariantPlaylist() const { return m_variant; }
    void setVariantPlaylist(bool variant) { m_variant = variant; }
    double targetDuration() const { return m_targetDuration; }
    void setTargetDuration(double seconds) { m_targetDuration = seconds; }

    // Appends a copy that starts where the earlier items end.
    void addItem(const PlaylistItem& item);
    void updateTotalDuration();
    // The item that holds the time (its start ≤ time < its end), or items().end().
    Items::const_iterator findItemAt(double seconds) const;

private:
    double m_totalDuration = 0.0;
    bool m_variant = false;
    double m_targetDuration = 0.0;
    Items m_items;
};

} // namespace Kelvra
