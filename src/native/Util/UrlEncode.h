// Percent-encoding of UTF-8 text for URLs and log lines.
#pragma once

#include <string>

namespace Kelvra {

// Keeps A-Z, a-z, 0-9, "-", "_" and "~"; every other byte, the period too, becomes "%XX" (upper case).
std::string urlEncode(const std::string& text);

} // namespace Kelvra
