// Storage objects over the browser process's local storage: loading with its records and outcomes,
// storing, deleting, the archive form of an item, and customer objects that follow sign-in, sign-out
// and a change of customer.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <QString>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/binary_iarchive.hpp>
#include <boost/archive/binary_oarchive.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/vector.hpp>
#include <boost/serialization/version.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/CustomerSession.h"
#include "support/MessageLoopPump.h"
#include "support/LogCapture.h"
#include "app/ProcessType.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Logging.h"
#include "native/Util/Strings.h"
#include "platform/cef/CefMessageLoop.h"
#include "services/CustomerInfo.h"
#include "storage/LocalStorage.h"
#include "storage/StorageItemArchive.h"
#include "storage/StorageObject.h"
#include "support/TempHome.h"

namespace {

using namespace std::chrono_literals;
using Kelvra::CustomerInfo;
using Kelvra::LocalStorage;
using Kelvra::StorageItem;
using Kelvra::StorageKey;

constexpr auto objectTestDeadline = 20s;

struct Settings {
    int volume = 0;
    std::string theme;
    std::vector<int> order;

    template <class Archive> void serialize(Archive& archive, unsigned int)
    {
        archive& volume& theme& order;
    }
};

bool operator==(const Settings& a, const Settings& b)
{
    return a.volume == b.volume && a.theme == b.theme && a.order == b.order;
}

// What an object saw, in order.
struct Journal {
    std::vector<std::string> events;
    std::vector<int> threads;
    std::vector<std::thread::id> systemThreads;

    void add(const std::string& event)
    {
        events.push_back(event);
        threads.push_back(Kelvra::Event::Dispatcher::currentThreadId());
        systemThreads.push_back(std::this_thread::get_id());
    }
};

template <typename Base> class Recording : public Base {
public:
    template <typename... Args>
    explicit Recording(Args&&... args)
        : Base(std::forward<Args>(args)...)
    {
    }
    ~Recording() = default;

    void deserialize(const StorageItem& item) override
    {
        Settings read;
        item.loadObject(read);
        state = read;
    }
    void serialize(StorageItem& item) override { item.saveObject(state); }
    void onLoaded() override { journal.add("loaded"); }
    void onLoadFailed() override
    {
        state = Settings{50, "default", {}};
        journal.add("failed");
    }
    void onStored() override { journal.add("stored"); }

    Settings state;
    Journal journal;
};

using SettingsObject = Recording<Kelvra::StorageObject>;
using CustomerSettings = Recording<Kelvra::CustomerStorageObject>;

LocalStorage& objectTestStorage()
{
    return LocalStorage::instance();
}

bool exists(const StorageKey& key)
{
    bool answer = false;
    bool called = false;
    objectTestStorage().hasValue(key, [&](const StorageKey&, bool result) {
        answer = result;
        called = true;
    });
    EXPECT_TRUE(called);
    return answer;
}

std::vector<char> stored(const StorageKey& key)
{
    std::vector<char> data;
    objectTestStorage().getValue(key, [&](const StorageItem& item) { data = item.data(); });
    return data;
}

void put(const StorageKey& key, const std::vector<char>& data)
{
    bool ok = false;
    objectTestStorage().setValue(StorageItem(key, data), [&](const StorageKey&, bool result) { ok = result; });
    ASSERT_TRUE(ok);
}

std::vector<char> archiveOf(const Settings& settings)
{
    StorageItem item(StorageKey("*", "c", "t", "i"));
    item.saveObject(settings);
    return item.data();
}

bool objectTestPumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds wait = objectTestDeadline)
{
    return TestSupport::pumpUntil(condition, wait);
}

using TestSupport::pumpFor;
using TestSupport::signIn;
using TestSupport::signOut;

class StorageObjectTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        logs = TestSupport::captureLogs();
        Kelvra::Logging::instance().setMinLogLevel("trace");
        Kelvra::parseProcessType("--type=browser");
    }
    void TearDown() override
    {
        if (threadsStarted)
            CefStandIn::stopThreads();
    }

    void initialize() { ASSERT_TRUE(objectTestStorage().initialize(Foundation::toWide(tempHome.dataHome() + "/Local Storage"))); }

    void startThreads()
    {
        CefStandIn::startThreads(CefStandIn::ProcessKind::Browser);
        threadsStarted = true;
    }

    // Records of the category "StorageObject" at one level, structured ("E StorageObject") or plain
    // ("ERROR in StorageObject"), less those of the program's own objects made at start-up (the GPU
    // setting loads itself in every process that links it).
    std::vector<TestSupport::LogEntry> storageObjectRecords(const std::string& level) const
    {
        std::vector<TestSupport::LogEntry> found;
        for (const TestSupport::LogEntry& entry : logs->entries()) {
            const bool structured = entry.level == level[0] && entry.category == "StorageObject";
            const bool plain = entry.event.empty() && entry.line.find(level + " in StorageObject") != std::string::npos;
            const bool startUpObject = entry.line.find("*.setting.GpuProcess.obj") != std::string::npos;
            if ((structured || plain) && !startUpObject)
                found.push_back(entry);
        }
        return found;
    }

    bool logged(const std::string& text) const
    {
        for (const TestSupport::LogEntry& entry : logs->entries()) {
            if (entry.line.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    std::shared_ptr<TestSupport::LogRecords> logs;
    bool threadsStarted = false;
};

const std::vector<std::string> failed{"failed"};
const std::vector<std::string> loaded{"loaded"};

// ---- Archive form

TEST(StorageItemArchiveTest, SavedObjectIsABinaryArchiveThatLoadsBack)
{
    const Settings settings{7, "dark \xc3\xa9", {3, 1, 2}};
    StorageItem item(StorageKey("*", "c", "t", "i"), std::vector<char>{'o', 'l', 'd'});
    item.saveObject(settings);
    const std::string text(item.data().begin(), item.data().end());
    EXPECT_NE(text.find("serialization::archive"), std::string::npos);
    EXPECT_NE(text.substr(0, 3), "old") << "saving must replace the data, not append";

    Settings read;
    item.loadObject(read);
    EXPECT_EQ(read, settings);

    // Empty data reads nothing.
    Settings untouched{1, "x", {9}};
    StorageItem(StorageKey("*", "c", "t", "i")).loadObject(untouched);
    EXPECT_EQ(untouched, (Settings{1, "x", {9}}));

    // Bytes that are no archive leave as an exception.
    const StorageItem garbage(StorageKey("*", "c", "t", "i"), std::vector<char>{'n', 'o', 'p', 'e'});
    EXPECT_THROW(garbage.loadObject(read), std::exception);
}

// Every kind of field whose length or count the archive holds, each after a tag that finds it in the bytes.
struct TaggedArchiveRecord {
    static constexpr std::uint64_t textTag = 0x7478657478657431;
    static constexpr std::uint64_t wideTag = 0x7478657478657432;
    static constexpr std::uint64_t textsTag = 0x7478657478657433;
    static constexpr std::uint64_t numbersTag = 0x7478657478657434;
    static constexpr std::uint64_t flagTag = 0x7478657478657435;

    std::string text;
    std::wstring wide;
    std::vector<std::string> texts;
    std::vector<int> numbers;
    bool flag = false;

    template <class Archive> void serialize(Archive& archive, unsigned int)
    {
        std::uint64_t tags[] = {textTag, wideTag, textsTag, numbersTag, flagTag};
        archive& tags[0] & text& tags[1] & wide& tags[2] & texts& tags[3] & numbers& tags[4] & flag;
    }
};

bool operator==(const TaggedArchiveRecord& a, const TaggedArchiveRecord& b)
{
    return a.text == b.text && a.wide == b.wide && a.texts == b.texts && a.numbers == b.numbers && a.flag == b.flag;
}

// The object as boost's own binary archive writes it.
template <typename T> std::vector<char> boostBinaryArchiveBytes(const T& object)
{
    std::ostringstream out;
    {
        boost::archive::binary_oarchive archive(out);
        archive << object;
    }
    const std::string bytes = out.str();
    return std::vector<char>(bytes.begin(), bytes.end());
}

// The bytes with `width` bytes right after the tag replaced by the little-endian value.
std::vector<char> taggedArchiveWithField(std::vector<char> bytes, std::uint64_t tag, std::uint64_t value, int width)
{
    char tagBytes[sizeof tag];
    std::memcpy(tagBytes, &tag, sizeof tag);
    const auto found = std::search(bytes.begin(), bytes.end(), tagBytes, tagBytes + sizeof tag);
    EXPECT_NE(found, bytes.end());
    const std::size_t at = static_cast<std::size_t>(found - bytes.begin()) + sizeof tag;
    for (int i = 0; i < width; ++i)
        bytes.at(at + i) = static_cast<char>(value >> (8 * i));
    return bytes;
}

// A damaged item once allocated whatever length or count it named (a terabyte here) before finding the
// bytes missing, and took a truth value of 2 as read.
TEST(StorageItemArchiveTest, ReadsBoostsArchivesAndRefusesLengthsAndCountsTheBytesCannotHold)
{
    const TaggedArchiveRecord record{"text", L"wide \u00e9", {"a", "bc"}, {3, 1, 2}, true};
    const std::vector<char> intact = boostBinaryArchiveBytes(record);
    TaggedArchiveRecord read;
    StorageItem(StorageKey("*", "c", "t", "i"), intact).loadObject(read);
    EXPECT_EQ(read, record) << "the stored form is boost's binary archive";

    constexpr std::uint64_t terabyte = std::uint64_t(1) << 40;
    const struct {
        const char* what;
        std::uint64_t tag;
        std::uint64_t value;
        int width;
    } damage[] = {
        {"text length", TaggedArchiveRecord::textTag, terabyte, 8},
        {"text length one past the item", TaggedArchiveRecord::textTag, intact.size() + 1, 8},
        {"text length within the item, past its end", TaggedArchiveRecord::textTag, intact.size(), 8},
        {"wide text length", TaggedArchiveRecord::wideTag, terabyte, 8},
        {"count of texts", TaggedArchiveRecord::textsTag, terabyte, 8},
        {"count of numbers", TaggedArchiveRecord::numbersTag, terabyte, 8},
        {"truth value", TaggedArchiveRecord::flagTag, 2, 1},
    };
    for (const auto& row : damage) {
        SCOPED_TRACE(row.what);
        const StorageItem damaged(
            StorageKey("*", "c", "t", "i"), taggedArchiveWithField(intact, row.tag, row.value, row.width));
        TaggedArchiveRecord into;
        EXPECT_THROW(damaged.loadObject(into), boost::archive::archive_exception);
    }
}

// Every kind of value the item's writer handles: numbers of each width, narrow and wide texts, lists
// written as one block and lists of classes, a class of its own version, and pointers (null, and twice
// to one object, so that boost's object tracking shows in the bytes).
struct ArchiveBytesRecord {
    std::int8_t small = -3;
    std::uint16_t unit = 0xBEEF;
    long long big = -1234567890123LL;
    float ratio = 0.25f;
    double position = 1e-300;
    bool flag = true;
    char letter = 'x';
    std::string text = "t\xc3\xa9xt";
    std::wstring wide = L"w\u00e9de";
    std::vector<std::string> texts{"", "a", "bc"};
    std::vector<double> numbers{1.5, -2.25};
    std::vector<Settings> settings{{1, "one", {1}}, {2, "", {}}};
    Settings* first = nullptr;
    Settings* again = nullptr;
    Settings* none = nullptr;

    template <class Archive> void serialize(Archive& archive, unsigned int)
    {
        archive& small& unit& big& ratio& position& flag& letter& text& wide& texts& numbers& settings;
        archive& first& again& none;
    }
};

} // namespace

BOOST_CLASS_VERSION(ArchiveBytesRecord, 3)

namespace {

// The stored form is boost's binary archive: the item's own writer must give the very same bytes.
TEST(StorageItemArchiveTest, SavedBytesAreExactlyThoseOfBoostsBinaryArchive)
{
    const auto savedBytes = [](const auto& object) {
        StorageItem item(StorageKey("*", "c", "t", "i"), std::vector<char>{'o', 'l', 'd'});
        item.saveObject(object);
        return item.data();
    };
    Settings pointed{9, "pointed", {4, 5}};
    ArchiveBytesRecord full;
    full.first = &pointed;
    full.again = &pointed;

    EXPECT_EQ(savedBytes(full), boostBinaryArchiveBytes(full));
    EXPECT_EQ(savedBytes(ArchiveBytesRecord{}), boostBinaryArchiveBytes(ArchiveBytesRecord{}));
    EXPECT_EQ(savedBytes(Settings{}), boostBinaryArchiveBytes(Settings{}));
    const TaggedArchiveRecord tagged{"text", L"wide \u00e9", {"a", "bc"}, {3, 1, 2}, true};
    EXPECT_EQ(savedBytes(tagged), boostBinaryArchiveBytes(tagged));
    const std::string plain(3000, 'p');
    EXPECT_EQ(savedBytes(plain), boostBinaryArchiveBytes(plain)) << "an item larger than the usual";
}

// What reading a header gives: the library version it sets, or the code of the archive exception it throws.
std::string headerOutcome(const std::function<unsigned()>& read)
{
    try {
        return "version " + std::to_string(read());
    } catch (const boost::archive::archive_exception& error) {
        return "refused with code " + std::to_string(error.code);
    }
}

// The item's reader reads the header itself: whatever the bytes, it must end as boost's own reader does.
TEST(StorageItemArchiveTest, ReadsEveryHeaderAsBoostsReaderDoes)
{
    const std::vector<char> intact = boostBinaryArchiveBytes(Settings{3, "s", {1}});
    // Signature length, signature, library version (two bytes), four native sizes, the byte-order int.
    constexpr std::size_t headerSize = 8 + 22 + 2 + 4 + 4;
    constexpr std::size_t versionAt = 8 + 22;
    ASSERT_GT(intact.size(), headerSize);

    std::vector<std::pair<std::string, std::vector<char>>> cases{{"intact", intact}};
    for (std::size_t length = 0; length <= headerSize; ++length)
        cases.emplace_back("cut to " + std::to_string(length), std::vector<char>(intact.begin(), intact.begin() + length));
    // Not the signature length's high bytes: boost's reader would allocate gigabytes for them (below).
    for (std::size_t at = 0; at < headerSize; ++at) {
        if (at >= 4 && at < 8)
            continue;
        std::vector<char> changed = intact;
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        cases.emplace_back("byte " + std::to_string(at) + " changed", changed);
    }
    // Each way boost has stored the version: one byte before 6, then a zero from 6, maybe one at 7.
    const int current = static_cast<unsigned>(boost::archive::BOOST_ARCHIVE_VERSION());
    for (const int version : {3, 5, 6, 7, 8, current, current + 1, 255}) {
        for (const int next : {0, 4}) {
            std::vector<char> changed = intact;
            changed[versionAt] = static_cast<char>(version);
            changed[versionAt + 1] = static_cast<char>(next);
            cases.emplace_back("version " + std::to_string(version) + " then " + std::to_string(next), changed);
        }
        std::vector<char> last(intact.begin(), intact.begin() + versionAt + 1);
        last.back() = static_cast<char>(version);
        cases.emplace_back("version " + std::to_string(version) + " at the end", last);
    }

    const auto itemsOutcome = [](const std::vector<char>& bytes) {
        return headerOutcome([&bytes] {
            const Kelvra::StorageItemIArchive archive(bytes.data(), bytes.size());
            return static_cast<unsigned>(archive.get_library_version());
        });
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        const std::string boosts = headerOutcome([&bytes] {
            std::istringstream in(std::string(bytes.begin(), bytes.end()));
            const boost::archive::binary_iarchive archive(in);
            return static_cast<unsigned>(archive.get_library_version());
        });
        EXPECT_EQ(itemsOutcome(bytes), boosts);
    }

    // A signature length past the item's bytes is refused before anything is allocated.
    const std::string pastTheEnd =
        "refused with code " + std::to_string(boost::archive::archive_exception::input_stream_error);
    for (std::size_t at = 4; at < 8; ++at) {
        SCOPED_TRACE(at);
        std::vector<char> changed = intact;
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        EXPECT_EQ(itemsOutcome(changed), pastTheEnd);
    }
}

// ---- Installation objects

TEST_F(StorageObjectTest, KeyIsScopedToTheInstallationAndAnEmptyPartIsRefused)
{
    SettingsObject object("Player", "setting", "volume");
    EXPECT_EQ(object.key().text(), "*.Player.setting.volume");
    try {
        SettingsObject bad("Player", "", "volume");
        ADD_FAILURE() << "built " << bad.key().text();
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
            "All fields for a StorageKey must be specified parameters: \"*\", \"Player\", \"\", \"volume\"");
    }
}

TEST_F(StorageObjectTest, FirstLoadWithoutStoredStateReportsTheMissingKeyAndFails)
{
    initialize();
    SettingsObject object("Player", "setting", "volume");
    object.load();
    EXPECT_EQ(object.journal.events, failed);
    EXPECT_EQ(object.state.theme, "default");

    const std::vector<TestSupport::LogEntry> infos = storageObjectRecords("INFO");
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_NE(infos[0].line.find("Key not found for loading: *.Player.setting.volume"), std::string::npos)
        << infos[0].line;
    EXPECT_TRUE(storageObjectRecords("ERROR").empty());
}

TEST_F(StorageObjectTest, StoreThenLoadRoundTripsTheStateAndTraceShowsTheResult)
{
    initialize();
    SettingsObject writer("Player", "setting", "volume");
    writer.state = Settings{80, "light", {2, 0, 1}};
    writer.store();
    EXPECT_EQ(writer.journal.events, (std::vector<std::string>{"stored"}));
    EXPECT_TRUE(logged("storageKey = *.Player.setting.volume state = 1"));
    EXPECT_EQ(stored(writer.key()), archiveOf(writer.state));

    // Two objects with the same parts share the item.
    SettingsObject reader("Player", "setting", "volume");
    reader.load();
    EXPECT_EQ(reader.journal.events, loaded);
    EXPECT_EQ(reader.state, writer.state);

    reader.purge();
    EXPECT_TRUE(logged("storageKey = *.Player.setting.volume state = 1"));
    EXPECT_FALSE(exists(writer.key()));
    EXPECT_TRUE(logs->withEvent("PurgeKeyFailed").empty());
    reader.load();
    EXPECT_EQ(reader.journal.events, (std::vector<std::string>{"loaded", "failed"}));
}

TEST_F(StorageObjectTest, AnItemStoredEmptyCountsAsLoaded)
{
    initialize();
    SettingsObject object("Player", "setting", "volume");
    put(object.key(), {});
    object.state = Settings{3, "kept", {}};
    object.load();
    EXPECT_EQ(object.journal.events, loaded);
    EXPECT_EQ(object.state, Settings{});
}

TEST_F(StorageObjectTest, CorruptArchiveIsLoggedOnceDeletedAndTheNextLoadFindsNoKey)
{
    initialize();
    SettingsObject object("Player", "setting", "volume");
    std::vector<char> corrupt = archiveOf(Settings{1, "x", {}});
    corrupt.resize(corrupt.size() / 2);
    put(object.key(), corrupt);

    object.load();
    EXPECT_EQ(object.journal.events, failed);
    EXPECT_EQ(object.state.theme, "default");
    const std::vector<TestSupport::LogEntry> errors = storageObjectRecords("ERROR");
    ASSERT_EQ(errors.size(), 1u);
    const TestSupport::LogEntry& record = errors[0];
    EXPECT_EQ(record.category, "StorageObject");
    EXPECT_EQ(record.event, "unable to de-serialize item");
    EXPECT_EQ(record.field("itemKey"), "*.Player.setting.volume");
    EXPECT_EQ(record.field("dataSize"), std::to_string(corrupt.size()));
    EXPECT_EQ(record.field("data"), "<missing>") << "the bytes themselves must not be logged";
    EXPECT_NE(record.field("exception"), "<missing>");
    EXPECT_FALSE(exists(object.key()));

    logs->clear();
    object.load();
    EXPECT_EQ(object.journal.events, (std::vector<std::string>{"failed", "failed"}));
    EXPECT_TRUE(logged("Key not found for loading: *.Player.setting.volume"));
    EXPECT_TRUE(storageObjectRecords("ERROR").empty());
}

TEST_F(StorageObjectTest, WithoutABackEndStoreAndPurgeDoNothingAndLoadWaitsForTheSignal)
{
    SettingsObject object("Player", "setting", "volume");
    object.store();
    object.purge();
    object.load();
    EXPECT_TRUE(object.journal.events.empty());

    // The load runs when the storage is announced, on the thread that announces it.
    initialize();
    EXPECT_EQ(object.journal.events, failed);
    put(object.key(), archiveOf(Settings{9, "later", {}}));
    objectTestStorage().notifyAvailable();
    EXPECT_EQ(object.journal.events, (std::vector<std::string>{"failed", "loaded"}));
    EXPECT_EQ(object.state.theme, "later");

    std::thread::id otherId;
    std::thread other([&] {
        otherId = std::this_thread::get_id();
        objectTestStorage().notifyAvailable();
    });
    other.join();
    ASSERT_EQ(object.journal.events.size(), 3u);
    EXPECT_EQ(object.journal.systemThreads[2], otherId);
    EXPECT_EQ(object.journal.systemThreads[0], std::this_thread::get_id());
}

TEST_F(StorageObjectTest, DestroyingAWaitingObjectDisconnectsItsWait)
{
    {
        SettingsObject object("Player", "setting", "volume");
        object.load();
    }
    initialize(); // would call into the destroyed object if the wait were still connected
    objectTestStorage().notifyAvailable();
    EXPECT_TRUE(logs->withEvent("unable to de-serialize item").empty());
}

TEST_F(StorageObjectTest, AFailedDeletionIsReported)
{
    // The result callback of deletions, reached through a subclass: LevelDB hardly ever refuses a delete.
    struct Probe : SettingsObject {
        Probe()
            : SettingsObject("Player", "setting", "volume")
        {
        }
        static void purged(const StorageKey& key, bool result) { onLocalStoragePurged(key, result); }
    };
    Probe::purged(StorageKey("*.Player.setting.volume"), false);
    const std::vector<TestSupport::LogEntry> records = logs->withEvent("PurgeKeyFailed");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 'E');
    EXPECT_EQ(records[0].category, "StorageObject");
    EXPECT_EQ(records[0].field("key"), "*.Player.setting.volume");
    EXPECT_TRUE(logged("storageKey = *.Player.setting.volume state = 0"));
}

// ---- Customer objects

class CustomerStorageObjectTest : public StorageObjectTest {
protected:
    void SetUp() override
    {
        StorageObjectTest::SetUp();
        startThreads();
        initialize();
    }

    static StorageKey keyOf(const std::string& customer) { return StorageKey(customer, "Queue", "state", "main"); }
};

TEST_F(CustomerStorageObjectTest, NobodySignedInLoadsNothingAndACustomerEventLoadsThatCustomersItem)
{
    put(keyOf("cust-A"), archiveOf(Settings{1, "A", {}}));
    CustomerSettings object("Queue", "state", "main", false);
    object.load();
    pumpFor(100ms);
    EXPECT_TRUE(object.journal.events.empty());
    EXPECT_EQ(object.key().text(), "*.Queue.state.main");
    EXPECT_EQ(object.currentCustomerId(), "notSignedIn");

    signIn("cust-A");
    ASSERT_TRUE(objectTestPumpUntil([&] { return !object.journal.events.empty(); }));
    EXPECT_EQ(object.journal.events, loaded);
    EXPECT_EQ(object.journal.threads, std::vector<int>{0}) << "the subscription runs on the constructing thread";
    EXPECT_EQ(object.state.theme, "A");
    EXPECT_EQ(object.key().text(), keyOf("cust-A").text());
    EXPECT_EQ(object.currentCustomerId(), "cust-A");

    // A repeated event for the same customer changes nothing.
    object.onCustomerInfoChange();
    object.load();
    EXPECT_EQ(object.journal.events, loaded);
}

TEST_F(CustomerStorageObjectTest, SignOutDeletesTheItemUnlessKeptAndTheNextCustomerIsLoaded)
{
    put(keyOf("cust-A"), archiveOf(Settings{1, "A-dropped", {}}));
    put(StorageKey("cust-A", "Queue", "state", "kept"), archiveOf(Settings{1, "A-kept", {}}));
    put(keyOf("cust-B"), archiveOf(Settings{2, "B-dropped", {}}));
    put(StorageKey("cust-B", "Queue", "state", "kept"), archiveOf(Settings{2, "B-kept", {}}));
    signIn("cust-A");
    CustomerSettings dropped("Queue", "state", "main", false);
    CustomerSettings kept("Queue", "state", "kept", true);
    dropped.load();
    kept.load();
    EXPECT_EQ(dropped.state.theme, "A-dropped");
    EXPECT_EQ(kept.state.theme, "A-kept");

    signOut();
    ASSERT_TRUE(objectTestPumpUntil([&] { return !exists(keyOf("cust-A")); })) << "the item was not deleted at sign-out";
    pumpFor(100ms);
    EXPECT_TRUE(exists(StorageKey("cust-A", "Queue", "state", "kept")));
    // Signed out: the last customer's key stays, nothing is loaded.
    EXPECT_EQ(dropped.key().text(), keyOf("cust-A").text());
    EXPECT_EQ(dropped.currentCustomerId(), "notSignedIn");
    EXPECT_EQ(dropped.journal.events, loaded);
    EXPECT_EQ(kept.journal.events, loaded);

    signIn("cust-B");
    ASSERT_TRUE(objectTestPumpUntil([&] { return dropped.journal.events.size() == 2 && kept.journal.events.size() == 2; }));
    EXPECT_EQ(dropped.state.theme, "B-dropped");
    EXPECT_EQ(kept.state.theme, "B-kept");
    EXPECT_EQ(dropped.key().text(), keyOf("cust-B").text());

    // A's kept item is there for A's next sign-in, which re-keys and loads again.
    signOut();
    ASSERT_TRUE(objectTestPumpUntil([&] { return !exists(keyOf("cust-B")); }));
    EXPECT_TRUE(exists(StorageKey("cust-B", "Queue", "state", "kept")));
    signIn("cust-A");
    ASSERT_TRUE(objectTestPumpUntil([&] { return kept.journal.events.size() == 3; }));
    EXPECT_EQ(kept.journal.events.back(), "loaded");
    EXPECT_EQ(kept.state.theme, "A-kept");
    ASSERT_TRUE(objectTestPumpUntil([&] { return dropped.journal.events.size() == 3; }));
    EXPECT_EQ(dropped.journal.events.back(), "failed");
}

TEST_F(CustomerStorageObjectTest, BeforeAnyCustomerStoreAndPurgeUseTheInstallationKey)
{
    CustomerSettings object("Queue", "state", "main", false);
    object.state = Settings{4, "anon", {}};
    object.store();
    EXPECT_EQ(object.journal.events, (std::vector<std::string>{"stored"}));
    EXPECT_TRUE(exists(StorageKey("*", "Queue", "state", "main")));
    object.purge();
    EXPECT_FALSE(exists(StorageKey("*", "Queue", "state", "main")));
}

TEST_F(CustomerStorageObjectTest, AKeyThatCannotBeBuiltIsReportedAndNothingIsLoaded)
{
    // The customer id is fine; the object's own parts were emptied by a subclass.
    struct Emptied : CustomerSettings {
        Emptied()
            : CustomerSettings("Queue", "state", "main", false)
        {
            m_type.clear();
        }
    } object;
    signIn("cust-A");
    object.load();
    EXPECT_TRUE(object.journal.events.empty());
    const std::vector<TestSupport::LogEntry> records = logs->withEvent("Unable to loadData");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 'E');
    EXPECT_EQ(records[0].category, "CustomerStorageObject");
    EXPECT_EQ(records[0].field("customerId"), "cust-A");
    EXPECT_EQ(records[0].field("mComponenet"), "Queue");
    EXPECT_EQ(records[0].field("mType"), "");
    EXPECT_EQ(records[0].field("mId"), "main");
    EXPECT_EQ(object.currentCustomerId(), "cust-A");
}

// Only a key that cannot be built is "Unable to loadData": what the load itself throws is not taken
// for one.
TEST_F(CustomerStorageObjectTest, AnErrorOfTheLoadItselfIsNotReportedAsAKeyThatCannotBeBuilt)
{
    struct ThrowsOnMissingItem : CustomerSettings {
        ThrowsOnMissingItem()
            : CustomerSettings("Queue", "state", "main", false)
        {
        }
        void onLoadFailed() override
        {
            if (!thrown.exchange(true))
                throw std::runtime_error("the subclass failed");
        }
        std::atomic<bool> thrown{false};
    } object;
    signIn("cust-A");
    EXPECT_THROW(object.load(), std::runtime_error);
    EXPECT_TRUE(logs->withEvent("Unable to loadData").empty());
    EXPECT_EQ(object.key().text(), keyOf("cust-A").text());
}

TEST(CustomerInfoTest, TopicsAndQueuedEvents)
{
    const std::pair<int, const char*> names[] = {{2, "signedIn"}, {3, "deviceRegistered"}, {4, "authFlowFailed"},
        {5, "authFinished"}, {6, "signedOut"}, {7, "pending"}, {0, "none"}, {1, "none"}, {8, "none"}, {-1, "none"}};
    for (const auto& [state, name] : names)
        EXPECT_EQ(CustomerInfo::authenticationStateEventName(state), std::string("CustomerInfo.AuthenticationState.") + name);
    EXPECT_EQ(CustomerInfo::instance().getCustomerId(), "notSignedIn");
    EXPECT_EQ(&CustomerInfo::instance(), &CustomerInfo::instance());
}

} // namespace
