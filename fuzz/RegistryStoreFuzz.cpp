// The registry stand-in's per-user store file, which any process of the user can write.
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "platform/win/WinRegistryStore.h"

namespace {

std::string registryStoreText(const WinStandIn::RegistryStore& store)
{
    std::ostringstream out;
    WinStandIn::writeRegistryStore(store, out);
    return out.str();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    int damagedLines = 0;
    const WinStandIn::RegistryStore store
        = WinStandIn::parseRegistryStore(std::string(reinterpret_cast<const char*>(data), size), damagedLines);
    ORVANE_FUZZ_CHECK(damagedLines >= 0);
    // The next save writes what was readable; that file reads back whole, as the same store.
    const std::string saved = registryStoreText(store);
    int damagedAgain = -1;
    const WinStandIn::RegistryStore again = WinStandIn::parseRegistryStore(saved, damagedAgain);
    ORVANE_FUZZ_CHECK(damagedAgain == 0);
    ORVANE_FUZZ_CHECK(again.size() == store.size());
    ORVANE_FUZZ_CHECK(registryStoreText(again) == saved);
    return 0;
}
