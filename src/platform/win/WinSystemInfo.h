// Windows stand-in: facts about the machine, backed by uname (processor architecture), sysinfo
// (memory), gethostname, statvfs (the volume serial: the low 32 bits of the file-system id of the
// current folder), /etc/machine-id (the machine's account id) and a small WMI-shaped facade whose one
// query, the BIOS serial number, reads /sys/class/dmi/id/product_serial.
//
// Every call named in the fault switches (WinFaults.h) can be made to fail with a chosen error: the
// switch names are the call names below ("GetVolumeInformationW", "WbemExecQuery", ...).
#pragma once

#include <cstdint>
#include <string>

#include "platform/win/WinTypes.h"

using HRESULT = std::int32_t;
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_ALL = 0x17;
constexpr HRESULT RPC_E_TOO_LATE = static_cast<HRESULT>(0x80010119u);
constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);
inline bool SUCCEEDED(HRESULT result)
{
    return result >= 0;
}
inline bool FAILED(HRESULT result)
{
    return result < 0;
}

constexpr std::uint16_t PROCESSOR_ARCHITECTURE_INTEL = 0;
constexpr std::uint16_t PROCESSOR_ARCHITECTURE_IA64 = 6;
constexpr std::uint16_t PROCESSOR_ARCHITECTURE_AMD64 = 9;
constexpr std::uint16_t PROCESSOR_ARCHITECTURE_UNKNOWN = 0xFFFF;

struct SYSTEM_INFO {
    std::uint16_t wProcessorArchitecture;
    DWORD dwNumberOfProcessors;
};
void GetNativeSystemInfo(SYSTEM_INFO* info);

struct MEMORYSTATUSEX {
    DWORD dwLength;
    std::uint64_t ullTotalPhys;
    std::uint64_t ullAvailPhys;
};
BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status);

// Winsock
int WSAStartup(std::uint16_t version, void* data);
int WSACleanup();
int WSAGetLastError();
int gethostnameWin(char* name, int length);

BOOL GetVolumeInformationW(LPCWSTR root, LPWSTR volumeName, DWORD volumeNameSize, DWORD* serialNumber,
    DWORD* maxComponentLength, DWORD* fileSystemFlags, LPWSTR fileSystemName, DWORD fileSystemNameSize);
BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size);

// The machine's account: a security id in its text form ("S-1-5-21-a-b-c"), from /etc/machine-id.
using PSID = void*;
BOOL LookupAccountNameW(
    LPCWSTR system, LPCWSTR account, PSID sid, LPDWORD sidSize, LPWSTR domain, LPDWORD domainSize, int* use);
BOOL ConvertSidToStringSidW(PSID sid, std::u16string* text);

// The COM/WMI facade, reduced to what one string query needs.
HRESULT CoInitializeEx(void* reserved, DWORD model);
HRESULT CoInitializeSecurity();
void CoUninitialize();

namespace WinStandIn {

// Whether CoInitializeEx has been called on this thread more often than CoUninitialize.
bool comInitializedOnThisThread();

struct WbemService;
struct WbemEnumerator;

HRESULT WbemCreateLocator();
HRESULT WbemConnectServer(const std::u16string& nameSpace, WbemService** service);
HRESULT WbemSetProxyBlanket(WbemService* service);
HRESULT WbemExecQuery(WbemService* service, const std::u16string& query, WbemEnumerator** enumerator);
// S_OK with a row, S_FALSE at the end. A row's property is a string or absent (hasString false).
HRESULT WbemNext(WbemEnumerator* enumerator, bool* hasRow);
HRESULT WbemGet(WbemEnumerator* enumerator, const std::u16string& property, bool* hasString, std::u16string* value);
void WbemRelease(WbemEnumerator* enumerator);
void WbemRelease(WbemService* service);
// The text of a COM result ("Unspecified error", ...).
std::string comErrorText(HRESULT result);
// Replaces the BIOS serial the facade reports (tests); present false means "no string value".
void setBiosSerial(const std::string& serial, bool present);
// Replaces the processor architecture GetNativeSystemInfo reports (tests).
void setProcessorArchitecture(std::uint16_t architecture);
void setTotalPhysicalMemory(std::uint64_t bytes);

} // namespace WinStandIn
