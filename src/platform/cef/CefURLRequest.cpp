#include "platform/cef/CefURLRequest.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <cstdio>
#include <cstring>
#include <memory>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/cef/CefCookieJar.h"
#include "platform/cef/CefProcessInternal.h"
#include "platform/cef/CefScheme.h"
#include "platform/cef/CefUrlText.h"
#include "platform/curl/CurlSetup.h"

struct CefURLRequest::State {
    std::mutex lock;
    CefRefPtr<CefRequest> request;
    CefRefPtr<CefURLRequestClient> client;
    CefThreadId thread = TID_UI;
    CefURLRequestStatus status = UR_IO_PENDING;
    CefErrorCode error = ERR_NONE;
    CefRefPtr<CefResponse> response;
    std::atomic<bool> canceled{false};
    // Ends a custom scheme's job on the IO thread; cleared when the job ends.
    std::function<void()> abortScheme;
};

namespace {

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
    CefRefPtr<CefURLRequestClient> client = request->GetClient();
    if (!client)
        return;
    CefPostTask(thread, CefCreateClosureTask([request, client, call] { call(client, request); }));
}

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

class CurlTransfer {
public:
    CurlTransfer(CefRefPtr<CefURLRequest> request, std::shared_ptr<CefURLRequest::State> state)
        : m_request(request)
        , m_state(std::move(state))
        , m_curl(curl_easy_init())
    {
    }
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
        std::vector<std::string> cookiesBefore;
        if (code == CURLE_OK) {
            const std::string url = m_state->request->GetURL().ToString();
            const bool secure = CefStandIn::urlScheme(url) == "https";
            cookiesBefore = CefStandIn::CookieJar::instance().fileLines(secure);
            for (const std::string& line : cookiesBefore)
                curl_easy_setopt(m_curl, CURLOPT_COOKIELIST, line.c_str());
            code = curl_easy_perform(m_curl);
            CefStandIn::CookieJar::instance().applyTransfer(cookiesBefore, cookieLines(), secure);
        }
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
        curl_easy_setopt(m_curl, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(m_curl, CURLOPT_COOKIEFILE, "");
        m_connectTo = CurlStandIn::makeConnectToList();
        if (m_connectTo)
            curl_easy_setopt(m_curl, CURLOPT_CONNECT_TO, m_connectTo);
        curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &CurlTransfer::onData);
        curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(m_curl, CURLOPT_HEADERFUNCTION, &CurlTransfer::onHeader);
        curl_easy_setopt(m_curl, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(m_curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(m_curl, CURLOPT_XFERINFOFUNCTION, &CurlTransfer::onProgress);
        curl_easy_setopt(m_curl, CURLOPT_XFERINFODATA, this);

        CefRequest::HeaderMap headers;
        request->GetHeaderMap(headers);
        bool hasContentType = false;
        for (const auto& header : headers) {
            // "Name;" is the transfer library's form of a header sent with an empty value.
            const std::string value = header.second.ToString();
            const std::string line = header.first.ToString() + (value.empty() ? ";" : ": " + value);
            m_headers = curl_slist_append(m_headers, line.c_str());
            hasContentType = hasContentType || CefStandIn::asciiLower(header.first.ToString()) == "content-type";
        }
        // The framework sends upload data without a type of its own; the transfer library would call
        // it a form. "Name:" removes a header the library adds.
        if (!hasContentType && request->GetPostData())
            m_headers = curl_slist_append(m_headers, "Content-Type:");
        if (m_headers)
            curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, m_headers);

        curl_off_t uploadSize = 0;
        if (CefRefPtr<CefPostData> postData = request->GetPostData()) {
            const CURLcode code = configureUpload(postData, uploadSize);
            if (code != CURLE_OK)
                return code;
        }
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
                if (::stat(piece.file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)
                    || ::access(piece.file.c_str(), R_OK) != 0)
                    return CURLE_FILE_COULDNT_READ_FILE;
                piece.size = static_cast<curl_off_t>(status.st_size);
            } else {
                piece.bytes.resize(element->GetBytesCount());
                element->GetBytes(piece.bytes.size(), piece.bytes.data());
                piece.size = static_cast<curl_off_t>(piece.bytes.size());
            }
            uploadSize += piece.size;
            m_upload.push_back(std::move(piece));
        }
        if (!hasFile) {
            for (const UploadPiece& piece : m_upload)
                m_body.insert(m_body.end(), piece.bytes.begin(), piece.bytes.end());
            m_upload.clear();
            curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_body.size()));
            curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, m_body.data());
            return CURLE_OK;
        }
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
        if (transfer->m_state->canceled.load())
            return CURL_READFUNC_ABORT;
        const std::size_t room = size * count;
        std::size_t written = 0;
        while (written < room && transfer->m_pieceIndex < transfer->m_upload.size()) {
            UploadPiece& piece = transfer->m_upload[transfer->m_pieceIndex];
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
            if (transfer->m_pieceOffset == piece.size) {
                transfer->m_file.reset();
                ++transfer->m_pieceIndex;
                transfer->m_pieceOffset = 0;
            }
        }
        return written;
    }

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

    static std::size_t onData(char* data, std::size_t size, std::size_t count, void* self)
    {
        auto* transfer = static_cast<CurlTransfer*>(self);
        const std::size_t length = size * count;
        if (transfer->m_state->canceled.load())
            return 0;
        transfer->publishResponse();
        auto bytes = std::make_shared<std::vector<char>>(data, data + length);
        toClient(transfer->m_request, transfer->m_state->thread,
                 [bytes](CefRefPtr<CefURLRequestClient> client, CefRefPtr<CefURLRequest> request) {
                     client->OnDownloadData(request, bytes->data(), bytes->size());
                 });
        return length;
    }

    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self)
    {
        auto* transfer = static_cast<CurlTransfer*>(self);
        const std::size_t length = size * count;
        std::string line(data, length);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        if (line.compare(0, 5, "HTTP/") == 0) {
            // Each response of a redirect chain starts afresh.
            transfer->m_responseHeaders.clear();
            const std::size_t first = line.find(' ');
            const std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
            transfer->m_statusText = second == std::string::npos ? std::string() : line.substr(second + 1);
        } else if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            transfer->m_responseHeaders.emplace(CefString(line.substr(0, colon)), CefString(value));
        }
        return length;
    }

    static int onProgress(void* self, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t uploadTotal,
                          curl_off_t uploaded)
    {
        auto* transfer = static_cast<CurlTransfer*>(self);
        if (transfer->m_state->canceled.load())
            return 1;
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
        long status = 0;
        curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status);
        CefRefPtr<CefResponse> response = CefResponse::Create();
        response->SetStatus(static_cast<int>(status));
        response->SetStatusText(CefString(m_statusText));
        response->SetHeaderMap(m_responseHeaders);
        std::string mimeType = response->GetHeader("Content-Type").ToString();
        mimeType = CefStandIn::asciiLower(mimeType.substr(0, mimeType.find(';')));
        mimeType.erase(mimeType.find_last_not_of(" \t") + 1);
        response->SetMimeType(CefString(mimeType));
        std::lock_guard<std::mutex> guard(m_state->lock);
        m_state->response = response;
    }

    void finish(CURLcode code)
    {
        long status = 0;
        if (m_curl)
            curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status);
        if (status != 0)
            publishResponse();
        {
            std::lock_guard<std::mutex> guard(m_state->lock);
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
        toClient(m_request, m_state->thread, [](CefRefPtr<CefURLRequestClient> client, CefRefPtr<CefURLRequest> request) {
            client->OnRequestComplete(request);
        });
    }

    CefRefPtr<CefURLRequest> m_request;
    std::shared_ptr<CefURLRequest::State> m_state;
    CURL* m_curl;
    curl_slist* m_headers = nullptr;
    curl_slist* m_connectTo = nullptr;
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
    std::size_t m_pieceIndex = 0;
    curl_off_t m_pieceOffset = 0;
    std::unique_ptr<std::FILE, FileCloser> m_file;
    CefHeaderMap m_responseHeaders;
    std::string m_statusText;
    curl_off_t m_uploaded = 0;
    curl_off_t m_downloaded = 0;
};

// Serves a request for a custom scheme through the handler its factory made, on the IO thread.
class SchemeJob : public CefCallback {
public:
    SchemeJob(CefRefPtr<CefURLRequest> request, std::shared_ptr<CefURLRequest::State> state,
              CefRefPtr<CefResourceHandler> handler)
        : m_request(request)
        , m_state(std::move(state))
        , m_handler(handler)
    {
    }

    void start()
    {
        if (!m_handler->ProcessRequest(m_state->request, this))
            finish(UR_FAILED, ERR_FAILED);
    }

    void Continue() override
    {
        CefRefPtr<SchemeJob> self(this);
        CefPostTask(TID_IO, CefCreateClosureTask([self] { self->proceed(); }));
    }

    void Cancel() override
    {
        CefRefPtr<SchemeJob> self(this);
        CefPostTask(TID_IO, CefCreateClosureTask([self] { self->finish(UR_CANCELED, ERR_ABORTED); }));
    }

    // The requester cancelled: the handler hears of it and the request ends.
    void abort()
    {
        if (m_done)
            return;
        m_handler->Cancel();
        finish(UR_CANCELED, ERR_ABORTED);
    }

private:
    void proceed()
    {
        if (m_done)
            return;
        if (m_state->canceled.load()) {
            m_handler->Cancel();
            finish(UR_CANCELED, ERR_ABORTED);
            return;
        }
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
        char buffer[64 * 1024];
        for (;;) {
            int read = 0;
            if (!m_handler->ReadResponse(buffer, static_cast<int>(sizeof buffer), read, this)) {
                finish(UR_SUCCESS, ERR_NONE);
                return;
            }
            if (read <= 0)
                return; // the handler continues when it has more
            auto bytes = std::make_shared<std::vector<char>>(buffer, buffer + read);
            m_received += read;
            const std::int64_t current = m_received;
            const std::int64_t total = m_length;
            toClient(m_request, m_state->thread,
                     [bytes, current, total](CefRefPtr<CefURLRequestClient> client, CefRefPtr<CefURLRequest> request) {
                         client->OnDownloadProgress(request, current, total);
                         client->OnDownloadData(request, bytes->data(), bytes->size());
                     });
        }
    }

    void finish(CefURLRequestStatus status, CefErrorCode error)
    {
        if (m_done)
            return;
        m_done = true;
        {
            std::lock_guard<std::mutex> guard(m_state->lock);
            m_state->status = status;
            m_state->error = error;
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

void startCurl(CefRefPtr<CefURLRequest> request, std::shared_ptr<CefURLRequest::State> state)
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::thread([request, state] { CurlTransfer(request, state).run(); }).detach();
}

// The handler is made on the IO thread: by the page's request handler, or by the scheme's factory.
using HandlerMaker = std::function<CefRefPtr<CefResourceHandler>(const std::shared_ptr<CefURLRequest::State>&)>;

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
            state->abortScheme = [job] { job->abort(); };
        }
        if (state->canceled.load())
            job->abort();
        else
            job->start();
    }));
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

HandlerMaker fromFactory(CefRefPtr<CefSchemeHandlerFactory> factory, CefRefPtr<CefBrowser> browser,
                         CefRefPtr<CefFrame> frame)
{
    return [factory, browser, frame](const std::shared_ptr<CefURLRequest::State>& state) {
        const std::string scheme = CefStandIn::urlScheme(state->request->GetURL().ToString());
        return factory->Create(browser, frame, CefString(scheme), state->request);
    };
}

std::mutex faultLock;
std::deque<CefErrorCode> requestFaults;
bool failCreate = false;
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

struct CefStandInRequests {
    static CefRefPtr<CefURLRequest> make(std::shared_ptr<CefURLRequest::State> state)
    {
        return new CefURLRequest(std::move(state));
    }
};

namespace {

CefRefPtr<CefURLRequest> createRequest(CefRefPtr<CefRequest> request, CefRefPtr<CefURLRequestClient> client,
                                       CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                       CefRefPtr<CefResourceHandler> handler)
{
    CefThreadId thread = TID_UI;
    if (!request || !currentThread(thread))
        return nullptr;
    {
        std::lock_guard<std::mutex> guard(faultLock);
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
    return urlRequest;
}

} // namespace

CefRefPtr<CefURLRequest> CefURLRequest::Create(CefRefPtr<CefRequest> request, CefRefPtr<CefURLRequestClient> client,
                                               CefRefPtr<CefRequestContext>)
{
    return createRequest(request, client, nullptr, nullptr, nullptr);
}

namespace CefStandIn {

void failNextURLRequest(CefErrorCode error)
{
    std::lock_guard<std::mutex> guard(faultLock);
    requestFaults.push_back(error);
}

void failNextURLRequestCreate()
{
    std::lock_guard<std::mutex> guard(faultLock);
    failCreate = true;
}

std::vector<int> createdRequestFlags()
{
    std::lock_guard<std::mutex> guard(faultLock);
    return createdFlags;
}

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

void CefURLRequest::Cancel()
{
    m_state->canceled.store(true);
    std::function<void()> abortScheme;
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        abortScheme = m_state->abortScheme;
    }
    if (abortScheme)
        CefPostTask(TID_IO, CefCreateClosureTask(abortScheme));
}
