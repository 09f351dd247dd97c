// Pixel work on decoded images for the image cache: the blur behind "kelvra-blur" and the encoding of a
// processed image back into bytes.
#pragma once

class QImage;
class QRect;

namespace Kelvra {
namespace Image {

struct ImageData;

// An exponential blur in place over the rectangle (edges included, clipped to the image); a radius below
// 1 changes no pixel. The image becomes ARGB32 premultiplied. With alphaOnly only the alpha bytes blur.
void blurImage(QImage& image, const QRect& rect, int radius, bool alphaOnly);

// Encodes the image in the format of the data's MIME type; the data gets a new byte vector when the
// encoding gives bytes and keeps its old one otherwise.
void encodeImage(ImageData& data, const QImage& image);

} // namespace Image
} // namespace Kelvra
