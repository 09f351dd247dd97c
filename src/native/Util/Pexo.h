// Whether a text has the form of a catalog identifier: ten characters, nine digits and a digit or "X",
// or a capital letter and nine capital letters or digits.
#pragma once

#include <string>

#include "native/Util/StringImpl.h"

namespace Kelvra {

bool isPexoText(const std::string& utf8);
bool isPexo(const Foundation::StringImpl& identifier);

} // namespace Kelvra
