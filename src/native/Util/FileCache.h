// An account of files stored on disk under keys: their order of use, and eviction of the least
// recently used files once their total size passes a limit. The index is kept in an INI file.
// It does not read or write the cached files; it has no lock of its own.
#pragma once

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <list>
#include <map>

namespace Kelvra {

class FileCache {
public:
    static constexpr std::uint64_t defaultMaxCacheSize = 10737418240ull;

    FileCache() = default;

    // False for an empty key, a missing file, or a file larger than the whole limit (it is deleted).
    bool insert(const QString& key, const QString& path);
    bool contains(const QString& key) const;
    // The entry's path, and the key becomes most recent; a null string without entry.
    QString touch(const QString& key);
    bool remove(const QString& key);
    void clear();

    bool loadIndex(const QString& fileName);
    // Forgets the entries whose file no longer exists (an index can outlive its files); the index file
    // is not written. Returns how many were dropped.
    int dropMissingFiles();
    bool saveIndex(const QString& fileName) const;

    void setMaxCacheSize(std::uint64_t bytes) { m_maxCacheSize = bytes; }
    std::uint64_t getMaxCacheSize() const { return m_maxCacheSize; }
    std::int64_t getTotalSize() const { return m_totalSize; }

private:
    struct Entry {
        QString path;
        QDateTime date;
        std::int64_t size;
        std::list<QString>::iterator place;
    };

    void account(std::int64_t amount);
    void addEntry(const QString& key, const QString& path, const QDateTime& date, std::int64_t size, bool mostRecent);

    std::map<QString, Entry> m_entries;
    std::list<QString> m_recency; // most recently used first
    std::uint64_t m_maxCacheSize = defaultMaxCacheSize;
    std::int64_t m_totalSize = 0;
};

} // namespace Kelvra
