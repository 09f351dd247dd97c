/*
 * Checks blurImage and encodeImage. The blur tests pin exact pixel values for a row and a 2x2
 * image, showing how the radius maps to a weight in sixteenths, that each step truncates, that
 * alphaOnly leaves colour bytes alone, that the rectangle is clipped to the image and that radius
 * 0 only converts the format. The encode tests show the mime type choosing PNG or JPEG, the result
 * going into a new byte vector, and a null image leaving the old bytes in place.
 */
#include "web/Image/ImageTransforms.h"

#include <gtest/gtest.h>

#include <vector>

#include <QBuffer>
#include <QImage>
#include <QRect>

#include "web/Image/ImageData.h"

namespace {

namespace Image = Kelvra::Image;

// A one-row image whose colours are 0 and whose alpha bytes are the given values.
QImage alphaRow(const std::vector<int>& alphas)
{
    // Colours stay 0, which keeps every alpha a valid premultiplied pixel.
    QImage image(static_cast<int>(alphas.size()), 1, QImage::Format_ARGB32_Premultiplied);
    for (int x = 0; x < image.width(); ++x)
        image.setPixel(x, 0, qRgba(0, 0, 0, alphas[static_cast<std::size_t>(x)]));
    return image;
}

std::vector<int> alphas(const QImage& image)
{
    std::vector<int> values;
    for (int x = 0; x < image.width(); ++x)
        values.push_back(qAlpha(image.pixel(x, 0)));
    return values;
}

TEST(BlurImageTest, RowGoldensFollowTheWeightOfTheRadius)
{
    // By hand, weight a: left to right the right pixel becomes (255 * a) >> 4, then right to left the
    // left one moves a sixteenths of the way back towards it.
    const struct {
        int radius;
        std::vector<int> expected;
    } cases[] = {
        {-3, {0, 255}},
        {0, {0, 255}},
        {1, {27, 223}},
        {5, {54, 79}},
        {6, {54, 79}},
        {17, {27, 31}},
        {18, {14, 15}},
        {1000, {14, 15}},
    };
    // The goldens imply weight 14 at radius 1, 5 at radii 5 and 6, 2 at 17, 1 from 18 up, and no
    // change at 0 or below; at radius 5 the right pixel is 1275 >> 4 = 79.
    for (const auto& c : cases) {
        QImage image = alphaRow({0, 255});
        Image::blurImage(image, image.rect(), c.radius, true);
        EXPECT_EQ(alphas(image), c.expected) << "radius " << c.radius;
    }
}

TEST(BlurImageTest, ThreePixelRowTruncatesEachStep)
{
    // Weight 14: left to right [0, 140, 17] (2240 and 280 sixteenths), right to left from 272: 1994 (124),
    // then 1994 - 1744 = 250 (15).
    QImage image = alphaRow({0, 160, 0});
    // Radius 1 gives weight 14, as in the row goldens.
    Image::blurImage(image, image.rect(), 1, true);
    EXPECT_EQ(alphas(image), (std::vector<int>{15, 124, 17}));
}

TEST(BlurImageTest, FourPassesOverEveryChannel)
{
    // Weight 1 over a 2x2 image, every byte alike: columns down [[255,0],[239,0]], rows right
    // [[255,239],[239,224]], columns up [[240,224],[239,224]], rows left [[225,224],[224,224]].
    QImage image(2, 2, QImage::Format_ARGB32_Premultiplied);
    image.fill(0);
    image.setPixel(0, 0, 0xFFFFFFFFu);
    // Radius 40 is past 18, so the weight is 1; alphaOnly false blurs all four bytes, which start
    // alike and so stay alike.
    Image::blurImage(image, image.rect(), 40, false);
    EXPECT_EQ(image.pixel(0, 0), 0xE1E1E1E1u);
    EXPECT_EQ(image.pixel(1, 0), 0xE0E0E0E0u);
    EXPECT_EQ(image.pixel(0, 1), 0xE0E0E0E0u);
    EXPECT_EQ(image.pixel(1, 1), 0xE0E0E0E0u);
}

TEST(BlurImageTest, AlphaOnlyLeavesColourBytesAndTheRectangleBoundsTheWork)
{
    QImage image(3, 1, QImage::Format_ARGB32_Premultiplied);
    image.setPixel(0, 0, qRgba(0, 0, 0, 0));
    image.setPixel(1, 0, qRgba(50, 60, 70, 255));
    image.setPixel(2, 0, qRgba(200, 200, 200, 255));
    // The rectangle covers only the first two pixels: they match the radius 1 golden, pixel 1
    // keeps its colour bytes under the lower alpha, and pixel 2 is untouched.
    Image::blurImage(image, QRect(0, 0, 2, 1), 1, true);
    EXPECT_EQ(image.pixel(0, 0), qRgba(0, 0, 0, 27));
    EXPECT_EQ(image.pixel(1, 0), qRgba(50, 60, 70, 223));
    EXPECT_EQ(image.pixel(2, 0), qRgba(200, 200, 200, 255));

    // A rectangle reaching past the image is clipped to it.
    QImage clipped = alphaRow({0, 255});
    Image::blurImage(clipped, QRect(-5, -5, 50, 50), 1, true);
    EXPECT_EQ(alphas(clipped), (std::vector<int>{27, 223}));
}

TEST(BlurImageTest, NoRadiusConvertsTheFormatButKeepsThePixels)
{
    QImage image(2, 1, QImage::Format_RGB32);
    image.setPixel(0, 0, qRgb(10, 20, 30));
    image.setPixel(1, 0, qRgb(200, 100, 0));
    // The format becomes premultiplied even with nothing to blur; the opaque pixels read back
    // unchanged.
    Image::blurImage(image, image.rect(), 0, false);
    EXPECT_EQ(image.format(), QImage::Format_ARGB32_Premultiplied);
    EXPECT_EQ(image.pixel(0, 0), qRgb(10, 20, 30));
    EXPECT_EQ(image.pixel(1, 0), qRgb(200, 100, 0));
}

QImage decode(const Image::ImageData& data)
{
    // QImage::fromData detects the format from the bytes, so decoding also checks what encodeImage
    // wrote.
    return QImage::fromData(data.bytes->data(), static_cast<int>(data.bytes->size()));
}

TEST(EncodeImageTest, WritesTheFormatOfTheMimeTypeIntoNewBytes)
{
    QImage image(4, 3, QImage::Format_RGB32);
    image.fill(qRgb(255, 0, 0));
    image.setPixel(1, 1, qRgb(0, 0, 255));

    Image::ImageData png;
    png.mimeType = CefString("image/png");
    Image::encodeImage(png, image);
    ASSERT_GE(png.byteCount(), 8u);
    // The first four bytes of the PNG signature.
    EXPECT_EQ(std::vector<std::uint8_t>(png.bytes->begin(), png.bytes->begin() + 4),
        (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'}));
    // PNG is lossless, so the pixels decode back exactly; the JPEG below is checked only for its
    // start marker and size.
    EXPECT_EQ(decode(png).convertToFormat(QImage::Format_RGB32), image);

    Image::ImageData jpeg;
    jpeg.mimeType = CefString("image/jpeg");
    const Image::ImageData before = jpeg;
    Image::encodeImage(jpeg, image);
    ASSERT_GE(jpeg.byteCount(), 2u);
    EXPECT_EQ((*jpeg.bytes)[0], 0xFF);
    EXPECT_EQ((*jpeg.bytes)[1], 0xD8);
    EXPECT_EQ(decode(jpeg).size(), image.size());
    // Encoding gives jpeg new bytes, so the earlier copy still holds its empty vector.
    EXPECT_TRUE(before.empty()) << "a copy keeps the vector it shared";
}

TEST(EncodeImageTest, NothingEncodedKeepsTheOldBytes)
{
    Image::ImageData data;
    data.mimeType = CefString("image/png");
    data.bytes = std::make_shared<const Image::ImageData::Bytes>(Image::ImageData::Bytes{1, 2, 3});
    const auto old = data.bytes;
    // A null image encodes to nothing, so the same shared pointer stays.
    Image::encodeImage(data, QImage());
    EXPECT_EQ(data.bytes, old);
}

} // namespace
