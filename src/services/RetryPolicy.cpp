/*
 * Provides a policy that never retries and one that retries server errors after a growing,
 * randomized delay. The exponential policy keeps its retry count in the object. shouldRetry reads
 * that count and nextDelay advances it, so shouldRetry is asked before nextDelay. Every policy
 * shares one random source, guarded by one mutex.
 */
#include "services/RetryPolicy.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "app/ProcessType.h"
#include "native/Util/Event/Dispatcher.h"
#include "services/URLRequest.h"

namespace Kelvra {

namespace {

constexpr std::uint8_t maximumRetries = 3;
constexpr double baseDelayMs = 3000.0;
constexpr double maximumDelayMs = 600000.0;

std::mutex g_randomLock;
ExponentialRetryPolicy::RandomSource g_randomSource;

int nextRandom()
{
    std::lock_guard<std::mutex> guard(g_randomLock);
    if (g_randomSource)
        return g_randomSource() & 0x7FFF;
    return std::rand() & 0x7FFF;
}

} // namespace

bool NoRetryPolicy::shouldRetry(CefRefPtr<URLRequest>, int, int)
{
    return false;
}

std::int64_t NoRetryPolicy::nextDelay()
{
    return 0;
}

int NoRetryPolicy::retryThreadId()
{
    return TID_IO;
}

void ExponentialRetryPolicy::setRandomSource(RandomSource source)
{
    std::lock_guard<std::mutex> guard(g_randomLock);
    g_randomSource = std::move(source);
}

bool ExponentialRetryPolicy::shouldRetry(CefRefPtr<URLRequest>, int errorCode, int httpStatus)
{
    // The count is checked before nextDelay raises it: counts 0, 1 and 2 allow a retry, and 3 ends
    // them.
    return m_retryCount < maximumRetries && errorCode == 0 && httpStatus >= 500;
}

std::int64_t ExponentialRetryPolicy::nextDelay()
{
    ++m_retryCount;
    // The span is (2^n - 1) * 3000 ms: 3000, 9000 and 21000 for n = 1 to 3. The 600000 ms cap is
    // first reached at n = 8. With a random value of 16384, the second retry waits 4500 ms,
    // returned as 4500000.
    const double span = std::min(maximumDelayMs, (std::pow(2.0, m_retryCount) - 1.0) * baseDelayMs);
    const auto delayMs = static_cast<std::int64_t>(span * nextRandom() / 32768.0);
    return delayMs * 1000;
}

int ExponentialRetryPolicy::retryThreadId()
{
    return currentProcessType() == ProcessType::Browser ? TID_IO : TID_RENDERER;
}

} // namespace Kelvra
