// The cloud library sync services that the music library owns and forwards to, as the library sees
// them, and the factory through which the sync subsystem supplies them. Until a factory is installed
// the library makes none: it keeps sync requests waiting and asks no handler.
#pragma once

#include <functional>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "native/Util/StringImpl.h"
#include "platform/cef/CefBase.h"

namespace Kelvra {
namespace Datastore {

// Runs the periodic sync clients on the music library's thread.
class SyncCoordinator {
public:
    virtual ~SyncCoordinator() = default;
    // Prepares and, when the customer state allows, begins a sync run.
    virtual void start() = 0;
    // Runs sync until the condition holds, then reports through the completion.
    virtual void syncForData(const boost::function<bool()>& condition, const boost::function<void(bool)>& completion)
        = 0;
    // Cancels a running sync client.
    virtual void shutdown() = 0;
};

// Adds catalog items to the cloud library and keeps which are being added and which were added.
// Catalog ids are wide strings.
class AddToLibraryHandler : public virtual CefBaseRefCounted {
public:
    virtual bool isAdded(const Foundation::StringImpl& pexo) = 0;
    virtual bool hasPendingItem(const Foundation::StringImpl& pexo) = 0;
    virtual void insertAdded(const Foundation::StringImpl& pexo) = 0;
    virtual void removeAdded(const Foundation::StringImpl& pexo) = 0;
    virtual void insertAdding(const Foundation::StringImpl& pexo) = 0;
    virtual void removeAdding(const Foundation::StringImpl& pexo) = 0;
};

// Answers sync requests that arrive through the helper program; the library only holds it.
class SyncFromHelperHandler : public virtual CefBaseRefCounted {
};

struct SyncServiceFactory {
    // Called on the music library's thread once the load has finished.
    std::function<boost::shared_ptr<SyncCoordinator>()> makeSyncCoordinator;
    // The thread on which the handler's message handlers run.
    std::function<CefRefPtr<AddToLibraryHandler>(int threadId)> makeAddToLibraryHandler;
    std::function<CefRefPtr<SyncFromHelperHandler>()> makeSyncFromHelperHandler;
};

void setSyncServiceFactory(SyncServiceFactory factory);
SyncServiceFactory syncServiceFactory();

} // namespace Datastore
} // namespace Kelvra
