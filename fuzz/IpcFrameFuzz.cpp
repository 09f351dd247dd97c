// The body of a process message as the pipe delivers it from the other process.
#include <cstdint>

#include "app/Ipc/Serialization.h"
#include "fuzz/FuzzCheck.h"

using namespace Kelvra::Ipc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const CefRefPtr<CefProcessMessage> message = Serialization::deserialize(data, size);
    if (!message)
        return 0;
    // What decodes re-encodes to bytes that decode to the same message.
    const auto encoded = Serialization::serialize(message);
    ORVANE_FUZZ_CHECK(encoded);
    const CefRefPtr<CefProcessMessage> again = Serialization::deserialize(encoded->data(), encoded->size());
    ORVANE_FUZZ_CHECK(again);
    const auto reencoded = Serialization::serialize(again);
    ORVANE_FUZZ_CHECK(reencoded && *reencoded == *encoded);
    return 0;
}
