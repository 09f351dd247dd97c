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
// Runs ffmpeg with the arguments (after "-hide_banner -loglevel error -y"); true on exit code 0.
bool runFfmpeg(const std::vector<std::string>& arguments);
// The file's bytes.
std::string readFileBytes(const std::string& path);

} // namespace TestSupport
