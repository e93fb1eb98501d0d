// The ONVIF backend against the fake camera: connect checks, profile choice, the SOAP body of
// each PTZ operation, preset reading and the operator-facing failure texts.

#include "support/fake_onvif.h"
#include "video/ptz/ptz_backends.h"
#include "video/ptz/soap_client.h"

#include <QCryptographicHash>
#include <QTest>

#include <cmath>
#include <functional>

using sv::test::FakeOnvif;
using sv::video::OnvifBackend;
using sv::video::PtzBackendError;
using sv::video::PtzPreset;

namespace {
const QString kUser = QStringLiteral("operator");
// The accented letter takes two bytes in UTF-8 but one in Latin-1, so a digest built with the
// wrong encoding will not match.
const QString kPassword = QStringLiteral("s3cr\u00e9t pw");
// 1073741824 lies far above 65535, the highest TCP port, so it can't be mistaken for a real one.
// Data rows need it because they are built before the fake camera exists and has a port.
constexpr int kCameraPort = 1 << 30;

// Turns a thrown backend error into its text so that failures can be compared as strings. Other
// exception types pass through, and an action that doesn't throw gives the marker text, which
// makes an unexpected success show up in the comparison.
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
// Qt Test stores column values through the meta-type system, so the function type must be declared
// before addColumn and QFETCH can use it.
Q_DECLARE_METATYPE(BackendAction)

class TstPtzBackend : public QObject {
    Q_OBJECT
private slots:
    void password_digest_matches_independent_hash();
    void every_request_carries_a_valid_token();
    // Qt Test pairs a slot with its "_data" twin by name and runs it once per row, so the two must
    // be renamed together.
    void connect_checks_data();
    void connect_checks();
    void profile_choice_data();
    void profile_choice();
    void request_bodies_data();
    void request_bodies();
    void operations_need_a_connection();
    void presets_are_trimmed_and_named();
    void set_preset_falls_back_to_the_given_token();
    void camera_faults_become_operator_texts();
};

void TstPtzBackend::password_digest_matches_independent_hash() {
    // The ninth byte is zero and others lie above 0x7f, so the nonce has to be hashed as raw
    // bytes. Treating it as a C string would cut it after eight.
    const QByteArray nonce = QByteArray::fromHex("0123456789abcdef00ff7f80fedcba9876543210");
    const QString created = QStringLiteral("2026-12-17T00:00:00.000Z");
    // WS-Security defines the digest as Base64 of SHA-1 over nonce, creation time and password, in
    // that order. It is worked out here with Qt alone, so a mistake in password_digest can't hide
    // in the expected value.
    const QByteArray expected =
        QCryptographicHash::hash(nonce + created.toUtf8() + kPassword.toUtf8(),
                                 QCryptographicHash::Sha1)
            .toBase64();
    QCOMPARE(sv::video::password_digest(nonce, created, kPassword), QString::fromLatin1(expected));

    sv::video::SoapClient client(kUser, kPassword, 1.0);
    // Passing the nonce and time in makes the envelope repeatable. It must carry the digest and
    // the Base64 nonce, which the receiver needs to recompute the hash, but not the plain
    // password.
    const QByteArray envelope = client.envelope("<tptz:Stop/>", nonce, created);
    QVERIFY(envelope.contains(expected));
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
    // Connecting costs two requests, capabilities and then profiles, and the stop adds the third.
    // Pinning the list also ensures that the loop below has something to check.
    QCOMPARE(camera.operations(), QStringList({"GetCapabilities", "GetProfiles", "Stop"}));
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
    // Tells whether the camera should have seen a request: false for input refused locally, true
    // when the refusal comes from the camera itself.
    QTest::addColumn<bool>("contacted");
    // kCameraPort stands for the fake camera's own port.
    QTest::addRow("blank host") << "  " << kCameraPort << kPassword
                                << "ONVIF camera IP/host is required." << false;
    QTest::addRow("port zero") << "127.0.0.1" << 0 << kPassword << "ONVIF port must be > 0."
                               << false;
    QTest::addRow("negative port")
        << "127.0.0.1" << -1 << kPassword << "ONVIF port must be > 0." << false;
    // The camera's fault reason is appended to the backend's own prefix, so the operator sees
    // both.
    QTest::addRow("wrong password")
        << "127.0.0.1" << kCameraPort << "wrong"
        << "ONVIF connection failed: SOAP fault: Sender not authorized" << true;
}

void TstPtzBackend::connect_checks() {
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, password);
    QFETCH(QString, message);
    QFETCH(bool, contacted);
    FakeOnvif camera(kUser, kPassword);
    // Only the placeholder is swapped for the live port. The 0 and -1 rows reach the backend
    // unchanged.
    OnvifBackend backend(host, port == kCameraPort ? camera.port() : port, kUser, password);
    QCOMPARE(error_text([&] { backend.connect(); }), message);
    QCOMPARE(!camera.requests().empty(), contacted);
    // A failed connect must leave the backend unconnected, whether it failed on local checks or at
    // the camera.
    QCOMPARE(error_text([&] { backend.stop(); }), QStringLiteral("PTZ backend is not connected."));
}

void TstPtzBackend::profile_choice_data() {
    QTest::addColumn<QByteArray>("profiles");
    QTest::addColumn<QString>("outcome"); // the token steered, or the error text
    // A profile with a PTZ configuration wins over earlier ones without it, so "c" is steered
    // although "a" comes first.
    QTest::addRow("third has PTZ") << QByteArray("<trt:Profiles token=\"a\"/>"
                                                 "<trt:Profiles token=\"b\"/>"
                                                 "<trt:Profiles token=\"c\"><tt:PTZConfiguration/>"
                                                 "</trt:Profiles>")
                                   << "c";
    // The spaces around the token are trimmed, so " a " is sent as "a".
    QTest::addRow("none has PTZ, first wins")
        << QByteArray("<trt:Profiles token=\" a \"/><trt:Profiles token=\"b\"/>") << "a";
    QTest::addRow("no profiles") << QByteArray() << "ONVIF camera returned no media profiles.";
    // The PTZ profile is still the one chosen when it lacks a token. The backend reports that
    // rather than falling back to "a", which has no PTZ configuration.
    QTest::addRow("chosen without token")
        << QByteArray("<trt:Profiles token=\"a\"/><trt:Profiles><tt:PTZConfiguration/>"
                      "</trt:Profiles>")
        << "ONVIF profile token not available.";
}

void TstPtzBackend::profile_choice() {
    QFETCH(QByteArray, profiles);
    QFETCH(QString, outcome);
    FakeOnvif camera(kUser, kPassword);
    camera.set_profiles_xml(profiles);
    OnvifBackend backend("127.0.0.1", camera.port(), kUser, kPassword);
    const QString error = error_text([&] { backend.connect(); });
    // A space marks the outcome as an error sentence, since the expected tokens have none. A new
    // row whose token contains a space would be taken for an error.
    if (outcome.contains(' ')) {
        QCOMPARE(error, outcome);
        return;
    }
    QCOMPARE(error, QStringLiteral("<no error>"));
    // The chosen profile is observed through the next operation: stop has to name it in its
    // request body.
    backend.stop();
    QVERIFY(camera.requests().back().body.contains("<tptz:ProfileToken>" + outcome.toUtf8() +
                                                   "</tptz:ProfileToken>"));
}

void TstPtzBackend::request_bodies_data() {
    QTest::addColumn<BackendAction>("action");
    QTest::addColumn<QString>("operation"); // empty: nothing is sent
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("absent");
    // Pan and tilt share one element, so the zero pan is still written as x="0". Zoom is zero and
    // its element is left out entirely.
    QTest::addRow("tilt only") << BackendAction([](OnvifBackend &b) {
        b.continuous_move(0.0, 0.5, 0.0);
    }) << "ContinuousMove" << QStringList{R"(<tt:PanTilt x="0" y="0.5"/>)"}
                               << QStringList{"Zoom", "Timeout"};
    QTest::addRow("zoom only") << BackendAction([](OnvifBackend &b) {
        b.continuous_move(0.0, 0.0, -0.3);
    }) << "ContinuousMove" << QStringList{R"(<tt:Zoom x="-0.3"/>)"}
                               << QStringList{"PanTilt"};
    // Each speed is limited to the range -1 to 1: 2.5 becomes 1, -7 becomes -1, and 0.25 is sent
    // as it is.
    QTest::addRow("speeds clamped")
        << BackendAction([](OnvifBackend &b) { b.continuous_move(2.5, -7, 0.25); })
        << "ContinuousMove"
        << QStringList{R"(<tt:PanTilt x="1" y="-1"/>)", R"(<tt:Zoom x="0.25"/>)"} << QStringList{};
    QTest::addRow("NaN is full speed")
        << BackendAction([](OnvifBackend &b) { b.continuous_move(std::nan(""), 0.0, 0.0); })
        << "ContinuousMove" << QStringList{R"(<tt:PanTilt x="1" y="0"/>)"} << QStringList{};
    // Negative zero compares equal to zero, so it counts as no movement too. The empty operation
    // makes the test return early, leaving the two text lists unused.
    QTest::addRow("all zero sends nothing")
        << BackendAction([](OnvifBackend &b) { b.continuous_move(0.0, -0.0, 0.0); }) << ""
        << QStringList{} << QStringList{};
    // Both axes are named, so one stop ends a pan, a tilt or a zoom alike.
    QTest::addRow("stop") << BackendAction([](OnvifBackend &b) {
        b.stop();
    }) << "Stop" << QStringList{"<tptz:PanTilt>true</tptz:PanTilt>", "<tptz:Zoom>true</tptz:Zoom>"}
                          << QStringList{};
    QTest::addRow("goto trims token")
        << BackendAction([](OnvifBackend &b) { b.goto_preset(" 7 "); }) << "GotoPreset"
        << QStringList{"<tptz:PresetToken>7</tptz:PresetToken>"} << QStringList{"Speed"};
    // The returned token is checked inside the action because the shared test body ignores return
    // values. A failing QCOMPARE returns from the lambda only, so the checks after it still run.
    QTest::addRow("set new preset")
        << BackendAction([](OnvifBackend &b) { QCOMPARE(b.set_preset(" Door "), "new_token"); })
        << "SetPreset" << QStringList{"<tptz:PresetName>Door</tptz:PresetName>"}
        << QStringList{"<tptz:PresetToken>"};
    // A token of only spaces counts as none, so the request has no token element and asks for a
    // new preset.
    QTest::addRow("set with blank token")
        << BackendAction([](OnvifBackend &b) { b.set_preset("Door", QString("  ")); })
        << "SetPreset" << QStringList{"<tptz:PresetName>Door</tptz:PresetName>"}
        << QStringList{"<tptz:PresetToken>"};
    QTest::addRow("overwrite preset")
        << BackendAction([](OnvifBackend &b) { b.set_preset("Door", QString("3")); }) << "SetPreset"
        << QStringList{"<tptz:PresetName>Door</tptz:PresetName>",
                       "<tptz:PresetToken>3</tptz:PresetToken>"}
        << QStringList{};
    // Preset names are free text placed inside XML, so markup characters must be escaped or the
    // request would be malformed.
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
    // Drops the two connect requests, so what remains was sent by the action alone.
    camera.clear_requests();
    action(backend);
    if (operation.isEmpty()) {
        QVERIFY(camera.requests().empty());
        return;
    }
    // The body reference below points into this local copy, so the copy must stay in scope.
    const auto requests = camera.requests();
    // Exactly one request is expected. This also guards the index below, since a failed QCOMPARE
    // leaves the function.
    QCOMPARE(requests.size(), size_t(1));
    QCOMPARE(requests[0].operation, operation);
    const QByteArray &body = requests[0].body;
    // No profile was set in this test, so the token is the fake camera's default one.
    QVERIFY(body.contains("<tptz:ProfileToken>profile_1</tptz:ProfileToken>"));
    for (const auto &text : present)
        QVERIFY2(body.contains(text.toUtf8()), qPrintable(text + " in " + body));
    for (const auto &text : absent)
        QVERIFY2(!body.contains(text.toUtf8()), qPrintable(text));
}

void TstPtzBackend::operations_need_a_connection() {
    FakeOnvif camera(kUser, kPassword);
    OnvifBackend backend("127.0.0.1", camera.port(), kUser, kPassword);
    const QString message = QStringLiteral("PTZ backend is not connected.");
    // The first round covers a backend that was never connected, the second one that was connected
    // and then disconnected. Both must give the same message.
    for (int round = 0; round < 2; ++round) {
        QCOMPARE(error_text([&] { backend.continuous_move(0.5, 0, 0); }), message);
        QCOMPARE(error_text([&] { backend.stop(); }), message);
        QCOMPARE(error_text([&] { backend.get_presets(); }), message);
        // With an empty token or name, the missing connection is still what gets reported.
        QCOMPARE(error_text([&] { backend.goto_preset(""); }), message);
        QCOMPARE(error_text([&] { backend.set_preset(""); }), message);
        backend.connect();
        backend.disconnect();
    }
    // Two connects at two requests each make four entries, so neither the refused operations nor
    // the disconnects sent anything.
    QCOMPARE(camera.operations(),
             QStringList({"GetCapabilities", "GetProfiles", "GetCapabilities", "GetProfiles"}));
}

void TstPtzBackend::presets_are_trimmed_and_named() {
    FakeOnvif camera(kUser, kPassword);
    // The four entries cover a blank name, an empty token, padded text and a repeated token. The
    // first becomes "Preset 7", the second is dropped because it can't be addressed, and the last
    // two both stay, with the nameless one shown as "Preset 2".
    camera.set_presets_xml("<tptz:Preset token=\" 7 \"><tt:Name> </tt:Name></tptz:Preset>"
                           "<tptz:Preset token=\"\"><tt:Name>Lost</tt:Name></tptz:Preset>"
                           "<tptz:Preset token=\"2\"><tt:Name> Gate </tt:Name></tptz:Preset>"
                           "<tptz:Preset token=\"2\"/>");
    OnvifBackend backend("127.0.0.1", camera.port(), kUser, kPassword);
    backend.connect();
    const std::vector<PtzPreset> expected{{"7", "Preset 7"}, {"2", "Gate"}, {"2", "Preset 2"}};
    QVERIFY(backend.get_presets() == expected);
    // A camera without presets gives an empty list, not an error.
    camera.set_presets_xml({});
    QVERIFY(backend.get_presets().empty());
}

void TstPtzBackend::set_preset_falls_back_to_the_given_token() {
    FakeOnvif camera(kUser, kPassword);
    // Makes the camera answer a successful SetPreset with an empty token, so the result has to
    // come from the caller's argument.
    camera.set_stored_token("");
    OnvifBackend backend("127.0.0.1", camera.port(), kUser, kPassword);
    backend.connect();
    // The fallback is the trimmed argument, so " 4 " gives "4". With no argument the result is an
    // empty string and no error is thrown, so callers must be ready for that.
    QCOMPARE(backend.set_preset("Door", QString(" 4 ")), QStringLiteral("4"));
    QCOMPARE(backend.set_preset("Door"), QString());
}

void TstPtzBackend::camera_faults_become_operator_texts() {
    FakeOnvif camera(kUser, kPassword);
    OnvifBackend backend("127.0.0.1", camera.port(), kUser, kPassword);
    backend.connect();
    // None of these operations is part of connecting, so the connection stays up and each error
    // comes from the operation itself.
    for (const char *op : {"ContinuousMove", "Stop", "GetPresets", "GotoPreset", "SetPreset"})
        camera.fail(op, "Broken");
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
        bool nested_soap_error = false;
        // rethrow_if_nested throws the inner exception if there is one and otherwise does nothing,
        // so a flag is needed to tell the two cases apart.
        try {
            std::rethrow_if_nested(error);
        } catch (const sv::video::SoapError &) {
            nested_soap_error = true;
        }
        QVERIFY(nested_soap_error);
    }

    // Nothing listens on loopback port 1: the transport's own text follows the prefix.
    OnvifBackend closed("127.0.0.1", 1, kUser, kPassword);
    // Only the prefix is compared, because the transport's wording isn't fixed by the backend.
    QVERIFY(error_text([&] { closed.connect(); }).startsWith("ONVIF connection failed: "));
}

// These tests need no windows, so the guiless main lets them run without a display. The moc
// include after it is required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TstPtzBackend)
#include "tst_ptz_backend.moc"
