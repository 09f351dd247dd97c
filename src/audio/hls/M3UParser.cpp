/*
 * Turns playlist text, fed in pieces, into a MediaPlaylist one complete line at a time. splitLines
 * keeps an unterminated last line in m_remainder until a later piece ends it, and each line then
 * passes the end tag, URI and tag handlers in turn. An #EXTINF or #EXT-X-STREAM-INF line fills
 * m_current and sets m_pending, and the next URI line adds that item to the playlist and clears
 * the flag. m_state runs from NotStarted through Parsing to Complete at the end tag, or to Failed,
 * and finish settles it once all the text is in.
 */
#include "audio/hls/M3UParser.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include <boost/lexical_cast.hpp>

namespace Kelvra {

namespace {

const char* const endListTag = "#EXT-X-ENDLIST";
const std::string targetDurationTag = "#EXT-X-TARGETDURATION:";
const std::string versionTag = "#EXT-X-VERSION:";
const std::string streamInfTag = "#EXT-X-STREAM-INF:";
const std::string extInfTag = "#EXTINF:";
const std::string byteRangeTag = "#EXT-X-BYTERANGE:";
const std::string bandwidthAttribute = "BANDWIDTH=";

// The text after the tag; false without the tag.
bool textAfter(const std::string& line, const std::string& tag, std::string& rest)
{
    // The tag may stand anywhere in the line, not only at its start.
    const std::size_t at = line.find(tag);
    if (at == std::string::npos)
        return false;
    rest = line.substr(at + tag.size());
    return true;
}

std::uint32_t toUnsigned(const std::string& text)
{
    // Base 0 takes decimal, 0x hexadecimal and leading-0 octal forms; text with no number gives 0,
    // which the bandwidth and length checks refuse.
    return static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 0));
}

} // namespace

bool M3UParser::parse(const char* text, std::size_t length)
{
    // Null text parses as an empty piece.
    return parseLines(std::string(text ? text : "", text ? length : 0));
}

std::vector<std::string> M3UParser::splitLines(const std::string& piece)
{
    std::vector<std::string> lines;
    // Example with an empty remainder: "A\nB\nC" gives "A" and "B" and keeps "\nC"; a next piece
    // "D\n" then gives "CD".
    const std::size_t first = piece.find('\n');
    m_remainder += piece.substr(0, first);
    if (first == std::string::npos)
        return lines;
    std::string line = m_remainder;
    // The kept remainder starts with the newline that ended the line before it, which is removed
    // here.
    line.erase(std::remove(line.begin(), line.end(), '\n'), line.end());
    lines.push_back(line);
    const std::size_t last = piece.rfind('\n');
    for (std::size_t start = first; start < last;) {
        const std::size_t end = piece.find('\n', start + 1);
        lines.push_back(piece.substr(start + 1, end - start - 1));
        start = end;
    }
    // Keeps the last newline and what follows it; a piece ending in a newline keeps just that
    // newline.
    m_remainder = piece.substr(last);
    return lines;
}

bool M3UParser::parseLines(const std::string& piece)
{
    if (m_state == NotStarted)
        m_state = Parsing;
    for (const std::string& line : splitLines(piece)) {
        // Lines after the end tag in the same piece are not read.
        if (handleEndList(line))
            break;
        if (m_playlist.isVariantPlaylist() && m_pending) {
            // A variant entry's next line must be its URI.
            if (!handleUri(line) || m_pending)
                m_state = Failed;
            continue;
        }
        // A URI line with no #EXTINF or stream entry before it fails the playlist, but reading
        // goes on.
        if (!handleUri(line)) {
            m_state = Failed;
            continue;
        }
        // Once failed, tag lines are skipped; only end tags and URI lines are still looked at.
        if (m_state == Failed)
            continue;
        // A refused tag line stops this piece at once and returns false, leaving m_state as it
        // was.
        if (!handleTargetDuration(line) || !handleVersion(line) || !handleStreamInf(line) || !handleExtInf(line)
            || !handleByteRange(line)) {
            return false;
        }
    }
    // A final end tag without a line end.
    handleEndList(m_remainder);
    return m_state != Failed;
}

bool M3UParser::finish()
{
    // A media playlist that its end tag did not complete fails here; a variant one completes
    // unless a stream still awaits its URI, and then a newline is fed so an unterminated last URI
    // line is read.
    if (m_state != Complete && m_state != Failed) {
        if (!m_playlist.isVariantPlaylist())
            m_state = Failed;
        else if (!m_pending)
            m_state = Complete;
        else
            m_state = flush() && !m_pending ? Complete : Failed;
    }
    return m_state == Complete;
}

bool M3UParser::flush()
{
    return parse("\n", 1);
}

double M3UParser::parseDuration(const std::string& text) const
{
    // Example: "9.97" gives 9 before version 3 or with no version tag, and 9.97 from version 3;
    // from version 3, text that does not convert gives 0.
    if (m_version < 3)
        return std::atoi(text.c_str());
    try {
        return boost::lexical_cast<double>(text);
    } catch (const boost::bad_lexical_cast&) {
        return 0.0;
    }
}

bool M3UParser::handleEndList(std::string line)
{
    if (line.find(endListTag) == std::string::npos)
        return false;
    // An entry still waiting for its URI makes the end tag a failure, and an earlier failure
    // stays.
    if (m_pending)
        m_state = Failed;
    else if (m_state != Failed)
        m_state = Complete;
    return true;
}

bool M3UParser::handleUri(std::string line)
{
    // Tag lines and blank or all-space lines are not URIs and pass.
    if (!line.empty() && line[0] == '#')
        return true;
    if (std::all_of(line.begin(), line.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); }))
        return true;
    if (!m_pending)
        return false;
    // The URI completes m_current, which then starts again empty for the next entry.
    m_current.setUri(QString::fromLatin1(line.data(), static_cast<int>(line.size())));
    m_playlist.addItem(m_current);
    m_current = PlaylistItem();
    m_pending = false;
    return true;
}

bool M3UParser::handleTargetDuration(std::string line)
{
    std::string rest;
    if (!textAfter(line, targetDurationTag, rest))
        return true;
    // A value that does not convert fails the playlist.
    try {
        m_playlist.setTargetDuration(std::stof(rest));
    } catch (const std::logic_error&) {
        return false;
    }
    return true;
}

bool M3UParser::handleVersion(std::string line)
{
    std::string rest;
    // Only the first version tag counts; a later one is ignored.
    if (m_version == 0 && textAfter(line, versionTag, rest))
        m_version = std::atoi(rest.c_str());
    return true;
}

bool M3UParser::handleStreamInf(std::string line)
{
    // Unlike the other tags, this one must start the line.
    if (line.compare(0, streamInfTag.size(), streamInfTag) != 0)
        return true;
    if (m_pending)
        return false;
    // Set before the bandwidth checks, so a refused stream still waits for a URI.
    m_pending = true;
    const std::size_t at = line.find(bandwidthAttribute);
    if (at == std::string::npos)
        return false;
    const std::size_t start = at + bandwidthAttribute.size();
    // The value runs to the next comma or the line's end; "BANDWIDTH=128000,CODECS=x" gives
    // 128000.
    const std::uint32_t bandwidth = toUnsigned(line.substr(start, line.find(',', start) - start));
    if (bandwidth == 0)
        return false;
    m_playlist.setVariantPlaylist(true);
    m_current.setBandwidth(bandwidth);
    return true;
}

bool M3UParser::handleExtInf(std::string line)
{
    const std::size_t at = line.find(extInfTag);
    if (at == std::string::npos)
        return true;
    if (m_pending)
        return false;
    m_pending = true;
    const std::size_t start = at + extInfTag.size();
    // Example: "#EXTINF:10.0, Intro" gives duration "10.0" and title "Intro"; "#EXTINF:10.0,Intro"
    // has no ", ", so the duration is cut at the comma and there is no title.
    const std::size_t separator = line.find(", ", start);
    std::string duration = line.substr(start, separator == std::string::npos ? std::string::npos : separator - start);
    // The standard form "10.0," ends the duration at its comma; a title follows ", " only.
    duration = duration.substr(0, duration.find(','));
    if (separator != std::string::npos) {
        const std::string title = line.substr(separator + 2);
        m_current.setTitle(QString::fromLatin1(title.data(), static_cast<int>(title.size())));
    }
    m_current.setDuration(parseDuration(duration));
    return true;
}

bool M3UParser::handleByteRange(std::string line)
{
    const std::size_t at = line.find(byteRangeTag);
    if (at == std::string::npos)
        return true;
    const std::size_t start = at + byteRangeTag.size();
    // Example: "1000@500" gives length 1000 at offset 500, and "1000" alone gives offset 0; an
    // offset that converts to 0 is refused unless it is written as "0".
    const std::size_t separator = line.find('@', start);
    std::uint32_t length;
    std::uint32_t offset = 0;
    if (separator == std::string::npos) {
        length = toUnsigned(line.substr(start));
    } else {
        length = toUnsigned(line.substr(start, separator - start));
        const std::string offsetText = line.substr(separator + 1);
        offset = toUnsigned(offsetText);
        if (offset == 0 && offsetText != "0")
            return false;
    }
    if (length == 0)
        return false;
    // Stored on m_current, so the range goes with whichever URI line comes next.
    m_current.setByteRangeLength(length);
    m_current.setByteRangeOffset(offset);
    return true;
}

} // namespace Kelvra
