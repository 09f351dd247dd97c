// One session-local identity per application id: the first process that asks holds it and listens
// for messages; later processes find it held and can send it a text.
//
// The identity is a lock file and a local socket in the user's private runtime folder (mode 0700), so
// only the same user's processes can hold it, reach it or send to it.
#pragma once

#include <memory>

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;
class QLockFile;

class QtLocalPeer : public QObject {
    Q_OBJECT

public:
    explicit QtLocalPeer(QObject* parent = nullptr, const QString& appId = QString());
    ~QtLocalPeer() override;

    // True while another process holds the identity. When none does, this peer takes it and starts
    // listening, and the answer is false from then on.
    bool isClient();
    // Sends the text to the holder and waits for its acknowledgement; false when there is no holder
    // or it does not answer within the time-out (milliseconds).
    bool sendMessage(const QString& message, int timeout);
    QString applicationId() const { return m_id; }

signals:
    void messageReceived(const QString& message);
    // A connection that did not bring a message this peer accepts; it has been closed.
    void messageRefused(const QString& reason);

private slots:
    void receiveConnection();

private:
    void readMessage(QLocalSocket& socket);
    void finish(QLocalSocket& socket);

    QString m_id;
    QString m_socketPath;
    QLocalServer* m_server = nullptr;
    std::unique_ptr<QLockFile> m_lockFile;
};
