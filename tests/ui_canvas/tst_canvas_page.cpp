// The client window's canvas page, offscreen, over the canvas bridge logged in to the fake
// server: where the tracker is drawn, what a pointer drag, the wheel and free move put on the
// wire, that relayed video is painted, and that the way back is wired.

#include "canvas_fixture.h"

#include "client_app/video_receiver.h"
#include "support/video_sender.h"
#include "ui/qml_shell/engine.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QPainter>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QWheelEvent>

#include <cmath>
#include <memory>

using sv::test::CanvasFixture;
using sv::test::kWaitMs;

namespace {

// The page model of the client window, fixed on the canvas page.
class CanvasPageModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString currentPage READ currentPage CONSTANT FINAL)
    Q_PROPERTY(QString windowTitle READ windowTitle CONSTANT FINAL)
public:
    // CONSTANT without a notify signal means bindings read the page name once, so the window stays
    // on the canvas for the whole test whatever the connection does.
    QString currentPage() const { return QStringLiteral("canvas"); }
    QString windowTitle() const { return QStringLiteral("Sorvanelle Client"); }
};

// Depth-first search that tests an item before its children, so the outermost match wins. It walks
// childItems() rather than QObject children because items made by delegates hang in the visual
// tree, where findChild() need not reach them. A null root gives null, which lets callers search
// before a window exists.
QQuickItem *find_item(QQuickItem *root, const QString &name) {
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

// Appends to out without clearing it, in drawing-tree order, and still descends into a text item
// once it has been taken.
void collect_texts(QQuickItem *root, QList<QQuickItem *> &out) {
    if (root == nullptr)
        return;
    // Matching by class name also takes types derived from QQuickText, and needs no private Qt
    // header.
    if (root->inherits("QQuickText"))
        out.append(root);
    for (QQuickItem *child : root->childItems())
        collect_texts(child, out);
}

} // namespace

// Each test gets its own fixture, engine and window from init(), so selections, locks and recorded
// messages do not carry over from one test to the next.
class TstCanvasPage : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void marker_drawn_at_server_position_and_dragged();
    void wheel_and_free_move_reach_the_server();
    void video_is_painted();
    void network_texts_are_plain();
    void disconnect_takes_the_way_back();

private:
    // Searches afresh on each call and keeps no pointer, since the page creates and removes
    // markers and options as the state changes. Returns null when there is no window or no such
    // item.
    QQuickItem *item(const QString &name) const {
        return find_item(_window ? _window->contentItem() : nullptr, name);
    }
    // The scene point of a normalised position on the video.
    QPointF scene_point(double nx, double ny) const {
        // The viewport is dereferenced unchecked: init() has already waited for it. In a viewport
        // of 800 by 400, (0.25, 0.5) is the local point (200, 200), then shifted by wherever the
        // viewport lies in the scene.
        QQuickItem *viewport = item(QStringLiteral("canvasViewport"));
        return viewport->mapToScene(QPointF(nx * viewport->width(), ny * viewport->height()));
    }
    // Inverse of scene_point(), but from a whole pixel. Mouse events carry rounded points, so
    // expected values must be derived from the pixel really used and not from the fraction first
    // asked for.
    QPointF normalised(QPoint scene) const {
        QQuickItem *viewport = item(QStringLiteral("canvasViewport"));
        const QPointF local = viewport->mapFromScene(QPointF(scene));
        return {local.x() / viewport->width(), local.y() / viewport->height()};
    }
    bool select_alpha_by_click();

    std::unique_ptr<CanvasFixture> _fx;
    std::unique_ptr<CanvasPageModel> _model;
    std::unique_ptr<sv::ui::QmlAppEngine> _engine;
    // Borrowed from the engine's root objects, so it must not be used after _engine is reset.
    QQuickWindow *_window = nullptr;
};

void TstCanvasPage::init() {
    _fx = std::make_unique<CanvasFixture>();
    _model = std::make_unique<CanvasPageModel>();
    _engine = std::make_unique<sv::ui::QmlAppEngine>(qobject_cast<QGuiApplication *>(qApp));
    // The context receives plain pointers and the names must exist before the page loads, because
    // its bindings look them up while they are first evaluated.
    _engine->set_context_properties({
        {QStringLiteral("clientWorkspaceBridge"), _model.get()},
        {QStringLiteral("clientConnectionBridge"), &_fx->host},
        {QStringLiteral("clientCanvasBridge"), _fx->bridge},
    });
    QVERIFY(_engine->load_page(QStringLiteral("ClientWindow.qml")));
    _window = qobject_cast<QQuickWindow *>(_engine->engine()->rootObjects().first());
    QVERIFY(_window != nullptr);
    _window->show();
    QVERIFY(QTest::qWaitForWindowExposed(_window));
    // Login follows only when the viewport exists, so the tests can map positions straight away
    // without waiting for the page again.
    QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("canvasViewport")) != nullptr, kWaitMs);
    QVERIFY(_fx->login());
}

// The order matters: the engine's QML still refers to the model, host and bridge, so it has to go
// before the objects behind those names.
void TstCanvasPage::cleanup() {
    _window = nullptr;
    _engine.reset();
    _model.reset();
    _fx.reset();
}

// Goes through the real option in the list, so the click handling is covered along with the
// selection. Returns false if the option or the marker does not appear within kWaitMs.
bool TstCanvasPage::select_alpha_by_click() {
    QQuickItem *option = nullptr;
    // The lambda assigns and tests in one step, so option is non-null once the wait succeeds.
    if (!QTest::qWaitFor([&] { return (option = item(QStringLiteral("trackerOption_0"))); },
                         kWaitMs))
        return false;
    const QPointF centre = option->mapToScene(QPointF(option->width() / 2, option->height() / 2));
    QTest::mouseClick(_window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    return QTest::qWaitFor([&] { return item(QStringLiteral("trackerMarker_Alpha")) != nullptr; },
                           kWaitMs);
}

void TstCanvasPage::marker_drawn_at_server_position_and_dragged() {
    // Nothing selected yet: the tracker list shows both, the video shows no marker.
    QVERIFY(item(QStringLiteral("trackerMarker_Alpha")) == nullptr);
    QVERIFY(select_alpha_by_click());
    QCOMPARE(_fx->bridge->selectedTrackerName(), QStringLiteral("Alpha"));

    // The fake server puts Alpha at (0.25, 0.5).
    QQuickItem *marker = item(QStringLiteral("trackerMarker_Alpha"));
    // It is the marker's local origin, not the middle of its bounding box, that has to lie on the
    // tracker's position.
    const QPointF drawn = marker->mapToScene(QPointF(0, 0));
    const QPointF expected = scene_point(0.25, 0.5);
    QVERIFY2(std::hypot(drawn.x() - expected.x(), drawn.y() - expected.y()) < 0.5,
             qPrintable(QStringLiteral("marker at %1,%2, expected %3,%4")
                            .arg(drawn.x())
                            .arg(drawn.y())
                            .arg(expected.x())
                            .arg(expected.y())));

    // Press on the marker (a few pixels off its centre), drag it in three steps, let go.
    _fx->flush();
    // The press lies 5 pixels from the centre (4 across, 3 up). That offset is not kept during the
    // drag: the checks below expect the pointer's own position, on the wire and on screen.
    const QPoint press = expected.toPoint() + QPoint(4, -3);
    const QList<QPoint> path = {press + QPoint(30, 10), press + QPoint(60, 25),
                                press + QPoint(90, 40)};
    QTest::mousePress(_window, Qt::LeftButton, Qt::NoModifier, press);
    for (const QPoint &point : path)
        QTest::mouseMove(_window, point);
    QTest::mouseRelease(_window, Qt::LeftButton, Qt::NoModifier, path.last());
    // After the release, moving sends nothing.
    QTest::mouseMove(_window, path.last() + QPoint(20, 20));

    _fx->flush();
    const auto moves = _fx->sent("tracker_move");
    // Three steps must give exactly three messages, which shows that the press, the release and
    // the later hover add none and that steps are not merged.
    QCOMPARE(moves.size(), path.size());
    for (int i = 0; i < path.size(); ++i) {
        const QPointF n = normalised(path[i]);
        // The default of -1.0 lies outside the picture, so a message lacking the field fails here
        // too.
        QVERIFY(std::abs(moves[i].value("nx", -1.0) - n.x()) < 1e-9);
        QVERIFY(std::abs(moves[i].value("ny", -1.0) - n.y()) < 1e-9);
    }
    // The marker follows the pointer at once, before the server answers.
    const QPointF moved = item(QStringLiteral("trackerMarker_Alpha"))->mapToScene(QPointF(0, 0));
    // Compared with the last dragged point, not with the hover 20 pixels further on, so a marker
    // still following after the release would fail.
    QVERIFY(std::hypot(moved.x() - path.last().x(), moved.y() - path.last().y()) < 0.5);
}

void TstCanvasPage::wheel_and_free_move_reach_the_server() {
    QVERIFY(select_alpha_by_click());
    const QPointF at = scene_point(0.25, 0.5);
    // An angle delta of 240 is two standard wheel notches of 120. They arrive in one event and
    // must leave as one tracker_rise of 400, that is 200 a notch. The pixel delta is empty, so
    // only the angle can be the source.
    QWheelEvent wheel(at, _window->mapToGlobal(at), QPoint(), QPoint(0, 240), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QGuiApplication::sendEvent(_window, &wheel);
    _fx->flush();
    const auto rises = _fx->sent("tracker_rise");
    QCOMPARE(rises.size(), 1);
    QCOMPARE(rises.first().value("delta", 0), 400);

    QQuickItem *button = item(QStringLiteral("freeMoveButton"));
    QVERIFY(button != nullptr);
    QTest::mouseClick(
        _window, Qt::LeftButton, Qt::NoModifier,
        button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint());
    QVERIFY(_fx->bridge->freeMoveActive());
    // In free move the pointer steers without a press; the page's ticks carry it to the server.
    const QPoint steer = scene_point(0.6, 0.3).toPoint();
    QTest::mouseMove(_window, steer);
    const QPointF n = normalised(steer);
    // Only the newest message is compared, because earlier ticks may have carried a position from
    // before the pointer reached the steering point.
    QVERIFY(QTest::qWaitFor(
        [&] {
            const auto moves = _fx->sent("tracker_move");
            return !moves.isEmpty() && std::abs(moves.last().value("nx", -1.0) - n.x()) < 1e-9 &&
                   std::abs(moves.last().value("ny", -1.0) - n.y()) < 1e-9;
        },
        kWaitMs));
}

void TstCanvasPage::video_is_painted() {
    auto *receiver = _fx->bridge->findChild<sv::UdpVideoReceiver *>();
    QVERIFY(receiver != nullptr);
    sv::test::VideoSender sender(static_cast<quint16>(receiver->local_port()));
    QImage picture(640, 360, QImage::Format_RGB32);
    picture.fill(QColor(220, 20, 20));
    QByteArray jpeg;
    {
        // The inner scope closes the buffer before its bytes are sent.
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(picture.save(&buffer, "JPEG", 90));
    }
    sender.send_frame(jpeg);
    QTRY_VERIFY_WITH_TIMEOUT(_fx->bridge->hasFrame(), kWaitMs);

    const QPointF sample = scene_point(0.75, 0.25);
    QImage shot;
    // hasFrame() tells that a picture was received, not that it was drawn, so the window is
    // grabbed again until the colour shows.
    QVERIFY(QTest::qWaitFor(
        [&] {
            shot = _window->grabWindow();
            // The grab is in device pixels while the sample is in scene units: at a ratio of 2,
            // scene point (300, 100) is read at (600, 200).
            const QColor c = shot.pixelColor((sample * shot.devicePixelRatio()).toPoint());
            // The limits leave 40 to 50 levels around the sent colour (220, 20, 20) for JPEG loss.
            return c.red() > 180 && c.green() < 70 && c.blue() < 70;
        },
        kWaitMs));
}

void TstCanvasPage::network_texts_are_plain() {
    _fx->push_state(R"({"trackers":["<b>Bold</b>"],"tracker_locks":{"<b>Bold</b>":"<i>bob</i>"}})");
    QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("trackerOption_0")) != nullptr, kWaitMs);
    _fx->bridge->selectTrackerIndex(0); // refused: locked by bob; the status names him

    // Collected after the refused selection, so that the status line already holds the name.
    QList<QQuickItem *> texts;
    collect_texts(_window->contentItem(), texts);
    // Without this count the loop would pass when no text matched at all.
    int shown = 0;
    for (QQuickItem *text : texts) {
        const QString value = text->property("text").toString();
        if (!value.contains(QLatin1String("<b>")) && !value.contains(QLatin1String("<i>")))
            continue;
        ++shown;
        QCOMPARE(text->property("textFormat").toInt(), 0); // Text.PlainText
    }
    QCOMPARE(shown, 2); // the option label and the status line
}

void TstCanvasPage::disconnect_takes_the_way_back() {
    QQuickItem *button = item(QStringLiteral("disconnectButton"));
    QVERIFY(button != nullptr);
    QTest::mouseClick(
        _window, Qt::LeftButton, Qt::NoModifier,
        button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint());
    // Read without waiting, so the click has to reach the host directly, and once only.
    QCOMPARE(_fx->host.disconnect_requests, 1);
}

// init() casts qApp to QGuiApplication, so the application created here must be at least that.
QTEST_MAIN(TstCanvasPage)
#include "tst_canvas_page.moc"
