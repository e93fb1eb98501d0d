#pragma once
// A relayed frame may be decoded at a fraction of its picture's size, when the picture is painted
// that small: the frame then still stands for the whole picture. It carries the picture's own
// size, so that what a video item reports and fits (and every position mapped over it) stays the
// picture's. The receiver that decodes and the items that paint both use it, and the plumbing
// library is the one they both stand on. That library links no Qt Gui, so the functions take the
// frame's type (a QImage wherever they are used) as a template parameter.

#include <QLatin1StringView>
#include <QSize>
#include <QString>
#include <QStringView>

namespace sv {

inline constexpr QLatin1StringView kPictureSizeKey{"SvPictureSize"};

template <typename Image> void set_picture_size(Image &frame, QSize size) {
    frame.setText(kPictureSizeKey,
                  QString::number(size.width()) + u'x' + QString::number(size.height()));
}

// The picture's own size: what set_picture_size recorded, else the frame's size in pixels.
template <typename Image> QSize picture_size(const Image &frame) {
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
