// An ffmpeg-made HLS VOD served by the loopback server, shared by the HLS tests: each segment at
// "/segN.ts", and its playlist with the segments' absolute URLs.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <QTemporaryDir>

#include "audio/hls/M3UParser.h"
#include "audio/hls/MediaPlaylist.h"
#include "audio/hls/SegmentBuffer.h"
#include "platform/cef/CefScheme.h"
#include "support/LoopbackHttpServer.h"
#include "support/MediaFiles.h"

namespace HlsTest {

// When the folder or the VOD cannot be made, the constructor returns with no segments, and ready()
// is false.
struct ServedVod {
    QTemporaryDir folder;
    TestSupport::HlsVod vod;
    TestSupport::LoopbackHttpServer server;

    explicit ServedVod(double seconds = 14.0)
    {
        if (!folder.isValid() || !TestSupport::makeHlsVod(folder.path().toStdString(), seconds, vod))
            return;
        // Each segment is served with a 200 by default; tests call serve again to set a different
        // response for the same path.
        for (std::size_t i = 0; i < vod.segments.size(); ++i)
            serve(i, TestSupport::LoopbackHttpServer::Response{200, "OK", {}, vod.segments[i]});
    }

    bool ready() const { return !vod.segments.empty(); }
    // at() throws for an index past the segments.
    std::string path(std::size_t index) const { return "/" + vod.segmentNames.at(index); }
    std::string url(std::size_t index) const { return server.url(path(index)); }
    void serve(std::size_t index, TestSupport::LoopbackHttpServer::Response response)
    {
        server.on(path(index), std::move(response));
    }
    // The playlist text, with segment URLs made absolute against the server's root URL.
    std::string playlist() const { return vod.playlistWithBase(server.url("/")); }
    // The segment paths requested so far, in order.
    std::vector<std::string> requestedPaths() const
    {
        std::vector<std::string> paths;
        // Every request the server recorded is listed, repeats included.
        for (const auto& request : server.requests())
            paths.push_back(request.path);
        return paths;
    }
};

// What the test's "kvtp" scheme answers, and the URLs it was asked for. Shared with the handlers.
class KvtpPlaylists {
public:
    // Status and body are sent as they are. The body's size also sets the response length.
    struct Answer {
        int status = 200;
        std::string body;
        // Sent as "X-Kelvra-Expire" when set.
        bool expires = false;
        std::string expireValue;
    };

    // Applies to handlers created afterwards. Each handler copies the answer when it is created,
    // so a request already under way keeps the old one.
    void set(Answer answer)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_answer = std::move(answer);
    }
    Answer answer() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_answer;
    }
    void record(const std::string& url)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_urls.push_back(url);
    }
    std::vector<std::string> urls() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_urls;
    }

private:
    // Mutable so the const getters can lock it. The factory reads and records on a CEF thread
    // while tests set answers on the main thread.
    mutable std::mutex m_lock;
    Answer m_answer;
    std::vector<std::string> m_urls;
};

class KvtpPlaylistHandler : public CefResourceHandler {
public:
    // Keeps its own copy of the answer, so a later set() cannot change a response being sent.
    explicit KvtpPlaylistHandler(KvtpPlaylists::Answer answer)
        : m_answer(std::move(answer))
    {
    }
    bool ProcessRequest(CefRefPtr<CefRequest>, CefRefPtr<CefCallback> callback) override
    {
        // The answer is already known, so the request continues at once.
        callback->Continue();
        return true;
    }
    void GetResponseHeaders(CefRefPtr<CefResponse> response, std::int64_t& responseLength, CefString&) override
    {
        response->SetStatus(m_answer.status);
        response->SetMimeType("application/x-mpegURL");
        CefResponse::HeaderMap headers;
        // The header map is replaced; it holds only the expire header, and only when `expires` is
        // set.
        if (m_answer.expires)
            headers.emplace("X-Kelvra-Expire", m_answer.expireValue);
        response->SetHeaderMap(headers);
        responseLength = static_cast<std::int64_t>(m_answer.body.size());
    }
    bool ReadResponse(void* dataOut, int bytesToRead, int& bytesRead, CefRefPtr<CefCallback>) override
    {
        const std::size_t left = m_answer.body.size() - m_offset;
        bytesRead = static_cast<int>(std::min<std::size_t>(left, static_cast<std::size_t>(bytesToRead)));
        // Returning false with 0 bytes tells CEF the body has ended. For example, a 10-byte body
        // read 4 bytes at a time goes 4, 4, 2, then false.
        if (bytesRead == 0)
            return false;
        std::memcpy(dataOut, m_answer.body.data() + m_offset, static_cast<std::size_t>(bytesRead));
        m_offset += static_cast<std::size_t>(bytesRead);
        return true;
    }
    bool CanGetCookie(const CefCookie&) override { return false; }
    bool CanSetCookie(const CefCookie&) override { return false; }
    void Cancel() override { }

private:
    KvtpPlaylists::Answer m_answer;
    std::size_t m_offset = 0;
    IMPLEMENT_REFCOUNTING(KvtpPlaylistHandler);
};

class KvtpPlaylistFactory : public CefSchemeHandlerFactory {
public:
    explicit KvtpPlaylistFactory(std::shared_ptr<KvtpPlaylists> playlists)
        : m_playlists(std::move(playlists))
    {
    }
    CefRefPtr<CefResourceHandler> Create(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString&,
                                         CefRefPtr<CefRequest> request) override
    {
        // Records each URL before creating its handler, which is how tests see which playlists
        // were asked for.
        m_playlists->record(request->GetURL().ToString());
        return new KvtpPlaylistHandler(m_playlists->answer());
    }

private:
    std::shared_ptr<KvtpPlaylists> m_playlists;
    IMPLEMENT_REFCOUNTING(KvtpPlaylistFactory);
};

// Registers the scheme for the test's life (the process's threads must serve schemes).
inline std::shared_ptr<KvtpPlaylists> registerKvtpPlaylists()
{
    auto playlists = std::make_shared<KvtpPlaylists>();
    // An empty domain registers "kvtp" for any host. The factory holds the shared object, which
    // stays alive until TearDown clears the factories.
    CefRegisterSchemeHandlerFactory("kvtp", "", new KvtpPlaylistFactory(playlists));
    return playlists;
}

inline Kelvra::MediaPlaylist parsePlaylist(const std::string& text)
{
    Kelvra::M3UParser parser;
    // The whole text is parsed in one call and then finished; parse errors are not checked here.
    parser.parse(text.data(), text.size());
    parser.finish();
    return parser.playlist();
}

inline std::shared_ptr<Kelvra::Audio::SegmentBuffer> segmentOf(std::int32_t index, const std::string& audio)
{
    // The buffer holds the given audio under the given index, so tests can use its frame table and
    // frameIndexForTime.
    auto buffer = std::make_shared<Kelvra::Audio::SegmentBuffer>(index, 0);
    buffer->write(reinterpret_cast<const std::uint8_t*>(audio.data()), audio.size());
    return buffer;
}

inline std::string bytesOf(const Kelvra::Audio::SegmentBuffer& buffer)
{
    std::string bytes(buffer.size(), '\0');
    // An empty buffer gives an empty string without calling read.
    if (!bytes.empty())
        buffer.read(reinterpret_cast<std::uint8_t*>(&bytes[0]), bytes.size(), 0);
    return bytes;
}

} // namespace HlsTest
