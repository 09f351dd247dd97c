// Windows stand-in: data protection and memory protection.
//
// CryptProtectData/CryptUnprotectData are AES-256-GCM (OpenSSL) under a per-user 32-byte key kept in
// "protect.key" in the stand-in's user folder, readable only by its owner and made on first use. The
// optional entropy is bound in as associated data, so a blob opens only with the same entropy, the same
// user's key and unchanged bytes; otherwise the call fails with ERROR_INVALID_DATA, as the platform does.
// Output buffers are released with LocalFree.
//
// The memory-protection functions are found the platform's way, through LoadLibraryW and
// GetProcAddress on "crypt32" (CryptProtectMemory, CryptUnprotectMemory) and "Advapi32"
// (SystemFunction040, SystemFunction041). They encrypt in place, size-preserving, over 16-byte blocks
// (AES-256-CBC without padding) under a key drawn once per process.
//
// Fault switches (WinFaults.h): "LoadLibraryW:<module>" makes the module missing, "GetProcAddress:<name>"
// a function; the call names themselves make single calls fail.
#pragma once

#include "platform/win/WinTypes.h"

using BYTE = unsigned char;
using HLOCAL = void*;
using FARPROC = void (*)();
using NTSTATUS = LONG;
using ULONG = std::uint32_t;

struct DATA_BLOB {
    DWORD cbData = 0;
    BYTE* pbData = nullptr;
};

constexpr DWORD CRYPTPROTECT_UI_FORBIDDEN = 0x1;
constexpr DWORD CRYPTPROTECTMEMORY_BLOCK_SIZE = 16;
constexpr DWORD CRYPTPROTECTMEMORY_SAME_PROCESS = 0x0;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);

BOOL CryptProtectData(DATA_BLOB* dataIn, LPCWSTR description, DATA_BLOB* entropy, void* reserved, void* prompt,
                      DWORD flags, DATA_BLOB* dataOut);
BOOL CryptUnprotectData(DATA_BLOB* dataIn, LPWSTR* description, DATA_BLOB* entropy, void* reserved, void* prompt,
                        DWORD flags, DATA_BLOB* dataOut);
HLOCAL LocalFree(HLOCAL memory);

HMODULE LoadLibraryW(LPCWSTR name);
FARPROC GetProcAddress(HMODULE module, const char* name);

using CryptProtectMemoryFunction = BOOL (*)(void* data, DWORD size, DWORD flags);
using RtlEncryptMemoryFunction = NTSTATUS (*)(void* memory, ULONG size, ULONG optionFlags);
