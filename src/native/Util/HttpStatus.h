// The HTTP status enumeration the service clients use, with the names of statuses and methods that the
// request records log.
#pragma once

#include <QString>

#include "native/Util/StringImpl.h"

namespace Kelvra {

// The number itself for the known statuses, 999 for every other.
int httpStatusCode(int status);

// The reason of a known status in capitals with underscores, "UNKNOWN" for 999, "UKNOWN_<n>" otherwise.
QString httpStatusName(int status);

// 0 "GET", 1 "POST", 2 "PUT", "UKNOWN_<n>" otherwise.
Foundation::StringImpl httpMethodName(int method);

} // namespace Kelvra
