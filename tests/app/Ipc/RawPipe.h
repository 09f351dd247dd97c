// A bare local-socket end for tests that speak to a pipe channel byte by byte: it writes frames the
// channel never would (empty, oversized) and reads exactly what the channel wrote.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace IpcTest {

using Bytes = std::vector<std::uint8_t>;

// The frame around a body: its length as 4 little-endian bytes, then the body.
inline Bytes frameOf(const Bytes& body)
{
    Bytes frame;
    const auto length = static_cast<std::uint32_t>(body.size());
    for (int shift = 0; shift < 32; shift += 8)
        frame.push_back(static_cast<std::uint8_t>(length >> shift));
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

inline Bytes lengthField(std::uint32_t length)
{
    return {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
        static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
}

class RawPipe {
public:
    RawPipe() = default;
    // Writes give up after this long, so a peer that stops reading fails a test instead of hanging it.
    static constexpr int writeTimeoutSeconds = 45;

    explicit RawPipe(int fd)
        : m_fd(fd)
    {
        if (m_fd >= 0) {
            const timeval timeout{writeTimeoutSeconds, 0};
            ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        }
    }
    ~RawPipe() { close(); }
    RawPipe(RawPipe&& other) noexcept
        : m_fd(other.m_fd)
    {
        other.m_fd = -1;
    }
    RawPipe& operator=(RawPipe&& other) noexcept
    {
        if (this != &other) {
            close();
            m_fd = other.m_fd;
            other.m_fd = -1;
        }
        return *this;
    }
    RawPipe(const RawPipe&) = delete;
    RawPipe& operator=(const RawPipe&) = delete;

    static sockaddr_un addressOf(const std::string& path)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        return address;
    }

    // A client end connected to the socket at path; invalid when the connection is refused.
    static RawPipe connectTo(const std::string& path)
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = addressOf(path);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return RawPipe();
        }
        return RawPipe(fd);
    }

    bool valid() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    bool writeAll(const Bytes& bytes) { return writeAll(bytes.data(), bytes.size()); }

    bool writeAll(const std::uint8_t* data, std::size_t size)
    {
        while (size > 0) {
            const ssize_t written = ::send(m_fd, data, size, MSG_NOSIGNAL);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return false;
            data += written;
            size -= static_cast<std::size_t>(written);
        }
        return true;
    }

    // Exactly size bytes, or nothing when the peer closed or the deadline passed first.
    std::optional<Bytes> readExactly(std::size_t size, std::chrono::milliseconds deadline)
    {
        Bytes bytes(size);
        std::size_t got = 0;
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (got < size) {
            if (!waitReadable(end))
                return std::nullopt;
            const ssize_t count = ::recv(m_fd, bytes.data() + got, size - got, 0);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                return std::nullopt;
            got += static_cast<std::size_t>(count);
        }
        return bytes;
    }

    // The next frame's body.
    std::optional<Bytes> readFrame(std::chrono::milliseconds deadline)
    {
        const std::optional<Bytes> length = readExactly(4, deadline);
        if (!length)
            return std::nullopt;
        const std::uint32_t size = static_cast<std::uint32_t>((*length)[0]) | ((*length)[1] << 8) | ((*length)[2] << 16)
            | (static_cast<std::uint32_t>((*length)[3]) << 24);
        return readExactly(size, deadline);
    }

    // True when the peer closed its end (or reset it) before the deadline, with no byte before that.
    bool waitForClose(std::chrono::milliseconds deadline)
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            if (!waitReadable(end))
                return false;
            std::uint8_t byte;
            const ssize_t count = ::recv(m_fd, &byte, 1, 0);
            if (count < 0 && errno == EINTR)
                continue;
            return count <= 0;
        }
    }

    // True when nothing arrives within the given time.
    bool staysSilent(std::chrono::milliseconds period)
    {
        pollfd entry{m_fd, POLLIN, 0};
        return ::poll(&entry, 1, static_cast<int>(period.count())) == 0;
    }

private:
    bool waitReadable(std::chrono::steady_clock::time_point end)
    {
        for (;;) {
            const auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd entry{m_fd, POLLIN, 0};
            const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            return ready > 0;
        }
    }

    int m_fd = -1;
};

// A listening end at a path, for tests that play the serving side themselves.
class RawServer {
public:
    explicit RawServer(const std::string& path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = RawPipe::addressOf(path);
        ::unlink(path.c_str());
        if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(m_fd, 4) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~RawServer()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    bool valid() const { return m_fd >= 0; }

    RawPipe accept(std::chrono::milliseconds deadline)
    {
        pollfd entry{m_fd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(deadline.count())) <= 0)
            return RawPipe();
        return RawPipe(::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC));
    }

    // Closes the listening socket but leaves its file behind, as a crashed process does.
    void abandon()
    {
        ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

} // namespace IpcTest
