/*
 * Keeps one process-wide sync service factory behind a mutex. setSyncServiceFactory replaces it,
 * and syncServiceFactory returns a copy, whose functions are empty until the first install.
 */
#include "library/SyncServices.h"

#include <mutex>
#include <utility>

namespace Kelvra {
namespace Datastore {

namespace {

std::mutex factoryMutex;

SyncServiceFactory& installedFactory()
{
    static SyncServiceFactory factory;
    return factory;
}

} // namespace

void setSyncServiceFactory(SyncServiceFactory factory)
{
    std::lock_guard<std::mutex> guard(factoryMutex);
    installedFactory() = std::move(factory);
}

SyncServiceFactory syncServiceFactory()
{
    std::lock_guard<std::mutex> guard(factoryMutex);
    return installedFactory();
}

} // namespace Datastore
} // namespace Kelvra
