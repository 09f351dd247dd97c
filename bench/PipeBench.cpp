// The pipe between two processes: round trips of one small and one large message, and one-way
// throughput of small messages, against a raw Unix-domain socket carrying the same frame bytes to a
// second process that echoes them with blocking calls.
#include "BenchSupport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/Ipc/Serialization.h"
#include "app/Ipc/Worker.h"
#include <QString>

#include "app/ProcessType.h"
#include "platform/cef/CefMessageLoop.h"

namespace {

using Kelvra::Ipc::Worker;
using Bytes = std::vector<std::uint8_t>;

const char* const pipeName = "orvane-bench-pipe";
const char* const syncName = "bench_sync";
constexpr int throughputBatch = 1000;

// ---- Raw frames over a socket, with blocking calls

bool sendAll(int fd, const std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool receiveAll(int fd, std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t got = ::recv(fd, data, size, 0);
        if (got <= 0)
            return false;
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

Bytes frameOf(const Bytes& body)
{
    Bytes frame(4 + body.size());
    const auto length = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i)
        frame[i] = static_cast<std::uint8_t>(length >> (8 * i));
    std::copy(body.begin(), body.end(), frame.begin() + 4);
    return frame;
}

// The next frame's body into body; false when the peer is gone.
bool receiveFrame(int fd, Bytes& body)
{
    std::uint8_t length[4];
    if (!receiveAll(fd, length, 4))
        return false;
    body.resize(static_cast<std::uint32_t>(length[0]) | (length[1] << 8) | (length[2] << 16)
        | (static_cast<std::uint32_t>(length[3]) << 24));
    return receiveAll(fd, body.data(), body.size());
}

// The start of a one-way message's body: its type tag, its name's length and its name in UTF-16LE.
Bytes oneWayPrefix()
{
    const std::string name = "bench_oneway";
    Bytes prefix = {VTYPE_STRING, 0, 0, 0, static_cast<std::uint8_t>(name.size() * 2), 0, 0, 0};
    for (const char c : name) {
        prefix.push_back(static_cast<std::uint8_t>(c));
        prefix.push_back(0);
    }
    return prefix;
}

// The raw child: echoes every frame but the one-way ones, as the pipe's child does. A frame is
// received into one buffer, which only ever grows, its length first, and sent back from it as it came.
const Bench::ChildRole rawEcho("pipe-raw-echo", [](int fd) {
    const Bytes skipped = oneWayPrefix();
    Bytes frame(4);
    for (;;) {
        if (!receiveAll(fd, frame.data(), 4))
            break;
        const std::size_t length = static_cast<std::uint32_t>(frame[0]) | (frame[1] << 8) | (frame[2] << 16)
            | (static_cast<std::uint32_t>(frame[3]) << 24);
        if (frame.size() < 4 + length)
            frame.resize(4 + length);
        if (!receiveAll(fd, frame.data() + 4, length))
            break;
        if (length >= skipped.size() && std::equal(skipped.begin(), skipped.end(), frame.begin() + 4))
            continue;
        if (!sendAll(fd, frame.data(), 4 + length))
            break;
    }
    return 0;
});

bool sendRawFrame(int fd, const Bytes& frame) { return sendAll(fd, frame.data(), frame.size()); }

// ---- The pipe's child: a render process that echoes every message but the one-way ones

std::atomic<Worker*> childWorker{nullptr};

const Bench::ChildRole pipeEcho("pipe-echo", [](int control) {
    Kelvra::parseProcessType(QStringLiteral("--type=renderer"));
    CefStandIn::startThreads(CefStandIn::ProcessKind::Renderer);
    const boost::shared_ptr<Worker> worker = Worker::make(pipeName, [](CefRefPtr<CefProcessMessage> message) {
        const std::string name = message ? message->GetName().ToString() : std::string();
        if (name == syncName || name.rfind("bench_echo", 0) == 0)
            childWorker.load()->send(message);
        return true;
    });
    childWorker = worker.get();
    worker->start();
    // Runs until the parent closes the control socket.
    char byte;
    while (::recv(control, &byte, 1, 0) > 0) {
    }
    ::_exit(0);
    return 0;
});

// ---- The parent's side of both channels

class PipeChannels {
public:
    static PipeChannels& instance()
    {
        // Kept for the life of the run: its threads and children end with the process.
        static PipeChannels* channels = new PipeChannels;
        return *channels;
    }

    // Sends the message and waits for the echo of the next message named like it.
    void roundTrip(const CefRefPtr<CefProcessMessage>& message)
    {
        const std::uint64_t wanted = m_received.load() + 1;
        m_worker->send(message);
        waitForReceived(wanted);
    }

    // Sends the messages, then a sync message, and waits for the sync's echo.
    void oneWay(const std::vector<CefRefPtr<CefProcessMessage>>& messages)
    {
        for (const CefRefPtr<CefProcessMessage>& message : messages)
            m_worker->send(message);
        roundTrip(CefProcessMessage::Create(syncName));
    }

    void rawRoundTrip(const Bytes& frame)
    {
        if (!sendRawFrame(m_raw.socket, frame) || !receiveFrame(m_raw.socket, m_rawReply))
            throw std::runtime_error("raw echo failed");
    }

    int rawSocket() const { return m_raw.socket; }

private:
    PipeChannels()
    {
        m_worker = Worker::create(pipeName, [this](CefRefPtr<CefProcessMessage>) {
            {
                std::lock_guard<std::mutex> guard(m_mutex);
                ++m_received;
            }
            m_changed.notify_all();
            return true;
        });
        m_pipeChild = Bench::startChild("pipe-echo");
        m_raw = Bench::startChild("pipe-raw-echo");
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!m_worker->isConnected()) {
            if (std::chrono::steady_clock::now() > end)
                throw std::runtime_error("the pipe's second process never connected");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void waitForReceived(std::uint64_t wanted)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_received.load() >= wanted; }))
            throw std::runtime_error("no echo from the pipe's second process");
    }

    boost::shared_ptr<Worker> m_worker;
    Bench::Child m_pipeChild;
    Bench::Child m_raw;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::atomic<std::uint64_t> m_received{0};
    Bytes m_rawReply;
};

CefRefPtr<CefProcessMessage> smallMessage(const char* name)
{
    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    body->SetString(u"title", u"A Song Title");
    body->SetString(u"artist", u"An Artist");
    body->SetString(u"album", u"Some Album");
    body->SetString(u"genre", u"Rock");
    body->SetString(u"id", u"tr-12345");
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(name);
    message->GetArgumentList()->SetDictionary(0, body);
    return message;
}

CefRefPtr<CefProcessMessage> largeMessage()
{
    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    body->SetString(u"text", CefString(std::u16string(1000000, u'x')));
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create("bench_echo_large");
    message->GetArgumentList()->SetDictionary(0, body);
    return message;
}

Bytes frameOfMessage(const CefRefPtr<CefProcessMessage>& message)
{
    return frameOf(*Kelvra::Ipc::Serialization::serialize(message));
}

void compareRoundTrips(benchmark::State& state, const CefRefPtr<CefProcessMessage>& message)
{
    PipeChannels& channels = PipeChannels::instance();
    const Bytes frame = frameOfMessage(message);
    Bench::compare(state, [&] { channels.roundTrip(message); }, [&] { channels.rawRoundTrip(frame); });
}

void BM_PipeRoundTripSmall(benchmark::State& state)
{
    compareRoundTrips(state, smallMessage("bench_echo_small"));
}
BENCHMARK(BM_PipeRoundTripSmall)->Unit(benchmark::kMicrosecond);

void BM_PipeRoundTripLarge(benchmark::State& state)
{
    compareRoundTrips(state, largeMessage());
}
BENCHMARK(BM_PipeRoundTripLarge)->Unit(benchmark::kMillisecond);

// Per message: the project's side sends each message through the pipe; the raw side writes each
// frame with its own blocking call. Both end a batch with one round trip.
void BM_PipeOneWaySmall(benchmark::State& state)
{
    PipeChannels& channels = PipeChannels::instance();
    const std::vector<CefRefPtr<CefProcessMessage>> messages(throughputBatch, smallMessage("bench_oneway"));
    const Bytes frame = frameOfMessage(messages.front());
    const Bytes syncFrame = frameOfMessage(CefProcessMessage::Create(syncName));
    Bench::compare(
        state, [&] { channels.oneWay(messages); },
        [&] {
            for (int i = 0; i < throughputBatch; ++i)
                sendRawFrame(channels.rawSocket(), frame);
            channels.rawRoundTrip(syncFrame);
        });
    state.SetItemsProcessed(state.iterations() * throughputBatch);
}
BENCHMARK(BM_PipeOneWaySmall)->Unit(benchmark::kMillisecond);

} // namespace

namespace {

// The frame coding alone, without the processes: a large message serialised and read back, against
// copying its bytes twice.
void BM_PipeFrameCodingLarge(benchmark::State& state)
{
    const CefRefPtr<CefProcessMessage> message = largeMessage();
    const Bytes frame = frameOfMessage(message);
    Bytes copy;
    Bench::compare(
        state,
        [&] {
            const boost::shared_ptr<Bytes> body = Kelvra::Ipc::Serialization::serialize(message);
            benchmark::DoNotOptimize(Kelvra::Ipc::Serialization::deserialize(body->data(), body->size()).get());
        },
        [&] {
            copy.assign(frame.begin(), frame.end());
            Bytes back(copy.begin(), copy.end());
            benchmark::DoNotOptimize(back.data());
        });
}
BENCHMARK(BM_PipeFrameCodingLarge)->Unit(benchmark::kMillisecond);

} // namespace
