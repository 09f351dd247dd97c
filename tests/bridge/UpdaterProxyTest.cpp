// The render-side half of installing an update: where the installer has to be placed, the log records
// and requests of each step (read back, in one sequence, at a stand-in browser end of the pipe), and
// the browser's verdict on the prepared installer as a signal.
#include "bridge/UpdaterProxy.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QMetaMethod>
#include <QMetaObject>

#include <boost/any.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ProxyFixtures.h"
#include "native/Util/StorageLocations.h"

namespace {

using Kelvra::UpdaterProxy;
using ProxyFixtures::messageText;

const char* const category = "UpdaterProxy";
const std::string commentMark = "Comment In Log:     ";

// One record of the object, structured or plain: a record without an event word is written as a plain
// line, "<time> <process> <LEVEL> in <category> line <n>, function <name> : <text>".
struct Record {
    char level = '?';
    std::string event;
    std::string function;
    std::string text;
};

bool recordOf(const std::string& line, Record& record)
{
    const TestSupport::LogEntry entry = TestSupport::parseLogLine(line);
    if (entry.category == category) {
        record.level = entry.level;
        record.event = entry.event;
        record.function = entry.field("function");
        const std::size_t at = line.find(commentMark);
        record.text = at == std::string::npos ? std::string() : line.substr(at + commentMark.size());
        return true;
    }
    const std::string plainMark = std::string(" in ") + category + " line ";
    const std::size_t in = line.find(plainMark);
    if (!entry.event.empty() || in == std::string::npos)
        return false;
    const std::size_t levelStart = line.rfind(' ', in - 1) + 1;
    record.level = line[levelStart];
    record.event.clear();
    const std::string functionMark = ", function ";
    const std::size_t function = line.find(functionMark, in);
    const std::size_t colon = line.find(" : ", in);
    if (function != std::string::npos && function < colon)
        record.function = line.substr(function + functionMark.size(), colon - function - functionMark.size());
    record.text = colon == std::string::npos ? std::string() : line.substr(colon + 3);
    return true;
}

// A record as "log <level> <event, or - for a plain record> | <text>".
std::string recordText(const std::string& line)
{
    Record record;
    if (!recordOf(line, record))
        return "<not a record of the object: " + line + ">";
    return std::string("log ") + record.level + " " + (record.event.empty() ? "-" : record.event) + " | " + record.text;
}

// The object's records among everything logged, in the order written.
std::vector<Record> recordsIn(const TestSupport::LogRecords& logs)
{
    std::vector<Record> records;
    for (const TestSupport::LogEntry& entry : logs.entries()) {
        Record record;
        if (recordOf(entry.line, record))
            records.push_back(record);
    }
    return records;
}

CefRefPtr<CefProcessMessage> preparedMessage(int status)
{
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create("UpdatePrepared_UpdaterProxy");
    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    if (status >= 0)
        body->SetBool("status", status != 0);
    message->GetArgumentList()->SetDictionary(0, body);
    return message;
}

// The updater object of a render process with its per-user folders, with every verdict it signals
// written down in order; its records, structured or plain, are read back with its messages.
class UpdaterProxyTest : public ProxyFixtures::LoggedProxyTest {
protected:
    UpdaterProxyTest()
        : LoggedProxyTest(
            [](const TestSupport::LogEntry& entry) {
                Record record;
                return recordOf(entry.line, record);
            },
            recordText)
    {
    }

    void SetUp() override
    {
        ASSERT_TRUE(Kelvra::Storage::InitStorageLocations());
        LoggedProxyTest::SetUp();
        if (HasFatalFailure())
            return;
        updater = std::make_unique<UpdaterProxy>();
        QObject::connect(updater.get(), &UpdaterProxy::signalUpdatePrepared,
            [this](bool status) { prepared.push_back(status ? "true" : "false"); });
    }
    void TearDown() override
    {
        updater.reset();
        LoggedProxyTest::TearDown();
    }

    // Where the installer has to be: the per-user update folder's "Updater.exe".
    std::string installerPath() const { return home.dataHome() + "/Orvane Music/Updater/Updater.exe"; }
    std::string stagingRecord() const { return "log I - | Kelvra updater staging area path: " + installerPath(); }

    std::unique_ptr<UpdaterProxy> updater;
    std::vector<std::string> prepared;
};

TEST_F(UpdaterProxyTest, IsHiddenFromThePageWithOneSignal)
{
    EXPECT_EQ(updater->parent(), nullptr);
    EXPECT_TRUE(updater->objectName().isEmpty());

    const QMetaObject& meta = UpdaterProxy::staticMetaObject;
    ASSERT_EQ(meta.methodCount() - meta.methodOffset(), 1);
    const QMetaMethod signal = meta.method(meta.methodOffset());
    EXPECT_EQ(signal.methodSignature().toStdString(), "signalUpdatePrepared(bool)");
    EXPECT_EQ(signal.methodType(), QMetaMethod::Signal);
    ASSERT_EQ(signal.parameterNames().size(), 1);
    EXPECT_EQ(signal.parameterNames()[0].toStdString(), "status");
    EXPECT_EQ(meta.propertyCount(), meta.propertyOffset());
    EXPECT_TRUE(sequence().empty());
}

TEST_F(UpdaterProxyTest, InstallerPathIsTheUpdaterExeOfThePerUserUpdateFolderAndIsLogged)
{
    const QString path = updater->getUpdaterPath();

    EXPECT_EQ(path.toStdString(), installerPath());
    EXPECT_EQ(path, Kelvra::Storage::getUpdaterDirectory() + QDir::separator() + QStringLiteral("Updater.exe"));
    EXPECT_TRUE(path.endsWith(QString(QDir::separator()) + QStringLiteral("Updater.exe")));
    EXPECT_EQ(sequence(), std::vector<std::string>{stagingRecord()});

    const std::vector<Record> records = recordsIn(*logs);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].function, "Kelvra::UpdaterProxy::getUpdaterPath");

    // Built and logged anew each time, the same path.
    EXPECT_EQ(updater->getUpdaterPath(), path);
    EXPECT_EQ(sequence(), std::vector<std::string>{stagingRecord()});
}

TEST_F(UpdaterProxyTest, EachStepLogsThenSendsItsMessageAndAnswersTrue)
{
    struct Case {
        const char* name;
        std::function<bool(UpdaterProxy&)> call;
        std::vector<std::string> sequence;
    };
    const Case cases[] = {
        {"initialize", [](UpdaterProxy& u) { return u.initialize(); },
            {"log I updaterInit | ", stagingRecord(),
                messageText("InitializeUpdate_UpdateInstaller", R"("path": string:")" + installerPath() + "\"")}},
        {"prepare at the installer path",
            [this](UpdaterProxy& u) { return u.prepareUpdate(QString::fromStdString(installerPath())); },
            {"log I updatePrepared | - Preparing the update at location: " + installerPath(),
                messageText("PrepareUpdate_UpdateInstaller", R"("path": string:")" + installerPath() + "\"")}},
        // Another path goes out unchanged: the browser side refuses it.
        {"prepare elsewhere", [](UpdaterProxy& u) { return u.prepareUpdate(QStringLiteral("/elsewhere/Setup.exe")); },
            {"log I updatePrepared | - Preparing the update at location: /elsewhere/Setup.exe",
                messageText("PrepareUpdate_UpdateInstaller", R"("path": string:"/elsewhere/Setup.exe")")}},
        // Run even when nothing was prepared.
        {"run", [](UpdaterProxy& u) { return u.runUpdate(); },
            {"log I runUpdate | - Running Kelvra update installation", messageText("RunUpdate_UpdateInstaller", "")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.call(*updater));
        EXPECT_EQ(sequence(), c.sequence);
    }
    EXPECT_TRUE(prepared.empty());
}

TEST_F(UpdaterProxyTest, StepRecordsNameTheirOperation)
{
    updater->initialize();
    updater->prepareUpdate(QStringLiteral("/elsewhere/Setup.exe"));
    updater->runUpdate();
    sequence();

    // Structured records write the name with the line format's "::" as ">"; the plain one as it is.
    const char* const functions[] = {"Kelvra>UpdaterProxy>initialize", "Kelvra::UpdaterProxy::getUpdaterPath",
        "Kelvra>UpdaterProxy>prepareUpdate", "Kelvra>UpdaterProxy>runUpdate"};
    const std::vector<Record> records = recordsIn(*logs);
    ASSERT_EQ(records.size(), std::size(functions));
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].level, 'I');
        EXPECT_EQ(records[i].function, functions[i]);
    }
}

TEST_F(UpdaterProxyTest, BrowsersVerdictIsSignalledWithFalseWhenItCarriesNoStatus)
{
    struct Case {
        const char* name;
        int status;
        std::string signal;
    };
    const Case cases[] = {
        {"prepared", 1, "true"},
        {"refused", 0, "false"},
        {"no status", -1, "false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prepared.clear();
        arrive(preparedMessage(c.status));
        EXPECT_EQ(prepared, std::vector<std::string>{c.signal});
    }
    EXPECT_TRUE(sequence().empty());
}

TEST_F(UpdaterProxyTest, VerdictIsSignalledOnThreadSevenAndNotWithoutAMessage)
{
    std::vector<int> threads;
    QObject::connect(updater.get(), &UpdaterProxy::signalUpdatePrepared,
        [&](bool) { threads.push_back(Kelvra::Event::Dispatcher::currentThreadId()); });
    arrive("UpdatePrepared_UpdaterProxy", {boost::any(PID_BROWSER)});
    arrive("UpdatePrepared_UpdaterProxy", {});
    EXPECT_TRUE(prepared.empty());

    arrive(preparedMessage(1));
    EXPECT_EQ(threads, std::vector<int>{Kelvra::Event::RENDER_THREAD});
}

TEST_F(UpdaterProxyTest, DestroyedUpdaterNoLongerHandlesTheVerdict)
{
    updater.reset();
    arrive(preparedMessage(1));
    EXPECT_TRUE(prepared.empty());
}

} // namespace
