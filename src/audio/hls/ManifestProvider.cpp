/*
 * Fetches the playlist URL, parses the body with M3UParser, and publishes either the playlist or
 * an error through the provider's two signals. A response carrying the expire header also connects
 * the provider to one shared refresh task, which calls fetch again. The first provider to need the
 * task creates it with the refresh interval; later ones only connect a slot. Each provider holds
 * its own connection, so it leaves the task when its lifetime ends.
 */
#include "audio/hls/ManifestProvider.h"

#include <QString>

#include "audio/hls/M3UParser.h"
#include "native/Util/HttpStatus.h"
#include "native/Util/Logging.h"
#include "native/Util/SignalTask.h"
#include "services/RetryPolicy.h"
#include "services/ServiceMetric.h"

namespace Kelvra {
namespace Audio {

namespace {

const QString manifestProviderCategory = QStringLiteral("AudioManifestProvider");
constexpr int manifestRenderThread = TID_RENDERER;
const char expireHeader[] = "X-Kelvra-Expire";

// Read and written on the render thread only; never released while the process runs.
CefRefPtr<SignalTask>& sharedRefreshTask()
{
    // A function-local static, created on first use and shared by every provider.
    static CefRefPtr<SignalTask> task;
    return task;
}

bool hasExpireHeader(CefRefPtr<CefResponse> response)
{
    if (!response)
        return false;
    CefResponse::HeaderMap headers;
    response->GetHeaderMap(headers);
    // Only the header's presence counts, matched by name regardless of case; its value is never
    // read.
    for (const auto& header : headers) {
        if (QString::fromStdU16String(header.first.ToString16()).compare(QLatin1String(expireHeader), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

} // namespace

ManifestProvider::ManifestProvider(const CefString& url)
    : m_url(url)
{
}

ManifestProvider::~ManifestProvider()
{
    // Detaches this provider's fetch slot from the shared task before the rest of the object is
    // destroyed.
    m_refreshConnection.disconnect();
}

CefRefPtr<SignalTask> ManifestProvider::refreshTask()
{
    return sharedRefreshTask();
}

void ManifestProvider::connectHandlers(const PlaylistSignal::slot_type& onPlaylist, const ErrorSignal::slot_type& onError,
                                       boost::signals2::scoped_connection& playlistConnection,
                                       boost::signals2::scoped_connection& errorConnection)
{
    // The connections belong to the caller, so the handlers stay connected only as long as the
    // caller keeps them.
    playlistConnection = m_playlistSignal.connect(onPlaylist);
    errorConnection = m_errorSignal.connect(onError);
}

void ManifestProvider::fetch()
{
    const QString url = QString::fromStdU16String(m_url.ToString16());
    KELVRA_LOG(Logging::INFO, manifestProviderCategory, "fetch") << url;
    // Not signed and without service headers; the skip-cache flag keeps every refresh fresh.
    CefRefPtr<CefRequest> request = createCefRequest(m_url, UR_FLAG_SKIP_CACHE, CefString("GET"));
    URLRequest::create(request, this, new NoRetryPolicy());
}

void ManifestProvider::OnRequestComplete(CefRefPtr<URLRequest> request, ResponseData data)
{
    const TransferTimer& stats = request->transferTimer();
    KELVRA_LOG(Logging::INFO, manifestProviderCategory, "mediaPlaylistRequestSuccess")
        .field(QStringLiteral("duration"), static_cast<qlonglong>(stats.elapsedMs()))
        .field(QStringLiteral("totalBytes"), static_cast<qulonglong>(stats.byteCount()))
        .field(QStringLiteral("latency"), static_cast<qlonglong>(stats.timeToFirstByteMs()))
        .field(QStringLiteral("bandwidth"), static_cast<qlonglong>(stats.bytesPerSecond()));
    M3UParser parser;
    // An absent or empty body is handed to the parser as empty text of length 0.
    const char* text = data && !data->empty() ? reinterpret_cast<const char*>(data->data()) : "";
    const std::size_t length = data ? data->size() : 0;
    // Both parsing and finishing must succeed; if either fails, ERR_INVALID_RESPONSE is signalled
    // instead of a playlist.
    if (!parser.parse(text, length) || !parser.finish()) {
        reportParseFailure();
        return;
    }
    // Handlers get the playlist before any refresh is scheduled. The metric label tells expiring
    // playlists ("getHLSManifest") apart from the rest ("getBitrateManifest").
    m_playlistSignal(parser.playlist());
    std::u16string pageType = u"getBitrateManifest";
    if (hasExpireHeader(request->getResponse())) {
        scheduleRefresh();
        pageType = u"getHLSManifest";
    }
    reportManifestMetric(pageType, stats.elapsedMs());
}

void ManifestProvider::OnRequestError(CefRefPtr<URLRequest>, int errorCode, int httpStatus, ResponseData)
{
    KELVRA_LOG(Logging::ERROR, manifestProviderCategory, "mediaPlaylistRequestFailed")
        .field(QStringLiteral("httpStatus"), httpStatusName(httpStatus))
        .field(QStringLiteral("cefError"), errorCode);
    m_errorSignal(static_cast<cef_errorcode_t>(errorCode), httpStatus);
}

void ManifestProvider::reportParseFailure()
{
    KELVRA_LOG(Logging::ERROR, manifestProviderCategory, "playlistParseFailed");
    m_errorSignal(ERR_INVALID_RESPONSE, 0);
}

void ManifestProvider::scheduleRefresh()
{
    // A provider joins the task once, however many expiring responses it receives.
    if (m_refreshConnection.connected())
        return;
    connectRefreshTask();
}

void ManifestProvider::connectRefreshTask()
{
    // The connection is this object's and goes with it, so the slot never outlives the provider.
    const SignalTask::Signal::slot_type slot([this] { fetch(); });
    CefRefPtr<SignalTask>& task = sharedRefreshTask();
    // The first provider creates the task with the refresh interval; later providers connect their
    // slot to it.
    if (!task)
        task = SignalTask::postDelayed(manifestRenderThread, slot, refreshIntervalMs, m_refreshConnection,
                                       "HLS Manifest Refresh Task");
    else
        task->connect(slot, m_refreshConnection);
}

void ManifestProvider::reportManifestMetric(const std::u16string& pageType, std::int64_t elapsedMs)
{
    // The elapsed milliseconds are narrowed to 32 bits.
    reportPageLoadedMetric(u"kvtp", pageType, static_cast<std::int32_t>(elapsedMs));
}

} // namespace Audio
} // namespace Kelvra
