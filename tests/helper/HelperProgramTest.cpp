/*
 * Runs the built helper end to end as a child process. Each test copies it, together with a main
 * program that records its launches, into a bin folder of a temporary home. It then drives the
 * helper with QProcess and checks exit codes, the port it listens on and the log it leaves. A
 * running instance is started with startHelper and ended by a second start with --kill. A
 * QtLocalPeer held by the test makes a started helper act as the second instance and forward its
 * arguments. Other tests cover the serial form of the argument list, start-up failures and an
 * HTTPS request made with curl.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>

#include "HelperTestSupport.h"
#include "helper/HelperApp.h"
#include "helper/ServerCredentials.h"
#include "native/Util/KelvraSettings.h"
#include "platform/qtsingle/QtLocalPeer.h"
#include "support/SelfSignedCertificate.h"
#include "support/TempHome.h"

namespace {

using Kelvra::HelperApp;

// Sent as the Origin header of every curl request in the client test.
const std::string storeOrigin = "https://www.orvane-store.com.example";

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Collects the command's standard output until end of file. It gives "" when popen fails, and
// standard error is not captured.
std::string runCommand(const std::string& command)
{
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            output.append(buffer, n);
        ::pclose(pipe);
    }
    return output;
}

// A TCP connection attempt to the loopback address; success means something listens on the port.
bool accepts(int port)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(socket);
    return connected;
}

TEST(HelperMessage, TheArgumentListTravelsAsBase64OfItsDataStream)
{
    const QStringList arguments{"/bin/orvane-music-helper", "--kill"};
    // The fixed text pins the serial form, so serializeList and deserializeArguments are each
    // checked against it.
    const QString golden = "AAAAAgAAADAALwBiAGkAbgAvAG8AcgB2AGEAbgBlAC0AbQB1AHMAaQBjAC0AaABlAGwAcABlAHIAAAAMAC0ALQBrAGkAbABs";
    EXPECT_EQ(golden, HelperApp::serializeList(arguments));
    EXPECT_EQ(arguments, HelperApp::deserializeArguments(golden));
    // Cut short or no base64 at all: what could be read, never a crash.
    EXPECT_TRUE(HelperApp::deserializeArguments(golden.left(20)).size() <= 1);
    // Text that is not base64 gives an empty list.
    EXPECT_TRUE(HelperApp::deserializeArguments("%%%not base64").isEmpty());
}

// The built helper beside a stand-in main program, in the test's own home.
class HelperProgramTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        folder = tempHome.tempDir() + "/bin";
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder)));
        helper = QString::fromStdString(folder + "/orvane-music-helper");
        ASSERT_TRUE(QFile::copy(HELPER_PROGRAM, helper));
        mainProgram = QString::fromStdString(folder + "/orvane-music");
        ASSERT_TRUE(QFile::copy(FAKE_MAIN_PROGRAM, mainProgram));
        recordFile = tempHome.tempDir() + "/launches.txt";
        // The copied main program writes each launch to the file this variable names, and the
        // client test reads that file.
        setenv("ORVANE_FAKE_MAIN_RECORD", recordFile.c_str(), 1);
        // port holds what freePorts(4) returns; it is passed with --port and is the port
        // startHelper polls.
        port = HelperTest::freePorts(4);
        // The log folder under the data home; a file placed at its parent's path makes start-up
        // fail.
        logs = tempHome.dataHome() + "/Orvane Music/Logs";
    }

    void TearDown() override
    {
        // Only a still-running instance is ended. A --kill start asks it to stop, and it is killed
        // if it has not ended after 10 seconds, so the next test finds no instance holding the
        // identity or the port.
        if (running.state() != QProcess::NotRunning) {
            run({"--kill"});
            if (!running.waitForFinished(10000))
                running.kill();
            running.waitForFinished(5000);
        }
        unsetenv("ORVANE_FAKE_MAIN_RECORD");
    }

    // Runs the helper to its end; its exit code, or -1 when it did not end within 20 seconds.
    int run(const QStringList& arguments)
    {
        QProcess process;
        process.start(helper, arguments);
        if (!process.waitForFinished(20000)) {
            process.kill();
            process.waitForFinished(5000);
            return -1;
        }
        // A crash gives -2, kept apart from -1 for a run that did not end.
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    }

    // Starts the running instance and waits until it listens on the first of its ports.
    bool startHelper(const QStringList& arguments)
    {
        running.start(helper, arguments);
        if (!running.waitForStarted(10000))
            return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Polls every 20 ms for up to 20 seconds, and gives up at once if the process has already
        // ended.
        while (std::chrono::steady_clock::now() < deadline) {
            if (running.state() == QProcess::NotRunning)
                return false;
            if (accepts(port))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    QStringList portArguments(const char* option = "--port") const
    {
        return {option, QString::number(port)};
    }

    std::vector<std::string> logFiles() const
    {
        std::vector<std::string> names;
        for (const QString& name : QDir(QString::fromStdString(logs)).entryList(QDir::Files))
            names.push_back(name.toStdString());
        return names;
    }

    std::string folder;
    QString helper;
    QString mainProgram;
    std::string recordFile;
    std::string logs;
    int port = 0;
    QProcess running;
};

TEST_F(HelperProgramTest, PortOptionsInAnyCaseAndKillFromASecondStart)
{
    for (const char* option : {"--port", "--PORT"}) {
        SCOPED_TRACE(option);
        // A fresh port for each spelling, so the second pass does not meet the port of the first
        // instance.
        port = HelperTest::freePorts(4);
        ASSERT_TRUE(startHelper(portArguments(option)));
        // A start with no arguments while an instance runs ends with 0 and leaves the running one
        // up.
        EXPECT_EQ(0, run({}));
        EXPECT_EQ(QProcess::Running, running.state());
        // "--Kill" in mixed case still stops the running instance, which then ends with 0 and
        // stops listening.
        EXPECT_EQ(0, run({"--Kill"}));
        ASSERT_TRUE(running.waitForFinished(10000));
        EXPECT_EQ(0, running.exitCode());
        EXPECT_FALSE(accepts(port));
    }
}

TEST_F(HelperProgramTest, ANormalEndWritesShutdownOnceAndRollsTheLog)
{
    ASSERT_TRUE(startHelper(portArguments()));
    EXPECT_EQ(0, run({"--kill"}));
    ASSERT_TRUE(running.waitForFinished(10000));
    const auto names = logFiles();
    ASSERT_EQ(1u, names.size());
    // rfind at position 0 checks that the name starts with the finished-log prefix.
    EXPECT_EQ(0u, names[0].rfind("OrvaneMusicHelper-v6.6.1.1350-", 0)) << names[0];
    const std::string text = readFile(logs + "/" + names[0]);
    // Shutdown is logged once, and the guard against a second shutdown never fires.
    EXPECT_EQ(1u, HelperTest::occurrences(text, "Begin helper shutdown"));
    EXPECT_EQ(0u, HelperTest::occurrences(text, "Helper shutdown already in progress"));
    EXPECT_EQ(1u, HelperTest::occurrences(text, "settingKelvPath"));
}

TEST_F(HelperProgramTest, ASecondStartForwardsItsArgumentList)
{
    // The test holds the instance identity, so the helper takes itself for the second instance.
    QtLocalPeer holder(nullptr, "Orvane Music Helper");
    ASSERT_FALSE(holder.isClient());
    QString message;
    QObject::connect(&holder, &QtLocalPeer::messageReceived, [&](const QString& text) { message = text; });
    QProcess second;
    second.start(helper, {"play", "--port", "x"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Events are processed while waiting so the holder can receive the message; waitForFinished
    // alone would not deliver it.
    while (second.state() != QProcess::NotRunning && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        second.waitForFinished(10);
    }
    ASSERT_EQ(QProcess::NotRunning, second.state());
    // The second instance ends with 0, although a non-number port ends a lone start with 1 in
    // StartUpFailuresEndWithOne; it forwards without checking its options.
    EXPECT_EQ(0, second.exitCode());
    // The forwarded list starts with the helper's own path, followed by the arguments.
    EXPECT_EQ(HelperApp::serializeList({helper, "play", "--port", "x"}), message);
}

// A second start runs one reporter pass while it is being built, which hands a finished log file to the
// upload thread. The instance ends once it has forwarded its arguments: the upload still being set up
// then (here reading a long list of trusted certificates) must not meet the exit's clean-up of the TLS
// library, which crashed the process.
TEST_F(HelperProgramTest, ASecondStartEndsTheUploadItsReporterBegan)
{
    const std::string pem = TestSupport::makeSelfSignedCertificate().certificatePem;
    std::string manyCertificates;
    // Ten thousand copies make reading the trusted list slow, so the upload is still being set up
    // when the instance exits.
    for (int i = 0; i < 10000; ++i)
        manyCertificates += pem;
    const std::string caFile = tempHome.tempDir() + "/trusted.pem";
    TestSupport::writeTextFile(caFile, manyCertificates);
    {
        Kelvra::KelvraSettings settings;
        settings.setValue("DeviceEventLog/host", "127.0.0.1");
        // The upload settings point at the loopback address and a port from freePorts(1), with the
        // long certificate list as the trusted file.
        settings.setValue("DeviceEventLog/port", HelperTest::freePorts(1));
        settings.setValue("DeviceEventLog/caFile", QString::fromStdString(caFile));
        settings.sync();
    }
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(logs)));
    // A finished main-program log gives the reporter pass something to hand to the upload.
    TestSupport::writeTextFile(logs + "/OrvaneMusic-v6.6.1.1350-171217-120000.log", "finished log\n");

    QtLocalPeer holder(nullptr, "Orvane Music Helper");
    ASSERT_FALSE(holder.isClient());
    QProcess second;
    second.start(helper, {"play"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (second.state() != QProcess::NotRunning && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        second.waitForFinished(10);
    }
    ASSERT_EQ(QProcess::NotRunning, second.state());
    EXPECT_EQ(QProcess::NormalExit, second.exitStatus());
    // Standard error is shown if the exit code is not 0.
    EXPECT_EQ(0, second.exitCode()) << second.readAllStandardError().toStdString();
}

TEST_F(HelperProgramTest, StartUpFailuresEndWithOne)
{
    struct Case {
        const char* name;
        QStringList arguments;
        std::function<void()> prepare;
    } cases[] = {
        {"kill with none running", {"--kill"}, [] {}},
        {"port above 65535", {"--port", "65536"}, [] {}},
        {"port no number", {"--port", "abc"}, [] {}},
        {"port missing", {"--port"}, [] {}},
        {"main program not executable", {}, [this] { QFile(mainProgram).setPermissions(QFileDevice::ReadOwner); }},
        {"main program missing", {}, [this] { QFile::remove(mainProgram); }},
    };
    // The cases run in order on one fixture and change it as they go: the permission case leaves
    // the main program readable only by its owner, and the last case removes it. 65536 is one
    // above the largest 16-bit port number.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        EXPECT_EQ(1, run(c.arguments));
    }
}

TEST_F(HelperProgramTest, AFileWhereTheDataFolderGoesEndsWithOne)
{
    QDir().mkpath(QString::fromStdString(tempHome.dataHome()));
    // A regular file sits where the data folder should go; the helper ends with 1 and never
    // listens on the port.
    std::ofstream(tempHome.dataHome() + "/Orvane Music") << "not a folder";
    EXPECT_EQ(1, run({"--port", QString::number(port)}));
    EXPECT_FALSE(accepts(port));
}

TEST_F(HelperProgramTest, ARealClientReachesTheStartedHelper)
{
    const auto certificate = TestSupport::makeSelfSignedCertificate();
    const std::string certificateFile = tempHome.tempDir() + "/server.pem";
    TestSupport::writeTextFile(certificateFile, certificate.certificatePem);
    // Stores the generated certificate and key, together with fixed byte strings of 32 and 16
    // bytes, for the helper to serve.
    ASSERT_TRUE(Kelvra::ServerCredentials::store(
        certificate.certificateDer, certificate.privateKeyDer, std::string(32, '\x11'), std::string(16, '\x22')));
    ASSERT_TRUE(startHelper(portArguments()));

    // --cacert trusts only the generated certificate, and -i keeps the status line and headers for
    // parseWire.
    const std::string curl = "curl -s -i --http1.1 --cacert '" + certificateFile + "' -H 'Origin: " + storeOrigin
        + "' https://127.0.0.1:" + std::to_string(port);
    const auto system = HelperTest::parseWire(runCommand(curl + "/kelvra"));
    EXPECT_EQ("HTTP/1.1 200 OK", system.statusLine);
    EXPECT_NE(std::string::npos, system.body.find("\"version\":\"6.6.1.1350\"")) << system.body;
    const auto play = HelperTest::parseWire(runCommand(curl + "/play/abc"));
    EXPECT_EQ("{ \"status\": \"success\" }", play.body);
    // The main program is launched asynchronously, so its record file is polled for up to 10
    // seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (readFile(recordFile).find("play/abc") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The main program records its start, then the forwarded play request.
    EXPECT_EQ("start\nplay/abc\n", readFile(recordFile));
}

} // namespace
