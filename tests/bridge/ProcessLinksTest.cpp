// The mirrored-object link and the collection-proxy link, in a browser process whose render process is
// played by the test over the real pipe.
#include "bridge/BaseObjectMessageInterface.h"
#include "bridge/CollectionProxyInterface.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/Ipc/ProcessMessageRouter.h"
#include "app/Ipc/Serialization.h"
#include "app/Ipc/ValueText.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Event/Dispatcher.h"
#include "platform/win/WinPipe.h"
#include "support/PipePeer.h"
#include "support/TempHome.h"

namespace {

using namespace std::chrono_literals;
using Kelvra::Event::Dispatcher;

// What a handler saw, in order, and on which thread.
class Recorder {
public:
    // Appends the event and the thread it ran on at the same index, then wakes any waiter.
    void note(const std::string& event)
    {
        // Notified under the lock: once a waiter sees the event, this call no longer touches the recorder.
        std::lock_guard<std::mutex> guard(m_mutex);
        m_events.push_back(event);
        m_threads.push_back(Dispatcher::currentThreadId());
        m_changed.notify_all();
    }

    // The events once there are at least count of them (or what there is after five seconds).
    std::vector<std::string> waitFor(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Waits up to five seconds for count events; a count of 0 returns at once with what is
        // there, and on timeout the shorter list is returned for the test to compare.
        m_changed.wait_for(lock, 5s, [&] { return m_events.size() >= count; });
        return m_events;
    }

    std::vector<int> threads()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_threads;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // m_events and m_threads grow together, so the thread of m_events[i] is m_threads[i].
    std::vector<std::string> m_events;
    std::vector<int> m_threads;
};

CefRefPtr<CefProcessMessage> messageWith(const std::string& name, CefRefPtr<CefDictionaryValue> body)
{
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(name);
    // Every message built here has exactly one dictionary argument; a null body becomes an empty
    // dictionary, never a missing argument.
    message->GetArgumentList()->SetDictionary(0, body ? body : CefDictionaryValue::Create());
    return message;
}

// Hands a message to the broker as the router does for one that arrived from the render process.
void deliver(CefRefPtr<CefProcessMessage> message)
{
    // Arguments are PID_RENDERER and then the message; tests below publish other shapes directly
    // to check that they are ignored.
    Kelvra::Event::publish(message->GetName().ToString(), {boost::any(PID_RENDERER), boost::any(message)});
}

CefRefPtr<CefDictionaryValue> dictionaryOf(std::initializer_list<std::pair<const char*, const char*>> strings)
{
    CefRefPtr<CefDictionaryValue> dictionary = CefDictionaryValue::Create();
    // Holds string values only; callers set other types afterwards.
    for (const auto& [key, value] : strings)
        dictionary->SetString(key, value);
    return dictionary;
}

using IpcTest::keysOf;

// A browser process with its channel started and the test connected as the render process.
class BrowserProcessTest : public TestSupport::TempHomeTest {
protected:
    void SetUp() override
    {
        // The router is started before the peer connects over the pipe, which must happen within
        // five seconds.
        Kelvra::Ipc::ProcessMessageRouter::instance().init();
        ASSERT_TRUE(peer.connect(5s));
    }

    // The one dictionary argument of a message the program sent.
    static CefRefPtr<CefDictionaryValue> bodyOf(const CefRefPtr<CefProcessMessage>& message)
    {
        // Checks, without stopping the test, that the program sent exactly one dictionary
        // argument, then returns it.
        EXPECT_EQ(message->GetArgumentList()->GetSize(), 1u);
        EXPECT_EQ(message->GetArgumentList()->GetType(0), VTYPE_DICTIONARY);
        return message->GetArgumentList()->GetDictionary(0);
    }

    TestSupport::PipePeer peer;
};

// ---- Mirrored objects

class MirroredObject : public Kelvra::JS::BaseObjectMessageInterface {
public:
    MirroredObject(const std::string& id, int thread)
        : BaseObjectMessageInterface(id, thread)
    {
    }

    // Each hook notes what it received, so the tests compare the order of calls as text.
    void onUpdateObject(const CefString& text) override { seen.note("update [" + text.ToString() + "]"); }
    void onDestroyObject() override { seen.note("destroy"); }
    void onRefreshObject() override { seen.note("refresh"); }

    Recorder seen;
};

using BaseObjectMessageInterfaceTest = BrowserProcessTest;

TEST_F(BaseObjectMessageInterfaceTest, EachMessageOfItsIdReachesItsHookOnItsThread)
{
    // Built for the view-model thread, so its hooks must run there and not on the thread that
    // published.
    MirroredObject object("obj42", Kelvra::Event::VIEWMODEL_THREAD);

    // Names end in the object's id after the action; an update carries its text under the key
    // "Object".
    deliver(messageWith("BaseObjectMessage_Update_obj42", dictionaryOf({{"Object", R"({"a":1})"}})));
    deliver(messageWith("BaseObjectMessage_Refresh_obj42", nullptr));
    deliver(messageWith("BaseObjectMessage_Destroy_obj42", nullptr));

    EXPECT_EQ(object.seen.waitFor(3), (std::vector<std::string>{R"(update [{"a":1}])", "refresh", "destroy"}));
    // All three hooks ran on the view-model thread given to the constructor.
    EXPECT_EQ(object.seen.threads(), (std::vector<int>(3, Kelvra::Event::VIEWMODEL_THREAD)));
}

TEST_F(BaseObjectMessageInterfaceTest, UpdateWithoutObjectGivesTheEmptyText)
{
    MirroredObject object("x", Kelvra::Event::DEFAULT_THREAD);

    // Three updates lacking a usable "Object": a key in the wrong case, no argument at all, and a
    // string instead of a dictionary; each still reaches onUpdateObject, with the empty text.
    deliver(messageWith("BaseObjectMessage_Update_x", dictionaryOf({{"object", "wrong case"}})));
    deliver(CefProcessMessage::Create("BaseObjectMessage_Update_x"));
    CefRefPtr<CefProcessMessage> notADictionary = CefProcessMessage::Create("BaseObjectMessage_Update_x");
    notADictionary->GetArgumentList()->SetString(0, "Object");
    deliver(notADictionary);

    EXPECT_EQ(object.seen.waitFor(3), (std::vector<std::string>(3, "update []")));
}

TEST_F(BaseObjectMessageInterfaceTest, MessagesForOtherIdsOrWithoutAMessageReachNobody)
{
    MirroredObject object("abc", Kelvra::Event::DEFAULT_THREAD);
    MirroredObject other("abd", Kelvra::Event::DEFAULT_THREAD);

    // The id must match exactly: "ab" and "abcd" differ from "abc" by one letter, and "abd"
    // reaches only the other object.
    deliver(messageWith("BaseObjectMessage_Update_ab", dictionaryOf({{"Object", "short"}})));
    deliver(messageWith("BaseObjectMessage_Update_abcd", dictionaryOf({{"Object", "long"}})));
    deliver(messageWith("BaseObjectMessage_Update_abd", dictionaryOf({{"Object", "for other"}})));
    // An empty id reaches neither object.
    deliver(messageWith("BaseObjectMessage_Refresh_", nullptr));
    // Publishes without a message argument, or with a string in its place, are dropped rather than
    // passed to a hook.
    Kelvra::Event::publish("BaseObjectMessage_Destroy_abc", {boost::any(PID_RENDERER)});
    Kelvra::Event::publish("BaseObjectMessage_Destroy_abc", {boost::any(PID_RENDERER), boost::any(std::string("x"))});
    // Every delivery runs in order on the one thread, so this one comes last.
    deliver(messageWith("BaseObjectMessage_Update_abc", dictionaryOf({{"Object", "mine"}})));

    // Had any earlier delivery reached this object, it would come before "mine" in the list.
    EXPECT_EQ(object.seen.waitFor(1), (std::vector<std::string>{"update [mine]"}));
    EXPECT_EQ(other.seen.waitFor(1), (std::vector<std::string>{"update [for other]"}));
}

TEST_F(BaseObjectMessageInterfaceTest, DestroyedObjectIsNoLongerReached)
{
    auto object = std::make_unique<MirroredObject>("gone", Kelvra::Event::DEFAULT_THREAD);
    // Once destroyed, the first object must not be reached; the later one with the same id records
    // its own "created" note first and then the update.
    object.reset();
    MirroredObject later("gone", Kelvra::Event::DEFAULT_THREAD);
    later.seen.note("created");

    deliver(messageWith("BaseObjectMessage_Update_gone", dictionaryOf({{"Object", "x"}})));

    EXPECT_EQ(later.seen.waitFor(2), (std::vector<std::string>{"created", "update [x]"}));
}

TEST_F(BaseObjectMessageInterfaceTest, MessageFromTheRenderProcessArrivesThroughThePipe)
{
    MirroredObject object("piped", Kelvra::Event::VIEWMODEL_THREAD);

    // Sent by the peer as the render process over the real pipe, then routed to the broker and the
    // hook.
    peer.send(messageWith("BaseObjectMessage_Refresh_piped", nullptr));
    // The UTF-8 bytes of the text must arrive unchanged.
    peer.send(messageWith("BaseObjectMessage_Update_piped", dictionaryOf({{"Object", "caf\xc3\xa9"}})));

    EXPECT_EQ(object.seen.waitFor(2), (std::vector<std::string>{"refresh", "update [caf\xc3\xa9]"}));
}

TEST_F(BaseObjectMessageInterfaceTest, SendsGoToTheOtherProcessUnderTheObjectsNames)
{
    MirroredObject object("model7", Kelvra::Event::VIEWMODEL_THREAD);

    // Four sends in order; the last one has an empty text.
    object.sendUpdate(R"({"title":"t"})");
    object.sendRefresh();
    object.sendDestroy();
    object.sendUpdate("");

    CefRefPtr<CefProcessMessage> update = peer.receive(5s);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->GetName().ToString(), "BaseObjectMessage_Update_model7");
    CefRefPtr<CefDictionaryValue> body = bodyOf(update);
    // An update's body has the single string entry "Object".
    EXPECT_EQ(keysOf(body), std::vector<std::string>{"Object"});
    EXPECT_EQ(body->GetType("Object"), VTYPE_STRING);
    EXPECT_EQ(body->GetString("Object").ToString(), R"({"title":"t"})");

    for (const char* name : {"BaseObjectMessage_Refresh_model7", "BaseObjectMessage_Destroy_model7"}) {
        CefRefPtr<CefProcessMessage> message = peer.receive(5s);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->GetName().ToString(), name);
        // Refresh and destroy carry an empty dictionary.
        EXPECT_EQ(bodyOf(message)->GetSize(), 0u);
    }

    CefRefPtr<CefProcessMessage> empty = peer.receive(5s);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->GetName().ToString(), "BaseObjectMessage_Update_model7");
    EXPECT_EQ(bodyOf(empty)->GetType("Object"), VTYPE_STRING);
    // An empty update still carries "Object", as an empty string rather than no key.
    EXPECT_EQ(bodyOf(empty)->GetString("Object").ToString(), "");

    // Its own sends do not come back to it.
    EXPECT_FALSE(peer.receive(200ms));
    EXPECT_TRUE(object.seen.waitFor(0).empty());
}

// ---- Collection proxies

class Proxy : public Kelvra::JS::CollectionProxyInterface {
public:
    Proxy(const std::string& request, const std::string& response, int thread)
        : CollectionProxyInterface(request, response, thread)
    {
    }

    // Notes each request's dictionary as text after the word "create".
    void onCreateObject(CefRefPtr<CefDictionaryValue> request) override
    {
        seen.note("create " + describe(request));
    }
    // The response's success flag becomes the first word of the note.
    void onCreateObjectResponse(CefRefPtr<CefDictionaryValue> response, bool success) override
    {
        seen.note(std::string(success ? "success " : "failure ") + describe(response));
    }

    // Writes "key=value;" for each entry in the order keysOf returns, which the expectations show
    // is sorted by key; strings, booleans and integers are written out and every other type, such
    // as a nested dictionary, as "?". A null dictionary gives "none", an empty one the empty text.
    static std::string describe(const CefRefPtr<CefDictionaryValue>& dictionary)
    {
        if (!dictionary)
            return "none";
        std::string text;
        for (const std::string& key : keysOf(dictionary)) {
            text += key + "=";
            switch (dictionary->GetType(key)) {
            case VTYPE_STRING:
                text += dictionary->GetString(key).ToString();
                break;
            case VTYPE_BOOL:
                text += dictionary->GetBool(key) ? "true" : "false";
                break;
            case VTYPE_INT:
                text += std::to_string(dictionary->GetInt(key));
                break;
            default:
                text += "?";
            }
            text += ";";
        }
        return text;
    }

    Recorder seen;
};

// The pair of names one proxy works under: requests on the first, responses on the second.
const char* const requestName = "createLibraryObject_MusicLibraryProxy";
const char* const responseName = "createLibraryObjectResponse_MusicLibraryProxy";

using CollectionProxyInterfaceTest = BrowserProcessTest;

TEST_F(CollectionProxyInterfaceTest, RequestReachesOnCreateObjectWithItsDictionary)
{
    Proxy proxy(requestName, responseName, Kelvra::Event::VIEWMODEL_THREAD);

    // Inserted as type then id, described as id then type, since keys come out sorted.
    deliver(messageWith(requestName, dictionaryOf({{"type", "playlist"}, {"id", "p1"}})));
    // A request without a body reaches the hook as an empty dictionary, giving "create ".
    deliver(messageWith(requestName, nullptr));

    EXPECT_EQ(proxy.seen.waitFor(2), (std::vector<std::string>{"create id=p1;type=playlist;", "create "}));
    EXPECT_EQ(proxy.seen.threads(), (std::vector<int>(2, Kelvra::Event::VIEWMODEL_THREAD)));
}

TEST_F(CollectionProxyInterfaceTest, ResponseCarriesItsSuccessFlagWhichDefaultsToFalse)
{
    Proxy proxy(requestName, responseName, Kelvra::Event::DEFAULT_THREAD);

    CefRefPtr<CefDictionaryValue> succeeded = dictionaryOf({{"id", "1"}});
    succeeded->SetBool("success", true);
    CefRefPtr<CefDictionaryValue> failed = dictionaryOf({{"id", "2"}});
    failed->SetBool("success", false);
    deliver(messageWith(responseName, succeeded));
    deliver(messageWith(responseName, failed));
    // No success key counts as failure.
    deliver(messageWith(responseName, dictionaryOf({{"id", "3"}})));
    // No argument at all also counts as failure, and the hook still gets an empty dictionary
    // rather than null, since describe gives the empty text and not "none".
    deliver(CefProcessMessage::Create(responseName));

    EXPECT_EQ(proxy.seen.waitFor(4), (std::vector<std::string>{"success id=1;success=true;",
                                          "failure id=2;success=false;", "failure id=3;", "failure "}));
}

TEST_F(CollectionProxyInterfaceTest, BrokerArgumentsWithoutAMessageAreIgnored)
{
    Proxy proxy(requestName, responseName, Kelvra::Event::DEFAULT_THREAD);

    // Empty arguments, a process id alone, and an integer where the message belongs are all
    // ignored; only the last delivery reaches a hook.
    Kelvra::Event::publish(requestName, {});
    Kelvra::Event::publish(requestName, {boost::any(PID_RENDERER)});
    Kelvra::Event::publish(responseName, {boost::any(PID_RENDERER), boost::any(42)});
    deliver(messageWith(requestName, dictionaryOf({{"k", "last"}})));

    EXPECT_EQ(proxy.seen.waitFor(1), (std::vector<std::string>{"create k=last;"}));
}

TEST_F(CollectionProxyInterfaceTest, OtherPairsNamesDoNotReachIt)
{
    Proxy library(requestName, responseName, Kelvra::Event::DEFAULT_THREAD);
    // A second proxy with its own pair of names, on the same thread.
    Proxy catalog("createOvaloObject_Catalog", "createOvaloObjectResponse_Catalog", Kelvra::Event::DEFAULT_THREAD);

    deliver(messageWith("createOvaloObject_Catalog", dictionaryOf({{"for", "catalog"}})));
    // A response under the library's name reaches only the library proxy, and as a failure because
    // it has no success key.
    deliver(messageWith(responseName, dictionaryOf({{"for", "library"}})));

    EXPECT_EQ(library.seen.waitFor(1), (std::vector<std::string>{"failure for=library;"}));
    EXPECT_EQ(catalog.seen.waitFor(1), (std::vector<std::string>{"create for=catalog;"}));
}

TEST_F(CollectionProxyInterfaceTest, SendRequestSendsTheDictionaryUnderTheRequestName)
{
    Proxy proxy(requestName, responseName, Kelvra::Event::VIEWMODEL_THREAD);
    CefRefPtr<CefDictionaryValue> request = dictionaryOf({{"type", "album"}});
    request->SetInt("count", 3);
    // A nested dictionary is sent as a dictionary, though describe would show it as "?".
    request->SetDictionary("empty", CefDictionaryValue::Create());

    proxy.sendRequest(request);

    CefRefPtr<CefProcessMessage> message = peer.receive(5s);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->GetName().ToString(), requestName);
    CefRefPtr<CefDictionaryValue> body = bodyOf(message);
    EXPECT_EQ(keysOf(body), (std::vector<std::string>{"count", "empty", "type"}));
    EXPECT_EQ(body->GetInt("count"), 3);
    EXPECT_EQ(body->GetString("type").ToString(), "album");
    EXPECT_EQ(body->GetType("empty"), VTYPE_DICTIONARY);
    // A request gets no success key added.
    EXPECT_FALSE(body->HasKey("success"));
}

TEST_F(CollectionProxyInterfaceTest, SendResponseSetsSuccessOnlyInTheSentCopy)
{
    Proxy proxy(requestName, responseName, Kelvra::Event::VIEWMODEL_THREAD);
    CefRefPtr<CefDictionaryValue> created = dictionaryOf({{"objectId", "lib-9"}});
    created->SetList("empty", CefListValue::Create());
    CefRefPtr<CefDictionaryValue> claimsSuccess = dictionaryOf({{"objectId", "lib-10"}});
    claimsSuccess->SetBool("success", true);

    proxy.sendResponse(created, true);
    // The flag passed here wins over any success the caller put in the dictionary.
    proxy.sendResponse(claimsSuccess, false);

    // The caller's dictionaries are untouched: created gains no success key and claimsSuccess
    // keeps true.
    EXPECT_EQ(keysOf(created), (std::vector<std::string>{"empty", "objectId"}));
    EXPECT_EQ(keysOf(claimsSuccess), (std::vector<std::string>{"objectId", "success"}));
    EXPECT_TRUE(claimsSuccess->GetBool("success"));

    CefRefPtr<CefProcessMessage> first = peer.receive(5s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->GetName().ToString(), responseName);
    CefRefPtr<CefDictionaryValue> firstBody = bodyOf(first);
    EXPECT_EQ(keysOf(firstBody), (std::vector<std::string>{"empty", "objectId", "success"}));
    EXPECT_EQ(firstBody->GetType("success"), VTYPE_BOOL);
    EXPECT_TRUE(firstBody->GetBool("success"));
    EXPECT_EQ(firstBody->GetString("objectId").ToString(), "lib-9");
    EXPECT_EQ(firstBody->GetType("empty"), VTYPE_LIST);

    CefRefPtr<CefProcessMessage> second = peer.receive(5s);
    ASSERT_TRUE(second);
    CefRefPtr<CefDictionaryValue> secondBody = bodyOf(second);
    EXPECT_EQ(secondBody->GetType("success"), VTYPE_BOOL);
    // The copy sent for claimsSuccess carries false, the flag that was passed.
    EXPECT_FALSE(secondBody->GetBool("success"));
    EXPECT_EQ(secondBody->GetString("objectId").ToString(), "lib-10");
}

TEST_F(CollectionProxyInterfaceTest, ResponseFromTheOtherSideCompletesARoundTrip)
{
    Proxy proxy(requestName, responseName, Kelvra::Event::VIEWMODEL_THREAD);

    // The request goes out to the peer, which answers as the render process would, with a
    // successful response.
    proxy.sendRequest(dictionaryOf({{"type", "song"}}));
    CefRefPtr<CefProcessMessage> request = peer.receive(5s);
    ASSERT_TRUE(request);
    CefRefPtr<CefDictionaryValue> answer = dictionaryOf({{"objectId", "s1"}});
    answer->SetBool("success", true);
    peer.send(messageWith(responseName, answer));

    // The answer comes back through the pipe to onCreateObjectResponse with its success flag read
    // as true.
    EXPECT_EQ(proxy.seen.waitFor(1), (std::vector<std::string>{"success objectId=s1;success=true;"}));
}

} // namespace
