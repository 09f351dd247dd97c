/*
 * Runs one HTTP transfer through libcurl on its own thread, keeping every received byte in memory
 * and also passing each chunk to an optional user procedure, with a header block sent first. start
 * launches the thread, and run configures curl and lets onHeader, onData and onProgress feed and
 * steer the transfer. When the transfer stops, run records the failure code and total length under
 * m_lock, sets m_ended and wakes every waiter on m_changed. A decoder pulls the buffered bytes
 * through read and seek, which use FFmpeg AVIO return codes and block until data arrives or the
 * transfer ends. The owning channel polls with waitForBytes, downloaded and end, and receives
 * downloadEnded once the transfer is over.
 */
#include <algorithm>
#include <cstring>

#include <curl/curl.h>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

#include "platform/bass/BassInternal.h"
#include "platform/curl/CurlSetup.h"

namespace BassStandIn {

// The gate is shared with the channel, so closing it there stops any further procedure calls from
// this transfer.
Download::Download(Options options, std::shared_ptr<CallbackGate> gate)
    : m_options(std::move(options))
    , m_gate(std::move(gate))
{
}

Download::~Download()
{
    // Cancelling first makes a running transfer abort at its next data or progress callback, so
    // the join in finish does not wait for the whole download.
    cancel();
    finish();
}

// shared_from_this needs the object to be owned by a shared_ptr already, and the raw this handed
// to curl below stays valid because the thread holds that pointer.
void Download::start()
{
    // The thread keeps its download alive until it ends.
    m_thread = std::thread([self = shared_from_this()] { self->run(); });
}

void Download::run()
{
    CURL* curl = curl_easy_init();
    // Starting from CURLE_FAILED_INIT makes a failed curl_easy_init count as a file-open failure
    // below.
    CURLcode code = CURLE_FAILED_INIT;
    if (curl) {
        CurlStandIn::configureTransfer(curl, m_options.url);
        // curl treats an empty proxy string as no proxy at all, which is what a null proxy setting
        // asks for.
        if (m_options.proxySet)
            curl_easy_setopt(curl, CURLOPT_PROXY, m_options.proxyNull ? "" : m_options.proxy.c_str());
        if (m_options.connectTimeoutMs)
            curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_options.connectTimeoutMs));
        if (m_options.readTimeoutMs) {
            // No byte for the read time-out ends the transfer.
            curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
            // The time-out is rounded up to whole seconds: 1500 ms gives (1500 + 999) / 1000 = 2
            // s, and 1 ms gives 1 s.
            curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                             std::max(1L, static_cast<long>((m_options.readTimeoutMs + 999) / 1000)));
        }
        // The server is asked to start at offset, and every absolute position below adds offset to
        // the bytes held.
        if (m_options.offset)
            curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(m_options.offset));
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Download::onHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Download::onData);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        // Progress calls must be switched on, or onProgress never runs and a cancel could not stop
        // a stalled transfer.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Download::onProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
        code = curl_easy_perform(curl);
        curl_easy_cleanup(curl);
    }
    bool failed;
    std::shared_ptr<Channel> owner;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // A failure already set by onHeader is kept; otherwise an error counts only when no byte
        // arrived, so a break after some data ends the stream normally.
        if (!m_failure && code != CURLE_OK && m_data.empty())
            m_failure = code == CURLE_OPERATION_TIMEDOUT ? BASS_ERROR_TIMEOUT : BASS_ERROR_FILEOPEN;
        failed = m_failure != 0;
        // All ones means no Content-Length was seen, so the total becomes what actually arrived.
        if (m_contentLength == ~0ULL && !failed)
            m_contentLength = m_options.offset + m_data.size();
        m_ended = true;
        // attach also runs under m_lock, so either the owner is seen here or attach has already
        // reported the end.
        owner = m_owner.lock();
    }
    m_changed.notify_all();
    if (!failed) {
        if (!m_headersDelivered)
            deliverHeaders();
        // The zero-length call with a null buffer tells the procedure the data is complete; a
        // failed transfer gets no such call.
        deliver(nullptr, 0);
    }
    if (owner)
        downloadEnded(owner);
}

void Download::deliver(const void* buffer, DWORD length)
{
    // Nothing reaches the procedure after cancel, nor once the gate is closed; holding the gate
    // lock makes closing wait for a call in progress.
    if (!m_options.proc || m_cancelled.load())
        return;
    std::lock_guard<std::recursive_mutex> guard(m_gate->lock);
    if (!m_gate->closed)
        m_options.proc(buffer, length, m_options.user);
}

void Download::deliverHeaders()
{
    // The flag is set before any early return, so the headers are offered at most once.
    m_headersDelivered = true;
    if (!m_options.sendStatus)
        return;
    // Each header line ends in a NUL and one more NUL ends the block; for example "HTTP/1.1 200
    // OK" and "Content-Length: 5" become "HTTP/1.1 200 OK\0Content-Length: 5\0\0", passed with
    // length 0.
    std::string block;
    for (const std::string& line : m_headerLines) {
        block += line;
        block.push_back('\0');
    }
    block.push_back('\0');
    deliver(block.data(), 0);
}

std::size_t Download::onHeader(char* data, std::size_t size, std::size_t count, void* self)
{
    auto* download = static_cast<Download*>(self);
    std::string line(data, size * count);
    // curl passes each header line with its CR LF still attached.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (line.compare(0, 5, "HTTP/") == 0) {
        // A new response (after a redirect or an interim answer) replaces the earlier headers.
        download->m_headerLines.clear();
        const std::size_t space = line.find(' ');
        // "HTTP/1.1 404 Not Found" yields 404, and a status line with no space yields 0.
        download->m_status = space == std::string::npos ? 0 : std::strtol(line.c_str() + space + 1, nullptr, 10);
    }
    // An empty line ends one response's headers and is not stored.
    if (!line.empty()) {
        download->m_headerLines.push_back(line);
        const std::size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        // The name is lowercased to match any case; with offset 1000, "Content-Length: 5000" gives
        // an end of 6000 in whole-resource positions.
        if (colon != std::string::npos && name == "content-length") {
            std::lock_guard<std::mutex> guard(download->m_lock);
            download->m_contentLength =
                download->m_options.offset + std::strtoull(line.c_str() + colon + 1, nullptr, 10);
        }
        return size * count;
    }
    // Returning a count other than the one given makes curl stop with a write error, and run keeps
    // the file-open failure set here.
    if (download->m_status >= 400) {
        // The error's status line still reaches the procedure; the stream is not created.
        download->deliverHeaders();
        {
            std::lock_guard<std::mutex> guard(download->m_lock);
            download->m_failure = BASS_ERROR_FILEOPEN;
        }
        return 0;
    }
    return size * count;
}

std::size_t Download::onData(char* data, std::size_t size, std::size_t count, void* self)
{
    auto* download = static_cast<Download*>(self);
    const std::size_t length = size * count;
    // Returning 0 makes curl abort the transfer.
    if (download->m_cancelled.load())
        return 0;
    if (!download->m_headersDelivered)
        download->deliverHeaders();
    // The procedure is called before the bytes are stored and without m_lock, so a slow procedure
    // does not block read.
    download->deliver(data, static_cast<DWORD>(length));
    {
        std::lock_guard<std::mutex> guard(download->m_lock);
        download->m_data.insert(download->m_data.end(), data, data + length);
    }
    download->m_changed.notify_all();
    return length;
}

// A non-zero return makes curl abort the transfer, so a cancel takes effect even while no data is
// flowing.
int Download::onProgress(void* self, std::int64_t, std::int64_t, std::int64_t, std::int64_t)
{
    return static_cast<Download*>(self)->m_cancelled.load() ? 1 : 0;
}

// bytes counts from the first downloaded byte, not from offset; the result is 0 unless the
// transfer failed.
int Download::waitForBytes(std::uint64_t bytes)
{
    std::unique_lock<std::mutex> lock(m_lock);
    m_changed.wait(lock, [&] { return m_failure || m_ended || m_cancelled.load() || m_data.size() >= bytes; });
    return m_failure;
}

void Download::cancel()
{
    // An atomic flag lets the curl callbacks check it without taking m_lock, and the notify wakes
    // read and waitForBytes.
    m_cancelled.store(true);
    m_changed.notify_all();
}

void Download::finish()
{
    if (!m_thread.joinable())
        return;
    // When the last owner drops inside run, this runs on the transfer thread itself, where joining
    // would throw; detaching lets it finish.
    if (m_thread.get_id() == std::this_thread::get_id())
        m_thread.detach();
    else
        m_thread.join();
}

// A true result means the transfer has already ended, and run will not call downloadEnded for this
// channel.
bool Download::attach(const std::shared_ptr<Channel>& channel)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_owner = channel;
    return m_ended;
}

std::uint64_t Download::downloaded() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_options.offset + m_data.size();
}

std::uint64_t Download::end() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    // All ones until a Content-Length header arrives or the transfer ends.
    return m_contentLength;
}

int Download::read(std::uint8_t* buffer, int size)
{
    std::unique_lock<std::mutex> lock(m_lock);
    // Blocks until unread bytes exist, the transfer ends or it is cancelled.
    m_changed.wait(lock, [&] {
        return m_cancelled.load() || m_ended || m_readPosition < static_cast<std::int64_t>(m_data.size());
    });
    const std::int64_t available = static_cast<std::int64_t>(m_data.size()) - m_readPosition;
    // A position at or past the buffered end after the transfer ended, or any cancel, reads as end
    // of file.
    if (available <= 0 || m_cancelled.load())
        return AVERROR_EOF;
    // With 10 bytes held, position 4 and size 32, this copies 6 bytes and leaves the position at
    // 10.
    const int count = static_cast<int>(std::min<std::int64_t>(available, size));
    std::memcpy(buffer, m_data.data() + m_readPosition, static_cast<std::size_t>(count));
    m_readPosition += count;
    return count;
}

std::int64_t Download::seek(std::int64_t offset, int whence)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Positions of the decoder count from the first byte downloaded.
    const std::int64_t size =
        m_contentLength == ~0ULL ? -1 : static_cast<std::int64_t>(m_contentLength - m_options.offset);
    // AVSEEK_FORCE is masked off and ignored, and no seek ever starts a new request: it only moves
    // the position within the buffer.
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
        // -1 tells the decoder the size is unknown.
        return size;
    case SEEK_SET:
        m_readPosition = offset;
        return m_readPosition;
    case SEEK_CUR:
        m_readPosition += offset;
        return m_readPosition;
    case SEEK_END:
        if (size < 0)
            return AVERROR(ENOSYS);
        // With an end of 6000 and offset 1000 the size is 5000, so SEEK_END with -100 moves to
        // 4900.
        m_readPosition = size + offset;
        return m_readPosition;
    default:
        return AVERROR(EINVAL);
    }
}

} // namespace BassStandIn
