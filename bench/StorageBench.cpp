// Storage objects stored and loaded through the local storage, against LevelDB's own Put and Get of
// the same archive bytes in a database of its own.
#include "BenchSupport.h"

#include <leveldb/cache.h>
#include <leveldb/db.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/serialization/string.hpp>
#include <boost/serialization/vector.hpp>

#include "native/Util/Strings.h"
#include "storage/LocalStorage.h"
#include "storage/StorageItemArchive.h"
#include "storage/StorageObject.h"

namespace {

// Each benchmark builds this many objects, and the raw side holds one key and one value for each
// of them.
constexpr int objectCount = 10000;

// About 500 bytes in its archive form.
struct BenchState {
    std::string title;
    std::string artist;
    std::string album;
    std::vector<std::int32_t> counts;
    double position = 0;

    template <typename Archive> void serialize(Archive& archive, unsigned)
    {
        archive & title & artist & album & counts & position;
    }
};

// Mixes the index into fixed-length padding so that every object's bytes differ while their sizes
// stay close; index 7, for example, gives a title of "Track title number 7" followed by 80 't'
// characters, counts of forty 7s and a position of 3.5.
BenchState stateNumber(int index)
{
    BenchState state;
    state.title = "Track title number " + std::to_string(index) + std::string(80, 't');
    state.artist = "Artist of the track " + std::to_string(index) + std::string(60, 'a');
    state.album = "Album " + std::to_string(index) + std::string(100, 'b');
    state.counts.assign(40, index);
    state.position = index * 0.5;
    return state;
}

class BenchObject final : public Kelvra::StorageObject {
public:
    // The last key part is the index as text, so each of the objectCount objects has a key of its
    // own.
    explicit BenchObject(int index)
        : StorageObject("bench", "object", std::to_string(index))
        , m_state(stateNumber(index))
    {
    }

    void serialize(Kelvra::StorageItem& item) override { item.saveObject(m_state); }
    // Reads into m_loaded rather than m_state, so a load never changes the state that the next
    // store writes.
    void deserialize(const Kelvra::StorageItem& item) override { item.loadObject(m_loaded); }
    // loaded and stored count how often these callbacks run.
    void onLoaded() override { ++loaded; }
    void onStored() override { ++stored; }

    int loaded = 0;
    int stored = 0;

private:
    BenchState m_state;
    BenchState m_loaded;
};

// The static is initialized once per process, so every benchmark after the first reuses the local
// storage opened in the scratch folder.
void openLocalStorage()
{
    static const bool opened = [] {
        return Kelvra::LocalStorage::instance().initialize(
            Foundation::toWide(Bench::scratchFolder() + "/local-storage"));
    }();
    (void)opened;
}

// The raw side: a database of its own with the same items' keys and archive bytes, tuned as the local
// storage tunes its database (memory table, block cache, no compression), so that only the layers
// above LevelDB differ.
class RawDatabase {
public:
    // Every object is serialized here, through the same StorageItem path the local storage uses.
    // item.text() becomes the key and the item's bytes become the value, so both sides write
    // identical bytes and the timed loops contain no serialization.
    explicit RawDatabase(const std::vector<std::unique_ptr<BenchObject>>& objects)
        : m_cache(leveldb::NewLRUCache(104857600))
    {
        leveldb::Options options;
        options.create_if_missing = true;
        options.compression = leveldb::kNoCompression;
        options.write_buffer_size = 52428800;
        options.block_cache = m_cache.get();
        leveldb::DB* database = nullptr;
        leveldb::DB::Open(options, Bench::scratchFolder() + "/raw-leveldb", &database);
        m_database.reset(database);
        for (const auto& object : objects) {
            Kelvra::StorageItem item(object->key());
            object->serialize(item);
            m_keys.push_back(item.text());
            m_values.emplace_back(item.data().begin(), item.data().end());
        }
    }

    // Keys and values were pushed in pairs, so index i of each vector belongs to the same object.
    void storeAll()
    {
        for (std::size_t i = 0; i < m_keys.size(); ++i)
            m_database->Put(leveldb::WriteOptions(), m_keys[i], m_values[i]);
    }

    void loadAll()
    {
        // A single string is reused for every Get, and DoNotOptimize keeps the read from being
        // removed.
        std::string value;
        for (const std::string& key : m_keys) {
            m_database->Get(leveldb::ReadOptions(), key, &value);
            benchmark::DoNotOptimize(value.data());
        }
    }

private:
    // Outlives the database, which uses it until it is closed.
    std::unique_ptr<leveldb::Cache> m_cache;
    // Declared after m_cache, so it is destroyed first, which closes the database before the cache
    // goes.
    std::unique_ptr<leveldb::DB> m_database;
    std::vector<std::string> m_keys;
    std::vector<std::string> m_values;
};

std::vector<std::unique_ptr<BenchObject>> makeObjects()
{
    std::vector<std::unique_ptr<BenchObject>> objects;
    for (int i = 0; i < objectCount; ++i)
        objects.push_back(std::make_unique<BenchObject>(i));
    return objects;
}

void BM_StorageObjectStoreLoad(benchmark::State& state)
{
    openLocalStorage();
    // The objects and the raw database are built outside the lambdas, so only storing and loading
    // fall inside what Bench::compare is handed.
    const std::vector<std::unique_ptr<BenchObject>> objects = makeObjects();
    RawDatabase raw(objects);
    // The first lambda is the local-storage side and the second the raw LevelDB side. Each round
    // stores all 10,000 items and then loads them.
    Bench::compare(
        state,
        [&objects] {
            for (const auto& object : objects)
                object->store();
            for (const auto& object : objects)
                object->load();
        },
        [&raw] {
            raw.storeAll();
            raw.loadAll();
        });
}
BENCHMARK(BM_StorageObjectStoreLoad)->Unit(benchmark::kMillisecond);

void BM_StorageObjectLoad(benchmark::State& state)
{
    openLocalStorage();
    const std::vector<std::unique_ptr<BenchObject>> objects = makeObjects();
    RawDatabase raw(objects);
    // Both sides store their items once before the comparison, so the timed loads find every key
    // already present.
    for (const auto& object : objects)
        object->store();
    raw.storeAll();
    Bench::compare(
        state,
        [&objects] {
            for (const auto& object : objects)
                object->load();
        },
        [&raw] { raw.loadAll(); });
}
BENCHMARK(BM_StorageObjectLoad)->Unit(benchmark::kMillisecond);

} // namespace
