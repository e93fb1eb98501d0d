#include "jpeg_decoder.h"

#include "core/picture_size.h"

#include <QImageReader>
#include <QtGlobal>

#include <turbojpeg.h>

namespace sv::client_app {

namespace {

// The byte order of QImage::Format_RGB32 (0xffRRGGBB in a 32-bit word); libjpeg-turbo fills
// the padding byte with 0xff.
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
constexpr int kPixelFormat = TJPF_BGRX;
#else
constexpr int kPixelFormat = TJPF_XRGB;
#endif

} // namespace

JpegDecoder::JpegDecoder()
    : _handle(tjInitDecompress()) {}

JpegDecoder::~JpegDecoder() {
    if (_handle != nullptr)
        tjDestroy(_handle);
}

// A decompressor that failed on a damaged file can fail the next, whole one (libjpeg-turbo
// 2.1 keeps state from the broken file): a new one takes its place.
void JpegDecoder::_renew_handle() {
    if (_handle != nullptr)
        tjDestroy(_handle);
    _handle = tjInitDecompress();
}

int JpegDecoder::scale_divisor(QSize picture, QSize painted) {
    if (picture.isEmpty() || painted.isEmpty())
        return 1;
    int divisor = 1;
    for (const int next : {2, 4, 8}) {
        const tjscalingfactor factor{1, next};
        if (TJSCALED(picture.width(), factor) < painted.width() ||
            TJSCALED(picture.height(), factor) < painted.height())
            break;
        divisor = next;
    }
    return divisor;
}

QImage JpegDecoder::_buffer(QSize size) {
    for (QImage &earlier : _recent) {
        if (earlier.size() == size && earlier.isDetached()) {
            QImage image = std::move(earlier);
            earlier = QImage();
            return image;
        }
    }
    return QImage(size, QImage::Format_RGB32);
}

QImage JpegDecoder::decode(QByteArrayView jpeg, QSize painted) {
    const auto *data = reinterpret_cast<const unsigned char *>(jpeg.data());
    const auto length = static_cast<unsigned long>(jpeg.size());
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colorspace = 0;
    if (_handle == nullptr || jpeg.isEmpty() ||
        tjDecompressHeader3(_handle, data, length, &width, &height, &subsampling, &colorspace) !=
            0) {
        _renew_handle();
        return QImage();
    }
    const QSize picture(width, height);
    if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK) {
        // libjpeg-turbo gives no RGB of these; Qt's reader converts them (at full size).
        QImage image = QImage::fromData(jpeg, "JPG").convertToFormat(QImage::Format_RGB32);
        if (!image.isNull())
            set_picture_size(image, picture);
        return image;
    }
    const tjscalingfactor factor{1, scale_divisor(picture, painted)};
    const QSize decoded(TJSCALED(width, factor), TJSCALED(height, factor));
    // A header may claim up to 65500 x 65500 pixels: no more memory than Qt's own image reader
    // would give one image.
    const qint64 limit = qint64(QImageReader::allocationLimit()) * 1024 * 1024;
    if (limit > 0 && qint64(decoded.width()) * decoded.height() * 4 > limit)
        return QImage();
    QImage image = _buffer(decoded);
    if (image.isNull())
        return QImage(); // out of memory
    // Any warning ends the decode and drops the frame. libjpeg reports a truncated file
    // ("Premature end of JPEG file") and damaged data ("Corrupt JPEG data: ...") as warnings and
    // fills what is missing with grey; and libjpeg-turbo 2.1 reports some broken file structures
    // with the warning code too, leaving the picture unwritten, so the code cannot tell a whole
    // picture from a broken one.
    if (tjDecompress2(_handle, data, length, image.bits(), image.width(),
                      static_cast<int>(image.bytesPerLine()), image.height(), kPixelFormat,
                      TJFLAG_STOPONWARNING) != 0) {
        _renew_handle();
        _recent[_next] = std::move(image); // the buffer serves the next frame
        return QImage();
    }
    set_picture_size(image, picture);
    _recent[_next] = image;
    _next = (_next + 1) % _recent.size();
    return image;
}

} // namespace sv::client_app
