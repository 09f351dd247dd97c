// The browser process's handler and its small handlers: the start address, what child and render
// processes get from the browser process, popups, context menus, script dialogs and console messages.

#include "app/BrowserProcess.h"
#include "desktop/Internationalization.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/AppTestSupport.h"
#include "app/BrowserHandlers.h"
#include "support/LogCapture.h"

namespace {

using AppTestSupport::AppFixture;

// ---- Start address

TEST(StartupUrlTest, PreProductionOnlyWhenAskedForExactly)
{
    // One case: the value KELVRA_START is set to, with nullopt meaning the variable is unset, and
    // the address getStartupUrl must return for it.
    struct Case {
        std::optional<std::string> start;
        std::string url;
    };
    const std::string production = "https://music.orvane-store.com.example/kelvra/webapp/index.html";
    // Only the exact lowercase "preprod" selects the pre-production host; a capital letter, a
    // trailing blank or an empty value all fall back to production.
    const Case cases[] = {
        {std::nullopt, production},
        {std::string("preprod"), "https://preprod.music.orvane-store.com.example/kelvra/webapp/index.html"},
        {std::string("PreProd"), production},
        {std::string("preprod "), production},
        {std::string(""), production},
    };
    // The US store is current for every case, so none depends on an earlier one.
    Kelvra::Internationalization::instance().setCurrentDomain(u"music.orvane-store.com.example");
    // Logs are captured afresh for each case, so the count below sees only the record written by
    // this case's call.
    for (const Case& c : cases) {
        auto logs = TestSupport::captureLogs();
        if (c.start)
            setenv("KELVRA_START", c.start->c_str(), 1);
        else
            unsetenv("KELVRA_START");

        EXPECT_EQ(Kelvra::getStartupUrl().ToString(), c.url) << c.start.value_or("<unset>");

        // The record's text ends with the value (a line's trailing blanks are trimmed).
        std::string logged = " : Startup Environment Variable: " + c.start.value_or("");
        // Trailing blanks are cut because the log line is trimmed: for "preprod " the suffix " :
        // Startup Environment Variable: preprod " becomes "...: preprod", and for an unset or
        // empty value it becomes "...Variable:".
        logged.erase(logged.find_last_not_of(' ') + 1);
        std::size_t found = 0;
        for (const TestSupport::LogEntry& entry : logs->entries()) {
            const std::string& line = entry.line;
            // The size check comes first because std::string::compare throws when its start
            // position lies past the end of a line shorter than the suffix.
            if (line.find("INFO in BrowserProcess") != std::string::npos && line.size() >= logged.size()
                && line.compare(line.size() - logged.size(), logged.size(), logged) == 0)
                ++found;
        }
        // Each call of getStartupUrl must log the variable exactly once, whether it is set or not.
        EXPECT_EQ(found, 1u) << c.start.value_or("<unset>");
    }
    // The variable is removed at the end so that later tests in the same process start with it
    // unset.
    unsetenv("KELVRA_START");
}

// ---- Child processes get the debugger switch

struct ChildLaunchCase {
    // The name labels the generated test and its printout; ownArguments follow the program path;
    // copied is the element expected on the child's command line, or nullopt when nothing is to be
    // added.
    const char* name;
    std::vector<std::string> ownArguments;
    std::optional<std::string> copied;
};

// Lets gtest print a case by its name instead of dumping its bytes when an expectation fails.
void PrintTo(const ChildLaunchCase& c, std::ostream* out)
{
    *out << c.name;
}

// The fixture gives each case its own home and log capture, and startApp creates the application
// object from the case's arguments.
class ChildLaunchTest : public AppFixture, public ::testing::WithParamInterface<ChildLaunchCase> { };

TEST_P(ChildLaunchTest, CopiesAWholeDebuggerSwitchElement)
{
    std::vector<std::string> arguments{"/opt/orvane/orvane-music"};
    arguments.insert(arguments.end(), GetParam().ownArguments.begin(), GetParam().ownArguments.end());
    // The application object is built before the handler, so the handler sees these arguments when
    // it prepares the child.
    startApp(arguments);
    CefRefPtr<Kelvra::BrowserProcess> handler = new Kelvra::BrowserProcess();
    CefRefPtr<CefCommandLine> child = CefCommandLine::CreateCommandLine();
    child->SetProgram("/opt/orvane/orvane-music");
    child->AppendSwitchWithValue("type", "renderer");

    // The child starts as program plus "--type=renderer", so any extra element can only have come
    // from this call.
    handler->OnBeforeChildProcessLaunch(child);

    std::vector<CefString> argv;
    child->GetArgv(argv);
    std::vector<std::string> texts;
    for (const CefString& element : argv)
        texts.push_back(element.ToString());
    std::vector<std::string> expected{"/opt/orvane/orvane-music", "--type=renderer"};
    if (GetParam().copied)
        expected.push_back(*GetParam().copied);
    // The whole argv is compared, which checks both the order and that nothing beyond the one
    // copied element was added.
    EXPECT_EQ(texts, expected);
}

// The cases expect a whole element of "--waitDebugger=" followed by letters only, in either case,
// with only the first one copied; text embedded in another argument or a value with a digit copies
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Arguments, ChildLaunchTest,
    ::testing::Values(
        ChildLaunchCase{"separateElement", {"play:1", "--waitDebugger=renderer"}, std::string("--waitDebugger=renderer")},
        ChildLaunchCase{"capitalValueIsCopiedToo", {"--waitDebugger=Renderer"}, std::string("--waitDebugger=Renderer")},
        ChildLaunchCase{"firstOfSeveral", {"--waitDebugger=gpu", "--waitDebugger=renderer"},
                        std::string("--waitDebugger=gpu")},
        ChildLaunchCase{"embeddedInAnotherArgument", {"--url=x--waitDebugger=renderer"}, std::nullopt},
        ChildLaunchCase{"notLettersOnly", {"--waitDebugger=renderer2"}, std::nullopt},
        ChildLaunchCase{"none", {"play:1"}, std::nullopt}),
    [](const ::testing::TestParamInfo<ChildLaunchCase>& info) { return std::string(info.param.name); });

// ---- Render processes get the browser process's arguments

class BrowserProcessTest : public AppFixture { };

TEST_F(BrowserProcessTest, RenderProcessReceivesTheArgumentsWithoutTheProgram)
{
    // "two words" checks that an argument containing a blank stays a single list element.
    startApp({"/opt/orvane/orvane-music", "play:123", "two words", "--waitDebugger=renderer"});
    CefRefPtr<Kelvra::BrowserProcess> handler = new Kelvra::BrowserProcess();
    CefRefPtr<CefListValue> extraInfo = CefListValue::Create();

    handler->OnRenderProcessThreadCreated(extraInfo);

    // Every argument after the program is expected in its original order, and each one as a string
    // value.
    const std::vector<std::string> expected{"play:123", "two words", "--waitDebugger=renderer"};
    ASSERT_EQ(extraInfo->GetSize(), expected.size());
    for (std::size_t index = 0; index < expected.size(); ++index) {
        EXPECT_EQ(extraInfo->GetType(index), VTYPE_STRING) << index;
        EXPECT_EQ(extraInfo->GetString(index).ToString(), expected[index]) << index;
    }
}

TEST_F(BrowserProcessTest, RenderProcessOfAProgramWithoutArgumentsGetsAnEmptyList)
{
    startApp({"/opt/orvane/orvane-music"});
    CefRefPtr<Kelvra::BrowserProcess> handler = new Kelvra::BrowserProcess();
    CefRefPtr<CefListValue> extraInfo = CefListValue::Create();

    handler->OnRenderProcessThreadCreated(extraInfo);

    // With only the program path there is nothing left to pass on, so the list stays empty.
    EXPECT_EQ(extraInfo->GetSize(), 0u);
}

TEST(BrowserProcessPopupTest, PopupsAreCancelled)
{
    CefRefPtr<Kelvra::BrowserProcess> handler = new Kelvra::BrowserProcess();
    CefPopupFeatures features;
    CefWindowInfo windowInfo;
    CefRefPtr<CefClient> client;
    CefBrowserSettings settings;
    bool noJavascriptAccess = false;
    // Returning true cancels the popup, and the client out-parameter is expected to stay null.
    EXPECT_TRUE(handler->OnBeforePopup(nullptr, nullptr, "https://example.com/popup", "_blank", WOD_NEW_POPUP, true,
                                       features, windowInfo, client, settings, &noJavascriptAccess));
    EXPECT_EQ(client, nullptr);
}

// ---- Context menus

TEST(ContextMenuHandlerTest, ClearsTheMenu)
{
    CefRefPtr<Kelvra::ContextMenuHandler> handler = new Kelvra::ContextMenuHandler();
    CefRefPtr<CefMenuModel> model = CefMenuModel::Create();
    model->AddItem(1, "Back");
    model->AddItem(2, "Reload");
    model->AddItem(3, "Inspect");

    // The three items added above must all be gone afterwards, whatever they were.
    handler->OnBeforeContextMenu(nullptr, nullptr, nullptr, model);

    EXPECT_EQ(model->GetCount(), 0);
}

// ---- Script dialogs

class RecordingDialogCallback : public CefJSDialogCallback {
public:
    void Continue(bool success, const CefString& userInput) override
    {
        ++calls;
        lastSuccess = success;
        lastInput = userInput.ToString();
    }
    int calls = 0;
    bool lastSuccess = false;
    std::string lastInput = "<none>";

private:
    // The reference count is required because the callback is held through a CefRefPtr.
    IMPLEMENT_REFCOUNTING(RecordingDialogCallback);
};

TEST(JSDialogHandlerTest, EveryDialogIsAcceptedAtOnceWithEmptyInput)
{
    CefRefPtr<Kelvra::JSDialogHandler> handler = new Kelvra::JSDialogHandler();
    const cef_jsdialog_type_t types[] = {JSDIALOGTYPE_ALERT, JSDIALOGTYPE_CONFIRM, JSDIALOGTYPE_PROMPT};
    for (const cef_jsdialog_type_t type : types) {
        CefRefPtr<RecordingDialogCallback> callback = new RecordingDialogCallback();
        bool suppress = false;
        // Even the prompt with a default answer is expected to be handled at once, with success
        // and empty input rather than the default.
        EXPECT_TRUE(handler->OnJSDialog(nullptr, "https://music.orvane-store.com.example", "en-US", type, "Question?",
                                        "default answer", callback, suppress))
            << type;
        EXPECT_EQ(callback->calls, 1) << type;
        EXPECT_TRUE(callback->lastSuccess) << type;
        EXPECT_EQ(callback->lastInput, "") << type;
    }

    // A before-unload dialog is accepted both for a reload and for leaving the page.
    for (const bool isReload : {false, true}) {
        CefRefPtr<RecordingDialogCallback> callback = new RecordingDialogCallback();
        EXPECT_TRUE(handler->OnBeforeUnloadDialog(nullptr, "Leave the page?", isReload, callback));
        EXPECT_EQ(callback->calls, 1);
        EXPECT_TRUE(callback->lastSuccess);
        EXPECT_EQ(callback->lastInput, "");
    }
}

// ---- Console messages

struct ConsoleCase {
    // message and source are passed to OnConsoleMessage; level, category and event are the
    // expected record; lineField says whether the line number should appear as a field or inside
    // the text.
    const char* message;
    const char* source;
    int line;
    char level;
    const char* category;
    const char* event;
    bool lineField;
};

TEST(DisplayHandlerTest, ConsoleMessagesBecomeOneRecordEach)
{
    // The expected category is the source's file name up to its first dot (player.min.js gives
    // "player"); JsError goes with 'E', and an empty source gives JSUnknown and JSMessage.
    const ConsoleCase cases[] = {
        {"Uncaught TypeError - x is undefined", "https://music.orvane-store.com.example/kelvra/webapp/js/player.min.js", 42,
         'E', "player", "JsError", true},
        {"Error", "C:\\webapp\\js\\library.bundle.js", 7, 'E', "library", "JsError", true},
        {"an error in lower case", "https://music.orvane-store.com.example/kelvra/webapp/js/player.min.js", 9, 'I',
         "player", "JsConsole", true},
        {"Loaded 3 tracks", "https://music.orvane-store.com.example/kelvra/webapp/main.js", 1200, 'I', "main", "JsConsole",
         true},
        {"Error without a source", "", 13, 'I', "JSUnknown", "JSMessage", false},
    };
    CefRefPtr<Kelvra::DisplayHandler> handler = new Kelvra::DisplayHandler();
    for (const ConsoleCase& c : cases) {
        // A fresh capture for each case makes "exactly one record" mean one record per console
        // message.
        auto logs = TestSupport::captureLogs();

        EXPECT_TRUE(handler->OnConsoleMessage(nullptr, c.message, c.source, c.line)) << c.message;

        const std::vector<TestSupport::LogEntry> entries = logs->entries();
        ASSERT_EQ(entries.size(), 1u) << c.message;
        const TestSupport::LogEntry& entry = entries[0];
        EXPECT_EQ(entry.level, c.level) << entry.line;
        EXPECT_EQ(entry.category, c.category) << entry.line;
        EXPECT_EQ(entry.event, c.event) << entry.line;
        // None of the records is expected to carry a function field.
        EXPECT_EQ(entry.field("function"), "<missing>") << entry.line;
        const std::string lineNumber = std::to_string(c.line);
        if (c.lineField) {
            EXPECT_EQ(entry.field("line"), lineNumber) << entry.line;
            EXPECT_EQ(entry.fields.size(), 1u) << entry.line;
        } else {
            EXPECT_TRUE(entry.fields.empty()) << entry.line;
            EXPECT_NE(entry.line.find(" : line " + lineNumber + ", "), std::string::npos) << entry.line;
        }
        // The console message itself follows "Comment In Log:" and five blanks.
        EXPECT_NE(entry.line.find(std::string("Comment In Log:     ") + c.message), std::string::npos) << entry.line;
    }
}

} // namespace
