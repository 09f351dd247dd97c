/*
 * Tests a single HTTPS upload of one file against a loopback server. It covers the request head
 * and body, how the upload ends on each kind of answer or failure, and the program-wide stop. The
 * upload helper builds an OpsFileUpload for a path and kind and calls Start. Only if Start says it
 * began does the helper wait for the completion callback. That callback runs on the upload thread
 * and carries 0 once a response was parsed, or -1 when a step failed. The HTTP status is read
 * afterwards. Records are captured at trace level so per-chunk send lines can be counted, and one
 * test swaps in a logger that changes the file mid-send.
 */
#include <gtest/gtest.h>

#include <future>

#include <unistd.h>

#include <QFile>

#include "HelperTestSupport.h"
#include "helper/OpsFileUpload.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Logging.h"
#include "support/Fixtures.h"
#include "support/LogCapture.h"
#include "support/LoopbackHttpServer.h"
#include "support/TempHome.h"

namespace {

using Kelvra::OpsFileInfo;
using Kelvra::OpsFileUpload;
using Server = TestSupport::LoopbackHttpServer;

// The start of the body preamble the tests expect; the file's byte count, a blank line and then
// the file bytes follow. With 1234 as the count, the whole preamble is 97 bytes.
const std::string expectedPreambleStart
    = "\nFiles: messages.0\nQelt/1.0 1\nContent-Name: Content\nContent-Encoding: text\nContent-Length: ";

// Fills the buffer with a repeating a-to-z pattern, so a shifted or cut byte range cannot compare
// equal.
std::string patterned(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
}

// The sink of the test's records; it can also run a step when a record with a given text is written.
class HookedLogger : public Kelvra::Logger {
public:
    HookedLogger(std::shared_ptr<TestSupport::LogRecords> records, std::string trigger, std::function<void()> hook)
        : m_records(std::move(records))
        , m_trigger(std::move(trigger))
        , m_hook(std::move(hook))
    {
    }
    // Only write matters for the capture; the other sink operations do nothing here.
    void attach(std::stringstream&) override { }
    void stop() override { }
    void startNewLogFile() override { }
    void write(const std::string& text) override
    {
        m_records->add(text);
        // The hook fires on the first record containing the trigger and only then; an empty
        // trigger disables it.
        if (m_hook && !m_trigger.empty() && text.find(m_trigger) != std::string::npos) {
            // Moved out and cleared before it runs, so a record written by the hook itself cannot
            // fire it a second time.
            auto hook = std::move(m_hook);
            m_hook = nullptr;
            hook();
        }
    }

private:
    std::shared_ptr<TestSupport::LogRecords> m_records;
    std::string m_trigger;
    std::function<void()> m_hook;
};

class OpsFileUploadTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        Kelvra::Logging::instance().setMinLogLevel("trace");
        logs = TestSupport::captureLogs();
    }

    void TearDown() override { Kelvra::Logging::instance().setMinLogLevel("info"); }

    std::string file(const std::string& name, const std::string& bytes) const
    {
        const std::string path = tempHome.tempDir() + "/" + name;
        TestSupport::writeFile(path, bytes);
        return path;
    }

    // Builds an endpoint that trusts the loopback server's certificate through its CA file and has
    // a ten-second limit. Tests clear caFile or shorten the limit to provoke failures.
    Kelvra::OpsUploadEndpoint trusting(const Server& server) const
    {
        Kelvra::OpsUploadEndpoint endpoint;
        endpoint.host = "127.0.0.1";
        endpoint.port = server.port();
        endpoint.caFile = server.certificateFile();
        endpoint.timeLimit = std::chrono::seconds(10);
        return endpoint;
    }

    // Code 99 stays when no completion arrived within 20 seconds, since a real completion here
    // carries only 0 or -1.
    struct Outcome {
        bool started = false;
        int code = 99;
        int status = -1;
    };

    // Runs one upload and waits for its completion on the upload thread.
    Outcome upload(const std::string& path, int kind, const Kelvra::OpsUploadEndpoint& endpoint)
    {
        // The promise is shared with the callback, which the upload keeps and may run on the
        // upload thread.
        auto done = std::make_shared<std::promise<int>>();
        auto info = std::make_shared<OpsFileInfo>(OpsFileInfo{QString::fromStdString(path), kind});
        OpsFileUpload upload(info, "DEVICE-SERIAL-1", Kelvra::Event::DEFAULT_THREAD,
            [done](int code) { done->set_value(code); }, endpoint);
        Outcome outcome;
        // Start returning false means nothing was sent and no completion will come, so no wait is
        // made.
        outcome.started = upload.Start();
        if (outcome.started) {
            auto result = done->get_future();
            if (result.wait_for(std::chrono::seconds(20)) == std::future_status::ready)
                outcome.code = result.get();
        }
        outcome.status = upload.httpStatus();
        return outcome;
    }

    std::shared_ptr<TestSupport::LogRecords> logs;
};

TEST_F(OpsFileUploadTest, SendsTheHeadPreambleFileAndPadAsTheServiceExpects)
{
    Server server(Server::Scheme::Https);
    server.answerRaw(Server::RawAnswer::Status, 200);
    const std::string content = patterned(1234);
    const std::string path = file("OrvaneMusic-browser-v6.6.1.1350-201214-203700.log", content);

    const Outcome outcome = upload(path, OpsFileInfo::LogFile, trusting(server));

    ASSERT_TRUE(outcome.started);
    EXPECT_EQ(0, outcome.code);
    EXPECT_EQ(200, outcome.status);
    // Content-Length 1331 is the 97-byte preamble plus the 1234 file bytes. The single space after
    // the content is the pad, sent beyond that length. The firmware version header matches the
    // version field in the file name.
    const std::string expected = "POST /DeviceEventProxy/KqxLogServlet?key=OrvaneMusic-browser-v6.6.1.1350-201214-203700.log"
                                 " HTTP/1.1\r\n"
                                 "Connection: keep-alive\r\n"
                                 "Content-Length: 1331\r\n"
                                 "Content-Type: Text\r\n"
                                 "Host: 127.0.0.1\r\n"
                                 "X-Content-Type: SparrelLogFormat-1.0\r\n"
                                 "X-DSN: DEVICE-SERIAL-1\r\n"
                                 "X-DeviceFirmwareVersion: 6.6.1.1350\r\n"
                                 "X-Upload-Tag: OrvaneMusic\r\n"
                                 "X-devicetype: ORVDESKTOP0001\r\n"
        + expectedPreambleStart + "1234\n\n" + content + " ";
    const auto bytes = server.connectionBytes();
    ASSERT_EQ(1u, bytes.size());
    EXPECT_EQ(expected, bytes[0]);
    EXPECT_EQ(97u, Kelvra::createOpsBodyPreamble(QString::fromStdString(path)).size());
}

TEST_F(OpsFileUploadTest, NamesDecideKeyTagAndContentType)
{
    // The file name alone shapes each request. The key percent-encodes a space as %20 and '+' as
    // %2B but keeps '~' and '_'. The tag is OrvaneMusic only for the versioned name and CRASH only
    // for a lowercase .dmp, and unknown otherwise. Kind 1 sends BinaryFile and kind 0 the log
    // format.
    struct Case {
        const char* name;
        int kind;
        const char* key;
        const char* tag;
        const char* contentType;
    } cases[] = {
        {"OrvaneMusic-browser-v6.6.1.1350-201214-203700.log", 0, "OrvaneMusic-browser-v6.6.1.1350-201214-203700.log",
            "OrvaneMusic", "SparrelLogFormat-1.0"},
        {"x.dmp", 1, "x.dmp", "CRASH", "BinaryFile"},
        {"X.DMP", 1, "X.DMP", "unknown", "BinaryFile"},
        {"OrvaneMusic.log", 0, "OrvaneMusic.log", "unknown", "SparrelLogFormat-1.0"},
        {"my log-v1.log", 0, "my%20log-v1.log", "unknown", "SparrelLogFormat-1.0"},
        {"a~b_c+d.log", 0, "a~b_c%2Bd.log", "unknown", "SparrelLogFormat-1.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = file(c.name, "12345");
        const std::string preamble = Kelvra::createOpsBodyPreamble(QString::fromStdString(path));
        const HttpRequest request = Kelvra::createOpsRequest(
            OpsFileInfo{QString::fromStdString(path), c.kind}, "D", preamble, "logs.example");
        EXPECT_EQ(std::string("/DeviceEventProxy/KqxLogServlet?key=") + c.key, request.path);
        EXPECT_EQ(std::string("https://logs.example/DeviceEventProxy/KqxLogServlet?key=") + c.key, request.url);
        EXPECT_EQ(c.tag, request.headers.at("X-Upload-Tag"));
        EXPECT_EQ(c.contentType, request.headers.at("X-Content-Type"));
        // The five-byte file plus the preamble make the announced length. Nine headers means
        // nothing beyond those seen in the full head.
        EXPECT_EQ(std::to_string(preamble.size() + 5), request.headers.at("Content-Length"));
        EXPECT_EQ(9u, request.headers.size());
    }
    // Kind 7, neither log nor dump, yields a request with no method and no headers.
    const HttpRequest unknownKind
        = Kelvra::createOpsRequest(OpsFileInfo{QString::fromStdString(file("a.log", "1")), 7}, "D", "", "h");
    EXPECT_TRUE(unknownKind.method.empty());
    EXPECT_TRUE(unknownKind.headers.empty());
}

TEST_F(OpsFileUploadTest, AFileOfExactlyOneChunkIsSentInOneWrite)
{
    Server server(Server::Scheme::Https);
    server.answerRaw(Server::RawAnswer::Status, 200);
    // 4096 bytes fill exactly one chunk, so one send record appears, with a total equal to the
    // size.
    const std::string content = patterned(4096);
    const Outcome outcome = upload(file("x.dmp", content), OpsFileInfo::CrashDump, trusting(server));

    EXPECT_EQ(0, outcome.code);
    std::size_t sends = 0;
    for (const auto& entry : logs->entries())
        sends += entry.line.find("send ") != std::string::npos ? 1 : 0;
    EXPECT_EQ(1u, sends);
    bool found = false;
    for (const auto& entry : logs->entries())
        found = found || entry.line.find("send 4096 bytes, total:4096 bytes.") != std::string::npos;
    EXPECT_TRUE(found);
    const auto bytes = server.connectionBytes();
    ASSERT_EQ(1u, bytes.size());
    // The final content size plus 7 bytes cover the count and blank line (6 bytes), the content,
    // and the pad space.
    EXPECT_EQ("4096\n\n" + content + " ", bytes[0].substr(bytes[0].size() - content.size() - 7));
}

TEST_F(OpsFileUploadTest, AnyParsedResponseCompletesWithZeroAndItsStatus)
{
    // A parsed 403 or 500 still completes with 0; judging the status is left to the caller.
    for (const int status : {403, 500}) {
        SCOPED_TRACE(status);
        Server server(Server::Scheme::Https);
        server.answerRaw(Server::RawAnswer::Status, status);
        const Outcome outcome = upload(file("a.log", "some log"), OpsFileInfo::LogFile, trusting(server));
        EXPECT_TRUE(outcome.started);
        EXPECT_EQ(0, outcome.code);
        EXPECT_EQ(status, outcome.status);
    }
}

TEST_F(OpsFileUploadTest, FailedStepsCompleteOnceWithMinusOne)
{
    // Each case breaks a different step: without a CA file the TLS handshake fails, a non-HTTP
    // answer fails parsing, and silence runs into the 500 ms limit.
    struct Case {
        const char* name;
        Server::RawAnswer answer;
        bool trusted;
        const char* event;
    } cases[] = {
        {"untrusted certificate", Server::RawAnswer::Status, false, "cannotHandshakeServer"},
        {"garbage answer", Server::RawAnswer::Garbage, true, "httpParsedMismatch"},
        {"silent server", Server::RawAnswer::Silence, true, "uploadTimeLimitReached"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case so event and error counts refer to this case only.
        logs->clear();
        Server server(Server::Scheme::Https);
        server.answerRaw(c.answer, 200);
        Kelvra::OpsUploadEndpoint endpoint = trusting(server);
        if (!c.trusted)
            endpoint.caFile.clear();
        endpoint.timeLimit = std::chrono::milliseconds(500);
        const auto begun = std::chrono::steady_clock::now();
        const Outcome outcome = upload(file("a.log", "some log"), OpsFileInfo::LogFile, endpoint);
        // The short limit must end even the silent case well under five seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
        EXPECT_TRUE(outcome.started);
        EXPECT_EQ(-1, outcome.code);
        // Status 0 because no response was parsed. Exactly one error-level record shows that each
        // failure is reported once.
        EXPECT_EQ(0, outcome.status);
        EXPECT_EQ(1u, logs->withEvent(c.event).size());
        std::size_t errors = 0;
        for (const auto& entry : logs->entries())
            errors += entry.level == 'E' ? 1 : 0;
        EXPECT_EQ(1u, errors);
    }
}

TEST_F(OpsFileUploadTest, RefusedOnEveryAddressReportsCannotAcceptServerOnce)
{
    // A port with nothing listening, so every connection attempt is refused.
    const int port = HelperTest::freePorts(1);
    Kelvra::OpsUploadEndpoint endpoint;
    endpoint.host = "localhost"; // one address per configured family, each refused
    endpoint.port = static_cast<unsigned short>(port);
    const Outcome outcome = upload(file("a.log", "some log"), OpsFileInfo::LogFile, endpoint);
    EXPECT_TRUE(outcome.started);
    EXPECT_EQ(-1, outcome.code);
    // However many addresses are tried, the refusal is reported once, from handleConnect.
    EXPECT_EQ(1u, logs->withEvent("cannotAcceptServer").size());
    EXPECT_EQ(TestSupport::asFieldValue("Kelvra::OpsFileUpload::handleConnect"),
        logs->withEvent("cannotAcceptServer").at(0).field("function"));
}

TEST_F(OpsFileUploadTest, AnEmptyOrUnreadableFileDoesNotStart)
{
    Server server(Server::Scheme::Https);
    server.answerRaw(Server::RawAnswer::Status, 200);
    const std::string empty = file("empty.log", "");
    // An empty file is refused before any connection, with a logFileEmpty record naming its path;
    // a missing file is refused too.
    EXPECT_FALSE(upload(empty, OpsFileInfo::LogFile, trusting(server)).started);
    ASSERT_EQ(1u, logs->withEvent("logFileEmpty").size());
    EXPECT_EQ(empty, logs->withEvent("logFileEmpty")[0].field("path"));
    EXPECT_FALSE(upload(tempHome.tempDir() + "/missing.log", OpsFileInfo::LogFile, trusting(server)).started);

    const std::string locked = file("locked.log", "content");
    ::chmod(locked.c_str(), 0);
    if (::access(locked.c_str(), R_OK) != 0) { // root reads everything
        EXPECT_FALSE(upload(locked, OpsFileInfo::LogFile, trusting(server)).started);
        EXPECT_EQ(1u, logs->withEvent("cannotOpenLogFile").size());
    }
    // None of the refused uploads may reach the server.
    EXPECT_TRUE(server.connectionBytes().empty());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(OpsFileUploadTest, AFileShrinkingWhileSentIsPaddedToTheAnnouncedLength)
{
    Server server(Server::Scheme::Https);
    server.answerRaw(Server::RawAnswer::Status, 200);
    // 12288 bytes make three 4096-byte chunks. The hook cuts the file to 5000 bytes as soon as the
    // first chunk's send record is written.
    const std::string content = patterned(12288);
    const std::string path = file("a.log", content);
    Kelvra::Logging::instance().setLogger(std::make_unique<HookedLogger>(
        logs, "send 4096 bytes", [path] { ASSERT_EQ(0, ::truncate(path.c_str(), 5000)); }));

    const Outcome outcome = upload(path, OpsFileInfo::LogFile, trusting(server));

    EXPECT_EQ(0, outcome.code);
    EXPECT_EQ(200, outcome.status);
    const auto mismatches = logs->withEvent("sentDataContentLengthMisMatch");
    // The mismatch is reported twice; the first report gives the announced 12288 and the 5000
    // bytes actually read.
    ASSERT_EQ(2u, mismatches.size());
    EXPECT_EQ("12288", mismatches[0].field("contentLength"));
    EXPECT_EQ("5000", mismatches[0].field("sentAmount"));
    const auto bytes = server.connectionBytes();
    ASSERT_EQ(1u, bytes.size());
    // The 7288 missing bytes (12288 - 5000) go out as spaces, so the body still fills the
    // announced length, and the usual pad space comes after the real content.
    const std::string tail = "12288\n\n" + content.substr(0, 5000) + " " + std::string(7288, ' ');
    ASSERT_GE(bytes[0].size(), tail.size());
    EXPECT_EQ(tail, bytes[0].substr(bytes[0].size() - tail.size()));
}

// The program's end stops an exchange waiting on a silent server at once, so that its thread can be
// joined, and refuses any later one.
TEST_F(OpsFileUploadTest, StopAllEndsARunningExchangeAndRefusesNewOnes)
{
    Server server(Server::Scheme::Https);
    server.answerRaw(Server::RawAnswer::Silence, 200);
    Kelvra::OpsUploadEndpoint endpoint = trusting(server);
    // A 60-second limit makes sure the exchange can end early only through stopAll.
    endpoint.timeLimit = std::chrono::seconds(60);
    auto info = std::make_shared<OpsFileInfo>(OpsFileInfo{QString::fromStdString(file("a.log", "some log")),
        OpsFileInfo::LogFile});
    bool completed = false;
    OpsFileUpload running(info, "DEVICE-SERIAL-1", Kelvra::Event::DEFAULT_THREAD,
        [&completed](int) { completed = true; }, endpoint);
    // Start runs on its own thread so the test can call stopAll while that exchange is busy.
    auto started = std::async(std::launch::async, [&running] { return running.Start(); });
    ASSERT_TRUE(server.waitForConnections(1, std::chrono::seconds(20)));

    const auto begun = std::chrono::steady_clock::now();
    OpsFileUpload::stopAll();
    ASSERT_EQ(std::future_status::ready, started.wait_for(std::chrono::seconds(20)));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
    // Start still reports true because the exchange had begun, yet the callback never runs for the
    // stopped exchange.
    EXPECT_TRUE(started.get());

    OpsFileUpload later(info, "DEVICE-SERIAL-1", Kelvra::Event::DEFAULT_THREAD,
        [&completed](int) { completed = true; }, endpoint);
    // After stopAll a new Start is refused, and the refusal is recorded once as uploadsStopped.
    EXPECT_FALSE(later.Start());
    EXPECT_EQ(1u, logs->withEvent("uploadsStopped").size());
    EXPECT_FALSE(completed);
}

} // namespace
