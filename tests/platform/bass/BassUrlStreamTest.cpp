#include "BassTestSupport.h"
#include "support/LoopbackHttpServer.h"

using namespace BassTest;
using TestSupport::LoopbackHttpServer;

namespace {

// The download procedure's calls: a null block is recorded as such.
class DownloadRecorder {
public:
    struct Call {
        bool null;
        std::string bytes;
        DWORD length;
    };

    static void proc(const void* buffer, DWORD length, void* user)
    {
        auto* recorder = static_cast<DownloadRecorder*>(user);
        std::lock_guard<std::mutex> guard(recorder->m_lock);
        Call call{buffer == nullptr, std::string(), length};
        if (buffer && length)
            call.bytes.assign(static_cast<const char*>(buffer), length);
        else if (buffer) {
            // The header block: lines ended by NULs, an empty line last.
            const char* text = static_cast<const char*>(buffer);
            std::size_t size = 0;
            while (text[size] || text[size + 1])
                ++size;
            call.bytes.assign(text, size + 1);
        }
        recorder->m_calls.push_back(call);
    }

    std::vector<Call> calls()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_calls;
    }

private:
    std::mutex m_lock;
    std::vector<Call> m_calls;
};

class BassUrlStreamTest : public EngineTest {
protected:
    std::string wavBody(double seconds)
    {
        return TestSupport::readFileBytes(tone("body.wav", {seconds, 44100, 2}));
    }

    LoopbackHttpServer server;
};

} // namespace

TEST_F(BassUrlStreamTest, HeadersBlocksAndTheEndReachTheProcedureInOrder)
{
    LoopbackHttpServer::Response response;
    response.headers = {{"Content-Type", "audio/wav"}, {"X-Tone", "440"}};
    response.body = wavBody(1.0);
    server.on("/tone.wav", response);

    DownloadRecorder downloads;
    const HSTREAM stream = BASS_StreamCreateURL(server.url("/tone.wav").c_str(), 0, BASS_STREAM_STATUS,
                                                &DownloadRecorder::proc, &downloads);
    ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
    SyncRecorder downloadEnd;
    ASSERT_NE(BASS_ChannelSetSync(stream, BASS_SYNC_DOWNLOAD | BASS_SYNC_ONETIME, 0, &SyncRecorder::proc,
                                  &downloadEnd),
              0u);
    ASSERT_TRUE(downloadEnd.waitFor(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(downloadEnd.calls().size(), 1u);

    const std::vector<DownloadRecorder::Call> calls = downloads.calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls.front().length, 0u);
    EXPECT_EQ(calls.front().bytes.rfind(std::string("HTTP/1.1 200 OK\0", 16), 0), 0u);
    EXPECT_NE(calls.front().bytes.find(std::string("\0X-Tone: 440\0", 13)), std::string::npos);
    EXPECT_TRUE(calls.back().null);
    EXPECT_EQ(calls.back().length, 0u);
    std::string body;
    for (std::size_t index = 1; index + 1 < calls.size(); ++index)
        body += calls[index].bytes;
    EXPECT_EQ(body, response.body);

    EXPECT_EQ(BASS_StreamGetFilePosition(stream, BASS_FILEPOS_DOWNLOAD), response.body.size());
    EXPECT_EQ(BASS_StreamGetFilePosition(stream, BASS_FILEPOS_END), response.body.size());
    EXPECT_NEAR(length(stream), 1.0, 0.001);
    SyncRecorder ends;
    BASS_ChannelSetSync(stream, BASS_SYNC_END, 0, &SyncRecorder::proc, &ends);
    ASSERT_TRUE(BASS_ChannelPlay(stream, FALSE));
    ASSERT_TRUE(ends.waitFor(1));
    EXPECT_NE(ends.calls()[0].thread, std::this_thread::get_id());
    EXPECT_TRUE(BASS_StreamFree(stream));
}

TEST_F(BassUrlStreamTest, ASlowDownloadStallsAndResumesAndEndsOnce)
{
    ASSERT_TRUE(BASS_SetConfig(BASS_CONFIG_NET_BUFFER, 1000));
    LoopbackHttpServer::Response response;
    response.body = wavBody(2.0);
    response.chunked = true;
    response.chunkSize = 16384;
    response.pieceDelay = std::chrono::milliseconds(40);
    server.on("/slow.wav", response);

    const HSTREAM stream =
        BASS_StreamCreateURL(server.url("/slow.wav").c_str(), 0, BASS_STREAM_STATUS, nullptr, nullptr);
    ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
    // A chunked body's length is unknown until it has all arrived.
    EXPECT_EQ(BASS_StreamGetFilePosition(stream, BASS_FILEPOS_END), ~0ULL);
    EXPECT_LT(BASS_StreamGetFilePosition(stream, BASS_FILEPOS_DOWNLOAD), response.body.size());

    SyncRecorder stalls, ends, downloadEnd;
    BASS_ChannelSetSync(stream, BASS_SYNC_STALL, 0, &SyncRecorder::proc, &stalls);
    BASS_ChannelSetSync(stream, BASS_SYNC_END, 0, &SyncRecorder::proc, &ends);
    BASS_ChannelSetSync(stream, BASS_SYNC_DOWNLOAD | BASS_SYNC_ONETIME, 0, &SyncRecorder::proc, &downloadEnd);
    ASSERT_TRUE(BASS_ChannelPlay(stream, FALSE));
    ASSERT_TRUE(ends.waitFor(1, std::chrono::seconds(20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const std::vector<SyncCall> stallCalls = stalls.calls();
    ASSERT_GE(stallCalls.size(), 2u);
    for (std::size_t index = 0; index < stallCalls.size(); ++index)
        EXPECT_EQ(stallCalls[index].data, index % 2 == 0 ? 0u : 1u) << index;
    EXPECT_EQ(ends.calls().size(), 1u);
    EXPECT_EQ(downloadEnd.calls().size(), 1u);
    EXPECT_EQ(BASS_StreamGetFilePosition(stream, BASS_FILEPOS_END), response.body.size());
    // Every frame was played, though the stream never knew its length.
    EXPECT_EQ(BASS_ChannelGetPosition(stream, BASS_POS_BYTE), 2u * 44100 * 4);
    EXPECT_EQ(BASS_ChannelGetLength(stream, BASS_POS_BYTE), ~0ULL);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_NOTAVAIL);
}

TEST_F(BassUrlStreamTest, AnHttpErrorReachesTheProcedureAndTheCreateFails)
{
    LoopbackHttpServer::Response response;
    response.status = 404;
    response.reason = "Not Found";
    response.body = "no such tone";
    server.on("/gone.wav", response);

    DownloadRecorder downloads;
    EXPECT_EQ(BASS_StreamCreateURL(server.url("/gone.wav").c_str(), 0, BASS_STREAM_STATUS,
                                   &DownloadRecorder::proc, &downloads),
              0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FILEOPEN);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::vector<DownloadRecorder::Call> calls = downloads.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].bytes.rfind(std::string("HTTP/1.1 404 Not Found\0", 23), 0), 0u);
}

TEST_F(BassUrlStreamTest, StreamsGoThroughTheProxyWithItsCredentials)
{
    LoopbackHttpServer::Response response;
    response.body = wavBody(0.5);
    // A proxy is asked for the absolute address.
    server.on("http://media.invalid/tone.wav", response);
    const std::string proxy = "listener:secret@127.0.0.1:" + std::to_string(server.port());
    ASSERT_TRUE(BASS_SetConfigPtr(BASS_CONFIG_NET_PROXY, proxy.c_str()));

    const HSTREAM stream = BASS_StreamCreateURL("http://media.invalid/tone.wav", 0, 0, nullptr, nullptr);
    ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
    const std::vector<LoopbackHttpServer::Request> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // "listener:secret" in Base64.
    EXPECT_EQ(requests[0].header("proxy-authorization"), "Basic bGlzdGVuZXI6c2VjcmV0");

    ASSERT_TRUE(BASS_SetConfigPtr(BASS_CONFIG_NET_PROXY, nullptr));
    EXPECT_EQ(BASS_StreamCreateURL("http://media.invalid/tone.wav", 0, 0, nullptr, nullptr), 0u);
}

TEST_F(BassUrlStreamTest, FaultsAndAnUninitialisedEngineFailTheCreate)
{
    LoopbackHttpServer::Response response;
    response.body = wavBody(0.5);
    server.on("/tone.wav", response);
    const std::string url = server.url("/tone.wav");

    BassStandIn::failNext("BASS_StreamCreateURL", BASS_ERROR_TIMEOUT);
    EXPECT_EQ(BASS_StreamCreateURL(url.c_str(), 0, 0, nullptr, nullptr), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_TIMEOUT);

    const HSTREAM stream = BASS_StreamCreateURL(url.c_str(), 0, 0, nullptr, nullptr);
    ASSERT_NE(stream, 0u);
    BassStandIn::failNext("BASS_ChannelSetSync", BASS_ERROR_HANDLE);
    SyncRecorder ends;
    EXPECT_EQ(BASS_ChannelSetSync(stream, BASS_SYNC_END, 0, &SyncRecorder::proc, &ends), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);

    ASSERT_TRUE(BASS_Free());
    EXPECT_EQ(BASS_StreamCreateURL(url.c_str(), 0, 0, nullptr, nullptr), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_INIT);
}
