// The download tests' fixture: the client on the test thread, which is the framework's UI thread,
// against an HTTPS loopback server whose certificate the URL requests trust, with every signal the
// client emits recorded in order.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QVariantMap>

#include "bridge/Network/FileDownload.h"
#include "bridge/Network/HTTPClient.h"
#include "native/Util/StorageLocations.h"
#include "platform/cef/CefMessageLoop.h"
#include "platform/cef/CefURLRequest.h"
#include "support/LogCapture.h"
#include "support/LoopbackHttpServer.h"
#include "support/TempHome.h"

namespace DownloadTesting {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kelvra::Api::HTTPClient;
using Kelvra::Api::HTTPResponseClient;
using Server = TestSupport::LoopbackHttpServer;

// One signal of the client, in the order the client emitted it.
struct Signal {
    enum Kind { Started, Stopped, Active, Progress, Success, Failure };
    Kind kind;
    uint handle = 0;
    uint timeout = 0;
    qint64 bytes = 0;
    qint64 total = 0;
    QVariantMap map{};
    Clock::time_point at{};
};

inline std::vector<Signal::Kind> kindsOf(const std::vector<Signal>& emitted)
{
    std::vector<Signal::Kind> kinds;
    for (const Signal& signal : emitted)
        kinds.push_back(signal.kind);
    return kinds;
}

inline QVariantMap errorMap(const char* type, const char* errorId)
{
    return {{"STATUS", "Error"}, {"type", type}, {"errorId", errorId}};
}

// "key=value" pairs in key order, for comparisons that read well when they fail.
inline std::string text(const QVariantMap& map)
{
    QStringList pairs;
    for (auto it = map.begin(); it != map.end(); ++it)
        pairs << it.key() + "=" + it.value().toString();
    return pairs.join(", ").toStdString();
}

// What a response client was told, per call.
class RecordingResponseClient : public HTTPResponseClient {
public:
    struct Success {
        uint handle;
        Foundation::StringImpl savedFile;
        std::string md5;
    };
    struct Progress {
        uint handle;
        qint64 bytes;
        qint64 total;
    };
    struct Failure {
        uint handle;
        Foundation::StringImpl errorId;
    };

    void success(uint handle, const Foundation::StringImpl& savedFile, const std::string& md5) override
    {
        successes.push_back({handle, savedFile, md5});
    }
    void progress(uint handle, qint64 bytes, qint64 total) override { progresses.push_back({handle, bytes, total}); }
    void failure(uint handle, const Foundation::StringImpl& errorId) override { failures.push_back({handle, errorId}); }

    std::vector<Success> successes;
    std::vector<Progress> progresses;
    std::vector<Failure> failures;

private:
    IMPLEMENT_REFCOUNTING(RecordingResponseClient);
};

// The client on the test thread, which is the framework's UI thread, against an HTTPS loopback server
// whose certificate the URL requests trust. Every handle a test starts must end with exactly one
// outcome; the fixture checks that at the end of each test.
class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Kelvra::Storage::InitStorageLocations());
        CefStandIn::startThreads(CefStandIn::ProcessKind::Browser);
        server = std::make_unique<Server>(Server::Scheme::Https);
        CefStandIn::setTrustedCertificate(server->certificateFile());
        logs = TestSupport::captureLogs();
    }

    void TearDown() override
    {
        if (client) {
            EXPECT_TRUE(pumpUntil([this] {
                return std::all_of(handles.begin(), handles.end(), [this](uint h) { return outcomes(h) > 0; });
            })) << "a transfer never reported its outcome";
            // Long enough for a second report (a late cancellation, a retried job) to arrive.
            pumpFor(500ms);
            for (uint handle : handles)
                EXPECT_EQ(outcomes(handle), 1u) << "handle " << handle;
            client.reset();
        }
        server.reset();
        CefStandIn::stopThreads();
        CefStandIn::setTrustedCertificate(std::string());
    }

    HTTPClient& makeClient(CefRefPtr<HTTPResponseClient> responseClient = nullptr)
    {
        client = std::make_unique<HTTPClient>(responseClient);
        record(*client, emitted);
        return *client;
    }

    static void record(HTTPClient& target, std::vector<Signal>& into)
    {
        std::vector<Signal>* list = &into;
        auto add = [list](Signal signal) {
            signal.at = Clock::now();
            list->push_back(signal);
        };
        QObject::connect(&target, &HTTPClient::networkRequestStarted, &target, [add](uint id, uint timeout) {
            add({Signal::Started, id, timeout});
        });
        QObject::connect(&target, &HTTPClient::networkRequestStopped, &target, [add](uint id) {
            add({Signal::Stopped, id});
        });
        QObject::connect(&target, &HTTPClient::networkRequestActive, &target, [add](uint id) {
            add({Signal::Active, id});
        });
        QObject::connect(&target, &HTTPClient::progress, &target, [add](uint id, qint64 bytes, qint64 total) {
            add({Signal::Progress, id, 0, bytes, total});
        });
        QObject::connect(&target, &HTTPClient::success, &target, [add](uint id, const QVariantMap& map) {
            add({Signal::Success, id, 0, 0, 0, map});
        });
        QObject::connect(&target, &HTTPClient::failure, &target, [add](uint id, const QVariantMap& map) {
            add({Signal::Failure, id, 0, 0, 0, map});
        });
    }

    uint download(const std::string& url, const QString& path, const QVariantMap& parameters = {})
    {
        const uint handle = client->downloadFile(QString::fromStdString(url), path, parameters);
        handles.push_back(handle);
        return handle;
    }

    // Runs the framework's UI tasks and Qt's posted events until the condition holds.
    static bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s)
    {
        const auto end = Clock::now() + timeout;
        while (!done()) {
            if (Clock::now() > end)
                return false;
            pumpOnce();
        }
        return true;
    }

    static void pumpFor(std::chrono::milliseconds duration)
    {
        const auto end = Clock::now() + duration;
        while (Clock::now() < end)
            pumpOnce();
    }

    static void pumpOnce()
    {
        CefDoMessageLoopWork();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(1ms);
    }

    std::vector<Signal> signalsOf(uint handle) const
    {
        std::vector<Signal> chosen;
        for (const Signal& signal : emitted) {
            if (signal.handle == handle)
                chosen.push_back(signal);
        }
        return chosen;
    }

    std::vector<Signal> signalsOf(uint handle, Signal::Kind kind) const
    {
        std::vector<Signal> chosen;
        for (const Signal& signal : signalsOf(handle)) {
            if (signal.kind == kind)
                chosen.push_back(signal);
        }
        return chosen;
    }

    std::size_t outcomes(uint handle) const
    {
        return signalsOf(handle, Signal::Success).size() + signalsOf(handle, Signal::Failure).size();
    }

    // The first outcome of the handle, after running the loops until there is one.
    Signal awaitOutcome(uint handle)
    {
        EXPECT_TRUE(pumpUntil([&] { return outcomes(handle) > 0; })) << "no outcome for " << handle;
        for (const Signal& signal : signalsOf(handle)) {
            if (signal.kind == Signal::Success || signal.kind == Signal::Failure)
                return signal;
        }
        return Signal{Signal::Stopped};
    }

    bool requestArrived(const std::string& path) const
    {
        for (const Server::Request& request : server->requests()) {
            if (request.path == path)
                return true;
        }
        return false;
    }

    QString inHome(const QString& relative) const { return QString::fromStdString(home.root()) + "/" + relative; }

    std::vector<TestSupport::LogEntry> logged(const std::string& event) const { return logs->withEvent(event); }

    static bool mentions(const TestSupport::LogEntry& entry, const std::string& text)
    {
        return entry.line.find(text) != std::string::npos;
    }

    // Runs only the framework's UI tasks, so that the URL request's callbacks run but nothing that
    // they queued for Qt is delivered yet.
    static bool pumpCefUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s)
    {
        const auto end = Clock::now() + timeout;
        while (!done()) {
            if (Clock::now() > end)
                return false;
            CefDoMessageLoopWork();
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // The transfers' temporary files in a folder.
    static QStringList tempFilesIn(const QString& folder) { return QDir(folder).entryList({"*.tmp"}, QDir::Files); }

    static QByteArray contentOf(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
    }

    // Whether this process holds the file open.
    static bool openHere(const QString& path)
    {
        const QString wanted = QFileInfo(path).canonicalFilePath();
        for (const QFileInfo& descriptor : QDir("/proc/self/fd").entryInfoList(QDir::Files | QDir::System)) {
            if (descriptor.symLinkTarget() == wanted)
                return true;
        }
        return false;
    }

    // A body whose every position is recognisable, so a reordered or repeated piece shows.
    static std::string patternBody(std::size_t size)
    {
        std::string body;
        for (std::size_t i = 0; body.size() < size; ++i)
            body += std::to_string(i) + ',';
        body.resize(size);
        return body;
    }

    // A body that takes about pieces × delay to arrive.
    static Server::Response slowResponse(std::size_t pieces, std::chrono::milliseconds delay)
    {
        Server::Response response{200, "OK", {}, std::string(pieces * 100, 'b')};
        response.chunked = true;
        response.chunkSize = 100;
        response.pieceDelay = delay;
        return response;
    }

    // A body that stalls: the headers come at once, the body only after the server has gone.
    static Server::Response stallingResponse()
    {
        Server::Response response{200, "OK", {}, std::string(64, 's')};
        response.chunkSize = 64;
        response.pieceDelay = 60s;
        return response;
    }

    TestSupport::ScopedTempHome home;
    std::unique_ptr<Server> server;
    std::shared_ptr<TestSupport::LogRecords> logs;
    std::unique_ptr<HTTPClient> client;
    std::vector<Signal> emitted;
    std::vector<uint> handles;
};

} // namespace DownloadTesting
