#pragma once
// JPEG files that Qt's writer cannot make, written with libjpeg: arithmetic coding, a scan
// script of any length, restart markers, one scan per component, four components (CMYK), and a
// header that claims another picture size than its data holds (what a hostile sender writes).
// Any thread.

#include <QByteArray>
#include <QSize>

namespace sv::test {

struct ForgeOptions {
    QSize size{64, 48};
    bool grey = false;
    bool cmyk = false; // four components, none subsampled (Adobe CMYK)
    bool flat = false; // one level in every component (compresses to almost nothing), else a
                       // pattern
    bool arithmetic = false;
    // 1: one interleaved scan; 0: one sequential scan per component (colour); n > 1: a
    // progression of exactly n scans (at least 2 for grey, 4 for colour, 5 for CMYK), each
    // after the first few refining the DC or one AC coefficient by one bit: at most 642 for
    // grey, 1904 for colour, 2535 for CMYK. Each scan is a pass of the decoder over the whole
    // picture.
    int scans = 1;
    int restart_rows = 0; // a restart marker every so many rows of macroblocks (0: none)
    QSize claimed;        // the size the header claims (empty: `size`)
    int quality = 85;

    ForgeOptions sized(QSize s) const {
        auto o = *this;
        o.size = s;
        return o;
    }
    ForgeOptions in_grey() const {
        auto o = *this;
        o.grey = true;
        return o;
    }
    ForgeOptions flat_grey() const {
        auto o = *this;
        o.grey = true;
        o.flat = true;
        return o;
    }
    ForgeOptions in_cmyk() const {
        auto o = *this;
        o.cmyk = true;
        o.grey = false;
        return o;
    }
    ForgeOptions flat_cmyk() const {
        auto o = in_cmyk();
        o.flat = true;
        return o;
    }
    ForgeOptions arithmetic_coded() const {
        auto o = *this;
        o.arithmetic = true;
        return o;
    }
    ForgeOptions with_scans(int n) const {
        auto o = *this;
        o.scans = n;
        return o;
    }
    ForgeOptions restarting_every(int rows) const {
        auto o = *this;
        o.restart_rows = rows;
        return o;
    }
    ForgeOptions claiming(QSize s) const {
        auto o = *this;
        o.claimed = s;
        return o;
    }
};

// The file, or an empty array when libjpeg refuses the options.
QByteArray forge_jpeg(const ForgeOptions &options);

} // namespace sv::test
