#include "jpeg_decoder.h"

#include "core/picture_size.h"

#include <QImageReader>
#include <QtGlobal>

#include <algorithm>
#include <csetjmp>
#include <cstdio> // jpeglib.h needs FILE and size_t declared first
#include <cstring>
#include <functional>

#include <jpeglib.h>
// After jpeglib.h: which messages exist depends on its configuration.
#include <jerror.h>

namespace sv::client_app {

namespace {

// The byte order of QImage::Format_RGB32 (0xffRRGGBB in a 32-bit word); libjpeg-turbo fills
// the padding byte with 0xff.
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
constexpr J_COLOR_SPACE kRgb32Space = JCS_EXT_BGRX;
#else
constexpr J_COLOR_SPACE kRgb32Space = JCS_EXT_XRGB;
#endif

// One decode's libjpeg state. libjpeg leaves a failed decode by longjmp, which must cross no
// C++ destructor: everything libjpeg's callbacks touch lives here, as plain data.
struct Session {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr errors;
    jpeg_source_mgr source;
    jpeg_progress_mgr progress;
    std::jmp_buf jump;
    const JOCTET *data;
    std::size_t length;
    const std::atomic<bool> *cancel;
    const std::function<bool()> *newer_frame_waiting; // null: a decode never gives way
    qint64 blocks;               // coefficient blocks of the picture, all components
    int scans;                   // as counted before the decode
    bool multiple_scans;         // libjpeg keeps every coefficient of the picture
    bool ran_out;                // the bytes ended before the EOI marker
    bool damaged;                // libjpeg warned that the picture is incomplete or wrong
    unsigned scanned_components; // one bit per component that some scan carried
};

Session &session_of(j_common_ptr cinfo) {
    return *static_cast<Session *>(cinfo->client_data);
}

[[noreturn]] void leave(j_common_ptr cinfo) {
    std::longjmp(session_of(cinfo).jump, 1);
}

// libjpeg goes on after a warning, filling what it could not decode with grey or with
// whatever the broken data gives. Only warnings about the picture data drop the frame: those
// about bytes between markers (what many cameras leave before EOI), an unknown JFIF revision
// or Adobe transform, or scan parameters a sequential file need not set leave it whole. Such a
// frame is given up at its first damage warning rather than decoded to the end for nothing.
void on_message(j_common_ptr cinfo, int level) {
    if (level >= 0)
        return; // trace messages
    switch (cinfo->err->msg_code) {
    case JWRN_HIT_MARKER:        // the scan data ends early: a truncated file
    case JWRN_HUFF_BAD_CODE:     // corrupt scan data
    case JWRN_ARITH_BAD_CODE:    // corrupt scan data
    case JWRN_MUST_RESYNC:       // a lost or damaged restart marker
    case JWRN_BOGUS_PROGRESSION: // refinement scans that do not fit what came before
        session_of(cinfo).damaged = true;
        leave(cinfo);
    default:
        return;
    }
}

void on_output(j_common_ptr) {}

// Whether the decode, costly by its work so far or by the scans counted before it, gives way
// to a newer frame. An error in asking gives the decode up as well.
bool gives_way(const Session &session, int scan_number) noexcept {
    if (session.newer_frame_waiting == nullptr || !*session.newer_frame_waiting ||
        session.blocks * std::max(session.scans, scan_number) <= JpegDecoder::kCostlyWork)
        return false;
    try {
        return (*session.newer_frame_waiting)();
    } catch (...) {
        return true;
    }
}

void source_init(j_decompress_ptr) {}

// Past the end of the bytes, an EOI marker, as libjpeg's own memory source does; the decode
// then tells whether the picture was already whole.
boolean source_fill(j_decompress_ptr cinfo) {
    static const JOCTET kEoi[2] = {0xFF, JPEG_EOI};
    session_of(reinterpret_cast<j_common_ptr>(cinfo)).ran_out = true;
    cinfo->src->next_input_byte = kEoi;
    cinfo->src->bytes_in_buffer = sizeof kEoi;
    return TRUE;
}

void source_skip(j_decompress_ptr cinfo, long count) {
    if (count <= 0)
        return;
    if (static_cast<std::size_t>(count) >= cinfo->src->bytes_in_buffer) {
        source_fill(cinfo);
        return;
    }
    cinfo->src->next_input_byte += count;
    cinfo->src->bytes_in_buffer -= static_cast<std::size_t>(count);
}

void source_term(j_decompress_ptr) {}

// Called for every row of macroblocks that libjpeg reads or writes: the decode ends here when
// its owner stops, when a costly decode gives way to a newer frame, and a file of more scans
// than the limit (which the marker walk before the decode may have miscounted) is given up.
void on_progress(j_common_ptr common) {
    auto *cinfo = reinterpret_cast<j_decompress_ptr>(common);
    Session &session = session_of(common);
    if (session.cancel != nullptr && session.cancel->load(std::memory_order_relaxed))
        leave(common);
    if (cinfo->input_scan_number > JpegDecoder::kMaxScans)
        leave(common);
    if (gives_way(session, cinfo->input_scan_number))
        leave(common);
    for (int i = 0; i < cinfo->comps_in_scan; ++i)
        session.scanned_components |= 1u << (cinfo->cur_comp_info[i]->component_index & 31);
}

void open_session(Session &session, QByteArrayView jpeg, const std::atomic<bool> *cancel,
                  const std::function<bool()> *newer_frame_waiting) {
    std::memset(&session, 0, sizeof session);
    session.data = reinterpret_cast<const JOCTET *>(jpeg.data());
    session.length = static_cast<std::size_t>(jpeg.size());
    session.cancel = cancel;
    session.newer_frame_waiting = newer_frame_waiting;
    session.cinfo.err = jpeg_std_error(&session.errors);
    session.errors.error_exit = leave;
    session.errors.emit_message = on_message;
    session.errors.output_message = on_output;
    session.cinfo.client_data = &session;
}

// Creates the decompressor and reads the header up to the first scan. The functions that call
// setjmp hold no C++ objects and keep their state in the session.
bool read_header(Session &session) {
    if (setjmp(session.jump) != 0)
        return false;
    jpeg_create_decompress(&session.cinfo);
    session.source.next_input_byte = session.data;
    session.source.bytes_in_buffer = session.length;
    session.source.init_source = source_init;
    session.source.fill_input_buffer = source_fill;
    session.source.skip_input_data = source_skip;
    session.source.resync_to_restart = jpeg_resync_to_restart;
    session.source.term_source = source_term;
    session.cinfo.src = &session.source;
    session.progress.progress_monitor = on_progress;
    session.cinfo.progress = &session.progress;
    return jpeg_read_header(&session.cinfo, TRUE) == JPEG_HEADER_OK;
}

// Chooses the output and computes its size.
bool plan_output(Session &session, int divisor) {
    if (setjmp(session.jump) != 0)
        return false;
    jpeg_decompress_struct &cinfo = session.cinfo;
    // CMYK comes out as CMYK and is turned into RGB as Qt's reader does; everything else as RGB.
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cmyk ? JCS_CMYK : kRgb32Space;
    cinfo.scale_num = 1;
    cinfo.scale_denom = static_cast<unsigned>(divisor);
    jpeg_calc_output_dimensions(&cinfo);
    session.multiple_scans = jpeg_has_multiple_scans(&cinfo);
    return cinfo.output_components == 4;
}

// The coefficient blocks libjpeg keeps per component for a picture of several scans: each
// component's blocks rounded up to whole macroblocks, at its full resolution whatever the
// scale of the output.
qint64 coefficient_blocks(const jpeg_decompress_struct &cinfo) {
    const auto round_up = [](qint64 value, qint64 step) {
        return (value + step - 1) / step * step;
    };
    qint64 blocks = 0;
    for (int c = 0; c < cinfo.num_components; ++c) {
        const jpeg_component_info &component = cinfo.comp_info[c];
        blocks += round_up(component.width_in_blocks, component.h_samp_factor) *
                  round_up(component.height_in_blocks, component.v_samp_factor);
    }
    return blocks;
}

// Bytes the limit Qt's image reader sets on one allocation; 0 for none.
qint64 allocation_limit() {
    return qMax(0, QImageReader::allocationLimit()) * qint64(1024 * 1024);
}

// Decodes every row into `bits` (`stride` bytes a row, as many rows as the output has).
bool read_rows(Session &session, uchar *bits, qsizetype stride) {
    if (setjmp(session.jump) != 0)
        return false;
    jpeg_decompress_struct &cinfo = session.cinfo;
    // A file of several scans is read whole here, each scan a pass over the picture.
    if (!jpeg_start_decompress(&cinfo))
        return false;
    constexpr int kRowsAtOnce = 16;
    JSAMPROW rows[kRowsAtOnce];
    while (cinfo.output_scanline < cinfo.output_height) {
        const JDIMENSION first = cinfo.output_scanline;
        const JDIMENSION count =
            std::min<JDIMENSION>(kRowsAtOnce, cinfo.output_height - cinfo.output_scanline);
        for (JDIMENSION i = 0; i < count; ++i)
            rows[i] = bits + qsizetype(first + i) * stride;
        if (jpeg_read_scanlines(&cinfo, rows, count) == 0)
            return false;
    }
    return true;
}

// Whether a decode that met the end of the bytes before EOI still made the whole picture:
// only when every scan it needed was there to the end. The Huffman decoder says so itself (it
// warns when it needs bits past the end); the arithmetic decoder reads zeros past the end
// without a word, so such a file cannot be told from a truncated one.
bool whole_without_eoi(const Session &session) {
    const jpeg_decompress_struct &cinfo = session.cinfo;
    if (cinfo.arith_code)
        return false;
    if (cinfo.progressive_mode) {
        // A progression ends with every coefficient of every component at full precision.
        if (cinfo.coef_bits == nullptr)
            return false;
        for (int c = 0; c < cinfo.num_components; ++c) {
            for (int k = 0; k < DCTSIZE2; ++k) {
                if (cinfo.coef_bits[c][k] != 0)
                    return false;
            }
        }
        return true;
    }
    for (int c = 0; c < cinfo.num_components; ++c) {
        if ((session.scanned_components & (1u << (cinfo.comp_info[c].component_index & 31))) == 0)
            return false;
    }
    return true;
}

// Adobe's CMYK as Qt's reader converts it: each channel scaled by K (Adobe writes them
// inverted, so this is the usual subtraction from white).
void cmyk_to_rgb32(uchar *bits, qsizetype stride, int width, int height) {
    for (int y = 0; y < height; ++y) {
        uchar *in = bits + qsizetype(y) * stride;
        auto *out = reinterpret_cast<QRgb *>(in);
        for (int x = 0; x < width; ++x, in += 4) {
            const int k = in[3];
            out[x] = qRgb(k * in[0] / 255, k * in[1] / 255, k * in[2] / 255);
        }
    }
}

} // namespace

int JpegDecoder::count_scans(QByteArrayView jpeg, int stop_after) {
    const auto *bytes = reinterpret_cast<const uchar *>(jpeg.data());
    const qsizetype size = jpeg.size();
    int scans = 0;
    qsizetype at = 0;
    while (at < size) {
        const void *found = std::memchr(bytes + at, 0xFF, std::size_t(size - at));
        if (found == nullptr)
            break;
        at = static_cast<const uchar *>(found) - bytes + 1;
        while (at < size && bytes[at] == 0xFF) // fill bytes
            ++at;
        if (at >= size)
            break;
        const uchar code = bytes[at++];
        // A stuffed zero or a restart marker inside scan data; TEM and SOI stand alone.
        if (code == 0x00 || code == 0x01 || (code >= 0xD0 && code <= 0xD8))
            continue;
        if (code == 0xD9) // EOI
            break;
        if (code == 0xDA && ++scans > stop_after)
            break;
        if (at + 2 > size)
            break;
        // A segment's length counts its own two bytes; its payload may hold any byte.
        at += std::max(2, (bytes[at] << 8) | bytes[at + 1]);
    }
    return scans;
}

JpegDecoder::JpegDecoder() = default;

JpegDecoder::~JpegDecoder() = default;

bool JpegDecoder::within_size_limit(QSize picture) {
    const qint64 limit = allocation_limit();
    return limit == 0 || qint64(picture.width()) * picture.height() * 4 <= limit;
}

int JpegDecoder::scale_divisor(QSize picture, QSize painted) {
    if (picture.isEmpty() || painted.isEmpty())
        return 1;
    int divisor = 1;
    for (const int next : {2, 4, 8}) {
        if ((picture.width() + next - 1) / next < painted.width() ||
            (picture.height() + next - 1) / next < painted.height())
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

QImage JpegDecoder::decode(QByteArrayView jpeg, QSize painted, const std::atomic<bool> *cancel,
                           const std::function<bool()> &newer_frame_waiting) {
    // Counting the scans first costs a walk over the bytes; a file of too many scans is
    // refused before any of them is decoded.
    const int scans = jpeg.isEmpty() ? 0 : count_scans(jpeg, kMaxScans);
    if (jpeg.isEmpty() || scans > kMaxScans)
        return QImage();
    Session session;
    open_session(session, jpeg, cancel, &newer_frame_waiting);
    struct Close {
        Session &session;
        ~Close() { jpeg_destroy_decompress(&session.cinfo); }
    } close{session};

    if (!read_header(session))
        return QImage();
    const QSize picture(int(session.cinfo.image_width), int(session.cinfo.image_height));
    // What Qt's reader refuses, by the picture's full size: a header may claim up to
    // 65500 x 65500 pixels.
    if (picture.isEmpty() || !within_size_limit(picture))
        return QImage();
    if (!plan_output(session, scale_divisor(picture, painted)))
        return QImage();
    const QSize decoded(int(session.cinfo.output_width), int(session.cinfo.output_height));
    session.blocks = coefficient_blocks(session.cinfo);
    session.scans = scans;
    // The same limit on what this decode allocates: the picture it writes and, for a file of
    // several scans, every coefficient of the whole picture at full size (two bytes each: eight
    // bytes a pixel for four components), which libjpeg keeps from scan to scan.
    const qint64 limit = allocation_limit();
    const qint64 coefficients =
        session.multiple_scans ? session.blocks * qint64(sizeof(JBLOCK)) : 0;
    if (limit != 0 && qint64(decoded.width()) * decoded.height() * 4 + coefficients > limit)
        return QImage();
    QImage image = _buffer(decoded);
    if (image.isNull())
        return QImage(); // out of memory
    const bool done = read_rows(session, image.bits(), image.bytesPerLine()) && !session.damaged &&
                      (!session.ran_out || whole_without_eoi(session));
    if (!done) {
        _recent[_next] = std::move(image); // the buffer serves the next frame
        return QImage();
    }
    if (session.cinfo.out_color_space == JCS_CMYK)
        cmyk_to_rgb32(image.bits(), image.bytesPerLine(), image.width(), image.height());
    set_picture_size(image, picture);
    _recent[_next] = image;
    _next = (_next + 1) % _recent.size();
    return image;
}

} // namespace sv::client_app
