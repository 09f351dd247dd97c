// Which Windows release the program runs on, as a comparable number and a short name.
#pragma once

#include <QString>

#include <cstdint>

namespace Kelvra {
namespace WindowsVersionUtil {

// The order is fixed: callers compare the numbers.
enum Version : std::int32_t {
    NotFound = 0,
    UnknownVersion = 1,
    Windows2000 = 2,
    WindowsXP = 3,
    WindowsVista = 4,
    Windows7 = 5,
    Windows8 = 6,
    Windows8_1 = 7,
    Windows10 = 8,
    HomeServer = 9,
    Server2003 = 10,
    Server2008 = 11,
    Server2012 = 12,
};

// Probes afresh at every call and logs what it found.
Version getCurrentWindowsVersion();
QString versionName(std::int32_t version);
std::int32_t probeMajorVersion();
std::int32_t probeMinorVersion();
// 1 workstation, 2 domain controller, 3 server; 0 when none.
std::uint8_t probeProductType();

} // namespace WindowsVersionUtil
} // namespace Kelvra
