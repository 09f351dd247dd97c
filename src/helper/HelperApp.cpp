/*
 * Runs the helper as a single instance per session. helperMain builds the HelperApp; if another
 * instance already holds the id, this process sends it its base64-encoded command line and ends.
 * Otherwise init parses the arguments, requires the main program next to the helper, installs the
 * file logger, starts the reporter's timer and the dispatcher's listening thread, and listens for
 * later instances, whose "--kill" ends the event loop. On every path that created the HelperApp,
 * the worker threads are stopped last.
 */
#include "helper/HelperApp.h"

#include <chrono>
#include <thread>

#include <QDataStream>
#include <QFileInfo>
#include <QIODevice>

#include "helper/HelperLogger.h"
#include "helper/HttpDispatcher.h"
#include "helper/OpsFileUpload.h"
#include "native/Util/Deployment.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/KelvraSettings.h"
#include "native/Util/Logging.h"
#include "native/Util/ProgramNames.h"
#include "native/Util/ProgramVersion.h"
#include "native/Util/StorageLocations.h"
#include "platform/qtsingle/ArgumentList.h"
#include "platform/win/WinVersion.h"

namespace Kelvra {

namespace {

const QString helperAppCategory = QStringLiteral("helper");
constexpr int defaultPort = 18800;
// How long, in milliseconds, sendMessage may wait for the running instance to take the command
// line.
constexpr int messageTimeoutMs = 1000;

HelperApp* g_helperApp = nullptr;

// A developer aid: the process waits here until a debugger is attached.
void waitForDebuggerIfRequested(const QStringList& arguments)
{
    // Joining the arguments finds the flag anywhere in the command line, even inside another
    // argument.
    if (!arguments.join(QLatin1Char(' ')).contains(QStringLiteral("--waitDebugger")))
        return;
    while (!IsDebuggerPresent())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The browser engine's elevation policy lives in a system library that this platform lacks.
void refreshIEElevationPolicy() { }

// Built from argv directly, because the QCoreApplication does not exist yet when the debugger wait
// runs.
QStringList rawArguments(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

} // namespace

HelperApp::HelperApp(int& argc, char** argv)
    : QtSingleCoreApplication(QString::fromLatin1(helperInstanceId), argc, argv)
    , version(QString::fromLatin1(programVersion))
    , build(QString::fromLatin1(programVersion).section(QLatin1Char('.'), 3))
    , productName(QString::fromLatin1(helperInstanceId))
    , mainProductName(QStringLiteral("Orvane Music"))
    , dispatcher(std::make_shared<HttpDispatcher>(defaultPort))
{
    QCoreApplication::setOrganizationName(QString::fromStdU16String(Deployment::organisationName()));
    QCoreApplication::setOrganizationDomain(QString::fromStdU16String(Deployment::makerWebDomain()));
    QCoreApplication::setApplicationName(productName);
    QCoreApplication::setApplicationVersion(version);
}

HelperApp::~HelperApp() = default;

bool HelperApp::init()
{
    if (!parseArguments())
        return false;
    // The path must be known before startServer hands it to the dispatcher, so this step comes
    // first.
    if (!setKelvraPath(QCoreApplication::applicationDirPath()))
        return false;
    Logging::instance().setLogger(std::make_unique<HelperLogger>());
    reporter.startTimer();
    startServer();
    connect(this, &QtSingleCoreApplication::messageReceived, this, &HelperApp::messageReceivedFromOtherInstance);
    return true;
}

bool HelperApp::parseArguments()
{
    const QStringList arguments = QCoreApplication::arguments();
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument.compare(QLatin1String("--port"), Qt::CaseInsensitive) == 0) {
            bool valid = false;
            // A --port with no value after it, or a value that is not a decimal number from 0 to
            // 65535, fails the start-up; for example "--port 70000" returns false.
            const ushort port = i + 1 < arguments.size() ? arguments[i + 1].toUShort(&valid, 10) : 0;
            if (!valid)
                return false;
            dispatcher->setPort(port);
            // Skips the port value so that it is not examined as an argument of its own.
            ++i;
        } else if (argument.compare(QLatin1String("--kill"), Qt::CaseInsensitive) == 0) {
            // --kill on the starting instance's own command line stops the start-up, so helperMain
            // exits with 1; a second instance instead forwards it by message, since it never calls
            // init.
            return false;
        }
    }
    return true;
}

bool HelperApp::setKelvraPath(const QString& folder)
{
    mainProgramPath = folder + QLatin1Char('/') + QString::fromLatin1(mainProgramFileName);
    KELVRA_LOG(Logging::INFO, helperAppCategory, "settingKelvPath").field("path", folder);
    const QFileInfo program(mainProgramPath);
    if (!program.isFile() || !program.isExecutable()) {
        mainProgramPath.clear();
        return false;
    }
    return true;
}

void HelperApp::startServer()
{
    dispatcher->setVersion(version.toStdString());
    dispatcher->setMainProgramPath(mainProgramPath);
    dispatcher->registerRoutes();
    dispatcher->startListeningThread();
}

QString HelperApp::serializeArguments() const
{
    return serializeList(QCoreApplication::arguments());
}

QString HelperApp::serializeList(const QStringList& arguments)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << arguments;
    // QDataStream writes binary data; base64 turns it into Latin-1 text that survives the QString
    // round trip and toLatin1 on the receiving side.
    return QString::fromLatin1(bytes.toBase64());
}

QStringList HelperApp::deserializeArguments(const QString& message)
{
    QStringList list;
    QtSingle::readArgumentList(QByteArray::fromBase64(message.toLatin1()), list);
    return list;
}

bool HelperApp::sendArgumentsToRunningInstance()
{
    const QString message = serializeArguments();
    if (message.isEmpty())
        return true;
    return sendMessage(message, messageTimeoutMs);
}

void HelperApp::messageReceivedFromOtherInstance(const QString& message)
{
    QStringList arguments = deserializeArguments(message);
    // The first entry is the sending instance's program path, dropped so that only its options are
    // checked.
    if (!arguments.isEmpty())
        arguments.removeFirst();
    for (const QString& argument : arguments) {
        if (argument.compare(QLatin1String("--kill"), Qt::CaseInsensitive) == 0)
            QCoreApplication::exit(0);
    }
}

void HelperApp::shutdown()
{
    if (QCoreApplication::closingDown()) {
        KELVRA_LOG(Logging::INFO, helperAppCategory, "") << "Helper shutdown already in progress";
        return;
    }
    KELVRA_LOG(Logging::INFO, helperAppCategory, "") << "Begin helper shutdown";
    reporter.stopTimer();
    Logging::instance().stopLogger();
}

namespace {

// The worker threads end before the process does: a task still running while the exit handlers free
// the libraries' state (OpenSSL's among them) would use freed memory.
void endHelperThreads()
{
    OpsFileUpload::stopAll();
    Event::Dispatcher::stop();
}

} // namespace

int helperMain(int argc, char** argv)
{
    waitForDebuggerIfRequested(rawArguments(argc, argv));
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    if (GetVersionExW(&info) && info.dwMajorVersion >= 6)
        refreshIEElevationPolicy();
    // Fails before any application object exists, so this path has nothing to shut down or stop.
    if (!Storage::InitStorageLocations())
        return 1;
    g_helperApp = new HelperApp(argc, argv);
    // True when another helper in the session already holds the single-instance id.
    if (g_helperApp->isRunning()) {
        const bool delivered = g_helperApp->sendArgumentsToRunningInstance();
        // Delivers the events posted so far before the worker threads are stopped.
        QCoreApplication::sendPostedEvents();
        // The reporter's first pass may have handed uploads to the worker threads already.
        endHelperThreads();
        return delivered ? 0 : 1;
    }
    if (!g_helperApp->init()) {
        g_helperApp->shutdown();
        endHelperThreads();
        return 1;
    }
    QCoreApplication::exec();
    // Order: shutdown stops the reporter and the logger, the application object is deleted, and
    // only then do the worker threads end.
    g_helperApp->shutdown();
    delete g_helperApp;
    g_helperApp = nullptr;
    endHelperThreads();
    return 0;
}

} // namespace Kelvra
