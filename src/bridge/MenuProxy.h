// The page's native popup menu: entries are numbered here (from 500) and each change goes to the
// browser process's menu manager, which keeps the real menu and reports the user's pick.
#pragma once

#include <QObject>
#include <QString>

#include <boost/shared_ptr.hpp>

#include "native/Util/Event/Broker.h"

namespace Kelvra {
namespace Api {

class MenuProxy : public QObject {
    Q_OBJECT

public:
    explicit MenuProxy(QObject* parent = nullptr);

    Q_INVOKABLE void resetMenus();
    Q_INVOKABLE int appendSubMenu(const QString& name, int parentMenuIndex);
    Q_INVOKABLE int appendSubMenu(const QString& name);
    Q_INVOKABLE int appendSubMenu(const QString& name, const QString& itemId, int parentMenuIndex);
    Q_INVOKABLE int appendSubMenu(const QString& name, const QString& itemId);
    Q_INVOKABLE int appendMenuItem(const QString& name, int parentMenuIndex);
    Q_INVOKABLE int appendMenuItem(const QString& name, int parentMenuIndex, const QString& itemId);
    Q_INVOKABLE int appendMenuItem(const QString& name, const QString& shortcutText, int parentMenuIndex);
    Q_INVOKABLE int appendMenuItem(const QString& name, const QString& shortcutText, int parentMenuIndex,
                                   const QString& itemId);
    Q_INVOKABLE int appendMenuSeparator(int parentMenuIndex);
    Q_INVOKABLE bool setMenuItemCheckedState(int menuItemIndex, bool checked);
    Q_INVOKABLE bool setMenuItemRadioCheckedState(int firstMenuItemIndex, int lastMenuItemIndex,
                                                  int checkedMenuItemIndex);
    Q_INVOKABLE bool enableMenuItem(int menuItemIndex);
    Q_INVOKABLE bool disableMenuItem(int menuItemIndex);
    Q_INVOKABLE bool removeMenuItem(int menuItemIndex);
    Q_INVOKABLE bool renameMenuItem(const QString& menuText, int menuItemIndex);
    Q_INVOKABLE bool renameMenuItem(const QString& menuText, const QString& shortcutText, int menuItemIndex);
    Q_INVOKABLE void showMenuPopup(int xloc, int yloc);

    // The index the next entry gets; for tests of the counter's wrap.
    void setNextMenuIndex(int index) { m_nextMenuIndex = index; }

signals:
    void signalMenuItemSelected(int menuItemIndex);

private:
    int takeMenuIndex();
    void onMenuItemSelected(const Event::Arguments& arguments);

    int m_nextMenuIndex = 500;
    boost::shared_ptr<Event::Connection> m_selectionConnection;
};

} // namespace Api
} // namespace Kelvra
