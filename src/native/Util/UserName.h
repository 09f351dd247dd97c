#pragma once

#include "native/Util/StringImpl.h"

namespace Kelvra {

// Replaces every exact occurrence of the user's account name with "<user_name>",
// so that profile paths in log lines do not show it.
Foundation::StringImpl maskUserName(Foundation::StringImpl text);

} // namespace Kelvra
