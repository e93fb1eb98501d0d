#pragma once
// Decoding of relayed JPEG frames with libjpeg-turbo, straight into 32-bit RGB images
// (QImage::Format_RGB32), at a reduced scale when the picture is painted that small. Owned by one
// receive thread; not thread-safe on its own.

#include <QByteArrayView>
#include <QImage>
#include <QSize>

#include <array>
#include <cstddef>

namespace sv::client_app {

class JpegDecoder {
public:
    JpegDecoder();
    ~JpegDecoder();
    JpegDecoder(const JpegDecoder &) = delete;
    JpegDecoder &operator=(const JpegDecoder &) = delete;

    // The divisor (1, 2, 4 or 8) of the smallest decode that still covers `painted` device
    // pixels of a picture of `picture` pixels: a picture painted at half its size or less is
    // decoded at a half, a quarter or an eighth. An empty `painted` means full size.
    static int scale_divisor(QSize picture, QSize painted);

    // Decodes one JPEG file for painting at `painted` device pixels (empty: full size). The
    // image carries the picture's own size (sv::picture_size) whatever the scale. A null image
    // when the bytes are no JPEG, when the decoded image would be larger than Qt's image reader
    // allows (QImageReader::allocationLimit), or when the decoder reports any error or warning
    // (a truncated file, corrupt data): such a frame is dropped rather than shown half grey.
    QImage decode(QByteArrayView jpeg, QSize painted = QSize());

private:
    // An image of `size` for the next decode: the buffer of an earlier frame that nobody holds
    // any more when there is one (a decoded 1080p frame is 8 MiB; mapping and faulting in fresh
    // memory for each costs about a tenth of the decoding), else a new one.
    QImage _buffer(QSize size);

    void _renew_handle();

    void *_handle = nullptr;
    std::array<QImage, 3> _recent;
    std::size_t _next = 0;
};

} // namespace sv::client_app
