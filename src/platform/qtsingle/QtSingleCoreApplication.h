// A Qt application that knows whether another process of the same application id runs in the user's
// session, and can hand it a message.
//
// It is a GUI application so that the clipboard works; it needs no window system: unless the
// environment chooses a platform (QT_QPA_PLATFORM), it runs on the offscreen one.
#pragma once

#include <QGuiApplication>
#include <QString>

class QtLocalPeer;

class QtSingleCoreApplication : public QGuiApplication {
    Q_OBJECT

public:
    QtSingleCoreApplication(const QString& id, int& argc, char** argv);

    bool isRunning();
    QString id() const;

public slots:
    bool sendMessage(const QString& message, int timeout = 5000);

signals:
    void messageReceived(const QString& message);
    void messageRefused(const QString& reason);

private:
    QtLocalPeer* m_peer;
};
