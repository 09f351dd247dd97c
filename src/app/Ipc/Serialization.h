// The byte form of one process message inside a pipe frame: tagged values, little-endian, strings as
// UTF-16LE. Decoding tolerates a body that ends early (missing values take defaults) but refuses bodies
// that nest deeper than maxDepth or declare more elements than their remaining bytes could hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "platform/cef/CefProcessMessage.h"

namespace Kelvra {
namespace Ipc {
namespace Serialization {

using Bytes = std::vector<std::uint8_t>;

constexpr int maxDepth = 64;

boost::shared_ptr<Bytes> serialize(const CefRefPtr<CefProcessMessage>& message);
// Empty when the body does not start with a name and an argument list, or breaks the limits above.
CefRefPtr<CefProcessMessage> deserialize(const std::uint8_t* data, std::size_t size);

} // namespace Serialization
} // namespace Ipc
} // namespace Kelvra
