// Shared pieces of the helper's tests: free loopback ports and the text of an HTTP exchange.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace HelperTest {

// The first of count consecutive ports that are free on 127.0.0.1 at the moment of the call.
int freePorts(int count);

// One response as it came over the wire.
struct WireResponse {
    std::string statusLine;
    // In the order received.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::vector<std::string> headerNames() const;
    // The value of the first header of that name (exact spelling), or "<missing>".
    std::string header(const std::string& name) const;
};

// Splits a received text at its first blank line; an empty status line when there is none.
WireResponse parseWire(const std::string& received);

// Counts how often the text occurs.
std::size_t occurrences(const std::string& text, const std::string& part);

} // namespace HelperTest
