/*
 * Exercises DownloadHandler, which writes a download's blocks to a uniquely named .stream file in
 * the streaming cache. It also reads the HTTP status from the header block and reports bytes and
 * elapsed time once an interval has passed. TransferRateMonitor, a windowed store of rate samples
 * that answers its lowest, is tested here too. The tests drive handleData the way a download
 * procedure would: a non-null block of length 0 is NUL-separated header lines, other blocks are
 * data, and a null block of length 0 marks the end. Reports and write errors arrive as Qt signals
 * gathered by watch, and time comes from a TestClock advanced by hand.
 */
#include "AudioStreamTestSupport.h"

#include <csignal>

#include <sys/resource.h>

#include <QDir>
#include <QFileInfo>

#include <boost/date_time/posix_time/posix_time_duration.hpp>

#include "audio/DownloadHandler.h"
#include "audio/TransferRateMonitor.h"
#include "support/TestClock.h"

using namespace AudioStreamTest;
using Kelvra::Audio::DownloadHandler;
using Kelvra::Audio::TransferRateMonitor;

namespace {

// One dataReceived report: the bytes since the previous report and the milliseconds that span
// covered.
struct HandlerReport {
    std::uint32_t bytes;
    std::int64_t ms;
};

class DownloadHandlerTest : public AudioStreamFixture {
protected:
    // The cache folder is made up front so createFile has a folder to place its file in.
    void SetUp() override
    {
        AudioStreamFixture::SetUp();
        QDir().mkpath(streamingFolder());
    }

    // The connections are tied to context, so they end with the fixture. Several handlers can feed
    // the same vectors, which the eager and null-block cases rely on.
    void watch(DownloadHandler& handler)
    {
        QObject::connect(&handler, &DownloadHandler::dataReceived, &context, [this](Kelvra::UrlRequestStats stats) {
            reports.push_back({stats.byteCount(), stats.elapsedMs()});
        });
        QObject::connect(&handler, &DownloadHandler::writeError, &context,
                         [this](int fileError) { writeErrors.push_back(fileError); });
    }

    QObject context;
    std::vector<HandlerReport> reports;
    std::vector<int> writeErrors;
};

} // namespace

// Two handlers with the same key still get different files. A written block appears in full after
// close, and remove deletes the file.
TEST_F(DownloadHandlerTest, CreatesAUniqueStreamFileInTheStreamingCache)
{
    DownloadHandler first("k", 250, nullptr);
    DownloadHandler second("k", 250, nullptr);
    ASSERT_TRUE(first.createFile(Kelvra::Audio::StreamFactoryCache::cacheDirectoryPath()));
    ASSERT_TRUE(second.createFile(Kelvra::Audio::StreamFactoryCache::cacheDirectoryPath()));
    const QFileInfo file(first.fileName());
    EXPECT_TRUE(file.exists());
    EXPECT_EQ(file.suffix(), "stream");
    EXPECT_EQ(file.absolutePath(), QFileInfo(streamingFolder()).absoluteFilePath());
    EXPECT_EQ(QFileInfo(streamingFolder()).fileName(), "Streaming Cache");
    EXPECT_NE(first.fileName(), second.fileName());

    const std::string block(100, 'b');
    first.handleData(block.data(), 100);
    first.close();
    EXPECT_EQ(file.size(), 100);
    EXPECT_FALSE(first.hasWriteFailed());
    EXPECT_TRUE(first.remove());
    EXPECT_FALSE(QFileInfo::exists(first.fileName()));
}

// A status is taken only from a first line with HTTP/1.0 or 1.1, a three-digit code and a reason
// phrase. Anything else gives 0 and a cantParseStatus record. Each header block is logged once
// under gotHeaders with the key's hash and its first line.
TEST_F(DownloadHandlerTest, TheStatusComesFromAnHttpOneStatusLineWithAReason)
{
    struct Case {
        std::string headers; // lines ended by NULs, as the download procedure hands them over
        std::uint32_t status;
    };
    const Case cases[] = {
        {std::string("HTTP/1.1 206 Partial Content\0Content-Range: bytes 0-9/10\0\0", 58), 206},
        {std::string("HTTP/1.0 404 Not Found\0\0", 24), 404},
        {std::string("HTTP/1.1 200\0\0", 14), 0},
        {std::string("HTTP/2 200 OK\0\0", 15), 0},
        {std::string("HTTP/1.2 200 OK\0\0", 17), 0},
        {std::string("HTTP/1.1 20 OK\0\0", 16), 0},
        // Only the first line counts.
        {std::string("HTTP/1.1 200\0HTTP/1.1 500 Server Error\0\0", 40), 0},
        {std::string("garbage\0HTTP/1.1 200 OK\0\0", 25), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers.substr(0, c.headers.find('\0')));
        logs->clear();
        DownloadHandler handler("k", 250, nullptr);
        handler.handleData(c.headers.data(), 0);
        EXPECT_EQ(handler.getHttpStatus(), c.status);
        const auto headers = records("gotHeaders");
        ASSERT_EQ(headers.size(), 1u);
        EXPECT_EQ(headers[0].category, "DownloadHandler");
        EXPECT_EQ(headers[0].field("key"), Kelvra::stringHash("k").toStdString());
        EXPECT_NE(headers[0].line.find(c.headers.substr(0, c.headers.find('\0'))), std::string::npos);
        EXPECT_EQ(records("cantParseStatus").size(), c.status ? 0u : 1u);
    }
}

// With a 250 ms interval, three 1000-byte blocks 100 ms apart send nothing at 100 and 200 ms. At
// 300 ms they send one report of 3000 bytes over 300 ms.
TEST_F(DownloadHandlerTest, ReportsCoverTheBytesAndTimeSinceTheLastReport)
{
    TestSupport::TestClock clock;
    DownloadHandler handler("k", 250, nullptr);
    watch(handler);
    ASSERT_TRUE(handler.createFile(Kelvra::Audio::StreamFactoryCache::cacheDirectoryPath()));
    const std::string block(1000, 'x');
    for (int index = 0; index < 3; ++index) {
        clock.advance(boost::posix_time::milliseconds(100));
        handler.handleData(block.data(), 1000);
        EXPECT_EQ(reports.size(), index == 2 ? 1u : 0u) << index;
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].bytes, 3000u);
    EXPECT_EQ(reports[0].ms, 300);

    // The next interval starts at the report; the end of the download reports once it is due.
    clock.advance(boost::posix_time::milliseconds(100));
    handler.handleData(block.data(), 1000);
    handler.handleData(nullptr, 0);
    EXPECT_EQ(reports.size(), 1u);
    // At 400 ms the block and the end call are only 100 ms past the report at 300, so nothing is
    // sent. At 550 ms the end call is 250 ms in and reports 1000 bytes over 250 ms. Both end calls
    // log downloadEnded.
    clock.advance(boost::posix_time::milliseconds(150));
    handler.handleData(nullptr, 0);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].bytes, 1000u);
    EXPECT_EQ(reports[1].ms, 250);
    EXPECT_EQ(records("downloadEnded").size(), 2u);

    // An interval of 0 reports at every call.
    DownloadHandler eager("e", 0, nullptr);
    // eager feeds the same vector, so its two reports take the count from 2 to 4.
    watch(eager);
    eager.handleData(nullptr, 0);
    eager.handleData(nullptr, 0);
    EXPECT_EQ(reports.size(), 4u);
}

// A 1000-byte file-size limit makes the first 4096-byte write fall short. The flag is raised and
// writeError fires once. Later blocks are still written while the flag stays set, giving 1000 +
// 4096 bytes on disk.
TEST_F(DownloadHandlerTest, AShortWriteSetsTheFlagAndReportsOnceAndLaterBlocksAreStillWritten)
{
    DownloadHandler handler("k", 250, nullptr);
    watch(handler);
    ASSERT_TRUE(handler.createFile(Kelvra::Audio::StreamFactoryCache::cacheDirectoryPath()));
    const std::string block(4096, 'x');

    // The process may write no more than 1000 bytes into any file for the first block.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    limited.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    handler.handleData(block.data(), 4096);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);

    EXPECT_TRUE(handler.hasWriteFailed());
    EXPECT_EQ(writeErrors.size(), 1u);
    handler.handleData(block.data(), 4096);
    EXPECT_EQ(writeErrors.size(), 1u);
    EXPECT_TRUE(handler.hasWriteFailed()) << "never cleared";
    handler.close();
    EXPECT_EQ(QFileInfo(handler.fileName()).size(), 1000 + 4096);
    // A null block of some length is counted but not written.
    DownloadHandler nothing("n", 250, nullptr);
    watch(nothing);
    // This handler has no file; a null pointer with a length writes nothing and flags no failure.
    nothing.handleData(nullptr, 10);
    EXPECT_FALSE(nothing.hasWriteFailed());
}

// The monitor keeps at most a window of samples, dropping the oldest, and getCurrent answers the
// lowest sample it keeps, or 0 when it keeps none. The default window is 30. Narrowing drops the
// oldest samples, widening keeps all of them, and a window of 0 discards them. Reset empties the
// samples but keeps the window. A window of 0x40000000 or more is refused with one warning and
// leaves the window unchanged.
TEST_F(DownloadHandlerTest, TheMonitorKeepsTheNewestSamplesOfItsWindowAndAnswersTheLowest)
{
    struct Step {
        enum Kind { Add, Window, Reset } kind;
        unsigned value;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        unsigned current;
        unsigned window;
    };
    const Case cases[] = {
        {"new", {}, 0, 30},
        {"lowest of three", {{Step::Add, 500}, {Step::Add, 300}, {Step::Add, 900}}, 300, 30},
        {"window of two drops the oldest",
         {{Step::Window, 2}, {Step::Add, 1}, {Step::Add, 2}, {Step::Add, 3}}, 2, 2},
        {"narrowing keeps the newest",
         {{Step::Window, 2}, {Step::Add, 1}, {Step::Add, 2}, {Step::Add, 3}, {Step::Window, 1}}, 3, 1},
        {"window zero ignores samples", {{Step::Add, 5}, {Step::Window, 0}, {Step::Add, 7}}, 0, 0},
        {"widening keeps what there is", {{Step::Window, 1}, {Step::Add, 4}, {Step::Window, 5}, {Step::Add, 9}}, 4, 5},
        {"reset keeps the window", {{Step::Window, 3}, {Step::Add, 4}, {Step::Reset, 0}}, 0, 3},
        {"largest window", {{Step::Add, 6}, {Step::Window, 0x3FFFFFFF}}, 6, 0x3FFFFFFF},
        {"too large is refused", {{Step::Add, 6}, {Step::Window, 0x40000000}}, 6, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TransferRateMonitor monitor;
        for (const Step& step : c.steps) {
            if (step.kind == Step::Add)
                monitor.addSamples(1, step.value);
            else if (step.kind == Step::Window)
                monitor.setWindow(step.value);
            else
                monitor.resetBuffer();
        }
        EXPECT_EQ(monitor.getCurrent(), c.current);
        EXPECT_EQ(monitor.getWindow(), c.window);
    }
    const auto refused = records("windowTooLarge");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].level, 'W');

    // The page reaches it by its name and invokable methods.
    TransferRateMonitor monitor;
    EXPECT_EQ(monitor.objectName(), "TransferRateMonitor");
    monitor.addSamples(3, 70);
    uint current = 0;
    // Calling through the meta-object checks that getCurrent is registered as invokable with a
    // uint result.
    ASSERT_TRUE(QMetaObject::invokeMethod(&monitor, "getCurrent", Q_RETURN_ARG(uint, current)));
    EXPECT_EQ(current, 70u);
}
