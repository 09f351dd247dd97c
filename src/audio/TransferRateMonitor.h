// A short window of transfer-rate samples for the player: streams add samples as their downloads
// finish, and the page asks for the current rate, the lowest rate in the window.
#pragma once

#include <cstdint>
#include <memory>

#include <QObject>

namespace Kelvra {
namespace Audio {

class TransferRateMonitor : public QObject {
    Q_OBJECT

public:
    static constexpr std::uint32_t defaultWindow = 30;
    static constexpr std::uint32_t maxWindow = 0x3FFFFFFF;

    explicit TransferRateMonitor(QObject* parent = nullptr);
    ~TransferRateMonitor() override;

    // A window above maxWindow is refused with a warning and changes nothing; 0 ignores every
    // later sample.
    Q_INVOKABLE void setWindow(uint windowSize);
    Q_INVOKABLE uint getWindow() const;
    // The smallest sample in the window; 0 when it is empty.
    Q_INVOKABLE uint getCurrent() const;
    Q_INVOKABLE void resetBuffer();

    // Each as the newest sample.
    void addSamples(unsigned count, unsigned value);

private:
    struct Samples;
    std::unique_ptr<Samples> m_samples;
};

} // namespace Audio
} // namespace Kelvra
