/*
 * Collects one progressive download into a file. createFile opens a fresh, uniquely named file.
 * handleData then routes each call of the library's download procedure to the file, to the
 * status-line parser or to the end log. After each call it emits the interval's statistics once
 * the report interval has passed. A failed write is reported through the writeError signal and the
 * flag, and the parsed status through getHttpStatus.
 */
#include "audio/DownloadHandler.h"

#include <QRegularExpression>

#include "native/Util/FileSystemUtility.h"
#include "native/Util/Logging.h"
#include "native/Util/StringHash.h"

namespace Kelvra {
namespace Audio {

namespace {

const QString downloadHandlerCategory = QStringLiteral("DownloadHandler");

// Shared by every download thread; a QRegularExpression may be matched from several threads at once.
const QRegularExpression& statusLinePattern()
{
    static const QRegularExpression pattern(
        QStringLiteral("^HTTP/1[.][10] ([0-9]{3}) .*$"), QRegularExpression::DotMatchesEverythingOption);
    return pattern;
}

} // namespace

DownloadHandler::DownloadHandler(const QString& key, std::uint32_t reportIntervalMs, QObject* parent)
    : QObject(parent)
    , m_key(key)
    , m_reportIntervalMs(reportIntervalMs)
{
    KELVRA_LOG(Logging::TRACE, downloadHandlerCategory, "") << "key " << stringHash(key);
    // The registration lets UrlRequestStats travel through queued signal connections, which
    // dataReceived needs when it is emitted on a library thread.
    qRegisterMetaType<Kelvra::UrlRequestStats>("UrlRequestStats");
}

DownloadHandler::~DownloadHandler() = default;

bool DownloadHandler::createFile(const QString& folder)
{
    KELVRA_LOG(Logging::TRACE, downloadHandlerCategory, "") << folder;
    const QString name = FileSystemUtility::UniqueFileName(folder, QStringLiteral("stream"));
    if (name.isEmpty()) {
        KELVRA_LOG(Logging::WARNING, downloadHandlerCategory, "uniqueFileNameFailed").field(QStringLiteral("key"), stringHash(m_key));
        return false;
    }
    // The previous file is closed only once a new name exists; if no name is found, it stays open
    // under its old name.
    close();
    m_file.setFileName(name);
    // Unbuffered, so that a short write is seen at the block that failed and not at the close.
    return m_file.open(QIODevice::WriteOnly | QIODevice::Unbuffered);
}

void DownloadHandler::handleData(const void* block, std::uint32_t length)
{
    // Header and end calls pass length 0 and add nothing. The statistics are still checked on
    // every call, the final one included.
    m_stats.addBytes(length);
    if (length > 0) {
        writeData(block, length);
    } else if (block) {
        parseHTTPHeaders(static_cast<const char*>(block));
    } else {
        KELVRA_LOG(Logging::INFO, downloadHandlerCategory, "downloadEnded").field(QStringLiteral("key"), stringHash(m_key));
    }
    reportStatsIfDue();
}

void DownloadHandler::writeData(const void* block, std::uint32_t length)
{
    if (!block)
        return;
    // A short or failed write sets the flag and emits the file's error. That error is cleared, so
    // the next failure reports afresh.
    if (m_file.write(static_cast<const char*>(block), length) == static_cast<qint64>(length))
        return;
    m_writeFailed.store(true);
    emit writeError(takeFileError());
}

void DownloadHandler::reportStatsIfDue()
{
    // Example with a 250 ms interval: calls at 100 and 200 ms report nothing; a call at 260 ms
    // emits the statistics, then restarts them and the timer.
    if (m_timer.elapsedMs() < static_cast<std::int64_t>(m_reportIntervalMs))
        return;
    m_stats.stop();
    emit dataReceived(m_stats);
    m_stats.start();
    m_timer.start();
}

void DownloadHandler::parseHTTPHeaders(const char* headers)
{
    const QString statusLine = QString::fromLatin1(headers);
    KELVRA_LOG(Logging::INFO, downloadHandlerCategory, "gotHeaders")
            .field(QStringLiteral("elapsedMs"), static_cast<qlonglong>(m_timer.elapsedMs()))
            .field(QStringLiteral("key"), stringHash(m_key))
        << statusLine;
    const QRegularExpressionMatch match = statusLinePattern().match(statusLine);
    // Example: "HTTP/1.1 206 Partial Content" stores 206. Any other first line, HTTP/2 included,
    // leaves the status at its previous value, which is 0 before any headers.
    if (match.hasMatch() && match.lastCapturedIndex() == 1) {
        m_httpStatus.store(match.captured(1).toUInt());
        return;
    }
    KELVRA_LOG(Logging::INFO, downloadHandlerCategory, "cantParseStatus").field(QStringLiteral("key"), stringHash(m_key));
}

void DownloadHandler::close()
{
    KELVRA_LOG(Logging::TRACE, downloadHandlerCategory, "");
    m_file.close();
}

bool DownloadHandler::remove()
{
    KELVRA_LOG(Logging::TRACE, downloadHandlerCategory, "");
    return m_file.remove();
}

QString DownloadHandler::fileName() const
{
    return m_file.fileName();
}

int DownloadHandler::takeFileError()
{
    const int error = m_file.error();
    m_file.unsetError();
    return error;
}

} // namespace Audio
} // namespace Kelvra
