// A render process for the stand-in's tests of URL requests made in a render process: when its main
// frame loads a page whose fragment is "<get|post|cancel>:<url>", it makes that request and, once the
// request completes, writes what its client heard, one line per callback, to the file that the
// variable ORVANE_RENDER_EVENTS names.
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/cef/CefApp.h"
#include "platform/cef/CefRenderProcessHandler.h"
#include "platform/cef/CefURLRequest.h"

namespace {

// Collects one line per client callback in m_events and writes the whole list out only when the
// request completes, so the events file never holds a partial run.
class RecordingClient : public CefURLRequestClient {
public:
    // The completion line reads "complete <request status> <error code> <HTTP status>"; the last
    // field is 0 when the request has no response object.
    void OnRequestComplete(CefRefPtr<CefURLRequest> request) override
    {
        CefRefPtr<CefResponse> response = request->GetResponse();
        add("complete " + std::to_string(request->GetRequestStatus()) + " " + std::to_string(request->GetRequestError())
            + " " + std::to_string(response ? response->GetStatus() : 0));
        const char* path = std::getenv("ORVANE_RENDER_EVENTS");
        if (!path)
            return;
        // The list is written to "<path>.part" first. The unnamed ofstream is flushed and closed
        // at the end of its own statement, before the rename, so whoever polls the path finds
        // either no file or the full list.
        const std::string partial = std::string(path) + ".part";
        std::ofstream(partial) << m_events;
        std::rename(partial.c_str(), path);
    }
    void OnUploadProgress(CefRefPtr<CefURLRequest>, std::int64_t current, std::int64_t total) override
    {
        add("upload " + std::to_string(current) + " " + std::to_string(total));
    }
    void OnDownloadProgress(CefRefPtr<CefURLRequest>, std::int64_t current, std::int64_t total) override
    {
        add("progress " + std::to_string(current) + " " + std::to_string(total));
    }
    // Only the chunk's length is recorded; the bytes themselves are dropped.
    void OnDownloadData(CefRefPtr<CefURLRequest>, const void*, std::size_t length) override
    {
        add("data " + std::to_string(length));
    }
    // Returning false supplies no credentials for an authentication challenge.
    bool GetAuthCredentials(bool, const CefString&, int, const CefString&, const CefString&,
                            CefRefPtr<CefAuthCallback>) override
    {
        return false;
    }

private:
    // A callback that runs on any thread other than the renderer thread gets the prefix
    // "off-thread ", so a test can see where each callback ran.
    void add(const std::string& event)
    {
        m_events += (CefCurrentlyOn(TID_RENDERER) ? "" : "off-thread ") + event + "\n";
    }

    std::string m_events;
    IMPLEMENT_REFCOUNTING(RecordingClient);
};

// Starts one request each time a V8 context is created, for any frame whose URL carries a
// "#<kind>:<url>" fragment.
class RequestingPage : public CefRenderProcessHandler {
public:
    void OnContextCreated(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, CefRefPtr<CefV8Context>) override
    {
        const std::string url = frame->GetURL().ToString();
        const std::size_t hash = url.find('#');
        const std::size_t colon = hash == std::string::npos ? hash : url.find(':', hash);
        if (colon == std::string::npos)
            return;
        const std::string kind = url.substr(hash + 1, colon - hash - 1);
        CefRefPtr<CefRequest> request = CefRequest::Create();
        request->SetURL(url.substr(colon + 1));
        // This replaces the whole header map with the single header X-Page: render.
        request->SetHeaderMap({{"X-Page", "render"}});
        // Any kind other than "post" keeps the default method, so "get", "cancel" and unknown
        // kinds all send a plain request.
        if (kind == "post") {
            // The body is 100 * 1024 = 102400 bytes, all 'u'.
            const std::string body(100 * 1024, 'u');
            CefRefPtr<CefPostDataElement> element = CefPostDataElement::Create();
            element->SetToBytes(body.size(), body.data());
            CefRefPtr<CefPostData> postData = CefPostData::Create();
            postData->AddElement(element);
            request->SetMethod("POST");
            request->SetPostData(postData);
        }
        // The member holds the newest request, which replaces any earlier one. The client has no
        // other owner and lives through the request's reference count.
        m_request = CefURLRequest::Create(request, new RecordingClient(), nullptr);
        // The request is cancelled right after it starts, and only when Create returned one.
        if (kind == "cancel" && m_request)
            m_request->Cancel();
    }

private:
    CefRefPtr<CefURLRequest> m_request;
    IMPLEMENT_REFCOUNTING(RequestingPage);
};

class RequestRendererApp : public CefApp {
public:
    CefRefPtr<CefRenderProcessHandler> GetRenderProcessHandler() override { return m_page; }

private:
    // One page handler is made with the app and handed out on every call.
    CefRefPtr<RequestingPage> m_page = new RequestingPage();
    IMPLEMENT_REFCOUNTING(RequestRendererApp);
};

} // namespace

int main(int argc, char** argv)
{
    CefRefPtr<RequestRendererApp> application = new RequestRendererApp();
    // Hands the sub-process arguments to CEF with this app. The returned exit code becomes the
    // process's own.
    return CefExecuteProcess(CefMainArgs(argc, argv), application, nullptr);
}
