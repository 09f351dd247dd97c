// The HTTP status enumeration the service clients use, and the names of its values.
#pragma once

#include <QString>

namespace Kelvra {

// The number itself for the known statuses, 999 for every other.
int httpStatusCode(int status);
// The reason in capitals with underscores ("OK", "FORBIDDEN"); "UNKNOWN" for 999 and "UKNOWN_<n>" for
// any number outside the table (that spelling is what the logs and status lines have always carried).
QString httpStatusName(int status);

} // namespace Kelvra
