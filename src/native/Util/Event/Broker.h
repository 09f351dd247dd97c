// The process-wide publish/subscribe hub. Topics are dotted segments; a "*" segment in a subscription
// matches any segment there, and a "*" with nothing subscribed below it matches every deeper topic.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "native/Util/Event/Queue.h"
#include "native/Util/Lock.h"

namespace Kelvra {
namespace Event {

class Broker;

// A subscription; it lasts exactly as long as this object.
class Connection : public boost::enable_shared_from_this<Connection> {
public:
    Connection(std::string topic, boost::shared_ptr<Signal> signal, boost::shared_ptr<Queue> queue,
        boost::weak_ptr<Broker> broker);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void forward(const Arguments& arguments);
    const std::string& topic() const { return m_topic; }

private:
    struct Forwarder;

    std::string m_topic;
    boost::shared_ptr<Signal> m_signal;
    boost::shared_ptr<Queue> m_queue;
    boost::signals2::connection m_connection;
    boost::weak_ptr<Broker> m_broker;
    // What the signal's slot reaches; cut off when this Connection ends, so a publish in progress on
    // another thread never touches a Connection being destroyed.
    boost::shared_ptr<Forwarder> m_forwarder;
};

class Broker : public boost::enable_shared_from_this<Broker> {
public:
    static boost::shared_ptr<Broker> instance();

    void publish(const std::string& topic, const Arguments& arguments);
    // Whether a publish of the topic now would reach anyone.
    bool hasSubscribers(const std::string& topic);
    boost::shared_ptr<Connection> subscribe(const std::string& topic, const boost::shared_ptr<Queue>& queue);
    // Removes the topic's node when no subscriber of it is left.
    void releaseTopic(const std::string& topic);

    struct Node {
        boost::shared_ptr<Signal> signal;
        std::map<std::string, std::unique_ptr<Node>> children;
    };

private:
    Broker() = default;
    void removeTopic(const std::string& topic);
    void collectSignals(const Node& node, const std::vector<std::string>& segments,
        std::vector<boost::shared_ptr<Signal>>& found, std::size_t index) const;
    Node* findNode(const std::string& topic);

    Foundation::details::BaseLock<boost::recursive_mutex> m_lock;
    Node m_topics;
};

void publish(const std::string& topic, const Arguments& arguments);
boost::shared_ptr<Connection> subscribe(const std::string& topic, const boost::shared_ptr<Queue>& queue);
// The common way in: the slot runs on the given thread, one task per event.
boost::shared_ptr<Connection> subscribeOnThread(const std::string& topic, Slot slot, int threadId);
boost::shared_ptr<LengthBoundQueue> makeThreadQueue(Slot slot, int threadId);

} // namespace Event
} // namespace Kelvra
