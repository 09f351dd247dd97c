// The local storage facade and its two back-ends. The browser back-end runs in-process over a real
// database; the render back-end runs in a process made a renderer, with the test playing the browser:
// it reads the requests off the pipe channel and publishes the replies on the broker itself.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <QString>

#include <boost/filesystem.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/MessageLoopPump.h"
#include "support/LogCapture.h"
#include "app/Ipc/ProcessMessageRouter.h"
#include "app/Ipc/RawPipe.h"
#include "app/Ipc/Serialization.h"
#include "app/ProcessType.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Event/ShutdownHandler.h"
#include "native/Util/Strings.h"
#include "platform/cef/CefMessageLoop.h"
#include "platform/win/WinPipe.h"
#include "storage/LocalStorage.h"
#include "storage/StorageBackEnds.h"
#include "storage/ValueStorage.h"
#include "support/TempHome.h"

namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using Kelvra::LocalStorage;
using Kelvra::StorageItem;
using Kelvra::StorageKey;

// Shared upper bound for every wait in this file: reading a frame off the pipe, accepting the
// render side's connection, and the default of pumpUntil. A missing answer fails the test after
// this long instead of hanging it.
constexpr auto localStorageDeadline = 20s;

// Copies the characters byte for byte with no terminator, so "0.75" becomes four chars. Embedded
// nulls survive because the std::string carries its own length.
std::vector<char> bytes(const std::string& text)
{
    return std::vector<char>(text.begin(), text.end());
}

// Binary and truncating, so afterwards the file holds exactly contents with no newline
// translation. It is used both to plant files in the storage folder and to spoil database files.
void localStorageWriteFile(const std::string& path, const std::string& contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

// Reads the whole file as bytes. A file that cannot be opened yields an empty string, because the
// stream only fails and nothing throws.
std::string localStorageReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every test goes through this one facade instance, so whatever back-end a test installs stays
// visible to each later call in that test.
LocalStorage& storage()
{
    return LocalStorage::instance();
}

// What the four operations of the facade answered, and whether they answered before returning.
struct Outcome {
    // Stays false when the facade never invokes the callback before returning. That is how tests
    // tell a silent operation, or one answered later, from one answered inside the call.
    bool called = false;
    std::string key;
    bool result = false;
    std::vector<char> data;
};

// The callback captures outcome by reference, so only an answer given inside getValue lands in the
// returned copy. Use it only where the back-end answers before returning or not at all.
Outcome readNow(const StorageKey& key)
{
    Outcome outcome;
    storage().getValue(key, [&](const StorageItem& item) {
        outcome.called = true;
        outcome.key = item.text();
        outcome.data = item.data();
    });
    return outcome;
}

using ResultOperation = void (LocalStorage::*)(const StorageKey&, const Kelvra::ResultCallback&);

// Same synchronous capture as readNow. The member pointer picks which of the two result operations
// runs.
Outcome askNow(ResultOperation operation, const StorageKey& key)
{
    Outcome outcome;
    (storage().*operation)(key, [&](const StorageKey& answered, bool result) {
        outcome.called = true;
        outcome.key = answered.text();
        outcome.result = result;
    });
    return outcome;
}

Outcome writeNow(const StorageItem& item)
{
    Outcome outcome;
    // setValue reports only the key and a success flag, so Outcome.data stays empty for writes.
    storage().setValue(item, [&](const StorageKey& answered, bool result) {
        outcome.called = true;
        outcome.key = answered.text();
        outcome.result = result;
    });
    return outcome;
}

std::string textOf(const std::vector<char>& data)
{
    // The inverse of bytes. It lets EXPECT_EQ compare payloads as strings, including ones with
    // embedded nulls such as "0.5\0x".
    return std::string(data.begin(), data.end());
}

// Runs the main thread's tasks until the condition holds.
bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds wait = localStorageDeadline)
{
    // Gives up after wait, which defaults to localStorageDeadline. Callers wrap the result in
    // ASSERT_TRUE, so a reply that never arrives fails the test.
    return TestSupport::pumpUntil(condition, wait);
}

using TestSupport::pumpFor;

CefRefPtr<CefProcessMessage> messageOf(const std::string& name, CefRefPtr<CefDictionaryValue> body)
{
    // The body dictionary goes in argument 0, the slot readSent later unpacks with
    // getArgumentDictionary.
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(name);
    message->GetArgumentList()->SetDictionary(0, body);
    return message;
}

void publishFrom(CefProcessId source, const std::string& name, CefRefPtr<CefDictionaryValue> body)
{
    // Publishes on the event broker with two arguments: the source process id first, the message
    // second. This lets a test play the other process without a pipe, while the ignored-request
    // test publishes shorter or mistyped lists.
    Kelvra::Event::publish(name, {boost::any(source), boost::any(messageOf(name, body))});
}

CefRefPtr<CefDictionaryValue> bodyWith(const CefString& key)
{
    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    // Every request and reply carries its key as a string under "key". A UTF-16 key passes through
    // CefString unchanged.
    body->SetString(u"key", key);
    return body;
}

CefRefPtr<CefDictionaryValue> bodyWithValue(const CefString& key, const std::string& value)
{
    CefRefPtr<CefDictionaryValue> body = bodyWith(key);
    // CefBinaryValue::Create copies value.size() bytes, so an embedded null does not cut the
    // payload short.
    body->SetBinary(u"value", CefBinaryValue::Create(value.data(), value.size()));
    return body;
}

CefRefPtr<CefDictionaryValue> bodyWithResult(const CefString& key, bool result)
{
    CefRefPtr<CefDictionaryValue> body = bodyWith(key);
    // hasValue, setValue and purge replies carry their outcome as a bool under "result".
    body->SetBool(u"result", result);
    return body;
}

// One message that crossed the pipe, decoded.
struct Sent {
    std::string name;
    std::u16string key;
    // Set only when "value" is present as binary. A getValue reply for a missing or empty value
    // omits the entry, so tests check this flag rather than an empty string.
    bool hasValue = false;
    std::string value;
    // Set only when "result" is a bool. Requests from the render side never carry it, which the
    // render test checks.
    bool hasResult = false;
    bool result = false;
};

std::optional<Sent> readSent(IpcTest::RawPipe& pipe)
{
    // Returns nullopt when no frame arrives within the deadline or the bytes do not deserialize.
    const std::optional<IpcTest::Bytes> frame = pipe.readFrame(localStorageDeadline);
    if (!frame)
        return std::nullopt;
    const CefRefPtr<CefProcessMessage> message = Kelvra::Ipc::Serialization::deserialize(frame->data(), frame->size());
    if (!message)
        return std::nullopt;
    Sent sent;
    sent.name = message->GetName().ToString();
    const CefRefPtr<CefDictionaryValue> body = Kelvra::Ipc::getArgumentDictionary(message->GetArgumentList());
    // A message without an argument dictionary still returns its name, with the other fields left
    // at their defaults.
    if (!body)
        return sent;
    sent.key = body->GetString(u"key").ToString16();
    // Checking the type first keeps an absent value distinct from an empty one.
    if (body->GetType(u"value") == VTYPE_BINARY) {
        sent.hasValue = true;
        const CefRefPtr<CefBinaryValue> value = body->GetBinary(u"value");
        // The string is sized to the binary first, so GetData copies the whole payload from offset
        // 0 into its buffer.
        sent.value.resize(value->GetSize());
        value->GetData(sent.value.data(), sent.value.size(), 0);
    }
    if (body->GetType(u"result") == VTYPE_BOOL) {
        sent.hasResult = true;
        sent.result = body->GetBool(u"result");
    }
    return sent;
}

std::string pipePath()
{
    // Both sides derive the same socket path from the router's pipe name. That is how the test's
    // raw pipe and the real router meet.
    return WinStandIn::pipeSocketPath(Kelvra::Ipc::ProcessMessageRouter::pipeName());
}

// ---- Keys

TEST(StorageKeyTest, PartsAreJoinedWithDotsWithoutEscaping)
{
    // text() joins the four parts with dots, in order.
    EXPECT_EQ(StorageKey("*", "GpuProcess", "setting", "obj").text(), "*.GpuProcess.setting.obj");
    // Dots inside parts are not escaped, so "c.1", "a.b", "t", "." gives "c.1.a.b.t.." and the
    // text cannot be split back into its parts.
    EXPECT_EQ(StorageKey("c.1", "a.b", "t", ".").text(), "c.1.a.b.t..");
    // The one-argument constructor takes ready text as it is, even empty, with no check on its
    // parts.
    EXPECT_EQ(StorageKey("*.a.b.c").text(), "*.a.b.c");
    EXPECT_EQ(StorageKey("").text(), "");

    const StorageItem item(StorageKey("*", "c", "t", "i"), bytes("data"));
    // StorageItem binds to a StorageKey reference, so an item can go wherever a key is expected
    // and keeps its key's text.
    const StorageKey& asKey = item;
    EXPECT_EQ(asKey.text(), "*.c.t.i");
    // An item built from a key alone has no data. This is the item later stored as an empty value.
    EXPECT_TRUE(StorageItem(StorageKey("*", "c", "t", "i")).data().empty());
}

TEST(StorageKeyTest, AnEmptyPartIsRefusedWithAllFourPartsInTheText)
{
    struct Case {
        std::string scope, component, type, id;
        std::string text;
    };
    // The expected message names all four parts, each quoted and comma-separated, including those
    // that were given.
    const std::string prefix = "All fields for a StorageKey must be specified parameters: ";
    const Case cases[] = {
        {"", "c", "t", "i", prefix + "\"\", \"c\", \"t\", \"i\""},
        {"*", "", "setting", "obj", prefix + "\"*\", \"\", \"setting\", \"obj\""},
        {"*", "c", "", "i", prefix + "\"*\", \"c\", \"\", \"i\""},
        {"*", "c", "t", "", prefix + "\"*\", \"c\", \"t\", \"\""},
        {"", "", "", "", prefix + "\"\", \"\", \"\", \"\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            StorageKey key(c.scope, c.component, c.type, c.id);
            // Reaching this line means the constructor accepted an empty part.
            ADD_FAILURE() << "built " << key.text();
        } catch (const std::runtime_error& error) {
            // Only runtime_error is caught, so any other exception type escapes and fails the
            // test.
            EXPECT_EQ(std::string(error.what()), c.text);
        }
    }
}

// ---- Browser back-end

class BrowserStorageTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        logs = TestSupport::captureLogs();
        // The process type decides which back-end initialize installs. The browser type makes it
        // open the database in folder().
        Kelvra::parseProcessType("--type=browser");
    }
    void TearDown() override
    {
        // Threads are stopped only by tests that started them, through startThreads.
        if (threadsStarted)
            CefStandIn::stopThreads();
    }

    void startThreads()
    {
        CefStandIn::startThreads(CefStandIn::ProcessKind::Browser);
        threadsStarted = true;
    }

    // The storage folder under the temp home's data directory. initialize receives it in wide
    // form, while the checks look at it through boost filesystem.
    std::string folder() const { return tempHome.dataHome() + "/Orvane/Local Storage"; }
    Foundation::StringImpl wideFolder() const { return Foundation::toWide(folder()); }

    // A failed database open is logged as LocalStorageUnavailable. Tests count these records to
    // tell a working database from the fallback without one.
    std::vector<TestSupport::LogEntry> unavailableRecords() const { return logs->withEvent("LocalStorageUnavailable"); }

    std::shared_ptr<TestSupport::LogRecords> logs;
    bool threadsStarted = false;
    // Its text is "*.Player.setting.volume", which the IPC tests spell out as UTF-16.
    const StorageKey key{"*", "Player", "setting", "volume"};
};

TEST_F(BrowserStorageTest, InitializeInstallsTheDatabaseAnnouncesItAndAnswersInsideEachCall)
{
    // Counts announcements. The slot also samples isAvailable, showing the announcement comes
    // after the back-end is installed.
    int announced = 0;
    bool availableWhenAnnounced = false;
    boost::signals2::scoped_connection connection;
    storage().onAvailable(
        [&] {
            ++announced;
            availableWhenAnnounced = storage().isAvailable();
        },
        connection);
    // Before initialize no back-end exists.
    EXPECT_FALSE(storage().isAvailable());

    // In the browser, initialize creates the folder, opens the database and announces exactly once
    // before it returns.
    EXPECT_TRUE(storage().initialize(wideFolder()));
    EXPECT_EQ(announced, 1);
    EXPECT_TRUE(availableWhenAnnounced);
    EXPECT_TRUE(storage().isAvailable());
    EXPECT_TRUE(fs::is_directory(folder()));
    EXPECT_TRUE(unavailableRecords().empty());

    // A key never written: an item without data, and "no".
    Outcome read = readNow(key);
    ASSERT_TRUE(read.called);
    EXPECT_EQ(read.key, key.text());
    EXPECT_TRUE(read.data.empty());
    // hasValue answers false for a key never written.
    Outcome has = askNow(&LocalStorage::hasValue, key);
    ASSERT_TRUE(has.called);
    EXPECT_EQ(has.key, key.text());
    EXPECT_FALSE(has.result);

    // The browser back-end answers a write inside the call, echoing the key with true.
    const Outcome written = writeNow(StorageItem(key, bytes("0.75")));
    ASSERT_TRUE(written.called);
    EXPECT_EQ(written.key, key.text());
    EXPECT_TRUE(written.result);
    read = readNow(key);
    ASSERT_TRUE(read.called);
    EXPECT_EQ(textOf(read.data), "0.75");
    EXPECT_TRUE(askNow(&LocalStorage::hasValue, key).result);

    // A value stored empty exists and reads as an item without data.
    const StorageKey empty("*", "Player", "setting", "empty");
    // An item without data still counts as stored, so hasValue tells it apart from a missing key
    // even though both read empty.
    EXPECT_TRUE(writeNow(StorageItem(empty)).result);
    EXPECT_TRUE(askNow(&LocalStorage::hasValue, empty).result);
    EXPECT_TRUE(readNow(empty).data.empty());

    // Purging a present key answers true. Afterwards the key behaves exactly like one never
    // written.
    const Outcome purged = askNow(&LocalStorage::purgeValue, key);
    ASSERT_TRUE(purged.called);
    EXPECT_EQ(purged.key, key.text());
    EXPECT_TRUE(purged.result);
    EXPECT_FALSE(askNow(&LocalStorage::hasValue, key).result);
    EXPECT_TRUE(readNow(key).data.empty());
}

TEST_F(BrowserStorageTest, OnAvailableMovesTheNewConnectionIntoTheCallersScopedConnection)
{
    std::vector<std::string> calls;
    {
        boost::signals2::scoped_connection connection;
        storage().onAvailable([&] { calls.push_back("first"); }, connection);
        // Reusing the same scoped_connection assigns the new connection into it, and that
        // assignment disconnects the slot it held. That is why "first" never runs.
        storage().onAvailable([&] { calls.push_back("second"); }, connection);
        EXPECT_TRUE(connection.connected());
        // notifyAvailable fires the signal directly, with no back-end installed, so this part runs
        // before initialize.
        storage().notifyAvailable();
        EXPECT_EQ(calls, (std::vector<std::string>{"second"}));
    }
    // The scoped connection is gone: its slot no longer runs.
    storage().notifyAvailable();
    EXPECT_EQ(calls, (std::vector<std::string>{"second"}));

    boost::signals2::scoped_connection other;
    storage().onAvailable([&] { calls.push_back("third"); }, other);
    // The browser initialize announces, so "third" runs exactly once, and "second" stays
    // disconnected.
    ASSERT_TRUE(storage().initialize(wideFolder()));
    EXPECT_EQ(calls, (std::vector<std::string>{"second", "third"}));
}

TEST_F(BrowserStorageTest, WithoutABackEndNoOperationCallsBack)
{
    // With no back-end installed, the facade drops each of the four operations without calling
    // back.
    EXPECT_FALSE(readNow(key).called);
    EXPECT_FALSE(writeNow(StorageItem(key, bytes("x"))).called);
    EXPECT_FALSE(askNow(&LocalStorage::hasValue, key).called);
    EXPECT_FALSE(askNow(&LocalStorage::purgeValue, key).called);
}

TEST_F(BrowserStorageTest, ShutdownTaskDropsTheBackEndClosesTheDatabaseAndLeavesOperationsSilent)
{
    // This test needs the running threads for shutdown. Setting threadsStarted makes TearDown stop
    // them.
    startThreads();
    ASSERT_TRUE(storage().initialize(wideFolder()));
    ASSERT_TRUE(writeNow(StorageItem(key, bytes("kept"))).result);

    // Runs the registered shutdown tasks. The log checks below show the storage registered a task
    // named "LocalStorage" and reported it finished before the handler's maximum wait ran out.
    Kelvra::Event::ShutdownHandler::instance().shutdown();

    bool notified = false;
    for (const TestSupport::LogEntry& entry : logs->withEvent("notifyShutdown"))
        notified = notified || entry.field("name") == "LocalStorage";
    EXPECT_TRUE(notified) << "the task \"LocalStorage\" was not registered";
    EXPECT_TRUE(logs->withEvent("Max wait time reached, shutting down").empty())
        << "the task did not report itself finished";

    // After shutdown the back-end is gone. The facade reports unavailable and calls back for none
    // of the four operations, as if never initialized.
    EXPECT_FALSE(storage().isAvailable());
    EXPECT_FALSE(readNow(key).called);
    EXPECT_FALSE(writeNow(StorageItem(key, bytes("later"))).called);
    EXPECT_FALSE(askNow(&LocalStorage::hasValue, key).called);
    EXPECT_FALSE(askNow(&LocalStorage::purgeValue, key).called);

    // The database was closed: it opens again here, with what was written before shut-down only.
    ValueStorage reopened(wideFolder());
    std::vector<char> out;
    ASSERT_TRUE(reopened.readBuf(key.text(), out));
    // "kept" was written and answered true before shutdown, while "later" was dropped silently, so
    // only the earlier value is on disk.
    EXPECT_EQ(textOf(out), "kept");
}

// A damaged CURRENT or MANIFEST once wiped the whole store.
TEST_F(BrowserStorageTest, CorruptDatabaseIsRepairedKeepingWhatCanBeRead)
{
    // Each case damages a freshly written database in one way before the facade opens it.
    struct Case {
        const char* name;
        std::function<void(const std::string&)> spoil;
    };
    const std::vector<Case> cases = {
        {"CURRENT garbage", [](const std::string& path) { localStorageWriteFile(path + "/CURRENT", "garbage"); }},
        {"MANIFEST garbage",
            [](const std::string& path) {
                // CURRENT names the current manifest on its first line. The text up to the newline
                // is the file to overwrite.
                const std::string current = localStorageReadFile(path + "/CURRENT");
                // Overwrites that manifest with 200 identical bytes, leaving CURRENT intact so
                // only the manifest is unreadable.
                localStorageWriteFile(path + "/" + current.substr(0, current.find('\n')), std::string(200, '\x5a'));
            }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from no folder and an empty log capture, so the counts below are per
        // case.
        fs::remove_all(folder());
        logs->clear();
        {
            // Scoped so the database is closed before it is spoiled and before initialize opens
            // it.
            ValueStorage database(wideFolder());
            ASSERT_TRUE(database.writeBuf(key.text(), bytes("old")));
        }
        c.spoil(folder());
        // This file is not part of the database. Repair must leave it untouched, as checked below.
        localStorageWriteFile(folder() + "/stray.txt", "left by someone");

        // initialize still succeeds. It logs exactly one LocalStorageRepaired and no set-aside or
        // unavailable record, and the readable value "old" survives.
        ASSERT_TRUE(storage().initialize(wideFolder()));
        EXPECT_TRUE(storage().isAvailable());
        EXPECT_TRUE(unavailableRecords().empty());
        EXPECT_EQ(logs->withEvent("LocalStorageRepaired").size(), 1u);
        EXPECT_TRUE(logs->withEvent("LocalStorageSetAside").empty());
        EXPECT_EQ(localStorageReadFile(folder() + "/stray.txt"), "left by someone");

        EXPECT_EQ(textOf(readNow(key).data), "old");
        EXPECT_TRUE(writeNow(StorageItem(key, bytes("new"))).result);
        EXPECT_EQ(textOf(readNow(key).data), "new");
        // Drops the back-end so the next case can remove the folder and open it afresh.
        storage().onShutdown();
    }
}

// A previous instance still ending (after kill -9) held the lock, and the whole run went without storage.
TEST_F(BrowserStorageTest, ALockReleasedWithinSecondsIsWaitedFor)
{
    // The child reports one status byte on this pipe: 'y' once it has written, 'n' if the write
    // failed, or the default 'x' if opening threw.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        char byte = 'x';
        try {
            ValueStorage database(wideFolder());
            byte = database.writeBuf(key.text(), bytes("from the ending instance")) ? 'y' : 'n';
            (void)!::write(ready[1], &byte, 1);
            ::usleep(1500 * 1000);
        } catch (...) {
            (void)!::write(ready[1], &byte, 1);
        }
        ::_exit(0);
    }
    char state = 0;
    // Waiting for 'y' guarantees the lock is held when initialize starts.
    ASSERT_EQ(::read(ready[0], &state, 1), 1);
    ASSERT_EQ(state, 'y');

    // No unavailable record and the child's value readable: the open waited for the lock to clear
    // instead of falling back at once.
    ASSERT_TRUE(storage().initialize(wideFolder()));
    EXPECT_TRUE(unavailableRecords().empty());
    EXPECT_EQ(textOf(readNow(key).data), "from the ending instance");
    // Reaps the child so it does not outlive the test.
    int status = 0;
    ::waitpid(child, &status, 0);
}

// Expects the storage to be installed but without a database: every read misses, every write fails.
void expectWorksWithoutDatabase(const StorageKey& key)
{
    // The fallback still reports available and answers each call inside it. Only the results show
    // there is no database: reads miss and every result is false.
    EXPECT_TRUE(storage().isAvailable());
    const Outcome read = readNow(key);
    ASSERT_TRUE(read.called);
    EXPECT_TRUE(read.data.empty());
    const Outcome written = writeNow(StorageItem(key, bytes("new")));
    ASSERT_TRUE(written.called);
    EXPECT_FALSE(written.result);
    const Outcome has = askNow(&LocalStorage::hasValue, key);
    ASSERT_TRUE(has.called);
    EXPECT_FALSE(has.result);
    const Outcome purged = askNow(&LocalStorage::purgeValue, key);
    ASSERT_TRUE(purged.called);
    EXPECT_FALSE(purged.result);
}

TEST_F(BrowserStorageTest, DatabaseHeldByAnotherProcessIsKeptAndTheStorageWorksWithoutIt)
{
    // The child opens the database, writes to it and holds it until the parent is done. Forked before
    // this process starts any thread.
    int ready[2];
    // The child blocks on this pipe while holding the database, until the parent writes a byte
    // after its checks.
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        char byte = 0;
        try {
            ValueStorage database(wideFolder());
            byte = database.writeBuf(key.text(), bytes("held")) ? 'y' : 'n';
            (void)!::write(ready[1], &byte, 1);
            (void)!::read(release[0], &byte, 1);
        } catch (...) {
            // Any exception while opening or writing reports 'x'. The parent's assertion then
            // fails instead of waiting forever on read.
            byte = 'x';
            (void)!::write(ready[1], &byte, 1);
        }
        ::_exit(0);
    }
    char state = 0;
    ASSERT_EQ(::read(ready[0], &state, 1), 1);
    ASSERT_EQ(state, 'y');

    // With the lock held indefinitely, initialize still returns true and installs storage without
    // a database. It logs a single error-level LocalStorageUnavailable in the BrowserStorage
    // category.
    ASSERT_TRUE(storage().initialize(wideFolder()));
    const std::vector<TestSupport::LogEntry> records = unavailableRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 'E');
    EXPECT_EQ(records[0].category, "BrowserStorage");
    expectWorksWithoutDatabase(key);

    char byte = 'q';
    // Any byte releases the child, which exits and drops its handle.
    ASSERT_EQ(::write(release[1], &byte, 1), 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Drops this process's back-end before the folder is opened again directly.
    storage().onShutdown();

    // The other process's data is still there.
    ValueStorage reopened(wideFolder());
    std::vector<char> out;
    ASSERT_TRUE(reopened.readBuf(key.text(), out));
    // Reading "held" shows initialize neither cleaned nor replaced a folder it could not lock.
    EXPECT_EQ(textOf(out), "held");
}

TEST_F(BrowserStorageTest, FolderThatCannotBeOpenedForAnotherReasonIsLeftAlone)
{
    // Creates only the parent, then a regular file at the folder's own path. The database then
    // fails to open for a reason other than a lock.
    fs::create_directories(fs::path(folder()).parent_path());
    localStorageWriteFile(folder(), "a file where the folder belongs");

    // This gives the same single unavailable record and fallback as a held database, and the file
    // in the way is neither removed nor changed.
    ASSERT_TRUE(storage().initialize(wideFolder()));
    ASSERT_EQ(unavailableRecords().size(), 1u);
    expectWorksWithoutDatabase(key);
    EXPECT_EQ(localStorageReadFile(folder()), "a file where the folder belongs");
}

TEST_F(BrowserStorageTest, CleaningRemovesEveryEntryAndKeepsTheFolder)
{
    fs::create_directories(folder() + "/nested/deeper");
    localStorageWriteFile(folder() + "/a.ldb", "a");
    localStorageWriteFile(folder() + "/nested/deeper/b", "b");
    localStorageWriteFile(folder() + "/LOCK", "");

    // Removes plain files, nested folders and LOCK alike. It keeps the folder itself, now empty,
    // and logs nothing in BrowserStorage.
    Kelvra::BrowserStorageImpl::cleanDirectory(wideFolder());
    EXPECT_TRUE(fs::is_directory(folder()));
    EXPECT_TRUE(fs::is_empty(folder()));
    EXPECT_TRUE(logs->inCategory("BrowserStorage").empty());
}

TEST_F(BrowserStorageTest, CleaningAFolderThatDoesNotExistLogsAndCreatesNothing)
{
    const std::string missing = tempHome.root() + "/nowhere/Local Storage";
    // A folder that does not exist is reported once at error level with the function, the
    // directory and the error, and nothing is created in its place.
    Kelvra::BrowserStorageImpl::cleanDirectory(Foundation::toWide(missing));

    const std::vector<TestSupport::LogEntry> records = logs->withEvent("UnableToCleanDirectory");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 'E');
    EXPECT_EQ(records[0].category, "BrowserStorage");
    EXPECT_EQ(records[0].field("function"), "cleanDirectory");
    EXPECT_EQ(records[0].field("directory"), missing);
    // Together these two checks require the record to carry an actual error text.
    EXPECT_NE(records[0].field("error"), "<missing>");
    EXPECT_NE(records[0].field("error"), "");
    EXPECT_FALSE(fs::exists(tempHome.root() + "/nowhere"));
    // The failure is reported for the folder as a whole, with no per-file removal records.
    EXPECT_TRUE(logs->withEvent("UnableToRemoveFile").empty());
}

// ---- Browser back-end answering a render process

class BrowserRequestTest : public BrowserStorageTest {
protected:
    void SetUp() override
    {
        BrowserStorageTest::SetUp();
        // The IPC fixture runs a real database and the router. The test connects as a render
        // process, publishes requests as coming from PID_RENDERER, and reads the browser's replies
        // off the pipe.
        startThreads();
        ASSERT_TRUE(storage().initialize(wideFolder()));
        Kelvra::Ipc::ProcessMessageRouter::instance().init();
        // Connecting only after init: the router must be listening on pipePath for the connection
        // to be valid.
        render = IpcTest::RawPipe::connectTo(pipePath());
        ASSERT_TRUE(render.valid());
    }
    void TearDown() override
    {
        // The router is shut down before the base TearDown stops the threads.
        Kelvra::Ipc::ProcessMessageRouter::instance().shutdown();
        BrowserStorageTest::TearDown();
    }

    void request(const std::string& name, CefRefPtr<CefDictionaryValue> body)
    {
        publishFrom(PID_RENDERER, name, body);
    }

    Sent answer()
    {
        std::optional<Sent> sent = readSent(render);
        // On timeout it records a failure and returns an empty Sent, so the test goes on with
        // failing checks instead of reading an empty optional.
        EXPECT_TRUE(sent) << "no answer came";
        return sent.value_or(Sent());
    }

    IpcTest::RawPipe render;
};

TEST_F(BrowserRequestTest, EachRequestIsAnsweredUnderItsResponseName)
{
    const std::u16string text = u"*.Player.setting.volume";

    // hasValue for an unwritten key gets a reply carrying the key and false.
    request("hasValue_LocalStorage", bodyWith(text));
    Sent sent = answer();
    EXPECT_EQ(sent.name, "hasValueResponse_LocalStorage");
    EXPECT_EQ(sent.key, text);
    EXPECT_TRUE(sent.hasResult);
    EXPECT_FALSE(sent.result);

    // A getValue reply for a missing key has no "value" entry at all.
    request("getValue_LocalStorage", bodyWith(text));
    sent = answer();
    EXPECT_EQ(sent.name, "getValueResponse_LocalStorage");
    EXPECT_EQ(sent.key, text);
    EXPECT_FALSE(sent.hasValue);

    // Five bytes with an embedded null, which must reach the database exactly as sent.
    request("setValue_LocalStorage", bodyWithValue(text, std::string("0.5\0x", 5)));
    sent = answer();
    EXPECT_EQ(sent.name, "setValueResponse_LocalStorage");
    EXPECT_EQ(sent.key, text);
    EXPECT_TRUE(sent.hasResult);
    EXPECT_TRUE(sent.result);
    EXPECT_EQ(textOf(readNow(key).data), std::string("0.5\0x", 5));

    request("getValue_LocalStorage", bodyWith(text));
    sent = answer();
    EXPECT_EQ(sent.name, "getValueResponse_LocalStorage");
    ASSERT_TRUE(sent.hasValue);
    EXPECT_EQ(sent.value, std::string("0.5\0x", 5));

    request("hasValue_LocalStorage", bodyWith(text));
    sent = answer();
    EXPECT_EQ(sent.name, "hasValueResponse_LocalStorage");
    EXPECT_TRUE(sent.result);

    // Purge requests use the name "purgetValue_LocalStorage", and the reply appends "Response" to
    // that same spelling.
    request("purgetValue_LocalStorage", bodyWith(text));
    sent = answer();
    EXPECT_EQ(sent.name, "purgetValueResponse_LocalStorage");
    EXPECT_EQ(sent.key, text);
    EXPECT_TRUE(sent.hasResult);
    EXPECT_TRUE(sent.result);
    EXPECT_FALSE(askNow(&LocalStorage::hasValue, key).result);
}

TEST_F(BrowserRequestTest, AWriteWithoutValueStoresAnEmptyValueAndANonAsciiKeyIsKeptExactly)
{
    const std::u16string text = u"kundin-\u00e9\u00df.Bibliothek.\u8bbe\u7f6e.\U0001F3B5";
    // A setValue request with no "value" entry is stored as an empty value that exists.
    request("setValue_LocalStorage", bodyWith(text));
    Sent sent = answer();
    EXPECT_EQ(sent.name, "setValueResponse_LocalStorage");
    EXPECT_EQ(sent.key, text);
    EXPECT_TRUE(sent.result);

    // CefString converts the UTF-16 text to UTF-8 for StorageKey. Finding it locally shows the
    // accented, CJK and beyond-BMP characters were stored byte for byte.
    const StorageKey stored(CefString(text).ToString());
    EXPECT_TRUE(askNow(&LocalStorage::hasValue, stored).result);
    const Outcome read = readNow(stored);
    ASSERT_TRUE(read.called);
    EXPECT_TRUE(read.data.empty());

    // Read over IPC, an empty stored value comes back without a "value" entry, like a missing key.
    request("getValue_LocalStorage", bodyWith(text));
    sent = answer();
    EXPECT_EQ(sent.key, text);
    EXPECT_FALSE(sent.hasValue);
}

TEST_F(BrowserRequestTest, RequestsWithoutAProcessMessageAndResponsesAreIgnored)
{
    // An empty list, a missing message and a second argument of the wrong type must all be dropped
    // without a reply.
    Kelvra::Event::publish("setValue_LocalStorage", {});
    Kelvra::Event::publish("setValue_LocalStorage", {boost::any(PID_RENDERER)});
    Kelvra::Event::publish("setValue_LocalStorage", {boost::any(PID_RENDERER), boost::any(42)});
    // The browser acts on requests only: a reply arriving here writes nothing and sends nothing.
    publishFrom(PID_RENDERER, "setValueResponse_LocalStorage", bodyWithResult(u"*.Player.setting.volume", true));
    publishFrom(PID_RENDERER, "getValueResponse_LocalStorage", bodyWithValue(u"*.Player.setting.volume", "v"));
    // No frame within 300ms, and hasValue still false, show the reply carrying true neither wrote
    // nor answered.
    EXPECT_TRUE(render.staysSilent(300ms));
    EXPECT_FALSE(askNow(&LocalStorage::hasValue, key).result);
}

TEST_F(BrowserRequestTest, RequestsForOneKeyApplyInTheOrderSent)
{
    // A store followed by a purge of one key never brings the value back, on a pool of two threads.
    constexpr int keys = 40;
    // 40 keys, each set then purged in 5 rounds, then one last set for even keys only. Two pool
    // threads could reorder these if requests for one key were not serialized.
    constexpr int rounds = 5;
    std::map<std::u16string, int> answers;
    for (int round = 0; round < rounds; ++round) {
        for (int k = 0; k < keys; ++k) {
            const std::u16string text = CefString("*.Order.test." + std::to_string(k)).ToString16();
            request("setValue_LocalStorage", bodyWithValue(text, "round" + std::to_string(round)));
            request("purgetValue_LocalStorage", bodyWith(text));
        }
    }
    for (int k = 0; k < keys; k += 2) {
        const std::u16string text = CefString("*.Order.test." + std::to_string(k)).ToString16();
        request("setValue_LocalStorage", bodyWithValue(text, "last"));
    }

    // Per key, the answers come in the order of the requests.
    std::map<std::u16string, std::vector<std::string>> seen;
    // 40 * 5 * 2 + 40 / 2 = 420 replies in all.
    const int expected = keys * rounds * 2 + keys / 2;
    for (int i = 0; i < expected; ++i) {
        const std::optional<Sent> sent = readSent(render);
        ASSERT_TRUE(sent) << "answer " << i << " missing";
        // Every reply reports success, including purges of values just set.
        EXPECT_TRUE(sent->result) << sent->name;
        // Grouped by key, because only the order within one key is checked, not across keys.
        seen[sent->key].push_back(sent->name);
    }
    for (int k = 0; k < keys; ++k) {
        SCOPED_TRACE(k);
        const StorageKey stored("*", "Order", "test", std::to_string(k));
        std::vector<std::string> names;
        // Per key: set then purge for each round, followed by the final set for even keys only.
        for (int round = 0; round < rounds; ++round) {
            names.push_back("setValueResponse_LocalStorage");
            names.push_back("purgetValueResponse_LocalStorage");
        }
        if (k % 2 == 0)
            names.push_back("setValueResponse_LocalStorage");
        // seen is keyed by UTF-16 text, so stored.text() is converted the same way before the
        // lookup.
        EXPECT_EQ(seen[CefString(stored.text()).ToString16()], names);
        const Outcome read = readNow(stored);
        // An odd key's last request was a purge, so it must read empty. A purge applied before its
        // set would leave "round4" behind instead.
        EXPECT_EQ(textOf(read.data), k % 2 == 0 ? "last" : "");
        EXPECT_EQ(askNow(&LocalStorage::hasValue, stored).result, k % 2 == 0);
    }
}

// ---- Render back-end

class RendererStorageTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        logs = TestSupport::captureLogs();
        // The renderer type makes initialize install the forwarding back-end. TearDown restores
        // the browser type for the tests that follow.
        Kelvra::parseProcessType("--type=renderer");
        CefStandIn::startThreads(CefStandIn::ProcessKind::Renderer);
    }
    void TearDown() override
    {
        CefStandIn::stopThreads();
        Kelvra::parseProcessType("--type=browser");
    }

    void initialize()
    {
        // In a renderer, initialize receives the folder but opens nothing, as the first renderer
        // test checks.
        ASSERT_TRUE(storage().initialize(Foundation::toWide(folder())));
        ASSERT_TRUE(storage().isAvailable());
    }

    void respond(const std::string& name, CefRefPtr<CefDictionaryValue> body)
    {
        // Plays the browser by publishing replies with PID_BROWSER as the source.
        publishFrom(PID_BROWSER, name, body);
    }

    std::string folder() const { return tempHome.dataHome() + "/Orvane/Local Storage"; }

    std::shared_ptr<TestSupport::LogRecords> logs;
    const StorageKey key{"*", "Player", "setting", "volume"};
    // Must equal key.text() exactly, because replies reach a pending callback only when their key
    // text matches.
    const std::u16string keyText = u"*.Player.setting.volume";
};

TEST_F(RendererStorageTest, InitializeInstallsTheForwardingBackEndWithoutAnnouncingOrOpeningAnything)
{
    int announced = 0;
    boost::signals2::scoped_connection connection;
    storage().onAvailable([&] { ++announced; }, connection);
    // Unlike the browser, the renderer neither announces on initialize nor creates the folder or
    // its parent.
    initialize();
    EXPECT_EQ(announced, 0);
    EXPECT_FALSE(fs::exists(folder()));
    EXPECT_FALSE(fs::exists(fs::path(folder()).parent_path()));

    // Each direct notify fires the connected slot again, with no deduplication: one call, then
    // two.
    storage().notifyAvailable();
    EXPECT_EQ(announced, 1);
    storage().notifyAvailable();
    EXPECT_EQ(announced, 2);
}

TEST_F(RendererStorageTest, RequestsGoToTheBrowserUnderTheirNames)
{
    // The server end is opened first. The router's init in this renderer then connects to it, and
    // accept hands that connection to the test.
    IpcTest::RawServer browser(pipePath());
    ASSERT_TRUE(browser.valid());
    initialize();
    Kelvra::Ipc::ProcessMessageRouter::instance().init();
    IpcTest::RawPipe pipe = browser.accept(localStorageDeadline);
    ASSERT_TRUE(pipe.valid());

    // Non-ASCII parts; the key sent must be their dot-joined text, byte for byte in UTF-16.
    const StorageKey foreign("kundin-\u00e9\u00df", "Bibliothek", "\u8bbe\u7f6e", "\U0001F3B5");
    const std::u16string foreignText = u"kundin-\u00e9\u00df.Bibliothek.\u8bbe\u7f6e.\U0001F3B5";
    storage().getValue(foreign, [](const StorageItem&) {});
    storage().setValue(StorageItem(key, bytes(std::string("a\0b", 3))), [](const StorageKey&, bool) {});
    // An item without data goes out as a setValue request with no "value" entry.
    storage().setValue(StorageItem(key), [](const StorageKey&, bool) {});
    storage().hasValue(key, [](const StorageKey&, bool) {});
    storage().purgeValue(key, [](const StorageKey&, bool) {});

    struct Expected {
        const char* name;
        std::u16string key;
        bool hasValue;
        std::string value;
    };
    // Requests cross the pipe in call order, one frame each, and none carries "result".
    const Expected expected[] = {
        {"getValue_LocalStorage", foreignText, false, ""},
        {"setValue_LocalStorage", keyText, true, std::string("a\0b", 3)},
        {"setValue_LocalStorage", keyText, false, ""},
        {"hasValue_LocalStorage", keyText, false, ""},
        {"purgetValue_LocalStorage", keyText, false, ""},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        const std::optional<Sent> sent = readSent(pipe);
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->name, e.name);
        EXPECT_EQ(sent->key, e.key);
        EXPECT_EQ(sent->hasValue, e.hasValue);
        EXPECT_EQ(sent->value, e.value);
        EXPECT_FALSE(sent->hasResult);
    }
    // This test alone starts the router in the renderer fixture, so it also shuts it down.
    Kelvra::Ipc::ProcessMessageRouter::instance().shutdown();
}

TEST_F(RendererStorageTest, RepliesAnswerTheirCallersLaterOnTheMainThread)
{
    initialize();
    struct Calls {
        std::vector<std::string> order;
        std::map<std::string, Outcome> outcomes;
        bool allOnMainThread = true;
    } calls;
    auto note = [&](const std::string& what, const Outcome& outcome) {
        calls.order.push_back(what);
        calls.outcomes[what] = outcome;
        // ANDed on each call, so a single callback off the render thread leaves it false.
        calls.allOnMainThread
            = calls.allOnMainThread && Kelvra::Event::Dispatcher::currentlyOn(Kelvra::Event::RENDER_THREAD);
    };
    const StorageKey missing("*", "Player", "setting", "missing");
    const StorageKey empty("*", "Player", "setting", "empty");
    auto reader = [&](const std::string& what) {
        return [&, what](const StorageItem& item) {
            Outcome outcome;
            outcome.called = true;
            outcome.key = item.text();
            outcome.data = item.data();
            note(what, outcome);
        };
    };
    auto asker = [&](const std::string& what) {
        return [&, what](const StorageKey& answered, bool result) {
            Outcome outcome;
            outcome.called = true;
            outcome.key = answered.text();
            outcome.result = result;
            note(what, outcome);
        };
    };
    // Six requests are left pending; in a renderer none of them is answered inside its call.
    storage().getValue(key, reader("get"));
    storage().getValue(missing, reader("getMissing"));
    storage().getValue(empty, reader("getEmpty"));
    storage().setValue(StorageItem(key, bytes("1")), asker("set"));
    storage().hasValue(key, asker("has"));
    storage().purgeValue(key, asker("purge"));
    EXPECT_TRUE(calls.order.empty());

    // Replies of another kind or for another key answer nobody.
    respond("hasValueResponse_LocalStorage", bodyWithResult(u"*.Player.setting.other", true));
    respond("setValueResponse_LocalStorage", bodyWithResult(CefString(missing.text()), true));
    Kelvra::Event::publish("getValueResponse_LocalStorage", {boost::any(PID_BROWSER)});
    // Pumping gives any wrongly routed reply the chance to run before the check.
    pumpFor(200ms);
    EXPECT_TRUE(calls.order.empty());

    // Replies arrive in a different order from the requests; each answers only the pending request
    // of its own kind and key.
    respond("purgetValueResponse_LocalStorage", bodyWithResult(keyText, false));
    respond("hasValueResponse_LocalStorage", bodyWithResult(keyText, true));
    respond("setValueResponse_LocalStorage", bodyWithResult(keyText, true));
    respond("getValueResponse_LocalStorage", bodyWithValue(keyText, std::string("v\0w", 3)));
    respond("getValueResponse_LocalStorage", bodyWith(CefString(missing.text())));
    respond("getValueResponse_LocalStorage", bodyWithValue(CefString(empty.text()), std::string()));
    // Publishing only queues the replies. Callbacks run once the render thread's loop is pumped.
    EXPECT_TRUE(calls.order.empty()) << "a reply was handled on the publishing thread before the loop ran";
    ASSERT_TRUE(pumpUntil([&] { return calls.order.size() == 6; }));
    // Extra pumping after six callbacks would expose a seventh as a count above six.
    pumpFor(100ms);

    EXPECT_EQ(calls.order.size(), 6u);
    EXPECT_TRUE(calls.allOnMainThread);
    EXPECT_EQ(calls.outcomes["purge"].key, key.text());
    EXPECT_FALSE(calls.outcomes["purge"].result);
    EXPECT_TRUE(calls.outcomes["has"].result);
    EXPECT_TRUE(calls.outcomes["set"].result);
    EXPECT_EQ(calls.outcomes["get"].key, key.text());
    EXPECT_EQ(textOf(calls.outcomes["get"].data), std::string("v\0w", 3));
    EXPECT_EQ(calls.outcomes["getMissing"].key, missing.text());
    // A reply without a value answers with the key and no data. A reply with a zero-length value
    // reads the same way.
    EXPECT_TRUE(calls.outcomes["getMissing"].data.empty());
    EXPECT_EQ(calls.outcomes["getEmpty"].key, empty.text());
    EXPECT_TRUE(calls.outcomes["getEmpty"].data.empty());

    // Each answered request is done: a repeated reply answers nobody.
    respond("getValueResponse_LocalStorage", bodyWithValue(keyText, "again"));
    respond("hasValueResponse_LocalStorage", bodyWithResult(keyText, false));
    pumpFor(200ms);
    EXPECT_EQ(calls.order.size(), 6u);
}

TEST_F(RendererStorageTest, EveryPendingCallbackOfOneKeyIsAnsweredInTheOrderOfItsRequests)
{
    initialize();
    std::vector<std::string> calls;
    // Two reads and two writes wait on the same key at once.
    storage().getValue(key, [&](const StorageItem& item) { calls.push_back("read1:" + textOf(item.data())); });
    storage().getValue(key, [&](const StorageItem& item) { calls.push_back("read2:" + textOf(item.data())); });
    storage().setValue(StorageItem(key, bytes("a")),
        [&](const StorageKey&, bool result) { calls.push_back(std::string("write1:") + (result ? "1" : "0")); });
    storage().setValue(StorageItem(key, bytes("b")),
        [&](const StorageKey&, bool result) { calls.push_back(std::string("write2:") + (result ? "1" : "0")); });

    // Within one kind, pending callbacks are answered first in, first out. The first getValue
    // reply goes to read1 and the second to read2, with writes matched the same way and
    // independently of reads.
    respond("getValueResponse_LocalStorage", bodyWithValue(keyText, "first"));
    respond("setValueResponse_LocalStorage", bodyWithResult(keyText, false));
    respond("getValueResponse_LocalStorage", bodyWithValue(keyText, "second"));
    respond("setValueResponse_LocalStorage", bodyWithResult(keyText, true));
    ASSERT_TRUE(pumpUntil([&] { return calls.size() >= 4; })) << calls.size();
    pumpFor(100ms);
    // The interleaving follows the order the replies were published, not the order the requests
    // were made.
    EXPECT_EQ(calls, (std::vector<std::string>{"read1:first", "write1:0", "read2:second", "write2:1"}));

    // All four callbacks have been consumed, so a third getValue reply finds nothing to answer.
    respond("getValueResponse_LocalStorage", bodyWithValue(keyText, "third"));
    pumpFor(200ms);
    EXPECT_EQ(calls.size(), 4u);
}

} // namespace
