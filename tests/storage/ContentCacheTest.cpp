// The process-wide content cache over a real local storage: time to live and expiry at lookup, the
// purge after a restart, what is stored after each change, the sign-out clear on the file thread, and
// changes made while the stored content is still being read.

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/archive/archive_exception.hpp>
#include <boost/filesystem.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "native/Util/Event/Broker.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Logging.h"
#include "native/Util/Strings.h"
#include "native/Util/Time.h"
#include "services/CustomerInfo.h"
#include "storage/ContentCache.h"
#include "storage/LocalStorage.h"
#include "storage/StorageKey.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"
#include "support/TestClock.h"

namespace {

using Kelvra::ContentCache;
using Kelvra::LocalStorage;
using Kelvra::StorageItem;
using Kelvra::StorageKey;

// ---- Log capture

using CapturedLog = TestSupport::LogRecords;
using LogLine = TestSupport::LogEntry;
using TestSupport::CapturingLogger;

// ---- Helpers

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline = std::chrono::seconds(10))
{
    // Checks the condition before looking at the clock, so it runs at least once even with a zero
    // deadline. It then polls every 2 ms and returns false only after the deadline has passed with
    // the condition still false.
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The start of a fresh second, so that a test has (nearly) the whole second before "now" moves on.
std::int64_t startOfNextSecond()
{
    // Busy-waits in 1 ms steps until the whole-second clock moves. For example, called during
    // second 1000, it returns 1001 just after that second begins. Callers then have almost a full
    // second in which "now" stays put.
    const std::int64_t current = Foundation::Time::nowSinceEpoch();
    std::int64_t now = current;
    while (now == current) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        now = Foundation::Time::nowSinceEpoch();
    }
    return now;
}

// Returns only once the clock reads a later second than the moment. An entry inserted with a time
// to live of 0 during second 1000 expires at 1000, so from 1001 on its expiry lies before now and
// a purge drops it.
void waitForSecondAfter(std::int64_t moment)
{
    while (Foundation::Time::nowSinceEpoch() <= moment)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Every check of what the cache wrote looks under this key, so it has to name the item the cache
// stores its archive under; otherwise stored() and isStored() would find nothing.
const StorageKey cacheKey("*", "MusicContent", "Cache", "nvp");

// Keeps every thread of the file pool (two threads) busy until released.
class FileThreadBlocker {
public:
    // If the pool had fewer threads, waiting would never reach this count and blocked would stay
    // false. If it had more, the pool would not be held.
    static constexpr int poolThreads = 2;

    FileThreadBlocker()
    {
        // Each task copies the shared state rather than capturing this. A task may wake and touch
        // the state after the blocker is gone, because the destructor only opens the gate and does
        // not wait.
        for (int thread = 0; thread < poolThreads; ++thread) {
            const std::shared_ptr<State> state = m_state;
            Kelvra::Event::Dispatcher::post(Kelvra::Event::FILE_THREAD, Kelvra::Event::Task([state] {
                // The task counts itself as waiting, wakes the constructor, and parks until open
                // is set. While parked it holds one pool thread, so work posted to the file thread
                // queues behind it.
                std::unique_lock<std::mutex> guard(state->mutex);
                ++state->waiting;
                state->changed.notify_all();
                state->changed.wait(guard, [&] { return state->open; });
            }));
        }
        // Waits up to 10 s for both tasks to park. Tests check blocked before they rely on the
        // file thread being held.
        std::unique_lock<std::mutex> guard(m_state->mutex);
        blocked = m_state->changed.wait_for(
            guard, std::chrono::seconds(10), [this] { return m_state->waiting == poolThreads; });
    }
    // Releasing on destruction keeps pool threads from staying parked when a failed ASSERT ends a
    // test early.
    ~FileThreadBlocker() { release(); }

    // Sets open under the mutex so a parked task's predicate sees it on waking. Calling this twice
    // is harmless, which matters because tests release by hand and the destructor releases again.
    void release()
    {
        std::lock_guard<std::mutex> guard(m_state->mutex);
        m_state->open = true;
        m_state->changed.notify_all();
    }

    bool blocked = false;

private:
    // Shared by the blocker and the posted tasks: waiting counts parked tasks, and open lets them
    // go.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int waiting = 0;
        bool open = false;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

struct SeedEntry {
    std::string key;
    std::string value;
    // Passed to insert as the time to live in seconds. A value of 0 gives an expiry equal to the
    // child's current second.
    std::uint32_t ttl;
};

// Writes a cache archive into the storage folder from a child process, as a previous run would
// have left it. Must run before this process has started any thread.
void seedStoredArchive(const std::string& folder, const std::vector<SeedEntry>& entries)
{
    // The child works on its own copy of the storage singleton and cache, so none of its state
    // remains in the test process. Only the calling thread survives fork, so a lock held by
    // another thread would stay locked in the child.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // The exit code tells the parent what happened: 0 means stored, 2 means setValue reported
        // failure, 3 means an exception was thrown. The initial 1 is never returned on any path
        // shown.
        int code = 1;
        try {
            LocalStorage::instance().initialize(Foundation::toWide(folder));
            ContentCache cache;
            for (const SeedEntry& entry : entries)
                cache.insert(entry.key, entry.value, entry.ttl, 1);
            StorageItem item(cache.key());
            cache.serialize(item);
            bool stored = false;
            // stored is read as soon as setValue returns, so the callback has to have run by then.
            // The same holds for hasValue, getValue and purgeValue in the fixture.
            LocalStorage::instance().setValue(item, [&](const StorageKey&, bool result) { stored = result; });
            // _exit runs no destructors or atexit handlers, so the storage's shutdown step is
            // called here explicitly before the child ends.
            LocalStorage::instance().onShutdown();
            code = stored ? 0 : 2;
        } catch (...) {
            code = 3;
        }
        // _exit keeps the child from running the test framework's exit path or flushing buffers it
        // shares with the parent.
        _exit(code);
    }
    int status = 0;
    // The parent accepts only a normal exit with code 0. A signal or any other code fails the test
    // before storage is opened.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the child could not write the archive";
}

// ---- Fixture

class ContentCacheTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        // The capturing logger is installed before any storage or cache call, so records from the
        // initial load and purge are captured too.
        Kelvra::Logging::instance().setLogger(std::make_unique<CapturingLogger>(log));
        // The folder must exist before LocalStorage::initialize is pointed at it.
        boost::filesystem::create_directories(folder());
    }

    std::string folder() const { return tempHome.root() + "/storage"; }

    void openStorage() { ASSERT_TRUE(LocalStorage::instance().initialize(Foundation::toWide(folder()))); }

    // Storage is opened before the first ContentCache::instance call because that call starts the
    // load, which reads from storage. The wait uses EXPECT, so the cache is returned even if the
    // load did not finish within 10 s.
    boost::shared_ptr<ContentCache> startLoaded()
    {
        openStorage();
        boost::shared_ptr<ContentCache> cache = ContentCache::instance();
        EXPECT_TRUE(waitUntil([&] { return cache->isLoaded(); })) << "the load did not finish";
        return cache;
    }

    bool isStored()
    {
        bool exists = false;
        // exists stays false if the callback never runs.
        LocalStorage::instance().hasValue(cacheKey, [&](const StorageKey&, bool result) { exists = result; });
        return exists;
    }

    void forgetStored()
    {
        // Deleting the archive lets a later isStored() show whether the next operation wrote
        // anything.
        LocalStorage::instance().purgeValue(cacheKey, [](const StorageKey&, bool) { });
        ASSERT_FALSE(isStored());
    }

    // The stored archive decoded into a detached cache; null when nothing is stored.
    std::unique_ptr<ContentCache> stored()
    {
        // Checks existence first, so a missing item gives null instead of relying on getValue to
        // report absence.
        if (!isStored())
            return nullptr;
        std::optional<StorageItem> found;
        LocalStorage::instance().getValue(cacheKey, [&](const StorageItem& item) { found = item; });
        if (!found)
            return nullptr;
        // The decoded copy is separate from the process instance. Its size() counts entries
        // whether or not they have expired, which the restart test relies on when the stored
        // archive still shows 3 entries.
        auto decoded = std::make_unique<ContentCache>();
        decoded->deserialize(*found);
        return decoded;
    }

    // Shared with the CapturingLogger, so the records stay readable here after the logger takes
    // ownership of its own pointer.
    std::shared_ptr<CapturedLog> log = std::make_shared<CapturedLog>();
};

// Counts "ContentCache.Loaded" on the default thread.
class LoadedCounter {
public:
    LoadedCounter()
    {
        // The subscription exists from construction on, so a counter must be built before the load
        // it observes can publish.
        m_connection = Kelvra::Event::subscribeOnThread(
            "ContentCache.Loaded", [this](const Kelvra::Event::Arguments& arguments) {
                // The flag stays true only if every event received so far carried no arguments.
                m_emptyArguments = m_emptyArguments && arguments.empty();
                ++m_count;
            },
            Kelvra::Event::DEFAULT_THREAD);
    }
    // The connection is ended first. Members are destroyed in reverse order, so without this the
    // counters the handler writes would be destroyed before the subscription.
    ~LoadedCounter() { m_connection.reset(); }

    // Lets the events already queued for the default thread arrive.
    void settle()
    {
        std::atomic<bool> done{false};
        // Relies on the default thread running tasks in the order they were posted. Once this
        // marker runs, every event queued before it has been delivered.
        Kelvra::Event::Dispatcher::post(Kelvra::Event::DEFAULT_THREAD, Kelvra::Event::Task([&] { done = true; }));
        waitUntil([&] { return done.load(); });
    }

    int count() const { return m_count.load(); }
    bool emptyArguments() const { return m_emptyArguments.load(); }

private:
    boost::shared_ptr<Kelvra::Event::Connection> m_connection;
    std::atomic<int> m_count{0};
    std::atomic<bool> m_emptyArguments{true};
};

// ---- Lookups and expiry

TEST_F(ContentCacheTest, ZeroTimeToLiveIsExpiredAtOnceAndGetRemovesAndStores)
{
    // A time to live of 0 gives an expiry equal to now, and lookups count that as expired.
    auto cache = startLoaded();
    cache->insert("album", "{\"id\":1}", 0, 1);
    ASSERT_EQ(cache->size(), 1u);
    auto before = stored();
    ASSERT_TRUE(before);
    EXPECT_EQ(before->size(), 1u) << "the insert is stored";

    // The lookup removes the expired entry and writes the changed cache, just as an explicit
    // remove does.
    EXPECT_EQ(cache->get("album"), "");
    EXPECT_EQ(cache->size(), 0u) << "the expired entry is dropped by the lookup";
    auto after = stored();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size(), 0u) << "the removal is stored";
}

TEST_F(ContentCacheTest, EntriesExpireOnTheProgramsClock)
{
    auto cache = startLoaded();
    // The test clock moves the program's time, not the wall clock. With a time to live of 60
    // inserted at t, t+59 is still live, and t+60 equals the expiry and counts as expired.
    TestSupport::TestClock clock;
    cache->insert("album", "{\"id\":1}", 60, 1);
    clock.advance(boost::posix_time::seconds(59));
    EXPECT_EQ(cache->get("album"), "{\"id\":1}") << "one second before its expiry";
    clock.advance(boost::posix_time::seconds(1));
    EXPECT_EQ(cache->get("album"), "") << "at its expiry";
    EXPECT_FALSE(cache->contains("album"));
}

TEST_F(ContentCacheTest, ReplacingAKeyChangesValueAndExpiryWithoutGrowing)
{
    auto cache = startLoaded();
    // This entry has expired already; the replacement must also replace its expiry.
    cache->insert("k", "first", 0, 1); // already expired
    cache->insert("k", "second", 3600, 0);
    const std::int64_t now = Foundation::Time::nowSinceEpoch();
    EXPECT_EQ(cache->size(), 1u);
    EXPECT_TRUE(cache->contains("k")) << "the expiry follows the replacement";
    EXPECT_EQ(cache->get("k"), "second");
    // now is read after the insert, so the expiry, which is insert time plus 3600, lies between
    // now+3599 and now+3600. The tolerance of 1 covers a tick in between.
    EXPECT_NEAR(static_cast<double>(cache->getExpiryTime("k")), static_cast<double>(now + 3600), 1.0);

    auto persisted = stored();
    ASSERT_TRUE(persisted);
    EXPECT_EQ(persisted->size(), 1u);
    EXPECT_EQ(persisted->get("k"), "second");
}

TEST_F(ContentCacheTest, ReplacementMovesTheEntryInTheExpiryOrder)
{
    auto cache = startLoaded();
    // Both entries first expire an hour out. The replacement moves k to an expiry of now.
    cache->insert("keep", "v", 3600, 1);
    cache->insert("k", "live", 3600, 1);
    cache->insert("k", "dead", 0, 1);
    waitForSecondAfter(Foundation::Time::nowSinceEpoch()); // now > the replaced expiry
    // The purge finds expired entries by their place in the expiry order. If k had stayed at its
    // old place an hour out, it would survive and size would be 2.
    cache->purgeExpiredEntries();
    EXPECT_EQ(cache->size(), 1u) << "the purge found the replaced entry under its new expiry";
    EXPECT_TRUE(cache->contains("keep"));
    const auto records = log->withEvent("purgeExpiredEntries");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].fields.at("numItems"), "1");
}

enum class Lookup { Get, GetExpiryTime, Contains };

class ExpiryAtNowTest : public ContentCacheTest, public ::testing::WithParamInterface<Lookup> { };

TEST_P(ExpiryAtNowTest, LookupTreatsExpiryEqualToNowAsExpiredWhilePurgeKeepsIt)
{
    auto cache = startLoaded();
    // Each attempt starts at a fresh second so that insert, purge and lookup can all fall within
    // it. The outcome is checked only when the clock still reads that second afterwards.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::int64_t second = startOfNextSecond();
        // Inserting again replaces any entry left by an earlier attempt.
        cache->insert("edge", "value", 0, 1); // expiry == now
        // With expiry equal to now, the purge keeps the entry, since it drops only expiries
        // strictly before now.
        cache->purgeExpiredEntries();
        const std::size_t afterPurge = cache->size();
        bool missed = true;
        switch (GetParam()) {
        case Lookup::Get:
            missed = cache->get("edge").empty();
            break;
        case Lookup::GetExpiryTime:
            missed = cache->getExpiryTime("edge") == 0;
            break;
        case Lookup::Contains:
            missed = !cache->contains("edge");
            break;
        }
        if (Foundation::Time::nowSinceEpoch() != second)
            continue; // the second ran out under a slow machine: try again
        EXPECT_EQ(afterPurge, 1u) << "the purge removes only entries that expired before now";
        EXPECT_TRUE(missed) << "an entry expiring at this very second is no longer live";
        EXPECT_EQ(cache->size(), 0u) << "the lookup removes it";
        EXPECT_TRUE(log->withEvent("purgeExpiredEntries").empty()) << "nothing had expired before now";
        return;
    }
    FAIL() << "could not stay within one second";
}

// Runs the edge test once for each lookup: get, getExpiryTime and contains.
INSTANTIATE_TEST_SUITE_P(Lookups, ExpiryAtNowTest,
    ::testing::Values(Lookup::Get, Lookup::GetExpiryTime, Lookup::Contains));

TEST_F(ContentCacheTest, GetCannotTellAnEmptyValueFromAMissingKeyButContainsCan)
{
    auto cache = startLoaded();
    // A live entry whose value is empty: get returns "" for it just as for a missing key.
    cache->insert("empty", "", 3600, 1);
    EXPECT_EQ(cache->get("empty"), "");
    EXPECT_EQ(cache->get("missing"), "");
    EXPECT_TRUE(cache->contains("empty"));
    EXPECT_FALSE(cache->contains("missing"));
    EXPECT_EQ(cache->size(), 1u);
}

TEST_F(ContentCacheTest, GetExpiryTimeIsZeroForMissingAndExpiredKeys)
{
    auto cache = startLoaded();
    // before and after bracket the inserts, so the live expiry must lie between before+120 and
    // after+120.
    const std::int64_t before = Foundation::Time::nowSinceEpoch();
    cache->insert("live", "v", 120, 1);
    cache->insert("expired", "v", 0, 1);
    const std::int64_t after = Foundation::Time::nowSinceEpoch();

    EXPECT_EQ(cache->getExpiryTime("missing"), 0);
    // Asking for the expiry of an expired key removes it and writes the cache, which the stored
    // size of 1 below confirms.
    EXPECT_EQ(cache->getExpiryTime("expired"), 0);
    EXPECT_FALSE(cache->contains("expired")) << "the expired entry was removed";
    const std::int64_t expiry = cache->getExpiryTime("live");
    EXPECT_GE(expiry, before + 120);
    EXPECT_LE(expiry, after + 120);
    auto persisted = stored();
    ASSERT_TRUE(persisted);
    EXPECT_EQ(persisted->size(), 1u) << "the removal of the expired entry was stored";
}

TEST_F(ContentCacheTest, LargestTimeToLiveDoesNotWrap)
{
    auto cache = startLoaded();
    const std::int64_t now = Foundation::Time::nowSinceEpoch();
    // 0xFFFFFFFF is 4294967295 seconds. The expiry must come out at least that far past now, so
    // the addition is not done in 32 bits, where it would wrap below now.
    cache->insert("far", "v", 0xFFFFFFFFu, 1);
    EXPECT_TRUE(cache->contains("far"));
    EXPECT_GE(cache->getExpiryTime("far"), now + 4294967295LL);
}

// ---- Remove and clear

TEST_F(ContentCacheTest, RemoveOfAMissingKeyStoresNothing)
{
    auto cache = startLoaded();
    cache->insert("a", "v", 3600, 1);
    // The archive is deleted after the insert, so any write from the next calls shows up in
    // isStored().
    forgetStored();

    cache->remove("missing");
    EXPECT_FALSE(isStored()) << "nothing changed, so nothing is written";
    EXPECT_EQ(cache->size(), 1u);

    cache->remove("a");
    EXPECT_EQ(cache->size(), 0u);
    auto persisted = stored();
    ASSERT_TRUE(persisted) << "a real removal is stored";
    EXPECT_EQ(persisted->size(), 0u);
}

TEST_F(ContentCacheTest, ClearStoresAnEmptyCacheAndEveryLookupMisses)
{
    auto cache = startLoaded();
    cache->insert("a", "1", 3600, 1);
    // Entries with a different fourth argument are cleared as well.
    cache->insert("b", "2", 3600, 7);
    cache->clear();
    EXPECT_EQ(cache->size(), 0u);
    for (const char* key : {"a", "b"}) {
        EXPECT_EQ(cache->get(key), "") << key;
        EXPECT_EQ(cache->getExpiryTime(key), 0) << key;
        EXPECT_FALSE(cache->contains(key)) << key;
    }
    auto persisted = stored();
    ASSERT_TRUE(persisted) << "the empty cache is stored";
    EXPECT_EQ(persisted->size(), 0u);

    // The same key inserted after the clear is live again, so the clear leaves nothing behind that
    // blocks reuse.
    cache->insert("b", "3", 3600, 7);
    EXPECT_EQ(cache->get("b"), "3") << "the cache works on after a clear";
}

TEST_F(ContentCacheTest, PurgeRemovesOnlyEarlierExpiriesLogsTheCountAndDoesNotStore)
{
    auto cache = startLoaded();
    // Both old entries get an expiry equal to this second. The wait below moves now past it while
    // live stays an hour out.
    const std::int64_t second = startOfNextSecond();
    cache->insert("old1", "v", 0, 1);
    cache->insert("old2", "v", 0, 1);
    cache->insert("live", "v", 3600, 1);
    waitForSecondAfter(second);
    // Deleting the archive after the inserts lets the check below tell whether the purge wrote
    // anything.
    forgetStored();

    cache->purgeExpiredEntries();
    EXPECT_EQ(cache->size(), 1u);
    EXPECT_TRUE(cache->contains("live"));
    EXPECT_FALSE(isStored()) << "the purge leaves the store to the next change";

    const auto records = log->withEvent("purgeExpiredEntries");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 'I');
    EXPECT_EQ(records[0].category, "ContentCache");
    EXPECT_EQ(records[0].fields.at("numItems"), "2");
    // The log line writes "::" as ">".
    EXPECT_EQ(records[0].fields.at("function"), "Kelvra>ContentCache>purgeExpiredEntries");

    // The second purge finds no expiry before now and logs no record, so the count stays at 1.
    cache->purgeExpiredEntries();
    EXPECT_EQ(log->withEvent("purgeExpiredEntries").size(), 1u) << "nothing expired: nothing logged";
}

// ---- Start and restart

TEST_F(ContentCacheTest, FirstStartPublishesNoLoadedEventAndPurgesNothing)
{
    // Built before the cache so that a Loaded event from the load could not be missed.
    LoadedCounter loaded;
    auto cache = startLoaded();
    loaded.settle();
    EXPECT_EQ(loaded.count(), 0);
    EXPECT_EQ(cache->size(), 0u);
    EXPECT_TRUE(log->withEvent("purgeExpiredEntries").empty());
    EXPECT_FALSE(isStored()) << "an unchanged first start writes nothing";
    // A second instance() call returns the same pointer as the first.
    EXPECT_EQ(ContentCache::instance(), cache) << "one cache per process";
}

TEST_F(ContentCacheTest, RestartWithAllEntriesExpiredLogsOnePurgeAndEmptiesTheCache)
{
    // The seeded entries expire at the child's current second. The next line waits until now is
    // past it.
    seedStoredArchive(folder(), {{"a", "1", 0}, {"b", "2", 0}, {"c", "3", 0}});
    waitForSecondAfter(Foundation::Time::nowSinceEpoch()); // every seeded expiry is now in the past

    auto cache = startLoaded();
    // Waits for the purge record itself rather than only for isLoaded, since the record may be
    // written after the load is marked done.
    ASSERT_TRUE(waitUntil([&] { return !log->withEvent("purgeExpiredEntries").empty(); }));
    const auto records = log->withEvent("purgeExpiredEntries");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].category, "ContentCache");
    EXPECT_EQ(records[0].fields.at("numItems"), "3");
    EXPECT_EQ(cache->size(), 0u);

    // The archive written by the child still holds the three expired entries, because removal at
    // load is not stored.
    auto persisted = stored();
    ASSERT_TRUE(persisted);
    EXPECT_EQ(persisted->size(), 3u) << "the purge itself stores nothing";

    // The insert is the next change, so it writes the purged cache plus the new entry.
    cache->insert("x", "new", 3600, 1);
    persisted = stored();
    ASSERT_TRUE(persisted);
    EXPECT_EQ(persisted->size(), 1u) << "the next change stores the purged content";
    EXPECT_EQ(persisted->get("x"), "new");
}

TEST_F(ContentCacheTest, RestartWithAStoredArchivePublishesLoadedAndKeepsLiveEntries)
{
    // old expires before the load; live and empty stay an hour out, and empty checks that an empty
    // value survives the archive.
    seedStoredArchive(folder(), {{"old", "1", 0}, {"live", "{\"a\":2}", 3600}, {"empty", "", 3600}});
    waitForSecondAfter(Foundation::Time::nowSinceEpoch());

    LoadedCounter loaded;
    auto cache = startLoaded();
    // A stored archive was read, so exactly one Loaded event is published and it carries no
    // arguments.
    ASSERT_TRUE(waitUntil([&] { return loaded.count() > 0; })) << "no ContentCache.Loaded";
    loaded.settle();
    EXPECT_EQ(loaded.count(), 1);
    EXPECT_TRUE(loaded.emptyArguments());

    EXPECT_EQ(cache->get("live"), "{\"a\":2}");
    EXPECT_TRUE(cache->contains("empty"));
    EXPECT_FALSE(cache->contains("old"));
    EXPECT_EQ(cache->size(), 2u);
    const auto records = log->withEvent("purgeExpiredEntries");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].fields.at("numItems"), "1");
}

TEST_F(ContentCacheTest, ArchiveRoundTripKeepsValuesAndExpiries)
{
    auto cache = startLoaded();
    // The length of 4 keeps the zero byte that would otherwise end the literal, so the round trip
    // covers a value with an embedded zero byte.
    const std::string binary("a\0b\xff", 4);
    cache->insert("bin", binary, 3600, 1);
    cache->insert("text", "hello", 7200, 1);
    auto persisted = stored();
    ASSERT_TRUE(persisted);
    EXPECT_EQ(persisted->get("bin"), binary);
    EXPECT_EQ(persisted->get("text"), "hello");
    // Expiries are compared exactly, so the archive keeps each entry's absolute expiry and not a
    // time to live to be added again on load.
    EXPECT_EQ(persisted->getExpiryTime("text"), cache->getExpiryTime("text"));
    EXPECT_EQ(persisted->getExpiryTime("bin"), cache->getExpiryTime("bin"));
}

// ---- Damaged stored items

// A fuzzer's item: an empty cache whose first node pointer names class 0x2929, a number boost never
// gave. Boost indexed its class table with it and the load crashed.
std::vector<char> pointerClassNeverNumberedItem()
{
    // Byte strings are built with explicit lengths so their zero bytes are kept.
    std::string bytes("\x16\x00\x00\x00\x00\x00\x00\x00", 8);
    bytes += "serialization::archive";
    bytes += std::string("\x12\x00\x04\x08\x04\x08\x01\x00\x00\x00\x00\x01\x00\x00\x00\x00\x02\x00"
                         "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x21\x01\x00"
                         "\x00\x00\x00\xfc\x00\x00\x00\x00",
        44);
    bytes += std::string(58, '\x29');
    bytes += std::string("\x00\x00\x00\x00\xff\xff", 6);
    return std::vector<char>(bytes.begin(), bytes.end());
}

TEST(ContentCacheDamagedItemTest, PointerClassNumbersBoostNeverGaveAreRefusedAndLeaveTheCacheEmpty)
{
    // An empty cache serialized with the current code; every damaged case below starts from these
    // bytes.
    ContentCache source;
    StorageItem intact(cacheKey);
    source.serialize(intact);
    ASSERT_GE(intact.data().size(), 2u);
    {
        ContentCache cache;
        EXPECT_NO_THROW(cache.deserialize(intact)) << "an intact empty cache reads";
    }

    // The intact item ends with the null pointer (-1) closing the expiry order; its five classes are
    // numbered 0 to 4.
    const struct {
        const char* what;
        std::int16_t classNumber;
    } damage[] = {
        {"the next number", 5},
        {"far past the table", 0x2929},
        {"the largest", 0x7fff},
        {"below null", -2},
    };
    for (const auto& row : damage) {
        SCOPED_TRACE(row.what);
        std::vector<char> bytes = intact.data();
        // The class number goes in little-endian, low byte first. For example, -2 becomes 0xfe
        // then 0xff, and 0x2929 becomes 0x29 then 0x29.
        bytes[bytes.size() - 2] = static_cast<char>(row.classNumber & 0xff);
        bytes[bytes.size() - 1] = static_cast<char>((row.classNumber >> 8) & 0xff);
        ContentCache cache;
        // Each damaged number must throw archive_exception and leave the cache empty, never half
        // filled.
        EXPECT_THROW(cache.deserialize(StorageItem(cacheKey, bytes)), boost::archive::archive_exception);
        EXPECT_EQ(cache.size(), 0u);
    }

    // The recorded item must be refused in the same way as the patched ones.
    ContentCache cache;
    EXPECT_THROW(cache.deserialize(StorageItem(cacheKey, pointerClassNeverNumberedItem())),
        boost::archive::archive_exception);
    EXPECT_EQ(cache.size(), 0u);
}

// The item as the container's class version 0 wrote it: that version stores its count as a plain
// std::size_t and no element version. After the 40-byte archive header come the cache's class (tracking
// byte, version) and the container's, then the count and the element version's class (5 bytes).
std::vector<char> asOldContainerVersion(std::vector<char> bytes, std::uint64_t count)
{
    constexpr std::size_t containerVersionAt = 0x2e;
    // The count follows the 4-byte version field, and the element version follows the 8-byte
    // count.
    constexpr std::size_t countAt = containerVersionAt + 4;
    constexpr std::size_t elementVersionAt = countAt + 8;
    // If the serializer's layout moved, this reports it instead of patching other bytes; at()
    // throws on an item too short for these offsets.
    EXPECT_EQ(bytes.at(containerVersionAt), 2) << "the container's current class version is where expected";
    for (std::size_t i = 0; i < 4; ++i)
        bytes.at(containerVersionAt + i) = 0;
    for (std::size_t i = 0; i < 8; ++i)
        bytes.at(countAt + i) = static_cast<char>(count >> (8 * i));
    // Removes the 5 bytes of the element version, which version 0 does not write.
    bytes.erase(bytes.begin() + elementVersionAt, bytes.begin() + elementVersionAt + 5);
    return bytes;
}

// A fuzzer's item: an empty cache marked as the container's version 0, whose plain count reads as 2^32.
std::vector<char> oldContainerCountFromTheFuzzer()
{
    std::string bytes("\x16\x00\x00\x00\x00\x00\x00\x00", 8);
    bytes += "serialization::archive";
    bytes += std::string("\x12\x00\x04\x08\x04\x08\x01\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00"
                         "\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00"
                         "\x00\x00\x00\x00\x00\x00\xff\xff",
        44);
    return std::vector<char>(bytes.begin(), bytes.end());
}

// Boost's loader reserves room for the count it reads before it reads any element: a damaged count of
// the old version once asked for 32 GiB or more.
TEST(ContentCacheDamagedItemTest, OldContainerVersionLoadsAndACountTheBytesCannotHoldIsRefused)
{
    ContentCache source;
    // One entry, so a patched count of 1 still matches the bytes that follow.
    source.insert("catalog.album.B000", "{\"title\":\"An album\"}", 3600, 1);
    StorageItem intact(cacheKey);
    source.serialize(intact);

    {
        ContentCache cache;
        // With the true count, the old layout loads the same value and the same expiry.
        ASSERT_NO_THROW(cache.deserialize(StorageItem(cacheKey, asOldContainerVersion(intact.data(), 1))));
        EXPECT_EQ(cache.size(), 1u);
        EXPECT_EQ(cache.get("catalog.album.B000"), "{\"title\":\"An album\"}");
        EXPECT_EQ(cache.getExpiryTime("catalog.album.B000"), source.getExpiryTime("catalog.album.B000"));
    }

    const struct {
        const char* what;
        std::uint64_t count;
    } damage[] = {
        {"2^32", std::uint64_t(1) << 32},
        {"a terabyte", std::uint64_t(1) << 40},
        {"every bit set", ~std::uint64_t(0)},
    };
    for (const auto& row : damage) {
        SCOPED_TRACE(row.what);
        ContentCache cache;
        EXPECT_THROW(cache.deserialize(StorageItem(cacheKey, asOldContainerVersion(intact.data(), row.count))),
            boost::archive::archive_exception);
        EXPECT_EQ(cache.size(), 0u);
    }

    ContentCache cache;
    EXPECT_THROW(cache.deserialize(StorageItem(cacheKey, oldContainerCountFromTheFuzzer())),
        boost::archive::archive_exception);
    EXPECT_EQ(cache.size(), 0u);
}

// An intact empty cache whose expiry order, instead of ending with the null pointer, names node
// object 5, which was never read: boost makes room for a new node before the container refuses it.
std::vector<char> nodeNeverReadItem(const std::vector<char>& emptyCache)
{
    // Keeps everything but the last two bytes, which the test below checks hold the null pointer.
    std::vector<char> bytes(emptyCache.begin(), emptyCache.end() - 2);
    const char nodeClassAndObject[] = {3, 0, 5, 0, 0, 0};
    bytes.insert(bytes.end(), std::begin(nodeClassAndObject), std::end(nodeClassAndObject));
    return bytes;
}

// Once leaked the room made for the node at every load of such an item.
TEST(ContentCacheDamagedItemTest, ANodeNeverReadIsRefusedAndTheRoomMadeForItIsFreed)
{
    ContentCache source;
    StorageItem intact(cacheKey);
    source.serialize(intact);
    // Makes sure the intact item ends with 0xff 0xff, so nodeNeverReadItem cuts the right two
    // bytes.
    ASSERT_EQ(std::string(intact.data().end() - 2, intact.data().end()), "\xff\xff");
    const StorageItem damaged(cacheKey, nodeNeverReadItem(intact.data()));
    const auto loadOnce = [&] {
        ContentCache cache;
        EXPECT_THROW(cache.deserialize(damaged), boost::archive::archive_exception);
        EXPECT_EQ(cache.size(), 0u);
    };
    loadOnce(); // boost's own tables are made once

    constexpr int loads = 1000;
    // mallinfo2().uordblks is glibc's count of bytes in allocated blocks. It is read before and
    // after 1000 failed loads.
    const std::size_t inUseBefore = mallinfo2().uordblks;
    for (int i = 0; i < loads; ++i)
        loadOnce();
    const std::size_t inUseAfter = mallinfo2().uordblks;
    // Growth must stay under 8000 bytes, less than 8 bytes a load on average. A block kept at each
    // load would push it past that.
    EXPECT_LT(inUseAfter, inUseBefore + loads * 8) << "each load keeps memory";
}

TEST_F(ContentCacheTest, StoredItemWithAPointerClassNeverNumberedIsPurgedAndTheCacheStartsEmpty)
{
    // The damaged item is written before the first instance() call, so the first load reads it.
    openStorage();
    bool written = false;
    LocalStorage::instance().setValue(
        StorageItem(cacheKey, pointerClassNeverNumberedItem()), [&](const StorageKey&, bool result) { written = result; });
    ASSERT_TRUE(written);

    boost::shared_ptr<ContentCache> cache = ContentCache::instance();
    ASSERT_TRUE(waitUntil([&] { return cache->isLoaded(); })) << "the load did not finish";
    EXPECT_EQ(cache->size(), 0u);
    // One log record for the unreadable item, and the item is then deleted from storage, so the
    // next start does not meet it again.
    EXPECT_EQ(log->withEvent("unable to de-serialize item").size(), 1u);
    EXPECT_FALSE(isStored()) << "the unreadable item is purged";
}

// ---- Sign-out

TEST_F(ContentCacheTest, SignOutClearsOnTheFileThreadAndStoresTheEmptyCache)
{
    auto cache = startLoaded();
    cache->insert("a", "1", 3600, 1);
    cache->insert("b", "2", 3600, 1);

    // With both file threads held, any clear queued there cannot run. The unchanged size after 100
    // ms shows the sign-out does not clear on the calling thread.
    auto blocker = std::make_unique<FileThreadBlocker>();
    ASSERT_TRUE(blocker->blocked);
    Kelvra::CustomerInfo::setAuthenticationState(Kelvra::CustomerInfo::SignedOut);
    Kelvra::CustomerInfo::commitChanges();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(cache->size(), 2u) << "the clear waits for the file thread";

    blocker->release();
    // Once released, the queued clear runs, and the empty cache is written in a step after it, so
    // both are waited for separately.
    ASSERT_TRUE(waitUntil([&] { return cache->size() == 0; })) << "sign-out did not clear the cache";
    ASSERT_TRUE(waitUntil([&] {
        auto persisted = stored();
        return persisted && persisted->size() == 0;
    })) << "the empty cache was not stored";
    EXPECT_FALSE(cache->contains("a"));
}

// ---- Changes before the stored content has been read

TEST_F(ContentCacheTest, InsertBeforeTheLoadIsReplayedOverTheStoredContent)
{
    // The archive is seeded, storage opened and the file threads held before instance() is called,
    // so the load cannot run yet.
    seedStoredArchive(folder(), {{"stored", "s", 3600}, {"shared", "old", 3600}});
    openStorage();
    auto blocker = std::make_unique<FileThreadBlocker>();
    ASSERT_TRUE(blocker->blocked);

    auto cache = ContentCache::instance();
    cache->insert("fresh", "f", 3600, 1);
    cache->insert("shared", "new", 3600, 1);
    EXPECT_FALSE(cache->isLoaded());
    // Before the load, lookups see entries inserted in memory.
    EXPECT_EQ(cache->get("fresh"), "f") << "operations work before the load";
    {
        auto persisted = stored();
        ASSERT_TRUE(persisted);
        // Early changes are not written while the stored archive is unread, so it still holds the
        // child's two entries.
        EXPECT_EQ(persisted->size(), 2u) << "the stored content is not overwritten before it is read";
        EXPECT_EQ(persisted->get("shared"), "old");
        EXPECT_FALSE(persisted->contains("fresh"));
    }

    blocker->release();
    ASSERT_TRUE(waitUntil([&] { return cache->isLoaded(); }));
    // stored, fresh and shared make 3. For the shared key, the value inserted before the load
    // replaces the stored one.
    EXPECT_EQ(cache->size(), 3u);
    EXPECT_EQ(cache->get("stored"), "s") << "the stored entry survives";
    EXPECT_EQ(cache->get("fresh"), "f") << "the early insert is not lost";
    EXPECT_EQ(cache->get("shared"), "new") << "the early insert wins over the stored value";

    // The merged content is written after the load, so the test waits for an archive of 3 entries.
    ASSERT_TRUE(waitUntil([&] {
        auto persisted = stored();
        return persisted && persisted->size() == 3u;
    })) << "the merged content was not stored";
    auto persisted = stored();
    EXPECT_EQ(persisted->get("shared"), "new");
    EXPECT_EQ(persisted->get("fresh"), "f");
    EXPECT_EQ(persisted->get("stored"), "s");
}

TEST_F(ContentCacheTest, ClearBeforeTheLoadEmptiesTheStoredContentOnceRead)
{
    seedStoredArchive(folder(), {{"stored", "s", 3600}});
    openStorage();
    auto blocker = std::make_unique<FileThreadBlocker>();
    ASSERT_TRUE(blocker->blocked);

    auto cache = ContentCache::instance();
    // The clear happens before anything has been read, and nothing is written yet.
    cache->clear();
    {
        auto persisted = stored();
        ASSERT_TRUE(persisted);
        EXPECT_EQ(persisted->size(), 1u) << "nothing is stored before the load";
    }

    blocker->release();
    ASSERT_TRUE(waitUntil([&] { return cache->isLoaded(); }));
    // The load's entries are dropped because the clear came first, and the empty cache is written
    // afterwards.
    EXPECT_EQ(cache->size(), 0u) << "the load does not bring back what was cleared";
    EXPECT_FALSE(cache->contains("stored"));
    ASSERT_TRUE(waitUntil([&] {
        auto persisted = stored();
        return persisted && persisted->size() == 0u;
    })) << "the clear was not stored after the load";
}

TEST_F(ContentCacheTest, InsertBeforeAFirstLoadIsStoredOnceTheLoadEnds)
{
    openStorage();
    LoadedCounter loaded;
    auto blocker = std::make_unique<FileThreadBlocker>();
    ASSERT_TRUE(blocker->blocked);

    auto cache = ContentCache::instance();
    cache->insert("fresh", "f", 3600, 1);
    // With no archive and the load held, the insert writes nothing until the load ends.
    EXPECT_FALSE(isStored()) << "nothing is stored before the load";

    blocker->release();
    ASSERT_TRUE(waitUntil([&] { return cache->isLoaded(); }));
    EXPECT_EQ(cache->get("fresh"), "f");
    ASSERT_TRUE(waitUntil([&] { return isStored(); })) << "the early insert was never stored";
    auto persisted = stored();
    ASSERT_TRUE(persisted);
    EXPECT_EQ(persisted->get("fresh"), "f");
    loaded.settle();
    // Nothing was stored before the load, so it publishes no Loaded event.
    EXPECT_EQ(loaded.count(), 0) << "nothing was stored, so nothing was loaded";
}

TEST_F(ContentCacheTest, ConcurrentFirstCallsShareOneCache)
{
    openStorage();
    // Each thread writes only its own slot, so the threads share no written value.
    std::vector<boost::shared_ptr<ContentCache>> seen(8);
    std::vector<std::thread> threads;
    for (size_t index = 0; index < seen.size(); ++index)
        threads.emplace_back([&seen, index] { seen[index] = ContentCache::instance(); });
    for (std::thread& thread : threads)
        thread.join();
    // All eight calls, racing as the first, return the same cache, and that cache finishes
    // loading.
    for (const auto& cache : seen)
        EXPECT_EQ(cache, seen[0]);
    EXPECT_TRUE(waitUntil([&] { return seen[0]->isLoaded(); }));
}

} // namespace
