// The files dragged onto the window: the list in the browser process, its value text, and the copy in
// the render process that the page fetches and clears. The other process is played by the test over
// the real pipe.
#include "desktop/DragHandler.h"

#include <gtest/gtest.h>

#include <boost/archive/basic_archive.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/BrowserProcess.h"
#include "app/Ipc/ProcessMessageRouter.h"
#include "app/Ipc/RawPipe.h"
#include "app/Ipc/SentValues.h"
#include "app/Ipc/Serialization.h"
#include "app/ProcessType.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Logging.h"
#include "native/Util/Strings.h"
#include "platform/cef/CefClient.h"
#include "platform/cef/CefMessageLoop.h"
#include "platform/cef/CefProcessMessage.h"
#include "platform/win/WinPipe.h"
#include "support/LogCapture.h"
#include "support/MessageLoopPump.h"
#include "support/TempHome.h"

namespace {

using namespace std::chrono_literals;
using Foundation::StringImpl;
using Kelvra::DragHandler;
using Paths = DragHandler::Paths;

const char* const dragValueName = "CrossProcessObject_DragHandler";
const char* const dragRefreshName = "CrossProcessObject_Refresh_DragHandler";
const char* const dragMarkerName = "DragHandlerTest_Marker";

StringImpl dragUnits(const std::string& ascii)
{
    return StringImpl(ascii.begin(), ascii.end());
}

// The text after "22 serialization::archive <library version> ", each character taken as the byte it
// carries.
std::string dragBody(const StringImpl& value)
{
    std::string text;
    for (const char16_t unit : value)
        text.push_back(static_cast<char>(unit));
    const std::string start = "22 serialization::archive ";
    if (text.compare(0, start.size(), start) != 0)
        return "<no header> " + text;
    const std::size_t blank = text.find(' ', start.size());
    return blank == std::string::npos ? "<no version> " + text : text.substr(blank + 1);
}

// The value text of a body written by hand, with this library's header.
StringImpl dragValue(const std::string& body)
{
    return dragUnits("22 serialization::archive "
               + std::to_string(static_cast<unsigned>(boost::archive::BOOST_ARCHIVE_VERSION())) + " ")
        + Foundation::toWide(body);
}

CefRefPtr<CefProcessMessage> dragMessage(const char* name, const std::optional<StringImpl>& value)
{
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(name);
    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    if (value)
        body->SetString("value", CefString(*value));
    message->GetArgumentList()->SetDictionary(0, body);
    return message;
}

bool writeDragMessage(IpcTest::RawPipe& pipe, const CefRefPtr<CefProcessMessage>& message)
{
    return pipe.writeAll(IpcTest::frameOf(*Kelvra::Ipc::Serialization::serialize(message)));
}

// Paths as the list holds them; a path compares by its UTF-8 bytes here.
std::vector<std::string> dragTexts(const Paths& paths)
{
    std::vector<std::string> texts;
    for (const auto& path : paths)
        texts.push_back(path.string());
    return texts;
}

// Runs the main thread's due tasks until every task posted to the object's thread before now has run.
void settleDragThread()
{
    auto done = std::make_shared<bool>(false);
    Kelvra::Event::Dispatcher::post(Kelvra::Event::Dispatcher::threadForProcess(Kelvra::Event::UI_THREAD),
        Kelvra::Event::Task([done] { *done = true; }));
    ASSERT_TRUE(TestSupport::pumpUntil([done] { return *done; }));
}

// ---- In the browser process, with the test as its render process

class DragHandlerBrowserTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        logs = TestSupport::captureLogs();
        Kelvra::parseProcessType("--type=browser");
        CefStandIn::startThreads(CefStandIn::ProcessKind::Browser);
        Kelvra::Ipc::ProcessMessageRouter::instance().init();
        render = IpcTest::RawPipe::connectTo(WinStandIn::pipeSocketPath(Kelvra::Ipc::ProcessMessageRouter::pipeName()));
        ASSERT_TRUE(render.valid());
    }
    void TearDown() override
    {
        Kelvra::Ipc::ProcessMessageRouter::instance().shutdown();
        CefStandIn::stopThreads();
    }

    // The bodies of the values sent to the render process since the last look.
    std::vector<std::string> sentBodies()
    {
        std::vector<std::string> bodies;
        for (const StringImpl& value : IpcTest::sentValues(render, dragValueName, dragMarkerName))
            bodies.push_back(dragBody(value));
        return bodies;
    }

    // A value from the render process, taken on the UI thread.
    void receive(const char* name, const std::optional<StringImpl>& value)
    {
        ASSERT_TRUE(writeDragMessage(render, dragMessage(name, value)));
        // The router publishes on its own thread; the handler runs when the main thread pumps.
        TestSupport::pumpFor(200ms);
        settleDragThread();
    }

    std::shared_ptr<TestSupport::LogRecords> logs;
    IpcTest::RawPipe render;
};

TEST_F(DragHandlerBrowserTest, ValueIsTheArchiveOfThePathListInUtf8)
{
    struct Case {
        const char* name;
        Paths files;
        std::string body;
    };
    const Case cases[] = {
        {"two paths", {"C:\\Music\\a.mp3", "D:\\b.m4a"}, "0 0 0 0 2 1 0 1 14 C:\\Music\\a.mp3 8 D:\\b.m4a"},
        {"one path with blanks", {"/home/u/My Music/x.flac"}, "0 0 0 0 1 1 0 1 23 /home/u/My Music/x.flac"},
        {"the empty list", {}, "0 0 0 0 0 1"},
    };
    DragHandler& handler = DragHandler::instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.files.empty())
            handler.setFilesDraggedToBrowser({"/placeholder"});
        sentBodies();
        handler.setFilesDraggedToBrowser(c.files);
        const std::vector<StringImpl> values = IpcTest::sentValues(render, dragValueName, dragMarkerName);
        ASSERT_EQ(values.size(), 1u);
        EXPECT_EQ(dragBody(values[0]), c.body);
        EXPECT_NE(values[0].back(), u'\n');
        EXPECT_EQ(dragTexts(handler.filesDraggedToBrowser()), dragTexts(c.files));
    }
}

TEST_F(DragHandlerBrowserTest, PathOutsideTheCodePageTravelsAsItsUtf8Bytes)
{
    const std::string path = "C:\\M\xC3\xBAsica\\\xE6\x97\xA5\xE6\x9C\xAC\\\xF0\x9F\x8E\xB5.mp3";
    DragHandler::instance().setFilesDraggedToBrowser({path});
    const std::vector<StringImpl> values = IpcTest::sentValues(render, dragValueName, dragMarkerName);
    ASSERT_EQ(values.size(), 1u);
    // Each byte is one character of the text.
    StringImpl expected = dragUnits("0 0 0 0 1 1 0 1 " + std::to_string(path.size()) + " ");
    for (const char byte : path)
        expected.push_back(static_cast<char16_t>(static_cast<unsigned char>(byte)));
    ASSERT_GT(values[0].size(), expected.size());
    EXPECT_EQ(values[0].substr(values[0].size() - expected.size()), expected);

    // And the value read back gives the same path.
    receive(dragValueName, values[0]);
    EXPECT_EQ(dragTexts(DragHandler::instance().filesDraggedToBrowser()), std::vector<std::string>{path});
}

TEST_F(DragHandlerBrowserTest, DragsReplaceTheListAndADragWithoutFilesOnlyEmptiesAFilledOne)
{
    DragHandler& handler = DragHandler::instance();
    auto dragFailures = [&] { return logs->withEvent("dragFailed"); };

    // Text only, nothing stored: logged with both counts, nothing sent.
    handler.setFilesDraggedToBrowser({});
    ASSERT_EQ(dragFailures().size(), 1u);
    EXPECT_EQ(dragFailures()[0].category, "DragHandler");
    EXPECT_EQ(dragFailures()[0].field("mFilesDraggedInToBrowser"), "0");
    EXPECT_EQ(dragFailures()[0].field("files"), "0");
    EXPECT_TRUE(sentBodies().empty());

    handler.setFilesDraggedToBrowser({"/a/1.mp3", "/a/2.mp3"});
    EXPECT_EQ(sentBodies(), std::vector<std::string>{"0 0 0 0 2 1 0 1 8 /a/1.mp3 8 /a/2.mp3"});
    // A second drag before the page fetched the first replaces it.
    handler.setFilesDraggedToBrowser({"/b/3.m4a"});
    EXPECT_EQ(sentBodies(), std::vector<std::string>{"0 0 0 0 1 1 0 1 8 /b/3.m4a"});
    EXPECT_EQ(dragTexts(handler.filesDraggedToBrowser()), std::vector<std::string>{"/b/3.m4a"});

    // Text only onto a filled list: emptied and sent, not logged.
    handler.setFilesDraggedToBrowser({});
    EXPECT_EQ(sentBodies(), std::vector<std::string>{"0 0 0 0 0 1"});
    EXPECT_TRUE(handler.filesDraggedToBrowser().empty());
    EXPECT_EQ(dragFailures().size(), 1u);
}

TEST_F(DragHandlerBrowserTest, WindowHandsTheDragsFileNamesOverBeforeItsRecord)
{
    CefRefPtr<Kelvra::BrowserProcess> process = new Kelvra::BrowserProcess();
    CefRefPtr<CefDragData> data = CefDragData::Create();
    data->AddFile("/music/one.mp3", "");
    data->AddFile("/music/tw\xC3\xB6.flac", "");
    EXPECT_FALSE(process->OnDragEnter(nullptr, data, DRAG_OPERATION_COPY));

    EXPECT_EQ(sentBodies(), std::vector<std::string>{"0 0 0 0 2 1 0 1 14 /music/one.mp3 16 /music/tw\xC3\xB6.flac"});
    EXPECT_EQ(dragTexts(DragHandler::instance().filesDraggedToBrowser()),
        (std::vector<std::string>{"/music/one.mp3", "/music/tw\xC3\xB6.flac"}));
    const auto records = logs->withEvent("filesDraggedToApp");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].field("numFiles"), "2");

    // A drag of text only clears what the page has not fetched.
    EXPECT_FALSE(process->OnDragEnter(nullptr, CefDragData::Create(), DRAG_OPERATION_COPY));
    EXPECT_EQ(sentBodies(), std::vector<std::string>{"0 0 0 0 0 1"});
    EXPECT_EQ(logs->withEvent("filesDraggedToApp").back().field("numFiles"), "0");
}

TEST_F(DragHandlerBrowserTest, RenderSidesValuesAndRefreshesArriveOnTheUiThread)
{
    DragHandler& handler = DragHandler::instance();
    handler.setFilesDraggedToBrowser({"/x/a.mp3", "/x/b.mp3"});
    sentBodies();

    // A refresh is answered with the list.
    receive(dragRefreshName, std::nullopt);
    EXPECT_EQ(sentBodies(), std::vector<std::string>{"0 0 0 0 2 1 0 1 8 /x/a.mp3 8 /x/b.mp3"});

    // The page cleared its copy: the empty value empties this one, without an answer.
    receive(dragValueName, dragValue("0 0 0 0 0 1"));
    EXPECT_TRUE(handler.filesDraggedToBrowser().empty());
    EXPECT_TRUE(sentBodies().empty());
}

TEST_F(DragHandlerBrowserTest, ValueThatCannotBeReadWholeKeepsTheList)
{
    DragHandler& handler = DragHandler::instance();
    handler.setFilesDraggedToBrowser({"/keep/a.mp3", "/keep/b.mp3"});
    sentBodies();
    const char* const broken[] = {
        "0 0 0 0 3 1 0 1 8 /new/1.mp 8 /new/2.mp", // breaks off after two of three paths
        "0 0 0 0 2 1 0 1 40 /short",              // a length beyond the text
        "0 0 0 0 x",                               // no count
    };
    for (const char* body : broken) {
        SCOPED_TRACE(body);
        receive(dragValueName, dragValue(body));
        EXPECT_EQ(dragTexts(handler.filesDraggedToBrowser()), (std::vector<std::string>{"/keep/a.mp3", "/keep/b.mp3"}));
    }
    receive(dragValueName, dragUnits("not an archive"));
    EXPECT_EQ(handler.filesDraggedToBrowser().size(), 2u);
    EXPECT_TRUE(logs->withEvent("dragFailed").empty());
}

TEST_F(DragHandlerBrowserTest, PathOfClassVersionZeroIsReadAsWideText)
{
    // The older form: the path as a wide string, one character per UTF-16 unit.
    DragHandler& handler = DragHandler::instance();
    const StringImpl body = u"0 0 0 0 2 0 0 0 7 C:\\\u00e9.mp 4 \u65e5\u672c/x";
    receive(dragValueName, dragUnits("22 serialization::archive "
                                   + std::to_string(static_cast<unsigned>(boost::archive::BOOST_ARCHIVE_VERSION())) + " ")
            + body);
    EXPECT_EQ(dragTexts(handler.filesDraggedToBrowser()),
        (std::vector<std::string>{"C:\\\xC3\xA9.mp", "\xE6\x97\xA5\xE6\x9C\xAC/x"}));
}

// ---- In a render process, with the test as its browser process

class DragHandlerRenderTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        Kelvra::parseProcessType("--type=renderer");
        CefStandIn::startThreads(CefStandIn::ProcessKind::Renderer);
        server = std::make_unique<IpcTest::RawServer>(
            WinStandIn::pipeSocketPath(Kelvra::Ipc::ProcessMessageRouter::pipeName()));
        ASSERT_TRUE(server->valid());
        Kelvra::Ipc::ProcessMessageRouter::instance().init();
        browser = server->accept(10s);
        ASSERT_TRUE(browser.valid());
    }
    void TearDown() override { Kelvra::Ipc::ProcessMessageRouter::instance().shutdown(); }

    // The names and value bodies sent to the browser process, up to a marker sent after them.
    std::vector<std::string> sentToBrowser()
    {
        Kelvra::Ipc::sendMessageToOtherProcess(CefDictionaryValue::Create(), dragMarkerName);
        std::vector<std::string> found;
        for (;;) {
            CefDoMessageLoopWork();
            const std::optional<IpcTest::Bytes> frame = browser.readFrame(5s);
            if (!frame) {
                ADD_FAILURE() << "the marker did not arrive";
                return found;
            }
            CefRefPtr<CefProcessMessage> message = Kelvra::Ipc::Serialization::deserialize(frame->data(), frame->size());
            if (!message || message->GetName().ToString() == dragMarkerName)
                return found;
            CefRefPtr<CefDictionaryValue> body = message->GetArgumentList()->GetDictionary(0);
            std::string entry = message->GetName().ToString();
            if (body && body->HasKey("value"))
                entry += " " + dragBody(body->GetString("value").ToString16());
            found.push_back(entry);
        }
    }

    void fromBrowser(const StringImpl& value)
    {
        ASSERT_TRUE(writeDragMessage(browser, dragMessage(dragValueName, value)));
        TestSupport::pumpFor(200ms);
        settleDragThread();
    }

    std::unique_ptr<IpcTest::RawServer> server;
    IpcTest::RawPipe browser;
};

TEST_F(DragHandlerRenderTest, ListFromTheBrowserReachesThePageAndClearingEmptiesBothCopies)
{
    DragHandler& handler = DragHandler::instance();
    // Created after the drag: it asks the browser for the list.
    EXPECT_EQ(sentToBrowser(), std::vector<std::string>{dragRefreshName});
    EXPECT_TRUE(handler.filesDraggedToBrowser().empty());

    fromBrowser(dragValue("0 0 0 0 2 1 0 1 14 C:\\Music\\a.mp3 8 D:\\b.m4a"));
    EXPECT_EQ(dragTexts(handler.filesDraggedToBrowser()), (std::vector<std::string>{"C:\\Music\\a.mp3", "D:\\b.m4a"}));
    EXPECT_TRUE(sentToBrowser().empty()) << "a received value is not sent back";

    // The page has read the list: both copies empty.
    handler.clearFilesDraggedToBrowser();
    EXPECT_TRUE(handler.filesDraggedToBrowser().empty());
    EXPECT_EQ(sentToBrowser(), std::vector<std::string>{std::string(dragValueName) + " 0 0 0 0 0 1"});

    // A second drag replaces whatever is held.
    fromBrowser(dragValue("0 0 0 0 1 1 0 1 6 /new/1"));
    EXPECT_EQ(dragTexts(handler.filesDraggedToBrowser()), std::vector<std::string>{"/new/1"});
}

} // namespace
