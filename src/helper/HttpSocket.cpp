/*
 * Implements one connection of the local HTTPS server. Session::start arms the whole-connection
 * timer and begins the TLS handshake. After a successful handshake, reads feed http_parser, whose
 * static callbacks reach the connection through parser->data and assemble an HttpRequest. When the
 * request is ready (at the end of its headers, or at the end of its message for POST), handOn
 * creates the response and calls the server's callback. The handler's write sends the text and
 * then closes, first with a TLS shutdown and then a TCP shutdown. Pending handlers hold shared
 * pointers that keep the object alive; the timer holds only a weak one.
 */
#include "helper/HttpSocket.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/asio/write.hpp>

#include "native/Util/Logging.h"

namespace {

constexpr const char* httpSocketCategory = "HttpSocket";

HttpSocket* connectionOf(http_parser* parser)
{
    // The constructor stores the owning connection in parser->data, so every callback reaches its
    // HttpSocket through it.
    return static_cast<HttpSocket*>(parser->data);
}

QString messageOf(const boost::system::error_code& error)
{
    return QString::fromStdString(error.message());
}

} // namespace

HttpSocket::HttpSocket(boost::asio::io_context& ioService, boost::asio::ssl::context& tls,
    const boost::asio::ip::tcp::endpoint& listening, RequestCallback callback, std::chrono::milliseconds timeLimit)
    : stream(ioService, tls)
    , m_callback(std::move(callback))
    , m_listening(listening)
    , m_timeLimit(ioService)
    , m_timeLimitLength(timeLimit)
{
    http_parser_settings_init(&m_settings);
    m_settings.on_message_begin = &HttpSocket::onMessageBegin;
    m_settings.on_url = &HttpSocket::onUrl;
    m_settings.on_header_field = &HttpSocket::onHeaderField;
    m_settings.on_header_value = &HttpSocket::onHeaderValue;
    m_settings.on_headers_complete = &HttpSocket::onHeadersComplete;
    m_settings.on_body = &HttpSocket::onBody;
    m_settings.on_message_complete = &HttpSocket::onMessageComplete;
    http_parser_init(&m_parser, HTTP_REQUEST);
    m_parser.data = this;
}

HttpSocket::~HttpSocket() = default;

boost::asio::ip::tcp::socket& HttpSocket::tcpSocket()
{
    return stream.next_layer();
}

void HttpSocket::armTimeLimit()
{
    // A weak pointer does not keep the connection alive. If the connection is gone when the timer
    // fires, the lock fails and nothing happens.
    std::weak_ptr<HttpSocket> weak = shared_from_this();
    m_timeLimit.expires_after(m_timeLimitLength);
    m_timeLimit.async_wait([weak](const boost::system::error_code& error) {
        if (const auto connection = weak.lock())
            connection->timeLimitReached(error);
    });
}

void HttpSocket::timeLimitReached(const boost::system::error_code& error)
{
    // Cancellation from handle_close arrives as operation_aborted and is not a timeout.
    if (error == boost::asio::error::operation_aborted)
        return;
    KELVRA_LOG(Kelvra::Logging::ERROR, httpSocketCategory, "connectionTimeLimitReached")
        .field("limitMs", static_cast<qint64>(m_timeLimitLength.count()));
    m_closing = true;
    boost::system::error_code ignored;
    tcpSocket().close(ignored); // cancels every pending operation; their completions release this object
}

void HttpSocket::startRead()
{
    // The shared pointer captured in the handler keeps the connection alive while the read is
    // pending.
    auto self = shared_from_this();
    stream.async_read_some(boost::asio::buffer(m_readBuffer),
        [self](const boost::system::error_code& error, std::size_t count) { self->DidRead(error, count); });
}

void HttpSocket::DidRead(const boost::system::error_code& error, std::size_t count)
{
    // Reads completing after a close or a timeout are ignored.
    if (m_closing)
        return;
    if (error) {
        KELVRA_LOG(Kelvra::Logging::ERROR, httpSocketCategory, "readError").field("error", messageOf(error));
        closeConnection();
        return;
    }
    if (count == 0) {
        KELVRA_LOG(Kelvra::Logging::ERROR, httpSocketCategory, "socketReadError").field("readLength", 0);
        return;
    }
    // Returns the number of bytes consumed, which falls short of count when onMessageComplete
    // pauses the parser or a parse error occurs. A paused parser also reports HPE_PAUSED, which is
    // why the complete-message check comes before the mismatch check.
    const std::size_t parsed = http_parser_execute(&m_parser, &m_settings, m_readBuffer, count);
    if (m_messageComplete)
        return; // the answer is on its way; anything after the first request is not read
    if (parsed != count || HTTP_PARSER_ERRNO(&m_parser) != HPE_OK) {
        KELVRA_LOG(Kelvra::Logging::ERROR, httpSocketCategory, "httpParsedMismatch")
            .field("httpRead", static_cast<qint64>(count))
            .field("httpParsed", static_cast<qint64>(parsed));
        return;
    }
    // A request handed on at the end of its headers is being answered; its body is not needed, and
    // a read must not run beside the TLS shut-down that follows the answer.
    if (!m_response)
        startRead();
}

void HttpSocket::write(const std::string& text)
{
    if (m_closing)
        return;
    // The text is kept in a member because async_write needs its buffer to outlive this call.
    m_outgoing = text;
    auto self = shared_from_this();
    boost::asio::async_write(stream, boost::asio::buffer(m_outgoing),
        [self](const boost::system::error_code&, std::size_t) { self->closeConnection(); });
}

void HttpSocket::closeConnection()
{
    if (m_closing)
        return;
    // Set first, so the timer, later read completions and repeated calls all see the connection as
    // closing.
    m_closing = true;
    // The request and response were handed to the callback as raw pointers and are destroyed here.
    m_request.reset();
    m_response.reset();
    try {
        auto self = shared_from_this();
        // The TLS close_notify exchange comes first; only after it does handle_close shut down the
        // TCP socket.
        stream.async_shutdown([self](const boost::system::error_code& error) { self->handle_close(error); });
    } catch (const boost::system::system_error& error) {
        KELVRA_LOG(Kelvra::Logging::ERROR, httpSocketCategory, "shutdownError").field("error", messageOf(error.code()));
    }
}

void HttpSocket::handle_close(const boost::system::error_code& error)
{
    // The connection is finished either way, so the time limit is cancelled and its handler sees
    // operation_aborted.
    m_timeLimit.cancel();
    if (error) {
        KELVRA_LOG(Kelvra::Logging::ERROR, httpSocketCategory, "handleCloseConn").field("error", messageOf(error));
        return;
    }
    boost::system::error_code shutdownError;
    // An error_code is used so that a peer that has already gone causes a log line, not an
    // exception.
    tcpSocket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, shutdownError);
    if (shutdownError)
        KELVRA_LOG(Kelvra::Logging::ERROR, httpSocketCategory, "handleShutdownLowest").field("error", messageOf(shutdownError));
}

int HttpSocket::onMessageBegin(http_parser* parser)
{
    HttpSocket* self = connectionOf(parser);
    // Per-message state is reset here. With one request per connection this runs once.
    self->m_pendingHeaders.clear();
    self->m_request = std::make_unique<HttpRequest>();
    self->m_request->owner = self;
    // The url starts with a default value, which the first URL piece replaces rather than extends.
    self->m_urlStarted = false;
    return 0;
}

int HttpSocket::onUrl(http_parser* parser, const char* data, std::size_t length)
{
    HttpSocket* self = connectionOf(parser);
    // The URL can arrive in pieces across reads. For example, "/so" then "ng?x=1" gives
    // "/song?x=1".
    if (!self->m_urlStarted)
        self->m_request->url.clear();
    self->m_urlStarted = true;
    self->m_request->url.append(data, length);
    return 0;
}

void HttpSocket::storePendingHeader()
{
    // Names are stored in lower case, matching getHeader's rule. The value replaces any stored
    // one, but onHeaderValue has already started it from that stored value.
    m_pendingHeaders[boost::algorithm::to_lower_copy(m_headerField)] = m_headerValue;
    m_headerField.clear();
    m_headerValue.clear();
}

int HttpSocket::onHeaderField(http_parser* parser, const char* data, std::size_t length)
{
    HttpSocket* self = connectionOf(parser);
    // A name piece that follows a value means the previous header has ended, so it is stored
    // first. Consecutive name pieces are concatenated.
    if (self->m_inHeaderValue)
        self->storePendingHeader();
    self->m_inHeaderValue = false;
    self->m_headerField.append(data, length);
    return 0;
}

int HttpSocket::onHeaderValue(http_parser* parser, const char* data, std::size_t length)
{
    HttpSocket* self = connectionOf(parser);
    // A header that occurs again continues the value stored under its name, with nothing between.
    // The first piece of a value is told by the parser's switch from name to value, not by an empty
    // text: an empty value must not merge its name into the next header's.
    if (!self->m_inHeaderValue) {
        self->m_inHeaderValue = true;
        // For example, "X-A: 1" followed by "x-a: 2" stores "12" under "x-a".
        const auto stored = self->m_pendingHeaders.find(boost::algorithm::to_lower_copy(self->m_headerField));
        if (stored != self->m_pendingHeaders.end())
            self->m_headerValue = stored->second;
    }
    self->m_headerValue.append(data, length);
    return 0;
}

int HttpSocket::onHeadersComplete(http_parser* parser)
{
    HttpSocket* self = connectionOf(parser);
    HttpRequest& request = *self->m_request;
    // http_method_str gives the upper-case method name, such as "GET".
    request.method = http_method_str(static_cast<http_method>(parser->method));
    request.version = std::to_string(parser->http_major) + "." + std::to_string(parser->http_minor);
    // A pending name means the last header has not been stored yet, since no further name piece
    // arrived to trigger it.
    if (!self->m_headerField.empty())
        self->storePendingHeader();
    self->m_inHeaderValue = false;
    request.headers = self->m_pendingHeaders;
    // Address and port are those of the listening endpoint, not of the client.
    request.address = self->m_listening.address().to_string();
    request.port = self->m_listening.port();
    // The parser reports the request target whole; the path is its part before any query or fragment.
    http_parser_url parts;
    http_parser_url_init(&parts);
    // For example, "/song?id=4#x" gives the path "/song". A target the parser cannot split leaves
    // the path empty, which none of registerRoutes' patterns match.
    if (http_parser_parse_url(request.url.data(), request.url.size(), parser->method == HTTP_CONNECT, &parts) == 0
        && (parts.field_set & (1 << UF_PATH)))
        request.path = request.url.substr(parts.field_data[UF_PATH].off, parts.field_data[UF_PATH].len);
    // Requests other than POST are answered at the end of their headers. POST waits for its body
    // and is handed on in onMessageComplete.
    if (request.method != "POST")
        self->handOn();
    return 0;
}

int HttpSocket::onBody(http_parser* parser, const char* data, std::size_t length)
{
    HttpSocket* self = connectionOf(parser);
    // Only POST bodies are kept; other requests are already being answered.
    if (self->m_request->method == "POST")
        self->m_request->body.append(data, length);
    return 0;
}

int HttpSocket::onMessageComplete(http_parser* parser)
{
    HttpSocket* self = connectionOf(parser);
    if (self->m_request->method == "POST")
        self->handOn();
    // DidRead checks this flag right after http_parser_execute returns.
    self->m_messageComplete = true;
    // One request per connection: whatever follows in the same read is left unparsed.
    http_parser_pause(parser, 1);
    return 0;
}

void HttpSocket::handOn()
{
    m_response = std::make_unique<HttpResponse>(this);
    // Any version with major or minor 0, such as HTTP/1.0, turns keep-alive off, so writeHead will
    // add "Connection: close".
    if (m_parser.http_major == 0 || m_parser.http_minor == 0)
        m_response->keepAlive = false;
    // Without a callback nothing is sent. No further read starts either, because m_response is now
    // set.
    if (m_callback)
        m_callback(m_request.get(), m_response.get());
}

namespace Kelvra {

void Session::start()
{
    // Armed before the handshake, so a client that never completes the handshake is closed too.
    armTimeLimit();
    auto self = std::static_pointer_cast<Session>(shared_from_this());
    // The handshake completion holds a shared pointer, cast back to Session from the base's
    // enable_shared_from_this.
    stream.async_handshake(boost::asio::ssl::stream_base::server,
        [self](const boost::system::error_code& error) { self->handle_handshake(error); });
}

void Session::handle_handshake(const boost::system::error_code& error)
{
    if (error) {
        KELVRA_LOG(Kelvra::Logging::ERROR, "HttpsHelperServer", "handshakeError")
            .field("error", QString::fromStdString(error.message()));
        return; // the last reference goes with this completion
    }
    // Reading begins only after a successful handshake.
    startRead();
}

} // namespace Kelvra
