// A render process for the page's proxy objects, whose browser end of the pipe is the test: what an
// object sends is read back at a stand-in browser end, and what the browser sends is handed on as the
// router would. For objects that log, their records go down the same pipe the moment they are
// written, so records and messages are read back in one sequence in the order they happened.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QList>
#include <QMetaMethod>
#include <QMetaObject>

#include <boost/any.hpp>

#include <cstddef>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/Ipc/ProcessMessageRouter.h"
#include "app/Ipc/ValueText.h"
#include "app/ProcessType.h"
#include "support/PipePeer.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Event/Dispatcher.h"
#include "support/LogCapture.h"
#include "support/RenderPage.h"
#include "support/TempHome.h"

namespace ProxyFixtures {

// The name under which WireLogger sends a record down the pipe.
inline const char* const logMessageName = "LogRecordWritten";

struct RenderProcessKind {
    RenderProcessKind() { Kelvra::parseProcessType("--type=renderer"); }
    ~RenderProcessKind() { Kelvra::parseProcessType("--type=browser"); }
};

// The text of a message whose arguments are one dictionary; entries as IpcTest::describe writes them,
// in key order.
inline std::string messageText(const std::string& name, const std::string& entries)
{
    return "\"" + name + "\" [{" + entries + "}]";
}

inline CefRefPtr<CefProcessMessage> browserMessage(const std::string& name, CefRefPtr<CefDictionaryValue> body)
{
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(name);
    message->GetArgumentList()->SetDictionary(0, body);
    return message;
}

// One of the methods a proxy object offers the page.
struct ExpectedMethod {
    const char* signature;
    QMetaMethod::MethodType type;
    const char* returnType;
    std::vector<const char*> parameterNames;
};

// The class's own methods are exactly these, all public, in this order; check with
// ASSERT_NO_FATAL_FAILURE.
template <std::size_t N> void expectOwnMethods(const QMetaObject& meta, const ExpectedMethod (&expected)[N])
{
    ASSERT_EQ(meta.methodCount() - meta.methodOffset(), static_cast<int>(N));
    for (std::size_t i = 0; i < N; ++i) {
        SCOPED_TRACE(expected[i].signature);
        const QMetaMethod method = meta.method(meta.methodOffset() + static_cast<int>(i));
        EXPECT_EQ(method.methodSignature().toStdString(), expected[i].signature);
        EXPECT_EQ(method.methodType(), expected[i].type);
        EXPECT_EQ(method.access(), QMetaMethod::Public);
        EXPECT_EQ(std::string(method.typeName()), expected[i].returnType);
        const QList<QByteArray> names = method.parameterNames();
        ASSERT_EQ(names.size(), static_cast<int>(expected[i].parameterNames.size()));
        for (int n = 0; n < names.size(); ++n)
            EXPECT_EQ(names[n].toStdString(), expected[i].parameterNames[static_cast<std::size_t>(n)]);
    }
}

// Keeps every record and also sends each record of the object down the pipe the moment it is written.
class WireLogger : public Kelvra::Logger {
public:
    using Filter = std::function<bool(const TestSupport::LogEntry&)>;

    WireLogger(std::shared_ptr<TestSupport::LogRecords> records, Filter isObjectRecord)
        : m_records(std::move(records))
        , m_isObjectRecord(std::move(isObjectRecord))
    {
    }
    void attach(std::stringstream&) override { }
    void stop() override { }
    void startNewLogFile() override { }
    void write(const std::string& text) override
    {
        m_records->add(text);
        for (const TestSupport::LogEntry& entry : TestSupport::parseLogText(text)) {
            if (!m_isObjectRecord(entry))
                continue;
            CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
            body->SetString("line", entry.line);
            Kelvra::Ipc::sendMessageToOtherProcess(body, logMessageName);
        }
    }

private:
    std::shared_ptr<TestSupport::LogRecords> m_records;
    Filter m_isObjectRecord;
};

// A render process whose browser end of the pipe is the test; the test thread is thread 7.
class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(browser.isListening());
        Kelvra::Ipc::ProcessMessageRouter::instance().init();
        ASSERT_TRUE(browser.accept());
    }
    void TearDown() override { Kelvra::Ipc::ProcessMessageRouter::instance().shutdown(); }

    // Every message sent since the last call, in the order sent.
    std::vector<CefRefPtr<CefProcessMessage>> received()
    {
        TestSupport::PipePeer::sendMarker();
        std::vector<CefRefPtr<CefProcessMessage>> messages;
        EXPECT_TRUE(browser.readUntilMarker(messages));
        return messages;
    }

    // The same, as text.
    std::vector<std::string> sent()
    {
        std::vector<std::string> texts;
        for (const CefRefPtr<CefProcessMessage>& message : received())
            texts.push_back(IpcTest::describe(message));
        return texts;
    }

    // As the router hands on a message from the browser process: published under its name, then
    // handled on thread 7.
    void arrive(const std::string& name, const Kelvra::Event::Arguments& arguments)
    {
        Kelvra::Event::publish(name, arguments);
        settle();
    }
    void arrive(CefRefPtr<CefProcessMessage> message)
    {
        arrive(message->GetName().ToString(), {boost::any(PID_BROWSER), boost::any(message)});
    }

    // Runs thread 7 until every delivery published so far has been handled.
    void settle()
    {
        auto done = std::make_shared<bool>(false);
        Kelvra::Event::Dispatcher::post(Kelvra::Event::RENDER_THREAD, Kelvra::Event::Task([done] { *done = true; }));
        ASSERT_TRUE(page.pumpUntil([done] { return *done; }));
    }

    TestSupport::ScopedTempHome home;
    RenderProcessKind kind;
    TestSupport::RenderPage page;
    TestSupport::PipePeer browser{TestSupport::PipePeer::listening};
};

// The same for an object that logs: its records are sent down the pipe by a WireLogger.
class LoggedProxyTest : public ProxyTest {
protected:
    using RecordText = std::function<std::string(const std::string& line)>;

    // isObjectRecord picks the object's records among everything logged; recordText writes one of
    // them, given its line, as sequence() shows it.
    LoggedProxyTest(WireLogger::Filter isObjectRecord, RecordText recordText)
        : m_isObjectRecord(std::move(isObjectRecord))
        , m_recordText(std::move(recordText))
    {
    }

    void SetUp() override
    {
        ProxyTest::SetUp();
        if (HasFatalFailure())
            return;
        Kelvra::Logging::instance().setLogger(std::make_unique<WireLogger>(logs, m_isObjectRecord));
    }
    void TearDown() override
    {
        Kelvra::Logging::instance().setLogger(nullptr);
        ProxyTest::TearDown();
    }

    // The object's log records and messages since the last call, in the order they happened.
    std::vector<std::string> sequence()
    {
        std::vector<std::string> texts;
        for (const CefRefPtr<CefProcessMessage>& message : received()) {
            if (message->GetName().ToString() == logMessageName) {
                CefRefPtr<CefDictionaryValue> body = message->GetArgumentList()->GetDictionary(0);
                texts.push_back(m_recordText(body->GetString("line").ToString()));
            } else {
                texts.push_back(IpcTest::describe(message));
            }
        }
        return texts;
    }

    std::shared_ptr<TestSupport::LogRecords> logs = std::make_shared<TestSupport::LogRecords>();

private:
    WireLogger::Filter m_isObjectRecord;
    RecordText m_recordText;
};

} // namespace ProxyFixtures
