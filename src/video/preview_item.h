#pragma once
// A painted Qt Quick item that shows the last frame pushed to it, fitted into its bounds with the
// aspect ratio kept, centred and optionally mirrored, on a dark background. Lives on the GUI
// thread; paint() runs during the scene graph's synchronisation while the GUI thread is blocked,
// so the members need no lock.

#include <QImage>
#include <QMetaObject>
#include <QPointer>
#include <QQuickPaintedItem>

class QQuickWindow;

namespace sv::video {

class VideoPreviewItem : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(bool flipH READ flipH WRITE setFlipH NOTIFY _flipChanged FINAL)
    Q_PROPERTY(bool flipV READ flipV WRITE setFlipV NOTIFY _flipChanged FINAL)

signals:
    void _flipChanged();

public:
    explicit VideoPreviewItem(QQuickItem *parent = nullptr);
    ~VideoPreviewItem() override;

    bool flipH() const { return _flip_h; }
    void setFlipH(bool value);
    bool flipV() const { return _flip_v; }
    void setFlipV(bool value);

public slots:
    void pushFrame(const QImage &frame);
    void clearFrame();

public:
    void paint(QPainter *painter) override;

private slots:
    void _on_window_changed(QQuickWindow *window);

private:
    QImage _frame;
    bool _flip_h = false;
    bool _flip_v = false;
    // The window whose scene-graph start repaints this item. The guarded pointer turns null when
    // that window is destroyed; the flag remembers that one was set.
    QPointer<QQuickWindow> _sg_window;
    bool _has_sg_window = false;
    QMetaObject::Connection _sg_connection;
};

} // namespace sv::video
