// The page's device-authentication object on the render thread: what its "credentials" requests look
// like, what it logs (lengths, never values), how it keeps each request until that request's own
// clean-up has run, and what happens when it is destroyed while a request is still out.
//
// The framework runs in single-process mode: the browser's threads and the render main thread (7) in
// this process. A recording handler factory stands in for the browser's "credentials" handler, so each
// request can be inspected and its completion held back and released in any order.

#include <gtest/gtest.h>

#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "native/Util/Logging.h"
#include "platform/cef/CefMessageLoop.h"
#include "platform/cef/CefParser.h"
#include "platform/cef/CefRequest.h"
#include "platform/cef/CefScheme.h"
#include "platform/cef/CefTask.h"
#include "storage/DeviceAuth.h"
#include "support/LogCapture.h"

namespace {

using TestSupport::asFieldValue;

using Kelvra::Api::DeviceAuth;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The single deadline for every wait in this file: onRenderer's wait for its task and each
// deviceAuthWaitUntil poll give up after ten seconds and report false, so a stuck render thread
// fails the test instead of hanging it.
constexpr auto deviceAuthDeadline = 10s;

// Runs the work on the render thread and returns once it has run.
bool onRenderer(std::function<void()> work)
{
    // The flag and its mutex are shared by the posting thread and the render task through a
    // shared_ptr, so a task that runs after a timed-out wait still finds them alive.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };
    auto state = std::make_shared<State>();
    auto shared = std::make_shared<std::function<void()>>(std::move(work));
    // The closure captures only the two shared pointers, and the work runs before done is set, so
    // a true result means the work has finished.
    const bool posted = CefPostTask(TID_RENDERER, CefCreateClosureTask([state, shared] {
        (*shared)();
        std::lock_guard<std::mutex> guard(state->mutex);
        state->done = true;
        state->changed.notify_all();
    }));
    // A failed post means the task will never run, so returning at once avoids waiting out the
    // whole deadline.
    if (!posted)
        return false;
    std::unique_lock<std::mutex> lock(state->mutex);
    // The predicate is rechecked after every wakeup, so a spurious wakeup cannot end the wait
    // early and a notify sent before the wait began is not lost. The result is false only if done
    // is still false at the deadline.
    return state->changed.wait_for(lock, deviceAuthDeadline, [&] { return state->done; });
}

// Polls on the calling thread every 2 ms. The condition is always checked before the clock, so a
// condition that is already true returns true at once, and the last check happens just before the
// deadline is found passed.
bool deviceAuthWaitUntil(const std::function<bool()>& condition)
{
    const Clock::time_point end = Clock::now() + deviceAuthDeadline;
    while (!condition()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// ---- The stand-in for the browser's handler

struct SeenRequest {
    // A copy of the request's fields, taken inside the factory's Create, so tests can inspect them
    // after the request itself is gone.
    std::string method;
    std::string url;
    CefRequest::HeaderMap headers;
    bool hasPostData = false;
    int flags = 0;
};

// What the recording handler does with the next requests.
enum class Answer {
    Serve, // handles the request and lets it continue at once
    Hold, // handles the request; it continues when the test releases it
    NoHandler, // the factory gives no handler
    Decline, // the handler does not handle the request
    HandlerCancels, // the handler cancels the request
};

// One instance is shared by the factory, every handler and the test. Create and ProcessRequest run
// on browser threads while the test reads from its own thread, so every member sits behind the one
// mutex.
class Recorder {
public:
    void setAnswer(Answer answer)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_answer = answer;
    }
    Answer answer() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_answer;
    }

    // Every request that reaches the factory is recorded, including one the factory then refuses.
    // The request is read before the lock is taken, so no request call runs under the mutex.
    void record(CefRefPtr<CefRequest> request)
    {
        SeenRequest seen;
        seen.method = request->GetMethod().ToString();
        seen.url = request->GetURL().ToString();
        request->GetHeaderMap(seen.headers);
        seen.hasPostData = request->GetPostData() != nullptr;
        seen.flags = request->GetFlags();
        std::lock_guard<std::mutex> guard(m_mutex);
        m_requests.push_back(seen);
    }
    std::vector<SeenRequest> requests() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_requests;
    }
    std::size_t count() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_requests.size();
    }
    // The parameter shadows count(), so the lambda reaches the member through this. It waits for
    // at least that many requests, so extra requests do not make it fail.
    bool waitForRequests(std::size_t count) const
    {
        return deviceAuthWaitUntil([&] { return this->count() >= count; });
    }

    // Keeping the callback keeps the request unfinished until release calls Continue on it, or
    // until dropHeld lets the reference go.
    void hold(CefRefPtr<CefCallback> callback)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_held.push_back(callback);
    }
    // Lets the held request of that arrival index (0 = first held) continue.
    void release(std::size_t index)
    {
        // The swap leaves a null slot instead of erasing it. Later indices stay fixed, a second
        // release of the same index does nothing, and heldCount still counts released slots: after
        // release(0) with one held request, heldCount is still 1.
        CefRefPtr<CefCallback> callback;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (index < m_held.size())
                std::swap(callback, m_held[index]);
        }
        // Continue is called after the lock is dropped, so nothing it runs on this thread happens
        // while the mutex is held.
        if (callback)
            callback->Continue();
    }
    std::size_t heldCount() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_held.size();
    }
    // TearDown calls this to let go of requests that were never released before the threads stop.
    void dropHeld()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_held.clear();
    }

private:
    mutable std::mutex m_mutex;
    Answer m_answer = Answer::Serve;
    std::vector<SeenRequest> m_requests;
    std::vector<CefRefPtr<CefCallback>> m_held;
};

// A new handler is made for each request. The answer is read when ProcessRequest runs, not when
// the handler is made.
class RecordingHandler : public CefResourceHandler {
public:
    explicit RecordingHandler(std::shared_ptr<Recorder> recorder)
        : m_recorder(std::move(recorder))
    {
    }
    bool ProcessRequest(CefRefPtr<CefRequest>, CefRefPtr<CefCallback> callback) override
    {
        switch (m_recorder->answer()) {
        case Answer::Decline:
            // Returning false tells CEF the handler will not process the request, so the request
            // is cancelled without the callback being used.
            return false;
        case Answer::HandlerCancels:
            callback->Cancel();
            return true;
        case Answer::Hold:
            m_recorder->hold(callback);
            return true;
        // This covers Serve; NoHandler never gets here because the factory has already returned
        // null.
        default:
            callback->Continue();
            return true;
        }
    }
    // A served request gets status 200 and a zero length, so no body is expected.
    void GetResponseHeaders(CefRefPtr<CefResponse> response, std::int64_t& responseLength, CefString&) override
    {
        response->SetStatus(200);
        responseLength = 0;
    }
    // Returning false with zero bytes read marks the response as complete.
    bool ReadResponse(void*, int, int& bytesRead, CefRefPtr<CefCallback>) override
    {
        bytesRead = 0;
        return false;
    }
    bool CanGetCookie(const CefCookie&) override { return false; }
    bool CanSetCookie(const CefCookie&) override { return false; }
    void Cancel() override { }

private:
    std::shared_ptr<Recorder> m_recorder;
    IMPLEMENT_REFCOUNTING(RecordingHandler);
};

// Records every request before deciding anything. Returning null for NoHandler leaves the request
// without a handler, and a fresh handler otherwise shares the same recorder.
class RecordingFactory : public CefSchemeHandlerFactory {
public:
    explicit RecordingFactory(std::shared_ptr<Recorder> recorder)
        : m_recorder(std::move(recorder))
    {
    }
    CefRefPtr<CefResourceHandler> Create(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString&,
                                         CefRefPtr<CefRequest> request) override
    {
        m_recorder->record(request);
        if (m_recorder->answer() == Answer::NoHandler)
            return nullptr;
        return new RecordingHandler(m_recorder);
    }

private:
    std::shared_ptr<Recorder> m_recorder;
    IMPLEMENT_REFCOUNTING(RecordingFactory);
};

// ---- Log records of the category "DeviceAuth"

struct DeviceAuthRecord {
    // For plain records this is the whole word, such as "INFO"; for structured records it is the
    // single letter of the entry, such as "W".
    std::string level;
    std::string function;
    std::string text; // the event for structured records
};

// recordsOf matches these names exactly against the function part of plain records.
const std::string saveFunction = "Kelvra::Api::DeviceAuth::saveDeviceCredentials";
const std::string clearFunction = "Kelvra::Api::DeviceAuth::clearDeviceCredentials";

class DeviceAuthTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Logs are captured before the threads start, so any record they write is caught. The
        // factory uses an empty domain name, which for this scheme matches any host.
        logs = TestSupport::captureLogs();
        CefStandIn::startThreads(CefStandIn::ProcessKind::SingleProcess);
        ASSERT_TRUE(CefRegisterSchemeHandlerFactory("credentials", "", new RecordingFactory(recorder)));
    }

    void TearDown() override
    {
        // Objects still alive are deleted on the render thread while it still runs. Only then are
        // held requests dropped, the threads stopped and the factories cleared.
        if (!objects.empty()) {
            onRenderer([this] {
                for (DeviceAuth* object : objects)
                    delete object;
            });
        }
        objects.clear();
        recorder->dropHeld();
        CefStandIn::stopThreads();
        CefClearSchemeHandlerFactories();
    }

    // A new object made on the render thread; the fixture destroys it there.
    DeviceAuth* makeDeviceAuth()
    {
        // made stays null if the render task did not run in time; such an object is neither
        // tracked nor returned.
        DeviceAuth* made = nullptr;
        EXPECT_TRUE(onRenderer([&] { made = new DeviceAuth(nullptr); }));
        if (made)
            objects.push_back(made);
        return made;
    }

    void destroy(DeviceAuth* object)
    {
        // Untracking comes first, so TearDown never deletes the object a second time.
        objects.erase(std::remove(objects.begin(), objects.end(), object), objects.end());
        EXPECT_TRUE(onRenderer([object] { delete object; }));
    }

    int pendingOf(DeviceAuth* object)
    {
        // The count stays -1 when the render task does not run in time, and no wait for a real
        // count ever matches -1.
        int count = -1;
        EXPECT_TRUE(onRenderer([&] { count = object->pendingRequestCount(); }));
        return count;
    }

    bool waitForPending(DeviceAuth* object, int count)
    {
        // Each poll posts and waits for a fresh render task, so the count is always read on the
        // render thread.
        return deviceAuthWaitUntil([&] { return pendingOf(object) == count; });
    }

    // The category's records in order: plain ones ("INFO in DeviceAuth ..., function F : text") and
    // structured ones (event as text, function as the record writes field values).
    std::vector<DeviceAuthRecord> records() const
    {
        static const std::regex plain(
            R"(^\S+\s+\S+ (TRACE|DEBUG|INFO|WARNING|ERROR) in DeviceAuth(?: line \d+)?(?:, function (\S+))? :(?: (.*))?$)");
        std::vector<DeviceAuthRecord> found;
        for (const TestSupport::LogEntry& entry : logs->entries()) {
            std::smatch match;
            // Structured entries are recognised by their category. Plain lines are tried only when
            // the entry has no event, and the regex must then match the whole line.
            if (entry.category == "DeviceAuth")
                found.push_back({std::string(1, entry.level), entry.field("function"), entry.event});
            else if (entry.event.empty() && std::regex_match(entry.line, match, plain))
                found.push_back({match[1].str(), match[2].str(), match[3].str()});
        }
        return found;
    }

    // "LEVEL text" of the records written by one function, in order.
    std::vector<std::string> recordsOf(const std::string& function) const
    {
        std::vector<std::string> lines;
        for (const DeviceAuthRecord& record : records()) {
            if (record.function == function)
                lines.push_back(record.level + " " + record.text);
        }
        return lines;
    }

    // Records of the request client's destructor: one per client released.
    std::size_t clientsReleased() const
    {
        std::size_t count = 0;
        for (const DeviceAuthRecord& record : records()) {
            // Matching only the end of the name lets any namespace prefix count. Each such record
            // must be INFO with empty text, one per released client.
            const std::string suffix = "dummyClient::~dummyClient";
            if (record.function.size() >= suffix.size()
                && record.function.compare(record.function.size() - suffix.size(), suffix.size(), suffix) == 0) {
                EXPECT_EQ(record.level, "INFO");
                EXPECT_EQ(record.text, "");
                ++count;
            }
        }
        return count;
    }

    std::shared_ptr<TestSupport::LogRecords> logs;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::vector<DeviceAuth*> objects;
};

using Lines = std::vector<std::string>;

// present tells a header that is sent empty apart from one that is missing; the value alone
// returns the same empty string for both.
std::u16string header(const CefRequest::HeaderMap& headers, const char* name, bool& present)
{
    const auto found = headers.find(CefString(name));
    present = found != headers.end();
    return present ? found->second.ToString16() : std::u16string();
}

// ---- The object the page sees

TEST_F(DeviceAuthTest, IsTheNamedChildOfItsModuleAndOffersThePageItsFiveMethods)
{
    QObject* module = nullptr;
    DeviceAuth* auth = nullptr;
    // The module and its child are both made on the render thread. The object is not tracked by
    // the fixture, because the module deletes it.
    ASSERT_TRUE(onRenderer([&] {
        module = new QObject();
        auth = new DeviceAuth(module);
    }));
    EXPECT_EQ(auth->objectName(), QStringLiteral("DeviceAuth"));
    EXPECT_EQ(auth->parent(), module);
    EXPECT_EQ(module->findChild<DeviceAuth*>(QStringLiteral("DeviceAuth")), auth);

    struct Method {
        const char* signature;
        int returnType;
    };
    // Each signature is normalized before lookup, so spacing cannot hide a method. Each one must
    // be invokable, public and have this return type.
    const Method methods[] = {
        {"saveDeviceCredentials(QString,QString)", QMetaType::Void},
        {"clearDeviceCredentials()", QMetaType::Void},
        {"hasDeviceCredentials()", QMetaType::Bool},
        {"getEndpointFilters()", QMetaType::QStringList},
        {"setEndpointFilters(QStringList)", QMetaType::Void},
    };
    const QMetaObject* meta = auth->metaObject();
    EXPECT_STREQ(meta->className(), "Kelvra::Api::DeviceAuth");
    for (const Method& method : methods) {
        const int index = meta->indexOfMethod(QMetaObject::normalizedSignature(method.signature).constData());
        ASSERT_GE(index, 0) << method.signature << " is not invokable";
        const QMetaMethod found = meta->method(index);
        EXPECT_EQ(found.returnType(), method.returnType) << method.signature;
        EXPECT_EQ(found.access(), QMetaMethod::Public) << method.signature;
    }

    // The module owns it: it goes with the module.
    ASSERT_TRUE(onRenderer([&] { delete module; }));
}

// Waiting for no pending requests makes the second read come after the save's request has fully
// completed; the result is false both times.
TEST_F(DeviceAuthTest, HasDeviceCredentialsIsFalseBeforeAndAfterASave)
{
    DeviceAuth* auth = makeDeviceAuth();
    bool before = true;
    bool after = true;
    ASSERT_TRUE(onRenderer([&] {
        before = auth->hasDeviceCredentials();
        auth->saveDeviceCredentials("token", "key");
    }));
    ASSERT_TRUE(waitForPending(auth, 0));
    ASSERT_TRUE(onRenderer([&] { after = auth->hasDeviceCredentials(); }));
    EXPECT_FALSE(before);
    EXPECT_FALSE(after);
}

TEST_F(DeviceAuthTest, EndpointFiltersAreDeprecatedIgnoredAndAlwaysEmpty)
{
    DeviceAuth* auth = makeDeviceAuth();
    QStringList first{"stale"};
    QStringList second{"stale"};
    ASSERT_TRUE(onRenderer([&] {
        first = auth->getEndpointFilters();
        auth->setEndpointFilters({"https://a.example/*", "https://b.example/*"});
        second = auth->getEndpointFilters();
    }));
    EXPECT_TRUE(first.isEmpty());
    EXPECT_TRUE(second.isEmpty()) << "the filters set were kept: " << second.join(", ").toStdString();

    // Three warnings in call order, one per call, none of them from the set filters. Structured
    // records carry a one-letter level and the event as text.
    const Lines expected{
        "W getEndpointFiltersDeprecated",
        "W setEndpointFiltersDeprecated",
        "W getEndpointFiltersDeprecated",
    };
    Lines seen;
    std::vector<std::string> functions;
    for (const DeviceAuthRecord& record : records()) {
        if (record.text.find("EndpointFilters") != std::string::npos) {
            seen.push_back(record.level + " " + record.text);
            functions.push_back(record.function);
        }
    }
    EXPECT_EQ(seen, expected);
    // The functions are compared in the form structured records give field values, hence
    // asFieldValue.
    const std::vector<std::string> expectedFunctions{
        asFieldValue("Kelvra::Api::DeviceAuth::getEndpointFilters"),
        asFieldValue("Kelvra::Api::DeviceAuth::setEndpointFilters"),
        asFieldValue("Kelvra::Api::DeviceAuth::getEndpointFilters"),
    };
    EXPECT_EQ(functions, expectedFunctions);
    // The filter calls must not start any request.
    EXPECT_EQ(recorder->count(), 0u) << "the filters started a request";
}

// ---- The requests

TEST_F(DeviceAuthTest, SaveSendsAGetOfTheCredentialsSchemeWithBothValuesAsHeaders)
{
    struct Case {
        const char* name;
        QString token;
        QString signingKey;
        int tokenLength;
        int keyLength;
    };
    // Lengths are UTF-16 code units: "tök€n" is 5, "a" plus one emoji is 1 + 2 = 3, and two keys
    // outside the BMP are 2 + 2 = 4.
    const Case cases[] = {
        {"plain", "tok-123", "key-4567", 7, 8},
        // An empty token is still sent; what it means is for the browser side to decide.
        {"empty token", "", "key", 0, 3},
        {"both empty", "", "", 0, 0},
        {"non-ASCII", QString::fromUtf8(u8"tök€n"), QString::fromUtf8(u8"ключ"), 5, 4},
        // Counted as the page's strings count them: a character outside the BMP is two.
        {"outside the BMP", QString::fromUtf8(u8"a\U0001F600"), QString::fromUtf8(u8"\U0001F511\U0001F511"), 3, 4},
        {"long key", "t", QString(2048, QChar('k')), 1, 2048},
    };
    DeviceAuth* auth = makeDeviceAuth();
    // The recorder keeps every request across cases, so index walks its list. The logs are cleared
    // for each case, so recordsOf sees only this save.
    std::size_t index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs->clear();
        ASSERT_TRUE(onRenderer([&] { auth->saveDeviceCredentials(c.token, c.signingKey); }));
        ASSERT_TRUE(recorder->waitForRequests(index + 1));
        const SeenRequest seen = recorder->requests().at(index++);

        EXPECT_EQ(seen.method, "GET");
        CefURLParts parts;
        ASSERT_TRUE(CefParseURL(seen.url, parts)) << seen.url;
        EXPECT_EQ(CefString(parts.scheme).ToString(), "credentials");
        EXPECT_FALSE(CefString(parts.host).empty()) << seen.url;
        EXPECT_TRUE(CefString(parts.username).empty() && CefString(parts.password).empty()
                    && CefString(parts.port).empty() && CefString(parts.query).empty()
                    && CefString(parts.fragment).empty())
            << seen.url;
        const std::string path = CefString(parts.path).ToString();
        EXPECT_TRUE(path.empty() || path == "/") << seen.url;
        EXPECT_FALSE(seen.hasPostData);
        EXPECT_EQ(seen.flags, 0);

        // Exactly two headers, each carrying its value unchanged and compared as UTF-16.
        EXPECT_EQ(seen.headers.size(), 2u);
        bool hasToken = false;
        bool hasKey = false;
        EXPECT_EQ(header(seen.headers, "qvzToken", hasToken), c.token.toStdU16String());
        EXPECT_EQ(header(seen.headers, "signingKey", hasKey), c.signingKey.toStdU16String());
        EXPECT_TRUE(hasToken);
        EXPECT_TRUE(hasKey);

        // One record with empty text, then one length per value; the values themselves never
        // appear.
        const Lines expected{
            "INFO ",
            "INFO Input qvzToken length: " + std::to_string(c.tokenLength),
            "INFO Input signingKey length: " + std::to_string(c.keyLength),
        };
        EXPECT_EQ(recordsOf(saveFunction), expected);
    }
}

TEST_F(DeviceAuthTest, SaveNeverLogsTheValues)
{
    const QString token = "TOKEN-2f9c41d7";
    const QString signingKey = "KEY-8be05a13";
    DeviceAuth* auth = makeDeviceAuth();
    // Waiting for both the request and its clean-up means records written on completion are
    // checked as well. The size check keeps the loop from passing with no records at all.
    ASSERT_TRUE(onRenderer([&] { auth->saveDeviceCredentials(token, signingKey); }));
    ASSERT_TRUE(recorder->waitForRequests(1));
    ASSERT_TRUE(waitForPending(auth, 0));
    ASSERT_GT(logs->size(), 0u);
    for (const TestSupport::LogEntry& entry : logs->entries()) {
        EXPECT_EQ(entry.line.find(token.toStdString()), std::string::npos) << entry.line;
        EXPECT_EQ(entry.line.find(signingKey.toStdString()), std::string::npos) << entry.line;
    }
}

TEST_F(DeviceAuthTest, ClearSendsTheSameRequestWithoutAnyHeader)
{
    DeviceAuth* auth = makeDeviceAuth();
    // Both calls run in one render task. The clear request is then compared field by field with
    // the save's.
    ASSERT_TRUE(onRenderer([&] {
        auth->saveDeviceCredentials("token", "key");
        auth->clearDeviceCredentials();
    }));
    ASSERT_TRUE(recorder->waitForRequests(2));
    const std::vector<SeenRequest> seen = recorder->requests();
    const SeenRequest& save = seen.at(0);
    const SeenRequest& clear = seen.at(1);

    EXPECT_EQ(clear.method, "GET");
    EXPECT_EQ(clear.url, save.url) << "both go to the one credentials address";
    EXPECT_TRUE(clear.headers.empty()) << clear.headers.size() << " header(s) sent";
    EXPECT_FALSE(clear.hasPostData);
    EXPECT_EQ(clear.flags, 0);

    EXPECT_EQ(recordsOf(clearFunction), Lines{"INFO "});
}

// ---- Pending requests

TEST_F(DeviceAuthTest, ARequestIsPendingFromItsStartUntilItsCleanUpHasRun)
{
    recorder->setAnswer(Answer::Hold);
    DeviceAuth* auth = makeDeviceAuth();
    int afterCall = -1;
    ASSERT_TRUE(onRenderer([&] {
        auth->saveDeviceCredentials("token", "key");
        // Read in the same task as the call: the request counts as pending as soon as save
        // returns.
        afterCall = auth->pendingRequestCount();
    }));
    EXPECT_EQ(afterCall, 1);
    ASSERT_TRUE(recorder->waitForRequests(1));
    // The pause gives a held request time to be dropped from the count too early, if that would
    // happen. Until release, no client is freed.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(pendingOf(auth), 1) << "forgotten before it completed";
    EXPECT_EQ(clientsReleased(), 0u);

    recorder->release(0);
    EXPECT_TRUE(waitForPending(auth, 0));
    EXPECT_TRUE(deviceAuthWaitUntil([&] { return clientsReleased() == 1; })) << "the request's client was not released";
}

TEST_F(DeviceAuthTest, QuickCallsGetConsecutiveNumbersAndEachCleanUpRemovesOnlyItsOwnRequest)
{
    recorder->setAnswer(Answer::Hold);
    DeviceAuth* auth = makeDeviceAuth();

    // The first request's number, found by removing it: unknown numbers remove nothing.
    int first = 0;
    bool found = false;
    ASSERT_TRUE(onRenderer([&] {
        auth->saveDeviceCredentials("token", "key");
        // Numbers that match no request remove nothing, so the count stays 1 until the request's
        // own number comes up. The first number that empties it is that number.
        for (int number = -5; number <= 50 && !found; ++number) {
            auth->removePendingRequest(number);
            if (auth->pendingRequestCount() == 0) {
                first = number;
                found = true;
            }
        }
    }));
    ASSERT_TRUE(found) << "no number between -5 and 50 removed the request";
    ASSERT_TRUE(recorder->waitForRequests(1));
    recorder->release(0);
    // Its clean-up still comes and finds nothing to remove.
    ASSERT_TRUE(deviceAuthWaitUntil([&] { return clientsReleased() == 1; }));
    EXPECT_EQ(pendingOf(auth), 0);

    // Two quick calls: numbers first + 1 and first + 2.
    int afterCalls = -1;
    ASSERT_TRUE(onRenderer([&] {
        auth->saveDeviceCredentials("token", "key");
        auth->clearDeviceCredentials();
        afterCalls = auth->pendingRequestCount();
    }));
    // Both calls are counted at once. Held slots are now 0 (already released and null), 1 for save
    // and 2 for clear, so heldCount reaches 3.
    EXPECT_EQ(afterCalls, 2);
    ASSERT_TRUE(recorder->waitForRequests(3));
    ASSERT_TRUE(deviceAuthWaitUntil([&] { return recorder->heldCount() == 3; }));

    // The later one completes first: only it goes.
    recorder->release(2);
    ASSERT_TRUE(waitForPending(auth, 1));
    int afterOwnNumber = -1;
    int afterEarlierNumber = -1;
    ASSERT_TRUE(onRenderer([&] {
        auth->removePendingRequest(first + 2);
        afterOwnNumber = auth->pendingRequestCount();
        auth->removePendingRequest(first + 1);
        afterEarlierNumber = auth->pendingRequestCount();
    }));
    EXPECT_EQ(afterOwnNumber, 1) << "the completed request was not the one numbered first + 2";
    EXPECT_EQ(afterEarlierNumber, 0) << "the request still pending was not numbered first + 1";

    // Save's clean-up finds its number already removed, but its client is still released, which
    // makes three in all.
    recorder->release(1);
    EXPECT_TRUE(deviceAuthWaitUntil([&] { return clientsReleased() == 3; }));
    EXPECT_EQ(pendingOf(auth), 0);
}

TEST_F(DeviceAuthTest, CleanUpsRemoveRequestsInTheOrderTheyComplete)
{
    recorder->setAnswer(Answer::Hold);
    DeviceAuth* auth = makeDeviceAuth();
    ASSERT_TRUE(onRenderer([&] {
        auth->saveDeviceCredentials("a", "1");
        auth->saveDeviceCredentials("b", "2");
        auth->clearDeviceCredentials();
    }));
    ASSERT_TRUE(deviceAuthWaitUntil([&] { return recorder->heldCount() == 3; }));
    EXPECT_EQ(pendingOf(auth), 3);

    // Releasing the middle, then the last, then the first: each clean-up lowers the count by one,
    // whatever the order.
    recorder->release(1);
    EXPECT_TRUE(waitForPending(auth, 2));
    recorder->release(2);
    EXPECT_TRUE(waitForPending(auth, 1));
    recorder->release(0);
    EXPECT_TRUE(waitForPending(auth, 0));
}

TEST_F(DeviceAuthTest, AFailedOrUnservedRequestEndsInTheSameCleanUp)
{
    struct Case {
        const char* name;
        bool registered;
        Answer answer;
    };
    // The four cases cover no factory, a null handler, a declined request and a cancelled request.
    // Each must still end with nothing pending and one more client released.
    const Case cases[] = {
        {"no handler registered for the scheme", false, Answer::Serve},
        {"the factory gives no handler", true, Answer::NoHandler},
        {"the handler does not take the request", true, Answer::Decline},
        {"the handler cancels the request", true, Answer::HandlerCancels},
    };
    DeviceAuth* auth = makeDeviceAuth();
    std::size_t released = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Registering again for the same scheme and domain replaces the current factory, and
        // clearing removes it.
        if (c.registered)
            CefRegisterSchemeHandlerFactory("credentials", "", new RecordingFactory(recorder));
        else
            CefClearSchemeHandlerFactories();
        recorder->setAnswer(c.answer);

        int afterCall = -1;
        ASSERT_TRUE(onRenderer([&] {
            auth->saveDeviceCredentials("token", "key");
            afterCall = auth->pendingRequestCount();
        }));
        EXPECT_EQ(afterCall, 1);
        EXPECT_TRUE(waitForPending(auth, 0)) << "still pending";
        // The logs are not cleared between cases, so the expected number of released clients grows
        // by one per case.
        ++released;
        EXPECT_TRUE(deviceAuthWaitUntil([&] { return clientsReleased() == released; })) << "the client was not released";
    }
}

// ---- Destroyed while a request is out

TEST_F(DeviceAuthTest, ACompletionAfterTheObjectIsGoneTouchesNeitherItNorAnotherObject)
{
    recorder->setAnswer(Answer::Hold);
    DeviceAuth* gone = makeDeviceAuth();
    DeviceAuth* other = makeDeviceAuth();
    ASSERT_TRUE(onRenderer([&] {
        gone->saveDeviceCredentials("token", "key");
        gone->clearDeviceCredentials();
    }));
    // Held slots 0 and 1 belong to the object to be destroyed, and slot 2 belongs to the other
    // object.
    ASSERT_TRUE(deviceAuthWaitUntil([&] { return recorder->heldCount() == 2; }));
    ASSERT_TRUE(onRenderer([&] { other->clearDeviceCredentials(); }));
    ASSERT_TRUE(deviceAuthWaitUntil([&] { return recorder->heldCount() == 3; }));

    destroy(gone);
    recorder->release(0);
    recorder->release(1);
    ASSERT_TRUE(deviceAuthWaitUntil([&] { return clientsReleased() == 2; }));
    // Whatever the clean-ups posted has run on the render thread by now.
    ASSERT_TRUE(onRenderer([] {}));
    EXPECT_EQ(pendingOf(other), 1) << "a clean-up of the destroyed object reached another one";

    // The render thread still works, and so does the other object.
    recorder->release(2);
    EXPECT_TRUE(waitForPending(other, 0));
    EXPECT_TRUE(deviceAuthWaitUntil([&] { return clientsReleased() == 3; }));
}

TEST_F(DeviceAuthTest, DestroyingTheObjectWithRequestsOutLetsThemFinishWithoutIt)
{
    // The requests complete while the object is being destroyed or just after, with nothing held back.
    for (int round = 0; round < 20; ++round) {
        DeviceAuth* auth = makeDeviceAuth();
        ASSERT_TRUE(onRenderer([&] {
            auth->saveDeviceCredentials("token", "key");
            auth->clearDeviceCredentials();
        }));
        destroy(auth);
    }
    EXPECT_TRUE(deviceAuthWaitUntil([&] { return clientsReleased() == 40; }));
    EXPECT_TRUE(onRenderer([] {}));
}

} // namespace
