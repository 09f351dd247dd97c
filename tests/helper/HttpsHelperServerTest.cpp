/*
 * Drives the TLS helper server with raw clients and checks how it reads HTTP heads and bodies
 * across reads, answers once per connection, and closes stalled, malformed or plain-TCP
 * connections. The fixture runs the server on a free loopback port with an io_context on its own
 * thread, and a callback that echoes the parsed request fields back as the body. Responses are
 * checked as raw text through parseWire, and server-side failures are checked through captured log
 * events. Later tests cover an openssl client, rejected certificate and key pairs, and
 * HttpResponse and HttpRequest on their own.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "HelperTestSupport.h"
#include "helper/HttpsHelperServer.h"
#include "support/LogCapture.h"
#include "support/RawTlsClient.h"
#include "support/SelfSignedCertificate.h"
#include "support/TempHome.h"

namespace {

using TestSupport::exchangeRaw;
using TestSupport::RawClientOptions;

// A server whose callback answers every request with what it read of it.
class HttpsHelperServerTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        logs = TestSupport::captureLogs();
        certificate = TestSupport::makeSelfSignedCertificate();
        server = std::make_unique<Kelvra::HttpsHelperServer>(io, certificate.certificateDer, certificate.privateKeyDer);
        // A short limit of 1.5 s, so tests of stalled connections finish within a few seconds.
        server->setConnectionTimeLimit(std::chrono::milliseconds(1500));
        port = HelperTest::freePorts(1);
        // listen must succeed before the io thread starts. The echoed body is
        // method|path|version|origin|body|address:port, so a test can read the parse result from a
        // single string.
        ASSERT_TRUE(server->listen(boost::asio::ip::address_v4::loopback(), port, [this](HttpRequest* request, HttpResponse* response) {
            ++handedOn;
            const std::string body = request->method + "|" + request->path + "|" + request->version + "|"
                + request->getHeader("origin") + "|" + request->body + "|" + request->address + ":"
                + std::to_string(request->port);
            response->setHeader("Content-Length", std::to_string(body.size()));
            response->setHeader("Content-Type", "text/plain");
            response->send(response->writeHead(200) + body);
        }));
        // Handlers run on this thread, which is why handedOn is atomic.
        runner = std::thread([this] { io.run(); });
    }

    void TearDown() override
    {
        // The io thread is stopped and joined before the server is destroyed, so no handler runs
        // against a freed server.
        io.stop();
        if (runner.joinable())
            runner.join();
        server.reset();
    }

    RawClientOptions trusting() const
    {
        RawClientOptions options;
        options.trustedCertificatePem = certificate.certificatePem;
        return options;
    }

    std::shared_ptr<TestSupport::LogRecords> logs;
    TestSupport::SelfSignedCertificate certificate;
    boost::asio::io_context io;
    std::unique_ptr<Kelvra::HttpsHelperServer> server;
    std::thread runner;
    int port = 0;
    // Counts the requests that reached the callback.
    std::atomic<int> handedOn{0};
};

TEST_F(HttpsHelperServerTest, ReadsOneRequestAndAnswersWithAClosingHead)
{
    // The query and fragment are dropped from the path, and headers other than Origin do not
    // appear in the echo.
    const auto exchange = exchangeRaw(port,
        {"GET /kelvra/x?y=1#f HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Other: 1\r\nOrigin: https://a.example\r\n\r\n"},
        trusting());
    ASSERT_TRUE(exchange.handshakeDone);
    // The server closes after its single response even though the head says keep-alive.
    EXPECT_TRUE(exchange.closedByServer);
    const auto response = HelperTest::parseWire(exchange.received);
    EXPECT_EQ(response.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(response.headerNames(),
        (std::vector<std::string>{"Content-Length", "Content-Type", "Connection", "Date"}));
    EXPECT_EQ(response.header("Connection"), "keep-alive");
    // The Date header must use the RFC 1123 form in GMT.
    EXPECT_TRUE(std::regex_match(response.header("Date"),
        std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)")))
        << response.header("Date");
    // The last header, spelt with a capital, is found under its lower-case name.
    EXPECT_EQ(response.body, "GET|/kelvra/x|1.1|https://a.example||127.0.0.1:" + std::to_string(port));
}

TEST_F(HttpsHelperServerTest, MessageShapesReachTheCallbackWhole)
{
    const std::string longPath = "/" + std::string(3000, 'p');
    const struct {
        const char* name;
        std::vector<std::string> pieces;
        std::string body;
        std::string connection;
    } cases[] = {
        {"two Origin headers are joined end to end",
            {"GET /a HTTP/1.1\r\nOrigin: a\r\nHost: h\r\nOrigin: b\r\n\r\n"}, "GET|/a|1.1|ab||", "keep-alive"},
        {"HTTP/1.0 closes even with a body",
            {"GET /b HTTP/1.0\r\nContent-Length: 3\r\n\r\nxyz"}, "GET|/b|1.0|||", "close"},
        {"a POST body in a later read", {"POST /c HTTP/1.1\r\nContent-Length: 6\r\n\r\n12", "3456"},
            "POST|/c|1.1||123456|", "keep-alive"},
        {"a request line over several reads", {"GET " + longPath + "?q=1 HTTP/1.1\r\nHost: h\r\n\r\n"},
            "GET|" + longPath + "|1.1|||", "keep-alive"},
        {"an empty header value before Origin", {"GET /e HTTP/1.1\r\nX-Empty:\r\nOrigin: o\r\n\r\n"},
            "GET|/e|1.1|o||", "keep-alive"},
        {"a header split between reads", {"GET /d HTTP/1.1\r\nOri", "gin: ab", "c\r\n\r\n"}, "GET|/d|1.1|abc||",
            "keep-alive"},
    };
    // Each row uses a new connection, and the client address and port are appended to the expected
    // echo.
    for (const auto& c : cases) {
        const auto exchange = exchangeRaw(port, c.pieces, trusting());
        const auto response = HelperTest::parseWire(exchange.received);
        EXPECT_EQ(response.body, c.body + "127.0.0.1:" + std::to_string(port)) << c.name;
        EXPECT_EQ(response.header("Connection"), c.connection) << c.name;
    }
}

TEST_F(HttpsHelperServerTest, ASecondRequestOnTheConnectionGetsNothing)
{
    const std::string request = "GET /one HTTP/1.1\r\nHost: h\r\n\r\n";
    // Both requests are sent in one write first and then in two separate writes. Only the first is
    // answered each time, and the callback runs once per connection, so twice in total.
    const auto pipelined = exchangeRaw(port, {request + "GET /two HTTP/1.1\r\nHost: h\r\n\r\n"}, trusting());
    EXPECT_EQ(HelperTest::occurrences(pipelined.received, "HTTP/1.1 200"), 1u);
    const auto later = exchangeRaw(port, {request, "GET /two HTTP/1.1\r\nHost: h\r\n\r\n"}, trusting());
    EXPECT_EQ(HelperTest::occurrences(later.received, "HTTP/1.1 200"), 1u);
    EXPECT_EQ(later.received.find("/two"), std::string::npos);
    EXPECT_EQ(handedOn.load(), 2);
}

TEST_F(HttpsHelperServerTest, PlainTcpFailsInTheHandshake)
{
    RawClientOptions plain;
    plain.tls = false;
    // With TLS off, the request bytes reach the server as a broken handshake, so it sends no HTTP
    // and never calls the callback.
    const auto exchange = exchangeRaw(port, {"GET /kelvra HTTP/1.1\r\nHost: h\r\n\r\n"}, plain);
    EXPECT_TRUE(exchange.connected);
    EXPECT_EQ(exchange.received.find("HTTP/1.1"), std::string::npos);
    EXPECT_TRUE(logs->waitForEvent("handshakeError", 1, std::chrono::seconds(3)));
    EXPECT_EQ(handedOn.load(), 0);
}

TEST_F(HttpsHelperServerTest, AnOversizedOrMalformedHeadIsNotAnswered)
{
    // The oversized head carries a single header of 82 KiB, and the malformed one has a header
    // line without a colon.
    const std::string hugeHead = "GET /a HTTP/1.1\r\nX-Big: " + std::string(82 * 1024, 'x') + "\r\n\r\n";
    const auto oversized = exchangeRaw(port, {hugeHead}, trusting());
    const auto malformed = exchangeRaw(port, {"GET /a HTTP/1.1\r\nBad Header\r\n\r\n"}, trusting());
    EXPECT_TRUE(oversized.received.empty());
    EXPECT_TRUE(malformed.received.empty());
    ASSERT_TRUE(logs->waitForEvent("httpParsedMismatch", 2, std::chrono::seconds(3)));
    // The first mismatch record reports exactly 1024 bytes read and fewer than that parsed.
    const auto mismatch = logs->withEvent("httpParsedMismatch").front();
    EXPECT_EQ(mismatch.category, "HttpSocket");
    EXPECT_EQ(mismatch.level, 'E');
    EXPECT_EQ(mismatch.field("httpRead"), "1024");
    EXPECT_LT(std::stoi(mismatch.field("httpParsed")), 1024);
    EXPECT_EQ(handedOn.load(), 0);
}

// A connection that never completes its handshake or its request is closed after the time limit,
// and the server goes on accepting.
TEST_F(HttpsHelperServerTest, StalledConnectionsAreClosedAfterTheTimeLimit)
{
    // A plain TCP connection that sends nothing must be closed by the server well within the
    // client's 6 s read timeout, since the time limit is 1.5 s.
    RawClientOptions silent;
    silent.tls = false;
    silent.readTimeout = std::chrono::seconds(6);
    const auto start = std::chrono::steady_clock::now();
    const auto stalledTcp = exchangeRaw(port, {}, silent);
    EXPECT_TRUE(stalledTcp.closedByServer);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    RawClientOptions halfRequest = trusting();
    halfRequest.readTimeout = std::chrono::seconds(6);
    // This time the handshake completes but the head stops partway through a header, and that
    // connection is closed too. Both stalls are logged as connectionTimeLimitReached.
    const auto stalledRequest = exchangeRaw(port, {"GET /a HTTP/1.1\r\nHost:"}, halfRequest);
    EXPECT_TRUE(stalledRequest.handshakeDone);
    EXPECT_TRUE(stalledRequest.closedByServer);
    EXPECT_TRUE(logs->waitForEvent("connectionTimeLimitReached", 2, std::chrono::seconds(1)));

    // A normal request is still answered after both stalled connections.
    const auto after = exchangeRaw(port, {"GET /b HTTP/1.1\r\n\r\n"}, trusting());
    EXPECT_EQ(HelperTest::parseWire(after.received).statusLine, "HTTP/1.1 200 OK");
}

int openDescriptors()
{
    int count = 0;
    // Counts the entries of /proc/self/fd, which exists on Linux only.
    if (DIR* folder = ::opendir("/proc/self/fd")) {
        while (::readdir(folder))
            ++count;
        ::closedir(folder);
    }
    return count - 3; // ".", ".." and the listing's own descriptor
}

// Accepts that fail for want of descriptors do not end the endpoint: once descriptors are free again,
// the waiting connections are accepted and new ones answered.
TEST_F(HttpsHelperServerTest, AcceptingGoesOnAfterDescriptorsRanOut)
{
#if defined(__SANITIZE_ADDRESS__)
    // That build checks dynamic types as well, and the check opens a pipe for each type it has not met
    // yet: in a process without a free descriptor it reports every such call as a broken object.
    GTEST_SKIP() << "a process out of descriptors cannot be checked by the undefined-behaviour sanitizer";
#endif
    // Three connections are queued before the limit is lowered, so the server has pending accepts
    // that need descriptors.
    std::vector<int> waiting;
    for (int i = 0; i < 3; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<unsigned short>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        waiting.push_back(fd);
    }
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    // Setting the soft limit to the number of open descriptors leaves none free, so the next
    // accept fails with acceptError.
    tight.rlim_cur = static_cast<rlim_t>(openDescriptors());
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const bool refused = logs->waitForEvent("acceptError", 1, std::chrono::seconds(3));
    // The limit is restored before the result is asserted, so a failed wait does not leave the
    // process without descriptors.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(refused);
    // Closing the queued connections and sending a fresh request shows that the endpoint still
    // accepts and answers.
    for (const int fd : waiting)
        ::close(fd);
    const auto exchange = exchangeRaw(port, {"GET /after HTTP/1.1\r\n\r\n"}, trusting());
    EXPECT_EQ(HelperTest::parseWire(exchange.received).statusLine, "HTTP/1.1 200 OK");
}

// The openssl client verifies the server against the certificate it trusts, and reads the answer.
TEST_F(HttpsHelperServerTest, OpensslClientVerifiesTheServer)
{
    const std::string certificateFile = tempHome.tempDir() + "/server.pem";
    TestSupport::writeTextFile(certificateFile, certificate.certificatePem);
    const std::string command = "printf 'GET /s HTTP/1.1\\r\\nHost: h\\r\\n\\r\\n' | timeout 10 openssl s_client -quiet "
        "-verify_return_error -verify_ip 127.0.0.1 -CAfile '" + certificateFile + "' -connect 127.0.0.1:"
        + std::to_string(port) + " 2>&1";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            output.append(buffer, n);
        ::pclose(pipe);
    }
    EXPECT_NE(output.find("verify return:1"), std::string::npos) << output;
    EXPECT_NE(output.find("HTTP/1.1 200 OK"), std::string::npos) << output;
    EXPECT_NE(output.find("GET|/s|1.1"), std::string::npos) << output;
}

TEST(HttpsHelperServerMaterial, RefusedMaterialIsReportedAndNothingListens)
{
    TestSupport::ScopedTempHome home;
    const auto logs = TestSupport::captureLogs();
    const auto certificate = TestSupport::makeSelfSignedCertificate();
    const auto other = TestSupport::makeSelfSignedCertificate();
    boost::asio::io_context io;
    const struct {
        const char* name;
        std::string certificate;
        std::string key;
    } cases[] = {{"garbage certificate", "not a certificate", certificate.privateKeyDer},
        {"garbage key", certificate.certificateDer, "not a key"},
        {"key of another certificate", certificate.certificateDer, other.privateKeyDer}};
    // The three rows are a certificate that does not parse, a key that does not parse, and a valid
    // key that belongs to a different certificate. Each one must fail listen and log exactly one
    // certKeyError from loadCertAndKey.
    for (const auto& c : cases) {
        logs->clear();
        Kelvra::HttpsHelperServer server(io, c.certificate, c.key);
        EXPECT_FALSE(server.listen(boost::asio::ip::address_v4::loopback(), HelperTest::freePorts(1), nullptr))
            << c.name;
        const auto reports = logs->withEvent("certKeyError");
        ASSERT_EQ(reports.size(), 1u) << c.name;
        EXPECT_EQ(reports[0].category, "HttpsHelperServer");
        EXPECT_EQ(reports[0].field("function"), "Kelvra>HttpsHelperServer>loadCertAndKey");
    }
}

TEST(HttpResponse, HeadersJoinAndTheHeadIsWrittenOnce)
{
    HttpResponse response(nullptr);
    // Setting the same header twice joins the values with ", " instead of replacing the first.
    response.setHeader("X-A", "1");
    response.setHeader("X-A", "2");
    const std::string head = response.writeHead(403);
    // A 403 head closes the connection and sets closeAfter, and only the part before Date is
    // compared because the date varies.
    EXPECT_EQ(head.substr(0, head.find("Date: ")), "HTTP/1.1 403 FORBIDDEN\r\nX-A: 1, 2\r\nConnection: close\r\n");
    EXPECT_TRUE(response.closeAfter);
    // The head is written only once: a second writeHead returns an empty string.
    EXPECT_EQ(response.writeHead(200), "");
}

TEST(HttpRequest, SerializesItsHeadAndReadsAbsentHeadersAsEmpty)
{
    HttpRequest request;
    request.method = "POST";
    request.path = "/upload";
    request.headers = {{"host", "h"}, {"content-length", "3"}};
    // No version was set, yet the head says HTTP/1.1, and content-length comes out before host,
    // not in the order the headers were given. An absent header reads as an empty string.
    EXPECT_EQ(request.serializeHead(), "POST /upload HTTP/1.1\r\ncontent-length: 3\r\nhost: h\r\n");
    EXPECT_EQ(request.getHeader("origin"), "");
}

} // namespace
