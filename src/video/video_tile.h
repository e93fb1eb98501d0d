#pragma once
// The per-zone video tile of the Home canvas: fits the whole frame into its bounds but draws only
// the source-crop part of it, where that part lies inside the fitted frame, optionally mirrored.
// Lives on the GUI thread; paint() runs while the GUI thread is blocked, so no lock is needed.

#include <QImage>
#include <QQuickPaintedItem>
#include <QRectF>
#include <QSize>

namespace sv::video {

class HomeVideoTile : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(bool flipH READ flipH WRITE setFlipH NOTIFY _flipChanged FINAL)
    Q_PROPERTY(bool flipV READ flipV WRITE setFlipV NOTIFY _flipChanged FINAL)
    Q_PROPERTY(
        QRectF sourceCrop READ sourceCrop WRITE setSourceCrop NOTIFY _sourceCropChanged FINAL)
    // The held frame's picture size in pixels (a frame decoded at a reduced scale reports its
    // picture's own size); empty without a frame.
    Q_PROPERTY(QSize frameSize READ frameSize NOTIFY frameSizeChanged FINAL)
    // Where the whole frame lies, in item coordinates: fitted with its aspect kept and centred
    // (the source crop is drawn inside it). Without a frame (or in an empty item) the whole item.
    Q_PROPERTY(QRectF paintedRect READ paintedRect NOTIFY paintedRectChanged FINAL)

public:
    explicit HomeVideoTile(QQuickItem *parent = nullptr);

    bool flipH() const { return _flip_h; }
    void setFlipH(bool value);
    bool flipV() const { return _flip_v; }
    void setFlipV(bool value);
    QRectF sourceCrop() const { return _source_crop; }
    void setSourceCrop(const QRectF &crop);
    QSize frameSize() const { return _picture_size; }
    QRectF paintedRect() const { return _painted_rect; }

    void paint(QPainter *painter) override;

signals:
    void _flipChanged();
    void _sourceCropChanged();
    void frameSizeChanged();
    void paintedRectChanged();

public slots:
    void pushFrame(const QImage &frame);
    void clearFrame();

private:
    // The whole frame of `frame` pixels fitted into `bounds`; `bounds` when either is empty.
    static QRectF _full_rect(const QSize &frame, const QRectF &bounds);
    void _update_geometry(const QSize &previous_frame_size);

    QImage _frame;
    QSize _picture_size; // sv::picture_size of _frame
    QRectF _painted_rect;
    bool _flip_h = false;
    bool _flip_v = false;
    // Fractions of the (mirrored) frame; stored as given, never clamped.
    QRectF _source_crop{0.0, 0.0, 1.0, 1.0};
};

} // namespace sv::video
