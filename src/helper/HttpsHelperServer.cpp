/*
 * Serves TLS over one listening TCP socket: listen loads the DER certificate and key and opens the
 * acceptor, then startAccept and handle_accept form a loop. Each accepted socket's Session is
 * started, and a new accept is armed at once. The endpoint, callback and time limit stored by
 * listen and setConnectionTimeLimit go to each new Session. The loop ends only on cancellation or
 * a closed acceptor; other accept errors re-arm it, after a 100 ms pause when descriptors, buffers
 * or memory run short.
 */
#include "helper/HttpsHelperServer.h"

#include "native/Util/Logging.h"

namespace Kelvra {

namespace {

constexpr const char* httpsHelperServerCategory = "HttpsHelperServer";

// Errors after which an immediate retry of the accept would fail again at once.
bool isResourceShortage(const boost::system::error_code& error)
{
    return error == boost::asio::error::no_descriptors || error == boost::asio::error::no_buffer_space
        || error == boost::asio::error::no_memory || error.value() == ENFILE;
}

} // namespace

HttpsHelperServer::HttpsHelperServer(
    boost::asio::io_context& ioService, const std::string& certificate, const std::string& privateKey)
    : m_ioService(ioService)
    , m_tls(boost::asio::ssl::context::tls_server)
    , m_certificate(certificate)
    , m_privateKey(privateKey)
    , m_acceptPause(ioService)
{
    m_tls.set_options(boost::asio::ssl::context::default_workarounds | boost::asio::ssl::context::no_compression);
}

HttpsHelperServer::~HttpsHelperServer() = default;

bool HttpsHelperServer::loadCertAndKey()
{
    boost::system::error_code certificateError;
    boost::system::error_code keyError;
    // Both loads run even when the first fails, so one log line can report both errors; asn1
    // selects DER input.
    m_tls.use_certificate(boost::asio::buffer(m_certificate), boost::asio::ssl::context::asn1, certificateError);
    m_tls.use_private_key(boost::asio::buffer(m_privateKey), boost::asio::ssl::context::asn1, keyError);
    if (!certificateError && !keyError)
        return true;
    KELVRA_LOG(Logging::ERROR, httpsHelperServerCategory, "certKeyError")
        .field("certError", QString::fromStdString(certificateError.message()))
        .field("", QString::fromStdString(keyError.message()));
    return false;
}

bool HttpsHelperServer::listen(
    const boost::asio::ip::address_v4& address, int port, HttpSocket::RequestCallback callback)
{
    // The range check comes before the cast below: port 70000 would otherwise wrap to 4464. A
    // refused certificate or key also ends the call here, before any socket is opened.
    if (m_listening || port < 0 || port > 65535 || !loadCertAndKey())
        return false;
    m_callback = std::move(callback);
    m_endpoint = boost::asio::ip::tcp::endpoint(address, static_cast<unsigned short>(port));
    auto acceptor = std::make_unique<boost::asio::ip::tcp::acceptor>(m_ioService);
    boost::system::error_code error;
    acceptor->open(m_endpoint.protocol(), error);
    if (!error)
        acceptor->set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), error);
    if (!error)
        acceptor->bind(m_endpoint, error);
    if (!error)
        acceptor->listen(boost::asio::socket_base::max_listen_connections, error);
    // On failure the local acceptor is destroyed here, m_acceptor stays unset and m_listening
    // stays false, so listen may be called again; m_callback and m_endpoint are already
    // overwritten.
    if (error)
        return false;
    m_acceptor = std::move(acceptor);
    startAccept();
    m_listening = true;
    return true;
}

void HttpsHelperServer::setConnectionTimeLimit(std::chrono::milliseconds limit)
{
    m_connectionTimeLimit = limit;
}

void HttpsHelperServer::startAccept()
{
    // The session exists before any connection does, so its socket can be the target of
    // async_accept; the lambda's copy of the shared pointer keeps it alive until handle_accept
    // runs.
    auto session = std::make_shared<Session>(m_ioService, m_tls, m_endpoint, m_callback, m_connectionTimeLimit);
    m_acceptor->async_accept(session->tcpSocket(),
        [this, session](const boost::system::error_code& error) { handle_accept(session, error); });
}

void HttpsHelperServer::handle_accept(const std::shared_ptr<Session>& session, const boost::system::error_code& error)
{
    if (!error) {
        session->start();
        startAccept();
        return;
    }
    KELVRA_LOG(Logging::ERROR, httpsHelperServerCategory, "acceptError").field("error", QString::fromStdString(error.message()));
    // operation_aborted comes from closing or cancelling the acceptor; then no accept is armed
    // again, which ends the loop.
    if (error == boost::asio::error::operation_aborted || !m_acceptor->is_open())
        return;
    // One failed accept (a client that reset early, descriptors running out) must not end the
    // endpoint: accept again, after a short pause when the system is short of resources.
    if (!isResourceShortage(error)) {
        startAccept();
        return;
    }
    m_acceptPause.expires_after(std::chrono::milliseconds(100));
    m_acceptPause.async_wait([this](const boost::system::error_code& waitError) {
        if (!waitError)
            startAccept();
    });
}

} // namespace Kelvra
