#pragma once

#include <string>

namespace Foundation {

// The program's string type: UTF-16 code units. Its order (and that of every map keyed by it)
// is the plain code-unit order of std::u16string::compare, units compared as unsigned 16-bit numbers.
using StringImpl = std::u16string;

} // namespace Foundation
