#include "native/Util/DeviceIdStorage.h"

#include <QCoreApplication>

#include <mutex>

#include "native/Util/KelvraSettings.h"
#include "native/Util/Logging.h"
#include "native/Util/SystemInfo.h"

namespace Kelvra {

namespace {

const char* const deviceIdStorageCategory = "DeviceIdStorage";
const QString deviceIdKey = QStringLiteral("device_id");

// QSettings is not safe for concurrent use; the storage's one object is used under this lock.
std::recursive_mutex settingsMutex;

} // namespace

// Made on whichever thread asks first, often a plain one: the object is handed to the main thread
// and never destroyed, so that no exit-time destructor reaches the bookkeeping of a thread that has
// ended. Every write is synced at once, so nothing waits for the destructor.
KelvraSettings& DeviceIdStorage::settings()
{
    static KelvraSettings* const store = [] {
        auto* made = new KelvraSettings;
        if (QCoreApplication* application = QCoreApplication::instance())
            made->moveToThread(application->thread());
        return made;
    }();
    return *store;
}

std::string DeviceIdStorage::getDeviceId()
{
    std::lock_guard<std::recursive_mutex> guard(settingsMutex);
    std::string id;
    readDeviceIdFromSettings(settings(), id);
    if (id.empty()) {
        KELVRA_LOG(Logging::INFO, deviceIdStorageCategory, "") << "Generating New Device Id";
        id = Orvane::SystemInfo::generateDeviceId();
        saveDeviceIdToSettings(id);
    }
    return id;
}

void DeviceIdStorage::saveDeviceIdToSettings(const std::string& id)
{
    KELVRA_LOG(Logging::INFO, deviceIdStorageCategory, "");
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
