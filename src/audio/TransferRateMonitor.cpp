#include "audio/TransferRateMonitor.h"

#include <algorithm>

#include <boost/circular_buffer.hpp>

#include "native/Util/Logging.h"

namespace Kelvra {
namespace Audio {

namespace {

const QString transferRateMonitorCategory = QStringLiteral("TransferRateMonitor");

} // namespace

// Newest first: a full buffer drops its oldest sample from the back.
struct TransferRateMonitor::Samples {
    boost::circular_buffer<std::uint32_t> buffer{defaultWindow};
};

TransferRateMonitor::TransferRateMonitor(QObject* parent)
    : QObject(parent)
    , m_samples(std::make_unique<Samples>())
{
    setObjectName(QStringLiteral("TransferRateMonitor"));
}

TransferRateMonitor::~TransferRateMonitor() = default;

void TransferRateMonitor::setWindow(uint windowSize)
{
    if (windowSize == m_samples->buffer.capacity())
        return;
    if (windowSize > maxWindow) {
        KELVRA_LOG(Logging::WARNING, transferRateMonitorCategory, "windowTooLarge")
            .field(QStringLiteral("windowSize"), windowSize)
            .field(QStringLiteral("maxWindow"), maxWindow);
        return;
    }
    // Shrinking drops from the back, the oldest samples.
    m_samples->buffer.set_capacity(windowSize);
}

uint TransferRateMonitor::getWindow() const
{
    return static_cast<uint>(m_samples->buffer.capacity());
}

uint TransferRateMonitor::getCurrent() const
{
    const auto& buffer = m_samples->buffer;
    return buffer.empty() ? 0 : *std::min_element(buffer.begin(), buffer.end());
}

void TransferRateMonitor::resetBuffer()
{
    m_samples->buffer.clear();
}

void TransferRateMonitor::addSamples(unsigned count, unsigned value)
{
    if (m_samples->buffer.capacity() == 0)
        return;
    // More samples than the window leave only the window's worth.
    count = std::min<unsigned>(count, static_cast<unsigned>(m_samples->buffer.capacity()));
    for (unsigned added = 0; added < count; ++added)
        m_samples->buffer.push_front(value);
}

} // namespace Audio
} // namespace Kelvra
