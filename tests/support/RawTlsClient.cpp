#include "support/RawTlsClient.h"

#include <cerrno>
#include <memory>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace TestSupport {

namespace {

// Closes the socket when exchangeRaw returns, on every path.
struct Descriptor {
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

bool connectLoopback(Descriptor& socket, unsigned short port, std::chrono::milliseconds readTimeout)
{
    socket.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (socket.fd < 0)
        return false;
    // SO_RCVTIMEO makes each blocking read give up after readTimeout, which is what ends the read
    // loops when the server keeps the connection open. For example, 1500 ms becomes 1 s and 500000
    // µs.
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(readTimeout.count() / 1000);
    timeout.tv_usec = static_cast<suseconds_t>((readTimeout.count() % 1000) * 1000);
    ::setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Trusts only the given certificate. Without this call, verification is never enabled, so the
// handshake accepts any certificate.
bool trust(SSL_CTX* context, const std::string& pem)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
    if (!certificate)
        return false;
    X509_STORE_add_cert(SSL_CTX_get_cert_store(context), certificate.get());
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    return true;
}

void exchangePlain(int fd, const std::vector<std::string>& pieces, const RawClientOptions& options, RawExchange& result)
{
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0)
            std::this_thread::sleep_for(options.pauseBetweenPieces);
        // MSG_NOSIGNAL turns a write to a connection the server already closed into an error
        // return instead of SIGPIPE. Sending stops there, but reading still collects what the
        // server sent.
        if (::send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL) < 0)
            break;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero means an orderly close. A negative result, which includes the receive time-out,
        // leaves closedByServer false.
        if (n <= 0) {
            result.closedByServer = n == 0;
            return;
        }
        result.received.append(buffer, static_cast<std::size_t>(n));
    }
}

void exchangeTls(int fd, const std::vector<std::string>& pieces, const RawClientOptions& options, RawExchange& result)
{
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    if (!context || (!options.trustedCertificatePem.empty() && !trust(context.get(), options.trustedCertificatePem)))
        return;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), &SSL_free);
    if (!ssl)
        return;
    SSL_set_fd(ssl.get(), fd);
    // The host name is checked against the certificate only when trust() turned on peer
    // verification.
    SSL_set1_host(ssl.get(), "127.0.0.1");
    if (SSL_connect(ssl.get()) != 1)
        return;
    result.handshakeDone = true;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0)
            std::this_thread::sleep_for(options.pauseBetweenPieces);
        if (SSL_write(ssl.get(), pieces[i].data(), static_cast<int>(pieces[i].size())) <= 0)
            break;
    }
    char buffer[4096];
    for (;;) {
        // errno is cleared so that a value left by an earlier call is not read as a time-out
        // below.
        errno = 0;
        const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
        if (n <= 0) {
            // Anything but the read time-out means the server ended the connection (with or
            // without a TLS close).
            const bool timedOut = SSL_get_error(ssl.get(), n) == SSL_ERROR_SYSCALL
                && (errno == EAGAIN || errno == EWOULDBLOCK);
            result.closedByServer = !timedOut;
            return;
        }
        result.received.append(buffer, static_cast<std::size_t>(n));
    }
}

} // namespace

RawExchange exchangeRaw(unsigned short port, const std::vector<std::string>& pieces, const RawClientOptions& options)
{
    RawExchange result;
    Descriptor socket;
    if (!connectLoopback(socket, port, options.readTimeout))
        return result;
    result.connected = true;
    if (options.tls)
        exchangeTls(socket.fd, pieces, options, result);
    else
        exchangePlain(socket.fd, pieces, options, result);
    return result;
}

} // namespace TestSupport
