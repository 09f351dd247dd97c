// Text conversions, numbers and identifiers. None of these throws; bad input loses only the bad parts.
#pragma once

#include <cstddef>
#include <string>

#include "native/Util/StringImpl.h"

namespace Foundation {

// UTF-8 to UTF-16; invalid sequences are skipped.
StringImpl convertUtf8ToWide(std::string utf8);
StringImpl toWide(const std::string& utf8);

// Appends the UTF-8 text converted to UTF-16.
void appendUtf8ToWide(StringImpl& wide, const std::string& utf8);
void appendUtf8ToWide(StringImpl& wide, const char* utf8, std::size_t length);
// Replaces wide's text with the UTF-8 text converted, in wide's own storage.
void assignUtf8ToWide(StringImpl& wide, const char* utf8, std::size_t length);
void appendCStringToWide(StringImpl& wide, const char* utf8);

// UTF-16 to UTF-8; unpaired surrogates are skipped.
std::string toUtf8(const StringImpl& wide);

// Optional sign, then decimal digits only, fitting an unsigned 32-bit number; anything else is 0.
// The value is negated in 32-bit two's complement after a "-" and read as int.
int toInt(const StringImpl& text);

// Byte by byte, both upper-cased under the default locale; equal lengths required.
bool equalsIgnoringCase(const std::string& a, const std::string& b);

// A path as log texts show it: in double quotes, with each embedded '"' or '&' preceded by '&' (the
// form a boost::filesystem::path streams in).
StringImpl quotedPath(const StringImpl& path);

// A new version-4 UUID: 36 characters, lower-case hexadecimal.
StringImpl generateUuid();

} // namespace Foundation
