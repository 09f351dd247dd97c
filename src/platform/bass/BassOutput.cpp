/*
 * Two implementations of the Output interface that the engine's mixer writes to: a null output
 * paced by a process-wide clock, and an output on ALSA's default PCM. The null output consumes
 * frames either in real time, scaled by the clock's rate, or, once the clock is stepped, only as
 * many as grantFrames has handed out. useSteppedClock, setClockRate and grantFrames change the
 * shared clock under its lock and wake any write waiting on it. In both outputs, write blocks
 * until the frames are taken or interrupt is called, and delay reports frames handed over but not
 * yet consumed.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include <alsa/asoundlib.h>

#include "native/Util/Logging.h"
#include "platform/bass/BassInternal.h"

namespace BassStandIn {

namespace {

// The null output's clock; its settings outlive engines, so a test sets them before Init.
struct NullClock {
    std::mutex lock;
    std::condition_variable changed;
    // Multiplier of real time for the unstepped clock: 2.0 consumes frames twice as fast.
    double rate = 1.0;
    bool stepped = false;
    // Frames granted but not yet taken by a stepped write; reset to 0 whenever stepping is
    // switched.
    std::uint64_t granted = 0;
};

NullClock& nullClock()
{
    // Created on the first call and never deleted, so every engine and every test setting shares
    // this one clock.
    static NullClock* clock = new NullClock();
    return *clock;
}

class NullOutput : public Output {
public:
    explicit NullOutput(DWORD frequency)
        : m_frequency(frequency)
    {
    }

    // m_submitted counts this call's frames until the end, so delay() seen from another thread
    // during the write is what remains unconsumed.
    void write(const float*, std::size_t count) override
    {
        NullClock& clock = nullClock();
        std::unique_lock<std::mutex> lock(clock.lock);
        m_submitted += count;
        while (count > 0 && !m_interrupted) {
            if (clock.stepped) {
                // Waits for a grant, an interrupt, or stepping switched off; in the last case the
                // loop goes on with the real-time branch.
                clock.changed.wait(lock, [&] { return m_interrupted || !clock.stepped || clock.granted > 0; });
                if (m_interrupted || !clock.stepped)
                    continue;
                // Takes what is granted up to what remains: with 300 granted and 1024 to write,
                // 300 are consumed, granted drops to 0 and 724 wait for the next grant.
                const std::uint64_t taken = std::min<std::uint64_t>(clock.granted, count);
                clock.granted -= taken;
                consume(taken, count);
                continue;
            }
            const auto now = std::chrono::steady_clock::now();
            // After an idle spell the clock starts again from now rather than catching up.
            if (m_deadline < now - std::chrono::milliseconds(50))
                m_deadline = now;
            // Each write moves the deadline by count / (frequency × rate): 1024 frames at 44100
            // and rate 1 add about 23.2 ms, at rate 2 about 11.6 ms.
            m_deadline += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(static_cast<double>(count) / (m_frequency * clock.rate)));
            // Returns early if interrupted or switched to stepping; then the loop re-checks
            // without consuming anything.
            clock.changed.wait_until(lock, m_deadline, [&] { return m_interrupted || clock.stepped; });
            if (m_interrupted || clock.stepped)
                continue;
            consume(count, count);
        }
        // After an interrupt the unconsumed rest is dropped, so delay() becomes 0 either way.
        m_submitted = m_consumed;
    }

    std::uint64_t delay() override
    {
        std::lock_guard<std::mutex> guard(nullClock().lock);
        return m_submitted - m_consumed;
    }

    // Sticky: once set, every later write returns without waiting.
    void interrupt() override
    {
        {
            std::lock_guard<std::mutex> guard(nullClock().lock);
            m_interrupted = true;
        }
        nullClock().changed.notify_all();
    }

private:
    void consume(std::uint64_t frames, std::size_t& remaining)
    {
        m_consumed += frames;
        remaining -= static_cast<std::size_t>(frames);
    }

    // Kept as a double so count / (frequency × rate) divides without truncation.
    double m_frequency;
    std::uint64_t m_submitted = 0;
    std::uint64_t m_consumed = 0;
    bool m_interrupted = false;
    std::chrono::steady_clock::time_point m_deadline{};
};

class AlsaOutput : public Output {
public:
    explicit AlsaOutput(snd_pcm_t* pcm)
        : m_pcm(pcm)
    {
    }

    ~AlsaOutput() override
    {
        // Draining first plays out the frames still queued in the device before it is closed.
        snd_pcm_drain(m_pcm);
        snd_pcm_close(m_pcm);
    }

    void write(const float* frames, std::size_t count) override
    {
        // Samples are clamped to [-1, 1] and scaled to signed 16-bit: 0.5 gives lrint(16383.5),
        // which rounds to 16384.
        m_samples.resize(count * 2);
        for (std::size_t index = 0; index < count * 2; ++index) {
            const float value = std::max(-1.0f, std::min(1.0f, frames[index]));
            m_samples[index] = static_cast<std::int16_t>(std::lrint(value * 32767.0f));
        }
        std::size_t done = 0;
        // snd_pcm_writei may take fewer frames than offered; the loop writes the rest, checking
        // for an interrupt between calls.
        while (done < count && !m_interrupted.load()) {
            const snd_pcm_sframes_t written = snd_pcm_writei(m_pcm, m_samples.data() + done * 2, count - done);
            if (written < 0) {
                // An underrun after an idle spell or a suspend: recover and write on.
                if (snd_pcm_recover(m_pcm, static_cast<int>(written), 1) < 0)
                    return;
                // After a successful recovery the same frames are written again; if recovery
                // fails, the rest of this call's frames are dropped.
                continue;
            }
            done += static_cast<std::size_t>(written);
        }
    }

    std::uint64_t delay() override
    {
        snd_pcm_sframes_t frames = 0;
        // A failing query or a negative delay is reported as 0.
        if (snd_pcm_delay(m_pcm, &frames) < 0 || frames < 0)
            return 0;
        return static_cast<std::uint64_t>(frames);
    }

    // Only checked between writei calls, so a write already blocked in the device finishes its
    // call first.
    void interrupt() override { m_interrupted.store(true); }

private:
    snd_pcm_t* m_pcm;
    std::vector<std::int16_t> m_samples;
    std::atomic<bool> m_interrupted{false};
};

} // namespace

std::unique_ptr<Output> makeNullOutput(DWORD frequency)
{
    return std::make_unique<NullOutput>(frequency);
}

// The sound library writes its own diagnostics to standard error; they go to the program's log instead,
// where the failure they explain is recorded too.
void logAlsaMessage(const char* file, int line, const char* function, int, const char* format, ...)
{
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    KELVRA_LOG(Kelvra::Logging::DEBUG, "AudioOutput", "alsaLibraryMessage")
        << file << ":" << line << " " << function << ": " << text;
}

// The handler is installed before opening, so messages from the open itself reach the log too. The
// PCM is stereo S16_LE at the engine's frequency, with resampling allowed and a 100000 µs (100 ms)
// latency; if setting those fails, the PCM is closed and its error text returned.
std::unique_ptr<Output> openAlsaOutput(DWORD frequency, std::string& error)
{
    snd_lib_error_set_handler(&logAlsaMessage);
    snd_pcm_t* pcm = nullptr;
    int result = snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, 0);
    if (result >= 0) {
        result = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, frequency, 1,
                                    100000);
        if (result < 0)
            snd_pcm_close(pcm);
    }
    if (result < 0) {
        error = snd_strerror(result);
        return nullptr;
    }
    return std::make_unique<AlsaOutput>(pcm);
}

// Resetting granted keeps grants of an earlier mode from being spent in the new one; the
// notification lets a waiting write switch branches.
void useSteppedClock(bool stepped)
{
    {
        std::lock_guard<std::mutex> guard(nullClock().lock);
        nullClock().stepped = stepped;
        nullClock().granted = 0;
    }
    nullClock().changed.notify_all();
}

void setClockRate(double rate)
{
    {
        std::lock_guard<std::mutex> guard(nullClock().lock);
        // A zero or negative rate falls back to real time.
        nullClock().rate = rate > 0 ? rate : 1.0;
    }
    nullClock().changed.notify_all();
}

void grantFrames(std::uint64_t frames)
{
    {
        std::lock_guard<std::mutex> guard(nullClock().lock);
        // Grants add up: two calls of 512 let a stepped write consume 1024 frames.
        nullClock().granted += frames;
    }
    nullClock().changed.notify_all();
}

} // namespace BassStandIn
