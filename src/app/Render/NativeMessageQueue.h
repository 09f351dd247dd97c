// The render process's first-in, first-out queue of commands for the page: media actions from the
// browser process and the helper commands. The page is signalled and takes the entries one by one.
#pragma once

#include <string>
#include <vector>

#include <QObject>
#include <QStringList>
#include <boost/any.hpp>
#include <boost/shared_ptr.hpp>

#include "platform/cef/CefValues.h"

namespace Kelvra {
namespace Event {
class Connection;
}

class NativeMessageQueue : public QObject {
    Q_OBJECT

public:
    explicit NativeMessageQueue(QObject* parent = nullptr);
    ~NativeMessageQueue() override;

    void addMessage(const QString& message);
    // The oldest entry, removed; a null string when the queue is empty.
    QString takeMessage();
    bool isEmpty() const { return m_messages.isEmpty(); }

    void addMessagesFromValueList(CefRefPtr<CefListValue> values);
    static std::vector<std::string> getMessagesFromValueList(CefRefPtr<CefListValue> values);

    // Every argument but the debugger switch goes to the browser process as "SyncForHelper".
    void sendHelperMessages(const std::vector<std::string>& arguments);
    void sendHelperMessage(const QString& argument);

    void onCommand(const std::vector<boost::any>& arguments);
    void onSyncForHelperResponse(const std::vector<boost::any>& arguments);

signals:
    void signalMessageAdded();

private:
    std::vector<boost::shared_ptr<Event::Connection>> m_subscriptions;
    QStringList m_messages;
};

} // namespace Kelvra
