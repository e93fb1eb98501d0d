/*
 * Builds a synthetic picture in memory and has libjpeg compress it with the coding options asked
 * for. The caller's frame owns the pixels, the scan script and the encoder state, while encode()
 * runs the library inside a setjmp frame. A libjpeg error jumps back there and ends as an empty
 * result instead of ending the process. A false picture size is patched into the finished bytes
 * afterwards, so the compressed data still describes the real size.
 */
#include "jpeg_forge.h"

#include <csetjmp>
#include <cstdio> // jpeglib.h needs FILE and size_t declared first
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

namespace sv::test {

namespace {

// Zero-initialise it: a null `out` makes jpeg_mem_dest allocate the buffer itself. `jump` is valid
// only while encode() is running.
struct Encoder {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr errors;
    std::jmp_buf jump;
    unsigned char *out;
    unsigned long out_size;
};

// libjpeg requires error_exit not to return, and its default ends the process. client_data leads
// back to the Encoder, so it must be set before the first library call that can fail.
[[noreturn]] void leave(j_common_ptr cinfo) {
    std::longjmp(static_cast<Encoder *>(cinfo->client_data)->jump, 1);
}

// Replaces the default handler, which prints libjpeg's messages to stderr.
void no_output(j_common_ptr) {}

// The scans of a progression of `count` scans for `components` components: the first scans
// send every coefficient at 10 bits short of full precision, the rest refine one bit at a time
// (the DC coefficients together, then each AC coefficient on its own).
std::vector<jpeg_scan_info> progression(int components, int count) {
    std::vector<jpeg_scan_info> scans;
    const auto add = [&](int first_component, int in_scan, int ss, int se, int ah, int al) {
        // Cuts the script at `count`; the loops below run on without adding anything. The full
        // script for grey has 1 + 1 + 10 + 10 * 63 = 642 scans.
        if (int(scans.size()) >= count)
            return;
        jpeg_scan_info scan{};
        scan.comps_in_scan = in_scan;
        for (int i = 0; i < in_scan; ++i)
            scan.component_index[i] = first_component + i;
        scan.Ss = ss;
        scan.Se = se;
        scan.Ah = ah;
        scan.Al = al;
        scans.push_back(scan);
    };
    constexpr int kShift = 10; // the most libjpeg's encoder allows
    add(0, components, 0, 0, 0, kShift);
    // A progressive scan of AC coefficients may hold one component only, whereas DC scans can
    // interleave them all.
    for (int c = 0; c < components; ++c)
        add(c, 1, 1, 63, 0, kShift);
    // Each refinement must start where the previous scan of that coefficient stopped: the first
    // has ah 10 and al 9, the last ah 1 and al 0.
    for (int al = kShift - 1; al >= 0; --al)
        add(0, components, 0, 0, al + 1, al);
    for (int al = kShift - 1; al >= 0; --al) {
        for (int c = 0; c < components; ++c) {
            for (int k = 1; k < 64; ++k)
                add(c, 1, k, k, al + 1, al);
        }
    }
    return scans;
}

// Grey wins when both flags are set; the colour space chosen in encode() tests them in the same
// order and must keep agreeing with this.
int components_of(const ForgeOptions &options) {
    return options.grey ? 1 : options.cmyk ? 4 : 3;
}

bool encode(Encoder &encoder, const ForgeOptions &options, const jpeg_scan_info *script,
            int script_length, const unsigned char *pixels) {
    // Reached a second time, with a nonzero value, when leave() jumps. The jump runs no
    // destructors, so keep objects that own memory out of this function.
    if (setjmp(encoder.jump) != 0)
        return false;
    jpeg_compress_struct &cinfo = encoder.cinfo;
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &encoder.out, &encoder.out_size);
    cinfo.image_width = JDIMENSION(options.size.width());
    cinfo.image_height = JDIMENSION(options.size.height());
    cinfo.input_components = components_of(options);
    cinfo.in_color_space = options.grey ? JCS_GRAYSCALE : options.cmyk ? JCS_CMYK : JCS_RGB;
    // Reads in_color_space, so that comes first, and resets the coding parameters, so every
    // override has to follow.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, options.quality, TRUE);
    cinfo.arith_code = options.arithmetic ? TRUE : FALSE;
    cinfo.restart_in_rows = options.restart_rows;
    if (options.scans == 0 && !options.grey) {
        // Static because libjpeg keeps only the pointer. The fourth entry is used for CMYK alone,
        // as num_scans is 3 for RGB.
        static const jpeg_scan_info kPerComponent[4] = {{1, {0}, 0, 63, 0, 0},
                                                        {1, {1}, 0, 63, 0, 0},
                                                        {1, {2}, 0, 63, 0, 0},
                                                        {1, {3}, 0, 63, 0, 0}};
        cinfo.scan_info = kPerComponent;
        cinfo.num_scans = cinfo.input_components;
    } else if (script_length > 0) {
        cinfo.scan_info = script;
        cinfo.num_scans = script_length;
    }
    jpeg_start_compress(&cinfo, TRUE);
    const std::size_t stride =
        std::size_t(options.size.width()) * std::size_t(cinfo.input_components);
    while (cinfo.next_scanline < cinfo.image_height) {
        // The cast only satisfies libjpeg's non-const signature; the compressor reads the row.
        // Each call advances next_scanline, which ends the loop.
        auto *row = const_cast<JSAMPROW>(pixels + stride * cinfo.next_scanline);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    // `out` and `out_size` describe the complete file only after this call.
    jpeg_finish_compress(&cinfo);
    return true;
}

// Overwrites the frame header's height and width.
void claim_size(QByteArray &jpeg, QSize claimed) {
    // Finds the first frame header by its marker, skipping C4, C8 and CC, which lie in the same
    // range but are not frame headers. After the two marker bytes come two of length and one of
    // precision, so height starts at offset 5 and width at 7, high byte first: a width of 640 is
    // written as 2, 128.
    for (qsizetype at = 0; at + 9 < jpeg.size(); ++at) {
        const auto marker = static_cast<unsigned char>(jpeg[at + 1]);
        if (static_cast<unsigned char>(jpeg[at]) == 0xFF && marker >= 0xC0 && marker <= 0xCF &&
            marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            jpeg[at + 5] = char(claimed.height() >> 8);
            jpeg[at + 6] = char(claimed.height() & 0xFF);
            jpeg[at + 7] = char(claimed.width() >> 8);
            jpeg[at + 8] = char(claimed.width() & 0xFF);
            return;
        }
    }
}

} // namespace

QByteArray forge_jpeg(const ForgeOptions &options) {
    const int components = components_of(options);
    std::vector<unsigned char> pixels(std::size_t(options.size.width()) *
                                      std::size_t(options.size.height()) * std::size_t(components));
    for (int y = 0; y < options.size.height(); ++y) {
        for (int x = 0; x < options.size.width(); ++x) {
            for (int c = 0; c < components; ++c) {
                const std::size_t at =
                    (std::size_t(y) * std::size_t(options.size.width()) + std::size_t(x)) *
                        std::size_t(components) +
                    std::size_t(c);
                // A slope that differs per component plus 8 by 8 squares, wrapped to a byte: x =
                // 63, y = 47, c = 2 gives 315 + 94 + 0 = 409, stored as 153.
                pixels[at] = options.flat ? 128
                                          : static_cast<unsigned char>(x * (3 + c) + y * 2 +
                                                                       ((x / 8 + y / 8) % 2) * 90);
            }
        }
    }
    const std::vector<jpeg_scan_info> script =
        options.scans > 1 ? progression(components, options.scans) : std::vector<jpeg_scan_info>();
    Encoder encoder{};
    // The error handlers and client_data go in before encode(), because jpeg_create_compress can
    // already report an error; it preserves both fields.
    encoder.cinfo.err = jpeg_std_error(&encoder.errors);
    encoder.errors.error_exit = leave;
    encoder.errors.output_message = no_output;
    encoder.cinfo.client_data = &encoder;
    QByteArray jpeg;
    if (encode(encoder, options, script.data(), int(script.size()), pixels.data()))
        jpeg = QByteArray(reinterpret_cast<const char *>(encoder.out), qsizetype(encoder.out_size));
    // Releases libjpeg's own memory but not the output buffer, which came from malloc and is freed
    // separately, after the copy above.
    jpeg_destroy_compress(&encoder.cinfo);
    std::free(encoder.out);
    if (!jpeg.isEmpty() && !options.claimed.isEmpty())
        claim_size(jpeg, options.claimed);
    return jpeg;
}

} // namespace sv::test
