// The local TLS server: one listening socket on the loopback address, one Kelvra::Session per
// accepted connection. Every completion runs on the thread that runs the I/O service.
// Included only by the helper's server sources (it brings in Boost.Asio and OpenSSL).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "helper/HttpSocket.h"

namespace Kelvra {

class HttpsHelperServer {
public:
    // certificate and privateKey in DER form.
    HttpsHelperServer(boost::asio::io_context& ioService, const std::string& certificate,
        const std::string& privateKey);
    ~HttpsHelperServer();
    HttpsHelperServer(const HttpsHelperServer&) = delete;
    HttpsHelperServer& operator=(const HttpsHelperServer&) = delete;

    bool loadCertAndKey();
    // False when already listening, when the material is refused or when the port cannot be opened.
    bool listen(const boost::asio::ip::address_v4& address, int port, HttpSocket::RequestCallback callback);
    // The longest life of one connection (see HttpSocket); applies to connections accepted later.
    void setConnectionTimeLimit(std::chrono::milliseconds limit);
    void handle_accept(const std::shared_ptr<Session>& session, const boost::system::error_code& error);

private:
    void startAccept();

    boost::asio::io_context& m_ioService;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> m_acceptor;
    boost::asio::ssl::context m_tls;
    boost::asio::ip::tcp::endpoint m_endpoint;
    HttpSocket::RequestCallback m_callback;
    std::string m_certificate;
    std::string m_privateKey;
    bool m_listening = false;
    std::chrono::milliseconds m_connectionTimeLimit{30000};
    boost::asio::steady_timer m_acceptPause;
};

} // namespace Kelvra
