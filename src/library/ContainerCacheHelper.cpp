/*
 * Keeps one set of cache operations behind a mutex. Install replaces the whole set under the lock.
 * Each notification copies the set under the lock, then calls the matching operation outside it,
 * if that operation is set. A notification before any install, or one whose operation was left
 * empty, does nothing.
 */
#include "library/ContainerCacheHelper.h"

#include <mutex>

namespace Kelvra {

namespace {

std::mutex& operationsMutex()
{
    static std::mutex mutex;
    return mutex;
}

ContainerCacheHelper::Operations& installedOperations()
{
    static ContainerCacheHelper::Operations operations;
    return operations;
}

// A copy, called outside the mutex: the caches read the library, which may be calling from under its lock.
ContainerCacheHelper::Operations operations()
{
    std::lock_guard<std::mutex> guard(operationsMutex());
    return installedOperations();
}

} // namespace

void ContainerCacheHelper::install(Operations installed)
{
    std::lock_guard<std::mutex> guard(operationsMutex());
    installedOperations() = std::move(installed);
}

void ContainerCacheHelper::onAlbumsChanged(const AlbumIds& albumIds)
{
    // The std::function is copied out, so an install that runs at the same time does not change
    // the function being called.
    if (const auto call = operations().onAlbumsChanged)
        call(albumIds);
}

void ContainerCacheHelper::onAlbumsRemoved(const AlbumIds& albumIds)
{
    if (const auto call = operations().onAlbumsRemoved)
        call(albumIds);
}

void ContainerCacheHelper::onArtistsChanged(const ArtistNames& sortNames)
{
    if (const auto call = operations().onArtistsChanged)
        call(sortNames);
}

void ContainerCacheHelper::onArtistsRemoved(const ArtistNames& sortNames)
{
    if (const auto call = operations().onArtistsRemoved)
        call(sortNames);
}

} // namespace Kelvra
