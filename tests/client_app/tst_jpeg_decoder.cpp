// The relay's libjpeg-turbo decoder against Qt's own JPEG reader: the same pixels, damaged frames
// dropped, scaled decodes that keep the picture's size, and buffers reused only when free.

#include "client_app/internal/jpeg_decoder.h"
#include "core/picture_size.h"
#include "support/video_sender.h"

#include <QBuffer>
#include <QImageWriter>
#include <QPainter>
#include <QTest>

#include <cstring>

using sv::client_app::JpegDecoder;
using sv::test::VideoSender;

namespace {

QByteArray encode(const QImage &image, int quality, bool progressive = false) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "JPG");
    writer.setQuality(quality);
    writer.setProgressiveScanWrite(progressive);
    writer.write(image);
    return bytes;
}

// A picture with hard edges and fine detail, where any difference of the inverse DCT or of the
// chroma upsampling would show.
QImage detailed(QSize size, QImage::Format format = QImage::Format_RGB32) {
    QImage image(size, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient gradient(0, 0, size.width(), size.height());
    gradient.setColorAt(0, QColor(250, 40, 10));
    gradient.setColorAt(1, QColor(10, 90, 240));
    p.fillRect(image.rect(), gradient);
    p.setPen(QColor(255, 255, 0));
    for (int x = 0; x < size.width(); x += 7)
        p.drawLine(x, 0, size.width() - x, size.height());
    p.end();
    return image.convertToFormat(format);
}

// True when both images hold the same 32-bit words, row by row (alpha byte included).
bool same_words(const QImage &a, const QImage &b) {
    if (a.size() != b.size() || a.format() != b.format())
        return false;
    for (int y = 0; y < a.height(); ++y) {
        if (std::memcmp(a.constScanLine(y), b.constScanLine(y), std::size_t(a.width()) * 4) != 0)
            return false;
    }
    return true;
}

} // namespace

class TstJpegDecoder : public QObject {
    Q_OBJECT
private slots:
    void same_pixels_as_qt_data();
    void same_pixels_as_qt();
    void damaged_frame_dropped_data();
    void damaged_frame_dropped();
    void scale_divisor_data();
    void scale_divisor();
    void scaled_decode_keeps_picture_size_data();
    void scaled_decode_keeps_picture_size();
    void held_frames_untouched_free_buffers_reused();
};

void TstJpegDecoder::same_pixels_as_qt_data() {
    QTest::addColumn<QByteArray>("jpeg");
    QTest::addRow("camera-like 1280x720") << VideoSender::make_scene_jpeg(QSize(1280, 720), 3);
    QTest::addRow("odd size 333x201, quality 95") << encode(detailed(QSize(333, 201)), 95);
    QTest::addRow("quality 30") << encode(detailed(QSize(640, 360)), 30);
    QTest::addRow("progressive") << encode(detailed(QSize(320, 240)), 85, true);
    QTest::addRow("one pixel") << encode(detailed(QSize(1, 1)), 85);
}

// Qt's reader decodes with the same library at its default settings (accurate integer inverse
// DCT, smooth chroma upsampling): the pictures must be identical, not merely close.
void TstJpegDecoder::same_pixels_as_qt() {
    QFETCH(QByteArray, jpeg);
    const QImage expected = QImage::fromData(jpeg, "JPG");
    QCOMPARE(expected.format(), QImage::Format_RGB32);
    JpegDecoder decoder;
    const QImage frame = decoder.decode(jpeg);
    QCOMPARE(frame.format(), QImage::Format_RGB32);
    QCOMPARE(frame.size(), expected.size());
    QCOMPARE(sv::picture_size(frame), expected.size());
    QVERIFY(same_words(frame, expected));
}

void TstJpegDecoder::damaged_frame_dropped_data() {
    QTest::addColumn<QByteArray>("jpeg");
    const QByteArray whole = VideoSender::make_scene_jpeg(QSize(640, 360), 5);
    QTest::addRow("cut in half") << whole.left(whole.size() / 2);
    QTest::addRow("cut before its last 100 bytes") << whole.left(whole.size() - 100);
    QTest::addRow("header only") << whole.left(600);
    QByteArray corrupt = whole;
    // A marker in the middle of the entropy-coded data.
    corrupt.replace(corrupt.size() / 2, 2, QByteArray("\xff\xd4", 2));
    QTest::addRow("marker inside the scan") << corrupt;
    QTest::addRow("not a JPEG") << QByteArray(2000, 'x');
    QTest::addRow("empty") << QByteArray();
}

// Qt shows such a frame with the missing part grey; it must not be shown at all.
void TstJpegDecoder::damaged_frame_dropped() {
    QFETCH(QByteArray, jpeg);
    JpegDecoder decoder;
    QVERIFY(decoder.decode(jpeg).isNull());
    // The decoder goes on with the next good frame.
    const QByteArray good = VideoSender::make_jpeg(QSize(64, 48), Qt::darkCyan);
    QVERIFY(same_words(decoder.decode(good), QImage::fromData(good, "JPG")));
}

void TstJpegDecoder::scale_divisor_data() {
    QTest::addColumn<QSize>("picture");
    QTest::addColumn<QSize>("painted");
    QTest::addColumn<int>("divisor");
    QTest::addRow("unknown") << QSize(1920, 1080) << QSize() << 1;
    QTest::addRow("larger than the picture") << QSize(1280, 720) << QSize(2560, 1440) << 1;
    QTest::addRow("just over half") << QSize(1920, 1080) << QSize(961, 541) << 1;
    QTest::addRow("exactly half") << QSize(1920, 1080) << QSize(960, 540) << 2;
    QTest::addRow("4K in the window") << QSize(3840, 2160) << QSize(1016, 572) << 2;
    QTest::addRow("a quarter") << QSize(3840, 2160) << QSize(960, 540) << 4;
    QTest::addRow("tiny") << QSize(3840, 2160) << QSize(100, 56) << 8;
    QTest::addRow("odd size rounds up") << QSize(1917, 1079) << QSize(959, 540) << 2;
    QTest::addRow("height decides") << QSize(1000, 1000) << QSize(250, 300) << 2;
}

void TstJpegDecoder::scale_divisor() {
    QFETCH(QSize, picture);
    QFETCH(QSize, painted);
    QFETCH(int, divisor);
    QCOMPARE(JpegDecoder::scale_divisor(picture, painted), divisor);
}

void TstJpegDecoder::scaled_decode_keeps_picture_size_data() {
    QTest::addColumn<QSize>("picture");
    QTest::addColumn<QSize>("painted");
    QTest::addColumn<QSize>("decoded");
    QTest::addRow("full") << QSize(640, 360) << QSize(640, 360) << QSize(640, 360);
    QTest::addRow("half") << QSize(640, 360) << QSize(300, 160) << QSize(320, 180);
    QTest::addRow("eighth, odd size") << QSize(643, 361) << QSize(50, 40) << QSize(81, 46);
}

// A frame decoded small still reports its picture's own size, and shows the same picture.
void TstJpegDecoder::scaled_decode_keeps_picture_size() {
    QFETCH(QSize, picture);
    QFETCH(QSize, painted);
    QFETCH(QSize, decoded);
    const QImage source = detailed(picture);
    const QByteArray jpeg = encode(source, 90);
    JpegDecoder decoder;
    const QImage frame = decoder.decode(jpeg, painted);
    QCOMPARE(frame.size(), decoded);
    QCOMPARE(frame.format(), QImage::Format_RGB32);
    QCOMPARE(sv::picture_size(frame), picture);
    // Corners of the picture land in the frame's corners.
    const QImage reference =
        source.scaled(decoded, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    for (const QPoint at : {QPoint(2, 2), QPoint(decoded.width() - 3, decoded.height() - 3)}) {
        const QColor a = frame.pixelColor(at);
        const QColor b = reference.pixelColor(at);
        QVERIFY2(std::abs(a.red() - b.red()) + std::abs(a.blue() - b.blue()) < 60,
                 qPrintable(a.name() + " vs " + b.name()));
    }
}

// A frame still held by its owner is never written over; a frame let go lends its buffer to the
// next frame of its size.
void TstJpegDecoder::held_frames_untouched_free_buffers_reused() {
    const QByteArray red = VideoSender::make_jpeg(QSize(320, 240), Qt::red);
    const QByteArray blue = VideoSender::make_jpeg(QSize(320, 240), Qt::blue);
    JpegDecoder decoder;
    QImage held = decoder.decode(red);
    const QImage red_copy = held.copy();
    const uchar *held_bits = held.constBits();
    for (int i = 0; i < 5; ++i) {
        const QImage other = decoder.decode(i % 2 ? red : blue);
        QVERIFY(!other.isNull());
        QVERIFY(other.constBits() != held_bits);
    }
    QVERIFY(same_words(held, red_copy));
    held = QImage();
    QImage last = decoder.decode(red);
    const uchar *last_bits = last.constBits();
    last = QImage();
    const QImage next = decoder.decode(blue);
    QCOMPARE(next.constBits(), last_bits);
    QVERIFY(same_words(next, QImage::fromData(blue, "JPG")));
}

QTEST_GUILESS_MAIN(TstJpegDecoder)
#include "tst_jpeg_decoder.moc"
