/*
 * Tests the signal binder, which gives a page one read-only object per own signal of a Qt object,
 * each with connect and disconnect functions, and passes each emission on to the page functions
 * connected to it. Before every test the fixture binds a SignalSource into the render page's V8
 * context, with trace logging on and the log captured. Each test then calls connect and disconnect
 * through page.call, emits Qt signals and checks three things: the calls the RecordingHandler and
 * JournalHandler functions recorded, the Qt connection count on the sender and the binder's log
 * records. isOfCategory and textOf read both log layouts, so the tests can pick out the binder's
 * records and compare their level and text.
 */
#include "bridge/SignalBinder.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QDateTime>
#include <QMetaObject>
#include <QTime>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/NativeQtApiObject.h"
#include "native/Util/Logging.h"
#include "support/LogCapture.h"
#include "support/RenderPage.h"

#include "SignalFixtures.h"

namespace {

using Kelvra::Api::bindToObjectTree;
using SignalFixtures::SignalSource;
using SignalFixtures::TypedSignals;
using TestSupport::LogEntry;
using TestSupport::RecordingHandler;

// Matches both the category field of event records and the " in <category> " part of plain
// records; every log filter below depends on this one name.
const std::string category = "NativeQtApiObject";
// 2^30 = 1073741824. Values built from it exceed 32 bits, for example 5 * gib + 1 = 5368709121, so
// tests can check that such integers reach the page as doubles.
constexpr qint64 gib = qint64(1) << 30;

// A page function that writes its tag into a journal shared by several functions, so a test sees the
// order in which they ran; it may do more while it runs.
class JournalHandler : public CefV8Handler {
public:
    // The journal is held by reference, so it must outlive the handler; journalFunction always
    // passes the fixture's journal. whileRunning defaults to empty, and then the handler only
    // records its tag.
    JournalHandler(std::string tag, std::vector<std::string>& journal, std::function<void()> whileRunning = {})
        : m_tag(std::move(tag))
        , m_journal(journal)
        , m_whileRunning(std::move(whileRunning))
    {
    }

    // Ignores the name, this and arguments and leaves retval unset; returning true tells CEF that
    // the call was handled.
    bool Execute(const CefString&, CefRefPtr<CefV8Value>, const CefV8ValueList&, CefRefPtr<CefV8Value>&,
                 CefString&) override
    {
        // The tag is written before whileRunning runs, so a callback that connects or disconnects
        // during an emission still shows up in that emission's journal.
        m_journal.push_back(m_tag);
        if (m_whileRunning)
            m_whileRunning();
        return true;
    }

private:
    std::string m_tag;
    // A reference, not a copy: every handler made by one fixture appends to the same vector, which
    // is what lets a test compare call order across several callbacks.
    std::vector<std::string>& m_journal;
    std::function<void()> m_whileRunning;
    // Supplies the reference counting that CefRefPtr needs; the handler is deleted once the last
    // function value holding it lets go.
    IMPLEMENT_REFCOUNTING(JournalHandler);
};

// A record of the binder's category as the log shows it: level word and free text.
struct Text {
    std::string level;
    std::string text;
};

// Event records carry the category as a field and are compared exactly. Plain records only have
// the formatted line, so the category must be followed by a space or a comma; a category that
// merely starts with the same name does not match.
bool isOfCategory(const LogEntry& entry)
{
    if (!entry.event.empty())
        return entry.category == category;
    return entry.line.find(" in " + category + " ") != std::string::npos
        || entry.line.find(" in " + category + ",") != std::string::npos;
}

// Records without an event word come out as "<time> <process> <LEVEL> in <category> line N, function F :
// <text>"; records with one carry their text after "Comment In Log:".
Text textOf(const LogEntry& entry)
{
    // For event records the level is the one-letter level field turned into a string ('W' gives
    // "W"), while plain records give the whole word. A missing marker leaves the text empty.
    Text result;
    if (!entry.event.empty()) {
        result.level = std::string(1, entry.level);
        const std::string marker = "Comment In Log:     ";
        const std::size_t at = entry.line.find(marker);
        if (at != std::string::npos)
            result.text = entry.line.substr(at + marker.size());
        return result;
    }
    // Levels are tried in this order and the first " LEVEL in " found wins. If none is found the
    // level stays empty, and a levelOf comparison then fails.
    for (const char* level : {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR"}) {
        if (entry.line.find(std::string(" ") + level + " in ") != std::string::npos) {
            result.level = level;
            break;
        }
    }
    // Only the first " : " splits header from text, so a text that itself holds " : " stays whole.
    // "... function F : connect function onSelect ..." gives "connect function onSelect ...".
    const std::size_t colon = entry.line.find(" : ");
    if (colon != std::string::npos)
        result.text = entry.line.substr(colon + 3);
    return result;
}

// Short form for the CefString keys passed to GetValue and HasValue.
CefString key(const char* text)
{
    return CefString(text);
}

// Each test gets a fresh sender, page and log capture. SetUp leaves module as the object that
// holds one signal object per own signal of source.
class SignalBinderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Trace level is set before both the capture and the binding, so the binding's DEBUG
        // records and the TRACE records of connect are kept; at a higher minimum level, levelOf
        // would answer "<not logged>".
        Kelvra::Logging::instance().setMinLogLevel(QStringLiteral("trace"));
        // Capturing starts before bindToObjectTree, so the records the binding itself writes are
        // in logs for BindingLogsEachSignalInDeclarationOrder.
        logs = TestSupport::captureLogs();
        module = bindToObjectTree(&source, nullptr, page.context);
        // A fatal failure in SetUp keeps gtest from running the test body, so no test runs against
        // a null module.
        ASSERT_TRUE(module);
    }

    // Looks the signal object up afresh on every call; callers pass only bound signal names.
    CefRefPtr<CefV8Value> signalObject(const char* signal) { return module->GetValue(key(signal)); }

    // Fetches the connect function from the signal object and runs it through page.call, so the
    // result is what the page would see; tests treat a null result as a raised exception.
    CefRefPtr<CefV8Value> connect(const char* signal, const CefV8ValueList& arguments)
    {
        return page.call(signalObject(signal)->GetValue(key("connect")), arguments);
    }
    CefRefPtr<CefV8Value> disconnect(const char* signal, const CefV8ValueList& arguments)
    {
        return page.call(signalObject(signal)->GetValue(key("disconnect")), arguments);
    }

    // page.function fills handler with a RecordingHandler whose calls list keeps each call's this
    // object and arguments.
    CefRefPtr<CefV8Value> function(const std::string& name, CefRefPtr<RecordingHandler>& handler)
    {
        return page.function(name, handler);
    }
    // The function takes the tag as its name and writes into the fixture's journal.
    CefRefPtr<CefV8Value> journalFunction(const std::string& tag, std::function<void()> whileRunning = {})
    {
        return CefV8Value::CreateFunction(tag, new JournalHandler(tag, journal, std::move(whileRunning)));
    }
    // A bare object with no accessor, used as the receiver (this) of a connect or disconnect.
    CefRefPtr<CefV8Value> plainObject() { return CefV8Value::CreateObject(nullptr); }

    // Walks every captured entry on each call, so the result holds all records logged up to that
    // moment, in log order.
    std::vector<Text> texts() const
    {
        std::vector<Text> found;
        for (const LogEntry& entry : logs->entries()) {
            if (isOfCategory(entry))
                found.push_back(textOf(entry));
        }
        return found;
    }
    // Counts records whose whole text equals the argument; a record that only contains it does not
    // count.
    int countText(const std::string& text) const
    {
        const auto all = texts();
        return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const Text& t) { return t.text == text; }));
    }
    // Gives the level of the first record with this exact text, or "<not logged>" when there is
    // none, which makes a failed EXPECT_EQ show the reason.
    std::string levelOf(const std::string& text) const
    {
        for (const Text& t : texts()) {
            if (t.text == text)
                return t.level;
        }
        return "<not logged>";
    }
    // Records with the given event word, limited to the binder's category so events from other
    // categories do not raise the counts.
    std::vector<LogEntry> events(const std::string& event) const
    {
        std::vector<LogEntry> found;
        for (const LogEntry& entry : logs->withEvent(event)) {
            if (entry.category == category)
                found.push_back(entry);
        }
        return found;
    }

    // The senders come before the page so that they outlive it: releasing the context cuts the
    // binders' Qt connections, which needs the sender.
    SignalSource source;
    // Bound only by FurtherParameterTypesConvertAsTheBinderDefines, into the same page context.
    TypedSignals typed;
    // Stays null unless a test creates it; it is declared before page, so it is destroyed after
    // the page.
    CefRefPtr<SignalFixtures::PlayerModule> player;
    // Declared before page so that JournalHandlers still held by the page refer to a live vector
    // while the page is torn down.
    std::vector<std::string> journal;
    TestSupport::RenderPage page;
    std::shared_ptr<TestSupport::LogRecords> logs;
    // Released first of all members, before the page it belongs to.
    CefRefPtr<CefV8Value> module;
};

// The own signals of SignalSource in declaration order; the binding log test compares against this
// order, and the key test sorts both sides first.
const std::vector<std::string> ownSignals = {"signalNoArgs", "signalMenuItemSelected", "signalFlagAndText",
                                             "progress", "signalMap", "signalList", "signalWithPointer",
                                             "signalDate"};

// ---- the signal objects --------------------------------------------------------------------------

TEST_F(SignalBinderTest, EveryOwnSignalGetsAReadOnlySignalObjectWithConnectAndDisconnect)
{
    std::vector<CefString> keys;
    ASSERT_TRUE(module->GetKeys(keys));
    std::vector<std::string> names;
    for (const CefString& name : keys)
        names.push_back(name.ToString());
    // The key order of module is not assumed here, so both lists are sorted before comparing.
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = ownSignals;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);

    for (const std::string& name : ownSignals) {
        SCOPED_TRACE(name);
        CefRefPtr<CefV8Value> signal = module->GetValue(CefString(name));
        ASSERT_TRUE(signal);
        EXPECT_TRUE(signal->IsObject());
        EXPECT_FALSE(signal->IsFunction());
        // The signal object carries user data; ReleasingTheContext relies on releasing it to cut
        // the Qt connection.
        EXPECT_TRUE(signal->GetUserData());

        std::vector<CefString> members;
        ASSERT_TRUE(signal->GetKeys(members));
        // Exactly two members, in the order connect, disconnect.
        ASSERT_EQ(members.size(), 2u);
        EXPECT_EQ(members[0].ToString(), "connect");
        EXPECT_EQ(members[1].ToString(), "disconnect");
        for (const char* member : {"connect", "disconnect"}) {
            CefRefPtr<CefV8Value> fn = signal->GetValue(key(member));
            ASSERT_TRUE(fn);
            EXPECT_TRUE(fn->IsFunction());
            // The function names match the member names. The one handler behind both tells them
            // apart by name, as ANameOtherThanConnectOrDisconnectDoesNothing shows.
            EXPECT_EQ(fn->GetFunctionName().ToString(), member);
        }
        // Both functions are served by the one binder of the signal.
        EXPECT_EQ(signal->GetValue(key("connect"))->GetFunctionHandler().get(),
                  signal->GetValue(key("disconnect"))->GetFunctionHandler().get());

        // The page cannot replace the signal object.
        EXPECT_FALSE(module->SetValue(CefString(name), CefV8Value::CreateInt(1), V8_PROPERTY_ATTRIBUTE_NONE));
        // SetValue reports false and the property still holds the very same object.
        EXPECT_TRUE(module->GetValue(CefString(name))->IsSame(signal));
    }
    // Each signal has its own binder.
    EXPECT_NE(signalObject("signalNoArgs")->GetValue(key("connect"))->GetFunctionHandler().get(),
              signalObject("progress")->GetValue(key("connect"))->GetFunctionHandler().get());
}

TEST_F(SignalBinderTest, InheritedSignalsAreNotBound)
{
    // destroyed, objectNameChanged and deleteLater come from QObject; only the class's own signals
    // get signal objects.
    EXPECT_FALSE(module->HasValue(key("destroyed")));
    EXPECT_FALSE(module->HasValue(key("objectNameChanged")));
    EXPECT_FALSE(module->HasValue(key("deleteLater")));
}

TEST_F(SignalBinderTest, BindingLogsEachSignalInDeclarationOrder)
{
    std::vector<std::string> bound;
    for (const Text& t : texts()) {
        // rfind with position 0 is a prefix test; substr(12) drops the 12-character prefix, which
        // is 3 spaces, "Signal" and " > ".
        if (t.text.rfind("   Signal > ", 0) == 0) {
            EXPECT_EQ(t.level, "DEBUG") << t.text;
            bound.push_back(t.text.substr(12));
        }
    }
    EXPECT_EQ(bound, ownSignals);
}

TEST_F(SignalBinderTest, ABoundSignalStaysIdleUntilTheFirstConnect)
{
    // Binding alone makes no Qt connection, so an emission does not reach the binder and writes no
    // "Emitting Signal" record.
    EXPECT_EQ(source.connectionCount(SIGNAL(signalNoArgs())), 0);
    emit source.signalNoArgs();
    EXPECT_EQ(countText("Emitting Signal signalNoArgs on Menu"), 0);
}

TEST_F(SignalBinderTest, ModuleObjectsBindTheirSignalsThroughTheirContext)
{
    // Kept in the fixture member so the module object outlives the page.
    player = new SignalFixtures::PlayerModule();
    CefRefPtr<CefV8Value> object = player->bindToContext(page.browser, page.frame, page.context);
    ASSERT_TRUE(object);
    EXPECT_FALSE(object->HasValue(key("destroyed")));
    CefRefPtr<CefV8Value> signal = object->GetValue(key("emitEvent"));
    ASSERT_TRUE(signal && signal->IsObject());

    CefRefPtr<RecordingHandler> handler;
    CefRefPtr<CefV8Value> onEvent = function("onEvent", handler);
    CefRefPtr<CefV8Value> connected = page.call(signal->GetValue(key("connect")), {onEvent});
    ASSERT_TRUE(connected && connected->IsBool());
    EXPECT_TRUE(connected->GetBoolValue());

    // A QVariantMap argument reaches the callback as a plain object with the same keys.
    emit player->emitEvent(QVariantMap{{QStringLiteral("type"), QStringLiteral("ended")}});
    ASSERT_EQ(handler->calls.size(), 1u);
    ASSERT_EQ(handler->calls[0].arguments.size(), 1u);
    CefRefPtr<CefV8Value> event = handler->calls[0].arguments[0];
    ASSERT_TRUE(event && event->IsObject());
    EXPECT_EQ(event->GetValue(key("type"))->GetStringValue().ToString(), "ended");
    // The emission record names this module "Player", where the source's records say "Menu".
    EXPECT_EQ(countText("Emitting Signal emitEvent on Player"), 1);
}

// ---- the calls of the page -----------------------------------------------------------------------

TEST_F(SignalBinderTest, ConnectWithAFunctionOrWithAnObjectAndAFunctionAnswersTrue)
{
    CefRefPtr<RecordingHandler> plain, withThis;
    CefRefPtr<CefV8Value> onPlain = function("onPlain", plain);
    CefRefPtr<CefV8Value> onThis = function("onThis", withThis);
    CefRefPtr<CefV8Value> receiver = plainObject();

    // Both accepted shapes go to the same signal, so after the loop two callbacks share one
    // signal.
    for (const auto& arguments : {CefV8ValueList{onPlain}, CefV8ValueList{receiver, onThis}}) {
        CefRefPtr<CefV8Value> result = connect("signalMenuItemSelected", arguments);
        ASSERT_TRUE(result);
        ASSERT_TRUE(result->IsBool());
        EXPECT_TRUE(result->GetBoolValue());
    }
    // The connect function has no pending exception left behind.
    EXPECT_FALSE(signalObject("signalMenuItemSelected")->GetValue(key("connect"))->HasException());

    emit source.signalMenuItemSelected(3);
    ASSERT_EQ(plain->calls.size(), 1u);
    ASSERT_EQ(withThis->calls.size(), 1u);
    // With a receiver the callback runs with it as this; without, nothing is given and the call
    // falls back to the context's global object.
    EXPECT_TRUE(withThis->calls[0].object->IsSame(receiver));
    EXPECT_TRUE(plain->calls[0].object->IsSame(page.context->GetGlobal()));
    EXPECT_FALSE(plain->calls[0].object->IsSame(receiver));
}

TEST_F(SignalBinderTest, ConnectWithAnyOtherShapeChangesNothingAndAnswersUndefined)
{
    CefRefPtr<RecordingHandler> handler;
    CefRefPtr<CefV8Value> onSelect = function("onSelect", handler);
    CefRefPtr<CefV8Value> object = plainObject();
    // Each case is a shape connect rejects: wrong count, wrong types, or a function that does not
    // come last.
    const struct {
        const char* what;
        CefV8ValueList arguments;
    } cases[] = {
        {"nothing", {}},
        {"a string", {CefV8Value::CreateString("onSelect")}},
        {"a plain object", {object}},
        {"a function followed by an object", {onSelect, object}},
        {"an object followed by a string", {object, CefV8Value::CreateString("x")}},
        {"a number followed by a function", {CefV8Value::CreateInt(1), onSelect}},
        {"three arguments", {object, onSelect, onSelect}},
    };
    CefRefPtr<CefV8Value> connectFn = signalObject("signalMenuItemSelected")->GetValue(key("connect"));
    std::size_t warnings = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CefRefPtr<CefV8Value> result = page.call(connectFn, c.arguments);
        ASSERT_TRUE(result) << "the call raised an exception";
        EXPECT_TRUE(result->IsUndefined());
        EXPECT_FALSE(connectFn->HasException());
        // Each rejected call writes exactly one warning, so the pre-incremented count must equal
        // the number of cases run so far; the call field names the function that rejected it.
        const auto mismatches = events("nativeFunctionAgumentMismatch");
        ASSERT_EQ(mismatches.size(), ++warnings);
        EXPECT_EQ(mismatches.back().level, 'W');
        EXPECT_EQ(mismatches.back().field("call"), "connect");
    }
    // None of the seven calls made a Qt connection, and the emission reaches nobody.
    EXPECT_EQ(source.connectionCount(SIGNAL(signalMenuItemSelected(int))), 0);
    emit source.signalMenuItemSelected(1);
    EXPECT_TRUE(handler->calls.empty());
}

TEST_F(SignalBinderTest, DisconnectWithAnyOtherShapeChangesNothingAndAnswersUndefined)
{
    CefRefPtr<RecordingHandler> handler;
    CefRefPtr<CefV8Value> onSelect = function("onSelect", handler);
    CefRefPtr<CefV8Value> object = plainObject();
    // Two callbacks are connected first, so a disconnect that was wrongly accepted would show up
    // in the connection count or the call count.
    ASSERT_TRUE(connect("signalMenuItemSelected", {onSelect})->GetBoolValue());
    ASSERT_TRUE(connect("signalMenuItemSelected", {object, onSelect})->GetBoolValue());

    const struct {
        const char* what;
        CefV8ValueList arguments;
    } cases[] = {
        {"a string", {CefV8Value::CreateString("onSelect")}},
        {"a plain object", {object}},
        {"a function followed by an object", {onSelect, object}},
        {"an object followed by a number", {object, CefV8Value::CreateInt(2)}},
        {"three arguments", {object, onSelect, onSelect}},
    };
    CefRefPtr<CefV8Value> disconnectFn = signalObject("signalMenuItemSelected")->GetValue(key("disconnect"));
    std::size_t warnings = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CefRefPtr<CefV8Value> result = page.call(disconnectFn, c.arguments);
        ASSERT_TRUE(result) << "the call raised an exception";
        EXPECT_TRUE(result->IsUndefined());
        EXPECT_FALSE(disconnectFn->HasException());
        const auto mismatches = events("nativeFunctionAgumentMismatch");
        ASSERT_EQ(mismatches.size(), ++warnings);
        EXPECT_EQ(mismatches.back().level, 'W');
        EXPECT_EQ(mismatches.back().field("call"), "disconnect");
    }
    // Rejected shapes stop before any callback lookup, so no unknown-function warning appears.
    EXPECT_TRUE(events("disconnectUnknownFunction").empty());
    // One Qt connection still serves both callbacks.
    EXPECT_EQ(source.connectionCount(SIGNAL(signalMenuItemSelected(int))), 1);
    emit source.signalMenuItemSelected(1);
    // Both callbacks still run: one emission, two calls.
    EXPECT_EQ(handler->calls.size(), 2u);
}

TEST_F(SignalBinderTest, DisconnectWithoutArgumentsRemovesEveryCallbackAndAnswersUndefined)
{
    CefRefPtr<RecordingHandler> first, second;
    CefRefPtr<CefV8Value> onFirst = function("onFirst", first);
    CefRefPtr<CefV8Value> onSecond = function("onSecond", second);
    connect("signalNoArgs", {onFirst});
    connect("signalNoArgs", {plainObject(), onSecond});
    connect("signalNoArgs", {onFirst});
    // Three page callbacks, one function connected twice, and still only one Qt connection.
    ASSERT_EQ(source.connectionCount(SIGNAL(signalNoArgs())), 1);

    // Removing everything answers undefined, not a boolean.
    CefRefPtr<CefV8Value> result = disconnect("signalNoArgs", {});
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->IsUndefined());
    EXPECT_EQ(source.connectionCount(SIGNAL(signalNoArgs())), 0);
    EXPECT_TRUE(events("nativeFunctionAgumentMismatch").empty());
    // The remove-all path writes one DEBUG record of its own.
    EXPECT_EQ(countText("disconnecting all callbacks from signalNoArgs on module Menu"), 1);
    EXPECT_EQ(levelOf("disconnecting all callbacks from signalNoArgs on module Menu"), "DEBUG");

    emit source.signalNoArgs();
    EXPECT_TRUE(first->calls.empty());
    EXPECT_TRUE(second->calls.empty());

    // Afterwards nothing is left to remove.
    EXPECT_FALSE(disconnect("signalNoArgs", {onFirst})->GetBoolValue());
}

TEST_F(SignalBinderTest, DisconnectWithoutArgumentsOnAnIdleSignalDoesNothing)
{
    // On a signal with no callbacks, removing all writes neither a mismatch nor an
    // unknown-function warning.
    CefRefPtr<CefV8Value> result = disconnect("signalNoArgs", {});
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->IsUndefined());
    EXPECT_TRUE(events("nativeFunctionAgumentMismatch").empty());
    EXPECT_TRUE(events("disconnectUnknownFunction").empty());
    EXPECT_EQ(source.connectionCount(SIGNAL(signalNoArgs())), 0);

    // The signal still connects normally afterwards.
    CefRefPtr<RecordingHandler> handler;
    connect("signalNoArgs", {function("onAny", handler)});
    emit source.signalNoArgs();
    EXPECT_EQ(handler->calls.size(), 1u);
}

TEST_F(SignalBinderTest, ANameOtherThanConnectOrDisconnectDoesNothing)
{
    CefRefPtr<RecordingHandler> handler;
    CefRefPtr<CefV8Value> onSelect = function("onSelect", handler);
    // connect and disconnect share this handler. Calling Execute directly is the only way to pass
    // it a name that no member of the signal object has.
    CefRefPtr<CefV8Handler> binder = signalObject("signalNoArgs")->GetValue(key("connect"))->GetFunctionHandler();
    ASSERT_TRUE(binder);
    CefRefPtr<CefV8Value> retval;
    CefString exception;
    // Execute still returns true but leaves retval null and the exception empty, so the call
    // counts as handled, with no value and no effect.
    EXPECT_TRUE(binder->Execute(CefString("emit"), page.context->GetGlobal(), {onSelect}, retval, exception));
    EXPECT_FALSE(retval);
    EXPECT_TRUE(exception.empty());
    EXPECT_EQ(source.connectionCount(SIGNAL(signalNoArgs())), 0);
    EXPECT_TRUE(events("nativeFunctionAgumentMismatch").empty());
}

// ---- connecting and disconnecting ----------------------------------------------------------------

TEST_F(SignalBinderTest, TheSameFunctionConnectedTwiceRunsTwiceAndLeavesOneAtATime)
{
    CefRefPtr<RecordingHandler> handler;
    CefRefPtr<CefV8Value> onSelect = function("onSelect", handler);
    // SIGNAL gives the signature string that connectionCount takes.
    const char* signal = SIGNAL(signalMenuItemSelected(int));

    EXPECT_TRUE(connect("signalMenuItemSelected", {onSelect})->GetBoolValue());
    // A second connect of the same function adds a second entry instead of being merged.
    EXPECT_TRUE(connect("signalMenuItemSelected", {onSelect})->GetBoolValue());
    EXPECT_EQ(source.connectionCount(signal), 1);
    emit source.signalMenuItemSelected(2);
    // Two entries, so one emission gives two calls over the single Qt connection.
    EXPECT_EQ(handler->calls.size(), 2u);

    // One disconnect removes one entry and answers true; the Qt connection stays while an entry is
    // left.
    CefRefPtr<CefV8Value> removed = disconnect("signalMenuItemSelected", {onSelect});
    ASSERT_TRUE(removed && removed->IsBool());
    EXPECT_TRUE(removed->GetBoolValue());
    EXPECT_EQ(source.connectionCount(signal), 1);
    emit source.signalMenuItemSelected(2);
    EXPECT_EQ(handler->calls.size(), 3u);

    EXPECT_TRUE(disconnect("signalMenuItemSelected", {onSelect})->GetBoolValue());
    // The last entry is gone, so the Qt connection is cut.
    EXPECT_EQ(source.connectionCount(signal), 0);
    emit source.signalMenuItemSelected(2);
    EXPECT_EQ(handler->calls.size(), 3u);
    EXPECT_TRUE(events("disconnectUnknownFunction").empty());

    CefRefPtr<CefV8Value> third = disconnect("signalMenuItemSelected", {onSelect});
    ASSERT_TRUE(third && third->IsBool());
    // A third disconnect finds nothing, answers false and writes one warning with name and module
    // fields.
    EXPECT_FALSE(third->GetBoolValue());
    const auto unknown = events("disconnectUnknownFunction");
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0].level, 'W');
    EXPECT_EQ(unknown[0].field("name"), "onSelect");
    EXPECT_EQ(unknown[0].field("module"), "Menu");
    // For an event record, textOf gives what follows the "Comment In Log:" marker.
    EXPECT_EQ(textOf(unknown[0]).text, "via SignalBinder signalMenuItemSelected");
}

TEST_F(SignalBinderTest, DisconnectMatchesTheReceiverExactly)
{
    CefRefPtr<RecordingHandler> handler;
    CefRefPtr<CefV8Value> onSelect = function("onSelect", handler);
    CefRefPtr<CefV8Value> receiver = plainObject();
    CefRefPtr<CefV8Value> otherReceiver = plainObject();
    CefRefPtr<RecordingHandler> twinHandler;
    CefRefPtr<CefV8Value> twin = function("onSelect", twinHandler);

    // Connected with a receiver: neither a disconnect without one nor one with another object, nor a
    // different function of the same name, removes it.
    ASSERT_TRUE(connect("signalMenuItemSelected", {receiver, onSelect})->GetBoolValue());
    // A disconnect without a receiver does not match an entry that was connected with one.
    EXPECT_FALSE(disconnect("signalMenuItemSelected", {onSelect})->GetBoolValue());
    EXPECT_FALSE(disconnect("signalMenuItemSelected", {otherReceiver, onSelect})->GetBoolValue());
    // twin has the same name, "onSelect", but is a different function, so functions are matched by
    // identity, not by name.
    EXPECT_FALSE(disconnect("signalMenuItemSelected", {receiver, twin})->GetBoolValue());
    // Each failed disconnect writes one unknown-function warning: three so far.
    EXPECT_EQ(events("disconnectUnknownFunction").size(), 3u);
    EXPECT_EQ(source.connectionCount(SIGNAL(signalMenuItemSelected(int))), 1);
    emit source.signalMenuItemSelected(1);
    EXPECT_EQ(handler->calls.size(), 1u);
    EXPECT_TRUE(disconnect("signalMenuItemSelected", {receiver, onSelect})->GetBoolValue());
    EXPECT_EQ(source.connectionCount(SIGNAL(signalMenuItemSelected(int))), 0);

    // Connected without a receiver: a disconnect with one never matches it.
    ASSERT_TRUE(connect("signalMenuItemSelected", {onSelect})->GetBoolValue());
    EXPECT_FALSE(disconnect("signalMenuItemSelected", {receiver, onSelect})->GetBoolValue());
    EXPECT_FALSE(disconnect("signalMenuItemSelected", {twin})->GetBoolValue());
    // 3 earlier warnings plus 2 here give 5.
    EXPECT_EQ(events("disconnectUnknownFunction").size(), 5u);
    EXPECT_TRUE(disconnect("signalMenuItemSelected", {onSelect})->GetBoolValue());
    EXPECT_EQ(source.connectionCount(SIGNAL(signalMenuItemSelected(int))), 0);
}

TEST_F(SignalBinderTest, DisconnectRemovesOnlyTheMatchingPairAndKeepsTheOrderOfTheOthers)
{
    CefRefPtr<CefV8Value> a = journalFunction("a");
    CefRefPtr<CefV8Value> b = journalFunction("b");
    CefRefPtr<CefV8Value> receiver = plainObject();
    connect("signalNoArgs", {a});
    connect("signalNoArgs", {receiver, a});
    connect("signalNoArgs", {b});
    connect("signalNoArgs", {a});
    emit source.signalNoArgs();
    // Callbacks run in connection order: a, a with receiver, b, a.
    EXPECT_EQ(journal, (std::vector<std::string>{"a", "a", "b", "a"}));

    // The first pair without a receiver goes; the one with the receiver stays in place.
    journal.clear();
    // Removes the first entry of a without a receiver; the remaining order is a with receiver, b,
    // a.
    ASSERT_TRUE(disconnect("signalNoArgs", {a})->GetBoolValue());
    emit source.signalNoArgs();
    EXPECT_EQ(journal, (std::vector<std::string>{"a", "b", "a"}));

    journal.clear();
    // Removes the entry with the receiver, leaving b then a.
    ASSERT_TRUE(disconnect("signalNoArgs", {receiver, a})->GetBoolValue());
    emit source.signalNoArgs();
    EXPECT_EQ(journal, (std::vector<std::string>{"b", "a"}));
}

TEST_F(SignalBinderTest, TheQtConnectionFollowsTheFirstConnectAndTheLastDisconnect)
{
    const std::string newCallback = "New callback, connecting SignalBinder to signalNoArgs on module Menu";
    const std::string noMore = "no more callbacks, disconnecting SignalBinder from signalNoArgs on module Menu";
    const char* signal = SIGNAL(signalNoArgs());
    CefRefPtr<RecordingHandler> first, second;
    CefRefPtr<CefV8Value> onFirst = function("onFirst", first);
    CefRefPtr<CefV8Value> onSecond = function("onSecond", second);

    // The first connect makes the Qt connection and logs this at TRACE.
    connect("signalNoArgs", {onFirst});
    EXPECT_EQ(countText(newCallback), 1);
    EXPECT_EQ(levelOf(newCallback), "TRACE");
    EXPECT_EQ(source.connectionCount(signal), 1);

    connect("signalNoArgs", {plainObject(), onSecond});
    connect("signalNoArgs", {onFirst});
    EXPECT_EQ(countText(newCallback), 1);
    // More connects neither log again nor add Qt connections.
    EXPECT_EQ(source.connectionCount(signal), 1);

    disconnect("signalNoArgs", {onFirst});
    disconnect("signalNoArgs", {onFirst});
    EXPECT_EQ(countText(noMore), 0);
    // Two of the three entries are gone; the entry with the receiver keeps the connection.
    EXPECT_EQ(source.connectionCount(signal), 1);
    // Removing all cuts the Qt connection without writing the noMore text; that path logs its own
    // text.
    disconnect("signalNoArgs", {});
    EXPECT_EQ(source.connectionCount(signal), 0);

    connect("signalNoArgs", {onSecond});
    // After a full cut, the next connect connects again and logs again: 2 records.
    EXPECT_EQ(countText(newCallback), 2);
    EXPECT_EQ(source.connectionCount(signal), 1);
    disconnect("signalNoArgs", {onSecond});
    // Removing the last entry one at a time is the path that writes noMore, at DEBUG.
    EXPECT_EQ(countText(noMore), 1);
    EXPECT_EQ(levelOf(noMore), "DEBUG");
    EXPECT_EQ(source.connectionCount(signal), 0);

    connect("signalNoArgs", {onFirst});
    EXPECT_EQ(countText(newCallback), 3);
    EXPECT_EQ(source.connectionCount(signal), 1);
}

TEST_F(SignalBinderTest, ConnectAndDisconnectLogWhatTheyDo)
{
    CefRefPtr<RecordingHandler> handler;
    CefRefPtr<CefV8Value> onSelect = function("onSelect", handler);
    CefRefPtr<CefV8Value> receiver = plainObject();
    connect("signalMenuItemSelected", {onSelect});
    // With a receiver, the record adds "with object".
    connect("signalMenuItemSelected", {receiver, onSelect});
    disconnect("signalMenuItemSelected", {onSelect});
    disconnect("signalMenuItemSelected", {receiver, onSelect});
    emit source.signalMenuItemSelected(0);

    const struct {
        const char* text;
        const char* level;
    } expected[] = {
        {"connect function onSelect to signal signalMenuItemSelected on module Menu", "TRACE"},
        {"connect function onSelect with object to signal signalMenuItemSelected on module Menu", "TRACE"},
        {"disconnect function onSelect from signal signalMenuItemSelected on module Menu", "TRACE"},
        {"disconnect function onSelect with object from signal signalMenuItemSelected on module Menu", "TRACE"},
        {"doDisconnectCallback found function onSelect for signal signalMenuItemSelected on module Menu", "TRACE"},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.text);
        EXPECT_EQ(levelOf(e.text), e.level);
    }
    // One "found" record for each successful disconnect, so 2 here.
    EXPECT_EQ(countText("doDisconnectCallback found function onSelect for signal signalMenuItemSelected on module Menu"),
              2);
    // All callbacks were removed before the emit, so the binder no longer receives it and logs no
    // emission.
    EXPECT_EQ(countText("Emitting Signal signalMenuItemSelected on Menu"), 0);
}

// ---- emission ------------------------------------------------------------------------------------

TEST_F(SignalBinderTest, AnEmissionOnTheRenderThreadCallsTheCallbacksAtOnceInConnectionOrder)
{
    connect("signalNoArgs", {journalFunction("first")});
    connect("signalNoArgs", {plainObject(), journalFunction("second")});
    connect("signalNoArgs", {journalFunction("third")});

    emit source.signalNoArgs();
    // On the thread of the sender the callbacks run during the emit call itself, so the journal is
    // complete when emit returns.
    EXPECT_EQ(journal, (std::vector<std::string>{"first", "second", "third"}));
    // One emission record per emission, not one per callback.
    EXPECT_EQ(countText("Emitting Signal signalNoArgs on Menu"), 1);
    EXPECT_EQ(levelOf("Emitting Signal signalNoArgs on Menu"), "DEBUG");
    EXPECT_TRUE(events("nativeSignalCallBackNullResult").empty());
    EXPECT_TRUE(events("nativeSignalCallBackException").empty());
}

TEST_F(SignalBinderTest, ArgumentsArriveConvertedByParameterType)
{
    // A UTC time keeps the expected seconds since the epoch free of the local time zone.
    const QDateTime when(QDate(2021, 3, 4), QTime(5, 6, 7), Qt::UTC);
    const struct {
        const char* signal;
        std::function<void()> emitIt;
        std::function<void(const CefV8ValueList&)> check;
    } cases[] = {
        {"signalNoArgs", [&] { emit source.signalNoArgs(); },
         [](const CefV8ValueList& args) { EXPECT_TRUE(args.empty()); }},
        {"signalMenuItemSelected", [&] { emit source.signalMenuItemSelected(-7); },
         [](const CefV8ValueList& args) {
             ASSERT_EQ(args.size(), 1u);
             EXPECT_TRUE(args[0]->IsInt());
             EXPECT_EQ(args[0]->GetIntValue(), -7);
         }},
        {"signalFlagAndText", [&] { emit source.signalFlagAndText(true, QStringLiteral("Zw\u00f6lf")); },
         [](const CefV8ValueList& args) {
             ASSERT_EQ(args.size(), 2u);
             EXPECT_TRUE(args[0]->IsBool());
             EXPECT_TRUE(args[0]->GetBoolValue());
             EXPECT_TRUE(args[1]->IsString());
             EXPECT_EQ(args[1]->GetStringValue().ToString16(), u"Zw\u00f6lf");
         }},
        {"progress", [&] { emit source.progress(4000000000u, 5 * gib + 1, 6 * gib); },
         [](const CefV8ValueList& args) {
             ASSERT_EQ(args.size(), 3u);
             EXPECT_TRUE(args[0]->IsUInt());
             EXPECT_EQ(args[0]->GetUIntValue(), 4000000000u);
             EXPECT_TRUE(args[1]->IsDouble());
             EXPECT_EQ(args[1]->GetDoubleValue(), 5368709121.0);
             EXPECT_EQ(args[2]->GetDoubleValue(), 6442450944.0);
         }},
        {"signalMap",
         [&] {
             // The nested map must arrive as a nested object, not as an array.
             emit source.signalMap(QVariantMap{{QStringLiteral("count"), 3},
                                               {QStringLiteral("name"), QStringLiteral("Queue")},
                                               {QStringLiteral("inner"), QVariantMap{{QStringLiteral("ok"), true}}}});
         },
         [](const CefV8ValueList& args) {
             ASSERT_EQ(args.size(), 1u);
             ASSERT_TRUE(args[0]->IsObject());
             EXPECT_FALSE(args[0]->IsArray());
             EXPECT_EQ(args[0]->GetValue(key("count"))->GetIntValue(), 3);
             EXPECT_EQ(args[0]->GetValue(key("name"))->GetStringValue().ToString(), "Queue");
             CefRefPtr<CefV8Value> inner = args[0]->GetValue(key("inner"));
             ASSERT_TRUE(inner && inner->IsObject());
             EXPECT_TRUE(inner->GetValue(key("ok"))->GetBoolValue());
         }},
        {"signalList", [&] { emit source.signalList({QStringLiteral("one"), QStringLiteral("two")}); },
         [](const CefV8ValueList& args) {
             ASSERT_EQ(args.size(), 1u);
             ASSERT_TRUE(args[0]->IsArray());
             ASSERT_EQ(args[0]->GetArrayLength(), 2);
             EXPECT_EQ(args[0]->GetValue(0)->GetStringValue().ToString(), "one");
             EXPECT_EQ(args[0]->GetValue(1)->GetStringValue().ToString(), "two");
         }},
        {"signalDate", [&] { emit source.signalDate(when); },
         [&](const CefV8ValueList& args) {
             ASSERT_EQ(args.size(), 1u);
             ASSERT_TRUE(args[0]->IsDate());
             // Compared in whole seconds through time_t.
             EXPECT_EQ(args[0]->GetDateValue().GetTimeT(), static_cast<std::time_t>(when.toSecsSinceEpoch()));
         }},
    };
    // Each case connects a new handler to its own signal; handlers from earlier cases stay
    // connected but to other signals, so they do not change these counts.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal);
        CefRefPtr<RecordingHandler> handler;
        ASSERT_TRUE(connect(c.signal, {function("on", handler)})->GetBoolValue());
        c.emitIt();
        ASSERT_EQ(handler->calls.size(), 1u);
        // Checks for null arguments before the per-case checks use them.
        for (const auto& argument : handler->calls[0].arguments)
            ASSERT_TRUE(argument) << "an empty argument reached the page";
        c.check(handler->calls[0].arguments);
    }
    // No conversion failure was logged for any of these types.
    EXPECT_TRUE(logs->withEvent("unsupportedQtToV8Conversion").empty());
}

TEST_F(SignalBinderTest, FurtherParameterTypesConvertAsTheBinderDefines)
{
    // Bound into the same context as module, as a second object.
    CefRefPtr<CefV8Value> types = bindToObjectTree(&typed, nullptr, page.context);
    ASSERT_TRUE(types);
    // A leap day.
    const QDate day(2020, 2, 29);
    const struct {
        const char* signal;
        std::function<void()> emitIt;
        std::function<void(CefRefPtr<CefV8Value>)> check;
    } cases[] = {
        {"signalShort", [&] { emit typed.signalShort(-2); },
         [](CefRefPtr<CefV8Value> v) {
             EXPECT_TRUE(v->IsInt());
             EXPECT_EQ(v->GetIntValue(), -2);
         }},
        {"signalUShort", [&] { emit typed.signalUShort(65535); },
         [](CefRefPtr<CefV8Value> v) {
             // An unsigned short arrives as an unsigned int.
             EXPECT_TRUE(v->IsUInt());
             EXPECT_EQ(v->GetUIntValue(), 65535u);
         }},
        {"signalLong", [&] { emit typed.signalLong(-123456); },
         [](CefRefPtr<CefV8Value> v) {
             // A long within the int range arrives as an int.
             EXPECT_TRUE(v->IsInt());
             EXPECT_EQ(v->GetIntValue(), -123456);
         }},
        // The 32-bit value taken as signed: from 2^31 up it comes out negative.
        {"signalULong", [&] { emit typed.signalULong(3000000000ul); },
         [](CefRefPtr<CefV8Value> v) {
             // 3000000000 - 4294967296 = -1294967296.
             EXPECT_TRUE(v->IsInt());
             EXPECT_EQ(v->GetIntValue(), -1294967296);
         }},
        {"signalULongLong", [&] { emit typed.signalULongLong(qulonglong(1) << 53); },
         [](CefRefPtr<CefV8Value> v) { EXPECT_EQ(v->GetDoubleValue(), 9007199254740992.0); }},
        {"signalLongLong", [&] { emit typed.signalLongLong(-5 * gib); },
         [](CefRefPtr<CefV8Value> v) { EXPECT_EQ(v->GetDoubleValue(), -5368709120.0); }},
        {"signalDouble", [&] { emit typed.signalDouble(0.25); },
         [](CefRefPtr<CefV8Value> v) { EXPECT_EQ(v->GetDoubleValue(), 0.25); }},
        {"signalFloat", [&] { emit typed.signalFloat(1.5f); },
         [](CefRefPtr<CefV8Value> v) { EXPECT_EQ(v->GetDoubleValue(), 1.5); }},
        {"signalUrl", [&] { emit typed.signalUrl(QUrl(QStringLiteral("https://www.example.com/a?b=c"))); },
         [](CefRefPtr<CefV8Value> v) {
             EXPECT_TRUE(v->IsString());
             EXPECT_EQ(v->GetStringValue().ToString(), "https://www.example.com/a?b=c");
         }},
        {"signalVariant", [&] { emit typed.signalVariant(QVariant(QStringLiteral("held"))); },
         [](CefRefPtr<CefV8Value> v) { EXPECT_EQ(v->GetStringValue().ToString(), "held"); }},
        {"signalVariantList", [&] { emit typed.signalVariantList({1, QStringLiteral("two")}); },
         [](CefRefPtr<CefV8Value> v) {
             ASSERT_TRUE(v->IsArray());
             ASSERT_EQ(v->GetArrayLength(), 2);
             EXPECT_EQ(v->GetValue(0)->GetIntValue(), 1);
             EXPECT_EQ(v->GetValue(1)->GetStringValue().ToString(), "two");
         }},
        {"signalVariantHash", [&] { emit typed.signalVariantHash({{QStringLiteral("k"), true}}); },
         [](CefRefPtr<CefV8Value> v) {
             ASSERT_TRUE(v->IsObject());
             EXPECT_FALSE(v->IsArray());
             EXPECT_TRUE(v->GetValue(key("k"))->GetBoolValue());
         }},
        {"signalDay", [&] { emit typed.signalDay(day); },
         [&](CefRefPtr<CefV8Value> v) {
             ASSERT_TRUE(v->IsDate());
             // The expected seconds come from QVariant's own conversion of the date to a
             // date-time, not from a fixed number.
             EXPECT_EQ(v->GetDateValue().GetTimeT(),
                       static_cast<std::time_t>(QVariant(day).toDateTime().toSecsSinceEpoch()));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal);
        CefRefPtr<CefV8Value> signal = types->GetValue(CefString(c.signal));
        ASSERT_TRUE(signal && signal->IsObject());
        CefRefPtr<RecordingHandler> handler;
        ASSERT_TRUE(page.call(signal->GetValue(key("connect")), {function("on", handler)})->GetBoolValue());
        c.emitIt();
        ASSERT_EQ(handler->calls.size(), 1u);
        ASSERT_EQ(handler->calls[0].arguments.size(), 1u);
        ASSERT_TRUE(handler->calls[0].arguments[0]);
        c.check(handler->calls[0].arguments[0]);
    }
    EXPECT_TRUE(logs->withEvent("unsupportedQtToV8Conversion").empty());
    // Both event spellings are checked: the binder's own and the one the general converter writes.
    EXPECT_TRUE(logs->withEvent("UnsupportedQtToV8Conversion").empty());
}

TEST_F(SignalBinderTest, AnUnsupportedParameterCutsTheArgumentListButTheCallbacksStillRun)
{
    // Lives on the stack until after the emit, so the pointer is valid while it is sent.
    QObject pointee;
    CefRefPtr<RecordingHandler> first, second;
    connect("signalWithPointer", {function("onFirst", first)});
    connect("signalWithPointer", {plainObject(), function("onSecond", second)});

    // Conversion stops at the pointer, so only 4 arrives and 5 is never passed on.
    emit source.signalWithPointer(4, &pointee, 5);
    for (const auto& handler : {first, second}) {
        ASSERT_EQ(handler->calls.size(), 1u);
        ASSERT_EQ(handler->calls[0].arguments.size(), 1u);
        EXPECT_EQ(handler->calls[0].arguments[0]->GetIntValue(), 4);
    }
    const auto unsupported = events("unsupportedQtToV8Conversion");
    // One error for the emission even though two callbacks ran, so the arguments are converted
    // once per emission.
    ASSERT_EQ(unsupported.size(), 1u);
    EXPECT_EQ(unsupported[0].level, 'E');
    EXPECT_EQ(unsupported[0].field("type"), "QObject*");
    // The binder stops before the general converter sees the value.
    EXPECT_TRUE(logs->withEvent("UnsupportedQtToV8Conversion").empty());
}

TEST_F(SignalBinderTest, AMissingArgumentEntryCutsTheArgumentListButTheCallbacksStillRun)
{
    CefRefPtr<RecordingHandler> handler;
    connect("signalFlagAndText", {function("onFlag", handler)});

    // The helper sends fewer argument entries than the signal declares. The flag that did arrive
    // is still passed on, and a count-mismatch warning is written.
    source.emitFlagWithoutText(true);
    ASSERT_EQ(handler->calls.size(), 1u);
    ASSERT_EQ(handler->calls[0].arguments.size(), 1u);
    EXPECT_TRUE(handler->calls[0].arguments[0]->GetBoolValue());
    const auto mismatch = events("nativeSignalArgumentCountMismatch");
    ASSERT_EQ(mismatch.size(), 1u);
    EXPECT_EQ(mismatch[0].level, 'W');
}

TEST_F(SignalBinderTest, AThrowingCallbackIsLoggedTwiceAndTheNextOneStillRuns)
{
    CefRefPtr<RecordingHandler> thrower, next;
    CefRefPtr<CefV8Value> onThrow = function("onThrow", thrower);
    // Makes the handler throw with this message when it is called.
    thrower->throwText = "boom";
    connect("signalMenuItemSelected", {onThrow});
    connect("signalMenuItemSelected", {function("onNext", next)});

    emit source.signalMenuItemSelected(9);
    EXPECT_EQ(thrower->calls.size(), 1u);
    ASSERT_EQ(next->calls.size(), 1u);
    // The exception does not stop the emission: the next callback still gets 9.
    EXPECT_EQ(next->calls[0].arguments[0]->GetIntValue(), 9);

    std::vector<LogEntry> failures;
    // The prefix match catches every nativeSignalCallBack event, in log order.
    for (const LogEntry& entry : logs->inCategory(category)) {
        if (entry.event.rfind("nativeSignalCallBack", 0) == 0)
            failures.push_back(entry);
    }
    // The same failed call writes two records in a fixed order: the exception first, then the null
    // result.
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].event, "nativeSignalCallBackException");
    EXPECT_EQ(failures[0].level, 'E');
    EXPECT_EQ(textOf(failures[0]).text, "Message> Uncaught Error: boom");
    EXPECT_EQ(failures[1].event, "nativeSignalCallBackNullResult");
    EXPECT_EQ(failures[1].level, 'E');
    // The binder leaves the exception where the page can see it.
    EXPECT_TRUE(onThrow->HasException());
}

TEST_F(SignalBinderTest, ACallbackThatDisconnectsItselfDoesNotStopTheOthersOfThisEmission)
{
    CefRefPtr<CefV8Value> leaver;
    // leaver is declared before the lambda that captures it by reference and assigned afterwards,
    // so when the lambda runs it disconnects the very function it belongs to.
    leaver = journalFunction("leaver", [&] {
        CefRefPtr<CefV8Value> removed = disconnect("signalNoArgs", {leaver});
        EXPECT_TRUE(removed && removed->GetBoolValue());
    });
    connect("signalNoArgs", {journalFunction("before")});
    connect("signalNoArgs", {leaver});
    connect("signalNoArgs", {journalFunction("after")});
    connect("signalNoArgs", {plainObject(), journalFunction("last")});

    emit source.signalNoArgs();
    // Removing itself during the emission neither skips nor repeats the entries that follow it.
    EXPECT_EQ(journal, (std::vector<std::string>{"before", "leaver", "after", "last"}));
    journal.clear();
    emit source.signalNoArgs();
    // The removal holds from the next emission on.
    EXPECT_EQ(journal, (std::vector<std::string>{"before", "after", "last"}));
}

TEST_F(SignalBinderTest, ACallbackThatDisconnectsEverythingDoesNotStopTheOthersOfThisEmission)
{
    // Removes every entry and cuts the Qt connection while the emission is running.
    connect("signalNoArgs", {journalFunction("clearer", [&] { disconnect("signalNoArgs", {}); })});
    connect("signalNoArgs", {journalFunction("after")});

    emit source.signalNoArgs();
    // "after" still runs in the emission that was running when everything was removed.
    EXPECT_EQ(journal, (std::vector<std::string>{"clearer", "after"}));
    EXPECT_EQ(source.connectionCount(SIGNAL(signalNoArgs())), 0);
    journal.clear();
    emit source.signalNoArgs();
    EXPECT_TRUE(journal.empty());
}

TEST_F(SignalBinderTest, ACallbackConnectedDuringAnEmissionRunsFromTheNextOne)
{
    CefRefPtr<CefV8Value> late = journalFunction("late");
    bool added = false;
    // added keeps the connect to the first emission only; otherwise every emission would add
    // another "late".
    connect("signalNoArgs", {journalFunction("adder", [&] {
                if (!added)
                    added = connect("signalNoArgs", {late})->GetBoolValue();
            })});
    connect("signalNoArgs", {journalFunction("other")});

    emit source.signalNoArgs();
    // A callback connected during an emission does not run in that same emission.
    EXPECT_EQ(journal, (std::vector<std::string>{"adder", "other"}));
    journal.clear();
    emit source.signalNoArgs();
    EXPECT_EQ(journal, (std::vector<std::string>{"adder", "other", "late"}));
}

TEST_F(SignalBinderTest, AnEmissionEntersTheContextOfTheBindingWhenAnotherOrNoneIsCurrent)
{
    CefRefPtr<RecordingHandler> handler;
    connect("signalMap", {function("onMap", handler)});
    const QVariantMap values{{QStringLiteral("n"), 1}};

    // No context current.
    while (CefV8Context::InContext())
        CefV8Context::GetCurrentContext()->Exit();
    emit source.signalMap(values);
    ASSERT_EQ(handler->calls.size(), 1u);
    ASSERT_EQ(handler->calls[0].arguments.size(), 1u);
    ASSERT_TRUE(handler->calls[0].arguments[0]);
    EXPECT_TRUE(handler->calls[0].arguments[0]->IsObject());
    // The callback's this is the global of the binding's context.
    EXPECT_TRUE(handler->calls[0].object->IsSame(page.context->GetGlobal()));
    // The binder exits the context it entered, leaving none current.
    EXPECT_FALSE(CefV8Context::InContext());

    // Another context current: the callback still runs in the binding's context, and the other one is
    // current again afterwards.
    CefRefPtr<CefV8Context> other = CefStandIn::createV8Context(page.browser, page.frame);
    ASSERT_TRUE(other->Enter());
    emit source.signalMap(values);
    ASSERT_EQ(handler->calls.size(), 2u);
    ASSERT_EQ(handler->calls[1].arguments.size(), 1u);
    ASSERT_TRUE(handler->calls[1].arguments[0]);
    EXPECT_TRUE(handler->calls[1].arguments[0]->IsObject());
    EXPECT_TRUE(handler->calls[1].object->IsSame(page.context->GetGlobal()));
    ASSERT_TRUE(CefV8Context::InContext());
    // After the emission the context that was current before is current again.
    EXPECT_TRUE(CefV8Context::GetCurrentContext()->IsSame(other));
    other->Exit();
    CefStandIn::releaseV8Context(other);
    // page.context is entered again, since the loop above exited it.
    ASSERT_TRUE(page.context->Enter());
}

TEST_F(SignalBinderTest, AnEmissionOnAnotherThreadArrivesWhenTheRenderThreadPumpsQtEvents)
{
    CefRefPtr<RecordingHandler> handler;
    connect("progress", {function("onProgress", handler)});

    // join makes sure the emission has finished before the checks below.
    std::thread worker([this] { emit source.progress(12, 5 * gib + 3, 8 * gib); });
    worker.join();
    // Nothing ran on the worker: the emission waits for the render thread.
    EXPECT_TRUE(handler->calls.empty()) << "the callback ran on the emitting thread";
    EXPECT_EQ(countText("Emitting Signal progress on Menu"), 0);

    // The ASSERT fails if the queued call never arrives while Qt events are pumped.
    ASSERT_TRUE(page.pumpUntil([&] { return !handler->calls.empty(); }));
    ASSERT_EQ(handler->calls.size(), 1u);
    const CefV8ValueList& args = handler->calls[0].arguments;
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[0]->GetUIntValue(), 12u);
    // 5 * 1073741824 + 3 = 5368709123 and 8 * 1073741824 = 8589934592.
    EXPECT_EQ(args[1]->GetDoubleValue(), 5368709123.0);
    EXPECT_EQ(args[2]->GetDoubleValue(), 8589934592.0);
    EXPECT_EQ(countText("Emitting Signal progress on Menu"), 1);
}

TEST_F(SignalBinderTest, ReleasingTheContextCutsTheConnectionAndDropsTheFunctions)
{
    CefRefPtr<RecordingHandler> handler;
    CefRefPtr<CefV8Value> onProgress = function("onProgress", handler);
    CefRefPtr<CefV8Value> receiver = plainObject();
    connect("progress", {onProgress});
    connect("progress", {receiver, onProgress});
    // Two callbacks, one Qt connection, matched by the full signature.
    ASSERT_EQ(source.connectionCount(SIGNAL(progress(uint, qint64, qint64))), 1);
    // A second reference besides the test's shows that the binder holds the function.
    ASSERT_FALSE(onProgress->HasOneRef()) << "the binder should hold the connected function";
    // Kept alive past the release, so only the release of the signal object's user data can cut the
    // connection (the binder's own end would cut it as well).
    CefRefPtr<CefV8Handler> binder = signalObject("progress")->GetValue(key("connect"))->GetFunctionHandler();
    ASSERT_TRUE(binder);

    // Releasing the context must cut the Qt connection and drop the binder's references.
    CefStandIn::releaseV8Context(page.context);
    EXPECT_EQ(source.connectionCount(SIGNAL(progress(uint, qint64, qint64))), 0);
    // After the release the test's own reference is the only one left; the text after << is the
    // failure message.
    EXPECT_TRUE(onProgress->HasOneRef()) << "the binder still holds the function";
    EXPECT_TRUE(receiver->HasOneRef()) << "the binder still holds the receiver";

    // Sends one direct emission and one queued emission after the release.
    emit source.progress(1, 2, 3);
    std::thread worker([this] { emit source.progress(1, 2, 3); });
    worker.join();
    // The predicate is never true, so this just pumps Qt events for 50 ms, long enough for a
    // queued emission to be delivered if it were still connected.
    page.pumpUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_TRUE(handler->calls.empty());
    EXPECT_EQ(countText("Emitting Signal progress on Menu"), 0);
    EXPECT_TRUE(events("nativeSignalCallBackNullResult").empty());
    // Neither emission reaches the binder, so it logs no failure records.
    EXPECT_TRUE(events("nativeSignalCallBackCorrupted").empty());
}

} // namespace

// The fixture objects' meta-objects.
#include "moc_SignalFixtures.cpp"
