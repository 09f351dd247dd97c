/*
 * Checks the dispatcher end to end over TLS on loopback: routing by path, method and origin, CORS
 * and caching headers, launches of a fake main program, port fallback, and start failures. Each
 * test stores a self-signed certificate with key material, starts a dispatcher on the first of
 * four free ports, and waits for its log events, because listening happens on another thread.
 * Requests go out through curl or a raw TLS client, and the replies are split by parseWire.
 * Launches are read back from a record file written by the fake main program, whose location is
 * passed through an environment variable.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "HelperTestSupport.h"
#include "helper/HttpDispatcher.h"
#include "helper/HttpRequest.h"
#include "helper/ServerCredentials.h"
#include "native/Util/DeviceIdStorage.h"
#include "native/Util/KelvraSettings.h"
#include "native/Util/SystemInfo.h"
#include "support/LogCapture.h"
#include "support/RawTlsClient.h"
#include "support/SelfSignedCertificate.h"
#include "support/TempHome.h"

namespace {

using HelperTest::parseWire;

// Sent as the Origin of admitted requests, and expected back unchanged in
// Access-Control-Allow-Origin and in the originMatch log record.
const std::string httpDispatcherStoreOrigin = "https://www.orvane-store.com.example";
// Fixed key and IV of 32 and 16 bytes that storeTestMaterial stores together with the certificate
// and private key.
const std::string cipherKey(32, '\x5a');
const std::string cipherIv(16, '\xa5');

// Holds a port open so that the server cannot listen on it.
class PortBlocker {
public:
    // The port counts as held only if both bind and listen succeed. A failed socket leaves m_fd at
    // -1, so bind fails too.
    explicit PortBlocker(int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<unsigned short>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_held = ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(m_fd, 1) == 0;
    }
    ~PortBlocker() { ::close(m_fd); }
    bool held() const { return m_held; }

private:
    int m_fd = -1;
    bool m_held = false;
};

std::string httpDispatcherReadFile(const std::string& path)
{
    // A file that cannot be opened reads as an empty string, which is what a record file with no
    // launches looks like.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The free text of a record.
std::string messageOf(const TestSupport::LogEntry& entry)
{
    // Returns the text after the marker with its leading spaces dropped: "x Comment In Log:  ABC"
    // gives "ABC". It returns "<no text>" when there is no marker and an empty string when only
    // spaces follow it.
    const std::string marker = "Comment In Log:";
    const std::size_t at = entry.line.find(marker);
    if (at == std::string::npos)
        return "<no text>";
    const std::size_t start = entry.line.find_first_not_of(' ', at + marker.size());
    return start == std::string::npos ? std::string() : entry.line.substr(start);
}

std::string httpDispatcherRunCommand(const std::string& command)
{
    std::string output;
    // Only standard output is captured. If the pipe cannot be opened the result is empty.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            output.append(buffer, n);
        ::pclose(pipe);
    }
    return output;
}

class HttpDispatcherTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        // Logs are captured before anything else so that every event from the later steps is
        // recorded.
        logs = TestSupport::captureLogs();
        certificate = TestSupport::makeSelfSignedCertificate();
        certificateFile = tempHome.tempDir() + "/server.pem";
        // The PEM copy on disk is what curl is given through --cacert.
        TestSupport::writeTextFile(certificateFile, certificate.certificatePem);
        recordFile = tempHome.tempDir() + "/launches.txt";
        setenv("ORVANE_FAKE_MAIN_RECORD", recordFile.c_str(), 1);
        // Sets the connection time limit the dispatcher is configured with, in seconds.
        Kelvra::KelvraSettings().setValue("LocalServer/connectionTimeLimitSeconds", 2);
        // Four consecutive ports are reserved because the dispatcher falls back across port to
        // port+3, as ListensOnTheFirstFreeOfFourPorts shows.
        port = HelperTest::freePorts(4);
    }

    void storeTestMaterial()
    {
        ASSERT_TRUE(Kelvra::ServerCredentials::store(
            certificate.certificateDer, certificate.privateKeyDer, cipherKey, cipherIv));
    }

    void start()
    {
        // The dispatcher is created from the current port, so tests that change port before
        // calling start() choose where it listens.
        dispatcher = std::make_unique<Kelvra::HttpDispatcher>(port);
        dispatcher->setVersion("6.6.1.1350");
        dispatcher->setMainProgramPath(QString::fromLatin1(FAKE_MAIN_PROGRAM));
        // Routes are registered before the listening thread starts.
        dispatcher->registerRoutes();
        dispatcher->startListeningThread();
    }

    void startServing()
    {
        // The material has to be in the settings before start(). Without it the dispatcher reports
        // that it needs credentials and does not listen.
        storeTestMaterial();
        start();
        ASSERT_TRUE(logs->waitForEvent("localServerStarted", 1, std::chrono::seconds(5)));
    }

    TestSupport::RawExchange send(const std::string& request) const
    {
        TestSupport::RawClientOptions options;
        options.trustedCertificatePem = certificate.certificatePem;
        // Each call makes one raw TLS exchange to the current value of port, trusting only the
        // test certificate.
        return TestSupport::exchangeRaw(static_cast<unsigned short>(port), {request}, options);
    }

    std::string launches(int expectedStarts) const
    {
        // Polls at most 100 times, 30 ms apart (about 3 s), until the record holds expectedStarts
        // "start\n" lines, because the program is launched asynchronously. It returns the record
        // either way, so a missing launch shows up as a mismatch.
        for (int i = 0; i < 100 && HelperTest::occurrences(httpDispatcherReadFile(recordFile), "start\n") < std::size_t(expectedStarts); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return httpDispatcherReadFile(recordFile);
    }

    std::string startFailures() const
    {
        std::string texts;
        // Joins the free text of every localServerFailedToStart record, one per line.
        for (const auto& entry : logs->withEvent("localServerFailedToStart"))
            texts += messageOf(entry) + "\n";
        return texts;
    }

    std::shared_ptr<TestSupport::LogRecords> logs;
    TestSupport::SelfSignedCertificate certificate;
    std::string certificateFile;
    std::string recordFile;
    int port = 0;
    std::unique_ptr<Kelvra::HttpDispatcher> dispatcher;
};

std::string systemDescription()
{
    // Built from the same version passed to setVersion in start(), plus the local device id and OS
    // values, so a response body can be compared as exact text.
    return "{ \"version\":\"6.6.1.1350\", \"device\":\"" + Kelvra::DeviceIdStorage::getDeviceId()
        + "\", \"osType\":\"" + Orvane::SystemInfo::getOSType() + "\", \"osVersion\":\""
        + Orvane::SystemInfo::getOSVersion() + "\" }";
}

TEST_F(HttpDispatcherTest, CurlReadsTheSystemDescriptionWithCorsHeaders)
{
    startServing();
    // The -i option keeps the response head in curl's output, so the headers can be parsed along
    // with the body.
    const std::string output = httpDispatcherRunCommand("curl -s -i --http1.1 --cacert '" + certificateFile + "' -H 'Origin: "
        + httpDispatcherStoreOrigin + "' https://127.0.0.1:" + std::to_string(port) + "/kelvra");
    const auto response = parseWire(output);
    EXPECT_EQ(response.statusLine, "HTTP/1.1 200 OK") << output;
    // The order of the header names is part of the expectation, not just the set of names.
    EXPECT_EQ(response.headerNames(),
        (std::vector<std::string>{"Access-Control-Allow-Headers", "Access-Control-Allow-Methods",
            "Access-Control-Allow-Origin", "Cache-Control", "Content-Length", "Content-Type", "Expires", "Pragma",
            "Connection", "Date"}));
    EXPECT_EQ(response.header("Access-Control-Allow-Headers"),
        "Origin, X-Requested-With, Content-Type, Accept, x-orvn-origin, Referer");
    EXPECT_EQ(response.header("Access-Control-Allow-Methods"), "POST, GET, OPTIONS");
    EXPECT_EQ(response.header("Access-Control-Allow-Origin"), httpDispatcherStoreOrigin);
    EXPECT_EQ(response.header("Cache-Control"), "no-cache, no-store, must-revalidate");
    EXPECT_EQ(response.header("Content-Type"), "application/json");
    EXPECT_EQ(response.header("Expires"), "0");
    EXPECT_EQ(response.header("Pragma"), "no-cache");
    EXPECT_EQ(response.header("Connection"), "keep-alive");
    EXPECT_EQ(response.body, systemDescription());
    // Content-Length has to equal the byte count of the body received.
    EXPECT_EQ(response.header("Content-Length"), std::to_string(response.body.size()));
    EXPECT_EQ(logs->withEvent("originMatch").at(0).field("origin"), TestSupport::asFieldValue(httpDispatcherStoreOrigin));
}

TEST_F(HttpDispatcherTest, RoutesAnswerByPathMethodAndOrigin)
{
    startServing();
    const std::string policy = "<cross-domain-policy><site-control permitted-cross-domain-policies=\"all\"/>"
        "<allow-access-from domain=\"images.orvane-content.example\" secure=\"false\"/>"
        "<allow-access-from domain=\"orvane-content.example\" secure=\"false\" />"
        "<allow-access-from domain=\"*.orvane-content.example\" secure=\"false\" />"
        "<allow-access-from domain=\"orvane-media-images.example\" secure=\"false\" />"
        "<allow-access-from domain=\"*.orvane-media-images.example\" secure=\"false\" />"
        "<allow-access-from domain=\"*.orvane-store.com.example\" secure=\"false\" />"
        "<allow-access-from domain=\"orvane-store.com.example\" secure=\"false\" />"
        "<allow-http-request-headers-from domain=\"images.orvane-content.example\" headers=\"*\" secure=\"false\"/>"
        "<allow-http-request-headers-from domain=\"orvane-content.example\" headers=\"*\" secure=\"false\" />"
        "<allow-http-request-headers-from domain=\"*.orvane-content.example\" headers=\"*\" secure=\"false\" />"
        "<allow-http-request-headers-from domain=\"orvane-media-images.example\" headers=\"*\" secure=\"false\" />"
        "<allow-http-request-headers-from domain=\"*.orvane-media-images.example\" headers=\"*\" secure=\"false\" />"
        "<allow-http-request-headers-from domain=\"*.orvane-store.com.example\" headers=\"*\" secure=\"false\" />"
        "<allow-http-request-headers-from domain=\"orvane-store.com.example\" headers=\"*\" secure=\"false\" />"
        "</cross-domain-policy>";
    const std::string originHeader = "Origin: " + httpDispatcherStoreOrigin + "\r\n";
    // One row per request: the expected status line, Content-Type, body, and whether
    // Access-Control-Allow-Origin is present (cors). The rows show that an origin with a
    // four-digit port under the store domain is admitted through x-orvn-origin, while one with
    // port 18800, trailing host text, or only a Referer is refused.
    const struct {
        const char* name;
        std::string request;
        std::string statusLine;
        std::string contentType;
        std::string body;
        bool cors;
    } cases[] = {
        {"policy without origin", "GET /crossdomain.xml HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "text/xml", policy, false},
        {"policy with origin", "GET /crossdomain.xml HTTP/1.1\r\n" + originHeader + "\r\n", "HTTP/1.1 200 OK",
            "text/xml", policy, true},
        {"system through x-orvn-origin",
            "GET /kelvra/anything HTTP/1.1\r\nx-orvn-origin: https://shop.orvane-store.co.uk.example:8443\r\n\r\n",
            "HTTP/1.1 200 OK", "application/json", systemDescription(), true},
        {"system without origin", "GET /kelvra HTTP/1.1\r\n\r\n", "HTTP/1.1 403 FORBIDDEN", "text/html", "denied",
            false},
        {"origin with text after the suffix",
            "GET /kelvra HTTP/1.1\r\nOrigin: https://www.orvane-store.com.example.evil.example\r\n\r\n",
            "HTTP/1.1 403 FORBIDDEN", "text/html", "denied", false},
        {"origin with a five-digit port", "GET /kelvra HTTP/1.1\r\nOrigin: " + httpDispatcherStoreOrigin + ":18800\r\n\r\n",
            "HTTP/1.1 403 FORBIDDEN", "text/html", "denied", false},
        {"referer alone admits nothing", "GET /kelvra HTTP/1.1\r\nReferer: " + httpDispatcherStoreOrigin + "/\r\n\r\n",
            "HTTP/1.1 403 FORBIDDEN", "text/html", "denied", false},
        {"nothing after the slash", "GET / HTTP/1.1\r\n" + originHeader + "\r\n", "HTTP/1.1 403 FORBIDDEN",
            "text/html", "denied", false},
        {"policy path is case-sensitive", "GET /CROSSDOMAIN.XML HTTP/1.1\r\n\r\n", "HTTP/1.1 403 FORBIDDEN",
            "text/html", "denied", false},
        {"no launch command", "GET /foo HTTP/1.1\r\n" + originHeader + "\r\n", "HTTP/1.1 200 OK", "application/json",
            "", true},
        {"launch commands are case-sensitive", "GET /Play/abc HTTP/1.1\r\n" + originHeader + "\r\n",
            "HTTP/1.1 200 OK", "application/json", "", true},
        {"pre-flight", "OPTIONS /play HTTP/1.1\r\n" + originHeader + "\r\n", "HTTP/1.1 200 OK", "application/json",
            "options handled", true},
    };
    for (const auto& c : cases) {
        // Each row uses its own connection.
        const auto response = parseWire(send(c.request).received);
        EXPECT_EQ(response.statusLine, c.statusLine) << c.name;
        EXPECT_EQ(response.header("Content-Type"), c.contentType) << c.name;
        EXPECT_EQ(response.body, c.body) << c.name;
        EXPECT_EQ(response.header("Access-Control-Allow-Origin") != "<missing>", c.cors) << c.name;
        // Refused requests carry exactly three headers and close the connection.
        if (c.statusLine == "HTTP/1.1 403 FORBIDDEN") {
            EXPECT_EQ(response.headerNames(), (std::vector<std::string>{"Content-Type", "Connection", "Date"})) << c.name;
            EXPECT_EQ(response.header("Connection"), "close") << c.name;
        } else {
            EXPECT_EQ(response.header("Cache-Control"), "no-cache, no-store, must-revalidate") << c.name;
            // An empty body comes with no Content-Length and a closing connection, while a
            // non-empty one is announced with its length and kept alive.
            EXPECT_EQ(response.header("Content-Length"), c.body.empty() ? "<missing>" : std::to_string(c.body.size()))
                << c.name;
            EXPECT_EQ(response.header("Connection"), c.body.empty() ? "close" : "keep-alive") << c.name;
        }
    }
    // No row names a launch command the dispatcher acts on, so the fake program was never started
    // and the record file does not exist.
    EXPECT_EQ(httpDispatcherReadFile(recordFile), "");
    // Six rows end in 403 and two in an empty 200 answer, matching the requestNotHandled and
    // invalidRequest counts. The one OPTIONS row accounts for optionsHandled.
    EXPECT_EQ(logs->withEvent("invalidRequest").size(), 2u);
    EXPECT_EQ(logs->withEvent("optionsHandled").size(), 1u);
    EXPECT_EQ(logs->withEvent("requestNotHandled").size(), 6u);
}

TEST_F(HttpDispatcherTest, LaunchCommandsStartTheMainProgram)
{
    startServing();
    const std::string origin = "Origin: " + httpDispatcherStoreOrigin + "\r\n";
    // The query string is not recorded: "/play/abc?x=1" is recorded as "play/abc".
    const auto play = parseWire(httpDispatcherRunCommand("curl -s -i --http1.1 --cacert '" + certificateFile + "' -H 'Origin: "
        + httpDispatcherStoreOrigin + "' 'https://127.0.0.1:" + std::to_string(port) + "/play/abc?x=1'"));
    EXPECT_EQ(play.body, "{ \"status\": \"success\" }");
    EXPECT_EQ(launches(1), "start\nplay/abc\n");
    const auto download = parseWire(
        send("POST /download/xyz HTTP/1.1\r\n" + origin + "Content-Length: 3\r\n\r\n123").received);
    EXPECT_EQ(download.body, "{ \"status\": \"success\" }");
    EXPECT_EQ(launches(2), "start\nplay/abc\nstart\ndownload/xyz/123\n");

    // Changes the program path on the running dispatcher, so the next launch has no program to
    // start.
    dispatcher->setMainProgramPath(QString::fromStdString(tempHome.tempDir() + "/missing-program"));
    const auto failed = parseWire(send("GET /purchase/1 HTTP/1.1\r\n" + origin + "\r\n").received);
    // A failed launch still answers 200, with an error status in the JSON body.
    EXPECT_EQ(failed.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(failed.body, "{ \"status\": \"error\" }");
    // Waits a while, then checks that no third start was recorded after the failed launch.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(HelperTest::occurrences(httpDispatcherReadFile(recordFile), "start\n"), 2u);
}

TEST_F(HttpDispatcherTest, ListensOnTheFirstFreeOfFourPorts)
{
    // Holds the first three of the four ports, so only port+3 is left for the server.
    PortBlocker first(port), second(port + 1), third(port + 2);
    ASSERT_TRUE(first.held() && second.held() && third.held());
    startServing();
    EXPECT_EQ(logs->withEvent("localServerStarted").at(0).field("port"), std::to_string(port + 3));
    // send() reads port, so it now targets the port the server actually took.
    port += 3;
    EXPECT_EQ(parseWire(send("GET /crossdomain.xml HTTP/1.1\r\n\r\n").received).statusLine, "HTTP/1.1 200 OK");
}

TEST_F(HttpDispatcherTest, NoFreePortIsReportedAndASecondStartFindsTheServer)
{
    PortBlocker first(port), second(port + 1), third(port + 2), fourth(port + 3);
    ASSERT_TRUE(first.held() && second.held() && third.held() && fourth.held());
    storeTestMaterial();
    start();
    ASSERT_TRUE(logs->waitForEvent("localServerFailedToStart", 1, std::chrono::seconds(5)));
    // The failure text names the first and last port tried, joined by " TO ".
    const std::string range = std::to_string(port) + " TO " + std::to_string(port + 3);
    EXPECT_EQ(startFailures(), "LOCAL SERVER FAILED TO START ON IP AND PORTS:127.0.0.1 " + range + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the listener thread ends
    // Starting the listener again on the same dispatcher gives a second failure record instead of
    // a listening server.
    dispatcher->startListeningThread();
    ASSERT_TRUE(logs->waitForEvent("localServerFailedToStart", 2, std::chrono::seconds(5)));
    EXPECT_EQ(messageOf(logs->withEvent("localServerFailedToStart").at(1)), "LOCAL SERVER ALREADY RUNNING");
}

TEST_F(HttpDispatcherTest, TheDefaultRangeIsNamedInTheFailure)
{
    // The default range can only be held if nothing on the machine uses it; otherwise the test is
    // skipped.
    PortBlocker first(18800), second(18801), third(18802), fourth(18803);
    if (!(first.held() && second.held() && third.held() && fourth.held()))
        GTEST_SKIP() << "the default ports are in use on this machine";
    // start() builds the dispatcher from port, so it tries the default range.
    port = 18800;
    storeTestMaterial();
    start();
    ASSERT_TRUE(logs->waitForEvent("localServerFailedToStart", 1, std::chrono::seconds(5)));
    EXPECT_EQ(startFailures(), "LOCAL SERVER FAILED TO START ON IP AND PORTS:127.0.0.1 18800 TO 18803\n");
}

TEST_F(HttpDispatcherTest, UnusableMaterialKeepsTheServerFromListening)
{
    const struct {
        const char* name;
        std::function<void()> prepare;
        std::string event;
    } cases[] = {
        {"no valid material",
            [] { Kelvra::KelvraSettings().setValue(Kelvra::ServerCredentials::certificateKey, "abc"); },
            "localServerFailedToStart"},
        {"material that does not decipher",
            [this] {
                storeTestMaterial();
                Kelvra::KelvraSettings().setValue(Kelvra::ServerCredentials::cipherKeyKey, QString(64, 'b'));
            },
            "certKeyError"},
    };
    for (const auto& c : cases) {
        // Clearing the logs lets each row wait for its own first event and check that nothing
        // started.
        logs->clear();
        c.prepare();
        start();
        ASSERT_TRUE(logs->waitForEvent(c.event, 1, std::chrono::seconds(5))) << c.name;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(logs->withEvent("localServerStarted").empty()) << c.name;
        // The client must not even connect, which shows that nothing is listening.
        EXPECT_FALSE(send("GET /crossdomain.xml HTTP/1.1\r\n\r\n").connected) << c.name;
        // The dispatcher is destroyed before the next row builds a new one on the same port.
        dispatcher.reset();
    }
    // Only the 38-character prefix of the joined failure text is compared.
    EXPECT_EQ(startFailures().substr(0, 38), "LOCAL SERVER FAILED TO START ON IP AND");
}

TEST_F(HttpDispatcherTest, NoMaterialAtAllIsReportedBeforeAnyPortIsTried)
{
    // Both credential settings are emptied, so the dispatcher has neither certificate nor key to
    // load.
    Kelvra::KelvraSettings().setValue(Kelvra::ServerCredentials::certificateKey, "");
    Kelvra::KelvraSettings().setValue(Kelvra::ServerCredentials::privateKeyKey, "");
    start();
    ASSERT_TRUE(logs->waitForEvent("localServerFailedToStart", 1, std::chrono::seconds(5)));
    EXPECT_EQ(startFailures(), "LOCAL SERVER NEEDS CREDENTIALS TO RUN\n");
}

TEST_F(HttpDispatcherTest, MissingRequestOrResponseIsNotAnswered)
{
    storeTestMaterial();
    // The dispatcher is used without starting a listener, so the handler is called directly.
    Kelvra::HttpDispatcher local(port);
    local.registerRoutes();
    HttpRequest request;
    // A null response fails the call whether or not there is a request, and each failure is logged
    // once as localServerFailedCallback.
    EXPECT_FALSE(local.createResponseFromRequestHandler(&request, nullptr));
    EXPECT_FALSE(local.createResponseFromRequestHandler(nullptr, nullptr));
    EXPECT_EQ(logs->withEvent("localServerFailedCallback").size(), 2u);
}

} // namespace
