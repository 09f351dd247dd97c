/*
 * Serves the web app bundled as Qt resources to CEF. A request URL whose path contains
 * "/kelvra/webapp" maps, through WebBundleURLParser, to a path under ":/web_bundle".
 * WebBundleResourceHandler then creates a QResourceHandler for that path. The handler loads the
 * whole file into m_data in ProcessRequest; CEF then calls GetResponseHeaders and reads the bytes
 * in pieces through ReadResponse, which advances m_readOffset. LocalFileResourceHandler does the
 * same for an ordinary file read in 4096-byte chunks. WebBundleLocation is a lazily built
 * singleton whose constructor registers the resources once.
 */
#include "web/WebBundle.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <QFile>
#include <QImage>
#include <QString>

#include "native/Util/File.h"
#include "native/Util/Logging.h"
#include "native/Util/Strings.h"
#include "platform/cef/CefParser.h"

// Qt's resource initialiser must be called outside any namespace.
static void registerWebBundleResources()
{
    Q_INIT_RESOURCE(web_bundle);
}

namespace Kelvra {

namespace {

const std::u16string bundleMarker = u"/kelvra/webapp";
const std::u16string bundleRoot = u":/web_bundle";
constexpr int fileChunkSize = 4096;

QString toQString(const std::u16string& text)
{
    return QString::fromStdU16String(text);
}

// The extension after the file name's last dot; empty when the last path segment has none.
CefString extensionOf(const std::u16string& fileName)
{
    const std::size_t dot = fileName.find_last_of(u'.');
    // Either slash counts as a separator, so "a.b/c" has no extension: its last dot is before the
    // last separator.
    const std::size_t separator = fileName.find_last_of(u"/\\");
    if (dot == std::u16string::npos || (separator != std::u16string::npos && dot < separator))
        return CefString();
    return CefString(fileName.substr(dot + 1));
}

} // namespace

WebBundleURLParser::WebBundleURLParser(const CefString& url)
{
    CefURLParts parts;
    // The parse result is not checked; an unparsable URL leaves the path empty, no marker is found
    // and the relative path stays empty.
    CefParseURL(url, parts);
    const std::u16string& path = parts.path.ToString16();
    KELVRA_LOG(Logging::DEBUG, "WebBundleURLParser", "") << "parsePath: " << toQString(path);
    // The first occurrence anywhere in the path counts: "/x/kelvra/webapp/js/app.js" gives
    // "/js/app.js".
    const std::size_t marker = path.find(bundleMarker);
    if (marker == std::u16string::npos)
        return;
    m_relativePath = path.substr(marker + bundleMarker.size());
    // Only a path ending exactly at the marker becomes "/index.html".
    if (m_relativePath.empty())
        m_relativePath = u"/index.html";
    KELVRA_LOG(Logging::DEBUG, "WebBundleURLParser", "") << "relativePath: " << toQString(m_relativePath);
    // One trailing separator is removed: "/css/" becomes "/css".
    if (!m_relativePath.empty() && (m_relativePath.back() == u'/' || m_relativePath.back() == u'\\'))
        m_relativePath.pop_back();
}

WebBundleLocation::WebBundleLocation()
{
    registerWebBundleResources();
}

WebBundleLocation& WebBundleLocation::instance()
{
    // A function-local static is built once and its initialisation is thread-safe in C++11, so the
    // resources are registered exactly once.
    static WebBundleLocation location;
    return location;
}

std::u16string WebBundleLocation::resourcePath(const std::u16string& relativePath) const
{
    // Plain concatenation; relative paths from the parser begin with "/", so the result is
    // ":/web_bundle/…".
    return bundleRoot + relativePath;
}

QImage WebBundleLocation::loadImage(const std::u16string& relativePath) const
{
    // QImage is null when the resource is missing or cannot be decoded.
    return QImage(toQString(resourcePath(relativePath)));
}

LocalFileResourceHandler::LocalFileResourceHandler(std::u16string fileName)
    : m_fileName(std::move(fileName))
{
}

bool LocalFileResourceHandler::ProcessRequest(CefRefPtr<CefRequest>, CefRefPtr<CefCallback> callback)
{
    try {
        Foundation::File file(m_fileName, Foundation::File::OPEN | Foundation::File::READ);
        char chunk[fileChunkSize];
        for (std::int64_t offset = 0;;) {
            // Reading stops when read returns 0 or less, and offset advances by the bytes actually
            // read.
            const int count = file.read(offset, chunk, fileChunkSize);
            if (count <= 0)
                break;
            m_data.insert(m_data.end(), chunk, chunk + count);
            offset += count;
        }
    } catch (const std::exception& error) {
        KELVRA_LOG(Logging::ERROR, "LocalFileResourceHandler", "unableToOpenFile").field("error", error.what());
        // Bytes already read are discarded, so a failed request never serves part of a file.
        m_data.clear();
        return false;
    }
    // Tells CEF the data is ready, so it may next ask for the response headers.
    callback->Continue();
    return true;
}

void LocalFileResourceHandler::GetResponseHeaders(CefRefPtr<CefResponse> response, std::int64_t& responseLength,
                                                  CefString&)
{
    responseLength = static_cast<std::int64_t>(m_data.size());
    // The MIME type comes from the file extension alone; for an unknown extension none is set.
    const CefString mimeType = CefGetMimeType(extensionOf(m_fileName));
    if (!mimeType.empty())
        response->SetMimeType(mimeType);
    response->SetHeaderMap(CefResponse::HeaderMap());
    // An empty file answers 204 No Content, any other file 200.
    response->SetStatus(m_data.empty() ? 204 : 200);
}

bool LocalFileResourceHandler::ReadResponse(void* dataOut, int bytesToRead, int& bytesRead, CefRefPtr<CefCallback>)
{
    // Clamping the offset to the size makes remaining 0 once everything has been read; a negative
    // bytesToRead is treated as 0.
    const std::size_t remaining = m_data.size() - std::min<std::size_t>(m_readOffset, m_data.size());
    const std::size_t count = std::min(static_cast<std::size_t>(std::max(bytesToRead, 0)), remaining);
    if (count > 0)
        std::memcpy(dataOut, m_data.data() + m_readOffset, count);
    m_readOffset += static_cast<std::uint32_t>(count);
    bytesRead = static_cast<int>(count);
    // Returning false once nothing is left tells CEF the response is complete.
    return count > 0;
}

QResourceHandler::QResourceHandler(std::u16string fileName)
    : LocalFileResourceHandler(std::move(fileName))
{
}

bool QResourceHandler::ProcessRequest(CefRefPtr<CefRequest>, CefRefPtr<CefCallback> callback)
{
    // m_fileName is a ":/web_bundle/…" path, which QFile opens from the Qt resources.
    QFile file(toQString(m_fileName));
    if (!file.open(QIODevice::ReadOnly)) {
        KELVRA_LOG(Logging::ERROR, "QResourceHandler", "unableToOpenFile").field("error", file.errorString());
        m_data.clear();
        return false;
    }
    const QByteArray content = file.readAll();
    // The whole file is held in memory; the inherited GetResponseHeaders and ReadResponse serve
    // it.
    m_data.assign(content.constData(), content.constData() + content.size());
    callback->Continue();
    return true;
}

CefRefPtr<CefResourceHandler> WebBundleResourceHandler::createResourceHandler(CefRefPtr<CefBrowser>,
                                                                             CefRefPtr<CefFrame>,
                                                                             CefRefPtr<CefRequest> request)
{
    const std::string url = request->GetURL().ToString();
    Logging::ScopedMicroTimer timer(url, KELVRA_FUNCTION.toStdString(), "WebBundleResourceHandler", __LINE__);
    const WebBundleURLParser parser(request->GetURL());
    if (!parser.isValid()) {
        KELVRA_LOG(Logging::ERROR, "WebBundleResourceHandler", "invalidURLForWebBundle")
            .field("url", QString::fromStdString(url));
        return nullptr;
    }
    // The raw new is handed to the returned CefRefPtr, whose reference count then owns the
    // handler.
    return new QResourceHandler(WebBundleLocation::instance().resourcePath(parser.relativePath()));
}

bool WebBundleResourceHandler::canHandle(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefRequest> request)
{
    // Parses the URL the same way as createResourceHandler, so both agree on which URLs are
    // handled.
    return WebBundleURLParser(request->GetURL()).isValid();
}

} // namespace Kelvra
