// Reads the text of an HLS playlist, in one piece or several, into a MediaPlaylist. A media playlist
// is accepted only when it ends with "#EXT-X-ENDLIST", a variant playlist only with at least one
// stream of a non-zero bandwidth. Reads a byte buffer; logs nothing; never throws.
//
//   Kelvra::M3UParser parser;
//   const bool ok = parser.parse(body.constData(), body.size()) && parser.finish();
//   if (ok) use(parser.playlist());
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/hls/MediaPlaylist.h"

namespace Kelvra {

class M3UParser {
public:
    enum ParseState : std::int32_t { NotStarted = 0, Parsing = 1, Complete = 2, Failed = 3 };

    virtual ~M3UParser() = default;

    // False when the text failed the playlist, or a tag line was refused.
    bool parse(const char* text, std::size_t length);
    // True only for a complete playlist.
    bool finish();
    const MediaPlaylist& playlist() const { return m_playlist; }
    ParseState state() const { return m_state; }

private:
    std::vector<std::string> splitLines(const std::string& piece);
    bool parseLines(const std::string& piece);
    bool flush();
    double parseDuration(const std::string& text) const;

    bool handleEndList(std::string line);
    bool handleUri(std::string line);
    bool handleTargetDuration(std::string line);
    bool handleVersion(std::string line);
    bool handleStreamInf(std::string line);
    bool handleExtInf(std::string line);
    bool handleByteRange(std::string line);

    MediaPlaylist m_playlist;
    std::string m_remainder;
    PlaylistItem m_current;
    bool m_pending = false;
    ParseState m_state = NotStarted;
    std::int32_t m_version = 0;
};

} // namespace Kelvra
