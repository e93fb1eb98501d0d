// Which source the relay's stream is taken from, and its partial frames, driven with explicit
// addresses and times.

#include "client_app/internal/relay_stream.h"

#include <QTest>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>

using sv::client_app::FrameAssembler;
using sv::client_app::RelaySlice;
using sv::client_app::RelayStream;
using sv::client_app::SourceAddress;

namespace {

// 127.0.0.1 is the server's own address, .2 another of its addresses, .3 and .4 strangers.
SourceAddress host(int n) {
    return SourceAddress::ipv4(0x7F000000u + std::uint32_t(n));
}

RelaySlice slice(std::uint32_t id, int index, int count, QByteArrayView payload) {
    RelaySlice result;
    result.frame_id = id;
    result.index = index;
    result.count = count;
    result.payload = payload;
    return result;
}

// One datagram of a script: from host `from` at `at` seconds, whether the stream takes it.
struct Heard {
    int from = 0;
    double at = 0.0;
    bool taken = false;
};

constexpr double kStale = RelayStream::kStaleSeconds;

} // namespace

class TstRelayStream : public QObject {
    Q_OBJECT
private slots:
    void source_addresses();
    void one_source_at_a_time_data();
    void one_source_at_a_time();
    void others_leave_the_streams_frames_alone();
    void a_change_of_source_drops_the_earlier_partial_frames();
};

void TstRelayStream::source_addresses() {
    QCOMPARE(SourceAddress::from(QHostAddress("127.0.0.2")), host(2));
    // A server reached over an IPv4-mapped address is its IPv4 address.
    QCOMPARE(SourceAddress::from(QHostAddress("::ffff:127.0.0.2")), host(2));
    QVERIFY(SourceAddress::from(QHostAddress("::1")) != host(1));
    QVERIFY(!SourceAddress::from(QHostAddress()).has_value());

    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(4000);
    v4.sin_addr.s_addr = htonl(0x7F000003u);
    QCOMPARE(SourceAddress::from(reinterpret_cast<const sockaddr *>(&v4)), host(3));
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    QCOMPARE(SourceAddress::from(reinterpret_cast<const sockaddr *>(&v6)),
             SourceAddress::from(QHostAddress("::1")));
    const unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 3};
    std::memcpy(v6.sin6_addr.s6_addr, mapped, sizeof mapped);
    QCOMPARE(SourceAddress::from(reinterpret_cast<const sockaddr *>(&v6)), host(3));
    sockaddr other{};
    other.sa_family = AF_UNIX;
    QVERIFY(!SourceAddress::from(&other).has_value());
}

void TstRelayStream::one_source_at_a_time_data() {
    QTest::addColumn<bool>("server_known");
    QTest::addColumn<QList<Heard>>("script");
    const double s = kStale;
    QTest::addRow("the server's address is the stream")
        << true << QList<Heard>{{1, 0.0, true}, {3, 0.1, false}, {1, 0.2, true}, {3, 0.2, false}};
    QTest::addRow("a stranger before the server's address sends, then the server takes over")
        << true << QList<Heard>{{3, 0.0, true}, {4, 0.1, false}, {1, 0.2, true}, {3, 0.3, false}};
    QTest::addRow("the server's second address while its own is silent, held against strangers")
        << true
        << QList<Heard>{{2, 0.0, true}, {3, 0.1, false}, {2, 1.0, true}, {3, 1.0 + s, false}};
    QTest::addRow("the server's address silent for the stale interval, then another taken")
        << true
        << QList<Heard>{{1, 0.0, true}, {2, s, false}, {2, s + 0.01, true}, {3, s + 0.5, false}};
    QTest::addRow("another source silent in turn gives way to the next")
        << true << QList<Heard>{{2, 0.0, true}, {3, s + 0.01, true}, {2, s + 0.02, false}};
    QTest::addRow("the server's address takes over whenever it sends")
        << true << QList<Heard>{{2, 0.0, true}, {1, 0.5, true}, {2, 0.6, false}, {1, 10.0, true}};
    QTest::addRow("any source port of the stream's address is the stream")
        << true << QList<Heard>{{3, 0.0, true}, {3, 0.1, true}};
    QTest::addRow("no server address: the first source, until it falls silent")
        << false
        << QList<Heard>{{3, 0.0, true},      {1, 0.1, false},           {3, 0.5, true},
                        {1, 0.5 + s, false}, {1, 0.5 + s + 0.01, true}, {3, 0.6 + s, false}};
}

void TstRelayStream::one_source_at_a_time() {
    QFETCH(bool, server_known);
    QFETCH(QList<Heard>, script);
    RelayStream stream(server_known ? std::optional(host(1)) : std::nullopt);
    for (qsizetype i = 0; i < script.size(); ++i) {
        const Heard &heard = script[i];
        QVERIFY2(stream.take(host(heard.from), heard.at) == heard.taken,
                 qPrintable(QStringLiteral("datagram %1 from 127.0.0.%2 at %3 s")
                                .arg(i)
                                .arg(heard.from)
                                .arg(heard.at)));
    }
}

void TstRelayStream::others_leave_the_streams_frames_alone() {
    // A stranger's new frame ids (more than may wait at once), its slices of the stream's ids,
    // and its complete frames, all while the stream is live: the stream's frames complete with
    // their own bytes, and nothing of the stranger's comes out.
    RelayStream stream(host(1));
    double now = 0.0;
    QVERIFY(!stream.store(host(1), slice(40, 0, 3, "a0"), now));
    QVERIFY(!stream.store(host(1), slice(40, 1, 3, "a1"), now));
    for (std::uint32_t k = 0; k < 100; ++k) {
        now += 0.001;
        QVERIFY(!stream.store(host(3), slice(1000 + k, 0, 2, "x"), now));
        QVERIFY(!stream.store(host(3), slice(2000 + k, 0, 1, "whole"), now));
    }
    QVERIFY(!stream.store(host(3), slice(40, 2, 3, "poison"), now));
    QVERIFY(!stream.store(host(3), slice(40, 0, 4, "restart"), now));
    QVERIFY(stream.frames().holds(40));
    QCOMPARE(stream.frames().frames_in_flight(), std::size_t(1));
    QCOMPARE(stream.store(host(1), slice(40, 2, 3, "a2"), now).value(), QByteArray("a0a1a2"));
}

void TstRelayStream::a_change_of_source_drops_the_earlier_partial_frames() {
    RelayStream stream(host(1));
    QVERIFY(!stream.store(host(3), slice(7, 0, 2, "s0"), 0.0));
    QVERIFY(stream.frames().holds(7));
    // The server's address takes over: the stranger's partial frame is gone, and its last slice
    // completes nothing, not even once the server's own frame 7 is under way.
    QVERIFY(!stream.store(host(1), slice(7, 0, 2, "c0"), 0.1));
    QVERIFY(!stream.store(host(3), slice(7, 1, 2, "s1"), 0.1));
    QCOMPARE(stream.store(host(1), slice(7, 1, 2, "c1"), 0.2).value(), QByteArray("c0c1"));
    QCOMPARE(stream.source(), std::optional(host(1)));
    // The age rule still applies to the stream's own partial frames.
    QVERIFY(!stream.store(host(1), slice(8, 0, 2, "d0"), 1.0));
    stream.collect_garbage(1.0 + FrameAssembler::kMaxAge + 0.01);
    QVERIFY(!stream.frames().holds(8));
}

QTEST_GUILESS_MAIN(TstRelayStream)
#include "tst_relay_stream.moc"
