/*
 * Models the Core Audio chain: CoCreateInstance makes a device enumerator, which hands out the
 * default device, which activates an audio client that can give its mix format and be initialised.
 * Each step first nulls its out pointer, then takes any fault armed under its name and returns it
 * as the HRESULT. Every object and mix format counts itself in one atomic counter: constructors
 * and GetMixFormat raise it, while destructors and CoTaskMemFree lower it, so liveAudioObjects
 * shows what is still outstanding. Release deletes the object at once and answers 0.
 */
#include "platform/win/WinAudioDevice.h"

#include <atomic>
#include <cstdlib>

#include "platform/win/WinFaults.h"

namespace {

const char* const initializeCall = "IAudioClient::Initialize";

std::atomic<int> g_liveObjects{0};

// A zero answer lets the step go on as S_OK; anything else is returned as the step's HRESULT.
HRESULT faultOf(const char* call)
{
    return static_cast<HRESULT>(WinStandIn::takeFault(call));
}

class AudioClient : public IAudioClient {
public:
    AudioClient() { ++g_liveObjects; }
    ~AudioClient() override { --g_liveObjects; }

    std::uint32_t Release() override
    {
        delete this;
        return 0;
    }

    HRESULT GetMixFormat(WAVEFORMATEX** format) override
    {
        if (!format)
            return E_INVALIDARG;
        *format = nullptr;
        if (const HRESULT fault = faultOf("IAudioClient::GetMixFormat"))
            return fault;
        auto* mix = static_cast<WAVEFORMATEX*>(std::malloc(sizeof(WAVEFORMATEX)));
        *mix = WAVEFORMATEX{3, 2, 48000, 48000 * 8, 8, 32, 0};
        // Counted like an object, so a mix format never given to CoTaskMemFree keeps
        // liveAudioObjects above zero.
        ++g_liveObjects;
        *format = mix;
        return S_OK;
    }

    HRESULT Initialize(AUDCLNT_SHAREMODE, DWORD, REFERENCE_TIME, REFERENCE_TIME, const WAVEFORMATEX* format,
                       LPCGUID) override
    {
        if (!format)
            return E_INVALIDARG;
        if (const HRESULT fault = faultOf(initializeCall))
            return fault;
        return S_OK;
    }
};

class Device : public IMMDevice {
public:
    Device() { ++g_liveObjects; }
    ~Device() override { --g_liveObjects; }

    std::uint32_t Release() override
    {
        delete this;
        return 0;
    }

    HRESULT Activate(const IID_IAudioClient_t&, DWORD, void*, void** result) override
    {
        if (!result)
            return E_INVALIDARG;
        *result = nullptr;
        if (const HRESULT fault = faultOf("IMMDevice::Activate"))
            return fault;
        *result = static_cast<IAudioClient*>(new AudioClient());
        return S_OK;
    }
};

class DeviceEnumerator : public IMMDeviceEnumerator {
public:
    DeviceEnumerator() { ++g_liveObjects; }
    ~DeviceEnumerator() override { --g_liveObjects; }

    std::uint32_t Release() override
    {
        delete this;
        return 0;
    }

    HRESULT GetDefaultAudioEndpoint(EDataFlow, ERole, IMMDevice** device) override
    {
        if (!device)
            return E_INVALIDARG;
        *device = nullptr;
        if (const HRESULT fault = faultOf("IMMDeviceEnumerator::GetDefaultAudioEndpoint"))
            return fault;
        *device = new Device();
        return S_OK;
    }
};

} // namespace

HRESULT CoCreateInstance(const CLSID_MMDeviceEnumerator_t&, void*, DWORD, const IID_IMMDeviceEnumerator_t&,
                         void** result)
{
    if (!result)
        return E_INVALIDARG;
    *result = nullptr;
    if (const HRESULT fault = faultOf("CoCreateInstance.MMDeviceEnumerator"))
        return fault;
    *result = static_cast<IMMDeviceEnumerator*>(new DeviceEnumerator());
    return S_OK;
}

void CoTaskMemFree(void* memory)
{
    // Null is ignored and leaves the count as it is.
    if (!memory)
        return;
    std::free(memory);
    --g_liveObjects;
}

namespace WinStandIn {

void holdAudioDeviceExclusively(bool held)
{
    if (held)
        failAlways(initializeCall, static_cast<std::uint32_t>(AUDCLNT_E_DEVICE_IN_USE));
    else
        clearFault(initializeCall);
}

int liveAudioObjects()
{
    return g_liveObjects.load();
}

} // namespace WinStandIn
