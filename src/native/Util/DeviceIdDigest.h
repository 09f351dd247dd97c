// The digests the device identity is made of.
#pragma once

#include <string>

#include <QByteArray>

namespace Kelvra {
namespace Util {

// The fixed 16 bytes appended to the hashed machine properties; the same in both programs, so both
// derive the same device id.
QByteArray deviceIdDigestSuffix();
// SHA-1 of the bytes as 40 lower-case hexadecimal digits; empty when hashing fails.
std::string sha1HexText(const std::string& text);
// SHA-256 of the bytes as 64 lower-case hexadecimal digits; empty when hashing fails.
std::string sha256HexText(const std::string& text);
// Two lower-case hexadecimal digits per byte.
std::string hexText(QByteArray bytes);

} // namespace Util
} // namespace Kelvra
