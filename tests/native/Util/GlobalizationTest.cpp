/*
 * Tests the lookups that map a numbered locale, a stage, a host, a URL or a marketplace identifier
 * to hosts, names, languages, territories and identifiers. Expected hosts and identifiers are read
 * from the deployment table through the store helper rather than written out in the tests. A
 * recording logger is installed by the log fixture, and its lines are parsed back into event
 * names. That lets the tests check which misses write an ERROR record and which stay silent. Cases
 * are kept in local tables and looped over, with the locale or input streamed into each failure
 * message.
 */
#include "native/Util/Globalization.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "native/Util/Deployment.h"
#include "native/Util/Logging.h"
#include "native/Util/Strings.h"

using Foundation::StringImpl;

namespace {

namespace G = Kelvra::Globalization;
namespace Deployment = Kelvra::Deployment;

// Looks up a deployment entry by its two-letter code, so each expectation follows whatever hosts
// and identifiers that entry holds.
const Deployment::Store& store(const char16_t* code)
{
    return Deployment::store(code);
}

// Converts to UTF-8 only so that UTF-16 inputs can be streamed into failure messages.
std::string utf8(const StringImpl& text)
{
    return Foundation::toUtf8(text);
}

// Keeps every line the dispatcher writes, so a test can read back the records it caused.
class GlobalizationRecordingLogger : public Kelvra::Logger {
public:
    // The vector is shared because Logging takes sole ownership of the logger, while the fixture
    // keeps its own pointer to read and clear the lines afterwards.
    explicit GlobalizationRecordingLogger(std::shared_ptr<std::vector<std::string>> lines)
        : m_lines(std::move(lines))
    {
    }

    // Only write matters to these tests, so attaching, stopping and starting a new file do
    // nothing.
    void attach(std::stringstream&) override { }
    void stop() override { }
    void startNewLogFile() override { }
    // Splits the text at each newline and keeps only complete lines: "a\nb\nc" stores "a" and "b",
    // and the trailing "c" is dropped.
    void write(const std::string& text) override
    {
        std::string::size_type start = 0;
        for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
            m_lines->push_back(text.substr(start, end - start));
            start = end + 1;
        }
    }

private:
    std::shared_ptr<std::vector<std::string>> m_lines;
};

class GlobalizationLogTest : public ::testing::Test {
protected:
    // Each test gets a fresh logger bound to its own vector, and TearDown removes it so that later
    // tests do not write into a destroyed fixture's lines.
    void SetUp() override { Kelvra::Logging::instance().setLogger(std::make_unique<GlobalizationRecordingLogger>(m_lines)); }

    void TearDown() override { Kelvra::Logging::instance().setLogger(nullptr); }

    // The events of the ERROR records of the "Globalization" category, in the order written.
    std::vector<std::string> errorEvents() const
    {
        static const std::string marker = " : E Globalization : ";
        std::vector<std::string> events;
        for (const std::string& line : *m_lines) {
            const auto at = line.find(marker);
            if (at == std::string::npos)
                continue;
            const auto start = at + marker.size();
            // For "t : E Globalization : noDomainFoundForUnknownLocale : function = GetDomain"
            // this keeps "noDomainFoundForUnknownLocale". If no later separator exists, find gives
            // npos, and substr takes the rest of the line.
            events.push_back(line.substr(start, line.find(" : ", start) - start));
        }
        return events;
    }

    std::shared_ptr<std::vector<std::string>> m_lines = std::make_shared<std::vector<std::string>>();
};

// Each locale's production host belongs to its own store, with fr_CA sharing CA and en_NZ sharing
// AU. Pre-production for the IN, CA and AU locales falls back to the US store's pre-production
// host.
TEST(GlobalizationTest, GetDomainGivesEachLocalesHostForBothStages)
{
    struct Case {
        int locale;
        const char16_t* productionStore;
        const char16_t* preProductionStore;
    };
    const Case cases[] = {
        {G::en_US, u"US", u"US"},
        {G::en_GB, u"UK", u"UK"},
        {G::fr_FR, u"FR", u"FR"},
        {G::de_DE, u"DE", u"DE"},
        {G::it_IT, u"IT", u"IT"},
        {G::es_ES, u"ES", u"ES"},
        {G::ja_JP, u"JP", u"JP"},
        {G::en_IN, u"IN", u"US"},
        {G::en_CA, u"CA", u"US"},
        {G::fr_CA, u"CA", u"US"},
        {G::en_AU, u"AU", u"US"},
        {G::en_NZ, u"AU", u"US"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(G::GetDomain(G::PRODUCTION, c.locale), StringImpl(store(c.productionStore).productionHost))
            << "locale " << c.locale;
        EXPECT_EQ(G::GetDomain(G::PRE_PRODUCTION, c.locale), StringImpl(store(c.preProductionStore).preProductionHost))
            << "locale " << c.locale;
        // The non-empty checks stop a table of empty hosts from passing by matching empty
        // expectations.
        EXPECT_FALSE(G::GetDomain(G::PRODUCTION, c.locale).empty()) << "locale " << c.locale;
        EXPECT_FALSE(G::GetDomain(G::PRE_PRODUCTION, c.locale).empty()) << "locale " << c.locale;
    }
}

TEST(GlobalizationTest, SharedStoresGiveOneHost)
{
    // Stage 0 gives production hosts and stage 1 gives pre-production hosts, as the expectations
    // pair them. Locales 9 and 10 (en_CA, fr_CA) share the CA host, 11 and 12 share AU, and locale
    // 8 (en_IN) at stage 1 gets the US pre-production host.
    EXPECT_EQ(G::GetDomain(0, 9), G::GetDomain(0, 10));
    EXPECT_EQ(G::GetDomain(0, 9), StringImpl(store(u"CA").productionHost));
    EXPECT_EQ(G::GetDomain(0, 12), StringImpl(store(u"AU").productionHost));
    EXPECT_EQ(G::GetDomain(0, 11), G::GetDomain(0, 12));
    EXPECT_EQ(G::GetDomain(1, 8), StringImpl(store(u"US").preProductionHost));
    EXPECT_EQ(G::GetDomain(1, 3), StringImpl(store(u"FR").preProductionHost));

    // Twelve locales, one production host per store: ten distinct hosts.
    std::set<StringImpl> production;
    // Twelve locales give ten distinct hosts, because fr_CA repeats en_CA's host and en_NZ repeats
    // en_AU's.
    for (int locale = 1; locale <= 12; ++locale)
        production.insert(G::GetDomain(0, locale));
    EXPECT_EQ(production.size(), 10u);
}

TEST_F(GlobalizationLogTest, GetDomainOutsideTheTablesIsEmptyAndLogsTheCheckThatFailed)
{
    struct Case {
        int stage;
        int locale;
        std::vector<std::string> events;
    };
    // Each case lists exactly the events expected, so a call that logged both checks would fail.
    // Locale 0 and 13 fall just outside 1..12, and stage 2 is just past the two stages.
    const Case cases[] = {
        {0, 0, {"noDomainFoundForUnknownLocale"}},
        {0, 13, {"noDomainFoundForUnknownLocale"}},
        {1, -1, {"noDomainFoundForUnknownLocale"}},
        {2, 1, {"noDomainFoundForUnknownStage"}},
        {-1, 12, {"noDomainFoundForUnknownStage"}},
        // The locale is checked first, and the lookup stops there.
        {2, 0, {"noDomainFoundForUnknownLocale"}},
        {7, 99, {"noDomainFoundForUnknownLocale"}},
    };
    for (const Case& c : cases) {
        // Cleared per case so the comparison sees only the records of this one call.
        m_lines->clear();
        EXPECT_EQ(G::GetDomain(c.stage, c.locale), StringImpl()) << c.stage << ", " << c.locale;
        EXPECT_EQ(errorEvents(), c.events) << c.stage << ", " << c.locale;
    }
}

TEST_F(GlobalizationLogTest, DomainRecordsNameTheFunction)
{
    // One bad locale and one bad stage, so exactly two lines are expected, each naming the
    // category and the function.
    G::GetDomain(0, 0);
    G::GetDomain(5, 1);
    ASSERT_EQ(m_lines->size(), 2u);
    for (const std::string& line : *m_lines) {
        EXPECT_NE(line.find(" : E Globalization : "), std::string::npos) << line;
        EXPECT_NE(line.find("function = "), std::string::npos) << line;
        EXPECT_NE(line.find("GetDomain"), std::string::npos) << line;
    }
}

TEST_F(GlobalizationLogTest, LookupsThatFindNothingLogNothing)
{
    // All 24 valid GetDomain calls succeed, and the misses from the other lookups return quietly,
    // unlike GetDomain's misses.
    for (int locale = 1; locale <= 12; ++locale) {
        G::GetDomain(0, locale);
        G::GetDomain(1, locale);
    }
    G::localeNameForMarketplace(99);
    G::languageForMarketplace(-1);
    G::preProductionHost(u"nowhere.example");
    G::localeForMarketplaceId(u"NOSUCHMARKET01");
    G::marketplaceIdForHost(u"nowhere.example");
    G::marketplaceIdForUrl(u"not a url");
    G::marketplaceIdForUrl(u"");
    G::localeForName(u"xx_XX");
    G::territoryForHost(u"nowhere.example", 1);
    EXPECT_TRUE(m_lines->empty()) << m_lines->front();
}

// Locale 0 and anything outside 1..12 give "UNKNOWN_LOCALE" and the language "UNKNOWN". The
// language is the part of the name before the underscore.
TEST(GlobalizationTest, LocaleNamesAndLanguages)
{
    struct Case {
        int locale;
        StringImpl name;
        std::string language;
    };
    const Case cases[] = {
        {0, u"UNKNOWN_LOCALE", "UNKNOWN"},
        {1, u"en_US", "en"},
        {2, u"en_GB", "en"},
        {3, u"fr_FR", "fr"},
        {4, u"de_DE", "de"},
        {5, u"it_IT", "it"},
        {6, u"es_ES", "es"},
        {7, u"ja_JP", "ja"},
        {8, u"en_IN", "en"},
        {9, u"en_CA", "en"},
        {10, u"fr_CA", "fr"},
        {11, u"en_AU", "en"},
        {12, u"en_NZ", "en"},
        {13, u"UNKNOWN_LOCALE", "UNKNOWN"},
        {-1, u"UNKNOWN_LOCALE", "UNKNOWN"},
        {1000, u"UNKNOWN_LOCALE", "UNKNOWN"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(G::localeNameForMarketplace(c.locale), c.name) << c.locale;
        EXPECT_EQ(G::languageForMarketplace(c.locale), c.language) << c.locale;
    }
}

TEST(GlobalizationTest, LocaleForNameIsAnExactMatch)
{
    // The match is case-sensitive, untrimmed and needs the underscore separator. The last case
    // holds six units, "en_US" followed by a NUL, so the full length is compared.
    const std::pair<StringImpl, int> cases[] = {
        {u"en_US", 1},
        {u"en_GB", 2},
        {u"fr_FR", 3},
        {u"de_DE", 4},
        {u"it_IT", 5},
        {u"es_ES", 6},
        {u"ja_JP", 7},
        {u"en_IN", 8},
        {u"en_CA", 9},
        {u"fr_CA", 10},
        {u"en_AU", 11},
        {u"en_NZ", 12},
        {u"en_nz", 0},
        {u"EN_NZ", 0},
        {u"UNKNOWN_LOCALE", 0},
        {u"", 0},
        {u"en", 0},
        {u"en-US", 0},
        {u"en_US ", 0},
        {u" en_US", 0},
        {u"en_UK", 0},
        {u"fr_CH", 0},
        {u"en_USA", 0},
        {StringImpl(u"en_US\0", 6), 0},
    };
    for (const auto& [name, locale] : cases)
        EXPECT_EQ(G::localeForName(name), locale) << "\"" << utf8(name) << "\"";
}

TEST(GlobalizationTest, LocaleNameAndLocaleForNameAreInverse)
{
    // Every valid locale survives the round trip from number to name and back.
    for (int locale = 1; locale <= 12; ++locale)
        EXPECT_EQ(G::localeForName(G::localeNameForMarketplace(locale)), locale);
}

TEST(GlobalizationTest, LocaleForMarketplaceIdKnowsOnlySevenStores)
{
    // Ids of the IN, CA and AU stores give 1 (en_US), the same as an unknown id, so a result of 1
    // cannot tell the US store from a miss.
    const std::pair<const char16_t*, int> cases[] = {
        {u"US", 1},
        {u"UK", 2},
        {u"FR", 3},
        {u"DE", 4},
        {u"IT", 5},
        {u"ES", 6},
        {u"JP", 7},
        {u"IN", 1},
        {u"CA", 1},
        {u"AU", 1},
    };
    for (const auto& [code, locale] : cases)
        EXPECT_EQ(G::localeForMarketplaceId(store(code).marketplaceId), locale) << utf8(code);

    const StringImpl jp = store(u"JP").marketplaceId;
    StringImpl lowered = jp;
    // Lowercases only ASCII letters, giving an id that differs from JP's only in case.
    for (char16_t& unit : lowered) {
        if (unit >= u'A' && unit <= u'Z')
            unit = static_cast<char16_t>(unit - u'A' + u'a');
    }
    // Empty, unknown, lowercased, trailing-space and first-unit-dropped ids all fall back to 1.
    const StringImpl others[] = {u"", u"NOSUCHMARKET01", lowered, jp + u" ", jp.substr(1)};
    for (const StringImpl& id : others)
        EXPECT_EQ(G::localeForMarketplaceId(id), 1) << "\"" << utf8(id) << "\"";
}

TEST(GlobalizationTest, MarketplaceIdentifiersHaveTheirForm)
{
    std::set<StringImpl> ids;
    // Each id is 13 or 14 units of uppercase ASCII letters and digits, and the set size checks
    // that the ten stores' ids are all different.
    for (const Deployment::Store& entry : Deployment::stores()) {
        const StringImpl id = entry.marketplaceId;
        EXPECT_TRUE(id.size() == 13 || id.size() == 14) << utf8(id);
        for (const char16_t unit : id)
            EXPECT_TRUE((unit >= u'A' && unit <= u'Z') || (unit >= u'0' && unit <= u'9')) << utf8(id);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 10u);
}

TEST(GlobalizationTest, KnownHostsAreTheThirtyFourHostsOfTheStores)
{
    const std::map<StringImpl, StringImpl>& hosts = G::knownHosts();
    // Thirty-four hosts: seven stores with production, pre-production, second pre-production and
    // staging hosts give 28, test hosts for US, UK and JP add 3, and IN, CA and AU add one
    // production host each.
    EXPECT_EQ(hosts.size(), 34u);

    struct Case {
        const char16_t* code;
        bool preProduction;
        bool test;
    };
    const Case cases[] = {
        {u"US", true, true},
        {u"UK", true, true},
        {u"FR", true, false},
        {u"DE", true, false},
        {u"IT", true, false},
        {u"ES", true, false},
        {u"JP", true, true},
        {u"IN", false, false},
        {u"CA", false, false},
        {u"AU", false, false},
    };
    // Reaching 34 here as well shows that the map holds no host beyond the ones listed, each keyed
    // to its store's id.
    std::size_t counted = 0;
    for (const Case& c : cases) {
        const Deployment::Store& entry = store(c.code);
        std::vector<StringImpl> own{entry.productionHost};
        if (c.preProduction) {
            own.insert(own.end(), {entry.preProductionHost, entry.secondPreProductionHost, entry.stagingHost});
        }
        if (c.test)
            own.emplace_back(entry.testHost);
        for (const StringImpl& host : own) {
            ASSERT_FALSE(host.empty()) << utf8(c.code);
            const auto found = hosts.find(host);
            ASSERT_NE(found, hosts.end()) << utf8(host);
            EXPECT_EQ(found->second, StringImpl(entry.marketplaceId)) << utf8(host);
            EXPECT_EQ(G::marketplaceIdForHost(host), StringImpl(entry.marketplaceId)) << utf8(host);
            ++counted;
        }
    }
    EXPECT_EQ(counted, 34u);
    // An empty host is not a key, so empty host fields could not have been counted.
    EXPECT_EQ(hosts.count(StringImpl()), 0u);
}

TEST(GlobalizationTest, MarketplaceIdForUnknownHostIsTheUsStores)
{
    const StringImpl us = store(u"US").marketplaceId;
    const StringImpl jpHost = store(u"JP").productionHost;
    const StringImpl others[] = {u"", u"nowhere.example", u"www." + jpHost, jpHost + u".", jpHost.substr(1)};
    for (const StringImpl& host : others)
        EXPECT_EQ(G::marketplaceIdForHost(host), us) << "\"" << utf8(host) << "\"";
}

TEST(GlobalizationTest, MarketplaceIdForUrlLooksUpTheUrlsHost)
{
    const StringImpl us = store(u"US").marketplaceId;
    const StringImpl jp = store(u"JP").marketplaceId;
    const StringImpl jpHost = store(u"JP").productionHost;
    const StringImpl deStaging = store(u"DE").stagingHost;
    const StringImpl ukTest = store(u"UK").testHost;
    const StringImpl inHost = store(u"IN").productionHost;
    // Only the authority's host counts, with any port or user part ignored. A host in the path or
    // query, a bare host without a scheme, or an empty authority falls back to the US id.
    const std::pair<StringImpl, StringImpl> cases[] = {
        {u"https://" + jpHost, jp},
        {u"https://" + jpHost + u"/", jp},
        {u"https://" + jpHost + u"/library/albums?sort=name&page=2", jp},
        {u"https://" + jpHost + u"/search?q=a%20b#top", jp},
        {u"http://" + jpHost + u":8080/play?id=1", jp},
        {u"https://user@" + jpHost + u"/x", jp},
        {u"https://" + deStaging + u"/a/b", StringImpl(store(u"DE").marketplaceId)},
        {u"https://" + ukTest + u"?x=1", StringImpl(store(u"UK").marketplaceId)},
        {u"https://" + inHost + u"/", StringImpl(store(u"IN").marketplaceId)},
        // The host in the path or query does not count.
        {u"https://nowhere.example/" + jpHost, us},
        {u"https://nowhere.example/?host=" + jpHost, us},
        {u"https://nowhere.example/library", us},
        {u"", us},
        {u"not a url", us},
        {u"/relative/path?q=" + jpHost, us},
        {jpHost, us},
        {u"https://", us},
    };
    for (const auto& [url, id] : cases)
        EXPECT_EQ(G::marketplaceIdForUrl(url), id) << "\"" << utf8(url) << "\"";
}

TEST(GlobalizationTest, PreProductionHostOfTheSevenStoresWithOne)
{
    // Only the production hosts of the seven stores with a pre-production host have an entry, and
    // IN, CA and AU give empty.
    const std::pair<const char16_t*, bool> cases[] = {
        {u"US", true},
        {u"UK", true},
        {u"FR", true},
        {u"DE", true},
        {u"IT", true},
        {u"ES", true},
        {u"JP", true},
        {u"IN", false},
        {u"CA", false},
        {u"AU", false},
    };
    std::size_t withOne = 0;
    for (const auto& [code, has] : cases) {
        const Deployment::Store& entry = store(code);
        const StringImpl expected = has ? StringImpl(entry.preProductionHost) : StringImpl();
        EXPECT_EQ(G::preProductionHost(entry.productionHost), expected) << utf8(code);
        if (!G::preProductionHost(entry.productionHost).empty())
            ++withOne;
    }
    EXPECT_EQ(withOne, 7u);

    // Only production hosts have an entry.
    const Deployment::Store& us = store(u"US");
    // Pre-production, second, staging and test hosts are not keys, even for the US store.
    const StringImpl others[]
        = {u"", us.preProductionHost, us.secondPreProductionHost, us.stagingHost, us.testHost, u"nowhere.example"};
    for (const StringImpl& host : others)
        EXPECT_EQ(G::preProductionHost(host), StringImpl()) << "\"" << utf8(host) << "\"";
}

TEST(GlobalizationTest, TerritoryForHostOfTheTenStores)
{
    struct Case {
        const char16_t* code;
        int locale;
        StringImpl territory;
    };
    // The UK host gives territory GB, not UK. Only the AU host reads the locale, giving NZ for
    // en_NZ and AU for any other locale, including unknown.
    const Case cases[] = {
        {u"US", G::en_US, u"US"},
        {u"UK", G::en_GB, u"GB"},
        {u"FR", G::fr_FR, u"FR"},
        {u"DE", G::de_DE, u"DE"},
        {u"IT", G::it_IT, u"IT"},
        {u"ES", G::es_ES, u"ES"},
        {u"JP", G::ja_JP, u"JP"},
        {u"IN", G::en_IN, u"IN"},
        {u"CA", G::en_CA, u"CA"},
        {u"CA", G::fr_CA, u"CA"},
        {u"AU", G::en_AU, u"AU"},
        {u"AU", G::en_NZ, u"NZ"},
        // The locale only matters for the AU host.
        {u"AU", G::en_US, u"AU"},
        {u"AU", G::UNKNOWN_LOCALE, u"AU"},
        {u"UK", G::en_NZ, u"GB"},
        {u"US", G::en_NZ, u"US"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(G::territoryForHost(store(c.code).productionHost, c.locale), c.territory)
            << utf8(c.code) << " " << c.locale;
    }

    const Deployment::Store& uk = store(u"UK");
    const StringImpl withoutOne[]
        = {u"", uk.preProductionHost, uk.secondPreProductionHost, uk.stagingHost, uk.testHost, u"nowhere.example"};
    // Hosts that are not production hosts give empty whatever the locale.
    for (const StringImpl& host : withoutOne) {
        EXPECT_EQ(G::territoryForHost(host, G::en_GB), StringImpl()) << "\"" << utf8(host) << "\"";
        EXPECT_EQ(G::territoryForHost(host, G::en_NZ), StringImpl()) << "\"" << utf8(host) << "\"";
    }
}

} // namespace
