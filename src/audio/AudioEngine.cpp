/*
 * Wraps the BASS audio library for the process. Init opens the default output device once, records
 * the built-in extensions and loads each format plugin. Each plugin adds the extensions it reports
 * to the same function-local set that getSupportedExtensions returns. Library failures are logged
 * with the library's error name and description through KELVRA_BASS_FAILURE. The network options
 * go straight to the library's configuration. DeviceInUse probes the default render endpoint
 * through the Windows audio session API, so that HandleBufferLost can tell a lost buffer caused by
 * exclusive use apart from others.
 */
#include "audio/AudioEngine.h"

#include <sstream>

#include "audio/ErrorCodes.h"
#include "native/Util/Logging.h"
#include "platform/bass/Bass.h"
#include "platform/win/WinAudioDevice.h"

namespace Kelvra {

namespace {

const QString audioEngineCategory = QStringLiteral("AudioSystem");

const char* const pluginFiles[] = {"bassflac.dll", "basswma.dll", "bass_aac.dll", "bassalac.dll", "bassopus.dll"};
const char* const builtInExtensions[] = {"mp3", "mp2", "mp1", "ogg", "wav", "aif", "aiff"};

std::set<std::string>& extensionSet()
{
    static std::set<std::string> extensions;
    return extensions;
}

// Handed to the library by pointer, so it lives as long as the process.
std::string& proxyText()
{
    static std::string text;
    return text;
}

// The record of a failed library call, written on behalf of the operation named by function.
#define KELVRA_BASS_FAILURE(function, level, code)                                                                     \
    KELVRA_LOG_IN(function, level, audioEngineCategory, QString::fromLatin1(Audio::bassErrorName(code)))                          \
            .field(QStringLiteral("code"), code)                                                                         \
        << " - " << Audio::bassErrorDescription(code) << " "

bool initDevice(int device)
{
    // Device -1 is the library's default device, opened at 44100 Hz with the desktop window as
    // owner.
    if (BASS_Init(device, 44100, 0, GetDesktopWindow(), nullptr))
        return true;
    const int code = BASS_ErrorGetCode();
    KELVRA_BASS_FAILURE(KELVRA_FUNCTION, Logging::ERROR, code);
    return false;
}

void getExtensionsForPlugin(HPLUGIN plugin)
{
    const BASS_PLUGININFO* info = BASS_PluginGetInfo(plugin);
    if (!info) {
        const int code = BASS_ErrorGetCode();
        KELVRA_BASS_FAILURE(KELVRA_FUNCTION, Logging::WARNING, code);
        return;
    }
    for (DWORD index = 0; index < info->formatc; ++index) {
        // A null pattern list reads as empty and adds nothing. Example: "*.flac;*.fla" splits at
        // ';', and each piece loses its leading '*' and '.' characters, adding "flac" and "fla";
        // the set drops duplicates.
        std::istringstream patterns(info->formats[index].exts ? info->formats[index].exts : "");
        for (std::string piece; std::getline(patterns, piece, ';');) {
            piece.erase(0, piece.find_first_not_of("*."));
            extensionSet().insert(piece);
        }
    }
}

void loadPlugins()
{
    for (const char* file : pluginFiles) {
        KELVRA_LOG(Logging::DEBUG, audioEngineCategory, "") << "loading " << file;
        // A plugin that fails to load is logged and the rest are still tried; Init still succeeds,
        // and only that plugin's extensions are missing.
        if (const HPLUGIN plugin = BASS_PluginLoad(file, 0)) {
            getExtensionsForPlugin(plugin);
            continue;
        }
        const int code = BASS_ErrorGetCode();
        KELVRA_BASS_FAILURE(KELVRA_FUNCTION, Logging::ERROR, code) << "loading " << file;
    }
}

} // namespace

namespace Audio {

bool isInitialized()
{
    return BASS_GetInfo(nullptr) != FALSE;
}

bool Init()
{
    KELVRA_LOG(Logging::TRACE, audioEngineCategory, "");
    // On a second call the device and plugins are left as they are, and nothing more goes into the
    // set.
    if (isInitialized()) {
        KELVRA_LOG(Logging::INFO, audioEngineCategory, "audioAlreadyInitialized");
        return true;
    }
    BASS_SetConfig(BASS_CONFIG_DEV_DEFAULT, 1);
    if (!initDevice(-1))
        return false;
    // The built-in extensions are added only after the device has opened, so an Init that fails on
    // its first call leaves the set empty.
    for (const char* extension : builtInExtensions)
        extensionSet().insert(extension);
    loadPlugins();
    return true;
}

bool Shutdown()
{
    KELVRA_LOG(Logging::TRACE, audioEngineCategory, "");
    // An engine that was never brought up counts as shut down.
    if (!isInitialized())
        return true;
    if (BASS_Free())
        return true;
    const int code = BASS_ErrorGetCode();
    KELVRA_BASS_FAILURE(KELVRA_FUNCTION, Logging::ERROR, code);
    return false;
}

const std::set<std::string>& getSupportedExtensions()
{
    return extensionSet();
}

bool NetProxy(const char* host, const char* port, const char* user, const char* password)
{
    KELVRA_LOG(Logging::TRACE, audioEngineCategory, "");
    std::string& text = proxyText();
    text.clear();
    // Credentials are added only with a non-empty user, and the password only after it. Example:
    // host "proxy", port "8080", user "u" and password "p" give "u:p@proxy:8080"; with no user and
    // no port the text is just "proxy".
    if (user && *user) {
        text += user;
        if (password && *password)
            text.append(":").append(password);
        text += "@";
    }
    // The text is already cleared at this point; a null host returns without calling the library.
    if (!host)
        return false;
    text += host;
    if (port)
        text.append(":").append(port);
    if (BASS_SetConfigPtr(BASS_CONFIG_NET_PROXY, text.c_str()))
        return true;
    const int code = BASS_ErrorGetCode();
    KELVRA_BASS_FAILURE(KELVRA_FUNCTION, Logging::WARNING, code);
    return false;
}

int getConfig(std::uint32_t option, std::uint32_t& value)
{
    value = BASS_GetConfig(option);
    // value is written in every case, and only 0xFFFFFFFF is treated as a refused read, which asks
    // the library for its error code.
    return value == 0xFFFFFFFFu ? BASS_ErrorGetCode() : 0;
}

int setConfig(std::uint32_t option, std::uint32_t value)
{
    return BASS_SetConfig(option, value) ? 0 : BASS_ErrorGetCode();
}

int getNetBuffer(std::uint32_t& value)
{
    return getConfig(BASS_CONFIG_NET_BUFFER, value);
}

int setNetBuffer(std::uint32_t value)
{
    return setConfig(BASS_CONFIG_NET_BUFFER, value);
}

int getNetTimeout(std::uint32_t& value)
{
    return getConfig(BASS_CONFIG_NET_TIMEOUT, value);
}

int setNetTimeout(std::uint32_t value)
{
    return setConfig(BASS_CONFIG_NET_TIMEOUT, value);
}

int getNetPreBuffer(std::uint32_t& value)
{
    return getConfig(BASS_CONFIG_NET_PREBUF, value);
}

int setNetPreBuffer(std::uint32_t value)
{
    return setConfig(BASS_CONFIG_NET_PREBUF, value);
}

int getNetReadTimeout(std::uint32_t& value)
{
    return getConfig(BASS_CONFIG_NET_READTIMEOUT, value);
}

int setNetReadTimeout(std::uint32_t value)
{
    return setConfig(BASS_CONFIG_NET_READTIMEOUT, value);
}

void HandleBufferLost(QVariantMap& error)
{
    const QString handlerCategory = QStringLiteral("HandleBufferLost");
    // Any other error code leaves the map untouched, as does a lost buffer while the device is
    // free.
    if (error.value(QStringLiteral("errorCode")).toInt() != BASS_ERROR_BUFLOST)
        return;
    KELVRA_LOG(Logging::INFO, handlerCategory, "gotBASSBufferLost");
    if (!DeviceInUse())
        return;
    KELVRA_LOG(Logging::WARNING, handlerCategory, "deviceIsInUse");
    // makeErrorMap gets the original map along with the new code, and its result replaces the
    // caller's map.
    error = makeErrorMap(107, error);
}

bool DeviceInUse()
{
    const QString deviceCategory = QStringLiteral("WasapiDeviceInUse");
    void* created = nullptr;
    // Any failure to create the enumerator, such as COM not initialized on this thread, returns
    // false.
    if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, &created))) {
        KELVRA_LOG(Logging::INFO, deviceCategory, "cantGetDeviceEnumerator") << " Probably XP System";
        return false;
    }
    auto* enumerator = static_cast<IMMDeviceEnumerator*>(created);
    IMMDevice* device = nullptr;
    IAudioClient* client = nullptr;
    WAVEFORMATEX* mixFormat = nullptr;
    bool inUse = false;
    // Each step runs only when the one before it succeeded, so any pointer still null here is
    // skipped in the cleanup below.
    if (FAILED(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device))) {
        KELVRA_LOG(Logging::WARNING, deviceCategory, "getDefaultAudioEndpointFailed");
    } else if (void* activated = nullptr;
               FAILED(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, &activated))) {
        KELVRA_LOG(Logging::WARNING, deviceCategory, "deviceActivateFailed");
    } else if (client = static_cast<IAudioClient*>(activated); FAILED(client->GetMixFormat(&mixFormat))) {
        KELVRA_LOG(Logging::WARNING, deviceCategory, "getMixFormatFailed");
    } else {
        // A shared-mode client is refused with this code only while another program holds the
        // device exclusively; the client is never started.
        const HRESULT result = client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 1000, 0, mixFormat, nullptr);
        inUse = result == AUDCLNT_E_DEVICE_IN_USE;
        if (!inUse)
            KELVRA_LOG(Logging::INFO, deviceCategory, "deviceNotInUse");
    }
    // The objects are freed and released in the reverse order in which they were acquired;
    // CoTaskMemFree accepts a null pointer.
    CoTaskMemFree(mixFormat);
    if (client)
        client->Release();
    if (device)
        device->Release();
    enumerator->Release();
    return inUse;
}

} // namespace Audio
} // namespace Kelvra
