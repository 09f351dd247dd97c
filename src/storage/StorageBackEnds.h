// The two back-ends of the local storage.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "storage/LocalStorage.h"

class ValueStorage;

namespace Kelvra {

// Browser process: works on the database; answers render-process requests on FILE_THREAD.
class BrowserStorageImpl : public StorageImplInterface {
public:
    // Wipes and reopens the folder only when the database is corrupt; on any other failure the
    // storage works without a database (every read misses, every write fails).
    explicit BrowserStorageImpl(const Foundation::StringImpl& folder);
    ~BrowserStorageImpl() override;
    // Made and subscribed for FILE_THREAD.
    static boost::shared_ptr<BrowserStorageImpl> create(const Foundation::StringImpl& folder);

    void getValue(const StorageKey& key, const ItemCallback& callback) override;
    void setValue(const StorageItem& item, const ResultCallback& callback) override;
    void hasValue(const StorageKey& key, const ResultCallback& callback) override;
    void purgeValue(const StorageKey& key, const ResultCallback& callback) override;
    // One read of the database.
    void loadValue(const StorageKey& key, const LoadCallback& callback) override;

    void onGetValueRequest(const StorageItem& item) override;
    void onSetValueRequest(const StorageItem& item) override;
    void onHasValueRequest(const StorageKey& key) override;
    void onPurgeValueRequest(const StorageKey& key) override;

    static void cleanDirectory(const Foundation::StringImpl& folder);
    bool hasDatabase() const { return m_storage != nullptr; }

private:
    StorageItem read(const StorageKey& key);

    std::unique_ptr<ValueStorage> m_storage;
};

// Render process: forwards requests and answers each caller when its reply arrives. Every pending
// callback is kept; replies for one key come back in the order the requests were sent.
class RendererStorageImpl : public StorageImplInterface {
public:
    RendererStorageImpl();
    ~RendererStorageImpl() override;
    // Made and subscribed for the render process's main thread.
    static boost::shared_ptr<RendererStorageImpl> create();

    void getValue(const StorageKey& key, const ItemCallback& callback) override;
    void setValue(const StorageItem& item, const ResultCallback& callback) override;
    void hasValue(const StorageKey& key, const ResultCallback& callback) override;
    void purgeValue(const StorageKey& key, const ResultCallback& callback) override;

    void onGetValueResponse(const StorageItem& item) override;
    void onSetValueResponse(const StorageKey& key, bool result) override;
    void onHasValueResponse(const StorageKey& key, bool result) override;
    void onPurgeValueResponse(const StorageKey& key, bool result) override;

private:
    template <typename Callback> using Pending = std::map<std::string, std::deque<Callback>>;

    template <typename Callback> bool takeFirst(Pending<Callback>& pending, const std::string& key, Callback& callback);

    std::mutex m_mutex;
    Pending<ItemCallback> m_reads;
    Pending<ResultCallback> m_writes;
    Pending<ResultCallback> m_questions;
    Pending<ResultCallback> m_deletions;
};

} // namespace Kelvra
