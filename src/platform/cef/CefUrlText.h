// Embedded-browser stand-in, internal: the text rules its network parts share. Schemes and hosts
// compare without regard to ASCII case.
#pragma once

#include <string>

namespace CefStandIn {

inline std::string asciiLower(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The scheme of a URL text in lower case, empty when it has none.
inline std::string urlScheme(const std::string& url)
{
    const std::size_t colon = url.find(':');
    return colon == std::string::npos ? std::string() : asciiLower(url.substr(0, colon));
}

} // namespace CefStandIn
