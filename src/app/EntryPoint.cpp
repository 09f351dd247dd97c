/*
 * Runs the program on Windows from its command line. runProgram determines the process type,
 * honours the debugger-wait and unpin switches, and hands processes that are neither browser nor
 * render straight to CEF. For the others it sets up storage and the App; a second browser start
 * forwards its arguments and exits. Then CefExecuteProcess either runs a subprocess to its end or
 * returns in the browser process, which signals the older program, passes its arguments and runs
 * the main loop.
 */
#include "app/EntryPoint.h"

#include <cstdio>

#include <QRegExp>

#include "app/App.h"
#include "app/Ipc/Worker.h"
#include "app/ProcessType.h"
#include "native/Util/Logging.h"
#include "native/Util/StorageLocations.h"
#include "platform/win/WinPipe.h"
#include "platform/win/WinShell.h"
#include "platform/win/WinThread.h"
#include "platform/win/WinVersion.h"

namespace Kelvra {

namespace {

const char* const entryPointCategory = "main_win";

// argv[0] is skipped, and each argument is decoded from the local 8-bit code page.
QStringList argumentList(int argc, char** argv)
{
    QStringList arguments;
    for (int index = 1; index < argc; ++index)
        arguments.append(QString::fromLocal8Bit(argv[index]));
    return arguments;
}

} // namespace

// Arguments with a space are put in double quotes, so the arguments my file and -x give "my file"
// -x; quotes already inside an argument are left as they are.
QString commandLineText(int argc, char** argv)
{
    QStringList quoted;
    for (const QString& argument : argumentList(argc, argv))
        quoted.append(argument.contains(' ') ? '"' + argument + '"' : argument);
    return quoted.join(' ');
}

void waitForDebuggerIfRequested(const QString& commandLine)
{
    // Searches anywhere in the line and captures lowercase letters only; the process waits only if
    // the captured word equals its own type name.
    QRegExp pattern("--waitDebugger=([a-z]+)", Qt::CaseSensitive);
    if (pattern.indexIn(commandLine) < 0)
        return;
    const QString kind = pattern.cap(1).toLower();
    if (kind.isEmpty() || kind != QString::fromStdString(App::processTypeName()))
        return;
    while (!IsDebuggerPresent())
        SleepEx(10, TRUE);
}

bool unpinIfRequested(const QString& commandLine)
{
    // Any occurrence of "--unpin" counts. The shortcut is looked for relative to the working
    // directory, and the program then exits with 0 without starting CEF.
    if (!commandLine.contains(QRegExp("--unpin", Qt::CaseSensitive)))
        return false;
    KELVRA_LOG_IN(QStringLiteral("Unpin"), Logging::DEBUG, entryPointCategory, "")
        << "--unpin found, attempting to unpin then shutting down";
    ShellExecuteW(nullptr, u"taskbarunpin", u".\\Orvane Music.lnk", nullptr, nullptr, SW_HIDE);
    return true;
}

int runProgram(int argc, char** argv)
{
    const QString commandLine = commandLineText(argc, argv);
    parseProcessType(commandLine);
    // Every record names its process, the earliest ones too.
    Logging::instance().setProcessName(QString::fromStdString(App::processTypeName()));
    const QStringList arguments = argumentList(argc, argv);
    waitForDebuggerIfRequested(commandLine);
    if (unpinIfRequested(commandLine))
        return 0;

    const CefMainArgs mainArgs(argc, argv);
    if (!App::isBrowserProcess() && !App::isRenderProcess())
        return CefExecuteProcess(mainArgs, nullptr, nullptr);
    if (!Storage::InitStorageLocations())
        return 1; // the folder and the reason are on standard error
    // Without a private runtime folder there is no single-instance lock and no page channel.
    if (App::isBrowserProcess() && WinStandIn::runtimeDirectory().empty()) {
        std::fprintf(stderr, "Orvane Music cannot start: no private runtime folder could be had (a folder of "
                             "the same name belongs to another user or is open to others)\n");
        KELVRA_LOG_IN(QStringLiteral("wWinMain"), Logging::ERROR, entryPointCategory, "noPrivateRuntimeFolder");
        return 1;
    }

    CefRefPtr<App> app = new App(argc, argv);
    if (app->alreadyRunning()) {
        // The second start flushes posted events and exits with 0.
        QCoreApplication::sendPostedEvents();
        return 0;
    }
    // The page's channel is for the render process this program launches, and no other.
    Ipc::Worker::setExpectedPeer(Ipc::Worker::launchedRenderProcess);
    app->init(mainArgs);
    const int result = CefExecuteProcess(mainArgs, app.get(), nullptr);
    // A value of 0 or more means a subprocess has run to its end; a negative value means the
    // browser process, which goes on below.
    if (result >= 0) {
        app->startShutdown();
        app->shutdown();
        app = nullptr;
        return result;
    }
    if (app->killOldProductInstance())
        KELVRA_LOG_IN(QStringLiteral("wWinMain"), Logging::INFO, entryPointCategory, "oldAppNameRunning")
            << "Orvane Cloud Player was running, sent killAll.";
    QCoreApplication::sendPostedEvents();
    // These arguments exclude argv[0].
    app->passArgs(arguments);
    app->run();
    app->shutdown();
    app = nullptr;
    return 0;
}

} // namespace Kelvra
