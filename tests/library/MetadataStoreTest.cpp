/*
 * Tests for how a MetadataContainer keeps typed values under string keys, writes them as versioned
 * records through Kelvra::Records, and reads them back from a ValueStorage, and for how
 * MetadataManager caches those containers. The record tests cover a round trip of every value
 * kind, a byte-for-byte layout check against a hand-built RawRecord, older kinds, a damaged kind
 * and an oversized length. The manager tests cover caching on first get, writing only on save,
 * reading a scanned record from supplied bytes, first-in-first-out eviction at cacheLimit, the
 * backward-scan mode, addContainer, purge and reset. Each test starts from an empty temporary home
 * and works in the "db" folder under it.
 */
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <boost/weak_ptr.hpp>
#include <gtest/gtest.h>

#include <boost/archive/archive_exception.hpp>

#include "library/MetadataContainer.h"
#include "library/MetadataContainerArchive.h"
#include "library/MetadataManager.h"
#include "library/RecordArchive.h"
#include "native/Util/Strings.h"
#include "storage/ValueStorage.h"
#include "support/TempHome.h"
#include "library/RawRecord.h"

namespace {

using Container = MetadataContainer;
using ContainerPtr = boost::shared_ptr<MetadataContainer>;
using Kelvra::Ovalo::ParentalControlsEntry;
// Every container in these tests uses this prefix, and the records show up in storage under
// "track." followed by the id.
const char* const prefix = Container::trackPrefix;

// Builds a version-2 record for id "OLD" with entries "a", "b" and "c" in key order. Only "b"
// takes the caller's kind, with the number 77 and no text, so a load shows what that kind does to
// "b" and to the entry after it.
RawRecord<2> recordWithUnsignedKind(int kind)
{
    return RawRecord<2>{"OLD", {{"a", 0, "first", 0}, {"b", kind, "", 77}, {"c", 0, "after", 0}}};
}

} // namespace

namespace {

// Every test runs in a fresh temporary home, so the database folder starts out empty.
class MetadataStoreTest : public TestSupport::TempHomeTest {
protected:
    Foundation::StringImpl folder() const { return Foundation::toWide(tempHome.root() + "/db"); }
    // Each call opens its own ValueStorage over folder(); a test shares one handle by keeping the
    // returned pointer.
    boost::shared_ptr<ValueStorage> openStorage() { return boost::shared_ptr<ValueStorage>(new ValueStorage(folder())); }

    // The bytes after the archive header (the header's length is that of an empty record's prefix).
    static std::vector<char> body(const std::vector<char>& record)
    {
        // The serialized empty string is the archive header plus one 8-byte length that holds
        // zero.
        const std::vector<char> header = Kelvra::Records::toBytes(std::string());
        const std::size_t headerSize = header.size() - sizeof(std::uint64_t); // less the empty text's length
        // For example, if the empty string serializes to 40 bytes, headerSize is 32 and the body
        // starts at byte 32 of any record.
        return std::vector<char>(record.begin() + headerSize, record.end());
    }
};

// Every kind the value variant holds is written, saved, reopened from the same storage and
// compared by variant index and by value.
TEST_F(MetadataStoreTest, RecordRoundTripKeepsEveryKind)
{
    auto storage = openStorage();
    ParentalControlsEntry entry;
    entry.hasExplicitLanguage = Foundation::toWide("true");
    const Container::Values values = {
        {"k00", std::string("text")},
        {"k01", true},
        {"k02", short(-2)},
        {"k03", static_cast<unsigned short>(3)},
        {"k04", std::int32_t(-4)},
        {"k06", std::uint32_t(4000000000u)},
        {"k07", Container::PairList{{"B01", "One"}, {"B02", "Two"}}},
        {"k08", std::int64_t(-8000000000LL)},
        {"k09", Container::TextSet{"x", "y"}},
        {"k10", Kelvra::Upload::trackSuccess},
        {"k11", entry},
    };
    {
        Container store("T1", storage, prefix);
        for (const auto& value : values)
            store.setValue(value.first, value.second);
        store.save();
    }
    Container read("T1", storage, prefix);
    EXPECT_EQ(read.getId(), "T1");
    // A save writes version 2, the same version the RawRecord layouts in the later tests use.
    EXPECT_EQ(read.getVersion(), 2u);
    ASSERT_EQ(read.values().size(), values.size());
    for (const auto& value : values) {
        SCOPED_TRACE(value.first);
        // Comparing which() catches a value that comes back equal but under another alternative,
        // for example a short read back as an int32.
        EXPECT_EQ(read.getValue(value.first).which(), value.second.which());
        EXPECT_TRUE(read.getValue(value.first) == value.second);
    }
    // The entry's type was never set, so it must come back as an empty string rather than picking
    // up another field's text.
    EXPECT_EQ(boost::get<ParentalControlsEntry>(read.getValue("k11")).type, Foundation::StringImpl());
}

TEST_F(MetadataStoreTest, RecordLayoutIsIdThenValuesInKeyOrder)
{
    // This container has no storage; it is only serialized to bytes and never saved.
    Container store("id1", prefix);
    store.setUIntValue("z", 5);
    store.setStringValue("a", "v");
    const std::vector<char> bytes = body(Kelvra::Records::toBytes(store));

    const std::string text(bytes.begin(), bytes.end());
    // Returns the 4-byte kind stored right after the given key bytes, which are an 8-byte length
    // followed by the key text.
    const auto kindAfter = [&text](const std::string& key) {
        const std::size_t at = text.find(key);
        std::int32_t kind = -1;
        std::memcpy(&kind, text.data() + at + key.size(), sizeof kind);
        return kind;
    };
    // The id comes before the first key, and key "a" (length 1, then "a") comes before key "z",
    // even though "z" was set first.
    EXPECT_LT(text.find("id1"), text.find(std::string("\x01\0\0\0\0\0\0\0a", 9)));
    EXPECT_LT(text.find(std::string("\x01\0\0\0\0\0\0\0a", 9)), text.find(std::string("\x01\0\0\0\0\0\0\0z", 9)));
    // An unsigned value is written with kind 6, the same number as its which() index.
    EXPECT_EQ(kindAfter(std::string("\x01\0\0\0\0\0\0\0z", 9)), 6);
    // The record reads back through a writer that knows only the documented layout.
    const std::vector<char> raw = body(Kelvra::Records::toBytes(
        RawRecord<2>{"id1", {{"a", 0, "v", 0}, {"z", 6, "", 5}}}));
    // The container's body must match, byte for byte, a RawRecord holding the same id and entries
    // in key order.
    EXPECT_EQ(bytes, raw);
}

TEST_F(MetadataStoreTest, OlderRecordsAndDamagedOnes)
{
    auto storage = openStorage();
    struct Row {
        const char* what;
        int kind;
        std::size_t entriesKept;
    };
    // Kind 5 is read as an unsigned value, kind 6 is the current unsigned kind, and kind 12 ends
    // the load after "a", dropping "b" and "c".
    for (const Row& row : {Row{"kind 5 reads as kind 6", 5, 3}, Row{"kind 6", 6, 3},
             Row{"kind 12 stops the load", 12, 1}}) {
        SCOPED_TRACE(row.what);
        // Each row writes over the same "track.OLD" key, so every row's container reads only that
        // row's record.
        ASSERT_TRUE(storage->writeBuf("track.OLD", Kelvra::Records::toBytes(recordWithUnsignedKind(row.kind))));
        Container store("OLD", storage, prefix);
        EXPECT_EQ(store.getId(), "OLD");
        EXPECT_EQ(store.values().size(), row.entriesKept);
        EXPECT_EQ(store.getStringValue("a"), "first");
        // "b" is checked only when it survived, and it must come back as the unsigned alternative
        // holding 77.
        if (row.entriesKept == 3) {
            EXPECT_EQ(store.getValue("b").which(), 6);
            EXPECT_EQ(store.getUIntValue("b"), 77u);
        }
    }
}

// A damaged record once allocated whatever a text's length said (a terabyte here) before finding the
// bytes missing.
TEST_F(MetadataStoreTest, ALengthBeyondTheRecordIsRefusedBeforeItIsAllocated)
{
    std::vector<char> bytes = Kelvra::Records::toBytes(std::string("first"));
    const std::string text(bytes.begin(), bytes.end());
    // Finds the 8-byte length 5 that comes just before the text "first" in the serialized record.
    const std::size_t first = text.find(std::string("\x05\0\0\0\0\0\0\0first", 13));
    ASSERT_NE(first, std::string::npos);
    std::string read;
    // The unchanged bytes read back first, so the failure below comes from the changed length
    // alone.
    Kelvra::Records::fromBytes(bytes, read);
    EXPECT_EQ(read, "first");
    // A length of 2^40 is far more than the bytes left in the record, so the read must throw
    // archive_exception instead of reserving that much space.
    const std::uint64_t terabyte = std::uint64_t(1) << 40;
    std::memcpy(&bytes[first], &terabyte, sizeof terabyte);
    EXPECT_THROW(Kelvra::Records::fromBytes(bytes, read), boost::archive::archive_exception);
}

TEST_F(MetadataStoreTest, ValueAccessRules)
{
    Container store("x", prefix);
    // A missing key throws runtime_error with this message; the inner catch checks the text and
    // rethrows so EXPECT_THROW still sees the type.
    EXPECT_THROW(
        {
            try {
                store.getStringValue("missing");
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "Unable to find a value for the key requested");
                throw;
            }
        },
        std::runtime_error);
    store.setStringValue("k", "text");
    // A typed getter that doesn't match the stored alternative throws boost::bad_get; it doesn't
    // convert the text.
    EXPECT_THROW(store.getBoolValue("k"), boost::bad_get);
    store.setBoolValue("k", true);
    // Setting a bool under the same key replaces the string, so the alternative becomes index 1.
    EXPECT_EQ(store.getValue("k").which(), 1);
    EXPECT_TRUE(store.getBoolValue("k"));
    // Without storage, purge reports false and save does nothing.
    EXPECT_FALSE(store.purge());
    store.save(); // no storage: nothing happens
}

TEST_F(MetadataStoreTest, ManagerCachesLoadsAndWritesOnlyOnSave)
{
    MetadataManager manager(folder());
    ContainerPtr first = manager.getContainer("A", prefix);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->values().empty());
    EXPECT_TRUE(first->hasStorage());
    // A second get for a cached id returns the same shared pointer.
    EXPECT_EQ(manager.getContainer("A", prefix), first);
    std::vector<char> bytes;
    // Getting an unknown id creates an empty, attached container but writes no record yet.
    EXPECT_FALSE(manager.getStorage()->readBuf("track.A", bytes));
    first->setStringValue("name", "Song");
    first->save();
    EXPECT_TRUE(manager.getStorage()->readBuf("track.A", bytes));
}

TEST_F(MetadataStoreTest, ManagerReadsAScannedRecordFromItsBytesUnlessTheIdIsCached)
{
    MetadataManager manager(folder());
    Container stored("A", prefix);
    stored.setStringValue("name", "in the database");
    // The database holds one version of "A" and the bytes handed to the manager hold another, so
    // the result shows which one was read.
    ASSERT_TRUE(manager.getStorage()->writeBuf("track.A", Kelvra::Records::toBytes(stored)));
    Container scanned("A", prefix);
    scanned.setStringValue("name", "as scanned");
    const std::vector<char> scannedBytes = Kelvra::Records::toBytes(scanned);

    // Not cached: read from the bytes, attached to the database, nothing written, then cached.
    ContainerPtr fromBytes = manager.getContainer("A", prefix, scannedBytes.data(), scannedBytes.size());
    EXPECT_EQ(fromBytes->getStringValue("name"), "as scanned");
    EXPECT_TRUE(fromBytes->hasStorage());
    // A fresh container over the same storage still reads the stored text, so reading from bytes
    // saved nothing.
    EXPECT_EQ(Container("A", manager.getStorage(), prefix).getStringValue("name"), "in the database");
    EXPECT_EQ(manager.getContainer("A", prefix), fromBytes);

    // Cached: the cached store, with its unsaved change, wins over the bytes.
    ContainerPtr cached = manager.getContainer("B", prefix);
    cached->setStringValue("name", "unsaved");
    // For a cached id the bytes are ignored and the cached pointer is returned, keeping its
    // unsaved value.
    EXPECT_EQ(manager.getContainer("B", prefix, scannedBytes.data(), scannedBytes.size()), cached);
    EXPECT_EQ(cached->getStringValue("name"), "unsaved");

    // Damaged bytes keep what was read before the damage, as a load does.
    const std::vector<char> damaged = Kelvra::Records::toBytes(recordWithUnsignedKind(12));
    // A kind-12 entry in the bytes keeps only "a", the same as a load from storage would.
    ContainerPtr partial = manager.getContainer("OLD", prefix, damaged.data(), damaged.size());
    EXPECT_EQ(partial->values().size(), 1u);
    EXPECT_EQ(partial->getStringValue("a"), "first");
}

// A load reading the records backward caches only what a scan in key order would have left cached, in
// the same order: the stores of the last cacheLimit records, the earliest of them evicted first.
TEST_F(MetadataStoreTest, ABackwardScanEndsWithTheCacheAScanInKeyOrderLeaves)
{
    MetadataManager manager(folder());
    ContainerPtr before = manager.getContainer("before", prefix);
    Container record("any", prefix);
    record.setStringValue("name", "scanned");
    const std::vector<char> bytes = Kelvra::Records::toBytes(record);
    // Two records more than the cache holds, so exactly r0 and r1 fall outside what a key-order
    // scan would leave.
    const std::size_t count = MetadataManager::cacheLimit + 2;
    const auto idOf = [](std::size_t index) { return "r" + std::to_string(index); };

    // Weak pointers let the test see which scanned stores are still alive without keeping them
    // alive.
    std::vector<boost::weak_ptr<Container>> made(count);
    manager.beginBackwardScan();
    // Visits the indexes from count-1 down to 0, which is the reverse of key order.
    for (std::size_t index = count; index-- > 0;)
        made[index] = manager.getContainer(idOf(index), prefix, bytes.data(), bytes.size());
    // A cached id keeps its store; the earliest records' stores are not kept at all.
    EXPECT_EQ(manager.getContainer("before", prefix, bytes.data(), bytes.size()), before);
    EXPECT_TRUE(made[0].expired());
    EXPECT_TRUE(made[1].expired());
    // During the scan only "before" is counted as cached; the scanned stores are kept outside the
    // cache until the scan ends.
    EXPECT_EQ(manager.cachedCount(), 1u);
    manager.endBackwardScan();

    // Ending the scan files r2 through r(count-1), which is exactly cacheLimit stores, so "before"
    // is no longer cached.
    EXPECT_EQ(manager.cachedCount(), MetadataManager::cacheLimit);
    EXPECT_EQ(manager.getContainer(idOf(count - 1), prefix), made[count - 1].lock());
    // r2 is still a hit here; the miss for "before" on the next line is what evicts it.
    EXPECT_EQ(manager.getContainer(idOf(2), prefix), made[2].lock());
    EXPECT_NE(manager.getContainer("before", prefix), before);
    // That reload evicted the earliest kept store, r2; r3 is next.
    EXPECT_TRUE(made[2].expired());
    EXPECT_FALSE(made[3].expired());
    // A miss for a new id evicts the next-oldest store, r3, and keeps r4.
    manager.getContainer("another", prefix);
    EXPECT_TRUE(made[3].expired());
    EXPECT_FALSE(made[4].expired());
}

TEST_F(MetadataStoreTest, EvictionIsFirstInFirstOutAndKeepsHeldChanges)
{
    MetadataManager manager(folder());
    // Fills the cache to exactly cacheLimit, with id0 filed first.
    ContainerPtr oldest = manager.getContainer("id0", prefix);
    for (std::size_t i = 1; i < MetadataManager::cacheLimit; ++i)
        manager.getContainer("id" + std::to_string(i), prefix);
    EXPECT_EQ(manager.cachedCount(), MetadataManager::cacheLimit);
    EXPECT_EQ(manager.getContainer("id0", prefix), oldest); // a hit inserts nothing

    // The first miss beyond the limit evicts id0, the earliest filed, and the count stays at
    // cacheLimit.
    manager.getContainer("new", prefix);
    EXPECT_EQ(manager.cachedCount(), MetadataManager::cacheLimit);
    // This change is made on a store the cache no longer holds, so a reload can't see it.
    oldest->setStringValue("pending", "kept");
    ContainerPtr reloaded = manager.getContainer("id0", prefix);
    EXPECT_NE(reloaded, oldest);
    EXPECT_FALSE(reloaded->hasValue("pending"));

    // The evicted store keeps its storage, so its own save still writes the pending value.
    oldest->save();
    EXPECT_EQ(Container("id0", manager.getStorage(), prefix).getStringValue("pending"), "kept");
}

TEST_F(MetadataStoreTest, AddContainerOnlyForUncachedIds)
{
    MetadataManager manager(folder());
    manager.getContainer("A", prefix);
    auto loose = boost::shared_ptr<Container>(new Container("A", prefix));
    loose->setStringValue("k", "v");
    // "A" is already cached, so addContainer refuses the new store, leaves it unattached and
    // writes nothing.
    EXPECT_FALSE(manager.addContainer("A", loose));
    EXPECT_FALSE(loose->hasStorage());
    std::vector<char> bytes;
    EXPECT_FALSE(manager.getStorage()->readBuf("track.A", bytes));

    auto other = boost::shared_ptr<Container>(new Container("B", prefix));
    other->setStringValue("k", "v");
    // For an uncached id the store is cached, attached and saved, as the read from storage two
    // lines down shows.
    EXPECT_TRUE(manager.addContainer("B", other));
    EXPECT_EQ(manager.getContainer("B", prefix), other);
    EXPECT_EQ(Container("B", manager.getStorage(), prefix).getStringValue("k"), "v");
}

TEST_F(MetadataStoreTest, PurgeDeletesTheRecordCachedOrNot)
{
    MetadataManager manager(folder());
    auto storage = manager.getStorage();
    for (const char* id : {"cached", "never"}) {
        Container store(id, storage, prefix);
        store.setStringValue("k", "v");
        store.save();
    }
    ContainerPtr cached = manager.getContainer("cached", prefix);
    // Purging deletes the stored record whether or not the id is cached, and drops a cached store
    // from the cache.
    manager.purgeContainer("cached", prefix);
    manager.purgeContainer("never", prefix);
    std::vector<char> bytes;
    EXPECT_FALSE(storage->readBuf("track.cached", bytes));
    EXPECT_FALSE(storage->readBuf("track.never", bytes));
    EXPECT_NE(manager.getContainer("cached", prefix), cached);
    // The purged store that the test still holds keeps its values in memory.
    EXPECT_TRUE(cached->hasValue("k")); // the values in memory stay
}

TEST_F(MetadataStoreTest, ResetEmptiesDatabaseAndCache)
{
    MetadataManager manager(folder());
    ContainerPtr store = manager.getContainer("A", prefix);
    store->setStringValue("k", "v");
    store->save();
    // Reset deletes every "track." record and empties the cache, while stores held elsewhere keep
    // their values.
    manager.reset();
    EXPECT_EQ(manager.cachedCount(), 0u);
    EXPECT_TRUE(manager.getStorage()->readPrefix("track.").empty());
    EXPECT_TRUE(manager.getContainer("A", prefix)->values().empty());
    EXPECT_EQ(store->getStringValue("k"), "v");
}

TEST_F(MetadataStoreTest, ParentalControlsEntryArchivesFlagFirst)
{
    ParentalControlsEntry entry;
    entry.hasExplicitLanguage = Foundation::toWide("true");
    entry.type = Foundation::toWide("T");
    // Only the entry's own fields are compared, so the archive header is stripped first.
    const std::vector<char> bytes = body(Kelvra::Records::toBytes(entry));
    // class header (tracking, version 0), then "true" and "T" each as a unit count and UTF-16 units,
    // each text its own class (version 0) with a header the first time only.
    const std::vector<char> expected = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 't', 0, 'r', 0, 'u', 0, 'e', 0,
                                        1, 0, 0, 0, 'T', 0};
    EXPECT_EQ(bytes, expected);
    ParentalControlsEntry read;
    // Decoding needs the full bytes, header included.
    Kelvra::Records::fromBytes(Kelvra::Records::toBytes(entry), read);
    EXPECT_EQ(read, entry);
}

} // namespace
