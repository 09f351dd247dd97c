/*
 * Opens the file, seeks to where its content starts, reads at most 131072 bytes from there and
 * feeds them to MD5, followed by the file size written as decimal text. Only names ending in mp3,
 * in any letter case, get the PRIV-frame skip; every other file is hashed from byte 0.
 */
#include "media/scan/FileMd5.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

namespace Kelvra {

namespace {

constexpr qint64 hashedBytes = 131072;
constexpr int headerBytes = 20;
constexpr int privFrameOffset = 10;
constexpr qint64 fourGiB = qint64(1) << 32;

qint64 contentStart(QFile& file, qint64 size)
{
    if (QFileInfo(file.fileName()).suffix().compare(QLatin1String("mp3"), Qt::CaseInsensitive) != 0)
        return 0;
    const qint64 start = leadingPrivFrameEnd(file.peek(headerBytes));
    // If the frame end reaches past a file under 4 GiB, hashing starts at 0 instead. A 100-byte
    // file whose frame end reads 500 is therefore hashed from its start.
    return size < fourGiB && start >= size ? 0 : start;
}

} // namespace

quint32 leadingPrivFrameEnd(const QByteArray& firstBytes)
{
    const QByteArray bytes = firstBytes.left(headerBytes);
    if (!bytes.startsWith("ID3") || bytes.indexOf("PRIV") != privFrameOffset)
        return 0;
    quint32 size = 0;
    // Bytes 14 to 17 form a big-endian size, so the bytes 00 00 01 00 give 256 and a start of 276.
    // The loop stops early on short input.
    for (int index = 14; index <= 17 && index < bytes.size(); ++index)
        size = (size << 8) | static_cast<quint32>(static_cast<qint32>(static_cast<qint8>(bytes[index])));
    return size + headerBytes;
}

QString fileMd5(const QString& path)
{
    QFile file(QFileInfo(path).absoluteFilePath());
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const qint64 size = file.size();
    if (!file.seek(contentStart(file, size)))
        return QString();
    const QByteArray content = file.read(hashedBytes);
    if (file.error() != QFileDevice::NoError)
        return QString();
    QCryptographicHash hash(QCryptographicHash::Md5);
    hash.addData(content);
    // The size enters the hash as text, for example "1048576", not as raw bytes.
    hash.addData(QByteArray::number(size));
    return QString::fromLatin1(hash.result().toHex());
}

QString fileContentMd5(const QString& path)
{
    return fileMd5(path);
}

} // namespace Kelvra
