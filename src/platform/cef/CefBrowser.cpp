/*
 * Builds the in-process model's browsers and frames through the friend struct CefStandInFrames,
 * which can reach their private constructors and fields. Each frame's URL is read and written
 * under that frame's mutex. The CefStandIn functions pass null frames through harmlessly.
 */
#include "platform/cef/CefBrowser.h"

#include <atomic>

namespace {

// Post-increment on an atomic gives every browser and frame a distinct id even across threads; ids
// start at 1, so 0 is never handed out.
std::atomic<std::int64_t> g_nextFrameId{1};
std::atomic<int> g_nextBrowserId{1};

} // namespace

struct CefStandInFrames {
    static CefRefPtr<CefBrowser> createBrowser(const CefString& url)
    {
        CefRefPtr<CefBrowser> browser = new CefBrowser(g_nextBrowserId++);
        // The frame keeps a raw pointer to its browser while the browser holds the main frame by
        // reference, so the two form no reference cycle; a null parent marks the main frame.
        browser->m_mainFrame = new CefFrame(g_nextFrameId++, browser.get(), nullptr, url);
        return browser;
    }

    static CefRefPtr<CefFrame> createChildFrame(CefRefPtr<CefFrame> parent, const CefString& url)
    {
        return new CefFrame(g_nextFrameId++, parent->m_browser, parent, url);
    }

    static void setURL(CefRefPtr<CefFrame> frame, const CefString& url)
    {
        // Same mutex as GetURL, so a reader on another thread never sees a half-written URL.
        std::lock_guard<std::mutex> guard(frame->m_lock);
        frame->m_url = url;
    }
};

CefString CefFrame::GetURL() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_url;
}

CefRefPtr<CefBrowser> CefFrame::GetBrowser() const
{
    // Wrapping the raw pointer adds a reference that the caller owns.
    return m_browser;
}

namespace CefStandIn {

CefRefPtr<CefBrowser> createBrowser(const CefString& mainFrameUrl)
{
    return CefStandInFrames::createBrowser(mainFrameUrl);
}

CefRefPtr<CefFrame> createChildFrame(CefRefPtr<CefFrame> parent, const CefString& url)
{
    return parent ? CefStandInFrames::createChildFrame(parent, url) : nullptr;
}

void setFrameURL(CefRefPtr<CefFrame> frame, const CefString& url)
{
    if (frame)
        CefStandInFrames::setURL(frame, url);
}

} // namespace CefStandIn
