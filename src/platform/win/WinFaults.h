// Windows stand-in: fault switches. A test arms a named call with an error code; the stand-in's next
// call of that name (or every call, when armed persistently) fails with it. CI runs as root, so
// failure paths cannot be reached through permissions; they are reached through these switches.
#pragma once

#include <cstdint>
#include <string>

namespace WinStandIn {

void failNext(const std::string& call, std::uint32_t error);
void failAlways(const std::string& call, std::uint32_t error);
void clearFaults();
void clearFault(const std::string& call);
// The armed error of the call (consuming a one-time fault), or 0.
std::uint32_t takeFault(const std::string& call);

} // namespace WinStandIn
