// An encoded image with its MIME type. Copies share one byte vector; whoever changes an image puts a new
// vector in place of the shared one, so readers of a copy never see its bytes change.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/cef/CefString.h"

namespace Kelvra {
namespace Image {

struct ImageData {
    using Bytes = std::vector<std::uint8_t>;

    std::shared_ptr<const Bytes> bytes = std::make_shared<const Bytes>();
    CefString mimeType;

    std::size_t byteCount() const { return bytes ? bytes->size() : 0; }
    bool empty() const { return byteCount() == 0; }
};

} // namespace Image
} // namespace Kelvra
