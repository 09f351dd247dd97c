/*
 * Times a transfer against an injectable nanosecond clock. start sets all three marks to the same
 * instant, so an end mark equal to the start means the timer has not stopped. Reports convert
 * nanoseconds to milliseconds by integer division.
 */
#include "native/Util/TransferTimer.h"

#include <boost/function/function_base.hpp>

#include "native/Util/Time.h"

namespace Kelvra {

std::int64_t TransferTimer::steadyNanoseconds()
{
    return Foundation::Time::monotonicNanoseconds();
}

TransferTimer::TransferTimer(Clock clock)
    : m_clock(std::move(clock))
{
    start();
}

void TransferTimer::start()
{
    m_startTime = now();
    m_firstByteTime = m_startTime;
    m_endTime = m_startTime;
    m_byteCount = 0;
}

void TransferTimer::stop()
{
    m_endTime = now();
}

void TransferTimer::markFirstByte()
{
    m_firstByteTime = now();
}

void TransferTimer::addBytes(std::uint32_t count)
{
    if (m_byteCount == 0 && count != 0)
        markFirstByte();
    m_byteCount += count;
}

std::int64_t TransferTimer::elapsedMs() const
{
    // An end equal to the start counts as not stopped and measures to now, so a stop at the very
    // instant of start reads as still running.
    const std::int64_t end = m_endTime != m_startTime ? m_endTime : now();
    return (end - m_startTime) / 1000000;
}

std::int64_t TransferTimer::timeToFirstByteMs() const
{
    return (m_firstByteTime - m_startTime) / 1000000;
}

std::int64_t TransferTimer::bytesPerSecond() const
{
    const std::int64_t elapsed = elapsedMs();
    if (elapsed <= 0)
        return 0;
    // 5000 bytes over 250 ms gives 5000 * 1000 / 250 = 20000.
    return static_cast<std::int64_t>(m_byteCount) * 1000 / elapsed;
}

std::int64_t TransferTimer::now() const
{
    if (!m_clock)
        throw boost::bad_function_call();
    return m_clock();
}

} // namespace Kelvra
