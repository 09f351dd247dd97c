// The page's view of the render process's native message queue: it signals that something waits, and
// the page takes the entries as strings.
#pragma once

#include <QObject>
#include <QString>

namespace Kelvra {

class MessageProxy : public QObject {
    Q_OBJECT

public:
    explicit MessageProxy(QObject* parent);

    Q_INVOKABLE bool messagesAvailable();
    Q_INVOKABLE QString takeMessage();

signals:
    void signalMessageInQueue();
};

} // namespace Kelvra
