// The process-wide store of service content with a time to live per entry. It persists its whole
// content after every change and empties itself when the customer signs out.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "native/Util/Lock.h"
#include "storage/StorageObject.h"

namespace Kelvra {

namespace Event {
class Connection;
}

class ContentCache : public StorageObject, public boost::enable_shared_from_this<ContentCache> {
public:
    struct CacheEntry {
        std::string key;
        std::string value;
        std::int64_t expiryTime; // seconds since 1970, UTC

        template <class Archive> void serialize(Archive& archive, unsigned int);
    };

    static boost::shared_ptr<ContentCache> instance();

    ContentCache();
    ~ContentCache();

    void insert(const std::string& key, const std::string& value, std::uint32_t ttlSeconds, std::int32_t group);
    // A live entry's value; empty otherwise. An expired entry found here is removed.
    std::string get(const std::string& key);
    std::int64_t getExpiryTime(const std::string& key);
    bool contains(const std::string& key);
    void remove(const std::string& key);
    void clear();
    void purgeExpiredEntries();

    std::size_t size() const;
    bool isLoaded() const;

    void deserialize(const StorageItem& item) override;
    void serialize(StorageItem& item) override;
    void onLoaded() override;
    void onLoadFailed() override;

    template <class Archive> void serialize(Archive& archive, unsigned int);

private:
    struct Entries;
    // A change made before the stored content has been read: replayed over it once it has.
    struct PendingChange {
        enum Kind { Insert, Remove, Clear } kind;
        CacheEntry entry;
    };

    void changed(PendingChange change);
    bool liveOrRemove(const std::string& key, CacheEntry* found);
    void applyChange(const PendingChange& change);

    std::unique_ptr<Entries> m_entries;
    std::map<std::int32_t, std::set<std::string>> m_groups;
    boost::shared_ptr<Event::Connection> m_signedOutSubscription;
    mutable Foundation::details::BaseLock<boost::recursive_mutex> m_lock;
    bool m_loaded = false;
    std::vector<PendingChange> m_pendingChanges;
};

} // namespace Kelvra
