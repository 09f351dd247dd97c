/*
 * Answers machine queries from Linux sources, and lets tests override the processor architecture,
 * the total memory and the BIOS serial through optional values under one mutex. Most calls first
 * consult a named fault switch and, when it is armed, fail with its code: BOOL calls set the last
 * error, HRESULT calls return the code. The Winsock error and the COM depth are thread_local, so
 * each thread sees only its own. WMI objects are heap-allocated, the caller returns them with
 * WbemRelease, and an enumerator yields its single row once.
 */
#include "platform/win/WinSystemInfo.h"

#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "native/Util/Strings.h"
#include "platform/win/WinFaults.h"
#include "platform/win/WinUser.h"

namespace {

std::mutex overrideMutex;
std::optional<std::uint16_t> architectureOverride;
std::optional<std::uint64_t> memoryOverride;
std::optional<std::pair<std::string, bool>> biosOverride;
// Set only on failure by gethostnameWin, so WSAGetLastError keeps reporting the last failure even
// after later successes.
thread_local int winsockError = 0;
thread_local int comDepth = 0;

DWORD systemInfoFaultOf(const char* call)
{
    return WinStandIn::takeFault(call);
}

BOOL failSystemInfoCall(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

std::string machineId()
{
    // Only the first line is read; a missing file gives an empty id, which machineSid turns into
    // zero sub-authorities.
    std::ifstream in("/etc/machine-id");
    std::string id;
    std::getline(in, id);
    return id;
}

std::uint16_t architectureOfMachine()
{
    utsname name{};
    if (::uname(&name) != 0)
        return PROCESSOR_ARCHITECTURE_UNKNOWN;
    const std::string machine = name.machine;
    if (machine == "x86_64")
        return PROCESSOR_ARCHITECTURE_AMD64;
    if (machine == "ia64")
        return PROCESSOR_ARCHITECTURE_IA64;
    // Matches any four-character name of the form i?86, such as i386 or i686.
    if (machine.size() == 4 && machine[0] == 'i' && machine.compare(2, 2, "86") == 0)
        return PROCESSOR_ARCHITECTURE_INTEL;
    return PROCESSOR_ARCHITECTURE_UNKNOWN;
}

// Three 32-bit sub-authorities from the machine id, as the account id of this machine.
std::u16string machineSid()
{
    const std::string id = machineId();
    std::string text = "S-1-5-21";
    // Each part reads 8 hex characters: an id starting 0000000a gives -10 for the first part. An
    // id shorter than 8*(part+1) gives 0 for that part and those after it, so an empty id yields
    // S-1-5-21-0-0-0.
    for (int part = 0; part < 3; ++part) {
        std::uint32_t value = 0;
        if (id.size() >= static_cast<std::size_t>(8 * (part + 1)))
            value = static_cast<std::uint32_t>(std::stoul(id.substr(8 * part, 8), nullptr, 16));
        text += "-" + std::to_string(value);
    }
    return Foundation::toWide(text);
}

} // namespace

void GetNativeSystemInfo(SYSTEM_INFO* info)
{
    if (!info)
        return;
    std::lock_guard<std::mutex> guard(overrideMutex);
    // An architecture set by setProcessorArchitecture wins over uname for the rest of the process.
    info->wProcessorArchitecture = architectureOverride ? *architectureOverride : architectureOfMachine();
    info->dwNumberOfProcessors = static_cast<DWORD>(::sysconf(_SC_NPROCESSORS_ONLN));
}

BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status)
{
    if (const DWORD error = systemInfoFaultOf("GlobalMemoryStatusEx"))
        return failSystemInfoCall(error);
    if (!status || status->dwLength != sizeof(MEMORYSTATUSEX))
        return failSystemInfoCall(ERROR_INVALID_PARAMETER);
    struct sysinfo info { };
    if (::sysinfo(&info) != 0)
        return failSystemInfoCall(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> guard(overrideMutex);
    // Only the total can be overridden; the available amount still comes from sysinfo and is not
    // scaled to the override.
    status->ullTotalPhys = memoryOverride ? *memoryOverride : static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
    status->ullAvailPhys = static_cast<std::uint64_t>(info.freeram) * info.mem_unit;
    return TRUE;
}

int WSAStartup(std::uint16_t, void*)
{
    return static_cast<int>(systemInfoFaultOf("WSAStartup"));
}

int WSACleanup()
{
    return 0;
}

int WSAGetLastError()
{
    return winsockError;
}

int gethostnameWin(char* name, int length)
{
    if (const DWORD error = systemInfoFaultOf("gethostname")) {
        winsockError = static_cast<int>(error);
        return -1;
    }
    if (::gethostname(name, static_cast<std::size_t>(length)) != 0) {
        winsockError = errno;
        return -1;
    }
    return 0;
}

BOOL GetVolumeInformationW(LPCWSTR, LPWSTR volumeName, DWORD volumeNameSize, DWORD* serialNumber, DWORD*, DWORD*,
    LPWSTR fileSystemName, DWORD fileSystemNameSize)
{
    if (const DWORD error = systemInfoFaultOf("GetVolumeInformationW"))
        return failSystemInfoCall(error);
    struct statvfs info { };
    // The root argument is ignored; the serial comes from the file system holding the current
    // directory, so it can change with the working directory.
    if (::statvfs(".", &info) != 0)
        return failSystemInfoCall(ERROR_PATH_NOT_FOUND);
    if (serialNumber)
        *serialNumber = static_cast<DWORD>(info.f_fsid & 0xFFFFFFFFu);
    // Both names come back empty; the maximum component length and the flags are left untouched.
    if (volumeName && volumeNameSize)
        volumeName[0] = u'\0';
    if (fileSystemName && fileSystemNameSize)
        fileSystemName[0] = u'\0';
    return TRUE;
}

BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size)
{
    if (const DWORD error = systemInfoFaultOf("GetComputerNameW"))
        return failSystemInfoCall(error);
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0)
        return failSystemInfoCall(ERROR_INVALID_PARAMETER);
    // The name is cut to 15 characters and its ASCII letters are upper-cased: host build-box
    // becomes BUILD-BOX.
    std::u16string name = Foundation::toWide(std::string(host).substr(0, 15));
    for (char16_t& c : name) {
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - u'a' + u'A');
    }
    // The size must exceed the name length to leave room for the zero. For BUILD-BOX a size of 9
    // fails and reports 10; a size of 10 succeeds and reports 9, the length without the zero.
    if (!size || !buffer || *size <= name.size()) {
        if (size)
            *size = static_cast<DWORD>(name.size() + 1);
        return failSystemInfoCall(111); // ERROR_BUFFER_OVERFLOW
    }
    name.copy(buffer, name.size());
    buffer[name.size()] = u'\0';
    *size = static_cast<DWORD>(name.size());
    return TRUE;
}

BOOL LookupAccountNameW(LPCWSTR, LPCWSTR, PSID sid, LPDWORD sidSize, LPWSTR domain, LPDWORD domainSize, int* use)
{
    // The size query (null sid) and the fill call have separate switches, so a test can fail
    // either step of the two-call pattern.
    if (const DWORD error = systemInfoFaultOf(sid ? "LookupAccountNameW" : "LookupAccountNameW.size"))
        return failSystemInfoCall(error);
    const std::u16string text = machineSid();
    // The sid buffer holds the UTF-16 text itself with its zero, which ConvertSidToStringSidW
    // copies back: S-1-5-21-0-0-0 is 14 characters and needs 30 bytes.
    const DWORD needed = static_cast<DWORD>((text.size() + 1) * sizeof(char16_t));
    if (!sid || !sidSize || *sidSize < needed) {
        if (sidSize)
            *sidSize = needed;
        return failSystemInfoCall(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(sid, text.c_str(), needed);
    if (domain && domainSize && *domainSize)
        domain[0] = u'\0';
    if (use)
        *use = 3; // a domain account
    return TRUE;
}

BOOL ConvertSidToStringSidW(PSID sid, std::u16string* text)
{
    if (const DWORD error = systemInfoFaultOf("ConvertSidToStringSidW"))
        return failSystemInfoCall(error);
    if (!sid || !text)
        return failSystemInfoCall(ERROR_INVALID_PARAMETER);
    *text = static_cast<const char16_t*>(sid);
    return TRUE;
}

HRESULT CoInitializeEx(void*, DWORD)
{
    if (const DWORD error = systemInfoFaultOf("CoInitializeEx"))
        return static_cast<HRESULT>(error);
    ++comDepth;
    // The model argument is ignored. The first call on a thread gives S_OK and each later one
    // S_FALSE; a faulted call is not counted, and every success needs its own CoUninitialize.
    return comDepth == 1 ? S_OK : S_FALSE;
}

HRESULT CoInitializeSecurity()
{
    if (const DWORD error = systemInfoFaultOf("CoInitializeSecurity"))
        return static_cast<HRESULT>(error);
    // This is process-wide, not per thread: only the first unfaulted call succeeds, and every
    // later one gives RPC_E_TOO_LATE. A faulted call returns before call_once, so it does not use
    // up the first success.
    static std::once_flag once;
    bool first = false;
    std::call_once(once, [&first] { first = true; });
    return first ? S_OK : RPC_E_TOO_LATE;
}

void CoUninitialize()
{
    if (comDepth > 0)
        --comDepth;
}

namespace WinStandIn {

bool comInitializedOnThisThread()
{
    return comDepth > 0;
}

struct WbemService { };

struct WbemEnumerator {
    // Flips on the first WbemNext, so each enumerator yields exactly one row.
    bool delivered = false;
};

namespace {

std::optional<std::pair<std::string, bool>> biosSerial()
{
    {
        std::lock_guard<std::mutex> guard(overrideMutex);
        // A serial set by setBiosSerial hides the DMI file for the rest of the process.
        if (biosOverride)
            return biosOverride;
    }
    std::ifstream in("/sys/class/dmi/id/product_serial");
    std::string serial;
    // A missing, unreadable or empty file gives an empty serial marked absent; getline drops the
    // trailing newline of a serial that was read.
    if (!in || !std::getline(in, serial))
        return std::make_pair(std::string(), false);
    return std::make_pair(serial, true);
}

HRESULT comFault(const char* call)
{
    return static_cast<HRESULT>(takeFault(call));
}

} // namespace

HRESULT WbemCreateLocator()
{
    return comFault("WbemCreateLocator");
}

HRESULT WbemConnectServer(const std::u16string& nameSpace, WbemService** service)
{
    if (const HRESULT error = comFault("WbemConnectServer"))
        return error;
    if (!service || nameSpace != u"ROOT\\CIMV2")
        return E_FAIL;
    *service = new WbemService;
    return S_OK;
}

HRESULT WbemSetProxyBlanket(WbemService*)
{
    return comFault("WbemSetProxyBlanket");
}

HRESULT WbemExecQuery(WbemService* service, const std::u16string& query, WbemEnumerator** enumerator)
{
    if (const HRESULT error = comFault("WbemExecQuery"))
        return error;
    if (!service || !enumerator || query != u"SELECT SerialNumber FROM Win32_BIOS")
        return E_FAIL;
    *enumerator = new WbemEnumerator;
    return S_OK;
}

HRESULT WbemNext(WbemEnumerator* enumerator, bool* hasRow)
{
    if (const HRESULT error = comFault("WbemNext"))
        return error;
    if (!enumerator || !hasRow)
        return E_FAIL;
    *hasRow = !enumerator->delivered;
    enumerator->delivered = true;
    // On the first call hasRow is true and the result S_OK; on every later call hasRow is false
    // and the result S_FALSE.
    return *hasRow ? S_OK : S_FALSE;
}

HRESULT WbemGet(WbemEnumerator* enumerator, const std::u16string& property, bool* hasString, std::u16string* value)
{
    if (const HRESULT error = comFault("WbemGet"))
        return error;
    // A second switch, WbemGet.throw, makes the call throw std::runtime_error; it is checked after
    // the error switch and before the arguments.
    if (takeFault("WbemGet.throw"))
        throw std::runtime_error("WMI object went away");
    if (!enumerator || !hasString || !value || property != u"SerialNumber")
        return E_FAIL;
    // biosSerial always returns a value, so hasString follows only its present flag; the row need
    // not have been fetched with WbemNext first.
    const auto serial = biosSerial();
    *hasString = serial && serial->second;
    *value = *hasString ? Foundation::toWide(serial->first) : std::u16string();
    return S_OK;
}

void WbemRelease(WbemEnumerator* enumerator)
{
    delete enumerator;
}

void WbemRelease(WbemService* service)
{
    delete service;
}

std::string comErrorText(HRESULT result)
{
    switch (static_cast<std::uint32_t>(result)) {
    case 0:
        return "The operation completed successfully.";
    case 1:
        return "Incorrect function.";
    case 0x80004005u:
        return "Unspecified error";
    case 0x80010119u:
        return "Security must be initialized before any interfaces are marshalled or unmarshalled.";
    case 0x80010106u:
        return "Cannot change thread mode after it is set.";
    case 0x80004002u:
        return "No such interface supported";
    case 0x80004003u:
        return "Invalid pointer";
    case 0x80040154u:
        return "Class not registered";
    case 0x800401F0u:
        return "CoInitialize has not been called.";
    case 0x8001010Eu:
        return "The application called an interface that was marshalled for a different thread.";
    case 0x80070057u:
        return "The parameter is incorrect.";
    default: {
        char text[32];
        // Unlisted codes are printed as eight upper-case hex digits: 0x12345678 gives Unknown
        // error 0x12345678.
        std::snprintf(text, sizeof text, "Unknown error 0x%08X", static_cast<unsigned>(result));
        return text;
    }
    }
}

// Overrides stay set for the rest of the process; nothing here clears them.
void setBiosSerial(const std::string& serial, bool present)
{
    std::lock_guard<std::mutex> guard(overrideMutex);
    biosOverride = std::make_pair(serial, present);
}

void setProcessorArchitecture(std::uint16_t architecture)
{
    std::lock_guard<std::mutex> guard(overrideMutex);
    architectureOverride = architecture;
}

void setTotalPhysicalMemory(std::uint64_t bytes)
{
    std::lock_guard<std::mutex> guard(overrideMutex);
    memoryOverride = bytes;
}

} // namespace WinStandIn
