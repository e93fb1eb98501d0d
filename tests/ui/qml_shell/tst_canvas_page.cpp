// The client window's canvas page, offscreen, over the canvas bridge logged in to the fake
// server: where the tracker is drawn over pictures of any shape, what a pointer drag, the wheel
// and free move put on the wire, how locked trackers look, how steering works before the first
// picture, where the pointer shows the open hand, that the marker reads over any picture, what
// assistive technology reads, and that the way back is wired.

#include "canvas_page_suite.h"

#include "core/display_text.h"
#include "core/json_read.h"
#include "core/utf8.h"

#include <QAccessible>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QWheelEvent>

#include <cmath>

using sv::test::accessible;
using sv::test::CanvasFixture;
using sv::test::collect_texts;
using sv::test::find_picture;
using sv::test::jpeg_of;
using sv::test::kWaitMs;
using sv::test::SeenPicture;
using sv::test::spot_picture;

class TstCanvasPage : public sv::test::CanvasPageSuite {
    Q_OBJECT

private slots:
    void initTestCase();
    void init() { open(); }
    void cleanup() { close(); }
    void marker_drawn_at_server_position_and_dragged();
    void wheel_and_free_move_reach_the_server();
    void network_texts_are_plain();
    void disconnect_takes_the_way_back();
    void marker_and_drag_follow_the_picture_data();
    void marker_and_drag_follow_the_picture();
    void marker_label_stays_in_the_picture_data();
    void marker_label_stays_in_the_picture();
    void marker_shows_the_rise_whole_data();
    void marker_shows_the_rise_whole();
    void locked_tracker_looks_locked();
    void steering_before_the_first_picture_follows_the_whole_area();
    void open_hand_over_the_marker_without_motion();
    void marker_ring_reads_over_any_picture_data();
    void marker_ring_reads_over_any_picture();
    void page_speaks_to_assistive_technology();
};

void TstCanvasPage::initTestCase() {
    // As a screen reader or a UI-automation client would have it.
    QAccessible::setActive(true);
}

void TstCanvasPage::marker_drawn_at_server_position_and_dragged() {
    // Nothing selected yet: the tracker list shows both, the video shows no marker.
    QVERIFY(item(QStringLiteral("trackerMarker_Alpha")) == nullptr);
    QVERIFY(show_picture());
    QVERIFY(select_alpha_by_click());
    QCOMPARE(_fx->bridge->selectedTrackerName(), QStringLiteral("Alpha"));

    // The fake server puts Alpha at (0.25, 0.5).
    QQuickItem *marker = item(QStringLiteral("trackerMarker_Alpha"));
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
    QCOMPARE(moves.size(), path.size());
    for (int i = 0; i < path.size(); ++i) {
        const QPointF n = normalised(path[i]);
        QVERIFY(std::abs(moves[i].value("nx", -1.0) - n.x()) < 1e-9);
        QVERIFY(std::abs(moves[i].value("ny", -1.0) - n.y()) < 1e-9);
    }
    // The marker follows the pointer at once, before the server answers.
    const QPointF moved = item(QStringLiteral("trackerMarker_Alpha"))->mapToScene(QPointF(0, 0));
    QVERIFY(std::hypot(moved.x() - path.last().x(), moved.y() - path.last().y()) < 0.5);
}

void TstCanvasPage::wheel_and_free_move_reach_the_server() {
    QVERIFY(show_picture());
    QVERIFY(select_alpha_by_click());
    const QPointF at = scene_point(0.25, 0.5);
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
    QVERIFY(QTest::qWaitFor(
        [&] {
            const auto moves = _fx->sent("tracker_move");
            return !moves.isEmpty() && std::abs(moves.last().value("nx", -1.0) - n.x()) < 1e-9 &&
                   std::abs(moves.last().value("ny", -1.0) - n.y()) < 1e-9;
        },
        kWaitMs));
}

void TstCanvasPage::network_texts_are_plain() {
    _fx->push_state(R"({"trackers":["<b>Bold</b>"],"tracker_locks":{"<b>Bold</b>":"<i>bob</i>"}})");
    QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("trackerOption_0")) != nullptr, kWaitMs);
    _fx->bridge->selectTrackerIndex(0); // refused: locked by bob; the status names him

    QList<QQuickItem *> texts;
    collect_texts(_window->contentItem(), texts);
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
    QCOMPARE(_fx->host.disconnect_requests, 1);
}

void TstCanvasPage::marker_and_drag_follow_the_picture_data() {
    QTest::addColumn<QSize>("frame");
    QTest::addColumn<QSize>("window");
    QTest::addRow("4:3") << QSize(640, 480) << QSize(1280, 800);
    QTest::addRow("21:9") << QSize(840, 360) << QSize(1280, 800);
    QTest::addRow("portrait") << QSize(360, 640) << QSize(1280, 800);
    QTest::addRow("4:3, smallest window") << QSize(640, 480) << QSize(960, 620);
    QTest::addRow("21:9, tall window") << QSize(840, 360) << QSize(1000, 1100);
}

// The picture as it shows in the window is found from the grabbed pixels alone; the tracker's
// marker must sit on the picture's own point, through a change of frame shape and of window
// size, and dragging to the picture's corners sends its corners.
void TstCanvasPage::marker_and_drag_follow_the_picture() {
    QFETCH(QSize, frame);
    QFETCH(QSize, window);
    const QPointF alpha(0.8, 0.3);
    _fx->push_state(R"({"trackers":["Alpha","Beta"],"tracker_positions":{"Alpha":[0.8,0.3]}})");
    auto *receiver = _fx->bridge->findChild<sv::UdpVideoReceiver *>();
    QVERIFY(receiver != nullptr);
    sv::test::VideoSender sender(static_cast<quint16>(receiver->local_port()));
    QQuickItem *video = item(QStringLiteral("canvasVideo"));
    QVERIFY(video != nullptr);

    // Shows `size` and checks the marker over the spot; returns where the picture showed.
    const auto check = [&](QSize size) -> SeenPicture {
        _fx->bridge->selectTrackerIndex(-1); // no marker over the spot while it is found
        sender.send_frame(jpeg_of(spot_picture(size, alpha)));
        if (!QTest::qWaitFor([&] { return video->property("frameSize").toSize() == size; },
                             kWaitMs))
            return {};
        QTest::qWait(0);
        QImage shot;
        SeenPicture seen;
        const QRect area = sv::test::scene_rect(video).toAlignedRect();
        // Until the window has rendered the new picture, the spot is not where it belongs.
        const bool rendered = QTest::qWaitFor(
            [&] {
                shot = _window->grabWindow();
                seen = find_picture(shot, area);
                const QPointF expected(seen.bounds.x() + alpha.x() * seen.bounds.width(),
                                       seen.bounds.y() + alpha.y() * seen.bounds.height());
                return !seen.bounds.isEmpty() &&
                       std::abs(double(seen.bounds.width()) / seen.bounds.height() -
                                double(size.width()) / size.height()) < 0.02 &&
                       std::hypot(seen.spot.x() - expected.x(), seen.spot.y() - expected.y()) < 2.0;
            },
            kWaitMs);
        if (!rendered)
            return {};
        if (!select_alpha_by_click())
            return {};
        const QPointF drawn = item(QStringLiteral("trackerMarker_Alpha"))->mapToScene(QPointF());
        if (std::hypot(drawn.x() - seen.spot.x(), drawn.y() - seen.spot.y()) > 1.5) {
            qWarning("marker at %.1f,%.1f, the picture's point at %.1f,%.1f", drawn.x(), drawn.y(),
                     seen.spot.x(), seen.spot.y());
            return {};
        }
        return seen;
    };

    // A 16:9 picture first, then the frame changes shape, then the window changes size.
    QVERIFY(!check(QSize(1280, 720)).bounds.isEmpty());
    QVERIFY(!check(frame).bounds.isEmpty());
    _window->resize(window);
    QTRY_COMPARE_WITH_TIMEOUT(_window->size(), window, kWaitMs);
    const SeenPicture seen = check(frame);
    QVERIFY(!seen.bounds.isEmpty());

    // Drag from the marker to the picture's corner pixels, then past them.
    _fx->flush();
    const QRect b = seen.bounds;
    const QList<QPoint> path = {b.topLeft(), b.bottomRight(), b.topLeft() - QPoint(5, 5),
                                b.bottomRight() + QPoint(6, 6)};
    QTest::mousePress(_window, Qt::LeftButton, Qt::NoModifier, seen.spot.toPoint());
    for (const QPoint &point : path)
        QTest::mouseMove(_window, point);
    QTest::mouseRelease(_window, Qt::LeftButton, Qt::NoModifier, path.last());
    _fx->flush();
    const auto moves = _fx->sent("tracker_move");
    QCOMPARE(moves.size(), path.size());
    const double px = 1.5 / b.width(); // one and a half pixels of the picture
    const double py = 1.5 / b.height();
    const auto nx = [&](int i) { return moves[i].value("nx", -1.0); };
    const auto ny = [&](int i) { return moves[i].value("ny", -1.0); };
    QVERIFY2(nx(0) <= px && ny(0) <= py, qPrintable(QStringLiteral("%1 %2").arg(nx(0)).arg(ny(0))));
    QVERIFY2(nx(1) >= 1 - 2 * px && ny(1) >= 1 - 2 * py,
             qPrintable(QStringLiteral("%1 %2").arg(nx(1)).arg(ny(1))));
    QCOMPARE(nx(2), 0.0);
    QCOMPARE(ny(2), 0.0);
    QCOMPARE(nx(3), 1.0);
    QCOMPARE(ny(3), 1.0);
    // The marker went with the pointer, clamped to the picture's corner.
    const QPointF drawn = item(QStringLiteral("trackerMarker_Alpha"))->mapToScene(QPointF());
    QVERIFY(std::hypot(drawn.x() - (b.right() + 1), drawn.y() - (b.bottom() + 1)) < 1.5);

    // The hit radius is 20 pixels of the picture as it shows: 18 pixels away hits, 24 misses.
    QVERIFY(QMetaObject::invokeMethod(_fx->bridge, "hitTrackerAt", Q_RETURN_ARG(QString, _name),
                                      Q_ARG(double, 1.0 - 18.0 / b.width()), Q_ARG(double, 1.0)));
    QCOMPARE(_name, QStringLiteral("Alpha"));
    QVERIFY(QMetaObject::invokeMethod(_fx->bridge, "hitTrackerAt", Q_RETURN_ARG(QString, _name),
                                      Q_ARG(double, 1.0 - 24.0 / b.width()), Q_ARG(double, 1.0)));
    QCOMPARE(_name, QString());
}

void TstCanvasPage::marker_label_stays_in_the_picture_data() {
    QTest::addColumn<QSize>("window");
    QTest::addColumn<QSize>("frame");
    QTest::addColumn<QPointF>("at");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("cut");
    QTest::addColumn<bool>("left");  // the label left of the marker
    QTest::addColumn<int>("height"); // -1 above the marker, 0 beside it, 1 below it

    const QString long_name = QStringLiteral("Downstage left follow spot for the second violin "
                                             "soloist, balcony rail position number twelve");
    const QList<std::tuple<const char *, QString, bool>> names = {
        {"short", QStringLiteral("Alpha"), false},
        {"long", long_name, true},
        {"line break", QStringLiteral("Stage\nLeft"), false},
        {"right-to-left", QStringLiteral("الممثل الرئيسي"), false},
    };
    const QList<std::tuple<const char *, QPointF, bool, int>> places = {
        {"centre", {0.5, 0.5}, false, 0},          {"right edge", {0.98, 0.5}, true, 0},
        {"bottom edge", {0.5, 0.99}, false, -1},   {"bottom-right corner", {1.0, 1.0}, true, -1},
        {"top-left corner", {0.0, 0.0}, false, 1},
    };
    const QList<std::pair<const char *, QSize>> windows = {{"normal", {1280, 800}},
                                                           {"smallest", {960, 620}}};
    for (const auto &[window_tag, window] : windows)
        for (const auto &[place_tag, at, left, height] : places)
            for (const auto &[name_tag, name, cut] : names)
                QTest::addRow("%s, %s, %s", window_tag, place_tag, name_tag)
                    << window << QSize(1280, 720) << at << name << cut << left << height;
    // A narrow picture leaves a long name little room.
    QTest::addRow("smallest, portrait picture, centre, long")
        << QSize(960, 620) << QSize(360, 640) << QPointF(0.5, 0.5) << long_name << true << false
        << 0;
    QTest::addRow("smallest, portrait picture, right edge, long")
        << QSize(960, 620) << QSize(360, 640) << QPointF(0.9, 0.3) << long_name << true << true
        << 0;
}

// Wherever the tracker is, whatever its name, its label lies inside the painted picture with
// the rise whole and after the name; a name too wide is cut in the middle and shows whole in
// the tooltip, and assistive technology reads it whole.
void TstCanvasPage::marker_label_stays_in_the_picture() {
    QFETCH(QSize, window);
    QFETCH(QSize, frame);
    QFETCH(QPointF, at);
    QFETCH(QString, name);
    QFETCH(bool, cut);
    QFETCH(bool, left);
    QFETCH(int, height);

    _window->resize(window);
    QTRY_COMPARE_WITH_TIMEOUT(_window->size(), window, kWaitMs);
    sv::json::Json state = {{"trackers", {sv::utf8::encode(name)}}};
    state["tracker_positions"][sv::utf8::encode(name)] = {at.x(), at.y()};
    _fx->push_state(state.dump().c_str());
    sv::test::VideoSender sender(
        static_cast<quint16>(_fx->bridge->findChild<sv::UdpVideoReceiver *>()->local_port()));
    QQuickItem *video = item(QStringLiteral("canvasVideo"));
    // Sent again until shown: a loaded machine may drop a datagram on loopback.
    const QByteArray jpeg = jpeg_of(spot_picture(frame, at));
    QVERIFY(QTest::qWaitFor(
        [&] {
            sender.send_frame(jpeg);
            QTest::qWait(100);
            return video->property("frameSize").toSize() == frame;
        },
        kWaitMs));
    _fx->bridge->selectTrackerIndex(0);

    const QString label = sv::display_text(name, sv::kMaxShownName);
    QQuickItem *marker = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((marker = item(QStringLiteral("trackerMarker_") + label)), kWaitMs);
    QQuickItem *box = sv::test::find_item(marker, QStringLiteral("trackerMarkerBox"));
    QQuickItem *shown_name = sv::test::find_item(marker, QStringLiteral("trackerMarkerName"));
    QQuickItem *rise = sv::test::find_item(marker, QStringLiteral("trackerMarkerRise"));
    QVERIFY(box && shown_name && rise);

    const auto inside = [](const QRectF &inner, const QRectF &outer) {
        return inner.left() >= outer.left() - 0.5 && inner.top() >= outer.top() - 0.5 &&
               inner.right() <= outer.right() + 0.5 && inner.bottom() <= outer.bottom() + 0.5;
    };
    const auto text = [](const QRectF &r) {
        return QStringLiteral("(%1,%2 %3x%4)").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
    };
    // The row lays its texts out when the window is next polished.
    QRectF picture, label_box, name_box, rise_box;
    const bool placed = QTest::qWaitFor(
        [&] {
            picture = sv::test::scene_rect(item(QStringLiteral("canvasViewport")));
            label_box = sv::test::scene_rect(box);
            name_box = sv::test::scene_rect(shown_name);
            rise_box = sv::test::scene_rect(rise);
            return inside(label_box, picture) && inside(name_box, label_box) &&
                   inside(rise_box, label_box) && rise_box.left() >= name_box.right() - 0.5;
        },
        kWaitMs);
    QVERIFY2(placed,
             qPrintable(QStringLiteral("picture %1, label %2, name %3, rise %4")
                            .arg(text(picture), text(label_box), text(name_box), text(rise_box))));
    QVERIFY(std::abs(picture.width() / picture.height() - double(frame.width()) / frame.height()) <
            0.01);

    // On the side with room, above or below it near the bottom or the top.
    const QPointF centre = marker->mapToScene(QPointF());
    QCOMPARE(label_box.right() <= centre.x(), left);
    QCOMPARE(label_box.bottom() <= centre.y(), height < 0);
    QCOMPARE(label_box.top() >= centre.y(), height > 0);

    // The rise whole; the name on one line, cut in the middle when it is too wide.
    QVERIFY(rise->isVisible());
    QCOMPARE(rise->property("text").toString(), QStringLiteral("rise 0"));
    QVERIFY(!rise->property("truncated").toBool());
    QVERIFY(rise->width() >= rise->implicitWidth() - 0.5);
    QCOMPARE(shown_name->property("text").toString(), label);
    QCOMPARE(shown_name->property("lineCount").toInt(), 1);
    QCOMPARE(shown_name->property("truncated").toBool(), cut);
    QCOMPARE(shown_name->property("elide").toInt(), int(Qt::ElideMiddle));

    // Read whole by assistive technology, and in the tooltip of the marker under the pointer.
    QVERIFY(accessible(_window, QAccessible::Graphic, QStringLiteral("Tracker ") + label));
    QObject *tip = nullptr;
    for (QObject *child : marker->children())
        if (child->objectName() == QLatin1String("trackerMarkerTip"))
            tip = child;
    QVERIFY(tip != nullptr);
    QCOMPARE(tip->property("text").toString(), label);
    const QPointF inward(at.x() > 0.5 ? -3 : 3, at.y() > 0.5 ? -3 : 3);
    // The first move only brings the pointer into the window.
    QTest::mouseMove(_window, (centre + 4 * inward).toPoint());
    QTest::mouseMove(_window, (centre + inward).toPoint());
    if (cut)
        QTRY_VERIFY_WITH_TIMEOUT(tip->property("opened").toBool(), kWaitMs);
    else
        QVERIFY(!tip->property("visible").toBool());
}

void TstCanvasPage::marker_shows_the_rise_whole_data() {
    QTest::addColumn<QByteArray>("rise");
    QTest::addRow("small") << QByteArray("-200");
    QTest::addRow("beyond 32 bits") << QByteArray("2147483648");
    QTest::addRow("beyond 53 bits") << QByteArray("9007199254740993");
    QTest::addRow("the 64-bit bottom") << QByteArray("-9223372036854775808");
}

// The marker's label, and what assistive technology reads, give the rise digit for digit.
void TstCanvasPage::marker_shows_the_rise_whole() {
    QFETCH(QByteArray, rise);
    QVERIFY(show_picture());
    _fx->push_state(
        (R"({"trackers":["Alpha","Beta"],"tracker_rises":{"Alpha":)" + rise + "}}").constData());
    QVERIFY(select_alpha_by_click());
    QQuickItem *marker = item(QStringLiteral("trackerMarker_Alpha"));
    QTRY_COMPARE_WITH_TIMEOUT(
        sv::test::find_item(marker, QStringLiteral("trackerMarkerRise"))->property("text"),
        QVariant(QStringLiteral("rise ") + QString::fromLatin1(rise)), kWaitMs);
    QAccessibleInterface *read =
        accessible(_window, QAccessible::Graphic, QStringLiteral("Tracker Alpha"));
    QVERIFY(read != nullptr);
    QCOMPARE(read->text(QAccessible::Description),
             QStringLiteral("At 25% across, 50% down; rise ") + QString::fromLatin1(rise));
}

void TstCanvasPage::locked_tracker_looks_locked() {
    _fx->push_state(
        R"({"trackers":["Alpha","Beta"],"tracker_locks":{"Beta":"Maya","Alpha":"Ann"}})");
    QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("trackerOption_1")) != nullptr, kWaitMs);
    // Someone else's lock shows a padlock; the operator's own does not.
    QVERIFY(item(QStringLiteral("trackerLock_1")) != nullptr);
    QVERIFY(item(QStringLiteral("trackerLock_1"))->isVisible());
    QVERIFY(!item(QStringLiteral("trackerLock_0"))->isVisible());
    const QImage shot = _window->grabWindow();
    const QRectF mine = sv::test::scene_rect(item(QStringLiteral("trackerOption_0")));
    const QRectF theirs = sv::test::scene_rect(item(QStringLiteral("trackerOption_1")));
    // Its row differs in pixels, not only in words: the padlock's colour is there.
    const auto has_colour = [&](const QRectF &rect, QColor colour) {
        const QRect area = rect.toAlignedRect();
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.left() + 40; ++x)
                if (std::abs(shot.pixelColor(x, y).red() - colour.red()) +
                        std::abs(shot.pixelColor(x, y).green() - colour.green()) +
                        std::abs(shot.pixelColor(x, y).blue() - colour.blue()) <
                    30)
                    return true;
        return false;
    };
    const QColor warn(QStringLiteral("#f0a431"));
    QVERIFY(has_colour(theirs, warn));
    QVERIFY(!has_colour(mine, warn));
    // Picking it is refused with the reason.
    sv::test::click(_window, item(QStringLiteral("trackerOption_1")));
    QCOMPARE(sv::test::shown_text(_window, QStringLiteral("canvasStatusText")),
             QStringLiteral("Tracker locked by Maya."));
    QCOMPARE(_fx->bridge->selectedTrackerName(), QString());
}

// Steering never waits for video. Before the first picture (the camera out, the relay blocked or
// not started) the marker shows and the pointer steers across the whole video area, which the
// notice says; the wheel and the keys act as always. With a picture the marker sits on it, above
// any notice, and positions are measured across the picture; also while its video has stopped.
void TstCanvasPage::steering_before_the_first_picture_follows_the_whole_area() {
    // Alpha in the middle, where the notice is.
    _fx->push_state(R"({"trackers":["Alpha","Beta"],"tracker_positions":{"Alpha":[0.5,0.5]}})");
    QVERIFY(select_alpha_by_click());
    QQuickItem *marker = item(QStringLiteral("trackerMarker_Alpha"));
    QCOMPARE(sv::test::shown_text(_window, QStringLiteral("videoNoticeTitle")),
             QStringLiteral("Waiting for video..."));
    QCOMPARE(sv::test::shown_text(_window, QStringLiteral("videoNoticeDetail")),
             QStringLiteral("No picture: positions follow the whole area"));
    QCOMPARE(canvas_description(), QStringLiteral("No picture yet"));

    // The marker over the middle of the whole area, above the notice.
    const QRectF area = sv::test::scene_rect(item(QStringLiteral("canvasVideoArea")));
    QCOMPARE(sv::test::scene_rect(item(QStringLiteral("canvasViewport"))), area);
    QVERIFY(marker->isVisible());
    QVERIFY(accessible(_window, QAccessible::Graphic, QStringLiteral("Tracker Alpha")));
    const QPointF middle = marker->mapToScene(QPointF());
    QVERIFY(std::hypot(middle.x() - area.center().x(), middle.y() - area.center().y()) < 0.5);
    QVERIFY(sv::test::scene_rect(item(QStringLiteral("videoNotice"))).contains(middle));

    // A drag from it, the wheel, and free move steer, measured across the whole area.
    _fx->flush();
    const QList<QPoint> path = {middle.toPoint() + QPoint(30, 10),
                                middle.toPoint() + QPoint(-60, 25)};
    drag(middle.toPoint(), path);
    QWheelEvent wheel(path.last(), _window->mapToGlobal(QPointF(path.last())), QPoint(),
                      QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QGuiApplication::sendEvent(_window, &wheel);
    _fx->flush();
    const auto across = [&](QPointF at) {
        return QPointF((at.x() - area.x()) / area.width(), (at.y() - area.y()) / area.height());
    };
    auto moves = _fx->sent("tracker_move");
    QCOMPARE(moves.size(), path.size());
    for (int i = 0; i < path.size(); ++i) {
        QVERIFY(std::abs(moves[i].value("nx", -1.0) - across(path[i]).x()) < 1e-9);
        QVERIFY(std::abs(moves[i].value("ny", -1.0) - across(path[i]).y()) < 1e-9);
    }
    QCOMPARE(_fx->sent("tracker_rise").size(), 1);
    QTest::keyClick(_window, Qt::Key_F);
    QVERIFY(_fx->bridge->freeMoveActive());
    const QPoint steer =
        (area.topLeft() + QPointF(area.width() * 0.2, area.height() * 0.7)).toPoint();
    QTest::mouseMove(_window, steer);
    QTRY_VERIFY_WITH_TIMEOUT(std::abs(_fx->record("Alpha")->nx - across(steer).x()) < 1e-9,
                             kWaitMs);
    QVERIFY(std::abs(_fx->record("Alpha")->ny - across(steer).y()) < 1e-9);
    QTest::keyClick(_window, Qt::Key_Escape);
    QVERIFY(!_fx->bridge->freeMoveActive());
    _fx->push_state(R"({"trackers":["Alpha","Beta"],"tracker_positions":{"Alpha":[0.5,0.5]}})");

    // A square picture, another shape than the area: the marker moves onto its middle, and the
    // notice no longer speaks of the whole area.
    QVERIFY(show_picture(spot_picture(QSize(480, 480), QPointF(0.9, 0.9))));
    const QRectF picture = sv::test::scene_rect(item(QStringLiteral("canvasVideo")));
    QTRY_COMPARE_WITH_TIMEOUT(sv::test::scene_rect(item(QStringLiteral("canvasViewport"))), picture,
                              kWaitMs);
    QVERIFY(picture.width() < area.width() - 10);
    const QPointF drawn = marker->mapToScene(QPointF());
    QVERIFY(std::hypot(drawn.x() - picture.center().x(), drawn.y() - picture.center().y()) < 0.5);

    // The video stops: the notice comes over the middle, the marker stays above it and a drag
    // from it still steers, measured across the picture.
    let_time_pass(video_item()->stale_after());
    QVERIFY(item(QStringLiteral("videoNotice"))->isVisible());
    QCOMPARE(sv::test::shown_text(_window, QStringLiteral("videoNoticeDetail")),
             QStringLiteral("The picture shown is the last one received."));
    QVERIFY(sv::test::scene_rect(item(QStringLiteral("videoNotice"))).contains(drawn));
    const QColor tint = marker->property("tint").value<QColor>();
    QVERIFY(tint.alpha() == 255);
    QVERIFY(QTest::qWaitFor(
        [&] {
            const QColor c = _window->grabWindow().pixelColor(drawn.toPoint());
            return std::abs(c.red() - tint.red()) + std::abs(c.green() - tint.green()) +
                       std::abs(c.blue() - tint.blue()) <
                   30;
        },
        kWaitMs));
    _fx->flush();
    const auto before = _fx->sent("tracker_move").size();
    const QList<QPoint> on_picture = {drawn.toPoint() + QPoint(40, 0),
                                      drawn.toPoint() + QPoint(80, 30)};
    drag(drawn.toPoint(), on_picture);
    _fx->flush();
    moves = _fx->sent("tracker_move");
    QCOMPARE(moves.size(), before + on_picture.size());
    for (int i = 0; i < on_picture.size(); ++i) {
        const auto &move = moves[before + i];
        QVERIFY(std::abs(move.value("nx", -1.0) -
                         (on_picture[i].x() - picture.x()) / picture.width()) < 1e-9);
        QVERIFY(std::abs(move.value("ny", -1.0) -
                         (on_picture[i].y() - picture.y()) / picture.height()) < 1e-9);
    }
}

// The open hand shows whenever the pointer is over the marker: also when the marker comes under
// a pointer that does not move (picked from the list, moved by the server), and it goes when
// the marker moves away.
void TstCanvasPage::open_hand_over_the_marker_without_motion() {
    QVERIFY(show_picture());
    QQuickItem *pointer = item(QStringLiteral("canvasPointer"));
    const auto shape = [&] { return pointer->cursor().shape(); };
    // The pointer rests where Alpha (at 0.25, 0.5) will show.
    const QPoint alpha = scene_point(0.25, 0.5).toPoint();
    QTest::mouseMove(_window, alpha + QPoint(5, 5));
    QTest::mouseMove(_window, alpha + QPoint(3, -2));
    QCOMPARE(shape(), Qt::ArrowCursor);

    _fx->bridge->selectTrackerIndex(0);
    QTRY_COMPARE_WITH_TIMEOUT(shape(), Qt::OpenHandCursor, kWaitMs);
    _fx->push_state(R"({"trackers":["Alpha","Beta"],"tracker_positions":{"Alpha":[0.8,0.2]}})");
    QTRY_COMPARE_WITH_TIMEOUT(shape(), Qt::ArrowCursor, kWaitMs);
    _fx->push_state(R"({"trackers":["Alpha","Beta"],"tracker_positions":{"Alpha":[0.25,0.5]}})");
    QTRY_COMPARE_WITH_TIMEOUT(shape(), Qt::OpenHandCursor, kWaitMs);
    // A press on it holds it; the release opens the hand again.
    QTest::mousePress(_window, Qt::LeftButton, Qt::NoModifier, alpha + QPoint(3, -2));
    QCOMPARE(shape(), Qt::ClosedHandCursor);
    QTest::mouseRelease(_window, Qt::LeftButton, Qt::NoModifier, alpha + QPoint(3, -2));
    QCOMPARE(shape(), Qt::OpenHandCursor);
}

void TstCanvasPage::marker_ring_reads_over_any_picture_data() {
    QTest::addColumn<QColor>("picture");
    QTest::addColumn<QColor>("tracker");
    QTest::addRow("white tracker on a white picture") << QColor(Qt::white) << QColor(Qt::white);
    QTest::addRow("black tracker on a black picture") << QColor(Qt::black) << QColor(Qt::black);
    QTest::addRow("orange tracker on an orange picture")
        << QColor(255, 128, 0) << QColor(255, 128, 0);
}

// Whatever the picture behind it and the tracker's colour, the ring around the marker stands out:
// every way out from its centre crosses something of clear contrast with the picture.
void TstCanvasPage::marker_ring_reads_over_any_picture() {
    QFETCH(QColor, picture);
    QFETCH(QColor, tracker);
    QImage frame(640, 360, QImage::Format_RGB32);
    frame.fill(picture);
    QVERIFY(show_picture(frame));
    sv::json::Json state = {{"trackers", {"Alpha", "Beta"}}};
    state["tracker_positions"]["Alpha"] = {0.5, 0.5};
    state["tracker_colors"]["Alpha"] = {tracker.red(), tracker.green(), tracker.blue()};
    _fx->push_state(state.dump().c_str());
    QVERIFY(select_alpha_by_click());
    QTest::mouseMove(_window, QPoint(2, 2)); // the pointer away from the marker

    const QPointF centre = item(QStringLiteral("trackerMarker_Alpha"))->mapToScene(QPointF());
    QImage shot;
    const QColor behind = [&] {
        shot = _window->grabWindow();
        return shot.pixelColor((centre + QPointF(0, 60)).toPoint());
    }();
    // Out to 24 pixels, the ring's radius (20) and a little more; the label lies further out.
    QStringList faint;
    for (int step = 0; step < 24; ++step) {
        const double angle = step * M_PI / 12;
        double best = 1.0;
        for (double r = 12; r <= 24; r += 0.5) {
            const QPointF at = centre + r * QPointF(std::cos(angle), std::sin(angle));
            best = std::max(best, sv::test::contrast(shot.pixelColor(at.toPoint()), behind));
        }
        if (best < 3.0)
            faint << QStringLiteral("%1°: %2").arg(step * 15).arg(best, 0, 'f', 2);
    }
    QVERIFY2(faint.isEmpty(), qPrintable(faint.join(QLatin1String(", "))));
}

// Every element the operator reads or acts on has a role and a name, and the list can be
// driven through its accessible action, as a screen reader or UI automation would.
void TstCanvasPage::page_speaks_to_assistive_technology() {
    _fx->push_state(R"({"trackers":["Alpha","Beta"],"tracker_locks":{"Beta":"Maya"}})");
    QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("trackerOption_1")) != nullptr, kWaitMs);
    QVERIFY(accessible(_window, QAccessible::StatusBar,
                       QStringLiteral("Connected. Waiting for remote canvas stream...")));
    QVERIFY(accessible(_window, QAccessible::Canvas, QStringLiteral("Video from the server")));
    QVERIFY(accessible(_window, QAccessible::StaticText, QStringLiteral("Waiting for video...")));
    QVERIFY(accessible(_window, QAccessible::List, QStringLiteral("Trackers")));
    for (const char *button : {"Disconnect", "Free move (F)", "Reset rise (R)"})
        QVERIFY2(accessible(_window, QAccessible::Button, QString::fromLatin1(button)), button);
    QVERIFY(show_picture()); // the marker shows over a picture
    QAccessibleInterface *locked =
        accessible(_window, QAccessible::ListItem, QStringLiteral("Beta - locked by Maya"));
    QVERIFY(locked);
    QVERIFY(locked->text(QAccessible::Description).contains(QStringLiteral("Locked by Maya")));

    // Picking a tracker through its accessible action selects it; its marker appears with a
    // name and where it is.
    QAccessibleInterface *alpha =
        accessible(_window, QAccessible::ListItem, QStringLiteral("Alpha"));
    QVERIFY(alpha && alpha->actionInterface());
    alpha->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QCOMPARE(_fx->bridge->selectedTrackerName(), QStringLiteral("Alpha"));
    QTRY_VERIFY_WITH_TIMEOUT(
        accessible(_window, QAccessible::Graphic, QStringLiteral("Tracker Alpha")), kWaitMs);
    QAccessibleInterface *marker =
        accessible(_window, QAccessible::Graphic, QStringLiteral("Tracker Alpha"));
    QCOMPARE(marker->text(QAccessible::Description),
             QStringLiteral("At 25% across, 50% down; rise 0"));
    // It is found where it is drawn: the ring around the tracker's point (44 pixels across),
    // not a box as large as the picture.
    const QRectF found(marker->rect());
    const QPointF point = _window->mapToGlobal(scene_point(0.25, 0.5));
    QVERIFY2(std::abs(found.width() - 44) <= 1 && std::abs(found.height() - 44) <= 1 &&
                 std::hypot(found.center().x() - point.x(), found.center().y() - point.y()) <= 1,
             qPrintable(QStringLiteral("found at %1,%2 (%3 x %4), drawn around %5,%6")
                            .arg(found.x())
                            .arg(found.y())
                            .arg(found.width())
                            .arg(found.height())
                            .arg(point.x())
                            .arg(point.y())));
    QTRY_VERIFY_WITH_TIMEOUT(
        accessible(_window, QAccessible::ListItem, QStringLiteral("Alpha"))->state().selected,
        kWaitMs);

    // A tracker message is read where the status is.
    locked->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QVERIFY(accessible(_window, QAccessible::StatusBar, QStringLiteral("Tracker locked by Maya.")));
}

QTEST_MAIN(TstCanvasPage)
#include "tst_canvas_page.moc"
