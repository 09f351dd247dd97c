// What the tests of the request layer share: a client that records what the URL requests deliver,
// running work on a numbered thread, and the framework threads of a browser process with retries
// that wait no time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/Metric.h"
#include "app/ProcessType.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Logging.h"
#include "native/Util/Strings.h"
#include "platform/cef/CefMessageLoop.h"
#include "services/RetryPolicy.h"
#include "services/ServiceMetric.h"
#include "services/URLRequest.h"
#include "support/LogCapture.h"
#include "support/MessageLoopPump.h"
#include "support/TempHome.h"

namespace ServiceTestSupport {

inline std::string textOf(const Kelvra::ResponseData& data)
{
    return data ? std::string(data->begin(), data->end()) : std::string();
}

// Every delivery of a URL request, with the thread it ran on.
class RecordingRequestClient : public Kelvra::URLRequestClient {
public:
    struct Delivery {
        bool complete = false;
        int errorCode = 0;
        int httpStatus = 0;
        std::string body;
        int thread = -1;
        CefRefPtr<Kelvra::URLRequest> request;
    };

    void OnRequestComplete(CefRefPtr<Kelvra::URLRequest> request, Kelvra::ResponseData data) override
    {
        add(Delivery{true, 0, 0, textOf(data), Kelvra::Event::Dispatcher::currentThreadId(), request});
    }
    void OnRequestError(
        CefRefPtr<Kelvra::URLRequest> request, int errorCode, int httpStatus, Kelvra::ResponseData data) override
    {
        add(Delivery{
            false, errorCode, httpStatus, textOf(data), Kelvra::Event::Dispatcher::currentThreadId(), request});
    }

    std::vector<Delivery> deliveries() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_deliveries;
    }
    std::size_t count() const { return deliveries().size(); }

private:
    void add(Delivery delivery)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_deliveries.push_back(std::move(delivery));
    }

    mutable std::mutex m_lock;
    std::vector<Delivery> m_deliveries;
    IMPLEMENT_REFCOUNTING(RecordingRequestClient);
};

// The events the services send while it lives, in order; outside it they go to Metric::send again.
class MetricRecorder {
public:
    struct Event {
        std::string name;
        // Every attribute but "appVersion"; text attributes as they are, others as "<other>".
        std::map<std::string, std::string> values;
    };

    MetricRecorder()
    {
        Kelvra::setServiceMetricSink([this](const Metric& metric) { add(metric); });
    }
    ~MetricRecorder() { Kelvra::setServiceMetricSink(nullptr); }
    MetricRecorder(const MetricRecorder&) = delete;
    MetricRecorder& operator=(const MetricRecorder&) = delete;

    std::vector<Event> events() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_events;
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.clear();
    }

private:
    void add(const Metric& metric)
    {
        Event event{Foundation::toUtf8(metric.eventName()), {}};
        CefRefPtr<CefDictionaryValue> dictionary = metric.toDictionary();
        CefDictionaryValue::KeyList keys;
        dictionary->GetKeys(keys);
        for (const CefString& key : keys) {
            if (key.ToString() == "appVersion")
                continue;
            event.values[key.ToString()]
                = dictionary->GetType(key) == VTYPE_STRING ? dictionary->GetString(key).ToString() : "<other>";
        }
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.push_back(std::move(event));
    }

    mutable std::mutex m_lock;
    std::vector<Event> m_events;
};

// Runs the work on the numbered thread and waits for it; the main thread's tasks keep running.
template <typename Work> auto runOn(int threadId, Work work) -> decltype(work())
{
    using Result = decltype(work());
    auto promise = std::make_shared<std::promise<Result>>();
    std::future<Result> future = promise->get_future();
    Kelvra::Event::Dispatcher::post(threadId, [promise, work] {
        if constexpr (std::is_void<Result>::value) {
            work();
            promise->set_value();
        } else {
            promise->set_value(work());
        }
    });
    TestSupport::pumpUntil([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return future.get();
}

class RequestLayerTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        logs = TestSupport::captureLogs();
        Kelvra::Logging::instance().setMinLogLevel("trace");
        Kelvra::parseProcessType("--type=browser");
        CefStandIn::startThreads(CefStandIn::ProcessKind::Browser);
        Kelvra::ExponentialRetryPolicy::setRandomSource([] { return 0; });
    }
    void TearDown() override
    {
        CefStandIn::stopThreads();
        Kelvra::ExponentialRetryPolicy::setRandomSource(nullptr);
        CefStandIn::setTrustedCertificate(std::string());
        CefStandIn::setHostResolution({});
    }

    std::shared_ptr<TestSupport::LogRecords> logs;
};

} // namespace ServiceTestSupport
