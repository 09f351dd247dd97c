/*
 * Keeps a process-wide map of string values by string key, each with an expiry in seconds, in one
 * container indexed both by key and by expiry time. Every change passes through changed(), which
 * applies it at once and then either stores the whole cache or, while the stored content is still
 * being read, queues it as a PendingChange. The first call to instance() creates the cache and
 * posts its load to the file thread. deserialize() swaps in the stored content and replays the
 * queue over it. onLoaded() and onLoadFailed() mark the load done and store once if the queue was
 * not empty. All state is guarded by one recursive lock, so the public methods can call each other
 * while holding it.
 */
#include "storage/ContentCache.h"

#include <boost/make_shared.hpp>
#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/version.hpp>
#include <mutex>

#include "native/Util/Event/Broker.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Logging.h"
#include "native/Util/Time.h"
#include "services/CustomerInfo.h"
#include "storage/StorageItemArchive.h"

// The version number is written into each archive; both serialize bodies below read every version
// the same way.
BOOST_CLASS_VERSION(Kelvra::ContentCache, 1)
BOOST_CLASS_VERSION(Kelvra::ContentCache::CacheEntry, 1)

namespace Kelvra {

namespace mi = boost::multi_index;

namespace {

// Tags that select the two indexes: unique lookup by key, and traversal in ascending expiry order.
struct cache_key { };
struct expiry_time { };

using EntryContainer = mi::multi_index_container<ContentCache::CacheEntry,
    mi::indexed_by<mi::hashed_unique<mi::tag<cache_key>,
                       mi::member<ContentCache::CacheEntry, std::string, &ContentCache::CacheEntry::key>>,
        mi::ordered_non_unique<mi::tag<expiry_time>,
            mi::member<ContentCache::CacheEntry, std::int64_t, &ContentCache::CacheEntry::expiryTime>>>>;

std::int64_t now()
{
    return Foundation::Time::nowSinceEpoch();
}

// Set once under createOnce; instance() hands out copies of the pointer it holds.
boost::shared_ptr<ContentCache>* holder = nullptr;
std::once_flag createOnce;

} // namespace

struct ContentCache::Entries {
    EntryContainer container;
};

template <class Archive> void ContentCache::CacheEntry::serialize(Archive& archive, unsigned int)
{
    archive& key;
    archive& value;
    archive& expiryTime;
}

template <class Archive> void ContentCache::serialize(Archive& archive, unsigned int)
{
    archive & m_entries->container;
}

boost::shared_ptr<ContentCache> ContentCache::instance()
{
    // Callers may get the cache before its stored content is read. The task captures a shared_ptr
    // copy, so the cache stays alive until load() has run.
    std::call_once(createOnce, [] {
        holder = new boost::shared_ptr<ContentCache>(boost::make_shared<ContentCache>());
        const boost::shared_ptr<ContentCache> cache = *holder;
        Event::Dispatcher::post(Event::FILE_THREAD, Event::Task([cache] { cache->load(); }));
    });
    return *holder;
}

ContentCache::ContentCache()
    : StorageObject("MusicContent", "Cache", "nvp")
    , m_entries(std::make_unique<Entries>())
{
    // The handler holds a raw this; the destructor resets the subscription so the handler goes
    // away with the object.
    m_signedOutSubscription = Event::subscribeOnThread(
        CustomerInfo::authenticationStateEventName(CustomerInfo::SignedOut),
        [this](const Event::Arguments&) { clear(); }, Event::FILE_THREAD);
}

ContentCache::~ContentCache()
{
    m_signedOutSubscription.reset();
}

void ContentCache::applyChange(const PendingChange& change)
{
    EntryContainer& entries = m_entries->container;
    switch (change.kind) {
    case PendingChange::Insert: {
        auto& byKey = entries.get<cache_key>();
        // Keys are unique in the hashed index, so an existing entry is replaced and re-sorted in
        // the expiry index rather than duplicated.
        const auto found = byKey.find(change.entry.key);
        if (found == byKey.end())
            byKey.insert(change.entry);
        else
            byKey.replace(found, change.entry);
        break;
    }
    case PendingChange::Remove:
        // Erasing a key that is absent does nothing.
        entries.get<cache_key>().erase(change.entry.key);
        break;
    case PendingChange::Clear:
        entries.clear();
        break;
    }
}

void ContentCache::changed(PendingChange change)
{
    Foundation::details::ScopedLock guard(m_lock);
    // The change is applied before the loaded check, so readers see it at once even while it is
    // still queued.
    applyChange(change);
    // Until the stored content has been read, storing would overwrite it with a partial cache.
    if (!m_loaded) {
        m_pendingChanges.push_back(std::move(change));
        return;
    }
    store();
}

void ContentCache::insert(
    const std::string& key, const std::string& value, std::uint32_t ttlSeconds, std::int32_t group)
{
    Foundation::details::ScopedLock guard(m_lock);
    // Example: at now 1000 with ttlSeconds 60 the entry expires at 1060. changed() takes the same
    // lock again, which the recursive mutex allows.
    changed({PendingChange::Insert, CacheEntry{key, value, now() + static_cast<std::int64_t>(ttlSeconds)}});
    if (group != 1)
        m_groups[group].insert(key);
}

bool ContentCache::liveOrRemove(const std::string& key, CacheEntry* found)
{
    Foundation::details::ScopedLock guard(m_lock);
    auto& byKey = m_entries->container.get<cache_key>();
    const auto entry = byKey.find(key);
    if (entry == byKey.end())
        return false;
    // An entry is live only while its expiry is strictly later than now: one expiring at 1060 is
    // removed when read at 1060.
    if (entry->expiryTime > now()) {
        if (found)
            *found = *entry;
        return true;
    }
    // The removal goes through changed(), so it is stored, or queued while loading.
    changed({PendingChange::Remove, CacheEntry{key, {}, 0}});
    return false;
}

std::string ContentCache::get(const std::string& key)
{
    CacheEntry entry;
    // A missing key, an expired one and a stored empty value all give an empty string.
    return liveOrRemove(key, &entry) ? entry.value : std::string();
}

std::int64_t ContentCache::getExpiryTime(const std::string& key)
{
    CacheEntry entry;
    // 0 means the key is missing or was expired and has just been removed.
    return liveOrRemove(key, &entry) ? entry.expiryTime : 0;
}

bool ContentCache::contains(const std::string& key)
{
    return liveOrRemove(key, nullptr);
}

void ContentCache::remove(const std::string& key)
{
    Foundation::details::ScopedLock guard(m_lock);
    // An absent key causes no store and no queued change.
    if (m_entries->container.get<cache_key>().count(key))
        changed({PendingChange::Remove, CacheEntry{key, {}, 0}});
}

void ContentCache::clear()
{
    changed({PendingChange::Clear, CacheEntry{}});
}

void ContentCache::purgeExpiredEntries()
{
    Foundation::details::ScopedLock guard(m_lock);
    auto& byExpiry = m_entries->container.get<expiry_time>();
    // lower_bound(now) is the first entry expiring at or after now. Example: expiries 900, 1000
    // and 1100 at now 1000 give a count of 1, only 900.
    const auto firstLive = byExpiry.lower_bound(now());
    const auto count = std::distance(byExpiry.begin(), firstLive);
    if (count == 0)
        return;
    KELVRA_LOG(Logging::INFO, "ContentCache", "purgeExpiredEntries")
        .field("numItems", QString::number(static_cast<qlonglong>(count)));
    // The entries are erased straight from the container rather than through changed(), so no
    // store or queued change follows.
    byExpiry.erase(byExpiry.begin(), firstLive);
}

std::size_t ContentCache::size() const
{
    Foundation::details::ScopedLock guard(m_lock);
    return m_entries->container.size();
}

bool ContentCache::isLoaded() const
{
    Foundation::details::ScopedLock guard(m_lock);
    return m_loaded;
}

void ContentCache::deserialize(const StorageItem& item)
{
    // Read under the lock into a fresh container, so that other threads never see a half-read cache
    // and a damaged archive leaves the content as it was.
    Foundation::details::ScopedLock guard(m_lock);
    // The old content is kept until the read succeeds, so it can be put back if the read throws.
    std::unique_ptr<Entries> current = std::move(m_entries);
    m_entries = std::make_unique<Entries>();
    try {
        item.loadObject(*this);
    } catch (...) {
        m_entries = std::move(current);
        throw;
    }
    // Queued changes replay in their original order over the stored content. A key inserted before
    // the load survives even if the stored content lacks it, and a queued Clear empties what was
    // read.
    for (const PendingChange& change : m_pendingChanges)
        applyChange(change);
}

void ContentCache::serialize(StorageItem& item)
{
    Foundation::details::ScopedLock guard(m_lock);
    item.saveObject(*this);
}

void ContentCache::onLoaded()
{
    // The event is published before the purge, while expired entries are still present.
    Event::publish("ContentCache.Loaded", {});
    purgeExpiredEntries();
    // A successful load ends with the same step as a failed one.
    onLoadFailed();
}

void ContentCache::onLoadFailed()
{
    Foundation::details::ScopedLock guard(m_lock);
    m_loaded = true;
    // If nothing changed during loading, the stored content already matches, so it is not written
    // again.
    const bool changedMeanwhile = !m_pendingChanges.empty();
    m_pendingChanges.clear();
    if (changedMeanwhile)
        store();
}

} // namespace Kelvra
