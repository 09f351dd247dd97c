// A raw client for tests of a server on the loopback interface: it sends exactly the bytes it is
// given (malformed requests, requests split over several writes, two requests on one connection),
// over TLS or plain TCP, and returns everything the server sent until it closed the connection.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace TestSupport {

struct RawExchange {
    bool connected = false;
    // TLS mode: the handshake succeeded (and the certificate was trusted when one was given).
    bool handshakeDone = false;
    // The server closed the connection before the read time-out.
    bool closedByServer = false;
    std::string received;
};

struct RawClientOptions {
    bool tls = true;
    // PEM of the certificate to trust; empty: any certificate is accepted.
    std::string trustedCertificatePem;
    // The pause before each piece after the first.
    std::chrono::milliseconds pauseBetweenPieces{50};
    // How long a read waits for the server before the exchange ends.
    std::chrono::milliseconds readTimeout{3000};
};

// Connects to 127.0.0.1:port, writes the pieces one after the other and reads until the server
// closes the connection or a read times out. Never throws.
RawExchange exchangeRaw(unsigned short port, const std::vector<std::string>& pieces,
    const RawClientOptions& options = RawClientOptions());

} // namespace TestSupport
