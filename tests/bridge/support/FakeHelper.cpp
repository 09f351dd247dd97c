// Stands in for the background helper program in the helper monitor's tests. Like the helper, it runs
// once per session under the single-instance id "Orvane Music Helper": a later instance hands its
// arguments to the running one and exits; the running one quits with 0 when handed "--kill"; an
// instance started with "--kill" while none runs exits at once.
//
// Each step is appended as one line "<pid> <step>" to the file that ORVANE_FAKE_HELPER_MARKER names:
//   started [arguments]   the process began (arguments separated by spaces)
//   holding               it took the id and waits for messages
//   handed | notHanded    a later instance gave its arguments to the running one, or failed to
//   refused               "--kill" with no helper running
//   received <message>    the running one was handed arguments without "--kill"
//   killed                the running one was handed "--kill" and quits
//   lifetime              a forgotten instance ends itself (ORVANE_FAKE_HELPER_LIFETIME_MS, 60 s)
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QStringList>
#include <QTimer>

#include "platform/qtsingle/QtLocalPeer.h"

namespace {

void mark(const QString& step)
{
    const QByteArray path = qgetenv("ORVANE_FAKE_HELPER_MARKER");
    if (path.isEmpty())
        return;
    QFile file(QString::fromLocal8Bit(path));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    // One write per line, so that lines of several instances do not interleave.
    file.write((QString::number(::getpid()) + QLatin1Char(' ') + step + QLatin1Char('\n')).toUtf8());
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments().mid(1);
    mark(arguments.isEmpty() ? QStringLiteral("started") : QStringLiteral("started ") + arguments.join(' '));

    QtLocalPeer peer(nullptr, QStringLiteral("Orvane Music Helper"));
    if (peer.isClient()) {
        const bool handed = peer.sendMessage(arguments.join('\n'), 5000);
        mark(handed ? QStringLiteral("handed") : QStringLiteral("notHanded"));
        return handed ? 0 : 1;
    }
    if (arguments.contains(QStringLiteral("--kill"))) {
        mark(QStringLiteral("refused"));
        return 1;
    }

    QObject::connect(&peer, &QtLocalPeer::messageReceived, &application, [](const QString& message) {
        if (message.split('\n').contains(QStringLiteral("--kill"))) {
            mark(QStringLiteral("killed"));
            QCoreApplication::exit(0);
        } else {
            mark(QStringLiteral("received ") + message);
        }
    });
    bool lifetimeSet = false;
    const int lifetimeMs = qEnvironmentVariableIntValue("ORVANE_FAKE_HELPER_LIFETIME_MS", &lifetimeSet);
    QTimer::singleShot(lifetimeSet ? lifetimeMs : 60000, &application, [] {
        mark(QStringLiteral("lifetime"));
        QCoreApplication::exit(3);
    });
    mark(QStringLiteral("holding"));
    return application.exec();
}
