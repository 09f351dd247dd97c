#pragma once

class QString;

namespace Kelvra {

// 32-bit FNV-1 over the UTF-16 code units, as lower-case hexadecimal without leading zeros.
QString stringHash(const QString& text);

} // namespace Kelvra
