// The far end of the program's pipe, played by a test: it connects as the other process would,
// records what the program sends and sends what the test scripts. Frames are a 4-byte little-endian
// length and a message body.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/Ipc/ProcessMessageRouter.h"
#include "app/Ipc/Serialization.h"
#include "platform/win/WinPipe.h"

namespace TestSupport {

class PipePeer {
public:
    PipePeer() = default;
    PipePeer(const PipePeer&) = delete;
    PipePeer& operator=(const PipePeer&) = delete;
    ~PipePeer()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // Connects as the render process would.
    bool connect(std::chrono::milliseconds timeout)
    {
        const std::string path = WinStandIn::pipeSocketPath(Kelvra::Ipc::ProcessMessageRouter::pipeName());
        sockaddr_un address{};
        if (path.empty() || path.size() >= sizeof address.sun_path)
            return false;
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                return true;
            if (m_fd >= 0)
                ::close(m_fd);
            m_fd = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    void send(const CefRefPtr<CefProcessMessage>& message)
    {
        const auto body = Kelvra::Ipc::Serialization::serialize(message);
        std::vector<std::uint8_t> frame(4);
        for (int i = 0; i < 4; ++i)
            frame[i] = static_cast<std::uint8_t>(body->size() >> (8 * i));
        frame.insert(frame.end(), body->begin(), body->end());
        std::size_t written = 0;
        while (written < frame.size()) {
            const ssize_t n = ::write(m_fd, frame.data() + written, frame.size() - written);
            ASSERT_GT(n, 0);
            written += static_cast<std::size_t>(n);
        }
    }

    // The next message from the program, or none when nothing came within the timeout.
    CefRefPtr<CefProcessMessage> receive(std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (CefRefPtr<CefProcessMessage> message = takeFrame())
                return message;
            if (std::chrono::steady_clock::now() >= deadline)
                return nullptr;
            pollfd entry{m_fd, POLLIN, 0};
            if (::poll(&entry, 1, 10) > 0) {
                std::uint8_t buffer[65536];
                const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
                if (n <= 0)
                    return nullptr;
                m_input.insert(m_input.end(), buffer, buffer + n);
            }
        }
    }

private:
    CefRefPtr<CefProcessMessage> takeFrame()
    {
        if (m_input.size() < 4)
            return nullptr;
        const std::size_t length = m_input[0] | (m_input[1] << 8) | (m_input[2] << 16)
            | (static_cast<std::size_t>(m_input[3]) << 24);
        if (m_input.size() < 4 + length)
            return nullptr;
        CefRefPtr<CefProcessMessage> message = Kelvra::Ipc::Serialization::deserialize(m_input.data() + 4, length);
        m_input.erase(m_input.begin(), m_input.begin() + 4 + static_cast<std::ptrdiff_t>(length));
        EXPECT_TRUE(message) << "undecodable frame";
        return message;
    }

    int m_fd = -1;
    std::vector<std::uint8_t> m_input;
};

} // namespace TestSupport
