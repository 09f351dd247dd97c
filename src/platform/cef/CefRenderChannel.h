// Embedded-browser stand-in, internal: the framework's own channel between the browser process and one
// of its render processes, a stream socket that is the render process's standard input.
//
// Each frame is one list value (CefValues.h): a 32-bit big-endian length, then the list as JSON text.
// The browser process tells the render process which document its main frame loaded and serves the
// URL requests that the render process makes (CefURLRequest.h); the end of the browser's sending side
// tells the render process to finish.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/cef/CefValues.h"

class CefBrowser;

namespace CefStandIn {

class RenderChannel {
public:
    // Takes ownership of the socket.
    explicit RenderChannel(int fd);
    ~RenderChannel();
    RenderChannel(const RenderChannel&) = delete;
    RenderChannel& operator=(const RenderChannel&) = delete;

    // Any thread; false when the peer is gone or the channel ended its sending side.
    bool send(CefRefPtr<CefListValue> message);
    // Reads frames until the peer closes or a frame is malformed, handing each to the handler on the
    // calling thread.
    void readUntilClosed(const std::function<void(CefRefPtr<CefListValue>)>& handler);
    // Sends nothing more: the peer reads the end of the stream.
    void endSending();

private:
    bool readFully(char* buffer, std::size_t size);

    const int m_fd;
    std::mutex m_sendLock;
    bool m_sendingEnded = false;
};

// The largest frame either side accepts: the biggest response piece or upload the program makes fits.
constexpr std::uint32_t maxRenderChannelFrame = 64u * 1024u * 1024u;

// Render process: the channel to the browser process, null when the process has none (single-process
// mode, tests).
void setBrowserChannel(std::shared_ptr<RenderChannel> channel);
std::shared_ptr<RenderChannel> browserChannel();

// The JSON form of a list value that the channel and the extra-information switch carry.
std::string listValueToJson(CefRefPtr<CefListValue> list);
CefRefPtr<CefListValue> listValueFromJson(const std::string& json);

// Browser process: serves a URL request message of a render process ("request" or "cancel") for the
// browser whose main frame stands for the requesting page; answers go back over the channel.
void serveRenderRequestMessage(const std::shared_ptr<RenderChannel>& channel, CefRefPtr<CefListValue> message,
                               CefRefPtr<CefBrowser> browser);
// Render process: hands an answer of the browser process to the URL request it belongs to; false when
// the message is no such answer.
bool deliverBrowserAnswer(CefRefPtr<CefListValue> message);
// Render process: the channel ended; every URL request still open fails.
void failOpenRemoteRequests();

} // namespace CefStandIn
