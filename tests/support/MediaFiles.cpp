/*
 * Creates media files for tests by running ffmpeg as a child process and reading back what it
 * writes. runFfmpeg forks and execs ffmpeg, putting fixed quiet flags ahead of the caller's
 * arguments. makeToneFile builds a lavfi sine source and picks an audio encoder from the
 * extension. makeMediaFile adds video or drops the ID3v2 tag for a few extensions and otherwise
 * falls back to a tone. makeHlsVod segments a tone and extracts each segment's audio.
 */
#include "support/MediaFiles.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace TestSupport {

bool runFfmpeg(const std::vector<std::string>& arguments)
{
    std::vector<std::string> all{"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    // The pointers point into all, which stays alive until exec replaces the child's image.
    std::vector<char*> argv;
    for (std::string& argument : all)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        execvp("ffmpeg", argv.data());
        // execvp searches PATH. A failed exec exits with 127, so the parent sees a nonzero status
        // and returns false.
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        return false;
    // Only a normal exit with status 0 counts as success; an ffmpeg killed by a signal gives
    // false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool makeToneFile(const std::string& path, const ToneOptions& options)
{
    std::ostringstream source;
    source << "sine=frequency=" << options.frequency << ":sample_rate=" << options.sampleRate
           << ":duration=" << options.seconds;
    std::vector<std::string> arguments{"-f", "lavfi", "-i", source.str(), "-ac", std::to_string(options.channels)};
    // rfind's npos plus one wraps to 0, so a path without a dot yields the whole path as its
    // extension and matches no encoder.
    const std::string extension = path.substr(path.rfind('.') + 1);
    // Other extensions get no -c:a, which leaves the encoder to ffmpeg's default for that
    // container.
    if (extension == "m4a")
        arguments.insert(arguments.end(), {"-c:a", "aac"});
    else if (extension == "opus")
        arguments.insert(arguments.end(), {"-c:a", "libopus"});
    else if (extension == "ogg")
        arguments.insert(arguments.end(), {"-c:a", "libvorbis"});
    arguments.push_back(path);
    return runFfmpeg(arguments);
}

bool makeMediaFile(const std::string& path, const MediaOptions& options)
{
    const std::string extension = path.substr(path.rfind('.') + 1);
    const std::string seconds = std::to_string(options.seconds);
    if (extension == "mp4" || extension == "wmv") {
        // A 32x32 test pattern at 5 frames per second plus a sine tone. -shortest ends the output
        // with the shorter stream, and -map_metadata -1 copies no metadata from the inputs.
        return runFfmpeg({"-f", "lavfi", "-i", "testsrc=size=32x32:rate=5:duration=" + seconds, "-f", "lavfi", "-i",
                          "sine=duration=" + seconds, "-shortest", "-map_metadata", "-1", path});
    }
    if (extension == "mp3" && !options.id3v2)
        return runFfmpeg({"-f", "lavfi", "-i", "sine=duration=" + seconds, "-id3v2_version", "0", path});
    ToneOptions tone;
    tone.seconds = options.seconds;
    return makeToneFile(path, tone);
}

std::string readFileBytes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool makeHlsVod(const std::string& folder, double seconds, HlsVod& vod)
{
    const std::string playlistPath = folder + "/index.m3u8";
    std::ostringstream tone;
    tone << "sine=frequency=440:sample_rate=44100:duration=" << seconds;
    if (!runFfmpeg({"-f", "lavfi", "-i", tone.str(), "-c:a", "aac", "-b:a", "128k", "-f", "hls", "-hls_time", "4",
                    "-hls_playlist_type", "vod", "-hls_segment_filename", folder + "/seg%d.ts", playlistPath}))
        return false;
    // Reset first, so a run that fails partway leaves only the segments read so far.
    vod = HlsVod();
    vod.playlist = readFileBytes(playlistPath);
    std::istringstream lines(vod.playlist);
    std::string line;
    while (std::getline(lines, line)) {
        // Every non-empty line that does not start with '#' is taken as a segment file name
        // relative to folder.
        if (line.empty() || line[0] == '#')
            continue;
        const std::string segmentPath = folder + "/" + line;
        const std::string audioPath = segmentPath + ".aac";
        // Copies the AAC stream out of the MPEG-TS segment into an ADTS file next to it, without
        // re-encoding.
        if (!runFfmpeg({"-i", segmentPath, "-c:a", "copy", "-f", "adts", audioPath}))
            return false;
        vod.segmentNames.push_back(line);
        vod.segments.push_back(readFileBytes(segmentPath));
        vod.segmentAudio.push_back(readFileBytes(audioPath));
    }
    // A playlist that lists no segments counts as a failure.
    return !vod.segments.empty();
}

// Every output line ends with "\n", including a last line that had none in the playlist.
std::string HlsVod::playlistWithBase(const std::string& base) const
{
    std::istringstream lines(playlist);
    std::string line;
    std::string result;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] != '#')
            line = base + line;
        result += line + "\n";
    }
    return result;
}

} // namespace TestSupport
