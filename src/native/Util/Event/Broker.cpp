/*
 * Routes published events to subscribers through a tree with one node per topic segment, each node
 * holding an optional boost signal. subscribe builds the node path and returns a Connection whose
 * slot forwards each published Arguments into the subscriber's Queue. publish splits the topic and
 * collects matching signals under the broker lock, then fires them outside it. A destroyed
 * Connection disconnects, cuts its forwarder off from the queue, asks the broker to prune the
 * unused branch and detaches the queue's callback.
 */
#include "native/Util/Event/Broker.h"

#include <boost/make_shared.hpp>
#include <mutex>

#include <mutex>

namespace Kelvra {
namespace Event {

namespace {

// Splits on every dot and keeps empty segments: "a..b" gives {"a", "", "b"} and "" gives {""}. The
// result is therefore never empty, which collectSignals relies on when it reads segments[index].
std::vector<std::string> splitTopic(const std::string& topic)
{
    std::vector<std::string> segments;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = topic.find('.', start);
        segments.push_back(topic.substr(start, dot - start));
        if (dot == std::string::npos)
            return segments;
        start = dot + 1;
    }
}

bool hasSubscriber(const Broker::Node& node)
{
    return node.signal && node.signal->num_slots() > 0;
}

boost::shared_ptr<Broker>* brokerInstance = nullptr;
std::once_flag brokerOnce;

} // namespace

// ---- Connection

struct Connection::Forwarder {
    std::mutex mutex;
    boost::shared_ptr<Queue> queue;

    // The lock pairs with the destructor's reset, so a push either completes before the Connection
    // ends or sees a null queue.
    void forward(const Arguments& arguments)
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (queue)
            queue->push(arguments);
    }
};

Connection::Connection(
    std::string topic, boost::shared_ptr<Signal> signal, boost::shared_ptr<Queue> queue, boost::weak_ptr<Broker> broker)
    : m_topic(std::move(topic))
    , m_signal(std::move(signal))
    , m_queue(std::move(queue))
    , m_broker(std::move(broker))
    , m_forwarder(boost::make_shared<Forwarder>())
{
    m_forwarder->queue = m_queue;
    if (m_signal) {
        const boost::shared_ptr<Forwarder> forwarder = m_forwarder;
        // The slot captures the Forwarder by shared_ptr rather than this, so a publish still
        // firing on another thread never calls into a destroyed Connection.
        m_connection = m_signal->connect(
            [forwarder](const Arguments& arguments) { forwarder->forward(arguments); }, boost::signals2::at_back);
    }
}

Connection::~Connection()
{
    // Order matters: disconnecting stops new deliveries and the reset waits out a push already
    // running. Only then is the topic released, because releaseTopic checks that no slot is left.
    m_connection.disconnect();
    {
        // Waits for a push in progress on another thread; none starts afterwards.
        std::lock_guard<std::mutex> guard(m_forwarder->mutex);
        m_forwarder->queue.reset();
    }
    if (const boost::shared_ptr<Broker> broker = m_broker.lock())
        broker->releaseTopic(m_topic);
    // Tasks the queue already posted still hold it; after detaching, they reach the trace-logging
    // callback instead of the subscriber's slot.
    if (m_queue)
        m_queue->detachCallback();
}

void Connection::forward(const Arguments& arguments)
{
    m_forwarder->forward(arguments);
}

// ---- Broker

boost::shared_ptr<Broker> Broker::instance()
{
    // The shared_ptr is heap-held and never deleted, so the Broker always has an owner for
    // shared_from_this in subscribe.
    std::call_once(brokerOnce, [] { brokerInstance = new boost::shared_ptr<Broker>(new Broker); });
    return *brokerInstance;
}

void Broker::publish(const std::string& topic, const Arguments& arguments)
{
    const std::vector<std::string> segments = splitTopic(topic);
    std::vector<boost::shared_ptr<Signal>> matched;
    {
        Foundation::details::ScopedLock guard(m_lock);
        // Signals are copied out under the lock and fired after it is released, so slots run
        // without m_lock and a signal stays alive even if its node is pruned meanwhile.
        collectSignals(m_topics, segments, matched, 0);
    }
    for (const boost::shared_ptr<Signal>& signal : matched) {
        if (signal)
            (*signal)(arguments);
    }
}

bool Broker::hasSubscribers(const std::string& topic)
{
    std::vector<boost::shared_ptr<Signal>> matched;
    Foundation::details::ScopedLock guard(m_lock);
    collectSignals(m_topics, splitTopic(topic), matched, 0);
    for (const boost::shared_ptr<Signal>& signal : matched) {
        if (signal && !signal->empty())
            return true;
    }
    return false;
}

// Example: with subscriptions "a.*" and "*.b.c", publishing "a.b.c" first recurses into the root's
// "*" child, because it has children, and matches "*.b.c". The exact child "a" is entered too, and
// its childless "*" is taken at once. Entries may be null for nodes that only form a path.
void Broker::collectSignals(const Node& node, const std::vector<std::string>& segments,
    std::vector<boost::shared_ptr<Signal>>& found, std::size_t index) const
{
    const std::string& segment = segments[index];
    const auto exact = node.children.find(segment);
    const auto wildcard = node.children.find("*");
    if (index + 1 == segments.size()) {
        if (exact != node.children.end())
            found.push_back(exact->second->signal);
        // When the published segment is itself "*", exact already is the wildcard child; the check
        // keeps its signal from being collected twice.
        if (segment != "*" && wildcard != node.children.end())
            found.push_back(wildcard->second->signal);
        return;
    }
    if (wildcard != node.children.end()) {
        if (!wildcard->second->children.empty())
            collectSignals(*wildcard->second, segments, found, index + 1);
        else
            found.push_back(wildcard->second->signal);
    }
    if (segment != "*" && exact != node.children.end())
        collectSignals(*exact->second, segments, found, index + 1);
}

boost::shared_ptr<Connection> Broker::subscribe(const std::string& topic, const boost::shared_ptr<Queue>& queue)
{
    Foundation::details::ScopedLock guard(m_lock);
    Node* node = &m_topics;
    for (const std::string& segment : splitTopic(topic)) {
        std::unique_ptr<Node>& child = node->children[segment];
        if (!child)
            child = std::make_unique<Node>();
        node = child.get();
    }
    if (!node->signal)
        node->signal = boost::make_shared<Signal>();
    return boost::make_shared<Connection>(topic, node->signal, queue, boost::weak_ptr<Broker>(shared_from_this()));
}

Broker::Node* Broker::findNode(const std::string& topic)
{
    Node* node = &m_topics;
    for (const std::string& segment : splitTopic(topic)) {
        const auto child = node->children.find(segment);
        if (child == node->children.end())
            return nullptr;
        node = child->second.get();
    }
    return node;
}

void Broker::releaseTopic(const std::string& topic)
{
    Foundation::details::ScopedLock guard(m_lock);
    const Node* node = findNode(topic);
    if (!node || hasSubscriber(*node))
        return;
    removeTopic(topic);
}

// Prunes upward. If "a.b.c" was the only subscription, it erases "c" from "a.b", then "b" from
// "a", then "a" from the root. It stops at the first node that still has children or a subscriber.
void Broker::removeTopic(const std::string& topic)
{
    std::string path = topic;
    for (;;) {
        const Node* node = findNode(path);
        if (!node || !node->children.empty())
            return;
        const std::size_t dot = path.rfind('.');
        if (dot == std::string::npos) {
            m_topics.children.erase(path);
            return;
        }
        const std::string parentPath = path.substr(0, dot);
        Node* parent = findNode(parentPath);
        parent->children.erase(path.substr(dot + 1));
        if (!parent->children.empty() || hasSubscriber(*parent))
            return;
        path = parentPath;
    }
}

// ---- Free functions

void publish(const std::string& topic, const Arguments& arguments)
{
    Broker::instance()->publish(topic, arguments);
}

boost::shared_ptr<Connection> subscribe(const std::string& topic, const boost::shared_ptr<Queue>& queue)
{
    return Broker::instance()->subscribe(topic, queue);
}

boost::shared_ptr<Connection> subscribeOnThread(const std::string& topic, Slot slot, int threadId)
{
    return subscribe(topic, makeThreadQueue(std::move(slot), threadId));
}

boost::shared_ptr<LengthBoundQueue> makeThreadQueue(Slot slot, int threadId)
{
    // A length bound of 1 flushes on every push, so each event becomes its own task on the thread.
    return boost::make_shared<LengthBoundQueue>(std::move(slot), threadId, 1);
}

} // namespace Event
} // namespace Kelvra
