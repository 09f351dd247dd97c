/*
 * Tests the desktop services in both processes. In a render process, each request goes over the
 * real pipe to a browser peer played by the test. In the browser process, messages are published
 * the way the router hands them on and are handled on the UI thread. There, URL handlers
 * registered through QDesktopServices record what the desktop opens, a shell script put first on
 * PATH stands in for the file browser, and the captured log is checked for its events, levels and
 * fields.
 */
#include "desktop/ExternalDesktopServices.h"

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <boost/any.hpp>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/Ipc/ProcessMessageRouter.h"
#include "app/Ipc/ValueConversion.h"
#include "app/Ipc/ValueText.h"
#include "app/ProcessType.h"
#include "support/PipePeer.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Logging.h"
#include "platform/cef/CefMessageLoop.h"
#include "platform/win/WinShell.h"
#include "support/Fixtures.h"
#include "support/LogCapture.h"
#include "support/MessageLoopPump.h"
#include "support/TempHome.h"

// Stands in for the desktop's handler of a URL scheme: what QDesktopServices hands it counts as opened.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    // Every URL handed to the slot, in call order; tests clear it between cases.
    std::vector<QUrl> urls;

public slots:
    // Must stay a slot named "open": desktopOpens registers this object by that method name, and
    // QDesktopServices calls it by name.
    void open(const QUrl& url) { urls.push_back(url); }
};

namespace {

using namespace std::chrono_literals;
using Kelvra::ExternalDesktopServices;

// Names the messages carry between the processes: the render side sends them, and the browser
// fixture publishes them as the router would.
const char* const openUrlName = "OpenURLExternally_ExternalDesktopServices";
const char* const openEncodedUrlName = "OpenEncodedURLExternally_ExternalDesktopServices";
const char* const openLocalFileName = "OpenLocalFileExternally_ExternalDesktopServices";
const char* const showLocalFileName = "ShowLocalFileExternally_ExternalDesktopServices";
// Log categories: the base class logs opening failures under the first, and the Win subclass logs
// reveal failures under the second, as the function fields in the tests show.
const char* const category = "BrowserExternalDesktopServices";
const char* const categoryWin = "BrowserExternalDesktopServicesWin";

// The shell call records hold UTF-16 text; converting it to UTF-8 lets it compare with the narrow
// literals below.
std::string utf8(const std::u16string& text)
{
    return QString::fromStdU16String(text).toStdString();
}

// Creates or truncates the file with non-empty content; the temporary stream closes at the end of
// the statement, so the file is complete before the next call looks at it.
void writeFile(const std::string& path)
{
    std::ofstream(path) << "content";
}

// ---- Render side

class RendererExternalDesktopServicesTest : public TestSupport::TempHomeTest {
protected:
    // The order matters: the peer must already listen before the router's init connects to it, and
    // accept then takes that connection.
    void SetUp() override
    {
        Kelvra::parseProcessType("--type=renderer");
        CefStandIn::startThreads(CefStandIn::ProcessKind::Renderer);
        ASSERT_TRUE(browser.isListening());
        Kelvra::Ipc::ProcessMessageRouter::instance().init();
        ASSERT_TRUE(browser.accept());
    }
    // Restores the browser process type so later tests in the same binary do not start as a
    // renderer.
    void TearDown() override
    {
        Kelvra::Ipc::ProcessMessageRouter::instance().shutdown();
        CefStandIn::stopThreads();
        Kelvra::parseProcessType("--type=browser");
    }

    // Sends a marker after whatever was sent and reads up to it, so each call returns exactly the
    // messages sent since the last call, each described as text.
    std::vector<std::string> sent()
    {
        TestSupport::PipePeer::sendMarker();
        std::vector<CefRefPtr<CefProcessMessage>> messages;
        EXPECT_TRUE(browser.readUntilMarker(messages));
        std::vector<std::string> texts;
        for (const CefRefPtr<CefProcessMessage>& message : messages)
            texts.push_back(IpcTest::describe(message));
        return texts;
    }

    // Starts listening when the fixture is constructed, before SetUp, so SetUp can assert that it
    // is listening.
    TestSupport::PipePeer browser{TestSupport::PipePeer::listening};
};

// Crosses four operations with four texts (a URL, empty, non-ASCII and percent-escaped) and
// expects each text unchanged as the one string field of its message.
TEST_F(RendererExternalDesktopServicesTest, EachRequestGoesToTheBrowserAsItsMessageWithItsOneField)
{
    struct Operation {
        void (ExternalDesktopServices::*call)(const QString&);
        const char* name;
        const char* field;
    };
    const Operation operations[] = {
        {&ExternalDesktopServices::openUrl, openUrlName, "url"},
        {&ExternalDesktopServices::openEncodedUrl, openEncodedUrlName, "url"},
        {&ExternalDesktopServices::openLocalFileInDefaultApplication, openLocalFileName, "path"},
        {&ExternalDesktopServices::revealFileInOSExplorer, showLocalFileName, "path"},
    };
    const std::u16string texts[] = {u"https://example.test/album?id=7", u"", u"/music/Bj\u00f6rk \u4e2d.mp4",
                                    u"http%3A%2F%2Fexample.test"};
    // The pointer-to-member calls go through the base type, so the same loop drives all four
    // operations.
    CefRefPtr<ExternalDesktopServices> services = new Kelvra::RendererExternalDesktopServices();
    for (const Operation& operation : operations) {
        SCOPED_TRACE(operation.name);
        std::vector<std::string> expected;
        for (const std::u16string& text : texts) {
            (services.get()->*operation.call)(QString::fromStdU16String(text));
            expected.push_back(std::string("\"") + operation.name + "\" [{\"" + operation.field
                               + "\": string:" + IpcTest::unitsText(text) + "}]");
        }
        // Reading after each operation keeps the batches apart: each one must hold exactly the
        // four messages of that operation.
        EXPECT_EQ(sent(), expected);
    }
}

// ---- Browser side

class BrowserExternalDesktopServicesTest : public TestSupport::TempHomeTest {
protected:
    // The trace level lets the TRACE and DEBUG lines ("File path:", "Open Local File:") reach the
    // captured log, and the tests look for them.
    void SetUp() override
    {
        logs = TestSupport::captureLogs();
        Kelvra::Logging::instance().setMinLogLevel("trace");
        CefStandIn::startThreads(CefStandIn::ProcessKind::Browser);
        services = new Kelvra::BrowserExternalDesktopServicesWin();
        folder = tempHome.root() + "/files";
        // mkdir must return 0, so the folder must not already exist under the fresh temporary
        // home.
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    }

    // Unsets the handlers for every scheme the tests register, because they point at the desktop
    // member that dies with the fixture. PATH is put back only if installFileBrowser changed it.
    void TearDown() override
    {
        services = nullptr;
        for (const char* scheme : {"http", "https", "mailto", "file"})
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
        CefStandIn::stopThreads();
        Kelvra::Logging::instance().setMinLogLevel("info");
        if (!savedPath.empty())
            setenv("PATH", savedPath.c_str(), 1);
    }

    // The desktop opens addresses of this scheme (recorded).
    void desktopOpens(const char* scheme) { QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &desktop, "open"); }

    // The opened URLs as text, in the order the desktop received them.
    std::vector<std::string> opened() const
    {
        std::vector<std::string> texts;
        for (const QUrl& url : desktop.urls)
            texts.push_back(url.toString().toStdString());
        return texts;
    }

    // As the router hands on a message from the render process: published under its name, then handled
    // on this thread.
    void arrive(const std::string& name, const QVariantMap& body)
    {
        // Converts the body into a CEF dictionary at argument 0, the layout the render side sends,
        // and publishes it with PID_RENDERER and the message as the two arguments.
        CefRefPtr<CefDictionaryValue> dictionary = CefDictionaryValue::Create();
        Kelvra::Ipc::QtVariantMapToCefDictionaryValue(body, dictionary);
        CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(name);
        message->GetArgumentList()->SetDictionary(0, dictionary);
        publish(name, {boost::any(PID_RENDERER), boost::any(message)});
    }

    // Posts a task to the UI thread after publishing and pumps until it has run, so the handling
    // queued ahead of it is done before the test looks at the results.
    void publish(const std::string& name, const Kelvra::Event::Arguments& arguments)
    {
        Kelvra::Event::publish(name, arguments);
        auto done = std::make_shared<bool>(false);
        Kelvra::Event::Dispatcher::post(Kelvra::Event::UI_THREAD, Kelvra::Event::Task([done] { *done = true; }));
        ASSERT_TRUE(TestSupport::pumpUntil([done] { return *done; }));
    }

    std::string file(const std::string& name) const { return folder + "/" + name; }

    // Plain (event-less) lines that contain the text.
    std::vector<std::string> linesContaining(const std::string& text) const
    {
        // Keeps only entries without an event, that is, the plain text lines such as "File path:
        // ..." rather than the structured records.
        std::vector<std::string> found;
        for (const TestSupport::LogEntry& entry : logs->entries()) {
            if (entry.event.empty() && entry.line.find(text) != std::string::npos)
                found.push_back(entry.line);
        }
        return found;
    }

    // A file browser on PATH that writes the arguments it was started with to a file, one a line.
    void installFileBrowser()
    {
        // The script prints each argument on its own line. It writes to a ".part" file and renames
        // it, so the arguments file appears only when complete, and fileBrowserStarted never reads
        // half of it.
        const std::string bin = tempHome.root() + "/bin";
        ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
        browserArguments = tempHome.root() + "/explorer-arguments";
        const std::string program = bin + "/explorer";
        std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << browserArguments << ".part'\nmv '"
                               << browserArguments << ".part' '" << browserArguments << "'\n";
        ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
        const char* path = std::getenv("PATH");
        // The saved PATH doubles as the marker for TearDown; when PATH is unset, a common default
        // is used so the restored value still finds system tools.
        savedPath = path ? path : "/usr/bin:/bin";
        // Prepending the bin folder makes this "explorer" the one found first on PATH.
        setenv("PATH", (bin + ":" + savedPath).c_str(), 1);
    }

    // The arguments of the file browser's start; false when it did not start within the time.
    bool fileBrowserStarted(std::vector<std::string>& arguments, std::chrono::milliseconds wait = 20s) const
    {
        // Polls every 10 ms until the arguments file exists or the wait runs out. The 20 s default
        // covers a slow process start; the missing-file test passes 500 ms, so about 50 polls,
        // because it expects false.
        const auto end = std::chrono::steady_clock::now() + wait;
        while (!TestSupport::fileExists(browserArguments)) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        std::ifstream in(browserArguments);
        arguments.clear();
        for (std::string line; std::getline(in, line);)
            arguments.push_back(line);
        return true;
    }

    std::shared_ptr<TestSupport::LogRecords> logs;
    CefRefPtr<Kelvra::BrowserExternalDesktopServicesWin> services;
    UrlRecorder desktop;
    std::string folder;
    std::string browserArguments;
    std::string savedPath;
};

// Drives all four messages through publish and checks the results: the mp3 is refused, so three
// URLs open, and the encoded URL arrives decoded.
TEST_F(BrowserExternalDesktopServicesTest, MessagesOfThePageReachTheirOperation)
{
    desktopOpens("https");
    desktopOpens("file");
    installFileBrowser();
    writeFile(file("Movie.MP4"));
    writeFile(file("song.mp3"));

    arrive(openUrlName, {{"url", "https://example.test/album?id=7"}});
    arrive(openEncodedUrlName, {{"url", "https%3A%2F%2Fexample.test%2Fsearch%3Fq%3Dsong"}});
    arrive(openLocalFileName, {{"path", QString::fromStdString(file("Movie.MP4"))}});
    arrive(openLocalFileName, {{"path", QString::fromStdString(file("song.mp3"))}});
    EXPECT_EQ(opened(), (std::vector<std::string>{"https://example.test/album?id=7", "https://example.test/search?q=song",
                                                  "file://" + file("Movie.MP4")}));
    const std::vector<TestSupport::LogEntry> ignored = logs->withEvent("openLocalFileIgnoredFile");
    ASSERT_EQ(ignored.size(), 1u);
    EXPECT_EQ(ignored[0].field("ext"), "mp3");

    arrive(showLocalFileName, {{"path", QString::fromStdString(file("song.mp3"))}});
    std::vector<std::string> arguments;
    ASSERT_TRUE(fileBrowserStarted(arguments));
    // The file browser gets "/select," and the path as two separate arguments.
    EXPECT_EQ(arguments, (std::vector<std::string>{"/select,", file("song.mp3")}));

    // Nothing went wrong, so nothing else was logged.
    EXPECT_EQ(logs->events(category), std::vector<std::string>{"openLocalFileIgnoredFile"});
    EXPECT_TRUE(logs->events(categoryWin).empty());
    EXPECT_TRUE(WinStandIn::shellCalls().empty());
}

// A message with another field, no field or no message must open nothing and hand nothing to the
// shell.
TEST_F(BrowserExternalDesktopServicesTest, MessagesWithoutTheirTextOrWithoutAMessageDoNothing)
{
    desktopOpens("https");
    // The field of another message, no field, no message at all.
    arrive(openUrlName, {{"path", "https://example.test/"}});
    arrive(openEncodedUrlName, {});
    arrive(openLocalFileName, {{"url", QString::fromStdString(folder)}});
    arrive(showLocalFileName, {{"url", QString::fromStdString(folder)}});
    publish(openUrlName, {boost::any(PID_RENDERER)});
    publish(openLocalFileName, {});

    EXPECT_TRUE(opened().empty());
    EXPECT_TRUE(WinStandIn::shellCalls().empty());
    // An empty path names no existing file: only that is reported.
    EXPECT_EQ(logs->events(category), std::vector<std::string>{"openLocalFileDoesNotExist"});
    EXPECT_EQ(logs->events(categoryWin), std::vector<std::string>{"revealFileDoesNotExist"});
    EXPECT_TRUE(logs->withEvent("FailedToOpenUrl").empty());
}

// ---- Addresses

TEST_F(BrowserExternalDesktopServicesTest, EncodedUrlIsDecodedThenOpenedWithItsPathAndQueryIntact)
{
    // The encoded text, the URL the desktop must receive, and that URL's path and query parts.
    struct Case {
        QString encoded;
        std::string url;
        std::string path;
        std::string query;
    };
    const Case cases[] = {
        {"https%3A%2F%2Fexample.test%2Fplaylist%2F12%3Fsort%3Dtitle%26page%3D2",
         "https://example.test/playlist/12?sort=title&page=2", "/playlist/12", "sort=title&page=2"},
        {"http%3a%2f%2fexample.test%2fa%3fb%3dc", "http://example.test/a?b=c", "/a", "b=c"},
        // Escapes are read as UTF-8.
        {"https%3A%2F%2Fexample.test%2Fartist%2FBj%C3%B6rk", "https://example.test/artist/Bj\xc3\xb6rk",
         "/artist/Bj\xc3\xb6rk", ""},
        // A plain address stays as it is; a character outside Latin-1 becomes a question mark.
        {"https://example.test/x?y=1", "https://example.test/x?y=1", "/x", "y=1"},
        {QString::fromUtf8("https://example.test/find%3Fq%3D\xe4\xb8\xad"), "https://example.test/find?q=?", "/find",
         "q=?"},
    };
    desktopOpens("http");
    desktopOpens("https");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoded.toStdString());
        desktop.urls.clear();
        services->openEncodedUrl(c.encoded);
        ASSERT_EQ(desktop.urls.size(), 1u);
        const QUrl& url = desktop.urls[0];
        EXPECT_EQ(url.toString().toStdString(), c.url);
        EXPECT_EQ(url.path().toStdString(), c.path);
        EXPECT_EQ(url.query().toStdString(), c.query);
    }
    // Nothing is logged for a successful open, even at trace level.
    EXPECT_TRUE(logs->entries().empty());
}

// An empty URL, called directly or through a message, reaches neither the desktop nor the shell,
// and it is not logged even at trace level.
TEST_F(BrowserExternalDesktopServicesTest, EmptyUrlOpensNothingAndLogsNothing)
{
    desktopOpens("http");
    desktopOpens("https");
    desktopOpens("file");
    services->openUrl("");
    services->openEncodedUrl("");
    arrive(openUrlName, {{"url", ""}});
    arrive(openEncodedUrlName, {{"url", ""}});

    EXPECT_TRUE(opened().empty());
    EXPECT_TRUE(WinStandIn::shellCalls().empty());
    EXPECT_TRUE(logs->entries().empty());
}

TEST_F(BrowserExternalDesktopServicesTest, UrlTheDesktopOpensIsNotLoggedAndNotHandedToTheShell)
{
    desktopOpens("https");
    desktopOpens("mailto");
    services->openUrl("https://example.test/a b");
    services->openUrl("mailto:someone@example.test");

    EXPECT_EQ(opened(), (std::vector<std::string>{"https://example.test/a b", "mailto:someone@example.test"}));
    // The space is kept in the URL's text and shows as %20 only in its encoded form.
    EXPECT_EQ(desktop.urls[0].toEncoded().toStdString(), "https://example.test/a%20b");
    EXPECT_TRUE(WinStandIn::shellCalls().empty());
    EXPECT_TRUE(logs->entries().empty());
}

// No handler is registered here, so each open fails: an error event is logged with the function,
// and the logged URL shows the scheme's colon as '-'.
TEST_F(BrowserExternalDesktopServicesTest, UrlOfAnotherSchemeThatTheDesktopCannotOpenIsOnlyLogged)
{
    struct Case {
        QString url;
        std::string logged;
    };
    // In a program without a graphical session the desktop opens nothing.
    const Case cases[] = {
        {"http://example.test/page", "http-//example.test/page"},
        {"https://example.test/?q=1", "https-//example.test/?q=1"},
        {"ftp://example.test/file", "ftp-//example.test/file"},
        {"file:///nowhere/x.pdf", "file-///nowhere/x.pdf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        logs->clear();
        services->openUrl(c.url);
        const std::vector<TestSupport::LogEntry> records = logs->inCategory(category);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].event, "FailedToOpenUrl");
        EXPECT_EQ(records[0].level, 'E');
        EXPECT_EQ(records[0].field("url"), c.logged);
        EXPECT_EQ(records[0].field("function"), "Kelvra>BrowserExternalDesktopServices>openQUrl");
    }
    // Only mailto falls back to the shell; the other schemes are just logged.
    EXPECT_TRUE(WinStandIn::shellCalls().empty());
}

// A mailto URL the desktop cannot open goes to the shell in encoded form (the space as %20), while
// the log shows it decoded with ':' turned into '-'.
TEST_F(BrowserExternalDesktopServicesTest, MailtoTheDesktopCannotOpenIsHandedToTheShell)
{
    services->openUrl("mailto:someone@example.test?subject=Hello World");
    services->openEncodedUrl("mailto%3Asupport%40example.test");

    const std::vector<WinStandIn::ShellCall> calls = WinStandIn::shellCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(utf8(calls[0].file), "mailto:someone@example.test?subject=Hello%20World");
    EXPECT_EQ(utf8(calls[1].file), "mailto:support@example.test");
    for (const WinStandIn::ShellCall& call : calls) {
        EXPECT_EQ(call.verb, u"");
        EXPECT_EQ(call.parameters, u"");
        EXPECT_EQ(call.directory, u"");
        EXPECT_EQ(call.show, SW_SHOWNORMAL);
    }
    // The shell has no mail program here either (SE_ERR_NOASSOC): then the failure is logged.
    const std::vector<TestSupport::LogEntry> records = logs->withEvent("FailedToOpenUrl");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].field("url"), "mailto-someone@example.test?subject=Hello World");
    EXPECT_EQ(records[1].field("url"), "mailto-support@example.test");
}

// ---- Local files

TEST_F(BrowserExternalDesktopServicesTest, OnlyLocalFilesOfTheOpenableKindsAreOpened)
{
    // The extension decides, in any letter case: mp4, m4v, wmv and pdf open. The ext field keeps
    // the suffix as written; "video.mp4.zip" counts as zip, while "README" and "mp4" have no
    // suffix and log an empty ext.
    struct Case {
        const char* name;
        bool opens;
        const char* ext;
    };
    const Case cases[] = {
        {"Movie.MP4", true, "MP4"},
        {"clip.m4v", true, "m4v"},
        {"talk.WMV", true, "WMV"},
        {"Guide.Pdf", true, "Pdf"},
        {"film.mp4", true, "mp4"},
        {"song.mp3", false, "mp3"},
        {"notes.txt", false, "txt"},
        {"README", false, ""},
        {"video.mp4.zip", false, "zip"},
        {"mp4", false, ""},
    };
    desktopOpens("file");
    // Every name is also tried inside a folder with a space in its name, so that the path is
    // converted to a file URL correctly.
    const std::string spaced = folder + "/My Videos";
    ASSERT_EQ(::mkdir(spaced.c_str(), 0700), 0);
    for (const Case& c : cases) {
        for (const std::string& path : {file(c.name), spaced + "/" + c.name}) {
            SCOPED_TRACE(path);
            writeFile(path);
            logs->clear();
            desktop.urls.clear();

            services->openLocalFileInDefaultApplication(QString::fromStdString(path));

            if (c.opens) {
                ASSERT_EQ(desktop.urls.size(), 1u);
                EXPECT_EQ(desktop.urls[0], QUrl::fromLocalFile(QString::fromStdString(path)));
                EXPECT_TRUE(logs->events(category).empty());
                const std::vector<std::string> lines = linesContaining("Open Local File: " + path);
                ASSERT_EQ(lines.size(), 1u);
                // Opening writes one DEBUG line with the path; a refused file writes an info event
                // instead and no such line.
                EXPECT_NE(lines[0].find("DEBUG"), std::string::npos) << lines[0];
            } else {
                EXPECT_TRUE(desktop.urls.empty());
                const std::vector<TestSupport::LogEntry> records = logs->inCategory(category);
                ASSERT_EQ(records.size(), 1u);
                EXPECT_EQ(records[0].event, "openLocalFileIgnoredFile");
                EXPECT_EQ(records[0].level, 'I');
                EXPECT_EQ(records[0].field("ext"), c.ext);
                EXPECT_EQ(records[0].field("function"),
                          "Kelvra>BrowserExternalDesktopServices>openLocalFileInDefaultApplication");
                EXPECT_TRUE(linesContaining("Open Local File").empty());
            }
        }
    }
}

// No file handler is registered, so the desktop fails. The error carries the suffix, and the DEBUG
// line is still written, which shows the line is logged before the attempt.
TEST_F(BrowserExternalDesktopServicesTest, LocalFileTheDesktopCannotOpenIsLoggedWithItsSuffix)
{
    writeFile(file("Movie.MP4"));
    arrive(openLocalFileName, {{"path", QString::fromStdString(file("Movie.MP4"))}});

    const std::vector<TestSupport::LogEntry> records = logs->inCategory(category);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].event, "openLocalFileFailed");
    EXPECT_EQ(records[0].level, 'E');
    EXPECT_EQ(records[0].field("ext"), "MP4");
    EXPECT_EQ(linesContaining("Open Local File: " + file("Movie.MP4")).size(), 1u);
}

// A missing file is never handed to the desktop: a warning carries only the function, and the path
// goes to a separate TRACE line in the same category.
TEST_F(BrowserExternalDesktopServicesTest, MissingLocalFileIsReportedWithItsPathAndNotOpened)
{
    desktopOpens("file");
    const std::string missing = file("gone.mp4");
    arrive(openLocalFileName, {{"path", QString::fromStdString(missing)}});

    EXPECT_TRUE(desktop.urls.empty());
    const std::vector<TestSupport::LogEntry> records = logs->inCategory(category);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].event, "openLocalFileDoesNotExist");
    EXPECT_EQ(records[0].level, 'W');
    EXPECT_EQ(records[0].fields.size(), 1u) << "only the function";
    const std::vector<std::string> lines = linesContaining("File path: " + missing);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("TRACE"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(std::string(" in ") + category + " "), std::string::npos) << lines[0];
}

// ---- The file browser

TEST_F(BrowserExternalDesktopServicesTest, RevealStartsTheFileBrowserWithTheFileSelected)
{
    // The doubled separator reaches the file browser as written; it is not normalised.
    installFileBrowser();
    const std::string spaced = folder + "/My Music";
    ASSERT_EQ(::mkdir(spaced.c_str(), 0700), 0);
    const std::string path = spaced + "/first song.mp3";
    writeFile(path);

    // The path comes with doubled separators from the page; it still names the file.
    arrive(showLocalFileName, {{"path", QString::fromStdString(folder + "//My Music/first song.mp3")}});

    std::vector<std::string> arguments;
    ASSERT_TRUE(fileBrowserStarted(arguments));
    EXPECT_EQ(arguments, (std::vector<std::string>{"/select,", folder + "//My Music/first song.mp3"}));
    EXPECT_TRUE(logs->inCategory(categoryWin).empty());
}

// A missing path raises a warning in the Win category plus a TRACE line with the path, and no file
// browser starts within 500 ms.
TEST_F(BrowserExternalDesktopServicesTest, RevealOfAMissingFileIsReportedAndStartsNothing)
{
    installFileBrowser();
    const std::string missing = folder + "/Missing Album/track.mp3";
    services->revealFileInOSExplorer(QString::fromStdString(missing));

    const std::vector<TestSupport::LogEntry> records = logs->inCategory(categoryWin);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].event, "revealFileDoesNotExist");
    EXPECT_EQ(records[0].level, 'W');
    EXPECT_EQ(records[0].field("function"), "Kelvra>BrowserExternalDesktopServicesWin>revealFileInOSExplorer");
    const std::vector<std::string> lines = linesContaining("File path: " + missing);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("TRACE"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(std::string(" in ") + categoryWin + " "), std::string::npos) << lines[0];
    std::vector<std::string> arguments;
    EXPECT_FALSE(fileBrowserStarted(arguments, 500ms));
}

} // namespace

#include "ExternalDesktopServicesTest.moc"
