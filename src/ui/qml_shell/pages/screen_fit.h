#pragma once
// Where a window opens on its screen: a laptop at a show or a scaled desktop may have less room
// than the size a page was laid out for, and a window larger than the screen (or whose minimum
// is) cannot be seen whole, moved or resized back. GUI thread only.

#include <QMargins>
#include <QRect>
#include <QSize>

class QScreen;
class QWindow;

namespace sv::ui {

// A window's geometry (without its frame) and its minimum size.
struct WindowPlacement {
    QRect geometry;
    QSize minimum;
};

// A window of `wanted` size and `minimum` size, with `frame` around it, placed in `available`
// (a screen's available area, in device-independent pixels): each side keeps its wanted length
// where the frame fits and shrinks to the room left otherwise, the minimum with it, and the frame
// is centred. An empty `available` (no screen) leaves the size alone and puts the window at its
// origin.
WindowPlacement fit_window(const QSize &wanted, const QSize &minimum, const QRect &available,
                           const QMargins &frame);

// Fits `window` (its current size and minimum, and its frame as far as it is known) into the
// available area of `screen`, or of the window's own screen when that is null, and centres it
// there. A window not shown yet is looked at again when it first is: should the frame it then
// has stick out of the area, it is fitted again with that frame. Nothing without a window or a
// screen.
void fit_window_to_screen(QWindow *window, QScreen *screen = nullptr);

} // namespace sv::ui
