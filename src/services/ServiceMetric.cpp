/*
 * Each page-load event goes either to a replaceable sink or to the event's own send. The sink is
 * one function-local static guarded by a mutex. Reporting copies the sink under the lock and calls
 * the copy outside it, so a sink may run long, or install another sink, without blocking other
 * reporters or deadlocking.
 */
#include "services/ServiceMetric.h"

#include <mutex>
#include <utility>

#include "app/Metric.h"

namespace Kelvra {

namespace {

// Events are sent on whichever thread sends the service's requests.
std::mutex sinkLock;
ServiceMetricSink& installedSink()
{
    // Constructed on first use; it is read and written only while sinkLock is held.
    static ServiceMetricSink sink;
    return sink;
}

} // namespace

void reportPageLoadedMetric(const Foundation::StringImpl& platformName, const Foundation::StringImpl& pageType,
    std::int32_t loadTimeMilliseconds)
{
    reportPageLoadedMetric(platformName, pageType, loadTimeMilliseconds, Foundation::StringImpl());
}

void reportPageLoadedMetric(const Foundation::StringImpl& platformName, const Foundation::StringImpl& pageType,
    std::int32_t loadTimeMilliseconds, const Foundation::StringImpl& url)
{
    const PageLoadedMetric metric(platformName, pageType, loadTimeMilliseconds, url);
    ServiceMetricSink sink;
    {
        std::lock_guard<std::mutex> guard(sinkLock);
        sink = installedSink();
    }
    // An empty function object means no sink is installed, so the event sends itself.
    if (sink)
        sink(metric);
    else
        metric.send();
}

void setServiceMetricSink(ServiceMetricSink sink)
{
    std::lock_guard<std::mutex> guard(sinkLock);
    installedSink() = std::move(sink);
}

} // namespace Kelvra
