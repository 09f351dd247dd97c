// A Qt application that knows whether another process of the same application id runs in the user's
// session, and can hand it a message.
#pragma once

#include <QCoreApplication>
#include <QString>

class QtLocalPeer;

class QtSingleCoreApplication : public QCoreApplication {
    Q_OBJECT

public:
    QtSingleCoreApplication(const QString& id, int& argc, char** argv);

    bool isRunning();
    QString id() const;

public slots:
    bool sendMessage(const QString& message, int timeout = 5000);

signals:
    void messageReceived(const QString& message);

private:
    QtLocalPeer* m_peer;
};
