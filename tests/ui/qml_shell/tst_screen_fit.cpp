// Where the client's windows open: within their screen's available area, their minimum size
// included, centred. The rule on its own, by table; then the real windows on an offscreen
// desktop of two screens (data/show_laptop_screens.json): a 1366 x 768 laptop at scale 1.5
// (about 911 x 512 device-independent pixels, the primary screen) and a 1920 x 1200 monitor beside
// it.
#include "support/desk_fixture.h"
#include "ui/qml_shell/pages/screen_fit.h"
#include "ui/qml_shell/pages/update_center_host.h"
#include "ui/qml_shell/typography.h"

#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>
#include <QTest>

using sv::test::Desk;
using sv::ui::fit_window;
using sv::ui::WindowPlacement;

namespace {

QScreen *screen_named(const QString &name) {
    for (QScreen *screen : QGuiApplication::screens()) {
        if (screen->name() == name)
            return screen;
    }
    return nullptr;
}

// The window, frame and minimum included, lies within the screen's available area, centred
// there to the pixel.
void verify_opens_within(QWindow *window, QScreen *screen) {
    const QRect available = screen->availableGeometry();
    const QRect frame = window->frameGeometry();
    QVERIFY2(available.contains(frame), qPrintable(QStringLiteral("%1,%2 %3x%4 in %5x%6")
                                                       .arg(frame.x())
                                                       .arg(frame.y())
                                                       .arg(frame.width())
                                                       .arg(frame.height())
                                                       .arg(available.width())
                                                       .arg(available.height())));
    const QMargins margins = window->frameMargins();
    const QSize outer_minimum = window->minimumSize().grownBy(margins);
    QVERIFY(outer_minimum.width() <= available.width());
    QVERIFY(outer_minimum.height() <= available.height());
    QVERIFY(std::abs(frame.center().x() - available.center().x()) <= 1);
    QVERIFY(std::abs(frame.center().y() - available.center().y()) <= 1);
}

// The part of the window where `item` can be seen: the window, less what each clipping item
// above it cuts away.
QRectF visible_area(QQuickWindow *window, QQuickItem *item) {
    QRectF area(QPointF(0, 0), QSizeF(window->size()));
    for (QQuickItem *above = item->parentItem(); above != nullptr; above = above->parentItem()) {
        if (above->clip())
            area &= sv::test::scene_rect(above);
    }
    return area;
}

} // namespace

class TstScreenFit : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void fit_rule_data();
    void fit_rule();
    void client_window_opens_within_a_small_scaled_screen();
    void update_center_opens_on_its_parents_screen();
    void login_page_shows_every_control_on_a_small_screen();
    void frame_known_only_once_shown();
};

void TstScreenFit::initTestCase() {
    sv::ui::registry::setup();
    QVERIFY2(screen_named("laptop") != nullptr && screen_named("monitor") != nullptr,
             "the offscreen platform did not take the test's screens");
    QCOMPARE(QGuiApplication::primaryScreen()->name(), QStringLiteral("laptop"));
}

void TstScreenFit::fit_rule_data() {
    QTest::addColumn<QSize>("wanted");
    QTest::addColumn<QSize>("minimum");
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QMargins>("frame");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QSize>("fittedMinimum");

    const QSize client(1280, 800);
    const QSize client_minimum(960, 620);
    const QMargins no_frame;
    const QMargins title_bar(1, 30, 1, 1);
    QTest::addRow("a screen with room keeps the window's own size")
        << client << client_minimum << QRect(0, 0, 1920, 1080) << no_frame
        << QRect(320, 140, 1280, 800) << client_minimum;
    QTest::addRow("the frame is centred, not the window")
        << client << client_minimum << QRect(0, 0, 1920, 1080) << title_bar
        << QRect(320, 154, 1280, 800) << client_minimum;
    QTest::addRow("1280 x 720: the height shrinks, the minimum fits already")
        << client << client_minimum << QRect(0, 0, 1280, 720) << no_frame << QRect(0, 0, 1280, 720)
        << client_minimum;
    QTest::addRow("1280 x 720 with a title bar: the frame fits too")
        << client << client_minimum << QRect(0, 0, 1280, 720) << title_bar
        << QRect(1, 30, 1278, 689) << client_minimum;
    QTest::addRow("1920 x 1080 at scale 1.5 is 1280 x 720, less a panel at the top")
        << client << client_minimum << QRect(0, 32, 1280, 688) << no_frame
        << QRect(0, 32, 1280, 688) << client_minimum;
    QTest::addRow("1366 x 768 at scale 1.5: the minimum shrinks with the window")
        << client << client_minimum << QRect(0, 0, 911, 512) << no_frame << QRect(0, 0, 911, 512)
        << QSize(911, 512);
    QTest::addRow("1366 x 768 with a panel at the left")
        << client << client_minimum << QRect(64, 0, 1302, 768) << title_bar
        << QRect(75, 30, 1280, 737) << client_minimum;
    QTest::addRow("a second screen right of the first")
        << client << client_minimum << QRect(1366, 0, 1920, 1200) << no_frame
        << QRect(1686, 200, 1280, 800) << client_minimum;
    QTest::addRow("the update center on a small screen")
        << QSize(480, 360) << QSize(420, 320) << QRect(0, 0, 400, 300) << no_frame
        << QRect(0, 0, 400, 300) << QSize(400, 300);
    QTest::addRow("a window smaller than its minimum opens at the minimum")
        << QSize(100, 80) << QSize(420, 320) << QRect(0, 0, 1920, 1080) << no_frame
        << QRect(750, 380, 420, 320) << QSize(420, 320);
    QTest::addRow("a frame larger than the screen leaves a pixel")
        << client << client_minimum << QRect(0, 0, 40, 40) << QMargins(30, 30, 30, 30)
        << QRect(20, 20, 1, 1) << QSize(1, 1);
    QTest::addRow("no screen: the size is kept") << client << client_minimum << QRect() << title_bar
                                                 << QRect(0, 0, 1280, 800) << client_minimum;
}

void TstScreenFit::fit_rule() {
    QFETCH(QSize, wanted);
    QFETCH(QSize, minimum);
    QFETCH(QRect, available);
    QFETCH(QMargins, frame);
    QFETCH(QRect, geometry);
    QFETCH(QSize, fittedMinimum);
    const WindowPlacement placement = fit_window(wanted, minimum, available, frame);
    QCOMPARE(placement.geometry, geometry);
    QCOMPARE(placement.minimum, fittedMinimum);
}

// The main window asks for 1280 x 800 (at least 960 x 620); the laptop at scale 1.5 has about
// 911 x 512 of room, so both shrink.
void TstScreenFit::client_window_opens_within_a_small_scaled_screen() {
    Desk desk;
    QVERIFY(desk.load());
    QVERIFY(QTest::qWaitForWindowExposed(desk.window));
    QScreen *laptop = screen_named("laptop");
    QCOMPARE(desk.window->screen(), laptop);
    QVERIFY(laptop->availableGeometry().width() < 960); // the old minimum did not fit
    verify_opens_within(desk.window, laptop);
    // It takes the room it has (less the pixel a fractional scale may round away), and its
    // device pixels stay on the screen's 1366 x 768 too.
    const QRect frame = desk.window->frameGeometry();
    QVERIFY(frame.width() >= laptop->availableGeometry().width() - 1);
    QVERIFY(frame.height() >= laptop->availableGeometry().height() - 1);
    QVERIFY(frame.width() * laptop->devicePixelRatio() <= 1366);
    QVERIFY(frame.height() * laptop->devicePixelRatio() <= 768);
}

// The update center opens on the screen of the window it belongs to, with its own size where
// that screen has room.
void TstScreenFit::update_center_opens_on_its_parents_screen() {
    Desk desk;
    QVERIFY(desk.load());
    QWindow *main_window = desk.window;
    sv::ui::QmlUpdateCenterHost *center = desk.workspace->update_center();
    QWindow *center_window = center->window();
    const QSize own_size = center_window->size();

    for (const QString &name : {QStringLiteral("laptop"), QStringLiteral("monitor")}) {
        QScreen *screen = screen_named(name);
        main_window->setScreen(screen);
        QCOMPARE(main_window->screen(), screen);
        desk.workspace->showUpdateCenter();
        QVERIFY(center->isVisible());
        QCOMPARE(center_window->screen(), screen);
        verify_opens_within(center_window, screen);
        QCOMPARE(center_window->size(), own_size);
        center->closeWindow();
        QVERIFY(!center->isVisible());
    }
}

// The login page in the laptop's short window: each control the keyboard reaches is shown whole
// once it has the keyboard, the last of the login card (the update center's button) included.
void TstScreenFit::login_page_shows_every_control_on_a_small_screen() {
    Desk desk;
    QVERIFY(desk.load());
    QVERIFY(QTest::qWaitForWindowExposed(desk.window));
    QVERIFY(desk.window->height() < 600);
    for (const char *name : {"hostField", "passwordField", "operatorField", "connectButton",
                             "updatesButton", "hostField"}) {
        QQuickItem *control = desk.item(QString::fromLatin1(name));
        QVERIFY2(control != nullptr, name);
        control->forceActiveFocus(Qt::TabFocusReason);
        QVERIFY2(control->hasActiveFocus(), name);
        const QRectF shown = sv::test::scene_rect(control);
        QVERIFY2(visible_area(desk.window, control).contains(shown),
                 qPrintable(QStringLiteral("%1 at %2,%3 %4x%5")
                                .arg(QString::fromLatin1(name))
                                .arg(shown.x())
                                .arg(shown.y())
                                .arg(shown.width())
                                .arg(shown.height())));
    }
}

// A window manager's frame is not known before the window is shown (the offscreen platform's,
// like X11's, comes with the native window): the window is placed again once it is, when the
// frame would stick out of the screen.
void TstScreenFit::frame_known_only_once_shown() {
    QScreen *laptop = screen_named("laptop");
    QWindow window;
    window.resize(1280, 800);
    window.setMinimumSize(QSize(960, 620));
    sv::ui::fit_window_to_screen(&window, laptop);
    QCOMPARE(window.frameMargins(), QMargins()); // nothing known yet
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(!window.frameMargins().isNull());
    QTRY_VERIFY(laptop->availableGeometry().contains(window.frameGeometry()));
    verify_opens_within(&window, laptop);
}

QTEST_MAIN(TstScreenFit)
#include "tst_screen_fit.moc"
