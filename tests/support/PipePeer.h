// The far end of the program's pipe, played by a test: it connects as the render process would, or
// listens as the browser process would, records what the program sends and sends what the test
// scripts. Frames are a 4-byte little-endian length and a message body.
//
// A marker message sent by the program after the code under test shows that everything sent before it
// has arrived, so a test can also tell that something was not sent:
//
//     TestSupport::PipePeer::sendMarker();
//     std::vector<CefRefPtr<CefProcessMessage>> sent;
//     EXPECT_TRUE(peer.readUntilMarker(sent));
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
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
    struct Listening {
    };
    static constexpr Listening listening{};
    static constexpr const char* markerName = "EndOfTestMessages";

    PipePeer() = default;
    // Serves the pipe as the browser process would; the render side connects when its router starts.
    explicit PipePeer(Listening)
    {
        sockaddr_un address{};
        if (!addressOf(address))
            return;
        // A socket file left by an earlier run would refuse the bind.
        ::unlink(address.sun_path);
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_listener >= 0
            && (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
                || ::listen(m_listener, 1) != 0)) {
            ::close(m_listener);
            m_listener = -1;
        }
    }
    PipePeer(const PipePeer&) = delete;
    PipePeer& operator=(const PipePeer&) = delete;
    ~PipePeer()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        if (m_listener >= 0)
            ::close(m_listener);
    }

    bool isListening() const { return m_listener >= 0; }

    // Takes the render side's connection.
    bool accept(std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        pollfd entry{m_listener, POLLIN, 0};
        if (m_listener < 0 || ::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0)
            return false;
        m_fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        return m_fd >= 0;
    }

    // Connects as the render process would.
    bool connect(std::chrono::milliseconds timeout)
    {
        sockaddr_un address{};
        if (!addressOf(address))
            return false;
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

    // The next message from the program, or none when nothing came within the timeout; the pump runs
    // between looks (a test on the program's main thread runs that thread's tasks there).
    CefRefPtr<CefProcessMessage> receive(std::chrono::milliseconds timeout,
                                         const std::function<void()>& pump = std::function<void()>())
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (CefRefPtr<CefProcessMessage> message = takeFrame())
                return message;
            if (std::chrono::steady_clock::now() >= deadline)
                return nullptr;
            if (pump)
                pump();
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

    // Sent by the program's side after the code under test; the pipe keeps the order of sends.
    static void sendMarker(const std::string& marker = markerName)
    {
        Kelvra::Ipc::sendMessageToOtherProcess(CefDictionaryValue::Create(), marker);
    }

    // Every message that came before the one named marker, in order; false when the marker did not
    // come.
    bool readUntilMarker(const std::string& marker, std::vector<CefRefPtr<CefProcessMessage>>& messages,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        for (;;) {
            CefRefPtr<CefProcessMessage> message = receive(timeout);
            if (!message)
                return false;
            if (message->GetName().ToString() == marker)
                return true;
            messages.push_back(message);
        }
    }
    bool readUntilMarker(std::vector<CefRefPtr<CefProcessMessage>>& messages,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        return readUntilMarker(markerName, messages, timeout);
    }

    // The messages of one name that came before the marker.
    bool namedUntilMarker(const std::string& name, std::vector<CefRefPtr<CefProcessMessage>>& named)
    {
        std::vector<CefRefPtr<CefProcessMessage>> all;
        if (!readUntilMarker(all))
            return false;
        for (const CefRefPtr<CefProcessMessage>& message : all) {
            if (message->GetName().ToString() == name)
                named.push_back(message);
        }
        return true;
    }

private:
    static bool addressOf(sockaddr_un& address)
    {
        const std::string path = WinStandIn::pipeSocketPath(Kelvra::Ipc::ProcessMessageRouter::pipeName());
        if (path.empty() || path.size() >= sizeof address.sun_path)
            return false;
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        return true;
    }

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
    int m_listener = -1;
    std::vector<std::uint8_t> m_input;
};

} // namespace TestSupport
