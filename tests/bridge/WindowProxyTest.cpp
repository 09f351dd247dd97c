// The page's window object: the requests it sends to the browser process's window manager (read back
// at a stand-in browser end of the pipe), its copies of the three window settings, and the two
// notifications it turns into signals.
#include "bridge/WindowProxy.h"

#include <gtest/gtest.h>

#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaProperty>
#include <QVariant>

#include <boost/any.hpp>

#include <functional>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ProxyFixtures.h"

namespace {

using Kelvra::Api::WindowProxy;
using ProxyFixtures::browserMessage;
using ProxyFixtures::messageText;

std::string settingsText(bool closeToTray, bool miniAlwaysOnTop)
{
    return messageText("UpdateSettings_WindowProxy",
        std::string(R"("closeToTray": bool:)") + (closeToTray ? "true" : "false") + R"(, "miniAlwaysOnTop": bool:)"
            + (miniAlwaysOnTop ? "true" : "false"));
}

// A dictionary of bools; keys with a negative value are left out.
CefRefPtr<CefDictionaryValue> bools(std::initializer_list<std::pair<const char*, int>> entries)
{
    // A negative value lets a case send a dictionary that lacks a key, while 0 and 1 become false
    // and true. For example, bools({{"isUpgrade", 1}}) holds only isUpgrade, set true.
    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    for (const auto& [key, value] : entries) {
        if (value >= 0)
            body->SetBool(key, value != 0);
    }
    return body;
}

// The three copies in the order settings() reads them. operator== and operator<< let EXPECT_EQ
// compare whole snapshots and print them when they differ.
struct Settings {
    bool closeToTray;
    bool miniAlwaysOnTop;
    bool isUpgrade;
    bool operator==(const Settings& other) const
    {
        return closeToTray == other.closeToTray && miniAlwaysOnTop == other.miniAlwaysOnTop
            && isUpgrade == other.isUpgrade;
    }
};

// Google Test prints a mismatched Settings with this; the bools stream as 0 and 1.
std::ostream& operator<<(std::ostream& out, const Settings& s)
{
    return out << "{closeToTray " << s.closeToTray << ", miniAlwaysOnTop " << s.miniAlwaysOnTop << ", isUpgrade "
               << s.isUpgrade << "}";
}

// The window object of a render process, with every signal it emits written down in order.
class WindowProxyTest : public ProxyFixtures::ProxyTest {
protected:
    // If the base fixture failed fatally, no window is made. Both signals are written into one
    // list as "enabled x" or "mode x", so a test can check which signal fired, with what value,
    // and in what order.
    void SetUp() override
    {
        ProxyTest::SetUp();
        if (HasFatalFailure())
            return;
        window = std::make_unique<WindowProxy>();
        QObject::connect(window.get(), &WindowProxy::signalMiniPlayerEnableStateChanged,
            [this](bool value) { emitted.push_back(std::string("enabled ") + (value ? "true" : "false")); });
        QObject::connect(window.get(), &WindowProxy::signalMiniPlayerModeChanged,
            [this](bool value) { emitted.push_back(std::string("mode ") + (value ? "true" : "false")); });
    }
    // The window is destroyed before the base fixture tears down, so none is left when the base's
    // teardown runs.
    void TearDown() override
    {
        window.reset();
        ProxyTest::TearDown();
    }

    using ProxyTest::arrive;
    // Wraps a dictionary into a browser message of the same name and pairs it with PID_BROWSER.
    // The using-declaration keeps the base's raw-argument overload callable, so tests can also
    // deliver arrivals with missing or malformed arguments.
    void arrive(const std::string& name, CefRefPtr<CefDictionaryValue> body)
    {
        arrive(name, {boost::any(PID_BROWSER), boost::any(browserMessage(name, body))});
    }

    // The three copies as the page reads them.
    Settings settings() const
    {
        // Read through Qt properties by the names the page uses. The page's
        // "alwaysOnTopMiniPlayer" is the copy that travels as "miniAlwaysOnTop" in messages.
        return {window->property("closeToTray").toBool(), window->property("alwaysOnTopMiniPlayer").toBool(),
            window->property("isUpgrade").toBool()};
    }

    std::unique_ptr<WindowProxy> window;
    std::vector<std::string> emitted;
};

TEST_F(WindowProxyTest, PageSeesTwoSignalsFiveMethodsAndThreeProperties)
{
    const ProxyFixtures::ExpectedMethod methods[] = {
        {"signalMiniPlayerEnableStateChanged(bool)", QMetaMethod::Signal, "void", {"isEnabled"}},
        {"signalMiniPlayerModeChanged(bool)", QMetaMethod::Signal, "void", {"isMiniMode"}},
        {"SwitchToMiniPlayer()", QMetaMethod::Method, "void", {}},
        {"SwitchToFullPlayer()", QMetaMethod::Method, "void", {}},
        {"DisableMiniPlayer(bool)", QMetaMethod::Method, "void", {"disabled"}},
        {"Close()", QMetaMethod::Method, "void", {}},
        {"MinimizeToTray()", QMetaMethod::Method, "void", {}},
    };
    const QMetaObject& meta = WindowProxy::staticMetaObject;
    // The listed signals and invokable methods, with their return types and parameter names, are
    // what the page can see of the object.
    ASSERT_NO_FATAL_FAILURE(ProxyFixtures::expectOwnMethods(meta, methods));

    struct ExpectedProperty {
        const char* name;
        bool writable;
    };
    const ExpectedProperty properties[] = {
        {"alwaysOnTopMiniPlayer", true},
        {"closeToTray", true},
        {"isUpgrade", false},
    };
    // The count must match exactly, so an added or removed property fails here. Each property is
    // then checked at propertyOffset + i, in the order it is declared.
    ASSERT_EQ(meta.propertyCount() - meta.propertyOffset(), static_cast<int>(std::size(properties)));
    for (std::size_t i = 0; i < std::size(properties); ++i) {
        SCOPED_TRACE(properties[i].name);
        const QMetaProperty property = meta.property(meta.propertyOffset() + static_cast<int>(i));
        EXPECT_EQ(std::string(property.name()), properties[i].name);
        EXPECT_EQ(std::string(property.typeName()), "bool");
        EXPECT_TRUE(property.isReadable());
        EXPECT_EQ(property.isWritable(), properties[i].writable);
    }
}

TEST_F(WindowProxyTest, IsTheChildWindowOfItsParentAndSendsNothingWhenMade)
{
    // Given a parent, the object takes the name "Window", and building it sends nothing to the
    // browser.
    QObject core;
    WindowProxy child(&core);
    EXPECT_EQ(child.objectName(), QStringLiteral("Window"));
    EXPECT_EQ(child.parent(), &core);
    EXPECT_TRUE(sent().empty());
}

TEST_F(WindowProxyTest, EachRequestSendsItsOneMessage)
{
    struct Case {
        const char* name;
        std::function<void(WindowProxy&)> call;
        std::string message;
    };
    // Each case expects only its own message, so sent() is read after every call. Close() goes out
    // as "Shutdown_WindowProxy", and requestSettings() as "GetSettings_WindowProxy".
    const Case cases[] = {
        {"mini player", [](WindowProxy& w) { w.SwitchToMiniPlayer(); },
            messageText("SwitchToMiniPlayer_WindowProxy", "")},
        {"full player", [](WindowProxy& w) { w.SwitchToFullPlayer(); },
            messageText("SwitchToFullPlayer_WindowProxy", "")},
        {"forbid mini player", [](WindowProxy& w) { w.DisableMiniPlayer(true); },
            messageText("DisableMiniPlayer_WindowProxy", R"("disabled": bool:true)")},
        {"allow mini player", [](WindowProxy& w) { w.DisableMiniPlayer(false); },
            messageText("DisableMiniPlayer_WindowProxy", R"("disabled": bool:false)")},
        {"close", [](WindowProxy& w) { w.Close(); }, messageText("Shutdown_WindowProxy", "")},
        {"tray", [](WindowProxy& w) { w.MinimizeToTray(); }, messageText("MinimizeToTray_WindowProxy", "")},
        {"settings", [](WindowProxy& w) { w.requestSettings(); }, messageText("GetSettings_WindowProxy", "")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.call(*window);
        EXPECT_EQ(sent(), std::vector<std::string>{c.message});
    }
    // Requests leave all three copies at their false defaults and emit no signal.
    EXPECT_EQ(settings(), (Settings{false, false, false}));
    EXPECT_TRUE(emitted.empty());
}

// Before the browser has answered, the copies hold the window's own defaults, and a write sends the
// default of the other setting.
TEST_F(WindowProxyTest, WriteBeforeTheFirstAnswerSendsTheStartValueOfTheOtherSetting)
{
    EXPECT_EQ(settings(), (Settings{false, false, false}));
    EXPECT_TRUE(window->setProperty("closeToTray", true));
    // miniAlwaysOnTop has never been set, so its default false rides along with the written true.
    EXPECT_EQ(sent(), std::vector<std::string>{settingsText(true, false)});
    EXPECT_EQ(settings(), (Settings{true, false, false}));
}

TEST_F(WindowProxyTest, WritingEitherSettingStoresItAndSendsBothCurrentCopies)
{
    // Seeds the copies from the browser so the writes below carry those values. The first write
    // sends settingsText(true, true) because miniAlwaysOnTop arrived as true.
    arrive("UpdateSettings_WindowProxy", bools({{"closeToTray", 0}, {"miniAlwaysOnTop", 1}, {"isUpgrade", 1}}));
    ASSERT_EQ(settings(), (Settings{false, true, true}));

    struct Case {
        const char* property;
        bool value;
        Settings after;
        std::string message;
    };
    const Case cases[] = {
        {"closeToTray", true, {true, true, true}, settingsText(true, true)},
        {"alwaysOnTopMiniPlayer", false, {true, false, true}, settingsText(true, false)},
        // The same value again is still sent.
        {"alwaysOnTopMiniPlayer", false, {true, false, true}, settingsText(true, false)},
        {"closeToTray", false, {false, false, true}, settingsText(false, false)},
    };
    // Every write returns true, changes only its own copy and sends both writable copies.
    // isUpgrade stays true and is never sent.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.property) + (c.value ? " true" : " false"));
        EXPECT_TRUE(window->setProperty(c.property, c.value));
        EXPECT_EQ(settings(), c.after);
        EXPECT_EQ(sent(), std::vector<std::string>{c.message});
    }

    // The accessors the property uses.
    window->setAlwaysOnTopMiniPlayer(true);
    // Calling the setter directly sends the same message a property write does: closeToTray is
    // still false from the last case.
    EXPECT_TRUE(window->alwaysOnTopMiniPlayer());
    EXPECT_EQ(sent(), std::vector<std::string>{settingsText(false, true)});
    EXPECT_TRUE(emitted.empty());
}

TEST_F(WindowProxyTest, SettingsFromTheBrowserReplaceOnlyTheCopiesTheyCarry)
{
    struct Case {
        const char* name;
        CefRefPtr<CefDictionaryValue> body;
        Settings after;
    };
    // The cases run in order on one window, so each expected result builds on the one before.
    // "only isUpgrade" keeps the true values from "all three". "unknown key only" changes nothing,
    // because the page's property name is not the message key.
    const Case cases[] = {
        {"all three", bools({{"closeToTray", 1}, {"miniAlwaysOnTop", 1}, {"isUpgrade", 0}}), {true, true, false}},
        {"only isUpgrade", bools({{"isUpgrade", 1}}), {true, true, true}},
        {"only closeToTray", bools({{"closeToTray", 0}}), {false, true, true}},
        {"only miniAlwaysOnTop", bools({{"miniAlwaysOnTop", 0}}), {false, false, true}},
        {"none", bools({}), {false, false, true}},
        {"unknown key only", bools({{"alwaysOnTopMiniPlayer", 1}}), {false, false, true}},
        {"two of three", bools({{"closeToTray", 1}, {"isUpgrade", 0}}), {true, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        arrive("UpdateSettings_WindowProxy", c.body);
        EXPECT_EQ(settings(), c.after);
    }
    // Taking in the browser's settings answers nothing and signals nothing.
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(emitted.empty());
}

TEST_F(WindowProxyTest, SettingsWithoutAMessageChangeNothing)
{
    // The first arrival sets all three copies true. The next two carry only the sender, or nothing
    // at all, and must leave the copies as they are.
    arrive("UpdateSettings_WindowProxy", bools({{"closeToTray", 1}, {"miniAlwaysOnTop", 1}, {"isUpgrade", 1}}));
    arrive("UpdateSettings_WindowProxy", {boost::any(PID_BROWSER)});
    arrive("UpdateSettings_WindowProxy", Kelvra::Event::Arguments());
    EXPECT_EQ(settings(), (Settings{true, true, true}));
}

TEST_F(WindowProxyTest, EachNotificationEmitsItsOwnSignalWithFalseForAMissingKey)
{
    struct Case {
        const char* message;
        CefRefPtr<CefDictionaryValue> body;
        std::string signal;
    };
    // Each message name drives one signal from its own key. Carrying only the other notification's
    // key counts as missing and signals false rather than nothing.
    const Case cases[] = {
        {"MiniWindowEnabled_WindowProxy", bools({{"isEnabled", 1}}), "enabled true"},
        {"MiniWindowEnabled_WindowProxy", bools({{"isEnabled", 0}}), "enabled false"},
        {"MiniWindowEnabled_WindowProxy", bools({}), "enabled false"},
        {"MiniWindowEnabled_WindowProxy", bools({{"isMiniMode", 1}}), "enabled false"},
        {"MiniWindowModeChanged_WindowProxy", bools({{"isMiniMode", 1}}), "mode true"},
        {"MiniWindowModeChanged_WindowProxy", bools({{"isMiniMode", 0}}), "mode false"},
        {"MiniWindowModeChanged_WindowProxy", bools({}), "mode false"},
        {"MiniWindowModeChanged_WindowProxy", bools({{"isEnabled", 1}}), "mode false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.message) + " -> " + c.signal);
        emitted.clear();
        arrive(c.message, c.body);
        EXPECT_EQ(emitted, std::vector<std::string>{c.signal});
    }
    // Notifications neither touch the setting copies nor send anything back.
    EXPECT_EQ(settings(), (Settings{false, false, false}));
    EXPECT_TRUE(sent().empty());
}

TEST_F(WindowProxyTest, NotificationsWithoutAMessageSignalNothing)
{
    // Each notification name is tried three ways: sender only, no arguments, and a message without
    // a dictionary. None of them may emit.
    for (const char* name : {"MiniWindowEnabled_WindowProxy", "MiniWindowModeChanged_WindowProxy"}) {
        SCOPED_TRACE(name);
        arrive(name, {boost::any(PID_BROWSER)});
        arrive(name, Kelvra::Event::Arguments());
        // A message of that name without its dictionary is not a notification either.
        arrive(name, {boost::any(PID_BROWSER), boost::any(CefProcessMessage::Create(name))});
    }
    EXPECT_TRUE(emitted.empty());
}

TEST_F(WindowProxyTest, SignalsAreEmittedOnThreadSeven)
{
    std::vector<int> threads;
    // Records the dispatcher's thread id at the moment the signal fires; the signal must come on
    // RENDER_THREAD.
    QObject::connect(window.get(), &WindowProxy::signalMiniPlayerModeChanged,
        [&](bool) { threads.push_back(Kelvra::Event::Dispatcher::currentThreadId()); });
    arrive("MiniWindowModeChanged_WindowProxy", bools({{"isMiniMode", 1}}));
    EXPECT_EQ(threads, std::vector<int>{Kelvra::Event::RENDER_THREAD});
}

TEST_F(WindowProxyTest, UpgradeFlagIsReadOnlyForThePage)
{
    const QMetaObject& meta = WindowProxy::staticMetaObject;
    const QMetaProperty upgrade = meta.property(meta.indexOfProperty("isUpgrade"));
    ASSERT_TRUE(upgrade.isValid());

    for (const bool copy : {false, true}) {
        SCOPED_TRACE(copy);
        // copy is passed as 0 or 1, so bools() stores it rather than leaving the key out. Both the
        // page-level setProperty and QMetaProperty::write refuse the change and return false,
        // leaving the browser's value in place.
        arrive("UpdateSettings_WindowProxy", bools({{"isUpgrade", copy}}));
        ASSERT_EQ(window->isUpgrade(), copy);
        EXPECT_FALSE(window->setProperty("isUpgrade", !copy));
        EXPECT_FALSE(upgrade.write(window.get(), !copy));
        EXPECT_EQ(window->property("isUpgrade").toBool(), copy);
        EXPECT_EQ(settings(), (Settings{false, false, copy}));
    }
    EXPECT_TRUE(sent().empty());
}

TEST_F(WindowProxyTest, DestroyedWindowNoLongerHandlesNotifications)
{
    // With the window gone, all three arrivals find no window object, and no signal is recorded.
    window.reset();
    arrive("MiniWindowEnabled_WindowProxy", bools({{"isEnabled", 1}}));
    arrive("MiniWindowModeChanged_WindowProxy", bools({{"isMiniMode", 1}}));
    arrive("UpdateSettings_WindowProxy", bools({{"closeToTray", 1}}));
    EXPECT_TRUE(emitted.empty());
}

} // namespace
