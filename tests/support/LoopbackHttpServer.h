// An HTTP or HTTPS server on the loopback interface for tests of the program's network clients: fixed
// or computed responses per path, chunked and slow bodies, dropped connections, and a record of the
// requests it received. Each connection carries one request and is closed after the response.
//
// In HTTPS mode the server makes a fresh self-signed certificate for "127.0.0.1", "localhost" and any
// extra host names, and writes it as PEM into the temporary folder; a test trusts it as a certificate
// authority (CefStandIn::setTrustedCertificate(server.certificateFile())).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace TestSupport {

// Holds a response's body after its first bytes until the test opens it (or the server goes). Shared
// between the test and the responses that use it.
class BodyGate {
public:
    void open();
    bool isOpen() const;
    // Until the server has sent the bytes before the gate (true), or the deadline passed.
    bool waitUntilHeld(std::chrono::milliseconds deadline) const;

    // The server's side.
    void markHeld();

private:
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    bool m_open = false;
    bool m_held = false;
};

class LoopbackHttpServer {
public:
    struct Request {
        std::string method;
        std::string target; // path and query
        std::string path;
        // Names in lower case; the last value of a repeated name.
        std::map<std::string, std::string> headers;
        // Every header line in the order received, repeated names kept; names in lower case.
        std::vector<std::pair<std::string, std::string>> headerLines;
        std::string body;

        std::string header(const std::string& name) const
        {
            const auto found = headers.find(name);
            return found == headers.end() ? std::string() : found->second;
        }
        // Every value of the lower-case name, in the order received.
        std::vector<std::string> headerValues(const std::string& name) const
        {
            std::vector<std::string> values;
            for (const auto& line : headerLines) {
                if (line.first == name)
                    values.push_back(line.second);
            }
            return values;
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
        // Announced as Content-Length instead of the body's size (not with chunked): a body shorter
        // than announced ends when the connection closes.
        long long declaredLength = -1;
        // With a gate, the body stops after gateAfter bytes until the gate opens.
        std::shared_ptr<BodyGate> gate = nullptr;
        std::size_t gateAfter = 0;
    };

    using Handler = std::function<Response(const Request&)>;

    // For clients whose requests are not strict HTTP: in raw mode every connection's request is read
    // as bytes (a head ending in an empty line, CRLF or bare LF, then Content-Length bytes), recorded
    // whole, and answered the same way whatever its path.
    enum class RawAnswer {
        Status, // a short response with rawStatus
        Garbage, // bytes that are no HTTP response, then the connection is closed
        Silence, // nothing, until the server goes
    };

    enum class Scheme { Http, Https };

    LoopbackHttpServer();
    // Https: the certificate and its key are written into certificateFolder, or into the temporary
    // folder of the moment (TMPDIR) when it is empty, and removed with the server. The certificate also
    // names extraHosts, so that requests to invented hosts resolved to the loopback pass verification.
    explicit LoopbackHttpServer(Scheme scheme, const std::string& certificateFolder = std::string(),
                                const std::vector<std::string>& extraHosts = {});
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    // Requests for the path (without query) get the handler's response; others 404.
    void on(const std::string& path, Handler handler);
    void on(const std::string& path, Response response);

    Scheme scheme() const;
    unsigned short port() const;
    // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>", then pathAndQuery.
    std::string url(const std::string& pathAndQuery) const;
    // Https: the PEM file of the server's self-signed certificate (its own authority); empty for http.
    const std::string& certificateFile() const;
    // Https: the PEM file of the certificate's private key; empty for http.
    const std::string& privateKeyFile() const;
    std::vector<Request> requests() const;

    void answerRaw(RawAnswer answer, int status = 200);
    // Raw mode with a status chosen per connection from the bytes it sent.
    void answerRawStatus(std::function<int(const std::string& bytes)> statusFor);
    // Raw mode: what each connection sent, in the order the connections were accepted.
    std::vector<std::string> connectionBytes() const;
    // Raw mode: waits until that many connections have been read (true) or the deadline passed.
    bool waitForConnections(std::size_t count, std::chrono::milliseconds deadline) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace TestSupport
