#include "platform/qtsingle/QtLocalPeer.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDataStream>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QThread>
#include <QTimer>

#include "platform/win/WinPipe.h"

namespace {

const QByteArray acknowledgement("ack");
// A message is a command line; anything longer is not one of ours.
constexpr quint32 maxMessageBytes = 1024 * 1024;
constexpr int receiveTimeoutMs = 1000;

// The socket path for an id: readable, and unique per id whatever characters it holds.
QString socketPathFor(const QString& id)
{
    const QString folder = QString::fromStdString(WinStandIn::runtimeDirectory());
    if (folder.isEmpty())
        return QString();
    QString readable;
    for (const QChar character : id)
        readable += character.isLetterOrNumber() ? character.toLower() : QChar('-');
    const QByteArray digest = QCryptographicHash::hash(id.toUtf8(), QCryptographicHash::Sha1).toHex().left(8);
    return folder + "/single-" + readable + "-" + QString::fromLatin1(digest);
}

bool waitForBytes(QLocalSocket& socket, qint64 count, QElapsedTimer& clock, int timeout)
{
    while (socket.bytesAvailable() < count) {
        const int left = timeout - static_cast<int>(clock.elapsed());
        if (left <= 0 || !socket.waitForReadyRead(left))
            return false;
    }
    return true;
}

} // namespace

QtLocalPeer::QtLocalPeer(QObject* parent, const QString& appId)
    : QObject(parent)
    , m_id(appId.isEmpty() ? QCoreApplication::applicationName() : appId)
    , m_socketPath(socketPathFor(m_id))
{
}

QtLocalPeer::~QtLocalPeer() = default;

bool QtLocalPeer::isClient()
{
    if (m_server || m_socketPath.isEmpty())
        return false;
    if (!m_lockFile) {
        m_lockFile = std::make_unique<QLockFile>(m_socketPath + ".lock");
        // Only a holder that has ended leaves a stale lock; a long-running one keeps it.
        m_lockFile->setStaleLockTime(0);
    }
    if (!m_lockFile->tryLock(0))
        return true;
    QLocalServer::removeServer(m_socketPath);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, &QtLocalPeer::receiveConnection);
    m_server->listen(m_socketPath);
    return false;
}

bool QtLocalPeer::sendMessage(const QString& message, int timeout)
{
    if (!isClient())
        return false;
    QElapsedTimer clock;
    clock.start();
    QLocalSocket socket;
    // The holder may be between taking the lock and listening.
    for (;;) {
        socket.connectToServer(m_socketPath);
        if (socket.waitForConnected(qMax(1, timeout - static_cast<int>(clock.elapsed()))))
            break;
        if (clock.elapsed() >= timeout)
            return false;
        QThread::msleep(50);
    }
    const QByteArray bytes = message.toUtf8();
    {
        QDataStream stream(&socket);
        stream.writeBytes(bytes.constData(), static_cast<uint>(bytes.size()));
    }
    if (!socket.waitForBytesWritten(qMax(1, timeout - static_cast<int>(clock.elapsed()))))
        return false;
    return waitForBytes(socket, acknowledgement.size(), clock, timeout)
        && socket.read(acknowledgement.size()) == acknowledgement;
}

// Connections are read as their bytes arrive, so that a slow or idle sender never holds up the
// program's thread; one that has not sent a whole message within the time limit is closed.
void QtLocalPeer::receiveConnection()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        auto* limit = new QTimer(socket);
        limit->setSingleShot(true);
        connect(limit, &QTimer::timeout, socket, [this, socket] {
            emit messageRefused(QStringLiteral("no whole message within the time limit"));
            socket->abort();
        });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readMessage(*socket); });
        limit->start(receiveTimeoutMs);
        readMessage(*socket);
    }
}

void QtLocalPeer::readMessage(QLocalSocket& socket)
{
    quint32 length = 0;
    if (socket.bytesAvailable() < static_cast<qint64>(sizeof(length)))
        return;
    {
        const QByteArray header = socket.peek(sizeof(length));
        QDataStream stream(header);
        stream >> length;
    }
    if (length > maxMessageBytes) {
        emit messageRefused(QStringLiteral("message of %1 bytes is longer than allowed").arg(length));
        finish(socket);
        return;
    }
    if (socket.bytesAvailable() < static_cast<qint64>(sizeof(length) + length))
        return;
    socket.skip(sizeof(length));
    const QByteArray bytes = socket.read(length);
    socket.write(acknowledgement);
    // Out before the message is handled: a kill command may end this process within the handler.
    socket.flush();
    finish(socket);
    emit messageReceived(QString::fromUtf8(bytes.constData(), bytes.size()));
}

// Reads nothing more from the connection; it closes once anything written has gone out.
void QtLocalPeer::finish(QLocalSocket& socket)
{
    disconnect(&socket, &QLocalSocket::readyRead, this, nullptr);
    if (auto* limit = socket.findChild<QTimer*>())
        limit->stop();
    socket.disconnectFromServer();
}
