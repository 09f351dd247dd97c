// The page's "Core" object: its shape as the page sees it, its four named children and the hidden
// updater, what binding and resetting do, the messages and log records of its operations (read back,
// in one sequence, at a stand-in browser end of the pipe), and the answers it gives from the file
// system, the locale, the experiment treatments, the machine, the clipboard and the two stored
// switches.
#include "bridge/Core.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaProperty>
#include <QRegularExpression>
#include <QStringList>
#include <QThread>
#include <QVariant>
#include <QVariantMap>

#include <boost/any.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ProxyFixtures.h"
#include "app/App.h"
#include "app/Gpu.h"
#include "app/Render/RenderProcess.h"
#include "bridge/JSBridgeTypeConverter.h"
#include "desktop/Internationalization.h"
#include "native/Util/Deployment.h"
#include "native/Util/FileSystemUtility.h"
#include "native/Util/Globalization.h"
#include "native/Util/StorageLocations.h"
#include "native/Util/SystemInfo.h"
#include "native/Util/WindowsRegistry.h"
#include "platform/win/WinFile.h"
#include "services/Pivoras.h"
#include "support/LogCapture.h"
#include "support/RenderPage.h"

namespace {

using TestSupport::keysOf;

using Kelvra::Internationalization;
using Kelvra::Pivoras;
using Kelvra::Api::Core;
using ProxyFixtures::messageText;

// Tests the page-facing Core object in a render process: its reflected methods and two bool
// properties, its four child proxies, binding into a page context, and each operation's outgoing
// messages, log records and answers. CoreTest builds on LoggedProxyTest with isTracedRecord and
// recordText, so sequence() returns, in order, the messages sent and the selected log records as
// short texts. Tests call sequence() to discard output they do not check, so each check sees only
// what came after the previous call. CoreFolderTest adds a music folder tree and makes it the
// current folder for the file tests. bindTrace is the prefix of the binder's plain trace line for
// each bound object; recordText strips it to leave the object's name.
const std::string bindTrace = "BindToObjectTree > ";

// Core's records, the message queue's records and the binder's trace of each object it binds: what
// the operations here are expected to write, in the order written among the messages.
bool isTracedRecord(const TestSupport::LogEntry& entry)
{
    // A non-empty event marks a structured record, kept only for the Core and MessageProxy
    // categories.
    if (!entry.event.empty())
        return entry.category == "Core" || entry.category == "MessageProxy";
    // Otherwise the line must parse as a plain record. Lines that parse as neither are not traced.
    const std::optional<TestSupport::PlainRecord> plain = TestSupport::parsePlainRecord(entry.line);
    if (!plain)
        return false;
    // Plain Core records are kept. Binder lines are kept only when they start with bindTrace;
    // rfind at position 0 is a prefix test.
    return plain->category == "Core"
        || (plain->category == "NativeQtApiObject" && plain->message.rfind(bindTrace, 0) == 0);
}

// "log <level> <category> <event> <key>=<value>..." (without "function") for a structured record,
// "log <level> <category> | <text>" for a plain one, "bind <object>" for the binder's trace.
std::string recordText(const std::string& line)
{
    const TestSupport::LogEntry entry = TestSupport::parseLogLine(line);
    if (!entry.event.empty()) {
        // For example, a structured MessageProxy info record becomes "log I MessageProxy
        // nativeMessagesAvailable isEmpty=false".
        std::string text = std::string("log ") + entry.level + " " + entry.category + " " + entry.event;
        for (const auto& [key, value] : entry.fields) {
            // The function field is skipped, so expected texts carry only the event's data.
            if (key != "function")
                text += " " + key + "=" + value;
        }
        return text;
    }
    const std::optional<TestSupport::PlainRecord> plain = TestSupport::parsePlainRecord(line);
    if (!plain)
        return "<not a record: " + line + ">";
    if (plain->category == "NativeQtApiObject")
        return "bind " + plain->message.substr(bindTrace.size());
    return std::string("log ") + plain->level + " " + plain->category + " | " + plain->message;
}

// The warning each opener writes when no desktop services are reachable, as in this test process.
const std::string noServices = "log W Core noExternalDesktopServices";

// A list of paths or names in code-unit order, as text that a failed comparison shows readably.
std::vector<std::string> sorted(const QStringList& list)
{
    std::vector<std::string> texts;
    for (const QString& item : list)
        texts.push_back(item.toStdString());
    // Browse results come in no fixed order, so they are compared as sorted lists.
    std::sort(texts.begin(), texts.end());
    return texts;
}

bool hasNoDuplicates(const QStringList& list)
{
    const std::vector<std::string> texts = sorted(list);
    // After sorting, equal entries are adjacent, so adjacent_find finds any duplicate.
    return std::adjacent_find(texts.begin(), texts.end()) == texts.end();
}

// The Core object of a render process with its per-user folders; a render process exists, so that
// the message queue child reaches its queue. The test process has no application object, so no
// desktop services can be reached.
class CoreTest : public ProxyFixtures::LoggedProxyTest {
protected:
    // The filter picks which records enter sequence(); the formatter turns each into its short
    // text.
    CoreTest()
        : LoggedProxyTest(isTracedRecord, recordText)
    {
    }

    void SetUp() override
    {
        // The per-user folders must exist before anything asks for them, such as the updater
        // folder used by the update tests.
        ASSERT_TRUE(Kelvra::Storage::InitStorageLocations());
        LoggedProxyTest::SetUp();
        // An ASSERT inside the base SetUp aborts only that function, so this checks for it before
        // going on.
        if (HasFatalFailure())
            return;
        // No application object exists, which is why the opening operations find no desktop
        // services.
        ASSERT_EQ(Kelvra::App::instance(), nullptr);
        // The render process is made before Core, so that Core's MessageQueue child finds its
        // queue.
        process = new Kelvra::RenderProcess();
        core = new Core();
        // Making the process and Core must have sent and logged nothing traced.
        ASSERT_TRUE(sequence().empty());
    }

    void TearDown() override
    {
        // The page's objects go first: releasing them cuts the page's connections to Core's signal,
        // which needs Core.
        tree = nullptr;
        // Releases the page context after the tree it held.
        CefStandIn::releaseV8Context(page.context);
        // Restores the folder that the disk-space and folder tests changed, before later tests
        // resolve relative paths.
        QDir::setCurrent(startFolder);
        // Core is released before the process it was made after.
        core = nullptr;
        process = nullptr;
        // The base teardown runs last, after everything that could still log or send.
        LoggedProxyTest::TearDown();
    }

    // Core bound into the page's context, as the module list does for every page load.
    void bind()
    {
        // The same call the module list makes for a page load. The tree is kept for callAsPage.
        tree = core->bindToContext(page.browser, page.frame, page.context);
        ASSERT_TRUE(tree && tree->IsObject());
        // Discards the settings request and bind traces, so a test that binds first sees only its
        // own output.
        sequence();
    }

    // Calls a method of the bound Core as the page does.
    CefRefPtr<CefV8Value> callAsPage(const std::string& name, const CefV8ValueList& arguments)
    {
        // A missing tree or a non-function value records a failure and returns null instead of
        // crashing.
        CefRefPtr<CefV8Value> method = tree ? tree->GetValue(name) : nullptr;
        EXPECT_TRUE(method && method->IsFunction()) << name;
        return method && method->IsFunction() ? page.call(method, arguments, tree) : nullptr;
    }

    // Builds a path under the temporary home root.
    std::string inHome(const std::string& relative) const { return home.root() + "/" + relative; }

    // Captured when the fixture is made, before any test changes the current folder.
    const QString startFolder = QDir::currentPath();
    CefRefPtr<Kelvra::RenderProcess> process;
    CefRefPtr<Core> core;
    CefRefPtr<CefV8Value> tree;
};

// ---- Shape, parts and binding

TEST_F(CoreTest, PageSeesTheSignalThenTheMethodsInOrderAndTwoSwitches)
{
    // The signal first, then the methods in declaration order. The two browseForFilesInDirectory
    // signatures are separate entries.
    const ProxyFixtures::ExpectedMethod methods[] = {
        {"signalReadyToFinishUpdate(bool)", QMetaMethod::Signal, "void", {"status"}},
        {"openUrlInBrowser(QString)", QMetaMethod::Method, "void", {"url"}},
        {"openEncodedUrlInBrowser(QString)", QMetaMethod::Method, "void", {"encodedUrl"}},
        {"initializeUpdate()", QMetaMethod::Method, "QString", {}},
        {"prepareUpdate(QString)", QMetaMethod::Method, "void", {"UpdatePath"}},
        {"finishUpdateInstallation()", QMetaMethod::Method, "bool", {}},
        {"fileExists(QString)", QMetaMethod::Method, "bool", {"filePath"}},
        {"isDirectory(QString)", QMetaMethod::Method, "bool", {"path"}},
        {"revealFileSource(QString)", QMetaMethod::Method, "bool", {"path"}},
        {"browseForFilesInDirectory(bool,QStringList)", QMetaMethod::Method, "QStringList",
            {"recursive", "nameFilters"}},
        {"browseForFilesInDirectory(bool)", QMetaMethod::Method, "QStringList", {"recursive"}},
        {"openLocalFile(QString)", QMetaMethod::Method, "bool", {"path"}},
        {"startUpDomain(QString)", QMetaMethod::Method, "void", {"domain"}},
        {"changeLanguage(QString)", QMetaMethod::Method, "void", {"locale"}},
        {"getLanguage()", QMetaMethod::Method, "QString", {}},
        {"readVqjSettings()", QMetaMethod::Method, "QVariantMap", {}},
        {"changeTaskbarUI(QString)", QMetaMethod::Method, "void", {"playState"}},
        // The size is an unsigned 32-bit byte count.
        {"sufficientDiskSpaceForFile(QString,uint)", QMetaMethod::Method, "bool", {"filePath", "size"}},
        {"timeSinceAppStart()", QMetaMethod::Method, "QString", {}},
        {"setPlaybackCommandStrings(QVariantMap)", QMetaMethod::Method, "void", {"strings"}},
        {"isDirectoryWritable(QString)", QMetaMethod::Method, "bool", {"path"}},
        {"setPivoraTreatments(QVariantMap)", QMetaMethod::Method, "void", {"PivoraMap"}},
        {"systemInfo()", QMetaMethod::Method, "QVariantMap", {}},
        {"kelvraVersion()", QMetaMethod::Method, "QString", {}},
        {"kelvraShortVersion()", QMetaMethod::Method, "QString", {}},
        {"copyToClipboard(QString)", QMetaMethod::Method, "QString", {"data"}},
    };
    const QMetaObject& meta = Core::staticMetaObject;
    ASSERT_NO_FATAL_FAILURE(ProxyFixtures::expectOwnMethods(meta, methods));

    const char* const properties[] = {"backgroundHelperEnabled", "gpuRenderingEnabled"};
    // Subtracting propertyOffset counts only Core's own properties, not inherited ones such as
    // objectName. There must be exactly two.
    ASSERT_EQ(meta.propertyCount() - meta.propertyOffset(), static_cast<int>(std::size(properties)));
    for (std::size_t i = 0; i < std::size(properties); ++i) {
        SCOPED_TRACE(properties[i]);
        // Own properties start at propertyOffset, so index i follows declaration order.
        const QMetaProperty property = meta.property(meta.propertyOffset() + static_cast<int>(i));
        EXPECT_EQ(std::string(property.name()), properties[i]);
        EXPECT_EQ(std::string(property.typeName()), "bool");
        EXPECT_TRUE(property.isReadable());
        EXPECT_TRUE(property.isWritable());
    }
}

TEST_F(CoreTest, NamedCoreWithFourNamedChildrenAndNoVisibleUpdater)
{
    EXPECT_EQ(core->objectName(), QStringLiteral("Core"));
    EXPECT_EQ(core->name().ToString(), "Core");
    // No QObject parent. Its lifetime follows the fixture's CefRefPtr.
    EXPECT_EQ(core->parent(), nullptr);

    struct Child {
        const char* name;
        const char* className;
    };
    const Child expected[] = {
        {"Menu", "Kelvra::Api::MenuProxy"},
        {"MessageQueue", "Kelvra::MessageProxy"},
        {"Dialogs", "Kelvra::DialogProxy"},
        {"Window", "Kelvra::Api::WindowProxy"},
    };
    const QObjectList children = core->children();
    // Children are compared by position, so their creation order is part of the check.
    ASSERT_EQ(children.size(), static_cast<int>(std::size(expected)));
    for (int i = 0; i < children.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(children[i]->objectName().toStdString(), expected[i].name);
        EXPECT_EQ(std::string(children[i]->metaObject()->className()), expected[i].className);
    }
    // findChildren searches all levels, and no updater proxy exists anywhere below Core.
    EXPECT_TRUE(core->findChildren<Kelvra::UpdaterProxy*>().isEmpty());
    // Making the parts sends nothing and, with a render process, logs nothing.
    EXPECT_TRUE(sequence().empty());
}

// Destroying Core destroys its four children in the reverse of their order in children().
TEST_F(CoreTest, PartsGoInTheReverseOrderOfTheirMaking)
{
    std::vector<std::string> destroyed;
    for (QObject* child : core->children()) {
        const std::string name = child->objectName().toStdString();
        // The name is copied at connect time, so the slot does not read from an object being
        // destroyed.
        QObject::connect(child, &QObject::destroyed, [&destroyed, name] { destroyed.push_back(name); });
    }
    // Drops the fixture's reference, which must destroy Core here for the list to fill.
    core = nullptr;
    EXPECT_EQ(destroyed, (std::vector<std::string>{"Window", "Dialogs", "MessageQueue", "Menu"}));
}

TEST_F(CoreTest, BindingAsksForTheWindowSettingsFirstThenBindsCoreAndItsFourChildren)
{
    // Trace level lets the binder write its per-object lines, which sequence() shows as "bind"
    // entries.
    Kelvra::Logging::instance().setMinLogLevel(QStringLiteral("trace"));
    tree = core->bindToContext(page.browser, page.frame, page.context);
    ASSERT_TRUE(tree && tree->IsObject());
    // The window-settings request goes out before any object is bound. Core is bound first, then
    // its children in creation order.
    EXPECT_EQ(sequence(),
        (std::vector<std::string>{messageText("GetSettings_WindowProxy", ""), "bind Core", "bind Menu",
            "bind MessageQueue", "bind Dialogs", "bind Window"}));

    // Every new context, every page load, asks again.
    CefRefPtr<CefFrame> child = CefStandIn::createChildFrame(page.frame, "https://www.example.com/kelvra/child");
    // Enter makes the new context current while binding into it; Exit restores the previous one.
    CefRefPtr<CefV8Context> other = CefStandIn::createV8Context(page.browser, child);
    ASSERT_TRUE(other->Enter());
    CefRefPtr<CefV8Value> otherTree = core->bindToContext(page.browser, child, other);
    ASSERT_TRUE(other->Exit());
    EXPECT_TRUE(otherTree && otherTree->IsObject());
    const std::vector<std::string> again = sequence();
    ASSERT_FALSE(again.empty());
    // Only the first entry is checked: the request comes first in every binding.
    EXPECT_EQ(again[0], messageText("GetSettings_WindowProxy", ""));
    // The tree is dropped before its context is released.
    otherTree = nullptr;
    CefStandIn::releaseV8Context(other);
}

TEST_F(CoreTest, PageSeesTheMethodsTheSwitchesTheSignalAndTheFourChildrenLast)
{
    ASSERT_NO_FATAL_FAILURE(bind());
    std::vector<std::string> keys = keysOf(tree);
    // At least the four children must be present before slicing off the last four keys.
    ASSERT_GE(keys.size(), 4u);
    // The children come last, in creation order.
    const std::vector<std::string> children(keys.end() - 4, keys.end());
    EXPECT_EQ(children, (std::vector<std::string>{"Menu", "MessageQueue", "Dialogs", "Window"}));

    std::vector<std::string> own(keys.begin(), keys.end() - 4);
    // The order of the own keys is not checked, only the set. There are 27 names: 26 signatures
    // with one name shared by two overloads, plus the two switches.
    std::sort(own.begin(), own.end());
    std::vector<std::string> expected = {"backgroundHelperEnabled", "browseForFilesInDirectory", "changeLanguage",
        "changeTaskbarUI", "copyToClipboard", "fileExists", "finishUpdateInstallation", "getLanguage",
        "gpuRenderingEnabled", "initializeUpdate", "isDirectory", "isDirectoryWritable", "kelvraShortVersion",
        "kelvraVersion", "openEncodedUrlInBrowser", "openLocalFile", "openUrlInBrowser", "prepareUpdate",
        "readVqjSettings", "revealFileSource", "setPivoraTreatments", "setPlaybackCommandStrings",
        "signalReadyToFinishUpdate", "startUpDomain", "sufficientDiskSpaceForFile", "systemInfo",
        "timeSinceAppStart"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(own, expected);

    CefRefPtr<CefV8Value> signal = tree->GetValue("signalReadyToFinishUpdate");
    ASSERT_TRUE(signal);
    // The signal shows as an object with a connect member, not as a callable.
    EXPECT_TRUE(signal->IsObject());
    EXPECT_FALSE(signal->IsFunction());
    for (const char* name : {"Menu", "MessageQueue", "Dialogs", "Window"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(tree->GetValue(name)->IsObject());
    }
}

TEST_F(CoreTest, PreparedUpdateReachesThePageAsReadyToFinishUpdate)
{
    ASSERT_NO_FATAL_FAILURE(bind());
    std::vector<bool> ready;
    // A native connection confirms that Core itself emits the signal, apart from the page's
    // handler.
    QObject::connect(core.get(), &Core::signalReadyToFinishUpdate, [&ready](bool status) { ready.push_back(status); });

    CefRefPtr<CefV8Value> signal = tree->GetValue("signalReadyToFinishUpdate");
    ASSERT_TRUE(signal && signal->IsObject());
    CefRefPtr<TestSupport::RecordingHandler> handler;
    // The page connects its function through the signal object's connect, which answers true.
    CefRefPtr<CefV8Value> connected = page.call(signal->GetValue("connect"), {page.function("onReady", handler)});
    ASSERT_TRUE(connected && connected->IsBool());
    ASSERT_TRUE(connected->GetBoolValue());

    for (const bool status : {true, false}) {
        CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
        body->SetBool("status", status);
        // A browser message named UpdatePrepared_UpdaterProxy with a "status" field is turned into
        // the signal with that status.
        arrive(ProxyFixtures::browserMessage("UpdatePrepared_UpdaterProxy", body));
    }
    EXPECT_EQ(ready, (std::vector<bool>{true, false}));
    ASSERT_EQ(handler->calls.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(handler->calls[i].arguments.size(), 1u);
        CefRefPtr<CefV8Value> argument = handler->calls[i].arguments[0];
        ASSERT_TRUE(argument && argument->IsBool());
        // The first delivery carried true and the second false, in arrival order.
        EXPECT_EQ(argument->GetBoolValue(), i == 0);
    }
}

TEST_F(CoreTest, ResetEmptiesTheNativeMenusThenTakesEveryWaitingEntry)
{
    Kelvra::NativeMessageQueue& queue = process->nativeMessageQueue();
    queue.addMessage("MediaAction_PlayToggle");
    queue.addMessage("play/album/B0001");
    // An empty text is still an entry and must be taken.
    queue.addMessage("");

    // Reset first sends the menu reset, then takes entries one at a time. With three entries:
    // three "available, take" pairs, then one "empty".
    core->reset();
    const std::string available = "log I MessageProxy nativeMessagesAvailable isEmpty=false";
    const std::string take = "log I MessageProxy retrieveNativeMessage";
    const std::string empty = "log I MessageProxy nativeMessagesAvailable isEmpty=true";
    EXPECT_EQ(sequence(),
        (std::vector<std::string>{messageText("Reset_MenuManager", ""), available, take, available, take, available,
            take, empty}));
    EXPECT_TRUE(queue.isEmpty());

    // Nothing waiting: only the menus are reset. Entries after the reset wait for the page.
    core->reset();
    // With an empty queue, reset makes one emptiness check after the menu reset.
    EXPECT_EQ(sequence(), (std::vector<std::string>{messageText("Reset_MenuManager", ""), empty}));
    queue.addMessage("MediaAction_NextTrack");
    // Entries added after a reset stay in the queue until taken.
    EXPECT_FALSE(queue.isEmpty());
    EXPECT_EQ(queue.takeMessage(), QStringLiteral("MediaAction_NextTrack"));
}

// ---- Updates

TEST_F(CoreTest, UpdateOperationsGoThroughTheUpdater)
{
    // The installer is "Updater.exe" in the updater folder, joined with the native separator.
    const QString installer
        = Kelvra::Storage::getUpdaterDirectory() + QDir::separator() + QStringLiteral("Updater.exe");
    const std::string path = installer.toStdString();

    // initializeUpdate answers with the installer path and sends it in the message's "path" field.
    EXPECT_EQ(core->initializeUpdate(), installer);
    EXPECT_EQ(sequence(),
        std::vector<std::string>{messageText("InitializeUpdate_UpdateInstaller", R"("path": string:")" + path + "\"")});

    core->prepareUpdate(installer);
    EXPECT_EQ(sequence(),
        std::vector<std::string>{messageText("PrepareUpdate_UpdateInstaller", R"("path": string:")" + path + "\"")});

    // Finishing answers true and sends a run request with no fields.
    EXPECT_TRUE(core->finishUpdateInstallation());
    EXPECT_EQ(sequence(), std::vector<std::string>{messageText("RunUpdate_UpdateInstaller", "")});
}

// ---- Messages to the browser process

TEST_F(CoreTest, TaskbarOperationsSendTheirOneMessageWithExactlyItsFields)
{
    struct Case {
        const char* name;
        std::function<void(Core&)> call;
        std::string message;
    };
    // Each case must produce exactly one message, with exactly the fields shown.
    const Case cases[] = {
        {"playing", [](Core& c) { c.changeTaskbarUI(QStringLiteral("Playing")); },
            messageText("PlayToggle_NativePlaybackController", R"("playState": string:"Playing")")},
        {"not playing", [](Core& c) { c.changeTaskbarUI(QStringLiteral("Not Playing")); },
            messageText("PlayToggle_NativePlaybackController", R"("playState": string:"Not Playing")")},
        {"toggle", [](Core& c) { c.changeTaskbarUI(QStringLiteral("Toggle")); },
            messageText("PlayToggle_NativePlaybackController", R"("playState": string:"Toggle")")},
        // The browser side decides what it accepts; the text goes out unchanged.
        {"other state", [](Core& c) { c.changeTaskbarUI(QStringLiteral("paused")); },
            messageText("PlayToggle_NativePlaybackController", R"("playState": string:"paused")")},
        {"button texts",
            [](Core& c) {
                // The map goes out with its keys in sorted order: next, pause, play, prev.
                c.setPlaybackCommandStrings({{QStringLiteral("prev"), QStringLiteral("Previous")},
                    {QStringLiteral("play"), QStringLiteral("Play")}, {QStringLiteral("next"), QStringLiteral("Next")},
                    {QStringLiteral("pause"), QStringLiteral("Pause")}});
            },
            messageText("PlaybackCommandStrings_NativePlaybackController",
                R"("commands": {"next": string:"Next", "pause": string:"Pause", "play": string:"Play", )"
                R"("prev": string:"Previous"})")},
        {"no button texts", [](Core& c) { c.setPlaybackCommandStrings({}); },
            messageText("PlaybackCommandStrings_NativePlaybackController", R"("commands": {})")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.call(*core);
        // sequence() also drains, so each case is checked apart from the ones before it.
        EXPECT_EQ(sequence(), std::vector<std::string>{c.message});
    }
}

TEST_F(CoreTest, WithoutDesktopServicesOpeningWarnsSendsNothingAndStillAnswersTrue)
{
    // The space is kept as given. The openUrl record shows the text as passed in.
    const std::string url = "https://www.example.com/kelvra/help?topic=a b";
    const std::string encoded = "https://www.example.com/kelvra/help?topic=a%20b";
    const std::string file = inHome("music/song.mp3");
    struct Case {
        const char* name;
        std::function<bool(Core&)> call;
        std::vector<std::string> sequence;
    };
    // Both URL openers log the URL and then warn. The file operations only warn.
    const Case cases[] = {
        {"open a URL",
            [&](Core& c) {
                c.openUrlInBrowser(QString::fromStdString(url));
                return true;
            },
            {"log I Core openUrl url=" + TestSupport::asFieldValue(url), noServices}},
        {"open an encoded URL",
            [&](Core& c) {
                c.openEncodedUrlInBrowser(QString::fromStdString(encoded));
                return true;
            },
            {"log I Core openUrl url=" + TestSupport::asFieldValue(encoded), noServices}},
        {"reveal a file", [&](Core& c) { return c.revealFileSource(QString::fromStdString(file)); }, {noServices}},
        {"open a file", [&](Core& c) { return c.openLocalFile(QString::fromStdString(file)); }, {noServices}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Even though nothing was opened, each operation answers true.
        EXPECT_TRUE(c.call(*core));
        EXPECT_EQ(sequence(), c.sequence);
    }
}

// ---- Domain and locale

TEST_F(CoreTest, DomainAndLocaleFromThePageAreLoggedThenHandedToInternationalization)
{
    // Made first: a render process's instance asks the browser for its state when it is made.
    Internationalization& i18n = Internationalization::instance();
    // Discards the state request that making the instance sent, so the domain check sees only its
    // own record.
    sequence();

    // The production host of the "UK" store, taken from the deployment table.
    const QString domain = QString::fromUtf16(Kelvra::Deployment::store(u"UK").productionHost);
    core->startUpDomain(domain);
    EXPECT_EQ(sequence(),
        std::vector<std::string>{"log I Core | Received startup domain from the web app: " + domain.toStdString()});
    EXPECT_EQ(QString::fromStdU16String(i18n.getCurrentDomain()), domain);
    // The pre-production domain is derived from the given one by Globalization::preProductionHost.
    EXPECT_EQ(QString::fromStdU16String(i18n.getPreProdDomain()).toStdString(),
        QString::fromStdU16String(Kelvra::Globalization::preProductionHost(domain.toStdU16String())).toStdString());

    core->changeLanguage(QStringLiteral("fr_CA"));
    EXPECT_EQ(sequence(), std::vector<std::string>{"log I Core | Received locale from the web app: fr_CA"});
    EXPECT_EQ(i18n.getCurrentLocale(), Kelvra::Globalization::fr_CA);

    // Core's record comes before the ones of the change itself.
    const std::vector<TestSupport::LogEntry> entries = logs->entries();
    // Returns entries.size() when nothing matches, which is why both indices are checked before
    // being compared.
    auto indexOf = [&entries](const std::function<bool(const TestSupport::LogEntry&)>& match) {
        return std::find_if(entries.begin(), entries.end(), match) - entries.begin();
    };
    const auto received = indexOf([](const TestSupport::LogEntry& e) {
        return e.line.find("Received locale from the web app: fr_CA") != std::string::npos;
    });
    const auto saved = indexOf([](const TestSupport::LogEntry& e) {
        return e.line.find("Saving current locale to settings: fr_CA") != std::string::npos;
    });
    ASSERT_LT(received, static_cast<std::ptrdiff_t>(entries.size()));
    ASSERT_LT(saved, static_cast<std::ptrdiff_t>(entries.size()));
    EXPECT_LT(received, saved);
}

TEST_F(CoreTest, LanguageIsTheNameOfTheCurrentLocale)
{
    struct Case {
        const char* given;
        const char* named;
        int locale;
    };
    using namespace Kelvra::Globalization;
    // Names must match exactly. Lowercase "fr_ca", the hyphen in "en-GB", an unlisted "pt_BR" and
    // the empty text all give UNKNOWN_LOCALE.
    const Case cases[] = {
        {"en_US", "en_US", en_US}, {"en_GB", "en_GB", en_GB}, {"fr_FR", "fr_FR", fr_FR}, {"de_DE", "de_DE", de_DE},
        {"it_IT", "it_IT", it_IT}, {"es_ES", "es_ES", es_ES}, {"ja_JP", "ja_JP", ja_JP}, {"en_IN", "en_IN", en_IN},
        {"en_CA", "en_CA", en_CA}, {"fr_CA", "fr_CA", fr_CA}, {"en_AU", "en_AU", en_AU}, {"en_NZ", "en_NZ", en_NZ},
        // Names match exactly; anything else is the unknown locale.
        {"pt_BR", "UNKNOWN_LOCALE", UNKNOWN_LOCALE}, {"fr_ca", "UNKNOWN_LOCALE", UNKNOWN_LOCALE},
        {"en-GB", "UNKNOWN_LOCALE", UNKNOWN_LOCALE}, {"", "UNKNOWN_LOCALE", UNKNOWN_LOCALE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        core->changeLanguage(QString::fromUtf8(c.given));
        EXPECT_EQ(Internationalization::instance().getCurrentLocale(), c.locale);
        EXPECT_EQ(core->getLanguage().toStdString(), c.named);
    }

    // A change made elsewhere shows as well.
    Internationalization::instance().setCurrentLocale(u"ja_JP");
    // getLanguage reads the current locale on each call, so a change made elsewhere shows at once.
    EXPECT_EQ(core->getLanguage(), QStringLiteral("ja_JP"));
}

// ---- The file system

TEST_F(CoreTest, DiskSpaceCountsWholeMebibytesOnBothSides)
{
    // The process file system reports no free space at all: a full volume.
    ULONGLONG freeOnFullVolume = 1;
    // The variable started at 1, so reading 0 shows the query really wrote it.
    ASSERT_TRUE(GetDiskFreeSpaceExW(u"/proc", &freeOnFullVolume, nullptr, nullptr));
    ASSERT_EQ(freeOnFullVolume, 0u);
    ULONGLONG freeAtHome = 0;
    ASSERT_TRUE(GetDiskFreeSpaceExW(QString::fromStdString(home.root()).toStdU16String().c_str(), &freeAtHome,
        nullptr, nullptr));
    // 2u << 20 is 2 MiB, room for the one-MiB case at home.
    ASSERT_GE(freeAtHome, 2u << 20) << "the test needs a little free space in its temporary folder";

    struct Case {
        const char* name;
        std::string path;
        std::uint32_t size;
        bool enough;
    };
    // Whole MiB are compared: 1048575 bytes is 0 MiB and fits in 0 free MiB; 1048576 bytes is 1
    // MiB and does not. The uint32 maximum is 4095 MiB.
    const Case cases[] = {
        {"nothing on a full volume", "/proc/song.mp3", 0, true},
        {"one byte under a MiB on a full volume", "/proc/song.mp3", 1048575, true},
        {"one MiB on a full volume", "/proc/song.mp3", 1048576, false},
        {"the largest size on a full volume", "/proc/song.mp3", std::numeric_limits<std::uint32_t>::max(), false},
        {"one MiB where there is room", inHome("song.mp3"), 1048576, true},
        {"a file not yet there, in a folder not yet there", inHome("new/folder/song.mp3"), 1048576, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core->sufficientDiskSpaceForFile(QString::fromStdString(c.path), c.size), c.enough);
    }

    // A relative path is taken from the current folder.
    ASSERT_TRUE(QDir::setCurrent(QStringLiteral("/proc")));
    EXPECT_TRUE(core->sufficientDiskSpaceForFile(QStringLiteral("song.mp3"), 1048575));
    EXPECT_FALSE(core->sufficientDiskSpaceForFile(QStringLiteral("song.mp3"), 1048576));
}

TEST_F(CoreTest, DiskSpaceThatCannotBeAskedForCountsAsEnough)
{
    const std::uint32_t largest = std::numeric_limits<std::uint32_t>::max();
    // An unreachable volume gives true even for the largest size.
    EXPECT_TRUE(core->sufficientDiskSpaceForFile(QStringLiteral("/no-such-volume/music/song.mp3"), largest));

    // Makes only the next free-space query fail; the failure reads as enough space.
    WinStandIn::failNextDiskSpaceQuery();
    EXPECT_TRUE(core->sufficientDiskSpaceForFile(QStringLiteral("/proc/song.mp3"), largest));
    // The fault was for one query only.
    EXPECT_FALSE(core->sufficientDiskSpaceForFile(QStringLiteral("/proc/song.mp3"), largest));
}

TEST_F(CoreTest, DiskSpaceFromThePageTakesTheSizeAsANumber)
{
    ASSERT_NO_FATAL_FAILURE(bind());
    struct Case {
        std::uint32_t size;
        bool enough;
    };
    // The same boundary as the direct call, with the size passed as a page unsigned number.
    for (const Case& c : {Case{1048575, true}, Case{1048576, false}}) {
        SCOPED_TRACE(c.size);
        CefRefPtr<CefV8Value> result = callAsPage(
            "sufficientDiskSpaceForFile", {CefV8Value::CreateString("/proc/song.mp3"), CefV8Value::CreateUInt(c.size)});
        ASSERT_TRUE(result && result->IsBool());
        EXPECT_EQ(result->GetBoolValue(), c.enough);
    }
}

// A folder of music with a file, a text, a link to a file, a link to a folder, an empty folder and
// two levels of subfolders; the tests run in it.
class CoreFolderTest : public CoreTest {
protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        // A fatal failure in CoreTest::SetUp leaves no fixture to build on.
        if (HasFatalFailure())
            return;
        const QString music = QString::fromStdString(inHome("music"));
        // mkpath also creates "sub" on the way to "deeper".
        ASSERT_TRUE(QDir().mkpath(music + "/sub/deeper"));
        ASSERT_TRUE(QDir().mkpath(music + "/empty"));
        // Each file gets four bytes, so none is empty.
        for (const char* file : {"a.mp3", "b.txt", "sub/c.mp3", "sub/d.flac", "sub/deeper/e.mp3"}) {
            QFile out(music + "/" + file);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly)) << file;
            out.write("data");
        }
        // A link to a file and a link to a folder. The browse results below include neither, nor
        // the linked folder's contents.
        ASSERT_TRUE(QFile::link(music + "/a.mp3", music + "/link.mp3"));
        ASSERT_TRUE(QFile::link(music + "/sub", music + "/linked"));
        // here is read back after the change, so expected paths take the same form as Core's
        // results.
        ASSERT_TRUE(QDir::setCurrent(music));
        here = QDir::currentPath();
    }

    // Full paths in the folder, in code-unit order.
    std::vector<std::string> paths(std::initializer_list<const char*> relative) const
    {
        // Joined to here and sorted, so they compare directly with sorted results.
        QStringList list;
        for (const char* path : relative)
            list << here + "/" + QString::fromUtf8(path);
        return sorted(list);
    }

    QString here;
};

TEST_F(CoreFolderTest, BrowseListsTheFilesOfTheCurrentFolderByFullPathEachOnce)
{
    struct Case {
        const char* name;
        bool recursive;
        QStringList filters;
        std::vector<std::string> expected;
    };
    // Patterns match file names. "empty" adds nothing, and d.flac lies below, so a non-recursive
    // "*.flac" finds nothing.
    const Case cases[] = {
        {"this folder", false, {}, paths({"a.mp3", "b.txt"})},
        {"and below", true, {}, paths({"a.mp3", "b.txt", "sub/c.mp3", "sub/d.flac", "sub/deeper/e.mp3"})},
        {"one pattern, this folder", false, {"*.mp3"}, paths({"a.mp3"})},
        {"one pattern, and below", true, {"*.mp3"}, paths({"a.mp3", "sub/c.mp3", "sub/deeper/e.mp3"})},
        {"two patterns", true, {"*.mp3", "*.flac"}, paths({"a.mp3", "sub/c.mp3", "sub/d.flac", "sub/deeper/e.mp3"})},
        {"a pattern on the name", true, {"c.*"}, paths({"sub/c.mp3"})},
        {"a pattern only found below", false, {"*.flac"}, {}},
        {"a pattern found nowhere", true, {"*.ogg"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QStringList found = core->browseForFilesInDirectory(c.recursive, c.filters);
        // Duplicates would vanish in no comparison after sorting, so they are checked first.
        EXPECT_TRUE(hasNoDuplicates(found)) << found.join(", ").toStdString();
        EXPECT_EQ(sorted(found), c.expected);
    }
    // The one-argument form gives the same lists as an empty filter list.
    EXPECT_EQ(sorted(core->browseForFilesInDirectory(false)), paths({"a.mp3", "b.txt"}));
    EXPECT_EQ(sorted(core->browseForFilesInDirectory(true)),
        paths({"a.mp3", "b.txt", "sub/c.mp3", "sub/d.flac", "sub/deeper/e.mp3"}));

    // Another current folder, another list.
    ASSERT_TRUE(QDir::setCurrent(here + "/sub"));
    // Results follow the current folder, so here the list is sub's files, still as full paths.
    EXPECT_EQ(sorted(core->browseForFilesInDirectory(false)), paths({"sub/c.mp3", "sub/d.flac"}));
}

TEST_F(CoreFolderTest, PageChoosesTheBrowseFormByItsArgumentCount)
{
    ASSERT_NO_FATAL_FAILURE(bind());
    // The filters as a page array, converted to a QStringList on the way in.
    CefRefPtr<CefV8Value> mp3 = CefV8Value::CreateArray(1);
    mp3->SetValue(0, CefV8Value::CreateString("*.mp3"));

    struct Case {
        const char* name;
        CefV8ValueList arguments;
        std::vector<std::string> expected;
    };
    // One argument selects the recursive-only form; two select the form with filters.
    const Case cases[] = {
        {"recursive only", {CefV8Value::CreateBool(true)},
            paths({"a.mp3", "b.txt", "sub/c.mp3", "sub/d.flac", "sub/deeper/e.mp3"})},
        {"not recursive only", {CefV8Value::CreateBool(false)}, paths({"a.mp3", "b.txt"})},
        {"recursive with filters", {CefV8Value::CreateBool(true), mp3},
            paths({"a.mp3", "sub/c.mp3", "sub/deeper/e.mp3"})},
        {"not recursive with filters", {CefV8Value::CreateBool(false), mp3}, paths({"a.mp3"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CefRefPtr<CefV8Value> result = callAsPage("browseForFilesInDirectory", c.arguments);
        ASSERT_TRUE(result && result->IsArray());
        // The page array is converted back to strings and sorted for comparison.
        EXPECT_EQ(sorted(JSBridgeTypeConverter::ConvertFromV8ToQt(result).toStringList()), c.expected);
    }
    // Every call reached a method.
    for (const TestSupport::LogEntry& entry : logs->inCategory("NativeQtApiObject"))
        EXPECT_NE(entry.level, 'E') << entry.line;
}

TEST_F(CoreFolderTest, FileAndFolderQueries)
{
    struct Case {
        const char* path;
        bool exists;
        bool directory;
    };
    // Links count as existing and as their target's type. A trailing slash on a missing name, or a
    // path through a file, is neither.
    const Case cases[] = {
        {"a.mp3", true, false},
        {"link.mp3", true, false},
        {"sub", true, true},
        {"linked", true, true},
        {"empty", true, true},
        {"missing.mp3", false, false},
        {"missing/", false, false},
        {"a.mp3/inside", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const QString absolute = here + "/" + QString::fromUtf8(c.path);
        EXPECT_EQ(core->fileExists(absolute), c.exists);
        EXPECT_EQ(core->isDirectory(absolute), c.directory);
        // Relative to the current folder as well.
        EXPECT_EQ(core->fileExists(QString::fromUtf8(c.path)), c.exists);
        EXPECT_EQ(core->isDirectory(QString::fromUtf8(c.path)), c.directory);
    }
}

TEST_F(CoreFolderTest, WritableFolders)
{
    struct Case {
        const char* name;
        QString path;
        bool writable;
    };
    // A folder that does not exist yet counts as writable. A path below a file and the system
    // folder do not.
    const Case cases[] = {
        {"a folder of the user", here + "/sub", true},
        {"a folder not yet there", here + "/new/folder", true},
        {"below a file", here + "/a.mp3/inside", false},
        {"the system folder", Kelvra::FileSystemUtility::WindowsDirectory(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core->isDirectoryWritable(c.path), c.writable);
    }
    // The probe leaves nothing behind.
    EXPECT_FALSE(QDir(here + "/new").exists());
    // sub keeps exactly its original entries, so no probe file is left in it.
    EXPECT_EQ(sorted(QDir(here + "/sub").entryList(QDir::AllEntries | QDir::NoDotAndDotDot)),
        (std::vector<std::string>{"c.mp3", "d.flac", "deeper"}));
}

// ---- Treatments, machine and versions

TEST_F(CoreTest, TreatmentsReplaceTheStoredMapWithoutTheEntriesThatAreNoTreatment)
{
    // A previous entry that must vanish, proving the map is replaced rather than merged.
    Pivoras::instance().setPivoraMap({{"oldExperiment", Pivoras::T1}});
    sequence();
    // Drops records from seeding, so the checks below see only setPivoraTreatments.
    logs->clear();

    struct Case {
        const char* name;
        QVariantMap given;
        Pivoras::PivoraMap stored;
    };
    // Only exact texts such as "C", "T1", "T3" and "T10" are kept. "T11", lowercase "t1", an empty
    // text, the number 5 and " C" with a leading space are dropped.
    const Case cases[] = {
        {"three entries, one not a treatment",
            {{"searchRanking", "T3"}, {"homeLayout", "C"}, {"playerSkin", "T11"}},
            {{"searchRanking", Pivoras::T3}, {"homeLayout", Pivoras::C}}},
        {"texts match exactly; numbers and empty texts are no treatment",
            {{"a", "T10"}, {"b", "t1"}, {"c", ""}, {"d", 5}, {"e", " C"}, {"f", "T1"}},
            {{"a", Pivoras::T10}, {"f", Pivoras::T1}}},
        {"nothing given", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each call replaces the whole map. The last case leaves it empty.
        core->setPivoraTreatments(c.given);
        EXPECT_EQ(Pivoras::instance().pivoraMap(), c.stored);
    }
    // Dropped entries leave no record.
    EXPECT_TRUE(logs->inCategory("Core").empty());
    // No warning or error from any category for the dropped entries.
    for (const TestSupport::LogEntry& entry : logs->entries())
        EXPECT_TRUE(entry.level != 'W' && entry.level != 'E') << entry.line;
}

TEST_F(CoreTest, SystemInfoHasItsSevenEntriesAndNoDiskSize)
{
    const QVariantMap info = core->systemInfo();
    // The keys come back in sorted order, and there are exactly seven of them.
    EXPECT_EQ(info.keys(),
        (QStringList{"cpuCores", "cpuSpeed", "cpuType", "diskSizeMB", "osType", "osVersion", "systemRamMB"}));

    for (const char* key : {"osType", "osVersion", "cpuType"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(info.value(key).type(), QVariant::String);
    }
    for (const char* key : {"cpuSpeed", "cpuCores", "systemRamMB", "diskSizeMB"}) {
        SCOPED_TRACE(key);
        // All four numeric entries are ints, including the disk size that is never measured.
        EXPECT_EQ(info.value(key).type(), QVariant::Int);
    }
    EXPECT_EQ(info.value("osType").toString(), QStringLiteral("win"));
    EXPECT_EQ(info.value("osVersion").toString().toStdString(), Orvane::SystemInfo::getOSVersion());
    EXPECT_FALSE(info.value("osVersion").toString().isEmpty());
    // cpuType is one of three fixed texts.
    EXPECT_TRUE((QStringList{"x64", "Intel Itanium", "x86"}).contains(info.value("cpuType").toString()))
        << info.value("cpuType").toString().toStdString();
    EXPECT_EQ(info.value("cpuSpeed").toInt(), Orvane::SystemInfo::getCPUSpeedMHz());
    EXPECT_EQ(info.value("cpuCores").toInt(), QThread::idealThreadCount());
    EXPECT_EQ(info.value("systemRamMB").toInt(), Orvane::SystemInfo::getMBytesRAM());
    // The disk size is -1 on every call, not only the first.
    EXPECT_EQ(info.value("diskSizeMB").toInt(), -1);
    EXPECT_EQ(core->systemInfo().value("diskSizeMB").toInt(), -1);
}

TEST_F(CoreTest, VersionsAndTimeSinceStart)
{
    EXPECT_EQ(core->kelvraVersion(), QStringLiteral("6.6.1.1350"));
    EXPECT_EQ(core->kelvraShortVersion(), QStringLiteral("6.6.1.1350"));

    const std::int64_t before = Kelvra::App::msecsSinceStart();
    const QString text = core->timeSinceAppStart();
    const std::int64_t after = Kelvra::App::msecsSinceStart();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9]+$")).match(text).hasMatch()) << text.toStdString();
    bool parsed = false;
    const qlonglong value = text.toLongLong(&parsed);
    ASSERT_TRUE(parsed);
    // The value must fall between the readings taken just before and after the call.
    EXPECT_GE(value, before);
    EXPECT_LE(value, after);

    QThread::msleep(20);
    // After sleeping 20 ms, a new reading must be at least 20 higher, so the value is not cached.
    EXPECT_GE(core->timeSinceAppStart().toLongLong(), value + 20);
}

TEST_F(CoreTest, ReadsNoOlderProgramSettingsWithoutARenderProcessHandler)
{
    // Without a render process handler there is nothing to read, and no message is sent.
    EXPECT_TRUE(core->readVqjSettings().isEmpty());
    EXPECT_TRUE(sequence().empty());
}

// ---- The clipboard and the two switches

TEST_F(CoreTest, ClipboardTakesTheTextAndAnEmptyTextEmptiesIt)
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    ASSERT_NE(clipboard, nullptr);
    struct Case {
        const char* name;
        QString text;
    };
    const Case cases[] = {
        {"a text", QStringLiteral("Song title \u2013 Artist")},
        {"another text replaces it", QStringLiteral("https://www.example.com/kelvra/album/B0001")},
        {"an empty text", QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The call answers with the text it was given.
        EXPECT_EQ(core->copyToClipboard(c.text), c.text);
        // The system clipboard holds exactly that text. An empty QString leaves it empty.
        EXPECT_EQ(clipboard->text(QClipboard::Clipboard), c.text);
    }
    // Copying writes no Core record.
    EXPECT_TRUE(logs->inCategory("Core").empty());
}

TEST_F(CoreTest, BackgroundHelperSwitchIsTheRegistryValue)
{
    const QString value = QStringLiteral("BackgroundHelperEnabled");
    using namespace Kelvra::WindowsRegistry;
    // The value must be absent at the start for the read-as-on check to mean anything.
    ASSERT_FALSE(hasRegistryValue(programKey, value));

    // A missing value reads as on and is written as on.
    EXPECT_TRUE(core->property("backgroundHelperEnabled").toBool());
    ASSERT_TRUE(hasRegistryValue(programKey, value));
    // Reading the missing value wrote "1".
    EXPECT_EQ(readRegistryValue(programKey, value), QByteArray("1"));

    struct Case {
        bool write;
        const char* stored;
    };
    for (const Case& c : {Case{false, "0"}, Case{true, "1"}, Case{false, "0"}}) {
        SCOPED_TRACE(c.stored);
        // setProperty returns true because the property is writable.
        EXPECT_TRUE(core->setProperty("backgroundHelperEnabled", c.write));
        EXPECT_EQ(readRegistryValue(programKey, value), QByteArray(c.stored));
        // Writes store "0" or "1", and reading gives back what was written.
        EXPECT_EQ(core->property("backgroundHelperEnabled").toBool(), c.write);
    }

    // Written by someone else.
    ASSERT_TRUE(writeRegistryValue(programKey, value, "1"));
    // Each read goes back to the registry, so an outside write shows at once.
    EXPECT_TRUE(core->backgroundHelperEnabled());
    ASSERT_TRUE(writeRegistryValue(programKey, value, "0"));
    EXPECT_FALSE(core->backgroundHelperEnabled());
}

TEST_F(CoreTest, GpuSwitchIsTheGpuSetting)
{
    Kelvra::Gpu& gpu = Kelvra::Gpu::instance();
    for (const bool enabled : {false, true, false}) {
        SCOPED_TRACE(enabled);
        EXPECT_TRUE(core->setProperty("gpuRenderingEnabled", enabled));
        // The property writes straight through to the GPU setting.
        EXPECT_EQ(gpu.isEnabled(), enabled);
        EXPECT_EQ(core->property("gpuRenderingEnabled").toBool(), enabled);
    }
    gpu.setEnabled(true);
    // A direct change to the setting shows in the property.
    EXPECT_TRUE(core->gpuRenderingEnabled());
}

TEST_F(CoreTest, PageReadsAndWritesTheSwitches)
{
    ASSERT_NO_FATAL_FAILURE(bind());
    // A page assignment goes through the property writer to the registry.
    EXPECT_TRUE(tree->SetValue("backgroundHelperEnabled", CefV8Value::CreateBool(false), V8_PROPERTY_ATTRIBUTE_NONE));
    EXPECT_EQ(Kelvra::WindowsRegistry::readRegistryValue(
                  Kelvra::WindowsRegistry::programKey, QStringLiteral("BackgroundHelperEnabled")),
        QByteArray("0"));
    CefRefPtr<CefV8Value> helper = tree->GetValue("backgroundHelperEnabled");
    ASSERT_TRUE(helper && helper->IsBool());
    EXPECT_FALSE(helper->GetBoolValue());

    EXPECT_TRUE(tree->SetValue("gpuRenderingEnabled", CefV8Value::CreateBool(false), V8_PROPERTY_ATTRIBUTE_NONE));
    EXPECT_FALSE(Kelvra::Gpu::instance().isEnabled());
    // The setting is changed directly after the page wrote false. The page read then shows true,
    // so the value is not cached in the page.
    Kelvra::Gpu::instance().setEnabled(true);
    CefRefPtr<CefV8Value> gpu = tree->GetValue("gpuRenderingEnabled");
    ASSERT_TRUE(gpu && gpu->IsBool());
    EXPECT_TRUE(gpu->GetBoolValue());
}

} // namespace
