// The helper's queue of log files and crash dumps for the device-event log service. Requests arrive
// from any thread and move to the File Upload thread (101), where the files wait in arrival order and
// exactly one upload runs at a time. A failed head is retried with a growing delay; a refused one is
// dropped. The object must be owned by a shared pointer: each task it posts holds a reference to it.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <QObject>
#include <QString>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "helper/OpsFileInfo.h"

namespace Kelvra {

class OpsFileUpload;

class OpsFileUploader : public QObject, public std::enable_shared_from_this<OpsFileUploader> {
    Q_OBJECT

public:
    // Schedules a task on the File Upload thread after a delay; tests put a clock of their own here.
    using DelayedPost = std::function<void(std::function<void()> task, boost::posix_time::time_duration delay)>;

    OpsFileUploader();
    ~OpsFileUploader() override;

    void setDelayedPost(DelayedPost post);

    // File Upload thread only (InvalidThreadException elsewhere).
    void queueUpload(const std::shared_ptr<OpsFileInfo>& info);
    void processNextUpload();

signals:
    void uploadSuccess(QString fileName);
    // error: 0 when the upload could not start or the exchange completed, -1 when a network step
    // failed; httpCode: the response status, 0 when none was received.
    void uploadFailure(QString fileName, int error, int httpCode);

public slots:
    void uploadLogFile(QString filePath);
    void uploadCrashDump(QString filePath);

private:
    bool insertPendingFileUpload(const std::shared_ptr<OpsFileInfo>& info);
    void startFileUpload(const std::shared_ptr<OpsFileInfo>& info);
    void finishCurrentUpload(bool retry);
    bool removeFirstPendingFileUpload();
    void uploadFinished(int code);
    void post(std::shared_ptr<OpsFileInfo> info);

    std::set<QString> pendingFileNames;
    std::deque<std::shared_ptr<OpsFileInfo>> pendingUploads;
    bool uploadInProgress = false;
    boost::posix_time::time_duration retryDelay = boost::posix_time::microseconds(1000);
    std::unique_ptr<OpsFileUpload> currentUpload;
    std::string deviceId;
    DelayedPost delayedPost;
};

} // namespace Kelvra
