/*
 * Builds the application around a QtLocalPeer that it owns as a Qt child: isRunning, id and
 * sendMessage hand straight to the peer, and the peer's two signals are re-emitted as the
 * application's own.
 */
#include "platform/qtsingle/QtSingleCoreApplication.h"

#include "platform/qtsingle/QtLocalPeer.h"

namespace {

// Runs inside the base-class initialiser, before Qt chooses its platform plugin.
int& withPlatformChosen(int& argc)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    return argc;
}

} // namespace

QtSingleCoreApplication::QtSingleCoreApplication(const QString& id, int& argc, char** argv)
    : QGuiApplication(withPlatformChosen(argc), argv)
    , m_peer(new QtLocalPeer(this, id))
{
    connect(m_peer, &QtLocalPeer::messageReceived, this, &QtSingleCoreApplication::messageReceived);
    connect(m_peer, &QtLocalPeer::messageRefused, this, &QtSingleCoreApplication::messageRefused);
}

bool QtSingleCoreApplication::isRunning()
{
    return m_peer->isClient();
}

QString QtSingleCoreApplication::id() const
{
    return m_peer->applicationId();
}

bool QtSingleCoreApplication::sendMessage(const QString& message, int timeout)
{
    return m_peer->sendMessage(message, timeout);
}
