/*
 * Tests of HTTPClient file downloads against the HTTPS loopback server. Each test registers a
 * canned response for a path, makes a client, starts a download into the temporary home, and runs
 * the loops until that handle reports an outcome. The tests then check the outcome map, the saved
 * file and its digest, the `.tmp` file in the destination folder, the logged events, and the order
 * of the handle's signals. The fixture's teardown also requires every started handle to end with
 * exactly one outcome, so the cancel and failure tests depend on that check as well.
 */
#include "bridge/Network/FileDownload.h"

#include <gtest/gtest.h>

#include "media/scan/FileMd5.h"

#include "DownloadFixtures.h"

namespace {

using namespace DownloadTesting;

// An empty subclass that gives these tests their own suite name over DownloadTest's setup and
// teardown; the parameterised status suite derives from it too.
class FileDownloadTest : public DownloadTest { };

TEST_F(FileDownloadTest, SchemeLetterCaseIsIgnoredAndBothLoopbackNamesAreTrusted)
{
    server->on("/file", Server::Response{200, "OK", {}, "accepted"});
    const std::string port = std::to_string(server->port());
    const std::string urls[] = {"HTTPS://127.0.0.1:" + port + "/file", "hTtPs://127.0.0.1:" + port + "/file",
        "https://localhost:" + port + "/file"};
    makeClient();
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        // handles.size() is read before download() appends the new handle, so the three targets
        // are 0.bin, 1.bin and 2.bin, one file per URL.
        const QString target = inHome("accepted/" + QString::number(handles.size()) + ".bin");
        const Signal outcome = awaitOutcome(download(url, target));
        // ASSERT ends the loop at the first failing URL and prints its errorId.
        ASSERT_EQ(outcome.kind, Signal::Success) << outcome.map.value("errorId").toString().toStdString();
        EXPECT_EQ(contentOf(target), "accepted");
    }
    EXPECT_EQ(server->requests().size(), std::size(urls));
}

TEST_F(FileDownloadTest, SavedFileHasTheBodyItsDigestAndAnAbsolutePath)
{
    // Larger than the part of the file that the digest reads.
    const std::string body = patternBody(300000);
    server->on("/track.mp3", Server::Response{200, "OK", {}, body});
    makeClient();

    const QString absolute = inHome("Music/Album/track.mp3");
    const QString previousFolder = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(home.root())));
    const QString relative = "Relative/track.mp3";
    // The same download runs once with an absolute target and once with a relative one.
    for (const QString& target : {absolute, relative}) {
        SCOPED_TRACE(target.toStdString());
        const uint handle = download(server->url("/track.mp3"), target);
        const Signal outcome = awaitOutcome(handle);
        ASSERT_EQ(outcome.kind, Signal::Success) << outcome.map.value("errorId").toString().toStdString();
        EXPECT_EQ(signalsOf(handle, Signal::Success).size(), 1u);
        EXPECT_TRUE(signalsOf(handle, Signal::Failure).empty());
        // The Started signal carries the timeout the client reports for a download; the test pins
        // its value.
        EXPECT_EQ(signalsOf(handle, Signal::Started).at(0).timeout, 15u);

        const QString saved = outcome.map.value("savedFile").toString();
        EXPECT_TRUE(QFileInfo(saved).isAbsolute()) << saved.toStdString();
        // The relative target must come back resolved against the current folder, for example
        // <home>/Relative/track.mp3.
        EXPECT_EQ(saved, QFileInfo(target).absoluteFilePath());
        EXPECT_EQ(contentOf(saved), QByteArray::fromStdString(body));
        // The digest must equal Kelvra::fileContentMd5 of the saved file and be 32 lower-case
        // characters.
        const QString md5 = outcome.map.value("md5").toString();
        EXPECT_EQ(md5.size(), 32);
        EXPECT_EQ(md5, Kelvra::fileContentMd5(saved));
        EXPECT_EQ(md5, md5.toLower());
        EXPECT_TRUE(tempFilesIn(QFileInfo(saved).absolutePath()).isEmpty());
        // The stall timer is stopped before the outcome comes.
        const std::vector<Signal> all = signalsOf(handle);
        ASSERT_GE(all.size(), 2u);
        // Checks the signal just before the last one. Together with there being only one Stopped,
        // this places the single Stopped right before the outcome.
        EXPECT_EQ(all[all.size() - 2].kind, Signal::Stopped);
        EXPECT_EQ(signalsOf(handle, Signal::Stopped).size(), 1u);
    }
    QDir::setCurrent(previousFolder);
}

// Four pieces of 500 bytes arrive 300 ms apart, so the transfer lasts about 1.2 s. That leaves
// time to inspect the temporary file while the transfer runs.
TEST_F(FileDownloadTest, BodyGoesIntoATemporaryFileInTheDestinationFolder)
{
    const std::string body = patternBody(2000);
    Server::Response slow{200, "OK", {}, body};
    slow.chunkSize = 500;
    slow.pieceDelay = 300ms;
    server->on("/slow", slow);
    makeClient();
    const QString folder = inHome("Destination");
    const uint handle = download(server->url("/slow"), folder + "/final.bin");

    // The temporary file is made when the transfer starts, before any data.
    ASSERT_EQ(tempFilesIn(folder).size(), 1u);
    const QString temp = folder + "/" + tempFilesIn(folder)[0];
    // Waits for the first piece to land in the temporary file.
    EXPECT_TRUE(pumpUntil([&] { return QFileInfo(temp).size() > 0; }));
    EXPECT_FALSE(QFileInfo::exists(folder + "/final.bin"));
    // Whatever has been written so far must be a prefix of the body. patternBody makes a misplaced
    // piece show here.
    EXPECT_EQ(QByteArray::fromStdString(body).left(QFileInfo(temp).size()), contentOf(temp));

    ASSERT_EQ(awaitOutcome(handle).kind, Signal::Success);
    EXPECT_EQ(contentOf(folder + "/final.bin"), QByteArray::fromStdString(body));
    EXPECT_FALSE(QFileInfo::exists(temp));
    // Only final.bin remains, so no temporary file is left beside it.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList{"final.bin"});
}

// `name` labels the test instance. `errorId` is the expected identifier, built from the reason
// text without spaces, an underscore and the code: "Not Found" with 404 gives NotFound_404, and an
// empty reason gives _404.
struct StatusCase {
    const char* name;
    int status;
    const char* reason;
    const char* errorId;
};

// gtest prints the parameter through this overload, so failure messages show the case name instead
// of raw bytes.
void PrintTo(const StatusCase& c, std::ostream* out)
{
    *out << c.name;
}

class FileDownloadStatusTest : public FileDownloadTest, public ::testing::WithParamInterface<StatusCase> { };

TEST_P(FileDownloadStatusTest, StatusOtherThan200FailsWithItsTextAndCode)
{
    // The body is not empty, so the failure can only come from the status line and not from an
    // empty body.
    server->on("/answer", Server::Response{GetParam().status, GetParam().reason, {}, "some body"});
    makeClient();
    const QString target = inHome("status/file.bin");
    const Signal outcome = awaitOutcome(download(server->url("/answer"), target));
    EXPECT_EQ(text(outcome.map), text(errorMap("Network", GetParam().errorId)));
    EXPECT_FALSE(QFileInfo::exists(target));
    // Waits 100 ms before checking for temporary files, so that a removal running after the
    // outcome is still counted.
    pumpFor(100ms);
    EXPECT_TRUE(tempFilesIn(inHome("status")).isEmpty());
}

// Each instance is named after its case's name field.
INSTANTIATE_TEST_SUITE_P(Statuses, FileDownloadStatusTest,
    ::testing::Values(StatusCase{"NotFound", 404, "Not Found", "NotFound_404"},
        StatusCase{"NotFoundWithoutText", 404, "", "_404"},
        StatusCase{"ServiceUnavailable", 503, "Service Unavailable", "ServiceUnavailable_503"},
        StatusCase{"InternalServerError", 500, "Internal Server Error", "InternalServerError_500"},
        // Only 200 counts: another success status is a failure too.
        StatusCase{"Created", 201, "Created", "Created_201"},
        StatusCase{"PartialContent", 206, "Partial Content", "PartialContent_206"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileDownloadTest, MissingDestinationFolderIsCreatedWithItsParents)
{
    server->on("/file", Server::Response{200, "OK", {}, "nested"});
    makeClient();
    const QString target = inHome("a/b/c/file.bin");
    // The top folder must not exist beforehand; otherwise the test would not show that parents are
    // created.
    ASSERT_FALSE(QFileInfo::exists(inHome("a")));
    const uint handle = download(server->url("/file"), target);
    // Made while the transfer starts.
    EXPECT_TRUE(QFileInfo(inHome("a/b/c")).isDir());
    ASSERT_EQ(awaitOutcome(handle).kind, Signal::Success);
    EXPECT_EQ(contentOf(target), "nested");
}

// A plain file named "blocked" makes blocked/sub impossible to create, so the client must fail
// before sending anything.
TEST_F(FileDownloadTest, DestinationThatCannotBeMadeFailsAtOnceWithoutARequest)
{
    server->on("/file", Server::Response{200, "OK", {}, "data"});
    // A file where a folder of the path is expected.
    QFile blocker(inHome("blocked"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    makeClient();
    const uint handle = download(server->url("/file"), inHome("blocked/sub/file.bin"));
    // The first handle of a new client is expected to be 1001.
    ASSERT_EQ(handle, 1001u);
    // Immediately after downloadFile returns, only Started has been emitted: no Stopped, Active or
    // Progress. The outcome arrives later, through the loops.
    EXPECT_EQ(kindsOf(signalsOf(handle)), std::vector<Signal::Kind>{Signal::Started});
    EXPECT_EQ(text(awaitOutcome(handle).map), text(errorMap("File", "InvalidOutputFile")));
    EXPECT_EQ(logged("CreateDestDirFailed").size(), 1u);
    EXPECT_EQ(logged("unableToCreateFileDownloadCefHandler").size(), 1u);
    pumpFor(200ms);
    // After a further 200 ms the server has still seen no request at all.
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(FileDownloadTest, ExistingFinalFileIsReplaced)
{
    server->on("/file", Server::Response{200, "OK", {}, "new"});
    const QString target = inHome("replace/file.bin");
    ASSERT_TRUE(QDir().mkpath(inHome("replace")));
    {
        // The old content is longer than "new", so any leftover bytes would show if the file were
        // written over in place instead of replaced.
        QFile existing(target);
        ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
        existing.write("the older and longer content");
    }
    makeClient();
    const Signal outcome = awaitOutcome(download(server->url("/file"), target));
    ASSERT_EQ(outcome.kind, Signal::Success);
    EXPECT_EQ(contentOf(target), "new");
    EXPECT_EQ(outcome.map.value("md5").toString(), Kelvra::fileContentMd5(target));
    // The replacement is logged exactly once.
    EXPECT_EQ(logged("downloadOverwrite").size(), 1u);
    EXPECT_EQ(QDir(inHome("replace")).entryList(QDir::Files), QStringList{"file.bin"});
}

TEST_F(FileDownloadTest, FinalPathThatCannotBeRemovedIsRetriedFiveTimes)
{
    server->on("/file", Server::Response{200, "OK", {}, "data"});
    // A folder with content where the file should go cannot be removed as a file.
    const QString target = inHome("occupied/file.bin");
    // The inner folder keeps the target folder non-empty, so removing it as a file keeps failing.
    ASSERT_TRUE(QDir().mkpath(target + "/inside"));
    makeClient();
    const Signal outcome = awaitOutcome(download(server->url("/file"), target));
    EXPECT_EQ(text(outcome.map), text(errorMap("File", "RemoveExistingFileFailed")));
    const auto retries = logged("downloadCompleteRetry");
    // Five retry lines, numbered 1 to 5 of 5, each naming handle 1001 and the status that caused
    // it.
    ASSERT_EQ(retries.size(), 5u);
    for (std::size_t i = 0; i < retries.size(); ++i) {
        EXPECT_TRUE(mentions(retries[i], " Retry #" + std::to_string(i + 1) + " of 5 for Handle=(1001)."))
            << retries[i].line;
        EXPECT_EQ(retries[i].field("status"), "RemoveExistingFileFailed");
    }
    // Six removal failures are logged, one more than the five retries.
    EXPECT_EQ(logged("RemoveExistingFileFailed").size(), 6u);
    // The occupying folder is left in place.
    EXPECT_TRUE(QFileInfo(target).isDir());
    pumpFor(100ms);
    EXPECT_TRUE(tempFilesIn(inHome("occupied")).isEmpty());
}

TEST_F(FileDownloadTest, EmptyBodyFailsAsWriteFailureWithoutRetry)
{
    // A 200 response with a zero-length body must fail as a write failure and must not enter the
    // retry path.
    server->on("/empty", Server::Response{200, "OK", {}, ""});
    makeClient();
    const QString target = inHome("empty/file.bin");
    const Signal outcome = awaitOutcome(download(server->url("/empty"), target));
    EXPECT_EQ(text(outcome.map), text(errorMap("File", "DownloadWriteFailed")));
    EXPECT_TRUE(logged("downloadCompleteRetry").empty());
    EXPECT_FALSE(QFileInfo::exists(target));
    pumpFor(100ms);
    EXPECT_TRUE(tempFilesIn(inHome("empty")).isEmpty());
}

TEST_F(FileDownloadTest, ProgressComesAtMostEvery250MsAndNeverInTheFirst250Ms)
{
    // 40 pieces of 100 bytes, one every 50 ms: far more callbacks than reports.
    const std::string body = patternBody(4000);
    Server::Response slow{200, "OK", {}, body};
    slow.chunked = true;
    slow.chunkSize = 100;
    slow.pieceDelay = 50ms;
    server->on("/slow", slow);
    makeClient();
    // The start time is taken before the download begins, so the first report must come at least
    // 250 ms after it.
    const Clock::time_point start = Clock::now();
    const uint handle = download(server->url("/slow"), inHome("progress.bin"));

    // Timed where the transfer makes its reports; the client passes them on from the event loop.
    std::vector<Clock::time_point> made;
    Kelvra::FileTransfer* transfer = nullptr;
    // Finds the client's FileTransfer child for this handle, to time its reports at their source.
    for (Kelvra::FileTransfer* child : client->findChildren<Kelvra::FileTransfer*>()) {
        if (child->handle() == handle)
            transfer = child;
    }
    ASSERT_NE(transfer, nullptr);
    // A direct connection records the time when the transfer emits, not when the client's relayed
    // signal is delivered by the event loop.
    QObject::connect(
        transfer, &Kelvra::FileTransfer::progress, transfer,
        [&made](uint, qint64, qint64) { made.push_back(Clock::now()); }, Qt::DirectConnection);
    ASSERT_EQ(awaitOutcome(handle).kind, Signal::Success);

    const std::vector<Signal> reports = signalsOf(handle, Signal::Progress);
    ASSERT_GE(reports.size(), 3u);
    // Each report the transfer made must be passed on by the client exactly once.
    ASSERT_EQ(made.size(), reports.size());
    EXPECT_GE(made[0] - start, 250ms);
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_GT(reports[i].bytes, 0);
        EXPECT_LE(reports[i].bytes, static_cast<qint64>(body.size()));
        if (i == 0)
            continue;
        EXPECT_GE(made[i] - made[i - 1], 250ms) << "report " << i;
        // Each report must carry more bytes than the one before it.
        EXPECT_GT(reports[i].bytes, reports[i - 1].bytes) << "report " << i;
    }
    // The data-receive timing is logged once per transfer.
    EXPECT_EQ(logged("msecToRecieveDownloadData").size(), 1u);
}

TEST_F(FileDownloadTest, AbortDuringTheBodyEndsAsUserCancelledAndRemovesTheTemporaryFile)
{
    // 5000 bytes in 50 pieces of 100, sent 60 ms apart, keep the body flowing for about 3 s, long
    // enough to cancel midway.
    Server::Response slow{200, "OK", {}, patternBody(5000)};
    slow.chunked = true;
    slow.chunkSize = 100;
    slow.pieceDelay = 60ms;
    server->on("/slow", slow);
    makeClient();
    const QString folder = inHome("cancel");
    const uint handle = download(server->url("/slow"), folder + "/file.bin");
    ASSERT_EQ(tempFilesIn(folder).size(), 1u);
    const QString temp = folder + "/" + tempFilesIn(folder)[0];
    // Past the first progress report, so that reports were flowing when the cancel came.
    ASSERT_TRUE(pumpUntil([&] { return !signalsOf(handle, Signal::Progress).empty(); }));

    // abortTransfer returns true for a handle that is still running.
    ASSERT_TRUE(client->abortTransfer(handle));
    // The report count is taken right after the abort. The 300 ms wait below must not raise it.
    const std::size_t reportsAtCancel = signalsOf(handle, Signal::Progress).size();
    const Signal outcome = awaitOutcome(handle);
    EXPECT_EQ(text(outcome.map), text(errorMap("File", "UserCancelled")));
    pumpFor(300ms);
    EXPECT_EQ(signalsOf(handle, Signal::Progress).size(), reportsAtCancel) << "progress after the cancel";
    EXPECT_FALSE(QFileInfo::exists(temp));
    EXPECT_FALSE(QFileInfo::exists(folder + "/file.bin"));
}

TEST_F(FileDownloadTest, DroppedConnectionFailsWithTheRequestErrorName)
{
    // The server closes the connection without sending any response.
    Server::Response dropped;
    dropped.dropConnection = true;
    server->on("/dropped", dropped);
    makeClient();
    const QString target = inHome("dropped/file.bin");
    const Signal outcome = awaitOutcome(download(server->url("/dropped"), target));
    ASSERT_EQ(outcome.kind, Signal::Failure);
    EXPECT_EQ(outcome.map.value("STATUS").toString(), "Error");
    EXPECT_EQ(outcome.map.value("type").toString(), "Network");
    const QString errorId = outcome.map.value("errorId").toString();
    // Any of these three closed-connection names is accepted.
    const QStringList closedConnection{"ERR_EMPTY_RESPONSE", "ERR_CONNECTION_CLOSED", "ERR_CONNECTION_RESET"};
    EXPECT_TRUE(closedConnection.contains(errorId)) << errorId.toStdString();
    EXPECT_FALSE(QFileInfo::exists(target));
    // The request did reach the server, so the failure happened after the connection was made.
    EXPECT_TRUE(requestArrived("/dropped"));
}

TEST_F(FileDownloadTest, ServerWhoseCertificateIsNotTrustedFailsWithTheCertificateError)
{
    server->on("/file", Server::Response{200, "OK", {}, "data"});
    // Another server's certificate: a valid one, but not the one this server shows.
    Server stranger(Server::Scheme::Https);
    // Trust is switched to the other server's certificate; TearDown clears it again.
    CefStandIn::setTrustedCertificate(stranger.certificateFile());
    makeClient();
    const QString target = inHome("untrusted/file.bin");
    const Signal outcome = awaitOutcome(download(server->url("/file"), target));
    EXPECT_EQ(text(outcome.map), text(errorMap("Network", "ERR_CERT_AUTHORITY_INVALID")));
    // The handshake fails before any request is recorded.
    EXPECT_TRUE(server->requests().empty());
    EXPECT_FALSE(QFileInfo::exists(target));
}

TEST_F(FileDownloadTest, CancelAfterTheDataButBeforeItsReportIsHandledEndsOnceAsUserCancelled)
{
    // A 64 KiB body sent in a single response, with no piece delays.
    const std::string body = patternBody(64 * 1024);
    server->on("/file", Server::Response{200, "OK", {}, body});
    makeClient();
    const QString folder = inHome("late-cancel");
    const uint handle = download(server->url("/file"), folder + "/file.bin");
    ASSERT_EQ(tempFilesIn(folder).size(), 1u);
    const QString temp = folder + "/" + tempFilesIn(folder)[0];

    // The URL request's callbacks only: the whole body written and the temporary file closed mean
    // the request has completed, while its success report waits among Qt's posted events.
    ASSERT_TRUE(
        pumpCefUntil([&] { return QFileInfo(temp).size() == static_cast<qint64>(body.size()) && !openHere(temp); }));
    // The request has finished, but the client has not yet reported an outcome.
    EXPECT_EQ(outcomes(handle), 0u);

    // The abort must still be accepted while the success report is queued.
    ASSERT_TRUE(client->abortTransfer(handle));
    const Signal outcome = awaitOutcome(handle);
    EXPECT_EQ(text(outcome.map), text(errorMap("File", "UserCancelled")));
    // Waits a second so that the success report queued before the cancel has its chance to be
    // delivered; only the cancellation may count as the outcome.
    pumpFor(1s);
    EXPECT_EQ(signalsOf(handle, Signal::Success).size(), 0u);
    EXPECT_EQ(signalsOf(handle, Signal::Failure).size(), 1u);
    EXPECT_FALSE(QFileInfo::exists(folder + "/file.bin"));
    EXPECT_FALSE(QFileInfo::exists(temp));
}

} // namespace
