// One file download: an HTTPS GET whose body goes into a temporary file in the destination folder;
// when the body is complete a job on Qt's global thread pool checks the file, puts it in place under
// the requested name and computes its digest. Every transfer reports exactly one outcome: a success
// map {"STATUS", "savedFile", "md5"} or an error map {"STATUS", "type", "errorId"}.
#pragma once

#include <exception>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFutureWatcher>
#include <QObject>
#include <QVariantMap>

#include "platform/cef/CefURLRequest.h"

namespace NetworkError {
// 0 "Initialization", 1 "File", 2 "Network", 3 "Server"; other values "Unknown".
enum ErrorType { Initialization = 0, File = 1, Network = 2, Server = 3 };
QString errorTypeName(ErrorType type);
} // namespace NetworkError

Q_DECLARE_METATYPE(NetworkError::ErrorType)

namespace Kelvra {

namespace Api {
class HTTPClient;
}

// " Handle=(<handle>)." as the transfer records end.
QString transferHandleText(uint handle);

class FileTransfer : public QObject {
    Q_OBJECT

public:
    FileTransfer(uint handle, Api::HTTPClient* owner);

    virtual void start() = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
    virtual void cancel() = 0;
    virtual void killStaleTransfer() = 0;
    virtual void setTimeout(uint seconds) { m_timeout = seconds; }
    virtual uint timeout() const { return m_timeout; }

    uint handle() const { return m_handle; }

signals:
    void success(uint handle, QVariantMap successParameters);
    void failure(uint handle, QVariantMap error);
    void progress(uint handle, qint64 bytesTransferred, qint64 totalBytes);
    void dataTransferComplete(uint handle);

protected:
    // Both report at most once, and only while no outcome has been reported.
    void reportFailure(NetworkError::ErrorType type, const QString& errorId);
    void reportSuccess(const QVariantMap& successParameters);
    bool outcomeReported() const { return m_outcomeReported; }

    const uint m_handle;
    uint m_timeout = 15;
    Api::HTTPClient* const m_owner;
    bool m_failureReported = false;
    bool m_cancelRequested = false;

private:
    bool m_outcomeReported = false;
};

// The URL request's client: owns the temporary file and turns the request's end into success,
// failure or cancellation.
class FileDownloadCefHandler : public QObject, public CefURLRequestClient {
    Q_OBJECT

public:
    class CreateException : public std::exception {
    public:
        const char* what() const noexcept override { return "Exception occurred creating FileDownloadCefHandler"; }
    };

    // Throws CreateException when the folder or the temporary file cannot be made.
    explicit FileDownloadCefHandler(const QDir& destination);
    ~FileDownloadCefHandler() override;

    QString fileName() const { return m_file.fileName(); }

    void OnRequestComplete(CefRefPtr<CefURLRequest> request) override;
    void OnUploadProgress(CefRefPtr<CefURLRequest>, std::int64_t, std::int64_t) override { }
    void OnDownloadProgress(CefRefPtr<CefURLRequest> request, std::int64_t current, std::int64_t total) override;
    void OnDownloadData(CefRefPtr<CefURLRequest> request, const void* data, std::size_t dataLength) override;
    bool GetAuthCredentials(bool, const CefString&, int, const CefString&, const CefString&,
                            CefRefPtr<CefAuthCallback>) override
    {
        return false;
    }

signals:
    void success();
    void failure(NetworkError::ErrorType type, QString error);
    void progress(qint64 bytesTransferred, qint64 totalRequestBytes);
    void cancelled();

private:
    bool initializeDownloadFile();

    QFile m_file;
    QDir m_dir;
    IMPLEMENT_REFCOUNTING(FileDownloadCefHandler);
};

class FileDownload : public FileTransfer {
    Q_OBJECT

public:
    FileDownload(uint handle, const QString& url, const QString& filePath, const QString& downloadParentDir,
                 Api::HTTPClient* owner);
    ~FileDownload() override;

    // "https://*", letter case ignored.
    static const QStringList& allowedUrlPatterns();
    static bool isUrlAllowed(const QString& url);

    void start() override;
    void pause() override { }
    void resume() override { }
    void cancel() override;
    void killStaleTransfer() override;

    // On a pool thread: checks the temporary file and the free space, replaces an existing file and
    // moves the temporary file into place.
    QVariantMap processDownloadedFile(const QString& tempPath, const QString& finalPath) const;

private slots:
    void downloadComplete();
    void workerSuccess();
    void workerFailure(NetworkError::ErrorType type, const QString& error);
    void workerProgress(qint64 bytesTransferred, qint64 totalRequestBytes);
    void workerCancelled();

private:
    void connectCefUrlRequestClientSignals();
    void disconnectCefUrlRequestClientSignals();
    void startPostProcessing();

    const QString m_filePath;
    const QString m_downloadParentDir;
    QFutureWatcher<QVariantMap> m_watcher;
    QElapsedTimer m_progressTimer;
    int m_retryCount = 0;
    QElapsedTimer m_firstDataTimer;
    bool m_dataComplete = false;
    bool m_active = false;
    const QString m_url;
    bool m_timedOut = false;
    CefRefPtr<CefRequest> m_request;
    CefRefPtr<CefURLRequest> m_urlRequest;
    CefRefPtr<FileDownloadCefHandler> m_handler;
};

} // namespace Kelvra
