/*
 * Exercises the global cookie manager's set, delete and visit operations, checking which cookies
 * each URL is served, which cookies are refused, what a visit reports, and on which thread
 * callbacks and visitor releases run. Every operation completes asynchronously, so small callback
 * classes turn each completion into a std::promise value, and the fixture's helpers block on the
 * matching future through await, bounded by one deadline. Visitors write into a VisitLog that the
 * test owns, and the visitor's destructor marks the end of a visit because the manager holds its
 * only reference. A derived fixture sends URL requests to a loopback HTTP server, pumping the
 * message loop until completion, to check the Cookie headers sent and the Set-Cookie headers
 * stored.
 */
#include "platform/cef/CefCookie.h"
#include "platform/cef/CefMessageLoop.h"
#include "platform/cef/CefRequest.h"
#include "platform/cef/CefTask.h"
#include "platform/cef/CefURLRequest.h"

#include "support/LoopbackHttpServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Server = TestSupport::LoopbackHttpServer;
using Names = std::set<std::string>;

// The one bound on every wait in this file: futures, visitor release and the fetch loop.
constexpr auto deadline = 20s;

template <class T>
T await(std::future<T>& future)
{
    // On timeout the failure is non-fatal and a value-initialized T is returned (false for bool, 0
    // for int), so the caller's own expectations then report the mismatch; get() is reached only
    // once the future is ready, so it never blocks.
    if (future.wait_for(deadline) != std::future_status::ready) {
        ADD_FAILURE() << "timed out waiting for the cookie manager";
        return T();
    }
    return future.get();
}

CefCookie makeCookie(const std::string& name, const std::string& value, const std::string& domain = "",
                     const std::string& path = "/", bool secure = false, bool httponly = false)
{
    CefCookie cookie;
    cookie.name = name;
    cookie.value = value;
    cookie.domain = domain;
    cookie.path = path;
    // CefCookie's flags are ints, so the bools become 1 or 0, which the later
    // EXPECT_EQ(cookie.httponly, 1) checks rely on.
    cookie.secure = secure ? 1 : 0;
    cookie.httponly = httponly ? 1 : 0;
    return cookie;
}

// Takes the cookie by value and returns it with an absolute expiry in seconds since the epoch,
// e.g. time(nullptr) + 3600 for one hour ahead.
CefCookie expiringAt(CefCookie cookie, std::time_t when)
{
    cookie.has_expires = 1;
    cef_time_from_timet(when, &cookie.expires);
    return cookie;
}

// A sorted set ignores visit order, but two cookies of the same name (e.g. "token" at "/" and at
// "/api") count once, so tests that care about duplicates compare vector sizes instead.
Names namesOf(const std::vector<CefCookie>& cookies)
{
    Names names;
    for (const CefCookie& cookie : cookies)
        names.insert(cookie.name.ToString());
    return names;
}

// For failure messages: {"a", "b"} prints as "{ a b }" and an empty set as "{ }".
std::string describe(const Names& names)
{
    std::string text = "{";
    for (const std::string& name : names)
        text += " " + name;
    return text + " }";
}

class SetCallback : public CefSetCookieCallback {
public:
    void OnComplete(bool success) override
    {
        // The thread is recorded before the promise is fulfilled, so a test that has received the
        // value through the future also sees onIo.
        onIo = CefCurrentlyOn(TID_IO);
        done.set_value(success);
    }
    std::promise<bool> done;
    std::atomic<bool> onIo{false};
    IMPLEMENT_REFCOUNTING(SetCallback);
};

class DeleteCallback : public CefDeleteCookiesCallback {
public:
    // Same pattern as SetCallback, carrying the number of cookies deleted.
    void OnComplete(int numDeleted) override
    {
        onIo = CefCurrentlyOn(TID_IO);
        done.set_value(numDeleted);
    }
    std::promise<int> done;
    std::atomic<bool> onIo{false};
    IMPLEMENT_REFCOUNTING(DeleteCallback);
};

class CompletionCallback : public CefCompletionCallback {
public:
    // The promise carries the thread check itself, so a single bool tells whether the completion
    // ran on IO.
    void OnComplete() override { done.set_value(CefCurrentlyOn(TID_IO)); }
    std::promise<bool> done;
    IMPLEMENT_REFCOUNTING(CompletionCallback);
};

// What a visitor saw, kept by the test; the visitor itself belongs to the cookie manager.
struct VisitLog {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<CefCookie> cookies;
    std::vector<std::pair<int, int>> positions; // (count, total) of each visit
    // Starts true and is ANDed at each visit, so it stays true when no cookie is visited at all.
    bool allVisitsOnIo = true;
    // Written only by the visitor's destructor, under the lock.
    bool released = false;
    bool releasedOnIo = false;

    // Returns false if the deadline passes first; the predicate covers spurious wakeups and a
    // release that happened before the wait began.
    bool waitReleased()
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, deadline, [this] { return released; });
    }
};

// Visit answers: go on (true) or stop (false), and whether to delete the cookie.
using VisitRule = std::function<bool(const CefCookie&, int count, bool& deleteCookie)>;

class LoggingVisitor : public CefCookieVisitor {
public:
    // Without a rule every cookie is visited and deleteCookie is left as the manager passed it.
    explicit LoggingVisitor(VisitLog& log, VisitRule rule = {})
        : m_log(log)
        , m_rule(std::move(rule))
    {
    }
    ~LoggingVisitor() override
    {
        // Notified under the lock: the test may destroy the log as soon as it sees the release.
        std::lock_guard<std::mutex> guard(m_log.lock);
        m_log.released = true;
        // Recorded at release so the IO-thread test can check where the manager let go.
        m_log.releasedOnIo = CefCurrentlyOn(TID_IO);
        m_log.changed.notify_all();
    }

    // count is the 0-based position and total the size of the visit, e.g. (0,3), (1,3), (2,3) for
    // three cookies.
    bool Visit(const CefCookie& cookie, int count, int total, bool& deleteCookie) override
    {
        {
            std::lock_guard<std::mutex> guard(m_log.lock);
            // Logged before the rule runs, so a cookie that stops the visit or is deleted by it
            // still appears in the log.
            m_log.cookies.push_back(cookie);
            m_log.positions.emplace_back(count, total);
            m_log.allVisitsOnIo = m_log.allVisitsOnIo && CefCurrentlyOn(TID_IO);
        }
        return m_rule ? m_rule(cookie, count, deleteCookie) : true;
    }

private:
    // A reference, so the log must outlive the visitor; every helper and test waits for the
    // release before its log goes out of scope.
    VisitLog& m_log;
    VisitRule m_rule;
    IMPLEMENT_REFCOUNTING(LoggingVisitor);
};

class CefCookieTest : public ::testing::Test {
protected:
    // A failed ASSERT here ends the test before its body, so bodies never run with a null manager.
    void SetUp() override
    {
        CefStandIn::startThreads(CefStandIn::ProcessKind::Browser);
        manager = CefCookieManager::GetGlobalManager(nullptr);
        ASSERT_TRUE(manager);
    }
    void TearDown() override { CefStandIn::stopThreads(); }

    // Expects SetCookie to accept the request, then blocks for the callback's verdict; the result
    // is the jar's answer, or false on timeout.
    bool set(const std::string& url, const CefCookie& cookie)
    {
        CefRefPtr<SetCallback> callback = new SetCallback();
        std::future<bool> done = callback->done.get_future();
        // callback.get() hands over a raw pointer while the local CefRefPtr keeps the callback
        // alive until set returns.
        EXPECT_TRUE(manager->SetCookie(url, cookie, callback.get()));
        const bool success = await(done);
        EXPECT_TRUE(callback->onIo) << "SetCookie's callback ran off the IO thread";
        return success;
    }
    // Empty url and name delete every cookie, as the delete test's last case shows; returns the
    // callback's count, or 0 on timeout.
    int remove(const std::string& url, const std::string& name)
    {
        CefRefPtr<DeleteCallback> callback = new DeleteCallback();
        std::future<int> done = callback->done.get_future();
        EXPECT_TRUE(manager->DeleteCookies(url, name, callback.get()));
        const int deleted = await(done);
        EXPECT_TRUE(callback->onIo) << "DeleteCookies's callback ran off the IO thread";
        return deleted;
    }
    // The visit is over when the manager releases the visitor.
    std::vector<CefCookie> visitUrl(const std::string& url, bool includeHttpOnly, VisitLog* keep = nullptr)
    {
        // Writes into the caller's log when one is given, so positions can be read afterwards; a
        // local log suffices otherwise because waitReleased blocks until the visitor is gone.
        VisitLog local;
        VisitLog& log = keep ? *keep : local;
        // The visitor is passed raw, so the manager's reference is its only owner and its
        // destruction marks the end of the visit.
        EXPECT_TRUE(manager->VisitUrlCookies(url, includeHttpOnly, new LoggingVisitor(log)));
        EXPECT_TRUE(log.waitReleased()) << "the visitor was never released";
        EXPECT_TRUE(log.allVisitsOnIo) << "Visit ran off the IO thread";
        // Read after the release, once the visitor that wrote the log no longer exists.
        return log.cookies;
    }
    std::vector<CefCookie> visitAll()
    {
        VisitLog log;
        EXPECT_TRUE(manager->VisitAllCookies(new LoggingVisitor(log)));
        EXPECT_TRUE(log.waitReleased()) << "the visitor was never released";
        return log.cookies;
    }
    // Includes httponly cookies by default, so only the cases that pass false exercise that
    // filter.
    Names namesAt(const std::string& url, bool includeHttpOnly = true) { return namesOf(visitUrl(url, includeHttpOnly)); }

    CefRefPtr<CefCookieManager> manager;
};

// ---- Which cookies a URL sees

TEST_F(CefCookieTest, UrlSeesTheCookiesWhoseDomainPathSecurityAndLifetimeAdmitIt)
{
    // One clock reading fixes both expiries: "lapsed" ended an hour ago and "lasting" ends an hour
    // from now.
    const std::time_t now = std::time(nullptr);
    ASSERT_TRUE(set("http://www.example.test/", makeCookie("host", "1")));
    ASSERT_TRUE(set("http://www.example.test/", makeCookie("dotted", "1", ".example.test")));
    ASSERT_TRUE(set("http://www.example.test/", makeCookie("underA", "1", "", "/a")));
    // Set over https, since the set test expects a secure cookie to be refused over http.
    ASSERT_TRUE(set("https://www.example.test/", makeCookie("secure", "1", "", "/", true)));
    ASSERT_TRUE(set("http://www.example.test/", makeCookie("scriptless", "1", "", "/", false, true)));
    set("http://www.example.test/", expiringAt(makeCookie("lapsed", "1"), now - 3600)); // stored or not, never served
    ASSERT_TRUE(set("http://www.example.test/", expiringAt(makeCookie("lasting", "1"), now + 3600)));

    struct Case {
        const char* url;
        bool includeHttpOnly;
        Names expected;
    };
    // Example: https without httponly sees host, dotted, lasting and secure but not scriptless;
    // the bare example.test sees only dotted, because host was set without a domain.
    const Case cases[] = {
        {"http://www.example.test/", false, {"host", "dotted", "lasting"}},
        {"http://www.example.test/", true, {"host", "dotted", "lasting", "scriptless"}},
        {"https://www.example.test/", false, {"host", "dotted", "lasting", "secure"}},
        {"http://WWW.EXAMPLE.TEST/", false, {"host", "dotted", "lasting"}},
        // the domain cookie serves the bare domain and every sub-domain, the host cookie only its host
        {"http://example.test/", false, {"dotted"}},
        {"http://music.example.test/", false, {"dotted"}},
        {"http://deep.www.example.test/", false, {"dotted"}},
        {"http://badexample.test/", false, {}},
        {"http://example.test.evil/", false, {}},
        {"http://other.test/", true, {}},
        // a path serves itself and the paths below it, not a longer name that merely begins like it
        {"http://www.example.test/a", false, {"host", "dotted", "lasting", "underA"}},
        {"http://www.example.test/a/", false, {"host", "dotted", "lasting", "underA"}},
        {"http://www.example.test/a/b", false, {"host", "dotted", "lasting", "underA"}},
        {"http://www.example.test/ab", false, {"host", "dotted", "lasting"}},
        {"http://www.example.test/A", false, {"host", "dotted", "lasting"}},
        {"http://www.example.test/b/a", false, {"host", "dotted", "lasting"}},
        {"https://www.example.test/a/b?q=1", true, {"host", "dotted", "lasting", "underA", "secure", "scriptless"}},
    };
    for (const Case& c : cases) {
        // Each case is a fresh visit; the failure message lists both sets so the missing or extra
        // name is visible.
        const Names seen = namesAt(c.url, c.includeHttpOnly);
        EXPECT_EQ(seen, c.expected) << c.url << (c.includeHttpOnly ? " with" : " without") << " httponly: saw "
                                    << describe(seen) << ", expected " << describe(c.expected);
    }
}

TEST_F(CefCookieTest, CookieStopsBeingServedWhenItExpires)
{
    // Two seconds ahead; the loop then waits until time() exceeds expiry, i.e. at least expiry +
    // 1, so at second granularity the cookie is past its expiry however the boundary second is
    // treated.
    const std::time_t expiry = std::time(nullptr) + 2;
    ASSERT_TRUE(set("http://www.example.test/", expiringAt(makeCookie("brief", "1"), expiry)));
    EXPECT_EQ(namesAt("http://www.example.test/"), Names{"brief"});
    // The cookie is checked both ways, since a URL filter and the full listing could treat expiry
    // differently.
    EXPECT_EQ(namesOf(visitAll()), Names{"brief"});

    while (std::time(nullptr) <= expiry)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(namesAt("http://www.example.test/"), Names{});
    EXPECT_EQ(namesOf(visitAll()), Names{}) << "an expired cookie is still listed";
}

TEST_F(CefCookieTest, SettingAnExpiredCookieRemovesTheStoredOne)
{
    ASSERT_TRUE(set("http://www.example.test/", makeCookie("session", "live")));
    ASSERT_EQ(namesAt("http://www.example.test/"), Names{"session"});
    set("http://www.example.test/", expiringAt(makeCookie("session", ""), std::time(nullptr) - 60));
    EXPECT_EQ(namesAt("http://www.example.test/"), Names{});
}

TEST_F(CefCookieTest, SettingTheSameNameDomainAndPathReplacesTheValue)
{
    ASSERT_TRUE(set("http://www.example.test/", makeCookie("token", "old")));
    ASSERT_TRUE(set("http://www.example.test/", makeCookie("token", "new")));
    ASSERT_TRUE(set("http://www.example.test/", makeCookie("token", "deeper", "", "/api")));
    // The root sees one token because the second set replaced the first; "/api/x" matches both the
    // "/" and the "/api" cookie, hence 2, where namesOf would have counted one.
    const std::vector<CefCookie> root = visitUrl("http://www.example.test/", true);
    ASSERT_EQ(root.size(), 1u);
    EXPECT_EQ(root[0].value.ToString(), "new");
    EXPECT_EQ(visitUrl("http://www.example.test/api/x", true).size(), 2u) << "a cookie of another path is distinct";
}

TEST_F(CefCookieTest, VisitReportsPositionsAndTotal)
{
    for (const char* name : {"one", "two", "three"})
        ASSERT_TRUE(set("http://www.example.test/", makeCookie(name, "v")));
    VisitLog log;
    visitUrl("http://www.example.test/", true, &log);
    // Positions are 0-based and the total is repeated at every visit.
    const std::vector<std::pair<int, int>> expected{{0, 3}, {1, 3}, {2, 3}};
    EXPECT_EQ(log.positions, expected);
    ASSERT_EQ(log.cookies.size(), 3u);
    for (const CefCookie& cookie : log.cookies) {
        EXPECT_EQ(cookie.value.ToString(), "v");
        EXPECT_EQ(cookie.path.ToString(), "/");
    }
}

// ---- Which cookies may be set

TEST_F(CefCookieTest, SetCookieRefusesForeignDomainsAndSecureCookiesOverHttp)
{
    struct Case {
        const char* url;
        CefCookie cookie;
        bool accepted;
    };
    const Case cases[] = {
        {"http://www.example.test/", makeCookie("plain", "v"), true},
        {"http://www.example.test/", makeCookie("own", "v", "www.example.test"), true},
        {"http://www.example.test/", makeCookie("parentDotted", "v", ".example.test"), true},
        {"http://www.example.test/", makeCookie("foreign", "v", "other.test"), false},
        {"http://www.example.test/", makeCookie("foreignDotted", "v", ".other.test"), false},
        {"http://example.test/", makeCookie("child", "v", ".www.example.test"), false},
        {"http://badexample.test/", makeCookie("lookalike", "v", ".example.test"), false},
        {"http://www.example.test/", makeCookie("secureOverHttp", "v", "", "/", true), false},
        {"https://www.example.test/", makeCookie("secureOverHttps", "v", "", "/", true), true},
    };
    for (const Case& c : cases) {
        const std::string name = c.cookie.name.ToString();
        SCOPED_TRACE(name);
        // SCOPED_TRACE above names the cookie, since the cases share one jar and each must use a
        // distinct name.
        EXPECT_EQ(set(c.url, c.cookie), c.accepted);
        // A refused cookie is nowhere; an accepted one is served back to the URL it was set for.
        const Names everywhere = namesOf(visitAll());
        if (c.accepted) {
            EXPECT_EQ(namesAt(c.url).count(name), 1u) << "accepted but not served to " << c.url;
        } else {
            EXPECT_EQ(everywhere.count(name), 0u) << "refused but stored";
        }
    }
}

// A named domain makes a domain cookie, as an explicit Domain attribute does on the web; it must not
// become a host cookie of the parent, which the URL that set it would never see again.
TEST_F(CefCookieTest, DomainWithoutLeadingDotMakesADomainCookie)
{
    // The domain is named without a dot, yet the cookie must reach the parent, a sibling and the
    // setting host.
    ASSERT_TRUE(set("http://www.example.test/", makeCookie("shared", "v", "example.test")));
    EXPECT_EQ(namesAt("http://www.example.test/"), Names{"shared"});
    EXPECT_EQ(namesAt("http://music.example.test/"), Names{"shared"});
    EXPECT_EQ(namesAt("http://example.test/"), Names{"shared"});
    const std::vector<CefCookie> all = visitAll();
    ASSERT_EQ(all.size(), 1u);
    // Stored with the leading dot, the form of a domain cookie.
    EXPECT_EQ(all[0].domain.ToString(), ".example.test");
}

// ---- Deleting

TEST_F(CefCookieTest, DeleteCookiesByNameByUrlAndAllCountsWhatWentAway)
{
    auto plant = [this] {
        const int stored = static_cast<int>(visitAll().size());
        ASSERT_EQ(remove("", ""), stored);
        ASSERT_TRUE(set("http://www.example.test/", makeCookie("a", "1")));
        ASSERT_TRUE(set("http://www.example.test/", makeCookie("b", "1")));
        ASSERT_TRUE(set("http://www.example.test/", makeCookie("c", "1", "", "/", false, true)));
        ASSERT_TRUE(set("http://other.test/", makeCookie("a", "1")));
        ASSERT_EQ(visitAll().size(), 4u);
    };
    struct Remaining {
        Names example;
        Names other;
    };
    struct Case {
        const char* what;
        const char* url;
        const char* name;
        int deleted;
        Remaining remaining;
    };
    const Case cases[] = {
        {"one name of one URL", "http://www.example.test/", "a", 1, {{"b", "c"}, {"a"}}},
        {"a name the URL does not have", "http://www.example.test/", "zzz", 0, {{"a", "b", "c"}, {"a"}}},
        {"every cookie of one URL, httponly too", "http://www.example.test/", "", 3, {{}, {"a"}}},
        {"every cookie of every URL", "", "", 4, {{}, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        plant();
        EXPECT_EQ(remove(c.url, c.name), c.deleted);
        // namesAt includes httponly cookies, so c's survival shows too.
        EXPECT_EQ(namesAt("http://www.example.test/"), c.remaining.example);
        EXPECT_EQ(namesAt("http://other.test/"), c.remaining.other);
    }
}

// ---- Threads and the visitor's life

TEST_F(CefCookieTest, CallbacksRunOnTheIoThread)
{
    CefRefPtr<CompletionCallback> ready = new CompletionCallback();
    std::future<bool> readyOnIo = ready->done.get_future();
    // Asks for the manager again, this time with a completion callback, whose thread the future
    // then reports.
    EXPECT_TRUE(CefCookieManager::GetGlobalManager(ready.get()));
    EXPECT_TRUE(await(readyOnIo)) << "the manager's completion ran off the IO thread";

    // set and remove check their callbacks' thread; the visit checks Visit's.
    ASSERT_TRUE(set("http://www.example.test/", makeCookie("a", "1")));
    // namesAt's visit checks Visit's thread, while set and remove check their callbacks' threads.
    EXPECT_EQ(namesAt("http://www.example.test/"), Names{"a"});
    EXPECT_EQ(remove("http://www.example.test/", "a"), 1);
}

TEST_F(CefCookieTest, VisitorIsReleasedOnTheIoThreadWhenItsVisitEndsEvenWithoutCookies)
{
    ASSERT_TRUE(set("http://www.example.test/", makeCookie("a", "1")));
    struct Case {
        // The cases visit no cookie, one matching cookie, and the whole jar.
        const char* url; // "" visits every cookie
        std::size_t visits;
    };
    const Case cases[] = {
        {"http://nothing-here.test/", 0},
        {"http://www.example.test/", 1},
        {"", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(*c.url ? c.url : "all cookies");
        VisitLog log;
        // Copied into the closure by value; log and started are captured by reference, which holds
        // because the iteration waits for both the start and the release before they go out of
        // scope.
        const std::string url = c.url;
        CefRefPtr<CefCookieManager> theManager = manager;
        std::promise<bool> started;
        std::future<bool> startedDone = started.get_future();
        // Started on the IO thread, as the program's cookie code runs there: the manager then holds the
        // only reference, and where it lets go is where the visitor's owner hears of the end.
        ASSERT_TRUE(CefPostTask(TID_IO, CefCreateClosureTask([&log, &started, url, theManager] {
            // The promise carries the Visit call's answer from the IO thread back to this one.
            started.set_value(url.empty() ? theManager->VisitAllCookies(new LoggingVisitor(log))
                                          : theManager->VisitUrlCookies(url, true, new LoggingVisitor(log)));
        })));
        EXPECT_TRUE(await(startedDone));
        ASSERT_TRUE(log.waitReleased()) << "the visitor was never released";
        // The lock is held while reading fields the destructor wrote under it.
        std::lock_guard<std::mutex> guard(log.lock);
        EXPECT_TRUE(log.releasedOnIo);
        EXPECT_EQ(log.cookies.size(), c.visits);
    }
}

TEST_F(CefCookieTest, VisitAnsweringFalseStopsTheVisit)
{
    for (const char* name : {"one", "two", "three"})
        ASSERT_TRUE(set("http://www.example.test/", makeCookie(name, "v")));
    for (const bool all : {false, true}) {
        SCOPED_TRACE(all ? "VisitAllCookies" : "VisitUrlCookies");
        VisitLog log;
        // Stops at the first cookie, so exactly one visit is logged whichever cookie comes first.
        auto stopAtFirst = [](const CefCookie&, int, bool&) { return false; };
        if (all)
            ASSERT_TRUE(manager->VisitAllCookies(new LoggingVisitor(log, stopAtFirst)));
        else
            ASSERT_TRUE(manager->VisitUrlCookies("http://www.example.test/", true, new LoggingVisitor(log, stopAtFirst)));
        ASSERT_TRUE(log.waitReleased());
        EXPECT_EQ(log.cookies.size(), 1u);
        // Counts the whole jar, so both the URL visit and the all-cookies visit are shown to have
        // left every cookie in place.
        EXPECT_EQ(visitAll().size(), 3u) << "stopping must not delete";
    }
}

TEST_F(CefCookieTest, DeleteCookieInVisitRemovesJustThatCookie)
{
    for (const char* name : {"keep", "drop", "alsoKeep"})
        ASSERT_TRUE(set("http://www.example.test/", makeCookie(name, "v")));
    VisitLog log;
    ASSERT_TRUE(manager->VisitUrlCookies("http://www.example.test/", true,
                                         new LoggingVisitor(log, [](const CefCookie& cookie, int, bool& deleteCookie) {
                                             deleteCookie = cookie.name.ToString() == "drop";
                                             return true;
                                         })));
    ASSERT_TRUE(log.waitReleased());
    // Three visits show that a deletion does not end the visit.
    EXPECT_EQ(log.cookies.size(), 3u) << "the visit went on after a deletion";
    EXPECT_EQ(namesAt("http://www.example.test/"), (Names{"keep", "alsoKeep"}));
}

TEST_F(CefCookieTest, DeleteAndStopInTheSameVisitDeletesThenStops)
{
    for (const char* name : {"x", "y", "z"})
        ASSERT_TRUE(set("http://www.example.test/", makeCookie(name, "v")));
    VisitLog log;
    // Deletes the first cookie visited and stops on it; which cookie comes first is not assumed,
    // so the check below uses the logged name.
    ASSERT_TRUE(manager->VisitAllCookies(new LoggingVisitor(log, [](const CefCookie&, int, bool& deleteCookie) {
        deleteCookie = true;
        return false;
    })));
    ASSERT_TRUE(log.waitReleased());
    ASSERT_EQ(log.cookies.size(), 1u);
    const Names left = namesOf(visitAll());
    EXPECT_EQ(left.size(), 2u);
    // The one deleted cookie must be the visited one, and the other two must remain.
    EXPECT_EQ(left.count(log.cookies[0].name.ToString()), 0u);
}

// ---- Without the browser's threads

TEST(CefCookieWithoutThreadsTest, OperationsAnswerFalseAndReleaseTheirCallbacks)
{
    // The manager is obtained before any thread runs and is kept for both passes.
    CefRefPtr<CefCookieManager> manager = CefCookieManager::GetGlobalManager(nullptr);
    ASSERT_TRUE(manager);
    for (const bool afterShutDown : {false, true}) {
        SCOPED_TRACE(afterShutDown ? "after the threads stopped" : "before the threads started");
        // The second pass starts and stops the threads, so operations meet a manager whose threads
        // have ended rather than never begun.
        if (afterShutDown) {
            CefStandIn::startThreads(CefStandIn::ProcessKind::Browser);
            CefStandIn::stopThreads();
        }
        CefRefPtr<SetCallback> setCallback = new SetCallback();
        CefRefPtr<DeleteCallback> deleteCallback = new DeleteCallback();
        EXPECT_FALSE(manager->SetCookie("http://www.example.test/", makeCookie("a", "1"), setCallback.get()));
        EXPECT_FALSE(manager->DeleteCookies("", "", deleteCallback.get()));
        // The test holds the only other reference, so HasOneRef shows the refused call kept no
        // reference of its own.
        EXPECT_TRUE(setCallback->HasOneRef()) << "the refused operation kept its callback";
        EXPECT_TRUE(deleteCallback->HasOneRef());

        VisitLog urlLog;
        VisitLog allLog;
        EXPECT_FALSE(manager->VisitUrlCookies("http://www.example.test/", true, new LoggingVisitor(urlLog)));
        EXPECT_FALSE(manager->VisitAllCookies(new LoggingVisitor(allLog)));
        // The manager held the visitors' only references, so released is already true when the
        // refused call returns.
        EXPECT_TRUE(urlLog.released);
        EXPECT_TRUE(allLog.released);
    }
}

// ---- The jar behind URL requests

class DoneClient : public CefURLRequestClient {
public:
    // Status is stored before the atomic complete flag, so fetch, once it sees complete, also
    // reads the final status.
    void OnRequestComplete(CefRefPtr<CefURLRequest> request) override
    {
        status = request->GetRequestStatus();
        complete = true;
    }
    void OnUploadProgress(CefRefPtr<CefURLRequest>, std::int64_t, std::int64_t) override { }
    void OnDownloadProgress(CefRefPtr<CefURLRequest>, std::int64_t, std::int64_t) override { }
    void OnDownloadData(CefRefPtr<CefURLRequest>, const void*, std::size_t) override { }
    // Declines authentication; the loopback responses here never ask for it.
    bool GetAuthCredentials(bool, const CefString&, int, const CefString&, const CefString&,
                            CefRefPtr<CefAuthCallback>) override
    {
        return false;
    }
    std::atomic<bool> complete{false};
    std::atomic<CefURLRequestStatus> status{UR_UNKNOWN};
    IMPLEMENT_REFCOUNTING(DoneClient);
};

// "a=1; b=2" as its names and values.
std::set<std::string> cookieHeaderPairs(const std::string& header)
{
    // Splits at ';' and trims leading spaces only, e.g. "a=1; b=2" gives {"a=1", "b=2"}; an empty
    // or absent header gives an empty set, and order is ignored.
    std::set<std::string> pairs;
    std::istringstream in(header);
    for (std::string pair; std::getline(in, pair, ';');) {
        pair.erase(0, pair.find_first_not_of(' '));
        if (!pair.empty())
            pairs.insert(pair);
    }
    return pairs;
}

class CefCookieUrlRequestTest : public CefCookieTest {
protected:
    // Runs a GET to the path on the main thread until it completes.
    void fetch(const std::string& path)
    {
        // The request runs on the main thread, which must pump the message loop itself for the
        // request to progress.
        CefRefPtr<CefRequest> request = CefRequest::Create();
        request->SetURL(server.url(path));
        CefRefPtr<DoneClient> client = new DoneClient();
        CefRefPtr<CefURLRequest> urlRequest = CefURLRequest::Create(request, client.get(), nullptr);
        ASSERT_TRUE(urlRequest);
        const Clock::time_point end = Clock::now() + deadline;
        // Polls with 1 ms sleeps until completion or the deadline; a failed ASSERT below returns
        // from fetch only, so the calling test continues.
        while (!client->complete && Clock::now() < end) {
            CefDoMessageLoopWork();
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(client->complete) << "no completion for " << path;
        ASSERT_EQ(client->status.load(), UR_SUCCESS);
    }

    // Tests register responses with on and read what it received with requests().
    Server server;
};

TEST_F(CefCookieUrlRequestTest, RequestsSendTheJarsCookiesForTheirUrl)
{
    server.on("/app/page", Server::Response{200, "OK", {}, "page"});
    const std::string root = server.url("/");
    // Cookies are set against the server's root URL, so they are stored for its host.
    ASSERT_TRUE(set(root, makeCookie("session", "abc")));
    ASSERT_TRUE(set(root, makeCookie("hidden", "h", "", "/", false, true)));
    ASSERT_TRUE(set(root, makeCookie("appOnly", "x", "", "/app")));
    ASSERT_TRUE(set(root, makeCookie("elsewhere", "no", "", "/other")));
    ASSERT_TRUE(set("http://other.test/", makeCookie("foreign", "no")));

    // /app/page should carry session, the httponly hidden and appOnly; /outside only session and
    // hidden; elsewhere and foreign never.
    fetch("/app/page");
    fetch("/outside");
    const std::vector<Server::Request> received = server.requests();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(cookieHeaderPairs(received[0].header("cookie")),
              (std::set<std::string>{"session=abc", "hidden=h", "appOnly=x"}))
        << "Cookie: " << received[0].header("cookie");
    EXPECT_EQ(cookieHeaderPairs(received[1].header("cookie")), (std::set<std::string>{"session=abc", "hidden=h"}))
        << "Cookie: " << received[1].header("cookie");
}

TEST_F(CefCookieUrlRequestTest, CookiesFromResponsesEnterTheJar)
{
    server.on("/login", Server::Response{200,
                                         "OK",
                                         {{"Set-Cookie", "fromServer=xyz; Path=/"},
                                          {"Set-Cookie", "serverSecret=s3; Path=/; HttpOnly"}},
                                         "welcome"});
    server.on("/logout", Server::Response{200, "OK", {{"Set-Cookie", "fromServer=; Path=/; Max-Age=0"}}, "bye"});
    server.on("/next", Server::Response{200, "OK", {}, "next"});
    const std::string root = server.url("/");

    fetch("/login");
    // Without httponly only fromServer is visible, so the HttpOnly attribute from the header was
    // stored.
    EXPECT_EQ(namesAt(root, false), Names{"fromServer"});
    EXPECT_EQ(namesAt(root, true), (Names{"fromServer", "serverSecret"}));
    const std::vector<CefCookie> seen = visitUrl(root, true);
    for (const CefCookie& cookie : seen) {
        if (cookie.name.ToString() == "fromServer") {
            EXPECT_EQ(cookie.value.ToString(), "xyz");
            // The expected domain is the loopback host that server.url points the requests at.
            EXPECT_EQ(cookie.domain.ToString(), "127.0.0.1");
            EXPECT_EQ(cookie.path.ToString(), "/");
            EXPECT_EQ(cookie.httponly, 0);
        } else {
            EXPECT_EQ(cookie.httponly, 1);
        }
    }

    // The jar sends them on, and a response can take one away again.
    fetch("/next");
    ASSERT_EQ(server.requests().size(), 2u);
    // Both server-set cookies go back on the next request, the httponly one included.
    EXPECT_EQ(cookieHeaderPairs(server.requests()[1].header("cookie")),
              (std::set<std::string>{"fromServer=xyz", "serverSecret=s3"}));
    // Max-Age=0 in the logout response removes fromServer and leaves serverSecret.
    fetch("/logout");
    EXPECT_EQ(namesAt(root, true), Names{"serverSecret"});
}

// The jar's rule holds for requests too: a plain http request neither sends a secure cookie nor
// stores one, even to the loopback host.
TEST_F(CefCookieUrlRequestTest, PlainHttpRequestsNeitherSendNorTakeSecureCookies)
{
    server.on("/page", Server::Response{200, "OK", {{"Set-Cookie", "sneaky=1; Path=/; Secure"}}, "x"});
    // An https URL to the same host and port is built only to store a secure cookie; the fetch
    // itself stays plain http.
    const std::string secureRoot = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
    ASSERT_TRUE(set(secureRoot, makeCookie("secret", "s", "", "/", true)));
    ASSERT_TRUE(set(server.url("/"), makeCookie("open", "o")));

    fetch("/page");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(cookieHeaderPairs(server.requests()[0].header("cookie")), std::set<std::string>{"open=o"})
        << "Cookie: " << server.requests()[0].header("cookie");
    // "sneaky" from the Secure response header must be absent, and the two program-set cookies
    // present.
    EXPECT_EQ(namesOf(visitAll()), (Names{"secret", "open"})) << "a secure cookie came in over plain http";
}

TEST_F(CefCookieUrlRequestTest, CookiesTheProgramSetSurviveARequestThatDoesNotTouchThem)
{
    server.on("/plain", Server::Response{200, "OK", {{"Set-Cookie", "other=1; Path=/"}}, "x"});
    const std::string root = server.url("/");
    // Spaces in the value, httponly and an expiry are combined to check that each survives a
    // request that stores a different cookie.
    CefCookie kept = expiringAt(makeCookie("kept", "value with spaces", "", "/", false, true), std::time(nullptr) + 3600);
    ASSERT_TRUE(set(root, kept));
    // A secure cookie for another host, which the plain http request must leave alone.
    ASSERT_TRUE(set("https://secure.example.test/", makeCookie("elsewhere", "e", "", "/", true)));

    fetch("/plain");
    const std::vector<CefCookie> all = visitAll();
    EXPECT_EQ(namesOf(all), (Names{"kept", "elsewhere", "other"}));
    for (const CefCookie& cookie : all) {
        if (cookie.name.ToString() == "kept") {
            EXPECT_EQ(cookie.value.ToString(), "value with spaces");
            EXPECT_EQ(cookie.httponly, 1);
            // has_expires stays 1, so the expiry set by the program was not dropped.
            EXPECT_EQ(cookie.has_expires, 1);
        }
        if (cookie.name.ToString() == "elsewhere") {
            EXPECT_EQ(cookie.secure, 1);
        }
    }
}

} // namespace
