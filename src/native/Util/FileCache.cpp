/*
 * Keeps two structures in step: a map from key to entry, and a list of keys ordered from most to
 * least recently used. Each entry holds an iterator to its own list node, so moves and removals
 * need no search. Every size change goes through account, which evicts from the back of the list,
 * deleting the file on disk, until the total fits the limit. The index file stores the list in
 * order, so loading it restores the same recency.
 */
#include "native/Util/FileCache.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include "native/Util/Logging.h"

namespace Kelvra {

namespace {

const char* const fileCacheCategory = "FileCache";

} // namespace

void FileCache::addEntry(
    const QString& key, const QString& path, const QDateTime& date, std::int64_t size, bool mostRecent)
{
    // New entries go to the front; loaded entries go to the back, which keeps the saved order of
    // most recent first.
    const auto place = mostRecent ? m_recency.insert(m_recency.begin(), key) : m_recency.insert(m_recency.end(), key);
    m_entries[key] = Entry{path, date, size, place};
}

bool FileCache::insert(const QString& key, const QString& path)
{
    const QFileInfo file(path);
    if (key.isEmpty() || !file.exists())
        return false;
    // An existing key keeps its old path and place and still counts as success.
    if (m_entries.count(key)) {
        KELVRA_LOG(Logging::INFO, fileCacheCategory, "fileCacheInsertAlreadyHasKey");
        return true;
    }
    addEntry(key, path, QDateTime::currentDateTimeUtc(), file.size(), true);
    KELVRA_LOG(Logging::TRACE, fileCacheCategory, "") << "Insert file to file cache: " << file.fileName() << ", key " << key;
    // May evict older entries, or this one when the file alone exceeds the limit. With a limit of
    // 100 bytes and 80 already held, a 30-byte file raises the total to 110, and the least recent
    // entry is removed.
    account(file.size());
    // A file larger than the whole limit is evicted at once: the insert did not keep it.
    return m_entries.count(key) > 0;
}

bool FileCache::contains(const QString& key) const
{
    return m_entries.count(key) > 0;
}

QString FileCache::touch(const QString& key)
{
    const auto found = m_entries.find(key);
    if (found == m_entries.end())
        return QString();
    // splice moves the node to the front without invalidating the iterator stored in the entry.
    m_recency.splice(m_recency.begin(), m_recency, found->second.place);
    return found->second.path;
}

bool FileCache::remove(const QString& keyToRemove)
{
    const QString key = keyToRemove;  // a copy: the caller may pass a key held by the recency list
    const auto found = m_entries.find(key);
    if (found == m_entries.end())
        return false;
    // Copied because the map entry is erased below.
    const Entry entry = found->second;
    m_recency.erase(entry.place);
    m_entries.erase(found);
    const QFileInfo file(entry.path);
    // Only a file still on disk is subtracted, and by its current size rather than the recorded
    // one.
    if (file.exists()) {
        KELVRA_LOG(Logging::TRACE, fileCacheCategory, "")
            << "Remove file from file cache: " << file.fileName() << ", key " << key;
        const std::int64_t size = file.size();
        QFile::remove(entry.path);
        // This may evict further entries in turn.
        account(-size);
    }
    return true;
}

void FileCache::clear()
{
    // Files are deleted from disk, not only forgotten.
    for (const auto& [key, entry] : m_entries) {
        if (QFileInfo::exists(entry.path))
            QFile::remove(entry.path);
    }
    m_entries.clear();
    m_recency.clear();
    m_totalSize = 0;
}

void FileCache::account(std::int64_t amount)
{
    // remove calls account with a negative amount, so this loop can nest. Each pass removes one
    // entry, and the empty-list check ends the loop once nothing is left.
    m_totalSize += amount;
    // Compared as unsigned: a limit of 2^63 or more is no negative number.
    while (m_totalSize > 0 && static_cast<std::uint64_t>(m_totalSize) > m_maxCacheSize && !m_recency.empty())
        remove(m_recency.back());
    // With no entries left, the total is forced back to zero, whatever the subtracted sizes added
    // up to.
    if (m_entries.empty())
        m_totalSize = 0;
}

int FileCache::dropMissingFiles()
{
    int dropped = 0;
    for (auto entry = m_entries.begin(); entry != m_entries.end();) {
        if (QFileInfo::exists(entry->second.path)) {
            ++entry;
            continue;
        }
        // Here the recorded size is subtracted, since the file is gone and cannot be measured.
        m_totalSize -= entry->second.size;
        m_recency.erase(entry->second.place);
        entry = m_entries.erase(entry);
        ++dropped;
    }
    if (m_entries.empty())
        m_totalSize = 0;
    return dropped;
}

bool FileCache::saveIndex(const QString& fileName) const
{
    QSettings index(fileName, QSettings::IniFormat);
    index.clear();
    index.setValue("maxCacheSize", static_cast<qulonglong>(m_maxCacheSize));
    index.beginWriteArray("files");
    int element = 0;
    // Walks the recency list, so array element 0 holds the most recently used key.
    for (const QString& key : m_recency) {
        const Entry& entry = m_entries.at(key);
        index.setArrayIndex(element++);
        index.setValue("key", key);
        index.setValue("path", entry.path);
        index.setValue("date", entry.date);
        index.setValue("size", static_cast<qulonglong>(entry.size));
    }
    index.endArray();
    return true;
}

bool FileCache::loadIndex(const QString& fileName)
{
    if (!QFileInfo::exists(fileName))
        return false;
    QSettings index(fileName, QSettings::IniFormat);
    // Without the key, the current limit is kept.
    if (index.contains("maxCacheSize"))
        m_maxCacheSize = index.value("maxCacheSize").toULongLong();
    m_entries.clear();
    m_recency.clear();
    m_totalSize = 0; // the sizes of the loaded entries are accounted afresh
    const int count = index.beginReadArray("files");
    for (int element = 0; element < count; ++element) {
        index.setArrayIndex(element);
        const QString key = index.value("key").toString();
        // Empty keys are skipped, and a repeated key keeps its first occurrence.
        if (key.isEmpty() || m_entries.count(key))
            continue;
        const std::int64_t size = static_cast<std::int64_t>(index.value("size").toULongLong());
        addEntry(key, index.value("path").toString(), index.value("date").toDateTime(), size, false);
        // Accounting each entry as it loads can evict, and delete on disk, the least recent
        // entries loaded so far once the total passes the limit.
        account(size);
    }
    index.endArray();
    return true;
}

} // namespace Kelvra
