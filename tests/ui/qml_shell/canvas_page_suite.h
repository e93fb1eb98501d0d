#pragma once
// What the canvas page suites share: the client window, offscreen, over a canvas bridge logged
// in to the fake server; the pictures they send and find again in a grab of the window; what
// assistive technology reads; the video item's clock, which only a test moves.

#include "canvas_fixture.h"
#include "support/canvas_window.h"
#include "support/window_helpers.h"

#include "client_app/video_receiver.h"
#include "support/video_sender.h"
#include "video/preview_item.h"

#include <QAccessible>
#include <QBuffer>
#include <QGuiApplication>
#include <QPainter>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

namespace sv::test {

inline void collect_texts(QQuickItem *root, QList<QQuickItem *> &out) {
    if (root == nullptr)
        return;
    if (root->inherits("QQuickText"))
        out.append(root);
    for (QQuickItem *child : root->childItems())
        collect_texts(child, out);
}

inline const QColor kBackground(QStringLiteral("#090d14"));

inline QByteArray jpeg_of(const QImage &image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 95);
    return bytes;
}

// A grey picture of `size` with a white square at the normalised point `at`.
inline QImage spot_picture(QSize size, QPointF at) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor(70, 70, 70));
    const int side = std::max(8, size.width() / 40);
    QPainter painter(&image);
    painter.fillRect(
        QRectF(at.x() * size.width() - side / 2.0, at.y() * size.height() - side / 2.0, side, side),
        Qt::white);
    return image;
}

// Where a picture shows in a grab of the window, found from its pixels alone: the bounds of
// what differs from the video area's background, and the centre of its white spot.
struct SeenPicture {
    QRect bounds;
    QPointF spot;
};

inline SeenPicture find_picture(const QImage &grab, const QRect &area) {
    SeenPicture seen;
    double sx = 0, sy = 0, weight = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = grab.pixelColor(x, y);
            if (std::abs(c.red() - kBackground.red()) + std::abs(c.green() - kBackground.green()) +
                    std::abs(c.blue() - kBackground.blue()) >
                60)
                seen.bounds |= QRect(x, y, 1, 1);
            const double w = std::max(0, c.red() - 150);
            sx += w * (x + 0.5);
            sy += w * (y + 0.5);
            weight += w;
        }
    }
    if (weight > 0)
        seen.spot = QPointF(sx / weight, sy / weight);
    return seen;
}

// Every accessible element under `root`.
inline void collect_accessible(QAccessibleInterface *root, QList<QAccessibleInterface *> &out) {
    if (root == nullptr)
        return;
    out.append(root);
    for (int i = 0; i < root->childCount(); ++i)
        collect_accessible(root->child(i), out);
}

QAccessibleInterface *accessible(QQuickWindow *window, QAccessible::Role role,
                                 const QString &name) {
    QList<QAccessibleInterface *> all;
    collect_accessible(QAccessible::queryAccessibleInterface(window), all);
    for (QAccessibleInterface *element : all) {
        if (element->role() == role && element->text(QAccessible::Name) == name)
            return element;
    }
    return nullptr;
}

// The base of a canvas page suite: its init() opens the window and logs in, its cleanup()
// closes them.
class CanvasPageSuite : public QObject {
protected:
    void open() {
        _fx = std::make_unique<CanvasFixture>();
        _client = std::make_unique<CanvasWindow>(qobject_cast<QGuiApplication *>(qApp), &_fx->host,
                                                 _fx->bridge);
        _window = _client->window;
        QVERIFY(_window != nullptr);
        _window->show();
        QVERIFY(QTest::qWaitForWindowExposed(_window));
        QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("canvasViewport")) != nullptr, kWaitMs);
        QVERIFY(video_item() != nullptr);
        _now = SteadyTime{};
        video_item()->set_clock([this] { return _now; });
        QVERIFY(_fx->login());
    }

    void close() {
        _sender.reset();
        _window = nullptr;
        _client.reset();
        _fx.reset();
    }

    QQuickItem *item(const QString &name) const {
        return find_item(_window ? _window->contentItem() : nullptr, name);
    }
    // The scene point of a normalised position on the video.
    QPointF scene_point(double nx, double ny) const {
        QQuickItem *viewport = item(QStringLiteral("canvasViewport"));
        return viewport->mapToScene(QPointF(nx * viewport->width(), ny * viewport->height()));
    }
    QPointF normalised(QPoint scene) const {
        QQuickItem *viewport = item(QStringLiteral("canvasViewport"));
        const QPointF local = viewport->mapFromScene(QPointF(scene));
        return {local.x() / viewport->width(), local.y() / viewport->height()};
    }
    bool show_picture() { return show_picture(spot_picture(QSize(640, 360), QPointF(0.9, 0.9))); }
    QString canvas_description() const {
        QAccessibleInterface *canvas =
            accessible(_window, QAccessible::Canvas, QStringLiteral("Video from the server"));
        return canvas ? canvas->text(QAccessible::Description) : QString();
    }
    void drag(QPoint from, const QList<QPoint> &path) {
        QTest::mousePress(_window, Qt::LeftButton, Qt::NoModifier, from);
        for (const QPoint &point : path)
            QTest::mouseMove(_window, point);
        QTest::mouseRelease(_window, Qt::LeftButton, Qt::NoModifier, path.last());
    }

    sv::video::VideoPreviewItem *video_item() const {
        return qobject_cast<sv::video::VideoPreviewItem *>(item(QStringLiteral("canvasVideo")));
    }
    // Moves the video item's clock on and lets the item look at its picture's age.
    void let_time_pass(std::chrono::milliseconds time) {
        _now += time;
        video_item()->check_stale();
    }

    // Once the picture shows dimmed, the contrast of the video notice's title against it (-1
    // when it never dims).
    double dimmed_notice_title_contrast() {
        const QPointF corner = item(QStringLiteral("canvasViewport"))->mapToScene(QPointF(10, 10));
        QImage shot;
        const bool dimmed = QTest::qWaitFor(
            [&] {
                shot = _window->grabWindow();
                return sv::test::luminance(shot.pixelColor(corner.toPoint())) < 0.5;
            },
            kWaitMs);
        if (!dimmed)
            return -1;
        return sv::test::text_contrast(
            shot, sv::test::scene_rect(item(QStringLiteral("videoNoticeTitle"))));
    }

    bool select_alpha_by_click() {
        QQuickItem *option = nullptr;
        if (!QTest::qWaitFor([&] { return (option = item(QStringLiteral("trackerOption_0"))); },
                             kWaitMs))
            return false;
        const QPointF centre =
            option->mapToScene(QPointF(option->width() / 2, option->height() / 2));
        QTest::mouseClick(_window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        return QTest::qWaitFor(
            [&] { return item(QStringLiteral("trackerMarker_Alpha")) != nullptr; }, kWaitMs);
    }

    // Sends a frame of `picture` to the running relay until the page holds it.
    bool show_picture(const QImage &picture) {
        auto *receiver = _fx->bridge->findChild<sv::UdpVideoReceiver *>();
        QQuickItem *video = item(QStringLiteral("canvasVideo"));
        if (receiver == nullptr || video == nullptr)
            return false;
        if (!_sender)
            _sender = std::make_unique<sv::test::VideoSender>(
                static_cast<quint16>(receiver->local_port()));
        const QImage before = _fx->bridge->last_video_frame();
        return _sender->send_frame_until(
            jpeg_of(picture),
            [&] {
                const QImage last = _fx->bridge->last_video_frame();
                return !last.isNull() && last.constBits() != before.constBits() &&
                       video->property("frameSize").toSize() == picture.size();
            },
            kWaitMs);
    }

    std::unique_ptr<CanvasFixture> _fx;
    // The video item's clock: a picture ages only when a test moves it.
    SteadyTime _now{};
    std::unique_ptr<sv::test::VideoSender> _sender;
    QString _name;
    std::unique_ptr<CanvasWindow> _client;
    QQuickWindow *_window = nullptr;
};

} // namespace sv::test
