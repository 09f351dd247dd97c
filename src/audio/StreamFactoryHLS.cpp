// The factory's HLS streams: the HLS file's start, the library's AAC user-file channel over it once
// its first data is in, and the HLS stream handed out like every other.
#include "audio/StreamFactoryCache.h"

#include "audio/ErrorCodes.h"
#include "audio/HLStream.h"
#include "audio/hls/HLStreamFile.h"
#include "native/Util/Logging.h"
#include "native/Util/StringHash.h"
#include "platform/bass/Bass.h"

namespace Kelvra {
namespace Audio {

namespace {

// Same category as the other factory file. kHLSNetworkError is the code for an HLS start that was
// refused or failed.
const QString streamFactoryHLSCategory = QStringLiteral("AudioStreamFactoryCache");
const QString hlsKeyField = QStringLiteral("key");
const QString sourceField = QStringLiteral("source");
constexpr int kHLSNetworkError = 106;

// The user pointer the library passes back is the HLStreamFile as its CustomStreamFile base, as
// set in createHLSHandle.
CustomStreamFile* fileOf(void* user)
{
    return static_cast<CustomStreamFile*>(user);
}

// Closing the channel leaves the file alone; its lifetime rests with the shared_ptr handed to
// HLStream.
void fileCloseProc(void*) { }

// With a null user, length answers QWORD(-1) (all bits set), read answers DWORD(-1), and seek
// answers FALSE.
QWORD fileLenProc(void* user)
{
    KELVRA_LOG(Logging::TRACE, streamFactoryHLSCategory, "");
    return user ? fileOf(user)->length() : QWORD(-1);
}

DWORD fileReadBytesProc(void* buffer, DWORD length, void* user)
{
    return user ? fileOf(user)->read(buffer, length) : DWORD(-1);
}

BOOL fileSeekProc(QWORD offset, void* user)
{
    KELVRA_LOG(Logging::TRACE, streamFactoryHLSCategory, "") << "offset: " << static_cast<qulonglong>(offset);
    return user && fileOf(user)->seek(offset) ? TRUE : FALSE;
}

// Order is close, length, read, seek, the field order of BASS_FILEPROCS.
const BASS_FILEPROCS hlsFileProcs = {&fileCloseProc, &fileLenProc, &fileReadBytesProc, &fileSeekProc};

// A failure is only logged; the create goes on with whatever setting the library kept.
void setAacPrescan(DWORD value)
{
    if (BASS_SetConfig(BASS_CONFIG_AAC_PRESCAN, value))
        return;
    const int code = BASS_ErrorGetCode();
    KELVRA_LOG(Logging::ERROR, streamFactoryHLSCategory, errorName(code)).field(QStringLiteral("code"), code)
        << " - " << errorBrief(code) << " setting BASS_CONFIG_AAC_PRESCAN";
}

// The pre-scan would read the whole stream before playing; it stays off only around this create.
HSTREAM createHLSHandle(HLStreamFile* file, int* code)
{
    setAacPrescan(0);
    // Converting to the CustomStreamFile base before void* lets fileOf's static_cast recover the
    // same address, even if that base does not start the object.
    void* user = file ? static_cast<CustomStreamFile*>(file) : nullptr;
    // STREAMFILE_NOBUFFER has the library read through the procs unbuffered.
    const HSTREAM handle = BASS_AAC_StreamCreateFileUser(STREAMFILE_NOBUFFER, 0, &hlsFileProcs, user);
    // The code is read before setAacPrescan(1), whose own call could change the library's last
    // error.
    if (!handle)
        *code = BASS_ErrorGetCode();
    setAacPrescan(1);
    return handle;
}

} // namespace

// The entry exists before startInit, and both connections are queued, so fileReady or
// fileInitFailed always finds it, even when emitted during startInit.
void StreamFactoryCache::initHLStreamFile(const QString& source, const QString& key)
{
    auto file = std::make_shared<HLStreamFile>();
    // The map is keyed by source; requestStream checks streamPendingHLSInit first, so a second
    // start for the same source does not replace a running one.
    PendingHLSInit& entry = m_pendingHLSInits[source];
    entry.file = file;
    entry.key = key;
    entry.ready = connect(file.get(), &HLStreamFile::fileReady, this, &StreamFactoryCache::initHLStreamFileFinished,
                          Qt::QueuedConnection);
    entry.failed = connect(file.get(), &HLStreamFile::fileInitFailed, this,
                           &StreamFactoryCache::initHLStreamFileFailed, Qt::QueuedConnection);
    if (file->startInit(source))
        return;
    // A refused start signals nothing: without an answer here the request would wait for good.
    removePendingHLSInit(m_pendingHLSInits.find(source));
    emit streamRequestError(source, key, kHLSNetworkError, 0, HLS);
}

// Matches the source as a map key, then scans for the key. For example, the same key under another
// source also counts as pending.
bool StreamFactoryCache::streamPendingHLSInit(const QString& source, const QString& key) const
{
    if (m_pendingHLSInits.count(source))
        return true;
    for (const auto& entry : m_pendingHLSInits) {
        if (entry.second.key == key)
            return true;
    }
    return false;
}

void StreamFactoryCache::removePendingHLSInit(std::map<QString, PendingHLSInit>::iterator entry)
{
    disconnect(entry->second.ready);
    disconnect(entry->second.failed);
    m_pendingHLSInits.erase(entry);
}

void StreamFactoryCache::purgePendingHLSInit(const QString& key)
{
    // Advancing before the erase keeps the loop's iterator valid; every entry with this key is
    // removed, and none answers its request.
    for (auto entry = m_pendingHLSInits.begin(); entry != m_pendingHLSInits.end();) {
        const auto current = entry++;
        if (current->second.key != key)
            continue;
        KELVRA_LOG(Logging::INFO, streamFactoryHLSCategory, "pendingHLSInit")
            .field(QStringLiteral("isCached"), true)
            .field(hlsKeyField, stringHash(key));
        removePendingHLSInit(current);
    }
}

void StreamFactoryCache::initHLStreamFileFinished(QString source)
{
    const auto found = m_pendingHLSInits.find(source);
    if (found == m_pendingHLSInits.end()) {
        KELVRA_LOG(Logging::ERROR, streamFactoryHLSCategory, "unknownHLSFileFinished").field(sourceField, source);
        return;
    }
    // File and key are copied first, because removing the entry drops its shared_ptr and strings.
    const std::shared_ptr<HLStreamFile> file = found->second.file;
    const QString key = found->second.key;
    removePendingHLSInit(found);
    int code = 0;
    const HSTREAM handle = createHLSHandle(file.get(), &code);
    if (!handle) {
        KELVRA_LOG(Logging::ERROR, streamFactoryHLSCategory, "createHandleFailed")
            .field(hlsKeyField, stringHash(key))
            .field(QStringLiteral("code"), BASS_ErrorGetCode());
        emit streamRequestError(source, key, code, 0, HLS);
        return;
    }
    // The HLStream shares the file; the four connections route its error, segment, buffer and
    // stall signals to the stream.
    auto* stream = new HLStream(file, key);
    connect(file.get(), &HLStreamFile::error, stream, &HLStream::networkError);
    connect(file.get(), &HLStreamFile::segmentComplete, stream, &HLStream::dataReceived);
    connect(file.get(), &HLStreamFile::bufferComplete, stream, &Stream::bufferComplete);
    connect(file.get(), &HLStreamFile::stalled, stream, &HLStream::hlsStreamStalled);
    // Only the end sync is set, not setChannelSyncs. On failure the handle is freed and the stream
    // deleted before the error.
    const int result = stream->setEndedSync(handle);
    if (result != 0) {
        BASS_StreamFree(handle);
        KELVRA_LOG(Logging::ERROR, streamFactoryHLSCategory, "setSyncsFailure").field(hlsKeyField, stringHash(key)).field(
            QStringLiteral("code"), result);
        delete stream;
        emit streamRequestError(source, key, result, 0, HLS);
        return;
    }
    stream->setHandle(handle);
    // completeInit runs only after the stream holds the handle.
    file->completeInit();
    stream->setParent(this);
    // HLS streams go straight to the memory cache and are reported with origin HLS.
    addStreamToMemCache(stream);
    emit streamReady(source, key, stream, HLS);
}

void StreamFactoryCache::initHLStreamFileFailed(QString source, uint httpStatus)
{
    KELVRA_LOG(Logging::ERROR, streamFactoryHLSCategory, "initHLSFailed").field(sourceField, source);
    const auto found = m_pendingHLSInits.find(source);
    if (found == m_pendingHLSInits.end()) {
        KELVRA_LOG(Logging::ERROR, streamFactoryHLSCategory, "unknownHLSFileFailed").field(sourceField, source);
        // An unknown source still gets an answer, under the fixed key "unknownHLSFile", since no
        // request key is known for it.
        emit streamRequestError(source, QStringLiteral("unknownHLSFile"), kHLSNetworkError, 0, HLS);
        return;
    }
    const QString key = found->second.key;
    removePendingHLSInit(found);
    emit streamRequestError(source, key, kHLSNetworkError, httpStatus, HLS);
}

} // namespace Audio
} // namespace Kelvra
