#include "ui/qml_shell/pages/screen_fit.h"

#include <QEvent>
#include <QMetaObject>
#include <QPointer>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace sv::ui {

namespace {

// The room a side has for the window once its frame is taken off; at least one pixel.
int room(int available, int frame_before, int frame_after) {
    return std::max(1, available - std::max(0, frame_before) - std::max(0, frame_after));
}

// Where a window of `length` starts so that its frame lies centred in the available side.
int centred(int start, int available, int length, int frame_before, int frame_after) {
    const int outer = length + std::max(0, frame_before) + std::max(0, frame_after);
    return start + (available - outer) / 2 + std::max(0, frame_before);
}

} // namespace

WindowPlacement fit_window(const QSize &wanted, const QSize &minimum, const QRect &available,
                           const QMargins &frame) {
    const QSize least = minimum.expandedTo(QSize(0, 0));
    if (available.isEmpty())
        return {QRect(QPoint(0, 0), wanted.expandedTo(least)), least};
    const QSize space(room(available.width(), frame.left(), frame.right()),
                      room(available.height(), frame.top(), frame.bottom()));
    const QSize fitted_minimum = least.boundedTo(space);
    const QSize size = wanted.boundedTo(space).expandedTo(fitted_minimum);
    const QPoint origin(
        centred(available.x(), available.width(), size.width(), frame.left(), frame.right()),
        centred(available.y(), available.height(), size.height(), frame.top(), frame.bottom()));
    return {QRect(origin, size), fitted_minimum};
}

namespace {

// The screen's available area, at whole device pixels of the screen.
QRect room_on(const QScreen *screen) {
    QRect available = screen->availableGeometry();
    // At a fractional scale the area is rounded to whole device-independent pixels, up to half
    // a pixel past the screen's own edge: a pixel less keeps the window on the screen.
    const qreal ratio = screen->devicePixelRatio();
    if (ratio != std::floor(ratio))
        available.adjust(0, 0, -1, -1);
    return available;
}

void place(QWindow *window, const QScreen *screen) {
    const WindowPlacement placement =
        fit_window(window->size(), window->minimumSize(), room_on(screen), window->frameMargins());
    // The minimum first: a size below the old minimum would be raised to it.
    window->setMinimumSize(placement.minimum);
    window->setGeometry(placement.geometry);
}

// Where a window manager decorates windows, their frame is known only once they are shown: at
// its first exposure a window whose frame sticks out of the available area is placed again, now
// with its frame. A child of the window, gone with it or once it has looked.
class FrameCheck : public QObject {
public:
    FrameCheck(QWindow *window, QScreen *screen)
        : QObject(window)
        , _window(window)
        , _screen(screen) {
        setObjectName(name());
        window->installEventFilter(this);
    }

    static QString name() { return QStringLiteral("svFrameCheck"); }

    bool eventFilter(QObject *watched, QEvent *event) override {
        if (watched != _window || event->type() != QEvent::Expose || !_window->isExposed())
            return false;
        _window->removeEventFilter(this);
        // Placed once the exposure has been handled, not from within it.
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (!_screen.isNull() && _window->screen() == _screen.data() &&
                    !room_on(_screen).contains(_window->frameGeometry()))
                    place(_window, _screen);
                deleteLater();
            },
            Qt::QueuedConnection);
        return false;
    }

private:
    QWindow *_window;
    QPointer<QScreen> _screen;
};

} // namespace

void fit_window_to_screen(QWindow *window, QScreen *screen) {
    if (window == nullptr)
        return;
    if (screen == nullptr)
        screen = window->screen();
    if (screen == nullptr)
        return;
    if (window->screen() != screen)
        window->setScreen(screen);
    place(window, screen);
    if (!window->isExposed()) {
        // One look is enough: a later placement replaces an earlier one's.
        delete window->findChild<QObject *>(FrameCheck::name(), Qt::FindDirectChildrenOnly);
        new FrameCheck(window, screen);
    }
}

} // namespace sv::ui
