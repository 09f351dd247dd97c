// Cookie persistence of the browser process over the real stand-in cookie jar and the real secure
// stores: the stored text form, saving after a refresh, restoring into the jar, clearing at sign-out,
// finding one cookie, the fallback from the registry to protected memory to the encrypted buffer, and
// building cookies from the text fields of a cookie header.
//
// Every test runs in its own process, so the jar, the customer's state and the protected-memory key
// are fresh; the registry and the data-protection key live under the test's temporary home. The
// framework's threads run for every fixture test; the cookie operations run on the IO thread, where
// the jar answers and releases its visitors.

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <openssl/rand.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "native/Util/Event/Broker.h"
#include "native/Util/Logging.h"
#include "native/Util/WindowsRegistry.h"
#include "platform/cef/CefCookie.h"
#include "platform/cef/CefMessageLoop.h"
#include "platform/cef/CefTask.h"
#include "platform/win/WinFaults.h"
#include "platform/win/WinVersion.h"
#include "services/CustomerInfo.h"
#include "storage/CookieUtil.h"
#include "storage/SecureStorage.h"
#include "support/LogCapture.h"
#include "support/TempHome.h"

namespace {

using TestSupport::asFieldValue;

using Kelvra::CookieUtil;
using namespace std::chrono_literals;
using Summary = std::vector<std::string>;

// Upper bound for every wait on the IO thread; a hung task then becomes a test failure instead of
// a stuck test process.
constexpr auto deadline = 20s;

const std::string siteUrl = "https://www.example.test/account";

// Sets each field from the arguments in the same order the archive writes a time, so timeOf(2036,
// 3, 1, 2, 3, 4, 5, 6) appears in the stored text as "2036 3 1 2 3 4 5 6". Nothing checks that the
// weekday agrees with the date.
cef_time_t timeOf(int year, int month, int dayOfWeek, int dayOfMonth, int hour, int minute, int second,
                  int millisecond)
{
    cef_time_t time;
    time.year = year;
    time.month = month;
    time.day_of_week = dayOfWeek;
    time.day_of_month = dayOfMonth;
    time.hour = hour;
    time.minute = minute;
    time.second = second;
    time.millisecond = millisecond;
    return time;
}

// Renders every field, so comparing two descriptions compares whole times and shows readable
// differences; timeOf(2037, 1, 4, 1, 10, 20, 30, 0) becomes "2037/1/1 (weekday 4) 10:20:30.0".
std::string describe(const cef_time_t& time)
{
    return std::to_string(time.year) + "/" + std::to_string(time.month) + "/" + std::to_string(time.day_of_month)
        + " (weekday " + std::to_string(time.day_of_week) + ") " + std::to_string(time.hour) + ":"
        + std::to_string(time.minute) + ":" + std::to_string(time.second) + "." + std::to_string(time.millisecond);
}

// Every field, UTF-16 texts as their code units, so two cookies compare as their descriptions.
std::string units(const CefString& text)
{
    std::string out = "\"";
    for (const char16_t unit : text.ToString16()) {
        if (unit >= 0x20 && unit < 0x7f) {
            out += static_cast<char>(unit);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(unit));
            out += escaped;
        }
    }
    return out + "\"";
}

// Every field goes into the text, so EXPECT_EQ on two descriptions compares complete cookies and
// prints the field that differs.
std::string describe(const CefCookie& cookie)
{
    return "{name " + units(cookie.name) + ", value " + units(cookie.value) + ", domain " + units(cookie.domain)
        + ", path " + units(cookie.path) + ", secure " + std::to_string(cookie.secure) + ", httponly "
        + std::to_string(cookie.httponly) + ", creation " + describe(cookie.creation) + ", last_access "
        + describe(cookie.last_access) + ", has_expires " + std::to_string(cookie.has_expires) + ", expires "
        + describe(cookie.expires) + "}";
}

std::vector<std::string> describe(const std::vector<CefCookie>& cookies)
{
    std::vector<std::string> lines;
    for (const CefCookie& cookie : cookies)
        lines.push_back(describe(cookie));
    return lines;
}

// A set drops order and duplicates: two cookies named "sid" on different paths count as one name.
std::set<std::string> namesOf(const std::vector<CefCookie>& cookies)
{
    std::set<std::string> names;
    for (const CefCookie& cookie : cookies)
        names.insert(cookie.name.ToString());
    return names;
}

// An empty domain leaves the jar to treat the cookie as one for the URL's host. secure,
// has_expires and the three times keep whatever a default-constructed CefCookie holds.
CefCookie makeCookie(const std::string& name, const std::string& value, const std::string& domain = "",
                     const std::string& path = "/", bool httponly = false)
{
    CefCookie cookie;
    cookie.name = CefString(name);
    cookie.value = CefString(value);
    cookie.domain = CefString(domain);
    cookie.path = CefString(path);
    cookie.httponly = httponly ? 1 : 0;
    return cookie;
}

template <class T> T await(std::future<T>& future)
{
    // On timeout the failure is recorded and a default-constructed T (an empty list for cookie
    // lookups) is returned, so the test goes on and fails at its later checks instead of blocking
    // on get().
    if (future.wait_for(deadline) != std::future_status::ready) {
        ADD_FAILURE() << "timed out waiting for the IO thread";
        return T();
    }
    return future.get();
}

// Runs the function on the framework's IO thread and returns when it has run.
void onIo(const std::function<void()>& function)
{
    // The promise is held by a shared_ptr that the closure copies, so it outlives this frame if
    // the wait times out and the task runs later.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    // An ASSERT inside a void helper only leaves this helper, not the calling test; if posting
    // fails, the function never runs and nothing is waited for.
    ASSERT_TRUE(CefPostTask(TID_IO, CefCreateClosureTask([function, done] {
        function();
        done->set_value();
    })));
    ASSERT_EQ(finished.wait_for(deadline), std::future_status::ready) << "timed out waiting for the IO thread";
}

// Lets the chains of IO tasks started so far run out (an operation's answer may start another one).
void settle()
{
    // Each round posts an empty task and waits for it, so tasks queued ahead of it have run; a
    // task that posts a follow-up puts it behind, and the next round drains that one. Chains
    // deeper than eight rounds are not waited for.
    for (int round = 0; round < 8; ++round)
        onIo([] {});
}

// Visitor that gathers every visited cookie and hands the list over when the jar releases it,
// which happens on the IO thread once the visit is over.
class Collector : public CefCookieVisitor {
public:
    explicit Collector(std::shared_ptr<std::promise<std::vector<CefCookie>>> done)
        : m_done(std::move(done))
    {
    }
    // Fulfilling the promise in the destructor, not in Visit, means a visit with no cookies, where
    // Visit is never called, still answers with an empty list.
    ~Collector() override { m_done->set_value(m_cookies); }

    // Returning true keeps the visit going; the delete flag is left untouched, so nothing is
    // removed from the jar.
    bool Visit(const CefCookie& cookie, int, int, bool&) override
    {
        m_cookies.push_back(cookie);
        return true;
    }

private:
    std::shared_ptr<std::promise<std::vector<CefCookie>>> m_done;
    std::vector<CefCookie> m_cookies;
    IMPLEMENT_REFCOUNTING(Collector);
};

// What the jar sends to the URL, HttpOnly cookies included.
std::vector<CefCookie> jarFor(const std::string& url)
{
    auto done = std::make_shared<std::promise<std::vector<CefCookie>>>();
    std::future<std::vector<CefCookie>> cookies = done->get_future();
    // The second argument asks for HttpOnly cookies too. The visitor is reference counted, so the
    // jar's release of it is what fulfils the future that await reads.
    EXPECT_TRUE(CefCookieManager::GetGlobalManager(nullptr)->VisitUrlCookies(CefString(url), true, new Collector(done)));
    return await(cookies);
}

// Counts the answers of the jar's set operations.
class SetCounter : public CefSetCookieCallback {
public:
    void OnComplete(bool success) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // One entry per answered set in arrival order, so a test can compare both the number of
        // answers and each success flag.
        m_results.push_back(success);
    }
    std::vector<bool> results() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_results;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<bool> m_results;
    IMPLEMENT_REFCOUNTING(SetCounter);
};

void putInJar(const std::string& url, const CefCookie& cookie)
{
    CefRefPtr<SetCounter> counter = new SetCounter();
    // The answer arrives through IO tasks, so settle runs before the check; exactly one successful
    // answer is required, and a refused cookie is named in the message.
    ASSERT_TRUE(CefCookieManager::GetGlobalManager(nullptr)->SetCookie(CefString(url), cookie, counter));
    settle();
    ASSERT_EQ(counter->results(), std::vector<bool>{true}) << "the jar refused " << describe(cookie);
}

void emptyJar()
{
    // An empty URL and an empty name select every cookie; with no callback, settle is the only way
    // to wait for the deletion.
    CefCookieManager::GetGlobalManager(nullptr)->DeleteCookies(CefString(), CefString(), nullptr);
    settle();
}

// Built from data and size so that embedded NULs and the bytes after them reach the store, which
// the NUL test relies on.
QByteArray bytesOf(const std::string& text) { return QByteArray(text.data(), static_cast<int>(text.size())); }

// The cookie text the registry holds, as the next run of the program would read it.
std::string storedText()
{
    // A fresh persistent store reads what the registry holds, independent of the CookieUtil under
    // test and its volatile copy. The result of getCookie is ignored, so nothing stored reads as
    // "".
    const boost::shared_ptr<Kelvra::SecureStorage> store = Kelvra::makePersistentSecureStorage();
    QByteArray text;
    store->getCookie(text);
    return text.toStdString();
}

// Leaves a cookie text in the registry, as a previous run would have.
void storeText(const std::string& text)
{
    const boost::shared_ptr<Kelvra::SecureStorage> store = Kelvra::makePersistentSecureStorage();
    ASSERT_TRUE(store->saveCookie(bytesOf(text)));
}

bool registryHoldsCookie()
{
    // True while the value "Z" exists under the program key; tests use it to tell whether a
    // deletion or a failed save left nothing in the registry.
    return Kelvra::WindowsRegistry::hasRegistryValue(Kelvra::WindowsRegistry::programKey, QStringLiteral("Z"));
}

// One record normalised from either log form, so plain and structured lines compare alike.
struct Record {
    std::string level;
    std::string function; // as a structured record shows it: "Kelvra>CookieUtil>saveCookies"
    std::string text;
};

// The function field of the operation's records.
std::string functionOf(const std::string& operation) { return asFieldValue("Kelvra::CookieUtil::" + operation); }

std::string levelName(char letter)
{
    // Maps the one-letter level of structured entries to the words plain lines carry, so summaries
    // look the same for both; an unknown letter passes through as itself.
    switch (letter) {
    case 'T':
        return "TRACE";
    case 'D':
        return "DEBUG";
    case 'I':
        return "INFO";
    case 'W':
        return "WARNING";
    case 'E':
        return "ERROR";
    default:
        return std::string(1, letter);
    }
}

// The records of the category "CookieUtil" in order: plain ones ("INFO in CookieUtil ..., function F :
// text") and structured ones, the latter with the event as text.
std::vector<Record> cookieRecords(const TestSupport::LogRecords& logs)
{
    // Two leading tokens, the level word, "in CookieUtil", an optional line number, an optional
    // function and, after the colon, an optional text; the three groups become level, function and
    // text. Static, so it is compiled once.
    static const std::regex plain(
        R"(^\S+\s+\S+ (TRACE|DEBUG|INFO|WARNING|ERROR) in CookieUtil(?: line \d+)?(?:, function (\S+))? :(?: (.*))?$)");
    std::vector<Record> found;
    for (const TestSupport::LogEntry& entry : logs.entries()) {
        std::smatch match;
        // Structured entries are chosen by category; a line counts as plain only when it carries
        // no event and matches the pattern, so records of other categories are ignored.
        if (entry.category == "CookieUtil")
            found.push_back({levelName(entry.level), entry.field("function"), entry.event});
        else if (entry.event.empty() && std::regex_match(entry.line, match, plain))
            found.push_back({match[1].str(), asFieldValue(match[2].str()), match[3].str()});
    }
    return found;
}

// ---- The fixture: framework threads, one CookieUtil made on the IO thread

class CookieUtilTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        // Logs are captured before anything can log, and the trace level lets the TRACE records
        // that the expected summaries contain through.
        logs = TestSupport::captureLogs();
        Kelvra::Logging::instance().setMinLogLevel("trace");
        // The threads must run before onIo can post; the CookieUtil is made on the IO thread,
        // where all its operations are later called.
        CefStandIn::startThreads(CefStandIn::ProcessKind::Browser);
        onIo([this] { util = std::make_unique<CookieUtil>(); });
    }

    void TearDown() override
    {
        // Destroyed on the IO thread while that thread still runs, which onIo needs; faults are
        // cleared last so no failure injected by a test lingers.
        onIo([this] { util.reset(); });
        CefStandIn::stopThreads();
        WinStandIn::clearFaults();
    }

    std::vector<CefCookie> readStorage()
    {
        std::vector<CefCookie> cookies;
        // Capturing by reference is fine because onIo returns only after the task has run.
        onIo([&] { cookies = util->getCookiesFromStorage(); });
        return cookies;
    }

    void save(const std::vector<CefCookie>& cookies)
    {
        // Every save names siteUrl, which only the jar-based operations use.
        onIo([&] { util->saveCookies(cookies, CefString(siteUrl)); });
    }

    std::vector<Record> records() const { return cookieRecords(*logs); }

    // "LEVEL text" of each record, for comparing whole sequences.
    Summary summary() const
    {
        Summary lines;
        for (const Record& record : records())
            lines.push_back(record.level + " " + record.text);
        return lines;
    }

    // Counts records whose text equals the argument exactly, regardless of level.
    std::size_t count(const std::string& text) const
    {
        std::size_t found = 0;
        for (const Record& record : records())
            found += record.text == text ? 1 : 0;
        return found;
    }

    std::shared_ptr<TestSupport::LogRecords> logs;
    std::unique_ptr<CookieUtil> util;
};

// Read answered by the volatile copy: only the opening record is logged.
const Summary readFromVolatile{"INFO Get cookies from secure storage"};
// Volatile copy empty, registry copy found and written back into volatile storage.
const Summary readFromPersistent{
    "INFO Get cookies from secure storage",
    "TRACE Could not find cookie in volatile storage, checking persistent storage",
    "TRACE Found cookie in persistent storage.  Saving to volatile.",
};
// Neither copy holds anything; the read then gives an empty list.
const Summary readNothing{
    "INFO Get cookies from secure storage",
    "TRACE Could not find cookie in volatile storage, checking persistent storage",
    "INFO Could not find cookie. qvzLength: 0",
};

// ---- The stored text form

// Two cookies with every field distinct: the first without expiry (its in-memory expiry is never
// written), the second with an expiry and a value outside ASCII.
std::vector<CefCookie> goldenCookies()
{
    // has_expires stays 0 although expires is set, so the archive skips the expiry and a read
    // gives a zero time there.
    CefCookie session = makeCookie("sid", "abc", ".example.test", "/", true);
    session.expires = timeOf(2040, 6, 5, 1, 12, 0, 0, 0);
    session.last_access = timeOf(2036, 3, 1, 2, 3, 4, 5, 6);
    session.creation = timeOf(2035, 7, 0, 8, 9, 10, 11, 12);

    CefCookie lasting = makeCookie("lang", "", "www.example.test", "/account");
    // Set as UTF-16 so the archive must write its UTF-8 form, five bytes for "été".
    lasting.value = CefString(u"\u00e9t\u00e9");
    lasting.has_expires = 1;
    lasting.secure = 1;
    lasting.expires = timeOf(2037, 1, 4, 1, 10, 20, 30, 0);
    lasting.last_access = timeOf(2034, 11, 2, 13, 14, 15, 16, 17);
    lasting.creation = timeOf(2033, 10, 3, 18, 19, 20, 21, 22);
    return {session, lasting};
}

// The fields go in a fixed order that differs from CefCookie's declaration: name, value, path,
// has_expires, the expiry only when has_expires is 1, domain, httponly, last_access, secure,
// creation. Each text is prefixed with its byte length, as in "13 .example.test".
TEST(CookieUtilArchiveTest, TwoCookiesAreWrittenFieldByFieldInTheirFixedOrder)
{
    // The archive header, then the list: its class information (tracking 0, version 0), count 2, item
    // version 0; the cookie's class information before the first cookie, the time's before the first time.
    const std::string expected = "22 serialization::archive 18 0 0 2 0 0 0 "
                                 // name, value, path, has_expires 0 (no expiry follows), domain
                                 "3 sid 3 abc 1 / 0 13 .example.test "
                                 // httponly, last_access (first time: class information 0 0), secure, creation
                                 "1 0 0 2036 3 1 2 3 4 5 6 0 2035 7 0 8 9 10 11 12 "
                                 // name, value (UTF-8, 5 bytes), path, has_expires 1, expires
                                 "4 lang 5 \xc3\xa9t\xc3\xa9 8 /account 1 2037 1 4 1 10 20 30 0 "
                                 // domain, httponly, last_access, secure, creation
                                 "16 www.example.test 0 2034 11 2 13 14 15 16 17 1 2033 10 3 18 19 20 21 22\n";
    // Static, so neither the IO thread nor a CookieUtil instance is needed.
    EXPECT_EQ(CookieUtil::serializeCookies(goldenCookies()), expected);
}

TEST(CookieUtilArchiveTest, ReadingBackGivesTheSameCookiesAndNoExpiryWhereNoneWasWritten)
{
    std::vector<CefCookie> expected = goldenCookies();
    // The unwritten expiry reads back as a default time; every other field, including the
    // non-ASCII value, must survive unchanged.
    expected[0].expires = cef_time_t();
    EXPECT_EQ(describe(CookieUtil::deserializeCookies(CookieUtil::serializeCookies(goldenCookies()))),
              describe(expected));
    // An empty list archives to a header and count 0 and reads back empty.
    EXPECT_TRUE(CookieUtil::deserializeCookies(CookieUtil::serializeCookies({})).empty());
}

TEST(CookieUtilArchiveTest, TextsAreWrittenUpToTheirFirstNul)
{
    CefCookie cookie = makeCookie("", "", "example.test", "/");
    // Length-counted construction keeps the NUL inside the text; only "ab" may be archived.
    cookie.name = CefString(std::u16string(u"ab\0cd", 5));
    // A value starting with NUL archives as an empty text, while the domain after it is read
    // normally.
    cookie.value = CefString(std::u16string(u"\0hidden", 7));
    const std::vector<CefCookie> read = CookieUtil::deserializeCookies(CookieUtil::serializeCookies({cookie}));
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].name.ToString16(), u"ab");
    EXPECT_TRUE(read[0].value.empty());
    EXPECT_EQ(read[0].domain.ToString(), "example.test");
}

TEST(CookieUtilArchiveTest, UnreadableTextThrowsAStandardException)
{
    const std::string whole = CookieUtil::serializeCookies(goldenCookies());
    // A string's length or a list's count beyond the text is refused before anything is allocated.
    const std::string hugeLength = "22 serialization::archive 18 0 0 1 0 0 0 4294967290 session";
    // A count of 4294967295 cookies with one short item following, handled the same way.
    const std::string hugeCount = "22 serialization::archive 18 0 0 4294967295 0 0 0 7 session";
    // Garbage, half an archive, an empty text and both oversized prefixes must each end in an
    // exception derived from std::exception.
    for (const std::string& text :
         {std::string("not an archive"), whole.substr(0, whole.size() / 2), std::string(), hugeLength, hugeCount})
        EXPECT_THROW(CookieUtil::deserializeCookies(text), std::exception) << "'" << text << "'";
}

// ---- Saving and reading the stored copy

TEST_F(CookieUtilTest, SaveWritesTheArchiveWithoutTerminatorToTheRegistryAndReadsItBack)
{
    save(goldenCookies());
    // A successful save logs exactly one record, from saveCookies.
    EXPECT_EQ(summary(), Summary{"INFO Saving cookie to secure storage"});
    EXPECT_EQ(records().front().function, functionOf("saveCookies"));
    // The registry holds exactly the archive text, with no terminator byte appended.
    EXPECT_EQ(storedText(), CookieUtil::serializeCookies(goldenCookies()));

    logs->clear();
    std::vector<CefCookie> expected = goldenCookies();
    expected[0].expires = cef_time_t();
    EXPECT_EQ(describe(readStorage()), describe(expected));
    // Only the opening record means the volatile copy answered, so the save wrote it as well as
    // the registry.
    EXPECT_EQ(summary(), readFromVolatile) << "a successful save refreshes the volatile copy";
    EXPECT_EQ(records().front().function, functionOf("getCookiesFromStorage"));
}

TEST_F(CookieUtilTest, SavingAnEmptyListKeepsTheStoredText)
{
    save({makeCookie("sid", "1", "example.test")});
    const std::string before = storedText();
    logs->clear();

    // An empty list logs only the trace below and writes nothing: the previous text and the cookie
    // read from it stay.
    save({});
    EXPECT_EQ(summary(), Summary{"TRACE No cookies found in request header"});
    EXPECT_EQ(storedText(), before);
    EXPECT_EQ(namesOf(readStorage()), std::set<std::string>{"sid"});
}

TEST_F(CookieUtilTest, NothingStoredReadsAnEmptyList)
{
    EXPECT_TRUE(readStorage().empty());
    EXPECT_EQ(summary(), readNothing);
}

TEST_F(CookieUtilTest, TextOnlyInTheRegistryIsCopiedToVolatileStorageOnTheFirstRead)
{
    // Only the registry holds text; the first read must fall back to it and copy it into volatile
    // storage.
    storeText(CookieUtil::serializeCookies(goldenCookies()));
    EXPECT_EQ(namesOf(readStorage()), (std::set<std::string>{"sid", "lang"}));
    EXPECT_EQ(summary(), readFromPersistent);

    // With the registry copy gone, only the volatile copy can answer.
    Kelvra::makePersistentSecureStorage()->deleteCookie();
    // With the registry value gone, a read that still finds both cookies can only have been
    // answered by the volatile copy.
    ASSERT_FALSE(registryHoldsCookie());
    logs->clear();
    EXPECT_EQ(namesOf(readStorage()), (std::set<std::string>{"sid", "lang"}));
    EXPECT_EQ(summary(), readFromVolatile);
}

TEST_F(CookieUtilTest, ANewerSaveIsNotHiddenByAnOlderVolatileCopy)
{
    storeText(CookieUtil::serializeCookies({makeCookie("old", "1", "example.test")}));
    // The read has copied the registry's "old" text into volatile storage.
    ASSERT_EQ(namesOf(readStorage()), std::set<std::string>{"old"}) << "the volatile store now holds the old text";

    // If the save left the volatile copy alone, the volatile-first read would still return "old".
    save({makeCookie("new", "2", "example.test")});
    logs->clear();
    EXPECT_EQ(namesOf(readStorage()), std::set<std::string>{"new"});
    EXPECT_EQ(summary(), readFromVolatile);
    EXPECT_EQ(namesOf(CookieUtil::deserializeCookies(storedText())), std::set<std::string>{"new"});
}

TEST_F(CookieUtilTest, ANewerSaveEmptiesAVolatileCopyThatCannotTakeIt)
{
    storeText(CookieUtil::serializeCookies({makeCookie("old", "1", "example.test")}));
    ASSERT_EQ(namesOf(readStorage()), std::set<std::string>{"old"});

    // The next memory protection call fails once, so the save cannot write the new text into
    // volatile storage.
    WinStandIn::failNext("CryptProtectMemory", 87);
    save({makeCookie("new", "2", "example.test")});
    logs->clear();
    // The read falls through to the registry and finds "new", which shows the failed save emptied
    // the volatile copy instead of leaving "old" there.
    EXPECT_EQ(namesOf(readStorage()), std::set<std::string>{"new"});
    EXPECT_EQ(summary(), readFromPersistent);
}

TEST_F(CookieUtilTest, StoredTextIsReadUpToItsFirstNul)
{
    // Bytes after the first NUL, including digits an archive reader could take as counts, must not
    // be read at all.
    storeText(CookieUtil::serializeCookies(goldenCookies()) + std::string(1, '\0') + "trailing bytes 7 x");
    EXPECT_EQ(namesOf(readStorage()), (std::set<std::string>{"sid", "lang"}));
    EXPECT_TRUE(logs->withEvent("Unable to read cookies").empty());
}

TEST_F(CookieUtilTest, UndecodableTextReadsEmptyAndDeletesBothCopies)
{
    const std::string whole = CookieUtil::serializeCookies(goldenCookies());
    // Inside the second cookie: the first one would decode, the rest would be empty records.
    const std::string truncated = whole.substr(0, whole.find("4 lang") + 8);
    // The text is rewritten for each case; the previous case already emptied both copies.
    for (const std::string& text : {std::string("not an archive"), truncated}) {
        SCOPED_TRACE(text);
        storeText(text);
        logs->clear();
        // The whole list is dropped, not just the part after the break.
        EXPECT_TRUE(readStorage().empty()) << "no cookie and no empty record reaches the jar";
        const std::vector<TestSupport::LogEntry> errors = logs->withEvent("Unable to read cookies");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].level, 'E');
        EXPECT_EQ(errors[0].category, "CookieUtil");
        EXPECT_EQ(errors[0].field("function"), functionOf("getCookiesFromStorage"));
        // The exception's message follows this marker in the log line.
        EXPECT_NE(errors[0].line.find("Comment In Log:"), std::string::npos) << "the exception's message";
        EXPECT_EQ(count("Delete cookies from secure storage"), 1u);
        EXPECT_FALSE(registryHoldsCookie());

        logs->clear();
        EXPECT_TRUE(readStorage().empty());
        // The next read logs readNothing, so the volatile copy was deleted along with the registry
        // value.
        EXPECT_EQ(summary(), readNothing) << "the volatile copy went too";
    }
}

TEST_F(CookieUtilTest, DeleteRemovesBothCopies)
{
    save({makeCookie("sid", "1", "example.test")});
    logs->clear();
    // Removes the registry value and the volatile copy; the later read must find nothing in
    // either.
    onIo([this] { util->deleteCookiesFromStorage(); });
    EXPECT_EQ(summary(), Summary{"INFO Delete cookies from secure storage"});
    EXPECT_FALSE(registryHoldsCookie());
    logs->clear();
    EXPECT_TRUE(readStorage().empty());
    EXPECT_EQ(summary(), readNothing);
}

// ---- Fallback when stores fail

struct PersistentFault {
    const char* name;
    const char* call;
    std::uint32_t error;
};

// gtest prints parameters with this, so failures show the case name instead of raw bytes.
void PrintTo(const PersistentFault& fault, std::ostream* out) { *out << fault.name; }

class CookieUtilRegistryFaultTest
    : public CookieUtilTest
    , public ::testing::WithParamInterface<PersistentFault> {
};

TEST_P(CookieUtilRegistryFaultTest, SaveLandsInProtectedMemoryOnly)
{
    // Every call of that kind fails for the whole test, so nothing can be written to the registry.
    WinStandIn::failAlways(GetParam().call, GetParam().error);
    save({makeCookie("sid", "1", "example.test")});
    // Only the ordinary save record appears: with protected memory working, no backup store is
    // made.
    EXPECT_EQ(summary(), Summary{"INFO Saving cookie to secure storage"}) << "protected memory takes it: no backup store";

    logs->clear();
    EXPECT_EQ(namesOf(readStorage()), std::set<std::string>{"sid"});
    EXPECT_EQ(summary(), readFromVolatile);
    // Faults are cleared before looking at the registry so the check sees what was actually
    // written, not another injected failure.
    WinStandIn::clearFaults();
    EXPECT_FALSE(registryHoldsCookie());
    EXPECT_EQ(storedText(), "");
}

// Each case is named after its name field, giving the test names RegistryWrite and DataProtection.
INSTANTIATE_TEST_SUITE_P(Faults, CookieUtilRegistryFaultTest,
                         ::testing::Values(PersistentFault{"RegistryWrite", "RegSetValueExW", 5},
                                           PersistentFault{"DataProtection", "CryptProtectData", 13}),
                         [](const ::testing::TestParamInfo<PersistentFault>& info) { return info.param.name; });

// Ways in which memory protection is not available.
struct MemoryProtectionFault {
    const char* name;
    bool windowsXP;
    const char* call;
    std::uint32_t error;
};

void PrintTo(const MemoryProtectionFault& fault, std::ostream* out) { *out << fault.name; }

class CookieUtilFallbackTest
    : public CookieUtilTest
    , public ::testing::WithParamInterface<MemoryProtectionFault> {
protected:
    void SetUp() override
    {
        // The variant of memory protection is chosen when the volatile store is made.
        if (GetParam().windowsXP)
            WinStandIn::setReportedVersion(5, 1, VER_NT_WORKSTATION);
        CookieUtilTest::SetUp();
    }

    // Fails registry writes and the case's memory protection step together, leaving only the
    // backup store able to hold the cookies.
    static void breakRegistryAndMemoryProtection()
    {
        WinStandIn::failAlways("RegSetValueExW", 5);
        WinStandIn::failAlways(GetParam().call, GetParam().error);
    }
};

TEST_P(CookieUtilFallbackTest, SaveLandsInABackupStoreThatServesLaterReads)
{
    breakRegistryAndMemoryProtection();
    save({makeCookie("first", "1", "example.test")});
    // The second record shows the backup store took over after both normal stores failed.
    EXPECT_EQ(summary(), (Summary{
                             "INFO Saving cookie to secure storage",
                             "INFO Saving cookies to backup volatile secure storage",
                         }));
    EXPECT_EQ(records().back().function, functionOf("handleSecureStorageWriteFailure"));
    // No loss is reported because the backup store accepted the cookies.
    EXPECT_TRUE(logs->withEvent("cookiesNotStored").empty());

    logs->clear();
    EXPECT_EQ(namesOf(readStorage()), std::set<std::string>{"first"});
    EXPECT_EQ(summary(), readFromVolatile);

    // The backup store is now the volatile store: a later save goes there without a new one.
    logs->clear();
    save({makeCookie("second", "2", "example.test")});
    // A single record again: the backup store now serves as the volatile store, so no second
    // backup is made.
    EXPECT_EQ(summary(), Summary{"INFO Saving cookie to secure storage"});
    EXPECT_EQ(namesOf(readStorage()), std::set<std::string>{"second"});

    WinStandIn::clearFaults();
    // Faults cleared so the registry read below is not itself failed.
    EXPECT_EQ(storedText(), "") << "nothing reached the registry";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CookieUtilFallbackTest,
    ::testing::Values(MemoryProtectionFault{"Crypt32Missing", false, "LoadLibraryW:crypt32", 126},
                      MemoryProtectionFault{"CryptProtectMemoryMissing", false, "GetProcAddress:CryptProtectMemory", 127},
                      MemoryProtectionFault{"CryptProtectMemoryFailing", false, "CryptProtectMemory", 87},
                      MemoryProtectionFault{"XPRtlEncryptMemoryFailing", true, "SystemFunction040", 13}),
    [](const ::testing::TestParamInfo<MemoryProtectionFault>& info) { return info.param.name; });

// A random source that gives nothing: the backup store then has no key and cannot encrypt.
int noRandomBytes(unsigned char*, int) { return 0; }
// Returning 0 reports failure under OpenSSL's RAND_METHOD conventions, for both the bytes and the
// status queries.
int noRandomStatus() { return 0; }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
class NoRandomSource {
public:
    NoRandomSource()
        : m_previous(RAND_get_rand_method())
    {
        m_method.bytes = noRandomBytes;
        m_method.pseudorand = noRandomBytes;
        m_method.status = noRandomStatus;
        RAND_set_rand_method(&m_method);
    }
    ~NoRandomSource() { RAND_set_rand_method(m_previous); }

private:
    const RAND_METHOD* m_previous;
    // Value-initialised, so every entry not set in the constructor is null.
    RAND_METHOD m_method{};
};
#pragma GCC diagnostic pop

TEST_F(CookieUtilTest, WhenEvenTheBackupStoreFailsTheLossIsLoggedAsAnError)
{
    // The registry can't encrypt and memory protection fails, so the backup store is the last
    // option, and without random bytes it gets no key.
    WinStandIn::failAlways("CryptProtectData", 13);
    WinStandIn::failAlways("CryptProtectMemory", 87);
    {
        // Scoped to the save alone, so the later read and the rest of the process get the normal
        // random source back.
        NoRandomSource noRandom;
        save({makeCookie("sid", "1", "example.test")});
    }
    const std::vector<Record> found = records();
    ASSERT_EQ(summary(), (Summary{
                             "INFO Saving cookie to secure storage",
                             "INFO Saving cookies to backup volatile secure storage",
                             "ERROR cookiesNotStored",
                         }));
    // Position 0 means the last record's function starts with the CookieUtil prefix, whichever of
    // its methods logged the loss.
    EXPECT_EQ(found.back().function.find(functionOf("")), 0u) << found.back().function;

    logs->clear();
    // Nothing was kept anywhere, so the read comes back empty.
    EXPECT_TRUE(readStorage().empty());
}

// ---- Refreshing the stored copy from the jar

TEST_F(CookieUtilTest, RefreshStoresWhatTheJarSendsToTheUrlHttpOnlyIncluded)
{
    // A domain cookie marked HttpOnly, which the visit must still include.
    putInJar(siteUrl, makeCookie("sid", "1", "example.test", "/", true));
    // A host cookie on /account, which the URL's path matches.
    putInJar(siteUrl, makeCookie("pref", "2", "", "/account"));
    // Foreign host and a path outside /account: neither may be stored.
    putInJar("https://other.test/", makeCookie("foreign", "3"));
    putInJar("https://www.example.test/shop", makeCookie("cart", "4", "", "/shop"));

    onIo([this] { util->refreshCookies(CefString(siteUrl)); });
    settle();
    const std::vector<CefCookie> sent = jarFor(siteUrl);
    EXPECT_EQ(namesOf(sent), (std::set<std::string>{"sid", "pref"}));
    // The stored text must be exactly the archive of what the jar sends to the URL, in the jar's
    // order.
    EXPECT_EQ(storedText(), CookieUtil::serializeCookies(sent));
    // A single refresh leads to a single save.
    EXPECT_EQ(count("Saving cookie to secure storage"), 1u);
}

TEST_F(CookieUtilTest, RefreshOfAUrlWithoutCookiesKeepsTheStoredText)
{
    save({makeCookie("sid", "1", "example.test")});
    const std::string before = storedText();
    logs->clear();

    onIo([this] { util->refreshCookies(CefString("https://empty.test/")); });
    settle();
    // The visit finds no cookies and reports that, yet writes nothing, so the earlier text stays.
    EXPECT_EQ(summary(), Summary{"TRACE No cookies found in request header"}) << "the empty visit still reports";
    EXPECT_EQ(storedText(), before);
}

TEST_F(CookieUtilTest, RefreshOfAnEmptyUrlDoesNothing)
{
    putInJar(siteUrl, makeCookie("sid", "1"));
    // An empty URL starts no visit: no record at all and no registry value.
    onIo([this] { util->refreshCookies(CefString()); });
    settle();
    EXPECT_TRUE(summary().empty());
    EXPECT_FALSE(registryHoldsCookie());
}

TEST_F(CookieUtilTest, ANewerRefreshSupersedesOneStillCollecting)
{
    putInJar(siteUrl, makeCookie("sid", "1"));
    putInJar("https://other.test/", makeCookie("foreign", "2"));

    // Both refreshes start inside one IO task, so the first visit is still running when the second
    // starts.
    onIo([this] {
        util->refreshCookies(CefString(siteUrl));
        util->refreshCookies(CefString("https://other.test/"));
    });
    settle();
    // Only the later refresh saves, so the stored text holds "foreign" and not "sid".
    EXPECT_EQ(count("Saving cookie to secure storage"), 1u);
    EXPECT_EQ(namesOf(CookieUtil::deserializeCookies(storedText())), std::set<std::string>{"foreign"});
}

TEST_F(CookieUtilTest, AVisitEndingAfterTheCookieUtilWentSavesNothing)
{
    putInJar(siteUrl, makeCookie("sid", "1"));
    onIo([this] {
        util->refreshCookies(CefString(siteUrl));
        // The CookieUtil goes before its visit can end; the visit's completion must then neither
        // save nor write to the registry.
        util.reset();
    });
    settle();
    EXPECT_EQ(count("Saving cookie to secure storage"), 0u);
    EXPECT_FALSE(registryHoldsCookie());
}

// ---- Restoring into the jar

TEST_F(CookieUtilTest, RestorePutsTheStoredCookiesBackIntoTheJarWithoutARefresh)
{
    putInJar(siteUrl, makeCookie("sid", "1", "example.test", "/", true));
    putInJar(siteUrl, makeCookie("pref", "2", "", "/account"));
    // Fills the stored copy from the jar.
    onIo([this] { util->refreshCookies(CefString(siteUrl)); });
    settle();
    const std::vector<CefCookie> saved = jarFor(siteUrl);
    ASSERT_EQ(saved.size(), 2u);

    // The jar is emptied so that only the restore can put cookies back.
    emptyJar();
    ASSERT_TRUE(jarFor(siteUrl).empty());
    logs->clear();
    onIo([this] { util->restoreCookies(CefString(siteUrl)); });
    settle();
    const std::vector<CefCookie> restored = jarFor(siteUrl);
    ASSERT_EQ(restored.size(), saved.size());
    for (std::size_t index = 0; index < saved.size(); ++index) {
        // The jar makes a cookie set with a named domain a domain cookie, so only the domain may differ.
        CefCookie expected = saved[index];
        // Only the domain is taken from the restored cookie; every other field, including the
        // times, must come back as saved.
        expected.domain = restored[index].domain;
        EXPECT_EQ(describe(restored[index]), describe(expected));
    }
    EXPECT_EQ(restored[1].domain.ToString(), ".example.test");
    // Cookies the restore adds must not set off a refresh and with it a save.
    EXPECT_EQ(count("Saving cookie to secure storage"), 0u) << "restored cookies cause no refresh";
    const std::vector<TestSupport::LogEntry> adding = logs->withEvent("addingCookies");
    ASSERT_EQ(adding.size(), 1u);
    // The record gives the number of cookies handed to the jar and the URL.
    EXPECT_EQ(adding[0].field("num"), "2");
    EXPECT_EQ(adding[0].field("url"), asFieldValue(siteUrl));
}

TEST_F(CookieUtilTest, RestoreWithNothingStoredAddsNothing)
{
    onIo([this] { util->restoreCookies(CefString(siteUrl)); });
    settle();
    EXPECT_TRUE(jarFor(siteUrl).empty());
    const std::vector<TestSupport::LogEntry> adding = logs->withEvent("addingCookies");
    ASSERT_EQ(adding.size(), 1u);
    // Nothing stored still logs the attempt, with a count of 0.
    EXPECT_EQ(adding[0].field("num"), "0");
}

// ---- Adding cookies: the domain must occur in the URL text

TEST_F(CookieUtilTest, CookieWhoseDomainIsNotInTheUrlTextIsSkippedWithAWarning)
{
    // warned: a CookieWrongDomain warning is expected; stored: the cookie ends up in the jar for
    // the URL.
    struct Case {
        const char* name;
        const char* domain;
        const char* url;
        bool warned;
        bool stored; // only when not warned: whether the jar took it
    };
    const Case cases[] = {
        {"dotDomainAtItsOwnHost", ".example.test", "https://example.test/", true, false},
        {"dotDomainAtASubdomain", ".example.test", "https://www.example.test/", false, true},
        {"plainDomainAtASubdomain", "example.test", "https://www.example.test/", false, true},
        {"emptyDomain", "", "https://example.test/", false, true},
        {"foreignDomain", "other.test", "https://example.test/", true, false},
        {"otherCase", "Example.test", "https://example.test/", true, false},
        // The text test is no domain match: the jar itself refuses the cookie.
        {"domainOnlyInTheQuery", "a.example", "https://evil.test/?a.example", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs->clear();
        CefRefPtr<SetCounter> counter = new SetCounter();
        bool answer = false;
        // The counter is handed to addCookies, so its answers show which cookies were actually
        // offered to the jar.
        onIo([&] { answer = util->addCookies({makeCookie(c.name, "v", c.domain)}, CefString(c.url), counter); });
        settle();
        EXPECT_TRUE(answer);
        const std::vector<TestSupport::LogEntry> warnings = logs->withEvent("CookieWrongDomain");
        if (c.warned) {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0].level, 'W');
            EXPECT_EQ(warnings[0].category, "CookieUtil");
            EXPECT_EQ(warnings[0].field("cookie"), c.name);
            EXPECT_EQ(warnings[0].field("domain"), c.domain);
            EXPECT_EQ(warnings[0].field("function"), functionOf("addCookies"));
            // A skipped cookie never reaches the jar, so the counter stays empty.
            EXPECT_TRUE(counter->results().empty()) << "no set was asked for";
        } else {
            EXPECT_TRUE(warnings.empty());
            // A cookie that passes the check gets exactly one answer, true or false as the jar
            // decides.
            EXPECT_EQ(counter->results(), std::vector<bool>{c.stored});
        }
        EXPECT_EQ(namesOf(jarFor(c.url)).count(c.name), c.stored ? 1u : 0u);
    }
}

TEST_F(CookieUtilTest, AddSetsTheOthersWhenOneIsSkippedAndAlwaysAnswersTrue)
{
    CefRefPtr<SetCounter> counter = new SetCounter();
    bool answer = false;
    onIo([&] {
        // "b" names a domain absent from the URL text and is skipped; "a" matches the URL's text
        // and "c" has an empty domain.
        answer = util->addCookies(
            {makeCookie("a", "1", "example.test"), makeCookie("b", "2", "other.test"), makeCookie("c", "3")},
            CefString(siteUrl), counter);
    });
    settle();
    EXPECT_TRUE(answer);
    // Two answers for the two cookies offered; the skipped one gets none.
    EXPECT_EQ(counter->results(), (std::vector<bool>{true, true}));
    EXPECT_EQ(namesOf(jarFor(siteUrl)), (std::set<std::string>{"a", "c"}));
    // The adding record comes before the warning, so the count is logged before any check.
    EXPECT_EQ(summary(), (Summary{"INFO addingCookies", "WARNING CookieWrongDomain"}));
    const std::vector<TestSupport::LogEntry> adding = logs->withEvent("addingCookies");
    ASSERT_EQ(adding.size(), 1u);
    // The count covers all three cookies given, including the skipped one.
    EXPECT_EQ(adding[0].field("num"), "3");
    EXPECT_EQ(adding[0].field("url"), asFieldValue(siteUrl));
    EXPECT_EQ(adding[0].field("function"), functionOf("addCookies"));
}

// ---- Clearing at sign-out

// Takes each event on the publishing thread, so a test sees when it was published.
class RecordingQueue : public Kelvra::Event::Queue {
public:
    RecordingQueue()
        : Queue(Kelvra::Event::Slot([](const Kelvra::Event::Arguments&) {}), 0)
    {
    }
    void push(const Kelvra::Event::Arguments&) override
    {
        ++events;
        onIoThread = CefCurrentlyOn(TID_IO);
    }
    // Nothing is queued, so there is nothing to flush.
    void flush() override { }

    // Atomic because the IO thread writes these while the test thread reads them.
    std::atomic<int> events{0};
    std::atomic<bool> onIoThread{false};
};

class CookieUtilClearTest : public CookieUtilTest {
protected:
    void SetUp() override
    {
        CookieUtilTest::SetUp();
        // Committed before the subscription exists, so any event this commit publishes cannot
        // reach the queue.
        Kelvra::CustomerInfo::setAuthenticationState(Kelvra::CustomerInfo::SignedOut);
        Kelvra::CustomerInfo::commitChanges();
        subscription = Kelvra::Event::subscribe("CustomerInfo.AuthenticationState.none", noneEvents);
        // Four cookies for the site URL, plus an "a" for another host that clearing must leave
        // alone.
        for (const char* name : {"a", "b", "c", "keep"})
            putInJar(siteUrl, makeCookie(name, "1", "example.test"));
        putInJar("https://other.test/", makeCookie("a", "foreign"));
        // Stores all four site cookies so that clearing has something to delete from storage too.
        onIo([this] { util->refreshCookies(CefString(siteUrl)); });
        settle();
        // Cleared so the tests see only what clearCookies logs.
        logs->clear();
    }

    void TearDown() override
    {
        // The subscription is dropped before the base TearDown stops the threads.
        subscription.reset();
        CookieUtilTest::TearDown();
    }

    // Clears the names and tells whether the state "none" was already published when the call returned.
    bool clear(const std::vector<CefString>& names)
    {
        // Read inside the same IO task right after clearCookies returns, before any deletion
        // answers, which only arrive through later IO tasks.
        int eventsOnReturn = -1;
        onIo([&] {
            util->clearCookies(names, CefString(siteUrl));
            eventsOnReturn = noneEvents->events.load();
        });
        settle();
        // Exactly one event at that point means the state was published synchronously, once.
        return eventsOnReturn == 1;
    }

    boost::shared_ptr<RecordingQueue> noneEvents = boost::make_shared<RecordingQueue>();
    boost::shared_ptr<Kelvra::Event::Connection> subscription;
};

TEST_F(CookieUtilClearTest, ThreeNamesAreDeletedAndTheStorageKeepsWhatIsLeft)
{
    EXPECT_TRUE(clear({CefString("a"), CefString("b"), CefString("c")}))
        << "the state is committed at once, before any deletion ran";
    EXPECT_TRUE(noneEvents->onIoThread.load());
    EXPECT_EQ(noneEvents->events.load(), 1);
    // The committed authentication state afterwards.
    EXPECT_EQ(Kelvra::CustomerInfo::instance().getAuthenticationState(), 1);

    EXPECT_EQ(namesOf(jarFor(siteUrl)), std::set<std::string>{"keep"});
    // The other host's "a" survives, so the deletion is limited to the URL.
    EXPECT_EQ(namesOf(jarFor("https://other.test/")), std::set<std::string>{"a"}) << "only the URL's cookies";
    // The stored copy holds the one cookie left, written by the final refresh.
    EXPECT_EQ(namesOf(CookieUtil::deserializeCookies(storedText())), std::set<std::string>{"keep"});
    EXPECT_EQ(summary(), (Summary{
                             "INFO Delete cookies in memory",
                             "INFO Delete cookies from secure storage",
                             "INFO Delete cookies from secure storage",
                             "INFO Delete cookies from secure storage",
                             "INFO Saving cookie to secure storage",
                         }))
        << "one storage clear per name; the refreshes superseded by the next one save nothing";
    EXPECT_EQ(records().front().function, functionOf("clearCookies"));
}

TEST_F(CookieUtilClearTest, ClearingEveryCookieLeavesTheStorageEmpty)
{
    EXPECT_TRUE(clear({CefString("a"), CefString("b"), CefString("c"), CefString("keep")}));
    EXPECT_TRUE(jarFor(siteUrl).empty());
    EXPECT_FALSE(registryHoldsCookie());
    // One storage clear per name; with every cookie gone the registry has no value at all.
    EXPECT_EQ(count("Delete cookies from secure storage"), 4u);
    logs->clear();
    EXPECT_TRUE(readStorage().empty());
    EXPECT_EQ(summary(), readNothing);
}

TEST_F(CookieUtilClearTest, DeletionCompletingAfterTheCookieUtilWentDoesNothing)
{
    const std::string before = storedText();
    ASSERT_FALSE(before.empty());
    onIo([this] {
        // The CookieUtil goes in the same IO task, before any jar deletion has answered.
        util->clearCookies({CefString("a"), CefString("b")}, CefString(siteUrl));
        util.reset();
    });
    settle();
    // The jar still carries out the deletions it was asked for.
    EXPECT_EQ(namesOf(jarFor(siteUrl)), (std::set<std::string>{"c", "keep"})) << "the jar's deletions still ran";
    // Storage is never cleared, so the text stored in SetUp stays.
    EXPECT_EQ(count("Delete cookies from secure storage"), 0u);
    EXPECT_EQ(storedText(), before);
}

// ---- Finding one cookie

struct Found {
    int calls = 0;
    bool onIoThread = false;
    // Read against a flag set only after getCookie returns, so true means the callback ran
    // synchronously inside the call.
    bool duringTheCall = false; // the callback ran before getCookie returned
    bool found = false;
    CefCookie cookie;
};

class CookieUtilGetCookieTest : public CookieUtilTest {
protected:
    // Looks the cookie up on the IO thread, or on the test's own thread, and returns what the callback got.
    Found lookUp(const std::string& url, const CefString& name, bool fromIoThread = true)
    {
        // Shared state because the callback can run after this frame has moved on, if settle stops
        // waiting before the answer.
        auto result = std::make_shared<Found>();
        auto mutex = std::make_shared<std::mutex>();
        auto returned = std::make_shared<std::atomic<bool>>(false);
        // Captures by reference; it runs before this function returns, either through onIo, which
        // waits, or directly.
        const auto call = [&] {
            CookieUtil::getCookie(CefString(url), name, [result, mutex, returned](CefCookie cookie, bool found) {
                std::lock_guard<std::mutex> guard(*mutex);
                ++result->calls;
                result->onIoThread = CefCurrentlyOn(TID_IO);
                result->duringTheCall = !returned->load();
                result->found = found;
                result->cookie = cookie;
            });
            *returned = true;
        };
        if (fromIoThread)
            onIo(call);
        else
            call();
        // Lets the jar's visit and the callback run before the result is read under the mutex.
        settle();
        std::lock_guard<std::mutex> guard(*mutex);
        return *result;
    }
};

TEST_F(CookieUtilGetCookieTest, FindsTheFirstCookieOfTheNameOrAnswersAnEmptyCookie)
{
    // Two "sid" cookies on different paths, one "Sid" and one without a name.
    putInJar(siteUrl, makeCookie("sid", "short path", "example.test", "/"));
    putInJar(siteUrl, makeCookie("sid", "long path", "example.test", "/account"));
    putInJar(siteUrl, makeCookie("Sid", "other case", "example.test", "/"));
    putInJar(siteUrl, makeCookie("", "nameless", "example.test", "/"));

    struct Case {
        const char* url;
        CefString name;
        bool found;
        const char* value;
    };
    const Case cases[] = {
        {"https://www.example.test/account/page", CefString("sid"), true, "long path"},
        {"https://www.example.test/", CefString("sid"), true, "short path"},
        {"https://www.example.test/", CefString("Sid"), true, "other case"},
        {"https://www.example.test/", CefString("SID"), false, ""},
        {"https://www.example.test/", CefString(), true, "nameless"},
        {"https://other.test/", CefString("sid"), false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " " + c.name.ToString());
        const Found result = lookUp(c.url, c.name);
        EXPECT_EQ(result.calls, 1);
        EXPECT_TRUE(result.onIoThread);
        EXPECT_FALSE(result.duringTheCall);
        EXPECT_EQ(result.found, c.found);
        if (c.found) {
            EXPECT_EQ(result.cookie.name, c.name);
            EXPECT_EQ(result.cookie.value.ToString(), c.value);
        } else {
            // A miss answers a default-constructed cookie, compared field by field.
            EXPECT_EQ(describe(result.cookie), describe(CefCookie()));
        }
    }
}

// The lookup may be started from any thread; the answer comes from the IO thread once the jar's visit
// is over, never from inside the call on the caller's thread. Whether a wrong answer shows depends on
// which thread lets go of the visitor last, so many lookups are made.
TEST_F(CookieUtilGetCookieTest, FromAnotherThreadTheAnswerComesOnTheIoThreadAfterTheCall)
{
    putInJar(siteUrl, makeCookie("sid", "1", "example.test"));
    // Odd attempts look up "sid" and even ones "missing", so both the hit and the miss paths are
    // tried.
    constexpr int lookups = 1000;
    int attempt = 0;
    for (; attempt < lookups; ++attempt) {
        // false runs getCookie on the test's own thread, not on the IO thread.
        const Found result = lookUp(siteUrl, CefString(attempt % 2 ? "sid" : "missing"), false);
        ASSERT_EQ(result.calls, 1);
        // The IO thread may answer while the caller is still returning; only an answer on the
        // caller's own thread is wrong.
        if (!result.onIoThread)
            break;
    }
    EXPECT_EQ(attempt, lookups) << "lookup " << attempt + 1
                                << " from the test's thread was answered on that thread, inside getCookie";
}

TEST_F(CookieUtilGetCookieTest, EmptyUrlIsAnErrorAndNeverCallsBack)
{
    putInJar(siteUrl, makeCookie("sid", "1"));
    // An empty URL logs an ERROR and the callback never runs, not even with an empty cookie.
    const Found result = lookUp("", CefString("sid"), false);
    EXPECT_EQ(result.calls, 0);
    EXPECT_EQ(summary(), Summary{"ERROR emptyUrl"});
    EXPECT_EQ(records().front().function, functionOf("getCookie"));
}

// ---- Building cookies from header fields

class CookieUtilCreateTest : public ::testing::Test {
protected:
    // No framework threads and no jar: createCookie is static and is called directly on the test
    // thread.
    void SetUp() override
    {
        logs = TestSupport::captureLogs();
        Kelvra::Logging::instance().setMinLogLevel("trace");
    }

    // Only the expiry text varies; the other arguments stay fixed.
    static CefCookie withExpiry(const std::string& expires)
    {
        return CookieUtil::createCookie(CefString("n"), CefString("v"), CefString("/"), CefString(expires),
                                        CefString("example.test"), false, false);
    }

    std::vector<Record> records() const { return cookieRecords(*logs); }

    std::shared_ptr<TestSupport::LogRecords> logs;
};

TEST_F(CookieUtilCreateTest, ExpiryTextsAreParsedIntoCalendarTimes)
{
    struct Case {
        const char* text;
        // whole: has_expires becomes 1 and expires equals time; otherwise the cookie stays a
        // session cookie.
        bool whole; // a whole date: has_expires 1 and this time
        cef_time_t time;
        const char* error; // the event logged, or nothing
    };
    // Used only by cases that are not whole, whose expiry is never compared.
    const cef_time_t none;
    const Case cases[] = {
        {"Thu, 01 Jan 2037 10:20:30 GMT", true, timeOf(2037, 1, 4, 1, 10, 20, 30, 0), nullptr},
        {"01 Jan 2037 10:20:30", true, timeOf(2037, 1, 4, 1, 10, 20, 30, 0), nullptr},
        {"Thursday,   1 jan 2037 1:2:3 +0000", true, timeOf(2037, 1, 4, 1, 1, 2, 3, 0), nullptr},
        {"Tue, 01 DEC 2037 23:59:59 GMT", true, timeOf(2037, 12, 2, 1, 23, 59, 59, 0), nullptr},
        {"Sat, 09 May 2037 00:00:00 GMT", true, timeOf(2037, 5, 6, 9, 0, 0, 0, 0), nullptr},
        {"Thu, 29 Feb 2024 08:00:00 GMT", true, timeOf(2024, 2, 4, 29, 8, 0, 0, 0), nullptr},
        {"Fri, 31 Dec 9999 00:00:00 GMT", true, timeOf(9999, 12, 5, 31, 0, 0, 0, 0), nullptr},
        // A month token that begins with a digit is a number.
        {"01 012 2037 10:20:30", true, timeOf(2037, 12, 2, 1, 10, 20, 30, 0), nullptr},
        // Hours, minutes and seconds are not range-checked.
        {"Thu, 01 Jan 2037 99:99:99 GMT", true, timeOf(2037, 1, 4, 1, 99, 99, 99, 0), nullptr},
        // Of two dates the last one is read.
        {"01 Jan 2037 10:20:30 or 02 Feb 2038 11:12:13", true, timeOf(2038, 2, 2, 2, 11, 12, 13, 0), nullptr},
        {"Tue, 31 Feb 2037 10:20:30 GMT", false, none, "caughtStandardException"},
        {"Thu, 01 Foo 2037 10:20:30 GMT", false, none, "caughtStandardException"},
        {"Thu, 00 Jan 2037 10:20:30 GMT", false, none, "caughtStandardException"},
        {"Thu, 01 Jan 0999 10:20:30 GMT", false, none, "caughtStandardException"},
        {"Thu, 01 1ab 2037 10:20:30 GMT", false, none, "badLexicalCastException"},
        // Texts that do not match are not logged.
        {"Thu, 01-Jan-2037 10:20:30 GMT", false, none, nullptr},
        {"Thu, 01 January 2037 10:20:30 GMT", false, none, nullptr},
        {"Thu, 01 Jan 37 10:20:30 GMT", false, none, nullptr},
        {"tomorrow", false, none, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        logs->clear();
        const CefCookie cookie = withExpiry(c.text);
        EXPECT_EQ(cookie.has_expires, c.whole ? 1 : 0) << "without a whole date the cookie stays a session cookie";
        if (c.whole) {
            EXPECT_EQ(describe(cookie.expires), describe(c.time));
        }
        if (!c.error) {
            EXPECT_TRUE(records().empty());
            continue;
        }
        const std::vector<TestSupport::LogEntry> errors = logs->withEvent(c.error);
        ASSERT_EQ(errors.size(), 1u);
        // The exception record is the only CookieUtil record for that text.
        EXPECT_EQ(records().size(), 1u);
        EXPECT_EQ(errors[0].level, 'E');
        EXPECT_EQ(errors[0].category, "CookieUtil");
        // The record also carries the rejected text and a non-empty exception field.
        EXPECT_EQ(errors[0].field("string"), asFieldValue(c.text));
        EXPECT_NE(errors[0].field("exception"), "<missing>");
        EXPECT_FALSE(errors[0].field("exception").empty());
        EXPECT_NE(errors[0].field("function").find("createDateTime"), std::string::npos)
            << errors[0].field("function");
    }
}

TEST_F(CookieUtilCreateTest, FieldsComeFromTheArgumentsWithEachUtf8ByteOneCharacter)
{
    // Arguments are name, value, path, expiry, domain, httponly, secure; true, false sets httponly
    // and leaves secure clear.
    const CefCookie cookie
        = CookieUtil::createCookie(CefString(u"caf\u00e9"), CefString(u"\u20ac5"), CefString(u"/\u00e4"), CefString(),
                                   CefString(u"b\u00fccher.test"), true, false);
    EXPECT_EQ(cookie.name.ToString16(), u"caf\u00c3\u00a9");
    // "€" is E2 82 AC in UTF-8 and comes back as three units.
    EXPECT_EQ(cookie.value.ToString16(), u"\u00e2\u0082\u00ac5");
    EXPECT_EQ(cookie.path.ToString16(), u"/\u00c3\u00a4");
    EXPECT_EQ(cookie.domain.ToString16(), u"b\u00c3\u00bccher.test");
    EXPECT_EQ(cookie.httponly, 1);
    EXPECT_EQ(cookie.secure, 0);
    // An empty expiry text leaves a session cookie and logs nothing.
    EXPECT_EQ(cookie.has_expires, 0);
    EXPECT_EQ(describe(cookie.expires), describe(cef_time_t()));
    // createCookie sets no creation or access time; both keep the default.
    EXPECT_EQ(describe(cookie.creation), describe(cef_time_t()));
    EXPECT_EQ(describe(cookie.last_access), describe(cef_time_t()));
    EXPECT_TRUE(logs->entries().empty());

    // Pure ASCII, including the "=" in the value, comes back unchanged; false, true now sets
    // secure and leaves httponly clear.
    const CefCookie plain = CookieUtil::createCookie(CefString("sid"), CefString("x=1"), CefString("/"),
                                                     CefString("Thu, 01 Jan 2037 10:20:30 GMT"),
                                                     CefString(".example.test"), false, true);
    EXPECT_EQ(plain.name.ToString(), "sid");
    EXPECT_EQ(plain.value.ToString(), "x=1");
    EXPECT_EQ(plain.domain.ToString(), ".example.test");
    EXPECT_EQ(plain.httponly, 0);
    EXPECT_EQ(plain.secure, 1);
    EXPECT_EQ(plain.has_expires, 1);
}

} // namespace
