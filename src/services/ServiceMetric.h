// The "pageLoaded" events of the service bases: one per finished request and one per answer body that
// does not parse.
#pragma once

#include <cstdint>
#include <functional>

#include "native/Util/StringImpl.h"

class Metric;

namespace Kelvra {

// Builds the event (without a url) and sends it.
void reportPageLoadedMetric(const Foundation::StringImpl& platformName, const Foundation::StringImpl& pageType,
    std::int32_t loadTimeMilliseconds);
// The same with a url, which an empty text leaves out.
void reportPageLoadedMetric(const Foundation::StringImpl& platformName, const Foundation::StringImpl& pageType,
    std::int32_t loadTimeMilliseconds, const Foundation::StringImpl& url);

// Where the services' events go: Metric::send, unless a sink of its own has been installed (a test
// that looks at the events); an empty sink restores Metric::send.
using ServiceMetricSink = std::function<void(const Metric&)>;
void setServiceMetricSink(ServiceMetricSink sink);

} // namespace Kelvra
