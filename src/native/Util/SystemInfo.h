// Facts about the machine and the device id derived from them. Every function returns a value, also
// when the system cannot answer: failures are logged and give the documented fallback texts.
#pragma once

#include <cstdint>
#include <string>

#include <QString>

namespace Orvane {
namespace SystemInfo {

// "ORVN01" and 40 lower-case hexadecimal digits; computed once per process.
std::string generateDeviceId();
std::string getBIOSSerialNumber();
std::int32_t getCPUSpeedMHz();
std::string getCPUType();
std::string getHostname();
std::int32_t getMBytesRAM();
std::string getMachineGUID();
std::string getMachineSID();
std::string getOSType();
std::string getOSVersion();
QString getUserName();
std::uint64_t getVolumeId();
std::string getWindowsLicense();

} // namespace SystemInfo
} // namespace Orvane
