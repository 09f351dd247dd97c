/*
 * Exercises StreamFactoryCache's memory cache, file cache and single stream lock, using local tone
 * files and downloads from the fixture's server. Each request is answered through FactoryAnswers,
 * which records readiness, origin (network, memory or cache file), key and stream. A downloaded
 * stream writes a .stream file in the streaming folder and, once its download succeeds, adds its
 * key to the cache.ini index. Body gates hold a download or a create at a byte count, so a test
 * can lock, purge or shut down mid-transfer. Outcomes are read from QPointer liveness, isCached,
 * files on disk and the factory's log records by event name.
 */
#include "AudioStreamTestSupport.h"

#include <csignal>

#include <sys/resource.h>

#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include "audio/DownloadHandler.h"

using namespace AudioStreamTest;
using Kelvra::Audio::DownloadHandler;
using Kelvra::Audio::Stream;
using Kelvra::Audio::StreamFactoryCache;

namespace {

// Until the condition holds, without delivering any of the test thread's Qt events.
bool cachesTestWaitWithoutEvents(const std::function<bool()>& done)
{
    // Polls every millisecond for at most 10 s and returns false on timeout; because it only
    // sleeps, calls queued to objects on this thread stay queued.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class StreamCachesTest : public AudioStreamFixture {
protected:
    void SetUp() override
    {
        AudioStreamFixture::SetUp();
        ASSERT_TRUE(factory.init());
        ASSERT_TRUE(BASS_SetConfig(BASS_CONFIG_NET_BUFFER, 1000));
    }

    // Requests a local tone and waits for its stream.
    Stream* localStream(const std::string& name)
    {
        const QString path = QString::fromStdString(toneFile(name, 1.0));
        // The answer count before the request identifies this request's answer as the next one.
        const std::size_t before = answers.size();
        // The path is the source and the name is the cache key, so a later request with the same
        // key hits the memory cache whatever path it gives.
        factory.requestStream(path, QString::fromStdString(name));
        EXPECT_TRUE(answers.waitFor(before + 1));
        EXPECT_TRUE(answers.last().ready);
        return answers.last().stream;
    }

    // A download held by a gate after its first bytes (enough for the channel to open).
    std::shared_ptr<TestSupport::BodyGate> gatedDownload(const std::string& path, const std::string& body,
                                                         long long declaredLength = -1)
    {
        auto gate = std::make_shared<TestSupport::BodyGate>();
        // The gate holds the body after 250000 bytes; the file-size limit test below uses the same
        // figure.
        serve(path, body, declaredLength, gate, 250000);
        return gate;
    }

    // Each download writes one .stream file here, so an empty list means no download's file
    // survived.
    QStringList downloadFiles() const { return QDir(streamingFolder()).entryList({"*.stream"}, QDir::Files); }

    QString indexFile() const { return StreamFactoryCache::cacheDirectoryPath() + "cache.ini"; }

    // Reads the "files" array from disk in stored order, so an index change the factory has not
    // yet written does not show.
    std::vector<QString> indexKeys() const
    {
        QSettings index(indexFile(), QSettings::IniFormat);
        std::vector<QString> keys;
        const int count = index.beginReadArray("files");
        for (int element = 0; element < count; ++element) {
            index.setArrayIndex(element);
            keys.push_back(index.value("key").toString());
        }
        index.endArray();
        return keys;
    }

    StreamFactoryCache factory;
    // Declared after factory, so it is built against an existing factory and destroyed before it.
    FactoryAnswers answers{factory};
};

} // namespace

TEST_F(StreamCachesTest, TheMemoryCacheKeepsTwoStreamsAndDeletesTheLeastRecentlyUsed)
{
    QPointer<Stream> a = localStream("a.wav");
    QPointer<Stream> b = localStream("b.wav");
    // Using a makes b the least recently used.
    factory.requestStream("a", "a.wav");
    // A third stream with room for two evicts the least recently used, b.
    QPointer<Stream> c = localStream("c.wav");
    EXPECT_TRUE(a);
    EXPECT_FALSE(b) << "evicted and deleted";
    EXPECT_TRUE(c);
    EXPECT_FALSE(factory.isCached("b.wav"));

    // Locking takes a stream out; unlocking puts it back as the most recently used.
    factory.lockStream(a);
    QPointer<Stream> d = localStream("d.wav");
    EXPECT_TRUE(c) << "room for two besides the locked one";
    // a returns as the newest entry; with d and a kept, c is evicted.
    factory.lockStream(nullptr);
    EXPECT_TRUE(a);
    EXPECT_FALSE(c);
    EXPECT_TRUE(d);
    EXPECT_EQ(records("unlockingToMemCach").size(), 1u);
}

TEST_F(StreamCachesTest, TheMemoryCacheSizeIsAtLeastTwoAndShrinkingEvictsAtOnce)
{
    // Values below two are raised to two.
    factory.setMemCacheSize(1);
    EXPECT_EQ(factory.getMemCacheSize(), 2);
    // The property goes through the same setter, which is why the three changes leave three
    // setMemCacheSize records.
    factory.setProperty("memCacheSize", 3);
    EXPECT_EQ(factory.getMemCacheSize(), 3);
    QPointer<Stream> a = localStream("a.wav");
    QPointer<Stream> b = localStream("b.wav");
    QPointer<Stream> c = localStream("c.wav");
    EXPECT_TRUE(a && b && c);
    // Shrinking evicts the oldest stream, a, at once rather than on the next add.
    factory.setMemCacheSize(2);
    EXPECT_FALSE(a);
    EXPECT_TRUE(b && c);
    EXPECT_EQ(records("setMemCacheSize").size(), 3u);
}

TEST_F(StreamCachesTest, LockingAnUnknownStreamKeepsThePreviousLock)
{
    QPointer<Stream> a = localStream("a.wav");
    factory.lockStream(a);
    Stream stranger("x", "x");
    // A stream the factory never made: the lock stays on a and lockUnknownStream is logged.
    factory.lockStream(&stranger);
    EXPECT_EQ(records("lockUnknownStream").size(), 1u);
    // Requesting the locked stream's key is answered from memory and logged as
    // lockedStreamRequested.
    factory.requestStream("a", "a.wav");
    EXPECT_EQ(answers.last().origin, Origin::CacheMem);
    EXPECT_EQ(records("lockedStreamRequested").size(), 1u);
    // Locking the locked stream again finds it nowhere else.
    factory.lockStream(a);
    EXPECT_EQ(records("lockUnknownStream").size(), 2u);
    EXPECT_TRUE(factory.isCached("a.wav"));
    // Clearing with null logs nullClearingLock, and a stays alive and cached.
    factory.lockStream(nullptr);
    EXPECT_EQ(records("nullClearingLock").size(), 1u);
    EXPECT_TRUE(factory.isCached("a.wav"));
    EXPECT_TRUE(a);
}

TEST_F(StreamCachesTest, ADownloadThatEndsWhileLockedStaysLockedUntilAnotherStreamIsLocked)
{
    // A 30 s tone, so the gate holds the download long before its body ends.
    const std::string body = toneBytes("body.wav", 30.0);
    auto gate = gatedDownload("/song.wav", body);
    // The first answer comes once the channel opens, while the gate still holds the rest.
    factory.requestStream(url("/song.wav"), "song");
    ASSERT_TRUE(answers.waitFor(1));
    QPointer<Stream> song = answers.last().stream;
    factory.lockStream(song);
    EXPECT_EQ(records("locking").size(), 1u);
    gate->open();
    // The download ends under the lock without a streamNotLocked record, and its key still enters
    // the index.
    ASSERT_TRUE(pumpQtUntil([&] { return !records("downloadFinishedSuccess").empty(); }));
    EXPECT_TRUE(records("streamNotLocked").empty());
    EXPECT_EQ(indexKeys(), std::vector<QString>{"song"});
    Stream* other = localStream("other.wav");
    // Locking another stream releases song into the memory cache, where the next request finds the
    // same object.
    factory.lockStream(other);
    EXPECT_EQ(records("unlockingToMemCach").size(), 1u);
    ASSERT_TRUE(song);
    factory.requestStream(url("/song.wav"), "song");
    EXPECT_EQ(answers.last().stream, song.data());
    EXPECT_EQ(answers.last().origin, Origin::CacheMem);
}

TEST_F(StreamCachesTest, ADownloadThatFailsWhileLockedLosesItsFileButNotItsStream)
{
    const std::string body = toneBytes("body.wav", 30.0);
    // A declared length twice the body makes the download end short and fail.
    auto gate = gatedDownload("/short.wav", body, static_cast<long long>(body.size()) * 2);
    factory.requestStream(url("/short.wav"), "short");
    ASSERT_TRUE(answers.waitFor(1));
    QPointer<Stream> stream = answers.last().stream;
    factory.lockStream(stream);
    factory.lockStream(stream);
    // Locking the same downloading stream twice finds it both times.
    EXPECT_TRUE(records("lockUnknownStream").empty()) << "a downloading stream can be locked again";
    ASSERT_EQ(downloadFiles().size(), 1);
    gate->open();
    ASSERT_TRUE(pumpQtUntil([&] { return !records("downloadFinishedFailure").empty(); }));
    ASSERT_TRUE(stream);
    // After the failure the locked stream survives under "purge" plus its key with its file
    // removed, which frees the original key.
    EXPECT_EQ(stream->getKey(), "purgeshort");
    EXPECT_TRUE(downloadFiles().isEmpty());
    EXPECT_FALSE(factory.isCached("short"));
    EXPECT_TRUE(factory.isCached("purgeshort"));

    // The old key makes a new stream; the condemned one goes to the memory cache under its new key.
    factory.requestStream(url("/short.wav"), "short");
    // The freed key gets a second createNewStream instead of the condemned stream.
    EXPECT_EQ(records("createNewStream").size(), 2u);
    ASSERT_TRUE(answers.waitFor(2));
    EXPECT_NE(answers.last().stream, stream.data());
    // Unlocking keeps the condemned stream alive in the memory cache under its purge key.
    factory.lockStream(nullptr);
    EXPECT_TRUE(stream);
    EXPECT_TRUE(factory.isCached("purgeshort"));
}

TEST_F(StreamCachesTest, AnUnlockedDownloadThatFailsIsDeletedWithItsFile)
{
    const std::string body = toneBytes("body.wav", 30.0);
    // A declared length 9000 bytes above the body makes this download fail.
    auto gate = gatedDownload("/short.wav", body, static_cast<long long>(body.size()) + 9000);
    factory.requestStream(url("/short.wav"), "short");
    ASSERT_TRUE(answers.waitFor(1));
    QPointer<Stream> stream = answers.last().stream;
    gate->open();
    ASSERT_TRUE(pumpQtUntil([&] { return !stream; }));
    EXPECT_EQ(records("deleteUnlockedStream").size(), 1u);
    EXPECT_TRUE(downloadFiles().isEmpty());
    EXPECT_FALSE(factory.isCached("short"));
    // Nothing succeeded, so the index file was never written.
    EXPECT_FALSE(QFileInfo::exists(indexFile())) << "nothing entered the file cache";
}

TEST_F(StreamCachesTest, ASmallDownloadIsCompleteAndEntersTheFileCache)
{
    const std::string body = toneBytes("body.wav", 0.2);
    // Kept below 8192 bytes and served without a gate, so the download ends on its own.
    ASSERT_LT(body.size(), 8192u);
    serve("/small.wav", body);
    factory.requestStream(url("/small.wav"), "small");
    ASSERT_TRUE(answers.waitFor(1));
    ASSERT_TRUE(pumpQtUntil([&] { return !records("downloadFinishedSuccess").empty(); }));
    EXPECT_EQ(indexKeys(), std::vector<QString>{"small"});
    EXPECT_EQ(answers.last().origin, Origin::Net);
}

TEST_F(StreamCachesTest, ADownloadEndedBeforeItsCreateIsReportedIsAddedOnceAndAnsweredAsNet)
{
    const std::string body = toneBytes("body.wav", 0.5);
    serve("/quick.wav", body);
    PoolBlocker blocker;
    factory.requestStream(url("/quick.wav"), "quick");
    auto* handler = factory.findChild<DownloadHandler*>();
    ASSERT_NE(handler, nullptr);
    std::atomic<bool> ended{false};
    // DirectConnection sets the flag on whichever thread emits downloadFinished, so it is seen
    // without delivering this thread's events.
    QObject::connect(handler, &DownloadHandler::downloadFinished, handler, [&] { ended = true; },
                     Qt::DirectConnection);
    blocker.release();
    // Both the end of the download and the create's report are queued; the end is delivered first.
    QThreadPool::globalInstance()->waitForDone();
    // Waiting without Qt's events: both must still be queued.
    ASSERT_TRUE(cachesTestWaitWithoutEvents([&] { return ended.load(); }));
    // No answer yet: the factory's queued calls have not run.
    EXPECT_TRUE(answers.all().empty());
    // Delivering the factory's posted MetaCall events by hand runs them in queue order, the
    // download's end before the create's report.
    QCoreApplication::sendPostedEvents(&factory, QEvent::MetaCall);
    ASSERT_EQ(records("downloadFinishedSuccess").size(), 1u);
    ASSERT_TRUE(answers.waitFor(1));
    // The download's end already put the stream in memory, so the create's report logs
    // doubledAddToMemCache instead of adding it a second time.
    EXPECT_EQ(records("doubledAddToMemCache").size(), 1u);
    EXPECT_TRUE(answers.last().ready);
    EXPECT_EQ(answers.last().origin, Origin::Net);
    EXPECT_EQ(answers.last().key, "quick");
    EXPECT_EQ(indexKeys(), std::vector<QString>{"quick"});
    factory.requestStream(url("/quick.wav"), "quick");
    EXPECT_EQ(answers.last().origin, Origin::CacheMem);
    EXPECT_EQ(answers.last().stream, answers.all()[0].stream);
}

TEST_F(StreamCachesTest, PurgesAndClearsEmptyTheirPlacesAndLeaveTheIndexUntilItsNextWrite)
{
    const std::string body = toneBytes("body.wav", 1.0);
    serve("/song.wav", body);
    factory.requestStream(url("/song.wav"), "song");
    ASSERT_TRUE(pumpQtUntil([&] { return !records("downloadFinishedSuccess").empty(); }));
    // The download's single .stream file.
    const QString cacheFile = downloadFiles().value(0);
    ASSERT_FALSE(cacheFile.isEmpty());

    // In memory and on disk: purgeMem speaks of memory only.
    EXPECT_TRUE(factory.purgeMem("song"));
    EXPECT_FALSE(factory.purgeMem("song"));
    EXPECT_TRUE(factory.isCached("song"));
    // Only on disk: purgeAll is true, the file goes, the index still names it.
    EXPECT_TRUE(factory.purgeAll("song"));
    EXPECT_FALSE(factory.isCached("song"));
    EXPECT_TRUE(downloadFiles().isEmpty());
    EXPECT_EQ(indexKeys(), std::vector<QString>{"song"});
    // Nothing is left, so purgeAll and purgeFile both return false.
    EXPECT_FALSE(factory.purgeAll("song"));
    EXPECT_FALSE(factory.purgeFile("song"));
    // Both purgeAll calls and the purgeFile call log purgeFile, the first while the key was still
    // cached and the last after.
    const auto purges = records("purgeFile");
    ASSERT_EQ(purges.size(), 3u);
    EXPECT_EQ(purges[0].field("isCached"), "true");
    EXPECT_EQ(purges[2].field("isCached"), "false");

    // A restart forgets the index entry whose file is gone.
    {
        // Scoped, so the restarted factory is destroyed before the original continues.
        StreamFactoryCache restarted;
        restarted.init();
        // At init the restarted factory drops the index entry whose file is missing and logs that
        // once.
        EXPECT_FALSE(restarted.isCached("song"));
        EXPECT_EQ(records("droppedMissingCacheFiles").size(), 1u);
    }

    // Clears: every idle stream and every cache file, not the locked stream.
    serve("/again.wav", body);
    factory.requestStream(url("/again.wav"), "again");
    ASSERT_TRUE(pumpQtUntil([&] { return records("downloadFinishedSuccess").size() == 2; }));
    QPointer<Stream> locked = localStream("locked.wav");
    factory.lockStream(locked);
    QPointer<Stream> idle = localStream("idle.wav");
    // clearAll empties memory and files, each logged once, and keeps the locked stream.
    factory.clearAll();
    EXPECT_TRUE(locked);
    EXPECT_FALSE(idle);
    EXPECT_FALSE(factory.isCached("again"));
    EXPECT_TRUE(factory.isCached("locked.wav"));
    EXPECT_TRUE(downloadFiles().isEmpty());
    EXPECT_EQ(records("clearMem").size(), 1u);
    EXPECT_EQ(records("clearFile").size(), 1u);
}

TEST_F(StreamCachesTest, TheFileCacheSizeIsWrittenAndARestartPlaysFromTheCacheFile)
{
    const std::string body = toneBytes("body.wav", 1.0);
    serve("/song.wav", body);
    factory.requestStream(url("/song.wav"), "song");
    ASSERT_TRUE(pumpQtUntil([&] { return !records("downloadFinishedSuccess").empty(); }));
    // Setting the property writes maxCacheSize to the index at once.
    factory.setProperty("fileCacheSize", quint64(50000000));
    {
        // Scoped so this reader is closed before the restarted factory reads the index.
        QSettings index(indexFile(), QSettings::IniFormat);
        EXPECT_EQ(index.value("maxCacheSize").toULongLong(), 50000000u);
    }
    // The server's request count, to show that the restarted factory plays without the network.
    const std::size_t asked = server.requests().size();

    StreamFactoryCache restarted;
    FactoryAnswers restartedAnswers(restarted);
    // init reads the cache size and the index from disk.
    restarted.init();
    EXPECT_EQ(restarted.getFileCacheSize(), 50000000u);
    EXPECT_TRUE(restarted.isCached("song"));
    restarted.requestStream(url("/song.wav"), "song");
    ASSERT_TRUE(restartedAnswers.waitFor(1));
    EXPECT_TRUE(restartedAnswers.last().ready);
    EXPECT_EQ(restartedAnswers.last().origin, Origin::CacheFile);
    EXPECT_NEAR(restartedAnswers.last().stream->getDuration(), 1.0, 0.01);
    EXPECT_EQ(server.requests().size(), asked);
    restarted.setTimeUpdateInterval(100);
    EXPECT_EQ(restarted.property("timeUpdateInterval").toUInt(), 100u);
}

TEST_F(StreamCachesTest, ACreateUnderWayIsNotCached)
{
    const std::string body = toneBytes("body.wav", 30.0);
    auto gate = std::make_shared<TestSupport::BodyGate>();
    // The gate after 1000 bytes holds the create itself, before any answer.
    serve("/held.wav", body, -1, gate, 1000);
    factory.requestStream(url("/held.wav"), "held");
    ASSERT_TRUE(gate->waitUntilHeld(std::chrono::seconds(10)));
    // A stream whose create has not finished is not reported as cached.
    EXPECT_FALSE(factory.isCached("held"));
    gate->open();
    ASSERT_TRUE(answers.waitFor(1));
    EXPECT_TRUE(factory.isCached("held"));
}

TEST_F(StreamCachesTest, ShutdownWaitsForCreatesDropsDownloadsAndAnswersNothing)
{
    const std::string body = toneBytes("body.wav", 30.0);
    auto gate = std::make_shared<TestSupport::BodyGate>();
    serve("/held.wav", body, -1, gate, 1000);
    auto downloading = gatedDownload("/running.wav", body);
    factory.requestStream(url("/running.wav"), "running");
    ASSERT_TRUE(answers.waitFor(1));
    QPointer<Stream> running = answers.last().stream;
    factory.lockStream(running);
    QPointer<Stream> idle = localStream("idle.wav");
    factory.requestStream(url("/held.wav"), "held");
    ASSERT_TRUE(gate->waitUntilHeld(std::chrono::seconds(10)));
    // Opens the gate after 300 ms from another thread, because shutdown blocks this thread on the
    // held create.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        gate->open();
    });
    // Shutdown waits for the held create, then deletes every stream, the locked one included, and
    // every download handler and file.
    factory.shutdown();
    opener.join();
    EXPECT_EQ(records("blockingOnPendingCreate").size(), 1u);
    EXPECT_FALSE(running);
    EXPECT_FALSE(idle);
    EXPECT_TRUE(factory.findChildren<Stream*>().isEmpty());
    EXPECT_TRUE(factory.findChildren<DownloadHandler*>().isEmpty());
    EXPECT_TRUE(downloadFiles().isEmpty());
    pumpQtFor(std::chrono::milliseconds(200));
    // Only the two answers given before shutdown; the held create is never answered, even after
    // events are pumped.
    EXPECT_EQ(answers.size(), 2u) << "nothing after the shut-down";
}

// Streams in use are deleted when that use ends, never under their user.

TEST_F(StreamCachesTest, APurgeDuringTheCreateDropsTheRequestWhenTheCreateEnds)
{
    const std::string body = toneBytes("body.wav", 30.0);
    auto gate = std::make_shared<TestSupport::BodyGate>();
    serve("/held.wav", body, -1, gate, 1000);
    factory.requestStream(url("/held.wav"), "held");
    ASSERT_TRUE(gate->waitUntilHeld(std::chrono::seconds(10)));
    QPointer<Stream> stream = factory.findChild<Stream*>();
    ASSERT_TRUE(stream);
    // While the create runs, purgeMem returns false and the stream survives.
    EXPECT_FALSE(factory.purgeMem("held"));
    EXPECT_TRUE(stream) << "still in its create";
    gate->open();
    // When the create ends, the purged request is dropped and its stream deleted.
    ASSERT_TRUE(pumpQtUntil([&] { return !stream; }));
    pumpQtFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(answers.all().empty()) << "a dropped request gets no answer";
    EXPECT_TRUE(downloadFiles().isEmpty());
    EXPECT_TRUE(factory.findChildren<DownloadHandler*>().isEmpty());
    EXPECT_FALSE(factory.isCached("held"));

    // The key can be requested afresh.
    factory.requestStream(url("/held.wav"), "held");
    ASSERT_TRUE(answers.waitFor(1));
    EXPECT_TRUE(answers.last().ready);
}

TEST_F(StreamCachesTest, APurgedLockedDownloadPlaysOnUntilItIsUnlocked)
{
    const std::string body = toneBytes("body.wav", 30.0);
    auto gate = gatedDownload("/song.wav", body);
    factory.requestStream(url("/song.wav"), "song");
    ASSERT_TRUE(answers.waitFor(1));
    QPointer<Stream> stream = answers.last().stream;
    factory.lockStream(stream);
    EXPECT_FALSE(factory.purgeAll("other"));
    // Purging the locked stream's key removes it from the cache, but the stream keeps its handle
    // and the full 30 s duration.
    EXPECT_TRUE(factory.purgeAll("song"));
    ASSERT_TRUE(stream);
    EXPECT_NE(stream->getHandle(), 0u);
    EXPECT_NEAR(stream->getDuration(), 30.0, 0.01);
    EXPECT_FALSE(factory.isCached("song"));
    gate->open();
    // A purged download's end is logged as orphaned rather than as a success, and it adds nothing
    // to the index.
    ASSERT_TRUE(pumpQtUntil([&] { return !records("orphanedDownloadComplete").empty(); }));
    EXPECT_TRUE(records("downloadFinishedSuccess").empty());

    // A new request for the key makes a new stream; the purged one goes when the lock moves on.
    factory.requestStream(url("/song.wav"), "song");
    ASSERT_TRUE(answers.waitFor(2));
    Stream* fresh = answers.last().stream;
    EXPECT_NE(fresh, stream.data());
    // Locking the fresh stream releases the purged one, which no cache holds, so it is deleted.
    factory.lockStream(fresh);
    EXPECT_FALSE(stream);
    ASSERT_TRUE(pumpQtUntil([&] { return records("downloadFinishedSuccess").size() == 1; }));
    EXPECT_EQ(downloadFiles().size(), 1) << "only the fresh download's file";
    EXPECT_EQ(indexKeys(), std::vector<QString>{"song"});
}

TEST_F(StreamCachesTest, AStreamWhoseCacheFileFailsWhileLockedIsHeldOnlyByItsDownloadAfterUnlocking)
{
    const std::string body = toneBytes("body.wav", 30.0);
    auto gate = gatedDownload("/song.wav", body);
    factory.requestStream(url("/song.wav"), "song");
    ASSERT_TRUE(answers.waitFor(1));
    QPointer<Stream> stream = answers.last().stream;
    factory.lockStream(stream);

    // From here no file of the process may grow past the bytes written so far.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    // 250000 is the gate's hold point, so the cache file is already at the limit and every write
    // after the gate opens fails.
    limited.rlim_cur = 250000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    gate->open();
    // The failed cache write condemns the stream while it stays locked.
    ASSERT_TRUE(pumpQtUntil([&] { return stream && stream->isCondemned(); }));
    // Its download still holds it, so unlocking logs unlockInDLQueue and does not return it to the
    // memory cache.
    factory.lockStream(nullptr);
    EXPECT_EQ(records("unlockInDLQueue").size(), 1u) << "its download still holds it";
    EXPECT_TRUE(records("unlockingToMemCach").empty());
    // The stream is deleted when its download ends with a failure; only then is the file-size
    // limit restored.
    ASSERT_TRUE(pumpQtUntil([&] { return !stream; }));
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    EXPECT_EQ(records("downloadFinishedFailure").size(), 1u);
    EXPECT_EQ(records("deleteUnlockedStream").size(), 1u);
    EXPECT_TRUE(downloadFiles().isEmpty());
    EXPECT_FALSE(factory.isCached("song"));
    EXPECT_FALSE(factory.isCached("purgesong"));
}

TEST_F(StreamCachesTest, ADownloadThatFailsBeforeItsCreateIsReportedAnswersWithAnError)
{
    const std::string body = toneBytes("body.wav", 0.5);
    // A declared length 10000 bytes above the body makes the download fail.
    serve("/quick.wav", body, static_cast<long long>(body.size()) + 10000);
    PoolBlocker blocker;
    factory.requestStream(url("/quick.wav"), "quick");
    auto* handler = factory.findChild<DownloadHandler*>();
    ASSERT_NE(handler, nullptr);
    std::atomic<bool> ended{false};
    QObject::connect(handler, &DownloadHandler::downloadFinished, handler, [&] { ended = true; },
                     Qt::DirectConnection);
    blocker.release();
    QThreadPool::globalInstance()->waitForDone();
    // Waiting without Qt's events: both must still be queued.
    ASSERT_TRUE(cachesTestWaitWithoutEvents([&] { return ended.load(); }));
    QPointer<Stream> stream = factory.findChild<Stream*>();
    // After the posted calls the failure is logged, but the stream survives until its create is
    // reported.
    QCoreApplication::sendPostedEvents(&factory, QEvent::MetaCall);
    ASSERT_EQ(records("downloadFinishedFailure").size(), 1u);
    EXPECT_TRUE(stream) << "its create is still to be reported";
    ASSERT_TRUE(answers.waitFor(1));
    // The create's report finds the download failed, deletes the stream and answers not ready with
    // code 101, HTTP 200 and origin Net.
    EXPECT_FALSE(stream);
    EXPECT_FALSE(answers.last().ready);
    EXPECT_EQ(answers.last().code, 101);
    EXPECT_EQ(answers.last().httpCode, 200u);
    EXPECT_EQ(answers.last().key, "quick");
    EXPECT_EQ(answers.last().origin, Origin::Net);
    EXPECT_TRUE(downloadFiles().isEmpty());
}
