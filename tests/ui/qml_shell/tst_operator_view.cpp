// The whole client window, offscreen, against the fake server, read and worked as an operator at
// the keyboard does: which server the canvas steers, a reconnection that keeps the canvas page up
// through its login, where the keyboard starts and comes back to, the focus mark of every control
// Tab reaches, long lists of servers and trackers, where a cut name's tooltip breaks its lines,
// the page's own keys on the picture beside the lists' type-ahead (letters typed in a list
// steer nothing), the keyboard back at a control after a reconnection, the keyboard row while
// the server changes the rows, the order in which assistive technology reads them, the busy sign,
// and an error shown once.

#include "support/desk_fixture.h"

#include "remote/discovery.h"
#include "remote/server_advert.h"
#include "support/fake_server.h"
#include "support/test_env.h"
#include "ui/qml_shell/choice_list_model.h"
#include "ui/qml_shell/client_canvas_bridge.h"
#include "ui/qml_shell/client_connection_bridge.h"
#include "ui/qml_shell/client_workspace.h"
#include "ui/qml_shell/typography.h"

#include <QAccessible>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QMap>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QTimer>
#include <QUdpSocket>
#include <QWheelEvent>

#include <memory>

using sv::test::FakeServer;
using sv::test::find_item;
using sv::test::free_udp_port;

namespace {

using sv::test::kWaitMs;

// Adverts of `count` servers at the loopback hosts 127.0.0.1 ... (the list orders them by host
// text: 127.0.0.9 comes last), sent to the client's discovery port twice a second. The server
// at 127.0.0.<long_name_at> has a name far wider than the list; the first servers take the
// names given, the others are "Stage 101" and on.
class AdvertFeed {
public:
    AdvertFeed(int discovery_port, int count, int long_name_at = 0,
               const QStringList &names = QStringList()) {
        for (int i = 1; i <= count; ++i) {
            sv::remote::ServerAdvert advert;
            advert.host = "127.0.0." + std::to_string(i);
            // Appended, not added: GCC 12 warns falsely (array-bounds) on a temporary string
            // plus a literal once the standard headers come precompiled.
            advert.name = i == long_name_at   ? std::string(90, 'W').append(" stage")
                          : i <= names.size() ? names[i - 1].toStdString()
                                              : "Stage " + std::to_string(100 + i);
            datagrams.append(QByteArray::fromStdString(advert.to_dict().dump()));
        }
        const auto send_adverts = [this, discovery_port] {
            for (const QByteArray &datagram : datagrams)
                socket.writeDatagram(datagram, QHostAddress::LocalHost,
                                     static_cast<quint16>(discovery_port));
        };
        QObject::connect(&timer, &QTimer::timeout, send_adverts);
        timer.start(500);
        send_adverts();
    }

    QList<QByteArray> datagrams;
    QUdpSocket socket;
    QTimer timer;
};

// A named object that is no item (a tooltip) under `root`'s items.
QObject *find_object(QQuickItem *root, const QString &name) {
    if (QObject *found = root->findChild<QObject *>(name, Qt::FindDirectChildrenOnly))
        return found;
    for (QQuickItem *child : root->childItems()) {
        if (QObject *found = find_object(child, name))
            return found;
    }
    return nullptr;
}

// The client as it runs, worked from the keyboard.
class Desk : public sv::test::Desk {
public:
    explicit Desk(const FakeServer::Options &options = {})
        : sv::test::Desk(options) {
        load();
    }

    QObject *tip(const QString &name) const { return find_object(window->contentItem(), name); }
    QString focused() const;

    bool show() {
        window->requestActivate();
        return QTest::qWaitForWindowActive(window);
    }
    void type(const QString &text) {
        for (const QChar c : text)
            QTest::keyClick(window, c.toLatin1());
    }
    void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(window, key, modifiers);
    }

    // Logs in from the keyboard alone: address, Tab, Tab, operator name, Enter.
    bool log_in_by_keyboard() {
        if (!show() || focused() != QLatin1String("hostField"))
            return false;
        type(QStringLiteral("127.0.0.1"));
        key(Qt::Key_Tab);
        key(Qt::Key_Tab);
        type(QStringLiteral("Ann"));
        key(Qt::Key_Return);
        return QTest::qWaitFor([&] { return page() == QLatin1String("canvas"); }, kWaitMs);
    }
};

QString accessible_name(QQuickItem *item) {
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(item);
    return face ? face->text(QAccessible::Name) : QString();
}

// The objectName of an item or, without one, of its nearest named ancestor; for a row of a list
// (where a list keeps its keyboard focus), the list's.
QString name_of(QQuickItem *item) {
    static const QRegularExpression row(QStringLiteral("_\\d+$"));
    for (; item != nullptr; item = item->parentItem()) {
        if (!item->objectName().isEmpty() && !row.match(item->objectName()).hasMatch())
            return item->objectName();
    }
    return QString();
}

QString Desk::focused() const {
    return name_of(window->activeFocusItem());
}

// How many pixels around and inside `rect` (grown by the ring's room) change, between the two
// grabs, by at least 3:1 in contrast: the focus mark's pixels.
int marked_pixels(const QImage &focused, const QImage &unfocused, QRectF rect) {
    const QRect area = rect.adjusted(-6, -6, 6, 6).toAlignedRect().intersected(focused.rect());
    int marked = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (sv::test::contrast(focused.pixelColor(x, y), unfocused.pixelColor(x, y)) >= 3.0)
                ++marked;
        }
    }
    return marked;
}

// Tabs through the page from where the keyboard is until it comes back, checking that each
// control shows a focus mark of at least 3:1 around its whole box (at least one perimeter of
// marked pixels). Returns the names reached, in order.
QStringList tab_round(Desk &desk) {
    QStringList reached;
    QQuickItem *current = desk.window->activeFocusItem();
    const QString first = name_of(current);
    for (int step = 0; step < 20; ++step) {
        // In a list, the row where the keyboard is holds the focus and shows the mark.
        const QRectF box = sv::test::scene_rect(current);
        QTest::qWait(50);
        const QImage with_focus = desk.window->grabWindow();
        desk.key(Qt::Key_Tab);
        QQuickItem *next = desk.window->activeFocusItem();
        QTest::qWait(50);
        const QImage without_focus = desk.window->grabWindow();
        const QString name = name_of(current);
        reached << name;
        const int marked = marked_pixels(with_focus, without_focus, box);
        const int perimeter = static_cast<int>(2 * (box.width() + box.height()));
        if (marked < perimeter)
            qWarning("%s: %d marked pixels, fewer than its perimeter %d", qPrintable(name), marked,
                     perimeter);
        if (marked < perimeter)
            return reached << QStringLiteral("(no mark)");
        current = next;
        if (current == nullptr || name_of(current) == first)
            break;
    }
    return reached;
}

// Where a list row's tooltip lies in the window.
QRectF tip_rect(QObject *tip) {
    auto *row = tip->property("parent").value<QQuickItem *>();
    if (row == nullptr)
        return {};
    return row->mapRectToScene(QRectF(tip->property("x").toReal(), tip->property("y").toReal(),
                                      tip->property("width").toReal(),
                                      tip->property("height").toReal()));
}

// The rows named <row_name>_<n> whose box the rectangle overlaps, besides row `own`.
QStringList rows_under(Desk &desk, const QString &row_name, int count, int own, QRectF rect) {
    QStringList covered;
    for (int n = 0; n < count; ++n) {
        QQuickItem *row = desk.item(row_name + QLatin1Char('_') + QString::number(n));
        if (n == own || row == nullptr || !row->isVisible())
            continue;
        const QRectF both = sv::test::scene_rect(row).intersected(rect);
        if (both.width() > 0.5 && both.height() > 0.5)
            covered << row->objectName();
    }
    return covered;
}

// The pointer the operator sees over a row: its mouse area's cursor.
Qt::CursorShape row_cursor(QQuickItem *row) {
    for (QQuickItem *child : row->childItems()) {
        if (child->acceptHoverEvents() && child->isEnabled())
            return child->cursor().shape();
    }
    return Qt::ArrowCursor;
}

// "Tracker 01" to "Tracker <count>" (with `digits` digits): names that sort as they are
// numbered.
QStringList numbered_trackers(int count, int digits = 2) {
    QStringList names;
    for (int i = 1; i <= count; ++i)
        names << QStringLiteral("Tracker %1").arg(i, digits, 10, QLatin1Char('0'));
    return names;
}

// Whether the whole of `row` shows in the list's box.
bool in_view(QQuickItem *list, QQuickItem *row) {
    if (list == nullptr || row == nullptr)
        return false;
    return sv::test::scene_rect(list)
        .adjusted(-0.5, -0.5, 0.5, 0.5)
        .contains(sv::test::scene_rect(row));
}

// The rows of a list as assistive technology is handed them, by name, in that order.
QStringList read_rows(QQuickItem *list) {
    QStringList names;
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(list);
    for (int i = 0; face != nullptr && i < face->childCount(); ++i) {
        QAccessibleInterface *child = face->child(i);
        if (child != nullptr && child->role() == QAccessible::ListItem)
            names << child->text(QAccessible::Name);
    }
    return names;
}

// The labels of the rows the list has made (<row_name>_<n>), in the list's order.
QStringList made_rows(QQuickItem *list, const QString &row_name) {
    QMap<int, QString> rows;
    const QRegularExpression pattern(QLatin1Char('^') + row_name + QStringLiteral("_(\\d+)$"));
    QList<QQuickItem *> items = list->childItems();
    while (!items.isEmpty()) {
        QQuickItem *item = items.takeFirst();
        const auto match = pattern.match(item->objectName());
        if (match.hasMatch())
            rows.insert(match.captured(1).toInt(), item->property("label").toString());
        items << item->childItems();
    }
    return rows.values();
}

// Where the laid-out lines of the text item `text` start, as its own font, width and wrap mode
// lay them out; empty when that layout does not give the item's own line count.
QList<int> line_starts(QQuickItem *text) {
    QTextLayout layout(text->property("text").toString(), text->property("font").value<QFont>());
    QTextOption option;
    option.setWrapMode(static_cast<QTextOption::WrapMode>(text->property("wrapMode").toInt()));
    layout.setTextOption(option);
    QList<int> starts;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(text->width());
        starts << line.textStart();
    }
    layout.endLayout();
    if (starts.size() != text->property("lineCount").toInt())
        return {};
    return starts;
}

} // namespace

class TstOperatorView : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void canvas_names_the_server_it_steers();
    void reconnection_login_keeps_the_canvas_page();
    void keyboard_starts_in_the_fields_and_comes_back();
    void login_page_controls_show_their_focus();
    void server_heading_stays_clear_of_refresh();
    void canvas_controls_show_their_focus();
    void long_server_list_scrolls_and_takes_the_keyboard();
    void servers_named_alike_told_apart_by_their_hosts();
    void long_tracker_list_scrolls_and_takes_the_keyboard();
    void tracker_list_walks_while_states_arrive();
    void tab_then_space_keeps_the_show();
    void cut_names_show_whole_over_their_own_row();
    void full_name_tip_breaks_between_words_data();
    void full_name_tip_breaks_between_words();
    void page_keys_act_on_the_picture_after_a_pick();
    void typing_in_the_tracker_list_steers_nothing_data();
    void typing_in_the_tracker_list_steers_nothing();
    void keyboard_comes_back_after_a_reconnection_data();
    void keyboard_comes_back_after_a_reconnection();
    void keyboard_row_stays_in_view_and_moves_by_the_operator();
    void lists_read_in_screen_order();
    void login_wait_is_visible_and_a_failure_shown_once();
};

void TstOperatorView::initTestCase() {
    qunsetenv("SORVANELLE_UPDATE_MANIFEST_URL");
    qunsetenv("SORVANELLE_AUTOMATIC_UPDATE_CHECKS");
    sv::ui::registry::setup();
}

void TstOperatorView::canvas_names_the_server_it_steers() {
    Desk desk;
    AdvertFeed adverts(desk.discovery_port, 1);
    QVERIFY(desk.show());
    QTRY_COMPARE_WITH_TIMEOUT(desk.connection()->discoveredSystems().size(), 1, kWaitMs);
    // Picked from the list: named as its row reads. Typed: the address and port.
    const QString row = QStringLiteral("Stage 101 (127.0.0.1:%1)").arg(sv::remote::CONTROL_PORT);
    QCOMPARE(desk.text("serverRowLabel_0"), QStringLiteral("Stage 101"));
    QCOMPARE(desk.text("serverRowPlace_0"),
             QStringLiteral("127.0.0.1:%1").arg(sv::remote::CONTROL_PORT));
    QCOMPARE(accessible_name(desk.item("serverRow_0")), row);
    desk.click("serverRow_0");
    sv::test::type_into(desk.window, desk.item("operatorField"), "Ann");
    desk.click("connectButton");
    QTRY_COMPARE_WITH_TIMEOUT(desk.page(), QStringLiteral("canvas"), kWaitMs);
    QCOMPARE(desk.text("serverNameText"), row);
    QCOMPARE(accessible_name(desk.item("serverNameText")), QStringLiteral("Server: ") + row);
}

void TstOperatorView::reconnection_login_keeps_the_canvas_page() {
    Desk desk;
    QVERIFY(desk.log_in_by_keyboard());
    const QString name = QStringLiteral("127.0.0.1:%1").arg(desk.server->port());
    QTRY_COMPARE_WITH_TIMEOUT(desk.text("serverNameText"), name, kWaitMs);
    QCOMPARE(accessible_name(desk.item("serverNameText")), QStringLiteral("Server: ") + name);
    QCOMPARE(desk.window->title(), QStringLiteral("Sorvanelle Client"));
    QTRY_VERIFY_WITH_TIMEOUT(!desk.canvas()->trackerOptions().isEmpty(), kWaitMs);

    // From here the canvas page must stay: the same page, never a frame of the login page.
    QPointer<QQuickItem> video = desk.item("canvasVideo");
    QVERIFY(video);
    QSignalSpy pages(desk.workspace->bridge(), &sv::ui::ClientWorkspaceBridge::pageChanged);
    int login_frames = 0;
    QObject watch;
    QObject::connect(desk.window, &QQuickWindow::afterAnimating, &watch,
                     [&] { login_frames += desk.item("hostField") != nullptr ? 1 : 0; });

    // The server drops the connection; the retry connects but its login waits for an answer.
    FakeServer::Options slow;
    slow.ack_hello = false;
    slow.state_on_hello = false;
    desk.server->set_options(slow);
    desk.server->close_client();
    QTRY_VERIFY_WITH_TIMEOUT(desk.connection()->reconnecting(), kWaitMs);
    desk.connection()->attempt_reconnect_now();
    QTRY_COMPARE_WITH_TIMEOUT(desk.server->connection_count(), 2, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(desk.connection()->connected() && !desk.connection()->reconnecting(),
                             kWaitMs);
    QTest::qWait(300);
    // What the operator reads meanwhile: still the retry, over the kept picture.
    QCOMPARE(desk.page(), QStringLiteral("canvas"));
    QCOMPARE(desk.text("canvasStatusText"), QStringLiteral("Reconnecting\u2026 (1/10)"));
    QCOMPARE(desk.text("videoNoticeTitle"), QStringLiteral("Connection lost"));
    QCOMPARE(desk.text("serverNameText"), name);
    QCOMPARE(desk.connection()->statusText(), QStringLiteral("Reconnecting\u2026 (1/10)"));

    // The server answers the login: live again, on the same page.
    desk.server->send_message({{"type", "ack"}, {"message", "hello"}});
    desk.server->send_message(FakeServer::default_state({"Alpha", "Beta"}));
    QTRY_VERIFY_WITH_TIMEOUT(desk.connection()->authenticated(), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!desk.canvas()->trackerOptions().isEmpty(), kWaitMs);
    QVERIFY(desk.text("canvasStatusText") != QStringLiteral("Reconnecting\u2026 (1/10)"));
    QCOMPARE(desk.connection()->statusText(), QStringLiteral("Connected."));
    QVERIFY2(video, "the canvas page was built again");
    QCOMPARE(pages.count(), 0);
    QCOMPARE(login_frames, 0);

    // A reconnection whose login is refused ends on the login page with the reason.
    FakeServer::Options refusing;
    refusing.password = QStringLiteral("other");
    desk.server->set_options(refusing);
    desk.server->close_client();
    QTRY_VERIFY_WITH_TIMEOUT(desk.connection()->reconnecting(), kWaitMs);
    desk.connection()->attempt_reconnect_now();
    QTRY_COMPARE_WITH_TIMEOUT(desk.page(), QStringLiteral("login"), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(desk.text("statusLine"), QStringLiteral("Disconnected."), kWaitMs);
    QCOMPARE(desk.text("errorLine"), QStringLiteral("Wrong password."));
}

void TstOperatorView::keyboard_starts_in_the_fields_and_comes_back() {
    FakeServer::Options options;
    options.ack_hello = false; // the first login waits
    Desk desk(options);
    QVERIFY(desk.show());
    QCOMPARE(desk.focused(), QStringLiteral("hostField"));

    // A login that waits, cancelled with the page's Disconnect: back in the fields, at the
    // password since the address is there.
    desk.type(QStringLiteral("127.0.0.1"));
    desk.key(Qt::Key_Tab);
    QCOMPARE(desk.focused(), QStringLiteral("passwordField"));
    desk.key(Qt::Key_Tab);
    QCOMPARE(desk.focused(), QStringLiteral("operatorField"));
    desk.type(QStringLiteral("Ann"));
    desk.key(Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(desk.connection()->connected(), kWaitMs);
    desk.click("disconnectButton");
    QTRY_VERIFY_WITH_TIMEOUT(desk.connection()->canEditFields(), kWaitMs);
    QCOMPARE(desk.focused(), QStringLiteral("passwordField"));

    // Logged in, then Disconnect on the canvas page: the login page starts in the fields.
    FakeServer::Options answering;
    desk.server->set_options(answering);
    desk.key(Qt::Key_Return);
    QTRY_COMPARE_WITH_TIMEOUT(desk.page(), QStringLiteral("canvas"), kWaitMs);
    desk.click("disconnectButton");
    QTRY_COMPARE_WITH_TIMEOUT(desk.page(), QStringLiteral("login"), kWaitMs);
    QCOMPARE(desk.focused(), QStringLiteral("passwordField"));
    QCOMPARE(desk.text("statusLine"), QStringLiteral("Disconnected."));
}

void TstOperatorView::login_page_controls_show_their_focus() {
    Desk desk;
    AdvertFeed adverts(desk.discovery_port, 3);
    QVERIFY(desk.show());
    QTRY_COMPARE_WITH_TIMEOUT(desk.connection()->discoveredSystems().size(), 3, kWaitMs);
    const QStringList reached = tab_round(desk);
    // Disconnect is off while nothing is connected, so Tab passes it by.
    QCOMPARE(reached, QStringList({"hostField", "passwordField", "operatorField", "connectButton",
                                   "updatesButton", "refreshButton", "serverList"}));
}

// In a window narrower than the one the client asks for (the offscreen screen's 800 pixels), the
// server list's heading breaks rather than run under the Refresh button beside it.
void TstOperatorView::server_heading_stays_clear_of_refresh() {
    Desk desk;
    QVERIFY(desk.show());
    QVERIFY(desk.window->width() < 960);
    QQuickItem *heading = desk.item(QStringLiteral("serverListHeading"));
    QQuickItem *refresh = desk.item(QStringLiteral("refreshButton"));
    QVERIFY(heading != nullptr && refresh != nullptr);
    const QRectF heading_area = sv::test::scene_rect(heading);
    const qreal text_right = heading_area.left() + heading->property("contentWidth").toReal();
    QVERIFY2(text_right <= sv::test::scene_rect(refresh).left(),
             qPrintable(QStringLiteral("heading text ends at %1, Refresh starts at %2")
                            .arg(text_right)
                            .arg(sv::test::scene_rect(refresh).left())));
}

void TstOperatorView::canvas_controls_show_their_focus() {
    Desk desk;
    QVERIFY(desk.log_in_by_keyboard());
    QTRY_VERIFY_WITH_TIMEOUT(!desk.canvas()->trackerOptions().isEmpty(), kWaitMs);
    desk.canvas()->selectTrackerIndex(0); // so that every button can be used
    // From the picture, the first stop is the tracker list; the way out comes last.
    QCOMPARE(desk.focused(), QStringLiteral("canvasVideoArea"));
    desk.key(Qt::Key_Tab);
    const QStringList reached = tab_round(desk);
    QCOMPARE(reached,
             QStringList({"trackerList", "freeMoveButton", "resetRiseButton", "disconnectButton"}));
}

void TstOperatorView::long_server_list_scrolls_and_takes_the_keyboard() {
    Desk desk;
    AdvertFeed adverts(desk.discovery_port, 40, 9);
    QVERIFY(desk.show());
    QTRY_COMPARE_WITH_TIMEOUT(desk.connection()->discoveredSystems().size(), 40, kWaitMs);
    QQuickItem *list = desk.item("serverList");
    QTRY_VERIFY_WITH_TIMEOUT(desk.item("serverListScrollBar") != nullptr, kWaitMs);
    QVERIFY(desk.item("serverListScrollBar")->isVisible());
    QVERIFY(desk.item("serverListScrollBar")->property("size").toDouble() < 0.5);

    // Tab reaches the list; the arrows move through every row, the view follows, and the
    // rescans neither move the place nor the view back.
    list->forceActiveFocus(Qt::TabFocusReason);
    for (int i = 0; i < 39; ++i)
        desk.key(Qt::Key_Down);
    QCOMPARE(list->property("currentIndex").toInt(), 39);
    desk.rescan_twice();
    QCOMPARE(list->property("currentIndex").toInt(), 39);
    QVERIFY(list->property("contentY").toDouble() > 0);
    // The last row's name is cut in the row; its tooltip gives it whole.
    const QString whole = desk.connection()->discoveredSystems().last();
    QQuickItem *label = desk.item("serverRowLabel_39");
    QVERIFY(label != nullptr);
    QVERIFY(label->property("truncated").toBool());
    QVERIFY(desk.tip("serverRowTip_39") != nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(desk.tip("serverRowTip_39")->property("opened").toBool(), kWaitMs);
    QCOMPARE(desk.tip("serverRowTip_39")->property("text").toString(), whole);
    // Enter picks it.
    desk.key(Qt::Key_Return);
    QCOMPARE(desk.connection()->selectedSystemIndex(), 39);
    QCOMPARE(desk.connection()->host(), QStringLiteral("127.0.0.9"));
    desk.key(Qt::Key_Up);
    desk.key(Qt::Key_Space);
    QCOMPARE(desk.connection()->selectedSystemIndex(), 38);

    // Home, End and the page keys, as in any list; a page is the rows the list shows whole.
    const int page = static_cast<int>(list->height() / desk.item("serverRow_38")->height());
    QVERIFY(page >= 2 && page < 39);
    desk.key(Qt::Key_Home);
    QCOMPARE(list->property("currentIndex").toInt(), 0);
    desk.key(Qt::Key_PageDown);
    QCOMPARE(list->property("currentIndex").toInt(), page);
    desk.key(Qt::Key_End);
    QCOMPARE(list->property("currentIndex").toInt(), 39);
    desk.key(Qt::Key_PageUp);
    QCOMPARE(list->property("currentIndex").toInt(), 39 - page);
    // A name's first letters go to the next row that starts with them (the rows are in the
    // order of their hosts: .1, .10 to .19, .2, .20, ...).
    desk.key(Qt::Key_Home);
    desk.type(QStringLiteral("w"));
    QCOMPARE(list->property("currentIndex").toInt(), 39);
    QTRY_COMPARE_WITH_TIMEOUT(list->property("typed").toString(), QString(), kWaitMs);
    desk.type(QStringLiteral("stage 12"));
    QCOMPARE(list->property("currentIndex").toInt(), 12);
    QCOMPARE(desk.item("serverRow_12")->property("label").toString(),
             QStringLiteral("Stage 120 (127.0.0.20:43991)"));
    // Moving the keyboard picks nothing; the rescans leave it where it is.
    QCOMPARE(desk.connection()->selectedSystemIndex(), 38);
    desk.rescan_twice();
    QCOMPARE(list->property("currentIndex").toInt(), 12);
    // Server rows show the pointing hand of a row that can be picked, in the window's font.
    QCOMPARE(row_cursor(desk.item("serverRow_12")), Qt::PointingHandCursor);
    QCOMPARE(desk.item("serverRowLabel_12")->property("font").value<QFont>().family(),
             sv::ui::registry::typography_bridge()->familyUI());
}

// A name can imitate a row ("RealServer (127.0.0.1:43991)") or repeat another server's name: each
// row shows its host whole on a line of its own, and rows whose names read alike say so.
void TstOperatorView::servers_named_alike_told_apart_by_their_hosts() {
    Desk desk;
    AdvertFeed adverts(desk.discovery_port, 4, 0,
                       {QStringLiteral("RealServer"),
                        QStringLiteral("RealServer (127.0.0.1:43991) ") + QString(90, QChar('W')),
                        QStringLiteral("realserver"), QStringLiteral("Stage")});
    QVERIFY(desk.show());
    QTRY_COMPARE_WITH_TIMEOUT(desk.connection()->discoveredSystems().size(), 4, kWaitMs);
    const QString mark = QStringLiteral("Same name as another server");
    for (int row = 0; row < 4; ++row) {
        const QString at = QString::number(row);
        QQuickItem *place = desk.item("serverRowPlace_" + at);
        QVERIFY(place != nullptr && place->isVisible());
        QCOMPARE(desk.text("serverRowPlace_" + at),
                 QStringLiteral("127.0.0.%1:43991").arg(row + 1));
        QVERIFY(!place->property("truncated").toBool());
        QVERIFY(place->width() >= place->property("contentWidth").toReal() - 0.5);
        const bool alike = row == 0 || row == 2;
        QCOMPARE(desk.shown("serverRowSameName_" + at), alike);
        const QString label = desk.connection()->discoveredSystems().value(row);
        QCOMPARE(accessible_name(desk.item("serverRow_" + at)),
                 alike ? label + QStringLiteral(", ") + mark : label);
    }
    QCOMPARE(desk.text("serverRowSameName_0"), mark);
    // The imitating name is cut in its own line; the host below it stays whole.
    QVERIFY(desk.item("serverRowLabel_1")->property("truncated").toBool());
}

void TstOperatorView::long_tracker_list_scrolls_and_takes_the_keyboard() {
    QStringList names = numbered_trackers(60);
    names.last() = QStringLiteral("Follow spot on the far left balcony, upstage");
    FakeServer::Options options;
    options.trackers = names;
    Desk desk(options);
    QVERIFY(desk.log_in_by_keyboard());
    QTRY_COMPARE_WITH_TIMEOUT(desk.canvas()->trackerOptions().size(), 60, kWaitMs);
    QQuickItem *list = desk.item("trackerList");
    QTRY_VERIFY_WITH_TIMEOUT(desk.item("trackerListScrollBar") != nullptr, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(desk.item("trackerListScrollBar")->isVisible(), kWaitMs);

    desk.key(Qt::Key_Tab);
    QCOMPARE(desk.focused(), QStringLiteral("trackerList"));
    for (int i = 0; i < 59; ++i)
        desk.key(Qt::Key_Down);
    QCOMPARE(list->property("currentIndex").toInt(), 59);
    QVERIFY(list->property("contentY").toDouble() > 0);
    QVERIFY(desk.tip("trackerTip_59") != nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(desk.tip("trackerTip_59")->property("opened").toBool(), kWaitMs);
    QCOMPARE(desk.tip("trackerTip_59")->property("text").toString(), names.last());
    desk.key(Qt::Key_Enter);
    QCOMPARE(desk.canvas()->selectedTrackerName(), names.last());
    QCOMPARE(desk.focused(), QStringLiteral("canvasVideoArea"));
    // A server state that changes another row (a lock) keeps the place and the view.
    const double scrolled = list->property("contentY").toDouble();
    sv::remote::Json state = FakeServer::default_state(names);
    state["tracker_locks"] = {{"Tracker 02", "Maya"}};
    desk.server->send_message(state);
    QTRY_VERIFY_WITH_TIMEOUT(desk.canvas()->trackerOptionsModel()->lock_owners().value(1) ==
                                 QStringLiteral("Maya"),
                             kWaitMs);
    QCOMPARE(list->property("currentIndex").toInt(), 59);
    QCOMPARE(list->property("contentY").toDouble(), scrolled);
}

void TstOperatorView::tracker_list_walks_while_states_arrive() {
    QStringList names = numbered_trackers(57);
    names << QStringLiteral("Follow spot") << QStringLiteral("Wash left")
          << QStringLiteral("Wash right");
    FakeServer::Options options;
    options.trackers = names;
    Desk desk(options);
    QVERIFY(desk.log_in_by_keyboard());
    QTRY_COMPARE_WITH_TIMEOUT(desk.canvas()->trackerOptions().size(), 60, kWaitMs);
    QQuickItem *list = desk.item("trackerList");

    // A show: a state that moves every tracker after each key, before the next one.
    QSignalSpy states(desk.canvas(), &sv::ui::ClientCanvasBridge::trackerOptionsChanged);
    int step = 0;
    const auto then_a_state = [&] {
        sv::remote::Json state = FakeServer::default_state(names);
        ++step;
        for (int i = 0; i < names.size(); ++i)
            state["tracker_positions"][names[i].toStdString()] = {
                ((i * 7 + step * 13) % 100) / 100.0, ((i * 3 + step * 29) % 100) / 100.0};
        const auto before = states.count();
        desk.server->send_message(state);
        QTRY_VERIFY_WITH_TIMEOUT(states.count() > before, kWaitMs);
    };
    const auto key = [&](Qt::Key pressed) {
        desk.key(pressed);
        then_a_state();
    };
    const auto row = [&] { return list->property("currentIndex").toInt(); };

    desk.key(Qt::Key_Tab);
    QCOMPARE(desk.focused(), QStringLiteral("trackerList"));
    key(Qt::Key_Return);
    QCOMPARE(desk.canvas()->selectedTrackerName(), QStringLiteral("Tracker 01"));
    // Back from the picture, the keyboard row walks on past the selected tracker, state after
    // state.
    key(Qt::Key_Tab);
    key(Qt::Key_Down);
    key(Qt::Key_Down);
    key(Qt::Key_Down);
    QCOMPARE(row(), 3);
    key(Qt::Key_Return);
    QCOMPARE(desk.canvas()->selectedTrackerName(), QStringLiteral("Tracker 04"));
    QCOMPARE(row(), 3);
    key(Qt::Key_Tab);
    key(Qt::Key_End);
    QCOMPARE(row(), 59);
    key(Qt::Key_Home);
    QCOMPARE(row(), 0);
    const int page = static_cast<int>(list->height() / desk.item("trackerOption_0")->height());
    QVERIFY(page >= 2);
    key(Qt::Key_PageDown);
    QCOMPARE(row(), page);
    key(Qt::Key_PageUp);
    QCOMPARE(row(), 0);
    // One letter again and again steps through the rows that start with it.
    key(Qt::Key_W);
    QCOMPARE(row(), 58);
    key(Qt::Key_W);
    QCOMPARE(row(), 59);
    QTRY_COMPARE_WITH_TIMEOUT(list->property("typed").toString(), QString(), kWaitMs);
    desk.type(QStringLiteral("tracker 2"));
    QCOMPARE(row(), 19);
    then_a_state();
    QCOMPARE(row(), 19);
    // The selection stayed where Enter put it, and the list still has the keyboard.
    QCOMPARE(desk.canvas()->selectedTrackerName(), QStringLiteral("Tracker 04"));
    QCOMPARE(desk.focused(), QStringLiteral("trackerList"));
    // A selection that goes to another tracker brings the keyboard row along.
    desk.canvas()->selectTrackerIndex(42);
    QCOMPARE(row(), 42);
}

void TstOperatorView::tab_then_space_keeps_the_show() {
    Desk desk;
    QVERIFY(desk.log_in_by_keyboard());
    QTRY_COMPARE_WITH_TIMEOUT(desk.canvas()->trackerOptions().size(), 2, kWaitMs);
    desk.canvas()->selectTrackerIndex(1);
    QCOMPARE(desk.focused(), QStringLiteral("canvasVideoArea"));
    // The first Tab stop is the tracker list, at the selected tracker: Space picks it again,
    // and the keyboard goes back to the picture.
    desk.key(Qt::Key_Tab);
    desk.key(Qt::Key_Space);
    QCOMPARE(desk.focused(), QStringLiteral("canvasVideoArea"));
    QTest::qWait(200);
    QVERIFY(desk.connection()->authenticated());
    QCOMPARE(desk.page(), QStringLiteral("canvas"));
    QCOMPARE(desk.canvas()->selectedTrackerName(), QStringLiteral("Beta"));
}

void TstOperatorView::cut_names_show_whole_over_their_own_row() {
    QStringList names = numbered_trackers(40);
    // Cut in the row but short enough for the row's two lines in the tooltip, and far longer.
    names[20] = QStringLiteral("Follow spot on the far left balcony, upstage");
    names[21] = QStringLiteral("Moving head ") + QString(100, QLatin1Char('m'));
    FakeServer::Options options;
    options.trackers = names;
    Desk desk(options);
    QVERIFY(desk.log_in_by_keyboard());
    QTRY_COMPARE_WITH_TIMEOUT(desk.canvas()->trackerOptions().size(), 40, kWaitMs);
    QQuickItem *list = desk.item("trackerList");
    const QRectF list_box = sv::test::scene_rect(list);

    desk.key(Qt::Key_Tab);
    for (int i = 0; i < 20; ++i)
        desk.key(Qt::Key_Down);
    QObject *tip = desk.tip("trackerTip_20");
    QVERIFY(tip != nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(tip->property("opened").toBool(), kWaitMs);
    QCOMPARE(tip->property("text").toString(), names[20]);
    QRectF shown = tip_rect(tip);
    QCOMPARE(rows_under(desk, "trackerOption", 40, 20, shown), QStringList());
    // It fits the list's width: it hides none of the video.
    QVERIFY2(shown.right() <= list_box.right() + 1, qPrintable(QString::number(shown.right())));
    QVERIFY(shown.left() >= list_box.left() - 1);
    // A state that moves the trackers and locks another one leaves it open where it is.
    sv::remote::Json state = FakeServer::default_state(names);
    state["tracker_positions"] = {{"Tracker 01", {0.9, 0.1}}};
    state["tracker_locks"] = {{"Tracker 19", "Maya"}};
    desk.server->send_message(state);
    QTRY_COMPARE_WITH_TIMEOUT(desk.canvas()->trackerOptionsModel()->lock_owners().value(18),
                              QStringLiteral("Maya"), kWaitMs);
    QTest::qWait(100);
    QCOMPARE(desk.tip("trackerTip_20"), tip);
    QVERIFY(tip->property("opened").toBool());
    QCOMPARE(tip_rect(tip), shown);

    desk.key(Qt::Key_Down);
    tip = desk.tip("trackerTip_21");
    QVERIFY(tip != nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(tip->property("opened").toBool(), kWaitMs);
    QCOMPARE(tip->property("text").toString(), desk.canvas()->trackerOptions().value(21));
    shown = tip_rect(tip);
    QCOMPARE(rows_under(desk, "trackerOption", 40, 21, shown), QStringList());

    // The server list's long name, over its own row too.
    desk.click("disconnectButton");
    QTRY_COMPARE_WITH_TIMEOUT(desk.page(), QStringLiteral("login"), kWaitMs);
    AdvertFeed adverts(desk.discovery_port, 12, 6);
    QTRY_COMPARE_WITH_TIMEOUT(desk.connection()->discoveredSystems().size(), 12, kWaitMs);
    QQuickItem *servers = desk.item("serverList");
    servers->forceActiveFocus(Qt::TabFocusReason);
    // Hosts in text order: .1, .10, .11, .12, .2, ... .6 is the ninth row.
    desk.key(Qt::Key_Home);
    for (int i = 0; i < 8; ++i)
        desk.key(Qt::Key_Down);
    QCOMPARE(desk.item("serverRow_8")->property("label").toString().left(4),
             QStringLiteral("WWWW"));
    tip = desk.tip("serverRowTip_8");
    QVERIFY(tip != nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(tip->property("opened").toBool(), kWaitMs);
    shown = tip_rect(tip);
    QCOMPARE(rows_under(desk, "serverRow", 12, 8, shown), QStringList());
    QVERIFY(shown.right() <= sv::test::scene_rect(servers).right() + 1);
}

void TstOperatorView::full_name_tip_breaks_between_words_data() {
    QTest::addColumn<QString>("name");
    QTest::addRow("words") << QStringLiteral("Follow spot number twelve on the far left balcony");
    // Split inside a word, its letters would take other joined forms.
    QTest::addRow("Persian") << QStringLiteral(
        "\u0646\u0648\u0631\u0627\u0641\u06A9\u0646 \u0634\u0645\u0627\u0631\u0647 "
        "\u062F\u0648\u0627\u0632\u062F\u0647 \u062F\u0631 "
        "\u0628\u0627\u0644\u06A9\u0646 \u0633\u0645\u062A \u0686\u067E");
    QTest::addRow("a word wider than the tip")
        << QString(90, QLatin1Char('W')) + QStringLiteral(" stage left");
}

// The tooltip of a cut name breaks its lines between words, and inside a word only when the
// word alone is wider than the tip; it still lies over its own row alone.
void TstOperatorView::full_name_tip_breaks_between_words() {
    QFETCH(QString, name);
    FakeServer::Options options;
    options.trackers = {QStringLiteral("Alpha"), name, QStringLiteral("Gamma")};
    Desk desk(options);
    QVERIFY(desk.log_in_by_keyboard());
    QTRY_COMPARE_WITH_TIMEOUT(desk.canvas()->trackerOptions().size(), 3, kWaitMs);
    desk.key(Qt::Key_Tab);
    desk.key(Qt::Key_Down);
    QObject *tip = desk.tip("trackerTip_1");
    QVERIFY(tip != nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(tip->property("opened").toBool(), kWaitMs);
    QCOMPARE(tip->property("text").toString(), name);
    QCOMPARE(rows_under(desk, "trackerOption", 3, 1, tip_rect(tip)), QStringList());

    auto *text = tip->property("contentItem").value<QQuickItem *>();
    QVERIFY(text != nullptr);
    const QList<int> starts = line_starts(text);
    QVERIFY2(starts.size() > 1, qPrintable(QString::number(starts.size())));
    QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, name);
    const QFontMetricsF metrics(text->property("font").value<QFont>());
    for (int start : starts.mid(1)) {
        breaks.setPosition(start);
        if (breaks.isAtBoundary())
            continue;
        const int from = static_cast<int>(breaks.toPreviousBoundary());
        breaks.setPosition(start);
        const auto to = breaks.toNextBoundary();
        const QString word = name.mid(from, to < 0 ? -1 : to - from).trimmed();
        QVERIFY2(metrics.horizontalAdvance(word) > text->width(),
                 qPrintable(QStringLiteral("\"%1\" broken at %2 in a line of %3 px")
                                .arg(word)
                                .arg(start - from)
                                .arg(text->width())));
    }
}

// After a pick from the tracker list the keyboard is on the picture, where F starts and stops
// free move and R resets the rise, and the keyboard row stays. Back in the list, letters are a
// name's, and in the server list F and R find names as any letter does.
void TstOperatorView::page_keys_act_on_the_picture_after_a_pick() {
    const QStringList names = {QStringLiteral("Alpha"), QStringLiteral("Follow spot"),
                               QStringLiteral("Rear wash"), QStringLiteral("Wash"),
                               QStringLiteral("Wrap")};
    FakeServer::Options options;
    options.trackers = names;
    Desk desk(options);
    QVERIFY(desk.log_in_by_keyboard());
    QTRY_COMPARE_WITH_TIMEOUT(desk.canvas()->trackerOptions().size(), 5, kWaitMs);
    const auto rise_of_alpha = [&] {
        for (const auto &record : desk.canvas()->tracker_records()) {
            if (record.name == QLatin1String("Alpha"))
                return record.rise;
        }
        return qint64(-1);
    };
    const auto send_rise = [&](int rise) {
        sv::remote::Json state = FakeServer::default_state(names);
        state["tracker_rises"] = {{"Alpha", rise}};
        desk.server->send_message(state);
        QTRY_COMPARE_WITH_TIMEOUT(rise_of_alpha(), qint64(rise), kWaitMs);
    };
    send_rise(5);
    QQuickItem *list = desk.item("trackerList");
    const auto row = [&] { return list->property("currentIndex").toInt(); };

    desk.key(Qt::Key_Tab);
    desk.key(Qt::Key_Return);
    QCOMPARE(desk.canvas()->selectedTrackerName(), QStringLiteral("Alpha"));
    desk.key(Qt::Key_F);
    QVERIFY(desk.canvas()->freeMoveActive());
    QCOMPARE(row(), 0);
    desk.key(Qt::Key_F);
    QVERIFY(!desk.canvas()->freeMoveActive());
    desk.key(Qt::Key_R);
    QCOMPARE(rise_of_alpha(), qint64(0));
    QTRY_COMPARE_WITH_TIMEOUT(desk.server->received_types().count(QStringLiteral("tracker_rise")),
                              1, kWaitMs);
    QCOMPARE(row(), 0);
    QCOMPARE(desk.focused(), QStringLiteral("canvasVideoArea"));

    // Back in the list, letters are a name's: "wr" goes to Wrap and resets nothing.
    send_rise(7);
    desk.key(Qt::Key_Tab);
    desk.type(QStringLiteral("wr"));
    QCOMPARE(row(), 4);
    QCOMPARE(rise_of_alpha(), qint64(7));
    // The pick ends the name and hands the keyboard to the picture: F is the page's again.
    desk.key(Qt::Key_Return);
    QCOMPARE(desk.canvas()->selectedTrackerName(), QStringLiteral("Wrap"));
    desk.key(Qt::Key_F);
    QVERIFY(desk.canvas()->freeMoveActive());
    QCOMPARE(row(), 4);
    desk.key(Qt::Key_Escape);
    QVERIFY(!desk.canvas()->freeMoveActive());

    // The login page owns no letter: F and R find servers by name.
    desk.click("disconnectButton");
    QTRY_COMPARE_WITH_TIMEOUT(desk.page(), QStringLiteral("login"), kWaitMs);
    AdvertFeed adverts(desk.discovery_port, 3, 0,
                       {QStringLiteral("Arena"), QStringLiteral("Front of house"),
                        QStringLiteral("Rehearsal room")});
    QTRY_COMPARE_WITH_TIMEOUT(desk.connection()->discoveredSystems().size(), 3, kWaitMs);
    QQuickItem *servers = desk.item("serverList");
    servers->forceActiveFocus(Qt::TabFocusReason);
    desk.key(Qt::Key_Home);
    desk.type(QStringLiteral("f"));
    QCOMPARE(servers->property("currentIndex").toInt(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(servers->property("typed").toString(), QString(), kWaitMs);
    desk.type(QStringLiteral("r"));
    QCOMPARE(servers->property("currentIndex").toInt(), 2);
}

void TstOperatorView::typing_in_the_tracker_list_steers_nothing_data() {
    QTest::addColumn<int>("pick");
    QTest::addRow("Enter") << int(Qt::Key_Return);
    QTest::addRow("Space") << int(Qt::Key_Space);
}

// Letters typed in the tracker list only look for a tracker, F and R as any other: nothing of
// them reaches the server, and the pointer steers nothing afterwards. A pick from the keyboard
// hands the keyboard to the picture, which shows it with its focus ring: there F starts free
// move and R resets the rise, and Tab or Shift+Tab goes back to the list.
void TstOperatorView::typing_in_the_tracker_list_steers_nothing() {
    QFETCH(int, pick);
    const QStringList names = {QStringLiteral("Alpha"), QStringLiteral("Follow 1"),
                               QStringLiteral("Rear 2"), QStringLiteral("Wash")};
    FakeServer::Options options;
    options.trackers = names;
    Desk desk(options);
    QVERIFY(desk.log_in_by_keyboard());
    QTRY_COMPARE_WITH_TIMEOUT(desk.canvas()->trackerOptions().size(), 4, kWaitMs);
    const auto record = [&](const QString &name) {
        for (const auto &tracker : desk.canvas()->tracker_records()) {
            if (tracker.name == name)
                return tracker;
        }
        return sv::ui::canvas::TrackerRecord{};
    };
    sv::remote::Json state = FakeServer::default_state(names);
    state["tracker_rises"] = {{"Alpha", 400}, {"Rear 2", 300}};
    desk.server->send_message(state);
    QTRY_COMPARE_WITH_TIMEOUT(record(QStringLiteral("Rear 2")).rise, qint64(300), kWaitMs);
    QQuickItem *list = desk.item("trackerList");
    const auto row = [&] { return list->property("currentIndex").toInt(); };
    const auto sent = [&](const char *type) {
        return desk.server->received_types().count(QLatin1String(type));
    };
    const QPoint over_video = sv::test::centre_of(desk.item("canvasVideoArea"));

    // A tracker picked with the pointer, then the keyboard Tabbed into the list.
    desk.click("trackerOption_0");
    QCOMPARE(desk.canvas()->selectedTrackerName(), QStringLiteral("Alpha"));
    QTRY_COMPARE_WITH_TIMEOUT(sent("select_tracker"), 1, kWaitMs);
    desk.key(Qt::Key_Tab);
    QCOMPARE(desk.focused(), QStringLiteral("trackerList"));
    const double alpha_x = record(QStringLiteral("Alpha")).nx;

    desk.type(QStringLiteral("fo"));
    QVERIFY(!desk.canvas()->freeMoveActive());
    QCOMPARE(row(), 1);
    QTest::mouseMove(desk.window, over_video + QPoint(40, 30));
    QCOMPARE(record(QStringLiteral("Alpha")).nx, alpha_x);
    QTRY_COMPARE_WITH_TIMEOUT(list->property("typed").toString(), QString(), kWaitMs);
    desk.type(QStringLiteral("re"));
    QCOMPARE(row(), 2);
    QCOMPARE(record(QStringLiteral("Alpha")).rise, qint64(400));
    QCOMPARE(desk.focused(), QStringLiteral("trackerList"));

    // The pick's own message comes after anything the letters would have sent. (A space
    // typed within a second goes on the name.)
    QTRY_COMPARE_WITH_TIMEOUT(list->property("typed").toString(), QString(), kWaitMs);
    desk.key(static_cast<Qt::Key>(pick));
    QCOMPARE(desk.canvas()->selectedTrackerName(), QStringLiteral("Rear 2"));
    QTRY_COMPARE_WITH_TIMEOUT(sent("select_tracker"), 2, kWaitMs);
    QCOMPARE(sent("tracker_move"), 0);
    QCOMPARE(sent("tracker_rise"), 0);

    // The picture has the keyboard, and says so: a ring around it and its name.
    QCOMPARE(desk.focused(), QStringLiteral("canvasVideoArea"));
    QCOMPARE(accessible_name(desk.item("canvasVideoArea")), QStringLiteral("Picture"));
    desk.key(Qt::Key_F);
    QVERIFY(desk.canvas()->freeMoveActive());
    QTest::mouseMove(desk.window, over_video + QPoint(-50, 20));
    QTRY_VERIFY_WITH_TIMEOUT(record(QStringLiteral("Rear 2")).nx < 0.5, kWaitMs);
    desk.key(Qt::Key_F);
    QVERIFY(!desk.canvas()->freeMoveActive());
    desk.key(Qt::Key_R);
    QCOMPARE(record(QStringLiteral("Rear 2")).rise, qint64(0));
    QTRY_COMPARE_WITH_TIMEOUT(sent("tracker_rise"), 1, kWaitMs);
    for (const auto &message : desk.server->received_messages()) {
        if (message.value("type", "") == "tracker_rise")
            QCOMPARE(message.value("delta", 0), -300);
    }
    QCOMPARE(row(), 2);

    const QRectF picture = sv::test::scene_rect(desk.item("canvasVideoArea"));
    const QImage with_keyboard = desk.window->grabWindow();
    desk.key(Qt::Key_Tab);
    QCOMPARE(desk.focused(), QStringLiteral("trackerList"));
    QCOMPARE(row(), 2);
    const QImage without_keyboard = desk.window->grabWindow();
    const int perimeter = static_cast<int>(2 * (picture.width() + picture.height()));
    QVERIFY(marked_pixels(with_keyboard, without_keyboard, picture) >= perimeter);

    // Back to the picture with a pick, and to the list again with Shift+Tab.
    desk.key(static_cast<Qt::Key>(pick));
    QCOMPARE(desk.focused(), QStringLiteral("canvasVideoArea"));
    desk.key(Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(desk.focused(), QStringLiteral("trackerList"));
    desk.type(QStringLiteral("r"));
    QCOMPARE(row(), 2);
    QVERIFY(!desk.canvas()->freeMoveActive());
    QCOMPARE(sent("tracker_rise"), 1);
}

void TstOperatorView::keyboard_comes_back_after_a_reconnection_data() {
    QTest::addColumn<QString>("control");
    QTest::addColumn<int>("tabs");
    QTest::addRow("Free move") << QStringLiteral("freeMoveButton") << 2;
    QTest::addRow("Reset rise") << QStringLiteral("resetRiseButton") << 3;
}

// The keyboard on a control that the lost connection turns off comes back to a control: the
// tracker list, all through the reconnection and after it.
void TstOperatorView::keyboard_comes_back_after_a_reconnection() {
    QFETCH(QString, control);
    QFETCH(int, tabs);
    Desk desk;
    QVERIFY(desk.log_in_by_keyboard());
    QTRY_COMPARE_WITH_TIMEOUT(desk.canvas()->trackerOptions().size(), 2, kWaitMs);
    desk.canvas()->selectTrackerIndex(0);
    for (int i = 0; i < tabs; ++i)
        desk.key(Qt::Key_Tab);
    QCOMPARE(desk.focused(), control);

    desk.server->close_client();
    QTRY_VERIFY_WITH_TIMEOUT(desk.connection()->reconnecting(), kWaitMs);
    QVERIFY(!desk.enabled(control));
    // (Once the list has let its rows go.)
    QTRY_COMPARE_WITH_TIMEOUT(desk.focused(), QStringLiteral("trackerList"), kWaitMs);
    desk.connection()->attempt_reconnect_now();
    QTRY_VERIFY_WITH_TIMEOUT(desk.connection()->authenticated(), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(desk.canvas()->trackerOptions().size(), 2, kWaitMs);
    QCOMPARE(desk.focused(), QStringLiteral("trackerList"));
    // Its keys work at once: the keyboard row shows and moves.
    QTRY_VERIFY_WITH_TIMEOUT(desk.item("trackerList")->property("currentIndex").toInt() >= 0,
                             kWaitMs);
    desk.key(Qt::Key_End);
    QCOMPARE(desk.item("trackerList")->property("currentIndex").toInt(), 1);
}

// Rows that come in above the keyboard row keep it on its tracker and in view, and Enter picks
// that tracker; a rename of the selected tracker by the server moves neither the keyboard row
// nor the view.
void TstOperatorView::keyboard_row_stays_in_view_and_moves_by_the_operator() {
    QStringList names = numbered_trackers(60);
    FakeServer::Options options;
    options.trackers = names;
    Desk desk(options);
    QVERIFY(desk.log_in_by_keyboard());
    QTRY_COMPARE_WITH_TIMEOUT(desk.canvas()->trackerOptions().size(), 60, kWaitMs);
    QQuickItem *list = desk.item("trackerList");
    const auto row = [&] { return list->property("currentIndex").toInt(); };
    const auto row_item = [&](int n) {
        return desk.item(QStringLiteral("trackerOption_") + QString::number(n));
    };

    // The keyboard row on the last row the view shows whole.
    desk.key(Qt::Key_Tab);
    const int page = static_cast<int>(list->height() / row_item(0)->height());
    QVERIFY(page >= 3);
    for (int i = 1; i < page; ++i)
        desk.key(Qt::Key_Down);
    QCOMPARE(row(), page - 1);
    QCOMPARE(list->property("contentY").toDouble(), list->property("originY").toDouble());

    names = QStringList{QStringLiteral("Added 1"), QStringLiteral("Added 2"),
                        QStringLiteral("Added 3")} +
            names;
    desk.server->send_message(FakeServer::default_state(names));
    QTRY_COMPARE_WITH_TIMEOUT(desk.canvas()->trackerOptions().size(), 63, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(row(), page + 2, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(in_view(list, row_item(page + 2)), kWaitMs);
    QCOMPARE(row_item(page + 2)->property("label").toString(), names[page + 2]);
    desk.key(Qt::Key_Return);
    QCOMPARE(desk.canvas()->selectedTrackerName(), names[page + 2]);

    // The server renames the selected tracker: the selection goes with it, the keyboard row and
    // the view stay where the operator left them.
    desk.key(Qt::Key_Tab);
    for (int i = 0; i < 3; ++i)
        desk.key(Qt::Key_Down);
    QCOMPARE(row(), page + 5);
    QVERIFY(in_view(list, row_item(page + 5)));
    const double scrolled = list->property("contentY").toDouble();
    names[page + 2] = QStringLiteral("Renamed");
    desk.server->send_message(FakeServer::default_state(names));
    QTRY_COMPARE_WITH_TIMEOUT(desk.canvas()->selectedTrackerName(), QStringLiteral("Renamed"),
                              kWaitMs);
    QTest::qWait(100);
    QCOMPARE(row(), page + 5);
    QCOMPARE(list->property("contentY").toDouble(), scrolled);
}

// Assistive technology reads the rows of a list in the order they show: after the list walked
// back up a long list, after 10 000 trackers became three, and in the server list.
void TstOperatorView::lists_read_in_screen_order() {
    FakeServer::Options options;
    options.trackers = numbered_trackers(10000, 5);
    Desk desk(options);
    QVERIFY(desk.log_in_by_keyboard());
    QTRY_COMPARE_WITH_TIMEOUT(desk.canvas()->trackerOptions().size(), 10000, kWaitMs);
    QQuickItem *list = desk.item("trackerList");
    desk.key(Qt::Key_Tab);
    desk.key(Qt::Key_End);
    for (int i = 0; i < 3; ++i)
        desk.key(Qt::Key_PageUp);
    for (int i = 0; i < 4; ++i)
        desk.key(Qt::Key_Up);
    QTRY_VERIFY_WITH_TIMEOUT(!made_rows(list, "trackerOption").isEmpty(), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(read_rows(list), made_rows(list, "trackerOption"), kWaitMs);

    // The keyboard row's tracker takes a name cut in the row: its tooltip opens, and stays open
    // over its row while a turn of the wheel makes rows above, which are put in order too.
    const int at = list->property("currentIndex").toInt();
    QStringList names = options.trackers;
    names[at] = QStringLiteral("Follow spot on the far left balcony, upstage");
    desk.server->send_message(FakeServer::default_state(names));
    QObject *tip = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((tip = desk.tip(QStringLiteral("trackerTip_%1").arg(at))) != nullptr &&
                                 tip->property("opened").toBool(),
                             kWaitMs);
    const double scrolled = list->property("contentY").toDouble();
    const QPointF centre = sv::test::scene_rect(list).center();
    QWheelEvent wheel(centre, desk.window->mapToGlobal(centre), QPoint(), QPoint(0, 120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QGuiApplication::sendEvent(desk.window, &wheel);
    QTRY_VERIFY_WITH_TIMEOUT(list->property("contentY").toDouble() < scrolled, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(read_rows(list), made_rows(list, "trackerOption"), kWaitMs);
    QVERIFY(tip->property("opened").toBool());
    QCOMPARE(tip_rect(tip).topLeft(),
             sv::test::scene_rect(desk.item(QStringLiteral("trackerOption_%1").arg(at))).topLeft());

    desk.server->send_message(FakeServer::default_state({"Alpha", "Beta", "Gamma"}));
    QTRY_COMPARE_WITH_TIMEOUT(desk.canvas()->trackerOptions().size(), 3, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(made_rows(list, "trackerOption"),
                              QStringList({"Alpha", "Beta", "Gamma"}), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(read_rows(list), QStringList({"Alpha", "Beta", "Gamma"}), kWaitMs);

    desk.click("disconnectButton");
    QTRY_COMPARE_WITH_TIMEOUT(desk.page(), QStringLiteral("login"), kWaitMs);
    AdvertFeed adverts(desk.discovery_port, 60);
    QTRY_COMPARE_WITH_TIMEOUT(desk.connection()->discoveredSystems().size(), 60, kWaitMs);
    QQuickItem *servers = desk.item("serverList");
    servers->forceActiveFocus(Qt::TabFocusReason);
    desk.key(Qt::Key_End);
    desk.key(Qt::Key_PageUp);
    for (int i = 0; i < 4; ++i)
        desk.key(Qt::Key_Up);
    QTRY_COMPARE_WITH_TIMEOUT(read_rows(servers), made_rows(servers, "serverRow"), kWaitMs);
}

void TstOperatorView::login_wait_is_visible_and_a_failure_shown_once() {
    FakeServer::Options options;
    options.ack_hello = false;
    Desk desk(options);
    QVERIFY(desk.show());
    desk.log_in();
    QTRY_COMPARE_WITH_TIMEOUT(desk.text("statusLine"),
                              QStringLiteral("Connected. Authenticating..."), kWaitMs);
    QQuickItem *busy = desk.item("loginBusy");
    QVERIFY(busy->isVisible());
    // The style fades the spinner in: it must come to stand out from the panel.
    double seen = 0;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     const QImage shot = desk.window->grabWindow();
                     seen = sv::test::text_contrast(shot, sv::test::scene_rect(busy));
                     return seen >= 3.0;
                 },
                 kWaitMs),
             qPrintable(QString::number(seen)));

    // A connect that fails says so once.
    desk.click("disconnectButton");
    QTRY_VERIFY_WITH_TIMEOUT(desk.connection()->canConnect(), kWaitMs);
    desk.server.reset();
    desk.click("connectButton");
    QTRY_VERIFY_WITH_TIMEOUT(desk.text("statusLine").startsWith("Connect failed: "), kWaitMs);
    QCOMPARE(desk.text("errorLine"), QString());
}

QTEST_MAIN(TstOperatorView)
#include "tst_operator_view.moc"
