// Decoding of a relayed frame as the receive thread does it: the JPEG decoder on any bytes, for a
// picture painted at any size. Input: [painted width / 8, 1 byte][painted height / 8, 1 byte]
// [the JPEG file]. A frame comes out null, or as a 32-bit RGB image of its picture's size divided
// by 1, 2, 4 or 8 (rounded up) that still covers the painted size, its pixels opaque, and never
// for a picture larger than Qt's reader takes. The seeds include hostile frames: 12 KB of a
// flat 8000x8000 picture in 642 scans (a minute of decoding before such frames were refused),
// 101 scans, and a header claiming more pixels than Qt's reader takes.

#include "fuzz_support.h"

#include "client_app/internal/jpeg_decoder.h"
#include "core/picture_size.h"

using sv::client_app::JpegDecoder;

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    sv::fuzz::init(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2)
        return 0;
    static JpegDecoder decoder; // one per receive thread, kept across frames as there
    const QSize painted(data[0] * 8, data[1] * 8);
    const QImage frame = decoder.decode(QByteArrayView(data + 2, qsizetype(size - 2)), painted);
    if (frame.isNull())
        return 0;
    if (frame.format() != QImage::Format_RGB32)
        sv::fuzz::fail("a frame that is not RGB32");
    const QSize picture = sv::picture_size(frame);
    if (!JpegDecoder::within_size_limit(picture))
        sv::fuzz::fail("a frame of a picture larger than Qt's reader takes");
    const int divisor = JpegDecoder::scale_divisor(picture, painted);
    const auto scaled = [divisor](int length) { return (length + divisor - 1) / divisor; };
    if (frame.size() != QSize(scaled(picture.width()), scaled(picture.height())))
        sv::fuzz::fail("a frame of another size than its picture at the chosen scale");
    if (divisor > 1 && (frame.width() < painted.width() || frame.height() < painted.height()))
        sv::fuzz::fail("a scaled frame smaller than it is painted");
    for (const int y : {0, frame.height() - 1}) {
        const auto *row = reinterpret_cast<const QRgb *>(frame.constScanLine(y));
        for (int x = 0; x < frame.width(); ++x) {
            if (qAlpha(row[x]) != 255)
                sv::fuzz::fail("a frame pixel that is not opaque");
        }
    }
    return 0;
}
