/*
 * Finds the running Windows release by asking VerifyVersionInfoW, one field at a time, whether the
 * system is at least a given number. getCurrentWindowsVersion probes the major version, the minor
 * version and the product type, logs what it found, and maps the three to a Version value.
 * versionName turns any number back into a short name, and probes again for numbers it has no name
 * for. Every call probes anew, and nothing is cached.
 */
#include "native/Util/WindowsVersionUtil.h"

#include <cstring>

#include "native/Util/Logging.h"
#include "platform/win/WinUser.h"
#include "platform/win/WinVersion.h"

namespace Kelvra {
namespace WindowsVersionUtil {

namespace {

// VerifyVersionInfoW needs a zeroed structure with its size field set; afterwards only the field
// under test is filled in.
OSVERSIONINFOEXW makeVersionInfo()
{
    OSVERSIONINFOEXW info;
    std::memset(&info, 0, sizeof info);
    info.dwOSVersionInfoSize = sizeof info;
    return info;
}

enum class Field { Major, Minor, ProductType };

// Only the chosen field is set and named in the mask, with a greater-or-equal condition, so the
// other fields play no part in the answer.
bool versionAtLeast(Field field, std::int32_t n)
{
    OSVERSIONINFOEXW info = makeVersionInfo();
    DWORD mask = 0;
    switch (field) {
    case Field::Major:
        info.dwMajorVersion = static_cast<DWORD>(n);
        mask = VER_MAJORVERSION;
        break;
    case Field::Minor:
        info.dwMinorVersion = static_cast<DWORD>(n);
        mask = VER_MINORVERSION;
        break;
    case Field::ProductType:
        info.wProductType = static_cast<unsigned char>(n);
        mask = VER_PRODUCT_TYPE;
        break;
    }
    return VerifyVersionInfoW(&info, mask, VerSetConditionMask(0, mask, VER_GREATER_EQUAL)) == TRUE;
}

// The last n from 1 up for which the test holds; 0 when n = 1 already fails.
std::int32_t probe(Field field)
{
    // Counts up while the test holds, never past 255. For example, on major version 10 the tests
    // for 1 through 10 pass and 11 fails, so n ends at 11 and 10 is returned.
    std::int32_t n = 1;
    while (n < 256 && versionAtLeast(field, n))
        ++n;
    return n - 1;
}

} // namespace

std::int32_t probeMajorVersion()
{
    return probe(Field::Major);
}

std::int32_t probeMinorVersion()
{
    return probe(Field::Minor);
}

std::uint8_t probeProductType()
{
    return static_cast<std::uint8_t>(probe(Field::ProductType));
}

Version getCurrentWindowsVersion()
{
    const std::int32_t major = probeMajorVersion();
    const std::int32_t minor = probeMinorVersion();
    const std::uint8_t productType = probeProductType();
    const QString function = QStringLiteral("Kelvra::WindowsVersionUtil::getCurrentWindowsVersion");
    // Even "at least 1" failed, which is treated as the probe itself failing; GetLastError is
    // logged with the event.
    if (major == 0) {
        Logging::LogStream(Logging::LogRecord(0)
                               .setEvent("windowsVersionError")
                               .setLevel(Logging::ERROR)
                               .setCategory("WindowsVersion")
                               .setLine(153)
                               .addField("function", function)
                               .addField("error", static_cast<uint>(GetLastError())));
        return NotFound;
    }
    Logging::LogStream(Logging::LogRecord(0)
                           .setEvent("windowsVersionFound")
                           .setLevel(Logging::INFO)
                           .setCategory("WindowsVersion")
                           .setLine(101)
                           .addField("function", function)
                           .addField("majorVersion", static_cast<uint>(major))
                           .addField("minorVersion", static_cast<uint>(minor)));
    // The product type separates client releases from server releases that share a major and minor
    // version.
    const bool workstation = productType == VER_NT_WORKSTATION;
    // Every product type with major 10 maps to Windows10.
    if (major == 10)
        return Windows10;
    // The minor version indexes the table directly, and the range check keeps it inside the four
    // entries. For example, 6.1 on a workstation gives names[1], Windows7.
    if (major == 6 && workstation && minor >= 0 && minor <= 3) {
        static const Version names[] = {WindowsVista, Windows7, Windows8, Windows8_1};
        return names[minor];
    }
    if (major == 6 && !workstation && (minor == 0 || minor == 1))
        return Server2008;
    if (major == 6 && !workstation && (minor == 2 || minor == 3))
        return Server2012;
    // 5.0, 5.1 and 5.2 map to Windows2000, WindowsXP and Server2003, whatever the product type.
    if (major == 5 && minor >= 0 && minor <= 2) {
        static const Version names[] = {Windows2000, WindowsXP, Server2003};
        return names[minor];
    }
    Logging::LogStream(Logging::LogRecord(0)
                           .setEvent("invalidWindowsVersionFound")
                           .setLevel(Logging::ERROR)
                           .setCategory("WindowsVersion")
                           .setLine(148)
                           .addField("function", function)
                           .addField("dwMajorVersion", major)
                           .addField("minor", minor));
    return UnknownVersion;
}

// Takes a plain int, so stored numbers can be named too. Numbers with no case, NotFound and
// UnknownVersion among them, get the currently probed major and minor, as in "Unknown_6_4".
QString versionName(std::int32_t version)
{
    switch (version) {
    case Windows2000:
        return "2000";
    case WindowsXP:
        return "XP";
    case WindowsVista:
        return "Vista";
    case Windows7:
        return "7";
    case Windows8:
        return "8";
    case Windows8_1:
        return "8.1";
    case Windows10:
        return "10";
    case HomeServer:
        return "HomeServer";
    case Server2003:
        return "Server2003";
    case Server2008:
        return "Server2008";
    case Server2012:
        return "Server2012";
    default:
        return QString("Unknown_%1_%2").arg(probeMajorVersion()).arg(probeMinorVersion());
    }
}

} // namespace WindowsVersionUtil
} // namespace Kelvra
