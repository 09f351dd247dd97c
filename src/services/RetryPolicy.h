// When a failed URL request is tried again, after how long, and on which thread.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/cef/CefBase.h"

namespace Kelvra {

class URLRequest;

class RetryPolicy {
public:
    virtual ~RetryPolicy() = default;
    virtual bool shouldRetry(CefRefPtr<URLRequest> request, int errorCode, int httpStatus) = 0;
    // Microseconds before the next try.
    virtual std::int64_t nextDelay() = 0;
    virtual int retryThreadId() = 0;
};

class NoRetryPolicy : public RetryPolicy {
public:
    bool shouldRetry(CefRefPtr<URLRequest> request, int errorCode, int httpStatus) override;
    std::int64_t nextDelay() override;
    int retryThreadId() override;
};

// Up to three retries of server errors (status 500 and up, unknown statuses included), each after a
// random share of 3, 9 and 21 seconds; CEF errors and answers below 500 are final.
class ExponentialRetryPolicy : public RetryPolicy {
public:
    // Values from 0 to 32767; the default takes the low 15 bits of rand(). An empty source restores it.
    using RandomSource = std::function<int()>;
    static void setRandomSource(RandomSource source);

    bool shouldRetry(CefRefPtr<URLRequest> request, int errorCode, int httpStatus) override;
    std::int64_t nextDelay() override;
    // The browser's IO thread in the browser process, the render thread elsewhere.
    int retryThreadId() override;

    std::uint8_t retryCount() const { return m_retryCount; }

private:
    std::uint8_t m_retryCount = 0;
};

} // namespace Kelvra
