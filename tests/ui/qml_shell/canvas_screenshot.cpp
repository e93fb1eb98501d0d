// Writes a picture of the client window's canvas page: the whole client (workspace, bridges,
// window) logged in to the fake server, with a relayed stage picture from the fake video sender
// and a selected tracker. Usage: canvas_screenshot <out.png> [--aspect W:H] [--reconnecting]
// [--stalled S] [--trackers N] [--edge-label] [--login N] [--update-center] [--crop X,Y,W,H]:
// the camera's picture shape (16:9 by default), whether to show the page after the server went
// away and one retry failed, or S whole seconds after the relayed video stopped while the server
// stays connected, a server with N trackers whose list the keyboard has walked to a long name, a
// tracker with a long name near the picture's bottom-right corner under the pointer, the login
// page with N servers heard, the update center's window, and the part of the window to keep. Runs
// on any Qt platform (offscreen, or xcb under Xvfb); all traffic stays on 127.0.0.1.

#include "client_app/video_receiver.h"
#include "remote/server_advert.h"
#include "support/desk_fixture.h"
#include "support/video_sender.h"
#include "ui/qml_shell/pages/update_center_host.h"
#include "ui/qml_shell/typography.h"
#include "video/preview_item.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QPainter>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRadialGradient>
#include <QUdpSocket>

#include <cstdio>
#include <memory>

namespace {

// A dim stage with a floor grid and three pools of light, as a camera above it might see it;
// `width` x 720 pixels, the pools at the same fractions of the picture whatever its shape.
QByteArray stage_picture(int width) {
    const double w = width;
    QImage image(width, 720, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient back(0, 0, 0, 720);
    back.setColorAt(0, QColor(18, 20, 30));
    back.setColorAt(1, QColor(40, 36, 44));
    p.fillRect(image.rect(), back);
    p.setPen(QPen(QColor(255, 255, 255, 28), 1));
    for (double x = -w; x < 2 * w; x += w / 16)
        p.drawLine(QPointF(w / 2 + (x - w / 2) * 0.35, 300), QPointF(x, 720));
    for (int i = 0; i < 8; ++i) {
        const double y = 300 + 420 * (i / 8.0) * (i / 8.0);
        p.drawLine(QPointF(0, y), QPointF(w, y));
    }
    // A frame line around the picture, so its edges show on the page.
    p.setPen(QPen(QColor(255, 255, 255, 70), 3));
    p.drawRect(QRectF(1.5, 1.5, w - 3, 717));
    const struct {
        QPointF at; // fractions of the picture
        QColor colour;
        double radius;
    } pools[] = {{{0.42, 0.56}, QColor(240, 164, 49), 170},
                 {{0.69, 0.65}, QColor(76, 195, 138), 130},
                 {{0.23, 0.72}, QColor(120, 140, 255), 120}};
    for (const auto &pool : pools) {
        const QPointF at(pool.at.x() * w, pool.at.y() * 720);
        QRadialGradient light(at, pool.radius);
        QColor centre = pool.colour;
        centre.setAlpha(150);
        QColor edge = pool.colour;
        edge.setAlpha(0);
        light.setColorAt(0, centre);
        light.setColorAt(1, edge);
        p.setPen(Qt::NoPen);
        p.setBrush(light);
        p.drawEllipse(at, pool.radius * 1.4, pool.radius * 0.8);
    }
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 88);
    return bytes;
}

// N tracker names as a rig might have them; a few are longer than the list is wide.
QStringList rig_trackers(int count) {
    QStringList names;
    for (int i = 1; i <= count; ++i) {
        if (i % 17 == 0)
            names << QStringLiteral("Follow spot %1, far left balcony, upstage").arg(i);
        else
            names << QStringLiteral("%1 %2")
                         .arg(i % 3 == 0 ? "Wash" : "Spot")
                         .arg(i, 2, 10, QLatin1Char('0'));
    }
    return names;
}

// Adverts of `count` servers at loopback hosts, sent once to the scanner's port; the fake
// server's own host, 127.0.0.1, advertises itself as "Main Stage" (count 0: only that one).
void advertise(int port, int count) {
    static QUdpSocket socket;
    sv::remote::ServerAdvert own;
    own.host = "127.0.0.1";
    own.name = "Main Stage";
    socket.writeDatagram(QByteArray::fromStdString(own.to_dict().dump()), QHostAddress::LocalHost,
                         static_cast<quint16>(port));
    for (int i = 1; i <= count; ++i) {
        sv::remote::ServerAdvert advert;
        advert.host = "127.0.0." + std::to_string(i + 1);
        // The fourth has a long name; the ninth (the second row, 127.0.0.10) is named like the
        // first, as a second server left with the same name would be.
        advert.name = i == 4   ? "Main stage, north tower rig and the balcony follow spots"
                      : i == 9 ? own.name
                               : "Stage " + std::to_string(100 + i);
        socket.writeDatagram(QByteArray::fromStdString(advert.to_dict().dump()),
                             QHostAddress::LocalHost, static_cast<quint16>(port));
    }
}

// A tracker with a long name near the picture's bottom-right corner, selected, with the pointer
// over it so that its whole name shows in the tooltip.
bool show_edge_label(QQuickWindow *window, sv::test::FakeServer *server,
                     sv::ui::ClientCanvasBridge *canvas) {
    const QString name = QStringLiteral("Follow spot 3, far right balcony rail, for the soloist");
    server->send_message(sv::remote::Json::parse(R"({"type":"server_state",
        "trackers":["Spot 1","Follow spot 3, far right balcony rail, for the soloist"],
        "tracker_positions":{"Spot 1":[0.42,0.56],
                             "Follow spot 3, far right balcony rail, for the soloist":[0.96,0.98]},
        "tracker_colors":{"Follow spot 3, far right balcony rail, for the soloist":[240,164,49]},
        "tracker_rises":{"Follow spot 3, far right balcony rail, for the soloist":250}})"));
    if (!QTest::qWaitFor([&] { return canvas->trackerOptions().value(1) == name; },
                         sv::test::kWaitMs))
        return false;
    canvas->selectTrackerIndex(1);
    QQuickItem *marker = nullptr;
    if (!QTest::qWaitFor(
            [&] {
                return (marker = sv::test::find_item(window, "trackerMarker_" + name)) != nullptr;
            },
            sv::test::kWaitMs))
        return false;
    QTest::qWait(100);
    // The first move only brings the pointer into the window.
    const QPointF at = marker->mapToScene(QPointF());
    QTest::mouseMove(window, (at - QPointF(12, 12)).toPoint());
    QTest::mouseMove(window, (at - QPointF(3, 3)).toPoint());
    QTest::qWait(700); // the tooltip's delay
    return true;
}

} // namespace

int main(int argc, char **argv) {
    int picture_width = 1280;
    bool reconnecting = false;
    int stalled_seconds = 0;
    int tracker_count = 0;
    int login_servers = -1;
    bool update_center = false;
    bool edge_label = false;
    QRect crop;
    const char *out = nullptr;
    bool usage = false;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg == QLatin1String("--reconnecting")) {
            reconnecting = true;
        } else if (arg == QLatin1String("--stalled") && i + 1 < argc) {
            stalled_seconds = QString::fromLocal8Bit(argv[++i]).toInt();
            usage = stalled_seconds < 2;
        } else if (arg == QLatin1String("--trackers") && i + 1 < argc) {
            tracker_count = QString::fromLocal8Bit(argv[++i]).toInt();
        } else if (arg == QLatin1String("--login") && i + 1 < argc) {
            login_servers = QString::fromLocal8Bit(argv[++i]).toInt();
        } else if (arg == QLatin1String("--edge-label")) {
            edge_label = true;
        } else if (arg == QLatin1String("--update-center")) {
            update_center = true;
        } else if (arg == QLatin1String("--crop") && i + 1 < argc) {
            const QStringList parts = QString::fromLocal8Bit(argv[++i]).split(QLatin1Char(','));
            crop = QRect(parts.value(0).toInt(), parts.value(1).toInt(), parts.value(2).toInt(),
                         parts.value(3).toInt());
            usage = parts.size() != 4 || crop.isEmpty();
        } else if (arg == QLatin1String("--aspect") && i + 1 < argc) {
            const QStringList parts = QString::fromLocal8Bit(argv[++i]).split(QLatin1Char(':'));
            const double w = parts.value(0).toDouble();
            const double h = parts.value(1).toDouble();
            if (parts.size() != 2 || w <= 0 || h <= 0 || w / h > 8 || h / w > 8)
                usage = true;
            else
                picture_width = static_cast<int>(720 * w / h + 0.5);
        } else if (out == nullptr) {
            out = argv[i];
        }
    }
    if (out == nullptr || usage) {
        std::fprintf(stderr, "usage: canvas_screenshot <out.png> [--aspect W:H] [--reconnecting] "
                             "[--stalled S (2 or more)] [--trackers N] [--edge-label] "
                             "[--login N] [--update-center] [--crop X,Y,W,H]\n");
        return 2;
    }
    qunsetenv("SORVANELLE_UPDATE_MANIFEST_URL");
    qunsetenv("SORVANELLE_AUTOMATIC_UPDATE_CHECKS");
    QGuiApplication app(argc, argv);
    sv::ui::registry::setup();
    sv::test::Desk desk; // retries come only by hand (the one below)
    if (!desk.load())
        return 1;
    sv::ui::ClientWorkspace &workspace = *desk.workspace;
    QQuickWindow *window = desk.window;
    auto *canvas = desk.canvas();
    auto &server = desk.server;
    const int discovery_port = desk.discovery_port;
    const auto save = [&](QImage shot) {
        workspace.shutdown();
        if (!crop.isEmpty())
            shot = shot.copy(crop);
        if (shot.isNull() || !shot.save(QString::fromLocal8Bit(out), "PNG"))
            return 1;
        std::printf("wrote %s (%dx%d)\n", out, shot.width(), shot.height());
        return 0;
    };
    window->requestActivate();
    // Keyboard focus shows only in an active window.
    if (!QTest::qWaitForWindowActive(window))
        std::fprintf(stderr, "the window did not become active: no keyboard focus shown\n");

    if (update_center) {
        workspace.showUpdateCenter();
        QQuickWindow *center = workspace.update_center()->window();
        if (center == nullptr || !QTest::qWaitForWindowExposed(center))
            return 1;
        QTest::qWait(300);
        return save(center->grabWindow());
    }
    if (login_servers >= 0) {
        // The login page as the operator finds it: the servers heard, the keyboard in the
        // address field.
        advertise(discovery_port, login_servers);
        if (!QTest::qWaitFor(
                [&] {
                    desk.connection()->scan_now();
                    return desk.connection()->discoveredSystems().size() == login_servers + 1;
                },
                sv::test::kWaitMs))
            return 1;
        QTest::qWait(300);
        return save(window->grabWindow());
    }

    // Log in as the operator would, through the login page's bridge, to the server heard.
    auto *connection = desk.connection();
    advertise(discovery_port, 0);
    if (!QTest::qWaitFor([&] { return !connection->discoveredSystems().isEmpty(); },
                         sv::test::kWaitMs))
        return 1;
    desk.connect_as(QStringLiteral("Ann"));
    if (!QTest::qWaitFor([&] { return canvas->trackerOptions().size() == 2; }, sv::test::kWaitMs))
        return 1;
    server->send_message(sv::remote::Json::parse(R"({"type":"server_state",
        "trackers":["Spot 1","Spot 2","Wash L","Wash R"],
        "tracker_positions":{"Spot 1":[0.42,0.56],"Spot 2":[0.69,0.65],"Wash L":[0.23,0.72],
                             "Wash R":[0.8,0.3]},
        "tracker_colors":{"Spot 1":[240,164,49],"Spot 2":[76,195,138],"Wash L":[120,140,255]},
        "tracker_rises":{"Spot 1":400},
        "tracker_locks":{"Spot 2":"Maya"}})"));
    if (!QTest::qWaitFor([&] { return canvas->trackerOptions().size() == 4; }, sv::test::kWaitMs))
        return 1;
    canvas->selectTrackerIndex(0);
    if (tracker_count > 0) {
        server->send_message(sv::test::FakeServer::default_state(rig_trackers(tracker_count)));
        if (!QTest::qWaitFor([&] { return canvas->trackerOptions().size() == tracker_count; },
                             sv::test::kWaitMs))
            return 1;
        canvas->selectTrackerIndex(2);
        // The keyboard walks the list (the first Tab stop) down to the first long name, which
        // shows whole.
        QTest::keyClick(window, Qt::Key_Tab);
        for (int i = 2; i < std::min(16, tracker_count - 1); ++i)
            QTest::keyClick(window, Qt::Key_Down);
        QTest::qWait(600);
    }

    auto *receiver = canvas->findChild<sv::UdpVideoReceiver *>();
    auto *video = qobject_cast<sv::video::VideoPreviewItem *>(
        sv::test::find_item(window, QStringLiteral("canvasVideo")));
    if (receiver == nullptr || video == nullptr)
        return 1;
    // The video item's clock is the picture's own: it runs on only when a stall is shown.
    sv::SteadyTime now{};
    video->set_clock([&now] { return now; });
    sv::test::VideoSender sender(static_cast<quint16>(receiver->local_port()));
    sender.send_frame(stage_picture(picture_width));
    if (!QTest::qWaitFor([&] { return canvas->hasFrame(); }, sv::test::kWaitMs))
        return 1;
    if (stalled_seconds > 0) {
        // No frame follows: the page counts the seconds without video.
        now += std::chrono::seconds(stalled_seconds);
        video->check_stale();
        if (video->secondsWithoutFrame() != stalled_seconds)
            return 1;
    }
    if (edge_label && !show_edge_label(window, server.get(), canvas))
        return 1;
    if (reconnecting) {
        // The server goes away; one retry finds it still gone.
        server->close_client();
        if (!QTest::qWaitFor([&] { return connection->reconnecting(); }, sv::test::kWaitMs))
            return 1;
        server.reset();
        connection->attempt_reconnect_now();
        if (!QTest::qWaitFor([&] { return connection->reconnect_attempts() == 2; },
                             sv::test::kWaitMs))
            return 1;
    }
    QTest::qWait(300); // let the window render the frame
    return save(window->grabWindow());
}
