// The page's control of the main window and the mini player: requests go to the browser process's
// window manager; the three window settings are kept here as copies the browser refreshes.
#pragma once

#include <QObject>

#include <boost/shared_ptr.hpp>

#include "native/Util/Event/Broker.h"

namespace Kelvra {
namespace Api {

class WindowProxy : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool alwaysOnTopMiniPlayer READ alwaysOnTopMiniPlayer WRITE setAlwaysOnTopMiniPlayer)
    Q_PROPERTY(bool closeToTray READ closeToTray WRITE setCloseToTray)
    Q_PROPERTY(bool isUpgrade READ isUpgrade)

public:
    explicit WindowProxy(QObject* parent = nullptr);

    Q_INVOKABLE void SwitchToMiniPlayer();
    Q_INVOKABLE void SwitchToFullPlayer();
    Q_INVOKABLE void DisableMiniPlayer(bool disabled);
    Q_INVOKABLE void Close();
    Q_INVOKABLE void MinimizeToTray();

    bool alwaysOnTopMiniPlayer() const { return m_miniAlwaysOnTop; }
    void setAlwaysOnTopMiniPlayer(bool onTop);
    bool closeToTray() const { return m_closeToTray; }
    void setCloseToTray(bool closeToTray);
    bool isUpgrade() const { return m_isUpgrade; }

    // Asks the browser for the window settings.
    void requestSettings();
    void sendSettings();

signals:
    void signalMiniPlayerEnableStateChanged(bool isEnabled);
    void signalMiniPlayerModeChanged(bool isMiniMode);

private:
    void onMiniWindowEnabled(const Event::Arguments& arguments);
    void onMiniWindowModeChanged(const Event::Arguments& arguments);
    void onUpdateSettings(const Event::Arguments& arguments);

    // Until the browser has answered: the window's own defaults (no tray, mini player not on top).
    bool m_miniAlwaysOnTop = false;
    bool m_closeToTray = false;
    bool m_isUpgrade = false;
    boost::shared_ptr<Event::Connection> m_enabledConnection;
    boost::shared_ptr<Event::Connection> m_modeConnection;
    boost::shared_ptr<Event::Connection> m_settingsConnection;
};

} // namespace Api
} // namespace Kelvra
