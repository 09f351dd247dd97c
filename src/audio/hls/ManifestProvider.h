// Fetches the HLS media playlist of one stream, parses it and hands it to its owner through a signal,
// failures through a second one. A response carrying "X-Kelvra-Expire" joins the one process-wide
// refresh task, which fetches every joined playlist again each 15 minutes on the render thread.
// Each successful response is reported as a "pageLoaded" metric. Runs on the render thread (7).
//
//   CefRefPtr<ManifestProvider> provider = new ManifestProvider(url);
//   provider->connectHandlers(onPlaylist, onError, playlistConnection, errorConnection);
//   provider->fetch();
#pragma once

#include <boost/signals2/signal.hpp>

#include "audio/hls/MediaPlaylist.h"
#include "platform/cef/CefURLRequest.h"
#include "services/URLRequest.h"

namespace Kelvra {

class SignalTask;

namespace Audio {

class ManifestProvider : public URLRequestClient {
public:
    using PlaylistSignal = boost::signals2::signal<void(const MediaPlaylist&)>;
    // The framework's error and the HTTP status.
    using ErrorSignal = boost::signals2::signal<void(cef_errorcode_t, int)>;

    static constexpr std::int64_t refreshIntervalMs = 900000;

    explicit ManifestProvider(const CefString& url);
    ~ManifestProvider() override;

    void connectHandlers(const PlaylistSignal::slot_type& onPlaylist, const ErrorSignal::slot_type& onError,
                         boost::signals2::scoped_connection& playlistConnection,
                         boost::signals2::scoped_connection& errorConnection);
    void fetch();

    void OnRequestComplete(CefRefPtr<URLRequest> request, ResponseData data) override;
    void OnRequestError(CefRefPtr<URLRequest> request, int errorCode, int httpStatus, ResponseData data) override;

    // The process's refresh task, null until the first expiring playlist.
    static CefRefPtr<SignalTask> refreshTask();

private:
    void reportParseFailure();
    void scheduleRefresh();
    void connectRefreshTask();
    static void reportManifestMetric(const std::u16string& pageType, std::int64_t elapsedMs);

    CefString m_url;
    PlaylistSignal m_playlistSignal;
    ErrorSignal m_errorSignal;
    boost::signals2::scoped_connection m_refreshConnection;
    IMPLEMENT_REFCOUNTING(ManifestProvider);
};

} // namespace Audio
} // namespace Kelvra
