#pragma once

#include <string>

#include "native/Util/StringImpl.h"

namespace Kelvra {

// Replaces every exact occurrence of the user's account name with "<user_name>",
// so that profile paths in log lines do not show it.
Foundation::StringImpl maskUserName(Foundation::StringImpl text);

// The same on a text already narrowed to one byte per UTF-16 unit (Latin-1, "?" for any unit beyond),
// giving the bytes that narrowing the masked text would. False, leaving the text as it is, when the
// name has a unit that narrowing changes or a "?": its matches cannot be told in the narrowed text.
bool maskUserNameInNarrowed(std::string& narrowed);
bool maskNameInNarrowed(std::string& narrowed, const Foundation::StringImpl& name);

} // namespace Kelvra
