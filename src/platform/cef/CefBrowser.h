// Embedded-browser stand-in: browsers and their frames, as an in-process model.
//
// A browser has a main frame and any number of child frames, each with a process-unique 64-bit
// identifier, a URL and a parent (none for the main frame). The framework makes them; here the code
// that plays the framework's part (the render-process model and tests) makes them through CefStandIn.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/cef/CefBase.h"
#include "platform/cef/CefString.h"

class CefBrowser;
class CefBrowserHost;

class CefFrame : public virtual CefBaseRefCounted {
public:
    bool IsValid() const { return true; }
    bool IsMain() const { return !m_parent; }
    std::int64_t GetIdentifier() const { return m_identifier; }
    CefString GetName() const { return m_name; }
    CefString GetURL() const;
    CefRefPtr<CefFrame> GetParent() const { return m_parent; }
    CefRefPtr<CefBrowser> GetBrowser() const;
    // Browser process: navigates the frame, through the browser's request and load handlers.
    void LoadURL(const CefString& url);
    // Browser process: shows the text as the frame's document under the URL.
    void LoadString(const CefString& text, const CefString& url);

private:
    friend struct CefStandInFrames;
    CefFrame(std::int64_t identifier, CefBrowser* browser, CefRefPtr<CefFrame> parent, const CefString& url)
        : m_identifier(identifier)
        , m_browser(browser)
        , m_parent(parent)
        , m_url(url)
    {
    }

    const std::int64_t m_identifier;
    CefBrowser* const m_browser; // the browser outlives its frames' use by the framework
    const CefRefPtr<CefFrame> m_parent;
    CefString m_name;
    mutable std::mutex m_lock;
    CefString m_url;
    IMPLEMENT_REFCOUNTING(CefFrame);
};

class CefBrowser : public virtual CefBaseRefCounted {
public:
    bool IsValid() const { return true; }
    int GetIdentifier() const { return m_identifier; }
    bool IsSame(CefRefPtr<CefBrowser> that) const { return that && that->m_identifier == m_identifier; }
    CefRefPtr<CefFrame> GetMainFrame() const { return m_mainFrame; }
    // Null for a browser of the render-process model and after the browser closed (CefClient.h).
    CefRefPtr<CefBrowserHost> GetHost() const;

private:
    friend struct CefStandInFrames;
    explicit CefBrowser(int identifier)
        : m_identifier(identifier)
    {
    }

    const int m_identifier;
    CefRefPtr<CefFrame> m_mainFrame;
    IMPLEMENT_REFCOUNTING(CefBrowser);
};

namespace CefStandIn {

// A browser whose main frame shows the URL.
CefRefPtr<CefBrowser> createBrowser(const CefString& mainFrameUrl);
// A frame inside another frame of the same browser.
CefRefPtr<CefFrame> createChildFrame(CefRefPtr<CefFrame> parent, const CefString& url);
// A navigation: the frame shows another URL.
void setFrameURL(CefRefPtr<CefFrame> frame, const CefString& url);

} // namespace CefStandIn
