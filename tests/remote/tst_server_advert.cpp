// Server adverts: the exact datagram, lenient reading with its defaults and debug entries, and
// the round trip through the wire encoding.

#include "support/log_capture.h"

#include "remote/server_advert.h"

#include <QTest>

#include <optional>

using sv::remote::Json;
using sv::remote::ServerAdvert;

// The declaration lets the optional advert travel as a test data column. It has to stand outside
// any namespace and before the first addColumn or QFETCH that names the type.
Q_DECLARE_METATYPE(std::optional<ServerAdvert>)

namespace {

// Gives both sides of a comparison as text, so a failing row prints the whole JSON of each advert.
// The word for a missing advert cannot be mistaken for one, as an encoded advert starts with a
// brace.
QString describe(const std::optional<ServerAdvert> &advert) {
    if (!advert)
        return "absent";
    return QString::fromStdString(sv::remote::encode_json(advert->to_dict()));
}

// Sets the host alone and leaves the other fields at the struct's own defaults, which
// datagram_bytes spells out: port 43991, protocol version 2, remote enabled, app version 1.1.0.
ServerAdvert advert_for(std::string host) {
    return ServerAdvert{.host = std::move(host)};
}

} // namespace

// Qt Test runs the private slots one by one and feeds a slot from the one of the same name with
// _data at its end, so the two names must change together.
class TstServerAdvert : public QObject {
    Q_OBJECT

private slots:
    void datagram_bytes();
    void from_dict_data();
    void from_dict();
    void round_trip_data();
    void round_trip();
    void protocol_compatibility();
};

void TstServerAdvert::datagram_bytes() {
    const QByteArray expected =
        R"({"magic":"sorvanelle-discovery-v1","host":"192.168.1.20","name":"Sorvanelle Server",)"
        R"("control_port":43991,"protocol_version":2,"remote_enabled":true,"app_version":"1.1.0"})";
    // The length is checked before the bytes, so a slip in the expected literal shows up as such
    // and not as an encoding fault.
    QCOMPARE(expected.size(), 170);
    QCOMPARE(
        QByteArray::fromStdString(sv::remote::encode_json(advert_for("192.168.1.20").to_dict())),
        expected);
}

// An empty debug_entry means that reading the row must log nothing at all.
void TstServerAdvert::from_dict_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<std::optional<ServerAdvert>>("expected");
    QTest::addColumn<QString>("debug_entry");

    // Builds the expected advert from what reading yields when only magic and host are sent, then
    // applies the row's own change to it.
    const auto with = [](auto change) {
        ServerAdvert advert = advert_for("10.0.0.5");
        // Reading does not fall back to the struct's defaults here: a version left out becomes 0,
        // not 2, so such an advert does not pass is_protocol_compatible.
        advert.protocol_version = 0;
        advert.app_version = "";
        change(advert);
        return std::optional<ServerAdvert>(advert);
    };
    const auto same = [](ServerAdvert &) {};
    const std::optional<ServerAdvert> absent;
    const QString none;
    const char *port_msg = "Could not parse control_port, using default";
    const char *version_msg = "Could not parse protocol_version; treating as unknown";

    QTest::addRow("magic and host only: read defaults")
        << QByteArray(R"({"magic":"sorvanelle-discovery-v1","host":"10.0.0.5"})") << with(same)
        << none;
    QTest::addRow("full advert, key order free, extra keys ignored")
        << QByteArray(R"({"app_version":" 1.1.3 ","remote_enabled":false,"protocol_version":2,)"
                      R"("x":1,"control_port":5000,"name":" Stage ","host":"10.0.0.5",)"
                      R"("magic":"sorvanelle-discovery-v1"})")
        << with([](ServerAdvert &a) {
               a.app_version = "1.1.3";
               a.remote_enabled = false;
               a.protocol_version = 2;
               a.control_port = 5000;
               a.name = "Stage";
           })
        << none;
    // In a raw literal the backslash and the n stay two characters. The JSON parser turns them
    // into a line feed, which the reading then trims.
    QTest::addRow("magic with blanks and line feed")
        << QByteArray(R"({"magic":" sorvanelle-discovery-v1\n","host":"10.0.0.5"})") << with(same)
        << none;
    QTest::addRow("magic in other case")
        << QByteArray(R"({"magic":"Sorvanelle-Discovery-V1","host":"10.0.0.5"})") << absent << none;
    QTest::addRow("magic missing") << QByteArray(R"({"host":"10.0.0.5"})") << absent << none;
    QTest::addRow("magic a number")
        << QByteArray(R"({"magic":1,"host":"10.0.0.5"})") << absent << none;
    QTest::addRow("host trimmed")
        << QByteArray(R"({"magic":"sorvanelle-discovery-v1","host":"  10.0.0.5\t"})") << with(same)
        << none;
    QTest::addRow("host blank") << QByteArray(R"({"magic":"sorvanelle-discovery-v1","host":"  "})")
                                << absent << none;
    QTest::addRow("host missing") << QByteArray(R"({"magic":"sorvanelle-discovery-v1"})") << absent
                                  << none;
    // A null host is turned into the text None, which is not blank, so the advert is kept. A
    // missing host gives no advert.
    QTest::addRow("host null") << QByteArray(R"({"magic":"sorvanelle-discovery-v1","host":null})")
                               << std::optional<ServerAdvert>([] {
                                      ServerAdvert a = advert_for("None");
                                      a.protocol_version = 0;
                                      a.app_version = "";
                                      return a;
                                  }())
                               << none;
    // The expected port equals the default, so the result alone cannot tell a parsed text from a
    // fallback. The empty debug entry does.
    QTest::addRow("port as text of digits")
        << QByteArray(
               R"({"magic":"sorvanelle-discovery-v1","host":"10.0.0.5","control_port":"43991"})")
        << with(same) << none;
    // The fraction is cut, not rounded: 43990.9 gives 43990, while rounding would give 43991 and
    // look like the default.
    QTest::addRow("port as fraction")
        << QByteArray(
               R"({"magic":"sorvanelle-discovery-v1","host":"10.0.0.5","control_port":43990.9})")
        << with([](ServerAdvert &a) { a.control_port = 43990; }) << none;
    QTest::addRow("port true")
        << QByteArray(
               R"({"magic":"sorvanelle-discovery-v1","host":"10.0.0.5","control_port":true})")
        << with([](ServerAdvert &a) { a.control_port = 1; }) << none;
    // Reading does not limit the port to 65535, so code that uses control_port cannot take a valid
    // range for granted.
    QTest::addRow("port out of range kept")
        << QByteArray(
               R"({"magic":"sorvanelle-discovery-v1","host":"10.0.0.5","control_port":70000})")
        << with([](ServerAdvert &a) { a.control_port = 70000; }) << none;
    QTest::addRow("port text that is no integer")
        << QByteArray(R"({"magic":"sorvanelle-discovery-v1","host":"10.0.0.5","control_port":"x"})")
        << with(same) << QString(port_msg);
    // A null port takes the default like a missing one, but it is logged, while a missing port is
    // silent.
    QTest::addRow("port null")
        << QByteArray(
               R"({"magic":"sorvanelle-discovery-v1","host":"10.0.0.5","control_port":null})")
        << with(same) << QString(port_msg);
    QTest::addRow("protocol version 2.0 is 2")
        << QByteArray(
               R"({"magic":"sorvanelle-discovery-v1","host":"10.0.0.5","protocol_version":2.0})")
        << with([](ServerAdvert &a) { a.protocol_version = 2; }) << none;
    QTest::addRow("protocol version text that is no integer")
        << QByteArray(
               R"({"magic":"sorvanelle-discovery-v1","host":"10.0.0.5","protocol_version":"two"})")
        << with(same) << QString(version_msg);
    // 1e30 is a valid JSON number but far above the 64-bit limit of about 9.2e18. It counts as
    // unknown, version 0, and is not cut to the nearest bound.
    QTest::addRow("protocol version beyond 64 bits")
        << QByteArray(R"({"magic":"sorvanelle-discovery-v1","host":"10.0.0.5",)"
                      R"("protocol_version":1e30})")
        << with(same) << QString(version_msg);
    // The switch goes by whether the value is empty, not by what the text says: any non-empty text
    // is true, and "" further down is false.
    QTest::addRow("remote_enabled text false is true")
        << QByteArray(
               R"({"magic":"sorvanelle-discovery-v1","host":"10.0.0.5","remote_enabled":"false"})")
        << with(same) << none;
    QTest::addRow("remote_enabled 0")
        << QByteArray(R"({"magic":"sorvanelle-discovery-v1","host":"10.0.0.5","remote_enabled":0})")
        << with([](ServerAdvert &a) { a.remote_enabled = false; }) << none;
    QTest::addRow("remote_enabled null")
        << QByteArray(
               R"({"magic":"sorvanelle-discovery-v1","host":"10.0.0.5","remote_enabled":null})")
        << with([](ServerAdvert &a) { a.remote_enabled = false; }) << none;
    QTest::addRow("remote_enabled empty text")
        << QByteArray(
               R"({"magic":"sorvanelle-discovery-v1","host":"10.0.0.5","remote_enabled":""})")
        << with([](ServerAdvert &a) { a.remote_enabled = false; }) << none;
    QTest::addRow("blank name gives the default name")
        << QByteArray(R"({"magic":"sorvanelle-discovery-v1","host":"10.0.0.5","name":"   "})")
        << with(same) << none;
    // A null app version becomes the text None, while one left out becomes an empty text.
    QTest::addRow("app version null is None")
        << QByteArray(R"({"magic":"sorvanelle-discovery-v1","host":"10.0.0.5","app_version":null})")
        << with([](ServerAdvert &a) { a.app_version = "None"; }) << none;
}

void TstServerAdvert::from_dict() {
    QFETCH(QByteArray, json);
    QFETCH(std::optional<ServerAdvert>, expected);
    QFETCH(QString, debug_entry);
    // The capture has to exist before from_dict runs, or the entry logged during the reading would
    // be missed.
    sv::test::LogCapture capture("remote.protocol");
    const std::optional<ServerAdvert> advert = ServerAdvert::from_dict(Json::parse(json));
    // The text comparison comes first because it prints a readable difference. The comparison
    // after it uses the advert's own equality.
    QCOMPARE(describe(advert), describe(expected));
    QVERIFY(advert == expected);
    const auto entries = capture.entries();
    if (debug_entry.isEmpty()) {
        QCOMPARE(int(entries.size()), 0);
    } else {
        // QCOMPARE leaves the function when it fails, so entries[0] is reached only if there is
        // exactly one entry.
        QCOMPARE(int(entries.size()), 1);
        QCOMPARE(entries[0].level, spdlog::level::debug);
        QCOMPARE(QString::fromStdString(entries[0].text), debug_entry);
    }
}

void TstServerAdvert::round_trip_data() {
    QTest::addColumn<std::optional<ServerAdvert>>("advert");
    QTest::addRow("defaults") << std::optional(advert_for("192.168.1.20"));
    // The name needs escaping in several ways: a quote, a letter outside ASCII and a character
    // beyond 16 bits, which JSON escapes write as a surrogate pair. Port -1 and the switched-off
    // remote differ from the read defaults, so losing either would show.
    QTest::addRow("non-ASCII and odd values") << std::optional(ServerAdvert{
        .host = "b\u00fchne.local",
        .name = "B\u00fchne \U0001F3AD \"Main\"",
        .control_port = -1,
        .protocol_version = 0,
        .remote_enabled = false,
        .app_version = "",
    });
}

void TstServerAdvert::round_trip() {
    QFETCH(std::optional<ServerAdvert>, advert);
    const std::string datagram = sv::remote::encode_json(advert->to_dict());
    // The datagram must be printable ASCII throughout. The cast matters where char is signed,
    // since bytes above 0x7F would be negative there.
    for (char c : datagram)
        QVERIFY(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F);
    const std::optional<Json> decoded = sv::remote::decode_json(datagram);
    QVERIFY(decoded.has_value());
    const std::optional<ServerAdvert> back = ServerAdvert::from_dict(*decoded);
    QCOMPARE(describe(back), describe(advert));
    QVERIFY(back == advert);
    // Equal adverts must hash alike, or a hashed container would hold the same advert twice.
    QCOMPARE(std::hash<ServerAdvert>{}(*back), std::hash<ServerAdvert>{}(*advert));
}

void TstServerAdvert::protocol_compatibility() {
    // Compatibility means exactly version 2: a newer 3 is refused just like 0, the value read when
    // no version was sent.
    for (int version : {0, 1, 2, 3}) {
        ServerAdvert advert = advert_for("h");
        advert.protocol_version = version;
        QCOMPARE(advert.is_protocol_compatible(), version == 2);
    }
}

// No window system is needed, so the test runs with a plain core application. The moc include
// below is required because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TstServerAdvert)
#include "tst_server_advert.moc"
