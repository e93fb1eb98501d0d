#pragma once
// A canvas bridge logged in to the fake server over loopback, with the helpers the canvas
// suites share: pushing server states, waiting for the client's lines at the server, and a
// video surface that counts what the bridge hands it, and the relay's pictures and receiver.

#include "client_app/session.h"
#include "client_app/video_receiver.h"
#include "support/fake_server.h"
#include "support/test_env.h"
#include "support/video_sender.h"
#include "support/window_models.h"
#include "ui/qml_shell/client_canvas_bridge.h"

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QObject>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace sv::test {

// A video surface as the bridge sees one: two slots, called by name.
class CountingSurface : public QObject {
    Q_OBJECT
public:
    int pushes = 0;
    int clears = 0;
    QImage frame;

public slots:
    void pushFrame(const QImage &image) {
        ++pushes;
        frame = image;
    }
    void clearFrame() {
        ++clears;
        frame = QImage();
    }
};

// Server options: whether the server acknowledges the login and sends its first state.
inline FakeServer::Options server_options(bool ack_hello, bool state_on_hello) {
    FakeServer::Options options;
    options.ack_hello = ack_hello;
    options.state_on_hello = state_on_hello;
    return options;
}

class CanvasFixture {
public:
    explicit CanvasFixture(FakeServer::Options options = {},
                           const QString &operator_name = QStringLiteral(" Ann "))
        : server(options)
        , host(operator_name)
        , bridge(new ui::ClientCanvasBridge(&session, &host))
        , errors(&session, &RemoteClientSession::error) {}

    ~CanvasFixture() {
        bridge->shutdown();
        delete bridge;
        session.disconnect();
    }

    // Connects as "Ann"; with `wait_for_state`, returns once authenticated with the server's
    // first state applied and the relay subscribed.
    bool login(bool wait_for_state = true) {
        if (!session.connect_to_server(QStringLiteral("127.0.0.1"), server.port(), 2.0, QString(),
                                       QStringLiteral("Ann")))
            return false;
        // The session connects in the background.
        if (!QTest::qWaitFor([&] { return !session.is_connecting(); }, kWaitMs) ||
            !session.is_connected())
            return false;
        if (!wait_for_state)
            return true;
        return QTest::qWaitFor(
            [&] {
                return session.is_authenticated() && !bridge->trackerOptions().isEmpty() &&
                       sent("video_subscribe").size() == 1;
            },
            kWaitMs);
    }

    // Sends a server_state made of `fields` (a JSON object text) and waits until the bridge
    // has handled it.
    void push_state(const char *fields) {
        remote::Json message = {{"type", "server_state"}};
        message.update(remote::Json::parse(fields));
        server.send_message(message);
        sync();
    }

    // Waits until every line the server has sent so far has been handled by the bridge.
    void sync() {
        const int marker = ++_syncs;
        server.send_error(QStringLiteral("sync"), QStringLiteral("sync"));
        const auto seen = [&] {
            int count = 0;
            for (const auto &args : errors)
                count += args.value(1).toString() == QLatin1String("sync") ? 1 : 0;
            return count;
        };
        if (!QTest::qWaitFor([&] { return seen() >= marker; }, kWaitMs))
            QTest::qFail("the server's lines did not arrive", __FILE__, __LINE__);
    }

    // Waits until every line the client has sent so far has reached the server.
    void flush() {
        const int marker = ++_flushes;
        session.set_video_subscribe(marker, false, QStringLiteral("flush"));
        const bool arrived = QTest::qWaitFor(
            [&] {
                int seen = 0;
                for (const auto &m : server.received_messages())
                    seen += m.value("zone_id", "") == "flush" ? 1 : 0;
                return seen >= marker;
            },
            kWaitMs);
        if (!arrived)
            QTest::qFail("the client's lines did not arrive", __FILE__, __LINE__);
    }

    // The messages of `type` the server received, flush markers left out.
    QList<remote::Json> sent(const char *type) const {
        QList<remote::Json> out;
        for (const auto &m : server.received_messages()) {
            if (m.value("type", "") == type && m.value("zone_id", "") != "flush")
                out.append(m);
        }
        return out;
    }

    const ui::ClientCanvasBridge::TrackerRecord *record(const QString &name) const {
        for (const auto &r : bridge->tracker_records()) {
            if (r.name == name)
                return &r;
        }
        return nullptr;
    }

    FakeServer server;
    OperatorHost host;
    RemoteClientSession session;
    ui::ClientCanvasBridge *bridge;
    QSignalSpy errors;

private:
    int _flushes = 0;
    int _syncs = 0;
};

// A small JPEG picture of one colour, as the fake sender sends them.
inline QByteArray jpeg(QColor colour) {
    return VideoSender::make_jpeg(QSize(64, 36), colour);
}

// The bridge's running video receiver, or null.
inline UdpVideoReceiver *receiver_of(ui::ClientCanvasBridge *bridge) {
    UdpVideoReceiver *found = nullptr;
    for (auto *r : bridge->findChildren<UdpVideoReceiver *>()) {
        if (r->is_running())
            found = r;
    }
    return found;
}

// Logs in and selects "Alpha" (from the fake server's first state).
inline bool login_and_select_alpha(CanvasFixture &fx) {
    if (!fx.login())
        return false;
    fx.bridge->selectTrackerIndex(0);
    return fx.bridge->selectedTrackerName() == QLatin1String("Alpha") &&
           fx.bridge->trackersInteractive();
}

} // namespace sv::test
