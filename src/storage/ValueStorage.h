// One LevelDB database in one folder: byte-string values under byte-string keys, ordered bytewise.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "native/Util/StringImpl.h"

namespace leveldb {
class Cache;
class DB;
} // namespace leveldb

class ValueStorage {
public:
    // Raised when the database cannot be opened; tells whether LevelDB found it corrupt.
    class OpenError : public std::runtime_error {
    public:
        OpenError(const std::string& message, bool corruption)
            : std::runtime_error(message)
            , m_corruption(corruption)
        {
        }
        bool isCorruption() const { return m_corruption; }

    private:
        bool m_corruption;
    };

    // Opens or creates the database, with its missing parent folders; throws OpenError. A lock held by
    // another process is waited for a few seconds.
    explicit ValueStorage(const Foundation::StringImpl& folder);
    virtual ~ValueStorage();
    ValueStorage(const ValueStorage&) = delete;
    ValueStorage& operator=(const ValueStorage&) = delete;

    // False, with the output untouched, for a missing key; a read that fails is also logged.
    bool readBuf(const std::string& key, std::vector<char>& value);
    bool writeBuf(const std::string& key, const std::vector<char>& value);
    // True also for a key that did not exist. Synchronised to disk.
    bool purge(const std::string& key);
    bool isValid(const std::string& key);
    std::vector<std::string> readPrefix(const std::string& prefix);
    // Every item whose key starts with the prefix, in key order, from one pass over the database: the
    // visitor gets the key without the prefix and the value's bytes, valid only during the call.
    using PrefixVisitor = std::function<void(const std::string& rest, const char* value, std::size_t size)>;
    void visitPrefix(const std::string& prefix, const PrefixVisitor& visit);
    // The same items from the last key to the first.
    void visitPrefixBackward(const std::string& prefix, const PrefixVisitor& visit);
    bool destroyDatabase();
    // Rebuilds a damaged database in the folder from what of it can be read; the status text tells
    // what LevelDB answered.
    static bool repair(const Foundation::StringImpl& folder, std::string& statusText);

private:
    bool requireDatabase(const char* operation);

    std::unique_ptr<leveldb::Cache> m_cache;
    std::unique_ptr<leveldb::DB> m_database;
    Foundation::StringImpl m_path;
};
