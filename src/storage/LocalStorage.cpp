/*
 * Routes this process's storage calls to one shared back-end, and turns the eight storage messages
 * into calls on it. A MessageQueue parses each message on the publisher's thread, a KeyOrderer
 * queues it by key, and deliver then calls the matching on…Request or on…Response handler on the
 * back-end's thread. LocalStorage holds the back-end under a mutex: initialize installs it,
 * onShutdown removes it, and each request method forwards only while one is installed.
 */
#include "storage/LocalStorage.h"

#include <boost/make_shared.hpp>

#include <deque>
#include <map>
#include <set>

#include "app/App.h"
#include "app/Ipc/ProcessMessageRouter.h"
#include "native/Util/Event/Broker.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Event/ShutdownHandler.h"
#include "native/Util/Logging.h"
#include "storage/StorageBackEnds.h"

namespace Kelvra {

namespace {

enum class MessageKind {
    GetRequest,
    SetRequest,
    HasRequest,
    PurgeRequest,
    GetResponse,
    SetResponse,
    HasResponse,
    PurgeResponse
};

// subscribeMessages walks this table, so each name listed here gets its own queue.
const std::pair<const char*, MessageKind> messageNames[] = {
    {"getValue_LocalStorage", MessageKind::GetRequest},
    {"setValue_LocalStorage", MessageKind::SetRequest},
    {"hasValue_LocalStorage", MessageKind::HasRequest},
    {"purgetValue_LocalStorage", MessageKind::PurgeRequest},
    {"getValueResponse_LocalStorage", MessageKind::GetResponse},
    {"setValueResponse_LocalStorage", MessageKind::SetResponse},
    {"hasValueResponse_LocalStorage", MessageKind::HasResponse},
    {"purgetValueResponse_LocalStorage", MessageKind::PurgeResponse},
};

struct ParsedMessage {
    MessageKind kind;
    StorageItem item;
    bool result;
};

// A missing body yields an empty key, no data and a false result. The data is copied only when the
// value is binary. The result is read for every kind but used only by the Set, Has and Purge
// responses.
ParsedMessage parse(MessageKind kind, const CefRefPtr<CefDictionaryValue>& body)
{
    const std::string key = body ? body->GetString("key").ToString() : std::string();
    StorageItem item{StorageKey(key)};
    if (body && body->GetType("value") == VTYPE_BINARY) {
        const CefRefPtr<CefBinaryValue> value = body->GetBinary("value");
        item.data().resize(value->GetSize());
        value->GetData(item.data().data(), item.data().size(), 0);
    }
    return {kind, item, body && body->GetBool("result")};
}

// Get and Set requests and the Get response pass the whole item. The other kinds pass only the
// key, and the three responses also pass the parsed flag.
void deliver(StorageImplInterface& backEnd, const ParsedMessage& message)
{
    switch (message.kind) {
    case MessageKind::GetRequest:
        backEnd.onGetValueRequest(message.item);
        break;
    case MessageKind::SetRequest:
        backEnd.onSetValueRequest(message.item);
        break;
    case MessageKind::HasRequest:
        backEnd.onHasValueRequest(message.item.key());
        break;
    case MessageKind::PurgeRequest:
        backEnd.onPurgeValueRequest(message.item.key());
        break;
    case MessageKind::GetResponse:
        backEnd.onGetValueResponse(message.item);
        break;
    case MessageKind::SetResponse:
        backEnd.onSetValueResponse(message.item.key(), message.result);
        break;
    case MessageKind::HasResponse:
        backEnd.onHasValueResponse(message.item.key(), message.result);
        break;
    case MessageKind::PurgeResponse:
        backEnd.onPurgeValueResponse(message.item.key(), message.result);
        break;
    }
}

// Hands the messages of one back-end to its thread so that those for one key run one at a time in
// arrival order (the thread may be a pool of two), while different keys may run side by side.
class KeyOrderer : public boost::enable_shared_from_this<KeyOrderer> {
public:
    KeyOrderer(boost::weak_ptr<StorageImplInterface> backEnd, int threadId)
        : m_backEnd(std::move(backEnd))
        , m_threadId(threadId)
    {
    }

    // The first message for an idle key posts a drain task; later messages only join the queue
    // that task is already emptying. The task holds a shared_ptr, so the orderer lives until it
    // ends.
    void arrive(const ParsedMessage& message)
    {
        const std::string key = message.item.text();
        std::lock_guard<std::mutex> guard(m_mutex);
        m_waiting[key].push_back(message);
        if (!m_busy.insert(key).second)
            return;
        const boost::shared_ptr<KeyOrderer> self = shared_from_this();
        Event::Dispatcher::post(m_threadId, Event::Task([self, key] { self->drain(key); }));
    }

private:
    // Each message is delivered outside the mutex, so arrive can keep queueing meanwhile. An empty
    // queue removes the key from both containers under one lock, so the next arrive for it posts a
    // fresh drain. Once the back-end is gone, messages are still dequeued but dropped.
    void drain(const std::string& key)
    {
        for (;;) {
            std::unique_ptr<ParsedMessage> next;
            {
                std::lock_guard<std::mutex> guard(m_mutex);
                std::deque<ParsedMessage>& queue = m_waiting[key];
                if (queue.empty()) {
                    m_waiting.erase(key);
                    m_busy.erase(key);
                    return;
                }
                next = std::make_unique<ParsedMessage>(queue.front());
                queue.pop_front();
            }
            if (const boost::shared_ptr<StorageImplInterface> backEnd = m_backEnd.lock())
                deliver(*backEnd, *next);
        }
    }

    boost::weak_ptr<StorageImplInterface> m_backEnd;
    int m_threadId;
    std::mutex m_mutex;
    std::map<std::string, std::deque<ParsedMessage>> m_waiting;
    std::set<std::string> m_busy;
};

// The broker queue of one message name: parses on the publisher's thread, in arrival order.
class MessageQueue : public Event::Queue {
public:
    // The base gets a slot that does nothing, because push hands each message straight to the
    // orderer.
    MessageQueue(MessageKind kind, boost::shared_ptr<KeyOrderer> orderer, int threadId)
        : Queue(Event::Slot([](const Event::Arguments&) {}), threadId)
        , m_kind(kind)
        , m_orderer(std::move(orderer))
    {
    }

    void push(const Event::Arguments& arguments) override
    {
        // Arguments that carry no process message are ignored.
        const CefRefPtr<CefProcessMessage> message = Ipc::getMessage(arguments);
        if (!message)
            return;
        m_orderer->arrive(parse(m_kind, Ipc::getArgumentDictionary(message->GetArgumentList())));
    }

    void flush() override { }

private:
    MessageKind m_kind;
    boost::shared_ptr<KeyOrderer> m_orderer;
};

} // namespace

StorageImplInterface::~StorageImplInterface()
{
    m_subscriptions.clear();
}

void StorageImplInterface::subscribeMessages(int threadId)
{
    // One orderer serves all eight queues, so a request and a response for the same key also stay
    // in arrival order. weak_from_this yields nothing to lock unless a shared_ptr already owns
    // this object.
    const auto orderer = boost::make_shared<KeyOrderer>(weak_from_this(), threadId);
    for (const auto& [name, kind] : messageNames)
        m_subscriptions.push_back(Event::subscribe(name, boost::make_shared<MessageQueue>(kind, orderer, threadId)));
}

void StorageImplInterface::loadValue(const StorageKey& key, const LoadCallback& callback)
{
    // The get goes through LocalStorage::instance(), so if no back-end is installed when hasValue
    // answers, the callback never fires. A missing key answers with an item holding only the key,
    // plus false.
    hasValue(key, [callback](const StorageKey& found, bool exists) {
        if (exists)
            LocalStorage::instance().getValue(found, [callback](const StorageItem& item) { callback(item, true); });
        else
            callback(StorageItem(found), false);
    });
}

// ---- LocalStorage

LocalStorage& LocalStorage::instance()
{
    static LocalStorage* storage = new LocalStorage; // callers may reach it until the process ends
    return *storage;
}

bool LocalStorage::initialize(const Foundation::StringImpl& folder)
{
    boost::shared_ptr<StorageImplInterface> backEnd;
    // A render process uses the forwarding back-end and ignores the folder.
    if (App::isBrowserProcess())
        backEnd = BrowserStorageImpl::create(folder);
    else
        backEnd = RendererStorageImpl::create();
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // The back-end is installed before the signal fires, so slots that call isAvailable or the
        // request methods already find it.
        m_backEnd = backEnd;
    }
    // Only the browser process announces here; in a render process the signal fires only through
    // notifyAvailable. Returns true in every case.
    if (App::isBrowserProcess()) {
        m_available();
        Event::ShutdownHandler::instance().registerShutdownTask(
            "LocalStorage", TID_DB, Event::Task([this] { onShutdown(); }));
    }
    return true;
}

bool LocalStorage::isAvailable() const
{
    return backEnd() != nullptr;
}

void LocalStorage::onAvailable(const boost::function<void()>& slot, boost::signals2::scoped_connection& connection)
{
    connection = m_available.connect(slot);
}

void LocalStorage::notifyAvailable()
{
    m_available();
}

boost::shared_ptr<StorageImplInterface> LocalStorage::backEnd() const
{
    // Returns a copy taken under the mutex, so the caller keeps the back-end alive for its whole
    // call even if onShutdown drops it meanwhile.
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_backEnd;
}

void LocalStorage::getValue(const StorageKey& key, const ItemCallback& callback)
{
    if (const auto storage = backEnd())
        storage->getValue(key, callback);
}

void LocalStorage::setValue(const StorageItem& item, const ResultCallback& callback)
{
    if (const auto storage = backEnd())
        storage->setValue(item, callback);
}

void LocalStorage::hasValue(const StorageKey& key, const ResultCallback& callback)
{
    if (const auto storage = backEnd())
        storage->hasValue(key, callback);
}

void LocalStorage::purgeValue(const StorageKey& key, const ResultCallback& callback)
{
    if (const auto storage = backEnd())
        storage->purgeValue(key, callback);
}

void LocalStorage::loadValue(const StorageKey& key, const LoadCallback& callback)
{
    if (const auto storage = backEnd())
        storage->loadValue(key, callback);
}

void LocalStorage::onShutdown()
{
    boost::shared_ptr<StorageImplInterface> dropped;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Emptied under the lock, so later requests do nothing. The back-end is released after the
        // lock is let go, so its destruction runs without m_mutex held.
        dropped.swap(m_backEnd);
    }
    dropped.reset();
    Event::ShutdownHandler::instance().unregisterShutdownTask("LocalStorage");
}

} // namespace Kelvra
