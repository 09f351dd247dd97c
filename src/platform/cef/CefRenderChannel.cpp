/*
 * Carries list values over a stream socket. send turns a list into JSON, puts its length in front
 * as four big-endian bytes, and writes the whole frame under a lock. readUntilClosed reads the
 * same framing back on the calling thread and hands each list to the handler. endSending shuts the
 * write side once, after which send fails and the peer reads the end of the stream. A process-wide
 * shared pointer, guarded by its own mutex, holds the render process's channel to the browser
 * process.
 */
#include "platform/cef/CefRenderChannel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace CefStandIn {

RenderChannel::RenderChannel(int fd)
    : m_fd(fd)
{
}

RenderChannel::~RenderChannel()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool RenderChannel::send(CefRefPtr<CefListValue> message)
{
    const std::string json = listValueToJson(message);
    // Checked before the cast to 32 bits, so an oversized list is refused instead of being sent
    // with a cut-off length.
    if (json.size() > maxRenderChannelFrame)
        return false;
    const auto length = static_cast<std::uint32_t>(json.size());
    // Big-endian length prefix: a 300-byte JSON text gives the bytes 0, 0, 1, 44.
    std::string frame{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                      static_cast<char>(length >> 8), static_cast<char>(length)};
    frame += json;
    // The whole frame is written under the lock, so frames sent from different threads never
    // interleave on the socket.
    std::lock_guard<std::mutex> guard(m_sendLock);
    if (m_sendingEnded)
        return false;
    for (std::size_t sent = 0; sent < frame.size();) {
        // MSG_NOSIGNAL makes a vanished peer an error return instead of a SIGPIPE; a partial write
        // loops for the rest.
        const ssize_t written = ::send(m_fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        sent += static_cast<std::size_t>(written);
    }
    return true;
}

bool RenderChannel::readFully(char* buffer, std::size_t size)
{
    for (std::size_t got = 0; got < size;) {
        const ssize_t read = ::read(m_fd, buffer + got, size - got);
        if (read < 0 && errno == EINTR)
            continue;
        if (read <= 0)
            return false;
        got += static_cast<std::size_t>(read);
    }
    return true;
}

void RenderChannel::readUntilClosed(const std::function<void(CefRefPtr<CefListValue>)>& handler)
{
    for (;;) {
        unsigned char head[4];
        if (!readFully(reinterpret_cast<char*>(head), sizeof head))
            return;
        const std::uint32_t length = (std::uint32_t(head[0]) << 24) | (std::uint32_t(head[1]) << 16)
            | (std::uint32_t(head[2]) << 8) | std::uint32_t(head[3]);
        // An oversized length ends reading before any buffer is allocated.
        if (length > maxRenderChannelFrame)
            return;
        std::string json(length, '\0');
        if (!readFully(json.data(), json.size()))
            return;
        CefRefPtr<CefListValue> message = listValueFromJson(json);
        // A frame whose JSON does not parse, is an empty list, or does not start with a string
        // ends reading, like a closed stream.
        if (!message || message->GetSize() == 0 || message->GetType(0) != VTYPE_STRING)
            return;
        handler(message);
    }
}

void RenderChannel::endSending()
{
    std::lock_guard<std::mutex> guard(m_sendLock);
    if (m_sendingEnded)
        return;
    m_sendingEnded = true;
    ::shutdown(m_fd, SHUT_WR);
}

namespace {

std::mutex g_browserChannelLock;
std::shared_ptr<RenderChannel> g_browserChannel;

} // namespace

void setBrowserChannel(std::shared_ptr<RenderChannel> channel)
{
    std::lock_guard<std::mutex> guard(g_browserChannelLock);
    g_browserChannel = std::move(channel);
}

std::shared_ptr<RenderChannel> browserChannel()
{
    std::lock_guard<std::mutex> guard(g_browserChannelLock);
    return g_browserChannel;
}

} // namespace CefStandIn
