// The digest by which an imported or downloaded audio file is recognised under any path: MD5 over at
// most 128 KiB of its audio content (an MP3 file's leading private ID3 frame skipped, so that copies
// differing only in that frame agree) followed by its size. Digests are stored with library tracks and
// compared with new ones, so the computation must not change by a single byte.
#pragma once

#include <QByteArray>
#include <QString>

namespace Kelvra {

// Lower-case hexadecimal; empty when the file cannot be opened or read.
QString fileMd5(const QString& path);

// The name the file download knows the same digest by.
QString fileContentMd5(const QString& path);

// Where hashing starts in an MP3 file, from its first (at most 20) bytes: after the frame when the ID3
// tag's first frame is PRIV, else 0. The size bytes are sign-extended as they are shifted in, and the sum
// wraps at 32 bits, exactly as the stored digests were made.
quint32 leadingPrivFrameEnd(const QByteArray& firstBytes);

} // namespace Kelvra
