// Media files made at test time by the ffmpeg program: a sine tone of a given length, rate and
// channel count in the format the file name's extension picks.
#pragma once

#include <string>
#include <vector>

namespace TestSupport {

struct ToneOptions {
    double seconds = 1.0;
    int sampleRate = 44100;
    int channels = 2;
    int frequency = 440;
};

// Writes the tone to path (the encoder chosen by the extension); false when ffmpeg failed.
bool makeToneFile(const std::string& path, const ToneOptions& options = ToneOptions());
// A short file of any kind the tag parsers read (mp3, m4a, wma, flac, ogg, wav, aiff; mp4 and wmv with
// a small test picture as video); options.id3v2 false writes an MP3 file without an ID3v2 tag.
struct MediaOptions {
    double seconds = 1.0;
    bool id3v2 = true;
};
bool makeMediaFile(const std::string& path, const MediaOptions& options = MediaOptions());
// Runs ffmpeg with the arguments (after "-hide_banner -loglevel error -y"); true on exit code 0.
bool runFfmpeg(const std::vector<std::string>& arguments);
// The file's bytes.
std::string readFileBytes(const std::string& path);

// An HLS VOD of a generated tone as ffmpeg writes it: AAC in MPEG-TS, 4 s segments.
struct HlsVod {
    // ffmpeg's playlist, segment lines as written ("seg0.ts", ...).
    std::string playlist;
    std::vector<std::string> segmentNames;
    std::vector<std::string> segments;
    // The same audio as one ADTS stream, and each segment's ADTS bytes as ffmpeg copies them out.
    std::vector<std::string> segmentAudio;

    // The playlist with each segment line prefixed by base (such as "http://127.0.0.1:8000/").
    std::string playlistWithBase(const std::string& base) const;
};
// The tone's files are written into folder; false when ffmpeg failed.
bool makeHlsVod(const std::string& folder, double seconds, HlsVod& vod);

} // namespace TestSupport
