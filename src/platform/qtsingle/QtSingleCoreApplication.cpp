#include "platform/qtsingle/QtSingleCoreApplication.h"

#include "platform/qtsingle/QtLocalPeer.h"

QtSingleCoreApplication::QtSingleCoreApplication(const QString& id, int& argc, char** argv)
    : QCoreApplication(argc, argv)
    , m_peer(new QtLocalPeer(this, id))
{
    connect(m_peer, &QtLocalPeer::messageReceived, this, &QtSingleCoreApplication::messageReceived);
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
