#include "app/Gpu.h"

#include <boost/serialization/version.hpp>

#include "native/Util/KelvraSettings.h"
#include "storage/StorageItemArchive.h"

namespace Kelvra {

namespace {

// Made before the program runs, so that it is loaded by the time the browser is configured.
[[maybe_unused]] Gpu& staticInstance = Gpu::instance();

} // namespace

Gpu& Gpu::instance()
{
    static Gpu* gpu = new Gpu(); // never destroyed: storage answers may arrive during exit
    return *gpu;
}

Gpu::Gpu()
    : StorageObject("setting", "GpuProcess", "obj")
{
    load();
}

void Gpu::setEnabled(bool enabled)
{
    m_enabled = enabled;
    store();
}

template <class Archive> void Gpu::serialize(Archive& archive, unsigned int)
{
    bool enabled = m_enabled.load();
    archive& enabled;
    m_enabled = enabled;
}

void Gpu::deserialize(const StorageItem& item)
{
    item.loadObject(*this);
}

void Gpu::serialize(StorageItem& item)
{
    item.saveObject(*this);
}

void Gpu::onLoadFailed()
{
    KelvraSettings settings;
    if (settings.contains("gpuEnabled"))
        m_enabled = settings.value("gpuEnabled").toBool();
    m_loaded = true;
    store();
}

} // namespace Kelvra
