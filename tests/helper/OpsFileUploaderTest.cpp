/*
 * Tests the queue that runs one upload at a time on the upload thread, retries its head and
 * reports each outcome through the uploadSuccess and uploadFailure signals. The fixture writes the
 * settings for a loopback HTTPS server before creating the uploader. It records each signal as a
 * line in emission order. It also replaces the uploader's delayed post with one that records each
 * requested delay and posts the retry at once. A retry budget caps how many retries are really
 * posted, so a server that always fails ends the chain. Teardown drains the upload thread before
 * the uploader, and then the server, go away.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include <QFile>

#include "helper/OpsFileUploader.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/KelvraSettings.h"
#include "support/Fixtures.h"
#include "support/LogCapture.h"
#include "support/LoopbackHttpServer.h"
#include "support/SanitizerSlowdown.h"
#include "support/TempHome.h"

namespace {

using Kelvra::OpsFileInfo;
using Kelvra::OpsFileUploader;
using Server = TestSupport::LoopbackHttpServer;

// How long a test waits for the uploads it asked for: each one is a TLS connection of its own, which
// takes seconds in a sanitizer build on a busy machine. A test that gave up early would end while an
// upload still runs.
constexpr std::chrono::seconds opsFileUploaderWaitLimit = std::chrono::seconds(20) * TestSupport::sanitizerSlowdown;

// The signals in the order they were emitted, as "success <name>" or "failure <name> <error> <status>".
class SignalRecord {
public:
    void add(const std::string& line)
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_lines.push_back(line);
        }
        // Notified after the lock is released so a woken waiter does not block on it again.
        m_changed.notify_all();
    }

    std::vector<std::string> waitFor(std::size_t count)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        // Returns whatever lines exist once the count is reached or the limit passes, so a test
        // sees a short list instead of hanging. A count of 0 returns the current lines at once.
        m_changed.wait_for(guard, opsFileUploaderWaitLimit, [&] { return m_lines.size() >= count; });
        return m_lines;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

std::string nameOf(const QString& path)
{
    // Returns the text after the last '/'; a path without '/' comes back whole, since lastIndexOf
    // gives -1.
    return path.mid(path.lastIndexOf('/') + 1).toStdString();
}

// The file name in a recorded request line: "POST /...?key=<name> HTTP/1.1".
std::string opsFileUploaderKeyOf(const std::string& bytes)
{
    const std::size_t start = bytes.find("?key=") + 5;
    return bytes.substr(start, bytes.find(' ', start) - start);
}

class OpsFileUploaderTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        logs = TestSupport::captureLogs();
        Kelvra::KelvraSettings settings;
        settings.setValue("DeviceEventLog/host", "127.0.0.1");
        settings.setValue("DeviceEventLog/port", server.port());
        settings.setValue("DeviceEventLog/caFile", QString::fromStdString(server.certificateFile()));
        settings.sync();
        uploader = std::make_shared<OpsFileUploader>();
        // Direct connections run the handlers at once on the emitting thread, so signals are
        // recorded without any Qt event loop.
        QObject::connect(uploader.get(), &OpsFileUploader::uploadSuccess, uploader.get(),
            [this](QString path) { record.add("success " + nameOf(path)); }, Qt::DirectConnection);
        QObject::connect(uploader.get(), &OpsFileUploader::uploadFailure, uploader.get(),
            [this](QString path, int error, int status) {
                record.add("failure " + nameOf(path) + " " + std::to_string(error) + " " + std::to_string(status));
            },
            Qt::DirectConnection);
        // A test clock: every retry is recorded and runs at once.
        uploader->setDelayedPost([this](std::function<void()> task, boost::posix_time::time_duration delay) {
            {
                std::lock_guard<std::mutex> guard(delaysLock);
                delays.push_back(delay.total_microseconds());
                if (delays.size() > retryBudget)
                    return;
            }
            // Posted with no wait, so a test sees in moments what would otherwise take the real
            // delay.
            Kelvra::Event::Dispatcher::post(Kelvra::Event::DEFAULT_THREAD, Kelvra::Event::Task(std::move(task)));
        });
    }

    void TearDown() override
    {
        // Lets the upload thread finish what it holds of this uploader before the server goes.
        drain();
        uploader.reset();
    }

    // Waits until the upload thread has run what was posted to it so far.
    static void drain()
    {
        std::promise<void> drained;
        Kelvra::Event::Dispatcher::post(Kelvra::Event::DEFAULT_THREAD, [&drained] { drained.set_value(); });
        drained.get_future().wait_for(opsFileUploaderWaitLimit);
    }

    QString file(const std::string& name, const std::string& bytes = "log text") const
    {
        const std::string path = tempHome.tempDir() + "/" + name;
        TestSupport::writeFile(path, bytes);
        return QString::fromStdString(path);
    }

    std::vector<std::string> keys() const
    {
        std::vector<std::string> found;
        for (const std::string& bytes : server.connectionBytes())
            found.push_back(opsFileUploaderKeyOf(bytes));
        return found;
    }

    std::vector<std::int64_t> recordedDelays()
    {
        std::lock_guard<std::mutex> guard(delaysLock);
        return delays;
    }

    Server server{Server::Scheme::Https};
    std::shared_ptr<TestSupport::LogRecords> logs;
    std::shared_ptr<OpsFileUploader> uploader;
    SignalRecord record;
    std::mutex delaysLock;
    std::vector<std::int64_t> delays;
    std::size_t retryBudget = 100;
};

TEST_F(OpsFileUploaderTest, QueueOperationsRefuseOtherThreads)
{
    const auto info = std::make_shared<OpsFileInfo>(OpsFileInfo{file("a.log"), 0});
    // Called from the test thread rather than the upload thread, both queue operations must throw
    // with this message.
    const std::vector<std::function<void()>> calls{
        [&] { uploader->queueUpload(info); }, [&] { uploader->processNextUpload(); }};
    for (const auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const Kelvra::Event::Dispatcher::InvalidThreadException& error) {
            EXPECT_STREQ("Modifications to upload queue must occur on the File Upload thread.", error.what());
        }
    }
}

TEST_F(OpsFileUploaderTest, ADuplicateIsRefusedAndTheSameFileQueuesAgainAfterSuccess)
{
    server.answerRaw(Server::RawAnswer::Status, 200);
    const QString path = file("a.log");
    uploader->uploadLogFile(path);
    // The second call comes while the first is still queued, so it is refused with a
    // DuplicateFileWarning and emits no signal.
    uploader->uploadLogFile(path);
    EXPECT_EQ((std::vector<std::string>{"success a.log"}), record.waitFor(1));
    EXPECT_EQ(1u, logs->withEvent("DuplicateFileWarning").size());
    EXPECT_EQ(path.toStdString(), logs->withEvent("DuplicateFileWarning").at(0).field("fileName"));

    // After the success the path is free again, so this call uploads it a second time.
    uploader->uploadLogFile(path);
    EXPECT_EQ((std::vector<std::string>{"success a.log", "success a.log"}), record.waitFor(2));
    EXPECT_EQ((std::vector<std::string>{"a.log", "a.log"}), keys());
    bool completeRecord = false;
    // Requires an INFO record from OpsFileUploader reporting the finished upload with status 200.
    for (const auto& entry : logs->entries())
        completeRecord = completeRecord
            || entry.line.find("INFO in OpsFileUploader line") != std::string::npos
                && entry.line.find(": Log upload complete.  Status = 200") != std::string::npos;
    EXPECT_TRUE(completeRecord);
}

TEST_F(OpsFileUploaderTest, AHeadThatCannotStartFailsAndTheNextStarts)
{
    server.answerRaw(Server::RawAnswer::Status, 200);
    uploader->uploadLogFile(file("empty.log", ""));
    uploader->uploadCrashDump(file("b.dmp"));
    // The empty file cannot start, so it fails with error 0 and status 0 and never reaches the
    // server. The dump behind it then goes out as BinaryFile.
    EXPECT_EQ((std::vector<std::string>{"failure empty.log 0 0", "success b.dmp"}), record.waitFor(2));
    EXPECT_EQ((std::vector<std::string>{"b.dmp"}), keys());
    EXPECT_TRUE(server.connectionBytes().at(0).find("X-Content-Type: BinaryFile\r\n") != std::string::npos);
}

TEST_F(OpsFileUploaderTest, AVanishedHeadIsDroppedAndTheQueueGoesOn)
{
    server.answerRaw(Server::RawAnswer::Status, 200);
    const QString gone = file("gone.log");
    ASSERT_TRUE(QFile::remove(gone));
    // A file missing when its turn comes is dropped with pendingFileMissing and emits no signal.
    uploader->uploadLogFile(gone);
    uploader->uploadLogFile(file("b.log"));
    EXPECT_EQ((std::vector<std::string>{"success b.log"}), record.waitFor(1));
    EXPECT_EQ(1u, logs->withEvent("pendingFileMissing").size());
    EXPECT_EQ((std::vector<std::string>{"b.log"}), keys());
}

TEST_F(OpsFileUploaderTest, AServerErrorRetriesTheHeadWhileTheOthersWait)
{
    std::atomic<int> answersForA{0};
    server.answerRawStatus([&](const std::string& bytes) {
        // Only the first request for a.log gets 500.
        return opsFileUploaderKeyOf(bytes) == "a.log" && answersForA++ == 0 ? 500 : 200;
    });
    uploader->uploadLogFile(file("a.log"));
    uploader->uploadLogFile(file("b.log"));
    uploader->uploadLogFile(file("c.log"));
    EXPECT_EQ((std::vector<std::string>{"failure a.log 0 500", "success a.log", "success b.log", "success c.log"}),
        record.waitFor(4));
    EXPECT_EQ((std::vector<std::string>{"a.log", "a.log", "b.log", "c.log"}), keys());
    // There is one retry, at the first delay of 1000 microseconds, and b and c wait until a has
    // succeeded.
    EXPECT_EQ((std::vector<std::int64_t>{1000}), recordedDelays());
}

TEST_F(OpsFileUploaderTest, AClientErrorDropsTheHeadAtOnce)
{
    for (const int status : {403, 400, 413}) {
        SCOPED_TRACE(status);
        const std::string refused = "refused" + std::to_string(status) + ".log";
        server.answerRawStatus([&](const std::string& bytes) { return opsFileUploaderKeyOf(bytes) == refused ? status : 200; });
        // Skips the lines recorded for earlier statuses in this loop.
        const std::size_t before = record.waitFor(0).size();
        uploader->uploadLogFile(file(refused));
        uploader->uploadLogFile(file("next" + std::to_string(status) + ".log"));
        const auto lines = record.waitFor(before + 2);
        ASSERT_EQ(before + 2, lines.size());
        EXPECT_EQ("failure " + refused + " 0 " + std::to_string(status), lines[before]);
        EXPECT_EQ("success next" + std::to_string(status) + ".log", lines[before + 1]);
    }
    // Statuses 400, 403 and 413 drop the head without ever asking for a delay.
    EXPECT_TRUE(recordedDelays().empty());
}

TEST_F(OpsFileUploaderTest, RetryDelaysGrowFourfoldUpToAnHour)
{
    server.answerRaw(Server::RawAnswer::Status, 500);
    // The first attempt plus 13 posted retries give 14 failures; the 14th delay is recorded but
    // dropped.
    retryBudget = 13;
    uploader->uploadLogFile(file("a.log"));
    record.waitFor(14);
    // Lets the upload thread record the last delay, which is requested after the 14th failure
    // signal.
    drain();
    // Each delay is four times the last, 1000 * 4^k microseconds. Once the next step, 4^11 * 1000
    // = 4194304000, would pass 3600000000 (an hour), the hour repeats.
    const std::vector<std::int64_t> expected{1000, 4000, 16000, 64000, 256000, 1024000, 4096000, 16384000, 65536000,
        262144000, 1048576000, 3600000000LL, 3600000000LL, 3600000000LL};
    EXPECT_EQ(expected, recordedDelays());
}

TEST_F(OpsFileUploaderTest, ANetworkFailureKeepsTheHead)
{
    server.answerRaw(Server::RawAnswer::Garbage);
    retryBudget = 1;
    uploader->uploadLogFile(file("a.log"));
    uploader->uploadLogFile(file("b.log"));
    // A garbage answer fails with -1 and status 0. The head is retried rather than dropped, and
    // with one retry allowed, b is never sent.
    EXPECT_EQ((std::vector<std::string>{"failure a.log -1 0", "failure a.log -1 0"}), record.waitFor(2));
    EXPECT_EQ((std::vector<std::string>{"a.log", "a.log"}), keys());
}

} // namespace
