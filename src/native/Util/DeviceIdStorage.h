// The device id of this installation: generated once from the machine and kept in the settings.
#pragma once

#include <string>

namespace Kelvra {

class KelvraSettings;

class DeviceIdStorage {
public:
    static std::string getDeviceId();
    static void saveDeviceIdToSettings(const std::string& id);
    // An empty stored value counts as missing.
    static void readDeviceIdFromSettings(KelvraSettings& settings, std::string& id);
    static KelvraSettings& settings();
};

} // namespace Kelvra
