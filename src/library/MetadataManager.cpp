/*
 * Caches property stores by item id over one ValueStorage and builds each store on its first
 * request, either from the database or from record bytes handed over by a scan. Every store that
 * is cached passes through insert, which appends the id to a first-in-first-out deque and evicts
 * the id at the front once the map holds more than cacheLimit entries. The public methods take the
 * recursive m_lock, so they can call insert and hasContainer while holding it. Between
 * beginBackwardScan and endBackwardScan, stores built from scanned bytes go to m_scanKept and are
 * cached only when the scan ends.
 */
#include "library/MetadataManager.h"

#include "library/MetadataContainer.h"
#include "native/Util/Logging.h"
#include "storage/ValueStorage.h"

using Foundation::details::ScopedLock;

MetadataManager::MetadataManager(const Foundation::StringImpl& databaseFolder)
    : m_storage(new ValueStorage(databaseFolder))
    , m_databaseFolder(databaseFolder)
{
}

MetadataManager::~MetadataManager()
{
    KELVRA_LOG_IN(QStringLiteral("MetadataManager::~MetadataManager"), Kelvra::Logging::TRACE, "MetadataManager", "");
}

boost::shared_ptr<MetadataContainer> MetadataManager::getContainer(const std::string& id, const char* keyPrefix)
{
    // The lock is recursive, so holding it here still lets insert and hasContainer run from this
    // method.
    ScopedLock guard(m_lock);
    const auto found = m_cache.find(id);
    if (found != m_cache.end())
        return found->second;
    auto container = boost::shared_ptr<MetadataContainer>(new MetadataContainer(id, m_storage, keyPrefix));
    insert(id, container);
    return container;
}

boost::shared_ptr<MetadataContainer> MetadataManager::getContainer(const std::string& id, const char* keyPrefix,
                                                                  const char* record, std::size_t recordSize)
{
    ScopedLock guard(m_lock);
    const auto found = m_cache.find(id);
    if (found != m_cache.end())
        return found->second;
    auto container =
        boost::shared_ptr<MetadataContainer>(new MetadataContainer(id, m_storage, keyPrefix, record, recordSize));
    // During a backward scan the store is still returned, but only the first cacheLimit of them
    // are kept; later ones, which come from earlier records, never reach the cache.
    if (!m_scanningBackward)
        insert(id, container);
    else if (m_scanKept.size() < cacheLimit)
        m_scanKept.emplace_back(id, container);
    return container;
}

void MetadataManager::beginBackwardScan()
{
    ScopedLock guard(m_lock);
    m_scanningBackward = true;
    m_scanKept.clear();
}

void MetadataManager::endBackwardScan()
{
    ScopedLock guard(m_lock);
    m_scanningBackward = false;
    // m_scanKept runs from the last key back, so walking it in reverse caches the stores in
    // ascending key order. For example, with records a, b, c and a limit of 2, the scan keeps c
    // then b, and this loop inserts b then c.
    for (auto kept = m_scanKept.rbegin(); kept != m_scanKept.rend(); ++kept) {
        // An id another caller has cached meanwhile keeps that store.
        if (!hasContainer(kept->first))
            insert(kept->first, kept->second);
    }
    m_scanKept.clear();
}

// This takes no lock; it relies on the caller already holding m_lock.
bool MetadataManager::hasContainer(const std::string& id) const { return m_cache.count(id) != 0; }

bool MetadataManager::addContainer(const std::string& id, const boost::shared_ptr<MetadataContainer>& container)
{
    ScopedLock guard(m_lock);
    if (hasContainer(id))
        return false;
    // The store is given this manager's storage before it is cached, so it works against the same
    // database as the stores built here.
    container->setStorage(m_storage);
    insert(id, container);
    return true;
}

void MetadataManager::purgeContainer(const std::string& id, const char* keyPrefix)
{
    ScopedLock guard(m_lock);
    // The record goes even when the store is not cached (evicted or never asked for); otherwise a
    // deleted item would come back at the next load.
    m_storage->purge(std::string(keyPrefix) + id);
    m_cache.erase(id);
}

void MetadataManager::reset()
{
    ScopedLock guard(m_lock);
    m_cache.clear();
    // The old database is destroyed before the pointer is replaced; callers that already hold it
    // through getStorage keep that object alive.
    m_storage->destroyDatabase();
    m_storage.reset(new ValueStorage(m_databaseFolder));
}

boost::shared_ptr<ValueStorage> MetadataManager::getStorage() const
{
    ScopedLock guard(m_lock);
    // This returns a shared pointer taken under the lock, so the caller keeps the storage alive
    // even if reset replaces it afterwards.
    return m_storage;
}

std::size_t MetadataManager::cachedCount() const
{
    ScopedLock guard(m_lock);
    return m_cache.size();
}

void MetadataManager::insert(const std::string& id, const boost::shared_ptr<MetadataContainer>& container)
{
    // operator[] overwrites any store already cached under the id, and the id is appended to the
    // deque on every call.
    m_cache[id] = container;
    m_insertionOrder.push_back(id);
    if (m_cache.size() <= cacheLimit)
        return;
    // With a limit of 3000, the 3001st entry makes the size 3001, and the id inserted earliest is
    // dropped here.
    const std::string oldest = m_insertionOrder.front();
    m_insertionOrder.pop_front();
    m_cache.erase(oldest);
}
