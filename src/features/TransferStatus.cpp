/*
 * Converts upload states, library item kinds and download states to and from their names, and maps
 * them to sort groups. Upload names and item kind names come from two tables in this file that
 * both directions walk, so a name added to a table is written and read alike. Download names and
 * ranks use their own tables inside the two Network functions. All name matching is whole-text and
 * ignores letter case.
 */
#include "features/TransferStatus.h"

#include <boost/algorithm/string/predicate.hpp>

#include "native/Util/Strings.h"

namespace Kelvra {

namespace Upload {

namespace {

struct StatusName {
    const char* name;
    UploadStatus status;
};

// The order in which a stored text is matched.
const StatusName statusNames[] = {
    {"metadataScanned", metadataScanned},
    {"matchInProgress", matchInProgress},
    {"uploadInProgress", uploadInProgress},
    {"matchUnsuccessful", matchUnsuccessful},
    {"pendingAuth", pendingAuth},
    {"pending", pending},
    {"matchError", matchError},
    {"uploadError", uploadError},
    {"duplicateFound", duplicateFound},
    {"trackSuccess", trackSuccess},
    {"objectIdNotFound", objectIdNotFound},
};

// Indexed by the ItemType value (track 0, album 1, artist 2), so the order here must match the
// enum.
const char* const itemTypeNames[] = {"track", "album", "artist"};

} // namespace

std::string uploadStatusName(std::int32_t status)
{
    // noStatus and cancelled have no table entry, so they are answered before the walk.
    if (status == noStatus)
        return std::string();
    if (status == cancelled)
        return "cancelled";
    for (const StatusName& entry : statusNames) {
        if (entry.status == status)
            return entry.name;
    }
    // A number outside the states, for example 13 or -1, matches no entry and is named
    // "uploadError".
    return "uploadError";
}

UploadStatus uploadStatusFromName(const std::string& name)
{
    for (const StatusName& entry : statusNames) {
        if (boost::algorithm::iequals(name, entry.name))
            return entry.status;
    }
    // The table has no "cancelled" entry, so the text "cancelled" ends here too and reads back as
    // cancelled, as do "" and any unknown text.
    return cancelled;
}

bool isUploadUnderWay(std::int32_t status)
{
    switch (status) {
    case pendingAuth:
    case pending:
    case metadataScanned:
    case matchInProgress:
    case matchUnsuccessful:
    case uploadInProgress:
    case uploadError:
        return true;
    default:
        return false;
    }
}

ItemType itemTypeFromName(const std::string& name)
{
    // Uses each ItemType value as the index into itemTypeNames, which holds only while track is 0
    // and artist is 2.
    for (std::int32_t type = track; type <= artist; ++type) {
        if (boost::algorithm::iequals(name, itemTypeNames[type]))
            return static_cast<ItemType>(type);
    }
    return track;
}

std::string itemTypeName(std::int32_t type)
{
    // Keeps the index inside the three-entry table; for example 3 or -1 returns "".
    if (type < track || type > artist)
        return std::string();
    return itemTypeNames[type];
}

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
        // For example 13 or a negative number sorts after every known state.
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
        {"pendingDownload", 0},
        {"pendingAuth", 0},
        {"downloading", 1},
        {"downloadError", 2},
        {"downloaded", 3},
    };
    for (const Rank& entry : ranks) {
        if (boost::algorithm::iequals(statusName, entry.name))
            return entry.rank;
    }
    // "neverDownloaded" and "cancelled", which downloadStatusName does produce, land here with
    // unknown names at rank 4.
    return 4;
}

const char* downloadStatusName(int status)
{
    static const char* const names[] = {"pendingAuth", "neverDownloaded", "pendingDownload", "downloading",
                                        "downloaded", "downloadError", "cancelled"};
    // The bound comes from the array's size, 7 here, so a name appended to the table becomes
    // reachable without changing the check; 7 or -1 gives "neverDownloaded".
    const bool known = status >= 0 && status < static_cast<int>(sizeof names / sizeof names[0]);
    return known ? names[status] : "neverDownloaded";
}

Foundation::StringImpl downloadStatusString(int status) { return Foundation::toWide(downloadStatusName(status)); }

} // namespace Network

} // namespace Kelvra
