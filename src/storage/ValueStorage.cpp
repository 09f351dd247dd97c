/*
 * Wraps one LevelDB database in a folder: reads and writes of bytes by key, deletes, existence
 * checks, and walks forward or backward over the keys sharing a prefix. The constructor opens the
 * database with its own block cache and retries while the lock is still held; it throws OpenError
 * on failure. Every operation first checks for an open database through requireDatabase. Read
 * failures other than a missing key are logged through readFailed.
 */
#include "storage/ValueStorage.h"

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/options.h>
#include <leveldb/env.h>
#include <leveldb/write_batch.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <thread>

#include "native/Util/Logging.h"
#include "native/Util/Strings.h"
#include "storage/KelvraEnv.h"

namespace {

const char* const valueStorageCategory = "ValueStorage";
// A previous instance may still be ending and hold the database's lock for a moment.
constexpr auto lockRetryTime = std::chrono::seconds(5);
// Together these allow about 50 opening attempts, 100 ms apart, before the lock error is reported
// like any other failure.
constexpr auto lockRetryPause = std::chrono::milliseconds(100);

// LevelDB's own account of what it does (recovery, compactions), in the program's log.
class InfoLog : public leveldb::Logger {
public:
    void Logv(const char* format, std::va_list arguments) override
    {
        char text[512];
        // Longer messages are cut to 511 characters; vsnprintf always ends the text with a
        // terminator.
        std::vsnprintf(text, sizeof text, format, arguments);
        KELVRA_LOG(Kelvra::Logging::DEBUG, "LevelDB", "info") << text;
    }
};

leveldb::Logger* infoLog()
{
    static InfoLog log;
    return &log;
}

bool isLockHeld(const leveldb::Status& status)
{
    // A held lock is recognised as an I/O error whose text mentions LOCK; any other I/O error ends
    // the retries.
    return status.IsIOError() && status.ToString().find("LOCK") != std::string::npos;
}

// A read that LevelDB could not complete is not a missing key: it is logged with its status.
// Logs a read that failed for another reason than a missing key; true when it did.
bool readFailed(const leveldb::Status& status, const char* operation)
{
    if (status.ok() || status.IsNotFound())
        return false;
    KELVRA_LOG(Kelvra::Logging::ERROR, valueStorageCategory, "LevelDBReadFailure")
        .field("function", QString::fromLatin1(operation))
        .field("status", QString::fromStdString(status.ToString()));
    return true;
}

bool readFailed(const leveldb::Iterator& it, const char* operation) { return readFailed(it.status(), operation); }

// A pass over every item would fill the block cache with blocks read once, pushing out the ones later
// look-ups need.
leveldb::ReadOptions prefixScanOptions()
{
    leveldb::ReadOptions options;
    options.fill_cache = false;
    return options;
}

// Hands each item from where the iterator stands on to the visitor while its key has the prefix; the
// step moves on (forward or backward).
template <typename Step>
void visitPrefixItems(leveldb::Iterator& it, const std::string& prefix, const ValueStorage::PrefixVisitor& visit,
                      Step step)
{
    std::string rest;
    // If the iterator starts at a key without the prefix, nothing is visited. The visitor gets
    // each key with the prefix removed: prefix "a." and key "a.b" give "b".
    for (; it.Valid() && it.key().starts_with(prefix); step(it)) {
        const leveldb::Slice key = it.key();
        rest.assign(key.data() + prefix.size(), key.size() - prefix.size());
        const leveldb::Slice value = it.value();
        visit(rest, value.data(), value.size());
    }
}

leveldb::Options databaseOptions(leveldb::Cache* cache)
{
    leveldb::Options options;
    options.info_log = infoLog();
    options.create_if_missing = true;
    options.write_buffer_size = 52428800;
    options.block_cache = cache;
    options.env = leveldb::KelvraEnv::instance();
    // Blocks are stored uncompressed, so every build of the program reads every other's tables.
    options.compression = leveldb::kNoCompression;
    return options;
}

} // namespace

// The block cache holds 100 MiB and belongs to this object; the database only points at it.
ValueStorage::ValueStorage(const Foundation::StringImpl& folder)
    : m_cache(leveldb::NewLRUCache(104857600))
    , m_path(folder)
{
    const std::string path = Foundation::toUtf8(folder);
    leveldb::DB* database = nullptr;
    leveldb::Status status = leveldb::DB::Open(databaseOptions(m_cache.get()), path, &database);
    // Only a held lock is retried, and only until the deadline; any other failure falls through at
    // once.
    for (const auto until = std::chrono::steady_clock::now() + lockRetryTime;
         isLockHeld(status) && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(lockRetryPause);
        status = leveldb::DB::Open(databaseOptions(m_cache.get()), path, &database);
    }
    if (!status.ok()) {
        KELVRA_LOG(Kelvra::Logging::ERROR, valueStorageCategory, "OpenLevelDBFailure")
            .field("status", QString::fromStdString(status.ToString()));
        // The exception carries whether LevelDB saw corruption, as distinct from other open
        // failures.
        throw OpenError("Unable to create the ValueStorage at: " + path, status.IsCorruption());
    }
    m_database.reset(database);
}

ValueStorage::~ValueStorage()
{
    // The database goes first because it still uses the block cache while closing.
    m_database.reset();
    m_cache.reset();
}

bool ValueStorage::requireDatabase(const char* operation)
{
    if (m_database)
        return true;
    Kelvra::Logging::LogStream(Kelvra::Logging::LogRecord(0)
                                   .setEvent("NullDBError")
                                   .setLevel(Kelvra::Logging::ERROR)
                                   .setCategory(valueStorageCategory)
                                   .setLine(__LINE__)
                                   .addField("function", QString::fromLatin1(operation)));
    return false;
}

bool ValueStorage::readBuf(const std::string& key, std::vector<char>& value)
{
    if (!requireDatabase("ValueStorage::readBuf"))
        return false;
    std::string data;
    const leveldb::Status status = m_database->Get(leveldb::ReadOptions(), key, &data);
    if (!status.ok()) {
        // A missing key returns false without a log entry. Other failures are logged and also
        // return false, so callers cannot tell the two apart.
        readFailed(status, "ValueStorage::readBuf");
        return false;
    }
    value.assign(data.begin(), data.end());
    return true;
}

bool ValueStorage::writeBuf(const std::string& key, const std::vector<char>& value)
{
    if (!requireDatabase("ValueStorage::writeBuf"))
        return false;
    // Writes are not synced to disk, unlike purge, which syncs each delete.
    return m_database->Put(leveldb::WriteOptions(), key, leveldb::Slice(value.data(), value.size())).ok();
}

bool ValueStorage::purge(const std::string& key)
{
    if (!requireDatabase("ValueStorage::purge"))
        return false;
    leveldb::WriteOptions options;
    options.sync = true;
    return m_database->Delete(options, key).ok();
}

bool ValueStorage::isValid(const std::string& key)
{
    if (!requireDatabase("ValueStorage::isValid"))
        return false;
    std::string ignored;
    const leveldb::Status status = m_database->Get(leveldb::ReadOptions(), key, &ignored);
    // True only when the key is present; a failed read is logged but counts as absent.
    readFailed(status, "ValueStorage::isValid");
    return status.ok();
}

std::vector<std::string> ValueStorage::readPrefix(const std::string& prefix)
{
    std::vector<std::string> keys;
    if (!requireDatabase("ValueStorage::readPrefix"))
        return keys;
    std::unique_ptr<leveldb::Iterator> it(m_database->NewIterator(leveldb::ReadOptions()));
    // Unlike visitPrefix, this returns whole keys with the prefix included, and it reads through
    // the block cache.
    for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next())
        keys.push_back(it->key().ToString());
    readFailed(*it, "ValueStorage::readPrefix");
    return keys;
}

void ValueStorage::visitPrefix(const std::string& prefix, const PrefixVisitor& visit)
{
    if (!requireDatabase("ValueStorage::visitPrefix"))
        return;
    std::unique_ptr<leveldb::Iterator> it(m_database->NewIterator(prefixScanOptions()));
    it->Seek(prefix);
    visitPrefixItems(*it, prefix, visit, [](leveldb::Iterator& at) { at.Next(); });
    readFailed(*it, "ValueStorage::visitPrefix");
}

void ValueStorage::visitPrefixBackward(const std::string& prefix, const PrefixVisitor& visit)
{
    if (!requireDatabase("ValueStorage::visitPrefixBackward"))
        return;
    std::unique_ptr<leveldb::Iterator> it(m_database->NewIterator(prefixScanOptions()));
    // The first key after every key with the prefix: the prefix with its last byte below 0xFF raised.
    std::string after = prefix;
    // Example: prefix "a\xFF" drops to "a", which is then raised to "b", the first key past every
    // key that starts with "a\xFF".
    while (!after.empty() && static_cast<unsigned char>(after.back()) == 0xFF)
        after.pop_back();
    if (after.empty()) {
        // An empty prefix, or one made only of 0xFF bytes, has no key after its range, so the walk
        // starts at the last key.
        it->SeekToLast();
    } else {
        ++after.back();
        it->Seek(after);
        // One step back from the first key at or past after gives the last candidate, which may
        // lack the prefix and so end the walk at once. A failed seek leaves nothing to visit and
        // is logged below.
        if (it->Valid())
            it->Prev();
        else if (it->status().ok())
            it->SeekToLast();
    }
    visitPrefixItems(*it, prefix, visit, [](leveldb::Iterator& at) { at.Prev(); });
    readFailed(*it, "ValueStorage::visitPrefixBackward");
}

bool ValueStorage::repair(const Foundation::StringImpl& folder, std::string& statusText)
{
    leveldb::Options options;
    options.env = leveldb::KelvraEnv::instance();
    options.info_log = infoLog();
    // Uses no member, only the folder: LevelDB rebuilds the database there from the files it can
    // read, and statusText receives its status.
    const leveldb::Status status = leveldb::RepairDB(Foundation::toUtf8(folder), options);
    statusText = status.ToString();
    return status.ok();
}

bool ValueStorage::destroyDatabase()
{
    // The database must be closed before DestroyDB can take its lock and delete its files.
    // Afterwards every operation fails through requireDatabase.
    m_database.reset();
    leveldb::Options options;
    options.env = leveldb::KelvraEnv::instance();
    return leveldb::DestroyDB(Foundation::toUtf8(m_path), options).ok();
}
