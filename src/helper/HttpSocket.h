// One TLS connection of the local server with its HTTP state: it reads one request (in reads of at
// most 1024 bytes), hands it with a fresh response to the request callback, writes the answer and
// closes. Kelvra::Session adds the server side of the TLS handshake. Connections live in shared
// pointers held by their pending operations, so each is freed once its last operation completed.
// Included only by the helper's server sources (it brings in Boost.Asio and OpenSSL).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>

#include <http_parser.h>

#include "helper/HttpRequest.h"
#include "helper/HttpResponse.h"

class HttpSocket : public std::enable_shared_from_this<HttpSocket> {
public:
    using RequestCallback = std::function<void(HttpRequest*, HttpResponse*)>;
    using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

    // timeLimit bounds the connection's whole life, from the accept to the closed socket: a client
    // that connects and then stalls cannot hold a descriptor for ever.
    HttpSocket(boost::asio::io_context& ioService, boost::asio::ssl::context& tls,
        const boost::asio::ip::tcp::endpoint& listening, RequestCallback callback,
        std::chrono::milliseconds timeLimit);
    virtual ~HttpSocket();
    HttpSocket(const HttpSocket&) = delete;
    HttpSocket& operator=(const HttpSocket&) = delete;

    boost::asio::ip::tcp::socket& tcpSocket();
    // Writes the whole text, then closes the connection whatever the result.
    void write(const std::string& text);
    void closeConnection();

protected:
    void armTimeLimit();
    void startRead();
    void DidRead(const boost::system::error_code& error, std::size_t count);
    void handle_close(const boost::system::error_code& error);

    Stream stream;

private:
    static int onMessageBegin(http_parser* parser);
    static int onUrl(http_parser* parser, const char* data, std::size_t length);
    static int onHeaderField(http_parser* parser, const char* data, std::size_t length);
    static int onHeaderValue(http_parser* parser, const char* data, std::size_t length);
    static int onHeadersComplete(http_parser* parser);
    static int onBody(http_parser* parser, const char* data, std::size_t length);
    static int onMessageComplete(http_parser* parser);

    void storePendingHeader();
    void handOn();
    void timeLimitReached(const boost::system::error_code& error);

    RequestCallback m_callback;
    http_parser_settings m_settings{};
    http_parser m_parser{};
    boost::asio::ip::tcp::endpoint m_listening;
    std::unique_ptr<HttpRequest> m_request;
    std::unique_ptr<HttpResponse> m_response;
    std::map<std::string, std::string> m_pendingHeaders;
    std::string m_headerField;
    std::string m_headerValue;
    bool m_messageComplete = false;
    bool m_inHeaderValue = false;
    bool m_urlStarted = false;
    bool m_closing = false;
    std::string m_outgoing;
    char m_readBuffer[1024];
    boost::asio::steady_timer m_timeLimit;
    std::chrono::milliseconds m_timeLimitLength;
};

namespace Kelvra {

class Session : public HttpSocket {
public:
    using HttpSocket::HttpSocket;

    // Begins the server side of the TLS handshake.
    void start();

private:
    void handle_handshake(const boost::system::error_code& error);
};

} // namespace Kelvra
