// What the audio stand-in's tests share: an engine on the fast null output in a temporary home,
// tone files made by ffmpeg, and a recorder of sync calls.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/MediaFiles.h"
#include "support/TempHome.h"
#include "platform/bass/Bass.h"

namespace BassTest {

struct SyncCall {
    DWORD channel;
    DWORD data;
    std::thread::id thread;
};

// Collects the calls of one sync procedure; user is the recorder.
class SyncRecorder {
public:
    static void proc(HSYNC, DWORD channel, DWORD data, void* user)
    {
        auto* recorder = static_cast<SyncRecorder*>(user);
        // Notified under the lock: a test whose wait this call ends may destroy the recorder as soon
        // as it can take the lock, which must not come before the notification.
        std::lock_guard<std::mutex> guard(recorder->m_lock);
        recorder->m_calls.push_back({channel, data, std::this_thread::get_id()});
        recorder->m_changed.notify_all();
    }

    bool waitFor(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, deadline, [&] { return m_calls.size() >= count; });
    }

    std::vector<SyncCall> calls()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_calls;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<SyncCall> m_calls;
};

const char* const pluginFiles[] = {"bassflac.dll", "basswma.dll", "bass_aac.dll", "bassalac.dll", "bassopus.dll"};

class EngineTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        BassStandIn::clearFaults();
        BassStandIn::unloadPlugins();
        BassStandIn::useNullOutput(true);
        BassStandIn::setNullClockStepped(false);
        BassStandIn::setNullClockRate(50.0);
        ASSERT_TRUE(BASS_Init(-1, 44100, 0, nullptr, nullptr));
        for (const char* file : pluginFiles)
            ASSERT_NE(BASS_PluginLoad(file, 0), 0u);
    }

    void TearDown() override
    {
        BassStandIn::setNullClockStepped(false);
        BASS_Free();
        BassStandIn::clearFaults();
    }

    std::string tone(const std::string& name, const TestSupport::ToneOptions& options = {})
    {
        const std::string path = tempHome.tempDir() + "/" + name;
        EXPECT_TRUE(TestSupport::makeToneFile(path, options)) << path;
        return path;
    }

    static HSTREAM openFile(const std::string& utf8Path)
    {
        return BASS_StreamCreateFile(FALSE, utf8Path.c_str(), 0, 0, 0);
    }

    static double seconds(DWORD channel, QWORD bytes) { return BASS_ChannelBytes2Seconds(channel, bytes); }
    static double position(DWORD channel) { return seconds(channel, BASS_ChannelGetPosition(channel, BASS_POS_BYTE)); }
    static double length(DWORD channel) { return seconds(channel, BASS_ChannelGetLength(channel, BASS_POS_BYTE)); }

    // Polls until the channel's position reaches the seconds.
    static bool waitForPosition(DWORD channel, double atLeast, std::chrono::milliseconds deadline = std::chrono::seconds(10))
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (position(channel) < atLeast) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
};

} // namespace BassTest
