// The coordinator of the periodic sync clients of the browser process, and the statuses in which it
// reports them. The render process shows the statuses by their names.
#pragma once

#include <cstdint>
#include <string>

namespace Kelvra {
namespace Datastore {

// One client's state within the current sync pass.
enum SyncStatus : std::int32_t {
    IN_PROGRESS = 0,
    COMPLETED = 1,
    SYNC_ERROR = 2,
    CANCELLED = 3,
    PENDING = 4,
};

class SyncCoordinator {
public:
    // The status's name; empty for a value outside the statuses.
    static std::string syncStatusName(std::int32_t status);
};

} // namespace Datastore
} // namespace Kelvra
