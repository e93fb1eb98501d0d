#pragma once
// Helpers of the suites that drive the client window offscreen: finding items by object name,
// clicking them, typing into them, and reading what the grabbed window shows.

#include <QImage>
#include <QPoint>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <algorithm>
#include <cmath>

namespace sv::test {

inline QQuickItem *find_item(QQuickItem *root, const QString &name) {
    if (root == nullptr)
        return nullptr;
    if (root->objectName() == name)
        return root;
    for (QQuickItem *child : root->childItems()) {
        if (QQuickItem *found = find_item(child, name))
            return found;
    }
    return nullptr;
}

inline QQuickItem *find_item(QQuickWindow *window, const QString &name) {
    return window ? find_item(window->contentItem(), name) : nullptr;
}

inline QPoint centre_of(QQuickItem *item) {
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

// The item's rectangle in scene (window) coordinates.
inline QRectF scene_rect(QQuickItem *item) {
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

// What the operator reads in a text item: its text while it is shown, else nothing.
inline QString shown_text(QQuickWindow *window, const QString &name) {
    QQuickItem *item = find_item(window, name);
    return item && item->isVisible() ? item->property("text").toString() : QString();
}

inline void click(QQuickWindow *window, QQuickItem *item) {
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre_of(item));
}

// Replaces the text of an editable field the way the operator does: click, select all, type.
inline void type_into(QQuickWindow *window, QQuickItem *field, const QString &text) {
    click(window, field);
    QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(window, Qt::Key_Backspace);
    for (const QChar c : text)
        QTest::keyClick(window, c.toLatin1());
}

// Relative luminance and contrast ratio as accessibility guidelines define them.
inline double luminance(QColor c) {
    const auto channel = [](double v) {
        v /= 255.0;
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}

inline double contrast(QColor a, QColor b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The contrast of the text inside `rect` of a grab: its brightest pixel against the darkest,
// which for light text on a panel is the text against the panel.
inline double text_contrast(const QImage &grab, const QRectF &rect) {
    QColor lightest(Qt::black);
    QColor darkest(Qt::white);
    const QRect area = rect.toAlignedRect().intersected(grab.rect());
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = grab.pixelColor(x, y);
            if (luminance(c) > luminance(lightest))
                lightest = c;
            if (luminance(c) < luminance(darkest))
                darkest = c;
        }
    }
    return contrast(lightest, darkest);
}

} // namespace sv::test
