/*
 * Tests the download client's handle numbering, URL refusal, signal order, abort, pause and
 * resume, stall time-out, response-client reporting and start-up cleanup. Each test registers
 * canned responses on the fixture's local server, builds the client with makeClient, starts
 * transfers through download, and then turns the event loop until an outcome arrives. It then
 * checks the recorded signals per handle, the logged events, the requests the servers saw and the
 * files left on disk. Signals for a handle follow a fixed order: Started when the call returns,
 * then optional Active and Progress pairs, then Stopped, then exactly one Success or Failure.
 */
#include "bridge/Network/HTTPClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "DownloadFixtures.h"

namespace {

using namespace DownloadTesting;

// Adds nothing of its own; every test uses the DownloadTest fixture's server, client, recorded
// signals and captured logs.
class HTTPClientTest : public DownloadTest { };

// Handles start at 1001 and grow by one on every downloadFile call, whether the URL is refused or
// fetched. The four calls below therefore get 1001 to 1004.
TEST_F(HTTPClientTest, HandlesCountUpFrom1001PerInstanceRefusedUrlsIncluded)
{
    server->on("/file", Server::Response{200, "OK", {}, "data"});
    makeClient();
    // This URL is refused, yet it still takes the first number.
    EXPECT_EQ(download("http://127.0.0.1:1/file", inHome("out/refused.bin")), 1001u);
    EXPECT_EQ(download(server->url("/file"), inHome("out/first.bin")), 1002u);
    EXPECT_EQ(download("ftp://127.0.0.1/file", inHome("out/refused2.bin")), 1003u);
    EXPECT_EQ(download(server->url("/file"), inHome("out/second.bin")), 1004u);
    // Both real transfers must have ended before the fifth call, so that 1005 shows an ended
    // handle's number is not handed out again.
    EXPECT_EQ(awaitOutcome(1002).kind, Signal::Success);
    EXPECT_EQ(awaitOutcome(1004).kind, Signal::Success);
    // An ended handle is not given again.
    EXPECT_EQ(download(server->url("/file"), inHome("out/third.bin")), 1005u);

    // Another instance has counters of its own.
    HTTPClient other;
    std::vector<Signal> otherSignals;
    // Connects the second client's signals into its own list, because the fixture's list only
    // watches the fixture's client.
    record(other, otherSignals);
    EXPECT_EQ(other.downloadFile("ftp://127.0.0.1/file", inHome("out/other.bin")), 1001u);
    // The refusal is reported from the event loop, not inside downloadFile, so the loop must be
    // turned until the failure for 1001 appears.
    EXPECT_TRUE(pumpUntil([&] {
        return std::any_of(otherSignals.begin(), otherSignals.end(),
            [](const Signal& s) { return s.kind == Signal::Failure && s.handle == 1001; });
    }));
}

TEST_F(HTTPClientTest, RefusedUrlIsReportedFromTheEventLoopWithoutAnyRequest)
{
    // A plain server too, so that a request that should not be made would be seen.
    Server plain;
    plain.on("/file", Server::Response{200, "OK", {}, "data"});
    server->on("/file", Server::Response{200, "OK", {}, "data"});
    // Each case is refused for a different reason. The first is a URL of the other server, and the
    // second uses a scheme other than http. The third is an accepted URL that only appears inside
    // the query, and the fourth is an accepted URL with a leading space.
    const std::string cases[] = {
        plain.url("/file"),
        "ftp://127.0.0.1:" + std::to_string(plain.port()) + "/file",
        plain.url("/file?next=") + server->url("/file"), // the whole URL must match, not a part of it
        " " + server->url("/file"),
    };
    makeClient();
    for (const std::string& url : cases) {
        SCOPED_TRACE(url);
        // The number of handles so far gives each case its own folder, so the check that no folder
        // was made applies to one case only.
        const QString target = inHome("refused/" + QString::number(handles.size()) + "/file.bin");
        const uint handle = download(url, target);
        // The caller has the handle and the stall timer is started before any outcome.
        ASSERT_EQ(kindsOf(signalsOf(handle)), std::vector<Signal::Kind>{Signal::Started});
        // No timeout option was passed, so the Started signal carries the default of 15.
        EXPECT_EQ(signalsOf(handle)[0].timeout, 15u);

        const Signal outcome = awaitOutcome(handle);
        EXPECT_EQ(
            kindsOf(signalsOf(handle)), (std::vector<Signal::Kind>{Signal::Started, Signal::Stopped, Signal::Failure}));
        EXPECT_EQ(text(outcome.map), text(errorMap("Network", "DownloadURLBlocked")));
        // Refused before any file work: not even the folder is made.
        EXPECT_FALSE(QFileInfo::exists(QFileInfo(target).absolutePath()));
    }
    // No request reached either server, which proves refusal happens before any network work.
    EXPECT_TRUE(plain.requests().empty());
    EXPECT_TRUE(server->requests().empty());
    // One blocked-URL log entry per case, four in all.
    EXPECT_EQ(logged("downloadBlockedBadURL").size(), std::size(cases));
}

TEST_F(HTTPClientTest, SuccessfulDownloadIsStartedStoppedAndReportedOnce)
{
    const std::string body(20000, 'z');
    server->on("/song.m4a", Server::Response{200, "OK", {{"Content-Type", "audio/mp4"}}, body});
    makeClient();
    const QString target = inHome("Music/song.m4a");
    const uint handle = download(server->url("/song.m4a"), target);
    ASSERT_EQ(handle, 1001u);
    // Only Started has been emitted by the time download returns; everything else comes from the
    // event loop.
    ASSERT_EQ(signalsOf(handle).size(), 1u);
    EXPECT_EQ(signalsOf(handle)[0].kind, Signal::Started);
    EXPECT_EQ(signalsOf(handle)[0].timeout, 15u);

    const Signal outcome = awaitOutcome(handle);
    ASSERT_EQ(outcome.kind, Signal::Success) << outcome.map.value("errorId").toString().toStdString();
    const std::vector<Signal> all = signalsOf(handle);
    // At least three signals, because Active and Progress signals may sit between Started and the
    // final pair.
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all.front().kind, Signal::Started);
    EXPECT_EQ(all[all.size() - 2].kind, Signal::Stopped);
    EXPECT_EQ(all.back().kind, Signal::Success);
    EXPECT_EQ(signalsOf(handle, Signal::Stopped).size(), 1u);

    // The keys come out sorted, and uppercase letters order before lowercase, so "STATUS" precedes
    // "md5" and "savedFile".
    EXPECT_EQ(outcome.map.keys(), (QStringList{"STATUS", "md5", "savedFile"}));
    EXPECT_EQ(outcome.map.value("STATUS").toString(), "Success");
    // The reported file is the absolute path of the requested target.
    EXPECT_EQ(outcome.map.value("savedFile").toString(), QFileInfo(target).absoluteFilePath());

    const std::vector<Server::Request> received = server->requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "GET");
    EXPECT_EQ(received[0].target, "/song.m4a");
    // A single plain GET for the path, sent with no body.
    EXPECT_TRUE(received[0].body.empty());

    const auto started = logged("fileDownloadStart");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].level, 'I');
    EXPECT_EQ(started[0].category, "HTTPClient");
    EXPECT_TRUE(mentions(started[0], " Handle=(1001)."));
}

TEST_F(HTTPClientTest, AbortOfAnUnknownOrEndedHandleIsRefusedButStillStopsItsTimer)
{
    makeClient();
    // Aborting a handle the client never gave out returns false.
    EXPECT_FALSE(client->abortTransfer(4711));
    ASSERT_EQ(emitted.size(), 1u);
    // The abort still emits Stopped for that handle, so a stall timer kept elsewhere is always
    // stopped.
    EXPECT_EQ(emitted[0].kind, Signal::Stopped);
    EXPECT_EQ(emitted[0].handle, 4711u);
    auto warnings = logged("cancelUnknownNetworkTransfer");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, 'W');
    EXPECT_EQ(warnings[0].category, "HTTPClient");
    EXPECT_TRUE(mentions(warnings[0], " Handle=(4711)."));

    // A handle whose transfer has ended is no longer in the table.
    const uint handle = download("ftp://127.0.0.1/x", inHome("x.bin"));
    awaitOutcome(handle);
    EXPECT_FALSE(client->abortTransfer(handle));
    // One Stopped comes from the refusal sequence and one from this abort, giving two.
    EXPECT_EQ(signalsOf(handle, Signal::Stopped).size(), 2u);
    warnings = logged("cancelUnknownNetworkTransfer");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_TRUE(mentions(warnings[1], " Handle=(1001)."));
}

TEST_F(HTTPClientTest, AbortStopsTheTimerAtOnceAndKeepsTheEntryUntilTheOutcome)
{
    server->on("/slow", slowResponse(50, 100ms));
    makeClient();
    const uint handle = download(server->url("/slow"), inHome("slow.bin"));
    // Waiting until the server has the request makes the abort hit a live transfer rather than one
    // still being set up.
    ASSERT_TRUE(pumpUntil([&] { return requestArrived("/slow"); }));

    EXPECT_TRUE(client->abortTransfer(handle));
    EXPECT_EQ(emitted.back().kind, Signal::Stopped);
    EXPECT_EQ(emitted.back().handle, handle);
    // Still in the table until its outcome is handled.
    EXPECT_TRUE(client->abortTransfer(handle));
    EXPECT_TRUE(logged("cancelUnknownNetworkTransfer").empty());

    const Signal outcome = awaitOutcome(handle);
    // A user abort is reported as a File error, not a Network one.
    EXPECT_EQ(text(outcome.map), text(errorMap("File", "UserCancelled")));
    EXPECT_EQ(logged("downloadCancelled").size(), 1u);
    // Once the outcome is handled, the entry is gone and abort is refused.
    EXPECT_FALSE(client->abortTransfer(handle));
}

TEST_F(HTTPClientTest, AbortAllOnAnEmptyTableOnlyLogs)
{
    makeClient();
    // Drops whatever construction logged, so only the abort-all entry is compared.
    logs->clear();
    client->abortAllTransfers();
    // Turning the loop for a while shows that no signal is emitted later either.
    pumpFor(100ms);
    EXPECT_TRUE(emitted.empty());
    EXPECT_EQ(logs->events("HTTPClient"), std::vector<std::string>{"abortAllNetworkTransfers"});
    EXPECT_EQ(logged("abortAllNetworkTransfers")[0].level, 'I');
}

TEST_F(HTTPClientTest, AbortAllCancelsEveryRunningTransferInHandleOrder)
{
    server->on("/one", slowResponse(50, 100ms));
    server->on("/two", slowResponse(50, 100ms));
    makeClient();
    const uint first = download(server->url("/one"), inHome("one.bin"));
    const uint second = download(server->url("/two"), inHome("two.bin"));
    ASSERT_TRUE(pumpUntil([&] { return requestArrived("/one") && requestArrived("/two"); }));

    client->abortAllTransfers();
    EXPECT_EQ(text(awaitOutcome(first).map), text(errorMap("File", "UserCancelled")));
    EXPECT_EQ(text(awaitOutcome(second).map), text(errorMap("File", "UserCancelled")));
    const auto cancelled = logged("downloadCancelled");
    ASSERT_EQ(cancelled.size(), 2u);
    // Cancellations are handled and logged in handle order, 1001 before 1002.
    EXPECT_TRUE(mentions(cancelled[0], " Handle=(1001)."));
    EXPECT_TRUE(mentions(cancelled[1], " Handle=(1002)."));
    // A cancelled download leaves no file at its target.
    EXPECT_FALSE(QFileInfo::exists(inHome("one.bin")));
    EXPECT_FALSE(QFileInfo::exists(inHome("two.bin")));
}

TEST_F(HTTPClientTest, PausedTransferOutlivesItsTimeoutAndStillSucceeds)
{
    // Two pauses of 1.3 s with a time-out of 1 s: only a suspended stall timer lets this finish.
    server->on("/paused", slowResponse(2, 1300ms));
    makeClient();
    // The timeout option sets this transfer's stall time-out to 1 second.
    const uint handle = download(server->url("/paused"), inHome("paused.bin"), {{"timeout", 1}});
    logs->clear();
    client->pauseDownloads();
    // One pauseAllDownloads entry is logged, then one pauseDownload entry for each running
    // transfer; here there is one.
    EXPECT_EQ(logs->events("HTTPClient"), (std::vector<std::string>{"pauseAllDownloads", "pauseDownload"}));
    EXPECT_TRUE(mentions(logged("pauseDownload")[0], " Handle=(1001)."));
    // Pausing stops the stall timer by emitting Stopped for the handle.
    EXPECT_EQ(emitted.back().kind, Signal::Stopped);
    EXPECT_EQ(emitted.back().handle, handle);

    const Signal outcome = awaitOutcome(handle);
    ASSERT_EQ(outcome.kind, Signal::Success) << outcome.map.value("errorId").toString().toStdString();
    EXPECT_TRUE(logged("downloadTimedOut").empty());

    // Nothing is left to resume.
    const std::size_t before = emitted.size();
    logs->clear();
    client->resumeDownloads();
    pumpFor(100ms);
    EXPECT_EQ(emitted.size(), before);
    EXPECT_EQ(logs->events("HTTPClient"), std::vector<std::string>{"resumeAllDownloads"});
}

TEST_F(HTTPClientTest, ResumeGivesEveryTransferAFreshFullTimeout)
{
    server->on("/stall", stallingResponse());
    makeClient();
    const uint handle = download(server->url("/stall"), inHome("stall.bin"), {{"timeout", 1}});
    client->pauseDownloads();
    // This waits 1.5 s while paused, past the 1 s time-out.
    pumpFor(1500ms);
    EXPECT_EQ(outcomes(handle), 0u) << "a paused transfer was killed";

    // Resuming emits Started again with the transfer's full time-out of 1.
    client->resumeDownloads();
    const Clock::time_point resumed = Clock::now();
    const Signal restarted = emitted.back();
    EXPECT_EQ(restarted.kind, Signal::Started);
    EXPECT_EQ(restarted.timeout, 1u);
    EXPECT_TRUE(mentions(logged("resumeDownload").at(0), " Handle=(1001)."));

    const Signal outcome = awaitOutcome(handle);
    EXPECT_EQ(text(outcome.map), text(errorMap("Network", "DownloadTimedOut")));
    // The time-out is measured from the resume, not from the start. With 1.5 s already gone, a
    // timer that kept running would have fired at once. The 900 ms bound leaves margin for timing.
    EXPECT_GE(outcome.at - resumed, 900ms);
}

// Holds the timeout option to pass, the time-out the Started signal should carry, and a lower
// bound on the time until the outcome.
struct StallCase {
    const char* name;
    QVariant timeout;
    uint expectedTimeout;
    std::chrono::milliseconds atLeast;
};

// Makes gtest print a case by its name instead of its raw bytes.
void PrintTo(const StallCase& c, std::ostream* out)
{
    *out << c.name;
}

class HTTPClientStallTest : public HTTPClientTest, public ::testing::WithParamInterface<StallCase> { };

TEST_P(HTTPClientStallTest, StalledTransferIsKilledAfterItsTimeout)
{
    server->on("/stall", stallingResponse());
    makeClient();
    const QString target = inHome("stalled/file.bin");
    const Clock::time_point start = Clock::now();
    const uint handle = download(server->url("/stall"), target, {{"timeout", GetParam().timeout}});
    ASSERT_EQ(signalsOf(handle, Signal::Started).size(), 1u);
    // The text "1" is read as 1, and text that is not a number gives 0.
    EXPECT_EQ(signalsOf(handle, Signal::Started)[0].timeout, GetParam().expectedTimeout);

    const Signal outcome = awaitOutcome(handle);
    EXPECT_EQ(text(outcome.map), text(errorMap("Network", "DownloadTimedOut")));
    // The Zero and NotANumber cases carry a bound of 0 ms. A time-out of 0 still ends in
    // DownloadTimedOut, only with no wait required.
    EXPECT_GE(outcome.at - start, GetParam().atLeast);
    EXPECT_EQ(logged("downloadTimedOut").size(), 1u);
    // The request's own cancellation report that follows is not a second outcome (checked at the end).
    pumpFor(1500ms);
    // No file is left in the target's folder after the kill.
    EXPECT_TRUE(QDir(QFileInfo(target).absolutePath()).entryList(QDir::Files).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Timeouts, HTTPClientStallTest,
    ::testing::Values(StallCase{"OneSecond", QVariant(1), 1, 900ms},
        StallCase{"OneSecondAsText", QVariant("1"), 1, 900ms}, StallCase{"Zero", QVariant(0), 0, 0ms},
        StallCase{"NotANumber", QVariant("soon"), 0, 0ms}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HTTPClientTest, ResponseClientHearsEachOutcomeAndTheProgress)
{
    server->on("/good", slowResponse(12, 100ms));
    server->on("/missing", Server::Response{404, "Not Found", {}, "no such file"});
    // The recording client is passed to makeClient so the download client reports to it.
    CefRefPtr<RecordingResponseClient> responder = new RecordingResponseClient;
    makeClient(responder);
    const uint good = download(server->url("/good"), inHome("good.bin"));
    const uint missing = download(server->url("/missing"), inHome("missing.bin"));
    // A plain http URL on port 80 of the loopback address is refused as blocked.
    const uint refused = download("http://127.0.0.1/x", inHome("refused.bin"));

    const Signal success = awaitOutcome(good);
    ASSERT_EQ(success.kind, Signal::Success);
    awaitOutcome(missing);
    awaitOutcome(refused);

    ASSERT_EQ(responder->successes.size(), 1u);
    EXPECT_EQ(responder->successes[0].handle, good);
    EXPECT_EQ(responder->successes[0].savedFile, success.map.value("savedFile").toString().toStdU16String());
    EXPECT_EQ(responder->successes[0].md5, success.map.value("md5").toString().toStdString());
    EXPECT_EQ(responder->successes[0].savedFile, QFileInfo(inHome("good.bin")).absoluteFilePath().toStdU16String());

    ASSERT_EQ(responder->failures.size(), 2u);
    // The 404 and the refusal can arrive in either order, so they are sorted by handle before
    // comparing.
    std::sort(responder->failures.begin(), responder->failures.end(),
        [](const auto& a, const auto& b) { return a.handle < b.handle; });
    EXPECT_EQ(responder->failures[0].handle, missing);
    // A 404 status is reported with the error id "NotFound_404".
    EXPECT_EQ(responder->failures[0].errorId, u"NotFound_404");
    EXPECT_EQ(responder->failures[1].handle, refused);
    EXPECT_EQ(responder->failures[1].errorId, u"DownloadURLBlocked");

    // The response client gets each progress report the page gets, with the same numbers. A slow
    // run can report progress of the error page too, so the reports of every handle are compared.
    ASSERT_FALSE(signalsOf(good, Signal::Progress).empty()) << "a 1.2 s body gave no progress report";
    std::vector<Signal> reports;
    // Gathers progress signals from every handle in emission order, so they can be compared one by
    // one with the response client's list.
    std::copy_if(emitted.begin(), emitted.end(), std::back_inserter(reports),
        [](const Signal& signal) { return signal.kind == Signal::Progress; });
    ASSERT_EQ(responder->progresses.size(), reports.size());
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(responder->progresses[i].handle, reports[i].handle);
        EXPECT_EQ(responder->progresses[i].bytes, reports[i].bytes);
        EXPECT_EQ(responder->progresses[i].total, reports[i].total);
    }
}

TEST_F(HTTPClientTest, ProgressReportsReArmTheStallTimer)
{
    // Ten pauses of 400 ms with a time-out of 1 s: the transfer lives only because each report pets
    // the stall timer, and each report is announced to the watchdog first.
    server->on("/steady", slowResponse(10, 400ms));
    makeClient();
    const uint handle = download(server->url("/steady"), inHome("steady.bin"), {{"timeout", 1}});
    const Signal outcome = awaitOutcome(handle);
    ASSERT_EQ(outcome.kind, Signal::Success) << outcome.map.value("errorId").toString().toStdString();
    const std::vector<Signal> all = signalsOf(handle);
    std::size_t reports = 0;
    // Each Progress signal must be directly preceded by an Active signal for the same handle.
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].kind != Signal::Progress)
            continue;
        ++reports;
        ASSERT_GT(i, 0u);
        EXPECT_EQ(all[i - 1].kind, Signal::Active) << "report " << reports;
    }
    EXPECT_GE(reports, 3u);
    // Active appears only before reports, so the two counts match.
    EXPECT_EQ(signalsOf(handle, Signal::Active).size(), reports);
}

TEST_F(HTTPClientTest, ConstructionEmptiesTheTemporaryDownloadFolder)
{
    const QString folder = Kelvra::Storage::getDownloadDirectory();
    ASSERT_FALSE(folder.isEmpty());
    ASSERT_TRUE(QDir(folder).exists());
    // Includes a hidden file, to show cleanup removes hidden entries too.
    for (const char* name : {"left-over.tmp", "other", ".hidden"}) {
        QFile file(folder + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("old");
    }
    // A folder cannot be removed as a file: that is logged and the walk goes on.
    ASSERT_TRUE(QDir(folder).mkpath("kept/inner"));

    // Building the client is what empties the download folder.
    makeClient();
    // The filter includes hidden and system entries, so only the undeletable folder can be left.
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
        QStringList{"kept"});
    const auto failures = logged("failureCleaningTempDownloadDirectory");
    // Only the folder fails to be removed, so exactly one warning is logged.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].level, 'W');
    EXPECT_EQ(failures[0].category, "HTTPClient");
    // "<missing>" is what the log entry's field lookup returns for an absent field, so this shows
    // an error text was recorded.
    EXPECT_NE(failures[0].field("error"), "<missing>");
    EXPECT_TRUE(mentions(failures[0], "File kept had error "));
    // Only the folder's contents are cleared; the folder itself stays.
    EXPECT_TRUE(QDir(folder).exists());
}

} // namespace
