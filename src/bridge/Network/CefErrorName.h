// The published name of a failed URL request's error code, for reports and logs.
#pragma once

#include <cstdint>

#include <QString>

namespace Kelvra {
namespace Network {

// "ERR_UNKNOWN" for a code without a name here (-1, the pending code, among them).
QString cefErrorName(std::int32_t code);

} // namespace Network
} // namespace Kelvra
