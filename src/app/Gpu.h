// Whether the embedded browser may use the GPU: one stored switch, on by default, read at start.
// A value an older version kept in the program's settings ("gpuEnabled") is taken over once.
#pragma once

#include <atomic>

#include "storage/StorageObject.h"

namespace Kelvra {

class Gpu : public StorageObject {
public:
    // The process-wide switch, made during static initialisation; it loads itself as soon as the
    // local storage is available.
    static Gpu& instance();

    bool isEnabled() const { return m_enabled.load(); }
    bool isLoaded() const { return m_loaded.load(); }
    // Takes effect at the next start.
    void setEnabled(bool enabled);

    void deserialize(const StorageItem& item) override;
    void serialize(StorageItem& item) override;
    template <class Archive> void serialize(Archive& archive, unsigned int version);
    void onLoaded() override { m_loaded = true; }
    // Nothing stored (or nothing readable): the settings' value, else on, and stored from now on.
    void onLoadFailed() override;

    Gpu();

private:
    std::atomic<bool> m_enabled{true};
    std::atomic<bool> m_loaded{false};
};

} // namespace Kelvra
