// The digest by which a downloaded or imported audio file is recognised: MD5 over the start of its
// audio content (an MP3 file's leading private ID3 frame skipped) and its size.
#pragma once

#include <QString>

namespace Kelvra {

// Lower-case hexadecimal; empty when the file cannot be opened or read.
QString fileContentMd5(const QString& path);

} // namespace Kelvra
