// The user's interface language and nation, read from the locale environment the way the user's
// control-panel choice would be read, and fixed by tests.
#include "platform/win/WinLocale.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace {

const char* const localeVariables[] = {"LC_ALL", "LC_MESSAGES", "LANG"};

// Sets the three locale variables for one case and puts the test's own values back afterwards.
class LocaleEnvironment {
public:
    LocaleEnvironment()
    {
        for (const char* name : localeVariables) {
            const char* value = std::getenv(name);
            m_saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
        }
    }
    ~LocaleEnvironment()
    {
        for (const auto& [name, value] : m_saved)
            assign(name.c_str(), value);
        WinStandIn::resetUserLocale();
    }
    LocaleEnvironment(const LocaleEnvironment&) = delete;
    LocaleEnvironment& operator=(const LocaleEnvironment&) = delete;

    // nullopt removes the variable; an empty text keeps it, set to nothing.
    void set(const std::optional<std::string>& all, const std::optional<std::string>& messages,
        const std::optional<std::string>& lang)
    {
        assign("LC_ALL", all);
        assign("LC_MESSAGES", messages);
        assign("LANG", lang);
    }

private:
    static void assign(const char* name, const std::optional<std::string>& value)
    {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }

    std::map<std::string, std::optional<std::string>> m_saved;
};

std::string hex(LANGID language)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(language));
    return text;
}

TEST(WinLocaleTest, LanguageIdentifiersAreBuiltAndSplitAtTenBits)
{
    EXPECT_EQ(MAKELANGID(0x09, 0x01), 0x0409);
    EXPECT_EQ(MAKELANGID(0x0C, 0x03), 0x0C0C);
    EXPECT_EQ(MAKELANGID(0x09, 0x10), 0x4009);
    EXPECT_EQ(PRIMARYLANGID(0x4009), 0x09);
    EXPECT_EQ(SUBLANGID(0x4009), 0x10);
    // The primary language has ten bits, not eight.
    EXPECT_EQ(PRIMARYLANGID(0x0107), 0x107);
    EXPECT_EQ(SUBLANGID(0x0107), 0x00);
    EXPECT_EQ(PRIMARYLANGID(0xFFFF), 0x3FF);
    EXPECT_EQ(SUBLANGID(0xFFFF), 0x3F);
}

TEST(WinLocaleTest, EnvironmentGivesTheLanguageAndTheNation)
{
    LocaleEnvironment environment;
    const struct {
        const char* lang;
        LANGID language;
        GEOID nation;
    } cases[] = {
        {"en_US.UTF-8", 0x0409, 244},
        {"en_GB.UTF-8", 0x0809, 242},
        {"en_AU.UTF-8", 0x0C09, 12},
        {"en_CA.UTF-8", 0x1009, 39},
        {"en_NZ.UTF-8", 0x1409, 183},
        {"en_IE.UTF-8", 0x1809, 68},
        {"en_IN.UTF-8", 0x4009, 113},
        {"fr_FR.UTF-8", 0x040C, 84},
        {"fr_BE.UTF-8", 0x080C, 21},
        {"fr_CA.UTF-8", 0x0C0C, 39},
        {"fr_CH.UTF-8", 0x100C, 223},
        {"de_DE.UTF-8", 0x0407, 94},
        {"de_CH.UTF-8", 0x0807, 223},
        {"de_AT.UTF-8", 0x0C07, 14},
        {"it_IT.UTF-8", 0x0410, 118},
        {"es_ES.UTF-8", 0x0C0A, 217},
        {"ja_JP.UTF-8", 0x0411, 122},
        {"hi_IN.UTF-8", 0x0439, 113},
        {"ta_IN", 0x0449, 113},
        {"kok_IN", 0x0457, 113},
        // Suffixes: the character set and the modifier are not part of the name.
        {"de_DE@euro", 0x0407, 94},
        {"fr_FR.ISO-8859-15@euro", 0x040C, 84},
        {"en_GB.iso88591", 0x0809, 242},
        // A known language in another territory takes its first sublanguage; the territory still
        // names the nation when it is known.
        {"en_JP.UTF-8", 0x0409, 122},
        {"fr_US", 0x040C, 244},
        {"de_IT", 0x0407, 118},
        {"es_MX.UTF-8", 0x080A, GEOID_NOT_AVAILABLE},
        // A language without a territory.
        {"fr", 0x040C, GEOID_NOT_AVAILABLE},
        {"ja.UTF-8", 0x0411, GEOID_NOT_AVAILABLE},
        // A language the program cannot tell apart counts as English (United States).
        {"sw_KE.UTF-8", 0x0409, GEOID_NOT_AVAILABLE},
        {"ca_ES.UTF-8@valencia", 0x0409, 217},
        {"xx_GB", 0x0409, 242},
        // Names are case-sensitive, as the environment's are.
        {"EN_gb", 0x0409, GEOID_NOT_AVAILABLE},
        // No locale named.
        {"C", 0x0409, GEOID_NOT_AVAILABLE},
        {"C.UTF-8", 0x0409, GEOID_NOT_AVAILABLE},
        {"POSIX", 0x0409, GEOID_NOT_AVAILABLE},
        {"", 0x0409, GEOID_NOT_AVAILABLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("LANG=\"") + c.lang + "\"");
        environment.set(std::nullopt, std::nullopt, std::string(c.lang));
        EXPECT_EQ(hex(GetUserDefaultUILanguage()), hex(c.language));
        EXPECT_EQ(GetUserGeoID(GEOCLASS_NATION), c.nation);
    }

    environment.set(std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(hex(GetUserDefaultUILanguage()), hex(0x0409)) << "no variable set";
    EXPECT_EQ(GetUserGeoID(GEOCLASS_NATION), GEOID_NOT_AVAILABLE);
}

TEST(WinLocaleTest, AllOverMessagesOverLangAndAnEmptyVariableIsPassedOver)
{
    LocaleEnvironment environment;
    using Text = std::optional<std::string>;
    const struct {
        Text all;
        Text messages;
        Text lang;
        LANGID language;
        GEOID nation;
    } cases[] = {
        {Text("de_DE.UTF-8"), Text("fr_CA.UTF-8"), Text("en_GB.UTF-8"), 0x0407, 94},
        {std::nullopt, Text("fr_CA.UTF-8"), Text("en_GB.UTF-8"), 0x0C0C, 39},
        {std::nullopt, std::nullopt, Text("en_GB.UTF-8"), 0x0809, 242},
        {Text(""), Text("fr_CA.UTF-8"), Text("en_GB.UTF-8"), 0x0C0C, 39},
        {Text(""), Text(""), Text("en_GB.UTF-8"), 0x0809, 242},
        {Text("ja_JP"), std::nullopt, std::nullopt, 0x0411, 122},
        {std::nullopt, Text("it_IT"), std::nullopt, 0x0410, 118},
        // The first variable that is set decides, even when it names nothing the program knows.
        {Text("C"), Text("fr_CA.UTF-8"), Text("en_GB.UTF-8"), 0x0409, GEOID_NOT_AVAILABLE},
        {std::nullopt, Text("sw_KE"), Text("en_GB.UTF-8"), 0x0409, GEOID_NOT_AVAILABLE},
        {Text(""), Text(""), Text(""), 0x0409, GEOID_NOT_AVAILABLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("LC_ALL=" + c.all.value_or("<unset>") + " LC_MESSAGES=" + c.messages.value_or("<unset>")
            + " LANG=" + c.lang.value_or("<unset>"));
        environment.set(c.all, c.messages, c.lang);
        EXPECT_EQ(hex(GetUserDefaultUILanguage()), hex(c.language));
        EXPECT_EQ(GetUserGeoID(GEOCLASS_NATION), c.nation);
    }
}

TEST(WinLocaleTest, FixedValuesWinOverTheEnvironmentUntilReset)
{
    LocaleEnvironment environment;
    environment.set(std::nullopt, std::nullopt, std::string("fr_CA.UTF-8"));

    WinStandIn::setUserDefaultUILanguage(0x0411);
    EXPECT_EQ(hex(GetUserDefaultUILanguage()), hex(0x0411));
    EXPECT_EQ(GetUserGeoID(GEOCLASS_NATION), 39) << "fixing the language leaves the nation to the environment";

    WinStandIn::setUserGeoId(242);
    EXPECT_EQ(GetUserGeoID(GEOCLASS_NATION), 242);
    EXPECT_EQ(hex(GetUserDefaultUILanguage()), hex(0x0411));

    // Fixed values stay fixed when the environment changes.
    environment.set(std::nullopt, std::nullopt, std::string("de_DE.UTF-8"));
    EXPECT_EQ(hex(GetUserDefaultUILanguage()), hex(0x0411));
    EXPECT_EQ(GetUserGeoID(GEOCLASS_NATION), 242);

    // Any value can be fixed, also ones the environment never gives.
    WinStandIn::setUserDefaultUILanguage(0x0107);
    WinStandIn::setUserGeoId(GEOID_NOT_AVAILABLE);
    EXPECT_EQ(hex(GetUserDefaultUILanguage()), hex(0x0107));
    EXPECT_EQ(GetUserGeoID(GEOCLASS_NATION), GEOID_NOT_AVAILABLE);
    WinStandIn::setUserGeoId(328);
    EXPECT_EQ(GetUserGeoID(GEOCLASS_NATION), 328);

    WinStandIn::resetUserLocale();
    EXPECT_EQ(hex(GetUserDefaultUILanguage()), hex(0x0407));
    EXPECT_EQ(GetUserGeoID(GEOCLASS_NATION), 94);

    // Fixing the nation alone leaves the language to the environment.
    WinStandIn::setUserGeoId(12);
    EXPECT_EQ(hex(GetUserDefaultUILanguage()), hex(0x0407));
    EXPECT_EQ(GetUserGeoID(GEOCLASS_NATION), 12);
}

TEST(WinLocaleTest, OnlyTheNationClassHasAValue)
{
    LocaleEnvironment environment;
    environment.set(std::nullopt, std::nullopt, std::string("en_GB.UTF-8"));
    constexpr GEOCLASS region = 14;
    constexpr GEOCLASS all = 0;
    for (const GEOCLASS geoClass : {region, all, GEOCLASS(15), GEOCLASS(17)}) {
        SCOPED_TRACE(geoClass);
        EXPECT_EQ(GetUserGeoID(geoClass), GEOID_NOT_AVAILABLE);
        WinStandIn::setUserGeoId(244);
        EXPECT_EQ(GetUserGeoID(geoClass), GEOID_NOT_AVAILABLE) << "a fixed nation is no value of another class";
        WinStandIn::resetUserLocale();
    }
    EXPECT_EQ(GetUserGeoID(GEOCLASS_NATION), 242);
}

} // namespace
