// The native file-download client: a table of running transfers by handle (from 1001), a stall
// watchdog on a thread of its own, and exactly one outcome per transfer, as Qt signals and, when one
// is attached, to a response client.
#pragma once

#include <map>
#include <memory>

#include <QObject>
#include <QThread>
#include <QVariantMap>

#include "bridge/Network/NetworkRequestWatchDog.h"
#include "native/Util/StringImpl.h"
#include "platform/cef/CefBase.h"

namespace Kelvra {

class FileTransfer;

namespace Api {

class HTTPResponseClient : public virtual CefBaseRefCounted {
public:
    virtual ~HTTPResponseClient() = default;
    virtual void success(uint handle, const Foundation::StringImpl& savedFile, const std::string& md5) = 0;
    virtual void progress(uint handle, qint64 bytesReceived, qint64 totalBytes) = 0;
    virtual void failure(uint handle, const Foundation::StringImpl& errorId) = 0;
};

// Empties the per-user temporary download folder.
void cleanUpTempDownloadDirectory();

class HTTPClient : public QObject {
    Q_OBJECT

public:
    explicit HTTPClient(CefRefPtr<HTTPResponseClient> responseClient = nullptr, QObject* parent = nullptr);
    ~HTTPClient() override;

    Q_INVOKABLE uint downloadFile(const QString& url, const QString& filePath);
    // "downloadParentDir": the folder whose volume must hold the file; "timeout": seconds without
    // progress before the transfer is killed (15 when absent).
    Q_INVOKABLE uint downloadFile(const QString& url, const QString& filePath, const QVariantMap& parameters);
    // Pausing only suspends stall detection; data and outcomes keep arriving.
    Q_INVOKABLE void pauseDownloads();
    Q_INVOKABLE void resumeDownloads();
    Q_INVOKABLE bool abortTransfer(uint handle);
    Q_INVOKABLE void abortAllTransfers();

signals:
    void success(uint ID, QVariantMap successParameters);
    void progress(uint ID, qint64 bytesSent, qint64 totalBytes);
    void failure(uint ID, QVariantMap error);
    void networkRequestStarted(uint id, uint requestTimeout);
    void networkRequestStopped(uint id);
    void networkRequestActive(uint id);

private slots:
    void slotCleanupTransfer(uint ID, const QVariantMap& status);
    void slotRequestWatchDogTimeout(uint id);
    void slotProgress(uint ID, qint64 bytesSent, qint64 totalBytes);

private:
    uint download(const QString& url, const QString& filePath, const QVariantMap& parameters);
    bool cancelTransfer(uint handle);

    uint m_lastHandle = 1000;
    std::map<uint, std::shared_ptr<FileTransfer>> m_transfers;
    QThread m_watchDogThread;
    NetworkRequestWatchDog m_watchDog;
    CefRefPtr<HTTPResponseClient> m_responseClient;
};

} // namespace Api
} // namespace Kelvra
