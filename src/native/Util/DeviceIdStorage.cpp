#include "native/Util/DeviceIdStorage.h"

#include <mutex>

#include "native/Util/KelvraSettings.h"
#include "native/Util/Logging.h"
#include "native/Util/SystemInfo.h"

namespace Kelvra {

namespace {

const char* const category = "DeviceIdStorage";
const QString deviceIdKey = QStringLiteral("device_id");

// QSettings is not safe for concurrent use; the storage's one object is used under this lock.
std::recursive_mutex settingsMutex;

} // namespace

KelvraSettings& DeviceIdStorage::settings()
{
    static KelvraSettings store;
    return store;
}

std::string DeviceIdStorage::getDeviceId()
{
    std::lock_guard<std::recursive_mutex> guard(settingsMutex);
    std::string id;
    readDeviceIdFromSettings(settings(), id);
    if (id.empty()) {
        KELVRA_LOG(Logging::INFO, category, "") << "Generating New Device Id";
        id = Orvane::SystemInfo::generateDeviceId();
        saveDeviceIdToSettings(id);
    }
    return id;
}

void DeviceIdStorage::saveDeviceIdToSettings(const std::string& id)
{
    KELVRA_LOG(Logging::INFO, category, "");
    std::lock_guard<std::recursive_mutex> guard(settingsMutex);
    settings().setValue(deviceIdKey, QString::fromStdString(id));
    settings().sync(); // other processes read the id as soon as it is stored
}

void DeviceIdStorage::readDeviceIdFromSettings(KelvraSettings& store, std::string& id)
{
    id.clear();
    std::lock_guard<std::recursive_mutex> guard(settingsMutex);
    if (store.contains(deviceIdKey))
        id = store.value(deviceIdKey).toString().toStdString();
}

} // namespace Kelvra
