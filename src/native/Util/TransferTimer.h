// The stopwatch of one transfer: start, first byte, end and the bytes received, in nanoseconds of a
// monotonic clock. The clock is an argument so that a test can step it.
#pragma once

#include <cstdint>
#include <functional>

namespace Kelvra {

class TransferTimer {
public:
    using Clock = std::function<std::int64_t()>;

    // The program's monotonic nanoseconds (Foundation::Time::monotonicNanoseconds).
    static std::int64_t steadyNanoseconds();

    explicit TransferTimer(Clock clock = &TransferTimer::steadyNanoseconds);

    void start();
    void stop();
    void markFirstByte();
    // The first bytes of a transfer also mark the first byte.
    void addBytes(std::uint32_t count);

    // Milliseconds to the end once stopped, else to now.
    std::int64_t elapsedMs() const;
    std::int64_t timeToFirstByteMs() const;
    // 0 until a millisecond has passed.
    std::int64_t bytesPerSecond() const;
    std::uint32_t byteCount() const { return m_byteCount; }
    // Throws boost::bad_function_call without a clock.
    std::int64_t now() const;

private:
    Clock m_clock;
    std::int64_t m_startTime = 0;
    std::int64_t m_firstByteTime = 0;
    std::int64_t m_endTime = 0;
    std::uint32_t m_byteCount = 0;
};

} // namespace Kelvra
