// The helper's periodic housekeeper of the shared Logs folder and the crash reports folder: every five
// minutes it prunes the Logs folder, deletes the helper's own finished logs and empty main-program
// logs, and queues the main program's finished logs and the crash dumps for upload. A file that went
// through, or that the service refused with 403, is deleted; any other failure leaves it for a later
// pass. Lives on the helper's main thread.
#pragma once

#include <memory>
#include <string>

#include <QObject>
#include <QString>
#include <QTimer>

namespace Kelvra {

class OpsFileUploader;

class KqxReporter : public QObject {
    Q_OBJECT

public:
    // Runs the first pass at once.
    explicit KqxReporter(QObject* parent = nullptr);
    ~KqxReporter() override;

    void startTimer();
    void stopTimer();

public slots:
    void uploadLogFiles();
    // Diagnostic reports of the system do not exist here: nothing to send.
    void uploadDiagnosticReports();

protected slots:
    void uploadSuccess(QString filePath);
    void uploadFailure(QString filePath, int error, int code);
    void timerUpdate();

private:
    void uploadCrashDumps();
    // Where a finished file would be archived; files are deleted instead, so always empty.
    QString archivePath(const QString& filePath, const QString& archiveFolder) const;
    static std::string baseFileName(const QString& filePath);

    std::shared_ptr<OpsFileUploader> uploader;
    QTimer* timer;
};

} // namespace Kelvra
