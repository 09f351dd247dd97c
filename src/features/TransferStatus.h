// The states of a track's upload and purchase download, their names, and the group each sorts in: lists
// ordered by transfer state show what is waiting first and what is finished or cancelled last. Kept free
// of Qt and of the upload engine, so that the track record can include it.
#pragma once

#include <cstdint>
#include <string>

#include "native/Util/StringImpl.h"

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

// The name the page and the upload jobs use; "" for noStatus, "uploadError" for a value outside the states.
std::string uploadStatusName(std::int32_t status);

// Whole text, letter case ignored (upper-cased by the current locale). Any other text, the empty one
// included, reads as cancelled, so the name of noStatus does not read back as noStatus.
UploadStatus uploadStatusFromName(const std::string& name);

// 0 waiting, 1 under way, 2 failed, 3 finished, 4 none or cancelled, 5 a value outside the states.
int uploadStatusSortGroup(std::int32_t status);

// Whether the track counts as on its way to the cloud library; a failed upload (uploadError) still does,
// a failed match or a duplicate does not.
bool isUploadUnderWay(std::int32_t status);

// The kind of one selected library item in an add-items request.
enum ItemType : std::int32_t {
    track = 0,
    album = 1,
    artist = 2,
};

// "track", "album" or "artist", letter case ignored; any other text reads as track.
ItemType itemTypeFromName(const std::string& name);

// "track", "album" or "artist"; "" for any other value.
std::string itemTypeName(std::int32_t type);

} // namespace Upload

namespace Network {

// Letter case ignored: "pendingDownload" and "pendingAuth" 0, "downloading" 1, "downloadError" 2,
// "downloaded" 3, any other name 4.
int downloadStatusSortRank(const std::string& statusName);

// 0 "pendingAuth", 1 "neverDownloaded", 2 "pendingDownload", 3 "downloading", 4 "downloaded",
// 5 "downloadError", 6 "cancelled"; any other value "neverDownloaded".
const char* downloadStatusName(int status);
// The same name as a wide string.
Foundation::StringImpl downloadStatusString(int status);

} // namespace Network

} // namespace Kelvra
