// A framework URL request confined to one framework thread: start and cancel called elsewhere are
// posted there, so its fields are touched on that thread only. Its client gets the framework's own
// callbacks.
#pragma once

#include "platform/cef/CefURLRequest.h"

namespace Kelvra {

class ThreadSafeCefURLRequestWrapper : public virtual CefBaseRefCounted {
public:
    explicit ThreadSafeCefURLRequestWrapper(CefThreadId threadId);

    void start(CefRefPtr<CefRequest> request, CefRefPtr<CefURLRequestClient> client);
    void cancel();

private:
    CefRefPtr<CefRequest> m_request;
    CefRefPtr<CefURLRequestClient> m_client;
    CefRefPtr<CefURLRequest> m_liveRequest;
    bool m_cancelled = false;
    const CefThreadId m_threadId;
    IMPLEMENT_REFCOUNTING(ThreadSafeCefURLRequestWrapper);
};

} // namespace Kelvra
