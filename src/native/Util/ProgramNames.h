// The file names of the two programs, which lie in one folder, and the single-instance id by which
// the main program finds the helper.
#pragma once

namespace Kelvra {

constexpr const char* mainProgramFileName = "orvane-music";
constexpr const char* helperProgramFileName = "orvane-music-helper";
constexpr const char* helperInstanceId = "Orvane Music Helper";

} // namespace Kelvra
