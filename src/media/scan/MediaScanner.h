// What the three scanners share: their life cycle, their common statistics and how those are logged;
// and the record of the album a folder holds, which completes the tracks whose own tags fall short
// from what their neighbours say.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/shared_ptr.hpp>

#include "native/Util/StringImpl.h"
#include "platform/cef/CefBase.h"

class Track;

namespace Kelvra {

// The tag fields the Windows Media Player scanner re-reads from a file.
extern const std::vector<Foundation::StringImpl> mediaScannerReadFields;

class MediaScanner : public CefBaseRefCounted {
public:
    class CreateException : public std::exception {
    public:
        const char* what() const noexcept override { return "Exception occurred creating media scanner"; }
    };

    MediaScanner() = default;
    ~MediaScanner() override = default;

    virtual void scanMediaLibrary() = 0;
    virtual void logStatistics() = 0;

    // Every statistic at INFO in "MediaScanner", each event name led by the scanner's prefix.
    void logCommonScannerStatistics(const std::string& prefix) const;

protected:
    boost::posix_time::ptime m_overallStartTime;
    boost::posix_time::ptime m_overallEndTime;
    boost::posix_time::ptime m_trackScanStartTime;
    boost::posix_time::ptime m_trackScanEndTime;
    std::uint32_t m_filesScanned = 0;
    std::uint32_t m_filesParsed = 0;
    std::uint32_t m_duplicatesSkipped = 0;
    std::uint32_t m_unchangedSkipped = 0;
    std::uint32_t m_unsupportedSkipped = 0;
    std::uint32_t m_emptySkipped = 0;
    std::uint32_t m_notFoundSkipped = 0;
    std::uint32_t m_dataParsed = 0;
    std::uint32_t m_playlistsParsed = 0;
    std::uint32_t m_playlistItemsParsed = 0;
    std::uint32_t m_playlistItemsIgnored = 0;
    std::map<Foundation::StringImpl, std::uint32_t> m_itemsByType;
};

// Collects, for the folder being parsed, the albums, their artists and the first genre its tracks name.
// Unlocked: every parse job works on its own copy.
class CurrentAlbumInfo {
public:
    void handleNewTrack(const boost::shared_ptr<Track>& track);
    // Whether the file lies in the recorded folder (case-sensitive, as the file system is).
    bool containsPath(const Foundation::StringImpl& filePath) const;
    // The album-level value for "path", "genre", "albumArtist", "artist" or "album"; the empty text
    // when the record knows nothing for it.
    std::string valueFor(const std::string& key, const boost::shared_ptr<Track>& track) const;
    void clear();

private:
    // Keys with their counts; the stamp orders equal counts by which reached its count last.
    struct Counted {
        std::uint32_t count = 0;
        std::uint64_t stamp = 0;
    };
    using CountedKeys = std::map<std::string, Counted>;

    void count(CountedKeys& keys, const std::string& key);
    static CountedKeys::const_iterator highest(const CountedKeys& keys);
    std::string artistFor(const boost::shared_ptr<Track>& track) const;
    std::string albumFor(const boost::shared_ptr<Track>& track) const;
    std::string property(const std::string& key) const;

    CountedKeys m_albumCounts;
    std::map<std::string, CountedKeys> m_artistsPerAlbum;
    std::map<std::string, std::string> m_artistNames;
    std::map<std::string, std::string> m_properties;
    std::uint64_t m_nextStamp = 0;
};

} // namespace Kelvra
