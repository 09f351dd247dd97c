// The text every new log file begins with, for the sinks of both programs.
#pragma once

#include <string>

namespace Kelvra {

// The "[SystemInfo]" block (nativeBuild is the program's version) and the "[Logs]" line with its
// "LogFileStarted" record.
std::string logFileHeader(const std::string& nativeBuild);

} // namespace Kelvra
