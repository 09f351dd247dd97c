// Hexadecimal text and the bytes it stands for.
#pragma once

#include <string>

namespace Kelvra {
namespace HexString {

// Two digits (either case) per byte; the empty string, and a warning, when the text is not valid.
std::string ToRawHex(const std::string& text);
// Two lower-case digits per byte.
std::string ToHexText(const std::string& bytes);

} // namespace HexString
} // namespace Kelvra
