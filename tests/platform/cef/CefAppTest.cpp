// The framework's process start as the program sees it: command lines, the extra-information text a
// render process receives, CefInitialize and the application's handlers, the main loop with Qt inside
// it, and the creation of a browser with and without a render child.

#include "platform/cef/CefApp.h"
#include "platform/cef/CefClient.h"
#include "platform/cef/CefMessageLoop.h"
#include "platform/cef/CefProcessInternal.h"
#include "platform/cef/CefTask.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/MessageLoopPump.h"
#include "support/TempHome.h"
#include "support/ThreadCount.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- helpers

std::vector<std::string> texts(const std::vector<CefString>& strings)
{
    std::vector<std::string> result;
    for (const CefString& text : strings)
        result.push_back(text.ToString());
    return result;
}

std::vector<std::string> argvOf(CefRefPtr<CefCommandLine> commandLine)
{
    std::vector<CefString> argv;
    commandLine->GetArgv(argv);
    return texts(argv);
}

// An argv that outlives the call it is handed to.
class Arguments {
public:
    explicit Arguments(std::vector<std::string> values)
        : m_values(std::move(values))
    {
        for (std::string& value : m_values)
            m_pointers.push_back(value.data());
        m_pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(m_values.size()); }
    char** argv() { return m_pointers.data(); }
    CefMainArgs mainArgs() { return CefMainArgs(argc(), argv()); }
    const std::vector<std::string>& values() const { return m_values; }

private:
    std::vector<std::string> m_values;
    std::vector<char*> m_pointers;
};

std::string hexOf(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

// A canonical text of a value: its type and its whole content, so two values compare equal exactly when
// their texts do.
std::string describe(CefRefPtr<CefValue> value);

std::string describeList(CefRefPtr<CefListValue> list)
{
    if (!list)
        return "<no list>";
    std::string text = "[";
    for (std::size_t index = 0; index < list->GetSize(); ++index)
        text += (index ? ", " : "") + describe(list->GetValue(index));
    return text + "]";
}

std::string describe(CefRefPtr<CefValue> value)
{
    if (!value)
        return "<none>";
    char number[64];
    switch (value->GetType()) {
    case VTYPE_INVALID:
        return "invalid";
    case VTYPE_NULL:
        return "null";
    case VTYPE_BOOL:
        return value->GetBool() ? "bool:true" : "bool:false";
    case VTYPE_INT:
        return "int:" + std::to_string(value->GetInt());
    case VTYPE_DOUBLE:
        std::snprintf(number, sizeof number, "%.17g", value->GetDouble());
        return std::string("double:") + number + (std::signbit(value->GetDouble()) ? "(neg)" : "");
    case VTYPE_STRING: {
        std::string units;
        const std::u16string text = value->GetString().ToString16();
        for (char16_t unit : text) {
            std::snprintf(number, sizeof number, "%04x", static_cast<unsigned>(unit));
            units += number;
        }
        return "string:" + units;
    }
    case VTYPE_BINARY: {
        CefRefPtr<CefBinaryValue> binary = value->GetBinary();
        std::string bytes(binary->GetSize(), '\0');
        binary->GetData(&bytes[0], bytes.size(), 0);
        return "binary:" + hexOf(bytes);
    }
    case VTYPE_DICTIONARY: {
        CefRefPtr<CefDictionaryValue> dictionary = value->GetDictionary();
        CefDictionaryValue::KeyList keys;
        dictionary->GetKeys(keys);
        std::string text = "{";
        for (const CefString& key : keys) {
            CefRefPtr<CefValue> keyValue = CefValue::Create();
            keyValue->SetString(key);
            text += describe(keyValue) + ": " + describe(dictionary->GetValue(key)) + "; ";
        }
        return text + "}";
    }
    case VTYPE_LIST:
        return "list:" + describeList(value->GetList());
    }
    return "?";
}

CefRefPtr<CefBinaryValue> binaryOf(const std::string& bytes)
{
    return CefBinaryValue::Create(bytes.data(), bytes.size());
}

// What the render process scans its command line for (without its program path).
std::string scannedType(const std::vector<std::string>& elements)
{
    std::string text;
    for (const std::string& element : elements)
        text += (text.empty() ? "" : " ") + element;
    std::smatch match;
    static const std::regex pattern("--type=([a-z-]+)");
    return std::regex_search(text, match, pattern) ? match[1].str() : std::string();
}

// A process's command line from /proc, element by element; empty once it has ended.
std::vector<std::string> processCommandLine(int pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> elements;
    std::string current;
    for (char c : bytes) {
        if (c == '\0') {
            elements.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty())
        elements.push_back(current);
    return elements;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10000ms)
{
    const Clock::time_point end = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// ---- Command lines

TEST(CefCommandLineTest, InitFromArgvKeepsProgramAndElementsAndFindsSwitches)
{
    Arguments arguments({"/opt/orvane/orvane-music", "--enable-logging", "--lang=de", "orvane://play?id=1",
        "--url=https://x.example/?a=b", "--empty=", "--name=Zo\xc3\xab"});
    CefRefPtr<CefCommandLine> commandLine = CefCommandLine::CreateCommandLine();
    commandLine->InitFromArgv(arguments.argc(), arguments.argv());

    EXPECT_EQ(commandLine->GetProgram().ToString(), "/opt/orvane/orvane-music");
    EXPECT_EQ(argvOf(commandLine), arguments.values());

    struct Case {
        const char* name;
        bool present;
        const char* value;
    };
    const Case cases[] = {
        {"enable-logging", true, ""},
        {"lang", true, "de"},
        // Only the first '=' separates the name from the value.
        {"url", true, "https://x.example/?a=b"},
        {"empty", true, ""},
        {"name", true, "Zo\xc3\xab"},
        // Names are whole: neither a prefix, nor the name with its value, nor a plain argument.
        {"enable", false, ""},
        {"lang=de", false, ""},
        {"orvane://play?id=1", false, ""},
        {"absent", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(commandLine->HasSwitch(c.name), c.present);
        EXPECT_EQ(commandLine->GetSwitchValue(c.name).ToString(), c.value);
    }
    EXPECT_EQ(commandLine->GetSwitchValue("name").ToString16(), u"Zo\u00eb");

    // A second initialisation replaces everything.
    Arguments other({"/other"});
    commandLine->InitFromArgv(other.argc(), other.argv());
    EXPECT_EQ(argvOf(commandLine), std::vector<std::string>{"/other"});
    EXPECT_FALSE(commandLine->HasSwitch("lang"));

    commandLine->InitFromArgv(0, nullptr);
    EXPECT_EQ(commandLine->GetProgram().ToString(), "");
    EXPECT_EQ(argvOf(commandLine), std::vector<std::string>{""});
}

TEST(CefCommandLineTest, AppendedElementsKeepTheirOrderAndForm)
{
    CefRefPtr<CefCommandLine> commandLine = CefCommandLine::CreateCommandLine();
    commandLine->SetProgram("/opt/orvane/orvane-music");
    commandLine->AppendSwitch("disable-gpu");
    commandLine->AppendSwitch("--disable-gpu");
    commandLine->AppendArgument("plain text");
    commandLine->AppendSwitchWithValue("lang", "de");
    commandLine->AppendSwitchWithValue("--type", "renderer");
    commandLine->AppendArgument("--waitDebugger=renderer");
    commandLine->AppendSwitchWithValue("title", u"Zo\u00eb \u20ac");

    const std::vector<std::string> expected = {
        "/opt/orvane/orvane-music",
        "--disable-gpu",
        "--disable-gpu",
        "plain text",
        "--lang=de",
        "--type=renderer",
        "--waitDebugger=renderer",
        "--title=Zo\xc3\xab \xe2\x82\xac",
    };
    EXPECT_EQ(argvOf(commandLine), expected);
    EXPECT_EQ(commandLine->GetProgram().ToString(), "/opt/orvane/orvane-music");
    EXPECT_TRUE(commandLine->HasSwitch("disable-gpu"));
    EXPECT_EQ(commandLine->GetSwitchValue("type").ToString(), "renderer");
    // An argument in switch form is found like a switch.
    EXPECT_EQ(commandLine->GetSwitchValue("waitDebugger").ToString(), "renderer");
    EXPECT_EQ(commandLine->GetSwitchValue("title").ToString16(), u"Zo\u00eb \u20ac");
    EXPECT_EQ(commandLine->GetCommandLineString().ToString(),
        "/opt/orvane/orvane-music --disable-gpu --disable-gpu plain text --lang=de --type=renderer "
        "--waitDebugger=renderer --title=Zo\xc3\xab \xe2\x82\xac");
}

// ---- The extra information a render process receives on its command line

CefRefPtr<CefListValue> everyKindOfValue()
{
    CefRefPtr<CefDictionaryValue> inner = CefDictionaryValue::Create();
    CefRefPtr<CefListValue> innerList = CefListValue::Create();
    innerList->SetInt(0, 1);
    innerList->SetString(1, "x");
    innerList->SetNull(2);
    inner->SetList("list", innerList);
    inner->SetBool("flag", false);

    CefRefPtr<CefDictionaryValue> dictionary = CefDictionaryValue::Create();
    dictionary->SetString(u"\u043a\u043b\u044e\u0447", u"\u0437\u043d\u0430\u0447\u0435\u043d\u0438\u0435");
    dictionary->SetInt("", 1);
    dictionary->SetString("helperMessage", "--type=gpu");
    dictionary->SetDictionary("nested", inner);
    dictionary->SetDictionary("empty", CefDictionaryValue::Create());

    CefRefPtr<CefListValue> nestedLists = CefListValue::Create();
    nestedLists->SetList(0, CefListValue::Create());
    nestedLists->SetDictionary(1, CefDictionaryValue::Create());
    CefRefPtr<CefListValue> deeper = CefListValue::Create();
    deeper->SetList(0, CefListValue::Create());
    deeper->GetList(0)->SetString(0, "deep");
    nestedLists->SetList(2, deeper);

    std::string allBytes;
    for (int byte = 0; byte < 256; ++byte)
        allBytes += static_cast<char>(byte);

    CefRefPtr<CefListValue> list = CefListValue::Create();
    std::size_t at = 0;
    list->SetNull(at++);
    list->SetBool(at++, true);
    list->SetBool(at++, false);
    list->SetInt(at++, 0);
    list->SetInt(at++, -1);
    list->SetInt(at++, INT_MAX);
    list->SetInt(at++, INT_MIN);
    list->SetDouble(at++, 3.25);
    list->SetDouble(at++, -0.1);
    list->SetDouble(at++, 2.0); // integral, still a double
    list->SetDouble(at++, 1e-300);
    list->SetDouble(at++, 1.7976931348623157e308);
    list->SetDouble(at++, 0.1 + 0.2);
    list->SetString(at++, "");
    list->SetString(at++, u"Zo\u00eb \u20ac \U0001D11E \u65e5\u672c");
    list->SetString(at++, "line\nbreak\ttab \"quoted\" back\\slash /slash");
    list->SetString(at++, std::u16string(u"nul\0inside", 10));
    list->SetString(at++, "--type=renderer --stand-in-url=evil");
    list->SetBinary(at++, binaryOf(allBytes));
    list->SetBinary(at++, binaryOf(""));
    list->SetDictionary(at++, dictionary);
    list->SetList(at++, nestedLists);
    return list;
}

TEST(CefExtraInfoTextTest, EveryKindOfValueSurvivesTheRoundTrip)
{
    CefRefPtr<CefListValue> original = everyKindOfValue();
    const std::string text = CefStandIn::encodeListValue(original);
    EXPECT_EQ(describeList(CefStandIn::decodeListValue(text)), describeList(original));

    EXPECT_EQ(describeList(CefStandIn::decodeListValue(CefStandIn::encodeListValue(CefListValue::Create()))), "[]");
    EXPECT_EQ(describeList(CefStandIn::decodeListValue(CefStandIn::encodeListValue(nullptr))), "[]");
}

TEST(CefExtraInfoTextTest, NonFiniteDoublesSurviveTheRoundTrip)
{
    CefRefPtr<CefListValue> original = CefListValue::Create();
    original->SetDouble(0, std::numeric_limits<double>::infinity());
    original->SetDouble(1, -std::numeric_limits<double>::infinity());
    original->SetDouble(2, -0.0);
    CefRefPtr<CefListValue> decoded = CefStandIn::decodeListValue(CefStandIn::encodeListValue(original));
    EXPECT_EQ(describeList(decoded), describeList(original));

    CefRefPtr<CefListValue> nan = CefListValue::Create();
    nan->SetDouble(0, std::numeric_limits<double>::quiet_NaN());
    decoded = CefStandIn::decodeListValue(CefStandIn::encodeListValue(nan));
    ASSERT_EQ(decoded->GetSize(), 1u);
    EXPECT_EQ(decoded->GetType(0), VTYPE_DOUBLE);
    EXPECT_TRUE(std::isnan(decoded->GetDouble(0)));
}

// A child without the switch, or with a damaged value, starts with an empty list.
TEST(CefExtraInfoTextTest, MissingOrDamagedTextGivesAnEmptyList)
{
    const char* const texts[] = {"", "!!!", "not base64 at all", "W10", "e30="};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        CefRefPtr<CefListValue> list = CefStandIn::decodeListValue(text);
        ASSERT_TRUE(list);
        EXPECT_EQ(list->GetSize(), 0u);
    }
}

// The render process finds its kind with a scan for "--type=" anywhere in its command line, so the
// encoded text must never contain a '-' (and so never "--type="), whatever the values hold.
TEST(CefExtraInfoTextTest, TheEncodedTextNeverContainsAHyphen)
{
    const std::regex alphabet("^[A-Za-z0-9+/=]*$");
    std::vector<CefRefPtr<CefListValue>> lists;

    // Crafted: the switch text at every alignment of the encoding, alone, in strings and in binary values.
    const std::string hostile = "--type=renderer";
    for (std::size_t pad = 0; pad < 6; ++pad) {
        for (const std::string& filler : {std::string(pad, 'a'), std::string(pad, '-'), std::string(pad, '\xff')}) {
            CefRefPtr<CefListValue> list = CefListValue::Create();
            list->SetString(0, filler + hostile);
            list->SetBinary(1, binaryOf(filler + hostile));
            CefRefPtr<CefDictionaryValue> dictionary = CefDictionaryValue::Create();
            dictionary->SetString(filler + hostile, hostile + filler);
            list->SetDictionary(2, dictionary);
            lists.push_back(list);
        }
    }
    // Every single byte and code unit, which reaches every 6-bit group of the encoding.
    for (int code = 0; code < 0x3000; code += (code < 0x100 ? 1 : 97)) {
        CefRefPtr<CefListValue> list = CefListValue::Create();
        list->SetString(0, std::u16string(1, static_cast<char16_t>(code)));
        list->SetBinary(1, binaryOf(std::string(1, static_cast<char>(code & 0xff))));
        list->SetInt(2, code * 65537);
        lists.push_back(list);
    }
    // And random content, with a fixed seed.
    std::mt19937 random(20240611);
    for (int round = 0; round < 300; ++round) {
        CefRefPtr<CefListValue> list = CefListValue::Create();
        std::string bytes(random() % 40, '\0');
        for (char& byte : bytes)
            byte = static_cast<char>(random());
        std::u16string units(random() % 20, u'\0');
        for (char16_t& unit : units)
            unit = static_cast<char16_t>(0x20 + random() % 0xd000);
        list->SetBinary(0, binaryOf(bytes));
        list->SetString(1, units);
        list->SetDouble(2, std::ldexp(static_cast<double>(random()), static_cast<int>(random() % 200) - 100));
        lists.push_back(list);
    }

    for (const CefRefPtr<CefListValue>& list : lists) {
        const std::string text = CefStandIn::encodeListValue(list);
        ASSERT_TRUE(std::regex_match(text, alphabet)) << text;
        ASSERT_EQ(text.find('-'), std::string::npos) << text;
        EXPECT_EQ(
            scannedType({"--type=renderer", std::string("--") + CefStandIn::extraInfoSwitch + "=" + text}), "renderer");
        EXPECT_EQ(describeList(CefStandIn::decodeListValue(text)), describeList(list));
    }
}

// ---- Initialisation and the application's handlers

// An application with a browser-process handler that records what the framework asks of it.
class RecordingApp : public CefApp, public CefBrowserProcessHandler {
public:
    struct Call {
        std::string what;
        bool onUiThread;
        std::thread::id thread;
    };

    CefRefPtr<CefBrowserProcessHandler> GetBrowserProcessHandler() override { return this; }

    void OnBeforeCommandLineProcessing(const CefString& processType, CefRefPtr<CefCommandLine> commandLine) override
    {
        record("commandLine");
        std::lock_guard<std::mutex> guard(mutex);
        seenProcessType = processType.ToString();
        sawGlobalCommandLine = commandLine.get() == CefCommandLine::GetGlobalCommandLine().get();
        commandLineSeen = argvOf(commandLine);
        commandLine->AppendSwitch("from-application");
    }

    void OnRegisterCustomSchemes(CefSchemeRegistrar* registrar) override
    {
        record("schemes");
        std::lock_guard<std::mutex> guard(mutex);
        schemeResults.push_back(registrar->AddCustomScheme("credentials", false, false, false, false, false, false));
        schemeResults.push_back(registrar->AddCustomScheme("orvane-app", true, false, true, false, true, false));
        schemeResults.push_back(registrar->AddCustomScheme("", true, true, true, true, true, true));
        schemeResults.push_back(registrar->AddCustomScheme("kvtp", false, true, false, true, false, true));
    }

    void OnContextInitialized() override
    {
        record("contextInitialized");
        if (onContextInitialized)
            onContextInitialized();
    }

    void OnBeforeChildProcessLaunch(CefRefPtr<CefCommandLine> commandLine) override
    {
        record("beforeChildProcessLaunch");
        std::lock_guard<std::mutex> guard(mutex);
        childCommandLineSeen = argvOf(commandLine);
        for (const std::string& addition : childAdditions) {
            if (addition.find('=') != std::string::npos)
                commandLine->AppendArgument(addition);
            else
                commandLine->AppendSwitch(addition);
        }
    }

    void OnRenderProcessThreadCreated(CefRefPtr<CefListValue> extraInfo) override
    {
        record("renderProcessThreadCreated");
        std::lock_guard<std::mutex> guard(mutex);
        extraInfoSizeSeen = extraInfo ? static_cast<int>(extraInfo->GetSize()) : -1;
        if (extraInfoToGive) {
            for (std::size_t index = 0; index < extraInfoToGive->GetSize(); ++index)
                extraInfo->SetValue(index, extraInfoToGive->GetValue(index)->Copy());
        }
    }

    std::vector<Call> calls() const
    {
        std::lock_guard<std::mutex> guard(mutex);
        return m_calls;
    }
    std::vector<std::string> callNames() const
    {
        std::vector<std::string> names;
        for (const Call& call : calls())
            names.push_back(call.what);
        return names;
    }
    int count(const std::string& what) const
    {
        int found = 0;
        for (const Call& call : calls())
            found += call.what == what ? 1 : 0;
        return found;
    }

    mutable std::mutex mutex;
    std::string seenProcessType = "<not called>";
    bool sawGlobalCommandLine = false;
    std::vector<std::string> commandLineSeen;
    std::vector<bool> schemeResults;
    std::vector<std::string> childCommandLineSeen;
    int extraInfoSizeSeen = -2;
    // Set by the test before the framework calls.
    std::vector<std::string> childAdditions;
    CefRefPtr<CefListValue> extraInfoToGive;
    std::function<void()> onContextInitialized;

private:
    void record(const std::string& what)
    {
        std::lock_guard<std::mutex> guard(mutex);
        m_calls.push_back({what, CefCurrentlyOn(TID_UI), std::this_thread::get_id()});
    }

    std::vector<Call> m_calls;
    IMPLEMENT_REFCOUNTING(RecordingApp);
};

// Initialises the framework with the recording application and shuts it down at the end.
class CefInitializeTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (CefStandIn::isInitialized())
            CefShutdown();
    }

    bool initialize(CefSettings settings = CefSettings())
    {
        return CefInitialize(arguments.mainArgs(), settings, app, nullptr);
    }

    Arguments arguments{{"/opt/orvane/orvane-music", "--enable-logging", "--lang=de", "orvane://play?id=1"}};
    CefRefPtr<RecordingApp> app = new RecordingApp();
};

TEST_F(CefInitializeTest, TheApplicationGetsTheProcessCommandLineAndDeclaresItsSchemes)
{
    CefSettings settings;
    settings.cache_path = "/tmp/cache";
    settings.log_severity = LOGSEVERITY_WARNING;
    settings.remote_debugging_port = 9222;
    settings.no_sandbox = true;
    ASSERT_TRUE(initialize(settings));

    EXPECT_EQ(app->callNames(), (std::vector<std::string>{"commandLine", "schemes"}));
    for (const RecordingApp::Call& call : app->calls()) {
        SCOPED_TRACE(call.what);
        EXPECT_TRUE(call.onUiThread) << "the calling thread is the UI thread";
        EXPECT_EQ(call.thread, std::this_thread::get_id());
    }
    {
        std::lock_guard<std::mutex> guard(app->mutex);
        EXPECT_EQ(app->seenProcessType, "");
        EXPECT_TRUE(app->sawGlobalCommandLine);
        EXPECT_EQ(app->commandLineSeen, arguments.values()) << "the command line was not set before the call";
        EXPECT_EQ(app->schemeResults, (std::vector<bool>{true, true, false, true}));
    }

    // The application's change stays in the process's command line.
    std::vector<std::string> expected = arguments.values();
    expected.push_back("--from-application");
    EXPECT_EQ(argvOf(CefCommandLine::GetGlobalCommandLine()), expected);

    const std::vector<CefStandIn::CustomScheme> schemes = CefStandIn::registeredCustomSchemes();
    ASSERT_EQ(schemes.size(), 3u) << "a scheme without name is refused";
    const auto flags = [](const CefStandIn::CustomScheme& s) {
        return std::vector<bool>{
            s.isStandard, s.isLocal, s.isDisplayIsolated, s.isSecure, s.isCorsEnabled, s.isCspBypassing};
    };
    EXPECT_EQ(schemes[0].name, "credentials");
    EXPECT_EQ(flags(schemes[0]), (std::vector<bool>{false, false, false, false, false, false}));
    EXPECT_EQ(schemes[1].name, "orvane-app");
    EXPECT_EQ(flags(schemes[1]), (std::vector<bool>{true, false, true, false, true, false}));
    EXPECT_EQ(schemes[2].name, "kvtp");
    EXPECT_EQ(flags(schemes[2]), (std::vector<bool>{false, true, false, true, false, true}));

    EXPECT_TRUE(CefStandIn::isInitialized());
    EXPECT_EQ(CefStandIn::application().get(), static_cast<CefApp*>(app.get()));
    const CefSettings recorded = CefStandIn::initializedSettings();
    EXPECT_EQ(recorded.cache_path.ToString(), "/tmp/cache");
    EXPECT_EQ(recorded.log_severity, LOGSEVERITY_WARNING);
    EXPECT_EQ(recorded.remote_debugging_port, 9222);
    EXPECT_TRUE(recorded.no_sandbox);

    // A second initialisation is refused and asks the application nothing.
    CefRefPtr<RecordingApp> second = new RecordingApp();
    EXPECT_FALSE(CefInitialize(arguments.mainArgs(), CefSettings(), second, nullptr));
    EXPECT_TRUE(second->calls().empty());
    EXPECT_EQ(CefStandIn::application().get(), static_cast<CefApp*>(app.get()));
}

TEST_F(CefInitializeTest, ContextInitializedRunsOnTheUiThreadOnceTheLoopWorks)
{
    ASSERT_TRUE(initialize());
    EXPECT_EQ(app->count("contextInitialized"), 0) << "ran inside CefInitialize instead of the loop";

    ASSERT_TRUE(TestSupport::pumpUntil([&] { return app->count("contextInitialized") > 0; }, 10000ms));
    TestSupport::pumpFor(50ms);
    ASSERT_EQ(app->count("contextInitialized"), 1);
    const RecordingApp::Call call = app->calls().back();
    EXPECT_TRUE(call.onUiThread);
    EXPECT_EQ(call.thread, std::this_thread::get_id());
}

TEST_F(CefInitializeTest, ContextInitializedRunsInsideTheMessageLoop)
{
    app->onContextInitialized = [] { CefQuitMessageLoop(); };
    std::atomic<bool> watchdogFired{false};
    ASSERT_TRUE(initialize());
    ASSERT_TRUE(CefPostDelayedTask(TID_UI, CefCreateClosureTask([&] {
        watchdogFired = true;
        CefQuitMessageLoop();
    }),
        10000));
    CefRunMessageLoop();
    EXPECT_FALSE(watchdogFired.load()) << "OnContextInitialized did not run inside the loop";
    ASSERT_EQ(app->count("contextInitialized"), 1);
    EXPECT_TRUE(app->calls().back().onUiThread);
}

TEST(CefWhitelistTest, EntriesAreRecordedInOrderAndIncompleteOnesRefused)
{
    EXPECT_TRUE(CefAddCrossOriginWhitelistEntry(
        "https://music.orvane-store.com.example", "https", "images.orvane-content.example", true));
    EXPECT_FALSE(CefAddCrossOriginWhitelistEntry("", "https", "x.example", false));
    EXPECT_FALSE(CefAddCrossOriginWhitelistEntry("https://music.orvane-store.com.example", "", "x.example", false));
    EXPECT_TRUE(CefAddCrossOriginWhitelistEntry("https://music.orvane-store.com.example", "credentials", "", false));

    const std::vector<CefStandIn::WhitelistEntry> entries = CefStandIn::crossOriginWhitelist();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].sourceOrigin, "https://music.orvane-store.com.example");
    EXPECT_EQ(entries[0].targetProtocol, "https");
    EXPECT_EQ(entries[0].targetDomain, "images.orvane-content.example");
    EXPECT_TRUE(entries[0].allowTargetSubdomains);
    EXPECT_EQ(entries[1].targetProtocol, "credentials");
    EXPECT_EQ(entries[1].targetDomain, "");
    EXPECT_FALSE(entries[1].allowTargetSubdomains);
}

TEST_F(CefInitializeTest, ShutdownEndsTheFrameworkThreads)
{
    const std::size_t before = TestSupport::processThreadCount();
    ASSERT_TRUE(initialize());

    const CefThreadId workers[] = {TID_DB, TID_FILE, TID_FILE_USER_BLOCKING, TID_PROCESS_LAUNCHER, TID_CACHE, TID_IO};
    std::vector<std::thread::id> seen;
    for (CefThreadId id : workers) {
        SCOPED_TRACE(id);
        std::atomic<bool> ran{false};
        std::atomic<bool> onIt{false};
        std::thread::id where;
        std::mutex whereLock;
        ASSERT_TRUE(CefPostTask(id, CefCreateClosureTask([&, id] {
            onIt = CefCurrentlyOn(id);
            std::lock_guard<std::mutex> guard(whereLock);
            where = std::this_thread::get_id();
            ran = true;
        })));
        ASSERT_TRUE(waitFor([&] { return ran.load(); }));
        EXPECT_TRUE(onIt.load());
        std::lock_guard<std::mutex> guard(whereLock);
        EXPECT_NE(where, std::this_thread::get_id());
        seen.push_back(where);
    }
    for (std::size_t a = 0; a < seen.size(); ++a) {
        for (std::size_t b = a + 1; b < seen.size(); ++b)
            EXPECT_NE(seen[a], seen[b]) << "threads " << a + 1 << " and " << b + 1 << " are one thread";
    }
    EXPECT_GE(TestSupport::processThreadCount(), before + 6);

    CefShutdown();
    EXPECT_FALSE(CefStandIn::isInitialized());
    EXPECT_FALSE(CefStandIn::application());
    EXPECT_EQ(TestSupport::processThreadCount(), before) << "the framework's threads still run";
    for (CefThreadId id : {TID_UI, TID_DB, TID_FILE, TID_FILE_USER_BLOCKING, TID_PROCESS_LAUNCHER, TID_CACHE, TID_IO}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(CefPostTask(id, CefCreateClosureTask([] {})));
    }
}

// ---- The main loop and Qt

TEST(CefMainLoopQtTest, QtTimersAndQueuedCallsRunInsideTheLoopWithoutAnotherPump)
{
    int argc = 1;
    char program[] = "test";
    char* argv[] = {program, nullptr};
    QCoreApplication application(argc, argv);
    Arguments arguments({"/opt/orvane/orvane-music"});
    ASSERT_TRUE(CefInitialize(arguments.mainArgs(), CefSettings(), nullptr, nullptr));

    QObject receiver;
    QObject sender;
    struct Seen {
        bool happened = false;
        bool onUi = false;
    };
    Seen timer, invoked, queuedSignal, fromWorker;
    QString signalledName;
    bool quitCalled = false;
    const auto note = [&](Seen& seen) {
        seen.happened = true;
        seen.onUi = CefCurrentlyOn(TID_UI) && QThread::currentThread() == application.thread();
        // The last of them ends the loop.
        if (timer.happened && invoked.happened && queuedSignal.happened && fromWorker.happened && !quitCalled) {
            quitCalled = true;
            CefQuitMessageLoop();
        }
    };

    QTimer::singleShot(30, &receiver, [&] { note(timer); });
    QMetaObject::invokeMethod(
        &receiver, [&] { note(invoked); }, Qt::QueuedConnection);
    QObject::connect(
        &sender, &QObject::objectNameChanged, &receiver,
        [&](const QString& name) {
            signalledName = name;
            note(queuedSignal);
        },
        Qt::QueuedConnection);
    sender.setObjectName("renamed");
    ASSERT_TRUE(CefPostTask(TID_FILE, CefCreateClosureTask([&] {
        QMetaObject::invokeMethod(
            &receiver, [&] { note(fromWorker); }, Qt::QueuedConnection);
    })));
    std::atomic<bool> watchdogFired{false};
    ASSERT_TRUE(CefPostDelayedTask(TID_UI, CefCreateClosureTask([&] {
        watchdogFired = true;
        CefQuitMessageLoop();
    }),
        10000));

    EXPECT_FALSE(invoked.happened || queuedSignal.happened) << "delivered before the loop ran";
    const Clock::time_point start = Clock::now();
    CefRunMessageLoop();
    const auto elapsed = Clock::now() - start;

    EXPECT_FALSE(watchdogFired.load()) << "Qt's events were not delivered inside the loop";
    EXPECT_TRUE(quitCalled);
    const std::pair<const char*, Seen*> all[] = {{"timer", &timer}, {"queued call", &invoked},
        {"queued signal", &queuedSignal}, {"call from thread 2", &fromWorker}};
    for (const auto& [name, seen] : all) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(seen->happened);
        EXPECT_TRUE(seen->onUi);
    }
    EXPECT_EQ(signalledName, "renamed");
    EXPECT_LT(elapsed, 5s) << "the quit from a Qt callback did not end the loop";
    CefShutdown();
}

TEST(CefMainLoopQtTest, AQuitBeforeTheLoopEndsItAtOnceAndTheNextLoopRunsNormally)
{
    int argc = 1;
    char program[] = "test";
    char* argv[] = {program, nullptr};
    QCoreApplication application(argc, argv);
    Arguments arguments({"/opt/orvane/orvane-music"});
    ASSERT_TRUE(CefInitialize(arguments.mainArgs(), CefSettings(), nullptr, nullptr));

    CefQuitMessageLoop();
    Clock::time_point start = Clock::now();
    CefRunMessageLoop();
    EXPECT_LT(Clock::now() - start, 1s);

    // The quit was used up: this loop runs until its own quit, and Qt runs inside it.
    std::atomic<int> taskRuns{0};
    bool timerFired = false;
    QObject receiver;
    ASSERT_TRUE(CefPostTask(TID_UI, CefCreateClosureTask([&] { ++taskRuns; })));
    QTimer::singleShot(150, &receiver, [&] {
        timerFired = true;
        CefQuitMessageLoop();
    });
    std::atomic<bool> watchdogFired{false};
    ASSERT_TRUE(CefPostDelayedTask(TID_UI, CefCreateClosureTask([&] {
        watchdogFired = true;
        CefQuitMessageLoop();
    }),
        10000));
    start = Clock::now();
    CefRunMessageLoop();
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, 140ms) << "the earlier quit ended this loop too";
    EXPECT_LT(elapsed, 5s);
    EXPECT_TRUE(timerFired);
    EXPECT_FALSE(watchdogFired.load());
    EXPECT_EQ(taskRuns.load(), 1);

    // A quit from another thread ends the loop too.
    ASSERT_TRUE(CefPostDelayedTask(TID_FILE, CefCreateClosureTask([] { CefQuitMessageLoop(); }), 50));
    start = Clock::now();
    CefRunMessageLoop();
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_FALSE(watchdogFired.load());
    CefShutdown();
}

// ---- Browsers and their render processes

class RecordingClient : public CefClient, public CefLifeSpanHandler {
public:
    struct Created {
        CefRefPtr<CefBrowser> browser;
        bool onUiThread;
        std::vector<int> renderProcesses;
    };

    CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
    void OnAfterCreated(CefRefPtr<CefBrowser> browser) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        created.push_back({browser, CefCurrentlyOn(TID_UI), CefStandIn::renderProcessIds()});
    }
    std::size_t createdCount() const
    {
        std::lock_guard<std::mutex> guard(mutex);
        return created.size();
    }

    mutable std::mutex mutex;
    std::vector<Created> created;

private:
    IMPLEMENT_REFCOUNTING(RecordingClient);
};

const char* const startUrl = "https://music.orvane-store.com.example/kelvra/webapp/index.html";

TEST_F(CefInitializeTest, ABrowserWithoutRenderProgramIsCreatedOnTheUiThread)
{
    CefStandIn::setRenderProcessProgram("");
    ASSERT_TRUE(initialize());
    CefRefPtr<RecordingClient> client = new RecordingClient();
    CefBrowserSettings settings;
    settings.javascript = STATE_ENABLED;
    settings.plugins = STATE_DISABLED;
    CefWindowInfo windowInfo;
    windowInfo.width = 800;
    windowInfo.height = 600;

    ASSERT_TRUE(CefBrowserHost::CreateBrowser(windowInfo, client, startUrl, settings, nullptr));
    ASSERT_TRUE(CefBrowserHost::CreateBrowser(windowInfo, client, "about:blank", settings, nullptr));
    EXPECT_EQ(client->createdCount(), 0u) << "created inside CreateBrowser instead of on the loop";
    EXPECT_EQ(CefStandIn::lastBrowserSettings().javascript, STATE_ENABLED);
    EXPECT_EQ(CefStandIn::lastBrowserSettings().plugins, STATE_DISABLED);

    ASSERT_TRUE(TestSupport::pumpUntil([&] { return client->createdCount() == 2; }, 10000ms));
    TestSupport::pumpFor(50ms);
    std::lock_guard<std::mutex> guard(client->mutex);
    ASSERT_EQ(client->created.size(), 2u);
    const char* const urls[] = {startUrl, "about:blank"};
    for (std::size_t index = 0; index < 2; ++index) {
        SCOPED_TRACE(urls[index]);
        const RecordingClient::Created& created = client->created[index];
        ASSERT_TRUE(created.browser);
        EXPECT_TRUE(created.onUiThread);
        ASSERT_TRUE(created.browser->GetMainFrame());
        EXPECT_TRUE(created.browser->GetMainFrame()->IsMain());
        EXPECT_EQ(created.browser->GetMainFrame()->GetURL().ToString(), urls[index]);
        EXPECT_TRUE(created.renderProcesses.empty());
    }
    EXPECT_NE(client->created[0].browser->GetIdentifier(), client->created[1].browser->GetIdentifier());
    EXPECT_FALSE(client->created[0].browser->IsSame(client->created[1].browser));
    EXPECT_EQ(CefStandIn::openBrowserCount(), 2);
    EXPECT_TRUE(CefStandIn::renderProcessIds().empty());
    // Without a render process there is nothing to launch, so the launch hooks are not asked.
    EXPECT_EQ(app->count("beforeChildProcessLaunch"), 0);
    EXPECT_EQ(app->count("renderProcessThreadCreated"), 0);

    CefShutdown();
    EXPECT_EQ(CefStandIn::openBrowserCount(), 0);
}

// A stand-in render child: it ignores its arguments and reads its standard input until it ends, as
// the render process does. (cat itself refuses the unknown switch "--type=renderer" and ends at once.)
std::string writeStandInChild(const std::string& folder)
{
    const std::string path = folder + "/render-child.sh";
    std::ofstream script(path);
    script << "#!/bin/sh\ncat >/dev/null\n";
    script.close();
    ::chmod(path.c_str(), 0755);
    return path;
}

TEST_F(CefInitializeTest, TheRenderChildGetsTheHandlersAdditionsAndExtraInfoAndEndsAtShutdown)
{
    TestSupport::ScopedTempHome home;
    const std::string program = writeStandInChild(home.tempDir());
    CefStandIn::setRenderProcessProgram(program);

    CefRefPtr<CefListValue> extraInfo = CefListValue::Create();
    extraInfo->SetString(0, "orvane://play?id=1");
    extraInfo->SetString(1, u"Zo\u00eb \u20ac");
    extraInfo->SetString(2, "--type=gpu");
    extraInfo->SetInt(3, 7);
    {
        std::lock_guard<std::mutex> guard(app->mutex);
        app->childAdditions = {"disable-gpu", "--lang=de", "--waitDebugger=renderer"};
        app->extraInfoToGive = extraInfo;
    }
    ASSERT_TRUE(initialize());
    CefRefPtr<RecordingClient> client = new RecordingClient();
    // A URL that carries the type switch's text must not change the child's kind.
    const std::string url = std::string(startUrl) + "?next=--type=gpu";
    ASSERT_TRUE(CefBrowserHost::CreateBrowser(CefWindowInfo(), client, url, CefBrowserSettings(), nullptr));
    ASSERT_TRUE(TestSupport::pumpUntil([&] { return client->createdCount() == 1; }, 10000ms));

    // The hooks ran on the UI thread, in launch order, before the browser was reported.
    EXPECT_EQ(app->callNames(),
        (std::vector<std::string>{
            "commandLine", "schemes", "contextInitialized", "beforeChildProcessLaunch", "renderProcessThreadCreated"}));
    for (const RecordingApp::Call& call : app->calls()) {
        SCOPED_TRACE(call.what);
        EXPECT_TRUE(call.onUiThread);
    }
    {
        std::lock_guard<std::mutex> guard(app->mutex);
        EXPECT_EQ(app->childCommandLineSeen, (std::vector<std::string>{program, "--type=renderer"}));
        EXPECT_EQ(app->extraInfoSizeSeen, 0);
    }

    std::vector<int> pids;
    {
        std::lock_guard<std::mutex> guard(client->mutex);
        pids = client->created.front().renderProcesses;
        EXPECT_EQ(client->created.front().browser->GetMainFrame()->GetURL().ToString(), url);
    }
    ASSERT_EQ(pids.size(), 1u) << "the child was not running when the browser was reported";
    EXPECT_EQ(CefStandIn::renderProcessIds(), pids);
    const int pid = pids.front();
    EXPECT_EQ(::kill(pid, 0), 0);

    // The shell runs the script: its command line is the shell, the script, then the child's elements.
    std::vector<std::string> commandLine;
    ASSERT_TRUE(waitFor([&] {
        commandLine = processCommandLine(pid);
        return commandLine.size() >= 2 && commandLine[1] == program;
    })) << "the child never ran the program";
    const std::vector<std::string> elements(commandLine.begin() + 2, commandLine.end());
    ASSERT_EQ(elements.size(), 6u);
    EXPECT_EQ(elements[0], "--type=renderer");
    EXPECT_EQ(elements[1], "--disable-gpu");
    EXPECT_EQ(elements[2], "--lang=de");
    EXPECT_EQ(elements[3], "--waitDebugger=renderer");
    const std::string extraPrefix = std::string("--") + CefStandIn::extraInfoSwitch + "=";
    const std::string urlPrefix = std::string("--") + CefStandIn::urlSwitch + "=";
    ASSERT_EQ(elements[4].compare(0, extraPrefix.size(), extraPrefix), 0) << elements[4];
    EXPECT_EQ(
        describeList(CefStandIn::decodeListValue(elements[4].substr(extraPrefix.size()))), describeList(extraInfo));
    EXPECT_EQ(elements[5], urlPrefix + url);
    EXPECT_EQ(scannedType(elements), "renderer");

    // Shut-down closes the child's input: it ends by itself and is reaped.
    const Clock::time_point start = Clock::now();
    CefShutdown();
    EXPECT_LT(Clock::now() - start, 4s) << "the child did not end when its input closed";
    EXPECT_TRUE(CefStandIn::renderProcessIds().empty());
    EXPECT_EQ(CefStandIn::openBrowserCount(), 0);
    int status = 0;
    errno = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "the child was not reaped";
    struct stat info;
    EXPECT_NE(::stat(("/proc/" + std::to_string(pid)).c_str(), &info), 0) << "the child still exists";
}

} // namespace
