// The ONVIF backend against the fake camera: connect checks, host checks, where the requests go,
// profile choice, the SOAP body of each PTZ operation, the stop on disconnect, preset reading,
// texts XML cannot carry, aborting, and the operator-facing failure texts.

#include "shared/ptz/ptz_backends.h"
#include "shared/ptz/soap_client.h"
#include "support/event_loop_meter.h"
#include "support/fake_onvif.h"

#include <QCryptographicHash>
#include <QTest>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <thread>

using sv::test::FakeOnvif;
using sv::video::OnvifBackend;
using sv::video::PtzBackendError;
using sv::video::PtzPreset;

namespace {
// The fake camera and most backends here share this user name and password, so requests
// authenticate unless a test passes another value on purpose.
const QString kUser = QStringLiteral("operator");
// The password holds a two-byte UTF-8 letter and a space, so a digest built from another text
// encoding would not match.
const QString kPassword = QStringLiteral("s3cr\u00e9t pw");
// 1 << 30 is 1073741824, far above 65535, so no real port can be mistaken for it. Data rows need
// such a marker because they are built before the fake camera of the test exists.
constexpr int kCameraPort = 1 << 30;
constexpr double kInf = std::numeric_limits<double>::infinity();
// Half the time-out of an ordinary call: a wait that stays under it did not wait for a stalled
// camera's answer.
constexpr double kHalfCallTimeoutMs = sv::video::ONVIF_TIMEOUT_SECONDS * 1000 / 2;
const QString kBadHost =
    QStringLiteral("ONVIF camera IP/host must be a host name or IP address only.");

// Turns the outcome of a call into a text that one comparison can check. Success gives a marker
// text, so a call that wrongly succeeds fails the comparison as well. Only PtzBackendError is
// caught; any other exception type passes through, so a backend that let a raw SOAP error escape
// would not go unnoticed.
QString error_text(const std::function<void()> &action) {
    try {
        action();
    } catch (const PtzBackendError &error) {
        return QString::fromUtf8(error.what());
    }
    return QStringLiteral("<no error>");
}
} // namespace

using BackendAction = std::function<void(OnvifBackend &)>;
// Qt Test keeps table cells as QVariant, so the function type has to be a known metatype before
// the first addColumn or QFETCH that uses it.
Q_DECLARE_METATYPE(BackendAction)

class TstPtzBackend : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs the private slots as tests. A slot whose name ends in _data is not a test
    // itself but fills the table for the slot of the same name, so the two have to be renamed
    // together.
    void password_digest_matches_independent_hash();
    void every_request_carries_a_valid_token();
    void connect_checks_data();
    void connect_checks();
    void profile_choice_data();
    void profile_choice();
    void host_text_is_checked_data();
    void host_text_is_checked();
    void ipv6_literal_hosts_data();
    void ipv6_literal_hosts();
    void service_paths_keep_the_configured_host_data();
    void service_paths_keep_the_configured_host();
    void redirects_are_not_followed();
    void request_bodies_data();
    void request_bodies();
    void disconnect_stops_a_camera_that_may_be_moving_data();
    void disconnect_stops_a_camera_that_may_be_moving();
    void disconnect_stop_has_a_short_limit();
    void texts_xml_cannot_carry_are_refused_data();
    void texts_xml_cannot_carry_are_refused();
    void raised_abort_flag_ends_a_stalled_call();
    void operations_need_a_connection();
    void presets_are_trimmed_and_named();
    void set_preset_falls_back_to_the_given_token();
    void camera_faults_become_operator_texts();
};

void TstPtzBackend::password_digest_matches_independent_hash() {
    // The 20 bytes include 00, ff and 80, so code that treated the nonce as text, or stopped at a
    // zero byte, would give a different digest.
    const QByteArray nonce = QByteArray::fromHex("0123456789abcdef00ff7f80fedcba9876543210");
    const QString created = QStringLiteral("2026-12-17T00:00:00.000Z");
    // The expected value is Base64 of SHA-1 over the raw nonce, the creation time and the
    // password, in that order. It is worked out here with Qt's hash rather than with the function
    // under test.
    const QByteArray expected =
        QCryptographicHash::hash(nonce + created.toUtf8() + kPassword.toUtf8(),
                                 QCryptographicHash::Sha1)
            .toBase64();
    QCOMPARE(sv::video::password_digest(nonce, created, kPassword), QString::fromLatin1(expected));

    // Passing a fixed nonce and time makes the envelope repeatable, so the digest computed above
    // can be searched for in it.
    sv::video::SoapClient client(kUser, kPassword, 1.0);
    const QByteArray envelope = client.envelope("<tptz:Stop/>", nonce, created);
    QVERIFY(envelope.contains(expected));
    // The nonce travels in Base64 while the digest is taken over its raw bytes; the receiver has
    // to decode it before it can repeat the hash.
    QVERIFY(envelope.contains(nonce.toBase64()));
    QVERIFY(!envelope.contains(kPassword.toUtf8()));
    QVERIFY(envelope.contains("<env:Body><tptz:Stop/></env:Body>"));
}

void TstPtzBackend::every_request_carries_a_valid_token() {
    FakeOnvif camera(kUser, kPassword);
    OnvifBackend backend("127.0.0.1", camera.port(), kUser, kPassword);
    backend.connect();
    backend.stop();
    const auto requests = camera.requests();
    // A connect costs two requests, capabilities first and then profiles, and the stop adds one.
    // Later tests rely on this sequence.
    QCOMPARE(camera.operations(), QStringList({"GetCapabilities", "GetProfiles", "Stop"}));
    // The token is checked on each request separately, since a token accepted during connect says
    // nothing about the ones that follow.
    for (const auto &request : requests) {
        QVERIFY2(request.auth_ok, qPrintable(request.operation));
        QVERIFY(!request.body.contains(kPassword.toUtf8()));
    }
}

void TstPtzBackend::connect_checks_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("contacted");
    // kCameraPort stands for the fake camera's own port.
    QTest::addRow("blank host") << "  " << kCameraPort << kPassword
                                << "ONVIF camera IP/host is required." << false;
    // Ports of zero or less are refused with a plain text before the connection attempt, so the
    // message lacks the "ONVIF connection failed" prefix.
    QTest::addRow("port zero") << "127.0.0.1" << 0 << kPassword << "ONVIF port must be > 0."
                               << false;
    QTest::addRow("negative port")
        << "127.0.0.1" << -1 << kPassword << "ONVIF port must be > 0." << false;
    // The only row in which the camera is contacted: the password can be judged by nobody but the
    // camera, whose fault text then follows the prefix.
    QTest::addRow("wrong password")
        << "127.0.0.1" << kCameraPort << "wrong"
        << "ONVIF connection failed: SOAP fault: Sender not authorized" << true;
    // 70000 passes the "> 0" check but exceeds 65535, so it fails inside the connection attempt.
    // That is why this text has the prefix although nothing was sent.
    QTest::addRow("port above range")
        << "127.0.0.1" << 70000 << kPassword
        << "ONVIF connection failed: Port 70000 is out of range." << false;
}

void TstPtzBackend::connect_checks() {
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, password);
    QFETCH(QString, message);
    QFETCH(bool, contacted);
    FakeOnvif camera(kUser, kPassword);
    // The marker is replaced by the port the fake camera really listens on; other values go
    // through unchanged.
    OnvifBackend backend(host, port == kCameraPort ? camera.port() : port, kUser, password);
    QCOMPARE(error_text([&] { backend.connect(); }), message);
    QCOMPARE(!camera.requests().empty(), contacted);
    // A failed connect must leave the backend unconnected, whichever check it failed.
    QCOMPARE(error_text([&] { backend.stop(); }), QStringLiteral("PTZ backend is not connected."));
}

void TstPtzBackend::profile_choice_data() {
    QTest::addColumn<QByteArray>("profiles");
    QTest::addColumn<QString>("outcome"); // the token steered, or the error text
    // A profile with a PTZConfiguration wins over earlier ones without it: a and b are passed over
    // and c is steered.
    QTest::addRow("third has PTZ") << QByteArray("<trt:Profiles token=\"a\"/>"
                                                 "<trt:Profiles token=\"b\"/>"
                                                 "<trt:Profiles token=\"c\"><tt:PTZConfiguration/>"
                                                 "</trt:Profiles>")
                                   << "c";
    // With no PTZ profile at all the first one is used, and the blanks around its token are
    // trimmed, so " a " is sent as "a".
    QTest::addRow("none has PTZ, first wins")
        << QByteArray("<trt:Profiles token=\" a \"/><trt:Profiles token=\"b\"/>") << "a";
    QTest::addRow("no profiles") << QByteArray() << "ONVIF camera returned no media profiles.";
    // The profile is chosen before its token is looked at. The second one wins for its
    // PTZConfiguration, and its missing token is then an error rather than a reason to fall back
    // to "a".
    QTest::addRow("chosen without token")
        << QByteArray("<trt:Profiles token=\"a\"/><trt:Profiles><tt:PTZConfiguration/>"
                      "</trt:Profiles>")
        << "ONVIF profile token not available.";
}

void TstPtzBackend::profile_choice() {
    QFETCH(QByteArray, profiles);
    QFETCH(QString, outcome);
    FakeOnvif camera(kUser, kPassword);
    // The profiles are read during connect, so the reply has to be set before it.
    camera.set_profiles_xml(profiles);
    OnvifBackend backend("127.0.0.1", camera.port(), kUser, kPassword);
    const QString error = error_text([&] { backend.connect(); });
    // The one column serves two purposes: error texts contain spaces and the tokens in this table
    // do not, so a space tells them apart. A new row with a token containing a space would be
    // taken for an error.
    if (outcome.contains(' ')) {
        QCOMPARE(error, outcome);
        return;
    }
    QCOMPARE(error, QStringLiteral("<no error>"));
    // The chosen token is not read from the backend but seen in a request that carries it; back()
    // is this stop.
    backend.stop();
    QVERIFY(camera.requests().back().body.contains("<tptz:ProfileToken>" + outcome.toUtf8() +
                                                   "</tptz:ProfileToken>"));
}

void TstPtzBackend::host_text_is_checked_data() {
    QTest::addColumn<QString>("host");
    QTest::addRow("user info") << "operator:pw@127.0.0.1";
    QTest::addRow("user name only") << "operator@127.0.0.1";
    QTest::addRow("path") << "127.0.0.1/onvif";
    QTest::addRow("query") << "127.0.0.1?x=1";
    QTest::addRow("fragment") << "127.0.0.1#x";
    QTest::addRow("inner space") << "127.0.0.1 x";
    QTest::addRow("control character") << "127.0.0.1\x01";
    // The port is a separate setting, so one written into the host text is refused even where it
    // would be a valid address.
    QTest::addRow("port in host") << "127.0.0.1:80";
    // "%31" decodes to "1", so a URL parser would turn this into 127.0.0.1. The check has to work
    // on the text as typed.
    QTest::addRow("percent escape") << "127.0.0.%31";
    QTest::addRow("backslash") << "127.0.0.1\\x";
    // Brackets are accepted around an IPv6 address only as a pair; compare the "[::1]" row of the
    // IPv6 test.
    QTest::addRow("open bracket") << "[::1";
    QTest::addRow("IPv6 with zone") << "fe80::1%eth0";
}

void TstPtzBackend::host_text_is_checked() {
    QFETCH(QString, host);
    FakeOnvif camera(kUser, kPassword);
    OnvifBackend backend(host, camera.port(), kUser, kPassword);
    QCOMPARE(error_text([&] { backend.connect(); }), kBadHost);
    // Nothing reached the camera: no request, so no credentials in clear either.
    QVERIFY(camera.requests().empty());
    // The stand-alone check has to agree with what connect does.
    QVERIFY(!sv::video::is_plain_host(host));
}

void TstPtzBackend::ipv6_literal_hosts_data() {
    QTest::addColumn<QString>("host");
    // The three rows name the same address. Blanks are trimmed and brackets are optional, so all
    // of them must lead to the same requests.
    QTest::addRow("bare") << "::1";
    QTest::addRow("bracketed") << "[::1]";
    QTest::addRow("bare, blanks around") << " ::1 ";
}

void TstPtzBackend::ipv6_literal_hosts() {
    QFETCH(QString, host);
    std::unique_ptr<FakeOnvif> camera;
    // The fake camera cannot listen on ::1 on a machine without IPv6 and then throws. The row is
    // skipped in that case, since the backend is not to blame.
    try {
        camera = std::make_unique<FakeOnvif>(kUser, kPassword, "::1");
    } catch (const std::runtime_error &) {
        QSKIP("no IPv6 loopback here");
    }
    OnvifBackend backend(host, camera->port(), kUser, kPassword);
    backend.connect();
    backend.stop();
    QCOMPARE(camera->operations(), QStringList({"GetCapabilities", "GetProfiles", "Stop"}));
    // An IPv6 address needs brackets in the Host header, or its colons would run into the one
    // before the port. They must be there even when the user typed the bare form.
    for (const auto &request : camera->requests())
        QVERIFY2(request.head.contains("\r\nHost: [::1]:"), request.head.constData());
}

void TstPtzBackend::service_paths_keep_the_configured_host_data() {
    QTest::addColumn<QByteArray>("suffix"); // what the camera reports after the decoy's address
    QTest::addColumn<QByteArray>("media_target");
    QTest::addColumn<QByteArray>("ptz_target");
    QTest::addRow("another port") << QByteArray() << QByteArray("/onvif/media_service")
                                  << QByteArray("/onvif/ptz_service");
    // The prefix has to arrive as "/cam%201": decoding it would put a raw space into the request
    // line, and escaping it again would give "%25201".
    QTest::addRow("another port and a prefix")
        << QByteArray("/cam%201") << QByteArray("/cam%201/onvif/media_service")
        << QByteArray("/cam%201/onvif/ptz_service");
    // The "@evil" text never reaches an address. Its leading '@' only tells the test to build one
    // with user info in front of the decoy's host, which is why the expected paths have no prefix.
    QTest::addRow("user info in the address")
        << QByteArray("@evil") << QByteArray("/onvif/media_service")
        << QByteArray("/onvif/ptz_service");
}

void TstPtzBackend::service_paths_keep_the_configured_host() {
    QFETCH(QByteArray, suffix);
    QFETCH(QByteArray, media_target);
    QFETCH(QByteArray, ptz_target);
    // The camera names another device's address (as behind a port forward, or a hostile device);
    // every request still goes to the configured host and port, with the reported path.
    FakeOnvif camera(kUser, kPassword);
    // A second listening camera makes a misdirected request visible, where a dead address would
    // only show a failed call.
    FakeOnvif decoy(kUser, kPassword);
    QByteArray base = decoy.base_url() + suffix;
    if (suffix.startsWith('@'))
        base = "http://operator:pw@127.0.0.1:" + QByteArray::number(decoy.port());
    // This has to come before connect, because the service addresses are learned from the
    // capabilities reply.
    camera.set_service_base(base);
    OnvifBackend backend("127.0.0.1", camera.port(), kUser, kPassword);
    backend.connect();
    // One moving and one reading operation, so that the PTZ path is checked on more than a single
    // kind of request.
    backend.continuous_move(0.5, 0, 0);
    backend.get_presets();
    QVERIFY(decoy.requests().empty());
    const auto requests = camera.requests();
    QStringList seen;
    for (const auto &request : requests) {
        seen << request.operation + " " + QString::fromLatin1(request.target);
        // The line break after the port makes the match exact; without it port 5000 would also
        // match 50001.
        QVERIFY(request.head.contains("\r\nHost: 127.0.0.1:" + QByteArray::number(camera.port()) +
                                      "\r\n"));
        // User info in a reported address must not come back as HTTP credentials; the login
        // belongs in the SOAP token.
        QVERIFY(!request.head.contains("Authorization"));
    }
    // The first request goes to the fixed device path, as no other path is known yet. Media and
    // PTZ requests then use the reported paths.
    QCOMPARE(seen, QStringList({"GetCapabilities /onvif/device_service",
                                "GetProfiles " + QString::fromLatin1(media_target),
                                "ContinuousMove " + QString::fromLatin1(ptz_target),
                                "GetPresets " + QString::fromLatin1(ptz_target)}));
}

void TstPtzBackend::redirects_are_not_followed() {
    FakeOnvif camera(kUser, kPassword);
    FakeOnvif decoy(kUser, kPassword);
    // Only the second request of the connect is redirected, so the first succeeds and the failure
    // can be tied to the redirect.
    camera.redirect("GetProfiles", decoy.base_url() + "/onvif/media_service");
    OnvifBackend backend("127.0.0.1", camera.port(), kUser, kPassword);
    QCOMPARE(error_text([&] { backend.connect(); }),
             QStringLiteral("ONVIF connection failed: HTTP status 302"));
    // GetProfiles appears once: the 302 ends the connect and is neither followed nor retried.
    QCOMPARE(camera.operations(), QStringList({"GetCapabilities", "GetProfiles"}));
    QVERIFY(decoy.requests().empty());
}

void TstPtzBackend::request_bodies_data() {
    QTest::addColumn<BackendAction>("action");
    QTest::addColumn<QString>("operation"); // empty: nothing is sent
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("absent");
    // Pan and tilt share one element, so the unused pan is written as 0, while the unused zoom is
    // left out altogether. No Timeout is sent either.
    QTest::addRow("tilt only") << BackendAction([](OnvifBackend &b) {
        b.continuous_move(0.0, 0.5, 0.0);
    }) << "ContinuousMove" << QStringList{R"(<tt:PanTilt x="0" y="0.5"/>)"}
                               << QStringList{"Zoom", "Timeout"};
    QTest::addRow("zoom only") << BackendAction([](OnvifBackend &b) {
        b.continuous_move(0.0, 0.0, -0.3);
    }) << "ContinuousMove" << QStringList{R"(<tt:Zoom x="-0.3"/>)"}
                               << QStringList{"PanTilt"};
    // Each axis is limited to the range -1 to 1 on its own: 2.5 becomes 1, -7 becomes -1 and 0.25
    // stays as it is.
    QTest::addRow("speeds clamped")
        << BackendAction([](OnvifBackend &b) { b.continuous_move(2.5, -7, 0.25); })
        << "ContinuousMove"
        << QStringList{R"(<tt:PanTilt x="1" y="-1"/>)", R"(<tt:Zoom x="0.25"/>)"} << QStringList{};
    // A speed that is not finite counts as 0, never as full speed.
    QTest::addRow("NaN pan alone sends nothing")
        << BackendAction([](OnvifBackend &b) { b.continuous_move(std::nan(""), 0.0, 0.0); }) << ""
        << QStringList{} << QStringList{};
    QTest::addRow("-inf, 0, NaN sends nothing")
        << BackendAction([](OnvifBackend &b) { b.continuous_move(-kInf, 0.0, std::nan("")); }) << ""
        << QStringList{} << QStringList{};
    // One bad axis does not cancel the others: the infinite pan becomes 0, the tilt of 0.5 is
    // still sent, and the NaN zoom counts as 0 and drops out.
    QTest::addRow("infinite pan counts as zero")
        << BackendAction([](OnvifBackend &b) { b.continuous_move(kInf, 0.5, std::nan("")); })
        << "ContinuousMove" << QStringList{R"(<tt:PanTilt x="0" y="0.5"/>)"} << QStringList{"Zoom"};
    // Negative zero counts as zero too and must not produce a request with "-0" in it.
    QTest::addRow("all zero sends nothing")
        << BackendAction([](OnvifBackend &b) { b.continuous_move(0.0, -0.0, 0.0); }) << ""
        << QStringList{} << QStringList{};
    // Both axes are named explicitly, so one stop ends a pan, a tilt or a zoom without knowing
    // which was running.
    QTest::addRow("stop") << BackendAction([](OnvifBackend &b) {
        b.stop();
    }) << "Stop" << QStringList{"<tptz:PanTilt>true</tptz:PanTilt>", "<tptz:Zoom>true</tptz:Zoom>"}
                          << QStringList{};
    QTest::addRow("goto trims token")
        << BackendAction([](OnvifBackend &b) { b.goto_preset(" 7 "); }) << "GotoPreset"
        << QStringList{"<tptz:PresetToken>7</tptz:PresetToken>"} << QStringList{"Speed"};
    // Without a token the camera creates a preset and picks its token, which the call returns. The
    // comparison runs inside the lambda, so a failure there leaves the lambda and marks the test
    // as failed.
    QTest::addRow("set new preset")
        << BackendAction([](OnvifBackend &b) { QCOMPARE(b.set_preset(" Door "), "new_token"); })
        << "SetPreset" << QStringList{"<tptz:PresetName>Door</tptz:PresetName>"}
        << QStringList{"<tptz:PresetToken>"};
    // A token of blanks counts as none. Sending it would ask the camera to overwrite a preset that
    // has no usable name.
    QTest::addRow("set with blank token")
        << BackendAction([](OnvifBackend &b) { b.set_preset("Door", QString("  ")); })
        << "SetPreset" << QStringList{"<tptz:PresetName>Door</tptz:PresetName>"}
        << QStringList{"<tptz:PresetToken>"};
    QTest::addRow("overwrite preset")
        << BackendAction([](OnvifBackend &b) { b.set_preset("Door", QString("3")); }) << "SetPreset"
        << QStringList{"<tptz:PresetName>Door</tptz:PresetName>",
                       "<tptz:PresetToken>3</tptz:PresetToken>"}
        << QStringList{};
    // Markup characters in a name must arrive as text; unescaped, "<a&b>" would break the
    // envelope.
    QTest::addRow("name escaped") << BackendAction([](OnvifBackend &b) {
        b.set_preset("<a&b>");
    }) << "SetPreset" << QStringList{"<tptz:PresetName>&lt;a&amp;b&gt;</tptz:PresetName>"}
                                  << QStringList{};
}

void TstPtzBackend::request_bodies() {
    QFETCH(BackendAction, action);
    QFETCH(QString, operation);
    QFETCH(QStringList, present);
    QFETCH(QStringList, absent);
    FakeOnvif camera(kUser, kPassword);
    OnvifBackend backend("127.0.0.1", camera.port(), kUser, kPassword);
    backend.connect();
    // The two requests of the connect are dropped, so the counts below cover the action alone.
    camera.clear_requests();
    action(backend);
    if (operation.isEmpty()) {
        QVERIFY(camera.requests().empty());
        return;
    }
    const auto requests = camera.requests();
    // Exactly one request: an extra call sent along with the operation would fail here.
    QCOMPARE(requests.size(), size_t(1));
    QCOMPARE(requests[0].operation, operation);
    const QByteArray &body = requests[0].body;
    QVERIFY(body.contains("<tptz:ProfileToken>profile_1</tptz:ProfileToken>"));
    for (const auto &text : present)
        QVERIFY2(body.contains(text.toUtf8()), qPrintable(text + " in " + body));
    for (const auto &text : absent)
        QVERIFY2(!body.contains(text.toUtf8()), qPrintable(text));
}

using CameraSetup = std::function<void(FakeOnvif &)>;
// The same registration as for BackendAction, needed for the setup column below.
Q_DECLARE_METATYPE(CameraSetup)

void TstPtzBackend::disconnect_stops_a_camera_that_may_be_moving_data() {
    QTest::addColumn<CameraSetup>("setup");
    QTest::addColumn<BackendAction>("action");
    QTest::addColumn<QStringList>("operations"); // after connecting, through the disconnect
    const CameraSetup none = [](FakeOnvif &) {};
    QTest::addRow("never moved") << none << BackendAction([](OnvifBackend &) {}) << QStringList{};
    QTest::addRow("after a move") << none << BackendAction([](OnvifBackend &b) {
        b.continuous_move(0.5, 0, 0);
    }) << QStringList{"ContinuousMove", "Stop"};
    QTest::addRow("after a zoom") << none << BackendAction([](OnvifBackend &b) {
        b.continuous_move(0, 0, -0.5);
    }) << QStringList{"ContinuousMove", "Stop"};
    // A successful stop clears the backend's note that the camera may be moving, so the list holds
    // one Stop, not two.
    QTest::addRow("already stopped") << none << BackendAction([](OnvifBackend &b) {
        b.continuous_move(0.5, 0, 0);
        b.stop();
    }) << QStringList{"ContinuousMove", "Stop"};
    // The note is set again by the next move, so the disconnect adds the second Stop.
    QTest::addRow("moved again after a stop") << none << BackendAction([](OnvifBackend &b) {
        b.continuous_move(0.5, 0, 0);
        b.stop();
        b.continuous_move(0, 0.5, 0);
    }) << QStringList{"ContinuousMove", "Stop", "ContinuousMove", "Stop"};
    QTest::addRow("an all-zero move sends nothing")
        << none << BackendAction([](OnvifBackend &b) { b.continuous_move(0, 0, 0); })
        << QStringList{};
    // The recall replaces the running move and ends at its target, so the disconnect sends no
    // Stop, which could halt the camera on its way there.
    QTest::addRow("a preset recall ends by itself") << none << BackendAction([](OnvifBackend &b) {
        b.continuous_move(0.5, 0, 0);
        b.goto_preset("1");
    }) << QStringList{"ContinuousMove", "GotoPreset"};
    // An error reply does not prove that the camera stayed still, so the move counts as started
    // even when it fails.
    QTest::addRow("a failed move may have reached the camera") << CameraSetup([](FakeOnvif &c) {
        c.fail("ContinuousMove", "Busy");
    }) << BackendAction([](OnvifBackend &b) {
        QCOMPARE(error_text([&] { b.continuous_move(0.5, 0, 0); }),
                 QStringLiteral("ONVIF move failed: SOAP fault: Busy"));
    }) << QStringList{"ContinuousMove", "Stop"};
    // Nobody could act on the error while the connection is being given up. The Stop is still
    // sent, and the failure is swallowed.
    QTest::addRow("a failing stop is ignored")
        << CameraSetup([](FakeOnvif &c) { c.fail("Stop", "Busy"); })
        << BackendAction([](OnvifBackend &b) { b.continuous_move(0.5, 0, 0); })
        << QStringList{"ContinuousMove", "Stop"};
}

void TstPtzBackend::disconnect_stops_a_camera_that_may_be_moving() {
    QFETCH(CameraSetup, setup);
    QFETCH(BackendAction, action);
    QFETCH(QStringList, operations);
    FakeOnvif camera(kUser, kPassword);
    OnvifBackend backend("127.0.0.1", camera.port(), kUser, kPassword);
    backend.connect();
    camera.clear_requests();
    // The faults are set after the connect and before the action, so they affect only the part
    // under test.
    setup(camera);
    action(backend);
    backend.disconnect(); // never throws
    QCOMPARE(camera.operations(), operations);
    // The backend counts as disconnected even in the row where its last Stop failed.
    QCOMPARE(error_text([&] { backend.stop(); }), QStringLiteral("PTZ backend is not connected."));
    backend.disconnect(); // a second disconnect sends nothing more
    QCOMPARE(camera.operations(), operations);
}

void TstPtzBackend::disconnect_stop_has_a_short_limit() {
    FakeOnvif camera(kUser, kPassword);
    OnvifBackend backend("127.0.0.1", camera.port(), kUser, kPassword);
    backend.connect();
    // Without this move the disconnect would have nothing to stop and would return at once,
    // proving nothing about the limit.
    backend.continuous_move(0.5, 0, 0);
    camera.stall("Stop");
    sv::test::StallTimer call;
    backend.disconnect();
    // The limit is 0.5 s, far below the 8 s of other calls, which a stop held to their limit
    // would wait out.
    QVERIFY2(call.elapsed_ms() < kHalfCallTimeoutMs,
             qPrintable(QString::number(call.elapsed_ms())));
    // Shows that the Stop did go out, so the quick return is not due to a skipped request.
    QCOMPARE(camera.operations().last(), QStringLiteral("Stop"));
    camera.release();
}

void TstPtzBackend::texts_xml_cannot_carry_are_refused_data() {
    QTest::addColumn<QString>("username");
    QTest::addColumn<BackendAction>("action");
    QTest::addColumn<QString>("message");
    QTest::addRow("preset name with a control character")
        << kUser << BackendAction([](OnvifBackend &b) { b.set_preset("Door\x01"); })
        << "Preset name must not contain control characters.";
    // XML allows a tab, yet a preset name may not hold one: the rule for names is stricter than
    // is_xml_text. Only blanks at the ends are trimmed away.
    QTest::addRow("preset name with a tab inside")
        << kUser << BackendAction([](OnvifBackend &b) { b.set_preset("Front\tDoor"); })
        << "Preset name must not contain control characters.";
    // 0xD800 is half of a surrogate pair and stands for no character by itself, so it has no valid
    // UTF-8 form.
    QTest::addRow("preset name with a lone surrogate")
        << kUser << BackendAction([](OnvifBackend &b) { b.set_preset(QString(QChar(0xD800))); })
        << "Preset name must not contain control characters.";
    QTest::addRow("overwritten token with a control character")
        << kUser << BackendAction([](OnvifBackend &b) { b.set_preset("Door", QString("3\x07")); })
        << "Preset token must not contain control characters.";
    QTest::addRow("recalled token with an escape")
        << kUser << BackendAction([](OnvifBackend &b) { b.goto_preset("1\x1b[2J"); })
        << "Preset token must not contain control characters.";
    // The literal is split because a hex escape takes every hex digit that follows: joined,
    // "\x02a" would be read as one character, 0x2A.
    QTest::addRow("user name with a control character")
        << "oper\x02"
           "ator"
        << BackendAction([](OnvifBackend &b) { b.connect(); })
        << "ONVIF connection failed: The user name holds characters that XML cannot carry.";
}

void TstPtzBackend::texts_xml_cannot_carry_are_refused() {
    QFETCH(QString, username);
    QFETCH(BackendAction, action);
    QFETCH(QString, message);
    FakeOnvif camera(kUser, kPassword);
    OnvifBackend backend("127.0.0.1", camera.port(), kUser, kPassword);
    backend.connect();
    // Stays unconnected, because its row tests connect itself. The rows with the ordinary user
    // name need the connected backend, or they would fail with the "not connected" text instead.
    OnvifBackend other("127.0.0.1", camera.port(), username, kPassword);
    camera.clear_requests();
    QCOMPARE(error_text([&] { action(username == kUser ? backend : other); }), message);
    // The texts are refused before anything is sent, so the camera never sees a damaged envelope.
    QVERIFY(camera.requests().empty());

    // The general check accepts tab, line breaks, accented letters and a complete surrogate pair,
    // and rejects U+FFFE and a lone half.
    QVERIFY(sv::video::is_xml_text(QStringLiteral("Door\t\n\r \u00e9 \U0001F600")));
    QVERIFY(!sv::video::is_xml_text(QStringLiteral("\uFFFE")));
    QVERIFY(!sv::video::is_xml_text(QString(QChar(0xDC00))));
}

void TstPtzBackend::raised_abort_flag_ends_a_stalled_call() {
    FakeOnvif camera(kUser, kPassword);
    // The flag is shared with the backend and is written by this thread while another one is
    // inside a call, hence the atomic.
    auto abort = std::make_shared<std::atomic<bool>>(false);
    OnvifBackend backend("127.0.0.1", camera.port(), kUser, kPassword, abort);
    backend.connect();
    backend.continuous_move(0.5, 0, 0);
    camera.stall("GetPresets");
    QString error;
    // The call blocks, so it runs on its own thread. The text it writes is read only after join,
    // which makes the access free of a data race.
    std::thread caller([&] { error = error_text([&] { backend.get_presets(); }); });
    // Waits until the camera is holding the request, so that the flag is raised during the call
    // and not before it.
    QTRY_COMPARE_WITH_TIMEOUT(camera.stalled(), 1, 30000);
    sv::test::StallTimer ended;
    abort->store(true);
    caller.join();
    // A call that did not heed the flag would last its whole 8 s.
    QVERIFY2(ended.elapsed_ms() < kHalfCallTimeoutMs,
             qPrintable(QString::number(ended.elapsed_ms())));
    QCOMPARE(error, QStringLiteral("ONVIF preset list failed: Request aborted."));
    // No new call starts while the flag is raised; only the disconnect's stop ignores it.
    QCOMPARE(error_text([&] { backend.stop(); }),
             QStringLiteral("ONVIF stop failed: Request aborted."));
    backend.disconnect();
    // The refused stop left no trace; the single Stop comes from the disconnect, which still has
    // the earlier move to end.
    QCOMPARE(camera.operations(), QStringList({"GetCapabilities", "GetProfiles", "ContinuousMove",
                                               "GetPresets", "Stop"}));
    camera.release();
}

void TstPtzBackend::operations_need_a_connection() {
    FakeOnvif camera(kUser, kPassword);
    OnvifBackend backend("127.0.0.1", camera.port(), kUser, kPassword);
    const QString message = QStringLiteral("PTZ backend is not connected.");
    // The first round covers a backend that was never connected, the second one that has been
    // disconnected again. Both have to answer alike.
    for (int round = 0; round < 2; ++round) {
        QCOMPARE(error_text([&] { backend.continuous_move(0.5, 0, 0); }), message);
        QCOMPARE(error_text([&] { backend.stop(); }), message);
        QCOMPARE(error_text([&] { backend.get_presets(); }), message);
        // Even with an empty token or name the connection is what gets reported, so that check
        // comes first.
        QCOMPARE(error_text([&] { backend.goto_preset(""); }), message);
        QCOMPARE(error_text([&] { backend.set_preset(""); }), message);
        backend.connect();
        backend.disconnect();
    }
    // Two plain connects and nothing else: the refused move was not noted as movement, so neither
    // disconnect sends a Stop.
    QCOMPARE(camera.operations(),
             QStringList({"GetCapabilities", "GetProfiles", "GetCapabilities", "GetProfiles"}));
}

void TstPtzBackend::presets_are_trimmed_and_named() {
    FakeOnvif camera(kUser, kPassword);
    // Four cases in one reply: a blank name, a missing token, a name with blanks around it, and a
    // repeated token without a name.
    camera.set_presets_xml("<tptz:Preset token=\" 7 \"><tt:Name> </tt:Name></tptz:Preset>"
                           "<tptz:Preset token=\"\"><tt:Name>Lost</tt:Name></tptz:Preset>"
                           "<tptz:Preset token=\"2\"><tt:Name> Gate </tt:Name></tptz:Preset>"
                           "<tptz:Preset token=\"2\"/>");
    OnvifBackend backend("127.0.0.1", camera.port(), kUser, kPassword);
    backend.connect();
    // The entry without a token is dropped, as it could not be recalled. Nameless ones are called
    // "Preset" plus the trimmed token, and the repeated token 2 is kept twice, in the camera's
    // order.
    const std::vector<PtzPreset> expected{{"7", "Preset 7"}, {"2", "Gate"}, {"2", "Preset 2"}};
    QVERIFY(backend.get_presets() == expected);
    // A camera without presets gives an empty list, not an error.
    camera.set_presets_xml({});
    QVERIFY(backend.get_presets().empty());
}

void TstPtzBackend::set_preset_falls_back_to_the_given_token() {
    FakeOnvif camera(kUser, kPassword);
    // The camera confirms the store but reports no token.
    camera.set_stored_token("");
    OnvifBackend backend("127.0.0.1", camera.port(), kUser, kPassword);
    backend.connect();
    // The caller's own token, trimmed, is the best answer left when overwriting. For a new preset
    // there is nothing to fall back on, so the result is empty.
    QCOMPARE(backend.set_preset("Door", QString(" 4 ")), QStringLiteral("4"));
    QCOMPARE(backend.set_preset("Door"), QString());
}

void TstPtzBackend::camera_faults_become_operator_texts() {
    FakeOnvif camera(kUser, kPassword);
    OnvifBackend backend("127.0.0.1", camera.port(), kUser, kPassword);
    backend.connect();
    // The faults are set after the connect, which must succeed for the operations to reach the
    // camera.
    for (const char *op : {"ContinuousMove", "Stop", "GetPresets", "GotoPreset", "SetPreset"})
        camera.fail(op, "Broken");
    // Each operation has its own prefix, followed by the camera's reason, so the operator can tell
    // which action failed.
    QCOMPARE(error_text([&] { backend.continuous_move(0.5, 0, 0); }),
             QStringLiteral("ONVIF move failed: SOAP fault: Broken"));
    QCOMPARE(error_text([&] { backend.stop(); }),
             QStringLiteral("ONVIF stop failed: SOAP fault: Broken"));
    QCOMPARE(error_text([&] { backend.get_presets(); }),
             QStringLiteral("ONVIF preset list failed: SOAP fault: Broken"));
    QCOMPARE(error_text([&] { backend.goto_preset("1"); }),
             QStringLiteral("ONVIF goto preset failed: SOAP fault: Broken"));
    QCOMPARE(error_text([&] { backend.set_preset("x"); }),
             QStringLiteral("ONVIF set preset failed: SOAP fault: Broken"));
    // The cause stays attached for callers that want it.
    try {
        backend.stop();
    } catch (const PtzBackendError &error) {
        // Stays false if the error has no nested cause, since rethrow_if_nested then simply
        // returns.
        bool nested_soap_error = false;
        try {
            std::rethrow_if_nested(error);
        } catch (const sv::video::SoapError &) {
            nested_soap_error = true;
        }
        QVERIFY(nested_soap_error);
    }

    // Nothing listens on loopback port 1: the transport's own text follows the prefix.
    OnvifBackend closed("127.0.0.1", 1, kUser, kPassword);
    // Only the prefix is compared, because the wording after it comes from the transport and may
    // differ between systems.
    QVERIFY(error_text([&] { closed.connect(); }).startsWith("ONVIF connection failed: "));
}

// Creates an application object without a GUI, so the tests need no display. The moc output is
// included below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TstPtzBackend)
#include "tst_ptz_backend.moc"
