// The sign-in cookie watcher over the browser stand-in's real cookie jar, the real secure stores under
// the test's home and the real customer information: what the first, the same and another sign-in URL
// do to the browser's cookies, the stored cookies and the authentication state, what a sign-in stores
// and what a sign-out deletes.
#include "services/AuthCookiesManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "native/Util/Event/Broker.h"
#include "native/Util/Event/Dispatcher.h"
#include "platform/cef/CefCookie.h"
#include "services/CustomerInfo.h"
#include "storage/CookieUtil.h"
#include "support/BrowserCookies.h"

#include "ServiceTestSupport.h"

namespace AuthCookiesManagerTests {

using Kelvra::AuthCookiesManager;
using Kelvra::CookieUtil;
using Kelvra::CustomerInfo;
using Names = std::set<std::string>;

// Every call into the watcher, the jar and the secure store in these tests is run on this thread
// through runOn.
constexpr int ioThread = 6;
// The two sign-in URLs are on different hosts, so cookies put for one are not returned for the
// other. storeDomain is a leading-dot cookie domain, which matches the first URL's host.
const std::string signInUrl = "https://www.orvane-store.com.example/ap/signin";
const std::string otherSiteUrl = "https://www.orvane-store.co.uk.example/ap/signin";
const std::string storeDomain = ".orvane-store.com.example";

// Reduces cookies to a set of their names, so comparisons ignore order, values and repeats. Two
// cookies with the same name under different paths count once.
Names namesOf(const std::vector<CefCookie>& cookies)
{
    Names names;
    for (const CefCookie& cookie : cookies)
        names.insert(cookie.name.ToString());
    return names;
}

// Lets the IO thread's chains of tasks run out: an event's handler, then the jar's answers to it.
void settleIo()
{
    // Each round queues an empty task behind whatever is already waiting on the IO thread. Eight
    // rounds let a chain of up to that many hops finish before the test reads results; a longer
    // chain would still be running.
    for (int round = 0; round < 8; ++round)
        ServiceTestSupport::runOn(ioThread, [] {});
}

// The fixture owns one watcher, which is built and destroyed on the IO thread. It also counts
// customer-name announcements on the file thread, to tell whether some commit happened.
class AuthCookiesManagerTest : public ServiceTestSupport::RequestLayerTest {
protected:
    void SetUp() override
    {
        RequestLayerTest::SetUp();
        // Counts announcements of the customer name. queueUncommittedChange sets a name without
        // committing, so a count above zero shows that other code committed.
        nameSubscription = Kelvra::Event::subscribeOnThread(
            "CustomerInfo.Name", [this](const Kelvra::Event::Arguments&) { ++nameAnnouncements; },
            Kelvra::Event::FILE_THREAD);
        // Every test starts with a watcher that has seen no sign-in URL.
        startWatcher();
    }
    void TearDown() override
    {
        // The watcher goes away on the thread it was made on, before the subscription and the base
        // fixture are torn down.
        ServiceTestSupport::runOn(ioThread, [this] { watcher.reset(); });
        nameSubscription.reset();
        RequestLayerTest::TearDown();
    }

    void startWatcher()
    {
        ServiceTestSupport::runOn(ioThread, [this] { watcher = std::make_unique<AuthCookiesManager>(); });
    }

    // What a later run of the program would restore.
    static Names storedNames()
    {
        return namesOf(ServiceTestSupport::runOn(ioThread, [] { return CookieUtil().getCookiesFromStorage(); }));
    }
    static void store(const std::vector<CefCookie>& cookies)
    {
        // Writes straight into the secure store under the first sign-in URL, bypassing the
        // watcher, as a previous run would have left it.
        ServiceTestSupport::runOn(ioThread, [cookies] { CookieUtil().saveCookies(cookies, CefString(signInUrl)); });
    }
    static Names browserNames(const std::string& url) { return namesOf(TestSupport::browserCookiesFor(url)); }

    static void changeUrl(const std::string& url)
    {
        // Setting the URL alone announces nothing. The commit publishes it, and settleIo waits for
        // the watcher's reaction and the jar's replies to finish.
        CustomerInfo::setAuthenticationUrl(url);
        CustomerInfo::commitChanges();
        settleIo();
    }
    // Another announcement of the URL the record already holds.
    static void announceUrlAgain()
    {
        // Publishes the URL event with empty arguments and leaves the record unchanged, so the
        // watcher acts on whatever URL the record holds, which may be empty.
        Kelvra::Event::publish("CustomerInfo.AuthenticationUrl", {});
        settleIo();
    }
    static void setState(int state)
    {
        CustomerInfo::setAuthenticationState(state);
        CustomerInfo::commitChanges();
        settleIo();
    }

    // A change queued and not committed: whether it is announced shows whether a commit happened.
    void queueUncommittedChange() { CustomerInfo::setName("Queued " + std::to_string(++queued)); }
    bool committedSinceQueued()
    {
        // Waits up to half a second. A false result only means that no announcement arrived in
        // that time.
        return TestSupport::pumpUntil([this] { return nameAnnouncements.load() > 0; }, std::chrono::milliseconds(500));
    }

    std::unique_ptr<AuthCookiesManager> watcher;
    boost::shared_ptr<Kelvra::Event::Connection> nameSubscription;
    std::atomic<int> nameAnnouncements{0};
    // Makes each queued name differ from the previous one, so a commit always has a changed name
    // to announce.
    int queued = 0;
};

// The expected order is the session cookie, then one token per territory, then each token's sess-
// variant in the same territory order: 1 + 10 + 10 = 21 names.
TEST(AuthCookiesManagerNamesTest, TheSignInCookieNamesAreTheSessionTheTokensAndTheirSessionVariantsInOrder)
{
    const std::vector<std::string> territories{"us", "gb", "de", "jp", "fr", "it", "es", "ca", "in", "au"};
    std::vector<std::string> expected{"session-id"};
    for (const std::string& territory : territories)
        expected.push_back("orvsid" + territory);
    for (const std::string& territory : territories)
        expected.push_back("sess-orvsid" + territory);
    std::vector<std::string> names;
    for (const CefString& name : AuthCookiesManager::signInCookieNames())
        names.push_back(name.ToString());
    EXPECT_EQ(names, expected);
}

TEST_F(AuthCookiesManagerTest, TheFirstUrlRestoresTheStoredCookiesAndSignsInWhateverTheState)
{
    const int startStates[]
        = {CustomerInfo::Pending, CustomerInfo::None, CustomerInfo::AuthFlowFailed, CustomerInfo::AuthFinished,
            CustomerInfo::SignedOut, CustomerInfo::SignedIn};
    int round = 0;
    for (const int state : startStates) {
        SCOPED_TRACE(CustomerInfo::authenticationStateName(state));
        // A fresh watcher has seen no URL; the record's URL differs each round so that it is announced.
        ServiceTestSupport::runOn(ioThread, [this] { watcher.reset(); });
        // Empties the jar so that only a restore can put cookies there. The returned count is only
        // checked to be non-negative.
        ASSERT_GE(TestSupport::emptyBrowserCookies(), 0);
        store({TestSupport::browserCookie("orvsidus", "stored-token", storeDomain),
            TestSupport::browserCookie("session-id", "stored-session", storeDomain)});
        // The state is committed while no watcher exists, so only the URL change below can move
        // it.
        setState(state);
        startWatcher();
        const std::string url = signInUrl + "?round=" + std::to_string(++round);
        changeUrl(url);
        EXPECT_EQ(CustomerInfo::getAuthenticationState(), CustomerInfo::SignedIn);
        // Both stored cookies come back into the jar for the new URL; the query string does not
        // change which cookies the host receives.
        EXPECT_EQ(browserNames(url), (Names{"orvsidus", "session-id"}));
    }
}

TEST_F(AuthCookiesManagerTest, TheSameUrlAgainOnlyCommits)
{
    store({TestSupport::browserCookie("orvsidus", "stored-token", storeDomain)});
    changeUrl(signInUrl);
    ASSERT_EQ(CustomerInfo::getAuthenticationState(), CustomerInfo::SignedIn);
    ASSERT_EQ(storedNames(), Names{"orvsidus"});
    // Cookies that only a store or a restore would move.
    ASSERT_TRUE(TestSupport::putBrowserCookie(signInUrl, TestSupport::browserCookie("late", "1", storeDomain)));
    store({TestSupport::browserCookie("elsewhere", "1", storeDomain)});

    queueUncommittedChange();
    announceUrlAgain();
    EXPECT_TRUE(committedSinceQueued());
    EXPECT_EQ(CustomerInfo::getAuthenticationState(), CustomerInfo::SignedIn);
    // Re-announcing the same URL committed the queued name, but it neither stored late over the
    // store's contents nor restored elsewhere into the jar.
    EXPECT_EQ(storedNames(), Names{"elsewhere"});
    EXPECT_EQ(browserNames(signInUrl), (Names{"late", "orvsidus"}));
}

TEST_F(AuthCookiesManagerTest, AnotherUrlReplacesTheStoredCookiesAndGoingBackCountsAsTheSame)
{
    store({TestSupport::browserCookie("orvsidus", "stored-token", storeDomain)});
    changeUrl(signInUrl);
    ASSERT_EQ(CustomerInfo::getAuthenticationState(), CustomerInfo::SignedIn);
    ASSERT_TRUE(TestSupport::putBrowserCookie(
        otherSiteUrl, TestSupport::browserCookie("orvsidgb", "uk-token", ".orvane-store.co.uk.example")));

    changeUrl(otherSiteUrl);
    // Moving to a different URL drops the state to None and replaces the store's contents with the
    // cookies the jar holds for the new URL.
    EXPECT_EQ(CustomerInfo::getAuthenticationState(), CustomerInfo::None);
    EXPECT_EQ(storedNames(), Names{"orvsidgb"});

    // Back at the first URL nothing is restored or stored again, and the state stays.
    ASSERT_GE(TestSupport::emptyBrowserCookies(), 0);
    changeUrl(signInUrl);
    EXPECT_EQ(CustomerInfo::getAuthenticationState(), CustomerInfo::None);
    // The jar was emptied just before, so an empty result shows that nothing was restored.
    EXPECT_TRUE(browserNames(signInUrl).empty());
    EXPECT_EQ(storedNames(), Names{"orvsidgb"});
}

TEST_F(AuthCookiesManagerTest, AnEmptyUrlDoesNothingNotEvenACommit)
{
    store({TestSupport::browserCookie("orvsidus", "stored-token", storeDomain)});
    const int before = CustomerInfo::getAuthenticationState();
    queueUncommittedChange();
    // No URL has been set yet, so the announcement carries an empty one.
    announceUrlAgain();
    // Not even the queued name is announced: the empty URL leads to no commit at all.
    EXPECT_FALSE(committedSinceQueued());
    EXPECT_EQ(CustomerInfo::getAuthenticationState(), before);
    EXPECT_EQ(storedNames(), Names{"orvsidus"});

    // The empty URL was not remembered: the next one is still the first.
    changeUrl(signInUrl);
    EXPECT_EQ(CustomerInfo::getAuthenticationState(), CustomerInfo::SignedIn);
    EXPECT_EQ(browserNames(signInUrl), Names{"orvsidus"});
}

TEST_F(AuthCookiesManagerTest, ASignInStoresTheUrlsCookiesHttpOnlyIncluded)
{
    changeUrl(signInUrl);
    // The URL is set first so the watcher knows whose cookies to store; the change to SignedIn
    // below is what triggers the store.
    setState(CustomerInfo::AuthFinished);
    CefCookie httpOnly = TestSupport::browserCookie("orvsidus", "fresh-token", storeDomain);
    // The cookie is hidden from scripts but must still be stored.
    httpOnly.httponly = 1;
    ASSERT_TRUE(TestSupport::putBrowserCookie(signInUrl, httpOnly));
    ASSERT_TRUE(TestSupport::putBrowserCookie(signInUrl, TestSupport::browserCookie("session-id", "s", storeDomain)));
    ASSERT_TRUE(TestSupport::putBrowserCookie(
        otherSiteUrl, TestSupport::browserCookie("orvsidgb", "uk-token", ".orvane-store.co.uk.example")));

    setState(CustomerInfo::SignedIn);
    // Only the first URL's cookies are stored; the other site's token stays out.
    EXPECT_EQ(storedNames(), (Names{"orvsidus", "session-id"}));
}

TEST_F(AuthCookiesManagerTest, SignOutDeletesEverySignInCookieOfTheUrlAndEndsAtNone)
{
    changeUrl(signInUrl);
    for (const CefString& name : AuthCookiesManager::signInCookieNames())
        ASSERT_TRUE(TestSupport::putBrowserCookie(signInUrl, TestSupport::browserCookie(name.ToString(), "v", storeDomain)));
    ASSERT_TRUE(TestSupport::putBrowserCookie(signInUrl, TestSupport::browserCookie("language", "en", storeDomain)));
    ASSERT_TRUE(TestSupport::putBrowserCookie(
        otherSiteUrl, TestSupport::browserCookie("orvsidgb", "uk-token", ".orvane-store.co.uk.example")));
    // 21 sign-in names plus language make 22, which shows that every sign-in cookie landed in the
    // jar.
    ASSERT_EQ(browserNames(signInUrl).size(), 22u);

    CustomerInfo::signOut();
    settleIo();
    EXPECT_EQ(CustomerInfo::getAuthenticationState(), CustomerInfo::None);
    // Only sign-in names are deleted, and only for the current URL. The other site keeps its
    // token.
    EXPECT_EQ(browserNames(signInUrl), Names{"language"});
    EXPECT_EQ(browserNames(otherSiteUrl), Names{"orvsidgb"});
    // The store is rewritten from what remains in the jar, so only language survives there.
    EXPECT_EQ(storedNames(), Names{"language"});
}

} // namespace AuthCookiesManagerTests
