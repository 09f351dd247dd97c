/*
 * Maps a sync status number to the name the render process shows, for example 2 to "SYNC_ERROR";
 * any value outside the five statuses gives an empty string.
 */
#include "features/SyncCoordinator.h"

namespace Kelvra {
namespace Datastore {

std::string SyncCoordinator::syncStatusName(std::int32_t status)
{
    switch (status) {
    case IN_PROGRESS:
        return "IN_PROGRESS";
    case COMPLETED:
        return "COMPLETED";
    case SYNC_ERROR:
        return "SYNC_ERROR";
    case CANCELLED:
        return "CANCELLED";
    case PENDING:
        return "PENDING";
    default:
        return std::string();
    }
}

} // namespace Datastore
} // namespace Kelvra
