/*
 * Lets the page build and drive a native popup menu held by another process. Each append takes a
 * fresh index from takeMenuIndex, sends a named variant map describing the entry and returns the
 * index. The page then uses that index in later calls to nest, check, enable, rename or remove
 * entries. A selection comes back as a "MenuItemSelected_MenuProxy" event on the render thread and
 * leaves as signalMenuItemSelected. Nothing waits for the other side: the bool methods return true
 * as soon as the message is sent.
 */
#include "bridge/MenuProxy.h"

#include <limits>

#include "app/Ipc/VariantMessages.h"
#include "native/Util/Event/Dispatcher.h"

namespace Kelvra {
namespace Api {

namespace {

constexpr int firstMenuIndex = 500;

} // namespace

MenuProxy::MenuProxy(QObject* parent)
    : QObject(parent)
{
    // The subscription lives as long as m_selectionConnection holds it, and its handler runs on
    // the render thread.
    m_selectionConnection = Event::subscribeOnThread(
        "MenuItemSelected_MenuProxy", [this](const Event::Arguments& arguments) { onMenuItemSelected(arguments); },
        Event::RENDER_THREAD);
    setObjectName(QStringLiteral("Menu"));
}

// The largest value is never handed out: counting starts again at 500.
int MenuProxy::takeMenuIndex()
{
    // When the counter reaches the int maximum it is reset before use, so with the next index at
    // INT_MAX the call returns 500 and leaves 501. Indices are kept per proxy.
    if (m_nextMenuIndex == std::numeric_limits<int>::max())
        m_nextMenuIndex = firstMenuIndex;
    return m_nextMenuIndex++;
}

void MenuProxy::resetMenus()
{
    // The message carries an empty map. The local counter is not reset, so indices keep rising
    // across resets.
    Ipc::sendVariantMapToOtherProcess(QStringLiteral("Reset_MenuManager"), QVariantMap());
}

int MenuProxy::appendSubMenu(const QString& name, int parentMenuIndex)
{
    // The shorter overloads fill in an empty item id and, when no parent is given, -1 as the
    // parent index.
    return appendSubMenu(name, QString(), parentMenuIndex);
}

int MenuProxy::appendSubMenu(const QString& name)
{
    return appendSubMenu(name, QString(), -1);
}

int MenuProxy::appendSubMenu(const QString& name, const QString& itemId)
{
    return appendSubMenu(name, itemId, -1);
}

int MenuProxy::appendSubMenu(const QString& name, const QString& itemId, int parentMenuIndex)
{
    const int index = takeMenuIndex();
    // The new index travels as "menuIndex" and the item id as "menuId", while menu items send
    // theirs as "itemId".
    Ipc::sendVariantMapToOtherProcess(QStringLiteral("AppendSubMenu_MenuManager"),
                                      {{"menuIndex", index},
                                       {"name", name},
                                       {"parentMenuIndex", parentMenuIndex},
                                       {"menuId", itemId}});
    return index;
}

int MenuProxy::appendMenuItem(const QString& name, int parentMenuIndex)
{
    return appendMenuItem(name, QString(), parentMenuIndex, QString());
}

int MenuProxy::appendMenuItem(const QString& name, int parentMenuIndex, const QString& itemId)
{
    return appendMenuItem(name, QString(), parentMenuIndex, itemId);
}

int MenuProxy::appendMenuItem(const QString& name, const QString& shortcutText, int parentMenuIndex)
{
    return appendMenuItem(name, shortcutText, parentMenuIndex, QString());
}

int MenuProxy::appendMenuItem(const QString& name, const QString& shortcutText, int parentMenuIndex,
                              const QString& itemId)
{
    // Uses the same scheme as submenus, plus the shortcut text, which the shorter overloads send
    // as an empty string.
    const int index = takeMenuIndex();
    Ipc::sendVariantMapToOtherProcess(QStringLiteral("AppendMenuItem_MenuManager"),
                                      {{"menuIndex", index},
                                       {"name", name},
                                       {"parentMenuIndex", parentMenuIndex},
                                       {"shortcutText", shortcutText},
                                       {"itemId", itemId}});
    return index;
}

int MenuProxy::appendMenuSeparator(int parentMenuIndex)
{
    const int index = takeMenuIndex();
    Ipc::sendVariantMapToOtherProcess(QStringLiteral("AppendMenuSeparator_MenuManager"),
                                      {{"menuIndex", index}, {"parentMenuIndex", parentMenuIndex}});
    return index;
}

bool MenuProxy::setMenuItemCheckedState(int menuItemIndex, bool checked)
{
    Ipc::sendVariantMapToOtherProcess(QStringLiteral("SetItemCheckState_MenuManager"),
                                      {{"menuIndex", menuItemIndex}, {"isChecked", checked}});
    return true;
}

bool MenuProxy::setMenuItemRadioCheckedState(int firstMenuItemIndex, int lastMenuItemIndex, int checkedMenuItemIndex)
{
    // The checked entry goes under "menuIndex", with the range bounds beside it.
    Ipc::sendVariantMapToOtherProcess(QStringLiteral("SetItemRadioCheckState_MenuManager"),
                                      {{"menuIndex", checkedMenuItemIndex},
                                       {"firstMenuIndex", firstMenuItemIndex},
                                       {"lastMenuIndex", lastMenuItemIndex}});
    return true;
}

bool MenuProxy::enableMenuItem(int menuItemIndex)
{
    // Enable and disable share one message and differ only in "isEnabled".
    Ipc::sendVariantMapToOtherProcess(QStringLiteral("EnableMenuItem_MenuManager"),
                                      {{"menuIndex", menuItemIndex}, {"isEnabled", true}});
    return true;
}

bool MenuProxy::disableMenuItem(int menuItemIndex)
{
    Ipc::sendVariantMapToOtherProcess(QStringLiteral("EnableMenuItem_MenuManager"),
                                      {{"menuIndex", menuItemIndex}, {"isEnabled", false}});
    return true;
}

bool MenuProxy::removeMenuItem(int menuItemIndex)
{
    Ipc::sendVariantMapToOtherProcess(QStringLiteral("RemoveMenuItem_MenuManager"), {{"menuIndex", menuItemIndex}});
    return true;
}

bool MenuProxy::renameMenuItem(const QString& menuText, int menuItemIndex)
{
    // Renaming without a shortcut sends an empty shortcut text.
    return renameMenuItem(menuText, QString(), menuItemIndex);
}

bool MenuProxy::renameMenuItem(const QString& menuText, const QString& shortcutText, int menuItemIndex)
{
    Ipc::sendVariantMapToOtherProcess(QStringLiteral("RenameMenuItem_MenuManager"),
                                      {{"menuIndex", menuItemIndex}, {"name", menuText}, {"shortcutText", shortcutText}});
    return true;
}

void MenuProxy::showMenuPopup(int xloc, int yloc)
{
    Ipc::sendVariantMapToOtherProcess(QStringLiteral("ShowPopuMenu_MenuManager"),
                                      {{"xLocation", xloc}, {"yLocation", yloc}});
}

void MenuProxy::onMenuItemSelected(const Event::Arguments& arguments)
{
    QVariantMap body;
    // Events whose arguments do not decode to a variant map are dropped. A body without
    // "selectedMenuIndex" yields 0 through QVariant::toInt.
    if (!Ipc::messageVariantMap(arguments, body))
        return;
    emit signalMenuItemSelected(body.value(QStringLiteral("selectedMenuIndex")).toInt());
}

} // namespace Api
} // namespace Kelvra
