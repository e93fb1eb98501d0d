// The relay's libjpeg-turbo decoder against Qt's own JPEG reader: the same pixels for what real
// encoders write (ffmpeg, ImageMagick, Pillow, Qt, libjpeg's less common modes), stray bytes
// and a missing EOI shown as Qt shows them, incomplete or corrupt frames dropped, Qt's size limit
// on the picture and on what a decode allocates, a scan limit, cancelling, costly decodes giving
// way, scaled decodes that keep the picture's size, and buffers reused only when free.

#include "client_app/internal/jpeg_decoder.h"
#include "core/picture_size.h"
#include "support/jpeg_forge.h"
#include "support/video_sender.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QLoggingCategory>
#include <QPainter>
#include <QRegularExpression>
#include <QTest>

#include <atomic>
#include <cstring>

using sv::client_app::JpegDecoder;
using sv::test::forge_jpeg;
using sv::test::ForgeOptions;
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

QByteArray data_file(const QString &name) {
    QFile file(QStringLiteral(SV_TEST_DATA_DIR "/") + name);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing test data %s", qPrintable(name));
    return file.readAll();
}

// The files real encoders wrote (tests/client_app/data/README.md says how).
const QStringList kEncoderFiles = {"ffmpeg_mjpeg_420.jpg",        "ffmpeg_mjpeg_422.jpg",
                                   "imagemagick_baseline.jpg",    "imagemagick_odd_size.jpg",
                                   "imagemagick_progressive.jpg", "imagemagick_grey.jpg",
                                   "imagemagick_cmyk.jpg",        "pillow_baseline.jpg",
                                   "pillow_progressive.jpg",      "pillow_444.jpg"};

// What Qt's reader shows, as 32-bit RGB (it reads grey pictures as 8-bit grey).
QImage qt_picture(const QByteArray &jpeg) {
    return QImage::fromData(jpeg, "JPG").convertToFormat(QImage::Format_RGB32);
}

// Where the markers of a file stand (the offset of each marker's 0xFF, restart markers
// included), walking segments by their length and scan data up to the next marker.
struct Marker {
    uchar code;
    qsizetype at;
};
QList<Marker> markers(const QByteArray &jpeg) {
    QList<Marker> found;
    const auto *bytes = reinterpret_cast<const uchar *>(jpeg.constData());
    qsizetype at = 0;
    while (at + 3 < jpeg.size()) {
        const uchar code = bytes[at + 1];
        if (bytes[at] != 0xFF || code == 0x00 || code == 0xFF) {
            ++at;
            continue;
        }
        found.append({code, at});
        if (code == 0xD9)
            break;
        const bool alone = code == 0xD8 || code == 0x01 || (code >= 0xD0 && code <= 0xD7);
        at += 2 + (alone ? 0 : (bytes[at + 2] << 8) | bytes[at + 3]);
    }
    return found;
}

qsizetype first_marker(const QByteArray &jpeg, uchar code) {
    for (const Marker &marker : markers(jpeg)) {
        if (marker.code == code)
            return marker.at;
    }
    return -1;
}

qsizetype last_marker(const QByteArray &jpeg, uchar code) {
    qsizetype last = -1;
    for (const Marker &marker : markers(jpeg)) {
        if (marker.code == code)
            last = marker.at;
    }
    return last;
}

// The middle of the last scan's data.
qsizetype middle_of_last_scan(const QByteArray &jpeg) {
    const qsizetype sos = last_marker(jpeg, 0xDA);
    const qsizetype data = sos + 2 + ((uchar(jpeg[sos + 2]) << 8) | uchar(jpeg[sos + 3]));
    return (data + jpeg.size() - 2) / 2;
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
    void initTestCase();
    void cleanup();
    void same_pixels_as_qt_data();
    void same_pixels_as_qt();
    void stray_bytes_and_missing_eoi_shown_whole_data();
    void stray_bytes_and_missing_eoi_shown_whole();
    void incomplete_or_corrupt_frame_dropped_data();
    void incomplete_or_corrupt_frame_dropped();
    void picture_size_limited_as_qt_data();
    void picture_size_limited_as_qt();
    void decode_allocation_limited_data();
    void decode_allocation_limited();
    void costly_decode_gives_way_data();
    void costly_decode_gives_way();
    void scans_beyond_the_limit_refused_data();
    void scans_beyond_the_limit_refused();
    void cancelled_decode_gives_nothing_data();
    void cancelled_decode_gives_nothing();
    void scale_divisor_data();
    void scale_divisor();
    void scaled_decode_keeps_picture_size_data();
    void scaled_decode_keeps_picture_size();
    void held_frames_untouched_free_buffers_reused();

private:
    int _allocation_limit = QImageReader::allocationLimit();
};

void TstJpegDecoder::initTestCase() {
    // Qt's reader names every stray byte it meets; the tests say what they expect instead.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.gui.imageio.jpeg.warning=false"));
}

void TstJpegDecoder::cleanup() {
    QImageReader::setAllocationLimit(_allocation_limit);
}

void TstJpegDecoder::same_pixels_as_qt_data() {
    QTest::addColumn<QByteArray>("jpeg");
    QTest::addRow("camera-like 1280x720") << VideoSender::make_scene_jpeg(QSize(1280, 720), 3);
    QTest::addRow("odd size 333x201, quality 95") << encode(detailed(QSize(333, 201)), 95);
    QTest::addRow("quality 30") << encode(detailed(QSize(640, 360)), 30);
    QTest::addRow("progressive") << encode(detailed(QSize(320, 240)), 85, true);
    QTest::addRow("one pixel") << encode(detailed(QSize(1, 1)), 85);
    for (const QString &name : kEncoderFiles)
        QTest::addRow("%s", qPrintable(name)) << data_file(name);
    const ForgeOptions odd = ForgeOptions().sized(QSize(97, 61));
    QTest::addRow("arithmetic-coded") << forge_jpeg(odd.arithmetic_coded());
    QTest::addRow("arithmetic-coded progression")
        << forge_jpeg(odd.arithmetic_coded().with_scans(14));
    QTest::addRow("restart markers") << forge_jpeg(odd.restarting_every(1));
    QTest::addRow("one scan per component") << forge_jpeg(odd.with_scans(0));
}

// Qt's reader decodes with the same library at its default settings (accurate integer inverse
// DCT, smooth chroma upsampling): the pictures must be identical, not merely close.
void TstJpegDecoder::same_pixels_as_qt() {
    QFETCH(QByteArray, jpeg);
    const QImage expected = qt_picture(jpeg);
    QVERIFY(!expected.isNull());
    JpegDecoder decoder;
    const QImage frame = decoder.decode(jpeg);
    QCOMPARE(frame.format(), QImage::Format_RGB32);
    QCOMPARE(frame.size(), expected.size());
    QCOMPARE(sv::picture_size(frame), expected.size());
    QVERIFY(same_words(frame, expected));
}

void TstJpegDecoder::stray_bytes_and_missing_eoi_shown_whole_data() {
    QTest::addColumn<QByteArray>("clean");
    QTest::addColumn<QByteArray>("jpeg");
    QList<std::pair<QString, QByteArray>> files;
    for (const QString &name : kEncoderFiles)
        files.append({name, data_file(name)});
    files.append({"restart markers", forge_jpeg(ForgeOptions().restarting_every(1))});
    files.append({"one scan per component", forge_jpeg(ForgeOptions().with_scans(0))});
    for (const auto &[name, clean] : files) {
        // What many USB cameras write after the scan data.
        QTest::addRow("%s: bytes before EOI", qPrintable(name))
            << clean << QByteArray(clean).insert(clean.size() - 2, "\x00\x12\x34\x56\x00", 5);
        QTest::addRow("%s: bytes after SOI", qPrintable(name))
            << clean << QByteArray(clean).insert(2, "\x00\x17\x2a", 3);
        QTest::addRow("%s: bytes before DQT", qPrintable(name))
            << clean << QByteArray(clean).insert(first_marker(clean, 0xDB), "\x55\x00\x00", 3);
        QTest::addRow("%s: no EOI", qPrintable(name)) << clean << clean.chopped(2);
    }
}

// libjpeg warns about each of these, yet the picture is the clean file's to the last pixel; a
// relay of such a camera must show it.
void TstJpegDecoder::stray_bytes_and_missing_eoi_shown_whole() {
    QFETCH(QByteArray, clean);
    QFETCH(QByteArray, jpeg);
    const QImage expected = qt_picture(clean);
    QVERIFY(same_words(qt_picture(jpeg), expected));
    JpegDecoder decoder;
    const QImage frame = decoder.decode(jpeg);
    QVERIFY(!frame.isNull());
    QVERIFY(same_words(frame, expected));
}

void TstJpegDecoder::incomplete_or_corrupt_frame_dropped_data() {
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
    QList<std::pair<QString, QByteArray>> files;
    for (const QString &name : kEncoderFiles)
        files.append({name, data_file(name)});
    const ForgeOptions forged = ForgeOptions().sized(QSize(160, 120));
    files.append({"restart markers", forge_jpeg(forged.restarting_every(1))});
    files.append({"one scan per component", forge_jpeg(forged.with_scans(0))});
    for (const auto &[name, clean] : files) {
        const qsizetype middle = middle_of_last_scan(clean);
        QTest::addRow("%s: cut inside its last scan", qPrintable(name)) << clean.left(middle);
        // A marker where scan data belongs: the Huffman decoder runs out of bits before the
        // scan's end. (The arithmetic decoder takes a marker as the end of the data and goes on
        // with zeros, which a valid file may do too: it cannot tell.)
        QTest::addRow("%s: corrupt scan data", qPrintable(name))
            << QByteArray(clean).replace(middle, 2, "\xff\xd4", 2);
        if (first_marker(clean, 0xDA) != last_marker(clean, 0xDA)) {
            QTest::addRow("%s: cut before its last scan", qPrintable(name))
                << clean.left(last_marker(clean, 0xDA));
        }
    }
    const QByteArray arithmetic = forge_jpeg(forged.arithmetic_coded());
    QTest::addRow("arithmetic-coded: cut inside its scan")
        << arithmetic.left(middle_of_last_scan(arithmetic));
    // The arithmetic decoder reads zeros past the end of the data without a word, so whether
    // its last scan was whole cannot be told.
    QTest::addRow("arithmetic-coded: no EOI") << arithmetic.chopped(2);
    const QByteArray restarting = forge_jpeg(forged.restarting_every(1));
    QTest::addRow("restart markers: one lost")
        << QByteArray(restarting).remove(first_marker(restarting, 0xD0), 2);
    const QByteArray plain = data_file("pillow_baseline.jpg");
    QTest::addRow("two SOI markers") << QByteArray(plain).insert(2, "\x00\xff\xd8", 3);
}

// Qt shows such a frame with the missing part grey or smeared; it must not be shown at all.
void TstJpegDecoder::incomplete_or_corrupt_frame_dropped() {
    QFETCH(QByteArray, jpeg);
    JpegDecoder decoder;
    QVERIFY(decoder.decode(jpeg).isNull());
    // The decoder goes on with the next good frame.
    const QByteArray good = VideoSender::make_jpeg(QSize(64, 48), Qt::darkCyan);
    QVERIFY(same_words(decoder.decode(good), QImage::fromData(good, "JPG")));
}

void TstJpegDecoder::picture_size_limited_as_qt_data() {
    QTest::addColumn<QSize>("picture");
    QTest::addColumn<int>("scans");
    QTest::addColumn<QSize>("painted");
    QTest::addColumn<bool>("shown");
    // With the limit at 1 MB: a 512x512 picture takes exactly 1 MB at 32 bits a pixel.
    QTest::addRow("at the limit") << QSize(512, 512) << 1 << QSize() << true;
    QTest::addRow("at the limit, painted small") << QSize(512, 512) << 10 << QSize(64, 64) << true;
    QTest::addRow("one column over") << QSize(513, 512) << 1 << QSize() << false;
    // The decode would be small, but Qt's reader refuses the picture by its full size.
    QTest::addRow("one column over, painted small")
        << QSize(513, 512) << 10 << QSize(64, 64) << false;
    QTest::addRow("one row over, painted small") << QSize(512, 513) << 10 << QSize(64, 64) << false;
}

void TstJpegDecoder::picture_size_limited_as_qt() {
    QFETCH(QSize, picture);
    QFETCH(int, scans);
    QFETCH(QSize, painted);
    QFETCH(bool, shown);
    QImageReader::setAllocationLimit(1);
    const QByteArray jpeg = forge_jpeg(ForgeOptions().sized(picture).with_scans(scans));
    if (!shown)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Rejecting image"));
    QCOMPARE(!QImage::fromData(jpeg, "JPG").isNull(), shown);
    JpegDecoder decoder;
    const QImage frame = decoder.decode(jpeg, painted);
    QCOMPARE(!frame.isNull(), shown);
    if (shown)
        QCOMPARE(sv::picture_size(frame), picture);
}

void TstJpegDecoder::decode_allocation_limited_data() {
    QTest::addColumn<QByteArray>("jpeg");
    QTest::addColumn<QSize>("painted");
    QTest::addColumn<bool>("shown");
    // With the limit at 1 MB (1,048,576 bytes), every picture within what Qt's reader takes.
    // Colour at 4:2:0, 512x512: 6,144 blocks of coefficients, 786,432 bytes.
    const ForgeOptions colour = ForgeOptions().sized(QSize(512, 512));
    QTest::addRow("colour in ten scans, full size")
        << forge_jpeg(colour.with_scans(10)) << QSize() << false;
    // 786,432 bytes of coefficients and a 256x256 image of 262,144: exactly the limit.
    QTest::addRow("colour in ten scans, half size")
        << forge_jpeg(colour.with_scans(10)) << QSize(256, 256) << true;
    QTest::addRow("colour in one scan, full size") << forge_jpeg(colour) << QSize() << true;
    // Four components at 368x368: 8,464 blocks, 1,083,392 bytes of coefficients, however small
    // the image; the picture itself takes 541,696 bytes.
    const ForgeOptions cmyk = ForgeOptions().sized(QSize(368, 368)).in_cmyk();
    QTest::addRow("CMYK in ten scans, painted small")
        << forge_jpeg(cmyk.with_scans(10)) << QSize(46, 46) << false;
    QTest::addRow("CMYK arithmetic-coded in 100 scans, painted small")
        << forge_jpeg(cmyk.flat_cmyk().arithmetic_coded().with_scans(100)) << QSize(46, 46)
        << false;
    QTest::addRow("CMYK, one scan per component, painted small")
        << forge_jpeg(cmyk.with_scans(0)) << QSize(46, 46) << false;
    QTest::addRow("CMYK in one scan, full size") << forge_jpeg(cmyk) << QSize() << true;
    // 360x360: 8,100 blocks, 1,036,800 bytes, and an image of 45x45.
    QTest::addRow("CMYK in ten scans, 360x360 painted small")
        << forge_jpeg(cmyk.sized(QSize(360, 360)).with_scans(10)) << QSize(45, 45) << true;
}

// A file of several scans needs every coefficient of the whole picture while it decodes, at
// full size whatever the scale: that counts against the limit beside the image it writes.
void TstJpegDecoder::decode_allocation_limited() {
    QFETCH(QByteArray, jpeg);
    QFETCH(QSize, painted);
    QFETCH(bool, shown);
    QVERIFY(!jpeg.isEmpty());
    QImageReader::setAllocationLimit(1);
    const QImage qt = QImage::fromData(jpeg, "JPG");
    QVERIFY(!qt.isNull()); // Qt's reader counts the picture only
    JpegDecoder decoder;
    const QImage frame = decoder.decode(jpeg, painted);
    QCOMPARE(!frame.isNull(), shown);
    if (shown)
        QCOMPARE(sv::picture_size(frame), qt.size());
}

void TstJpegDecoder::costly_decode_gives_way_data() {
    QTest::addColumn<QByteArray>("jpeg");
    QTest::addColumn<QSize>("painted");
    QTest::addColumn<bool>("costly");
    // 262,144 blocks in 100 scans.
    QTest::addRow("4096x4096 grey in 100 scans")
        << data_file("slow_grey_4096x4096_100_scans.jpg") << QSize(512, 512) << true;
    QTest::addRow("4096x4096 grey in 100 scans, full size")
        << data_file("slow_grey_4096x4096_100_scans.jpg") << QSize() << true;
    for (const QString &name : kEncoderFiles)
        QTest::addRow("%s", qPrintable(name)) << data_file(name) << QSize() << false;
    // libjpeg's own progression, as Qt writes it.
    QTest::addRow("4K progressive")
        << encode(detailed(QSize(3840, 2160)), 90, true) << QSize() << false;
    QTest::addRow("4K progressive, painted small")
        << encode(detailed(QSize(3840, 2160)), 90, true) << QSize(1016, 572) << false;
    QTest::addRow("arithmetic-coded progression")
        << forge_jpeg(ForgeOptions().sized(QSize(1920, 1080)).arithmetic_coded().with_scans(14))
        << QSize() << false;
}

// Only a decode costlier than any real frame asks whether a newer frame waits, and it gives way
// when one does; a real frame decodes whole, whatever the answer would have been.
void TstJpegDecoder::costly_decode_gives_way() {
    QFETCH(QByteArray, jpeg);
    QFETCH(QSize, painted);
    QFETCH(bool, costly);
    QVERIFY(!jpeg.isEmpty());
    JpegDecoder decoder;
    int asked = 0;
    // A costly decode told twice that nothing waits goes on.
    const QImage frame = decoder.decode(jpeg, painted, nullptr, [&asked] { return ++asked == 3; });
    QCOMPARE(frame.isNull(), costly);
    QCOMPARE(asked, costly ? 3 : 0);
    if (!costly && painted.isEmpty())
        QVERIFY(same_words(frame, qt_picture(jpeg)));
    // The decoder goes on with the next frame.
    const QByteArray good = data_file("pillow_progressive.jpg");
    QVERIFY(
        same_words(decoder.decode(good, QSize(), nullptr, [] { return true; }), qt_picture(good)));
}

void TstJpegDecoder::scans_beyond_the_limit_refused_data() {
    QTest::addColumn<QByteArray>("jpeg");
    QTest::addColumn<int>("scans");
    const ForgeOptions grey = ForgeOptions().sized(QSize(40, 24)).in_grey();
    QTest::addRow("grey, 100 scans") << forge_jpeg(grey.with_scans(100)) << 100;
    QTest::addRow("grey, 101 scans") << forge_jpeg(grey.with_scans(101)) << 101;
    QTest::addRow("grey, every refinement") << forge_jpeg(grey.with_scans(642)) << 642;
    const ForgeOptions colour = ForgeOptions().sized(QSize(40, 24)).arithmetic_coded();
    QTest::addRow("colour, arithmetic, 100 scans") << forge_jpeg(colour.with_scans(100)) << 100;
    QTest::addRow("colour, arithmetic, 101 scans") << forge_jpeg(colour.with_scans(101)) << 101;
}

// Qt's reader shows them all; more scans than any encoder writes are refused.
void TstJpegDecoder::scans_beyond_the_limit_refused() {
    QFETCH(QByteArray, jpeg);
    QFETCH(int, scans);
    QCOMPARE(JpegDecoder::count_scans(jpeg, 1000), scans);
    const QImage expected = qt_picture(jpeg);
    QVERIFY(!expected.isNull());
    JpegDecoder decoder;
    const QImage frame = decoder.decode(jpeg);
    if (scans > JpegDecoder::kMaxScans) {
        QVERIFY(frame.isNull());
    } else {
        QVERIFY(same_words(frame, expected));
    }
}

void TstJpegDecoder::cancelled_decode_gives_nothing_data() {
    QTest::addColumn<QByteArray>("jpeg");
    QTest::addRow("one scan") << data_file("pillow_baseline.jpg");
    QTest::addRow("progressive") << data_file("pillow_progressive.jpg");
    QTest::addRow("100 scans of a large picture") << data_file("slow_grey_4096x4096_100_scans.jpg");
}

void TstJpegDecoder::cancelled_decode_gives_nothing() {
    QFETCH(QByteArray, jpeg);
    JpegDecoder decoder;
    std::atomic<bool> cancel{true};
    QVERIFY(decoder.decode(jpeg, QSize(), &cancel).isNull());
    cancel = false;
    const QByteArray good = data_file("pillow_baseline.jpg");
    QVERIFY(same_words(decoder.decode(good, QSize(), &cancel), qt_picture(good)));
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
