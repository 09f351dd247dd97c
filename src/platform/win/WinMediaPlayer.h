// Windows stand-in: the media player's automation objects (IWMPCore, IWMPMediaCollection, IWMPMedia),
// GUID texts and BSTRs, as an in-process model over a library file.
//
// The library is a per-user text file (WinStandIn::mediaPlayerLibraryFile, under the stand-in's config
// folder) holding one item per line: its source URL in UTF-8. IWMPMediaCollection::add appends the URL
// unless the library holds it already; the library scan reads the same file. Both player class ids
// ("6BF52A52-394A-11d3-B153-00C04F79FAA6" and "22d6f312-b0f6-11d0-94ab-0080c74c7e95") create a player
// object that offers IWMPCore ("D84CCA99-CCE2-11d2-9ECC-0000F8085981").
//
// As in COM, CoCreateInstance needs CoInitializeEx on the calling thread (else CO_E_NOTINITIALIZED), and
// every object belongs to the apartment of the thread that made it: a method called from another
// thread fails with RPC_E_WRONG_THREAD. Release works from any thread.
//
// Fault switches (WinFaults.h), armed with the HRESULT to return: "CoCreateInstance.WMPPlayer" (the
// creation fails), "QueryInterface.IWMPCore" (the player offers no IWMPCore), "IWMPCore::get_mediaCollection".
// WinStandIn::giveNullMediaCollection makes get_mediaCollection succeed with a null collection, and
// WinStandIn::failMediaPlayerAdd makes add of one URL return a chosen HRESULT.
#pragma once

#include <string>
#include <vector>

#include "platform/win/WinSystemInfo.h"
#include "platform/win/WinTypes.h"

using CLSID = GUID;
using IID = GUID;
using RPC_STATUS = long;
using BSTR = WCHAR*;

constexpr RPC_STATUS RPC_S_OK = 0;
constexpr RPC_STATUS RPC_S_INVALID_STRING_UUID = 1705;

constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);
constexpr HRESULT RPC_E_WRONG_THREAD = static_cast<HRESULT>(0x8001010Eu);

// Reads "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (hexadecimal, either case, no braces).
RPC_STATUS UuidFromStringA(const unsigned char* text, GUID* uuid);

// A copy of the text; null for a null text. Freed with SysFreeString.
BSTR SysAllocString(const WCHAR* text);
void SysFreeString(BSTR text);

class IWMPMedia {
public:
    virtual ~IWMPMedia() = default;
    virtual unsigned long Release() = 0;
    virtual HRESULT get_sourceURL(BSTR* url) = 0;
};

class IWMPMediaCollection {
public:
    virtual ~IWMPMediaCollection() = default;
    virtual unsigned long Release() = 0;
    // The library's item for the URL, added when it was not there; the caller releases it.
    virtual HRESULT add(BSTR url, IWMPMedia** item) = 0;
};

class IWMPCore {
public:
    virtual ~IWMPCore() = default;
    virtual unsigned long Release() = 0;
    virtual HRESULT get_mediaCollection(IWMPMediaCollection** collection) = 0;
};

HRESULT CoCreateInstance(const CLSID& classId, void* outer, DWORD context, const IID& interfaceId, void** result);

namespace WinStandIn {

std::string mediaPlayerLibraryFile();
// The URLs of the library's items, in the order they were added.
std::vector<std::u16string> mediaPlayerLibraryItems();
void giveNullMediaCollection(bool null);
// add of exactly this URL returns the result; S_OK clears it.
void failMediaPlayerAdd(const std::u16string& url, HRESULT result);
// Player, collection and media objects not yet released, and BSTRs not yet freed.
int liveMediaPlayerObjects();
int liveBstrs();

} // namespace WinStandIn
