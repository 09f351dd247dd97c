/*
 * Sends one file to the device-event log service over HTTPS and blocks until the exchange ends.
 * Start builds the request head and a body preamble, registers the upload's own io_context in a
 * shared set, and runs it. The handlers chain resolve, connect, TLS handshake, head write,
 * preamble write, chunked file writes, optional blank padding and response reads, each starting
 * the next. A time-limit timer runs alongside. complete, reached once from whichever path ends
 * first, cancels the rest and posts the completion with 0 or -1 to the dispatcher thread given at
 * construction. stopAll stops every registered io_context and refuses later ones.
 */
#include "helper/OpsFileUpload.h"

#include <array>
#include <mutex>
#include <set>

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <http_parser.h>
#include <openssl/ssl.h>

#include "native/Util/Deployment.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/KelvraSettings.h"
#include "native/Util/Logging.h"
#include "native/Util/ProgramVersion.h"
#include "native/Util/Strings.h"

namespace Kelvra {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

const QString opsFileUploadCategory = QStringLiteral("OpsFileUpload");
constexpr std::size_t bufferSize = 4096;

QString operation(const char* name)
{
    return QStringLiteral("Kelvra::OpsFileUpload::") + QString::fromLatin1(name);
}

#define OPS_LOG(op, level, event) KELVRA_LOG_IN(operation(op), level, opsFileUploadCategory, event)

QString uploadErrorMessage(const boost::system::error_code& error)
{
    return QString::fromStdString(error.message());
}

// The exchanges running now, so that the program's end can stop them and join the threads running them.
std::mutex runningUploadsLock;
// Guarded by runningUploadsLock together with uploadsStopped; holds an Impl's ioService only while
// its start is inside run.
std::set<asio::io_context*> runningUploads;
bool uploadsStopped = false;

bool beginRunningUpload(asio::io_context& service)
{
    const std::lock_guard<std::mutex> guard(runningUploadsLock);
    // Checked under the same lock that stopAll sets it under, so an upload either registers in
    // time to be stopped or sees the flag and never starts.
    if (uploadsStopped)
        return false;
    runningUploads.insert(&service);
    return true;
}

void endRunningUpload(asio::io_context& service)
{
    const std::lock_guard<std::mutex> guard(runningUploadsLock);
    runningUploads.erase(&service);
}

bool isIpAddress(const std::string& host)
{
    boost::system::error_code error;
    asio::ip::make_address(host, error);
    return !error;
}

} // namespace

OpsUploadEndpoint OpsUploadEndpoint::fromSettings()
{
    OpsUploadEndpoint endpoint;
    KelvraSettings settings;
    endpoint.host = settings.value(QStringLiteral("DeviceEventLog/host"),
                                QString::fromStdU16String(Deployment::deviceEventLogHost()))
                        .toString()
                        .toStdString();
    bool valid = false;
    const int port = settings.value(QStringLiteral("DeviceEventLog/port"), 443).toInt(&valid);
    // Out-of-range or non-numeric values fall back to 443: a port setting of 70000 or abc gives
    // 443.
    endpoint.port = valid && port > 0 && port < 65536 ? static_cast<unsigned short>(port) : 443;
    endpoint.caFile = settings.value(QStringLiteral("DeviceEventLog/caFile")).toString().toStdString();
    const int seconds = settings.value(QStringLiteral("DeviceEventLog/timeLimitSeconds"), 120).toInt(&valid);
    // A zero, negative or non-numeric setting leaves the endpoint's own default time limit; with
    // the key absent the 120 default gives two minutes.
    if (valid && seconds > 0)
        endpoint.timeLimit = std::chrono::seconds(seconds);
    return endpoint;
}

std::string createOpsBodyPreamble(const QString& path)
{
    // The inner Content-Length is the file size alone; for a 1000-byte file the preamble is 97
    // bytes.
    return std::string("\nFiles: messages.0\nQelt/1.0 1\nContent-Name: Content\nContent-Encoding: text\n")
        + "Content-Length: " + std::to_string(QFileInfo(path).size()) + "\n\n";
}

std::string contentLengthText(const QString& path, const std::string& preamble)
{
    // The outer HTTP Content-Length counts preamble and file together: 97 + 1000 gives 1097 for
    // that same file.
    return std::to_string(static_cast<qint64>(preamble.size()) + QFileInfo(path).size());
}

HttpRequest createOpsRequest(
    const OpsFileInfo& info, const std::string& deviceId, const std::string& preamble, const std::string& host)
{
    const QFileInfo file(info.path);
    const QString name = file.fileName();
    HttpRequest request;
    const char* contentType = nullptr;
    if (info.kind == OpsFileInfo::LogFile) {
        contentType = "SparrelLogFormat-1.0";
        KELVRA_LOG_IN(QStringLiteral("Kelvra::createOpsRequest"), Logging::TRACE, opsFileUploadCategory, "") << "Log file";
    } else if (info.kind == OpsFileInfo::CrashDump) {
        contentType = "BinaryFile";
        KELVRA_LOG_IN(QStringLiteral("Kelvra::createOpsRequest"), Logging::TRACE, opsFileUploadCategory, "") << "Crash file";
    } else {
        KELVRA_LOG_IN(QStringLiteral("Kelvra::createOpsRequest"), Logging::DEBUG, opsFileUploadCategory, "")
            << "Unsupported file extension";
        // An unknown kind returns a request with an empty method, which Impl::start treats as
        // refusal.
        return request;
    }

    QString tag = QStringLiteral("unknown");
    // The tag is the leading run of letters before optional dash-separated words and -v:
    // Abc-renderer-v3.log gives Abc; a .dmp that does not fit gives CRASH; anything else stays
    // unknown.
    static const QRegularExpression tagPattern(QStringLiteral("^([a-zA-Z]+)(-[a-zA-Z]+)*-v.*$"));
    const QRegularExpressionMatch match = tagPattern.match(name);
    if (match.hasMatch())
        tag = match.captured(1);
    else if (file.suffix() == QLatin1String("dmp"))
        tag = QStringLiteral("CRASH");

    request.method = "POST";
    // The file name is percent-encoded so blanks and other reserved characters survive in the
    // query.
    request.path = "/DeviceEventProxy/KqxLogServlet?key=" + QUrl::toPercentEncoding(name).toStdString();
    request.url = "https://" + host + request.path;
    request.headers["Host"] = host;
    request.headers["Connection"] = "keep-alive";
    request.headers["Content-Type"] = "Text";
    request.headers["Content-Length"] = contentLengthText(info.path, preamble);
    request.headers["X-devicetype"] = Foundation::toUtf8(Deployment::deviceType());
    request.headers["X-DeviceFirmwareVersion"] = programVersion;
    request.headers["X-DSN"] = deviceId;
    request.headers["X-Upload-Tag"] = tag.toStdString();
    request.headers["X-Content-Type"] = contentType;
    KELVRA_LOG_IN(QStringLiteral("Kelvra::createOpsRequest"), Logging::TRACE, opsFileUploadCategory, "")
        << "uploadTag = " << tag;
    return request;
}

struct OpsFileUpload::Impl {
    Impl(std::shared_ptr<OpsFileInfo> info, std::string device, int thread, Completion done,
        OpsUploadEndpoint where)
        : tlsContext(asio::ssl::context::tls_client)
        , completionThread(thread)
        , completion(std::move(done))
        , stream(ioService, tlsContext)
        , timer(ioService)
        , file(info->path)
        , fileInfo(std::move(info))
        , deviceId(std::move(device))
        , endpoint(std::move(where))
    {
        tlsContext.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression
            | asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3);
        tlsContext.set_default_verify_paths();
        // A failure to load the extra CA file is ignored; the system default paths set above still
        // apply.
        if (!endpoint.caFile.empty()) {
            boost::system::error_code ignored;
            tlsContext.load_verify_file(endpoint.caFile, ignored);
        }
        stream.set_verify_mode(asio::ssl::verify_peer);
        // Peer verification plus a host-name check against endpoint.host; a certificate for
        // another name fails the handshake.
        stream.set_verify_callback(asio::ssl::host_name_verification(endpoint.host));
        http_parser_settings_init(&parserSettings);
        parserSettings.on_message_complete = &Impl::onMessageComplete;
        http_parser_init(&parser, HTTP_RESPONSE);
        // The static onMessageComplete callback finds this Impl again through parser.data.
        parser.data = this;
    }

    bool start();
    bool startUpload();
    void handleResolve(const boost::system::error_code& error, const tcp::resolver::results_type& addresses);
    void handleConnect(const boost::system::error_code& error);
    void handleHandshake(const boost::system::error_code& error);
    void handleLogHeader(const boost::system::error_code& error);
    void handleWriteFile(const boost::system::error_code& error);
    void readResponse(const boost::system::error_code& error);
    void handleReadResponse(const boost::system::error_code& error, std::size_t bytes);
    static int onMessageComplete(http_parser* parser);
    void handleTimeLimit(const boost::system::error_code& error);
    void fail(const char* op, const char* event, const boost::system::error_code& error);
    void complete(int code);

    // ioService is declared first, and tlsContext before stream, so resolver, stream and timer are
    // built on objects that already exist; members initialise in declaration order, not in the
    // order of the constructor's list.
    asio::io_context ioService;
    tcp::resolver resolver{ioService};
    asio::ssl::context tlsContext;
    int completionThread;
    Completion completion;
    asio::ssl::stream<tcp::socket> stream;
    asio::steady_timer timer;
    std::array<char, bufferSize> responseBuffer{};
    // One byte larger than a read so the trailing blank still fits after a full 4096-byte chunk.
    std::array<char, bufferSize + 1> chunkBuffer{};
    std::string padding;
    QFile file;
    int httpStatus = 0;
    qint64 contentSize = 0;
    qint64 sentAmount = 0;
    bool padded = false;
    http_parser_settings parserSettings{};
    http_parser parser{};
    std::shared_ptr<OpsFileInfo> fileInfo;
    std::string bodyPreamble;
    std::string head;
    HttpRequest request;
    std::string deviceId;
    OpsUploadEndpoint endpoint;
    bool messageComplete = false;
    // Set once the completion is posted: later handlers (cancelled by the end) do nothing.
    bool ended = false;
};

bool OpsFileUpload::Impl::start()
{
    // An empty or missing file is refused before anything is registered or connected.
    const qint64 size = QFileInfo(fileInfo->path).size();
    if (size <= 0) {
        OPS_LOG("Start", Logging::ERROR, "logFileEmpty").field("path", fileInfo->path);
        return false;
    }
    bodyPreamble = createOpsBodyPreamble(fileInfo->path);
    contentSize = size;
    request = createOpsRequest(*fileInfo, deviceId, bodyPreamble, endpoint.host);
    if (request.method.empty())
        return false;
    head = request.serializeHead();
    OPS_LOG("Start", Logging::DEBUG, "") << "Starting file upload: URL: " << request.url;
    // Registration comes before startUpload so stopAll can reach this ioService as soon as work is
    // queued.
    if (!beginRunningUpload(ioService)) {
        OPS_LOG("Start", Logging::INFO, "uploadsStopped").field("path", fileInfo->path);
        return false;
    }
    const bool begun = startUpload();
    // run returns when no handler is left: after complete cancels the timer and resolver, and on
    // success because no read is issued once the response is complete; stopAll also makes it
    // return at once.
    if (begun)
        ioService.run();
    endRunningUpload(ioService);
    return begun;
}

bool OpsFileUpload::Impl::startUpload()
{
    // Unbuffered: one chunk in memory at a time, and a file that changes meanwhile is read as it is now.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        OPS_LOG("StartUpload", Logging::ERROR, "cannotOpenLogFile").field("path", fileInfo->path);
        return false;
    }
    file.seek(0);
    // The timer is armed before resolving, so the limit covers the whole exchange from name lookup
    // to the last response byte.
    timer.expires_after(endpoint.timeLimit);
    timer.async_wait([this](const boost::system::error_code& error) { handleTimeLimit(error); });
    resolver.async_resolve(endpoint.host, std::to_string(endpoint.port), tcp::resolver::address_configured,
        [this](const boost::system::error_code& error, const tcp::resolver::results_type& addresses) {
            handleResolve(error, addresses);
        });
    return true;
}

void OpsFileUpload::Impl::handleResolve(
    const boost::system::error_code& error, const tcp::resolver::results_type& addresses)
{
    // Every handler first checks ended: once complete has run, cancelled or late completions must
    // not start further work or report a second time.
    if (ended)
        return;
    if (error)
        return fail("handleResolve", "cannotResolveUrl", error);
    asio::async_connect(stream.lowest_layer(), addresses,
        [this](const boost::system::error_code& failure, const tcp::endpoint&) { handleConnect(failure); });
}

void OpsFileUpload::Impl::handleConnect(const boost::system::error_code& error)
{
    if (ended)
        return;
    if (error)
        return fail("handleConnect", "cannotAcceptServer", error);
    // Server name indication carries host names only, never an address.
    if (!isIpAddress(endpoint.host))
        SSL_set_tlsext_host_name(stream.native_handle(), endpoint.host.c_str());
    stream.async_handshake(asio::ssl::stream_base::client,
        [this](const boost::system::error_code& failure) { handleHandshake(failure); });
}

void OpsFileUpload::Impl::handleHandshake(const boost::system::error_code& error)
{
    if (ended)
        return;
    if (error)
        return fail("handleHandshake", "cannotHandshakeServer", error);
    asio::async_write(stream, asio::buffer(head),
        [this](const boost::system::error_code& failure, std::size_t) { handleLogHeader(failure); });
}

void OpsFileUpload::Impl::handleLogHeader(const boost::system::error_code& error)
{
    if (ended)
        return;
    if (error)
        return fail("handleLogHeader", "cannotWriteRequest", error);
    asio::async_write(stream, asio::buffer(bodyPreamble),
        [this](const boost::system::error_code& failure, std::size_t) { handleWriteFile(failure); });
}

void OpsFileUpload::Impl::handleWriteFile(const boost::system::error_code& error)
{
    if (ended)
        return;
    if (error)
        return fail("handleWriteFile", "cannotWriteFile", error);
    // Each call reads at most bufferSize bytes; a 5000-byte file goes out as 4096 bytes, then 904
    // bytes plus one blank, after which readResponse runs.
    const qint64 read = file.read(chunkBuffer.data(), static_cast<qint64>(bufferSize));
    // Zero or an error means the file could not be read further, for example because it shrank
    // after the head already announced its size.
    if (read <= 0) {
        OPS_LOG("handleWriteFile", Logging::ERROR, "cannotProperlyReadLogFile").field("path", fileInfo->path);
        return complete(-1);
    }
    OPS_LOG("handleWriteFile", Logging::DEBUG, "")
        << "send " << read << " bytes, total:" << file.pos() << " bytes.\n";
    // sentAmount counts file bytes only, not the blank appended below, so it is compared with the
    // file size.
    sentAmount += read;
    std::size_t length = static_cast<std::size_t>(read);
    // A file of exactly 4096 bytes reaches its end on the first chunk.
    if (file.atEnd()) {
        chunkBuffer[length++] = ' ';
        file.close();
        asio::async_write(stream, asio::buffer(chunkBuffer.data(), length),
            [this](const boost::system::error_code& failure, std::size_t) { readResponse(failure); });
        return;
    }
    asio::async_write(stream, asio::buffer(chunkBuffer.data(), length),
        [this](const boost::system::error_code& failure, std::size_t) { handleWriteFile(failure); });
}

void OpsFileUpload::Impl::readResponse(const boost::system::error_code& error)
{
    if (ended)
        return;
    // readResponse is entered from the last file write, from the padding write and from
    // handleReadResponse for more data; the size check therefore runs each time but pads only
    // once.
    if (sentAmount != contentSize) {
        OPS_LOG("readResponse", Logging::ERROR, "sentDataContentLengthMisMatch")
            .field("contentLength", static_cast<qint64>(contentSize))
            .field("sentAmount", static_cast<qint64>(sentAmount));
        // The announced length is kept by blanks, so the service still reads one whole message.
        if (!padded && sentAmount < contentSize && !error) {
            padded = true;
            // With contentSize 5000 and sentAmount 4000, 1000 blanks are written, then
            // readResponse runs again and reads.
            padding.assign(static_cast<std::size_t>(contentSize - sentAmount), ' ');
            asio::async_write(stream, asio::buffer(padding),
                [this](const boost::system::error_code& failure, std::size_t) { readResponse(failure); });
            return;
        }
    }
    if (error)
        return fail("readResponse", "cannotFinishFileWrite", error);
    stream.async_read_some(asio::buffer(responseBuffer),
        [this](const boost::system::error_code& failure, std::size_t bytes) { handleReadResponse(failure, bytes); });
}

void OpsFileUpload::Impl::handleReadResponse(const boost::system::error_code& error, std::size_t bytes)
{
    if (ended)
        return;
    // End of stream and a TLS stream closed without shutdown still hand over the bytes read; only
    // other errors fail at once.
    if (error && error != asio::error::eof && error != asio::ssl::error::stream_truncated)
        return fail("handleReadResponse", "cannotReadServerResponse", error);
    // No bytes and no complete message: the server closed before answering in full.
    if (bytes == 0) {
        OPS_LOG("handleReadResponse", Logging::ERROR, "socketReadError").field("readLength", 0);
        return complete(-1);
    }
    const std::size_t parsed = http_parser_execute(&parser, &parserSettings, responseBuffer.data(), bytes);
    if (parsed != bytes) {
        OPS_LOG("handleReadResponse", Logging::ERROR, "httpParsedMismatch")
            .field("httpRead", static_cast<qint64>(bytes))
            .field("httpParsed", static_cast<qint64>(parsed));
        // If the message already completed, the completion is already posted and nothing more is
        // done.
        if (!messageComplete)
            complete(-1);
        return;
    }
    // A partial response loops through readResponse to read more.
    if (!messageComplete)
        readResponse(boost::system::error_code());
}

int OpsFileUpload::Impl::onMessageComplete(http_parser* parser)
{
    auto* self = static_cast<Impl*>(parser->data);
    // A second message on the same stream does not overwrite the first status or post again.
    if (self->messageComplete)
        return 0;
    // The status is stored before complete posts the completion, so httpStatus can report it to
    // the completion.
    self->httpStatus = static_cast<int>(parser->status_code);
    self->messageComplete = true;
    self->complete(0);
    return 0;
}

void OpsFileUpload::Impl::handleTimeLimit(const boost::system::error_code& error)
{
    // operation_aborted is the cancel issued by complete; only a real expiry ends the upload as a
    // failure.
    if (ended || error == asio::error::operation_aborted)
        return;
    OPS_LOG("handleTimeLimit", Logging::ERROR, "uploadTimeLimitReached")
        .field("timeLimitMs", static_cast<qint64>(endpoint.timeLimit.count()));
    complete(-1);
}

void OpsFileUpload::Impl::fail(const char* op, const char* event, const boost::system::error_code& error)
{
    OPS_LOG(op, Logging::ERROR, event).field("error", uploadErrorMessage(error));
    complete(-1);
}

void OpsFileUpload::Impl::complete(int code)
{
    if (ended)
        return;
    ended = true;
    // Ends the remaining work so that Start returns: the timer, and any pending socket operation.
    timer.cancel();
    resolver.cancel();
    boost::system::error_code ignored;
    // Closing the socket on failure aborts a pending connect, write or read; on success no socket
    // operation is pending.
    if (code != 0)
        stream.lowest_layer().close(ignored);
    // Moved into the posted task: a completion that holds its owner must not keep it alive afterwards.
    if (completion) {
        Completion done = std::move(completion);
        completion = nullptr;
        // The lambda carries its own copy of the completion and the code, run later on
        // completionThread.
        Event::Dispatcher::post(completionThread, [done, code] { done(code); });
    }
}

OpsFileUpload::OpsFileUpload(std::shared_ptr<OpsFileInfo> fileInfo, std::string deviceId, int completionThread,
    Completion completion, OpsUploadEndpoint endpoint)
    : m_impl(std::make_unique<Impl>(
        std::move(fileInfo), std::move(deviceId), completionThread, std::move(completion), std::move(endpoint)))
{
}

OpsFileUpload::~OpsFileUpload()
{
    KELVRA_LOG_IN(QStringLiteral("Kelvra::OpsFileUpload::~OpsFileUpload"), Logging::INFO, opsFileUploadCategory, "");
}

bool OpsFileUpload::Start()
{
    if (m_impl->start())
        return true;
    // No completion follows; dropping it frees whatever it holds.
    m_impl->completion = nullptr;
    return false;
}

void OpsFileUpload::stopAll()
{
    const std::lock_guard<std::mutex> guard(runningUploadsLock);
    // The flag is set under the lock before stopping, so no upload can register after this; stop
    // makes each run return with its pending handlers unrun, so a completion may never be posted
    // for them.
    uploadsStopped = true;
    for (asio::io_context* service : runningUploads)
        service->stop();
}

int OpsFileUpload::httpStatus() const
{
    // 0 until onMessageComplete has stored a status.
    return m_impl->httpStatus;
}

const std::shared_ptr<OpsFileInfo>& OpsFileUpload::fileInfo() const
{
    return m_impl->fileInfo;
}

} // namespace Kelvra
