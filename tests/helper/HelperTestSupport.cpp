/*
 * Helpers for the helper-server tests: finding free loopback ports and splitting raw HTTP response
 * text into a status line, headers and body. freePorts tries random blocks of consecutive ports
 * until every port in a block can be bound. parseWire turns received bytes into a WireResponse,
 * whose lookups answer "<missing>" for absent headers so tests can compare them directly.
 * occurrences counts matches, for example the number of responses in a received stream.
 */
#include "HelperTestSupport.h"

#include <random>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace HelperTest {

namespace {

bool portIsFree(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<unsigned short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

} // namespace

int freePorts(int count)
{
    // The start is drawn from 20000 to 60000 inclusive, and the block is first to first+count-1.
    // The inner loop stops at the first busy port and the whole block is drawn again.
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> start(20000, 60000);
    for (;;) {
        const int first = start(random);
        bool free = true;
        for (int port = first; port < first + count && free; ++port)
            free = portIsFree(port);
        if (free)
            return first;
    }
}

std::vector<std::string> WireResponse::headerNames() const
{
    std::vector<std::string> names;
    for (const auto& header : headers)
        names.push_back(header.first);
    return names;
}

std::string WireResponse::header(const std::string& name) const
{
    for (const auto& header : headers) {
        if (header.first == name)
            return header.second;
    }
    return "<missing>";
}

WireResponse parseWire(const std::string& received)
{
    WireResponse response;
    // Without a blank line the response stays default, so statusLine is empty.
    const std::size_t end = received.find("\r\n\r\n");
    if (end == std::string::npos)
        return response;
    // Keeping the two bytes after the last header means every head line, the last included, ends
    // with "\r\n" and is found by the loop. For "HTTP/1.1 200 OK\r\nA: b\r\n\r\nxy" the head is
    // "HTTP/1.1 200 OK\r\nA: b\r\n" and the body is "xy".
    const std::string head = received.substr(0, end + 2);
    response.body = received.substr(end + 4);
    std::size_t lineStart = 0;
    for (std::size_t lineEnd; (lineEnd = head.find("\r\n", lineStart)) != std::string::npos; lineStart = lineEnd + 2) {
        const std::string line = head.substr(lineStart, lineEnd - lineStart);
        if (lineStart == 0) {
            response.statusLine = line;
            continue;
        }
        // A line without ": " becomes a header whose name is the whole line and whose value is
        // empty.
        const std::size_t colon = line.find(": ");
        response.headers.emplace_back(line.substr(0, colon), colon == std::string::npos ? "" : line.substr(colon + 2));
    }
    return response;
}

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    // The search resumes after the whole match, so overlaps are not counted: "aaaa" holds "aa"
    // twice.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

} // namespace HelperTest
