// What the tests of streams, downloads and the stream factory share: the audio engine on its fast
// null output in a temporary home with its folders, tone files made by ffmpeg, a loopback server,
// a Qt pump for the render thread the test stands for, and a recorder of the factory's answers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QThreadPool>

#include "audio/AudioEngine.h"
#include "audio/Stream.h"
#include "audio/StreamFactoryCache.h"
#include "native/Util/StorageLocations.h"
#include "native/Util/StringHash.h"
#include "platform/bass/Bass.h"
#include "support/LogCapture.h"
#include "support/LoopbackHttpServer.h"
#include "support/MediaFiles.h"
#include "support/TempHome.h"

namespace AudioStreamTest {

using Origin = Kelvra::Audio::StreamFactoryCache::Origin;

// Pumps the test thread's Qt events until the condition holds; false after the deadline.
inline bool pumpQtUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline = std::chrono::seconds(20))
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline void pumpQtFor(std::chrono::milliseconds duration)
{
    pumpQtUntil([] { return false; }, duration);
}

// One answer of the factory.
struct FactoryAnswer {
    bool ready = false;
    QString source;
    QString key;
    Kelvra::Audio::Stream* stream = nullptr;
    Origin origin = Origin::Loaded;
    int code = 0;
    uint httpCode = 0;
};

class FactoryAnswers {
public:
    explicit FactoryAnswers(Kelvra::Audio::StreamFactoryCache& factory)
    {
        QObject::connect(&factory, &Kelvra::Audio::StreamFactoryCache::streamReady, &m_context,
                         [this](QString source, QString key, Kelvra::Audio::Stream* stream, Origin origin) {
                             m_answers.push_back({true, source, key, stream, origin, 0, 0});
                         });
        QObject::connect(&factory, &Kelvra::Audio::StreamFactoryCache::streamRequestError, &m_context,
                         [this](QString source, QString key, int code, uint http, Origin origin) {
                             m_answers.push_back({false, source, key, nullptr, origin, code, http});
                         });
    }

    const std::vector<FactoryAnswer>& all() const { return m_answers; }
    std::size_t size() const { return m_answers.size(); }
    const FactoryAnswer& last() const { return m_answers.back(); }
    // Pumps until there are that many answers.
    bool waitFor(std::size_t count) { return pumpQtUntil([&] { return m_answers.size() >= count; }); }

private:
    QObject m_context;
    std::vector<FactoryAnswer> m_answers;
};

// Keeps Qt's global pool busy until released, so that a job posted meanwhile waits.
class PoolBlocker {
public:
    PoolBlocker()
    {
        m_previousMax = QThreadPool::globalInstance()->maxThreadCount();
        QThreadPool::globalInstance()->setMaxThreadCount(1);
        QThreadPool::globalInstance()->start([this] {
            m_running = true;
            while (!m_released.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        while (!m_running.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~PoolBlocker() { release(); }
    void release()
    {
        m_released = true;
        QThreadPool::globalInstance()->setMaxThreadCount(m_previousMax);
    }

private:
    int m_previousMax = 0;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_released{false};
};

class AudioStreamFixture : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        BassStandIn::clearFaults();
        BassStandIn::useNullOutput(true);
        BassStandIn::setNullClockRate(50.0);
        logs = TestSupport::captureLogs();
        Kelvra::Logging::instance().setMinLogLevel("TRACE");
        ASSERT_TRUE(Kelvra::Storage::InitStorageLocations());
        ASSERT_TRUE(Kelvra::Audio::Init());
    }

    void TearDown() override
    {
        QThreadPool::globalInstance()->waitForDone();
        Kelvra::Audio::Shutdown();
        BassStandIn::clearFaults();
    }

    // A tone at a low rate in mono: 16,000 bytes of samples per second as WAV.
    std::string toneFile(const std::string& name, double seconds)
    {
        const std::string path = tempHome.tempDir() + "/" + name;
        EXPECT_TRUE(TestSupport::makeToneFile(path, {seconds, 8000, 1, 440})) << path;
        return path;
    }

    std::string toneBytes(const std::string& name, double seconds)
    {
        return TestSupport::readFileBytes(toneFile(name, seconds));
    }

    // The body as the server's response, optionally announcing another length or held by a gate.
    void serve(const std::string& path, const std::string& body, long long declaredLength = -1,
               std::shared_ptr<TestSupport::BodyGate> gate = nullptr, std::size_t gateAfter = 0)
    {
        TestSupport::LoopbackHttpServer::Response response;
        response.headers = {{"Content-Type", "audio/wav"}};
        response.body = body;
        response.declaredLength = declaredLength;
        response.gate = std::move(gate);
        response.gateAfter = gateAfter;
        server.on(path, response);
    }

    QString url(const std::string& path) const { return QString::fromStdString(server.url(path)); }

    static QString streamingFolder() { return Kelvra::Storage::getStreamingCacheDirectory(); }

    std::vector<TestSupport::LogEntry> records(const std::string& event) const { return logs->withEvent(event); }

    std::shared_ptr<TestSupport::LogRecords> logs;
    TestSupport::LoopbackHttpServer server;
};

} // namespace AudioStreamTest
