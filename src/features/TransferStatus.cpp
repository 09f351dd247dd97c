#include "features/TransferStatus.h"

#include <boost/algorithm/string/predicate.hpp>

namespace Kelvra {

namespace Upload {

int uploadStatusSortGroup(std::int32_t status)
{
    switch (status) {
    case pendingAuth:
    case pending:
        return 0;
    case metadataScanned:
    case matchInProgress:
    case matchUnsuccessful:
    case uploadInProgress:
        return 1;
    case duplicateFound:
    case matchError:
    case uploadError:
        return 2;
    case objectIdNotFound:
    case trackSuccess:
        return 3;
    case noStatus:
    case cancelled:
        return 4;
    default:
        return 5;
    }
}

} // namespace Upload

namespace Network {

int downloadStatusSortRank(const std::string& statusName)
{
    struct Rank {
        const char* name;
        int rank;
    };
    static const Rank ranks[] = {
        {"pendingDownload", 0}, {"pendingAuth", 0}, {"downloading", 1}, {"downloadError", 2}, {"downloaded", 3},
    };
    for (const Rank& entry : ranks) {
        if (boost::algorithm::iequals(statusName, entry.name))
            return entry.rank;
    }
    return 4;
}

} // namespace Network

} // namespace Kelvra
