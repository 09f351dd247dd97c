// Embedded-browser stand-in: the load handler, told on the browser process's UI thread (TID_UI) when a
// frame starts loading, has loaded (with the HTTP status; 0 for file and string loads outside HTTP),
// or failed.
#pragma once

#include "platform/cef/CefBrowser.h"
#include "platform/cef/CefURLRequest.h"

enum cef_transition_type_t {
    TT_LINK = 0,
    TT_EXPLICIT = 1,
    TT_AUTO_SUBFRAME = 3,
    TT_RELOAD = 8,
};

class CefLoadHandler : public virtual CefBaseRefCounted {
public:
    using TransitionType = cef_transition_type_t;
    using ErrorCode = cef_errorcode_t;

    virtual void OnLoadingStateChange(CefRefPtr<CefBrowser>, bool /*isLoading*/, bool /*canGoBack*/,
                                      bool /*canGoForward*/)
    {
    }
    virtual void OnLoadStart(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, TransitionType) { }
    virtual void OnLoadEnd(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, int /*httpStatusCode*/) { }
    virtual void OnLoadError(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, ErrorCode, const CefString& /*errorText*/,
                             const CefString& /*failedUrl*/)
    {
    }
};
