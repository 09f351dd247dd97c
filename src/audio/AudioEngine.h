// The audio engine of a process: brought up once (either process may ask first), the playable file
// extensions, the network options of streams, and the recognition of an output device that another
// program holds exclusively.
//
//   if (!Kelvra::Audio::Init()) { /* no output device */ }
//   Kelvra::Audio::NetProxy("", nullptr, nullptr, nullptr);
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include <QVariantMap>

namespace Kelvra {
namespace Audio {

// Runs at most once per process; false only when the output device cannot be opened.
bool Init();
// False when the engine was up and could not be freed.
bool Shutdown();
bool isInitialized();
// Ascending and unique; filled by Init and never emptied.
const std::set<std::string>& getSupportedExtensions();

// "[user[:password]@]host[:port]" for the network streams; false with a null host (nothing set).
bool NetProxy(const char* host, const char* port, const char* user, const char* password);

// 0 or the library's error code; a refused read stores 0xFFFFFFFF.
int getConfig(std::uint32_t option, std::uint32_t& value);
int setConfig(std::uint32_t option, std::uint32_t value);
int getNetBuffer(std::uint32_t& value);
int setNetBuffer(std::uint32_t value);
int getNetTimeout(std::uint32_t& value);
int setNetTimeout(std::uint32_t value);
int getNetPreBuffer(std::uint32_t& value);
int setNetPreBuffer(std::uint32_t value);
int getNetReadTimeout(std::uint32_t& value);
int setNetReadTimeout(std::uint32_t value);

// A lost sample buffer (code 4) while another program holds the device becomes code 107.
void HandleBufferLost(QVariantMap& error);
// True only when the default output device refuses a shared-mode client because it is in use.
bool DeviceInUse();

} // namespace Audio
} // namespace Kelvra
