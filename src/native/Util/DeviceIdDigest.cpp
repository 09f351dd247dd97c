/*
 * Hashes text with SHA-1 or SHA-256 through Qt, renders digests as lower-case hex, and hands out a
 * fixed 16-byte suffix built once at static initialization. Both hash functions go through one
 * helper that turns any exception into an empty result.
 */
#include "native/Util/DeviceIdDigest.h"

#include <QCryptographicHash>

namespace Kelvra {
namespace Util {

namespace {

const unsigned char suffixBytes[16]
    = {0x4f, 0x72, 0x76, 0x61, 0x6e, 0x65, 0x9d, 0x31, 0xc4, 0x07, 0x5a, 0xe2, 0x18, 0xb3, 0x66, 0xf0};

const QByteArray suffix(reinterpret_cast<const char*>(suffixBytes), sizeof suffixBytes);

} // namespace

QByteArray deviceIdDigestSuffix()
{
    return suffix;
}

namespace {

std::string hashHexText(const std::string& text, QCryptographicHash::Algorithm algorithm)
{
    try {
        // Any exception from hashing or hex conversion yields an empty string, the value callers
        // read as failure.
        return hexText(QCryptographicHash::hash(QByteArray(text.data(), static_cast<int>(text.size())), algorithm));
    } catch (...) {
        return {};
    }
}

} // namespace

std::string sha1HexText(const std::string& text)
{
    return hashHexText(text, QCryptographicHash::Sha1);
}

std::string sha256HexText(const std::string& text)
{
    return hashHexText(text, QCryptographicHash::Sha256);
}

std::string hexText(QByteArray bytes)
{
    const QByteArray hex = bytes.toHex();
    bytes.clear();
    return hex.toStdString();
}

} // namespace Util
} // namespace Kelvra
