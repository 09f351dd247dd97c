// The session-local identity of an application id: who holds it, who finds it held, and the texts a
// later peer hands the holder. Each peer here is its own lock-file handle, so peers in this one process
// meet each other as peers of separate processes would.

#include "platform/qtsingle/QtLocalPeer.h"
#include "platform/qtsingle/ArgumentList.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/TempHome.h"

namespace {

using namespace std::chrono_literals;

const QString appId = QStringLiteral("Orvane Music");

// Processes this thread's Qt events (the holder's socket belongs to it) until the condition holds.
template <class Condition> bool processEventsUntil(Condition condition, int limitMs = 10000)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Sends texts from a peer of its own on another thread, while the test's thread serves the holder.
class Sender {
public:
    Sender(const QString& id, QStringList texts, int timeoutMs)
        : m_thread([this, id, texts, timeoutMs] {
            QtLocalPeer peer(nullptr, id);
            clientSeen = peer.isClient();
            for (const QString& text : texts)
                results.push_back(peer.sendMessage(text, timeoutMs));
            done = true;
        })
    {
    }
    ~Sender()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    void join() { m_thread.join(); }

    std::atomic<bool> done{false};
    bool clientSeen = false;
    std::vector<bool> results;

private:
    std::thread m_thread;
};


// The holder's socket in the runtime folder.
std::string peerSocketPath(const std::string& runtimeDir)
{
    for (const QString& entry : QDir(QString::fromStdString(runtimeDir)).entryList(QDir::System | QDir::NoDotAndDotDot)) {
        const std::string path = runtimeDir + "/" + entry.toStdString();
        struct stat info { };
        if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode))
            return path;
    }
    return {};
}

// A second process that opens `count` connections to the socket, writes the bytes on each and keeps
// them open for holdMs; its exit status is the number of them the holder has closed by then. It uses
// only system calls, as a child of a process with threads must.
pid_t startRawConnections(const std::string& path, const std::string& bytes, int count, int holdMs)
{
    constexpr int most = 64;
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    int sockets[most];
    int opened = 0;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), std::min(path.size(), sizeof(address.sun_path) - 1));
    for (; opened < count && opened < most; ++opened) {
        sockets[opened] = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(sockets[opened], reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            ::_exit(255);
        if (!bytes.empty() && ::write(sockets[opened], bytes.data(), bytes.size()) < 0)
            ::_exit(254);
    }
    ::usleep(static_cast<useconds_t>(holdMs) * 1000);
    int closed = 0;
    for (int index = 0; index < opened; ++index) {
        pollfd ready{sockets[index], POLLIN, 0};
        char byte;
        if (::poll(&ready, 1, 0) == 1 && ::read(sockets[index], &byte, 1) <= 0)
            ++closed;
    }
    ::_exit(closed);
}

// The exit status of a child, while this thread serves the holder.
int finishChild(pid_t pid)
{
    int status = 0;
    processEventsUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 20000);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class QtLocalPeerTest : public TestSupport::TempHomeTest {
protected:
    QStringList runtimeEntries() const
    {
        return QDir(QString::fromStdString(tempHome.runtimeDir()))
            .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    }
};

TEST_F(QtLocalPeerTest, TheFirstPeerHoldsTheIdentityAndLaterOnesFindItHeld)
{
    QtLocalPeer first(nullptr, appId);
    EXPECT_FALSE(first.isClient());
    EXPECT_FALSE(first.isClient()) << "the holder must keep answering false";
    EXPECT_EQ(first.applicationId(), appId);

    QtLocalPeer second(nullptr, appId);
    EXPECT_TRUE(second.isClient());
    EXPECT_TRUE(second.isClient());

    // Other ids are other identities, also ids that differ only in case or punctuation.
    const QString others[] = {
        "Orvane Cloud Player", "orvane music", "Orvane-Music", "Orvane Music ", QStringLiteral("Orvane \u00c9dition")};
    for (const QString& other : others) {
        SCOPED_TRACE(other.toStdString());
        QtLocalPeer peer(nullptr, other);
        EXPECT_FALSE(peer.isClient());
        QtLocalPeer later(nullptr, peer.applicationId());
        EXPECT_TRUE(later.isClient());
    }
    QtLocalPeer third(nullptr, appId);
    EXPECT_TRUE(third.isClient()) << "the other ids disturbed the first identity";
}

TEST_F(QtLocalPeerTest, TheIdentityLivesInThePrivateRuntimeFolder)
{
    ASSERT_TRUE(runtimeEntries().isEmpty());
    {
        QtLocalPeer holder(nullptr, appId);
        ASSERT_FALSE(holder.isClient());
        const QStringList entries = runtimeEntries();
        ASSERT_EQ(entries.size(), 2) << entries.join(", ").toStdString();
        int sockets = 0;
        int others = 0;
        for (const QString& entry : entries) {
            struct stat info { };
            const std::string path = tempHome.runtimeDir() + "/" + entry.toStdString();
            ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
            if (S_ISSOCK(info.st_mode))
                ++sockets;
            else if (S_ISREG(info.st_mode))
                ++others;
        }
        EXPECT_EQ(sockets, 1) << "no local socket in the runtime folder";
        EXPECT_EQ(others, 1) << "no lock file in the runtime folder";
    }
    // Releasing the identity removes its lock, so the next start does not find it held.
    const QStringList left = runtimeEntries();
    for (const QString& entry : left) {
        struct stat info { };
        const std::string path = tempHome.runtimeDir() + "/" + entry.toStdString();
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_FALSE(S_ISREG(info.st_mode)) << "lock file left behind: " << path;
    }
}

TEST_F(QtLocalPeerTest, TheHolderReceivesEachTextExactly)
{
    QtLocalPeer holder(nullptr, appId);
    ASSERT_FALSE(holder.isClient());
    QStringList received;
    QObject::connect(&holder, &QtLocalPeer::messageReceived, [&](const QString& text) { received.append(text); });

    QString longText;
    for (int index = 0; longText.size() < 300000; ++index)
        longText += QString::number(index) + QStringLiteral(" \u00e9\u20ac;");
    const QStringList texts = {
        QStringLiteral("AAAAAQAAABQALQAtAGsAaQBsAGwAQQBsAGw="),
        QStringLiteral("Zo\u00eb \u20ac \u65e5\u672c ") + QString::fromUcs4(U"\U0001D11E"),
        QString(),
        QStringLiteral("line\nbreak\ttab"),
        longText,
    };
    Sender sender(appId, texts, 5000);
    ASSERT_TRUE(processEventsUntil([&] { return sender.done.load(); })) << "the sender never finished";
    sender.join();
    // Anything still queued for the holder.
    processEventsUntil([&] { return received.size() >= texts.size(); }, 2000);

    EXPECT_TRUE(sender.clientSeen);
    EXPECT_EQ(sender.results, std::vector<bool>(texts.size(), true));
    ASSERT_EQ(received.size(), texts.size());
    for (int index = 0; index < texts.size(); ++index) {
        SCOPED_TRACE(index);
        EXPECT_EQ(received[index].size(), texts[index].size());
        EXPECT_TRUE(received[index] == texts[index]);
    }
}

// A text is any sequence of characters, also one holding a NUL character.
TEST_F(QtLocalPeerTest, ATextWithANulCharacterArrivesWhole)
{
    QtLocalPeer holder(nullptr, appId);
    ASSERT_FALSE(holder.isClient());
    QStringList received;
    QObject::connect(&holder, &QtLocalPeer::messageReceived, [&](const QString& text) { received.append(text); });

    const QString text = QString::fromUtf16(u"before\0after", 12);
    Sender sender(appId, {text}, 5000);
    ASSERT_TRUE(processEventsUntil([&] { return sender.done.load(); }));
    sender.join();
    processEventsUntil([&] { return !received.isEmpty(); }, 2000);
    EXPECT_EQ(sender.results, std::vector<bool>{true});
    ASSERT_EQ(received.size(), 1);
    EXPECT_EQ(received[0].size(), text.size());
    EXPECT_TRUE(received[0] == text) << received[0].toStdString();
}

TEST_F(QtLocalPeerTest, SendingWithoutHolderFailsAtOnce)
{
    QtLocalPeer peer(nullptr, appId);
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(peer.sendMessage(QStringLiteral("anyone?"), 3000));
    EXPECT_LT(clock.elapsed(), 2000) << "waited for a holder that does not exist";
}

TEST_F(QtLocalPeerTest, TheIdentityIsFreeAgainOnceTheHolderHasGone)
{
    auto holder = std::make_unique<QtLocalPeer>(nullptr, appId);
    ASSERT_FALSE(holder->isClient());
    holder.reset();

    QtLocalPeer next(nullptr, appId);
    EXPECT_FALSE(next.isClient()) << "the ended holder still counts";
    QtLocalPeer later(nullptr, appId);
    EXPECT_TRUE(later.isClient());

    // The new holder is reachable on the identity's socket.
    QStringList received;
    QObject::connect(&next, &QtLocalPeer::messageReceived, [&](const QString& text) { received.append(text); });
    Sender sender(appId, {QStringLiteral("again")}, 5000);
    ASSERT_TRUE(processEventsUntil([&] { return sender.done.load(); }));
    sender.join();
    processEventsUntil([&] { return !received.isEmpty(); }, 2000);
    EXPECT_EQ(sender.results, std::vector<bool>{true});
    EXPECT_EQ(received, QStringList{"again"});
}

// A holder that crashed leaves its lock file and socket behind; the next start must take over.
TEST_F(QtLocalPeerTest, AnEndedProcessDoesNotKeepTheIdentity)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        QtLocalPeer crashed(nullptr, appId);
        ::_exit(crashed.isClient() ? 1 : 0); // no destructor: the lock and socket stay
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the child did not take the identity";
    ASSERT_FALSE(runtimeEntries().isEmpty()) << "the ended holder left nothing behind";

    QtLocalPeer next(nullptr, appId);
    EXPECT_FALSE(next.isClient()) << "the lock of an ended process still counts";

    QStringList received;
    QObject::connect(&next, &QtLocalPeer::messageReceived, [&](const QString& text) { received.append(text); });
    Sender sender(appId, {QStringLiteral("after a crash")}, 5000);
    ASSERT_TRUE(processEventsUntil([&] { return sender.done.load(); }));
    sender.join();
    processEventsUntil([&] { return !received.isEmpty(); }, 2000);
    EXPECT_TRUE(sender.clientSeen);
    EXPECT_EQ(sender.results, std::vector<bool>{true});
    EXPECT_EQ(received, QStringList{"after a crash"});
}

// The holder's thread never processes its events, so the text is never acknowledged.
TEST_F(QtLocalPeerTest, SendingTimesOutWhenTheHolderDoesNotAnswer)
{
    QtLocalPeer holder(nullptr, appId);
    ASSERT_FALSE(holder.isClient());

    QElapsedTimer clock;
    clock.start();
    Sender sender(appId, {QStringLiteral("hello?")}, 500);
    sender.join(); // no event processing here meanwhile
    const qint64 elapsed = clock.elapsed();

    EXPECT_TRUE(sender.clientSeen);
    EXPECT_EQ(sender.results, std::vector<bool>{false});
    EXPECT_GE(elapsed, 450) << "gave up before the time-out";
    EXPECT_LT(elapsed, 3000) << "waited far beyond the time-out";
}

// Connections that send nothing, or less than they announce, once held up the program's thread a
// second each, so that twenty of them made a real second start give up.
TEST_F(QtLocalPeerTest, IdleConnectionsAreClosedInTimeAndDoNotHoldUpARealSender)
{
    QtLocalPeer holder(nullptr, appId);
    ASSERT_FALSE(holder.isClient());
    QStringList received;
    QStringList refused;
    QObject::connect(&holder, &QtLocalPeer::messageReceived, [&](const QString& text) { received.append(text); });
    QObject::connect(&holder, &QtLocalPeer::messageRefused, [&](const QString& reason) { refused.append(reason); });
    const std::string path = peerSocketPath(tempHome.runtimeDir());
    ASSERT_FALSE(path.empty());

    const pid_t idle = startRawConnections(path, "", 20, 3000);
    const pid_t partial = startRawConnections(path, std::string("\0\0\0\x10part", 8), 5, 3000);
    processEventsUntil([] { return false; }, 200); // the holder accepts them first
    QElapsedTimer clock;
    clock.start();
    Sender sender(appId, {QStringLiteral("real start")}, 2000);
    ASSERT_TRUE(processEventsUntil([&] { return sender.done.load(); }));
    sender.join();
    EXPECT_LT(clock.elapsed(), 1500) << "the real sender waited for the idle connections";
    EXPECT_EQ(sender.results, std::vector<bool>{true});

    EXPECT_EQ(finishChild(idle), 20) << "idle connections left open";
    EXPECT_EQ(finishChild(partial), 5) << "connections with a part of a message left open";
    EXPECT_EQ(received, QStringList{"real start"});
    EXPECT_EQ(refused.size(), 25);
}

TEST_F(QtLocalPeerTest, AnOverlongMessageIsRefusedAndTheHolderGoesOn)
{
    QtLocalPeer holder(nullptr, appId);
    ASSERT_FALSE(holder.isClient());
    QStringList received;
    QStringList refused;
    QObject::connect(&holder, &QtLocalPeer::messageReceived, [&](const QString& text) { received.append(text); });
    QObject::connect(&holder, &QtLocalPeer::messageRefused, [&](const QString& reason) { refused.append(reason); });
    const std::string path = peerSocketPath(tempHome.runtimeDir());
    ASSERT_FALSE(path.empty());

    const pid_t hostile = startRawConnections(path, std::string("\x0F\xFF\xFF\xFF" "abcd", 8), 1, 500);
    EXPECT_EQ(finishChild(hostile), 1) << "the holder kept the connection open";
    ASSERT_EQ(refused.size(), 1);
    EXPECT_NE(refused[0].indexOf("longer than allowed"), -1) << refused[0].toStdString();

    Sender sender(appId, {QStringLiteral("after")}, 2000);
    ASSERT_TRUE(processEventsUntil([&] { return sender.done.load(); }));
    sender.join();
    processEventsUntil([&] { return !received.isEmpty(); }, 2000);
    EXPECT_EQ(received, QStringList{"after"});
}

TEST(ArgumentListTest, ReadsWholeListsAndRefusesCountsAndLengthsTheBytesCannotHold)
{
    struct Case {
        const char* name;
        QByteArray bytes;
        bool read;
        QStringList arguments;
    };
    const Case cases[] = {
        {"empty list", QByteArray("\0\0\0\0", 4), true, {}},
        {"one argument", QByteArray("\0\0\0\1\0\0\0\4\0a\0b", 12), true, {"ab"}},
        {"null string", QByteArray("\0\0\0\1\xFF\xFF\xFF\xFF", 8), true, {QString()}},
        // A count of 0x0FFFFFFF in a 20-byte frame once ended the program.
        {"count beyond the bytes", QByteArray("\x0F\xFF\xFF\xFF", 4) + QByteArray(16, 'A'), false, {}},
        {"count one too many", QByteArray("\0\0\0\2\0\0\0\0", 8), false, {}},
        {"length beyond the bytes", QByteArray("\0\0\0\1\x7F\xFF\xFF\xFE\0a", 10), false, {}},
        {"odd length", QByteArray("\0\0\0\1\0\0\0\3\0a\0", 11), false, {}},
        {"cut count", QByteArray("\0\0", 2), false, {}},
        {"nothing", QByteArray(), false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList arguments{"left over"};
        EXPECT_EQ(QtSingle::readArgumentList(c.bytes, arguments), c.read);
        EXPECT_EQ(arguments, c.arguments);
    }
}

} // namespace
