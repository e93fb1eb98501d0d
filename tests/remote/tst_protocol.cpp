// Control protocol: version rule, wire encoding, line framing, client builders and the server
// state message, checked against exact wire bytes.

#include "support/log_capture.h"

#include "core/loose_values.h"
#include "remote/protocol.h"

#include <QTest>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

using sv::remote::Json;
namespace remote = sv::remote;

// These tests pass values through the protocol builders, the encoder and the decoder, and compare
// the results with literal bytes or printed values. Most checks come in pairs: a slot ending in
// _data fills a table of typed columns and named rows, and its partner runs once per row, fetching
// the cells by column name and type. That is why Json and std::optional<Json> are registered as
// meta types here. Where logging is part of the contract, a LogCapture on "remote.protocol" must
// exist before the call, because entries are counted and read afterwards. The slots share no
// state, so each can run alone.
Q_DECLARE_METATYPE(Json)
Q_DECLARE_METATYPE(std::optional<Json>)

namespace {

// Copies by length, so a NUL inside the text survives, and gives both sides of a comparison the
// same type.
QByteArray bytes(const std::string &text) {
    return QByteArray::fromStdString(text);
}

// Builds expected values without going through remote::decode_line, so the decoder is not checked
// against itself. Malformed text throws.
Json parse(const char *text) {
    return Json::parse(text);
}

// The printed form of a value, for comparisons: shows types (1 vs 1.0) and tells NaN and the
// infinities apart (NaN never equals itself).
QByteArray show(const Json &value) {
    return bytes(sv::values::repr_value(value));
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

} // namespace

// Qt Test runs the private slots in the order declared here. A slot ending in _data is not a test
// itself: it is called before the slot of the same name without the ending. A new table therefore
// needs both declarations, with exactly matching names.
class TstProtocol : public QObject {
    Q_OBJECT

private slots:
    void versions_compatible_data();
    void versions_compatible();
    void mismatch_message_data();
    void mismatch_message();

    void client_lines_data();
    void client_lines();
    void builder_failures();
    void video_subscribe_port_log_data();
    void video_subscribe_port_log();

    void encode_strings_data();
    void encode_strings();
    void encode_floats_data();
    void encode_floats();
    void encode_floats_match_text_form();
    void encode_writes_non_finite_words();
    void encode_line_is_one_ascii_line();
    void tracker_move_line_data();
    void tracker_move_line();

    void decode_line_data();
    void decode_line();
    void decoder_failure_line_escaped();
    void text_from_outside_escaped_in_logs_data();
    void text_from_outside_escaped_in_logs();
    void decode_keeps_integers_exact();

    void server_state_golden();
    void server_state_defaults();
    void server_state_sanitising_data();
    void server_state_sanitising();
    void server_state_debug_entries();
    void server_state_failures_data();
    void server_state_failures();
};

// --- Version rule -------------------------------------------------------------------------

void TstProtocol::versions_compatible_data() {
    // The rows spell out the rule: the version is split at dots, the decimal digits in a chunk are
    // gathered into one number, a chunk without digits counts as 0, and only the first two numbers
    // matter. Each row's pair is tried in both orders.
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("compatible");
    QTest::addRow("patch differs") << "1.1.0"
                                   << "1.1.7" << true;
    QTest::addRow("missing patch") << "1.1"
                                   << "1.1.0" << true;
    // "1" is read as the pair (1, 0), the same as "1.0".
    QTest::addRow("missing minor is 0") << "1"
                                        << "1.0" << true;
    // The pairs are (1, 10) and (1, 1). A comparison of text prefixes would wrongly find "1.1" at
    // the start of both.
    QTest::addRow("minors compare as numbers") << "1.10.0"
                                               << "1.1.0" << false;
    QTest::addRow("non-digits ignored") << "ver1.2"
                                        << "1.2-rc" << true;
    // The second chunk "2-rc1" holds the digits 2 and 1, which join to 21, so the pair is (1, 21).
    QTest::addRow("digits after a tag join the number") << "1.2-rc1"
                                                        << "1.21" << true;
    // Neither side has a digit, so both become (0, 0). Unreadable versions are therefore
    // compatible with each other and with "0.0".
    QTest::addRow("empty, letters and zeros") << ""
                                              << "abc" << true;
    QTest::addRow("letters and 0.0") << "abc"
                                     << "0.0" << true;
    // The empty chunk keeps its place as the minor number 0. The 5 is the third chunk and is
    // ignored; it does not move up.
    QTest::addRow("empty chunk") << "1..5"
                                 << "1.0" << true;
    QTest::addRow("surrounding blanks") << " 2.3 "
                                        << "2.3.9" << true;
    QTest::addRow("digits gathered in a chunk") << "1a2.0"
                                                << "12.0" << true;
    QTest::addRow("leading zeros") << "007.1"
                                   << "7.1" << true;
    QTest::addRow("minor differs") << "1.2.0"
                                   << "1.1.0" << false;
    QTest::addRow("major differs") << "2.1.0"
                                   << "1.1.0" << false;
    // U+0661 and U+0662 are the Arabic-Indic digits one and two. Each takes two bytes in UTF-8, so
    // a test for the bytes '0' to '9' would miss them and give (0, 0).
    QTest::addRow("non-ASCII decimal digits")
        << QString::fromUtf8("\u0661.\u0662") << "1.2" << true;
    // Thirty digits do not fit in 64 bits, so the number must be compared without overflowing or
    // being refused.
    QTest::addRow("huge numbers equal") << "123456789012345678901234567890.1"
                                        << "123456789012345678901234567890.1.5" << true;
    // As doubles these two numbers would round to the same value. Only an exact comparison of the
    // digits tells them apart.
    QTest::addRow("huge numbers differ in last digit")
        << "123456789012345678901234567890.1"
        << "123456789012345678901234567891.1" << false;
}

void TstProtocol::versions_compatible() {
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, compatible);
    QCOMPARE(remote::app_versions_compatible(a.toStdString(), b.toStdString()), compatible);
    // The rule has to be symmetric: two peers that each test the other's version must reach the
    // same verdict.
    QCOMPARE(remote::app_versions_compatible(b.toStdString(), a.toStdString()), compatible);
}

// The message names the version with the larger major and minor pair. The rows cover either side
// being newer, a tie, and numbers that mislead when compared as text.
void TstProtocol::mismatch_message_data() {
    QTest::addColumn<QString>("local");
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QString>("newer");
    QTest::addRow("peer newer") << "1.1.0"
                                << "1.2.0"
                                << "1.2.0";
    QTest::addRow("local newer") << "2.0.0"
                                 << "1.9.9"
                                 << "2.0.0";
    // Both versions give (1, 1). The larger patch number of the peer is not considered, and a tie
    // names the local version.
    QTest::addRow("equal pairs name local") << "1.1.0"
                                            << "1.1.5"
                                            << "1.1.0";
    QTest::addRow("minor as number") << "1.9"
                                     << "1.10"
                                     << "1.10";
    // Twenty digits against twenty-one, both beyond 64 bits. Compared as text, '9' would sort
    // above '1' and pick the wrong side.
    QTest::addRow("longer number is larger") << "99999999999999999999.0"
                                             << "100000000000000000000.0"
                                             << "100000000000000000000.0";
    // Blanks are ignored when comparing but not removed from the message: the padded " 1.3.0 "
    // appears in it twice, and the peer's trailing newline is kept too.
    QTest::addRow("blanks kept as passed") << " 1.3.0 "
                                           << "1.2.0\n"
                                           << " 1.3.0 ";
}

void TstProtocol::mismatch_message() {
    QFETCH(QString, local);
    QFETCH(QString, peer);
    QFETCH(QString, newer);
    // The three-argument form of arg() fills the places in one pass, so a percent sign inside a
    // version text is not taken for another place.
    const QString expected =
        QString::fromUtf8("Version mismatch: the two ends run %1 and %2. Remote "
                          "sessions require the same major.minor version "
                          "\u2014 update the older app to %3.")
            .arg(local, peer, newer);
    QCOMPARE(QString::fromStdString(
                 remote::version_mismatch_message(local.toStdString(), peer.toStdString())),
             expected);
}

// --- Client messages ------------------------------------------------------------------------

void TstProtocol::client_lines_data() {
    // The builders run while the table is being filled, so an exception from one of them would
    // stop this slot before a single row is compared. Member order counts, because the partner
    // compares whole lines.
    QTest::addColumn<Json>("message");
    QTest::addColumn<QByteArray>("line");

    // The raw literal ends before the "\n", since inside it the backslash and the n would be two
    // characters instead of a line feed.
    QTest::addRow("hello without password")
        << remote::make_hello_message("client", "", "desk")
        << QByteArray(R"({"type":"hello","role":"client","protocol_version":2,)"
                      R"("app_version":"1.1.0","operator_name":"desk"})"
                      "\n");
    QTest::addRow("hello: blank name and no password give four members")
        << remote::make_hello_message("client", "", "   ")
        << QByteArray(R"({"type":"hello","role":"client","protocol_version":2,)"
                      R"("app_version":"1.1.0"})"
                      "\n");
    // The role " Client " is trimmed and lower-cased. The password is not trimmed, so two spaces
    // count as a password and are sent as they are.
    QTest::addRow("hello: password of spaces kept, name and role trimmed")
        << remote::make_hello_message(" Client ", "  ", " desk 2 ")
        << QByteArray(R"({"type":"hello","role":"client","protocol_version":2,)"
                      R"("app_version":"1.1.0","password":"  ","operator_name":"desk 2"})"
                      "\n");
    // A null role still yields an empty "role" member, while an empty password or operator name
    // leaves its member out altogether.
    QTest::addRow("hello: null arguments count as empty")
        << remote::make_hello_message(nullptr, nullptr, nullptr)
        << QByteArray(R"({"type":"hello","role":"","protocol_version":2,)"
                      R"("app_version":"1.1.0"})"
                      "\n");
    QTest::addRow("hello: non-ASCII name escaped")
        << remote::make_hello_message("client", "pw", "Ren\u00e9")
        << QByteArray(R"({"type":"hello","role":"client","protocol_version":2,)"
                      R"("app_version":"1.1.0","password":"pw","operator_name":"Ren\u00e9"})"
                      "\n");
    QTest::addRow("list_trackers") << remote::make_list_trackers_message()
                                   << QByteArray(R"({"type":"list_trackers"})"
                                                 "\n");
    QTest::addRow("select_tracker") << remote::make_select_tracker_message(" Spot 1 ")
                                    << QByteArray(R"({"type":"select_tracker","tracker":"Spot 1"})"
                                                  "\n");
    QTest::addRow("select_tracker: blank name gives up the selection")
        << remote::make_select_tracker_message("   ")
        << QByteArray(R"({"type":"select_tracker","tracker":""})"
                      "\n");
    QTest::addRow("tracker_move") << remote::make_tracker_move_message(0.25, 1.0)
                                  << QByteArray(R"({"type":"tracker_move","nx":0.25,"ny":1.0})"
                                                "\n");
    // The integers 1 and 0 are converted to floating point before encoding, so a position has the
    // same number form whatever type the caller passed.
    QTest::addRow("tracker_move: integers written as floats")
        << remote::make_tracker_move_message(1, 0)
        << QByteArray(R"({"type":"tracker_move","nx":1.0,"ny":0.0})"
                      "\n");
    // The client builder does not limit positions to 0..1. The limit is applied when the server
    // state is built, where 1.5 becomes 1.0.
    QTest::addRow("tracker_move: out of range unchanged, texts converted")
        << remote::make_tracker_move_message(-0.5, " 1.5 ")
        << QByteArray(R"({"type":"tracker_move","nx":-0.5,"ny":1.5})"
                      "\n");
    QTest::addRow("tracker_rise") << remote::make_tracker_rise_message(2.9)
                                  << QByteArray(R"({"type":"tracker_rise","delta":2})"
                                                "\n");
    // -2.9 becomes -2; rounding down would give -3.
    QTest::addRow("tracker_rise: truncated toward zero")
        << remote::make_tracker_rise_message(-2.9)
        << QByteArray(R"({"type":"tracker_rise","delta":-2})"
                      "\n");
    // The smallest 64-bit integer shows that a delta is neither narrowed to int nor limited on its
    // way to the wire.
    QTest::addRow("tracker_rise: a step beyond 32 bits whole")
        << remote::make_tracker_rise_message(std::numeric_limits<std::int64_t>::min())
        << QByteArray(R"({"type":"tracker_rise","delta":-9223372036854775808})"
                      "\n");
    QTest::addRow("video_subscribe") << remote::make_video_subscribe_message(50123)
                                     << QByteArray(R"({"type":"video_subscribe","enabled":true,)"
                                                   R"("udp_port":50123})"
                                                   "\n");
    // A stop message still carries the port, and the zone name is trimmed before it is added.
    QTest::addRow("video_subscribe: stop with zone")
        << remote::make_video_subscribe_message(50123, false, " z1 ")
        << QByteArray(R"({"type":"video_subscribe","enabled":false,"udp_port":50123,)"
                      R"("zone_id":"z1"})"
                      "\n");
    // The port passes although it is above 65535, the largest real UDP port. The number 1 for
    // enabled is turned into true.
    QTest::addRow("video_subscribe: no upper bound, blank zone left out")
        << remote::make_video_subscribe_message(70000, 1, "  ")
        << QByteArray(R"({"type":"video_subscribe","enabled":true,"udp_port":70000})"
                      "\n");
    // Enabled is judged by truth value, not by meaning: "no" is a text that is not empty, so it
    // counts as true.
    QTest::addRow("video_subscribe: negative port is 0")
        << remote::make_video_subscribe_message(-1, "no")
        << QByteArray(R"({"type":"video_subscribe","enabled":true,"udp_port":0})"
                      "\n");
}

void TstProtocol::client_lines() {
    QFETCH(Json, message);
    QFETCH(QByteArray, line);
    QCOMPARE(bytes(remote::encode_line(message)), line);
}

void TstProtocol::builder_failures() {
    // NaN has no integer value, so it is refused here, although tracker_move accepts it as a
    // position.
    QVERIFY_THROWS_EXCEPTION(remote::ProtocolError, remote::make_tracker_rise_message(kNaN));
    // The number 2.9 is truncated, but a text has to spell an integer by itself, so "2.5" throws.
    QVERIFY_THROWS_EXCEPTION(remote::ProtocolError, remote::make_tracker_rise_message("2.5"));
    QVERIFY_THROWS_EXCEPTION(remote::ProtocolError, remote::make_tracker_rise_message(nullptr));
    // Texts are accepted for positions only when they read as a number. One bad coordinate refuses
    // the whole message.
    QVERIFY_THROWS_EXCEPTION(remote::ProtocolError, remote::make_tracker_move_message("x", 0.5));
    QVERIFY_THROWS_EXCEPTION(remote::ProtocolError,
                             remote::make_tracker_move_message(0.5, Json::array()));
}

void TstProtocol::video_subscribe_port_log_data() {
    // An empty log_line means that no entry is expected. Unlike a bad delta or position, a bad
    // port does not throw: it falls back to 0.
    QTest::addColumn<Json>("port");
    QTest::addColumn<int>("expected_port");
    QTest::addColumn<QString>("log_line");
    // -1 is read successfully and then raised to 0, so nothing failed to parse and nothing is
    // logged.
    QTest::addRow("negative: 0 without entry") << Json(-1) << 0 << QString();
    QTest::addRow("text of digits") << Json(" 5000 ") << 5000 << QString();
    QTest::addRow("text that is no integer")
        << Json("abc") << 0 << QString("Could not parse udp_port 'abc', using 0");
    // The entry uses the printed form of the value, in which null appears as None and texts carry
    // quotes.
    QTest::addRow("null") << Json(nullptr) << 0
                          << QString("Could not parse udp_port None, using 0");
    QTest::addRow("texts inside an array escaped")
        << Json::array({"a\u202e\n"}) << 0
        << QString("Could not parse udp_port [\"a\\u202e\\\\n\"], using 0");
}

void TstProtocol::video_subscribe_port_log() {
    QFETCH(Json, port);
    QFETCH(int, expected_port);
    QFETCH(QString, log_line);
    // The capture has to exist before the builder is called, since the entry is written during
    // that call.
    sv::test::LogCapture capture("remote.protocol");
    const Json message = remote::make_video_subscribe_message(port);
    QCOMPARE(message["udp_port"].get<int>(), expected_port);
    const auto entries = capture.entries();
    if (log_line.isEmpty()) {
        QCOMPARE(entries.size(), std::size_t(0));
    } else {
        // QCOMPARE leaves the function on a mismatch, so this size check also guards the access to
        // entries[0] below.
        QCOMPARE(entries.size(), std::size_t(1));
        QCOMPARE(entries[0].level, spdlog::level::debug);
        QCOMPARE(QString::fromStdString(entries[0].text), log_line);
    }
}

// --- Encoding -------------------------------------------------------------------------------

void TstProtocol::encode_strings_data() {
    // The encoded column includes the surrounding quotes, which lets the partner use it unchanged
    // both as a value and as an object name.
    QTest::addColumn<QByteArray>("utf8");
    QTest::addColumn<QByteArray>("encoded");
    QTest::addRow("quote and backslash") << QByteArray("a\"b\\c") << QByteArray(R"("a\"b\\c")");
    QTest::addRow("short escapes") << QByteArray("\b\f\n\r\t") << QByteArray(R"("\b\f\n\r\t")");
    QTest::addRow("other controls") << QByteArray("\x01\x1f", 2) << QByteArray(R"("\u0001\u001f")");
    // The length is given explicitly. Built from the literal alone, the array would stop at the
    // NUL and be empty.
    QTest::addRow("NUL") << QByteArray("\0", 1) << QByteArray(R"("\u0000")");
    // JSON allows a raw 0x7f inside a string. It is escaped anyway, which keeps encoded text
    // within the bytes 0x20 to 0x7E.
    QTest::addRow("DEL") << QByteArray("\x7f") << QByteArray(R"("\u007f")");
    QTest::addRow("solidus not escaped") << QByteArray("a/b") << QByteArray(R"("a/b")");
    QTest::addRow("latin, lower-case hex")
        << QByteArray("\xc3\xa9\xc3\xbf") << QByteArray(R"("\u00e9\u00ff")");
    // The three bytes decode to the single code point U+20AC, so they give one escape, not one per
    // byte.
    QTest::addRow("BMP") << QByteArray("\xe2\x82\xac") << QByteArray(R"("\u20ac")");
    // The bytes decode to U+1F600. Subtracting 0x10000 leaves 0xF600: its upper ten bits, 0x3D,
    // give d83d and its lower ten bits, 0x200, give de00.
    QTest::addRow("above U+FFFF: surrogate pair")
        << QByteArray("\xf0\x9f\x98\x80") << QByteArray(R"("\ud83d\ude00")");
}

void TstProtocol::encode_strings() {
    QFETCH(QByteArray, utf8);
    QFETCH(QByteArray, encoded);
    QCOMPARE(bytes(remote::encode_json(Json(utf8.toStdString()))), encoded);
    // Object names use the same escaping.
    Json object = Json::object();
    object[utf8.toStdString()] = 1;
    QCOMPARE(bytes(remote::encode_json(object)), "{" + encoded + ":1}");
}

void TstProtocol::encode_floats_data() {
    // Numbers use the fewest digits that read back as the same double, and a whole number keeps
    // ".0" so that it stays a float for the reader.
    QTest::addColumn<double>("value");
    QTest::addColumn<QByteArray>("encoded");
    QTest::addRow("one") << 1.0 << QByteArray("1.0");
    QTest::addRow("half") << 0.5 << QByteArray("0.5");
    QTest::addRow("shortest round trip") << 0.1 << QByteArray("0.1");
    QTest::addRow("thirds") << 1.0 / 3 << QByteArray("0.3333333333333333");
    // The sign of zero is kept by the encoder. It is lost only where a position is clamped for the
    // server state.
    QTest::addRow("negative zero") << -0.0 << QByteArray("-0.0");
    QTest::addRow("smallest plain") << 0.0001 << QByteArray("0.0001");
    // Plain notation ends below 0.0001. The exponent then has at least two digits, hence 1e-05 and
    // not 1e-5.
    QTest::addRow("below 1e-4") << 0.00001 << QByteArray("1e-05");
    QTest::addRow("mantissa with exponent") << 0.000012345 << QByteArray("1.2345e-05");
    QTest::addRow("just below 1e16") << 1234567890123456.0 << QByteArray("1234567890123456.0");
    QTest::addRow("1e15 plain") << 1e15 << QByteArray("1000000000000000.0");
    // Exponent notation begins at exactly 1e16, while 1234567890123456.0 just above is still
    // written out in full.
    QTest::addRow("1e16") << 1e16 << QByteArray("1e+16");
    QTest::addRow("2.5e16") << 2.5e16 << QByteArray("2.5e+16");
    QTest::addRow("large") << 1e22 << QByteArray("1e+22");
    QTest::addRow("three-digit exponent") << 1e300 << QByteArray("1e+300");
    // This is the smallest positive double. One digit is enough to identify it, although it lies
    // far below the normal range.
    QTest::addRow("denormal") << 5e-324 << QByteArray("5e-324");
    QTest::addRow("negative") << -1.5 << QByteArray("-1.5");
}

void TstProtocol::encode_floats() {
    QFETCH(double, value);
    QFETCH(QByteArray, encoded);
    QCOMPARE(bytes(remote::encode_json(Json(value))), encoded);
}

// The wire writer and the text form print floats by the same rule; sweep many magnitudes and
// bit patterns to catch a divergence at a boundary.
void TstProtocol::encode_floats_match_text_form() {
    // A fixed start value makes each run repeat the same sequence, so a failure can be reproduced.
    // It must not be zero, because the shifts and XORs below would then yield zero for ever.
    std::uint64_t state = 0x9e3779b97f4a7c15ULL;
    for (int i = 0; i < 20000; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        double value;
        if (i % 2 == 0) {
            // Even rounds use the 64 bits directly as a double, which reaches both signs,
            // denormals and the full exponent range. memcpy does this without breaking the
            // aliasing rules.
            std::memcpy(&value, &state, sizeof value);
            if (!std::isfinite(value))
                continue;
        } else {
            // The remainder 0..47 becomes an exponent from -24 to 23, which spans the changes of
            // notation at 1e-4 and 1e16. The cast comes before the subtraction, as unsigned
            // arithmetic would wrap round instead of going negative.
            const int exponent = static_cast<int>(state % 48) - 24;
            // The factor runs from 1.000 to 1.999 in steps of a thousandth: remainder 500 with
            // exponent 2 gives about 150.
            value = std::pow(10.0, exponent) * (1.0 + double(state % 1000) / 1000.0);
            // Odd states move to the next double towards zero, so these values need a long run of
            // digits where 1.501, say, needs four.
            if (state & 1)
                value = std::nextafter(value, 0.0);
        }
        const std::string wire = remote::encode_json(Json(value));
        QCOMPARE(wire, sv::values::float_text(value));
        // Agreement between the two writers would not reveal a mistake they share, so the text is
        // also read back. from_chars ignores the locale, so the decimal point is read the same
        // everywhere.
        double back = 0.0;
        std::from_chars(wire.data(), wire.data() + wire.size(), back);
        QCOMPARE(back, value);
    }
}

void TstProtocol::encode_writes_non_finite_words() {
    // NaN and the infinities have no form in standard JSON. They are written as bare words, and
    // the decoder accepts the same spellings.
    QCOMPARE(remote::encode_json(Json(kNaN)), std::string("NaN"));
    QCOMPARE(remote::encode_line(Json{{"a", {1, -kInf, kInf}}}),
             std::string("{\"a\":[1,-Infinity,Infinity]}\n"));
    // A NaN position is a number: the builder takes it and the line carries it.
    const std::string line = remote::encode_line(remote::make_tracker_move_message(kNaN, 0.5));
    QCOMPARE(line, std::string("{\"type\":\"tracker_move\",\"nx\":NaN,\"ny\":0.5}\n"));
    const std::optional<Json> back = remote::decode_line(line);
    // Ends the test if nothing was decoded, so that the access below does not dereference an empty
    // optional.
    QVERIFY(back);
    QVERIFY(std::isnan((*back)["nx"].get<double>()));
}

void TstProtocol::encode_line_is_one_ascii_line() {
    // The texts bring together what could break a line or leave ASCII: an accented letter, a
    // newline, a tab, DEL and a character that needs a surrogate pair.
    Json message = remote::make_hello_message("client", "p\u00e4ss\nword\t\x7f", "\U0001F600");
    // Adds the remaining kinds of value, among them -0.0, null and empty containers, which must
    // survive the round trip.
    message["extra"] = {"\r\n", -0.0, nullptr, Json::object(), Json::array()};
    const std::string line = remote::encode_line(message);
    QVERIFY(line.ends_with('\n'));
    // The last byte is left out because it is the line feed. Writing i + 1 < size() instead of
    // size() - 1 avoids unsigned wrap-round on an empty line.
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        // Where plain char is signed, the byte 0xC3 would be -61; the cast makes it 195 for the
        // comparison.
        const auto c = static_cast<unsigned char>(line[i]);
        QVERIFY2(c >= 0x20 && c <= 0x7E, qPrintable(QString("byte %1 at %2").arg(c).arg(i)));
    }
    // And it reads back as the same message.
    const std::optional<Json> back = remote::decode_line(line);
    QVERIFY(back.has_value());
    QCOMPARE(show(*back), show(message));
}

// --- Decoding -------------------------------------------------------------------------------

void TstProtocol::decode_line_data() {
    // An absent result has two causes, told apart by debug_entries: text that cannot be parsed
    // leaves one entry, while valid JSON that is not an object is turned down without any.
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<std::optional<Json>>("expected");
    QTest::addColumn<int>("debug_entries");
    const std::optional<Json> absent;

    QTest::addRow("object with LF")
        << QByteArray("{\"type\":\"ack\",\"message\":\"hello\"}\n")
        << std::optional<Json>(parse(R"({"type":"ack","message":"hello"})")) << 0;
    // \v and \f are not white space to JSON itself, yet a line that ends in them is still read.
    QTest::addRow("CRLF and blanks around")
        << QByteArray(" \t{\"a\":1}\r\n\v\f") << std::optional<Json>(parse(R"({"a":1})")) << 0;
    QTest::addRow("empty object") << QByteArray("{}") << std::optional<Json>(Json::object()) << 0;
    // A line with nothing but its line ending is treated as a failed parse, so it is logged,
    // unlike the array in a later row.
    QTest::addRow("blank line") << QByteArray("\r\n") << absent << 1;
    QTest::addRow("empty") << QByteArray() << absent << 1;
    QTest::addRow("array") << QByteArray("[1,2]\n") << absent << 0;
    QTest::addRow("text") << QByteArray("\"x\"") << absent << 0;
    QTest::addRow("null") << QByteArray("null") << absent << 0;
    QTest::addRow("two objects") << QByteArray("{}{}\n") << absent << 1;
    QTest::addRow("trailing garbage") << QByteArray("{\"a\":1} x") << absent << 1;
    // The mark is well-formed UTF-8, so it is not dropped the way invalid bytes are, and the
    // parser fails on it.
    QTest::addRow("byte-order mark") << QByteArray("\xef\xbb\xbf{}\n") << absent << 1;
    QTest::addRow("not JSON") << QByteArray("hello\n") << absent << 1;
    QTest::addRow("raw control character in string")
        << QByteArray("{\"a\":\"x\ty\"}") << absent << 1;
    // 0xff cannot occur in UTF-8. It is dropped and the rest of the line is read as usual, without
    // a log entry.
    QTest::addRow("invalid byte between members")
        << QByteArray("{\"a\":1,\xff\"b\":2}") << std::optional<Json>(parse(R"({"a":1,"b":2})"))
        << 0;
    // 0xc3 announces a second byte, but 'y' is not a continuation byte, so only 0xc3 goes and 'y'
    // stays. The lone 0x80 goes as well, which leaves "xyz".
    QTest::addRow("invalid bytes inside a string dropped")
        << QByteArray("{\"a\":\"x\xc3y\x80z\"}") << std::optional<Json>(parse(R"({"a":"xyz"})"))
        << 0;
    // e2 82 lacks its third byte. The closing quote after it must not be swallowed, or the string
    // would never end.
    QTest::addRow("truncated sequence drops only its own bytes")
        << QByteArray("{\"a\":\"\xe2\x82\"}") << std::optional<Json>(parse(R"({"a":""})")) << 0;
    QTest::addRow("escapes decoded")
        << QByteArray(R"({"n":"Ren\u00e9 \ud83d\ude00"})")
        << std::optional<Json>(Json{{"n", "Ren\u00e9 \U0001F600"}}) << 0;
    QTest::addRow("raw UTF-8 kept")
        << QByteArray("{\"n\":\"\xc3\xa9\"}") << std::optional<Json>(Json{{"n", "\u00e9"}}) << 0;
    // The second "a" replaces 1 with 3, but the member stays ahead of "b".
    QTest::addRow("duplicate name keeps last value, first place")
        << QByteArray(R"({"a":1,"b":2,"a":3})") << std::optional<Json>(parse(R"({"a":3,"b":2})"))
        << 0;
    QTest::addRow("non-finite words are numbers")
        << QByteArray(R"({"nx":NaN,"v":[Infinity,-Infinity]})")
        << std::optional<Json>(Json{{"nx", kNaN}, {"v", {kInf, -kInf}}}) << 0;
    QTest::addRow("lower-case nan is no JSON") << QByteArray(R"({"nx":nan})") << absent << 1;

    // Nesting: the reader's limit holds for a whole control line, the outer object included.
    const auto zones = [](std::size_t depth) {
        return "{\"type\":\"server_state\",\"zones\":" + QByteArray(int(depth), '[') +
               QByteArray(int(depth), ']') + "}\n";
    };
    const std::size_t limit = sv::json::kMaxJsonDepth;
    // limit - 1 arrays plus the outer object make exactly limit levels. The expected value comes
    // from the plain parser, not from the decoder under test.
    std::optional<Json> deepest = parse(zones(limit - 1).constData());
    QVERIFY(deepest);
    QTest::addRow("nesting at the limit") << zones(limit - 1) << deepest << 0;
    QTest::addRow("nesting just past the limit") << zones(limit) << absent << 1;
    // Far beyond the limit the line must be refused like any other bad one, with a single entry,
    // and not exhaust the stack.
    QTest::addRow("50 000 levels") << zones(50000) << absent << 1;
}

void TstProtocol::decode_line() {
    QFETCH(QByteArray, line);
    QFETCH(std::optional<Json>, expected);
    QFETCH(int, debug_entries);
    sv::test::LogCapture capture("remote.protocol");
    const std::optional<Json> decoded =
        remote::decode_line(std::string_view(line.constData(), std::size_t(line.size())));
    // Has to come before the comparison of values: once both sides agree, testing expected alone
    // is enough to make decoded safe to dereference.
    QCOMPARE(decoded.has_value(), expected.has_value());
    if (expected)
        QCOMPARE(show(*decoded), show(*expected));
    // The first count looks for the expected message, and the second makes sure that nothing else
    // was logged beside it.
    QCOMPARE(capture.count(spdlog::level::debug, "Failed to decode JSON payload"), debug_entries);
    QCOMPARE(int(capture.entries().size()), debug_entries);
}

void TstProtocol::decode_keeps_integers_exact() {
    // 9007199254740993 is 2^53 + 1, which a double would round to ...992. 18446744073709551616 is
    // 2^64, one more than an unsigned 64-bit integer can hold.
    const std::optional<Json> value =
        remote::decode_json(R"({"i":9007199254740993,"f":1.0,"e":1e2,"big":18446744073709551616})");
    QVERIFY(value.has_value());
    QVERIFY((*value)["i"].is_number_integer());
    QCOMPARE((*value)["i"].get<std::int64_t>(), std::int64_t(9007199254740993));
    QVERIFY((*value)["f"].is_number_float());
    // A number with an exponent is a float even when its value is whole: 1e2 is 100.0, not the
    // integer 100.
    QVERIFY((*value)["e"].is_number_float());
    // Beyond 64 bits: never read as a different integer.
    QVERIFY(!sv::values::to_int((*value)["big"]).has_value());
}

// --- Server state ---------------------------------------------------------------------------

void TstProtocol::server_state_golden() {
    // Braces make an object when each inner list is a pair that starts with a text, as with the
    // positions. The two plain texts in the first argument make an array. The input needs cleaning
    // on purpose: the name is trimmed, the empty one dropped, and 1.5 clamped to 1.0.
    const Json message = remote::make_server_state_message(
        Json{"  Spot 1 ", ""}, Json{{"Spot 1", {0.25, 1.5}}}, Json{{"Spot 1", {255, 128, 0}}},
        Json{{"Spot 1", -3}}, Json{{"Spot 1", "desk"}}, Json::array({Json{{"id", "z1"}}}));
    const QByteArray line =
        R"({"type":"server_state","trackers":["Spot 1"],"tracker_positions":{"Spot 1":[0.25,1.0]},)"
        R"("tracker_colors":{"Spot 1":[255,128,0]},"tracker_rises":{"Spot 1":-3},)"
        R"("tracker_locks":{"Spot 1":"desk"},"zones":[{"id":"z1","name":"",)"
        R"("canvas_rect":{"x":0.0,"y":0.0,"w":1.0,"h":1.0},"canvas_z":0,)"
        R"("crop":{"left":0.0,"top":0.0,"right":0.0,"bottom":0.0},"rotation_deg":0.0,)"
        R"("video_feed":{}}],"remote_enabled":true})"
        "\n";
    // Checks the expected literal itself, line feed included, so an accidental edit to it shows up
    // separately from a change in the encoder.
    QCOMPARE(line.size(), 397);
    QCOMPARE(bytes(remote::encode_line(message)), line);
}

void TstProtocol::server_state_defaults() {
    // Only names, positions and colours are required. When left out, rises and locks become empty
    // objects, zones an empty array, and remote_enabled true.
    const Json message =
        remote::make_server_state_message(Json::array(), Json::object(), Json::object());
    QCOMPARE(bytes(remote::encode_json(message)),
             QByteArray(R"({"type":"server_state","trackers":[],"tracker_positions":{},)"
                        R"("tracker_colors":{},"tracker_rises":{},"tracker_locks":{},)"
                        R"("zones":[],"remote_enabled":true})"));
    // Zone values are passed on unchecked, non-finite ones included.
    const Json zoned = remote::make_server_state_message(
        nullptr, nullptr, nullptr, nullptr, nullptr,
        Json::array({{{"id", "z"}, {"rotation_deg", kNaN}, {"canvas_rect", {{"w", "inf"}}}}}));
    // Null is accepted for each of the first five arguments and counts as empty.
    QVERIFY(std::isnan(zoned["zones"][0]["rotation_deg"].get<double>()));
    // The text "inf" is converted to the number infinity and kept. A tracker position would have
    // been clamped to 1.0.
    QCOMPARE(zoned["zones"][0]["canvas_rect"]["w"].get<double>(), kInf);
}

// Each row builds a state from one changed argument and compares one key of the result.
void TstProtocol::server_state_sanitising_data() {
    // "argument" says which parameter receives the input, and "key" which member of the finished
    // message is compared. The two differ for most parameters, such as positions and
    // tracker_positions.
    QTest::addColumn<QString>("argument");
    QTest::addColumn<Json>("input");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("expected");

    // Entries are turned into text before trimming, so 7 becomes "7" and null the name "None". " a
    // " and "a" both stay, since the list is not made unique.
    QTest::addRow("names trimmed, blanks dropped, null is None, duplicates kept")
        << "trackers" << Json{" a ", "", "  ", nullptr, "a", 7} << "trackers"
        << QByteArray(R"(["a","None","a","7"])");
    // Clamping also turns -0.0 into 0.0. Elements after the second, here the 9, are ignored.
    QTest::addRow("positions clamped")
        << "positions" << Json{{"a", {-0.5, 2}}, {"b", {-0.0, 0.5, 9}}} << "tracker_positions"
        << QByteArray(R"({"a":[0.0,1.0],"b":[0.0,0.5]})");
    QTest::addRow("positions from texts")
        << "positions" << Json{{"a", {"0.5", " .25 "}}} << "tracker_positions"
        << QByteArray(R"({"a":[0.5,0.25]})");
    // NaN ends up at the upper limit 1.0, so no non-finite position leaves the builder.
    QTest::addRow("position NaN and infinities")
        << "positions" << Json{{"a", {kNaN, -kInf}}, {"b", {kInf, 0.5}}} << "tracker_positions"
        << QByteArray(R"({"a":[1.0,0.0],"b":[1.0,0.5]})");
    // An entry needs a name that is not blank and a list of at least two values. A text is not
    // taken for a list, even when it contains two numbers.
    QTest::addRow("positions of wrong shape dropped")
        << "positions" << Json{{"a", {0.5}}, {"b", "0.5,0.5"}, {" ", {0.1, 0.1}}, {"c", nullptr}}
        << "tracker_positions" << QByteArray("{}");
    // " a " trims to "a" and overwrites the first entry, which keeps its place ahead of "b".
    QTest::addRow("positions: names trimmed, later value at first place")
        << "positions" << Json{{"a", {0.1, 0.1}}, {"b", {0.2, 0.2}}, {" a ", {0.3, 0.3}}}
        << "tracker_positions" << QByteArray(R"({"a":[0.3,0.3],"b":[0.2,0.2]})");
    QTest::addRow("positions for names not in the list kept")
        << "positions" << Json{{"ghost", {0.1, 0.2}}} << "tracker_positions"
        << QByteArray(R"({"ghost":[0.1,0.2]})");
    // 300 becomes 255, -4 becomes 0, 12.9 becomes 12, and the fourth value is ignored. true counts
    // as 1, and texts may have blanks around the digits.
    QTest::addRow("colours clamped and truncated")
        << "colors" << Json{{"a", {300, -4, 12.9, 1}}, {"b", {true, "7", " 8 "}}}
        << "tracker_colors" << QByteArray(R"({"a":[255,0,12],"b":[1,7,8]})");
    // One bad component drops the whole colour: too few values, the text "2.5" which is no
    // integer, or NaN.
    QTest::addRow("colours of wrong shape or value dropped")
        << "colors" << Json{{"a", {1, 2}}, {"b", {1, "2.5", 3}}, {"c", {kNaN, 0, 0}}}
        << "tracker_colors" << QByteArray("{}");
    // Only the null entry is dropped. 100000 passes because a rise, unlike a colour, has no range.
    QTest::addRow("rises converted, not clamped")
        << "rises" << Json{{"a", -7}, {"b", 2.9}, {"c", nullptr}, {"d", "40"}, {"e", 100000}}
        << "tracker_rises" << QByteArray(R"({"a":-7,"b":2,"d":40,"e":100000})");
    // Unlike tracker names and position names, " a " keeps its blanks. An empty name or an owner
    // that is empty or null drops the entry, and the number 5 becomes the text "5".
    QTest::addRow("locks: empty owners dropped, names kept untrimmed")
        << "locks" << Json{{" a ", "desk"}, {"b", ""}, {"c", nullptr}, {"d", 5}, {"", "x"}}
        << "tracker_locks" << QByteArray(R"({" a ":"desk","d":"5"})");
    // The defaults show the whole picture: a rectangle covering 0..1 both ways, no crop and no
    // rotation.
    QTest::addRow("zone with only an id")
        << "zones" << Json::array({Json{{"id", "  z1 "}}}) << "zones"
        << QByteArray(R"([{"id":"z1","name":"","canvas_rect":{"x":0.0,"y":0.0,"w":1.0,"h":1.0},)"
                      R"("canvas_z":0,"crop":{"left":0.0,"top":0.0,"right":0.0,"bottom":0.0},)"
                      R"("rotation_deg":0.0,"video_feed":{}}])");
    // The id decides whether a zone is kept: blank or missing drops it. The zone name is not
    // trimmed, 2.7 is truncated to 2, and a list of pairs is accepted as video_feed. Json::array
    // is needed there, because plain braces would already build an object.
    QTest::addRow("zones without id dropped, null rect defaulted")
        << "zones"
        << Json::array({Json{{"id", " "}}, Json{{"name", "x"}},
                        Json{{"id", "z2"},
                             {"name", " Stage "},
                             {"canvas_rect", nullptr},
                             {"crop", {{"left", "0.1"}}},
                             {"canvas_z", 2.7},
                             {"rotation_deg", "-12.5"},
                             {"video_feed", Json::array({{"url", "rtsp://cam"}, {"n", 1}})}}})
        << "zones"
        << QByteArray(R"([{"id":"z2","name":" Stage ","canvas_rect":{"x":0.0,"y":0.0,"w":1.0,)"
                      R"("h":1.0},"canvas_z":2,"crop":{"left":0.1,"top":0.0,"right":0.0,)"
                      R"("bottom":0.0},"rotation_deg":-12.5,"video_feed":{"url":"rtsp://cam",)"
                      R"("n":1}}])");
    QTest::addRow("remote_enabled 1")
        << "remote_enabled" << Json(1) << "remote_enabled" << QByteArray("true");
    QTest::addRow("remote_enabled 0")
        << "remote_enabled" << Json(0) << "remote_enabled" << QByteArray("false");
    QTest::addRow("remote_enabled null")
        << "remote_enabled" << Json(nullptr) << "remote_enabled" << QByteArray("false");
    // Like enabled in video_subscribe, this is judged by truth value: 0, null and an empty text
    // are false.
    QTest::addRow("remote_enabled empty text")
        << "remote_enabled" << Json("") << "remote_enabled" << QByteArray("false");
}

void TstProtocol::server_state_sanitising() {
    QFETCH(QString, argument);
    QFETCH(Json, input);
    QFETCH(QString, key);
    QFETCH(QByteArray, expected);
    // Start values that are valid and empty, so whatever differs in the result comes from the one
    // argument replaced below.
    Json trackers = Json::array(), positions = Json::object(), colors = Json::object();
    Json rises = nullptr, locks = nullptr, zones = nullptr, enabled = true;
    if (argument == "trackers")
        trackers = input;
    else if (argument == "positions")
        positions = input;
    else if (argument == "colors")
        colors = input;
    else if (argument == "rises")
        rises = input;
    else if (argument == "locks")
        locks = input;
    else if (argument == "zones")
        zones = input;
    else
        enabled = input;
    const Json message = remote::make_server_state_message(trackers, positions, colors, rises,
                                                           locks, zones, enabled);
    // at() throws if the key is missing. Operator [] on a const value must not be used with a
    // missing name.
    const Json &value = message.at(key.toStdString());
    QCOMPARE(bytes(remote::encode_json(value)), expected);
}

void TstProtocol::server_state_debug_entries() {
    sv::test::LogCapture capture("remote.protocol");
    // p2 and c2 have too few values and are dropped without a log entry. p1, p3, c1 and r1 have a
    // value that cannot be converted, which is logged; r2 is fine.
    remote::make_server_state_message(
        Json::array(), Json{{"p1", {nullptr, 0.5}}, {"p2", {0.5}}, {"p3", {"x", "y"}}},
        Json{{"c1", {1, "2.5", "bad"}}, {"c2", {1, 2}}}, Json{{"r1", nullptr}, {"r2", 3}});
    const auto entries = capture.entries();
    QStringList firsts;
    QStringList causes;
    for (const auto &entry : entries) {
        QCOMPARE(entry.level, spdlog::level::debug);
        const QString text = QString::fromStdString(entry.text);
        // An entry has the message on its first line and the cause below, so section 0 is the
        // message and all from section 1 on is the cause.
        firsts << text.section('\n', 0, 0);
        causes << text.section('\n', 1);
        QVERIFY2(text.contains('\n'), "the failure is attached below the message");
    }
    // Below each, in plain words, why the value could not be read.
    QCOMPARE(causes,
             QStringList({"could not convert None to a number", "could not convert 'x' to a number",
                          "could not convert '2.5' to an integer",
                          "could not convert None to an integer"}));
    // One entry per failing entry, at its first bad element, in the order of the steps.
    QCOMPARE(firsts, QStringList({"Could not parse tracker position for 'p1', skipping",
                                  "Could not parse tracker position for 'p3', skipping",
                                  "Could not parse tracker color for 'c1', skipping",
                                  "Could not parse tracker rise for 'r1', skipping"}));
}

void TstProtocol::decoder_failure_line_escaped() {
    // The parser's description quotes what it read: a peer's bytes must not reach the log
    // line raw (here the first byte of a C1 control character).
    sv::test::LogCapture capture("remote.protocol");
    // c2 9b is well-formed UTF-8 for U+009B, so it is not dropped as an invalid byte and does
    // reach the parser, which fails after the 't'.
    QVERIFY(!remote::decode_line("{\"a\":t\xc2\x9b\x1b[2J}"));
    QCOMPARE(capture.entries().size(), std::size_t(1));
    const std::string text = capture.entries().front().text;
    QVERIFY2(text.starts_with("Failed to decode JSON payload: "), text.c_str());
    // A byte above 0x7f fails the test whether char is signed or not. A line feed fails too, so
    // this entry has to be a single line.
    QVERIFY2(std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; }),
             text.c_str());
}

void TstProtocol::text_from_outside_escaped_in_logs_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("logged");
    QTest::addColumn<QByteArray>("printed"); // the quoted printed form of the same text
    QTest::addRow("plain") << QByteArray("Rig 1") << QByteArray("Rig 1") << QByteArray("'Rig 1'");
    QTest::addRow("line ends and tab")
        << QByteArray("a\nb\r\tc") << QByteArray("a\\nb\\r\\tc") << QByteArray("'a\\nb\\r\\tc'");
    QTest::addRow("escape sequence")
        << QByteArray("\x1b[31mred") << QByteArray("\\x1b[31mred") << QByteArray("'\\x1b[31mred'");
    QTest::addRow("delete") << QByteArray("\x7f") << QByteArray("\\x7f") << QByteArray("'\\x7f'");
    // The literal is split because a hex escape takes as many hex digits as follow: written
    // together, the '2' would become part of it. Two bytes give one escape here, as they form one
    // character.
    QTest::addRow("C1 control") << QByteArray("\xc2\x9b"
                                              "2J")
                                << QByteArray("\\x9b2J") << QByteArray("'\\x9b2J'");
    QTest::addRow("bidirectional override")
        << QByteArray("abc\xe2\x80\xae") << QByteArray("abc\\u202e") << QByteArray("'abc\\u202e'");
    QTest::addRow("line separator")
        << QByteArray("a\xe2\x80\xa8") << QByteArray("a\\u2028") << QByteArray("'a\\u2028'");
    // The four bytes decode to U+E0001, which needs more than four hex digits, so the long form
    // with a capital U and eight digits is used.
    QTest::addRow("format character beyond the BMP")
        << QByteArray("\xf3\xa0\x80\x81") << QByteArray("\\U000e0001")
        << QByteArray("'\\U000e0001'");
    // The input is a backslash and an n. Doubling the backslash keeps it distinct from a real
    // newline, which is shown as \n.
    QTest::addRow("backslash") << QByteArray("a\\n") << QByteArray("a\\\\n")
                               << QByteArray("'a\\\\n'");
    // Each invalid byte is shown by its own value. For logs nothing is dropped, in contrast to the
    // decoder.
    QTest::addRow("bytes that are no UTF-8")
        << QByteArray("a\xff\xc2") << QByteArray("a\\xff\\xc2") << QByteArray("'a\\xff\\xc2'");
    QTest::addRow("printable text beyond ASCII kept")
        << QByteArray("Bühne \xf0\x9f\x8e\xad") << QByteArray("Bühne \xf0\x9f\x8e\xad")
        << QByteArray("'Bühne \xf0\x9f\x8e\xad'");
    // Quotes are not escaped. The printed form switches to double quotes when the text contains a
    // single one.
    QTest::addRow("quotes") << QByteArray("it's") << QByteArray("it's") << QByteArray("\"it's\"");
}

void TstProtocol::text_from_outside_escaped_in_logs() {
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, logged);
    QFETCH(QByteArray, printed);
    const std::string_view view(text.constData(), std::size_t(text.size()));
    QCOMPARE(QByteArray::fromStdString(sv::log::escaped(view)), logged);
    QCOMPARE(QByteArray::fromStdString(sv::values::repr(view)), printed);
}

void TstProtocol::server_state_failures_data() {
    // In contrast to trackers, positions or colours, where a bad entry is skipped, these inputs
    // make the builder throw and no state message results.
    QTest::addColumn<QString>("argument");
    QTest::addColumn<Json>("input");
    QTest::addRow("zone that is no object") << "zones" << Json::array({nullptr});
    // A null canvas_rect as a whole gets the default, but a null inside it is an error.
    QTest::addRow("zone rect value null")
        << "zones" << Json::array({{{"id", "z"}, {"canvas_rect", {{"w", nullptr}}}}});
    QTest::addRow("zone rect that is no object")
        << "zones" << Json::array({{{"id", "z"}, {"canvas_rect", "full"}}});
    QTest::addRow("zone crop text that is no number")
        << "zones" << Json::array({{{"id", "z"}, {"crop", {{"top", "x"}}}}});
    // Here null does not stand for "use the default": canvas_z has to be left out to become 0.
    QTest::addRow("zone canvas_z null")
        << "zones" << Json::array({{{"id", "z"}, {"canvas_z", nullptr}}});
    QTest::addRow("zone rotation text")
        << "zones" << Json::array({{{"id", "z"}, {"rotation_deg", "left"}}});
    QTest::addRow("video_feed text")
        << "zones" << Json::array({{{"id", "z"}, {"video_feed", "cam"}}});
    // A list is accepted as video_feed only if its elements are name and value pairs.
    QTest::addRow("video_feed of triples")
        << "zones" << Json::array({{{"id", "z"}, {"video_feed", {{1, 2, 3}}}}});
    // A single zone object is not wrapped into a list for the caller.
    QTest::addRow("zones that is no array") << "zones" << Json{{"id", "z"}};
    QTest::addRow("positions that is no object") << "positions" << Json::array({1});
    QTest::addRow("locks that is a text") << "locks" << Json("desk");
}

void TstProtocol::server_state_failures() {
    QFETCH(QString, argument);
    QFETCH(Json, input);
    Json positions = Json::object(), locks = nullptr, zones = nullptr;
    // The last branch takes any other argument name, so a new row for a further parameter needs
    // its own branch here.
    if (argument == "zones")
        zones = input;
    else if (argument == "positions")
        positions = input;
    else
        locks = input;
    QVERIFY_THROWS_EXCEPTION(remote::ProtocolError,
                             remote::make_server_state_message(
                                 Json::array(), positions, Json::object(), nullptr, locks, zones));
}

void TstProtocol::tracker_move_line_data() {
    // The rows pick values where two writers of the same number are most likely to differ: signs,
    // notation changes, long digits and non-finite words.
    QTest::addColumn<double>("nx");
    QTest::addColumn<double>("ny");
    const double inf = std::numeric_limits<double>::infinity();
    QTest::addRow("corners") << 0.0 << 1.0;
    // 0.1 + 0.2 is not 0.3 but 0.30000000000000004, which needs seventeen digits.
    QTest::addRow("fractions") << 0.1 + 0.2 << 1.0 / 3.0;
    QTest::addRow("negative zero, tiny") << -0.0 << 1e-7;
    QTest::addRow("unclamped") << 1.7 << -0.2;
    QTest::addRow("large") << 1e16 << 123456789.0;
    QTest::addRow("non-finite") << std::nan("") << -inf;
}

// The drag's own writer of the line gives the bytes of the general one.
void TstProtocol::tracker_move_line() {
    QFETCH(double, nx);
    QFETCH(double, ny);
    // The general writer's bytes are pinned by client_lines, so equality here ties the separate
    // writer to the same wire format.
    QCOMPARE(remote::encode_tracker_move_line(nx, ny),
             remote::encode_line(remote::make_tracker_move_message(nx, ny)));
}

// Starts the tests without a GUI application, so no display is needed. The moc output is included
// below because the Q_OBJECT class is defined in a source file, not in a header.
QTEST_GUILESS_MAIN(TstProtocol)
#include "tst_protocol.moc"
