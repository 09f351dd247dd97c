// The process-wide callback-driven key-value store of saved component state. The browser process
// works on its database; a render process forwards each request to the browser process as a message
// and answers its caller when the reply arrives.
#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>

#include <mutex>
#include <vector>

#include "native/Util/StringImpl.h"
#include "storage/StorageKey.h"

namespace Kelvra {

namespace Event {
class Connection;
}

using ItemCallback = boost::function<void(const StorageItem&)>;
using ResultCallback = boost::function<void(const StorageKey&, bool)>;
// The item and whether its key was found.
using LoadCallback = boost::function<void(const StorageItem&, bool)>;

class StorageImplInterface : public boost::enable_shared_from_this<StorageImplInterface> {
public:
    virtual ~StorageImplInterface();

    virtual void getValue(const StorageKey& key, const ItemCallback& callback) = 0;
    virtual void setValue(const StorageItem& item, const ResultCallback& callback) = 0;
    virtual void hasValue(const StorageKey& key, const ResultCallback& callback) = 0;
    virtual void purgeValue(const StorageKey& key, const ResultCallback& callback) = 0;
    // Whether the key exists and, when it does, its item: by default a hasValue, then a getValue.
    virtual void loadValue(const StorageKey& key, const LoadCallback& callback);

    virtual void onGetValueRequest(const StorageItem&) { }
    virtual void onSetValueRequest(const StorageItem&) { }
    virtual void onHasValueRequest(const StorageKey&) { }
    virtual void onPurgeValueRequest(const StorageKey&) { }
    virtual void onGetValueResponse(const StorageItem&) { }
    virtual void onSetValueResponse(const StorageKey&, bool) { }
    virtual void onHasValueResponse(const StorageKey&, bool) { }
    virtual void onPurgeValueResponse(const StorageKey&, bool) { }

    // Subscribes the eight messages for the thread, once the back-end is shared-owned. Messages for
    // one key are handled in the order they arrived, one at a time, even on a pool of several threads.
    void subscribeMessages(int threadId);

private:
    std::vector<boost::shared_ptr<Event::Connection>> m_subscriptions;
};

class LocalStorage {
public:
    static LocalStorage& instance();

    // Browser process: opens the database in the folder, announces the storage and registers its
    // shut-down task. Render process: installs the forwarding back-end.
    bool initialize(const Foundation::StringImpl& folder);
    bool isAvailable() const;
    void onAvailable(const boost::function<void()>& slot, boost::signals2::scoped_connection& connection);
    void notifyAvailable();

    // Without a back-end these do nothing and never call back.
    void getValue(const StorageKey& key, const ItemCallback& callback);
    void setValue(const StorageItem& item, const ResultCallback& callback);
    void hasValue(const StorageKey& key, const ResultCallback& callback);
    void purgeValue(const StorageKey& key, const ResultCallback& callback);
    void loadValue(const StorageKey& key, const LoadCallback& callback);

    void onShutdown();

private:
    LocalStorage() = default;
    boost::shared_ptr<StorageImplInterface> backEnd() const;

    boost::signals2::signal<void()> m_available;
    mutable std::mutex m_mutex;
    boost::shared_ptr<StorageImplInterface> m_backEnd;
};

} // namespace Kelvra
