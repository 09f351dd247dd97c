#include "web/Image/ImageTransforms.h"

#include <array>
#include <cstdint>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QRect>

#include "web/Image/ImageData.h"
#include "web/Image/UrlUtils.h"

namespace Kelvra {
namespace Image {

namespace {

// The weight of each new pixel in sixteenths: heavier for small radii, so they blur less.
int blurWeight(int radius)
{
    static const std::array<int, 17> weights{14, 10, 8, 6, 5, 5, 4, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2};
    if (radius < 1)
        return 16;
    if (radius > 17)
        return 1;
    return weights[static_cast<std::size_t>(radius - 1)];
}

// One line of the blur: count pixels from first, step bytes apart. Accumulators keep four fractional
// bits; the first pixel only seeds them.
void blurLine(std::uint8_t* first, int count, std::ptrdiff_t step, int weight, int firstChannel)
{
    std::array<int, 4> acc{};
    for (int channel = firstChannel; channel < 4; ++channel)
        acc[channel] = first[channel] << 4;
    std::uint8_t* pixel = first;
    for (int i = 1; i < count; ++i) {
        pixel += step;
        for (int channel = firstChannel; channel < 4; ++channel) {
            acc[channel] += ((pixel[channel] << 4) - acc[channel]) * weight / 16;
            pixel[channel] = static_cast<std::uint8_t>(acc[channel] >> 4);
        }
    }
}

} // namespace

void blurImage(QImage& image, const QRect& rect, int radius, bool alphaOnly)
{
    const int weight = blurWeight(radius);
    if (image.format() != QImage::Format_ARGB32_Premultiplied)
        image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QRect area = rect.intersected(image.rect());
    if (area.isEmpty() || weight == 16)
        return;
    // Byte 3 of a pixel in memory is its alpha on this little-endian platform.
    const int firstChannel = alphaOnly ? 3 : 0;
    const std::ptrdiff_t row = image.bytesPerLine();
    const int width = area.width();
    const int height = area.height();
    auto at = [&](int x, int y) { return image.scanLine(y) + x * 4; };
    for (int x = area.left(); x <= area.right(); ++x)
        blurLine(at(x, area.top()), height, row, weight, firstChannel);
    for (int y = area.top(); y <= area.bottom(); ++y)
        blurLine(at(area.left(), y), width, 4, weight, firstChannel);
    for (int x = area.left(); x <= area.right(); ++x)
        blurLine(at(x, area.bottom()), height, -row, weight, firstChannel);
    for (int y = area.top(); y <= area.bottom(); ++y)
        blurLine(at(area.right(), y), width, -4, weight, firstChannel);
}

void encodeImage(ImageData& data, const QImage& image)
{
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, imageFormatForMimeType(data.mimeType).c_str(), -1);
    if (encoded.isEmpty())
        return;
    data.bytes = std::make_shared<const ImageData::Bytes>(encoded.begin(), encoded.end());
}

} // namespace Image
} // namespace Kelvra
