/*
 * Queues log files and crash dumps and sends them one at a time, with all queue work on the
 * dispatcher's default thread. The public slots wrap a path in an OpsFileInfo and post it to that
 * thread. There queueUpload refuses a path already queued, and processNextUpload starts the head
 * when no upload is running, dropping heads whose file no longer exists. Each OpsFileUpload
 * reports back through uploadFinished. A 200 or any 4xx status drops the head and moves on; any
 * other result keeps it and schedules processNextUpload again through delayedPost, with a delay
 * that grows fourfold. pendingFileNames holds the same paths as pendingUploads, so a duplicate is
 * found without scanning the deque.
 */
#include "helper/OpsFileUploader.h"

#include <QFileInfo>

#include "helper/OpsFileUpload.h"
#include "native/Util/DeviceIdStorage.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Logging.h"

namespace Kelvra {

namespace {

const QString opsFileUploaderCategory = QStringLiteral("OpsFileUploader");
const char* const threadRule = "Modifications to upload queue must occur on the File Upload thread.";
// Upper bound for retryDelay. Starting from 1 ms and multiplying by 4 gives 1, 4, 16, 64 ms and so
// on; from the eleventh failure on, the delay would pass 4194 s and is held at 3600 s.
const boost::posix_time::time_duration longestRetryDelay = boost::posix_time::hours(1);

// Every method that touches the queue calls this. The members have no lock, so confining them to
// one thread is what keeps them consistent.
void requireUploadThread()
{
    Event::Dispatcher::requireThread(Event::DEFAULT_THREAD, threadRule);
}

} // namespace

OpsFileUploader::OpsFileUploader()
    : deviceId(DeviceIdStorage::getDeviceId())
    , delayedPost([](std::function<void()> task, boost::posix_time::time_duration delay) {
        Event::Dispatcher::postDelayed(Event::DEFAULT_THREAD, Event::Task(std::move(task)), delay);
    })
{
}

OpsFileUploader::~OpsFileUploader() = default;

void OpsFileUploader::setDelayedPost(DelayedPost post)
{
    delayedPost = std::move(post);
}

void OpsFileUploader::uploadLogFile(QString filePath)
{
    post(std::make_shared<OpsFileInfo>(OpsFileInfo{filePath, OpsFileInfo::LogFile}));
}

void OpsFileUploader::uploadCrashDump(QString filePath)
{
    post(std::make_shared<OpsFileInfo>(OpsFileInfo{filePath, OpsFileInfo::CrashDump}));
}

void OpsFileUploader::post(std::shared_ptr<OpsFileInfo> info)
{
    // The posted task holds a shared reference, so the uploader outlives the task.
    // shared_from_this needs the object to be owned by a shared_ptr already.
    auto self = shared_from_this();
    Event::Dispatcher::post(Event::DEFAULT_THREAD, [self, info] { self->queueUpload(info); });
}

void OpsFileUploader::queueUpload(const std::shared_ptr<OpsFileInfo>& info)
{
    requireUploadThread();
    // Only a newly added file can need a start; a duplicate leaves the queue as it was.
    if (insertPendingFileUpload(info))
        processNextUpload();
}

bool OpsFileUploader::insertPendingFileUpload(const std::shared_ptr<OpsFileInfo>& info)
{
    // The set is keyed by path, and insert's second member is false when the path is already
    // present.
    if (pendingFileNames.insert(info->path).second) {
        pendingUploads.push_back(info);
        return true;
    }
    KELVRA_LOG(Logging::WARNING, opsFileUploaderCategory, "DuplicateFileWarning").field("fileName", info->path);
    return false;
}

void OpsFileUploader::processNextUpload()
{
    requireUploadThread();
    // The loop skips several missing files in a row in one call, and returns as soon as one upload
    // has begun.
    while (!pendingUploads.empty() && !uploadInProgress) {
        const std::shared_ptr<OpsFileInfo> head = pendingUploads.front();
        if (QFileInfo::exists(head->path)) {
            uploadInProgress = true;
            startFileUpload(head);
            return;
        }
        // Removed since it was queued (by the reporter's retention): nothing is left to send, and
        // keeping it would stop every file behind it.
        KELVRA_LOG(Logging::WARNING, opsFileUploaderCategory, "pendingFileMissing").field("fileName", head->path);
        removeFirstPendingFileUpload();
    }
}

void OpsFileUploader::startFileUpload(const std::shared_ptr<OpsFileInfo>& info)
{
    requireUploadThread();
    auto self = shared_from_this();
    // The previous upload object, if any, is destroyed before the new one is built.
    currentUpload.reset();
    currentUpload = std::make_unique<OpsFileUpload>(
        info, deviceId, Event::DEFAULT_THREAD, [self](int code) { self->uploadFinished(code); });
    // Start runs the exchange on this thread and posts its completion for later, so uploadFinished
    // runs only after this method has returned. When Start returns false no completion will come,
    // so the head is dropped here and the next file is tried.
    if (currentUpload->Start())
        return;
    emit uploadFailure(info->path, 0, 0);
    finishCurrentUpload(false);
    processNextUpload();
}

void OpsFileUploader::uploadFinished(int code)
{
    requireUploadThread();
    // A completion that arrives when no upload object exists is ignored.
    if (!currentUpload)
        return;
    const int status = currentUpload->httpStatus();
    const QString path = currentUpload->fileInfo()->path;
    KELVRA_LOG(Logging::INFO, opsFileUploaderCategory, "") << "Log upload complete.  Status = " << status;
    if (status == 200) {
        emit uploadSuccess(path);
        finishCurrentUpload(false);
        processNextUpload();
        return;
    }
    emit uploadFailure(path, code, status);
    // A refusal (any client error) will not change on a retry: drop the file and go on with the next;
    // server errors and network failures keep it at the head.
    if (status >= 400 && status < 500) {
        finishCurrentUpload(false);
        processNextUpload();
        return;
    }
    // Keeps the head queued with uploadInProgress cleared; the scheduled processNextUpload starts
    // it again.
    finishCurrentUpload(true);
}

void OpsFileUploader::finishCurrentUpload(bool retry)
{
    requireUploadThread();
    // Cleared first so that the following processNextUpload can start the next file.
    uploadInProgress = false;
    if (!retry) {
        removeFirstPendingFileUpload();
        return;
    }
    auto self = shared_from_this();
    // Uses the current delay, then grows it for the next failure.
    delayedPost([self] { self->processNextUpload(); }, retryDelay);
    retryDelay = retryDelay * 4;
    if (retryDelay > longestRetryDelay)
        retryDelay = longestRetryDelay;
}

// Returns false on an empty queue. The path also leaves pendingFileNames, so the same file can be
// queued again later.
bool OpsFileUploader::removeFirstPendingFileUpload()
{
    if (pendingUploads.empty())
        return false;
    pendingFileNames.erase(pendingUploads.front()->path);
    pendingUploads.pop_front();
    return true;
}

} // namespace Kelvra
