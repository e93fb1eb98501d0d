#pragma once
// What the two painted video items share: the frame last pushed (the item's own copy), its
// mirroring, the rectangle the whole frame is fitted into (published with the frame's size so
// a page can place things over the picture) and the dark background every paint starts with.
// Each item brings its own fit rule and may draw only a part of the frame. Lives on the GUI
// thread; paint() runs during the scene graph's synchronisation while the GUI thread is
// blocked, so the members need no lock.

#include <QImage>
#include <QQuickPaintedItem>
#include <QRectF>
#include <QSize>
#include <QSizeF>

namespace sv::video {

class PaintedVideoItem : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(bool flipH READ flipH WRITE setFlipH NOTIFY _flipChanged FINAL)
    Q_PROPERTY(bool flipV READ flipV WRITE setFlipV NOTIFY _flipChanged FINAL)
    // The held frame's picture size in pixels (a frame decoded at a reduced scale reports its
    // picture's own size); empty without a frame.
    Q_PROPERTY(QSize frameSize READ frameSize NOTIFY frameSizeChanged FINAL)
    // Where the whole frame lies, in item coordinates: fitted with its aspect kept and centred.
    // Without a frame (or in an empty item) the whole item.
    Q_PROPERTY(QRectF paintedRect READ paintedRect NOTIFY paintedRectChanged FINAL)

signals:
    void _flipChanged();
    void frameSizeChanged();
    void paintedRectChanged();

public:
    // A frame of `picture` pixels fitted into `bounds`, or `bounds` when either is empty.
    using FitRule = QRectF (*)(const QSizeF &picture, const QRectF &bounds);

    bool flipH() const { return _flip_h; }
    void setFlipH(bool value);
    bool flipV() const { return _flip_v; }
    void setFlipV(bool value);
    QSize frameSize() const { return _picture_size; }
    QRectF paintedRect() const { return _painted_rect; }

public slots:
    // A null image clears the frame. Either slot asks for a repaint, also when nothing changed.
    void pushFrame(const QImage &frame);
    void clearFrame();

public:
    void paint(QPainter *painter) override;

protected:
    PaintedVideoItem(FitRule fit, QQuickItem *parent);

    bool has_frame() const { return !_frame.isNull(); }
    // After the held frame was replaced or cleared, before the repaint is asked for.
    virtual void _frame_replaced() {}
    // Which part of `frame` (the held one, mirrored as set) to draw where, given the fitted
    // rectangle of the whole frame: by default all of it, into `fitted`. False draws nothing.
    virtual bool _region(const QImage &frame, const QRectF &fitted, QRectF &source,
                         QRectF &target) const;

private:
    // Stores, tells, then asks for the repaint; nothing when the value is held already.
    void _set_flip(bool &flip, bool value);
    void _set_frame(const QImage &frame);
    // Publishes the frame's size and paintedRect after the frame or the item's size changed.
    void _update_geometry(const QSize &previous_frame_size);

    FitRule _fit;
    QImage _frame;
    QSize _picture_size; // sv::picture_size of _frame
    QRectF _painted_rect;
    bool _flip_h = false;
    bool _flip_v = false;
};

} // namespace sv::video
