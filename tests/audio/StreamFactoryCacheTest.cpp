/*
 * Tests the stream factory's cache through its public requests. Each test calls requestStream,
 * then reads the answers that FactoryAnswers collects and the records logged along the way. Some
 * answers arrive inside the call: a memory-cache hit, a locked stream or a refused HLS start.
 * Others come later from a worker, so a test either checks the count at once or waits with waitFor
 * or pumpQtFor. Network sources go to the fixture's local server. File-cache entries outlive a
 * factory through the index written under cacheDirectoryPath(), so a fresh factory's init finds
 * entries an earlier one left.
 */
#include "AudioStreamTestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QMetaEnum>
#include <QSettings>

#include "audio/DownloadHandler.h"
#include "native/Util/FileCache.h"
#include "support/Fixtures.h"

using namespace AudioStreamTest;
using Kelvra::Audio::Stream;
using Kelvra::Audio::StreamFactoryCache;

namespace {

// Fixture whose factory is initialized before every test; all requests in the tests go to this
// initialized factory or to a fresh one initialized by hand.
class StreamFactoryCacheTest : public AudioStreamFixture {
protected:
    void SetUp() override
    {
        AudioStreamFixture::SetUp();
        // A fatal failure here ends SetUp, so no test body runs against a factory whose init
        // failed.
        ASSERT_TRUE(factory.init());
    }

    // A file-cache entry as an earlier run left it: a file in the streaming cache and the index.
    QString seedFileCache(const QString& key, const std::string& bytes)
    {
        // Every call writes the same file name, so the per-case loop in the cache-file test
        // overwrites one seeded file instead of adding entries.
        const QString path = streamingFolder() + "/seeded.stream";
        TestSupport::writeFile(path.toStdString(), bytes);
        // A separate FileCache is filled and its index saved, so the factory under test learns of
        // the entry only by reading cache.ini in its own init.
        Kelvra::FileCache cache;
        EXPECT_TRUE(cache.insert(key, path));
        EXPECT_TRUE(cache.saveIndex(StreamFactoryCache::cacheDirectoryPath() + "cache.ini"));
        return path;
    }

    StreamFactoryCache factory;
    // Declared after factory, so members are constructed in that order and the recorder binds to a
    // factory that already exists.
    FactoryAnswers answers{factory};
};

} // namespace

TEST_F(StreamFactoryCacheTest, IsThePlayersChildCacheWithItsPropertiesAndOrigins)
{
    EXPECT_EQ(factory.objectName(), "Cache");
    EXPECT_EQ(factory.property("timeUpdateInterval").toUInt(), 250u);
    EXPECT_EQ(factory.property("memCacheSize").toInt(), 2);
    // 10737418240 is 10 × 1024³ bytes; the same value appears as maxCacheSize in the index written
    // after a download.
    EXPECT_EQ(factory.property("fileCacheSize").toULongLong(), 10737418240ull);
    // QMetaType::type returns 0 for a name that was never registered, so this checks that
    // UrlRequestStats is registered with Qt's meta-type system.
    EXPECT_NE(QMetaType::type("UrlRequestStats"), 0);
    const QMetaEnum origins = QMetaEnum::fromType<StreamFactoryCache::Origin>();
    const char* const names[] = {"Net", "HLS", "File", "CacheMem", "CacheFile", "Loaded"};
    // The enum's keys must keep this order for values 0 through 5.
    for (int value = 0; value < 6; ++value)
        EXPECT_STREQ(origins.valueToKey(value), names[value]);

    struct Case {
        const char* source;
        Origin origin;
    };
    for (const Case c : {Case{"http://h/a", Origin::Net}, Case{"https://h/a", Origin::Net}, Case{"httpfoo", Origin::Net},
                         Case{"HTTP://h/a", Origin::File}, Case{"tamrik:abc", Origin::HLS}, Case{"kvtp:abc", Origin::HLS},
                         Case{"Tamrik:abc", Origin::File}, Case{"/music/a.mp3", Origin::File}, Case{"", Origin::File}}) {
        EXPECT_EQ(Kelvra::Audio::sourceOrigin(c.source), c.origin) << c.source;
    }
}

TEST_F(StreamFactoryCacheTest, LocalFilesFailWithTheirCodesAndEmptyKeysBecomeTheSource)
{
    const QString tone = QString::fromStdString(toneFile("tone.wav", 1.0));
    QDir().mkpath(QString::fromStdString(tempHome.tempDir() + "/folder"));
    struct Case {
        QString source;
        QString key;
        bool ready;
        int code;
        QString answeredKey;
    };
    // An empty key is answered as the source itself. The folder exists but cannot be opened as
    // audio, so it fails with BASS_ERROR_FILEOPEN and not with the missing file's code. The
    // capitalized URL fails the way the missing file does.
    const Case cases[] = {
        {tone, "", true, 0, tone},
        {QString::fromStdString(tempHome.tempDir() + "/missing.wav"), "m", false, 103, "m"},
        {QString::fromStdString(tempHome.tempDir() + "/folder"), "d", false, BASS_ERROR_FILEOPEN, "d"},
        // Capital letters make a path, not a network source.
        {"HTTP://127.0.0.1:1/a.wav", "u", false, 103, "u"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source.toStdString());
        // Taking the count before the call lets waitFor wait for this request's own answer while
        // earlier answers stay in the list.
        const std::size_t before = answers.size();
        factory.requestStream(c.source, c.key);
        ASSERT_TRUE(answers.waitFor(before + 1));
        const FactoryAnswer& answer = answers.last();
        EXPECT_EQ(answer.ready, c.ready);
        EXPECT_EQ(answer.code, c.code);
        EXPECT_EQ(answer.source, c.source);
        EXPECT_EQ(answer.key, c.answeredKey);
        EXPECT_EQ(answer.origin, Origin::File);
        EXPECT_EQ(answer.httpCode, 0u);
    }
    // Only the first case produced a stream; its one-second tone must measure 1.0 s within 10 ms.
    EXPECT_NEAR(answers.all()[0].stream->getDuration(), 1.0, 0.01);
    // Three of the four cases fail, and each failure is logged once.
    EXPECT_EQ(records("initLocalStreamFinishedError").size(), 3u);
    EXPECT_FALSE(records("streamCreateFailed").empty());
}

TEST_F(StreamFactoryCacheTest, AnswersComeFromTheLockTheMemoryCacheAndACreateUnderWay)
{
    const QString tone = QString::fromStdString(toneFile("tone.wav", 1.0));
    // Both requests share key "t". The second arrives while the first create is still pending, so
    // only one create starts and one answer serves both, carrying the first request's source.
    factory.requestStream(tone, "t");
    factory.requestStream("/another/source.wav", "t");
    EXPECT_EQ(records("createPending").size(), 1u);
    ASSERT_TRUE(answers.waitFor(1));
    // A further 100 ms of event processing gives any second answer time to appear before the count
    // is checked.
    pumpQtFor(std::chrono::milliseconds(100));
    ASSERT_EQ(answers.size(), 1u) << "one answer for both requests";
    EXPECT_TRUE(answers.last().ready);
    EXPECT_EQ(answers.last().source, tone) << "the first request's source";
    EXPECT_EQ(answers.last().origin, Origin::File);
    Stream* stream = answers.last().stream;
    // The factory parents each stream it creates, and the answer carries an opened handle.
    EXPECT_EQ(stream->parent(), &factory);
    EXPECT_NE(stream->getHandle(), 0u);

    // Now in the memory cache: answered inside the call.
    factory.requestStream("/another/source.wav", "t");
    // No waitFor before this check: the answer already exists when requestStream returns, and it
    // carries the new source.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers.last().stream, stream);
    EXPECT_EQ(answers.last().origin, Origin::CacheMem);
    EXPECT_EQ(answers.last().source, "/another/source.wav");
    EXPECT_EQ(records("memCacheHit").size(), 1u);

    // A locked stream is handed out again for a third source. One createNewStream record over all
    // three requests shows that no new create ran.
    factory.lockStream(stream);
    factory.requestStream("/a/third.wav", "t");
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers.last().stream, stream);
    EXPECT_EQ(answers.last().origin, Origin::CacheMem);
    EXPECT_EQ(records("lockedStreamRequested").size(), 1u);
    EXPECT_EQ(records("createNewStream").size(), 1u);
}

TEST_F(StreamFactoryCacheTest, HandlesAreOpenedOnQtsPoolOnly)
{
    const QString tone = QString::fromStdString(toneFile("tone.wav", 1.0));
    // While the blocker holds the pool, the file handle cannot be made, so even after 200 ms there
    // is no answer and no createFileHandle record.
    PoolBlocker blocker;
    factory.requestStream(tone, "t");
    pumpQtFor(std::chrono::milliseconds(200));
    EXPECT_EQ(answers.size(), 0u) << "the pool is busy, so nothing was opened";
    EXPECT_TRUE(records("createFileHandle").empty());
    blocker.release();
    ASSERT_TRUE(answers.waitFor(1));
    EXPECT_TRUE(answers.last().ready);
}

TEST_F(StreamFactoryCacheTest, ARunningDownloadIsHandedOutAndEndsInTheFileCache)
{
    // BASS reads this setting in milliseconds. The test expects the channel to be ready while the
    // gate still holds back most of the 30-second body.
    ASSERT_TRUE(BASS_SetConfig(BASS_CONFIG_NET_BUFFER, 1000));
    const std::string body = toneBytes("body.wav", 30.0);
    auto gate = std::make_shared<TestSupport::BodyGate>();
    serve("/song.wav", body, -1, gate, 250000);
    factory.requestStream(url("/song.wav"), "song");
    ASSERT_TRUE(answers.waitFor(1));
    ASSERT_TRUE(answers.last().ready);
    EXPECT_EQ(answers.last().origin, Origin::Net);
    Stream* stream = answers.last().stream;
    EXPECT_FALSE(factory.isCached("other"));
    // While a download is under way, getCachedSrc answers with the key for a cached key and with
    // an empty string otherwise.
    EXPECT_TRUE(factory.isCached("song")) << "a download under way counts as cached";
    EXPECT_EQ(factory.getCachedSrc("song"), "song");
    EXPECT_EQ(factory.getCachedSrc("other"), "");

    // A second request during the download gets the same stream at once from memory and logs
    // pendingDownload.
    factory.requestStream(url("/song.wav"), "song");
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers.last().stream, stream);
    EXPECT_EQ(answers.last().origin, Origin::CacheMem);
    EXPECT_EQ(records("pendingDownload").size(), 1u);

    // Opening the gate lets the body finish. The stream is not locked then, which streamNotLocked
    // records once.
    gate->open();
    ASSERT_TRUE(pumpQtUntil([&] { return !records("downloadFinishedSuccess").empty(); }));
    EXPECT_EQ(records("streamNotLocked").size(), 1u);
    // The download's file is now the cache file of the key, and the next run opens it.
    QSettings index(StreamFactoryCache::cacheDirectoryPath() + "cache.ini", QSettings::IniFormat);
    // Exactly one index entry, for key song. Its file holds the whole body, and its size matches
    // the body's length.
    ASSERT_EQ(index.beginReadArray("files"), 1);
    index.setArrayIndex(0);
    EXPECT_EQ(index.value("key").toString(), "song");
    const QString path = index.value("path").toString();
    EXPECT_EQ(TestSupport::readFileBytes(path.toStdString()), body);
    EXPECT_EQ(index.value("size").toULongLong(), body.size());
    EXPECT_TRUE(index.value("date").toDateTime().isValid());
    index.endArray();
    EXPECT_EQ(index.value("maxCacheSize").toULongLong(), 10737418240ull);
    // The cache file lies directly in the streaming folder.
    EXPECT_EQ(QFileInfo(path).absolutePath(), QFileInfo(streamingFolder()).absoluteFilePath());

    const auto headers = records("gotHeaders");
    ASSERT_EQ(headers.size(), 1u);
    // Logs carry the key's stringHash, not the key itself.
    EXPECT_EQ(headers[0].field("key"), Kelvra::stringHash("song").toStdString());
}

TEST_F(StreamFactoryCacheTest, ANetworkErrorCarriesTheHttpStatusAndRemovesTheDownloadFile)
{
    // The test expects the server to answer this path with 404, which comes back as httpCode
    // beside BASS_ERROR_FILEOPEN.
    factory.requestStream(url("/nothing.wav"), "n");
    ASSERT_TRUE(answers.waitFor(1));
    EXPECT_FALSE(answers.last().ready);
    EXPECT_EQ(answers.last().code, BASS_ERROR_FILEOPEN);
    EXPECT_EQ(answers.last().httpCode, 404u);
    EXPECT_EQ(answers.last().origin, Origin::Net);
    EXPECT_EQ(records("initNetStreamFinishedError")[0].field("httpStatus"), "404");
    // No .stream file is left in the streaming folder, and the key does not count as cached.
    EXPECT_TRUE(QDir(streamingFolder()).entryList({"*.stream"}, QDir::Files).isEmpty());
    EXPECT_FALSE(factory.isCached("n"));
}

TEST_F(StreamFactoryCacheTest, ACacheFileHitPlaysTheFileAndOnlyAnUnplayableFileLeavesTheCache)
{
    const std::string tone = toneBytes("tone.wav", 1.0);
    struct Case {
        const char* name;
        std::string bytes;
        int fault; // forced on the file's open; 0: none
        bool ready;
        int code;
        bool staysCached;
    };
    // BASS_ERROR_INIT and BASS_ERROR_MEM leave the file on disk and the key cached. An undecodable
    // file, a codec error and an open failure delete both.
    const Case cases[] = {
        {"plays", tone, 0, true, 0, true},
        {"undecodable", "no audio here", 0, false, BASS_ERROR_FILEFORM, false},
        {"engine not started", tone, BASS_ERROR_INIT, false, BASS_ERROR_INIT, true},
        {"codec", tone, BASS_ERROR_CODEC, false, BASS_ERROR_CODEC, false},
        {"cannot open", tone, BASS_ERROR_FILEOPEN, false, BASS_ERROR_FILEOPEN, false},
        {"out of memory", tone, BASS_ERROR_MEM, false, BASS_ERROR_MEM, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = seedFileCache("remote", c.bytes);
        // A fresh factory per case reads the index that seedFileCache has just saved.
        StreamFactoryCache fresh;
        FactoryAnswers freshAnswers(fresh);
        ASSERT_TRUE(fresh.init());
        ASSERT_TRUE(fresh.isCached("remote"));
        // The fault is armed just before the request, so it hits the open that the request causes.
        if (c.fault)
            BassStandIn::failNext("BASS_StreamCreateFile", c.fault);
        fresh.requestStream("http://127.0.0.1:1/never-asked.wav", "remote");
        ASSERT_TRUE(freshAnswers.waitFor(1));
        EXPECT_EQ(freshAnswers.last().ready, c.ready);
        EXPECT_EQ(freshAnswers.last().code, c.code);
        // The origin is CacheFile even when the open fails. The answer carries the requested URL,
        // which also becomes the stream's source.
        EXPECT_EQ(freshAnswers.last().origin, Origin::CacheFile);
        EXPECT_EQ(freshAnswers.last().source, "http://127.0.0.1:1/never-asked.wav");
        EXPECT_EQ(fresh.isCached("remote"), c.staysCached || c.ready);
        EXPECT_EQ(QFileInfo::exists(path), c.staysCached);
        if (c.ready) {
            EXPECT_EQ(freshAnswers.last().stream->getSource(), "http://127.0.0.1:1/never-asked.wav");
        }
        // Clearing faults keeps a forced error that was never used from reaching the next case.
        BassStandIn::clearFaults();
    }
    // All six cases were served from the seeded file, and no request reached the network.
    EXPECT_TRUE(server.requests().empty()) << "the network was never asked";
    EXPECT_FALSE(records("fileCacheHit").empty());
    // fileCacheHit names only the cache file, not its directory.
    EXPECT_EQ(records("fileCacheHit")[0].field("cacheFile"), "seeded.stream");
}

// Here no render thread runs, so the HLS file refuses to start; the request still gets its answer
// and nothing stays pending.
TEST_F(StreamFactoryCacheTest, AnHlsSourceWhoseFileCannotStartFailsAsANetworkError)
{
    // Each answer exists when requestStream returns, so there is no waitFor. Repeating kvtp:abc
    // shows that a failed HLS start is not remembered; it fails again with code 106.
    for (const char* source : {"tamrik:abc", "kvtp:abc", "kvtp:abc"}) {
        factory.requestStream(source, "h");
        ASSERT_FALSE(answers.all().empty());
        EXPECT_FALSE(answers.last().ready);
        EXPECT_EQ(answers.last().code, 106);
        EXPECT_EQ(answers.last().origin, Origin::HLS);
        EXPECT_EQ(answers.last().source, source);
    }
    EXPECT_EQ(answers.size(), 3u);
    // Each of the three requests logs mainThreadRequired once.
    EXPECT_EQ(records("mainThreadRequired").size(), 3u);
}
