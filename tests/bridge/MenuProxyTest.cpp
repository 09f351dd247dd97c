// The page's popup menu object: the numbers it hands out, the messages it sends to the browser
// process's menu manager (read back at a stand-in browser end of the pipe), and the selection it
// turns into a signal.
#include "bridge/MenuProxy.h"

#include <gtest/gtest.h>

#include <QMetaMethod>
#include <QMetaObject>

#include <boost/any.hpp>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ProxyFixtures.h"

namespace {

using Kelvra::Api::MenuProxy;
using ProxyFixtures::browserMessage;
using ProxyFixtures::messageText;

// The base fixture supplies sent(), which returns the messages sent toward the browser as text,
// and arrive(), which delivers a message as if it came from the browser.
class MenuProxyTest : public ProxyFixtures::ProxyTest { };

// Overloads are listed as separate entries, each with its signature, kind, return type and
// parameter names. The last check means the class declares no Qt properties of its own.
TEST_F(MenuProxyTest, PageSeesTheSignalAndEveryMethodFormInOrder)
{
    const ProxyFixtures::ExpectedMethod expected[] = {
        {"signalMenuItemSelected(int)", QMetaMethod::Signal, "void", {"menuItemIndex"}},
        {"resetMenus()", QMetaMethod::Method, "void", {}},
        {"appendSubMenu(QString,int)", QMetaMethod::Method, "int", {"name", "parentMenuIndex"}},
        {"appendSubMenu(QString)", QMetaMethod::Method, "int", {"name"}},
        {"appendSubMenu(QString,QString,int)", QMetaMethod::Method, "int", {"name", "itemId", "parentMenuIndex"}},
        {"appendSubMenu(QString,QString)", QMetaMethod::Method, "int", {"name", "itemId"}},
        {"appendMenuItem(QString,int)", QMetaMethod::Method, "int", {"name", "parentMenuIndex"}},
        {"appendMenuItem(QString,int,QString)", QMetaMethod::Method, "int", {"name", "parentMenuIndex", "itemId"}},
        {"appendMenuItem(QString,QString,int)", QMetaMethod::Method, "int",
            {"name", "shortcutText", "parentMenuIndex"}},
        {"appendMenuItem(QString,QString,int,QString)", QMetaMethod::Method, "int",
            {"name", "shortcutText", "parentMenuIndex", "itemId"}},
        {"appendMenuSeparator(int)", QMetaMethod::Method, "int", {"parentMenuIndex"}},
        {"setMenuItemCheckedState(int,bool)", QMetaMethod::Method, "bool", {"menuItemIndex", "checked"}},
        {"setMenuItemRadioCheckedState(int,int,int)", QMetaMethod::Method, "bool",
            {"firstMenuItemIndex", "lastMenuItemIndex", "checkedMenuItemIndex"}},
        {"enableMenuItem(int)", QMetaMethod::Method, "bool", {"menuItemIndex"}},
        {"disableMenuItem(int)", QMetaMethod::Method, "bool", {"menuItemIndex"}},
        {"removeMenuItem(int)", QMetaMethod::Method, "bool", {"menuItemIndex"}},
        {"renameMenuItem(QString,int)", QMetaMethod::Method, "bool", {"menuText", "menuItemIndex"}},
        {"renameMenuItem(QString,QString,int)", QMetaMethod::Method, "bool",
            {"menuText", "shortcutText", "menuItemIndex"}},
        {"showMenuPopup(int,int)", QMetaMethod::Method, "void", {"xloc", "yloc"}},
    };
    const QMetaObject& meta = MenuProxy::staticMetaObject;
    ASSERT_NO_FATAL_FAILURE(ProxyFixtures::expectOwnMethods(meta, expected));
    EXPECT_EQ(meta.propertyCount(), meta.propertyOffset());
}

TEST_F(MenuProxyTest, IsTheChildMenuOfItsParent)
{
    QObject core;
    // Giving a parent makes the menu its child under the object name "Menu"; construction alone
    // sends nothing.
    MenuProxy menu(&core);
    EXPECT_EQ(menu.objectName(), QStringLiteral("Menu"));
    EXPECT_EQ(menu.parent(), &core);
    EXPECT_TRUE(sent().empty());
}

// Each operation on a fresh object: what it answers and the one message it sends. The shorter forms
// fill in parent -1 and empty texts.
TEST_F(MenuProxyTest, EveryOperationSendsItsOneMessageWithExactlyItsFields)
{
    struct Case {
        const char* name;
        std::function<int(MenuProxy&)> call;
        int result;
        std::string message;
    };
    // A fresh object hands out 500 to its first creating operation.
    const int created = 500;
    const int done = 1; // true from the operations that only send
    const int none = -99; // operations without a result
    // Fields in each message text appear in name order. Items send their id as "itemId" while
    // submenus send "menuId", and enable and disable share one message that differs only in
    // isEnabled.
    const Case cases[] = {
        {"item: name, parent", [](MenuProxy& m) { return m.appendMenuItem(QStringLiteral("Play"), 42); }, created,
            messageText("AppendMenuItem_MenuManager",
                R"("itemId": string:"", "menuIndex": int:500, "name": string:"Play", "parentMenuIndex": int:42, )"
                R"("shortcutText": string:"")")},
        {"item: name, parent, id",
            [](MenuProxy& m) { return m.appendMenuItem(QStringLiteral("Play"), 42, QStringLiteral("play-id")); },
            created,
            messageText("AppendMenuItem_MenuManager",
                R"("itemId": string:"play-id", "menuIndex": int:500, "name": string:"Play", )"
                R"("parentMenuIndex": int:42, "shortcutText": string:"")")},
        {"item: name, shortcut, parent",
            [](MenuProxy& m) { return m.appendMenuItem(QStringLiteral("Play"), QStringLiteral("Ctrl+P"), 42); },
            created,
            messageText("AppendMenuItem_MenuManager",
                R"("itemId": string:"", "menuIndex": int:500, "name": string:"Play", "parentMenuIndex": int:42, )"
                R"("shortcutText": string:"Ctrl+P")")},
        {"item: name, shortcut, parent, id",
            [](MenuProxy& m) {
                // This form takes the parent explicitly; -1 is passed here and shows up unchanged
                // in the message.
                return m.appendMenuItem(
                    QStringLiteral("Play"), QStringLiteral("Ctrl+P"), -1, QStringLiteral("play-id"));
            },
            created,
            messageText("AppendMenuItem_MenuManager",
                R"("itemId": string:"play-id", "menuIndex": int:500, "name": string:"Play", )"
                R"("parentMenuIndex": int:-1, "shortcutText": string:"Ctrl+P")")},
        {"submenu: name", [](MenuProxy& m) { return m.appendSubMenu(QStringLiteral("Sort by")); }, created,
            messageText("AppendSubMenu_MenuManager",
                R"("menuId": string:"", "menuIndex": int:500, "name": string:"Sort by", "parentMenuIndex": int:-1)")},
        {"submenu: name, parent", [](MenuProxy& m) { return m.appendSubMenu(QStringLiteral("Sort by"), 77); }, created,
            messageText("AppendSubMenu_MenuManager",
                R"("menuId": string:"", "menuIndex": int:500, "name": string:"Sort by", "parentMenuIndex": int:77)")},
        {"submenu: name, id",
            [](MenuProxy& m) { return m.appendSubMenu(QStringLiteral("Sort by"), QStringLiteral("sort-id")); }, created,
            messageText("AppendSubMenu_MenuManager",
                R"("menuId": string:"sort-id", "menuIndex": int:500, "name": string:"Sort by", )"
                R"("parentMenuIndex": int:-1)")},
        {"submenu: name, id, parent",
            [](MenuProxy& m) { return m.appendSubMenu(QStringLiteral("Sort by"), QStringLiteral("sort-id"), 77); },
            created,
            messageText("AppendSubMenu_MenuManager",
                R"("menuId": string:"sort-id", "menuIndex": int:500, "name": string:"Sort by", )"
                R"("parentMenuIndex": int:77)")},
        {"separator", [](MenuProxy& m) { return m.appendMenuSeparator(61); }, created,
            messageText("AppendMenuSeparator_MenuManager", R"("menuIndex": int:500, "parentMenuIndex": int:61)")},
        {"checked", [](MenuProxy& m) { return int(m.setMenuItemCheckedState(503, true)); }, done,
            messageText("SetItemCheckState_MenuManager", R"("isChecked": bool:true, "menuIndex": int:503)")},
        {"unchecked", [](MenuProxy& m) { return int(m.setMenuItemCheckedState(503, false)); }, done,
            messageText("SetItemCheckState_MenuManager", R"("isChecked": bool:false, "menuIndex": int:503)")},
        {"radio", [](MenuProxy& m) { return int(m.setMenuItemRadioCheckedState(510, 514, 512)); }, done,
            messageText("SetItemRadioCheckState_MenuManager",
                R"("firstMenuIndex": int:510, "lastMenuIndex": int:514, "menuIndex": int:512)")},
        {"enable", [](MenuProxy& m) { return int(m.enableMenuItem(505)); }, done,
            messageText("EnableMenuItem_MenuManager", R"("isEnabled": bool:true, "menuIndex": int:505)")},
        {"disable", [](MenuProxy& m) { return int(m.disableMenuItem(505)); }, done,
            messageText("EnableMenuItem_MenuManager", R"("isEnabled": bool:false, "menuIndex": int:505)")},
        {"remove", [](MenuProxy& m) { return int(m.removeMenuItem(506)); }, done,
            messageText("RemoveMenuItem_MenuManager", R"("menuIndex": int:506)")},
        {"rename: text, index", [](MenuProxy& m) { return int(m.renameMenuItem(QStringLiteral("Pause"), 507)); }, done,
            messageText("RenameMenuItem_MenuManager",
                R"("menuIndex": int:507, "name": string:"Pause", "shortcutText": string:"")")},
        {"rename: text, shortcut, index",
            [](MenuProxy& m) { return int(m.renameMenuItem(QStringLiteral("Pause"), QStringLiteral("Space"), 507)); },
            done,
            messageText("RenameMenuItem_MenuManager",
                R"("menuIndex": int:507, "name": string:"Pause", "shortcutText": string:"Space")")},
        {"popup",
            [](MenuProxy& m) {
                m.showMenuPopup(120, 45);
                return none;
            },
            none, messageText("ShowPopuMenu_MenuManager", R"("xLocation": int:120, "yLocation": int:45)")},
        {"reset",
            [](MenuProxy& m) {
                m.resetMenus();
                return none;
            },
            none, messageText("Reset_MenuManager", "")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object per case, so each creating case gets 500. Each case expects sent() to hold
        // only that case's message.
        MenuProxy menu;
        EXPECT_EQ(c.call(menu), c.result);
        EXPECT_EQ(sent(), std::vector<std::string>{c.message});
    }
}

// Items, separators and submenus each take the next index. Disabling consumes none, so the next
// entry after 500 still gets 501, and the disable message refers to 500.
TEST_F(MenuProxyTest, IndicesRiseByOneAcrossEveryKindOfEntryAndOnlyCreatingEntriesTakesOne)
{
    MenuProxy menu;
    EXPECT_EQ(menu.appendMenuItem(QStringLiteral("Play"), -1), 500);
    EXPECT_TRUE(menu.disableMenuItem(500));
    EXPECT_EQ(menu.appendMenuSeparator(-1), 501);
    EXPECT_EQ(menu.appendSubMenu(QStringLiteral("Sort by")), 502);
    EXPECT_EQ(menu.appendMenuItem(QStringLiteral("Title"), QStringLiteral(""), 502, QStringLiteral("title")), 503);

    const std::vector<std::string> messages = sent();
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_NE(messages[0].find(R"("menuIndex": int:500)"), std::string::npos) << messages[0];
    EXPECT_NE(messages[1].find(R"("menuIndex": int:500)"), std::string::npos) << messages[1];
    EXPECT_NE(messages[2].find(R"("menuIndex": int:501)"), std::string::npos) << messages[2];
    EXPECT_NE(messages[3].find(R"("menuIndex": int:502)"), std::string::npos) << messages[3];
    EXPECT_NE(messages[4].find(R"("menuIndex": int:503)"), std::string::npos) << messages[4];
}

TEST_F(MenuProxyTest, ResettingTheMenusDoesNotRestartTheCount)
{
    MenuProxy menu;
    EXPECT_EQ(menu.appendMenuItem(QStringLiteral("Play"), -1), 500);
    // Reset sends its own message but keeps the counter, so the next item gets 501, not 500.
    menu.resetMenus();
    EXPECT_EQ(menu.appendMenuItem(QStringLiteral("Play"), -1), 501);

    const std::vector<std::string> messages = sent();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1], messageText("Reset_MenuManager", ""));
    EXPECT_NE(messages[2].find(R"("menuIndex": int:501)"), std::string::npos) << messages[2];
}

// The largest value is never handed out: after the one below it, counting starts again at 500.
TEST_F(MenuProxyTest, CountWrapsToFiveHundredAtTheLargestIndex)
{
    constexpr int largest = std::numeric_limits<int>::max();
    {
        MenuProxy menu;
        // Starting at the largest value, the first append already gets 500 and the next gets 501.
        menu.setNextMenuIndex(largest);
        EXPECT_EQ(menu.appendMenuItem(QStringLiteral("A"), -1), 500);
        EXPECT_EQ(menu.appendSubMenu(QStringLiteral("B")), 501);
    }
    {
        MenuProxy menu;
        // Starting one below the largest, that value (2147483646) is handed out once, then
        // counting wraps to 500.
        menu.setNextMenuIndex(largest - 1);
        EXPECT_EQ(menu.appendMenuSeparator(-1), largest - 1);
        EXPECT_EQ(menu.appendMenuSeparator(-1), 500);
        EXPECT_EQ(menu.appendMenuSeparator(-1), 501);
    }
    const std::vector<std::string> messages = sent();
    ASSERT_EQ(messages.size(), 5u);
    // The trailing comma matches because item and submenu messages carry "name" right after
    // "menuIndex".
    EXPECT_NE(messages[0].find(R"("menuIndex": int:500,)"), std::string::npos) << messages[0];
    EXPECT_NE(messages[1].find(R"("menuIndex": int:501,)"), std::string::npos) << messages[1];
    EXPECT_EQ(messages[2],
        messageText("AppendMenuSeparator_MenuManager", R"("menuIndex": int:2147483646, "parentMenuIndex": int:-1)"));
    EXPECT_EQ(messages[3],
        messageText("AppendMenuSeparator_MenuManager", R"("menuIndex": int:500, "parentMenuIndex": int:-1)"));
    EXPECT_EQ(messages[4],
        messageText("AppendMenuSeparator_MenuManager", R"("menuIndex": int:501, "parentMenuIndex": int:-1)"));
}

TEST_F(MenuProxyTest, SelectionFromTheBrowserIsSignalledOnThreadSevenWithItsIndex)
{
    MenuProxy menu;
    std::vector<int> selected;
    std::vector<int> threads;
    // The thread id is recorded inside the slot, so each entry shows where the signal was
    // delivered.
    QObject::connect(&menu, &MenuProxy::signalMenuItemSelected, [&](int index) {
        selected.push_back(index);
        threads.push_back(Kelvra::Event::Dispatcher::currentThreadId());
    });

    struct Case {
        const char* name;
        std::function<void(CefRefPtr<CefDictionaryValue>)> fill;
        int expected;
    };
    // The value comes from "selectedMenuIndex". If that key is missing or holds a non-integer, the
    // signal still fires, with 0.
    const Case cases[] = {
        {"index", [](CefRefPtr<CefDictionaryValue> d) { d->SetInt("selectedMenuIndex", 512); }, 512},
        {"largest index",
            [](CefRefPtr<CefDictionaryValue> d) { d->SetInt("selectedMenuIndex", std::numeric_limits<int>::max()); },
            std::numeric_limits<int>::max()},
        {"missing", [](CefRefPtr<CefDictionaryValue> d) { d->SetInt("menuIndex", 512); }, 0},
        {"not a number", [](CefRefPtr<CefDictionaryValue> d) { d->SetString("selectedMenuIndex", "Play"); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        selected.clear();
        threads.clear();
        CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
        c.fill(body);
        // browserMessage wraps the body under the message name the proxy listens for.
        arrive(browserMessage("MenuItemSelected_MenuProxy", body));
        // Exactly one emission per message, including the fallback cases.
        EXPECT_EQ(selected, std::vector<int>{c.expected});
        EXPECT_EQ(threads, std::vector<int>{Kelvra::Event::RENDER_THREAD});
    }
    // Handling a selection sends nothing back toward the browser.
    EXPECT_TRUE(sent().empty());
}

TEST_F(MenuProxyTest, SelectionWithoutAMessageSignalsNothing)
{
    MenuProxy menu;
    int signalled = 0;
    QObject::connect(&menu, &MenuProxy::signalMenuItemSelected, [&](int) { ++signalled; });

    // These arrivals carry only a sender id, or nothing, with no body; unlike a body lacking the
    // key, this emits no signal at all.
    arrive("MenuItemSelected_MenuProxy", {boost::any(PID_BROWSER)});
    arrive("MenuItemSelected_MenuProxy", {});
    EXPECT_EQ(signalled, 0);
}

TEST_F(MenuProxyTest, DestroyedMenuNoLongerHandlesSelections)
{
    // The menu is destroyed before the selection arrives, so the arrival must not reach it and the
    // count stays 0.
    int signalled = 0;
    {
        MenuProxy menu;
        QObject::connect(&menu, &MenuProxy::signalMenuItemSelected, [&](int) { ++signalled; });
    }
    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    body->SetInt("selectedMenuIndex", 500);
    arrive(browserMessage("MenuItemSelected_MenuProxy", body));
    EXPECT_EQ(signalled, 0);
}

} // namespace
