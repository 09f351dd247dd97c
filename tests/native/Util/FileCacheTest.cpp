// The size-bounded account of cached files over real files: refusals, least-recently-used eviction,
// files that vanish behind the cache's back, and the INI index written and read back.

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QSettings>
#include <QString>

#include <boost/filesystem.hpp>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "native/Util/FileCache.h"
#include "native/Util/Logging.h"
#include "support/TempHome.h"

namespace {

using Kelvra::FileCache;

// ---- Log capture: the event names of the records written

class EventLog {
public:
    // Splits the text into lines and each line into fields at " : ", keeping fields 1 and 2 joined
    // by "|", such as "I FileCache|fileCacheInsertAlreadyHasKey"; lines with fewer than three
    // fields are dropped.
    void add(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            // "<time> <process> : <L> <category> : <event> : ..."
            std::vector<std::string> parts;
            // "t p : I FileCache : ev : x" yields the fields "t p", "I FileCache", "ev", "x".
            for (size_t start = 0;;) {
                const size_t found = line.find(" : ", start);
                // When no separator is left, npos as the length takes the rest of the line.
                parts.push_back(line.substr(start, found == std::string::npos ? std::string::npos : found - start));
                if (found == std::string::npos)
                    break;
                // Skips the three characters of " : ".
                start = found + 3;
            }
            if (parts.size() >= 3)
                m_events.push_back(parts[1] + "|" + parts[2]);
        }
    }

    // Counts exact matches of "<level> <category>|<event>".
    int count(const std::string& levelCategoryEvent) const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        int found = 0;
        for (const std::string& event : m_events)
            found += event == levelCategoryEvent ? 1 : 0;
        return found;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_events;
};

// Only write carries anything, and it goes to the shared EventLog; the other hooks do nothing, so
// no log file is written.
class CapturingLogger : public Kelvra::Logger {
public:
    // The EventLog is shared with the fixture, so records stay readable after the logger is handed
    // to Logging.
    explicit CapturingLogger(std::shared_ptr<EventLog> log)
        : m_log(std::move(log))
    {
    }
    void attach(std::stringstream&) override { }
    void stop() override { }
    void write(const std::string& text) override { m_log->add(text); }
    void startNewLogFile() override { }

private:
    std::shared_ptr<EventLog> m_log;
};

class FileCacheTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        // Installs the capturing logger before each test and creates the cache folder inside the
        // temporary home.
        Kelvra::Logging::instance().setLogger(std::make_unique<CapturingLogger>(log));
        boost::filesystem::create_directories(folder());
    }

    std::string folder() const { return tempHome.root() + "/cache"; }

    // A file of the size in the cache folder; its path.
    QString file(const std::string& name, size_t size)
    {
        // trunc makes a second call with the same name rewrite the file at the new size, which the
        // test of present sizes relies on.
        const std::string path = folder() + "/" + name;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << std::string(size, 'x');
        return QString::fromStdString(path);
    }

    // Index files live at the root, outside the cache folder.
    QString indexPath(const std::string& name = "cache.ini") const
    {
        return QString::fromStdString(tempHome.root() + "/" + name);
    }

    static bool exists(const QString& path) { return QFile::exists(path); }

    std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
};

// One saved element of the index, as read back from the file.
struct IndexElement {
    QString key;
    QString path;
    QDateTime date;
    // The size as stored in the index, which need not match the file on disk.
    qulonglong size;
};

// Reads the "files" array in file order; when limit is given it receives maxCacheSize, and
// toULongLong gives 0 if the key is absent.
std::vector<IndexElement> readIndex(const QString& fileName, qulonglong* limit = nullptr)
{
    QSettings index(fileName, QSettings::IniFormat);
    if (limit)
        *limit = index.value("maxCacheSize").toULongLong();
    std::vector<IndexElement> elements;
    // Returns 0 when the file or the array is absent, so an index that cannot be read comes back
    // empty.
    const int count = index.beginReadArray("files");
    for (int element = 0; element < count; ++element) {
        index.setArrayIndex(element);
        elements.push_back({index.value("key").toString(), index.value("path").toString(),
            index.value("date").toDateTime(), index.value("size").toULongLong()});
    }
    index.endArray();
    return elements;
}

// With a null limit no maxCacheSize key is written, which lets the tests load an index that
// carries no limit.
void writeIndex(const QString& fileName, const std::vector<IndexElement>& elements, const qulonglong* limit)
{
    QSettings index(fileName, QSettings::IniFormat);
    // Clearing first means keys from an earlier write cannot survive into the new file.
    index.clear();
    if (limit)
        index.setValue("maxCacheSize", *limit);
    index.beginWriteArray("files");
    for (size_t element = 0; element < elements.size(); ++element) {
        index.setArrayIndex(static_cast<int>(element));
        index.setValue("key", elements[element].key);
        index.setValue("path", elements[element].path);
        index.setValue("date", elements[element].date);
        index.setValue("size", elements[element].size);
    }
    index.endArray();
}

// ---- Basics

TEST_F(FileCacheTest, NewCacheHasTenGibibyteLimitAndNothingAccounted)
{
    FileCache cache;
    // 10737418240 is 10 × 1024³ bytes.
    EXPECT_EQ(cache.getMaxCacheSize(), 10737418240ull);
    EXPECT_EQ(cache.getTotalSize(), 0);
    EXPECT_FALSE(cache.contains("a"));
}

TEST_F(FileCacheTest, InsertingAKeyTwiceKeepsTheFirstEntryAndLogs)
{
    FileCache cache;
    const QString first = file("first", 10);
    const QString second = file("second", 40);
    // The second insert of the key still returns true, but only the first file is kept, and the
    // repeat is logged once at level I.
    EXPECT_TRUE(cache.insert("k", first));
    EXPECT_EQ(log->count("I FileCache|fileCacheInsertAlreadyHasKey"), 0);
    EXPECT_TRUE(cache.insert("k", second));
    EXPECT_EQ(log->count("I FileCache|fileCacheInsertAlreadyHasKey"), 1);
    EXPECT_EQ(cache.touch("k"), first);
    EXPECT_EQ(cache.getTotalSize(), 10);
    EXPECT_TRUE(exists(second)) << "the cache does not own a file it refused";
}

TEST_F(FileCacheTest, RefusesAnEmptyKeyAndAMissingFile)
{
    const QString present = file("present", 10);
    const QString missing = QString::fromStdString(folder() + "/missing");
    // A null QString and an empty literal both count as an empty key; an empty path and a path to
    // no file are both refused.
    const struct {
        const char* name;
        QString key;
        QString path;
    } cases[] = {
        {"empty key", QString(), present},
        {"empty key text", QStringLiteral(""), present},
        {"missing file", QStringLiteral("k"), missing},
        {"empty path", QStringLiteral("k"), QString()},
    };
    for (const auto& test : cases) {
        // A fresh cache for each case, so one case's state cannot leak into the next.
        FileCache cache;
        EXPECT_FALSE(cache.insert(test.key, test.path)) << test.name;
        EXPECT_FALSE(cache.contains(test.key)) << test.name;
        EXPECT_EQ(cache.getTotalSize(), 0) << test.name;
    }
    // Refusing an insert deletes no file.
    EXPECT_TRUE(exists(present));
}

TEST_F(FileCacheTest, TouchAndRemoveOfAMissingKey)
{
    FileCache cache;
    // An absent key gives a null QString from touch and false from remove.
    EXPECT_TRUE(cache.touch("nothing").isNull());
    EXPECT_FALSE(cache.remove("nothing"));
}

TEST_F(FileCacheTest, TouchReturnsThePathAsPassed)
{
    FileCache cache;
    const QString path = file("track", 5);
    // The "./" is kept as given; touch hands back the exact string that was inserted.
    const QString indirect = QString::fromStdString(folder() + "/./track");
    ASSERT_TRUE(cache.insert("k", indirect));
    EXPECT_EQ(cache.touch("k"), indirect);
    EXPECT_TRUE(cache.contains("k"));
}

// ---- Eviction

TEST_F(FileCacheTest, EvictsTheLeastRecentlyUsedFileWhenTheLimitIsPassed)
{
    FileCache cache;
    // a 60 + b 30 = 90 fits; adding c 20 makes 110 > 100, so the oldest, a, is evicted and
    // deleted, which leaves 50.
    cache.setMaxCacheSize(100);
    const QString a = file("a", 60);
    const QString b = file("b", 30);
    const QString c = file("c", 20);
    ASSERT_TRUE(cache.insert("a", a));
    ASSERT_TRUE(cache.insert("b", b));
    EXPECT_EQ(cache.getTotalSize(), 90);
    EXPECT_TRUE(cache.insert("c", c));

    EXPECT_FALSE(cache.contains("a"));
    EXPECT_FALSE(exists(a)) << "the evicted file is deleted";
    EXPECT_TRUE(cache.contains("b"));
    EXPECT_TRUE(cache.contains("c"));
    EXPECT_TRUE(exists(b));
    EXPECT_TRUE(exists(c));
    EXPECT_EQ(cache.getTotalSize(), 50);
}

TEST_F(FileCacheTest, TouchMakesAKeyRecentAndChangesTheVictim)
{
    FileCache cache;
    // Touching a leaves b the oldest; inserting c makes 110, so b (30) goes and 80 remains.
    cache.setMaxCacheSize(100);
    const QString a = file("a", 60);
    const QString b = file("b", 30);
    const QString c = file("c", 20);
    ASSERT_TRUE(cache.insert("a", a));
    ASSERT_TRUE(cache.insert("b", b));
    EXPECT_EQ(cache.touch("a"), a);
    EXPECT_TRUE(cache.insert("c", c));

    EXPECT_FALSE(cache.contains("b"));
    EXPECT_FALSE(exists(b));
    EXPECT_TRUE(cache.contains("a"));
    EXPECT_TRUE(cache.contains("c"));
    EXPECT_TRUE(exists(a));
    EXPECT_EQ(cache.getTotalSize(), 80);
}

TEST_F(FileCacheTest, AFileLargerThanTheWholeLimitIsDeletedAndRefused)
{
    FileCache cache;
    // 150 exceeds the limit even in an empty cache, so the file is deleted, the insert is refused
    // and the total stays 0.
    cache.setMaxCacheSize(100);
    const QString big = file("big", 150);
    EXPECT_FALSE(cache.insert("big", big));
    EXPECT_FALSE(exists(big));
    EXPECT_FALSE(cache.contains("big"));
    EXPECT_EQ(cache.getTotalSize(), 0);
}

TEST_F(FileCacheTest, AFileLargerThanTheLimitEvictsEverythingBeforeIt)
{
    FileCache cache;
    // Inserting big makes 60 + 150 = 210: small is evicted first, 150 is still over the limit, so
    // big itself is deleted as well.
    cache.setMaxCacheSize(100);
    const QString small = file("small", 60);
    const QString big = file("big", 150);
    ASSERT_TRUE(cache.insert("small", small));
    EXPECT_FALSE(cache.insert("big", big));
    EXPECT_FALSE(exists(small)) << "the older file goes first";
    EXPECT_FALSE(exists(big));
    EXPECT_EQ(cache.getTotalSize(), 0);
}

TEST_F(FileCacheTest, AFileExactlyAtTheLimitIsKept)
{
    FileCache cache;
    // Only a total greater than the limit evicts; 100 at a limit of 100 stays.
    cache.setMaxCacheSize(100);
    const QString exact = file("exact", 100);
    EXPECT_TRUE(cache.insert("exact", exact));
    EXPECT_TRUE(exists(exact));
    EXPECT_EQ(cache.getTotalSize(), 100);
}

// Limits beyond the signed range are limits like any other: nothing is evicted under them.
TEST_F(FileCacheTest, AHugeLimitKeepsEveryFile)
{
    // 2^63 and 2^64 − 1 both lie beyond the largest signed 64-bit value, and 90 bytes stays under
    // either.
    for (const std::uint64_t limit : {std::uint64_t(1) << 63, ~std::uint64_t(0)}) {
        SCOPED_TRACE(limit);
        FileCache cache;
        cache.setMaxCacheSize(limit);
        const QString a = file("a", 60);
        const QString b = file("b", 30);
        EXPECT_TRUE(cache.insert("a", a));
        EXPECT_TRUE(cache.insert("b", b));
        EXPECT_TRUE(exists(a) && exists(b));
        EXPECT_EQ(cache.getTotalSize(), 90);
        // Clearing deletes a and b so the next pass starts from an empty folder.
        cache.clear();
    }
}

TEST_F(FileCacheTest, LoweringTheLimitEvictsOnlyAtTheNextInsert)
{
    FileCache cache;
    const QString a = file("a", 60);
    const QString b = file("b", 30);
    ASSERT_TRUE(cache.insert("a", a));
    // Setting the limit evicts nothing by itself.
    cache.setMaxCacheSize(50);
    EXPECT_TRUE(exists(a));
    EXPECT_EQ(cache.getTotalSize(), 60);
    // The insert brings the total to 90 > 50, and a, the oldest, goes, leaving 30.
    EXPECT_TRUE(cache.insert("b", b));
    EXPECT_FALSE(exists(a));
    EXPECT_EQ(cache.getTotalSize(), 30);
}

// ---- Files deleted outside the cache

TEST_F(FileCacheTest, RemovingAKeyWhoseFileVanishedLeavesTheTotal)
{
    FileCache cache;
    const QString a = file("a", 60);
    const QString b = file("b", 30);
    ASSERT_TRUE(cache.insert("a", a));
    ASSERT_TRUE(cache.insert("b", b));
    // The file is deleted behind the cache's back; the entry stays.
    ASSERT_TRUE(QFile::remove(a));
    EXPECT_TRUE(cache.contains("a")) << "the file itself is not looked at";

    // Remove subtracts the file's present size, 0 for a vanished file, so the total stays 90.
    EXPECT_TRUE(cache.remove("a"));
    EXPECT_FALSE(cache.contains("a"));
    EXPECT_EQ(cache.getTotalSize(), 90);

    // Removing b would leave 60, but once the last entry is gone the total is set back to 0.
    EXPECT_TRUE(cache.remove("b"));
    EXPECT_FALSE(exists(b));
    EXPECT_EQ(cache.getTotalSize(), 0) << "an emptied cache starts again from 0";
}

TEST_F(FileCacheTest, RemoveAccountsTheFilesPresentSize)
{
    FileCache cache;
    const QString a = file("a", 60);
    const QString b = file("b", 30);
    ASSERT_TRUE(cache.insert("a", a));
    ASSERT_TRUE(cache.insert("b", b));
    // The file is rewritten at 20 bytes, so remove subtracts 20 rather than 60: 90 − 20 = 70.
    file("a", 20); // rewritten smaller behind the cache's back
    EXPECT_TRUE(cache.remove("a"));
    EXPECT_FALSE(exists(a));
    EXPECT_EQ(cache.getTotalSize(), 70);
}

TEST_F(FileCacheTest, StaleSizesStayUntilEvictionEmptiesTheCache)
{
    FileCache cache;
    cache.setMaxCacheSize(100);
    const QString a = file("a", 60);
    const QString b = file("b", 30);
    const QString c = file("c", 20);
    ASSERT_TRUE(cache.insert("a", a));
    ASSERT_TRUE(cache.insert("b", b));
    ASSERT_TRUE(QFile::remove(a));
    // 110 bytes: a goes without lowering the total, so b goes too.
    EXPECT_TRUE(cache.insert("c", c));
    EXPECT_FALSE(cache.contains("a"));
    EXPECT_FALSE(cache.contains("b"));
    EXPECT_FALSE(exists(b));
    EXPECT_TRUE(cache.contains("c"));
    // The total stays at 80 although only c's 20 bytes remain.
    EXPECT_EQ(cache.getTotalSize(), 80);
}

TEST_F(FileCacheTest, ClearDeletesEveryFileAndResetsTheTotal)
{
    FileCache cache;
    const QString a = file("a", 60);
    const QString b = file("b", 30);
    ASSERT_TRUE(cache.insert("a", a));
    ASSERT_TRUE(cache.insert("b", b));
    // b's file is already gone before clear, and clear still ends at a total of 0.
    ASSERT_TRUE(QFile::remove(b));
    cache.clear();
    EXPECT_FALSE(exists(a));
    EXPECT_FALSE(cache.contains("a"));
    EXPECT_FALSE(cache.contains("b"));
    EXPECT_EQ(cache.getTotalSize(), 0);
    EXPECT_TRUE(cache.touch("a").isNull());
}

// ---- The index

TEST_F(FileCacheTest, SaveThenLoadRestoresEntriesOrderAndLimit)
{
    FileCache cache;
    // After a 60, b 30 and c 20 are inserted and a is touched, the recency order is a, c, b.
    cache.setMaxCacheSize(1000);
    const QString a = file("a", 60);
    const QString b = file("b", 30);
    const QString c = file("c", 20);
    ASSERT_TRUE(cache.insert("a", a));
    ASSERT_TRUE(cache.insert("b", b));
    ASSERT_TRUE(cache.insert("c", c));
    cache.touch("a"); // recency: a, c, b
    ASSERT_TRUE(cache.saveIndex(indexPath()));

    qulonglong limit = 0;
    // The index lists the most recently used entry first, and records the limit.
    const std::vector<IndexElement> saved = readIndex(indexPath(), &limit);
    EXPECT_EQ(limit, 1000u);
    ASSERT_EQ(saved.size(), 3u);
    EXPECT_EQ(saved[0].key, "a");
    EXPECT_EQ(saved[1].key, "c");
    EXPECT_EQ(saved[2].key, "b");
    EXPECT_EQ(saved[0].path, a);
    EXPECT_EQ(saved[0].size, 60u);
    EXPECT_EQ(saved[2].size, 30u);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const IndexElement& element : saved) {
        EXPECT_TRUE(element.date.isValid()) << element.key.toStdString();
        // Each date is the insert time in UTC: never in the future and within a minute of now.
        EXPECT_LE(element.date.secsTo(now), 60) << "the date is the time of the insert";
        EXPECT_GE(element.date.secsTo(now), 0);
    }

    FileCache loaded;
    ASSERT_TRUE(loaded.loadIndex(indexPath()));
    EXPECT_EQ(loaded.getMaxCacheSize(), 1000u);
    // The total is rebuilt from the stored sizes: 60 + 30 + 20 = 110.
    EXPECT_EQ(loaded.getTotalSize(), 110);
    // Touching b, then c, then a leaves a as the most recent and b as the oldest, the same order
    // as saved.
    EXPECT_EQ(loaded.touch("b"), b);
    EXPECT_EQ(loaded.touch("c"), c);
    EXPECT_EQ(loaded.touch("a"), a);
    // Touching in saved order from the oldest leaves the saved order; save again and compare all.
    ASSERT_TRUE(loaded.saveIndex(indexPath("again.ini")));
    qulonglong againLimit = 0;
    const std::vector<IndexElement> again = readIndex(indexPath("again.ini"), &againLimit);
    EXPECT_EQ(againLimit, 1000u);
    ASSERT_EQ(again.size(), saved.size());
    for (size_t element = 0; element < saved.size(); ++element) {
        EXPECT_EQ(again[element].key, saved[element].key);
        EXPECT_EQ(again[element].path, saved[element].path);
        EXPECT_EQ(again[element].size, saved[element].size);
        EXPECT_EQ(again[element].date, saved[element].date) << "touch does not change the date";
    }
}

TEST_F(FileCacheTest, LoadedOrderDecidesTheNextVictim)
{
    const QString a = file("a", 60);
    const QString b = file("b", 30);
    const QString c = file("c", 20);
    {
        FileCache cache;
        // The limit of 100 is saved with the index, and touching a makes b the oldest.
        cache.setMaxCacheSize(100);
        ASSERT_TRUE(cache.insert("a", a));
        ASSERT_TRUE(cache.insert("b", b));
        cache.touch("a"); // b is the oldest
        ASSERT_TRUE(cache.saveIndex(indexPath()));
    }
    FileCache loaded;
    ASSERT_TRUE(loaded.loadIndex(indexPath()));
    // c makes 110 > 100 under the loaded limit, so b, the oldest by the loaded order, is deleted
    // and 80 remains.
    EXPECT_TRUE(loaded.insert("c", c));
    EXPECT_FALSE(exists(b));
    EXPECT_TRUE(exists(a));
    EXPECT_EQ(loaded.getTotalSize(), 80);
}

TEST_F(FileCacheTest, SaveReplacesEverythingInTheIndexFile)
{
    {
        // A stray key that saveIndex must wipe out.
        QSettings old(indexPath(), QSettings::IniFormat);
        old.setValue("stale", 1);
    }
    writeIndex(indexPath(), {{"gone", "/nowhere", QDateTime::currentDateTimeUtc(), 5}}, nullptr);
    FileCache cache;
    // Saving an empty cache leaves an empty array and the default limit, and drops both the stray
    // key and the old element.
    ASSERT_TRUE(cache.saveIndex(indexPath()));
    QSettings index(indexPath(), QSettings::IniFormat);
    EXPECT_FALSE(index.contains("stale"));
    EXPECT_TRUE(readIndex(indexPath()).empty());
    EXPECT_EQ(index.value("maxCacheSize").toULongLong(), 10737418240ull);
}

TEST_F(FileCacheTest, LoadingAMissingIndexKeepsTheCache)
{
    FileCache cache;
    cache.setMaxCacheSize(500);
    const QString a = file("a", 60);
    ASSERT_TRUE(cache.insert("a", a));
    // A missing index file gives false and leaves the entries, total and limit untouched.
    EXPECT_FALSE(cache.loadIndex(indexPath("absent.ini")));
    EXPECT_TRUE(cache.contains("a"));
    EXPECT_EQ(cache.touch("a"), a);
    EXPECT_EQ(cache.getTotalSize(), 60);
    EXPECT_EQ(cache.getMaxCacheSize(), 500u);
}

TEST_F(FileCacheTest, LoadReplacesTheEntriesAndAccountsOnlyTheLoadedSizes)
{
    const QString x = file("x", 40);
    // The index carries x at 40 bytes and no limit.
    writeIndex(indexPath(), {{"x", x, QDateTime::currentDateTimeUtc(), 40}}, nullptr);

    FileCache cache;
    cache.setMaxCacheSize(1000);
    const QString a = file("a", 60);
    ASSERT_TRUE(cache.insert("a", a));
    // Loading drops a without deleting its file, counts only x's 40, and keeps the limit of 1000
    // because none is stored.
    ASSERT_TRUE(cache.loadIndex(indexPath()));
    EXPECT_FALSE(cache.contains("a")) << "loading empties the entries";
    EXPECT_TRUE(cache.contains("x"));
    EXPECT_EQ(cache.getTotalSize(), 40) << "the earlier total is not carried over";
    EXPECT_EQ(cache.getMaxCacheSize(), 1000u) << "no stored limit: the limit stays";
    EXPECT_TRUE(exists(a)) << "loading deletes no file of the dropped entries";

    // A second load replaces the entries again instead of adding them, so the total stays 40.
    ASSERT_TRUE(cache.loadIndex(indexPath()));
    EXPECT_EQ(cache.getTotalSize(), 40) << "loading the same index twice counts it once";
}

TEST_F(FileCacheTest, LoadSkipsRepeatedKeys)
{
    const QString first = file("first", 40);
    const QString second = file("second", 25);
    const QString other = file("other", 10);
    const QDateTime date = QDateTime::currentDateTimeUtc().addDays(-3);
    // Key k appears twice; the second k element is skipped and its file is left in place.
    writeIndex(indexPath(),
        {{"k", first, date, 40}, {"other", other, date, 10}, {"k", second, date, 25}}, nullptr);

    FileCache cache;
    ASSERT_TRUE(cache.loadIndex(indexPath()));
    EXPECT_EQ(cache.touch("k"), first) << "the first element of a key wins";
    // 40 for the first k plus 10 for other; the skipped 25 is not counted.
    EXPECT_EQ(cache.getTotalSize(), 50);
    ASSERT_TRUE(cache.saveIndex(indexPath("again.ini")));
    const std::vector<IndexElement> again = readIndex(indexPath("again.ini"));
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].key, "k");
    EXPECT_EQ(again[1].key, "other");
    // The date stored in the file (three days back) is kept, not replaced by the load time.
    EXPECT_EQ(again[0].date, date) << "the stored date is kept";
    EXPECT_TRUE(exists(second)) << "the repeated element's file is left alone";
}

TEST_F(FileCacheTest, LoadingPastTheLimitDeletesTheOldestFilesAtOnce)
{
    const QString x = file("x", 60);
    const QString y = file("y", 30);
    const QString z = file("z", 20);
    const QDateTime date = QDateTime::currentDateTimeUtc();
    const qulonglong limit = 100;
    // The stored sizes add up to 110 against a stored limit of 100.
    writeIndex(indexPath(), {{"x", x, date, 60}, {"y", y, date, 30}, {"z", z, date, 20}}, &limit);

    FileCache cache;
    ASSERT_TRUE(cache.loadIndex(indexPath()));
    EXPECT_EQ(cache.getMaxCacheSize(), 100u);
    // Loading evicts from the end of the list at once: z (20) goes and 90 remains.
    EXPECT_FALSE(cache.contains("z")) << "the last element is the least recently used";
    EXPECT_FALSE(exists(z));
    EXPECT_TRUE(cache.contains("x"));
    EXPECT_TRUE(cache.contains("y"));
    EXPECT_EQ(cache.getTotalSize(), 90);
}

TEST_F(FileCacheTest, LoadDoesNotLookAtTheIndexedFiles)
{
    const QString missing = QString::fromStdString(folder() + "/never-written");
    writeIndex(indexPath(), {{"m", missing, QDateTime::currentDateTimeUtc(), 70}}, nullptr);
    FileCache cache;
    // Load takes the stored entry and size without checking that the file exists.
    ASSERT_TRUE(cache.loadIndex(indexPath()));
    EXPECT_TRUE(cache.contains("m"));
    EXPECT_EQ(cache.touch("m"), missing);
    EXPECT_EQ(cache.getTotalSize(), 70) << "the stored size is accounted";
}

TEST_F(FileCacheTest, DroppingMissingFilesForgetsOnlyTheirEntriesAndSizes)
{
    const QString kept = file("kept", 40);
    const QString gone = QString::fromStdString(folder() + "/gone");
    const QDateTime date = QDateTime::currentDateTimeUtc();
    writeIndex(indexPath(), {{"gone", gone, date, 70}, {"kept", kept, date, 40}}, nullptr);
    FileCache cache;
    ASSERT_TRUE(cache.loadIndex(indexPath()));
    // Returns how many entries were dropped and subtracts their stored sizes: 110 − 70 = 40.
    EXPECT_EQ(cache.dropMissingFiles(), 1);
    EXPECT_FALSE(cache.contains("gone"));
    EXPECT_TRUE(cache.contains("kept"));
    EXPECT_EQ(cache.getTotalSize(), 40);
    EXPECT_EQ(readIndex(indexPath()).size(), 2u) << "the index file is not written";
    // The recency list lost the entry too: saving names only the kept file.
    ASSERT_TRUE(cache.saveIndex(indexPath("saved.ini")));
    const std::vector<IndexElement> saved = readIndex(indexPath("saved.ini"));
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].key, "kept");
    // Nothing is missing any more, so a second call drops 0.
    EXPECT_EQ(cache.dropMissingFiles(), 0);
}

} // namespace
