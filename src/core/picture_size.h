#pragma once
// A relayed frame may be decoded at a fraction of its picture's size, when the picture is painted
// that small: the frame then still stands for the whole picture. It carries the picture's own
// size, so that what a video item reports and fits (and every position mapped over it) stays the
// picture's. Header only: used by the receiver that decodes and the items that paint, both of
// which link Qt Gui.

#include <QImage>
#include <QLatin1StringView>
#include <QSize>
#include <QString>

namespace sv {

inline constexpr QLatin1StringView kPictureSizeKey{"SvPictureSize"};

inline void set_picture_size(QImage &frame, QSize size) {
    frame.setText(kPictureSizeKey,
                  QString::number(size.width()) + u'x' + QString::number(size.height()));
}

// The picture's own size: what set_picture_size recorded, else the frame's size in pixels.
inline QSize picture_size(const QImage &frame) {
    if (frame.isNull())
        return QSize();
    const QString text = frame.text(kPictureSizeKey);
    const qsizetype cross = text.indexOf(u'x');
    if (cross > 0) {
        bool w_ok = false;
        bool h_ok = false;
        const int w = QStringView(text).left(cross).toInt(&w_ok);
        const int h = QStringView(text).mid(cross + 1).toInt(&h_ok);
        if (w_ok && h_ok && w > 0 && h > 0)
            return QSize(w, h);
    }
    return frame.size();
}

} // namespace sv
