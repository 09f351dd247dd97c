#include "support/LoopbackHttpServer.h"

#include "support/SelfSignedCertificate.h"

#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <fstream>
#include <list>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/filesystem.hpp>

#include <openssl/ssl.h>

namespace TestSupport {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = boost::filesystem;
using tcp = asio::ip::tcp;

struct LoopbackHttpServer::Impl {
    Scheme scheme = Scheme::Http;
    std::string certificateFile;
    std::string privateKeyFile;
    // Set only for Https; serve checks whether this exists, not scheme, to decide on TLS.
    std::unique_ptr<asio::ssl::context> tls;

    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread acceptThread;
    // The destructor sets this under pauseLock, so a pause that is checking it cannot miss the
    // wake-up that follows.
    std::atomic<bool> stopping{false};
    // Wakes the pauses of slow bodies when the server goes.
    std::mutex pauseLock;
    std::condition_variable pauseEnd;

    // Guards handlers, received, sockets, connections, the raw settings and rawBytes. It also
    // keeps a connection's own close from running at the same time as the destructor's shutdown of
    // that socket.
    mutable std::mutex lock;
    std::map<std::string, Handler> handlers;
    std::vector<Request> received;
    // Shared with each connection thread's lambda, so the destructor can still reach a socket
    // whose thread is running.
    std::list<std::shared_ptr<tcp::socket>> sockets;
    std::list<std::thread> connections;
    // Read once when a connection starts reading, so a change of mode affects only connections
    // that have not yet started.
    bool raw = false;
    RawAnswer rawAnswer = RawAnswer::Status;
    int rawStatus = 200;
    std::function<int(const std::string&)> rawStatusFor;
    std::vector<std::string> rawBytes;
    // Notified after each raw connection's bytes are recorded; waitForConnections waits on it
    // together with lock.
    mutable std::condition_variable rawRead;

    // Accepts until an error occurs or until the destructor's wake-up connection arrives. The
    // socket is stored and its thread started under one guard, so the destructor sees either both
    // or neither.
    void acceptLoop()
    {
        while (!stopping.load()) {
            auto socket = std::make_shared<tcp::socket>(io);
            boost::system::error_code error;
            acceptor.accept(*socket, error);
            if (error || stopping.load())
                break;
            std::lock_guard<std::mutex> guard(lock);
            sockets.push_back(socket);
            connections.emplace_back([this, socket] { serve(*socket); });
        }
    }

    // Records every request, matched or not, then copies the handler out so that it runs without
    // lock held. A handler can therefore call on() or requests() without deadlocking on the same
    // mutex. Paths match exactly, with the query excluded, and an unmatched path gets a 404 whose
    // body is "not found".
    Response respond(const Request& request)
    {
        Handler handler;
        {
            std::lock_guard<std::mutex> guard(lock);
            received.push_back(request);
            const auto found = handlers.find(request.path);
            if (found != handlers.end())
                handler = found->second;
        }
        if (handler)
            return handler(request);
        Response missing;
        missing.status = 404;
        missing.reason = "Not Found";
        missing.body = "not found";
        return missing;
    }

    // Runs on the connection's own thread. A plain socket goes straight to serveOn, while a TLS
    // socket first completes the server handshake through the shared context. A failed handshake
    // skips serving and goes directly to the close.
    void serve(tcp::socket& socket)
    {
        boost::system::error_code error;
        if (!tls) {
            serveOn(socket);
        } else {
            asio::ssl::stream<tcp::socket&> stream(socket, *tls);
            stream.handshake(asio::ssl::stream_base::server, error);
            // After a response the closing alert is sent without waiting for the client's; a dropped
            // connection ends without it, as a cut connection would.
            if (!error && serveOn(stream))
                SSL_shutdown(stream.native_handle());
        }
        // Closed under the lock: the destructor may be shutting the connection down meanwhile.
        std::lock_guard<std::mutex> guard(lock);
        socket.shutdown(tcp::socket::shutdown_both, error);
        socket.close(error);
    }

    // Reads one request and answers it; false when nothing was answered.
    template <class Stream> bool serveOn(Stream& stream)
    {
        bool rawMode = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            rawMode = raw;
        }
        if (rawMode)
            return serveRaw(stream);
        boost::system::error_code error;
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> parsed;
        // Reads a whole request, body included. Any read or parse error, including a client that
        // closes early, ends the connection without an answer.
        http::read(stream, buffer, parsed, error);
        if (error)
            return false;
        Request request;
        request.method = std::string(parsed.method_string());
        request.target = std::string(parsed.target());
        // Cuts at the first '?', so "/a?x=1" gives "/a". A target without one stays whole, because
        // find returns npos.
        request.path = request.target.substr(0, request.target.find('?'));
        for (const auto& field : parsed) {
            std::string name(field.name_string());
            for (char& c : name)
                c = static_cast<char>(::tolower(static_cast<unsigned char>(c)));
            // A repeated name overwrites the map entry, so headers keeps the last value while
            // headerLines keeps every one.
            request.headers[name] = std::string(field.value());
            request.headerLines.emplace_back(name, std::string(field.value()));
        }
        request.body = parsed.body();
        const Response response = respond(request);
        // Returning false makes serve close the socket without sending a TLS close alert.
        if (response.dropConnection)
            return false;
        write(stream, response);
        return true;
    }

    // Searches a lowered copy, so the header is found in any case. The leading newline stops a
    // match inside another header name or the request line. The searched text is 16 characters
    // long, so strtoull starts right after the colon and skips the spaces before the digits. With
    // no such header the result is 0, and the body counts as empty.
    static std::size_t rawContentLength(const std::string& head)
    {
        std::string lower = head;
        for (char& c : lower)
            c = static_cast<char>(::tolower(static_cast<unsigned char>(c)));
        const std::size_t at = lower.find("\ncontent-length:");
        if (at == std::string::npos)
            return 0;
        return static_cast<std::size_t>(std::strtoull(lower.c_str() + at + 16, nullptr, 10));
    }

    // Reads until the head and its Content-Length body have arrived, then records the bytes and
    // answers according to the raw settings. Example: "POST / HTTP/1.1\r\nContent-Length:
    // 5\r\n\r\nhello" has its empty line starting at offset 34, so wanted is 34 + 4 + 5 = 43,
    // which is exactly the whole request.
    template <class Stream> bool serveRaw(Stream& stream)
    {
        std::string bytes;
        std::size_t wanted = std::string::npos;
        char piece[4096];
        // wanted stays npos until the end of the head is seen, so reading continues until then, or
        // until the client closes or an error occurs.
        while (wanted == std::string::npos || bytes.size() < wanted) {
            boost::system::error_code error;
            const std::size_t read = stream.read_some(asio::buffer(piece), error);
            bytes.append(piece, read);
            if (wanted == std::string::npos) {
                std::size_t end = bytes.find("\r\n\r\n");
                std::size_t endLength = 4;
                const std::size_t bare = bytes.find("\r\n\n");
                // Takes whichever end of head comes first, CRLF CRLF or CRLF LF, so that a head
                // ending in a bare LF is still delimited.
                if (bare != std::string::npos && (end == std::string::npos || bare < end)) {
                    end = bare;
                    endLength = 3;
                }
                if (end != std::string::npos)
                    wanted = end + endLength + rawContentLength(bytes.substr(0, end + 2));
            }
            // An error, end of stream included, stops reading with whatever has arrived; those
            // partial bytes are still recorded and answered.
            if (error || stopping.load())
                break;
        }
        RawAnswer answer;
        int status;
        std::function<int(const std::string&)> statusFor;
        {
            std::lock_guard<std::mutex> guard(lock);
            answer = rawAnswer;
            status = rawStatus;
            statusFor = rawStatusFor;
        }
        // Called outside lock with all the bytes read, so the function can choose a status by
        // method, path or body.
        if (statusFor)
            status = statusFor(bytes);
        {
            std::lock_guard<std::mutex> guard(lock);
            rawBytes.push_back(bytes);
        }
        rawRead.notify_all();
        // Silence keeps the connection open and wakes once a second only to check stopping. It
        // then returns false, so no TLS close alert is sent.
        if (answer == RawAnswer::Silence) {
            while (pause(std::chrono::milliseconds(1000))) {
            }
            return false;
        }
        if (answer == RawAnswer::Garbage)
            return send(stream, std::string("\x01\x02 this is no response \x7f\r\n\r\n"));
        // The body is always the two bytes "ok", with Connection: close, whatever status was
        // chosen.
        return send(stream, "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: 2\r\n"
                "Connection: close\r\n\r\nok");
    }

    // Writes all the bytes. Returns false on a write error or once the server is stopping, and
    // callers then stop sending further pieces.
    template <class Stream> bool send(Stream& stream, const std::string& bytes)
    {
        boost::system::error_code error;
        asio::write(stream, asio::buffer(bytes), error);
        return !error && !stopping.load();
    }

    // False when the server is going.
    bool waitForGate(BodyGate& gate)
    {
        // Marks the gate held first, which wakes a test blocked in waitUntilHeld. It then polls
        // isOpen every 5 ms through pause, because open() signals only the gate's own condition
        // variable, while pause is what the destructor can interrupt.
        gate.markHeld();
        while (!gate.isOpen()) {
            if (!pause(std::chrono::milliseconds(5)))
                return false;
        }
        return true;
    }

    // False when the server is going.
    bool pause(std::chrono::milliseconds duration)
    {
        std::unique_lock<std::mutex> guard(pauseLock);
        // wait_for with a predicate returns the predicate's value, which is true when stopping
        // ended the wait. The negation is therefore true only when the full duration passed.
        return !pauseEnd.wait_for(guard, duration, [this] { return stopping.load(); });
    }

    // Sends the head in one write, then the body in pieces of chunkSize. Each piece can be
    // delayed, and at gateAfter the body is held until the gate opens. Example: a 3000-byte body
    // with chunkSize 1024 and gateAfter 100 sends 100 bytes, waits, then sends 1024, 1024 and 852.
    template <class Stream> void write(Stream& stream, const Response& response)
    {
        std::ostringstream head;
        head << "HTTP/1.1 " << response.status << ' ' << response.reason << "\r\n";
        for (const auto& header : response.headers)
            head << header.first << ": " << header.second << "\r\n";
        // chunked takes precedence over declaredLength, and a negative declaredLength means the
        // body's real size is announced.
        if (response.chunked)
            head << "Transfer-Encoding: chunked\r\n";
        else if (response.declaredLength >= 0)
            head << "Content-Length: " << response.declaredLength << "\r\n";
        else
            head << "Content-Length: " << response.body.size() << "\r\n";
        head << "Connection: close\r\n\r\n";
        if (!send(stream, head.str()))
            return;
        // At least 1, so a chunkSize of 0 still advances offset instead of looping forever.
        const std::size_t piece = std::max<std::size_t>(response.chunkSize, 1);
        for (std::size_t offset = 0; offset < response.body.size();) {
            // With gateAfter 0 the gate holds before the first byte. A gateAfter at or past the
            // body's end is never reached, because the loop stops first.
            if (response.gate && offset == response.gateAfter && !waitForGate(*response.gate))
                return;
            if (response.pieceDelay.count() > 0 && !pause(response.pieceDelay))
                return;
            std::size_t length = piece;
            // A piece ends at the gate, so that exactly the bytes before it are sent.
            if (response.gate && offset < response.gateAfter)
                length = std::min(length, response.gateAfter - offset);
            const std::string part = response.body.substr(offset, length);
            offset += part.size();
            std::ostringstream chunk;
            if (response.chunked)
                chunk << std::hex << part.size() << "\r\n" << part << "\r\n";
            else
                chunk << part;
            if (!send(stream, chunk.str()))
                return;
        }
        // The zero-size chunk ends the chunked body.
        if (response.chunked)
            send(stream, "0\r\n\r\n");
    }
};

// Sets the flag under m_lock and notifies only after releasing it; the server notices the change
// through its isOpen polling.
void BodyGate::open()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_open = true;
    }
    m_changed.notify_all();
}

bool BodyGate::isOpen() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_open;
}

// Wakes on any notification of m_changed, but returns true only once markHeld has set m_held.
bool BodyGate::waitUntilHeld(std::chrono::milliseconds deadline) const
{
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, deadline, [this] { return m_held; });
}

// Called by the server just before it waits, once exactly gateAfter bytes of the body have been
// sent.
void BodyGate::markHeld()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_held = true;
    }
    m_changed.notify_all();
}

LoopbackHttpServer::LoopbackHttpServer()
    : LoopbackHttpServer(Scheme::Http)
{
}

// For Https, writes a fresh self-signed certificate and key to two PEM files that share a random
// base name, since unique_path replaces each % with a random hex digit. It then loads both into a
// TLS server context with SSLv2 and SSLv3 disabled, and after that opens the acceptor.
LoopbackHttpServer::LoopbackHttpServer(Scheme scheme, const std::string& certificateFolder,
                                       const std::vector<std::string>& extraHosts)
    : m_impl(std::make_unique<Impl>())
{
    m_impl->scheme = scheme;
    if (scheme == Scheme::Https) {
        const SelfSignedCertificate pem = makeSelfSignedCertificate(extraHosts);
        const fs::path folder = certificateFolder.empty() ? fs::temp_directory_path() : fs::path(certificateFolder);
        const fs::path base = folder / fs::unique_path("loopback-https-%%%%-%%%%");
        m_impl->certificateFile = base.string() + "-certificate.pem";
        m_impl->privateKeyFile = base.string() + "-key.pem";
        writeTextFile(m_impl->certificateFile, pem.certificatePem);
        writeTextFile(m_impl->privateKeyFile, pem.privateKeyPem);
        m_impl->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        m_impl->tls->set_options(
            asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3);
        m_impl->tls->use_certificate_chain_file(m_impl->certificateFile);
        m_impl->tls->use_private_key_file(m_impl->privateKeyFile, asio::ssl::context::pem);
    }
    // Port 0 lets the system pick a free port, and port() reads the chosen one back from the
    // acceptor.
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    m_impl->acceptor.open(endpoint.protocol());
    m_impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
    m_impl->acceptor.bind(endpoint);
    m_impl->acceptor.listen();
    // Started last, once the acceptor is listening.
    m_impl->acceptThread = std::thread([this] { m_impl->acceptLoop(); });
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    {
        std::lock_guard<std::mutex> guard(m_impl->pauseLock);
        // Stored under pauseLock so that a pause between checking its predicate and starting to
        // wait cannot miss the notification below.
        m_impl->stopping.store(true);
    }
    m_impl->pauseEnd.notify_all();
    boost::system::error_code error;
    // Wakes the accept loop with a connection of its own.
    {
        tcp::socket wake(m_impl->io);
        // This connection makes the blocked accept return; acceptLoop then sees stopping and
        // breaks without serving it.
        wake.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port()), error);
    }
    m_impl->acceptThread.join();
    m_impl->acceptor.close(error);
    std::list<std::thread> connections;
    {
        std::lock_guard<std::mutex> guard(m_impl->lock);
        // Through the descriptor: a connection's thread may be blocked reading from the socket object.
        for (auto& socket : m_impl->sockets) {
            // Each serve closes its socket under lock, so a socket seen open here is not closed at
            // the same moment.
            if (socket->is_open())
                ::shutdown(socket->native_handle(), SHUT_RDWR);
        }
        // The threads are taken out and joined after lock is released, because each serve takes
        // lock to close its socket. Joining while holding it would deadlock.
        connections.swap(m_impl->connections);
    }
    for (auto& connection : connections)
        connection.join();
    // Both names are empty for Http, so nothing is removed; removal errors are ignored.
    for (const std::string& file : {m_impl->certificateFile, m_impl->privateKeyFile}) {
        if (!file.empty())
            fs::remove(file, error);
    }
}

void LoopbackHttpServer::on(const std::string& path, Handler handler)
{
    std::lock_guard<std::mutex> guard(m_impl->lock);
    // Replaces any earlier handler for the same path.
    m_impl->handlers[path] = std::move(handler);
}

void LoopbackHttpServer::on(const std::string& path, Response response)
{
    // The response is copied into the lambda, so every request to the path gets the same response,
    // including the same gate if it has one.
    on(path, [response](const Request&) { return response; });
}

LoopbackHttpServer::Scheme LoopbackHttpServer::scheme() const
{
    return m_impl->scheme;
}

unsigned short LoopbackHttpServer::port() const
{
    return m_impl->acceptor.local_endpoint().port();
}

std::string LoopbackHttpServer::url(const std::string& pathAndQuery) const
{
    const char* prefix = m_impl->scheme == Scheme::Https ? "https://127.0.0.1:" : "http://127.0.0.1:";
    return prefix + std::to_string(port()) + pathAndQuery;
}

const std::string& LoopbackHttpServer::certificateFile() const
{
    return m_impl->certificateFile;
}

const std::string& LoopbackHttpServer::privateKeyFile() const
{
    return m_impl->privateKeyFile;
}

void LoopbackHttpServer::answerRaw(RawAnswer answer, int status)
{
    std::lock_guard<std::mutex> guard(m_impl->lock);
    // Applies to connections that start reading after this call, each with the fixed answer and
    // status given here.
    m_impl->raw = true;
    m_impl->rawAnswer = answer;
    m_impl->rawStatus = status;
}

void LoopbackHttpServer::answerRawStatus(std::function<int(const std::string& bytes)> statusFor)
{
    std::lock_guard<std::mutex> guard(m_impl->lock);
    m_impl->raw = true;
    m_impl->rawAnswer = RawAnswer::Status;
    // For each connection, the function's result takes the place of rawStatus.
    m_impl->rawStatusFor = std::move(statusFor);
}

std::vector<std::string> LoopbackHttpServer::connectionBytes() const
{
    std::lock_guard<std::mutex> guard(m_impl->lock);
    return m_impl->rawBytes;
}

bool LoopbackHttpServer::waitForConnections(std::size_t count, std::chrono::milliseconds deadline) const
{
    std::unique_lock<std::mutex> guard(m_impl->lock);
    // Counts every raw connection recorded so far, not only new ones, so it returns at once if
    // enough were already read.
    return m_impl->rawRead.wait_for(guard, deadline, [&] { return m_impl->rawBytes.size() >= count; });
}

std::vector<LoopbackHttpServer::Request> LoopbackHttpServer::requests() const
{
    std::lock_guard<std::mutex> guard(m_impl->lock);
    // Returns a copy, so the test can inspect it while connections are still being served.
    return m_impl->received;
}

} // namespace TestSupport
