// Embedded-browser stand-in: the request handler of a browser, asked about the page's own resource
// loads and told when its render process ends.
//
// Only the loads of a browser's frames (CefFrame::LoadURL) pass through it: OnBeforeResourceLoad and
// GetResourceHandler on the IO thread (TID_IO), first for the document itself. URL requests made by
// the program's own code (CefURLRequest, including the program's custom schemes) do not pass through
// it, as in the framework. A render process that ends abnormally while its browser is open is reported
// through OnRenderProcessTerminated on the UI thread: killed by SIGKILL or SIGTERM as
// TS_PROCESS_WAS_KILLED, ended by another signal as TS_PROCESS_CRASHED, a non-zero exit status as
// TS_ABNORMAL_TERMINATION.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/cef/CefBrowser.h"
#include "platform/cef/CefRequest.h"
#include "platform/cef/CefScheme.h"

enum cef_return_value_t { RV_CANCEL = 0, RV_CONTINUE = 1, RV_CONTINUE_ASYNC = 2 };

enum cef_termination_status_t {
    TS_ABNORMAL_TERMINATION = 0,
    TS_PROCESS_WAS_KILLED = 1,
    TS_PROCESS_CRASHED = 2,
};

// Answers an asynchronous decision: allow (true) or cancel.
class CefRequestCallback : public virtual CefBaseRefCounted {
public:
    virtual void Continue(bool allow) = 0;
    virtual void Cancel() = 0;
};

class CefRequestHandler : public virtual CefBaseRefCounted {
public:
    using ReturnValue = cef_return_value_t;
    using TerminationStatus = cef_termination_status_t;

    virtual ReturnValue OnBeforeResourceLoad(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefRequest>,
                                             CefRefPtr<CefRequestCallback>)
    {
        return RV_CONTINUE;
    }
    virtual CefRefPtr<CefResourceHandler> GetResourceHandler(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                                             CefRefPtr<CefRequest>)
    {
        return nullptr;
    }
    // True when the request was answered through the callback; false refuses it at once.
    virtual bool OnQuotaRequest(CefRefPtr<CefBrowser>, const CefString& /*originUrl*/, std::int64_t /*newSize*/,
                                CefRefPtr<CefRequestCallback>)
    {
        return false;
    }
    virtual void OnRenderProcessTerminated(CefRefPtr<CefBrowser>, TerminationStatus) { }
};

namespace CefStandIn {

// Plays a page asking for web-storage quota: the browser's request handler is asked on the IO thread;
// the answer (true granted) is passed to the result function there.
void requestQuota(CefRefPtr<CefBrowser> browser, const CefString& originUrl, std::int64_t newSize,
                  std::function<void(bool granted)> result);

} // namespace CefStandIn
