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

#include <array>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "app/App.h"
#include "app/Ipc/Serialization.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Logging.h"
#include "platform/win/WinPipe.h"

namespace Kelvra {
namespace Ipc {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;
using Endpoint = asio::local::stream_protocol::endpoint;
using Serialization::Bytes;

namespace {

const char* const category = "Ipc_Worker";
std::atomic<pid_t> expectedPeer{0};

std::uint32_t readLittleEndian(const std::array<std::uint8_t, 4>& bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8)
        | (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

} // namespace

// The socket and the strand in which every operation on it runs.
struct Channel {
    explicit Channel(boost::shared_ptr<asio::io_context> service)
        : io(std::move(service))
        , strand(asio::make_strand(*io))
        , socket(strand)
    {
    }

    boost::shared_ptr<asio::io_context> io;
    asio::strand<asio::io_context::executor_type> strand;
    Socket socket;
    std::unique_ptr<Acceptor> acceptor;
};

// The write queue: one frame written at a time, in queue order.
class Sender : public boost::enable_shared_from_this<Sender> {
public:
    explicit Sender(boost::shared_ptr<Channel> channel)
        : m_channel(std::move(channel))
    {
    }

    void setConnected()
    {
        auto self = shared_from_this();
        asio::post(m_channel->strand, [self] {
            self->m_connected = true;
            self->startWrite();
        });
    }

    void send(boost::shared_ptr<Bytes> body, std::string name)
    {
        ++m_outstanding;
        auto self = shared_from_this();
        asio::post(m_channel->strand, [self, body, name] { self->enqueue(body, name); });
    }

    // Every frame handed to send has been written, or dropped since the peer is gone.
    bool settled() const { return m_outstanding.load() == 0 || m_gone.load(); }

private:
    void enqueue(const boost::shared_ptr<Bytes>& body, const std::string& name)
    {
        if (m_failed || m_queuedBytes + body->size() > Worker::maxQueuedBytes) {
            --m_outstanding;
            KELVRA_LOG(Logging::ERROR, category, "ipcMessageDropped")
                .field("name", QString::fromStdString(name))
                .field("reason", m_failed ? "writeFailed" : "queueFull");
            return;
        }
        m_queue.push_back(body);
        m_queuedBytes += body->size();
        startWrite();
    }

    void startWrite()
    {
        if (!m_connected || m_writing || m_failed || m_queue.empty())
            return;
        m_writing = true;
        const Bytes& body = *m_queue.front();
        const auto length = static_cast<std::uint32_t>(body.size());
        for (int i = 0; i < 4; ++i)
            m_length[i] = static_cast<std::uint8_t>(length >> (8 * i));
        const std::array<asio::const_buffer, 2> frame{asio::buffer(m_length), asio::buffer(body)};
        auto self = shared_from_this();
        asio::async_write(m_channel->socket, frame,
            asio::bind_executor(m_channel->strand,
                [self](const boost::system::error_code& error, std::size_t) { self->onWritten(error); }));
    }

    void onWritten(const boost::system::error_code& error)
    {
        m_writing = false;
        if (error) {
            // The peer is gone: nothing more is written, and later messages are dropped, not kept.
            m_failed = true;
            m_gone = true;
            m_queue.clear();
            m_queuedBytes = 0;
            return;
        }
        m_queuedBytes -= m_queue.front()->size();
        m_queue.pop_front();
        --m_outstanding;
        startWrite();
    }

    boost::shared_ptr<Channel> m_channel;
    std::deque<boost::shared_ptr<Bytes>> m_queue;
    std::size_t m_queuedBytes = 0;
    std::array<std::uint8_t, 4> m_length{};
    bool m_connected = false;
    bool m_writing = false;
    bool m_failed = false;
    std::atomic<std::size_t> m_outstanding{0};
    std::atomic<bool> m_gone{false};
};

// The read loop: one read outstanding at a time, each frame decoded and handed to the callback.
class Reader : public boost::enable_shared_from_this<Reader> {
public:
    Reader(boost::shared_ptr<Channel> channel, Worker::ReceiveCallback receive)
        : m_channel(std::move(channel))
        , m_receive(std::move(receive))
    {
    }

    void start()
    {
        auto self = shared_from_this();
        asio::post(m_channel->strand, [self] { self->readLength(); });
    }

    // The peer closed its end or the channel failed: nothing more arrives.
    bool ended() const { return m_ended.load(); }

private:
    void readLength()
    {
        auto self = shared_from_this();
        asio::async_read(m_channel->socket, asio::buffer(m_lengthBytes),
            asio::bind_executor(m_channel->strand, [self](const boost::system::error_code& error, std::size_t) {
                if (!error)
                    self->onLength();
                else
                    self->m_ended = true;
            }));
    }

    void onLength()
    {
        const std::uint32_t length = readLittleEndian(m_lengthBytes);
        if (length > Worker::maxFrameLength) {
            KELVRA_LOG(Logging::ERROR, category, "ipcFrameTooLarge").field("length", length);
            m_skip = length;
            skipBody();
            return;
        }
        m_body.resize(length);
        auto self = shared_from_this();
        asio::async_read(m_channel->socket, asio::buffer(m_body),
            asio::bind_executor(m_channel->strand, [self](const boost::system::error_code& error, std::size_t) {
                if (!error)
                    self->onBody();
                else
                    self->m_ended = true;
            }));
    }

    void onBody()
    {
        m_receive(Serialization::deserialize(m_body.data(), m_body.size()));
        readLength();
    }

    void skipBody()
    {
        if (m_skip == 0) {
            readLength();
            return;
        }
        m_body.resize(std::min<std::size_t>(m_skip, 64 * 1024));
        auto self = shared_from_this();
        asio::async_read(m_channel->socket, asio::buffer(m_body),
            asio::bind_executor(m_channel->strand, [self](const boost::system::error_code& error, std::size_t got) {
                if (error)
                    return;
                self->m_skip -= got;
                self->skipBody();
            }));
    }

    boost::shared_ptr<Channel> m_channel;
    Worker::ReceiveCallback m_receive;
    std::array<std::uint8_t, 4> m_lengthBytes{};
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
        KELVRA_LOG(Logging::ERROR, category, "Create Named Pipe failed!").field("lastError", ENAMETOOLONG);
        return;
    }
    // The server holds a lock beside its socket for its whole life: a socket file whose lock is free
    // was left by a crashed run and is replaced; a held lock means another server owns the pipe.
    m_serverLock = ::open((m_socketPath + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_serverLock < 0 || ::flock(m_serverLock, LOCK_EX | LOCK_NB) != 0) {
        KELVRA_LOG(Logging::ERROR, category, "Create Named Pipe failed!").field("lastError", EADDRINUSE);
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
        KELVRA_LOG(Logging::ERROR, category, "Create Named Pipe failed!").field("lastError", error.value());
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
                KELVRA_LOG(Logging::ERROR, category, "Named pipe can't be connected.")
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

bool Worker::peerIsAccepted(int fd)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
    const pid_t expected = expectedPeer.load();
    if (known && peer.uid == ::geteuid() && (expected == 0 || peer.pid == expected))
        return true;
    KELVRA_LOG(Logging::ERROR, category, "pipePeerRefused")
        .field("pid", known ? static_cast<int>(peer.pid) : -1)
        .field("uid", known ? static_cast<uint>(peer.uid) : 0u);
    return false;
}

void Worker::initRender()
{
    if (!App::isRenderProcess() || !Event::Dispatcher::currentlyOn(Event::RENDER_THREAD)) {
        KELVRA_LOG(Logging::ERROR, category, "FailedToInitRenderProcessIpc") << "Unexpected Process or Thread";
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
        KELVRA_LOG(Logging::ERROR, category, "Connect Named Pipe failed!").field("lastError", error.value());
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
        m_sender->send(Serialization::serialize(message), message->GetName().ToString());
    m_pending.clear();
}

bool Worker::send(CefRefPtr<CefProcessMessage> message)
{
    if (!message)
        return true;
    // Serialised and queued under the lock, so frames leave in the order send accepted them.
    Foundation::details::ScopedLock guard(m_lock);
    if (m_connected) {
        m_sender->send(Serialization::serialize(message), message->GetName().ToString());
    } else if (m_pending.size() < maxPendingMessages) {
        m_pending.push_back(message);
    } else {
        KELVRA_LOG(Logging::ERROR, category, "ipcMessageDropped")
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
