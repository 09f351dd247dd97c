// The track record includes the transfer-state header alone: this unit includes nothing else, so the
// header must bring every declaration it uses.
#include "features/TransferStatus.h"

namespace {

static_assert(sizeof(Kelvra::Upload::UploadStatus) == 4, "the status is stored as a 32-bit integer");

[[maybe_unused]] std::string nameOfPending()
{
    return Kelvra::Upload::uploadStatusName(Kelvra::Upload::pending)
        + Kelvra::Upload::itemTypeName(Kelvra::Upload::itemTypeFromName("album"));
}

} // namespace
