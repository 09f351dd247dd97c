#include "support/LoopbackHttpServer.h"

#include <atomic>
#include <list>
#include <sstream>
#include <thread>

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace TestSupport {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct LoopbackHttpServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread acceptThread;
    std::atomic<bool> stopping{false};

    mutable std::mutex lock;
    std::map<std::string, Handler> handlers;
    std::vector<Request> received;
    std::list<std::shared_ptr<tcp::socket>> sockets;
    std::list<std::thread> connections;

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

    void serve(tcp::socket& socket)
    {
        boost::system::error_code error;
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> parsed;
        http::read(socket, buffer, parsed, error);
        if (error)
            return;
        Request request;
        request.method = std::string(parsed.method_string());
        request.target = std::string(parsed.target());
        request.path = request.target.substr(0, request.target.find('?'));
        for (const auto& field : parsed) {
            std::string name(field.name_string());
            for (char& c : name)
                c = static_cast<char>(::tolower(static_cast<unsigned char>(c)));
            request.headers[name] = std::string(field.value());
        }
        request.body = parsed.body();
        const Response response = respond(request);
        if (!response.dropConnection)
            write(socket, response);
        // Closed under the lock: the destructor may be shutting the connection down meanwhile.
        std::lock_guard<std::mutex> guard(lock);
        socket.shutdown(tcp::socket::shutdown_both, error);
        socket.close(error);
    }

    bool send(tcp::socket& socket, const std::string& bytes)
    {
        boost::system::error_code error;
        asio::write(socket, asio::buffer(bytes), error);
        return !error && !stopping.load();
    }

    void write(tcp::socket& socket, const Response& response)
    {
        std::ostringstream head;
        head << "HTTP/1.1 " << response.status << ' ' << response.reason << "\r\n";
        for (const auto& header : response.headers)
            head << header.first << ": " << header.second << "\r\n";
        if (response.chunked)
            head << "Transfer-Encoding: chunked\r\n";
        else
            head << "Content-Length: " << response.body.size() << "\r\n";
        head << "Connection: close\r\n\r\n";
        if (!send(socket, head.str()))
            return;
        const std::size_t piece = std::max<std::size_t>(response.chunkSize, 1);
        for (std::size_t offset = 0; offset < response.body.size(); offset += piece) {
            if (response.pieceDelay.count() > 0)
                std::this_thread::sleep_for(response.pieceDelay);
            const std::string part = response.body.substr(offset, piece);
            std::ostringstream chunk;
            if (response.chunked)
                chunk << std::hex << part.size() << "\r\n" << part << "\r\n";
            else
                chunk << part;
            if (!send(socket, chunk.str()))
                return;
        }
        if (response.chunked)
            send(socket, "0\r\n\r\n");
    }
};

LoopbackHttpServer::LoopbackHttpServer()
    : m_impl(std::make_unique<Impl>())
{
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    m_impl->acceptor.open(endpoint.protocol());
    m_impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
    m_impl->acceptor.bind(endpoint);
    m_impl->acceptor.listen();
    m_impl->acceptThread = std::thread([this] { m_impl->acceptLoop(); });
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    m_impl->stopping.store(true);
    boost::system::error_code error;
    // Wakes the accept loop with a connection of its own.
    {
        tcp::socket wake(m_impl->io);
        wake.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port()), error);
    }
    m_impl->acceptThread.join();
    m_impl->acceptor.close(error);
    std::list<std::thread> connections;
    {
        std::lock_guard<std::mutex> guard(m_impl->lock);
        // Through the descriptor: a connection's thread may be blocked reading from the socket object.
        for (auto& socket : m_impl->sockets) {
            if (socket->is_open())
                ::shutdown(socket->native_handle(), SHUT_RDWR);
        }
        connections.swap(m_impl->connections);
    }
    for (auto& connection : connections)
        connection.join();
}

void LoopbackHttpServer::on(const std::string& path, Handler handler)
{
    std::lock_guard<std::mutex> guard(m_impl->lock);
    m_impl->handlers[path] = std::move(handler);
}

void LoopbackHttpServer::on(const std::string& path, Response response)
{
    on(path, [response](const Request&) { return response; });
}

unsigned short LoopbackHttpServer::port() const
{
    return m_impl->acceptor.local_endpoint().port();
}

std::string LoopbackHttpServer::url(const std::string& pathAndQuery) const
{
    return "http://127.0.0.1:" + std::to_string(port()) + pathAndQuery;
}

std::vector<LoopbackHttpServer::Request> LoopbackHttpServer::requests() const
{
    std::lock_guard<std::mutex> guard(m_impl->lock);
    return m_impl->received;
}

} // namespace TestSupport
