// The content digest of a downloaded or imported file: MD5 over at most 131072 bytes from where its
// content starts, followed by the decimal text of the file's size. An MP3 file that opens with an ID3
// tag whose first frame is private starts after that frame. The expected digests are computed here
// from the bytes each case is meant to hash.

#include "media/FileContentMd5.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QString>

#include <string>

#include "support/TempHome.h"

namespace {

constexpr int hashedBytes = 131072;

// Bytes that differ from their neighbours, so a hash over a shifted window differs too.
QByteArray pattern(int size, int seed = 0)
{
    QByteArray bytes(size, '\0');
    for (int index = 0; index < size; ++index)
        bytes[index] = static_cast<char>((index * 31 + seed * 17 + 7) % 251);
    return bytes;
}

// An ID3 tag header (10 bytes) and the first frame's header (10 bytes): its id at offset 10, its size
// at offset 14 as four bytes in the order given.
QByteArray id3Start(const char* tag, const char* frameId, quint8 b0, quint8 b1, quint8 b2, quint8 b3)
{
    QByteArray header(tag, 3);
    header += QByteArray("\x03\x00\x00\x00\x00\x10\x00", 7);
    header += QByteArray(frameId, 4);
    header += static_cast<char>(b0);
    header += static_cast<char>(b1);
    header += static_cast<char>(b2);
    header += static_cast<char>(b3);
    header += QByteArray("\x00\x00", 2);
    return header;
}

QByteArray privStart(quint32 frameSize)
{
    return id3Start("ID3", "PRIV", frameSize >> 24, (frameSize >> 16) & 0xff, (frameSize >> 8) & 0xff,
        frameSize & 0xff);
}

QString expectedDigest(const QByteArray& content, int start)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    hash.addData(content.mid(start, hashedBytes));
    hash.addData(QByteArray::number(content.size()));
    return QString::fromLatin1(hash.result().toHex());
}

class FileContentMd5Test : public TestSupport::TempHomeTest {
protected:
    QString write(const QString& name, const QByteArray& content)
    {
        const QString path = QString::fromStdString(tempHome.tempDir()) + "/" + name;
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        EXPECT_EQ(file.write(content), content.size());
        return path;
    }
};

TEST_F(FileContentMd5Test, DigestCoversTheContentWindowAndTheSizeText)
{
    struct Case {
        const char* what;
        const char* name;
        QByteArray content;
        int start;
    };
    const QByteArray audio = pattern(300000, 1);
    const Case cases[] = {
        {"small file", "notes.m4a", "hello", 0},
        {"exactly the hashed length", "exact.m4a", pattern(hashedBytes, 2), 0},
        {"one byte over the hashed length", "over.m4a", pattern(hashedBytes + 1, 3), 0},
        {"larger than the hashed length", "long.flac", pattern(200000, 4), 0},
        {"mp3 with a private frame first", "song.mp3", privStart(100) + audio, 120},
        {"upper-case suffix", "SONG.MP3", privStart(100) + audio, 120},
        {"mixed-case suffix", "song.Mp3", privStart(100) + audio, 120},
        {"size read big-endian", "endian.mp3", id3Start("ID3", "PRIV", 0x00, 0x00, 0x01, 0x00) + audio, 276},
        {"size bytes above 0x7f", "high.mp3", id3Start("ID3", "PRIV", 0x00, 0x01, 0x80, 0xf0) + audio,
            20 + 0x180f0},
        {"size past the end", "past.mp3", privStart(1000) + pattern(480, 5), 0},
        {"start exactly at the end", "atend.mp3", privStart(480) + pattern(480, 6), 0},
        {"start at the last byte", "last.mp3", privStart(479) + pattern(480, 7), 499},
        {"size with the top bit set", "huge.mp3", id3Start("ID3", "PRIV", 0x80, 0x00, 0x00, 0x00) + audio, 0},
        {"mp3 whose first frame is not private", "titled.mp3", id3Start("ID3", "TIT2", 0, 0, 0, 100) + audio, 0},
        {"private frame without an ID3 tag", "untagged.mp3", id3Start("ID4", "PRIV", 0, 0, 0, 100) + audio, 0},
        {"same header in a file of another kind", "song.m4a", privStart(100) + audio, 0},
        {"mp3 only inside the name", "song.mp3.part", privStart(100) + audio, 0},
        {"named mp3 without a suffix", "mp3", privStart(100) + audio, 0},
        {"header shorter than a frame header", "short.mp3", privStart(0).left(18), 0},
        {"empty mp3", "empty.mp3", QByteArray(), 0},
        {"empty file of another kind", "empty.m4a", QByteArray(), 0},
    };
    const QRegularExpression lowerHex(QStringLiteral("^[0-9a-f]{32}$"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = write(QString::fromLatin1(c.name), c.content);
        const QString digest = Kelvra::fileContentMd5(path);
        EXPECT_EQ(digest.toStdString(), expectedDigest(c.content, c.start).toStdString());
        EXPECT_TRUE(lowerHex.match(digest).hasMatch()) << digest.toStdString();
    }
}

TEST_F(FileContentMd5Test, KnownDigests)
{
    // MD5 of "hello5" and of "0".
    EXPECT_EQ(Kelvra::fileContentMd5(write("hello.txt", "hello")).toStdString(), "ebde9cc9540087b9688fdb470fa20f17");
    EXPECT_EQ(Kelvra::fileContentMd5(write("empty.mp3", QByteArray())).toStdString(),
        "cfcd208495d565ef66e7dff9f98764da");
}

TEST_F(FileContentMd5Test, UnreadablePathsGiveEmptyText)
{
    const QString folder = QString::fromStdString(tempHome.tempDir());
    EXPECT_TRUE(Kelvra::fileContentMd5(folder + "/missing.mp3").isEmpty());
    EXPECT_TRUE(Kelvra::fileContentMd5(QString()).isEmpty());
    ASSERT_TRUE(QDir(folder).mkdir("album.mp3"));
    EXPECT_TRUE(Kelvra::fileContentMd5(folder + "/album.mp3").isEmpty());
}

} // namespace
