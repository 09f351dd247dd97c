// One LevelDB database in one folder, over real files: exact-key reads, prefix listings, purges,
// persistence, destruction, open failures (corrupt files, a lock held by another process) and
// concurrent writers.

#include <algorithm>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "native/Util/Logging.h"
#include "native/Util/Strings.h"
#include "storage/ValueStorage.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

namespace {

namespace fs = boost::filesystem;

// Copies the string byte for byte, embedded NULs included, because it is built from the string's
// iterators and not read as a C string. Stored values are compared as vectors built the same way.
std::vector<char> valueBytes(const std::string& text)
{
    return std::vector<char>(text.begin(), text.end());
}

// Returns the whole file as raw bytes. If the file is missing or unreadable, nothing is extracted
// and the result is an empty string, which the report parser below then reads as having no fields.
std::string valueTestReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Truncates, so the new contents fully replace whatever was there. The corruption tests rely on
// this when they overwrite CURRENT, a manifest or a table.
void valueTestWriteFile(const std::string& path, const std::string& contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

// Returns bare file names, sorted, so comparisons with expected lists don't depend on directory
// order. The error_code overloads mean a missing folder gives an empty list instead of throwing.
std::vector<std::string> filesIn(const std::string& folder)
{
    std::vector<std::string> names;
    boost::system::error_code error;
    // increment(error) ends the loop at the first error instead of throwing.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Gives the full path of the first matching name in sorted order, or an empty string when none
// matches. Callers check for the empty string before use.
std::string firstFileEndingWith(const std::string& folder, const std::string& ending)
{
    for (const std::string& name : filesIn(folder)) {
        // The size check keeps the compare offset from underflowing for names shorter than the
        // ending.
        if (name.size() >= ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
            return folder + "/" + name;
    }
    return std::string();
}

// ---- Log capture

using CapturedLog = TestSupport::LogRecords;
using LogLine = TestSupport::LogEntry;
using TestSupport::CapturingLogger;

// ---- Fixture

class ValueStorageTest : public TestSupport::TempHomeTest {
protected:
    // Before each test body, all logging is routed into the shared record list, so tests can
    // assert on events such as OpenLevelDBFailure and NullDBError.
    void SetUp() override { Kelvra::Logging::instance().setLogger(std::make_unique<CapturingLogger>(log)); }

    // Every database sits under root/storage: the default gives root/storage/db, and folder("")
    // gives root/storage/ with a trailing slash.
    std::string folder(const std::string& name = "db") const { return tempHome.root() + "/storage/" + name; }

    // The constructor takes a wide path, so the narrow test path is converted. The returned
    // pointer owns the open database, which closes when it is reset or goes out of scope.
    std::unique_ptr<ValueStorage> open(const std::string& path)
    {
        return std::make_unique<ValueStorage>(Foundation::toWide(path));
    }

    // Opens expecting failure; returns the error's text and whether it was corruption.
    struct Failure {
        // All fields keep their defaults when the open succeeded; in that case the storage was
        // closed again at once.
        bool thrown = false;
        bool corruption = false;
        std::string what;
    };
    // Only the construction sits inside the try, so a successful open closes as the block ends.
    // Only OpenError is caught; any other exception escapes and fails the test.
    Failure openExpectingFailure(const std::string& path)
    {
        Failure failure;
        try {
            ValueStorage storage(Foundation::toWide(path));
        } catch (const ValueStorage::OpenError& error) {
            failure.thrown = true;
            failure.corruption = error.isCorruption();
            failure.what = error.what();
        }
        return failure;
    }

    // Leaves table files behind: a reopen turns the write-ahead log into a table.
    void fillAndSettle(const std::string& path, const std::map<std::string, std::string>& values)
    {
        {
            // This first session only writes, leaving the data in the write-ahead log. Because
            // ASSERT_TRUE in a void helper returns from the helper alone, a failed write still
            // lets the caller continue.
            auto storage = open(path);
            for (const auto& [key, value] : values)
                ASSERT_TRUE(storage->writeBuf(key, valueBytes(value)));
        }
        // The second open recovers the log left by the first and closes at once. The data then
        // sits in table files, which the compression and corruption tests look for.
        open(path).reset();
    }

    void expectOpenFailureRecord(const std::string& statusPart)
    {
        // Exactly one open-failure record must exist per failed open. Tests that run several cases
        // clear the log before each one.
        const std::vector<LogLine> records = log->withEvent("OpenLevelDBFailure");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, 'E') << records[0].line;
        EXPECT_EQ(records[0].category, "ValueStorage") << records[0].line;
        ASSERT_EQ(records[0].fields.count("status"), 1u) << records[0].line;
        // statusPart is a piece of LevelDB's status text, such as "Corruption", "IO error" or
        // "LOCK".
        EXPECT_NE(records[0].fields.at("status").find(statusPart), std::string::npos) << records[0].line;
    }

    // Shared with the CapturingLogger installed in SetUp, so the test and the logger see the same
    // records.
    std::shared_ptr<CapturedLog> log = std::make_shared<CapturedLog>();
};

// ---- Opening

TEST_F(ValueStorageTest, OpeningFolderWithMissingParentsCreatesEmptyDatabase)
{
    // folder("a/b/c") is root/storage/a/b/c. The next line checks that even root/storage is
    // absent, so the open must create every missing level.
    const std::string path = folder("a/b/c");
    ASSERT_FALSE(fs::exists(tempHome.root() + "/storage"));
    auto storage = open(path);
    EXPECT_TRUE(fs::is_directory(path));
    // CURRENT is the LevelDB file naming the live manifest; its presence shows that a database was
    // created, not just a folder.
    EXPECT_TRUE(fs::is_regular_file(path + "/CURRENT"));
    EXPECT_TRUE(storage->readPrefix("").empty());
    // False here, yet KeysAreBytesIncludingNulAndHighBytes shows the empty key turns valid once
    // written. isValid therefore reports presence, not whether the key is well-formed.
    EXPECT_FALSE(storage->isValid(""));
    EXPECT_TRUE(log->withEvent("OpenLevelDBFailure").empty());
}

// ---- Reads and writes

TEST_F(ValueStorageTest, ReadBufOfMissingKeyLeavesOutputUntouched)
{
    auto storage = open(folder());
    ASSERT_TRUE(storage->writeBuf("apple", valueBytes("red")));
    ASSERT_TRUE(storage->writeBuf("cherry", valueBytes("dark")));

    // Before every key, a proper prefix of a key, between keys, a longer key, after every key.
    for (const std::string& key : std::vector<std::string>{"", "a", "appl", "banana", "apples", "zzz", std::string("apple\0", 6)}) {
        SCOPED_TRACE(key);
        // The sentinel text shows that a miss leaves the buffer alone rather than clearing it. The
        // six-byte key "apple" plus NUL must miss; a lookup that stopped at the NUL would wrongly
        // hit "apple".
        std::vector<char> out = valueBytes("untouched");
        EXPECT_FALSE(storage->readBuf(key, out));
        EXPECT_EQ(out, valueBytes("untouched"));
        EXPECT_FALSE(storage->isValid(key));
    }
}

TEST_F(ValueStorageTest, ReadBufReplacesOutputWithValue)
{
    auto storage = open(folder());
    // Eight bytes with a leading NUL and a 0xff byte. The explicit length keeps the NUL, where a
    // C-string constructor would stop at it.
    const std::string binary("\0\xff\x01 tail", 8);
    ASSERT_TRUE(storage->writeBuf("key", valueBytes(binary)));

    // A longer buffer must shrink to exactly the value, and an empty one must grow. readBuf
    // replaces the contents instead of writing into the existing space.
    std::vector<char> longer = valueBytes("a much longer buffer than the value");
    ASSERT_TRUE(storage->readBuf("key", longer));
    EXPECT_EQ(longer, valueBytes(binary));
    std::vector<char> empty;
    ASSERT_TRUE(storage->readBuf("key", empty));
    EXPECT_EQ(empty, valueBytes(binary));
}

TEST_F(ValueStorageTest, StoredEmptyValueReadsAsPresentAndEmpty)
{
    auto storage = open(folder());
    // An empty vector is stored as a real entry: it reads as present and empty, unlike a missing
    // key.
    ASSERT_TRUE(storage->writeBuf("empty", {}));
    std::vector<char> out = valueBytes("old contents");
    EXPECT_TRUE(storage->readBuf("empty", out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(storage->isValid("empty"));
    EXPECT_EQ(storage->readPrefix(""), std::vector<std::string>{"empty"});
}

TEST_F(ValueStorageTest, KeysAreBytesIncludingNulAndHighBytes)
{
    auto storage = open(folder());
    // withNul and "a" share their first byte, so a store that cut keys at a NUL would merge them
    // into one entry and the reads below would disagree.
    const std::string withNul("a\0b", 3);
    const std::string high("\xc3\xa9t\xc3\xa9");
    ASSERT_TRUE(storage->writeBuf(withNul, valueBytes("nul")));
    ASSERT_TRUE(storage->writeBuf("a", valueBytes("plain")));
    ASSERT_TRUE(storage->writeBuf(high, valueBytes("accented")));
    ASSERT_TRUE(storage->writeBuf("", valueBytes("empty key")));

    std::vector<char> out;
    ASSERT_TRUE(storage->readBuf(withNul, out));
    EXPECT_EQ(out, valueBytes("nul"));
    ASSERT_TRUE(storage->readBuf("a", out));
    EXPECT_EQ(out, valueBytes("plain"));
    ASSERT_TRUE(storage->readBuf(high, out));
    EXPECT_EQ(out, valueBytes("accented"));
    ASSERT_TRUE(storage->readBuf("", out));
    EXPECT_EQ(out, valueBytes("empty key"));
    EXPECT_TRUE(storage->isValid(""));
}

TEST_F(ValueStorageTest, WriteOverExistingKeyReplacesValue)
{
    auto storage = open(folder());
    // The first value is longer, so reading "second" back shows no leftover tail. readPrefix
    // returning a single "key" shows the overwrite left no duplicate entry.
    ASSERT_TRUE(storage->writeBuf("key", valueBytes("first, longer value")));
    ASSERT_TRUE(storage->writeBuf("key", valueBytes("second")));
    std::vector<char> out;
    ASSERT_TRUE(storage->readBuf("key", out));
    EXPECT_EQ(out, valueBytes("second"));
    EXPECT_EQ(storage->readPrefix("key"), std::vector<std::string>{"key"});
}

// ---- Prefix listing

TEST_F(ValueStorageTest, ReadPrefixListsExactlyTheKeysBeginningWithPrefixInByteOrder)
{
    auto storage = open(folder());
    // Seven bytes: "apple", NUL, 'x'. Because NUL is the lowest byte, this key sorts directly
    // after "apple". appleHigh ends in 0xff, which as an unsigned byte sorts after 's', so it
    // lands after "apples".
    const std::string appleNul("apple\0x", 7);
    const std::string appleHigh("apple\xff");
    for (const std::string& key : {std::string("appl"), std::string("apple"), std::string("apple/1"),
             std::string("apples"), std::string("applf"), std::string("b"), std::string("Apple"), appleNul, appleHigh,
             std::string("\xff")})
        ASSERT_TRUE(storage->writeBuf(key, valueBytes("v")));

    struct Case {
        std::string prefix;
        std::vector<std::string> keys;
    };
    // Lists are in unsigned byte order; for "apple" that is apple < apple-NUL-x < apple/1 < apples
    // < apple-0xff, since 0x00 < '/' < 's' < 0xff. "applf" falls under "appl" but not "apple".
    // "\xff\xff" finds nothing because the only key starting with 0xff is one byte long. "Apple"
    // comes first in the full list because uppercase letters sort below lowercase ones.
    const std::vector<Case> cases = {
        {"apple", {"apple", appleNul, "apple/1", "apples", appleHigh}},
        {"appl", {"appl", "apple", appleNul, "apple/1", "apples", appleHigh, "applf"}},
        {"apple/", {"apple/1"}},
        {"apple/1", {"apple/1"}},
        {"b", {"b"}},
        {"\xff", {"\xff"}},
        {std::string("apple\0", 6), {appleNul}},
        {"apple/2", {}},
        {"applea", {}},
        {"c", {}},
        {"\xff\xff", {}},
        {"", {"Apple", "appl", "apple", appleNul, "apple/1", "apples", appleHigh, "applf", "b", "\xff"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("prefix '" + c.prefix + "'");
        EXPECT_EQ(storage->readPrefix(c.prefix), c.keys);
    }
}

// Backward, the same items come from the last key to the first; a prefix of 0xFF bytes has no key after
// all of its keys, so that walk starts at the database's last key.
TEST_F(ValueStorageTest, VisitPrefixHandsOverEachMatchingItemsKeyRestAndValueInByteOrderEitherWay)
{
    auto storage = open(folder());
    const std::string appleNul("apple\0x", 7);
    // high is the single byte 0xff, and higher is 0xff, 0xff, '1'. Both are the last keys in the
    // database, so prefix high must yield both, while prefix higher yields only the last.
    const std::string high("\xff", 1);
    const std::string higher("\xff\xff" "1", 3);
    // Each value names its key, so a value handed over with the wrong key shows.
    for (const std::string& key : {std::string("appl"), std::string("apple"), std::string("apple/1"),
             std::string("apples"), std::string("b"), appleNul, std::string("empty"), high, higher})
        ASSERT_TRUE(storage->writeBuf(key, key == "empty" ? std::vector<char>() : valueBytes("of " + key)));

    struct Case {
        std::string prefix;
        std::vector<std::pair<std::string, std::string>> items;
    };
    // Each item is the key minus the prefix, paired with its value. For prefix "apple", the key
    // "apple" has an empty rest and appleNul has the two-byte rest NUL, 'x'.
    const std::vector<Case> cases = {
        {"apple", {{"", "of apple"}, {std::string("\0x", 2), "of " + appleNul}, {"/1", "of apple/1"}, {"s", "of apples"}}},
        {"apple/", {{"1", "of apple/1"}}},
        {"b", {{"", "of b"}}},
        {"empty", {{"", ""}}},
        {"c", {}},
        {high, {{"", "of " + high}, {higher.substr(1), "of " + higher}}},
        {higher, {{"", "of " + higher}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("prefix '" + c.prefix + "'");
        std::vector<std::pair<std::string, std::string>> visited;
        std::vector<std::pair<std::string, std::string>> visitedBackward;
        // The value arrives as a pointer and size and is copied into a string inside the callback;
        // the pointer is not kept afterwards.
        storage->visitPrefix(c.prefix, [&visited](const std::string& rest, const char* value, std::size_t size) {
            visited.emplace_back(rest, std::string(value, size));
        });
        storage->visitPrefixBackward(c.prefix,
            [&visitedBackward](const std::string& rest, const char* value, std::size_t size) {
                visitedBackward.emplace_back(rest, std::string(value, size));
            });
        EXPECT_EQ(visited, c.items);
        // Reversed, the backward walk must match the forward order item for item.
        std::reverse(visitedBackward.begin(), visitedBackward.end());
        EXPECT_EQ(visitedBackward, c.items);
    }
    std::size_t all = 0;
    // With an empty prefix, the backward walk must reach every key written above, nine in all.
    storage->visitPrefixBackward("", [&all](const std::string&, const char*, std::size_t) { ++all; });
    EXPECT_EQ(all, 9u);
}

TEST_F(ValueStorageTest, ReadPrefixOfEmptyDatabaseIsEmpty)
{
    auto storage = open(folder());
    EXPECT_TRUE(storage->readPrefix("").empty());
    EXPECT_TRUE(storage->readPrefix("x").empty());
}

// ---- Purge

TEST_F(ValueStorageTest, PurgeOfUnwrittenKeySucceeds)
{
    auto storage = open(folder());
    // Purging a key that was never written counts as success, both in an empty database and in a
    // non-empty one, and leaves other keys alone.
    EXPECT_TRUE(storage->purge("never written"));
    ASSERT_TRUE(storage->writeBuf("other", valueBytes("v")));
    EXPECT_TRUE(storage->purge("never written"));
    EXPECT_EQ(storage->readPrefix(""), std::vector<std::string>{"other"});
}

TEST_F(ValueStorageTest, PurgeRemovesOnlyThatKey)
{
    auto storage = open(folder());
    ASSERT_TRUE(storage->writeBuf("key", valueBytes("v")));
    ASSERT_TRUE(storage->writeBuf("key2", valueBytes("w")));
    ASSERT_TRUE(storage->writeBuf("ke", valueBytes("x")));
    EXPECT_TRUE(storage->purge("key"));

    std::vector<char> out = valueBytes("untouched");
    EXPECT_FALSE(storage->readBuf("key", out));
    EXPECT_EQ(out, valueBytes("untouched"));
    EXPECT_FALSE(storage->isValid("key"));
    // "ke" and "key2" share bytes with the purged key and must survive. The second purge of the
    // same key still succeeds.
    EXPECT_EQ(storage->readPrefix("ke"), (std::vector<std::string>{"ke", "key2"}));
    EXPECT_TRUE(storage->purge("key"));
}

// ---- Persistence

TEST_F(ValueStorageTest, DataPersistsAcrossCloseAndReopen)
{
    const std::string path = folder();
    {
        auto storage = open(path);
        ASSERT_TRUE(storage->writeBuf("kept", valueBytes("value")));
        ASSERT_TRUE(storage->writeBuf("empty", {}));
        // Written and then purged in the same session, so the reopen has to replay the deletion as
        // well as the writes.
        ASSERT_TRUE(storage->writeBuf("purged", valueBytes("gone")));
        ASSERT_TRUE(storage->writeBuf("replaced", valueBytes("old")));
        // Only the last of the two values may survive the reopen.
        ASSERT_TRUE(storage->writeBuf("replaced", valueBytes("new")));
        ASSERT_TRUE(storage->purge("purged"));
    }
    // The second round reads what the first reopen moved from the log into a table.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto storage = open(path);
        EXPECT_EQ(storage->readPrefix(""), (std::vector<std::string>{"empty", "kept", "replaced"}));
        std::vector<char> out;
        ASSERT_TRUE(storage->readBuf("kept", out));
        EXPECT_EQ(out, valueBytes("value"));
        ASSERT_TRUE(storage->readBuf("replaced", out));
        EXPECT_EQ(out, valueBytes("new"));
        ASSERT_TRUE(storage->readBuf("empty", out));
        EXPECT_TRUE(out.empty());
        EXPECT_FALSE(storage->isValid("purged"));
    }
    EXPECT_TRUE(log->withEvent("OpenLevelDBFailure").empty());
}

TEST_F(ValueStorageTest, TablesAreStoredUncompressed)
{
    const std::string path = folder();
    // 1 << 20 gives 1048576 copies of one byte, which any compressor would shrink greatly. If the
    // .ldb files together are at least that large, the table was stored uncompressed.
    const std::string compressible(1 << 20, 'a');
    fillAndSettle(path, {{"big", compressible}});

    uintmax_t tableBytes = 0;
    for (const std::string& name : filesIn(path)) {
        // The name must be longer than the four bytes of ".ldb", the ending LevelDB gives its
        // table files.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".ldb") == 0)
            tableBytes += fs::file_size(path + "/" + name);
    }
    EXPECT_GE(tableBytes, compressible.size());

    auto storage = open(path);
    std::vector<char> out;
    ASSERT_TRUE(storage->readBuf("big", out));
    EXPECT_EQ(out.size(), compressible.size());
}

// ---- Destroying the database

TEST_F(ValueStorageTest, DestroyDatabaseRemovesFilesAndLeavesNoDatabase)
{
    const std::string path = folder();
    auto storage = open(path);
    ASSERT_TRUE(storage->writeBuf("key", valueBytes("value")));
    ASSERT_FALSE(filesIn(path).empty());

    // Afterwards the folder lists no files; filesIn would report a missing folder the same way.
    EXPECT_TRUE(storage->destroyDatabase());
    EXPECT_EQ(filesIn(path), std::vector<std::string>{});
    // Cleared so that only records from the calls below are counted.
    log->clear();

    struct Operation {
        const char* function;
        const char* logged;
        std::function<bool()> call;
    };
    std::vector<char> out = valueBytes("untouched");
    // Each call on the destroyed storage must fail and log a NullDBError naming it. readPrefix
    // returns a list, so a non-empty result is what would count as success.
    const std::vector<Operation> operations = {
        {"ValueStorage::readBuf", "ValueStorage>readBuf", [&] { return storage->readBuf("key", out); }},
        {"ValueStorage::writeBuf", "ValueStorage>writeBuf", [&] { return storage->writeBuf("key", valueBytes("v")); }},
        {"ValueStorage::purge", "ValueStorage>purge", [&] { return storage->purge("key"); }},
        {"ValueStorage::isValid", "ValueStorage>isValid", [&] { return storage->isValid("key"); }},
        {"ValueStorage::readPrefix", "ValueStorage>readPrefix", [&] { return !storage->readPrefix("").empty(); }},
    };
    for (const Operation& operation : operations) {
        SCOPED_TRACE(operation.function);
        // Cleared before each call, so the single expected record belongs to that call.
        log->clear();
        EXPECT_FALSE(operation.call());
        const std::vector<LogLine> records = log->withEvent("NullDBError");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, 'E') << records[0].line;
        EXPECT_EQ(records[0].category, "ValueStorage") << records[0].line;
        ASSERT_EQ(records[0].fields.count("function"), 1u) << records[0].line;
        // The log line writes "::" as ">".
        EXPECT_EQ(records[0].fields.at("function"), operation.logged) << records[0].line;
    }
    // The failed readBuf must leave the buffer untouched, just as a miss does.
    EXPECT_EQ(out, valueBytes("untouched"));
    // Nothing was written behind the closed database's back.
    EXPECT_EQ(filesIn(path), std::vector<std::string>{});
}

TEST_F(ValueStorageTest, FreshStorageAfterDestroyIsEmpty)
{
    const std::string path = folder();
    {
        auto storage = open(path);
        ASSERT_TRUE(storage->writeBuf("key", valueBytes("value")));
        // The destroyed storage closes as the block ends. Reopening the same path must then build
        // a fresh, empty database that accepts writes.
        ASSERT_TRUE(storage->destroyDatabase());
    }
    auto fresh = open(path);
    EXPECT_TRUE(fresh->readPrefix("").empty());
    ASSERT_TRUE(fresh->writeBuf("new", valueBytes("v")));
    EXPECT_TRUE(fresh->isValid("new"));
}

// ---- Open failures

TEST_F(ValueStorageTest, CorruptDatabaseFailsToOpenAsCorruption)
{
    struct Case {
        const char* name;
        std::function<void(const std::string&)> spoil;
    };
    // Three ways to spoil the database: CURRENT without its trailing newline, an empty CURRENT, or
    // the manifest named in CURRENT overwritten with 200 repeated bytes. Each must throw an
    // OpenError flagged as corruption.
    const std::vector<Case> cases = {
        {"CURRENT without line end", [](const std::string& path) { valueTestWriteFile(path + "/CURRENT", "garbage"); }},
        {"empty CURRENT", [](const std::string& path) { valueTestWriteFile(path + "/CURRENT", ""); }},
        {"MANIFEST garbage",
            [](const std::string& path) {
                const std::string current = valueTestReadFile(path + "/CURRENT");
                // CURRENT holds the manifest's file name followed by a newline; taking the text up
                // to the newline gives that name.
                const std::string manifest = path + "/" + current.substr(0, current.find('\n'));
                // This ASSERT returns only from the lambda, so the open below still runs.
                ASSERT_TRUE(fs::exists(manifest)) << manifest;
                valueTestWriteFile(manifest, std::string(200, '\x5a'));
            }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log->clear();
        // Each case gets its own folder named after the case, so spoiled files from one case never
        // reach the next.
        const std::string path = folder(c.name);
        // Settling first ensures a manifest and table files exist to spoil.
        fillAndSettle(path, {{"a", "1"}, {"b", "2"}});
        c.spoil(path);

        const Failure failure = openExpectingFailure(path);
        ASSERT_TRUE(failure.thrown);
        EXPECT_TRUE(failure.corruption);
        // The message is fixed text plus the path; LevelDB's own status appears only in the log
        // record.
        EXPECT_EQ(failure.what, "Unable to create the ValueStorage at: " + path);
        expectOpenFailureRecord("Corruption");
    }
}

TEST_F(ValueStorageTest, GarbageTableFileIsNotServedAsData)
{
    const std::string path = folder();
    fillAndSettle(path, {{"a", "1"}, {"b", "2"}});
    const std::string table = firstFileEndingWith(path, ".ldb");
    ASSERT_FALSE(table.empty());
    // Overwritten with as many repeated bytes as the table had, so its size stays the same and
    // only its contents are wrong.
    valueTestWriteFile(table, std::string(fs::file_size(table), '\x5a'));

    std::unique_ptr<ValueStorage> storage;
    try {
        storage = open(path);
    } catch (const ValueStorage::OpenError& error) {
        // A table is only read when asked for, so the damage may show when opening or only later.
        EXPECT_TRUE(error.isCorruption()) << error.what();
        return;
    }
    // If the open succeeded, reads of the damaged keys must miss and leave the buffer untouched
    // rather than return garbage.
    std::vector<char> out = valueBytes("untouched");
    EXPECT_FALSE(storage->readBuf("a", out));
    EXPECT_EQ(out, valueBytes("untouched"));
    EXPECT_FALSE(storage->isValid("b"));
    // Once answered as a plain miss, so that settings silently reset.
    const std::vector<LogLine> failures = log->withEvent("LevelDBReadFailure");
    // Two records are expected: one from the readBuf and one from the isValid, each carrying a
    // Corruption status.
    ASSERT_EQ(failures.size(), 2u);
    for (const LogLine& failure : failures) {
        EXPECT_EQ(failure.level, 'E');
        EXPECT_NE(failure.fields.at("status").find("Corruption"), std::string::npos) << failure.line;
    }
}

TEST_F(ValueStorageTest, LevelDBsOwnAccountGoesToTheLogAtDebugLevel)
{
    // Debug level must be on while LevelDB writes its own messages during open and recovery. The
    // level is set back to info right after the database closes.
    Kelvra::Logging::instance().setMinLogLevel("debug");
    fillAndSettle(folder(), {{"a", "1"}});
    Kelvra::Logging::instance().setMinLogLevel("info");
    // LevelDB's own messages are recorded under the event "info", in the LevelDB category, at
    // level D.
    const std::vector<LogLine> lines = log->withEvent("info");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].category, "LevelDB");
    EXPECT_EQ(lines[0].level, 'D');
}

TEST_F(ValueStorageTest, FolderThatIsAFileFailsToOpenWithoutCorruption)
{
    const std::string path = folder("plain");
    // Creates root/storage so that a plain file can stand at root/storage/plain, where the
    // database folder would go.
    fs::create_directories(folder(""));
    valueTestWriteFile(path, "not a folder");

    const Failure failure = openExpectingFailure(path);
    ASSERT_TRUE(failure.thrown);
    EXPECT_FALSE(failure.corruption);
    EXPECT_EQ(failure.what, "Unable to create the ValueStorage at: " + path);
    // A file in place of the folder is an IO error, not corruption, and the file's contents are
    // left unchanged.
    expectOpenFailureRecord("IO error");
    EXPECT_EQ(valueTestReadFile(path), "not a folder");
}

TEST_F(ValueStorageTest, DatabaseOpenInThisProcessCannotBeOpenedTwice)
{
    const std::string path = folder();
    auto storage = open(path);
    ASSERT_TRUE(storage->writeBuf("key", valueBytes("value")));

    // While the first handle holds the lock, a second open of the same folder in the same process
    // is refused, and the status mentions LOCK.
    const Failure failure = openExpectingFailure(path);
    ASSERT_TRUE(failure.thrown);
    EXPECT_FALSE(failure.corruption);
    EXPECT_EQ(failure.what, "Unable to create the ValueStorage at: " + path);
    expectOpenFailureRecord("LOCK");

    // The refused open does not disturb the first handle, which still reads and writes.
    std::vector<char> out;
    ASSERT_TRUE(storage->readBuf("key", out));
    EXPECT_EQ(out, valueBytes("value"));
    EXPECT_TRUE(storage->writeBuf("later", valueBytes("x")));
}

// What a second process saw when it tried to open the same folder.
std::map<std::string, std::string> openInChildProcess(const std::string& path, const std::string& reportPath,
    const std::shared_ptr<CapturedLog>& log, int* exitCode)
{
    // Forked while this test runs a single thread, so no lock is left held in the child. The child makes
    // its own open of the lock file, as another instance of the program would.
    const pid_t child = ::fork();
    // fork returns 0 in the child. The child tries the open, writes what it saw as key=value
    // lines, and leaves through _exit so that no test teardown, atexit handlers or shared stdio
    // flushing runs.
    if (child == 0) {
        // The child works on its own copy of the log, so clearing it here does not touch the
        // parent's records.
        log->clear();
        std::ostringstream report;
        try {
            ValueStorage storage(Foundation::toWide(path));
            report << "opened=1\n";
        } catch (const ValueStorage::OpenError& error) {
            report << "opened=0\ncorruption=" << error.isCorruption() << "\nwhat=" << error.what() << "\n";
        } catch (const std::exception& error) {
            // Any exception other than OpenError is reported under "other", which the test expects
            // never to see.
            report << "opened=0\nother=" << error.what() << "\n";
        }
        const std::vector<LogLine> records = log->withEvent("OpenLevelDBFailure");
        report << "records=" << records.size() << "\n";
        if (!records.empty()) {
            report << "level=" << records[0].level << "\ncategory=" << records[0].category << "\n";
            const auto status = records[0].fields.find("status");
            if (status != records[0].fields.end())
                report << "status=" << status->second << "\n";
        }
        std::ofstream out(reportPath, std::ios::binary | std::ios::trunc);
        out << report.str();
        // Closed explicitly because _exit skips destructors and would drop buffered report text.
        out.close();
        ::_exit(0);
    }
    // A child that does not exit normally, for example one killed by a signal, yields the exit
    // code -1.
    int status = 0;
    ::waitpid(child, &status, 0);
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;

    std::map<std::string, std::string> fields;
    // If the child wrote no report, there are no lines, the map stays empty, and the test's
    // lookups then get empty strings.
    std::istringstream lines(valueTestReadFile(reportPath));
    for (std::string line; std::getline(lines, line);) {
        // Each line splits at its first '=', so a value containing '=' stays whole; lines without
        // '=' are skipped.
        const size_t equals = line.find('=');
        if (equals != std::string::npos)
            fields[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return fields;
}

TEST_F(ValueStorageTest, DatabaseHeldByAnotherProcessFailsToOpenThere)
{
    const std::string path = folder("held/db");
    auto storage = open(path);
    ASSERT_TRUE(storage->writeBuf("before", valueBytes("1")));

    // Two attempts show that an open refused in another process leaves the lock in place for the
    // next try.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        int exitCode = -1;
        // Both children write to the same report path; truncation means each reads only its own
        // report.
        auto report = openInChildProcess(path, tempHome.root() + "/report", log, &exitCode);
        EXPECT_EQ(exitCode, 0);
        EXPECT_EQ(report["opened"], "0");
        EXPECT_EQ(report.count("other"), 0u) << report["other"];
        EXPECT_EQ(report["corruption"], "0");
        EXPECT_EQ(report["what"], "Unable to create the ValueStorage at: " + path);
        EXPECT_EQ(report["records"], "1");
        EXPECT_EQ(report["level"], "E");
        EXPECT_EQ(report["category"], "ValueStorage");
        EXPECT_NE(report["status"].find("IO error"), std::string::npos) << report["status"];
        EXPECT_NE(report["status"].find("LOCK"), std::string::npos) << report["status"];

        // The first process keeps its database.
        ASSERT_TRUE(storage->writeBuf("after" + std::to_string(attempt), valueBytes("2")));
        std::vector<char> out;
        ASSERT_TRUE(storage->readBuf("before", out));
        EXPECT_EQ(out, valueBytes("1"));
        // "before0" and "before1" were never written, so these purges succeed while "before"
        // itself stays readable.
        EXPECT_TRUE(storage->purge("before" + std::to_string(attempt)));
    }
    EXPECT_EQ(storage->readPrefix("after"), (std::vector<std::string>{"after0", "after1"}));
    // The children's failure records went only into their own copies of the log; the parent logged
    // nothing.
    EXPECT_TRUE(log->withEvent("OpenLevelDBFailure").empty());

    // Once the first process lets go, the database opens elsewhere with its data.
    storage.reset();
    int exitCode = -1;
    auto report = openInChildProcess(path, tempHome.root() + "/report", log, &exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(report["opened"], "1");
    EXPECT_EQ(report["records"], "0");
}

// ---- Concurrency

TEST_F(ValueStorageTest, ConcurrentWritersFromSeveralThreadsAllLand)
{
    auto storage = open(folder());
    const int threads = 8;
    // 8 threads times 250 keys makes 2000 writes. Key numbers start at 1000 so all have four
    // digits, which makes byte order match numeric order in readPrefix.
    const int perThread = 250;
    std::vector<std::thread> writers;
    std::vector<int> failures(threads, 0);
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop variable changes. Each thread writes only its
        // own slot in failures.
        writers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                // Values run from "key=" with no x up to 49 x's, because of i % 50.
                const std::string key = "t" + std::to_string(t) + "/" + std::to_string(1000 + i);
                if (!storage->writeBuf(key, valueBytes(key + "=" + std::string(i % 50, 'x'))))
                    ++failures[t];
                std::vector<char> out;
                // Reading back right after writing checks that a thread sees its own write despite
                // the other threads.
                if (!storage->readBuf(key, out) || out != valueBytes(key + "=" + std::string(i % 50, 'x')))
                    ++failures[t];
                // Every third key is withdrawn again, interleaved with the other threads' writes.
                if (i % 3 == 0 && !storage->purge(key))
                    ++failures[t];
            }
        });
    }
    for (std::thread& writer : writers)
        writer.join();
    EXPECT_EQ(failures, std::vector<int>(threads, 0));

    for (int t = 0; t < threads; ++t) {
        SCOPED_TRACE(t);
        std::vector<std::string> expected;
        // Multiples of 3 below 250 number 84 (0, 3, ..., 249), so 166 keys per thread are expected
        // to remain.
        for (int i = 0; i < perThread; ++i) {
            if (i % 3 != 0)
                expected.push_back("t" + std::to_string(t) + "/" + std::to_string(1000 + i));
        }
        EXPECT_EQ(storage->readPrefix("t" + std::to_string(t) + "/"), expected);
    }
    // No records at all may be logged during the run, not even failure records.
    EXPECT_EQ(log->size(), 0u);
}

TEST_F(ValueStorageTest, ReadersSeeWholeValuesWhileAnotherThreadWrites)
{
    auto storage = open(folder());
    // Starts with 100 'a' bytes so readers find a whole value from their first read.
    ASSERT_TRUE(storage->writeBuf("shared", valueBytes(std::string(100, 'a'))));
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!stop) {
                std::vector<char> out;
                // A read counts as torn if it misses, has the wrong size, or mixes letters, which
                // would mean it combined two writes.
                if (!storage->readBuf("shared", out) || out.size() != 100
                    || std::count(out.begin(), out.end(), out.front()) != 100)
                    ++torn;
            }
        });
    }
    for (int i = 0; i < 2000; ++i)
        ASSERT_TRUE(storage->writeBuf("shared", valueBytes(std::string(100, static_cast<char>('a' + i % 26)))));
    // Set only after every write is done. The readers are joined before torn is checked.
    stop = true;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(torn.load(), 0);
}

} // namespace
