// Windows stand-in: the registry.
//
// HKEY_CURRENT_USER is a per-user file store ("registry" under $XDG_CONFIG_HOME/Orvane, falling back to
// ~/.config), read and rewritten whole on each call under a file lock, replaced atomically, so both
// programs can use it. HKEY_LOCAL_MACHINE is read-only and seeded from the machine: the processor speed
// from /proc/cpuinfo and the machine GUID from /etc/machine-id; tests may seed further machine values.
// Key paths and value names compare case-insensitively (ASCII), as on the original platform. Status
// codes are the platform's: 0 success, 2 not found, 5 access denied, 234 more data.
#pragma once

#include <string>
#include <vector>

#include "platform/win/WinTypes.h"

struct RegistryKey;
using HKEY = RegistryKey*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using BYTE = unsigned char;
using LPBYTE = BYTE*;

extern HKEY const HKEY_CURRENT_USER;
extern HKEY const HKEY_LOCAL_MACHINE;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;

LONG RegOpenKeyExW(HKEY root, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result);
LONG RegCreateKeyExW(HKEY root, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM access,
    LPVOID security, PHKEY result, LPDWORD disposition);
// Without a data buffer, reports the type and size only; a buffer too small gives 234 and the size needed.
LONG RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
// The narrow form: string values come back as narrow text with their terminating zero.
LONG RegQueryValueExA(HKEY key, const char* name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
LONG RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
LONG RegDeleteValueW(HKEY key, LPCWSTR name);
LONG RegCloseKey(HKEY key);

namespace WinStandIn {

// Registry handles opened and not yet closed in this process.
int openRegistryHandles();
// Seeds or replaces a machine value (tests).
void setMachineValue(
    const std::u16string& keyPath, const std::u16string& name, DWORD type, const std::vector<BYTE>& data);
void removeMachineValue(const std::u16string& keyPath, const std::u16string& name);
std::string userRegistryFile();

} // namespace WinStandIn

namespace WinStandIn {

// The per-user folder of the stand-in's own files (the registry store, the data-protection key).
std::string userConfigFolder();

} // namespace WinStandIn
