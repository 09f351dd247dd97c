/*
 * Computes the recognition digest. It opens the file, seeks past a leading MP3 private tag when
 * contentStart finds one, and hashes at most the next 128 KiB. It then hashes the whole file size
 * as decimal text, and any open, seek or read failure gives the empty text.
 */
#include "media/FileContentMd5.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

namespace Kelvra {

namespace {

constexpr qint64 hashedBytes = 131072;
constexpr int id3HeaderBytes = 20;

// Where the audio content starts: after a leading "ID3" tag whose first frame is "PRIV".
qint64 contentStart(QFile& file, qint64 size)
{
    if (QFileInfo(file.fileName()).suffix().compare(QLatin1String("mp3"), Qt::CaseInsensitive) != 0)
        return 0;
    const QByteArray header = file.peek(id3HeaderBytes);
    if (header.size() < id3HeaderBytes || !header.startsWith("ID3") || header.mid(10, 4) != "PRIV")
        return 0;
    const auto byte = [&header](int index) { return static_cast<quint32>(static_cast<unsigned char>(header[index])); };
    // The four size bytes after the frame id are read big-endian, so 00 00 01 00 gives 256 and
    // content starts at 276.
    const qint64 frameSize = (byte(14) << 24) | (byte(15) << 16) | (byte(16) << 8) | byte(17);
    const qint64 start = id3HeaderBytes + frameSize;
    // A tag reaching or passing the end of the file falls back to hashing from the start.
    return start < size ? start : 0;
}

} // namespace

QString fileContentMd5(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const qint64 size = file.size();
    if (!file.seek(contentStart(file, size)))
        return QString();
    const QByteArray content = file.read(hashedBytes);
    // An empty read counts as failure only for a non-empty file with a device error. An empty file
    // hashes no content, only its size "0".
    if (content.isEmpty() && size > 0 && file.error() != QFileDevice::NoError)
        return QString();
    QCryptographicHash hash(QCryptographicHash::Md5);
    hash.addData(content);
    hash.addData(QByteArray::number(size));
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace Kelvra
