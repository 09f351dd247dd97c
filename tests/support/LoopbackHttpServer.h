// An HTTP server on the loopback interface for tests of the program's network clients: fixed or
// computed responses per path, chunked and slow bodies, dropped connections, and a record of the
// requests it received. Each connection carries one request and is closed after the response.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace TestSupport {

class LoopbackHttpServer {
public:
    struct Request {
        std::string method;
        std::string target; // path and query
        std::string path;
        // Names in lower case.
        std::map<std::string, std::string> headers;
        std::string body;

        std::string header(const std::string& name) const
        {
            const auto found = headers.find(name);
            return found == headers.end() ? std::string() : found->second;
        }
    };

    struct Response {
        int status = 200;
        std::string reason = "OK";
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        // Sent with chunked transfer coding, in pieces of chunkSize.
        bool chunked = false;
        std::size_t chunkSize = 1024;
        // A pause before each piece of the body (chunked or not): a slow body.
        std::chrono::milliseconds pieceDelay{0};
        // The connection is closed without any response.
        bool dropConnection = false;
    };

    using Handler = std::function<Response(const Request&)>;

    LoopbackHttpServer();
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    // Requests for the path (without query) get the handler's response; others 404.
    void on(const std::string& path, Handler handler);
    void on(const std::string& path, Response response);

    unsigned short port() const;
    std::string url(const std::string& pathAndQuery) const;
    std::vector<Request> requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace TestSupport
