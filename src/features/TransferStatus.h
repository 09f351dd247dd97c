// The states of a track's upload and purchase download, and the group each sorts in: lists ordered by
// transfer state show what is waiting first and what is finished or cancelled last.
#pragma once

#include <cstdint>
#include <string>

namespace Kelvra {

namespace Upload {

enum UploadStatus : std::int32_t {
    noStatus = 0,
    pendingAuth = 1,
    pending = 2,
    metadataScanned = 3,
    duplicateFound = 4,
    matchInProgress = 5,
    matchError = 6,
    matchUnsuccessful = 7,
    uploadInProgress = 8,
    uploadError = 9,
    objectIdNotFound = 10,
    trackSuccess = 11,
    cancelled = 12,
};

// 0 waiting, 1 under way, 2 failed, 3 finished, 4 none or cancelled, 5 a value outside the states.
int uploadStatusSortGroup(std::int32_t status);

} // namespace Upload

namespace Network {

// Letter case ignored: "pendingDownload" and "pendingAuth" 0, "downloading" 1, "downloadError" 2,
// "downloaded" 3, any other name 4.
int downloadStatusSortRank(const std::string& statusName);

} // namespace Network

} // namespace Kelvra
