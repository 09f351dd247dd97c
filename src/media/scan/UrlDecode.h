// File locations as the iTunes library lists them ("file://localhost/..." URLs with percent escapes)
// turned into local paths.
#pragma once

#include "native/Util/StringImpl.h"

namespace Kelvra {

// Percent escapes decoded as bytes of the text's UTF-8 form. A malformed escape never fails: the two
// characters after "%" (fewer at the end) are read as strtol reads base 16, so "%G1" and a trailing "%"
// give a character with the code 0. Writes the result into decoded and returns it.
Foundation::StringImpl& urlDecode(const Foundation::StringImpl& text, Foundation::StringImpl& decoded);

// "file://localhost/home/u/a.mp3" gives "/home/u/a.mp3": the root of the absolute path is kept. A text
// without that prefix, "file:///x.mp3" among them, is returned unchanged.
Foundation::StringImpl stripLocalhostPrefix(const Foundation::StringImpl& text);

} // namespace Kelvra
