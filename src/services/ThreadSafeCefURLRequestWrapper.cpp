/*
 * Keeps one framework URL request on a fixed framework thread. A call made from any other thread
 * re-posts itself there, so the fields change only once the call runs on that thread. start stores
 * the request and client and creates the live request; cancel stops it at most once.
 */
#include "services/ThreadSafeCefURLRequestWrapper.h"

namespace Kelvra {

ThreadSafeCefURLRequestWrapper::ThreadSafeCefURLRequestWrapper(CefThreadId threadId)
    : m_threadId(threadId)
{
}

void ThreadSafeCefURLRequestWrapper::start(CefRefPtr<CefRequest> request, CefRefPtr<CefURLRequestClient> client)
{
    if (!CefCurrentlyOn(m_threadId)) {
        // The counted reference keeps the wrapper alive until the posted task has run.
        CefRefPtr<ThreadSafeCefURLRequestWrapper> self(this);
        CefPostTask(m_threadId, CefCreateClosureTask([self, request, client] { self->start(request, client); }));
        return;
    }
    m_request = request;
    m_client = client;
    m_liveRequest = CefURLRequest::Create(request, client, nullptr);
}

void ThreadSafeCefURLRequestWrapper::cancel()
{
    if (!CefCurrentlyOn(m_threadId)) {
        CefRefPtr<ThreadSafeCefURLRequestWrapper> self(this);
        CefPostTask(m_threadId, CefCreateClosureTask([self] { self->cancel(); }));
        return;
    }
    // A cancel before start finds no live request and changes nothing, and m_cancelled stays
    // false. A second cancel after a real one is also ignored.
    if (!m_cancelled && m_liveRequest) {
        m_liveRequest->Cancel();
        m_cancelled = true;
    }
}

} // namespace Kelvra
