#include <atomic>
#include <cstring>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BassTestSupport.h"

using namespace BassTest;

namespace {

// An ADTS file handed out through the user-file procedures: reads stop at `available` with 0 bytes
// (no data yet) and end with all bits set; a seek moves the reader to `seekTarget`.
class ScriptedUserFile {
public:
    explicit ScriptedUserFile(std::string bytes)
        : m_bytes(std::move(bytes))
        , m_available(m_bytes.size())
    {
    }

    static const BASS_FILEPROCS* procs()
    {
        static const BASS_FILEPROCS table = {&close, &length, &read, &seek};
        return &table;
    }

    void makeAvailable(std::size_t bytes)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_available = std::min(bytes, m_bytes.size());
    }
    void answerSeeks(bool accept, std::size_t target)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_acceptSeek = accept;
        m_seekTarget = target;
    }
    // The offset of each read that returned bytes, with its thread.
    std::vector<std::pair<std::size_t, std::thread::id>> reads() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_reads;
    }
    std::vector<QWORD> seeks() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_seeks;
    }
    std::size_t position() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_position;
    }
    int closes() const { return m_closes.load(); }
    // Reads that found nothing at the offset where the data given so far ends.
    int readsOfNothing() const { return m_readsOfNothing.load(); }

private:
    static ScriptedUserFile* self(void* user) { return static_cast<ScriptedUserFile*>(user); }
    static void close(void* user) { ++self(user)->m_closes; }
    static QWORD length(void*) { return 0xFFFFFFFF0ULL; }

    static DWORD read(void* buffer, DWORD length, void* user)
    {
        ScriptedUserFile& file = *self(user);
        std::lock_guard<std::mutex> guard(file.m_lock);
        if (file.m_position >= file.m_bytes.size())
            return 0xFFFFFFFFu;
        const std::size_t count = std::min<std::size_t>(length, file.m_available - std::min(file.m_available, file.m_position));
        if (count == 0) {
            ++file.m_readsOfNothing;
            return 0;
        }
        std::memcpy(buffer, file.m_bytes.data() + file.m_position, count);
        file.m_reads.emplace_back(file.m_position, std::this_thread::get_id());
        file.m_position += count;
        return static_cast<DWORD>(count);
    }

    static BOOL seek(QWORD offset, void* user)
    {
        ScriptedUserFile& file = *self(user);
        std::lock_guard<std::mutex> guard(file.m_lock);
        file.m_seeks.push_back(offset);
        if (!file.m_acceptSeek)
            return FALSE;
        file.m_position = file.m_seekTarget;
        return TRUE;
    }

    mutable std::mutex m_lock;
    std::string m_bytes;
    std::size_t m_available;
    std::size_t m_position = 0;
    bool m_acceptSeek = false;
    std::size_t m_seekTarget = 0;
    std::vector<std::pair<std::size_t, std::thread::id>> m_reads;
    std::vector<QWORD> m_seeks;
    std::atomic<int> m_closes{0};
    std::atomic<int> m_readsOfNothing{0};
};

class BassUserFileStreamTest : public EngineTest {
protected:
    // Two seconds of tone as ADTS frames.
    std::string adtsTone(double seconds = 2.0, const char* channels = "2")
    {
        const std::string path = tempHome.tempDir() + "/tone.aac";
        std::ostringstream tone;
        tone << "sine=frequency=440:sample_rate=44100:duration=" << seconds;
        EXPECT_TRUE(TestSupport::runFfmpeg(
            {"-f", "lavfi", "-i", tone.str(), "-ac", channels, "-c:a", "aac", "-f", "adts", path}));
        return TestSupport::readFileBytes(path);
    }

    static HSTREAM create(ScriptedUserFile& file)
    {
        return BASS_AAC_StreamCreateFileUser(STREAMFILE_NOBUFFER, 0, ScriptedUserFile::procs(), &file);
    }
};

// The byte offset of the ADTS frame nearest the fraction of the data.
std::size_t adtsFrameNear(const std::string& bytes, double fraction)
{
    std::size_t offset = 0;
    const std::size_t target = static_cast<std::size_t>(bytes.size() * fraction);
    while (offset + 7 < bytes.size()) {
        const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data() + offset);
        const std::size_t length = ((b[3] & 3u) << 11) | (b[4] << 3) | (b[5] >> 5);
        if (offset + length > target || length == 0)
            break;
        offset += length;
    }
    return offset;
}

} // namespace

TEST_F(BassUserFileStreamTest, PlaysTheFilesFramesToTheEndAndClosesItOnceWhenFreed)
{
    ScriptedUserFile file(adtsTone());
    EXPECT_EQ(BASS_GetConfig(BASS_CONFIG_AAC_PRESCAN), 1u);
    ASSERT_TRUE(BASS_SetConfig(BASS_CONFIG_AAC_PRESCAN, 0));
    EXPECT_EQ(BASS_GetConfig(BASS_CONFIG_AAC_PRESCAN), 0u);
    const HSTREAM stream = create(file);
    ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
    EXPECT_EQ(BassStandIn::lastUserStreamPrescan(), 0u);
    ASSERT_FALSE(file.reads().empty());
    EXPECT_EQ(file.reads()[0].second, std::this_thread::get_id()) << "the create reads on its caller's thread";

    EXPECT_EQ(BASS_ChannelGetLength(stream, BASS_POS_BYTE), ~0ULL);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_NOTAVAIL);
    BassStandIn::setUserStreamLength(1000000);
    EXPECT_EQ(BASS_ChannelGetLength(stream, BASS_POS_BYTE), 1000000u);
    BassStandIn::setUserStreamLength(~0ULL);

    SyncRecorder ends;
    ASSERT_NE(BASS_ChannelSetSync(stream, BASS_SYNC_END, 0, &SyncRecorder::proc, &ends), 0u);
    ASSERT_TRUE(BASS_ChannelPlay(stream, FALSE));
    ASSERT_TRUE(ends.waitFor(1));
    EXPECT_NEAR(position(stream), 2.0, 0.1);
    const auto reads = file.reads();
    EXPECT_NE(reads.back().second, std::this_thread::get_id()) << "later reads come from the channel";
    EXPECT_EQ(file.closes(), 0);
    EXPECT_TRUE(BASS_StreamFree(stream));
    EXPECT_EQ(file.closes(), 1);
}

TEST_F(BassUserFileStreamTest, FramesThatChangeFromStereoToMonoPlayOnToTheEnd)
{
    // A station may switch its channels between segments: the mono frames once went to a resampler
    // made for two channels, which read a second channel that was not there.
    ScriptedUserFile file(adtsTone(1.0, "2") + adtsTone(1.0, "1"));
    const HSTREAM stream = create(file);
    ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
    SyncRecorder ends;
    ASSERT_NE(BASS_ChannelSetSync(stream, BASS_SYNC_END, 0, &SyncRecorder::proc, &ends), 0u);
    ASSERT_TRUE(BASS_ChannelPlay(stream, FALSE));
    ASSERT_TRUE(ends.waitFor(1));
    EXPECT_NEAR(position(stream), 2.0, 0.15);
    EXPECT_TRUE(BASS_StreamFree(stream));
}

TEST_F(BassUserFileStreamTest, AReadOfNothingWaitsUntilDataComesAndOnlyAllBitsEnd)
{
    const std::string bytes = adtsTone();
    ScriptedUserFile file(bytes);
    file.makeAvailable(bytes.size() / 2);
    const HSTREAM stream = create(file);
    ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
    SyncRecorder ends;
    ASSERT_NE(BASS_ChannelSetSync(stream, BASS_SYNC_END, 0, &SyncRecorder::proc, &ends), 0u);
    ASSERT_TRUE(BASS_ChannelPlay(stream, FALSE));
    ASSERT_TRUE(waitForPosition(stream, 0.6));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double held = position(stream);
    EXPECT_LT(held, 1.1) << "no more than the data given";
    EXPECT_FALSE(ends.waitFor(1, std::chrono::milliseconds(200)));
    file.makeAvailable(bytes.size());
    ASSERT_TRUE(ends.waitFor(1));
    EXPECT_GT(position(stream), 1.8);
    EXPECT_TRUE(BASS_StreamFree(stream));
}

TEST_F(BassUserFileStreamTest, AStalledChannelPlaysWhatTheFileGaveEvenWhenItIsLessThanItsBuffer)
{
    // The channel runs dry at the end of the first data and stalls; the file then gives less than the
    // half second the channel decodes ahead. That audio is played once the file has nothing more,
    // rather than held until more comes.
    const std::string bytes = adtsTone();
    ScriptedUserFile file(bytes);
    file.makeAvailable(adtsFrameNear(bytes, 0.15));
    const HSTREAM stream = create(file);
    ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
    SyncRecorder stalls;
    SyncRecorder ends;
    ASSERT_NE(BASS_ChannelSetSync(stream, BASS_SYNC_STALL, 0, &SyncRecorder::proc, &stalls), 0u);
    ASSERT_NE(BASS_ChannelSetSync(stream, BASS_SYNC_END, 0, &SyncRecorder::proc, &ends), 0u);
    // Everything given is decoded before the play starts, so the only stall is at its end.
    const auto decodedAll = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (file.readsOfNothing() == 0 && std::chrono::steady_clock::now() < decodedAll)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_GT(file.readsOfNothing(), 0);
    ASSERT_TRUE(BASS_ChannelPlay(stream, FALSE));
    ASSERT_TRUE(stalls.waitFor(1));
    const double first = position(stream);
    EXPECT_NEAR(first, 0.3, 0.06);

    file.makeAvailable(adtsFrameNear(bytes, 0.3));
    ASSERT_TRUE(waitForPosition(stream, first + 0.25)) << "held at " << position(stream);
    ASSERT_TRUE(stalls.waitFor(3));
    std::vector<DWORD> stallData;
    for (const SyncCall& call : stalls.calls())
        stallData.push_back(call.data);
    EXPECT_EQ(stallData, (std::vector<DWORD>{0, 1, 0})) << "stalled, resumed, stalled again at the data's end";
    EXPECT_LT(position(stream), 0.7);
    EXPECT_TRUE(ends.calls().empty());

    file.makeAvailable(bytes.size());
    ASSERT_TRUE(ends.waitFor(1));
    EXPECT_GT(position(stream), 1.8);
    EXPECT_TRUE(BASS_StreamFree(stream));
}

TEST_F(BassUserFileStreamTest, SetPositionAsksTheFileAndDecodesOnFromWhereItPoints)
{
    BassStandIn::setNullClockStepped(true);
    const std::string bytes = adtsTone();
    ScriptedUserFile file(bytes);
    const HSTREAM stream = create(file);
    ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();

    EXPECT_TRUE(BASS_ChannelSetPosition(stream, 0, BASS_POS_BYTE)) << "already at its start";
    EXPECT_TRUE(file.seeks().empty());
    EXPECT_FALSE(BASS_ChannelSetPosition(stream, 4000, BASS_POS_BYTE)) << "a refused seek";
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_POSITION);
    const std::size_t middle = adtsFrameNear(bytes, 0.5);
    file.answerSeeks(true, middle);
    ASSERT_TRUE(BASS_ChannelSetPosition(stream, 250000, BASS_POS_BYTE));
    EXPECT_EQ(file.seeks(), (std::vector<QWORD>{4000, 250000}));
    EXPECT_EQ(BASS_ChannelGetPosition(stream, BASS_POS_BYTE), 250000u) << "counted from the position asked for";

    SyncRecorder ends;
    ASSERT_NE(BASS_ChannelSetSync(stream, BASS_SYNC_END, 0, &SyncRecorder::proc, &ends), 0u);
    BassStandIn::setNullClockStepped(false);
    ASSERT_TRUE(BASS_ChannelPlay(stream, FALSE));
    ASSERT_TRUE(ends.waitFor(1));
    const auto reads = file.reads();
    bool readFromMiddle = false;
    for (const auto& read : reads)
        readFromMiddle = readFromMiddle || read.first == middle;
    EXPECT_TRUE(readFromMiddle);
    // About the second half was played after the position it was sought to.
    const double played = seconds(stream, BASS_ChannelGetPosition(stream, BASS_POS_BYTE) - 250000);
    EXPECT_NEAR(played, 1.0, 0.15);
    EXPECT_TRUE(BASS_StreamFree(stream));
}

TEST_F(BassUserFileStreamTest, CreatesThatCannotDecodeAFrameFail)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t available;
        int code;
    };
    const std::string tone = adtsTone(0.5);
    const Case cases[] = {
        {"no data yet", tone, 0, BASS_ERROR_FILEFORM},
        {"empty file", "", 0, BASS_ERROR_FILEFORM},
        {"not ADTS", std::string(5000, 'x'), 5000, BASS_ERROR_FILEFORM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedUserFile file(c.bytes);
        file.makeAvailable(c.available);
        EXPECT_EQ(create(file), 0u);
        EXPECT_EQ(BASS_ErrorGetCode(), c.code);
    }
    ScriptedUserFile file(tone);
    EXPECT_EQ(BASS_AAC_StreamCreateFileUser(1, 0, ScriptedUserFile::procs(), &file), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
    EXPECT_EQ(BASS_AAC_StreamCreateFileUser(STREAMFILE_NOBUFFER, 0, nullptr, &file), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
    BassStandIn::failNext("BASS_AAC_StreamCreateFileUser", BASS_ERROR_MEM);
    EXPECT_EQ(create(file), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_MEM);
    BASS_Free();
    EXPECT_EQ(create(file), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_INIT);
}
