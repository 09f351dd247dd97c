// The music library's cache of property stores over its key-value database: hands out the store of an
// item id, loading it on first use, and keeps the 3000 most recently inserted stores.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "native/Util/Lock.h"
#include "native/Util/StringImpl.h"

class MetadataContainer;
class ValueStorage;

class MetadataManager {
public:
    static constexpr std::size_t cacheLimit = 3000;

    // Opens the database in the folder; throws ValueStorage::OpenError.
    explicit MetadataManager(const Foundation::StringImpl& databaseFolder);
    ~MetadataManager();

    // Never empty: an id without a record gets an empty store attached to the database.
    boost::shared_ptr<MetadataContainer> getContainer(const std::string& id, const char* keyPrefix);
    // The same, for a record a scan of the database has just read: a store not cached yet is read from
    // these bytes rather than loaded again.
    boost::shared_ptr<MetadataContainer> getContainer(const std::string& id, const char* keyPrefix, const char* record,
                                                      std::size_t recordSize);
    // For a load that reads the records from the last to the first: until the end, the stores read from
    // scanned bytes are not cached; the first cacheLimit of them are kept and cached at the end in key
    // order, so that the cache ends as a scan in key order would leave it, without the stores of the
    // earlier records entering it only to be dropped again.
    void beginBackwardScan();
    void endBackwardScan();
    // The caller holds the lock.
    bool hasContainer(const std::string& id) const;
    // False, leaving the store untouched, when the id is cached; else attaches, saves and caches it.
    bool addContainer(const std::string& id, const boost::shared_ptr<MetadataContainer>& container);
    // Deletes the item's record, cached or not, and drops it from the cache.
    void purgeContainer(const std::string& id, const char* keyPrefix);
    // Empties the cache and replaces the database by a new, empty one in the same folder.
    void reset();

    boost::shared_ptr<ValueStorage> getStorage() const;
    std::size_t cachedCount() const;

private:
    void insert(const std::string& id, const boost::shared_ptr<MetadataContainer>& container);

    std::unordered_map<std::string, boost::shared_ptr<MetadataContainer>> m_cache;
    std::deque<std::string> m_insertionOrder;
    bool m_scanningBackward = false;
    // The stores a backward scan keeps for the cache, from the last record on.
    std::vector<std::pair<std::string, boost::shared_ptr<MetadataContainer>>> m_scanKept;
    boost::shared_ptr<ValueStorage> m_storage;
    mutable Foundation::details::BaseLock<boost::recursive_mutex> m_lock;
    Foundation::StringImpl m_databaseFolder;
};
