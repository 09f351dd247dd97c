/*
 * Loads and stores a component's state as one item of LocalStorage, whose calls answer through
 * callbacks. A load waits for the storage to become available, reads the item, hands it to the
 * subclass's deserialize and then calls onLoaded. A missing item ends in onLoadFailed; an
 * undecodable one is also purged. A store serializes into a fresh item and reports onStored.
 * CustomerStorageObject replaces the "*" scope with the signed-in customer's id, reloads when that
 * id changes and purges on sign-out unless told to keep the item.
 */
#include "storage/StorageObject.h"

#include <stdexcept>

#include "native/Util/Event/Broker.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Logging.h"
#include "services/CustomerInfo.h"
#include "storage/LocalStorage.h"

namespace Kelvra {

namespace {

const char* const storageObjectCategory = "StorageObject";

} // namespace

// Until a subclass re-keys it, the scope part is "*"; the StorageKey constructor throws if
// component, type or id is empty.
StorageObject::StorageObject(const std::string& component, const std::string& type, const std::string& id)
    : m_key("*", component, type, id)
    , m_component(component)
    , m_type(type)
    , m_id(id)
{
}

void StorageObject::load()
{
    LocalStorage& storage = LocalStorage::instance();
    if (!storage.isAvailable()) {
        storage.onAvailable([this] { load(); }, m_waitConnection);
        return;
    }
    // A found item is decoded at once; a missing key goes through the not-found path, which logs
    // and fails the load.
    storage.loadValue(m_key, [this](const StorageItem& item, bool exists) {
        if (exists)
            onLocalStorageRetrieved(item);
        else
            onKeyExistsForLoad(item.key(), false);
    });
}

void StorageObject::onKeyExistsForLoad(const StorageKey& key, bool exists)
{
    if (exists) {
        LocalStorage::instance().getValue(key, [this](const StorageItem& item) { onLocalStorageRetrieved(item); });
        return;
    }
    KELVRA_LOG(Logging::INFO, storageObjectCategory, "") << "Key not found for loading: " << key.text();
    onLoadFailed();
}

void StorageObject::onLocalStorageRetrieved(const StorageItem& item)
{
    try {
        deserialize(item);
        onLoaded();
    } catch (const std::exception& error) {
        // The bytes of a stored item may be a protected or personal record: the log gets their size.
        KELVRA_LOG(Logging::ERROR, storageObjectCategory, "unable to de-serialize item")
            .field("itemKey", QString::fromStdString(item.text()))
            .field("dataSize", static_cast<qulonglong>(item.data().size()))
            .field("exception", QString(error.what()));
        // Removing the damaged item makes the next load end as not found instead of failing to
        // decode again.
        LocalStorage::instance().purgeValue(item.key(), &StorageObject::onLocalStoragePurged);
        onLoadFailed();
    }
}

void StorageObject::store()
{
    StorageItem item(m_key);
    serialize(item);
    LocalStorage::instance().setValue(
        item, [this](const StorageKey& key, bool result) { onLocalStorageStored(key, result); });
}

void StorageObject::purge()
{
    LocalStorage::instance().purgeValue(m_key, &StorageObject::onLocalStoragePurged);
}

// The result is only logged: onStored runs whether or not the write succeeded.
void StorageObject::onLocalStorageStored(const StorageKey& key, bool result)
{
    KELVRA_LOG(Logging::TRACE, storageObjectCategory, "") << "storageKey = " << key.text() << " state = " << (result ? 1 : 0);
    onStored();
}

void StorageObject::onLocalStoragePurged(const StorageKey& key, bool result)
{
    KELVRA_LOG(Logging::TRACE, storageObjectCategory, "") << "storageKey = " << key.text() << " state = " << (result ? 1 : 0);
    if (!result)
        KELVRA_LOG(Logging::ERROR, storageObjectCategory, "PurgeKeyFailed").field("key", QString::fromStdString(key.text()));
}

// ---- CustomerStorageObject

CustomerStorageObject::CustomerStorageObject(
    const std::string& component, const std::string& type, const std::string& id, bool keepOnSignOut)
    : StorageObject(component, type, id)
    , m_currentCustomerId(CustomerInfo::notSignedIn)
    , m_keepOnSignOut(keepOnSignOut)
{
    const int thread = Event::Dispatcher::currentThreadId();
    m_customerIdSubscription = Event::subscribeOnThread(
        CustomerInfo::customerIdTopic, [this](const Event::Arguments&) { onCustomerInfoChange(); }, thread);
    m_signedOutSubscription = Event::subscribeOnThread(
        CustomerInfo::authenticationStateEventName(CustomerInfo::SignedOut),
        [this](const Event::Arguments&) { onSignedOut(); }, thread);
}

CustomerStorageObject::~CustomerStorageObject()
{
    // Dropping the subscriptions first stops change and sign-out events from reaching this object
    // while it is torn down.
    m_customerIdSubscription.reset();
    m_signedOutSubscription.reset();
}

void CustomerStorageObject::load()
{
    // This hides StorageObject::load rather than overriding it. A load goes through the customer
    // check, so a second load for the same customer does nothing.
    onCustomerInfoChange();
}

void CustomerStorageObject::onCustomerInfoChange()
{
    const std::string customerId = CustomerInfo::instance().getCustomerId();
    // The id is recorded below even when no load happens. So an id of notSignedIn seen in between
    // makes the same customer's return count as a change, and the item is loaded again.
    if (!customerId.empty() && customerId != CustomerInfo::notSignedIn && customerId != m_currentCustomerId) {
        // Only a key that cannot be built is reported here; the load reports its own failures.
        bool keyed = false;
        try {
            m_key = StorageKey(customerId, m_component, m_type, m_id);
            keyed = true;
        } catch (const std::runtime_error&) {
            KELVRA_LOG(Logging::ERROR, "CustomerStorageObject", "Unable to loadData")
                .field("customerId", QString::fromStdString(customerId))
                .field("mComponenet", QString::fromStdString(m_component))
                .field("mType", QString::fromStdString(m_type))
                .field("mId", QString::fromStdString(m_id));
        }
        if (keyed)
            StorageObject::load();
    }
    m_currentCustomerId = customerId;
}

void CustomerStorageObject::onSignedOut()
{
    // m_key still holds the last signed-in customer's key, so that customer's item is the one
    // purged.
    if (!m_keepOnSignOut)
        StorageObject::purge();
}

} // namespace Kelvra
