/*
 * Builds the first text of a log file: a system-information block followed by a formatted
 * "LogFileStarted" record.
 */
#include "native/Util/LogFileHeader.h"

#include "native/Util/DeviceIdStorage.h"
#include "native/Util/Logging.h"
#include "native/Util/SystemInfo.h"

namespace Kelvra {

std::string logFileHeader(const std::string& nativeBuild)
{
    // The record takes its time at construction, so the start line carries the moment the header
    // is built. It is formatted here and never passed to Logging::write.
    Logging::LogRecord started(1);
    started.setLevel(Logging::INFO).setEvent("LogFileStarted").setCategory("Logger").setLine(57);
    std::string header;
    header += "[SystemInfo]\n";
    header += "OsType: " + Orvane::SystemInfo::getOSType() + "\n";
    header += "OsVersion: " + Orvane::SystemInfo::getOSVersion() + "\n";
    header += "NativeBuild: " + nativeBuild + "\n";
    header += "CpuSpeed: " + std::to_string(Orvane::SystemInfo::getCPUSpeedMHz()) + "\n";
    header += "CpuType: " + Orvane::SystemInfo::getCPUType() + "\n";
    header += "RAM: " + std::to_string(Orvane::SystemInfo::getMBytesRAM()) + "\n";
    // This value is written as a fixed -1, not queried.
    header += "PrimaryDisk: -1\n";
    header += "DeviceId: " + DeviceIdStorage::getDeviceId() + "\n";
    header += "\n";
    header += "[Logs]\n";
    header += started.format() + "\n";
    return header;
}

} // namespace Kelvra
