// Components that save their state in the local storage under one key and load it back. A customer
// storage object keys its state by the signed-in customer and follows sign-in, sign-out and changes.
#pragma once

#include <string>
#include <vector>

#include <boost/any.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>

#include "storage/StorageKey.h"

namespace Kelvra {

namespace Event {
class Connection;
}

class StorageObject {
public:
    // Throws std::runtime_error when a part is empty.
    StorageObject(const std::string& component, const std::string& type, const std::string& id);

    virtual void deserialize(const StorageItem& item) = 0;
    virtual void serialize(StorageItem& item) = 0;
    virtual void onLoaded() { }
    virtual void onLoadFailed() { }
    virtual void onStored() { }

    void load();
    void store();
    void purge();

    const StorageKey& key() const { return m_key; }

protected:
    ~StorageObject() = default;

    void onKeyExistsForLoad(const StorageKey& key, bool exists);
    void onLocalStorageRetrieved(const StorageItem& item);
    void onLocalStorageStored(const StorageKey& key, bool result);
    static void onLocalStoragePurged(const StorageKey& key, bool result);

    StorageKey m_key;
    std::string m_component;
    std::string m_type;
    std::string m_id;

private:
    boost::signals2::scoped_connection m_waitConnection;
};

class CustomerStorageObject : public StorageObject {
public:
    // Subscribes to the customer's changes on the thread that constructs the object.
    CustomerStorageObject(
        const std::string& component, const std::string& type, const std::string& id, bool keepOnSignOut);

    void load();
    void onCustomerInfoChange();
    void onSignedOut();

    const std::string& currentCustomerId() const { return m_currentCustomerId; }

protected:
    ~CustomerStorageObject();

private:
    std::string m_currentCustomerId;
    bool m_keepOnSignOut;
    boost::shared_ptr<Event::Connection> m_customerIdSubscription;
    boost::shared_ptr<Event::Connection> m_signedOutSubscription;
};

} // namespace Kelvra
