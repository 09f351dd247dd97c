// A stored item read back from local storage: the content cache's, whose entries hold service answers.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <tuple>
#include <vector>

#include <boost/serialization/collection_size_type.hpp>
#include <boost/serialization/split_member.hpp>
#include <boost/serialization/version.hpp>

#include "fuzz/FuzzCheck.h"
#include "storage/ContentCache.h"
#include "storage/StorageItemArchive.h"
#include "storage/StorageKey.h"

using namespace Kelvra;

namespace {

// The entries of a stored cache in the order stored, read with the same class versions as the cache's
// own: its hashed index stores them in an order that depends on the order they were put in, so two
// stores of the same entries may differ in order only.
struct StoredCacheEntry {
    std::string key;
    std::string value;
    std::int64_t expiryTime = 0;

    template <class Archive> void serialize(Archive& archive, unsigned int) { archive& key& value& expiryTime; }
    bool operator<(const StoredCacheEntry& other) const
    {
        return std::tie(key, value, expiryTime) < std::tie(other.key, other.value, other.expiryTime);
    }
    bool operator==(const StoredCacheEntry& other) const
    {
        return std::tie(key, value, expiryTime) == std::tie(other.key, other.value, other.expiryTime);
    }
};

// The container stores the entries' class version as a class of its own, without data.
struct StoredEntryVersion {
    template <class Archive> void serialize(Archive&, unsigned int) { }
};

// Each entry is followed by its node, stored without data so that the indexes can name it.
struct StoredNode {
    template <class Archive> void serialize(Archive&, unsigned int) { }
};

// The container's count and entries; what follows them (the indexes' order) is not read.
struct StoredEntries {
    std::vector<StoredCacheEntry> entries;
    std::vector<StoredNode> nodes;

    template <class Archive> void load(Archive& archive, unsigned int)
    {
        boost::serialization::collection_size_type count;
        StoredEntryVersion version;
        archive >> count >> version;
        entries.resize(count);
        nodes.resize(count);
        for (std::size_t i = 0; i < count; ++i)
            archive >> entries[i] >> nodes[i];
    }
    template <class Archive> void save(Archive&, unsigned int) const { }
    BOOST_SERIALIZATION_SPLIT_MEMBER()
};

struct StoredCache {
    StoredEntries container;

    template <class Archive> void serialize(Archive& archive, unsigned int) { archive& container; }
};

std::vector<StoredCacheEntry> sortedEntriesOf(const StorageItem& item)
{
    StoredCache stored;
    item.loadObject(stored);
    std::sort(stored.container.entries.begin(), stored.container.entries.end());
    return stored.container.entries;
}

} // namespace

BOOST_CLASS_VERSION(StoredCache, 1)
BOOST_CLASS_VERSION(StoredEntries, 2)
BOOST_CLASS_VERSION(StoredEntryVersion, 1)
BOOST_CLASS_VERSION(StoredCacheEntry, 1)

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
    const std::vector<StoredCacheEntry> entries = sortedEntriesOf(saved);
    ORVANE_FUZZ_CHECK(entries.size() == cache.size());
    ORVANE_FUZZ_CHECK(sortedEntriesOf(savedAgain) == entries);
    return 0;
}
