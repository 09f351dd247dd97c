/*
 * Multiplies by the FNV prime before each XOR with a code unit; empty text gives "811c9dc5".
 */
#include "native/Util/StringHash.h"

#include <QString>

#include <cstdint>

namespace Kelvra {

QString stringHash(const QString& text)
{
    std::uint32_t hash = 2166136261u;
    for (const QChar unit : text) {
        hash *= 16777619u;
        hash ^= unit.unicode();
    }
    return QString::number(hash, 16);
}

} // namespace Kelvra
