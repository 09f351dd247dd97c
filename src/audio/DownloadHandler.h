// The receiver of a progressive download: the audio library hands it the response headers, every
// downloaded block and the end of the download on its own threads; it writes the blocks into a
// uniquely named file of the streaming cache folder, reads the HTTP status from the status line, and
// reports the transfer statistics of each interval to its stream.
//
//   auto* handler = new Kelvra::Audio::DownloadHandler(key, 250, factory);
//   if (handler->createFile(folderWithSeparator)) { /* the download procedure calls handleData */ }
#pragma once

#include <atomic>
#include <cstdint>

#include <QFile>
#include <QObject>
#include <QString>

#include "native/Util/UrlRequestStats.h"

namespace Kelvra {
namespace Audio {

class DownloadHandler : public QObject {
    Q_OBJECT

public:
    DownloadHandler(const QString& key, std::uint32_t reportIntervalMs, QObject* parent);
    ~DownloadHandler() override;

    // A new file of extension "stream" in the folder, opened for writing.
    bool createFile(const QString& folder);
    // One call of the download procedure: a block (length > 0), the headers (length 0), or the end
    // (null, 0).
    void handleData(const void* block, std::uint32_t length);
    // Reads the status line, the text up to its first NUL.
    void parseHTTPHeaders(const char* headers);
    void close();
    // Deletes the file; the result of QFile::remove.
    bool remove();
    QString fileName() const;
    QString key() const { return m_key; }
    bool hasWriteFailed() const { return m_writeFailed.load(); }
    std::uint32_t getHttpStatus() const { return m_httpStatus.load(); }
    // The file's error, which is cleared.
    int takeFileError();

signals:
    void downloadFinished();
    void writeError(int fileError);
    void dataReceived(UrlRequestStats stats);

private:
    void writeData(const void* block, std::uint32_t length);
    void reportStatsIfDue();

    QFile m_file;
    const QString m_key;
    const std::uint32_t m_reportIntervalMs;
    // On the program's clock, as the statistics are.
    TransferTimer m_timer;
    std::atomic<bool> m_writeFailed{false};
    std::atomic<std::uint32_t> m_httpStatus{0};
    UrlRequestStats m_stats;
};

} // namespace Audio
} // namespace Kelvra
