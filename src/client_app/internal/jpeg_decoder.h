#pragma once
// Decoding of relayed JPEG frames with libjpeg-turbo, straight into 32-bit RGB images
// (QImage::Format_RGB32), at a reduced scale when the picture is painted that small, to the
// same pixels as Qt's own JPEG reader. Owned by one receive thread; not thread-safe on its own.

#include <QByteArrayView>
#include <QImage>
#include <QSize>

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>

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

    // The most scans a frame may have. Encoders write one scan, or three (one a component), or
    // a progression of about ten (libjpeg, mozjpeg, Pillow, ImageMagick); Chrome and Android
    // (Skia) give a file up at its 100th scan, so no encoder in use writes that many. Each scan
    // is a pass over the whole picture: 12 KB of a flat 8000x8000 picture in 642 scans cost
    // half a minute of decoding.
    static constexpr int kMaxScans = 100;

    // The scans (SOS markers) of a file, from a walk over its markers (segments skipped by their
    // length, scan data up to the next marker); counting ends once it passes `stop_after`.
    static int count_scans(QByteArrayView jpeg, int stop_after = kMaxScans);

    // Whether Qt's image reader takes a picture of this size: it refuses one whose 32-bit image
    // would exceed QImageReader::allocationLimit(), whatever the size it is read at.
    static bool within_size_limit(QSize picture);

    // The work of a decode is counted in coefficient blocks decoded: the picture's blocks (all
    // components) times its scans. A 4K picture (3840x2160) at full colour resolution holds
    // 388,800 blocks, and the progressions encoders write have about ten scans; a decode of
    // more than twice that work (an 8K picture at 4:2:0 in ten scans is just that) is costly:
    // no camera or encoder in use writes such frames.
    static constexpr qint64 kCostlyWork = 2 * (3840 / 8) * (2160 / 8) * 3 * 10;

    // Decodes one JPEG file for painting at `painted` device pixels (empty: full size). The
    // image carries the picture's own size (sv::picture_size) whatever the scale. A null image
    // when the bytes are no JPEG Qt's reader would read, when the picture is larger than Qt's
    // reader allows (by its full size), when what the decode allocates is larger than that same
    // limit (the image it writes and, for a file of several scans, the coefficients of the
    // whole picture), when the file has more than kMaxScans scans, or when the picture would be
    // incomplete or wrong: scan data that ends early or is corrupt (Qt's reader would show it
    // half grey). Stray bytes between markers, or a missing EOI after complete scan data, leave
    // a frame whole. When `cancel` turns true the decode ends within a row of macroblocks, with
    // a null image. A costly decode (see kCostlyWork) asks `newer_frame_waiting` at every row
    // of macroblocks and gives way, with a null image, when it answers true; any other decode
    // never asks, so a stream of real frames never loses one to the frames beside it.
    QImage decode(QByteArrayView jpeg, QSize painted = QSize(),
                  const std::atomic<bool> *cancel = nullptr,
                  const std::function<bool()> &newer_frame_waiting = {});

private:
    // An image of `size` for the next decode: the buffer of an earlier frame that nobody holds
    // any more when there is one (a decoded 1080p frame is 8 MiB; mapping and faulting in fresh
    // memory for each costs about a tenth of the decoding), else a new one.
    QImage _buffer(QSize size);

    std::array<QImage, 3> _recent;
    std::size_t _next = 0;
};

} // namespace sv::client_app
