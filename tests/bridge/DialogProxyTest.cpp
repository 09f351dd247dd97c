// The page's picker object: the log records and requests of each call (read back, in one sequence,
// at a stand-in browser end of the pipe), and the four answers it turns into signals.
#include "bridge/DialogProxy.h"

#include <gtest/gtest.h>

#include <QMetaMethod>
#include <QMetaObject>
#include <QStringList>
#include <QVariant>
#include <QVariantList>

#include <boost/any.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ProxyFixtures.h"

namespace {

using Kelvra::DialogProxy;
using ProxyFixtures::messageText;

const char* const category = "DialogProxy";

// A record as "log <level> <event>" with its fields other than "function".
std::string recordText(const TestSupport::LogEntry& entry)
{
    std::string text = std::string("log ") + entry.level + " " + entry.event;
    for (const auto& [key, value] : entry.fields) {
        if (key != "function")
            text += " " + key + "=" + value;
    }
    return text;
}

// Expected text of the single message a folder request sends, built through messageText so it
// matches how sequence() renders messages; allowDirCreation comes before description. For example
// ("", true) gives a "BrowseForDirectory_DialogManager" message with "allowDirCreation":
// bool:true, "description": string:"".
std::string directoryRequest(const std::string& description, bool allowDirCreation)
{
    return messageText("BrowseForDirectory_DialogManager",
        std::string(R"("allowDirCreation": bool:)") + (allowDirCreation ? "true" : "false")
            + R"(, "description": string:")" + description + "\"");
}

std::string quoted(const QVariant& value)
{
    // Renders one element of a signalled file list; an element not held as a QString shows as
    // "<not a string>", so a wrongly typed element fails the comparison visibly instead of being
    // converted.
    return value.type() == QVariant::String ? "\"" + value.toString().toStdString() + "\"" : "<not a string>";
}

// The picker object of a render process, with every signal it emits written down in order; the
// records of its category are read back with its messages.
class DialogProxyTest : public ProxyFixtures::LoggedProxyTest {
protected:
    // The first lambda keeps only records of this category; the second turns each captured log
    // line into recordText form, so records and messages land in one list of strings that the
    // tests compare as a whole.
    DialogProxyTest()
        : LoggedProxyTest([](const TestSupport::LogEntry& entry) { return entry.category == category; },
            [](const std::string& line) { return recordText(TestSupport::parseLogLine(line)); })
    {
    }

    void SetUp() override
    {
        LoggedProxyTest::SetUp();
        // A fatal failure in the base setup leaves the proxy unmade; TearDown then resets an empty
        // unique_ptr, which does nothing.
        if (HasFatalFailure())
            return;
        // Made without a parent, so the fixture alone owns it through the unique_ptr.
        dialogs = std::make_unique<DialogProxy>();
        // Each connection appends one string per emission, so tests compare both which signals
        // fired and their order through emitted.
        QObject::connect(dialogs.get(), &DialogProxy::signalDirectorySelected,
            [this](const QString& path) { emitted.push_back("directory \"" + path.toStdString() + "\""); });
        QObject::connect(dialogs.get(), &DialogProxy::signalDirectorySelectionCancelled,
            [this] { emitted.push_back("directory cancelled"); });
        QObject::connect(dialogs.get(), &DialogProxy::signalFilesSelected, [this](const QVariantList& paths) {
            std::string text = "files [";
            // Two paths give "files [\"a\", \"b\"]"; an empty list gives "files []".
            for (int i = 0; i < paths.size(); ++i)
                text += (i ? ", " : "") + quoted(paths[i]);
            emitted.push_back(text + "]");
        });
        QObject::connect(dialogs.get(), &DialogProxy::signalFileSelectionCancelled,
            [this] { emitted.push_back("files cancelled"); });
    }
    void TearDown() override
    {
        // The proxy is destroyed before the base fixture's own teardown runs.
        dialogs.reset();
        LoggedProxyTest::TearDown();
    }

    std::unique_ptr<DialogProxy> dialogs;
    std::vector<std::string> emitted;
};

TEST_F(DialogProxyTest, PageSeesFourSignalsAndFourMethodFormsInOrder)
{
    // Each entry gives signature, kind, return type and parameter names: four signals first, then
    // the three browseForDirectory forms (the one-string form before the bare form) and
    // browseForFiles.
    const ProxyFixtures::ExpectedMethod expected[] = {
        {"signalDirectorySelectionCancelled()", QMetaMethod::Signal, "void", {}},
        {"signalDirectorySelected(QString)", QMetaMethod::Signal, "void", {"directoryPath"}},
        {"signalFilesSelected(QVariantList)", QMetaMethod::Signal, "void", {"filePaths"}},
        {"signalFileSelectionCancelled()", QMetaMethod::Signal, "void", {}},
        {"browseForDirectory(QString)", QMetaMethod::Method, "void", {"description"}},
        {"browseForDirectory()", QMetaMethod::Method, "void", {}},
        {"browseForDirectory(QString,bool)", QMetaMethod::Method, "void", {"description", "allowDirCreation"}},
        {"browseForFiles(QString,QStringList,bool)", QMetaMethod::Method, "void",
            {"description", "extensions", "browseForMultipleFiles"}},
    };
    const QMetaObject& meta = DialogProxy::staticMetaObject;
    ASSERT_NO_FATAL_FAILURE(ProxyFixtures::expectOwnMethods(meta, expected));
    // Equal count and offset mean the class declares no properties of its own, only inherited
    // ones.
    EXPECT_EQ(meta.propertyCount(), meta.propertyOffset());
}

TEST_F(DialogProxyTest, IsTheChildDialogsOfItsParentAndSendsNothingWhenMade)
{
    QObject core;
    // Given a parent, the proxy takes it as its QObject parent and names itself "Dialogs".
    DialogProxy child(&core);
    EXPECT_EQ(child.objectName(), QStringLiteral("Dialogs"));
    EXPECT_EQ(child.parent(), &core);
    // Constructing a proxy must produce neither log records nor messages.
    EXPECT_TRUE(sequence().empty());
}

TEST_F(DialogProxyTest, EachRequestLogsItsRecordsBeforeSendingItsOneMessage)
{
    struct Case {
        const char* name;
        std::function<void(DialogProxy&)> call;
        std::vector<std::string> sequence;
    };
    // The cases show that the bare and one-string folder forms log two records and default
    // creation to true, while the two-argument form logs only the creation-flag record; file
    // requests log one record and then one per extension, in the given order.
    const Case cases[] = {
        {"folder, no arguments", [](DialogProxy& d) { d.browseForDirectory(); },
            {"log I browseForDirectory", "log I browseForDirectoryCreationFlag", directoryRequest("", true)}},
        {"folder, description", [](DialogProxy& d) { d.browseForDirectory(QStringLiteral("Choose a folder")); },
            {"log I browseForDirectory", "log I browseForDirectoryCreationFlag",
                directoryRequest("Choose a folder", true)}},
        {"folder, description, no creation",
            [](DialogProxy& d) { d.browseForDirectory(QStringLiteral("Choose a folder"), false); },
            {"log I browseForDirectoryCreationFlag", directoryRequest("Choose a folder", false)}},
        {"folder, description, creation",
            [](DialogProxy& d) { d.browseForDirectory(QStringLiteral("Choose a folder"), true); },
            {"log I browseForDirectoryCreationFlag", directoryRequest("Choose a folder", true)}},
        {"files, three extensions, several",
            [](DialogProxy& d) {
                d.browseForFiles(QStringLiteral("Add music"),
                    {QStringLiteral("mp3"), QStringLiteral("m4a"), QStringLiteral("flac")}, true);
            },
            {"log I browseForFiles", "log I browseForFilesExtension extension=mp3",
                "log I browseForFilesExtension extension=m4a", "log I browseForFilesExtension extension=flac",
                messageText("BrowseForFiles_DialogManager",
                    R"("browseForMultipleFiles": bool:true, "description": string:"Add music", )"
                    R"("extensions": [string:"mp3", string:"m4a", string:"flac"])")}},
        {"files, one extension, one file",
            [](DialogProxy& d) { d.browseForFiles(QStringLiteral("Pick one"), {QStringLiteral("wav")}, false); },
            {"log I browseForFiles", "log I browseForFilesExtension extension=wav",
                messageText("BrowseForFiles_DialogManager",
                    R"("browseForMultipleFiles": bool:false, "description": string:"Pick one", )"
                    R"("extensions": [string:"wav"])")}},
        {"files, no extensions", [](DialogProxy& d) { d.browseForFiles(QString(), QStringList(), false); },
            {"log I browseForFiles",
                messageText("BrowseForFiles_DialogManager",
                    R"("browseForMultipleFiles": bool:false, "description": string:"", "extensions": [])")}},
    };
    // All cases run on the same proxy in turn, and each expects only its own output, so sequence()
    // has to return just what came since it was last read.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.call(*dialogs);
        EXPECT_EQ(sequence(), c.sequence);
    }
    // Requests never emit signals; only answers do.
    EXPECT_TRUE(emitted.empty());
}

TEST_F(DialogProxyTest, EveryRecordNamesItsOperationInItsCategory)
{
    dialogs->browseForDirectory();
    dialogs->browseForFiles(QStringLiteral("Add music"), {QStringLiteral("mp3"), QStringLiteral("aac")}, true);
    // The sequence is read and discarded here; the records are checked below through
    // logs->inCategory instead.
    sequence();

    struct Expected {
        const char* event;
        const char* function;
    };
    const Expected expected[] = {
        {"browseForDirectory", "Kelvra>DialogProxy>browseForDirectory"},
        {"browseForDirectoryCreationFlag", "Kelvra>DialogProxy>browseForDirectory"},
        {"browseForFiles", "Kelvra>DialogProxy>browseForFiles"},
        {"browseForFilesExtension", "Kelvra>DialogProxy>browseForFiles"},
        {"browseForFilesExtension", "Kelvra>DialogProxy>browseForFiles"},
    };
    const std::vector<TestSupport::LogEntry> records = logs->inCategory(category);
    // Five records: two from the folder request, then one from the file request plus one for each
    // of its two extensions.
    ASSERT_EQ(records.size(), std::size(expected));
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].level, 'I');
        EXPECT_EQ(records[i].event, expected[i].event);
        // As the log line writes it: its own separators "::" become ">".
        EXPECT_EQ(records[i].field("function"), expected[i].function);
    }
}

TEST_F(DialogProxyTest, EachAnswerFromTheBrowserEmitsItsOwnSignal)
{
    // Puts a dictionary as the first argument; a null directory leaves the "directory" key out.
    const auto dictionaryMessage = [](const char* name, const char* directory) {
        CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(name);
        CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
        if (directory)
            body->SetString("directory", directory);
        message->GetArgumentList()->SetDictionary(0, body);
        return message;
    };
    // Each path goes to its own argument index, in the given order; an empty vector gives a
    // message with no arguments.
    const auto filesMessage = [](std::vector<std::string> paths) {
        CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create("FilesSelected_DialogProxy");
        for (std::size_t i = 0; i < paths.size(); ++i)
            message->GetArgumentList()->SetString(i, paths[i]);
        return message;
    };
    const auto bare = [](const char* name) { return CefProcessMessage::Create(name); };

    struct Case {
        const char* name;
        CefRefPtr<CefProcessMessage> message;
        std::string signal;
    };
    // A folder answer without its key signals an empty path, and cancel answers signal whatever
    // their body holds. File paths keep the order they arrive in, unsorted, and the escaped bytes
    // reach the signal unchanged.
    const Case cases[] = {
        {"folder", dictionaryMessage("DirectorySelected_DialogProxy", "/home/user/Music"),
            "directory \"/home/user/Music\""},
        {"folder without its key", dictionaryMessage("DirectorySelected_DialogProxy", nullptr), "directory \"\""},
        {"folder cancelled", bare("DirectorySelectCancelled_DialogProxy"), "directory cancelled"},
        {"folder cancelled with a dictionary", dictionaryMessage("DirectorySelectCancelled_DialogProxy", "/x"),
            "directory cancelled"},
        {"files in the picker's order",
            filesMessage({"/music/c.mp3", "/music/a.mp3", "/music/b \xC3\xA9t\xC3\xA9.flac"}),
            "files [\"/music/c.mp3\", \"/music/a.mp3\", \"/music/b \xC3\xA9t\xC3\xA9.flac\"]"},
        {"one file", filesMessage({"/music/one.wav"}), "files [\"/music/one.wav\"]"},
        {"no files", filesMessage({}), "files []"},
        {"files cancelled", bare("FileSelectCancelled_DialogProxy"), "files cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case so each answer must produce exactly one emission.
        emitted.clear();
        arrive(c.message);
        EXPECT_EQ(emitted, std::vector<std::string>{c.signal});
    }
    // Answers are only signalled: nothing goes back, nothing is logged here.
    EXPECT_TRUE(sequence().empty());
}

TEST_F(DialogProxyTest, AnswersWithoutAMessageSignalNothing)
{
    for (const char* name : {"DirectorySelected_DialogProxy", "DirectorySelectCancelled_DialogProxy",
             "FilesSelected_DialogProxy", "FileSelectCancelled_DialogProxy"}) {
        SCOPED_TRACE(name);
        // Each answer name arrives twice without a process message, once with only a process id
        // argument and once with no arguments; neither may emit a signal.
        arrive(name, {boost::any(PID_BROWSER)});
        arrive(name, {});
    }
    EXPECT_TRUE(emitted.empty());
}

TEST_F(DialogProxyTest, AnswersAreSignalledOnThreadSeven)
{
    std::vector<int> threads;
    // Records the thread id current while each handler runs.
    QObject::connect(dialogs.get(), &DialogProxy::signalFilesSelected,
        [&](const QVariantList&) { threads.push_back(Kelvra::Event::Dispatcher::currentThreadId()); });
    QObject::connect(dialogs.get(), &DialogProxy::signalDirectorySelectionCancelled,
        [&] { threads.push_back(Kelvra::Event::Dispatcher::currentThreadId()); });
    arrive(CefProcessMessage::Create("FilesSelected_DialogProxy"));
    arrive(CefProcessMessage::Create("DirectorySelectCancelled_DialogProxy"));
    // Both answers, including a files answer with no arguments, must be signalled while
    // currentThreadId() reports RENDER_THREAD.
    EXPECT_EQ(threads, (std::vector<int>{Kelvra::Event::RENDER_THREAD, Kelvra::Event::RENDER_THREAD}));
}

// A request's answer is signalled whenever it comes, whatever was asked: pairing is the page's business.
TEST_F(DialogProxyTest, AnswersAreSignalledWithoutAnOutstandingRequestAndAsOftenAsTheyCome)
{
    // The same message object is delivered three times; the folder request in between neither
    // consumes nor blocks the file-cancel answers.
    CefRefPtr<CefProcessMessage> cancelled = CefProcessMessage::Create("FileSelectCancelled_DialogProxy");
    arrive(cancelled);
    dialogs->browseForDirectory(QStringLiteral("Choose"), true);
    arrive(cancelled);
    arrive(cancelled);
    EXPECT_EQ(emitted, (std::vector<std::string>{"files cancelled", "files cancelled", "files cancelled"}));
}

TEST_F(DialogProxyTest, DestroyedDialogsNoLongerHandleAnswers)
{
    // With the proxy destroyed first, answers of all four names arrive afterwards and none may
    // reach a signal.
    dialogs.reset();
    arrive(CefProcessMessage::Create("FilesSelected_DialogProxy"));
    arrive(CefProcessMessage::Create("DirectorySelectCancelled_DialogProxy"));
    arrive(CefProcessMessage::Create("FileSelectCancelled_DialogProxy"));
    arrive(CefProcessMessage::Create("DirectorySelected_DialogProxy"));
    EXPECT_TRUE(emitted.empty());
}

} // namespace
