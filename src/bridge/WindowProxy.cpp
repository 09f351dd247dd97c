/*
 * Forwards the page's window requests to the other process as named variant-map messages, and
 * keeps local copies of the window settings. The browser's UpdateSettings message refreshes the
 * copies, and each setter resends both settings together. Mini-player state messages arriving on
 * the render thread come back out as Qt signals.
 */
#include "bridge/WindowProxy.h"

#include "app/Ipc/VariantMessages.h"
#include "native/Util/Event/Dispatcher.h"

namespace Kelvra {
namespace Api {

namespace {

void sendWindowMessage(const char* name, const QVariantMap& body = QVariantMap())
{
    Ipc::sendVariantMapToOtherProcess(QString::fromLatin1(name), body);
}

} // namespace

WindowProxy::WindowProxy(QObject* parent)
    : QObject(parent)
{
    // All three handlers run on the render thread; the connections are members, so they end with
    // the proxy whose this the lambdas capture.
    m_enabledConnection = Event::subscribeOnThread(
        "MiniWindowEnabled_WindowProxy", [this](const Event::Arguments& arguments) { onMiniWindowEnabled(arguments); },
        Event::RENDER_THREAD);
    m_modeConnection = Event::subscribeOnThread(
        "MiniWindowModeChanged_WindowProxy",
        [this](const Event::Arguments& arguments) { onMiniWindowModeChanged(arguments); }, Event::RENDER_THREAD);
    m_settingsConnection = Event::subscribeOnThread(
        "UpdateSettings_WindowProxy", [this](const Event::Arguments& arguments) { onUpdateSettings(arguments); },
        Event::RENDER_THREAD);
    setObjectName(QStringLiteral("Window"));
}

void WindowProxy::SwitchToMiniPlayer()
{
    sendWindowMessage("SwitchToMiniPlayer_WindowProxy");
}

void WindowProxy::SwitchToFullPlayer()
{
    sendWindowMessage("SwitchToFullPlayer_WindowProxy");
}

void WindowProxy::DisableMiniPlayer(bool disabled)
{
    sendWindowMessage("DisableMiniPlayer_WindowProxy", {{"disabled", disabled}});
}

void WindowProxy::Close()
{
    sendWindowMessage("Shutdown_WindowProxy");
}

void WindowProxy::MinimizeToTray()
{
    sendWindowMessage("MinimizeToTray_WindowProxy");
}

void WindowProxy::setAlwaysOnTopMiniPlayer(bool onTop)
{
    m_miniAlwaysOnTop = onTop;
    // Both settings go out on every change, so the browser always gets the whole pair:
    // setAlwaysOnTopMiniPlayer(true) from the defaults sends closeToTray false, miniAlwaysOnTop
    // true.
    sendSettings();
}

void WindowProxy::setCloseToTray(bool closeToTray)
{
    m_closeToTray = closeToTray;
    sendSettings();
}

void WindowProxy::requestSettings()
{
    sendWindowMessage("GetSettings_WindowProxy");
}

void WindowProxy::sendSettings()
{
    sendWindowMessage("UpdateSettings_WindowProxy", {{"closeToTray", m_closeToTray}, {"miniAlwaysOnTop", m_miniAlwaysOnTop}});
}

void WindowProxy::onMiniWindowEnabled(const Event::Arguments& arguments)
{
    QVariantMap body;
    // A message without the key reads as false, since an absent value converts to false.
    if (Ipc::messageVariantMap(arguments, body))
        emit signalMiniPlayerEnableStateChanged(body.value(QStringLiteral("isEnabled")).toBool());
}

void WindowProxy::onMiniWindowModeChanged(const Event::Arguments& arguments)
{
    QVariantMap body;
    if (Ipc::messageVariantMap(arguments, body))
        emit signalMiniPlayerModeChanged(body.value(QStringLiteral("isMiniMode")).toBool());
}

void WindowProxy::onUpdateSettings(const Event::Arguments& arguments)
{
    QVariantMap body;
    if (!Ipc::messageVariantMap(arguments, body))
        return;
    // Only keys present replace a copy, so a partial message leaves the others as they were;
    // isUpgrade arrives only this way. No signal is raised, so the page sees the new values on its
    // next read.
    if (body.contains(QStringLiteral("closeToTray")))
        m_closeToTray = body.value(QStringLiteral("closeToTray")).toBool();
    if (body.contains(QStringLiteral("miniAlwaysOnTop")))
        m_miniAlwaysOnTop = body.value(QStringLiteral("miniAlwaysOnTop")).toBool();
    if (body.contains(QStringLiteral("isUpgrade")))
        m_isUpgrade = body.value(QStringLiteral("isUpgrade")).toBool();
}

} // namespace Api
} // namespace Kelvra
