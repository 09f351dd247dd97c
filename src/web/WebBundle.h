// The web application compiled into the program (the resource tree ":/web_bundle") and the handlers
// that serve it, and local files, to the embedded browser. Every request whose URL path contains
// "/kelvra/webapp" is answered from the tree, whatever its host, so the pages keep the origin they
// were opened under.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/RequestHandler.h"

class QImage;

namespace Kelvra {

// The path of a bundle URL below the marker; empty when the URL names nothing in the bundle.
class WebBundleURLParser {
public:
    explicit WebBundleURLParser(const CefString& url);

    bool isValid() const { return !m_relativePath.empty(); }
    const std::u16string& relativePath() const { return m_relativePath; }

private:
    std::u16string m_relativePath;
};

// Where the bundle's files are; making it registers the resource tree with Qt.
class WebBundleLocation {
public:
    static WebBundleLocation& instance();

    std::u16string resourcePath(const std::u16string& relativePath) const;
    // A null image when the bundle holds no such picture.
    QImage loadImage(const std::u16string& relativePath) const;

private:
    WebBundleLocation();
};

// Serves a file from disk, read whole before the response starts.
class LocalFileResourceHandler : public CefResourceHandler {
public:
    explicit LocalFileResourceHandler(std::u16string fileName);

    bool ProcessRequest(CefRefPtr<CefRequest> request, CefRefPtr<CefCallback> callback) override;
    void GetResponseHeaders(CefRefPtr<CefResponse> response, std::int64_t& responseLength,
                            CefString& redirectUrl) override;
    bool ReadResponse(void* dataOut, int bytesToRead, int& bytesRead, CefRefPtr<CefCallback> callback) override;
    bool CanGetCookie(const CefCookie&) override { return true; }
    bool CanSetCookie(const CefCookie&) override { return true; }
    void Cancel() override { }

protected:
    std::u16string m_fileName;
    std::vector<char> m_data;
    std::uint32_t m_readOffset = 0;

private:
    IMPLEMENT_REFCOUNTING(LocalFileResourceHandler);
};

// Serves an entry of Qt's resource tree; compressed entries come back decompressed.
class QResourceHandler : public LocalFileResourceHandler {
public:
    explicit QResourceHandler(std::u16string fileName);

    bool ProcessRequest(CefRefPtr<CefRequest> request, CefRefPtr<CefCallback> callback) override;
};

// The request handler's source of bundle files.
class WebBundleResourceHandler : public ResourceHandlerFactory {
public:
    CefRefPtr<CefResourceHandler> createResourceHandler(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                                        CefRefPtr<CefRequest> request) override;
    bool canHandle(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefRefPtr<CefRequest> request) override;

private:
    IMPLEMENT_REFCOUNTING(WebBundleResourceHandler);
};

} // namespace Kelvra
