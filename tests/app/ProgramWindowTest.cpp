// End-to-end tests of the main window through the executable: when the hidden window is created and
// where, how it comes to be shown when the web application cannot be reached (there is no network
// here, and the start host never resolves), how a second start brings it to the front, and how its
// placement goes to the registry store at an ordered exit and is taken up again at the next start;
// and which store's web application it opens on: the settings' last domain at a first start, the one
// kept in the local storage at the starts after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/AppTestSupport.h"
#include "platform/win/RegistryStore.h"
#include "platform/win/WinRegistry.h"
#include "platform/win/WinWindow.h"
#include "support/LogCapture.h"

namespace {

using namespace AppTestSupport;

// The start URL as a plain record writes it, and the error page that would stand in for it.
const std::string startUrl = "https://music.orvane-store.com.example/kelvra/webapp/index.html";
const std::string sadCloudUrl = startUrl + "?sadCloud=true";

const char16_t* const placementKey = u"SOFTWARE\\Orvane\\Orvane Music\\WindowPos";
// The registry compares key paths without regard to case; the store may keep either spelling.
const std::string placementKeyLowered = "software\\orvane\\orvane music\\windowpos";

const LinePredicate windowCreated = eventRecord("Browser", "NativeWindowWin", "createWindowCoords");

// The native window comes to the front: either at once, or by the detour for a window that is not
// the foreground window.
bool broughtToFront(const std::string& line)
{
    return eventRecord("Browser", "NativeWindowWin", "normalActivate")(line)
        || eventRecord("Browser", "NativeWindowWin", "notForeground")(line);
}

// ---- the window's rectangle as the program logs it when it creates the window

struct Coords {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;

    bool operator==(const Coords& other) const
    {
        return x == other.x && y == other.y && width == other.width && height == other.height;
    }
};

void PrintTo(const Coords& c, std::ostream* out)
{
    *out << "x " << c.x << ", y " << c.y << ", " << c.width << " x " << c.height;
}

std::optional<std::int32_t> integerOf(const std::string& text)
{
    try {
        std::size_t used = 0;
        const long value = std::stol(text, &used);
        if (used == text.size())
            return static_cast<std::int32_t>(value);
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::optional<Coords> createdWindowCoords(const std::vector<std::string>& lines)
{
    const auto found = std::find_if(lines.begin(), lines.end(), windowCreated);
    if (found == lines.end())
        return std::nullopt;
    const TestSupport::LogEntry entry = TestSupport::parseLogLine(*found);
    const auto x = integerOf(entry.field("windowX"));
    const auto y = integerOf(entry.field("windowY"));
    const auto width = integerOf(entry.field("windowWidth"));
    const auto height = integerOf(entry.field("windowHeight"));
    if (!x || !y || !width || !height)
        return std::nullopt;
    return Coords{*x, *y, *width, *height};
}

// The default 1280 x 800 centred on the stand-in's 1920 x 1040 work area.
const Coords defaultCoords{320, 120, 1280, 800};

// ---- the registry stand-in's store

using RegistryStore::Store;
using RegistryStore::StoredValue;

std::string registryFile(const ScopedTempHome& home)
{
    return home.configHome() + "/Orvane/registry";
}

Store readStore(const ScopedTempHome& home)
{
    return RegistryStore::read(registryFile(home));
}

std::string describe(const Store& store)
{
    std::ostringstream text;
    text << "registry store:\n";
    for (const auto& [path, values] : store) {
        text << "key " << path << "\n";
        for (const auto& [name, value] : values) {
            text << "  " << name << " type " << value.type << " bytes";
            for (const unsigned char byte : value.data)
                text << " " << static_cast<int>(byte);
            text << "\n";
        }
    }
    return text.str();
}

// The placement values, each a little-endian REG_DWORD; any other type or size fails the test.
std::map<std::string, std::int32_t> placementValues(const Store& store)
{
    std::map<std::string, std::int32_t> values;
    const auto key = store.find(placementKeyLowered);
    if (key == store.end())
        return values;
    for (const auto& [name, value] : key->second) {
        EXPECT_EQ(value.type, REG_DWORD) << name;
        EXPECT_EQ(value.data.size(), 4u) << name;
        if (value.type != REG_DWORD || value.data.size() != 4)
            continue;
        std::uint32_t number = 0;
        for (int index = 3; index >= 0; --index)
            number = (number << 8) | static_cast<unsigned char>(value.data[static_cast<std::size_t>(index)]);
        values[name] = static_cast<std::int32_t>(number);
    }
    return values;
}

using Placement = std::vector<std::pair<std::u16string, std::int32_t>>;

// Written through the stand-in from this process: the store is the one of the user's configuration
// folder, which the temporary home has set for this process and the programs it starts alike.
void seedPlacement(const ScopedTempHome& home, const Placement& values)
{
    ASSERT_EQ(WinStandIn::userRegistryFile(), registryFile(home));
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, placementKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                  nullptr, &key, nullptr),
        ERROR_SUCCESS);
    for (const auto& [name, value] : values) {
        const DWORD data = static_cast<DWORD>(value);
        EXPECT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data),
            ERROR_SUCCESS);
    }
    RegCloseKey(key);
}

// The mini player's minimum at (0, 0): a square client area of 250 pixels at 96 DPI inside the
// frame and caption the system reports.
std::map<std::string, std::int32_t> defaultMiniValues()
{
    const std::int32_t frame = GetSystemMetrics(SM_CXSIZEFRAME);
    const std::int32_t caption = GetSystemMetrics(SM_CYCAPTION);
    return {{"miniPlayerLeft", 0}, {"miniPlayerRight", 250 + 2 * frame}, {"miniPlayerTop", 0},
        {"miniPlayerBottom", caption + 250 + 2 * frame}};
}

std::map<std::string, std::int32_t> merged(
    std::map<std::string, std::int32_t> values, const std::map<std::string, std::int32_t>& more)
{
    values.insert(more.begin(), more.end());
    return values;
}

// ---- the fixture

class ProgramWindowTest : public ProgramFixture {
protected:
    // A first instance whose window has been shown.
    static void waitUntilShown(const ProgramLog& log, Program& program)
    {
        ASSERT_NO_FATAL_FAILURE(waitUntilRunning(log, program));
        ASSERT_TRUE(log.waitForLine(broughtToFront)) << log.text() << program.output();
    }
};

// ---- a first start: the web application comes from the program's own bundle

TEST_F(ProgramWindowTest, TheHiddenWindowIsShownOnceTheWebAppHasLoaded)
{
    Program first(home, {});
    const ProgramLog log(home);
    ASSERT_NO_FATAL_FAILURE(waitUntilShown(log, first));

    std::vector<std::string> lines = log.lines();
    const std::vector<std::size_t> order = findInOrder(lines,
        {windowCreated, createBrowserRecord, messageRecord("Browser", "WindowManager", "OnLoadStart URL: " + startUrl),
            eventRecord("Browser", "WindowManager", "loadWebAppStatusCode"),
            messageRecord("Browser", "WindowManager", "OnLoadEnd URL: " + startUrl), broughtToFront});
    ASSERT_EQ(order.size(), 6u) << log.text();
    // Hidden until the page's load end: nothing brought it to the front before.
    EXPECT_EQ(std::find_if(lines.begin(), lines.end(), broughtToFront) - lines.begin(),
        static_cast<std::ptrdiff_t>(order[5]))
        << log.text();
    EXPECT_EQ(createdWindowCoords(lines), defaultCoords) << log.text();
    EXPECT_EQ(TestSupport::parseLogLine(lines[order[3]]).field("httpStatusCode"), "200") << lines[order[3]];
    EXPECT_EQ(countLines(lines, eventRecord("Browser", "RequestHandler", "disallowedResourceLoad")), 0u) << log.text();

    endWithKillAll(home, first);
    // Over the whole run: one window, no failed load and no error page in its place.
    lines = log.lines();
    EXPECT_EQ(countLines(lines, windowCreated), 1u) << log.text();
    EXPECT_EQ(countLines(lines, eventRecord("Browser", "WindowManager", "ResourceLoadError")), 0u) << log.text();
    EXPECT_EQ(countLines(lines, messageRecord("Browser", "WindowManager", "OnLoadStart URL: " + sadCloudUrl)), 0u)
        << log.text();
}

// ---- the kill command and the stored placement

TEST_F(ProgramWindowTest, TheKillCommandEndsTheProgramInOrderAndThePlacementIsStoredOnTheWayOut)
{
    Program first(home, {});
    const ProgramLog log(home);
    ASSERT_NO_FATAL_FAILURE(waitUntilShown(log, first));
    // Nothing is written while the program runs.
    EXPECT_TRUE(placementValues(readStore(home)).empty()) << describe(readStore(home));

    endWithKillAll(home, first);
    const std::vector<std::string> lines = log.lines();
    EXPECT_FALSE(findInOrder(lines,
                     {broughtToFront,
                         messageRecord("Browser", "KelvraApp", receivedPrefix + crossInstanceMessage({u"--killAll"})),
                         eventRecord("Browser", "KelvraApp", "killReceived"),
                         eventRecord("Browser", "KelvraApp", "startShutdown"),
                         eventRecord("Browser", "KelvraApp", "exitedtRunMessageLoop"),
                         eventRecord("Browser", "KelvraApp", "cefShutdown")})
                     .empty())
        << log.text();
    // Putting the window away does not start the shut-down a second time.
    EXPECT_EQ(countLines(lines, eventRecord("Browser", "KelvraApp", "startShutdown")), 1u) << log.text();
    EXPECT_EQ(countLines(lines, eventRecord("Browser", "KelvraApp", "shutdownInProgress")), 0u) << log.text();

    const Store store = readStore(home);
    EXPECT_EQ(placementValues(store),
        merged({{"Left", 320}, {"Right", 1600}, {"Top", 120}, {"Bottom", 920}, {"Maximized", 0}}, defaultMiniValues()))
        << describe(store);
}

// ---- a second start

TEST_F(ProgramWindowTest, ASecondStartBringsTheWindowToTheFrontBeforeItsArgumentsArePassedOn)
{
    Program first(home, {});
    const ProgramLog log(home);
    ASSERT_NO_FATAL_FAILURE(waitUntilShown(log, first));

    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{{"play:abc"}, {}}) {
        SCOPED_TRACE(arguments.empty() ? "no arguments" : arguments.front());
        {
            Program second(home, arguments);
            EXPECT_EQ(second.waitForExit(exitLimit), 0) << second.output();
        }
        std::vector<LinePredicate> expected{
            messageRecord("Browser", "KelvraApp", receivedPrefix + crossInstanceMessage(widened(arguments))),
            broughtToFront};
        for (const std::string& argument : arguments)
            expected.push_back(messageRecord("Browser", "KelvraApp", sendingPrefix + argument));
        EXPECT_TRUE(log.waitFor([&](const std::vector<std::string>& lines) {
            return !findInOrder(lines, expected).empty();
        })) << log.text();
    }

    endWithKillAll(home, first);
    // The kill command only ends the program.
    EXPECT_TRUE(findInOrder(log.lines(),
                    {messageRecord("Browser", "KelvraApp", receivedPrefix + crossInstanceMessage({u"--killAll"})),
                        broughtToFront})
                    .empty())
        << log.text();
}

// ---- a placement stored by an earlier run

struct StoredPlacementCase {
    const char* name;
    Placement seeded;
    Coords created;
    // Values expected in the store after the ordered exit; others are not looked at.
    std::map<std::string, std::int32_t> storedAfterwards;
};

void PrintTo(const StoredPlacementCase& c, std::ostream* out)
{
    *out << c.name;
}

const std::map<std::string, std::int32_t> defaultFullValues{
    {"Left", 320}, {"Right", 1600}, {"Top", 120}, {"Bottom", 920}, {"Maximized", 0}};

class ProgramStoredPlacementTest : public ProgramWindowTest,
                                   public ::testing::WithParamInterface<StoredPlacementCase> { };

TEST_P(ProgramStoredPlacementTest, DecidesWhereTheWindowIsCreatedAndIsStoredAgainAtExit)
{
    const StoredPlacementCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(seedPlacement(home, c.seeded));

    Program first(home, {});
    const ProgramLog log(home);
    ASSERT_NO_FATAL_FAILURE(waitUntilShown(log, first));
    EXPECT_EQ(createdWindowCoords(log.lines()), c.created) << log.text();

    endWithKillAll(home, first);
    const Store store = readStore(home);
    const std::map<std::string, std::int32_t> stored = placementValues(store);
    for (const auto& [name, value] : c.storedAfterwards) {
        const auto found = stored.find(name);
        EXPECT_TRUE(found != stored.end() && found->second == value)
            << name << " should be " << value << "\n"
            << describe(store);
    }
}

const Placement seededMini{
    {u"miniPlayerLeft", 10}, {u"miniPlayerRight", 310}, {u"miniPlayerTop", 20}, {u"miniPlayerBottom", 320}};

Placement withMini(Placement full, const Placement& mini = seededMini)
{
    full.insert(full.end(), mini.begin(), mini.end());
    return full;
}

INSTANTIATE_TEST_SUITE_P(ProgramWindowTest, ProgramStoredPlacementTest,
    ::testing::Values(
        StoredPlacementCase{"AllNineValues",
            withMini({{u"Left", 100}, {u"Right", 1100}, {u"Top", 50}, {u"Bottom", 650}, {u"Maximized", 0}}),
            Coords{100, 50, 1000, 600},
            {{"Left", 100}, {"Right", 1100}, {"Top", 50}, {"Bottom", 650}, {"Maximized", 0}, {"miniPlayerLeft", 10},
                {"miniPlayerRight", 310}, {"miniPlayerTop", 20}, {"miniPlayerBottom", 320}}},
        // Shown maximized, it stays so for the next start, and its normal rectangle is kept.
        StoredPlacementCase{"Maximized",
            {{u"Left", 100}, {u"Right", 1100}, {u"Top", 50}, {u"Bottom", 650}, {u"Maximized", 1}},
            Coords{100, 50, 1000, 600}, {{"Left", 100}, {"Right", 1100}, {"Top", 50}, {"Bottom", 650}, {"Maximized", 1}}},
        StoredPlacementCase{"ExactlyTheFullMinimum",
            {{u"Left", 0}, {u"Right", 791}, {u"Top", 0}, {u"Bottom", 500}, {u"Maximized", 0}}, Coords{0, 0, 791, 500},
            {{"Left", 0}, {"Right", 791}, {"Top", 0}, {"Bottom", 500}, {"Maximized", 0}}},
        StoredPlacementCase{"NarrowerThanTheFullMinimum",
            {{u"Left", 0}, {u"Right", 790}, {u"Top", 0}, {u"Bottom", 500}, {u"Maximized", 0}}, defaultCoords,
            defaultFullValues},
        StoredPlacementCase{"LowerThanTheFullMinimum",
            {{u"Left", 0}, {u"Right", 791}, {u"Top", 0}, {u"Bottom", 499}, {u"Maximized", 0}}, defaultCoords,
            defaultFullValues},
        StoredPlacementCase{"WithoutMaximized", {{u"Left", 100}, {u"Right", 1100}, {u"Top", 50}, {u"Bottom", 650}},
            defaultCoords, defaultFullValues},
        // Only the mini player's rectangle falls back.
        StoredPlacementCase{"MiniNarrowerThanItsMinimum",
            withMini({{u"Left", 100}, {u"Right", 1100}, {u"Top", 50}, {u"Bottom", 650}, {u"Maximized", 0}},
                {{u"miniPlayerLeft", 10}, {u"miniPlayerRight", 200}, {u"miniPlayerTop", 20},
                    {u"miniPlayerBottom", 320}}),
            Coords{100, 50, 1000, 600}, merged({{"Left", 100}, {"Right", 1100}}, defaultMiniValues())}),
    [](const ::testing::TestParamInfo<StoredPlacementCase>& info) { return std::string(info.param.name); });

// ---- the store the window opens on

const char* const ukHost = "music.orvane-store.co.uk.example";
const char* const deHost = "music.orvane-store.de.example";

std::string startUrlFieldOn(const std::string& host)
{
    return TestSupport::asFieldValue("https://" + host + "/kelvra/webapp/index.html");
}

// The program's settings file, with the last used domain or without it.
void writeSettings(const ScopedTempHome& home, const std::optional<std::string>& lastUsedDomain)
{
    const std::string folder = home.configHome() + "/Orvane Services LLC";
    fs::create_directories(folder);
    std::ofstream file(folder + "/Orvane Music.conf", std::ios::trunc);
    file << "[General]\n";
    if (lastUsedDomain)
        file << "last_used_domain=" << *lastUsedDomain << "\n";
    ASSERT_TRUE(file.good());
}

// The "url" fields of the "CreateBrowser" records, in order.
std::vector<std::string> createdBrowserUrls(const std::vector<std::string>& lines)
{
    std::vector<std::string> urls;
    for (const std::string& line : lines) {
        if (createBrowserRecord(line))
            urls.push_back(TestSupport::parseLogLine(line).field("url"));
    }
    return urls;
}

struct SettingsDomainCase {
    const char* name;
    std::optional<std::string> startVariable;
    std::string urlField;
};

void PrintTo(const SettingsDomainCase& c, std::ostream* out)
{
    *out << c.name;
}

class ProgramSettingsDomainTest : public ProgramWindowTest,
                                  public ::testing::WithParamInterface<SettingsDomainCase> { };

TEST_P(ProgramSettingsDomainTest, AFirstStartOpensOnTheLastUsedDomainOfTheSettings)
{
    const SettingsDomainCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(writeSettings(home, std::string(ukHost)));
    StartOptions options;
    options.environment["KELVRA_START"] = c.startVariable;
    Program first(home, {}, options);
    const ProgramLog log(home);
    ASSERT_NO_FATAL_FAILURE(waitUntilRunning(log, first));

    EXPECT_EQ(createdBrowserUrls(log.lines()), std::vector<std::string>{c.urlField}) << log.text();

    endWithKillAll(home, first);
    // One browser over the whole run, however many updates of the domain came.
    EXPECT_EQ(createdBrowserUrls(log.lines()).size(), 1u) << log.text();
}

INSTANTIATE_TEST_SUITE_P(ProgramWindowTest, ProgramSettingsDomainTest,
    ::testing::Values(SettingsDomainCase{"Production", std::nullopt, startUrlFieldOn(ukHost)},
        SettingsDomainCase{"Preprod", std::string("preprod"), startUrlFieldOn(std::string("preprod.") + ukHost)}),
    [](const ::testing::TestParamInfo<SettingsDomainCase>& info) { return std::string(info.param.name); });

struct KeptDomainCase {
    const char* name;
    // The settings' last domain at the second start.
    std::optional<std::string> lastUsedDomain;
    std::optional<std::string> startVariable;
    std::string urlField;
};

void PrintTo(const KeptDomainCase& c, std::ostream* out)
{
    *out << c.name;
}

class ProgramKeptDomainTest : public ProgramWindowTest, public ::testing::WithParamInterface<KeptDomainCase> { };

TEST_P(ProgramKeptDomainTest, ASecondStartOpensOnTheDomainTheFirstKept)
{
    const KeptDomainCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(writeSettings(home, std::string(ukHost)));
    const ProgramLog log(home);
    {
        Program first(home, {});
        ASSERT_NO_FATAL_FAILURE(waitUntilRunning(log, first));
        ASSERT_EQ(createdBrowserUrls(log.lines()), std::vector<std::string>{startUrlFieldOn(ukHost)}) << log.text();
        endWithKillAll(home, first);
    }
    log.removeFiles();
    ASSERT_NO_FATAL_FAILURE(writeSettings(home, c.lastUsedDomain));

    StartOptions options;
    options.environment["KELVRA_START"] = c.startVariable;
    Program second(home, {}, options);
    ASSERT_NO_FATAL_FAILURE(waitUntilRunning(log, second));

    EXPECT_EQ(createdBrowserUrls(log.lines()), std::vector<std::string>{c.urlField}) << log.text();
    endWithKillAll(home, second);
}

INSTANTIATE_TEST_SUITE_P(ProgramWindowTest, ProgramKeptDomainTest,
    ::testing::Values(KeptDomainCase{"SettingRemoved", std::nullopt, std::nullopt, startUrlFieldOn(ukHost)},
        KeptDomainCase{"SettingChanged", std::string(deHost), std::nullopt, startUrlFieldOn(ukHost)},
        KeptDomainCase{"PreprodOfTheKeptDomain", std::nullopt, std::string("preprod"),
            startUrlFieldOn(std::string("preprod.") + ukHost)}),
    [](const ::testing::TestParamInfo<KeptDomainCase>& info) { return std::string(info.param.name); });

} // namespace
