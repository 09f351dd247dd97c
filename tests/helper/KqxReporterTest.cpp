/*
 * Tests the reporter that, once constructed, prunes and scans the logs and crash-report folders
 * and hands the chosen files to an upload queue that talks to a loopback HTTPS server. The fixture
 * points the DeviceEventLog settings at that server and captures records at every level. Tests
 * then inspect files, log records and the requests the server saw. Work done inside the
 * constructor is checked as soon as it returns. Upload results arrive on the main thread's event
 * queue, so tests pump events with pumpUntil before checking them. Teardown resets the reporter
 * and drains the upload thread before the server member is destroyed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <thread>

#include <utime.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include "helper/KqxReporter.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/KelvraSettings.h"
#include "native/Util/Logging.h"
#include "native/Util/StorageLocations.h"
#include "support/Fixtures.h"
#include "support/LogCapture.h"
#include "support/LoopbackHttpServer.h"
#include "support/TempHome.h"

namespace {

using Kelvra::KqxReporter;
using Server = TestSupport::LoopbackHttpServer;

// Returns the request line's text after "?key=" up to the next space, which is the uploaded file's
// name as the server received it.
std::string keyOf(const std::string& bytes)
{
    const std::size_t start = bytes.find("?key=") + 5;
    return bytes.substr(start, bytes.find(' ', start) - start);
}

bool exists(const std::string& path)
{
    return QFileInfo::exists(QString::fromStdString(path));
}

class KqxReporterTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        // Lowered to trace so records of any level reach the capture; TearDown puts it back to
        // info.
        Kelvra::Logging::instance().setMinLogLevel("trace");
        logs = TestSupport::captureLogs();
        // The logs and crash folders come from the storage locations, which must be set up under
        // the temporary home before their paths are read.
        ASSERT_TRUE(Kelvra::Storage::InitStorageLocations());
        logsFolder = Kelvra::Storage::getLogsDirectory().toStdString();
        crashFolder = Kelvra::Storage::getCrashReportsDirectory().toStdString();
        // The reporter's endpoint comes from these settings, so they are written and synced before
        // any test builds a reporter. The CA file is what lets the client accept the loopback
        // server's certificate.
        Kelvra::KelvraSettings settings;
        settings.setValue("DeviceEventLog/host", "127.0.0.1");
        settings.setValue("DeviceEventLog/port", server.port());
        settings.setValue("DeviceEventLog/caFile", QString::fromStdString(server.certificateFile()));
        settings.sync();
        // By default every request gets 200; tests that need other statuses replace this answer.
        server.answerRaw(Server::RawAnswer::Status, 200);
    }

    void TearDown() override
    {
        // The reporter goes first so it queues nothing new while the upload thread is drained
        // below.
        reporter.reset();
        // What the upload thread still holds runs out before the server goes.
        std::promise<void> drained;
        Kelvra::Event::Dispatcher::post(Kelvra::Event::DEFAULT_THREAD, [&drained] { drained.set_value(); });
        // Gives up after 20 seconds rather than hang the whole suite if the upload thread is
        // stuck.
        drained.get_future().wait_for(std::chrono::seconds(20));
        // Delivers results the upload thread already posted to the main thread, before the fixture
        // goes away.
        QCoreApplication::processEvents();
        Kelvra::Logging::instance().setMinLogLevel("info");
    }

    // Writes a file into the logs folder, ten bytes by default, and returns its full path; an
    // empty string makes an empty file.
    std::string logFile(const std::string& name, const std::string& bytes = "0123456789") const
    {
        TestSupport::writeFile(logsFolder + "/" + name, bytes);
        return logsFolder + "/" + name;
    }

    // Runs the main thread's events until the condition holds or 20 seconds passed.
    template <class Condition> bool pumpUntil(Condition condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            // Each round handles up to 10 ms of queued events and then sleeps briefly, so the
            // deadline is checked every few milliseconds.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    std::size_t events(const std::string& name) const { return logs->withEvent(name).size(); }

    bool hasText(const std::string& text) const
    {
        for (const auto& entry : logs->entries()) {
            if (entry.line.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    // Sorted because uploads finish in no fixed order; the server records one connection, and so
    // one key, per upload.
    std::vector<std::string> sortedKeys() const
    {
        std::vector<std::string> keys;
        for (const std::string& bytes : server.connectionBytes())
            keys.push_back(keyOf(bytes));
        std::sort(keys.begin(), keys.end());
        return keys;
    }

    Server server{Server::Scheme::Https};
    std::shared_ptr<TestSupport::LogRecords> logs;
    std::string logsFolder;
    std::string crashFolder;
    std::unique_ptr<KqxReporter> reporter;
};

TEST_F(KqxReporterTest, TheFirstPassSortsFilesByName)
{
    // These three carry a version and two six-digit fields. The reporter deletes the helper log
    // without naming it in any record, deletes the empty main log with a DELETING EMPTY record,
    // and uploads the browser log.
    const std::string helperLog = logFile("OrvaneMusicHelper-v6.6.1.1350-201214-203700.log");
    const std::string emptyMain = logFile("OrvaneMusic-v6.6.1.1350-201214-203701.log", "");
    const std::string main = logFile("OrvaneMusic-browser-v6.6.1.1350-201214-203702.log");
    // Each of these must stay in place and appear in exactly one skippingLogFile record: names
    // without a version, a file of another kind, a five-digit date field, and a lowercase product
    // name.
    const std::vector<std::string> skipped{"OrvaneMusic.log", "OrvaneMusicHelper.log", "cef_log.txt",
        "OrvaneMusic-v6.6.1.1350-20121-203700.log", "orvanemusic-v6.6.1.1350-201214-203700.log"};
    for (const std::string& name : skipped)
        logFile(name);
    // Only the lowercase .dmp extension counts as a crash dump; the uppercase twin must stay
    // untouched.
    TestSupport::writeFile(crashFolder + "/a1b2.dmp", "dump");
    TestSupport::writeFile(crashFolder + "/a1b2.DMP", "dump");

    // The first pass runs inside the constructor, so its deletions and records can be checked
    // before any event is pumped.
    reporter = std::make_unique<KqxReporter>();

    EXPECT_FALSE(exists(helperLog));
    EXPECT_FALSE(exists(emptyMain));
    EXPECT_TRUE(hasText("fileInfo.fileName () = OrvaneMusic-v6.6.1.1350-201214-203701.log << DELETING EMPTY >>"));
    EXPECT_TRUE(hasText("fileInfo.fileName () = OrvaneMusic-browser-v6.6.1.1350-201214-203702.log << UPLOADING >>"));
    EXPECT_FALSE(hasText("OrvaneMusicHelper-v6.6.1.1350-201214-203700.log"));
    for (const std::string& name : skipped) {
        SCOPED_TRACE(name);
        std::size_t found = 0;
        for (const auto& entry : logs->withEvent("skippingLogFile"))
            found += entry.field("filename") == TestSupport::asFieldValue(name) ? 1 : 0;
        EXPECT_EQ(1u, found);
    }

    // There are two uploads, the browser log and the lowercase dump. Each file is deleted once its
    // success reaches the main thread.
    ASSERT_TRUE(pumpUntil([&] { return events("logUploadSuccess") == 2; }));
    EXPECT_EQ((std::vector<std::string>{"OrvaneMusic-browser-v6.6.1.1350-201214-203702.log", "a1b2.dmp"}),
        sortedKeys());
    EXPECT_FALSE(exists(main));
    EXPECT_FALSE(exists(crashFolder + "/a1b2.dmp"));
    EXPECT_TRUE(exists(crashFolder + "/a1b2.DMP"));
    for (const std::string& name : skipped)
        EXPECT_TRUE(exists(logsFolder + "/" + name)) << name;
}

TEST_F(KqxReporterTest, RefusedFilesAreDeletedAndFailedOnesStay)
{
    std::atomic<int> serverErrors{0};
    // Answers by each request's key: the 203700 file always gets 403, and the 203701 file gets one
    // 500, then 200.
    server.answerRawStatus([&](const std::string& bytes) {
        const std::string key = keyOf(bytes);
        if (key.find("203700") != std::string::npos)
            return 403;
        // Fails once, then goes through on the queue's own retry.
        return key.find("203701") != std::string::npos && serverErrors++ == 0 ? 500 : 200;
    });
    const std::string refused = logFile("OrvaneMusic-v6.6.1.1350-201214-203700.log");
    const std::string failing = logFile("OrvaneMusic-v6.6.1.1350-201214-203701.log");

    reporter = std::make_unique<KqxReporter>();

    // The refused file is deleted at once and recorded as discarded with no archive path. The 500
    // leaves its file in place for a retry.
    ASSERT_TRUE(pumpUntil([&] { return events("LogUploadFailed") == 2; }));
    EXPECT_FALSE(exists(refused));
    ASSERT_EQ(1u, events("LogFileDiscarded"));
    EXPECT_EQ("", logs->withEvent("LogFileDiscarded")[0].field("archivePath"));
    std::map<std::string, std::string> codes;
    for (const auto& entry : logs->withEvent("LogUploadFailed"))
        codes[entry.field("name")] = entry.field("error") + "/" + entry.field("httpCode");
    EXPECT_EQ("0/403", codes[TestSupport::asFieldValue(refused)]);
    EXPECT_EQ("0/500", codes[TestSupport::asFieldValue(failing)]);
    EXPECT_TRUE(exists(failing));

    // The retry goes through the uploader's own delayed post, and only its success deletes the
    // file.
    ASSERT_TRUE(pumpUntil([&] { return events("logUploadSuccess") == 1; }));
    EXPECT_EQ(TestSupport::asFieldValue(failing), logs->withEvent("logUploadSuccess")[0].field("name"));
    EXPECT_FALSE(exists(failing));
}

TEST_F(KqxReporterTest, AFileThatCannotBeDeletedAfterSuccessIsReported)
{
    const std::string path = logFile("OrvaneMusic-v6.6.1.1350-201214-203700.log");
    reporter = std::make_unique<KqxReporter>();
    // Waiting for the connection makes sure the upload is under way before the file is swapped
    // out.
    ASSERT_TRUE(server.waitForConnections(1, std::chrono::seconds(20)));
    // The upload has read the whole file by now; its success reaches the reporter only with the main
    // thread's events. A folder in the file's place cannot be removed as a file.
    ASSERT_TRUE(QFile::remove(QString::fromStdString(path)));
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(path)));
    TestSupport::writeFile(path + "/inside", "x");

    // The success is still counted once, the deletion failure names the same path, and the
    // directory's content survives.
    ASSERT_TRUE(pumpUntil([&] { return events("logFileDeletionError") == 1; }));
    EXPECT_EQ(1u, events("logUploadSuccess"));
    EXPECT_EQ(TestSupport::asFieldValue(path), logs->withEvent("logFileDeletionError")[0].field("name"));
    EXPECT_TRUE(exists(path + "/inside"));
}

TEST_F(KqxReporterTest, RetentionRunsBeforeTheScan)
{
    // Gives the 120 files modification times 60 seconds apart from a fixed base, with old-0 the
    // oldest.
    for (int i = 0; i < 120; ++i) {
        const std::string path = logFile("old-" + std::to_string(i) + ".txt");
        const utimbuf times{1600000000 + i * 60, 1600000000 + i * 60};
        ASSERT_EQ(0, ::utime(path.c_str(), &times));
    }
    reporter = std::make_unique<KqxReporter>();
    const QStringList left = QDir(QString::fromStdString(logsFolder)).entryList(QDir::Files);
    // Retention keeps the newest 100, so old-0 to old-19 go. Every survivor is then named in one
    // skippingLogFile record, which shows the scan only saw what pruning left.
    EXPECT_EQ(100, left.size());
    EXPECT_FALSE(left.contains("old-19.txt"));
    EXPECT_TRUE(left.contains("old-20.txt"));
    EXPECT_EQ(100u, events("skippingLogFile"));
}

TEST_F(KqxReporterTest, AnEmptyCrashDumpIsOfferedButNeverDeleted)
{
    const std::string dump = crashFolder + "/empty.dmp";
    TestSupport::writeFile(dump, "");
    reporter = std::make_unique<KqxReporter>();
    // Unlike an empty log, an empty dump is queued. Its upload cannot start, so it fails with
    // error 0 and status 0 without any connection, and the file stays.
    ASSERT_TRUE(pumpUntil([&] { return events("LogUploadFailed") == 1; }));
    const auto failed = logs->withEvent("LogUploadFailed")[0];
    EXPECT_EQ("0", failed.field("error"));
    EXPECT_EQ("0", failed.field("httpCode"));
    EXPECT_TRUE(exists(dump));
    EXPECT_TRUE(server.connectionBytes().empty());
}

} // namespace
