// A stored item read back from local storage: the content cache's, whose entries hold service answers.
#include <cstdint>
#include <exception>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "storage/ContentCache.h"
#include "storage/StorageKey.h"

using namespace Kelvra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const StorageKey key("MusicContent.Cache.nvp");
    const StorageItem item(key, std::vector<char>(data, data + size));
    ContentCache cache;
    try {
        cache.deserialize(item);
    } catch (const std::exception&) {
        // The load reports an unreadable item and goes on with what the cache held.
        ORVANE_FUZZ_CHECK(cache.size() == 0);
        return 0;
    }
    // What was read is stored in a form that reads back as the same entries.
    StorageItem saved(key);
    cache.serialize(saved);
    ContentCache again;
    again.deserialize(saved);
    ORVANE_FUZZ_CHECK(again.size() == cache.size());
    StorageItem savedAgain(key);
    again.serialize(savedAgain);
    ORVANE_FUZZ_CHECK(savedAgain.data() == saved.data());
    return 0;
}
