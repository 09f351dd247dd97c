/*
 * Answers questions about the Windows machine: processor, memory, OS, user, host name, volume
 * serial, registry identifiers, the machine account's SID and the BIOS serial read over WMI. It
 * also folds six of these into a device id that is cached for the process. The functions that call
 * the system log each failure as an event in the SystemInfoWin category and return a fallback
 * number or an error text in place of the value. The WMI path must run in this order:
 * InitializeCom, then GetWbemService, then QueryValue, then release the service and call
 * CoUninitialize. generateDeviceId fills the cache while holding a file-level mutex, so concurrent
 * first callers compute the id only once.
 */
#include "native/Util/SystemInfo.h"

#include <QCryptographicHash>

#include <cstring>
#include <mutex>
#include <vector>

#include "native/Util/DeviceIdDigest.h"
#include "native/Util/Logging.h"
#include "native/Util/Strings.h"
#include "native/Util/WindowsVersionUtil.h"
#include "platform/win/WinFile.h"
#include "platform/win/WinRegistry.h"
#include "platform/win/WinSystemInfo.h"
#include "platform/win/WinUser.h"

namespace Orvane {
namespace SystemInfo {

using Kelvra::Logging;

namespace {

const char* const systemInfoCategory = "SystemInfoWin";
// getVolumeId returns this when the volume query fails, so the device id still gets a number to
// hash.
constexpr std::uint64_t volumeIdFallback = 0xD3FCAB12u;

// Guards cachedDeviceId; an empty cachedDeviceId means the id has not been computed yet.
std::mutex deviceIdMutex;
std::string cachedDeviceId;

// Formats the calling thread's last Win32 error, so it has to be called before any other call can
// overwrite that code.
QString lastErrorText()
{
    return QString::fromStdString(FormatSystemMessage(GetLastError()));
}

QString comError(HRESULT result)
{
    return QString::fromStdString(WinStandIn::comErrorText(result));
}

// Records of the file-local COM and WMI steps carry the function name the way the platform spells it.
void logWmi(std::int32_t level, const char* event, const char* function, const QString& errorCode,
    const QString& message = QString())
{
    Logging::LogRecord record(0);
    record.setEvent(event).setLevel(level).setCategory(systemInfoCategory).addField(
        "function", QStringLiteral("`anonymous-namespace'::") + function);
    // A null errorCode leaves the field out entirely, as QueryValue's exception path does.
    // Warnings name the field returnCode and other levels name it errorCode.
    if (!errorCode.isNull())
        record.addField(level == Logging::WARNING ? "returnCode" : "errorCode", errorCode);
    Logging::LogStream stream(record);
    if (!message.isEmpty())
        stream << message;
}

// Returns S_OK when security setup succeeds or reports RPC_E_TOO_LATE (already set for the
// process), and the caller then owes one CoUninitialize. On any other security failure it undoes
// its own CoInitializeEx first, so the caller must not uninitialize.
HRESULT InitializeCom()
{
    HRESULT result = CoInitializeEx(nullptr, 0x2 /* COINIT_APARTMENTTHREADED */);
    if (FAILED(result)) {
        logWmi(Logging::ERROR, "systemInfoInitializeComFailed", "InitializeCom", comError(result));
        return result;
    }
    result = CoInitializeSecurity();
    if (SUCCEEDED(result) || result == RPC_E_TOO_LATE) {
        logWmi(Logging::WARNING, "systemInfoInitializeSecurityAlreadyCalled", "InitializeCom", comError(result));
        return S_OK;
    }
    CoUninitialize();
    logWmi(Logging::ERROR, "systemInfoInitializeSecurityFailed", "InitializeCom", comError(result));
    return result;
}

// On success *service holds a connected service that the caller must release with WbemRelease. If
// the proxy blanket fails, the service is released and nulled here. If the connection fails,
// *service stays as the connect call left it.
HRESULT GetWbemService(WinStandIn::WbemService** service)
{
    HRESULT result = WinStandIn::WbemCreateLocator();
    if (FAILED(result)) {
        logWmi(Logging::ERROR, "createWMIComInterfaceFailed", "GetWbemService", comError(result));
        return result;
    }
    result = WinStandIn::WbemConnectServer(u"ROOT\\CIMV2", service);
    if (FAILED(result)) {
        logWmi(Logging::ERROR, "connectToWMIFailed", "GetWbemService", comError(result));
        return result;
    }
    result = WinStandIn::WbemSetProxyBlanket(*service);
    if (FAILED(result)) {
        WinStandIn::WbemRelease(*service);
        *service = nullptr;
        logWmi(Logging::ERROR, "setProxyBlanketFailed", "GetWbemService", comError(result));
        return result;
    }
    return S_OK;
}

// Walks the result rows and copies the first string value of property into buffer, then stops;
// rows where the property is not a string are skipped. When no row has a string, or when stepping
// to the next row fails, buffer is not written and S_OK is returned, so the caller's prior
// contents stand.
HRESULT QueryValue(WinStandIn::WbemService* service, const std::u16string& query, const std::u16string& property,
    char* buffer, std::size_t size)
{
    WinStandIn::WbemEnumerator* rows = nullptr;
    HRESULT result = WinStandIn::WbemExecQuery(service, query, &rows);
    if (FAILED(result)) {
        logWmi(Logging::ERROR, "iWbemServicesQueryFailed", "QueryValue", comError(result));
        return result;
    }
    try {
        for (;;) {
            bool hasRow = false;
            result = WinStandIn::WbemNext(rows, &hasRow);
            if (FAILED(result)) {
                logWmi(Logging::ERROR, "iWbemServicesQueryEnumeratorNextFailed", "QueryValue", comError(result));
                break;
            }
            if (!hasRow)
                break;
            bool isString = false;
            std::u16string value;
            result = WinStandIn::WbemGet(rows, property, &isString, &value);
            if (FAILED(result)) {
                logWmi(Logging::ERROR, "iWbemServicesQueryObjectGetFailed", "QueryValue", comError(result));
                WinStandIn::WbemRelease(rows);
                return result;
            }
            if (!isString)
                continue;
            // Each UTF-16 unit keeps its low byte.
            std::size_t i = 0;
            // Copies at most size - 1 units and then terminates, so size must be at least 1. With
            // size 255 and a 300-unit value, i stops at 254 and buffer[254] becomes '\0'.
            for (; i < value.size() && i + 1 < size; ++i)
                buffer[i] = static_cast<char>(value[i] & 0xFF);
            buffer[i] = '\0';
            break;
        }
    } catch (const std::exception& error) {
        WinStandIn::WbemRelease(rows);
        logWmi(Logging::ERROR, "iWbemServicesQueryProcessingFailed", "QueryValue", QString(),
            QStringLiteral(" Failure: ") + error.what());
        return E_FAIL;
    }
    WinStandIn::WbemRelease(rows);
    return S_OK;
}

// Reads a machine value into the buffer, retrying once in the 64-bit view after a failed read.
struct MachineValueEvents {
    // The events are logged in this order: a failed open and a failed read in the default view,
    // then a failed open and a failed read in the 64-bit view.
    const char* firstOpen;
    const char* firstRead;
    const char* secondOpen;
    const char* secondRead;
};

// Returns nothing, so success shows only in the buffer's contents; the callers zero-fill the
// buffer beforehand. The buffer's size is the most that can be read.
void readMachineValue(const QString& function, const std::u16string& keyPath, const char* valueName,
    std::vector<BYTE>& buffer, const MachineValueEvents& events)
{
    HKEY key = nullptr;
    LONG status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_QUERY_VALUE, &key);
    // A key that cannot be opened in the default view ends the function without the 64-bit retry;
    // only a failed read leads to the second attempt.
    if (status != ERROR_SUCCESS) {
        KELVRA_LOG_IN(function, Logging::WARNING, systemInfoCategory, events.firstOpen)
            .field("errorCode", static_cast<int>(status));
        return;
    }
    // The query overwrites size with the number of bytes written, so it is reset before each
    // attempt.
    DWORD size = static_cast<DWORD>(buffer.size());
    status = RegQueryValueExA(key, valueName, nullptr, nullptr, buffer.data(), &size);
    RegCloseKey(key);
    if (status == ERROR_SUCCESS)
        return;
    KELVRA_LOG_IN(function, Logging::WARNING, systemInfoCategory, events.firstRead).field("errorCode", static_cast<int>(status));
    // KEY_WOW64_64KEY opens the 64-bit registry view, which a 32-bit process otherwise sees
    // redirected. Failures from here on are logged as errors instead of warnings.
    status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_WOW64_64KEY | KEY_QUERY_VALUE, &key);
    if (status != ERROR_SUCCESS) {
        KELVRA_LOG_IN(function, Logging::ERROR, systemInfoCategory, events.secondOpen)
            .field("errorCode", static_cast<int>(status));
        return;
    }
    size = static_cast<DWORD>(buffer.size());
    status = RegQueryValueExA(key, valueName, nullptr, nullptr, buffer.data(), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS)
        KELVRA_LOG_IN(function, Logging::ERROR, systemInfoCategory, events.secondRead)
            .field("errorCode", static_cast<int>(status));
}

// Logs the SHA-1 hex digest of the property, not the property text itself.
void logDigest(const QString& function, const char* label, const std::string& property)
{
    KELVRA_LOG_IN(function, Logging::INFO, systemInfoCategory, "") << label << Kelvra::Util::sha1HexText(property);
}

} // namespace

std::string getCPUType()
{
    // The native system info reports the machine's architecture even for a 32-bit process running
    // under WOW64. Any architecture not listed gives an empty string.
    SYSTEM_INFO info{};
    GetNativeSystemInfo(&info);
    switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
        return "x64";
    case PROCESSOR_ARCHITECTURE_IA64:
        return "Intel Itanium";
    case PROCESSOR_ARCHITECTURE_INTEL:
        return "x86";
    default:
        return {};
    }
}

std::string getOSType()
{
    return "win";
}

std::string getOSVersion()
{
    return Kelvra::WindowsVersionUtil::versionName(Kelvra::WindowsVersionUtil::getCurrentWindowsVersion())
        .toStdString();
}

std::int32_t getCPUSpeedMHz()
{
    HKEY key = nullptr;
    // Reads the "~MHz" value of processor 0. A key that cannot be opened gives -1 and an
    // unreadable value gives 0, so the two failures stay distinguishable.
    LONG status
        = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", 0, KEY_READ, &key);
    if (status != ERROR_SUCCESS) {
        KELVRA_LOG(Logging::ERROR, systemInfoCategory, "openCPUSpeedRegistryFailed").field("errorCode", static_cast<int>(status));
        return -1;
    }
    DWORD mhz = 0;
    DWORD size = sizeof mhz;
    status = RegQueryValueExW(key, u"~MHz", nullptr, nullptr, reinterpret_cast<LPBYTE>(&mhz), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
        KELVRA_LOG(Logging::ERROR, systemInfoCategory, "readCPUSpeedRegistryFailed").field("errorCode", static_cast<int>(status));
        return 0;
    }
    return static_cast<std::int32_t>(mhz);
}

std::int32_t getMBytesRAM()
{
    MEMORYSTATUSEX status{};
    // dwLength must be set before the call. The shift converts bytes to mebibytes: 17179869184
    // bytes (16 GiB) >> 20 = 16384.
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status)) {
        KELVRA_LOG(Logging::ERROR, systemInfoCategory, "getRamSizeFailed")
            .field("errorCode", static_cast<uint>(GetLastError()))
            .field("error", lastErrorText());
        return -1;
    }
    return static_cast<std::int32_t>(status.ullTotalPhys >> 20);
}

QString getUserName()
{
    // Room for 256 characters plus the terminator. On success size counts the terminator, hence
    // size - 1. A failed call, including a name too long for the buffer, gives a null QString.
    WCHAR buffer[257];
    DWORD size = 257;
    if (!GetUserNameW(buffer, &size) || size == 0)
        return QString();
    return QString::fromUtf16(buffer, static_cast<int>(size - 1));
}

std::string getHostname()
{
    // A failed WSAStartup is only logged and the host name is still requested. A failed request
    // returns text carrying the Winsock code, and generateDeviceId hashes that text as it would a
    // real name.
    if (const int error = WSAStartup(0x0202, nullptr))
        KELVRA_LOG(Logging::ERROR, systemInfoCategory, "wsaStartupFailed").field("errorCode", error);
    char name[256] = {};
    if (gethostnameWin(name, sizeof name) != 0) {
        const int error = WSAGetLastError();
        KELVRA_LOG(Logging::ERROR, systemInfoCategory, "getHostNameFailed").field("errorCode", error);
        return "getHostname error: " + std::to_string(error);
    }
    WSACleanup();
    return name;
}

std::uint64_t getVolumeId()
{
    WCHAR volumeName[261];
    WCHAR fileSystem[261];
    DWORD serial = 0;
    // A null root path asks about the volume of the current directory's root. The 32-bit serial is
    // widened to 64 bits.
    if (!GetVolumeInformationW(nullptr, volumeName, 261, &serial, nullptr, nullptr, fileSystem, 261)) {
        KELVRA_LOG(Logging::ERROR, systemInfoCategory, "getVolumeInformationFailed")
            .field("errorCode", static_cast<uint>(GetLastError()))
            .field("error", lastErrorText());
        return volumeIdFallback;
    }
    return serial;
}

std::string getMachineGUID()
{
    std::vector<BYTE> buffer(256, 0);
    readMachineValue(KELVRA_FUNCTION, u"SOFTWARE\\Microsoft\\Cryptography", "MachineGuid", buffer,
        {"initialOpenOfMachineGUIDRegistryFailed", "initialReadOfMachineGUIDRegistryFailed",
            "openOfMachineGUIDRegistryFailed", "readOfMachineGUIDRegistryFailed"});
    // The zero-filled buffer is read as NUL-terminated text, so a value that was never read gives
    // an empty string.
    return std::string(reinterpret_cast<const char*>(buffer.data()));
}

std::string getWindowsLicense()
{
    // All 164 bytes are hex-encoded in upper case however many were read, so the result always has
    // 328 characters; an unread value gives 328 '0's.
    std::vector<BYTE> buffer(164, 0);
    readMachineValue(KELVRA_FUNCTION, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\", "DigitalProductId", buffer,
        {"initialOpenOfProductIdRegistryFailed", "initialReadOfProductIdRegistryFailed", "openProductIdRegistryFailed",
            "readProductIdRegistryFailed"});
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (const BYTE byte : buffer) {
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 15]);
    }
    return hex;
}

std::string getMachineSID()
{
    // GetLastError is read before logging, so the logged code and the returned text both carry the
    // failing call's code.
    const auto failure = [](const char* event, const char* text) {
        const DWORD code = GetLastError();
        KELVRA_LOG(Logging::ERROR, systemInfoCategory, event)
            .field("errorCode", static_cast<uint>(code))
            .field("error", lastErrorText());
        return text + std::to_string(code);
    };
    // Looks up the account named after the computer, whose SID is the machine SID. Each failure
    // returns its prefix followed by the error code.
    WCHAR computer[16] = {};
    DWORD computerSize = 16;
    if (!GetComputerNameW(computer, &computerSize))
        return failure("getComputerNameFailed", "Error retrieving computer name: ");
    DWORD sidSize = 0;
    WCHAR domain[1024] = {};
    DWORD domainSize = 1024;
    int use = 0;
    // This first call passes no SID buffer and only reports the size it needs. Its failure is
    // expected, so only a size of 0 counts as an error.
    LookupAccountNameW(nullptr, computer, nullptr, &sidSize, domain, &domainSize, &use);
    if (sidSize == 0)
        return failure("getAccountNameSizeFailed", "Error retrieving SID size: ");
    std::vector<unsigned char> sid(sidSize, 0);
    // The first call overwrote domainSize, so it is reset to the full buffer before the real
    // lookup.
    domainSize = 1024;
    if (!LookupAccountNameW(nullptr, computer, sid.data(), &sidSize, domain, &domainSize, &use))
        return failure("getAccountNameFailed", "Error retrieving SID: ");
    std::u16string text;
    if (!ConvertSidToStringSidW(sid.data(), &text))
        return failure("convertAccountNameSidToStringFailed", "Error converting SID to string: ");
    // The result is cut to 1023 bytes of UTF-8.
    return Foundation::toUtf8(text).substr(0, 1023);
}

std::string getBIOSSerialNumber()
{
    // Zero-filled so that a query returning no string row yields an empty serial. Each failure
    // returns a fixed text, which the device id then hashes.
    char buffer[255] = {};
    HRESULT result = InitializeCom();
    if (FAILED(result)) {
        KELVRA_LOG(Logging::ERROR, systemInfoCategory, "getBIOSSNComInitFailed").field("errorCode", comError(result));
        return "failed initializing COM";
    }
    WinStandIn::WbemService* service = nullptr;
    result = GetWbemService(&service);
    if (FAILED(result)) {
        KELVRA_LOG(Logging::ERROR, systemInfoCategory, "getBIOSSNGetWbemServiceFailed").field("errorCode", comError(result));
        CoUninitialize();
        return "failed GetWbemService";
    }
    result = QueryValue(service, u"SELECT SerialNumber FROM Win32_BIOS", u"SerialNumber", buffer, sizeof buffer);
    // Teardown runs in the reverse order of setup: the service is released before COM is
    // uninitialized, on both the success and the failure path of the query.
    WinStandIn::WbemRelease(service);
    CoUninitialize();
    if (FAILED(result)) {
        KELVRA_LOG(Logging::ERROR, systemInfoCategory, "getBIOSSNQueryBIOSFailed").field("errorCode", comError(result));
        return "failed query";
    }
    return buffer;
}

std::string generateDeviceId()
{
    // The mutex is held through all the slow registry, network and WMI queries, so concurrent
    // callers wait for the first one.
    std::lock_guard<std::mutex> guard(deviceIdMutex);
    if (cachedDeviceId.empty()) {
        KELVRA_LOG(Logging::DEBUG, systemInfoCategory, "") << " Starting Device ID gen ";
        const std::string license = getWindowsLicense();
        const std::string guid = getMachineGUID();
        const std::string sid = getMachineSID();
        const std::string host = getHostname();
        const std::string bios = getBIOSSerialNumber();
        const std::string volume = std::to_string(getVolumeId());
        logDigest(KELVRA_FUNCTION, "Device ID - license> ", license);
        logDigest(KELVRA_FUNCTION, "Device ID - machineGUID> ", guid);
        logDigest(KELVRA_FUNCTION, "Device ID - machineSID> ", sid);
        logDigest(KELVRA_FUNCTION, "Device ID Volume Id> ", volume);
        logDigest(KELVRA_FUNCTION, "Device ID hostname> ", host);
        logDigest(KELVRA_FUNCTION, "Device ID BIOSSN> ", bios);
        QCryptographicHash hash(QCryptographicHash::Sha1);
        // The values are hashed back to back without separators, in this fixed order followed by
        // the suffix. Reordering or adding inputs changes every device id. Fallback texts are
        // hashed like real values, so the same failures give the same id.
        for (const std::string* property : {&license, &guid, &sid, &host, &bios, &volume})
            hash.addData(property->data(), static_cast<int>(property->size()));
        hash.addData(Kelvra::Util::deviceIdDigestSuffix());
        // SHA-1 gives 20 bytes, so the id is "ORVN01" followed by 40 hex digits.
        cachedDeviceId = "ORVN01" + Kelvra::Util::hexText(hash.result());
    }
    // Logged on every call, including calls that return the cached id.
    KELVRA_LOG(Logging::INFO, systemInfoCategory, "") << "DeviceID Generated: " << cachedDeviceId;
    return cachedDeviceId;
}

} // namespace SystemInfo
} // namespace Orvane
