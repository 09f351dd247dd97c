/*
 * Keeps the logs and crash-report folders in check and hands their files to an OpsFileUploader.
 * timerUpdate is one pass: it passes the count and size limits for the logs folder to
 * FileSystemUtility, then lists both folders and queues matching files. The constructor runs one
 * pass at once, and startTimer repeats it every passInterval. Results come back through the
 * uploader's signals to uploadSuccess and uploadFailure, which delete the file on success or on a
 * 403 and otherwise leave it for the next pass.
 */
#include "helper/KqxReporter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegExp>

#include "helper/FileSystemUtility.h"
#include "helper/OpsFileUploader.h"
#include "native/Util/Logging.h"
#include "native/Util/StorageLocations.h"

namespace Kelvra {

namespace {

const QString kqxReporterCategory = QStringLiteral("KqxReporter");
// 300000 ms, five minutes between passes once startTimer has been called.
constexpr int passInterval = 300000;
constexpr std::uint32_t keptLogFiles = 100;
// 15 × 1024 × 1024 bytes, that is 15 MiB.
constexpr std::uint64_t keptLogBytes = 15728640;

QString withoutBlanks(QString text)
{
    return text.remove(QLatin1Char(' '));
}

const QRegExp& rolledHelperLog()
{
    // Matches a rolled helper log: one of the two prefixes with blanks removed, then Helper, -v,
    // any text, six digits, a dash, six digits and .log.
    static const QRegExp pattern(QStringLiteral("^(%1|%2)(Helper)-v.*-([0-9]){6}-([0-9]){6}\\.log$")
                                     .arg(withoutBlanks(QStringLiteral("Orvane Music")),
                                         withoutBlanks(QStringLiteral("Orvane Cloud Player"))));
    return pattern;
}

const QRegExp& rolledMainLog()
{
    // Like rolledHelperLog, but the part after the prefix is one of Installer, Migrator, -browser,
    // -renderer or nothing at all, so the bare program log also matches while helper logs do not.
    static const QRegExp pattern(
        QStringLiteral("^(%1|%2)(Installer|Migrator|-browser|-renderer|){0,1}-v.*-([0-9]){6}-([0-9]){6}\\.log$")
            .arg(withoutBlanks(QStringLiteral("Orvane Music")), withoutBlanks(QStringLiteral("Orvane Cloud Player"))));
    return pattern;
}

const QRegExp& crashDump()
{
    static const QRegExp pattern(QStringLiteral(".*\\.dmp"));
    return pattern;
}

// QRegExp keeps match state: each use works on its own copy, so no two callers share one.
bool matches(const QRegExp& pattern, const QString& name)
{
    QRegExp copy(pattern);
    return copy.exactMatch(name);
}

QFileInfoList filesIn(const QString& folder)
{
    // Files only, no subfolders, in no defined order.
    return QDir(folder).entryInfoList(QDir::Files, QDir::NoSort);
}

} // namespace

KqxReporter::KqxReporter(QObject* parent)
    : QObject(parent)
    , uploader(std::make_shared<OpsFileUploader>())
    , timer(new QTimer(this))
{
    connect(uploader.get(), &OpsFileUploader::uploadSuccess, this, &KqxReporter::uploadSuccess);
    connect(uploader.get(), &OpsFileUploader::uploadFailure, this, &KqxReporter::uploadFailure);
    connect(timer, &QTimer::timeout, this, &KqxReporter::timerUpdate);
    timerUpdate();
}

KqxReporter::~KqxReporter()
{
    timer->stop();
    // The uploader's signals may still be on their way; they must not reach a destroyed reporter.
    disconnect(uploader.get(), nullptr, this, nullptr);
}

void KqxReporter::startTimer()
{
    timer->start(passInterval);
}

void KqxReporter::stopTimer()
{
    timer->stop();
}

void KqxReporter::timerUpdate()
{
    const Foundation::StringImpl logs = Storage::getLogsDirectory().toStdU16String();
    FileSystemUtility::deleteOldestFilesByCount(logs, keptLogFiles);
    FileSystemUtility::deleteOldestFilesBySize(logs, keptLogBytes);
    uploadLogFiles();
    uploadCrashDumps();
}

void KqxReporter::uploadLogFiles()
{
    for (const QFileInfo& file : filesIn(Storage::getLogsDirectory())) {
        const QString name = file.fileName();
        // Rolled helper logs are deleted, never uploaded; main-program logs of zero size are
        // deleted too, and anything matching neither pattern is left in place and only logged.
        if (matches(rolledHelperLog(), name)) {
            QFile::remove(file.absoluteFilePath());
        } else if (file.exists() && matches(rolledMainLog(), name)) {
            if (file.size() <= 0) {
                KELVRA_LOG(Logging::TRACE, kqxReporterCategory, "") << "fileInfo.fileName () = " << name << " << DELETING EMPTY >>";
                QFile::remove(file.absoluteFilePath());
            } else {
                KELVRA_LOG(Logging::TRACE, kqxReporterCategory, "") << "fileInfo.fileName () = " << name << " << UPLOADING >>";
                uploader->uploadLogFile(file.absoluteFilePath());
            }
        } else {
            KELVRA_LOG(Logging::INFO, kqxReporterCategory, "skippingLogFile").field("filename", name);
        }
    }
}

void KqxReporter::uploadDiagnosticReports() { }

void KqxReporter::uploadCrashDumps()
{
    for (const QFileInfo& file : filesIn(Storage::getCrashReportsDirectory())) {
        // exactMatch on .*\.dmp needs the whole name to end in .dmp, so a name such as a.dmp.bak
        // is skipped.
        if (file.exists() && matches(crashDump(), file.fileName()))
            uploader->uploadCrashDump(file.absoluteFilePath());
    }
}

void KqxReporter::uploadSuccess(QString filePath)
{
    KELVRA_LOG(Logging::INFO, kqxReporterCategory, "logUploadSuccess").field("name", QString::fromStdString(baseFileName(filePath)));
    archivePath(filePath, QStringLiteral("uploaded"));
    if (!QFile::remove(filePath)) {
        KELVRA_LOG(Logging::ERROR, kqxReporterCategory, "logFileDeletionError")
            .field("name", QString::fromStdString(baseFileName(filePath)));
    }
}

void KqxReporter::uploadFailure(QString filePath, int error, int code)
{
    const QString name = QString::fromStdString(baseFileName(filePath));
    // Only 403 discards the file; any other status or transport error leaves it on disk for the
    // next pass to queue again.
    if (code == 403) {
        const QString archive = archivePath(filePath, QStringLiteral("discarded"));
        KELVRA_LOG(Logging::INFO, kqxReporterCategory, "LogFileDiscarded").field("archivePath", archive);
        if (!QFile::remove(filePath))
            KELVRA_LOG(Logging::ERROR, kqxReporterCategory, "logFileDeletionError").field("name", name);
    }
    KELVRA_LOG(Logging::ERROR, kqxReporterCategory, "LogUploadFailed")
        .field("error", error)
        .field("httpCode", code)
        .field("name", name);
}

QString KqxReporter::archivePath(const QString&, const QString&) const
{
    return QString();
}

std::string KqxReporter::baseFileName(const QString& filePath)
{
    // Keeps the text from the last backslash on, that backslash included: C:\Logs\a.log gives
    // \a.log, and a path with no backslash comes back whole.
    const int backslash = filePath.lastIndexOf(QLatin1Char('\\'));
    return (backslash < 0 ? filePath : filePath.mid(backslash)).toStdString();
}

} // namespace Kelvra
