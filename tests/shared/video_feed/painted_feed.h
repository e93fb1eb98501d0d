#pragma once
// What the preview widget paints, read back from a grab of it: where a colour lies, and which
// status lines show. A status line is recognised by its ink: each band of rows that holds text
// in the grab must be, pixel for pixel, the expected line painted alone in the widget's font.

#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QRect>
#include <QStringList>
#include <QWidget>

#include <algorithm>

namespace sv::test {

// The widget's background and status text colours.
inline const QRgb kFeedBackground = qRgb(0x09, 0x0d, 0x14);
inline const QRgb kFeedText = qRgb(0xdb, 0xe2, 0xea);

inline QImage grab_image(QWidget &w) {
    return w.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// The bounding rectangle of the pixels of exactly `colour` (empty when there are none).
inline QRect region_of(const QImage &shot, QRgb colour) {
    QRect found;
    for (int y = 0; y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
            if (shot.pixel(x, y) == colour)
                found |= QRect(x, y, 1, 1);
        }
    }
    return found;
}

// The ink inside `area` (every pixel but the background): one image per run of rows that hold
// ink, cut to the columns with ink.
inline QList<QImage> ink_bands(const QImage &shot, const QRect &area) {
    QList<QImage> bands;
    QRect band;
    for (int y = area.top(); y <= area.bottom() + 1; ++y) {
        QRect row;
        for (int x = area.left(); y <= area.bottom() && x <= area.right(); ++x) {
            if (shot.pixel(x, y) != kFeedBackground)
                row |= QRect(x, y, 1, 1);
        }
        if (!row.isEmpty()) {
            band |= row;
        } else if (!band.isEmpty()) {
            bands << shot.copy(band);
            band = QRect();
        }
    }
    return bands;
}

// The ink of each line painted alone in `font`, in the status text colour on the background.
inline QList<QImage> line_inks(const QStringList &lines, const QFont &font) {
    const QFontMetrics metrics(font);
    QList<QImage> inks;
    for (const QString &line : lines) {
        QImage page(metrics.horizontalAdvance(line) + 2 * metrics.height(), 3 * metrics.height(),
                    QImage::Format_RGB32);
        page.fill(kFeedBackground);
        QPainter painter(&page);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setFont(font);
        painter.setPen(QColor(kFeedText));
        painter.drawText(metrics.height(), metrics.height() + metrics.ascent(), line);
        painter.end();
        inks << ink_bands(page, page.rect());
    }
    return inks;
}

// Why the widget does not show exactly `lines` as its status text (inside its border); empty
// when it does.
inline QString status_lines_mismatch(QWidget &w, const QStringList &lines) {
    const QList<QImage> shown = ink_bands(grab_image(w), w.rect().adjusted(2, 2, -3, -3));
    const QList<QImage> expected = line_inks(lines, w.font());
    if (shown.size() != expected.size())
        return QStringLiteral("%1 bands of ink, %2 expected for %3")
            .arg(shown.size())
            .arg(expected.size())
            .arg(lines.join(QStringLiteral(" / ")));
    for (qsizetype i = 0; i < shown.size(); ++i) {
        if (shown[i] != expected[i])
            return QStringLiteral("band %1 is not \"%2\"").arg(i).arg(lines.value(i));
    }
    return QString();
}

} // namespace sv::test
