// The player's network settings as the page sees them below "Player": the engine's options written
// and read through the four properties, refused reads and writes, and the endpoint request on the
// "kvtp" scheme, answered here by a handler that refuses it with 400 as the browser's does.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/AudioEngine.h"
#include "audio/Player.h"
#include "audio/PlayerConfig.h"
#include "native/Util/Logging.h"
#include "platform/bass/Bass.h"
#include "platform/cef/CefRequest.h"
#include "platform/cef/CefMessageLoop.h"
#include "platform/cef/CefScheme.h"
#include "platform/cef/CefTask.h"
#include "support/LogCapture.h"
#include "support/MessageLoopPump.h"
#include "support/RenderPage.h"
#include "support/TempHome.h"

namespace {

using Kelvra::Api::Player;
using TestSupport::LogEntry;
using namespace std::chrono_literals;

// Records every request of the scheme and refuses each with 400.
class EndpointRequests {
public:
    // Called from the factory's Create on the thread the scheme handler runs on, while the test
    // thread calls seen(). The mutex guards m_seen for both.
    void record(const std::string& method, const std::string& url)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_seen.push_back(method + " " + url);
    }
    std::vector<std::string> seen() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Returns a copy taken under the lock, so the caller can compare it without holding the
        // mutex.
        return m_seen;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_seen;
};

class RefusingEndpointHandler : public CefResourceHandler {
public:
    // Continues at once; every request, whatever its URL, gets the same answer.
    bool ProcessRequest(CefRefPtr<CefRequest>, CefRefPtr<CefCallback> callback) override
    {
        callback->Continue();
        return true;
    }
    void GetResponseHeaders(CefRefPtr<CefResponse> response, std::int64_t& responseLength, CefString&) override
    {
        // A 400 with a declared body length of 0.
        response->SetStatus(400);
        responseLength = 0;
    }
    bool ReadResponse(void*, int, int& bytesRead, CefRefPtr<CefCallback>) override
    {
        // Returning false with no bytes read ends the response with an empty body.
        bytesRead = 0;
        return false;
    }
    bool CanGetCookie(const CefCookie&) override { return false; }
    bool CanSetCookie(const CefCookie&) override { return false; }
    void Cancel() override { }

private:
    IMPLEMENT_REFCOUNTING(RefusingEndpointHandler);
};

class RefusingEndpointFactory : public CefSchemeHandlerFactory {
public:
    explicit RefusingEndpointFactory(std::shared_ptr<EndpointRequests> requests)
        : m_requests(std::move(requests))
    {
    }
    CefRefPtr<CefResourceHandler> Create(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString&,
                                         CefRefPtr<CefRequest> request) override
    {
        // The request is recorded as "METHOD url" before its handler exists, so a request is
        // counted even if its answer is never read. Each request gets a new handler.
        m_requests->record(request->GetMethod().ToString(), request->GetURL().ToString());
        return new RefusingEndpointHandler();
    }

private:
    std::shared_ptr<EndpointRequests> m_requests;
    IMPLEMENT_REFCOUNTING(RefusingEndpointFactory);
};

// name is the page property and setterEvent the log event of a write to it. engineRead fetches the
// engine's current option, returning 0 on success.
struct ConfigProperty {
    const char* name;
    const char* setterEvent;
    int (*engineRead)(std::uint32_t&);
};

// The order matches the getters array in the refused-reads test, which is indexed in parallel with
// this one.
const ConfigProperty configProperties[] = {
    {"netConnectTimeout", "setNetConnectTimeout", &Kelvra::Audio::getNetTimeout},
    {"netReadTimeout", "setNetReadTimeout", &Kelvra::Audio::getNetReadTimeout},
    {"netBufferMs", "setNetBufferMs", &Kelvra::Audio::getNetBuffer},
    {"netPreBufferPercent", "setNetPreBufferPercent", &Kelvra::Audio::getNetPreBuffer},
};

// Builds the "function" field a PlayerConfig log record carries, in the form asFieldValue gives
// it.
std::string configFunction(const std::string& name)
{
    return TestSupport::asFieldValue("Kelvra::Api::PlayerConfig::" + name);
}

class PlayerConfigTest : public TestSupport::TempHomeTest {
protected:
    PlayerConfigTest()
        : player(new Player())
    {
        // Clearing faults here and in the destructor keeps a failNext of one test from hitting a
        // call of the next.
        BassStandIn::clearFaults();
        logs = TestSupport::captureLogs();
        // At TRACE every record of the category is captured. The "none for a good read" counts
        // would therefore also catch a record written at a low level.
        Kelvra::Logging::instance().setMinLogLevel("TRACE");
        tree = player->bindToContext(page.browser, page.frame, page.context);
        // config stays null if binding gives no tree, so each test ASSERTs on it before use.
        config = tree ? tree->GetValue("Config") : nullptr;
    }
    ~PlayerConfigTest() override
    {
        BassStandIn::clearFaults();
        CefClearSchemeHandlerFactories();
    }

    std::vector<LogEntry> configRecords() const { return logs->inCategory("PlayerConfig"); }
    // Keeps only the PlayerConfig records of one event, in logged order.
    std::vector<LogEntry> configRecords(const std::string& event) const
    {
        std::vector<LogEntry> found;
        for (const LogEntry& entry : configRecords()) {
            if (entry.event == event)
                found.push_back(entry);
        }
        return found;
    }

    CefRefPtr<Player> player;
    TestSupport::RenderPage page;
    std::shared_ptr<TestSupport::LogRecords> logs;
    CefRefPtr<CefV8Value> tree;
    CefRefPtr<CefV8Value> config;
};

} // namespace

TEST_F(PlayerConfigTest, ConfigIsTheChildOfThePlayerWithItsFourPropertiesAndTheEndpointCall)
{
    EXPECT_EQ(player->getConfig().objectName().toStdString(), "Config");
    ASSERT_TRUE(config && config->IsObject());
    std::vector<std::string> keys = TestSupport::keysOf(config);
    // Sorted so the comparison does not depend on the order the object lists its keys.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"netBufferMs", "netConnectTimeout", "netPreBufferPercent",
                                              "netReadTimeout", "setKvtpEndpoint"}));
}

TEST_F(PlayerConfigTest, PageWritesReachTheEngineAndReadBackWithTheSetterLogged)
{
    ASSERT_TRUE(config);
    // Values 30001 to 30004 are distinct per property, so a write landing on the wrong engine
    // option would read back wrong.
    std::uint32_t value = 30000;
    for (const ConfigProperty& property : configProperties) {
        SCOPED_TRACE(property.name);
        ++value;
        // Cleared per property so the record count covers only this write and read.
        logs->clear();
        EXPECT_TRUE(config->SetValue(property.name, CefV8Value::CreateUInt(value), V8_PROPERTY_ATTRIBUTE_NONE));
        std::uint32_t inEngine = 0;
        EXPECT_EQ(property.engineRead(inEngine), 0);
        EXPECT_EQ(inEngine, value);
        CefRefPtr<CefV8Value> read = config->GetValue(property.name);
        ASSERT_TRUE(read && read->IsUInt());
        EXPECT_EQ(read->GetUIntValue(), value);

        const std::vector<LogEntry> records = configRecords();
        ASSERT_EQ(records.size(), 1u) << "one record for the write, none for a good read";
        EXPECT_EQ(records[0].event, property.setterEvent);
        EXPECT_EQ(records[0].level, 'I');
        EXPECT_EQ(records[0].field("value"), std::to_string(value));
        EXPECT_EQ(records[0].field("function"), configFunction(property.setterEvent));
    }
}

TEST_F(PlayerConfigTest, ReadTimeoutOf30000RoundTrips)
{
    ASSERT_TRUE(config);
    config->SetValue("netReadTimeout", CefV8Value::CreateUInt(30000), V8_PROPERTY_ATTRIBUTE_NONE);
    EXPECT_EQ(player->getConfig().getNetReadTimeout(), 30000u);
    const std::vector<LogEntry> writes = logs->withEvent("setNetReadTimeout");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].field("value"), "30000");
}

TEST_F(PlayerConfigTest, RefusedReadsGiveAllBitsSetAndAWarningNamedByTheError)
{
    ASSERT_TRUE(config);
    const char* const getters[] = {"getNetConnectTimeout", "getNetReadTimeout", "getNetBufferMs",
                                   "getNetPreBufferPercent"};
    for (std::size_t index = 0; index < std::size(configProperties); ++index) {
        const ConfigProperty& property = configProperties[index];
        SCOPED_TRACE(property.name);
        logs->clear();
        // Only the next BASS_GetConfig call fails, which is the read issued by GetValue just
        // below.
        BassStandIn::failNext("BASS_GetConfig", BASS_ERROR_ILLPARAM);
        CefRefPtr<CefV8Value> read = config->GetValue(property.name);
        ASSERT_TRUE(read && read->IsUInt());
        // A refused read gives the page 4294967295, all 32 bits set, rather than an error.
        EXPECT_EQ(read->GetUIntValue(), 4294967295u);

        const std::vector<LogEntry> records = configRecords();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, 'W');
        EXPECT_EQ(records[0].event, "BASS_ERROR_ILLPARAM");
        EXPECT_EQ(records[0].field("code"), "20");
        // The warning names the getter of this property, the one whose engine call failed.
        EXPECT_EQ(records[0].field("function"), configFunction(getters[index]));
        EXPECT_NE(records[0].line.find(" - an illegal parameter was specified"), std::string::npos) << records[0].line;
    }
}

TEST_F(PlayerConfigTest, RefusedWriteIsLoggedAfterTheSetterAndLeavesTheOption)
{
    ASSERT_TRUE(config);
    // Set directly, before the log is cleared, so its own setter record is not counted below.
    player->getConfig().setNetBufferMs(5000);
    logs->clear();
    BassStandIn::failNext("BASS_SetConfig", BASS_ERROR_ILLPARAM);
    config->SetValue("netBufferMs", CefV8Value::CreateUInt(9000), V8_PROPERTY_ATTRIBUTE_NONE);

    const std::vector<LogEntry> records = configRecords();
    // The setter record comes first with the requested 9000, then the engine's warning.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].event, "setNetBufferMs");
    EXPECT_EQ(records[0].field("value"), "9000");
    EXPECT_EQ(records[1].level, 'W');
    EXPECT_EQ(records[1].event, "BASS_ERROR_ILLPARAM");
    EXPECT_EQ(records[1].field("code"), "20");
    EXPECT_EQ(records[1].field("function"), configFunction("setNetBufferMs"));
    // The refused write leaves the option at its earlier 5000.
    EXPECT_EQ(player->getConfig().getNetBufferMs(), 5000u);
}

TEST_F(PlayerConfigTest, EndpointRequestUrlReplacesOnlyTheFirstSchemeSeparator)
{
    struct Case {
        const char* endpoint;
        const char* requestUrl;
    };
    const Case cases[] = {
        {"https://a/b://c", "kvtp://setEndpoint/https/a/b://c"},
        {"http://host:8080/path?q=a b", "kvtp://setEndpoint/http/host:8080/path?q=a b"},
        {"://lead", "kvtp://setEndpoint//lead"},
        {"no-separator/here", "kvtp://setEndpoint/no-separator/here"},
        {"", "kvtp://setEndpoint/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoint);
        EXPECT_EQ(Kelvra::Api::kvtpEndpointRequestUrl(QString::fromUtf8(c.endpoint)).toStdString(), c.requestUrl);
    }
}

// In one process, as the browser's threads and the render thread (7) run in single-process mode: a
// request of the render process reaches the browser's scheme handler there.
class PlayerConfigEndpointTest : public TestSupport::TempHomeTest {
protected:
    PlayerConfigEndpointTest()
    {
        logs = TestSupport::captureLogs();
        CefStandIn::startThreads(CefStandIn::ProcessKind::SingleProcess);
        requests = std::make_shared<EndpointRequests>();
        // An empty domain registers the handler factory for every host of the kvtp scheme.
        CefRegisterSchemeHandlerFactory("kvtp", "", new RefusingEndpointFactory(requests));
    }
    ~PlayerConfigEndpointTest() override
    {
        CefStandIn::stopThreads();
        CefClearSchemeHandlerFactories();
    }

    std::size_t answersLogged(const std::string& event) const
    {
        std::size_t count = 0;
        for (const LogEntry& entry : logs->inCategory("PlayerConfig"))
            count += entry.event == event ? 1 : 0;
        return count;
    }

    Kelvra::Api::PlayerConfig config;
    std::shared_ptr<TestSupport::LogRecords> logs;
    std::shared_ptr<EndpointRequests> requests;
};

TEST_F(PlayerConfigEndpointTest, EachCallSendsOneGetWhose400IsLoggedAsAnErrorAndNotRetried)
{
    const char* const endpoints[] = {"https://a/b://c", "plain"};
    std::vector<std::string> expected;
    for (const char* endpoint : endpoints) {
        SCOPED_TRACE(endpoint);
        const QString url = QString::fromUtf8(endpoint);
        // The call runs on the render thread, as it would when made by the page.
        ASSERT_TRUE(CefPostTask(TID_RENDERER, CefCreateClosureTask([this, url] { config.setKvtpEndpoint(url); })));
        expected.push_back("GET " + Kelvra::Api::kvtpEndpointRequestUrl(url).toStdString());
        // The count is cumulative, so each endpoint's error must be logged before the next call is
        // posted.
        EXPECT_TRUE(TestSupport::eventually([&] { return answersLogged("error") == expected.size(); }));
    }
    // Time for a retry that must not come.
    std::this_thread::sleep_for(300ms);
    // Exactly one GET per call, in call order, with the URL kvtpEndpointRequestUrl gives.
    EXPECT_EQ(requests->seen(), expected);
    EXPECT_EQ(answersLogged("error"), 2u);
    EXPECT_EQ(answersLogged("success"), 0u);
    for (const LogEntry& entry : logs->inCategory("PlayerConfig")) {
        // The "error" records for the 400 answers are written at warning level.
        if (entry.event == "error") {
            EXPECT_EQ(entry.level, 'W');
        }
    }
}
