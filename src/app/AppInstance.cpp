// One browser process per user session: a second start hands its arguments to the first and ends;
// the arguments reach the program as "SyncForHelper" events.
#include <QByteArray>
#include <QDataStream>
#include <QDateTime>
#include <QThread>
#include <QTimer>
#include <QVariantList>

#include "app/App.h"
#include "app/Window/WindowManager.h"
#include "app/Ipc/ValueConversion.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Logging.h"
#include "platform/qtsingle/ArgumentList.h"
#include "platform/qtsingle/QtLocalPeer.h"

namespace Kelvra {

namespace {

// Category of every log record this file writes.
const char* const appInstanceCategory = "KelvraApp";
// Topic on which each forwarded argument is published; nothing is published while it has no
// subscriber.
const char* const helperTopic = "SyncForHelper";
// Matched case-insensitively, so "--KILLALL" also counts; it is also the only text
// killOldProductInstance sends.
const QString killAll = QStringLiteral("--killAll");
// The file name of this program, which ends the first element of its own argument list.
const QString programFileName = QStringLiteral("orvane-music");
// Interval in milliseconds at which held messages are retried until the topic gains a subscriber.
constexpr int heldMessageCheckMs = 100;
// Another process chooses what it sends: the log keeps no more of it than this.
constexpr int maxLoggedCharacters = 512;

// A 600-character text is logged as its first 512 characters followed by "... (600 characters)";
// texts of 512 characters or fewer pass unchanged.
QString loggedText(const QString& text)
{
    if (text.size() <= maxLoggedCharacters)
        return text;
    return text.left(maxLoggedCharacters) + QStringLiteral("... (%1 characters)").arg(text.size());
}

} // namespace

// Returns true when the caller should exit because another instance holds the lock. The arguments
// are forwarded first; only when that send succeeds and --killAll is present does it block while
// the other instance ends. The result is true even if the send failed.
bool App::alreadyRunning()
{
    if (!isBrowserProcess() || !isRunning())
        return false;
    KELVRA_LOG(Logging::INFO, appInstanceCategory, "KelvraAlreadyRunning");
    if (sendArgsToRunningInstance() && hasKillAllArgument())
        waitForOtherInstanceToDie();
    return true;
}

// Serialises the list as a QStringList through QDataStream, then Base64. The first element is
// dropped only if it ends with the program's file name, so a bare list of options is sent whole;
// the list is taken by value, so only the copy changes.
QString App::crossInstanceMessageFor(QStringList arguments)
{
    if (!arguments.isEmpty() && arguments.first().endsWith(programFileName))
        arguments.removeFirst();
    QByteArray bytes;
    {
        QDataStream stream(&bytes, QIODevice::WriteOnly);
        stream << arguments;
    }
    // Base64 output is plain ASCII, so the Latin-1 conversion here and on the receiving side loses
    // nothing.
    return QString::fromLatin1(bytes.toBase64());
}

QString App::crossInstanceMessage() const
{
    return crossInstanceMessageFor(QCoreApplication::arguments());
}

QStringList App::decodeCrossInstanceMessage(const QString& message)
{
    QStringList arguments;
    // The success flag of readArgumentList is not checked here; messageReceivedFromOtherInstance
    // checks it.
    QtSingle::readArgumentList(QByteArray::fromBase64(message.toLatin1()), arguments);
    return arguments;
}

// Waits up to 1000 ms for the running instance to take the message, and flushes posted events
// after a send. An empty message is treated as delivered.
bool App::sendArgsToRunningInstance()
{
    const QString message = crossInstanceMessage();
    if (message.isEmpty()) {
        QCoreApplication::sendPostedEvents();
        return true;
    }
    if (sendMessage(message, 1000)) {
        QCoreApplication::sendPostedEvents();
        return true;
    }
    KELVRA_LOG(Logging::INFO, appInstanceCategory, "NoCrossInstanceArgsSent").field("message", message);
    return false;
}

bool App::containsKillAll(const QStringList& arguments)
{
    return arguments.contains(killAll, Qt::CaseInsensitive);
}

bool App::hasKillAllArgument() const
{
    return containsKillAll(QCoreApplication::arguments());
}

void App::waitForOtherInstanceToDie()
{
    const QDateTime deadline = QDateTime::currentDateTime().addMSecs(2000);
    // Polls every 10 ms while the other instance still runs and gives up with a warning after 2000
    // ms; alreadyRunning returns true either way.
    while (isRunning()) {
        if (deadline < QDateTime::currentDateTime()) {
            KELVRA_LOG(Logging::WARNING, appInstanceCategory, "killAllTimeout")
                << "Timeout occurred waiting for existing instance to shutdown on killAll command";
            return;
        }
        QThread::msleep(10);
    }
}

// Handles a second start's message in a fixed order: an unreadable message is logged by its length
// and dropped, a kill request shuts this instance down without raising its window, and otherwise
// the window comes to the front before the arguments are passed on.
void App::messageReceivedFromOtherInstance(const QString& message)
{
    KELVRA_LOG(Logging::INFO, appInstanceCategory, "").field("length", message.size())
        << "Received Msg From Another instance: " << loggedText(message);
    QStringList arguments;
    if (!QtSingle::readArgumentList(QByteArray::fromBase64(message.toLatin1()), arguments)) {
        KELVRA_LOG(Logging::ERROR, appInstanceCategory, "crossInstanceMessageUnreadable").field("length", message.size());
        return;
    }
    if (handleCrossInstanceKill(arguments))
        return;
    if (CefRefPtr<WindowManager> manager = getWindowManager())
        manager->bringToForeground();
    if (!sendArgsToRenderMessageQueue(arguments))
        KELVRA_LOG(Logging::WARNING, appInstanceCategory, "sendArgsToRenderMessageQueueFailed");
}

bool App::handleCrossInstanceKill(const QStringList& arguments)
{
    if (!containsKillAll(arguments))
        return false;
    KELVRA_LOG(Logging::INFO, appInstanceCategory, "killReceived") << "Received -killAll option from another instance.";
    startShutdown();
    return true;
}

bool App::killOldProductInstance()
{
    // isClient is true when another process already holds this peer name; the Base64 of the kill
    // switch is sent to it with a 2000 ms wait, and the result is true whether or not that send
    // succeeded.
    QtLocalPeer peer(nullptr, QStringLiteral("Orvane Cloud Player"));
    if (!peer.isClient())
        return false;
    peer.sendMessage(QString::fromLatin1(killAll.toLatin1().toBase64()), 2000);
    return true;
}

void App::passArgs(const QStringList& arguments)
{
    KELVRA_LOG(Logging::INFO, appInstanceCategory, "") << "Received cmdline Args: " << arguments.join(", ");
    // An empty list is logged but not forwarded.
    if (!arguments.isEmpty() && !sendArgsToRenderMessageQueue(arguments))
        KELVRA_LOG(Logging::WARNING, appInstanceCategory, "sendArgsToRenderMessageQueueFailed");
}

// Returns false outside the browser process. The arguments go through the same Qt-to-CEF
// conversion used for process messages, and only the entries that come out as CEF strings are
// kept, so each string argument becomes one helper message, in its original order.
bool App::sendArgsToRenderMessageQueue(const QStringList& arguments)
{
    if (!m_browserProcess)
        return false;
    QVariantList values;
    for (const QString& argument : arguments) {
        KELVRA_LOG(Logging::INFO, appInstanceCategory, "") << "Sending argument to message handler: " << loggedText(argument);
        values.append(argument);
    }
    CefRefPtr<CefListValue> list = CefListValue::Create();
    Ipc::QtVariantListToCefValueList(values, list);
    QStringList texts;
    for (std::size_t index = 0; index < list->GetSize(); ++index) {
        if (list->GetType(index) == VTYPE_STRING)
            texts.append(Ipc::toQString(list->GetString(index)));
    }
    publishHelperMessages(texts);
    return true;
}

// A launch command given at a cold start comes before its handler has subscribed; it is held until
// the handler is there, so that it is not published to nobody.
void App::publishHelperMessages(const QStringList& messages)
{
    // New messages are appended after any still held, so their order is kept across calls.
    m_heldHelperMessages.append(messages);
    deliverHeldHelperMessages();
    if (m_heldHelperMessages.isEmpty())
        return;
    // The timer is made once, owned by the App through Qt's parent, and restarted on each call
    // while messages wait.
    if (!m_heldHelperMessageTimer) {
        m_heldHelperMessageTimer = new QTimer(this);
        connect(m_heldHelperMessageTimer, &QTimer::timeout, this, &App::deliverHeldHelperMessages);
    }
    m_heldHelperMessageTimer->start(heldMessageCheckMs);
}

// Called both directly and on each timer tick. Nothing happens until the topic has a subscriber;
// then the whole backlog is taken, cleared and the timer stopped before publishing, so a message
// added during a publish is held again instead of being sent twice. Each message is published as a
// dictionary with one "helperMessage" string.
void App::deliverHeldHelperMessages()
{
    if (m_heldHelperMessages.isEmpty() || !Event::Broker::instance()->hasSubscribers(helperTopic))
        return;
    const QStringList messages = m_heldHelperMessages;
    m_heldHelperMessages.clear();
    if (m_heldHelperMessageTimer)
        m_heldHelperMessageTimer->stop();
    for (const QString& message : messages) {
        CefRefPtr<CefDictionaryValue> dictionary = CefDictionaryValue::Create();
        dictionary->SetString("helperMessage", Ipc::toCefString(message));
        Event::publish(helperTopic, Event::Arguments{dictionary});
    }
}

} // namespace Kelvra
