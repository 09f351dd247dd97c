#include "app/Ipc/Worker.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "app/App.h"
#include "app/Ipc/Serialization.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Logging.h"
#include "platform/cef/CefClient.h"
#include "platform/win/WinPipe.h"

namespace Kelvra {
namespace Ipc {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;
using Endpoint = asio::local::stream_protocol::endpoint;
using Serialization::Bytes;

namespace {

const char* const workerCategory = "Ipc_Worker";
std::atomic<pid_t> expectedPeer{0};
std::atomic<bool> peerEndExpected{false};

std::uint32_t readLittleEndian(const std::uint8_t* bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8)
        | (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

// Transfers until the buffers are done, each system call taking as much as the socket will (Asio's own
// conditions stop every call at 64 KB, which makes a large frame cost many more wake-ups).
std::size_t untilDone(const boost::system::error_code& error, std::size_t)
{
    return error ? 0 : std::numeric_limits<std::size_t>::max();
}

} // namespace

using Strand = asio::strand<asio::io_context::executor_type>;

// A completion of the channel's own chain of reads or writes, run in the channel's strand. It counts as
// a continuation: a completion that is ready at once runs on the thread that started the operation,
// after the current handler, instead of waking the pool's other thread for it.
template <typename Function> class ChainedInStrand {
public:
    using executor_type = Strand;

    ChainedInStrand(Strand strand, Function function)
        : m_strand(std::move(strand))
        , m_function(std::move(function))
    {
    }

    executor_type get_executor() const noexcept { return m_strand; }

    template <typename... Arguments> void operator()(Arguments&&... arguments)
    {
        m_function(std::forward<Arguments>(arguments)...);
    }

    friend bool asio_handler_is_continuation(ChainedInStrand*) { return true; }

private:
    Strand m_strand;
    Function m_function;
};

template <typename Function> ChainedInStrand<Function> chainedIn(const Strand& strand, Function function)
{
    return ChainedInStrand<Function>(strand, std::move(function));
}

// The socket and the strand in which every operation on it runs.
struct Channel {
    explicit Channel(boost::shared_ptr<asio::io_context> service)
        : io(std::move(service))
        , strand(asio::make_strand(*io))
        , socket(strand)
    {
    }

    boost::shared_ptr<asio::io_context> io;
    Strand strand;
    Socket socket;
    std::unique_ptr<Acceptor> acceptor;
};

// The write queue, in the order send() was called: every frame queued while a write runs goes out in
// the next write, gathered into one system call. Senders queue under the mutex and wake the strand
// only when it is not already due to write.
class Sender : public boost::enable_shared_from_this<Sender> {
public:
    explicit Sender(boost::shared_ptr<Channel> channel)
        : m_channel(std::move(channel))
    {
    }

    void setConnected()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_connected = true;
        if (wakeLocked()) {
            auto self = shared_from_this();
            asio::post(m_channel->strand, [self] { self->startWrite(); });
        }
    }

    // The message is named in the log only when its frame is dropped.
    void send(boost::shared_ptr<Bytes> body, const CefProcessMessage& message)
    {
        const char* dropped = nullptr;
        bool startHere = false;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (m_failed || m_queuedBytes + body->size() > Worker::maxQueuedBytes) {
                dropped = m_failed ? "writeFailed" : "queueFull";
            } else {
                m_queuedBytes += body->size();
                m_queue.push_back(std::move(body));
                startHere = wakeLocked();
            }
        }
        // A send from the strand itself (a reply from the receive callback) starts its write at once,
        // after the lock: posting it would wake the pool's other thread for the same work.
        if (startHere)
            startWrite();
        // Logged outside the lock: a render process's log lines travel through this very queue.
        if (dropped) {
            KELVRA_LOG(Logging::ERROR, workerCategory, "ipcMessageDropped")
                .field("name", QString::fromStdU16String(message.GetName().ToString16()))
                .field("reason", dropped);
        }
    }

    // Every frame handed to send has been written, or dropped since the peer is gone.
    bool settled() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_failed || (m_queue.empty() && !m_writing);
    }

private:
    // At most this many frames go out in one write.
    static constexpr std::size_t maxFramesPerWrite = 256;

    // Arranges a write when one is due: posted to the strand, or, when the caller runs in the strand,
    // left to the caller (true), which starts it once it has let go of the mutex.
    bool wakeLocked()
    {
        if (m_wakePending || m_writing || !m_connected || m_queue.empty())
            return false;
        m_wakePending = true;
        if (m_channel->strand.running_in_this_thread())
            return true;
        auto self = shared_from_this();
        asio::post(m_channel->strand, [self] { self->startWrite(); });
        return false;
    }

    void startWrite()
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_wakePending = false;
            if (m_writing || m_failed || !m_connected || m_queue.empty())
                return;
            m_writing = true;
            while (!m_queue.empty() && m_inFlight.size() < maxFramesPerWrite) {
                m_inFlight.push_back(std::move(m_queue.front()));
                m_queue.pop_front();
            }
        }
        m_lengths.resize(m_inFlight.size());
        m_buffers.clear();
        for (std::size_t i = 0; i < m_inFlight.size(); ++i) {
            const auto length = static_cast<std::uint32_t>(m_inFlight[i]->size());
            for (int b = 0; b < 4; ++b)
                m_lengths[i][b] = static_cast<std::uint8_t>(length >> (8 * b));
            m_buffers.push_back(asio::buffer(m_lengths[i]));
            m_buffers.push_back(asio::buffer(*m_inFlight[i]));
        }
        auto self = shared_from_this();
        asio::async_write(m_channel->socket, m_buffers, untilDone,
            chainedIn(m_channel->strand,
                [self](const boost::system::error_code& error, std::size_t) { self->onWritten(error); }));
    }

    void onWritten(const boost::system::error_code& error)
    {
        std::size_t written = 0;
        for (const boost::shared_ptr<Bytes>& body : m_inFlight)
            written += body->size();
        m_inFlight.clear();
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_writing = false;
            if (error) {
                // The peer is gone: nothing more is written, and later messages are dropped, not kept.
                m_failed = true;
                m_queue.clear();
                m_queuedBytes = 0;
                return;
            }
            m_queuedBytes -= written;
        }
        startWrite();
    }

    boost::shared_ptr<Channel> m_channel;
    // Guarded by the mutex.
    mutable std::mutex m_mutex;
    std::deque<boost::shared_ptr<Bytes>> m_queue;
    std::size_t m_queuedBytes = 0;
    bool m_connected = false;
    bool m_writing = false;
    bool m_failed = false;
    bool m_wakePending = false;
    // The write in progress; touched only in the strand.
    std::vector<boost::shared_ptr<Bytes>> m_inFlight;
    std::vector<std::array<std::uint8_t, 4>> m_lengths;
    std::vector<asio::const_buffer> m_buffers;
};

// The read loop: one read outstanding at a time. Reads take whatever has arrived, up to a buffer's
// worth, so that a run of small frames costs one read; each frame is decoded and handed to the
// callback in order. A frame larger than the buffer is read straight into a body of its own size.
class Reader : public boost::enable_shared_from_this<Reader> {
public:
    Reader(boost::shared_ptr<Channel> channel, Worker::ReceiveCallback receive)
        : m_channel(std::move(channel))
        , m_receive(std::move(receive))
        , m_buffer(bufferSize)
    {
    }

    void start()
    {
        auto self = shared_from_this();
        asio::post(m_channel->strand, [self] { self->readMore(); });
    }

    // The peer closed its end or the channel failed: nothing more arrives.
    bool ended() const { return m_ended.load(); }

private:
    static constexpr std::size_t bufferSize = 64 * 1024;

    std::size_t available() const { return m_end - m_begin; }

    void readMore()
    {
        if (m_begin == m_end) {
            m_begin = m_end = 0;
        } else if (m_begin > 0) {
            std::memmove(m_buffer.data(), m_buffer.data() + m_begin, available());
            m_end -= m_begin;
            m_begin = 0;
        }
        auto self = shared_from_this();
        m_channel->socket.async_read_some(asio::buffer(m_buffer.data() + m_end, m_buffer.size() - m_end),
            chainedIn(m_channel->strand, [self](const boost::system::error_code& error, std::size_t got) {
                if (error) {
                    self->m_ended = true;
                    closed(error);
                    return;
                }
                self->m_end += got;
                self->takeFrames();
            }));
    }

    // Hands over every whole frame in the buffer, then reads on.
    void takeFrames()
    {
        for (;;) {
            if (m_skip > 0) {
                const std::size_t skipped = std::min(m_skip, available());
                m_begin += skipped;
                m_skip -= skipped;
                if (m_skip > 0)
                    break;
                continue;
            }
            if (available() < 4)
                break;
            const std::uint32_t length = readLittleEndian(m_buffer.data() + m_begin);
            if (length > Worker::maxFrameLength) {
                KELVRA_LOG(Logging::ERROR, workerCategory, "ipcFrameTooLarge").field("length", length);
                m_begin += 4;
                m_skip = length;
                continue;
            }
            if (available() - 4 >= length) {
                m_begin += 4;
                deliver(m_buffer.data() + m_begin, length);
                m_begin += length;
                continue;
            }
            if (4 + static_cast<std::size_t>(length) > m_buffer.size()) {
                readLargeBody(length);
                return;
            }
            break;
        }
        readMore();
    }

    void readLargeBody(std::uint32_t length)
    {
        m_begin += 4;
        const std::size_t have = available();
        m_body.resize(length);
        std::memcpy(m_body.data(), m_buffer.data() + m_begin, have);
        m_begin = m_end = 0;
        auto self = shared_from_this();
        asio::async_read(m_channel->socket, asio::buffer(m_body.data() + have, length - have), untilDone,
            chainedIn(m_channel->strand, [self](const boost::system::error_code& error, std::size_t) {
                if (error) {
                    self->m_ended = true;
                    closed(error);
                    return;
                }
                self->deliver(self->m_body.data(), self->m_body.size());
                self->readMore();
            }));
    }

    void deliver(const std::uint8_t* body, std::size_t size) { m_receive(Serialization::deserialize(body, size)); }

    // The peer has gone (or this side closed the channel, which says nothing new).
    static void closed(const boost::system::error_code& error)
    {
        if (error == asio::error::operation_aborted || error == asio::error::bad_descriptor)
            return;
        if (error == asio::error::eof && peerEndExpected.load()) {
            KELVRA_LOG(Logging::INFO, workerCategory, "pipePeerEnded");
            return;
        }
        KELVRA_LOG(Logging::WARNING, workerCategory, "pipePeerDisconnected")
            .field("message", QString::fromStdString(error.message()));
    }

    boost::shared_ptr<Channel> m_channel;
    Worker::ReceiveCallback m_receive;
    // Bytes [m_begin, m_end) of the buffer have arrived and are not taken yet.
    std::vector<std::uint8_t> m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    std::vector<std::uint8_t> m_body;
    std::size_t m_skip = 0;
    std::atomic<bool> m_ended{false};
};

// ---- Worker

boost::shared_ptr<Worker> Worker::create(const std::string& pipeName, ReceiveCallback receive)
{
    boost::shared_ptr<Worker> worker = make(pipeName, std::move(receive));
    worker->start();
    return worker;
}

boost::shared_ptr<Worker> Worker::make(const std::string& pipeName, ReceiveCallback receive)
{
    return boost::shared_ptr<Worker>(new Worker(pipeName, std::move(receive)));
}

Worker::Worker(const std::string& pipeName, ReceiveCallback receive)
    : m_pipeName(pipeName)
    , m_receive(std::move(receive))
{
}

void Worker::expectPeerEnd(bool expected) { peerEndExpected = expected; }

void Worker::setExpectedPeer(pid_t pid)
{
    expectedPeer = pid;
}

void Worker::start()
{
    auto io = boost::make_shared<asio::io_context>();
    Event::Dispatcher::registerPool(Event::IPC_THREAD, 2, io);
    m_channel = boost::make_shared<Channel>(io);
    m_reader = boost::make_shared<Reader>(m_channel, m_receive);
    m_sender = boost::make_shared<Sender>(m_channel);
    if (App::isBrowserProcess())
        initBrowser();
    else
        initRender();
}

namespace {

// The pipe's descriptors must not leak into the processes the browser starts: an inherited listener
// would take connections that nobody accepts.
void closeOnExec(int fd)
{
    if (fd >= 0)
        ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// Unix-domain socket paths are bounded by the address structure.
bool fitsSocketAddress(const std::string& path)
{
    return !path.empty() && path.size() < sizeof(sockaddr_un::sun_path);
}

} // namespace

void Worker::initBrowser()
{
    m_socketPath = WinStandIn::pipeSocketPath(m_pipeName);
    if (!fitsSocketAddress(m_socketPath)) {
        KELVRA_LOG(Logging::ERROR, workerCategory, "Create Named Pipe failed!").field("lastError", ENAMETOOLONG);
        return;
    }
    // The server holds a lock beside its socket for its whole life: a socket file whose lock is free
    // was left by a crashed run and is replaced; a held lock means another server owns the pipe.
    m_serverLock = ::open((m_socketPath + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_serverLock < 0 || ::flock(m_serverLock, LOCK_EX | LOCK_NB) != 0) {
        KELVRA_LOG(Logging::ERROR, workerCategory, "Create Named Pipe failed!").field("lastError", EADDRINUSE);
        return;
    }
    ::unlink(m_socketPath.c_str());
    boost::system::error_code error;
    auto acceptor = std::make_unique<Acceptor>(m_channel->strand);
    acceptor->open(Endpoint::protocol_type(), error);
    if (!error) {
        closeOnExec(acceptor->native_handle());
        acceptor->bind(Endpoint(m_socketPath), error);
    }
    if (!error)
        acceptor->listen(1, error);
    if (error) {
        KELVRA_LOG(Logging::ERROR, workerCategory, "Create Named Pipe failed!").field("lastError", error.value());
        return;
    }
    m_ownsSocketFile = true;
    m_channel->acceptor = std::move(acceptor);
    acceptNext();
}

void Worker::acceptNext()
{
    boost::weak_ptr<Worker> weak = shared_from_this();
    boost::shared_ptr<Channel> channel = m_channel;
    channel->acceptor->async_accept(
        channel->socket, asio::bind_executor(channel->strand, [weak, channel](const boost::system::error_code& error) {
            const boost::shared_ptr<Worker> self = weak.lock();
            if (!self)
                return;
            if (error) {
                KELVRA_LOG(Logging::ERROR, workerCategory, "Named pipe can't be connected.")
                    .field("errorCode", error.value())
                    .field("message", QString::fromStdString(error.message()));
                return;
            }
            closeOnExec(channel->socket.native_handle());
            if (!self->peerIsAccepted(channel->socket.native_handle())) {
                boost::system::error_code ignored;
                channel->socket.close(ignored);
                self->acceptNext();
                return;
            }
            boost::system::error_code ignored;
            channel->acceptor->close(ignored); // exactly one client for the life of the process
            self->onClientConnected(true);
        }));
}

namespace {

// A render process this process launched: listed by the launch, or still being listed (its parent is
// this process).
bool isLaunchedChild(pid_t pid)
{
    const std::vector<int> launched = CefStandIn::renderProcessIds();
    if (std::find(launched.begin(), launched.end(), pid) != launched.end())
        return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The parent's id follows the state, after the name's closing parenthesis.
    const std::size_t nameEnd = text.rfind(')');
    if (nameEnd == std::string::npos)
        return false;
    std::istringstream fields(text.substr(nameEnd + 1));
    std::string state;
    pid_t parent = 0;
    return (fields >> state >> parent) && parent == ::getpid();
}

} // namespace

bool Worker::peerIsAccepted(int fd)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
    const pid_t expected = expectedPeer.load();
    if (known && peer.uid == ::geteuid()
        && (expected == 0 || peer.pid == expected || (expected == launchedRenderProcess && isLaunchedChild(peer.pid))))
        return true;
    KELVRA_LOG(Logging::ERROR, workerCategory, "pipePeerRefused")
        .field("pid", known ? static_cast<int>(peer.pid) : -1)
        .field("uid", known ? static_cast<uint>(peer.uid) : 0u);
    return false;
}

void Worker::initRender()
{
    if (!App::isRenderProcess() || !Event::Dispatcher::currentlyOn(Event::RENDER_THREAD)) {
        KELVRA_LOG(Logging::ERROR, workerCategory, "FailedToInitRenderProcessIpc") << "Unexpected Process or Thread";
        return;
    }
    const std::string path = WinStandIn::pipeSocketPath(m_pipeName);
    boost::system::error_code error = asio::error::not_found;
    if (!path.empty() && !fitsSocketAddress(path))
        error = asio::error::name_too_long;
    else if (!path.empty()) {
        m_channel->socket.open(Endpoint::protocol_type(), error);
        closeOnExec(m_channel->socket.native_handle());
        if (!error)
            m_channel->socket.connect(Endpoint(path), error);
    }
    if (error) {
        KELVRA_LOG(Logging::ERROR, workerCategory, "Connect Named Pipe failed!").field("lastError", error.value());
        return;
    }
    flushPending();
}

void Worker::drain(std::chrono::milliseconds limit)
{
    if (!m_connected.load() || !m_sender)
        return;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!m_sender->settled() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

bool Worker::peerLeft() const
{
    return m_connected.load() && m_reader && m_reader->ended();
}

void Worker::onClientConnected(bool ok)
{
    if (ok)
        flushPending();
}

void Worker::flushPending()
{
    m_sender->setConnected();
    m_reader->start();
    Foundation::details::ScopedLock guard(m_lock);
    m_connected = true;
    for (const CefRefPtr<CefProcessMessage>& message : m_pending)
        m_sender->send(Serialization::serialize(message), *message);
    m_pending.clear();
}

bool Worker::send(CefRefPtr<CefProcessMessage> message)
{
    if (!message)
        return true;
    // Serialised and queued under the lock, so frames leave in the order send accepted them.
    Foundation::details::ScopedLock guard(m_lock);
    if (m_connected) {
        m_sender->send(Serialization::serialize(message), *message);
    } else if (m_pending.size() < maxPendingMessages) {
        m_pending.push_back(message);
    } else {
        KELVRA_LOG(Logging::ERROR, workerCategory, "ipcMessageDropped")
            .field("name", QString::fromStdU16String(message->GetName().ToString16()))
            .field("reason", "notConnected");
    }
    return true;
}

namespace {

void closeChannel(Channel& channel)
{
    boost::system::error_code ignored;
    if (channel.acceptor)
        channel.acceptor->close(ignored);
    channel.socket.close(ignored);
}

} // namespace

Worker::~Worker()
{
    if (!m_channel)
        return;
    // The socket is only touched in its strand; when the strand cannot run any more (its threads have
    // stopped), nothing else touches it either.
    const boost::shared_ptr<Channel> channel = m_channel;
    // A channel whose I/O no pool runs (a second worker in one process) is closed here: a handler
    // posted to it would never run and would keep the channel alive.
    const bool ioRuns = Event::Dispatcher::poolRuns(Event::IPC_THREAD, channel->io);
    if (channel->strand.running_in_this_thread() || !ioRuns) {
        closeChannel(*channel);
    } else {
        auto closed = std::make_shared<std::promise<void>>();
        asio::post(channel->strand, [channel, closed] {
            closeChannel(*channel);
            closed->set_value();
        });
        if (closed->get_future().wait_for(std::chrono::seconds(1)) != std::future_status::ready)
            closeChannel(*channel);
    }
    // The channel's pool ends with it: stopped and its threads joined, unless this runs on one of them.
    if (!Event::Dispatcher::currentlyOn(Event::IPC_THREAD) && ioRuns) {
        Event::Dispatcher::removePool(Event::IPC_THREAD);
        // The completions of the operations the close aborted still hold the reader and the sender,
        // which hold the channel and its I/O service: run them here, so that no cycle outlives us.
        channel->io->restart();
        channel->io->poll();
    } else {
        channel->io->stop();
    }
    if (m_ownsSocketFile)
        ::unlink(m_socketPath.c_str());
    if (m_serverLock >= 0)
        ::close(m_serverLock);
}

} // namespace Ipc
} // namespace Kelvra
