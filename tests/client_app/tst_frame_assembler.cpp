// Relay datagram parsing and frame reassembly, driven with explicit times.

#include "client_app/internal/frame_assembler.h"

#include <QTest>
#include <QtEndian>

#include <algorithm>
#include <optional>

using sv::client_app::FrameAssembler;
using sv::client_app::FrameLimits;
using sv::client_app::parse_relay_datagram;

namespace {

QByteArray header(QByteArray magic, quint32 id, quint16 index, quint16 count) {
    QByteArray bytes = magic;
    bytes.resize(12);
    auto *raw = reinterpret_cast<uchar *>(bytes.data());
    qToBigEndian<quint32>(id, raw + 4);
    qToBigEndian<quint16>(index, raw + 8);
    qToBigEndian<quint16>(count, raw + 10);
    return bytes;
}

} // namespace

class TstFrameAssembler : public QObject {
    Q_OBJECT
private slots:
    void parse_accepts_well_formed();
    void parse_rejects_data();
    void parse_rejects();
    void slice_orders_data();
    void slice_orders();
    void repeated_slice_replaces_payload();
    void count_change_restarts_frame();
    void completion_order_not_id_order();
    void late_slice_starts_new_frame();
    void age_rule_boundary();
    void chunk_count_above_limit_is_refused();
    void frames_in_flight_are_capped();
    void far_ahead_partial_frames_leave_room_for_the_stream_data();
    void far_ahead_partial_frames_leave_room_for_the_stream();
    void repeated_slices_keep_memory_bounded();
    void interleaved_frames_beyond_the_cap_keep_the_newest_data();
    void interleaved_frames_beyond_the_cap_keep_the_newest();
    void byte_limit_drops_the_oldest_partial_frames_data();
    void byte_limit_drops_the_oldest_partial_frames();
    void frame_beyond_the_byte_limit_is_refused();
    void flood_of_largest_frames_stays_within_the_byte_limit();
};

void TstFrameAssembler::parse_accepts_well_formed() {
    const QByteArray datagram = header("SVV1", 0xA1B2C3D4u, 2, 3) + "xyz";
    const auto slice = parse_relay_datagram(datagram);
    QVERIFY(slice.has_value());
    QCOMPARE(slice->frame_id, 0xA1B2C3D4u);
    QCOMPARE(slice->index, 2);
    QCOMPARE(slice->count, 3);
    QCOMPARE(slice->payload.toByteArray(), QByteArray("xyz"));

    const QByteArray largest = header("SVV1", 1, 65534, 65535) + "p";
    QCOMPARE(parse_relay_datagram(largest)->count, 65535);
}

void TstFrameAssembler::parse_rejects_data() {
    QTest::addColumn<QByteArray>("datagram");
    QTest::addRow("11 bytes") << header("SVV1", 1, 0, 1).left(11);
    QTest::addRow("header only, no payload") << header("SVV1", 1, 0, 1);
    QTest::addRow("foreign magic") << header("SVV2", 1, 0, 1) + "x";
    QTest::addRow("chunk count 0") << header("SVV1", 1, 0, 0) + "x";
    QTest::addRow("index equal to count") << header("SVV1", 1, 2, 2) + "x";
    QTest::addRow("index above count") << header("SVV1", 1, 7, 2) + "x";
}

void TstFrameAssembler::parse_rejects() {
    QFETCH(QByteArray, datagram);
    QVERIFY(!parse_relay_datagram(datagram).has_value());
}

void TstFrameAssembler::slice_orders_data() {
    QTest::addColumn<QList<int>>("order");
    QTest::addRow("in order") << QList<int>{0, 1, 2};
    QTest::addRow("reversed") << QList<int>{2, 1, 0};
    QTest::addRow("shuffled") << QList<int>{1, 2, 0};
    QTest::addRow("single slice") << QList<int>{0};
}

void TstFrameAssembler::slice_orders() {
    QFETCH(QList<int>, order);
    const QList<QByteArray> payloads{"aa", "bbb", "c"};
    const int count = static_cast<int>(order.size());
    FrameAssembler assembler;
    std::optional<QByteArray> frame;
    for (qsizetype i = 0; i < order.size(); ++i) {
        QVERIFY(!frame.has_value());
        frame = assembler.store(9, order[i], count, payloads[order[i]], 1.0);
    }
    QVERIFY(frame.has_value());
    QCOMPARE(*frame, QByteArray("aabbbc").left(count == 1 ? 2 : 6));
    QCOMPARE(assembler.frames_in_flight(), std::size_t(0));
}

void TstFrameAssembler::repeated_slice_replaces_payload() {
    FrameAssembler assembler;
    QVERIFY(!assembler.store(1, 0, 3, "old", 0.0));
    QVERIFY(!assembler.store(1, 0, 3, "new", 0.0));
    QVERIFY(!assembler.store(1, 2, 3, "-z", 0.0));
    QVERIFY(!assembler.store(1, 2, 3, "-z", 0.0)); // a duplicate does not count twice
    const auto frame = assembler.store(1, 1, 3, "-y", 0.0);
    QVERIFY(frame.has_value());
    QCOMPARE(*frame, QByteArray("new-y-z"));
}

void TstFrameAssembler::count_change_restarts_frame() {
    FrameAssembler assembler;
    QVERIFY(!assembler.store(4, 0, 2, "A", 0.0));
    QVERIFY(!assembler.store(4, 1, 3, "b", 0.0)); // slices under count 2 are gone
    QVERIFY(!assembler.store(4, 2, 3, "c", 0.0));
    const auto frame = assembler.store(4, 0, 3, "a", 0.0);
    QVERIFY(frame.has_value());
    QCOMPARE(*frame, QByteArray("abc"));
}

void TstFrameAssembler::completion_order_not_id_order() {
    FrameAssembler assembler;
    QVERIFY(!assembler.store(1, 0, 2, "1a", 0.0));
    QVERIFY(!assembler.store(2, 0, 2, "2a", 0.0));
    QCOMPARE(assembler.store(2, 1, 2, "2b", 0.0).value(), QByteArray("2a2b"));
    QCOMPARE(assembler.store(1, 1, 2, "1b", 0.0).value(), QByteArray("1a1b"));
}

void TstFrameAssembler::late_slice_starts_new_frame() {
    FrameAssembler assembler;
    QVERIFY(assembler.store(3, 0, 2, "x", 0.0) == std::nullopt);
    QVERIFY(assembler.store(3, 1, 2, "y", 0.0).has_value());
    QVERIFY(!assembler.store(3, 1, 2, "y", 0.1));
    QVERIFY(assembler.holds(3));
    assembler.collect_garbage(0.7);
    QVERIFY(!assembler.holds(3));
    // A repeated single-slice frame completes again.
    QVERIFY(assembler.store(5, 0, 1, "s", 1.0).has_value());
    QVERIFY(assembler.store(5, 0, 1, "s", 1.0).has_value());
}

void TstFrameAssembler::age_rule_boundary() {
    FrameAssembler assembler;
    QVERIFY(!assembler.store(7, 0, 2, "a", 10.0));
    assembler.collect_garbage(10.5); // exactly 0.5 s old: stays
    QVERIFY(assembler.holds(7));
    QVERIFY(!assembler.store(8, 0, 2, "b", 10.2));
    assembler.collect_garbage(10.51); // frame 7 is 0.51 s old, frame 8 only 0.31 s
    QVERIFY(!assembler.holds(7));
    QVERIFY(assembler.holds(8));
    // The age counts from the newest slice, not the first.
    QVERIFY(!assembler.store(9, 0, 3, "c", 20.0));
    QVERIFY(!assembler.store(9, 1, 3, "d", 20.4));
    assembler.collect_garbage(20.8);
    QVERIFY(assembler.holds(9));
    QCOMPARE(assembler.store(9, 2, 3, "e", 20.8).value(), QByteArray("cde"));
}

void TstFrameAssembler::chunk_count_above_limit_is_refused() {
    FrameAssembler assembler(FrameLimits{8, 100});
    QVERIFY(!assembler.store(1, 0, 101, "x", 0.0));
    QCOMPARE(assembler.frames_in_flight(), std::size_t(0));
    QVERIFY(!assembler.store(1, 0, 100, "x", 0.0));
    QCOMPARE(assembler.frames_in_flight(), std::size_t(1));
}

void TstFrameAssembler::frames_in_flight_are_capped() {
    FrameAssembler assembler(FrameLimits{3, 100});
    QVERIFY(!assembler.store(10, 0, 2, "a", 1.0));
    QVERIFY(!assembler.store(11, 0, 2, "b", 1.1));
    QVERIFY(!assembler.store(12, 0, 2, "c", 1.2));
    QVERIFY(!assembler.store(12, 1, 3, "x", 1.25)); // restart of a held id is no new frame
    QVERIFY(!assembler.store(10, 0, 2, "a", 1.3));  // a repeat does not renew its place
    QCOMPARE(assembler.frames_in_flight(), std::size_t(3));
    // A new frame finds room whatever its id: the frame that has waited longest since its
    // first slice goes.
    QVERIFY(!assembler.store(9, 0, 2, "d", 1.4));
    QCOMPARE(assembler.frames_in_flight(), std::size_t(3));
    QVERIFY(!assembler.holds(10));
    QVERIFY(assembler.holds(11));
    QVERIFY(assembler.holds(12));
    // The slice the evicted frame was missing is dropped: it can no longer complete.
    QVERIFY(!assembler.store(10, 1, 2, "y", 1.45));
    QVERIFY(!assembler.holds(10));
    QVERIFY(assembler.holds(11));
    QCOMPARE(assembler.store(9, 1, 2, "e", 1.5).value(), QByteArray("de"));
    // A slice it already had starts a new frame under its id, as after completion, and makes
    // room in turn: the frame that has waited longest now is 11.
    QVERIFY(!assembler.store(13, 0, 2, "w", 1.5));
    QVERIFY(!assembler.store(10, 0, 2, "f", 1.55));
    QVERIFY(!assembler.holds(11));
    QCOMPARE(assembler.store(10, 1, 2, "g", 1.6).value(), QByteArray("fg"));
    // An evicted frame is forgotten once none of its slices came for the age limit.
    QVERIFY(!assembler.store(11, 1, 2, "h", 1.6)); // dropped: the rest of evicted 11
    QVERIFY(!assembler.holds(11));
    assembler.collect_garbage(1.6 + FrameAssembler::kMaxAge + 0.01);
    QVERIFY(!assembler.store(11, 1, 2, "h", 2.2));
    QVERIFY(assembler.holds(11));
}

void TstFrameAssembler::far_ahead_partial_frames_leave_room_for_the_stream_data() {
    QTest::addColumn<quint32>("first_id");
    QTest::addColumn<quint32>("hostile_id");
    QTest::addColumn<bool>("fresh_ids"); // the hostile frames take new ids at every burst
    QTest::addRow("ids far ahead, repeated") << quint32(1000) << quint32(0x40000000) << false;
    QTest::addRow("ids far ahead, fresh") << quint32(1000) << quint32(0x40000000) << true;
    QTest::addRow("across the wrap-around") << quint32(0xFFFFFF00) << quint32(0x3FFFFFF0) << false;
    QTest::addRow("just ahead of the stream") << quint32(1000) << quint32(1400) << false;
}

// A host on the LAN sends eight one-byte slices 2.5 times a second, each of a frame that never
// completes, beside a 30 fps stream of three-slice frames: every frame of the stream completes.
void TstFrameAssembler::far_ahead_partial_frames_leave_room_for_the_stream() {
    QFETCH(quint32, first_id);
    QFETCH(quint32, hostile_id);
    QFETCH(bool, fresh_ids);
    FrameAssembler assembler;
    const FrameLimits limits = assembler.limits();
    int completed = 0;
    int sent = 0;
    quint32 next_hostile = hostile_id;
    double next_burst = 0.0;
    for (int frame = 0; frame < 360; ++frame) {
        const double now = frame / 30.0;
        if (now >= next_burst) {
            if (!fresh_ids)
                next_hostile = hostile_id;
            for (int i = 0; i < 8; ++i) {
                QVERIFY(!assembler.store(next_hostile++, 0, 2, "h", now));
                assembler.collect_garbage(now);
            }
            next_burst += 0.4;
        }
        const quint32 id = first_id + quint32(frame);
        const QByteArray slice(1000, char('a' + frame % 26));
        for (int index = 0; index < 3; ++index) {
            const auto whole = assembler.store(id, index, 3, slice, now + index * 0.001);
            assembler.collect_garbage(now + index * 0.001);
            if (whole) {
                QCOMPARE(*whole, slice + slice + slice);
                ++completed;
            }
        }
        ++sent;
        QVERIFY(assembler.frames_in_flight() <= limits.max_frames_in_flight);
    }
    QCOMPARE(completed, sent);
}

void TstFrameAssembler::repeated_slices_keep_memory_bounded() {
    // A sender that repeats the slices of a frame it never completes, faster than the age rule
    // drops it: the frame's memory stays within a few times the frame's size.
    FrameAssembler assembler;
    const QByteArray slice(int(sv::client_app::kRelayPayloadMax), 's');
    for (int i = 0; i < 20000; ++i) {
        QVERIFY(!assembler.store(1, i % 3, 4, slice, 1.0));
        QVERIFY(assembler.buffered_bytes() <= 2 * 4 * sv::client_app::kRelayPayloadMax);
    }
    // The last repeat of each slice counts.
    QByteArray last(int(sv::client_app::kRelayPayloadMax), 'z');
    QVERIFY(!assembler.store(1, 0, 4, last, 1.0));
    const auto whole = assembler.store(1, 3, 4, "end", 1.0);
    QVERIFY(whole);
    QCOMPARE(*whole, last + slice + slice + "end");
    QCOMPARE(assembler.buffered_bytes(), std::size_t(0));
}

void TstFrameAssembler::interleaved_frames_beyond_the_cap_keep_the_newest_data() {
    QTest::addColumn<quint32>("first_id");
    QTest::addRow("ids counting up") << quint32(100);
    QTest::addRow("ids wrapping around") << quint32(0xFFFFFFFC);
}

void TstFrameAssembler::interleaved_frames_beyond_the_cap_keep_the_newest() {
    QFETCH(quint32, first_id);
    // Ten frames of three slices, sent round-robin: slice 0 of each, then slice 1, then 2.
    FrameAssembler assembler(FrameLimits{8, 100});
    QList<quint32> completed;
    for (int index = 0; index < 3; ++index) {
        for (quint32 n = 0; n < 10; ++n) {
            const quint32 id = first_id + n;
            const QByteArray payload = QByteArray::number(id) + char('a' + index);
            if (const auto frame = assembler.store(id, index, 3, payload, 1.0)) {
                QCOMPARE(*frame, QByteArray::number(id) + "a" + QByteArray::number(id) + "b" +
                                     QByteArray::number(id) + "c");
                completed << n;
            }
        }
    }
    QCOMPARE(completed, QList<quint32>({2, 3, 4, 5, 6, 7, 8, 9}));
    QCOMPARE(assembler.frames_in_flight(), std::size_t(0));
}

void TstFrameAssembler::byte_limit_drops_the_oldest_partial_frames_data() {
    QTest::addColumn<quint32>("first_id");
    QTest::addRow("ids counting up") << quint32(100);
    QTest::addRow("ids wrapping around") << quint32(0xFFFFFFFE);
}

void TstFrameAssembler::byte_limit_drops_the_oldest_partial_frames() {
    QFETCH(quint32, first_id);
    // A new frame of four 200-byte slices sets aside room for 800 bytes: four fit in 4000.
    constexpr std::size_t kLimit = 4000;
    FrameAssembler assembler(FrameLimits{8, 100, kLimit});
    const auto id = [first_id](quint32 n) { return first_id + n; };
    const auto payload = [](quint32 n, int index, int size) {
        return QByteArray(size, char('a' + n)).replace(0, 1, QByteArray::number(index));
    };
    for (quint32 n = 0; n < 6; ++n) {
        QVERIFY(!assembler.store(id(n), 0, 4, payload(n, 0, 200), 1.0));
        QVERIFY(assembler.held_bytes() <= kLimit);
    }
    QCOMPARE(assembler.frames_in_flight(), std::size_t(4));
    QVERIFY(!assembler.holds(id(0)) && !assembler.holds(id(1)));
    // The oldest that is left still completes.
    QVERIFY(!assembler.store(id(2), 1, 4, payload(2, 1, 200), 1.0));
    QVERIFY(!assembler.store(id(2), 2, 4, payload(2, 2, 200), 1.0));
    QCOMPARE(assembler.store(id(2), 3, 4, payload(2, 3, 200), 1.0).value(),
             payload(2, 0, 200) + payload(2, 1, 200) + payload(2, 2, 200) + payload(2, 3, 200));

    // A frame that grows past the limit pushes the older ones out, and completes.
    QVERIFY(!assembler.store(id(5), 1, 4, payload(5, 1, 1500), 1.0));
    QCOMPARE(assembler.frames_in_flight(), std::size_t(3));
    QVERIFY(!assembler.store(id(5), 2, 4, payload(5, 2, 1500), 1.0));
    QVERIFY(assembler.held_bytes() <= kLimit);
    QVERIFY(!assembler.holds(id(3)) && !assembler.holds(id(4)));
    QCOMPARE(assembler.store(id(5), 3, 4, payload(5, 3, 100), 1.0).value(),
             payload(5, 0, 200) + payload(5, 1, 1500) + payload(5, 2, 1500) + payload(5, 3, 100));
    QCOMPARE(assembler.held_bytes(), std::size_t(0));

    // When the growing frame is itself the oldest, it is the one that goes.
    QVERIFY(!assembler.store(id(6), 0, 4, payload(6, 0, 200), 1.0));
    QVERIFY(!assembler.store(id(7), 0, 4, payload(7, 0, 200), 1.0));
    QVERIFY(!assembler.store(id(6), 1, 4, payload(6, 1, 2036), 1.0));
    QVERIFY(!assembler.store(id(6), 2, 4, payload(6, 2, 2036), 1.0));
    QVERIFY(!assembler.holds(id(6)));
    QVERIFY(assembler.holds(id(7)));
    QVERIFY(assembler.held_bytes() <= kLimit);
}

void TstFrameAssembler::frame_beyond_the_byte_limit_is_refused() {
    FrameAssembler assembler(FrameLimits{8, 100, 1000});
    QVERIFY(!assembler.store(1, 0, 1, QByteArray(1200, 'x'), 1.0));
    QCOMPARE(assembler.frames_in_flight(), std::size_t(0));
    QCOMPARE(assembler.held_bytes(), std::size_t(0));
    QCOMPARE(assembler.store(2, 0, 1, QByteArray(500, 'y'), 1.0).value(), QByteArray(500, 'y'));
}

void TstFrameAssembler::flood_of_largest_frames_stays_within_the_byte_limit() {
    // Eight frames of the most slices a frame may have, their slices interleaved, each sent
    // twice and none complete: what the partial frames hold stays within the limit.
    FrameAssembler assembler;
    const FrameLimits limits = assembler.limits();
    const int count = limits.max_chunk_count;
    const QByteArray slice(int(sv::client_app::kRelayPayloadMax), 'f');
    std::size_t peak = 0;
    for (int round = 0; round < 2; ++round) {
        for (int index = 0; index + 1 < count; ++index) {
            for (quint32 id = 1; id <= 8; ++id) {
                QVERIFY(!assembler.store(id, index, count, slice, 1.0));
                peak = std::max(peak, assembler.held_bytes());
                QVERIFY(assembler.frames_in_flight() <= limits.max_frames_in_flight);
            }
        }
    }
    qInfo("peak held by partial frames: %.1f MiB (limit %.1f MiB)", double(peak) / 1048576.0,
          double(limits.max_buffered_bytes) / 1048576.0);
    QVERIFY(peak <= limits.max_buffered_bytes);
    // A newer frame of the largest size still gets through.
    std::optional<QByteArray> frame;
    for (int index = 0; index < count; ++index)
        frame = assembler.store(9, index, count, slice, 1.0);
    QVERIFY(frame.has_value());
    QCOMPARE(frame->size(), qsizetype(count) * slice.size());
}

QTEST_GUILESS_MAIN(TstFrameAssembler)
#include "tst_frame_assembler.moc"
