/*
 * Carries out URL requests: http and https through libcurl on a detached thread, custom schemes
 * through a resource handler on the IO thread, and, in a render process, by sending the request
 * over a channel to the browser process, which runs it and streams its answers back. Every path
 * shares one CefURLRequest::State behind the returned request: status, error and response are
 * written under its lock, cancellation is an atomic flag that workers poll, and two hooks let
 * Cancel reach a scheme job or a remote request. Client callbacks go through toClient, which posts
 * them to the thread that created the request. Hooks at the bottom queue injected failures, fail
 * the next creation and record the flags of created requests.
 */
#include "platform/cef/CefURLRequest.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <cstdio>
#include <cstring>
#include <memory>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/cef/CefCookieJar.h"
#include "platform/cef/CefProcessInternal.h"
#include "platform/cef/CefRenderChannel.h"
#include "platform/cef/CefScheme.h"
#include "platform/cef/CefUrlText.h"
#include "platform/curl/CurlSetup.h"

// Shared between the returned CefURLRequest and whichever worker serves it, so either may outlive
// the other; fields read across threads are guarded by lock.
struct CefURLRequest::State {
    std::mutex lock;
    CefRefPtr<CefRequest> request;
    CefRefPtr<CefURLRequestClient> client;
    CefThreadId thread = TID_UI;
    // Stays UR_IO_PENDING until a finish path writes a final value; serveRequest relies on this to
    // decide whether to keep a served request.
    CefURLRequestStatus status = UR_IO_PENDING;
    CefErrorCode error = ERR_NONE;
    CefRefPtr<CefResponse> response;
    // Atomic so transfer callbacks can poll it without taking the lock; Cancel sets it before
    // reading the hooks.
    std::atomic<bool> canceled{false};
    // Ends a custom scheme's job on the IO thread; cleared when the job ends.
    std::function<void()> abortScheme;
    // Asks the browser process to cancel a render process's request.
    std::function<void()> cancelRemote;
};

namespace {

// Tries each thread id from TID_UI up to TID_RENDERER and keeps the first one CefCurrentlyOn
// confirms; false when the caller is on none of them, which makes creation answer null.
bool currentThread(CefThreadId& thread)
{
    for (int id = TID_UI; id <= TID_RENDERER; ++id) {
        if (CefCurrentlyOn(static_cast<CefThreadId>(id))) {
            thread = static_cast<CefThreadId>(id);
            return true;
        }
    }
    return false;
}

// Runs on the thread that created the request.
void toClient(CefRefPtr<CefURLRequest> request, CefThreadId thread,
              std::function<void(CefRefPtr<CefURLRequestClient>, CefRefPtr<CefURLRequest>)> call)
{
    // The client is fetched now and captured with the request, so the posted task keeps both alive
    // until it runs; a request without a client gets nothing posted.
    CefRefPtr<CefURLRequestClient> client = request->GetClient();
    if (!client)
        return;
    CefPostTask(thread, CefCreateClosureTask([request, client, call] { call(client, request); }));
}

// Maps libcurl result codes to network errors; any code not listed becomes ERR_FAILED.
CefErrorCode errorOf(CURLcode code)
{
    switch (code) {
    case CURLE_OK:
        return ERR_NONE;
    case CURLE_ABORTED_BY_CALLBACK:
        return ERR_ABORTED;
    case CURLE_UNSUPPORTED_PROTOCOL:
        return ERR_UNKNOWN_URL_SCHEME;
    case CURLE_URL_MALFORMAT:
        return ERR_INVALID_URL;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return ERR_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
        return ERR_CONNECTION_REFUSED;
    case CURLE_OPERATION_TIMEDOUT:
        return ERR_TIMED_OUT;
    case CURLE_SSL_CONNECT_ERROR:
        return ERR_SSL_PROTOCOL_ERROR;
    case CURLE_PEER_FAILED_VERIFICATION:
        return ERR_CERT_AUTHORITY_INVALID;
    case CURLE_TOO_MANY_REDIRECTS:
        return ERR_TOO_MANY_REDIRECTS;
    case CURLE_GOT_NOTHING:
        return ERR_EMPTY_RESPONSE;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        return ERR_CONNECTION_RESET;
    case CURLE_PARTIAL_FILE:
        return ERR_CONNECTION_CLOSED;
    case CURLE_FILE_COULDNT_READ_FILE:
        return ERR_FILE_NOT_FOUND;
    default:
        return ERR_FAILED;
    }
}

// One http or https transfer, built and run inside startCurl's thread; libcurl callbacks reach
// this object through their data pointers and report to the client through toClient. It lives only
// as long as run.
class CurlTransfer {
public:
    // curl_easy_init may answer null; run then skips configuration and finishes with
    // CURLE_FAILED_INIT.
    CurlTransfer(CefRefPtr<CefURLRequest> request, std::shared_ptr<CefURLRequest::State> state)
        : m_request(request)
        , m_state(std::move(state))
        , m_curl(curl_easy_init())
    {
    }
    // The header and connect-to lists are freed only here, after perform, because libcurl keeps
    // pointers to them rather than copies.
    ~CurlTransfer()
    {
        curl_slist_free_all(m_headers);
        curl_slist_free_all(m_connectTo);
        if (m_curl)
            curl_easy_cleanup(m_curl);
    }

    void run()
    {
        CURLcode code = m_curl ? configure() : CURLE_FAILED_INIT;
        // The jar's cookie lines are loaded into the handle before perform, and applyTransfer then
        // receives those same lines together with the handle's list after the transfer, so the jar
        // can take up what the server changed.
        std::vector<std::string> cookiesBefore;
        if (code == CURLE_OK) {
            const std::string url = m_state->request->GetURL().ToString();
            // The secure flag, true only when urlScheme answers "https", is passed to both jar
            // calls.
            const bool secure = CefStandIn::urlScheme(url) == "https";
            cookiesBefore = CefStandIn::CookieJar::instance().fileLines(secure);
            for (const std::string& line : cookiesBefore)
                curl_easy_setopt(m_curl, CURLOPT_COOKIELIST, line.c_str());
            code = curl_easy_perform(m_curl);
            CefStandIn::CookieJar::instance().applyTransfer(cookiesBefore, cookieLines(), secure);
        }
        // Runs on every path, configuration failures included, so the client always hears one
        // OnRequestComplete.
        finish(code);
    }

private:
    CURLcode configure()
    {
        CefRefPtr<CefRequest> request = m_state->request;
        const std::string url = request->GetURL().ToString();
        const std::string method = request->GetMethod().ToString();
        CurlStandIn::configureTransfer(m_curl, url);
        curl_easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT, 60L);
        // An empty encoding lets libcurl offer every encoding it supports and decode the body
        // before onData sees it.
        curl_easy_setopt(m_curl, CURLOPT_ACCEPT_ENCODING, "");
        // An empty cookie file turns on libcurl's cookie engine without reading a file, which the
        // COOKIELIST lines and cookieLines need.
        curl_easy_setopt(m_curl, CURLOPT_COOKIEFILE, "");
        // Kept in a member so the list outlives perform; the destructor frees it.
        m_connectTo = CurlStandIn::makeConnectToList();
        if (m_connectTo)
            curl_easy_setopt(m_curl, CURLOPT_CONNECT_TO, m_connectTo);
        curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &CurlTransfer::onData);
        curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(m_curl, CURLOPT_HEADERFUNCTION, &CurlTransfer::onHeader);
        curl_easy_setopt(m_curl, CURLOPT_HEADERDATA, this);
        // Progress reporting is off by default in libcurl; without this onProgress is never called
        // and cancellation is only seen in the data and read callbacks.
        curl_easy_setopt(m_curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(m_curl, CURLOPT_XFERINFOFUNCTION, &CurlTransfer::onProgress);
        curl_easy_setopt(m_curl, CURLOPT_XFERINFODATA, this);

        CefRequest::HeaderMap headers;
        request->GetHeaderMap(headers);
        bool hasContentType = false;
        for (const auto& header : headers) {
            // "Name;" is the transfer library's form of a header sent with an empty value.
            const std::string value = header.second.ToString();
            // For example "Accept" with "text/html" becomes "Accept: text/html", and "X-Empty"
            // with "" becomes "X-Empty;".
            const std::string line = header.first.ToString() + (value.empty() ? ";" : ": " + value);
            m_headers = curl_slist_append(m_headers, line.c_str());
            // Case-insensitive, so "content-type" set by the caller also stops the empty
            // Content-Type line below.
            hasContentType = hasContentType || CefStandIn::asciiLower(header.first.ToString()) == "content-type";
        }
        // The framework sends upload data without a type of its own; the transfer library would call
        // it a form. "Name:" removes a header the library adds.
        if (!hasContentType && request->GetPostData())
            m_headers = curl_slist_append(m_headers, "Content-Type:");
        // Left unset when no header was added, since the list is still null then.
        if (m_headers)
            curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, m_headers);

        // Stays 0 with no post data or with only empty elements; the method choice below depends
        // on it.
        curl_off_t uploadSize = 0;
        if (CefRefPtr<CefPostData> postData = request->GetPostData()) {
            const CURLcode code = configureUpload(postData, uploadSize);
            if (code != CURLE_OK)
                return code;
        }
        // HEAD asks for no body; POST with a body uses libcurl's own POST; GET with a body is
        // forced back to "GET" because POSTFIELDS would turn it into POST; any other method, and
        // POST with an empty body, goes as a custom request. For example "PUT" with 5 bytes sends
        // "PUT", while "GET" with no body sets nothing and stays libcurl's default GET.
        if (method == "HEAD")
            curl_easy_setopt(m_curl, CURLOPT_NOBODY, 1L);
        else if (method != "GET" && !(method == "POST" && uploadSize != 0))
            curl_easy_setopt(m_curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        else if (method == "GET" && uploadSize != 0)
            curl_easy_setopt(m_curl, CURLOPT_CUSTOMREQUEST, "GET");
        return CURLE_OK;
    }

    // Bytes alone go as one buffer; with a file among the elements every element is read in turn
    // while sending, the files from disk. A file that cannot be read before sending fails the request.
    CURLcode configureUpload(CefRefPtr<CefPostData> postData, curl_off_t& uploadSize)
    {
        CefPostData::ElementVector elements;
        postData->GetElements(elements);
        bool hasFile = false;
        for (const auto& element : elements) {
            UploadPiece piece;
            if (element->GetType() == PDE_TYPE_FILE) {
                hasFile = true;
                piece.file = element->GetFile().ToString();
                struct stat status {};
                // The file must exist, be a regular file and be readable now; its size is fixed at
                // this moment, and errorOf turns the failure into ERR_FILE_NOT_FOUND.
                if (::stat(piece.file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)
                    || ::access(piece.file.c_str(), R_OK) != 0)
                    return CURLE_FILE_COULDNT_READ_FILE;
                piece.size = static_cast<curl_off_t>(status.st_size);
            } else {
                piece.bytes.resize(element->GetBytesCount());
                element->GetBytes(piece.bytes.size(), piece.bytes.data());
                piece.size = static_cast<curl_off_t>(piece.bytes.size());
            }
            // The sum of all pieces, e.g. 10 bytes plus a 4096-byte file gives 4106, later sent as
            // the body size.
            uploadSize += piece.size;
            m_upload.push_back(std::move(piece));
        }
        // Bytes only: the pieces are joined into m_body, which must stay a member because libcurl
        // keeps a pointer to POSTFIELDS data without copying it.
        if (!hasFile) {
            for (const UploadPiece& piece : m_upload)
                m_body.insert(m_body.end(), piece.bytes.begin(), piece.bytes.end());
            // Cleared so onRead has nothing to send; only the file path uses the piece list.
            m_upload.clear();
            curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_body.size()));
            curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, m_body.data());
            return CURLE_OK;
        }
        // With a file, the body is streamed through onRead in piece order with the size known up
        // front.
        curl_easy_setopt(m_curl, CURLOPT_POST, 1L);
        curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE_LARGE, uploadSize);
        curl_easy_setopt(m_curl, CURLOPT_READFUNCTION, &CurlTransfer::onRead);
        curl_easy_setopt(m_curl, CURLOPT_READDATA, this);
        return CURLE_OK;
    }

    // The pieces in order; a file's bytes up to the size it had when the request started.
    static std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* self)
    {
        auto* transfer = static_cast<CurlTransfer*>(self);
        // CURL_READFUNC_ABORT stops perform with CURLE_ABORTED_BY_CALLBACK; finish then reports
        // the cancel.
        if (transfer->m_state->canceled.load())
            return CURL_READFUNC_ABORT;
        // The loop fills libcurl's buffer across piece boundaries; m_pieceIndex and m_pieceOffset
        // carry the position from one call to the next.
        const std::size_t room = size * count;
        std::size_t written = 0;
        while (written < room && transfer->m_pieceIndex < transfer->m_upload.size()) {
            UploadPiece& piece = transfer->m_upload[transfer->m_pieceIndex];
            // The smaller of the room left and the rest of the piece, e.g. room 16384 on a
            // 20000-byte piece gives 16384, then 3616 on the next call, after which the same call
            // moves on to the next piece.
            const auto wanted = static_cast<std::size_t>(
                std::min<curl_off_t>(static_cast<curl_off_t>(room - written), piece.size - transfer->m_pieceOffset));
            std::size_t got = 0;
            if (piece.file.empty()) {
                std::memcpy(buffer + written, piece.bytes.data() + transfer->m_pieceOffset, wanted);
                got = wanted;
            } else if (wanted != 0) {
                if (!transfer->m_file)
                    transfer->m_file.reset(std::fopen(piece.file.c_str(), "rb"));
                if (!transfer->m_file)
                    return CURL_READFUNC_ABORT;
                got = std::fread(buffer + written, 1, wanted, transfer->m_file.get());
                if (got == 0)
                    return CURL_READFUNC_ABORT; // the file shrank or failed while being sent
            }
            written += got;
            transfer->m_pieceOffset += static_cast<curl_off_t>(got);
            // At the end of a piece the file is closed and the position moves to the next piece at
            // offset 0.
            if (transfer->m_pieceOffset == piece.size) {
                transfer->m_file.reset();
                ++transfer->m_pieceIndex;
                transfer->m_pieceOffset = 0;
            }
        }
        // An answer of 0, once every piece is sent, tells libcurl the upload has ended.
        return written;
    }

    // CURLINFO_COOKIELIST hands over a fresh list the caller must free; it is copied into strings
    // and freed, and an empty or failed query gives no lines.
    std::vector<std::string> cookieLines()
    {
        std::vector<std::string> lines;
        curl_slist* list = nullptr;
        if (curl_easy_getinfo(m_curl, CURLINFO_COOKIELIST, &list) == CURLE_OK) {
            for (curl_slist* item = list; item; item = item->next)
                lines.emplace_back(item->data);
        }
        curl_slist_free_all(list);
        return lines;
    }

    // Each chunk is copied into a shared buffer because libcurl's pointer is valid only during the
    // callback, while delivery happens later on the client's thread.
    static std::size_t onData(char* data, std::size_t size, std::size_t count, void* self)
    {
        auto* transfer = static_cast<CurlTransfer*>(self);
        const std::size_t length = size * count;
        // Answering 0 instead of length makes libcurl abort the transfer; finish sees the flag and
        // reports the cancel.
        if (transfer->m_state->canceled.load())
            return 0;
        // A new response object is published before every chunk, so the client reading the
        // response during data sees the current status and headers.
        transfer->publishResponse();
        auto bytes = std::make_shared<std::vector<char>>(data, data + length);
        toClient(transfer->m_request, transfer->m_state->thread,
                 [bytes](CefRefPtr<CefURLRequestClient> client, CefRefPtr<CefURLRequest> request) {
                     client->OnDownloadData(request, bytes->data(), bytes->size());
                 });
        return length;
    }

    // Called once per header line, including the status line of each response in a redirect chain
    // and the blank line ending each block.
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self)
    {
        auto* transfer = static_cast<CurlTransfer*>(self);
        const std::size_t length = size * count;
        std::string line(data, length);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        // For "HTTP/1.1 404 Not Found" the spaces sit at 8 and 12, giving status text "Not Found";
        // "HTTP/2 200" has no second space and gives an empty text.
        if (line.compare(0, 5, "HTTP/") == 0) {
            // Each response of a redirect chain starts afresh.
            transfer->m_responseHeaders.clear();
            const std::size_t first = line.find(' ');
            const std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
            transfer->m_statusText = second == std::string::npos ? std::string() : line.substr(second + 1);
        } else if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            // A value of only blanks yields npos here, and erase from 0 to npos empties it.
            value.erase(0, value.find_first_not_of(" \t"));
            transfer->m_responseHeaders.emplace(CefString(line.substr(0, colon)), CefString(value));
        }
        return length;
    }

    // A nonzero answer aborts the transfer; otherwise progress is posted only when a count
    // changed, so the repeated calls libcurl makes while idle send nothing.
    static int onProgress(void* self, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t uploadTotal,
                          curl_off_t uploaded)
    {
        auto* transfer = static_cast<CurlTransfer*>(self);
        if (transfer->m_state->canceled.load())
            return 1;
        // Upload progress is reported only once libcurl knows a total above 0.
        if (uploadTotal > 0 && uploaded != transfer->m_uploaded) {
            transfer->m_uploaded = uploaded;
            const std::int64_t current = uploaded;
            const std::int64_t total = uploadTotal;
            toClient(transfer->m_request, transfer->m_state->thread,
                     [current, total](CefRefPtr<CefURLRequestClient> client, CefRefPtr<CefURLRequest> request) {
                         client->OnUploadProgress(request, current, total);
                     });
        }
        if (downloaded != transfer->m_downloaded) {
            transfer->m_downloaded = downloaded;
            const std::int64_t current = downloaded;
            // An unknown download size is reported as total -1.
            const std::int64_t total = downloadTotal > 0 ? downloadTotal : -1;
            toClient(transfer->m_request, transfer->m_state->thread,
                     [current, total](CefRefPtr<CefURLRequestClient> client, CefRefPtr<CefURLRequest> request) {
                         client->OnDownloadProgress(request, current, total);
                     });
        }
        return 0;
    }

    // The response as far as it is known, visible to the client from the first data on.
    void publishResponse()
    {
        // libcurl's code for the response received so far; it stays 0 before any status line.
        long status = 0;
        curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status);
        CefRefPtr<CefResponse> response = CefResponse::Create();
        response->SetStatus(static_cast<int>(status));
        response->SetStatusText(CefString(m_statusText));
        response->SetHeaderMap(m_responseHeaders);
        // Parameters after ';' are dropped, the type lowercased and trailing blanks trimmed, e.g.
        // "Text/HTML ; charset=utf-8" becomes "text/html"; with no ';' the whole value is kept,
        // and an empty one stays empty.
        std::string mimeType = response->GetHeader("Content-Type").ToString();
        mimeType = CefStandIn::asciiLower(mimeType.substr(0, mimeType.find(';')));
        mimeType.erase(mimeType.find_last_not_of(" \t") + 1);
        response->SetMimeType(CefString(mimeType));
        // Only the pointer swap is locked; the response is built outside the lock.
        std::lock_guard<std::mutex> guard(m_state->lock);
        m_state->response = response;
    }

    void finish(CURLcode code)
    {
        long status = 0;
        if (m_curl)
            curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status);
        // A status of 0 means no response arrived at all, e.g. the host was never reached, so the
        // response is left as it was.
        if (status != 0)
            publishResponse();
        {
            std::lock_guard<std::mutex> guard(m_state->lock);
            // Cancellation wins over the libcurl code, since a cancel surfaces there as a callback
            // abort or write error.
            if (m_state->canceled.load()) {
                m_state->status = UR_CANCELED;
                m_state->error = ERR_ABORTED;
            } else if (code == CURLE_OK) {
                m_state->status = UR_SUCCESS;
                m_state->error = ERR_NONE;
            } else {
                m_state->status = UR_FAILED;
                m_state->error = errorOf(code);
            }
        }
        // Posted after the final status is written, so the client reading status in
        // OnRequestComplete sees the final values.
        toClient(m_request, m_state->thread, [](CefRefPtr<CefURLRequestClient> client, CefRefPtr<CefURLRequest> request) {
            client->OnRequestComplete(request);
        });
    }

    CefRefPtr<CefURLRequest> m_request;
    std::shared_ptr<CefURLRequest::State> m_state;
    CURL* m_curl;
    curl_slist* m_headers = nullptr;
    curl_slist* m_connectTo = nullptr;
    // Must outlive perform, since POSTFIELDS points into it.
    std::vector<char> m_body;
    struct UploadPiece {
        std::vector<char> bytes;
        std::string file; // empty for bytes
        curl_off_t size = 0;
    };
    struct FileCloser {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    std::vector<UploadPiece> m_upload;
    // Position of onRead in m_upload: the current piece and the bytes of it already sent.
    std::size_t m_pieceIndex = 0;
    curl_off_t m_pieceOffset = 0;
    std::unique_ptr<std::FILE, FileCloser> m_file;
    CefHeaderMap m_responseHeaders;
    std::string m_statusText;
    // Last counts posted to the client; onProgress compares against them to skip unchanged
    // reports.
    curl_off_t m_uploaded = 0;
    curl_off_t m_downloaded = 0;
};

// Serves a request for a custom scheme through the handler its factory made, on the IO thread.
class SchemeJob : public CefCallback {
public:
    // Holds the request, state and handler until finish drops them.
    SchemeJob(CefRefPtr<CefURLRequest> request, std::shared_ptr<CefURLRequest::State> state,
              CefRefPtr<CefResourceHandler> handler)
        : m_request(request)
        , m_state(std::move(state))
        , m_handler(handler)
    {
    }

    // The handler gets this job as its callback and calls Continue once headers are ready; an
    // answer of false fails the request at once.
    void start()
    {
        if (!m_handler->ProcessRequest(m_state->request, this))
            finish(UR_FAILED, ERR_FAILED);
    }

    // May be called from any thread; the job moves to the IO thread, and the captured reference
    // keeps it alive until the task runs.
    void Continue() override
    {
        CefRefPtr<SchemeJob> self(this);
        CefPostTask(TID_IO, CefCreateClosureTask([self] { self->proceed(); }));
    }

    // The handler cancelling the job ends the request as cancelled, on the IO thread.
    void Cancel() override
    {
        CefRefPtr<SchemeJob> self(this);
        CefPostTask(TID_IO, CefCreateClosureTask([self] { self->finish(UR_CANCELED, ERR_ABORTED); }));
    }

    // The requester cancelled: the handler hears of it and the request ends.
    void abort()
    {
        // A request already finished does not cancel its handler a second time.
        if (m_done)
            return;
        m_handler->Cancel();
        finish(UR_CANCELED, ERR_ABORTED);
    }

private:
    void proceed()
    {
        // Tasks posted before finish can still arrive afterwards; they end here.
        if (m_done)
            return;
        if (m_state->canceled.load()) {
            m_handler->Cancel();
            finish(UR_CANCELED, ERR_ABORTED);
            return;
        }
        // Headers are read once, on the first Continue; a status of 0 becomes 200 and a length of
        // -1 means unknown size.
        if (!m_headersRead) {
            CefRefPtr<CefResponse> response = CefResponse::Create();
            std::int64_t length = -1;
            CefString redirect;
            m_handler->GetResponseHeaders(response, length, redirect);
            m_length = length;
            if (response->GetStatus() == 0)
                response->SetStatus(200);
            {
                std::lock_guard<std::mutex> guard(m_state->lock);
                m_state->response = response;
            }
            m_headersRead = true;
        }
        // Each chunk read into this buffer is copied before being posted, so the buffer can be
        // reused at once.
        char buffer[64 * 1024];
        for (;;) {
            int read = 0;
            // An answer of false from ReadResponse counts here as the end of the response and
            // completes it as a success.
            if (!m_handler->ReadResponse(buffer, static_cast<int>(sizeof buffer), read, this)) {
                finish(UR_SUCCESS, ERR_NONE);
                return;
            }
            // With no bytes and true, the handler will call Continue later; this loop then resumes
            // in a new proceed.
            if (read <= 0)
                return; // the handler continues when it has more
            auto bytes = std::make_shared<std::vector<char>>(buffer, buffer + read);
            m_received += read;
            const std::int64_t current = m_received;
            const std::int64_t total = m_length;
            // Progress and data go in one task, so the client sees the count before the bytes it
            // covers.
            toClient(m_request, m_state->thread,
                     [bytes, current, total](CefRefPtr<CefURLRequestClient> client, CefRefPtr<CefURLRequest> request) {
                         client->OnDownloadProgress(request, current, total);
                         client->OnDownloadData(request, bytes->data(), bytes->size());
                     });
        }
    }

    void finish(CefURLRequestStatus status, CefErrorCode error)
    {
        // Finishing twice, e.g. a handler Cancel after the end, does nothing.
        if (m_done)
            return;
        m_done = true;
        {
            std::lock_guard<std::mutex> guard(m_state->lock);
            m_state->status = status;
            m_state->error = error;
            // Clearing the hook under the lock means a later Cancel posts no abort to this job.
            m_state->abortScheme = nullptr;
        }
        toClient(m_request, m_state->thread, [](CefRefPtr<CefURLRequestClient> client, CefRefPtr<CefURLRequest> request) {
            client->OnRequestComplete(request);
        });
        // A handler may keep its callback after the end: it must not keep the request and its client.
        m_request = nullptr;
        m_state.reset();
        m_handler = nullptr;
    }

    CefRefPtr<CefURLRequest> m_request;
    std::shared_ptr<CefURLRequest::State> m_state;
    CefRefPtr<CefResourceHandler> m_handler;
    bool m_headersRead = false;
    bool m_done = false;
    std::int64_t m_length = -1;
    std::int64_t m_received = 0;
    IMPLEMENT_REFCOUNTING(SchemeJob);
};

// libcurl's global setup runs once per process however many threads start requests; the detached
// thread owns the transfer, and the captured request and state stay alive until run returns.
void startCurl(CefRefPtr<CefURLRequest> request, std::shared_ptr<CefURLRequest::State> state)
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::thread([request, state] { CurlTransfer(request, state).run(); }).detach();
}

// The handler is made on the IO thread: by the page's request handler, or by the scheme's factory.
using HandlerMaker = std::function<CefRefPtr<CefResourceHandler>(const std::shared_ptr<CefURLRequest::State>&)>;

// The handler is made inside the IO task; a null handler fails the request with
// ERR_UNKNOWN_URL_SCHEME.
void startScheme(CefRefPtr<CefURLRequest> request, std::shared_ptr<CefURLRequest::State> state, HandlerMaker maker)
{
    const bool posted = CefPostTask(TID_IO, CefCreateClosureTask([request, state, maker] {
        CefRefPtr<CefResourceHandler> handler = maker(state);
        if (!handler) {
            {
                std::lock_guard<std::mutex> guard(state->lock);
                state->status = UR_FAILED;
                state->error = ERR_UNKNOWN_URL_SCHEME;
            }
            toClient(request, state->thread, [](CefRefPtr<CefURLRequestClient> client, CefRefPtr<CefURLRequest> r) {
                client->OnRequestComplete(r);
            });
            return;
        }
        CefRefPtr<SchemeJob> job = new SchemeJob(request, state, handler);
        {
            std::lock_guard<std::mutex> guard(state->lock);
            // The hook is stored before the flag is checked, while Cancel sets the flag before
            // reading the hook, so at least one side sees the other; if both act, abort's m_done
            // check makes the second call do nothing.
            state->abortScheme = [job] { job->abort(); };
        }
        if (state->canceled.load())
            job->abort();
        else
            job->start();
    }));
    // CefPostTask answers false when no IO thread exists.
    if (posted)
        return;
    // No IO thread here (a render process has none): the request fails, and its client is told so.
    {
        std::lock_guard<std::mutex> guard(state->lock);
        state->status = UR_FAILED;
        state->error = ERR_FAILED;
    }
    toClient(request, state->thread, [](CefRefPtr<CefURLRequestClient> client, CefRefPtr<CefURLRequest> r) {
        client->OnRequestComplete(r);
    });
}

// The factory receives the URL's scheme name along with the browser, frame and request.
HandlerMaker fromFactory(CefRefPtr<CefSchemeHandlerFactory> factory, CefRefPtr<CefBrowser> browser,
                         CefRefPtr<CefFrame> frame)
{
    return [factory, browser, frame](const std::shared_ptr<CefURLRequest::State>& state) {
        const std::string scheme = CefStandIn::urlScheme(state->request->GetURL().ToString());
        return factory->Create(browser, frame, CefString(scheme), state->request);
    };
}

// Injected-failure hooks, all guarded by faultLock.
std::mutex faultLock;
// Each queued error is used by one http or https request at creation, oldest first.
std::deque<CefErrorCode> requestFaults;
// One-shot: the next creation answers null and the flag resets.
bool failCreate = false;
// The flags of every request that passed the failCreate check, in creation order.
std::vector<int> createdFlags;

// The next queued transport failure of an http request, or ERR_NONE.
CefErrorCode takeRequestFault()
{
    std::lock_guard<std::mutex> guard(faultLock);
    if (requestFaults.empty())
        return ERR_NONE;
    const CefErrorCode fault = requestFaults.front();
    requestFaults.pop_front();
    return fault;
}

bool isHttp(const std::string& url)
{
    const std::string scheme = CefStandIn::urlScheme(url);
    return scheme == "http" || scheme == "https";
}

} // namespace

// Wraps a State in a new CefURLRequest, which keeps the state for its whole life.
struct CefStandInRequests {
    static CefRefPtr<CefURLRequest> make(std::shared_ptr<CefURLRequest::State> state)
    {
        return new CefURLRequest(std::move(state));
    }
};

namespace {

// A null request or an unrecognised current thread answers null and records nothing.
CefRefPtr<CefURLRequest> createRequest(CefRefPtr<CefRequest> request, CefRefPtr<CefURLRequestClient> client,
                                       CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                       CefRefPtr<CefResourceHandler> handler)
{
    CefThreadId thread = TID_UI;
    if (!request || !currentThread(thread))
        return nullptr;
    {
        std::lock_guard<std::mutex> guard(faultLock);
        // Checked before the flags are recorded, so a refused creation leaves no entry in
        // createdFlags.
        if (failCreate) {
            failCreate = false;
            return nullptr;
        }
        createdFlags.push_back(request->GetFlags());
    }
    auto state = std::make_shared<CefURLRequest::State>();
    state->request = request;
    state->client = client;
    state->thread = thread;
    CefRefPtr<CefURLRequest> urlRequest = CefStandInRequests::make(state);
    const CefString url = request->GetURL();
    // Precedence: an explicit handler, then a scheme factory for the URL, then libcurl for http
    // and https; anything else fails with ERR_UNKNOWN_URL_SCHEME.
    if (handler) {
        startScheme(urlRequest, state, [handler](const std::shared_ptr<CefURLRequest::State>&) { return handler; });
    } else if (CefRefPtr<CefSchemeHandlerFactory> factory = CefStandIn::schemeHandlerFactoryFor(url)) {
        startScheme(urlRequest, state, fromFactory(factory, browser, frame));
    } else if (const CefErrorCode fault = isHttp(url.ToString()) ? takeRequestFault() : ERR_UNKNOWN_URL_SCHEME;
               fault == ERR_NONE) {
        startCurl(urlRequest, state);
    } else {
        {
            std::lock_guard<std::mutex> guard(state->lock);
            state->status = UR_FAILED;
            state->error = fault;
        }
        toClient(urlRequest, thread, [](CefRefPtr<CefURLRequestClient> c, CefRefPtr<CefURLRequest> r) {
            c->OnRequestComplete(r);
        });
    }
    // A request that failed at once is still returned; its completion has already been posted.
    return urlRequest;
}

} // namespace

// ---- URL requests of a render process, carried out by the browser process

namespace {

// Element 0 is the kind and element 1 the request's number; further elements depend on the kind.
CefRefPtr<CefListValue> channelMessage(const char* kind, int id)
{
    CefRefPtr<CefListValue> message = CefListValue::Create();
    message->SetString(0, kind);
    message->SetInt(1, id);
    return message;
}

// Each header becomes a two-string list, appended in the map's order.
CefRefPtr<CefListValue> headersToList(const CefHeaderMap& headers)
{
    CefRefPtr<CefListValue> list = CefListValue::Create();
    for (const auto& header : headers) {
        CefRefPtr<CefListValue> pair = CefListValue::Create();
        pair->SetString(0, header.first);
        pair->SetString(1, header.second);
        list->SetList(list->GetSize(), pair);
    }
    return list;
}

// A null list gives no headers, and entries that are not two-element lists are skipped.
CefHeaderMap headersFromList(CefRefPtr<CefListValue> list)
{
    CefHeaderMap headers;
    for (std::size_t index = 0; list && index < list->GetSize(); ++index) {
        CefRefPtr<CefListValue> pair = list->GetList(index);
        if (pair && pair->GetSize() == 2)
            headers.emplace(pair->GetString(0), pair->GetString(1));
    }
    return headers;
}

// Upload bytes travel with the request; files are named and read by the browser process.
CefRefPtr<CefListValue> postDataToList(CefRefPtr<CefPostData> postData)
{
    CefRefPtr<CefListValue> list = CefListValue::Create();
    CefPostData::ElementVector elements;
    if (postData)
        postData->GetElements(elements);
    for (const auto& element : elements) {
        // The receiving side tells elements apart by value type: a string is a file path, binary
        // data is bytes.
        if (element->GetType() == PDE_TYPE_FILE) {
            list->SetString(list->GetSize(), element->GetFile());
        } else {
            std::vector<char> bytes(element->GetBytesCount());
            element->GetBytes(bytes.size(), bytes.data());
            list->SetBinary(list->GetSize(), CefBinaryValue::Create(bytes.data(), bytes.size()));
        }
    }
    return list;
}

CefRefPtr<CefPostData> postDataFromList(CefRefPtr<CefListValue> list)
{
    // A null at position 5 means the request had no upload data.
    if (list->GetType(5) != VTYPE_LIST)
        return nullptr;
    CefRefPtr<CefListValue> elements = list->GetList(5);
    CefRefPtr<CefPostData> postData = CefPostData::Create();
    for (std::size_t index = 0; index < elements->GetSize(); ++index) {
        CefRefPtr<CefPostDataElement> element = CefPostDataElement::Create();
        if (elements->GetType(index) == VTYPE_STRING) {
            element->SetToFile(elements->GetString(index));
        } else if (CefRefPtr<CefBinaryValue> binary = elements->GetBinary(index)) {
            std::vector<char> bytes(binary->GetSize());
            binary->GetData(bytes.data(), bytes.size(), 0);
            element->SetToBytes(bytes.size(), bytes.data());
        }
        postData->AddElement(element);
    }
    return postData;
}

// ["request", id, URL, method, headers, upload elements or null, flags]
CefRefPtr<CefListValue> requestMessage(int id, CefRefPtr<CefRequest> request)
{
    CefRefPtr<CefListValue> message = channelMessage("request", id);
    message->SetString(2, request->GetURL());
    message->SetString(3, request->GetMethod());
    CefRequest::HeaderMap headers;
    request->GetHeaderMap(headers);
    message->SetList(4, headersToList(headers));
    if (CefRefPtr<CefPostData> postData = request->GetPostData())
        message->SetList(5, postDataToList(postData));
    else
        message->SetNull(5);
    // Flags travel so the browser-side request keeps them, and createdFlags records them there
    // too.
    message->SetInt(6, request->GetFlags());
    return message;
}

// Reads the positions requestMessage writes; the caller checks for seven elements first.
CefRefPtr<CefRequest> requestFromMessage(CefRefPtr<CefListValue> message)
{
    CefRefPtr<CefRequest> request = CefRequest::Create();
    request->Set(message->GetString(2), message->GetString(3), postDataFromList(message),
                 headersFromList(message->GetList(4)));
    request->SetFlags(message->GetInt(6));
    return request;
}

// Kept while the browser process answers, so the request and its state stay alive meanwhile.
struct OpenRemoteRequest {
    CefRefPtr<CefURLRequest> request;
    std::shared_ptr<CefURLRequest::State> state;
};

// Numbers start at 1 and only grow, so a number is never reused within the process.
struct RemoteRequests {
    std::mutex lock;
    int nextId = 1;
    std::map<int, OpenRemoteRequest> open;
};

// Created on first use; the static's initialisation is thread-safe.
RemoteRequests& remoteRequests()
{
    static RemoteRequests* instance = new RemoteRequests; // lives to process exit
    return *instance;
}

// A cancel overrides the status given; clearing cancelRemote stops a later Cancel from sending a
// message for a finished request.
void completeRequest(CefRefPtr<CefURLRequest> request, const std::shared_ptr<CefURLRequest::State>& state,
                     CefURLRequestStatus status, CefErrorCode error)
{
    {
        std::lock_guard<std::mutex> guard(state->lock);
        const bool canceled = state->canceled.load();
        state->status = canceled ? UR_CANCELED : status;
        state->error = canceled ? ERR_ABORTED : error;
        state->cancelRemote = nullptr;
    }
    toClient(request, state->thread, [](CefRefPtr<CefURLRequestClient> client, CefRefPtr<CefURLRequest> r) {
        client->OnRequestComplete(r);
    });
}

// Removing the entry means a repeated "complete", or any answer after it, finds nothing and is
// dropped.
std::optional<OpenRemoteRequest> takeRemoteRequest(int id)
{
    std::lock_guard<std::mutex> guard(remoteRequests().lock);
    const auto found = remoteRequests().open.find(id);
    if (found == remoteRequests().open.end())
        return std::nullopt;
    OpenRemoteRequest open = found->second;
    remoteRequests().open.erase(found);
    return open;
}

// Answers a copy, so the caller needs no lock while using it.
std::optional<OpenRemoteRequest> findRemoteRequest(int id)
{
    std::lock_guard<std::mutex> guard(remoteRequests().lock);
    const auto found = remoteRequests().open.find(id);
    return found == remoteRequests().open.end() ? std::nullopt : std::optional<OpenRemoteRequest>(found->second);
}

// The table entry is made before the request is sent, so an answer that arrives at once finds it.
CefRefPtr<CefURLRequest> createRemoteRequest(const std::shared_ptr<CefStandIn::RenderChannel>& channel,
                                             CefRefPtr<CefRequest> request, CefRefPtr<CefURLRequestClient> client)
{
    CefThreadId thread = TID_UI;
    if (!request || !currentThread(thread))
        return nullptr;
    auto state = std::make_shared<CefURLRequest::State>();
    state->request = request;
    state->client = client;
    state->thread = thread;
    CefRefPtr<CefURLRequest> urlRequest = CefStandInRequests::make(state);
    std::weak_ptr<CefStandIn::RenderChannel> weakChannel = channel;
    int id = 0;
    {
        std::lock_guard<std::mutex> guard(remoteRequests().lock);
        id = remoteRequests().nextId++;
        remoteRequests().open[id] = {urlRequest, state};
    }
    // The channel is held weakly, so the hook does not keep it alive; once it is gone the cancel
    // is dropped.
    state->cancelRemote = [weakChannel, id] {
        if (std::shared_ptr<CefStandIn::RenderChannel> open = weakChannel.lock())
            open->send(channelMessage("cancel", id));
    };
    // An unsent request is removed from the table and completed as failed right away.
    if (!channel->send(requestMessage(id, request))) {
        takeRemoteRequest(id);
        completeRequest(urlRequest, state, UR_FAILED, ERR_FAILED);
    }
    return urlRequest;
}

// Browser process: the requests it carries out for render processes, by channel and number.
struct ServedRequests {
    std::mutex lock;
    // Keyed by channel as well as number, since each render process numbers its own requests and
    // numbers may repeat across channels.
    std::map<std::pair<const CefStandIn::RenderChannel*, int>, CefRefPtr<CefURLRequest>> open;
};

ServedRequests& servedRequests()
{
    static ServedRequests* instance = new ServedRequests; // lives to process exit
    return *instance;
}

// Hands what the request hears back to the render process, on the IO thread where it was made.
class ForwardingClient : public CefURLRequestClient {
public:
    // Each message carries m_id, the render process's number for the request.
    ForwardingClient(std::shared_ptr<CefStandIn::RenderChannel> channel, int id)
        : m_channel(std::move(channel))
        , m_id(id)
    {
    }

    // The latest response goes first, so the render process has it before "complete". Client calls
    // are posted to the IO thread where serveRequest runs, so this erase comes after serveRequest
    // has stored the entry.
    void OnRequestComplete(CefRefPtr<CefURLRequest> request) override
    {
        sendResponse(request);
        CefRefPtr<CefListValue> message = channelMessage("complete", m_id);
        message->SetInt(2, request->GetRequestStatus());
        message->SetInt(3, request->GetRequestError());
        m_channel->send(message);
        std::lock_guard<std::mutex> guard(servedRequests().lock);
        servedRequests().open.erase({m_channel.get(), m_id});
    }
    void OnUploadProgress(CefRefPtr<CefURLRequest>, std::int64_t current, std::int64_t total) override
    {
        sendProgress("upload", current, total);
    }
    // A changed response is sent before each progress report.
    void OnDownloadProgress(CefRefPtr<CefURLRequest> request, std::int64_t current, std::int64_t total) override
    {
        sendResponse(request);
        sendProgress("progress", current, total);
    }
    void OnDownloadData(CefRefPtr<CefURLRequest> request, const void* data, std::size_t dataLength) override
    {
        sendResponse(request);
        CefRefPtr<CefListValue> message = channelMessage("data", m_id);
        message->SetBinary(2, CefBinaryValue::Create(data, dataLength));
        m_channel->send(message);
    }
    // Supplies no credentials, so an authentication challenge is answered with none.
    bool GetAuthCredentials(bool, const CefString&, int, const CefString&, const CefString&,
                            CefRefPtr<CefAuthCallback>) override
    {
        return false;
    }

private:
    // Progress counts can pass 2^31: they travel as doubles, exact to 2^53.
    void sendProgress(const char* kind, std::int64_t current, std::int64_t total)
    {
        // A double is exact up to 2^53, well beyond any transfer count.
        CefRefPtr<CefListValue> message = channelMessage(kind, m_id);
        message->SetDouble(2, static_cast<double>(current));
        message->SetDouble(3, static_cast<double>(total));
        m_channel->send(message);
    }

    // The response as the render process sees it from the first data on.
    void sendResponse(CefRefPtr<CefURLRequest> request)
    {
        CefRefPtr<CefResponse> response = request->GetResponse();
        // Sent only when the response object changed; libcurl transfers publish a new one per
        // chunk, so a "response" precedes each "data", while a scheme job sets it once.
        if (!response || response == m_sentResponse)
            return;
        m_sentResponse = response;
        CefRefPtr<CefListValue> message = channelMessage("response", m_id);
        message->SetInt(2, response->GetStatus());
        message->SetString(3, response->GetStatusText());
        message->SetString(4, response->GetMimeType());
        CefResponse::HeaderMap headers;
        response->GetHeaderMap(headers);
        message->SetList(5, headersToList(headers));
        m_channel->send(message);
    }

    std::shared_ptr<CefStandIn::RenderChannel> m_channel;
    const int m_id;
    // The last response sent, compared by pointer.
    CefRefPtr<CefResponse> m_sentResponse;
    IMPLEMENT_REFCOUNTING(ForwardingClient);
};

// Makes the render side complete the request as failed with the given error.
void sendFailure(const std::shared_ptr<CefStandIn::RenderChannel>& channel, int id, CefErrorCode error)
{
    CefRefPtr<CefListValue> message = channelMessage("complete", id);
    message->SetInt(2, UR_FAILED);
    message->SetInt(3, error);
    channel->send(message);
}

// IO thread. The request is the page's: a scheme's factory sees the browser and its main frame, and a
// request of a render process whose browser has closed is not made.
void serveRequest(const std::shared_ptr<CefStandIn::RenderChannel>& channel, int id, CefRefPtr<CefRequest> request,
                  CefRefPtr<CefBrowser> browser)
{
    // A closed browser fails the request with ERR_ABORTED before anything is created.
    if (!browser) {
        sendFailure(channel, id, ERR_ABORTED);
        return;
    }
    CefRefPtr<CefURLRequest> urlRequest
        = createRequest(request, new ForwardingClient(channel, id), browser, browser->GetMainFrame(), nullptr);
    if (!urlRequest) {
        sendFailure(channel, id, ERR_FAILED);
        return;
    }
    std::lock_guard<std::mutex> guard(servedRequests().lock);
    // A request already finished at creation is not stored, since nothing will cancel it.
    if (urlRequest->GetRequestStatus() == UR_IO_PENDING)
        servedRequests().open[{channel.get(), id}] = urlRequest;
}

// The reference is taken out of the table before Cancel is called, so Cancel runs outside the
// table lock; an unknown or finished request is ignored.
void cancelServedRequest(const CefStandIn::RenderChannel* channel, int id)
{
    CefRefPtr<CefURLRequest> request;
    {
        std::lock_guard<std::mutex> guard(servedRequests().lock);
        const auto found = servedRequests().open.find({channel, id});
        if (found != servedRequests().open.end())
            request = found->second;
    }
    if (request)
        request->Cancel();
}

} // namespace

namespace CefStandIn {

// Browser side: "request" needs exactly seven elements and is served on the IO thread; "cancel"
// finds the served request by channel and number; other kinds are ignored.
void serveRenderRequestMessage(const std::shared_ptr<RenderChannel>& channel, CefRefPtr<CefListValue> message,
                               CefRefPtr<CefBrowser> browser)
{
    const std::string kind = message->GetString(0).ToString();
    const int id = message->GetInt(1);
    if (kind == "request" && message->GetSize() == 7) {
        CefRefPtr<CefRequest> request = requestFromMessage(message);
        // With no IO thread the render process still gets an answer, failing with ERR_ABORTED.
        if (!CefPostTask(TID_IO, CefCreateClosureTask(
                                     [channel, id, request, browser] { serveRequest(channel, id, request, browser); })))
            sendFailure(channel, id, ERR_ABORTED);
    } else if (kind == "cancel") {
        // Only the raw pointer is captured; it serves as a table key and is never dereferenced.
        const RenderChannel* key = channel.get();
        CefPostTask(TID_IO, CefCreateClosureTask([key, id] { cancelServedRequest(key, id); }));
    }
}

// Render side: false for kinds this code does not handle, so the caller can route them elsewhere;
// true for its own kinds, even when the number is unknown and the message is dropped.
bool deliverBrowserAnswer(CefRefPtr<CefListValue> message)
{
    const std::string kind = message->GetString(0).ToString();
    if (kind != "response" && kind != "upload" && kind != "progress" && kind != "data" && kind != "complete")
        return false;
    const int id = message->GetInt(1);
    // Only "complete" removes the entry; other kinds leave it for later answers.
    const std::optional<OpenRemoteRequest> open = kind == "complete" ? takeRemoteRequest(id) : findRemoteRequest(id);
    if (!open)
        return true;
    const std::shared_ptr<CefURLRequest::State>& state = open->state;
    if (kind == "response") {
        CefRefPtr<CefResponse> response = CefResponse::Create();
        response->SetStatus(message->GetInt(2));
        response->SetStatusText(message->GetString(3));
        response->SetMimeType(message->GetString(4));
        response->SetHeaderMap(headersFromList(message->GetList(5)));
        std::lock_guard<std::mutex> guard(state->lock);
        state->response = response;
    } else if (kind == "complete") {
        completeRequest(open->request, state, static_cast<CefURLRequestStatus>(message->GetInt(2)),
                        static_cast<CefErrorCode>(message->GetInt(3)));
    } else if (kind == "data") {
        CefRefPtr<CefBinaryValue> binary = message->GetBinary(2);
        auto bytes = std::make_shared<std::vector<char>>(binary ? binary->GetSize() : 0);
        if (binary)
            binary->GetData(bytes->data(), bytes->size(), 0);
        toClient(open->request, state->thread, [bytes](CefRefPtr<CefURLRequestClient> client, CefRefPtr<CefURLRequest> r) {
            client->OnDownloadData(r, bytes->data(), bytes->size());
        });
    } else {
        // Back to whole counts from the doubles sendProgress wrote.
        const auto current = static_cast<std::int64_t>(message->GetDouble(2));
        const auto total = static_cast<std::int64_t>(message->GetDouble(3));
        const bool upload = kind == "upload";
        toClient(open->request, state->thread,
                 [upload, current, total](CefRefPtr<CefURLRequestClient> client, CefRefPtr<CefURLRequest> r) {
                     if (upload)
                         client->OnUploadProgress(r, current, total);
                     else
                         client->OnDownloadProgress(r, current, total);
                 });
    }
    return true;
}

// The table is swapped out under the lock and each request completed outside it with
// ERR_CONNECTION_CLOSED; one already cancelled is reported as cancelled instead.
void failOpenRemoteRequests()
{
    std::map<int, OpenRemoteRequest> open;
    {
        std::lock_guard<std::mutex> guard(remoteRequests().lock);
        open.swap(remoteRequests().open);
    }
    for (const auto& entry : open)
        completeRequest(entry.second.request, entry.second.state, UR_FAILED, ERR_CONNECTION_CLOSED);
}

} // namespace CefStandIn

// In a render process the browser process carries the request out, with its cookies and its schemes.
CefRefPtr<CefURLRequest> CefURLRequest::Create(CefRefPtr<CefRequest> request, CefRefPtr<CefURLRequestClient> client,
                                               CefRefPtr<CefRequestContext>)
{
    // A channel to the browser process marks a render process; its requests are carried out there.
    if (std::shared_ptr<CefStandIn::RenderChannel> channel = CefStandIn::browserChannel())
        return createRemoteRequest(channel, request, client);
    // No browser or frame here, so scheme factories receive null for both.
    return createRequest(request, client, nullptr, nullptr, nullptr);
}

namespace CefStandIn {

// Errors queue up, each used by one later http or https request created in this process, in order.
void failNextURLRequest(CefErrorCode error)
{
    std::lock_guard<std::mutex> guard(faultLock);
    requestFaults.push_back(error);
}

// One-shot: several calls before the next creation still refuse only that one.
void failNextURLRequestCreate()
{
    std::lock_guard<std::mutex> guard(faultLock);
    failCreate = true;
}

// Answers a copy, taken under the lock.
std::vector<int> createdRequestFlags()
{
    std::lock_guard<std::mutex> guard(faultLock);
    return createdFlags;
}

// A given handler serves the request ahead of any scheme factory or the network.
CefRefPtr<CefURLRequest> createPageRequest(CefRefPtr<CefRequest> request, CefRefPtr<CefURLRequestClient> client,
                                           CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                           CefRefPtr<CefResourceHandler> handler)
{
    return createRequest(request, client, browser, frame, handler);
}

} // namespace CefStandIn

CefURLRequest::CefURLRequest(std::shared_ptr<State> state)
    : m_state(std::move(state))
{
}

CefURLRequest::~CefURLRequest() = default;

CefRefPtr<CefRequest> CefURLRequest::GetRequest() const
{
    return m_state->request;
}

CefRefPtr<CefURLRequestClient> CefURLRequest::GetClient() const
{
    return m_state->client;
}

CefURLRequestStatus CefURLRequest::GetRequestStatus() const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->status;
}

CefErrorCode CefURLRequest::GetRequestError() const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->error;
}

CefRefPtr<CefResponse> CefURLRequest::GetResponse() const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->response;
}

// The flag is set first so polling workers and the scheme task see it; the hooks are copied under
// the lock and run outside it. A scheme job is aborted on the IO thread where it runs, a remote
// request gets a cancel message, and a libcurl transfer has no hook and notices the flag in its
// callbacks.
void CefURLRequest::Cancel()
{
    m_state->canceled.store(true);
    std::function<void()> abortScheme;
    std::function<void()> cancelRemote;
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        abortScheme = m_state->abortScheme;
        cancelRemote = m_state->cancelRemote;
    }
    if (abortScheme)
        CefPostTask(TID_IO, CefCreateClosureTask(abortScheme));
    if (cancelRemote)
        cancelRemote();
}
