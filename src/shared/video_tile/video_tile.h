#pragma once
// The per-zone video tile of the Home canvas: fits the whole frame into its bounds but draws only
// the source-crop part of it, where that part lies inside the fitted frame, optionally mirrored
// (the frame, its mirroring, the fitted rectangle and the background are PaintedVideoItem's).
// Lives on the GUI thread; paint() runs while the GUI thread is blocked, so no lock is needed.

#include "video/painted_video_item.h"

#include <QRectF>
#include <QSizeF>

namespace sv::video {

// The base named in full: the QML type description made for qmllint finds it only so.
class HomeVideoTile : public sv::video::PaintedVideoItem {
    Q_OBJECT
    Q_PROPERTY(
        QRectF sourceCrop READ sourceCrop WRITE setSourceCrop NOTIFY _sourceCropChanged FINAL)

public:
    explicit HomeVideoTile(QQuickItem *parent = nullptr);

    QRectF sourceCrop() const { return _source_crop; }
    void setSourceCrop(const QRectF &crop);

signals:
    void _sourceCropChanged();

private:
    // The whole frame of `frame` pixels fitted into `bounds`, width first; `bounds` when either
    // is empty.
    static QRectF _full_rect(const QSizeF &frame, const QRectF &bounds);
    bool _region(const QImage &frame, const QRectF &fitted, QRectF &source,
                 QRectF &target) const override;

    // Fractions of the (mirrored) frame; stored as given, never clamped.
    QRectF _source_crop{0.0, 0.0, 1.0, 1.0};
};

} // namespace sv::video
