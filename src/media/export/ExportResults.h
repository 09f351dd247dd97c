// What an export to a local media player is given and what it reports back, shared by its targets.
#pragma once

#include <functional>
#include <map>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "native/Util/StringImpl.h"

namespace Kelvra {
namespace Media {

using ExportFiles = std::vector<Foundation::StringImpl>;
// Each source path handed in, with whether it reached the player.
using ExportResults = std::map<boost::filesystem::path, bool>;
// Called with the request id and the results once the files of a request are done.
using ExportCompletion = std::function<void(const Foundation::StringImpl& requestId, const ExportResults& results)>;

} // namespace Media
} // namespace Kelvra
