// The helper program's application object: one instance per user session (a second one hands its
// command line to the first and ends), the local HTTPS endpoint on its own thread and the log and
// crash-dump reporter on the main thread.
#pragma once

#include <memory>

#include <QString>
#include <QStringList>

#include "helper/KqxReporter.h"
#include "platform/qtsingle/QtSingleCoreApplication.h"

namespace Kelvra {

class HttpDispatcher;

class HelperApp : public QtSingleCoreApplication {
    Q_OBJECT

public:
    HelperApp(int& argc, char** argv);
    ~HelperApp() override;

    // The start-up of the running instance; false means the program ends with exit code 1.
    bool init();
    bool parseArguments();
    // The main program must lie, executable, in folder.
    bool setKelvraPath(const QString& folder);
    void startServer();
    QString serializeArguments() const;
    bool sendArgumentsToRunningInstance();
    void shutdown();

    // The single-instance message: the list written with QDataStream, as base64 text; reading it back
    // stops at the end of the data.
    static QString serializeList(const QStringList& arguments);
    static QStringList deserializeArguments(const QString& message);

private slots:
    void messageReceivedFromOtherInstance(const QString& message);

private:
    QString version;
    QString build;
    QString buildTag;
    QString productName;
    QString mainProductName;
    QString mainProgramPath;
    std::shared_ptr<HttpDispatcher> dispatcher;
    KqxReporter reporter;
};

// The whole program: exit code 0 after a normal end or a delivered message, 1 when the folder tree
// cannot be made, the message cannot be delivered or the start-up fails.
int helperMain(int argc, char** argv);

} // namespace Kelvra
