// The content digest of an imported or downloaded file: MD5 over at most 131072 bytes from where its
// content starts, followed by the decimal text of the file's size. An MP3 file whose ID3 tag opens with
// a private frame starts after that frame, its size bytes sign-extended and the sum wrapping at 32 bits.
// The expected digests are computed here from the bytes each case is meant to hash.

#include "media/scan/FileMd5.h"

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

// Bytes hashed from the start point on; a file holding exactly this many from there is hashed
// whole.
constexpr int hashedBytes = 131072;

// Bytes that differ from their neighbours, so a hash over a shifted window differs too.
QByteArray pattern(int size, int seed = 0)
{
    // Byte i is (31 i + 17 seed + 7) mod 251, so with seed 1 the bytes run 24, 55, 86, and the
    // pattern repeats only every 251 bytes.
    QByteArray bytes(size, '\0');
    for (int index = 0; index < size; ++index)
        bytes[index] = static_cast<char>((index * 31 + seed * 17 + 7) % 251);
    return bytes;
}

// An ID3 tag header (10 bytes) and the first frame's header (10 bytes): its id at offset 10, its four
// size bytes at offset 14.
QByteArray id3Start(const char* tag, const char* frameId, quint8 b0, quint8 b1, quint8 b2, quint8 b3)
{
    QByteArray header(tag, 3);
    // With the three tag bytes this makes the 10-byte tag header; the frame id then fills offsets
    // 10 to 13, the size 14 to 17 and two flag bytes 18 and 19, 20 bytes in all.
    header += QByteArray("\x03\x00\x00\x00\x00\x10\x00", 7);
    header += QByteArray(frameId, 4);
    header += static_cast<char>(b0);
    header += static_cast<char>(b1);
    header += static_cast<char>(b2);
    header += static_cast<char>(b3);
    header += QByteArray("\x00\x00", 2);
    return header;
}

QByteArray privStart(quint8 b0, quint8 b1, quint8 b2, quint8 b3)
{
    return id3Start("ID3", "PRIV", b0, b1, b2, b3);
}

// For "0123456789" at start 0 this hashes "0123456789" then "10"; a start past the end gives an
// empty window and only the size text.
QString expectedDigest(const QByteArray& content, int start)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    hash.addData(content.mid(start, hashedBytes));
    hash.addData(QByteArray::number(content.size()));
    return QString::fromLatin1(hash.result().toHex());
}

class FileMd5Test : public TestSupport::TempHomeTest {
protected:
    // EXPECT rather than ASSERT, so a failed write is reported while the case still runs.
    QString write(const QString& name, const QByteArray& content)
    {
        const QString path = QString::fromStdString(tempHome.tempDir()) + "/" + name;
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        EXPECT_EQ(file.write(content), content.size());
        return path;
    }
};

TEST(LeadingPrivFrameEnd, ReadsTheFrameSizeSignExtendedAndWrapping)
{
    struct Case {
        const char* what;
        QByteArray bytes;
        quint32 end;
    };
    const QByteArray priv256 = privStart(0x00, 0x00, 0x01, 0x00);
    // The frame ends 20 bytes plus its size on; each size byte is taken as a signed char and ORed
    // in after a shift by 8, in 32 bits. For 0x00 0x01 0x80 0xF0 that gives 0xFFFFFF80 after 0x80,
    // 0xFFFFFFF0 after 0xF0, and adding 20 wraps to 4; a last byte 0xFF gives 0xFFFFFFFF, wrapping
    // to 19. A short buffer shifts in only the size bytes it holds: 17 bytes give 0, 0, 1, so 21.
    const Case cases[] = {
        {"no ID3 tag", pattern(20), 0},
        {"first frame TIT2", id3Start("ID3", "TIT2", 0x00, 0x00, 0x01, 0x00), 0},
        {"PRIV after another tag name", id3Start("ID4", "PRIV", 0x00, 0x00, 0x01, 0x00), 0},
        {"PRIV size 256", priv256, 276},
        {"size ending in 0x90", privStart(0x00, 0x00, 0x01, 0x90), 0xFFFFFFA4u},
        {"size ending in 0xFF", privStart(0x00, 0x00, 0x00, 0xFF), 19},
        {"a high byte in the middle", privStart(0x00, 0x01, 0x80, 0xF0), 4},
        {"top byte 0x80", privStart(0x80, 0x00, 0x00, 0x00), 0x80000014u},
        {"all size bytes 0x7F", privStart(0x7F, 0x7F, 0x7F, 0x7F), 0x7F7F7F93u},
        {"more than 20 bytes: only the first 20 count", priv256 + pattern(50), 276},
        // "PRIV" seen earlier than offset 10 is not the first frame.
        {"PRIV inside the tag header", QByteArray("ID3PRIV\0\0\0PRIV\0\0\1\0\0\0", 20), 0},
        // Fewer than 20 bytes: only the size bytes present are shifted in.
        {"19 bytes", priv256.left(19), 276},
        {"17 bytes", priv256.left(17), 20 + 1},
        {"16 bytes ending in 0xFF 0xF0", privStart(0xFF, 0xF0, 0, 0).left(16), 4},
        {"15 bytes", priv256.left(15), 20},
        {"14 bytes: no size byte", priv256.left(14), 20},
        {"13 bytes: no frame id", priv256.left(13), 0},
        {"empty", QByteArray(), 0},
    };
    // Each case names itself on failure.
    for (const Case& c : cases)
        EXPECT_EQ(Kelvra::leadingPrivFrameEnd(c.bytes), c.end) << c.what;
}

TEST_F(FileMd5Test, DigestCoversTheContentWindowAndTheSizeText)
{
    struct Case {
        const char* what;
        const char* name;
        QByteArray content;
        int start;
    };
    // 300000 bytes, so every window after a skipped frame is full length.
    const QByteArray audio = pattern(300000, 1);
    const QByteArray priv256 = privStart(0x00, 0x00, 0x01, 0x00);
    // A start at or past the file's end falls back to 0: 0x170 is 368, and 368 + 20 equals the
    // 388-byte file, so the whole file is hashed, while 0x16F gives 387, the last byte. The suffix
    // counts only when it ends the name, in any case.
    const Case cases[] = {
        {"mp3 without an ID3 tag", "plain.mp3", pattern(5000, 2), 0},
        {"mp3 whose tag opens with TIT2", "titled.mp3", id3Start("ID3", "TIT2", 0, 0, 1, 0) + audio, 0},
        {"mp3 with a leading PRIV frame", "song.mp3", priv256 + audio, 276},
        {"upper-case suffix", "SONG.MP3", priv256 + audio, 276},
        {"mixed-case suffix", "song.Mp3", priv256 + audio, 276},
        {"size ending in 0x90: start past the end", "high.mp3", privStart(0, 0, 1, 0x90) + audio, 0},
        {"size ending in 0xFF: start wraps to 19", "wrap.mp3", privStart(0, 0, 0, 0xFF) + audio, 19},
        {"a high byte in the middle", "middle.mp3", privStart(0x00, 0x01, 0x80, 0xF0) + audio, 4},
        {"same bytes named flac", "song.flac", priv256 + audio, 0},
        {"mp3 only inside the name", "song.mp3.part", priv256 + audio, 0},
        {"named mp3 without a suffix", "mp3", priv256 + audio, 0},
        {"frame claims more than the file holds", "past.mp3", privStart(0, 0, 4, 0) + pattern(480, 5), 0},
        {"start exactly at the end", "atend.mp3", privStart(0, 0, 1, 0x70) + pattern(368, 6), 0},
        {"start at the last byte", "last.mp3", privStart(0, 0, 1, 0x6F) + pattern(368, 7), 387},
        {"a 16-byte mp3 whose start wraps inside it", "tiny.mp3", privStart(0xFF, 0xF0, 0, 0).left(16), 4},
        {"a 10-byte file", "ten.m4a", pattern(10, 8), 0},
        {"exactly the hashed length", "exact.m4a", pattern(hashedBytes, 9), 0},
        {"one byte over the hashed length", "over.m4a", pattern(hashedBytes + 1, 10), 0},
        {"a skipped frame and more than the hashed length after it", "long.mp3",
            priv256 + pattern(hashedBytes + 100, 11), 276},
        {"empty mp3", "empty.mp3", QByteArray(), 0},
    };
    const QRegularExpression lowerHex(QStringLiteral("^[0-9a-f]{32}$"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = write(QString::fromLatin1(c.name), c.content);
        const QString digest = Kelvra::fileMd5(path);
        EXPECT_EQ(digest.toStdString(), expectedDigest(c.content, c.start).toStdString());
        EXPECT_TRUE(lowerHex.match(digest).hasMatch()) << digest.toStdString();
        // fileContentMd5 is expected to give the same digest for every case.
        EXPECT_EQ(Kelvra::fileContentMd5(path), digest);
    }
}

TEST_F(FileMd5Test, KnownDigests)
{
    // MD5 of "0123456789" followed by "10", and of "0".
    EXPECT_EQ(Kelvra::fileMd5(write("ten.txt", "0123456789")).toStdString(), "5d838d477ddf355fc15df1db90bee0aa");
    EXPECT_EQ(Kelvra::fileMd5(write("empty.mp3", QByteArray())).toStdString(), "cfcd208495d565ef66e7dff9f98764da");
}

// A relative path is resolved against the current folder; the previous folder is restored before
// the check so later tests run where they expect.
TEST_F(FileMd5Test, RelativePathsAreReadFromTheCurrentFolder)
{
    const QString folder = QString::fromStdString(tempHome.tempDir());
    const QByteArray content = privStart(0, 0, 1, 0) + pattern(1000, 12);
    write("relative.mp3", content);
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(folder));
    const QString digest = Kelvra::fileMd5("relative.mp3");
    QDir::setCurrent(previous);
    // 276 is 20 + 0x100: the PRIV frame is skipped.
    EXPECT_EQ(digest, expectedDigest(content, 276));
}

// A missing file, an empty path and a folder named like an mp3 all give empty text rather than a
// digest.
TEST_F(FileMd5Test, UnreadablePathsGiveEmptyText)
{
    const QString folder = QString::fromStdString(tempHome.tempDir());
    EXPECT_TRUE(Kelvra::fileMd5(folder + "/missing.mp3").isEmpty());
    EXPECT_TRUE(Kelvra::fileMd5(QString()).isEmpty());
    ASSERT_TRUE(QDir(folder).mkdir("album.mp3"));
    EXPECT_TRUE(Kelvra::fileMd5(folder + "/album.mp3").isEmpty());
}

} // namespace
