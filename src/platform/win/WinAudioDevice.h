// Windows stand-in: the default output device as the Core Audio COM objects show it (device
// enumerator, device, audio client), enough to ask whether a shared-mode client can open it.
// The device is free unless WinStandIn::holdAudioDeviceExclusively says another program holds it
// exclusively; then a shared-mode Initialize answers AUDCLNT_E_DEVICE_IN_USE. Each step fails when
// armed through the fault switches (WinFaults.h) under its name: "CoCreateInstance.MMDeviceEnumerator",
// "IMMDeviceEnumerator::GetDefaultAudioEndpoint", "IMMDevice::Activate", "IAudioClient::GetMixFormat",
// "IAudioClient::Initialize". The client is only a model: it plays nothing.
#pragma once

#include <cstdint>

#include "platform/win/WinSystemInfo.h"
#include "platform/win/WinTaskbar.h"

using REFERENCE_TIME = std::int64_t;
using LPCGUID = const void*;

constexpr HRESULT AUDCLNT_E_DEVICE_IN_USE = static_cast<HRESULT>(0x8889000Au);

enum EDataFlow { eRender = 0, eCapture = 1, eAll = 2 };
enum ERole { eConsole = 0, eMultimedia = 1, eCommunications = 2 };
enum AUDCLNT_SHAREMODE { AUDCLNT_SHAREMODE_SHARED = 0, AUDCLNT_SHAREMODE_EXCLUSIVE = 1 };

struct WAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;
};

struct IID_IAudioClient_t { };
inline constexpr IID_IAudioClient_t IID_IAudioClient{};
struct CLSID_MMDeviceEnumerator_t { };
inline constexpr CLSID_MMDeviceEnumerator_t CLSID_MMDeviceEnumerator{};
struct IID_IMMDeviceEnumerator_t { };
inline constexpr IID_IMMDeviceEnumerator_t IID_IMMDeviceEnumerator{};

class IAudioClient {
public:
    virtual ~IAudioClient() = default;
    virtual std::uint32_t Release() = 0;
    // The format is allocated for the caller, who frees it with CoTaskMemFree.
    virtual HRESULT GetMixFormat(WAVEFORMATEX** format) = 0;
    virtual HRESULT Initialize(AUDCLNT_SHAREMODE mode, DWORD streamFlags, REFERENCE_TIME bufferDuration,
                               REFERENCE_TIME periodicity, const WAVEFORMATEX* format, LPCGUID session) = 0;
};

class IMMDevice {
public:
    virtual ~IMMDevice() = default;
    virtual std::uint32_t Release() = 0;
    virtual HRESULT Activate(const IID_IAudioClient_t& interfaceId, DWORD context, void* parameters,
                             void** result) = 0;
};

class IMMDeviceEnumerator {
public:
    virtual ~IMMDeviceEnumerator() = default;
    virtual std::uint32_t Release() = 0;
    virtual HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** device) = 0;
};

HRESULT CoCreateInstance(const CLSID_MMDeviceEnumerator_t& classId, void* outer, DWORD context,
                         const IID_IMMDeviceEnumerator_t& interfaceId, void** result);
void CoTaskMemFree(void* memory);

namespace WinStandIn {

// Another program holds the default output device in exclusive mode (or lets it go).
void holdAudioDeviceExclusively(bool held);
// Audio objects and mix formats handed out and not yet released or freed.
int liveAudioObjects();

} // namespace WinStandIn
