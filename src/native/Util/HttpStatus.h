// The HTTP status enumeration the service clients use.
#pragma once

namespace Kelvra {

// The number itself for the known statuses, 999 for every other.
int httpStatusCode(int status);

} // namespace Kelvra
