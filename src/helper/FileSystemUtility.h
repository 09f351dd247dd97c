// Pruning of a folder to its newest files, by count or by total size. Only the regular files directly
// in the folder count (no sub-folders, no recursion); age is the last write time. Nothing fails
// towards the caller: every problem is logged, and a file that cannot be deleted is skipped.
#pragma once

#include <cstdint>

#include "native/Util/StringImpl.h"

namespace Kelvra {
namespace FileSystemUtility {

// Deletes the oldest files until at most maximum files are left.
void deleteOldestFilesByCount(const Foundation::StringImpl& folder, std::uint32_t maximum);
// Deletes the oldest files until their sizes cover the excess over maximum bytes; the file that
// covers it goes too, so the folder may end well below the maximum.
void deleteOldestFilesBySize(const Foundation::StringImpl& folder, std::uint64_t maximum);

} // namespace FileSystemUtility
} // namespace Kelvra
