// The channel between the browser process and its render process over the program's pipe: the browser
// side serves it and takes exactly one client, the render side connects. Messages go out as frames (a
// 4-byte little-endian length, then the body) in the order send() accepted them; messages sent before
// the connection are queued and go first.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "native/Util/Lock.h"
#include "platform/cef/CefProcessMessage.h"

namespace Kelvra {
namespace Ipc {

class Reader;
class Sender;
struct Channel;

class Worker : public boost::enable_shared_from_this<Worker> {
public:
    using ReceiveCallback = std::function<bool(CefRefPtr<CefProcessMessage>)>;

    // A frame longer than this is logged and skipped; the channel goes on.
    static constexpr std::uint32_t maxFrameLength = 64u * 1024u * 1024u;
    // Messages waiting for the connection, and frames waiting to be written, beyond these are dropped.
    static constexpr std::size_t maxPendingMessages = 100000;
    static constexpr std::size_t maxQueuedBytes = 512u * 1024u * 1024u;

    // Made and started.
    static boost::shared_ptr<Worker> create(const std::string& pipeName, ReceiveCallback receive);
    // Made only: its owner can hold it before start() connects it and the first message arrives.
    static boost::shared_ptr<Worker> make(const std::string& pipeName, ReceiveCallback receive);
    void start();
    ~Worker();

    // Any thread; always true.
    bool send(CefRefPtr<CefProcessMessage> message);
    bool isConnected() const { return m_connected.load(); }
    // The peer was connected and has closed its end: everything it sent has been read.
    bool peerLeft() const;
    // Waits, at most for the limit, until what was sent so far has been written to the peer.
    void drain(std::chrono::milliseconds limit);

    // The browser side accepts only this process as its peer (the render process it launched);
    // without it, only a process of the same user.
    static void setExpectedPeer(pid_t pid);
    // As the expected peer: only a render process that this process has launched (the program's
    // setting, so that no other process of the user can take the page's channel).
    static constexpr pid_t launchedRenderProcess = -1;
    // The peer was asked to end: its closing the channel is then the orderly end, not a loss.
    static void expectPeerEnd(bool expected);

private:
    Worker(const std::string& pipeName, ReceiveCallback receive);
    void initBrowser();
    void initRender();
    void acceptNext();
    void onClientConnected(bool ok);
    void flushPending();
    bool peerIsAccepted(int fd);

    std::string m_pipeName;
    std::string m_socketPath;
    ReceiveCallback m_receive;
    boost::shared_ptr<Channel> m_channel;
    boost::shared_ptr<Sender> m_sender;
    boost::shared_ptr<Reader> m_reader;
    std::atomic<bool> m_connected{false};
    bool m_ownsSocketFile = false;
    int m_serverLock = -1;
    Foundation::details::BaseLock<boost::recursive_mutex> m_lock;
    std::deque<CefRefPtr<CefProcessMessage>> m_pending;
};

} // namespace Ipc
} // namespace Kelvra
