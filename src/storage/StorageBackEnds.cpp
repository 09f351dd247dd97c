/*
 * Serves local storage from two processes. In the browser process BrowserStorageImpl opens a
 * ValueStorage database, recovering from corruption by repair or by starting afresh, and answers
 * both direct calls and IPC requests arriving on FILE_THREAD. In the render process
 * RendererStorageImpl turns each call into an IPC message and queues its callback per key; each
 * response pops the oldest queued callback for that key. Both sides exchange dictionaries holding
 * a "key" string, an optional binary "value" and, for replies, a boolean "result".
 */
#include "storage/StorageBackEnds.h"

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include <QDateTime>

#include "app/Ipc/ProcessMessageRouter.h"
#include "native/Util/Event/Dispatcher.h"
#include "native/Util/Logging.h"
#include "native/Util/Strings.h"
#include "storage/ValueStorage.h"

namespace Kelvra {

namespace {

const char* const storageBackEndsCategory = "BrowserStorage";

CefRefPtr<CefDictionaryValue> keyBody(const StorageKey& key)
{
    CefRefPtr<CefDictionaryValue> body = CefDictionaryValue::Create();
    body->SetString("key", CefString(key.text()));
    return body;
}

void setData(CefRefPtr<CefDictionaryValue>& body, const std::vector<char>& data)
{
    // An empty value sends no "value" field at all.
    if (!data.empty())
        body->SetBinary("value", CefBinaryValue::Create(data.data(), data.size()));
}

void sendResult(const char* name, const StorageKey& key, bool result)
{
    CefRefPtr<CefDictionaryValue> body = keyBody(key);
    body->SetBool("result", result);
    Ipc::sendMessageToOtherProcess(body, name);
}

std::unique_ptr<ValueStorage> tryOpen(const Foundation::StringImpl& folder, bool& corrupt)
{
    try {
        // ValueStorage reports open failures by throwing OpenError; corrupt is written only on
        // this failure path, so callers set it false first.
        return std::make_unique<ValueStorage>(folder);
    } catch (const ValueStorage::OpenError& error) {
        corrupt = error.isCorruption();
        // Only non-corruption failures are logged here; openStorage logs the corrupt case once its
        // recovery has run out.
        if (!corrupt)
            KELVRA_LOG(Logging::ERROR, storageBackEndsCategory, "LocalStorageUnavailable").field("error", QString(error.what()));
        return nullptr;
    }
}

// The damaged folder is kept beside the new one, named with the time, for whoever wants to look.
bool setAside(const Foundation::StringImpl& folder)
{
    namespace fs = boost::filesystem;
    // The folder is renamed beside itself as "<folder> damaged <stamp>" with a UTC yyyyMMdd-HHmmss
    // stamp; if that name exists, "-1", "-2" and so on are appended until a free name is found.
    const fs::path path(Foundation::toUtf8(folder));
    const std::string stamp = QDateTime::currentDateTimeUtc().toString("yyyyMMdd-HHmmss").toStdString();
    fs::path kept = path.string() + " damaged " + stamp;
    for (int counter = 1; fs::exists(kept); ++counter)
        kept = path.string() + " damaged " + stamp + "-" + std::to_string(counter);
    boost::system::error_code error;
    fs::rename(path, kept, error);
    KELVRA_LOG(error ? Logging::ERROR : Logging::WARNING, storageBackEndsCategory, "LocalStorageSetAside")
        .field("keptAs", QString::fromStdString(kept.string()))
        .field("error", QString::fromStdString(error ? error.message() : std::string()));
    // False when the rename failed, leaving the damaged folder in place.
    return !error;
}

// A corrupt database is first repaired from what of it can be read; only when that fails is it set
// aside and a new one started. A database held by another process, or a passing I/O error, is left
// alone.
std::unique_ptr<ValueStorage> openStorage(const Foundation::StringImpl& folder)
{
    bool corrupt = false;
    if (std::unique_ptr<ValueStorage> storage = tryOpen(folder, corrupt))
        return storage;
    // A locked or otherwise failing database is not touched; the store then runs without a
    // database.
    if (!corrupt)
        return nullptr;
    std::string repairStatus;
    if (ValueStorage::repair(folder, repairStatus)) {
        // A repair that reports success but still cannot be opened falls through to setting the
        // folder aside.
        if (std::unique_ptr<ValueStorage> storage = tryOpen(folder, corrupt)) {
            KELVRA_LOG(Logging::WARNING, storageBackEndsCategory, "LocalStorageRepaired");
            return storage;
        }
    }
    KELVRA_LOG(Logging::ERROR, storageBackEndsCategory, "LocalStorageRepairFailed").field("status", QString::fromStdString(repairStatus));
    // If the folder cannot be renamed its contents are deleted instead, so the next open starts
    // empty either way.
    if (!setAside(folder))
        BrowserStorageImpl::cleanDirectory(folder);
    corrupt = false;
    // Last attempt; a null result here leaves the store working without a database.
    std::unique_ptr<ValueStorage> storage = tryOpen(folder, corrupt);
    if (!storage && corrupt)
        KELVRA_LOG(Logging::ERROR, storageBackEndsCategory, "LocalStorageUnavailable").field("error", QStringLiteral("corrupt"));
    return storage;
}

} // namespace

// ---- BrowserStorageImpl

BrowserStorageImpl::BrowserStorageImpl(const Foundation::StringImpl& folder)
    : m_storage(openStorage(folder))
{
}

BrowserStorageImpl::~BrowserStorageImpl() = default;

boost::shared_ptr<BrowserStorageImpl> BrowserStorageImpl::create(const Foundation::StringImpl& folder)
{
    auto backEnd = boost::make_shared<BrowserStorageImpl>(folder);
    // Subscribes only after the object is owned by the shared pointer returned here.
    backEnd->subscribeMessages(Event::FILE_THREAD);
    return backEnd;
}

void BrowserStorageImpl::cleanDirectory(const Foundation::StringImpl& folder)
{
    namespace fs = boost::filesystem;
    const fs::path path(Foundation::toUtf8(folder));
    boost::system::error_code error;
    // Only the entries inside the folder are removed; the folder itself stays.
    fs::directory_iterator entry(path, error);
    if (error) {
        Logging::LogStream(Logging::LogRecord(0)
                               .setEvent("UnableToCleanDirectory")
                               .setLevel(Logging::ERROR)
                               .setCategory(storageBackEndsCategory)
                               .setLine(__LINE__)
                               .addField("function", QStringLiteral("cleanDirectory"))
                               .addField("directory", QString::fromStdString(path.string()))
                               .addField("error", QString::fromStdString(error.message())));
        return;
    }
    for (; entry != fs::directory_iterator(); ++entry) {
        boost::system::error_code removeError;
        // A failed entry is logged and the loop moves on to the next one.
        if (fs::remove_all(entry->path(), removeError) == 0) {
            Logging::LogStream(Logging::LogRecord(0)
                                   .setEvent("UnableToRemoveFile")
                                   .setLevel(Logging::ERROR)
                                   .setCategory(storageBackEndsCategory)
                                   .setLine(__LINE__)
                                   .addField("function", QStringLiteral("cleanDirectory"))
                                   .addField("filename", QString::fromStdString(entry->path().string()))
                                   .addField("error", QString::fromStdString(removeError.message())));
        }
    }
}

StorageItem BrowserStorageImpl::read(const StorageKey& key)
{
    StorageItem item(key);
    // With no database, the item comes back with empty data, the same as a missing key.
    if (m_storage)
        m_storage->readBuf(key.text(), item.data());
    return item;
}

void BrowserStorageImpl::getValue(const StorageKey& key, const ItemCallback& callback)
{
    // lock() is null when the object is not owned by a shared pointer; the caller then gets an
    // empty item rather than a read.
    const auto self = weak_from_this().lock();
    callback(self ? read(key) : StorageItem(key));
}

void BrowserStorageImpl::setValue(const StorageItem& item, const ResultCallback& callback)
{
    const auto self = weak_from_this().lock();
    // The callback runs before this call returns; false covers no owner, no database and a failed
    // write alike.
    callback(item.key(), self && m_storage && m_storage->writeBuf(item.text(), item.data()));
}

void BrowserStorageImpl::hasValue(const StorageKey& key, const ResultCallback& callback)
{
    const auto self = weak_from_this().lock();
    callback(key, self && m_storage && m_storage->isValid(key.text()));
}

void BrowserStorageImpl::loadValue(const StorageKey& key, const LoadCallback& callback)
{
    const auto self = weak_from_this().lock();
    StorageItem item(key);
    // Unlike getValue, passes on readBuf's result, so the caller can tell a miss from a hit.
    const bool found = self && m_storage && m_storage->readBuf(key.text(), item.data());
    callback(item, found);
}

void BrowserStorageImpl::purgeValue(const StorageKey& key, const ResultCallback& callback)
{
    const auto self = weak_from_this().lock();
    callback(key, self && m_storage && m_storage->purge(key.text()));
}

void BrowserStorageImpl::onGetValueRequest(const StorageItem& item)
{
    // Only the key of the request is used; its data is ignored.
    const StorageItem found = read(item.key());
    CefRefPtr<CefDictionaryValue> body = keyBody(found.key());
    setData(body, found.data());
    Ipc::sendMessageToOtherProcess(body, "getValueResponse_LocalStorage");
}

void BrowserStorageImpl::onSetValueRequest(const StorageItem& item)
{
    // Runs on FILE_THREAD without the ownership check the direct calls make.
    sendResult("setValueResponse_LocalStorage", item.key(), m_storage && m_storage->writeBuf(item.text(), item.data()));
}

void BrowserStorageImpl::onHasValueRequest(const StorageKey& key)
{
    sendResult("hasValueResponse_LocalStorage", key, m_storage && m_storage->isValid(key.text()));
}

void BrowserStorageImpl::onPurgeValueRequest(const StorageKey& key)
{
    sendResult("purgetValueResponse_LocalStorage", key, m_storage && m_storage->purge(key.text()));
}

// ---- RendererStorageImpl

RendererStorageImpl::RendererStorageImpl() = default;
RendererStorageImpl::~RendererStorageImpl() = default;

boost::shared_ptr<RendererStorageImpl> RendererStorageImpl::create()
{
    auto backEnd = boost::make_shared<RendererStorageImpl>();
    backEnd->subscribeMessages(Event::RENDER_THREAD);
    return backEnd;
}

template <typename Callback>
bool RendererStorageImpl::takeFirst(Pending<Callback>& pending, const std::string& key, Callback& callback)
{
    // Callers run the callback only after this returns and the mutex is released, so a callback
    // may start a new request without deadlocking on the non-recursive mutex.
    std::lock_guard<std::mutex> guard(m_mutex);
    const auto found = pending.find(key);
    if (found == pending.end() || found->second.empty())
        return false;
    callback = found->second.front();
    found->second.pop_front();
    // Erasing emptied queues keeps the maps from growing with every key ever asked for.
    if (found->second.empty())
        pending.erase(found);
    // False for a reply with no waiting caller; the reply is then dropped.
    return true;
}

void RendererStorageImpl::getValue(const StorageKey& key, const ItemCallback& callback)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Queued before the message is sent, so a reply that arrives at once still finds its
        // callback. Example: two reads of key k queue A then B; the first reply for k goes to A,
        // the second to B.
        m_reads[key.text()].push_back(callback);
    }
    Ipc::sendMessageToOtherProcess(keyBody(key), "getValue_LocalStorage");
}

void RendererStorageImpl::setValue(const StorageItem& item, const ResultCallback& callback)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_writes[item.text()].push_back(callback);
    }
    CefRefPtr<CefDictionaryValue> body = keyBody(item.key());
    setData(body, item.data());
    Ipc::sendMessageToOtherProcess(body, "setValue_LocalStorage");
}

void RendererStorageImpl::hasValue(const StorageKey& key, const ResultCallback& callback)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_questions[key.text()].push_back(callback);
    }
    Ipc::sendMessageToOtherProcess(keyBody(key), "hasValue_LocalStorage");
}

void RendererStorageImpl::purgeValue(const StorageKey& key, const ResultCallback& callback)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_deletions[key.text()].push_back(callback);
    }
    // Each kind of request has its own queue, so a set reply is never taken by a pending read.
    Ipc::sendMessageToOtherProcess(keyBody(key), "purgetValue_LocalStorage");
}

void RendererStorageImpl::onGetValueResponse(const StorageItem& item)
{
    ItemCallback callback;
    if (takeFirst(m_reads, item.text(), callback))
        callback(item);
}

void RendererStorageImpl::onSetValueResponse(const StorageKey& key, bool result)
{
    ResultCallback callback;
    if (takeFirst(m_writes, key.text(), callback))
        callback(key, result);
}

void RendererStorageImpl::onHasValueResponse(const StorageKey& key, bool result)
{
    ResultCallback callback;
    if (takeFirst(m_questions, key.text(), callback))
        callback(key, result);
}

void RendererStorageImpl::onPurgeValueResponse(const StorageKey& key, bool result)
{
    ResultCallback callback;
    if (takeFirst(m_deletions, key.text(), callback))
        callback(key, result);
}

} // namespace Kelvra
