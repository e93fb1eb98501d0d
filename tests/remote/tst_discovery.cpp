// LAN discovery over loopback: the scanner's cache, expiry, ordering and size bound, and the
// broadcaster's datagrams and failure lines. Everything binds and sends on 127.0.0.x only.

#include "support/log_capture.h"

#include "core/thread_start.h"
#include "remote/discovery.h"
#include "remote/internal/socket.h"

#include <QTest>

#include <arpa/inet.h>

#include <QDeadlineTimer>

#include <algorithm>
#include <memory>

#include <netdb.h>

using sv::remote::BroadcasterOptions;
using sv::remote::Json;
using sv::remote::LanDiscoveryBroadcaster;
using sv::remote::LanDiscoveryScanner;
using sv::remote::ScannerOptions;
using sv::remote::ServerAdvert;
namespace net = sv::remote::net;

namespace {

constexpr int kWaitMs = 10000;

// Calls `step` until it returns true, at most for `ms`. Unlike QTRY_*, which evaluates its
// expression again after success, each call here happens exactly once: the steps poll or
// receive, so an extra call would consume what the test looks at.
template <typename Step> bool wait_until(Step step, int ms = kWaitMs) {
    QDeadlineTimer deadline(ms);
    for (;;) {
        if (step())
            return true;
        if (deadline.hasExpired())
            return false;
        QTest::qWait(10);
    }
}

// A clock the test moves by hand, so expiry is checked without waiting.
struct ManualClock {
    std::shared_ptr<double> now = std::make_shared<double>(1000.0);
    sv::Clock function() const {
        auto value = now;
        return [value] {
            return sv::SteadyTime(std::chrono::duration_cast<sv::SteadyTime::duration>(
                std::chrono::duration<double>(*value)));
        };
    }
};

ScannerOptions loopback_options(const ManualClock *clock = nullptr) {
    ScannerOptions options;
    options.bind_address = "127.0.0.1";
    options.port = 0;
    if (clock)
        options.clock = clock->function();
    return options;
}

ServerAdvert advert_for(const std::string &host, const std::string &name = "Server") {
    ServerAdvert advert;
    advert.host = host;
    advert.name = name;
    return advert;
}

// Sends one datagram from `source` (a 127.0.0.x address) to the scanner on 127.0.0.1.
void send_from(const std::string &source, int port, const std::string &payload) {
    net::Socket sock = net::Socket::create(AF_INET, SOCK_DGRAM);
    QVERIFY(sock.bind(*net::ipv4_address(source, 0)).ok());
    QVERIFY(
        sock.send_to(payload.data(), payload.size(), *net::ipv4_address("127.0.0.1", port)).ok());
}

void send_advert(const ServerAdvert &advert, int port, std::string source = {}) {
    send_from(source.empty() ? advert.host : source, port,
              sv::remote::encode_json(advert.to_dict()));
}

QStringList hosts(const std::vector<ServerAdvert> &adverts) {
    QStringList out;
    for (const auto &advert : adverts)
        out << QString::fromStdString(advert.host);
    return out;
}

// A plain UDP socket on 127.0.0.1 standing in for the scanner, to see the exact datagrams.
struct RawReceiver {
    net::Socket sock = net::Socket::create(AF_INET, SOCK_DGRAM);
    int port = 0;
    RawReceiver() {
        (void)sock.bind(*net::ipv4_address("127.0.0.1", 0));
        (void)sock.set_timeout_option(SO_RCVTIMEO, 0.05);
        port = ntohs(sock.local_address()->sin_port);
    }
    // The next datagram and its sender; empty when none came within the time-out.
    std::string receive(std::string *sender = nullptr) {
        char buffer[4096];
        std::size_t received = 0;
        sockaddr_in from{};
        if (!sock.receive_from(buffer, sizeof buffer, received, from).ok())
            return {};
        if (sender)
            *sender = net::ipv4_text(from);
        return std::string(buffer, received);
    }
};

} // namespace

class TstDiscovery : public QObject {
    Q_OBJECT

private slots:
    void broadcaster_and_scanner_find_each_other();
    void ttl_expiry_data();
    void ttl_expiry();
    void queued_datagrams_per_poll();
    void hosts_sorted_as_text_and_replaced_by_host();
    void advert_listed_under_the_host_it_names();
    void another_sender_naming_the_host_keeps_its_own_entry();
    void cache_bounded_newcomers_refused_while_full();
    void a_second_of_adverts_waits_whole_in_the_queue();
    void unusable_datagrams_skipped();
    void every_advert_listed_whatever_its_content();
    void taken_port_warns_once();
    void close_keeps_cache_until_expiry();

    void broadcaster_datagrams_exact_and_updated();
    void broadcaster_start_stop_lifecycle();
    void broadcaster_refused_thread_reported_and_later_start_works();
    void broadcaster_bind_and_send_failures_logged();
    void unresolvable_name_reported_as_such();
};

void TstDiscovery::broadcaster_and_scanner_find_each_other() {
    LanDiscoveryScanner scanner(3.0, loopback_options());
    QVERIFY(scanner.available());
    const ServerAdvert advert = advert_for("127.0.0.1", "Stage \u00e9");
    BroadcasterOptions options;
    options.port = scanner.local_port();
    LanDiscoveryBroadcaster broadcaster(advert, 0.2, "127.0.0.1", "127.0.0.1", options);
    broadcaster.start();
    std::vector<ServerAdvert> found;
    QVERIFY(wait_until([&] { return (found = scanner.poll(0.01), !found.empty()); }));
    QCOMPARE(found.size(), std::size_t(1));
    QVERIFY(found[0] == advert);
    broadcaster.stop();
}

void TstDiscovery::ttl_expiry_data() {
    QTest::addColumn<double>("ttl");
    QTest::addColumn<double>("effective");
    QTest::addRow("default") << 3.0 << 3.0;
    QTest::addRow("below the floor") << 0.5 << 1.0;
    QTest::addRow("not a number") << std::nan("") << 1.0;
    QTest::addRow("longer") << 7.5 << 7.5;
}

void TstDiscovery::ttl_expiry() {
    QFETCH(double, ttl);
    QFETCH(double, effective);
    ManualClock clock;
    LanDiscoveryScanner scanner(ttl, loopback_options(&clock));
    send_advert(advert_for("127.0.0.1"), scanner.local_port());
    QVERIFY(wait_until([&] { return scanner.poll().size() == std::size_t(1); }));

    *clock.now += effective; // exactly the time-to-live old: still listed
    QCOMPARE(scanner.poll().size(), std::size_t(1));
    *clock.now += 0.001; // a moment older: gone
    QCOMPARE(scanner.poll().size(), std::size_t(0));
    *clock.now -= 1.0; // and removed from the cache, not just hidden
    QCOMPARE(scanner.poll().size(), std::size_t(0));
}

void TstDiscovery::queued_datagrams_per_poll() {
    ManualClock clock;
    LanDiscoveryScanner scanner(3.0, loopback_options(&clock));
    const int port = scanner.local_port();
    send_advert(advert_for("127.0.0.2"), port);
    send_advert(advert_for("127.0.0.3"), port);
    send_advert(advert_for("127.0.0.4"), port);
    send_advert(advert_for("127.0.0.5"), port);
    send_advert(advert_for("127.0.0.6"), port);
    // A zero or negative timeout handles one datagram per poll.
    QVERIFY(wait_until([&] { return scanner.poll().size() == std::size_t(1); }));
    QCOMPARE(scanner.poll(0.0).size(), std::size_t(2));
    QCOMPARE(scanner.poll(-1.0).size(), std::size_t(3));
    // A timeout that has not passed drains the queue until it runs empty.
    QCOMPARE(hosts(scanner.poll(5.0)),
             QStringList({"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}));
}

void TstDiscovery::hosts_sorted_as_text_and_replaced_by_host() {
    ManualClock clock;
    LanDiscoveryScanner scanner(3.0, loopback_options(&clock));
    const int port = scanner.local_port();
    send_advert(advert_for("127.0.0.9"), port);
    send_advert(advert_for("127.0.0.10"), port);
    ServerAdvert first = advert_for("127.0.0.1", "First");
    ServerAdvert second = advert_for("127.0.0.1", "Second");
    second.control_port = 5000;
    send_advert(first, port);
    send_advert(second, port);
    std::vector<ServerAdvert> found;
    QVERIFY(wait_until([&] {
        return (found = scanner.poll(5.0), found.size() == 3 && found[0].name == "Second");
    }));
    QCOMPARE(hosts(found), QStringList({"127.0.0.1", "127.0.0.10", "127.0.0.9"}));
    QVERIFY(found[0] == second);
}

void TstDiscovery::advert_listed_under_the_host_it_names() {
    // A server may advertise a host name or another of its addresses: the sender's address
    // plays no part.
    ManualClock clock;
    LanDiscoveryScanner scanner(3.0, loopback_options(&clock));
    const int port = scanner.local_port();
    send_advert(advert_for("10.0.0.5", "Other address"), port, "127.0.0.1");
    send_advert(advert_for("stage-server.local", "By name"), port, "127.0.0.3");
    send_advert(advert_for("127.0.0.2", "Own address"), port);
    std::vector<ServerAdvert> found;
    QVERIFY(wait_until([&] { return (found = scanner.poll(5.0), found.size() == 3); }));
    QCOMPARE(hosts(found), QStringList({"10.0.0.5", "127.0.0.2", "stage-server.local"}));
    QCOMPARE(found[0].name, std::string("Other address"));
}

void TstDiscovery::another_sender_naming_the_host_keeps_its_own_entry() {
    ManualClock clock;
    LanDiscoveryScanner scanner(3.0, loopback_options(&clock));
    const int port = scanner.local_port();
    const ServerAdvert real = advert_for("127.0.0.1", "RealServer");
    send_advert(real, port);
    QVERIFY(wait_until([&] { return scanner.poll(5.0).size() == 1; }));
    // Another address names the same host, ten times: it is listed beside the server, never
    // in its place.
    ServerAdvert stranger = advert_for("127.0.0.1", "Stranger");
    stranger.control_port = 4444;
    for (int i = 0; i < 10; ++i)
        send_advert(stranger, port, "127.0.0.2");
    // The same advert as the server's, from yet another address: nothing the operator could
    // tell apart, so no second row.
    send_advert(real, port, "127.0.0.3");
    std::vector<ServerAdvert> found;
    QVERIFY(wait_until([&] { return (found = scanner.poll(5.0), found.size() == 2); }));
    QCOMPARE(hosts(found), QStringList({"127.0.0.1", "127.0.0.1"}));
    QVERIFY(found[0] == real);
    QVERIFY(found[1] == stranger);
    // A sender that changes its own advert still replaces its own entry.
    ServerAdvert renamed = stranger;
    renamed.name = "Stranger 2";
    send_advert(renamed, port, "127.0.0.2");
    QVERIFY(wait_until([&] {
        return (found = scanner.poll(5.0), found.size() == 2 && found[1].name == renamed.name);
    }));
    QVERIFY(found[0] == real);
}

void TstDiscovery::cache_bounded_newcomers_refused_while_full() {
    ManualClock clock;
    ScannerOptions options = loopback_options(&clock);
    options.max_servers = 3;
    LanDiscoveryScanner scanner(3.0, options);
    const int port = scanner.local_port();
    // Sends `adverts`, then a last one that tells when all of them have been handled.
    int marks = 0;
    const auto hear = [&](const std::vector<ServerAdvert> &adverts) {
        for (const ServerAdvert &advert : adverts)
            send_advert(advert, port, "127.0.0.2");
        const ServerAdvert mark = advert_for("10.0.0.1", "Mark " + std::to_string(++marks));
        send_advert(mark, port, "127.0.0.1");
        return wait_until([&] {
            const auto found = scanner.poll(5.0);
            return std::any_of(found.begin(), found.end(),
                               [&](const ServerAdvert &a) { return a == mark; });
        });
    };
    QVERIFY(hear({advert_for("10.0.0.2")}));
    *clock.now += 0.1;
    QVERIFY(hear({advert_for("10.0.0.3")}));
    // Full: a newcomer is refused while every listed server still advertises.
    *clock.now += 0.1;
    QVERIFY(hear({advert_for("10.0.0.4")}));
    QCOMPARE(hosts(scanner.poll()), QStringList({"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
    // So is a flood of them.
    std::vector<ServerAdvert> flood;
    for (int i = 0; i < 50; ++i)
        flood.push_back(advert_for("10.1.0." + std::to_string(i)));
    QVERIFY(hear(flood));
    QCOMPARE(hosts(scanner.poll()), QStringList({"10.0.0.1", "10.0.0.2", "10.0.0.3"}));

    // One that falls silent past its time-to-live makes room for the next newcomer.
    *clock.now += 2.5;
    QVERIFY(hear({advert_for("10.0.0.3")}));
    *clock.now += 0.55; // 10.0.0.2 was last heard 3.25 s ago
    QVERIFY(hear({advert_for("10.0.0.5"), advert_for("10.0.0.6")}));
    QCOMPARE(hosts(scanner.poll()), QStringList({"10.0.0.1", "10.0.0.3", "10.0.0.5"}));
}

void TstDiscovery::a_second_of_adverts_waits_whole_in_the_queue() {
    // A second's worth of what a busy network sends between two scans (300 adverts from a
    // flood, 10 from a stranger) waits in the socket's queue, and the server's own advert
    // behind them is read at the next scan.
    ManualClock clock;
    LanDiscoveryScanner scanner(3.0, loopback_options(&clock));
    const int port = scanner.local_port();
    const ServerAdvert real = advert_for("127.0.0.1", "RealServer");
    send_advert(real, port);
    QVERIFY(wait_until([&] { return scanner.poll(0.01).size() == 1; }));
    *clock.now += 3.5; // only the advert still queued can keep it listed now

    net::Socket flood = net::Socket::create(AF_INET, SOCK_DGRAM);
    QVERIFY(flood.bind(*net::ipv4_address("127.0.0.3", 0)).ok());
    net::Socket stranger = net::Socket::create(AF_INET, SOCK_DGRAM);
    QVERIFY(stranger.bind(*net::ipv4_address("127.0.0.2", 0)).ok());
    const auto to = *net::ipv4_address("127.0.0.1", port);
    const std::string stranger_advert =
        sv::remote::encode_json(advert_for("10.9.9.9", "Stranger").to_dict());
    for (int i = 0; i < 300; ++i) {
        const std::string advert =
            sv::remote::encode_json(advert_for("10.1.0." + std::to_string(i % 50)).to_dict());
        QVERIFY(flood.send_to(advert.data(), advert.size(), to).ok());
        if (i % 30 == 0)
            QVERIFY(stranger.send_to(stranger_advert.data(), stranger_advert.size(), to).ok());
    }
    send_advert(real, port);
    std::vector<ServerAdvert> found;
    QVERIFY(wait_until([&] {
        found = scanner.poll(0.01);
        return std::any_of(found.begin(), found.end(),
                           [&](const ServerAdvert &a) { return a == real; });
    }));
    QCOMPARE(found.size(), std::size_t(52));
}

void TstDiscovery::unusable_datagrams_skipped() {
    ManualClock clock;
    LanDiscoveryScanner scanner(3.0, loopback_options(&clock));
    const int port = scanner.local_port();
    // Longer than the 2048-byte read: cut, so no JSON.
    send_advert(advert_for("127.0.0.1", std::string(3000, 'x')), port);
    send_from("127.0.0.1", port, "not json");
    send_from("127.0.0.1", port, "[1,2]");
    send_from("127.0.0.1", port, R"({"magic":"other","host":"127.0.0.1"})");
    // An advert of exactly the largest readable size is still read.
    ServerAdvert fits = advert_for("127.0.0.1", "");
    const std::size_t base = sv::remote::encode_json(fits.to_dict()).size();
    fits.name = std::string(2048 - base, 'n');
    QCOMPARE(sv::remote::encode_json(fits.to_dict()).size(), std::size_t(2048));
    send_advert(fits, port);
    std::vector<ServerAdvert> found;
    QVERIFY(wait_until([&] { return (found = scanner.poll(5.0), !found.empty()); }));
    QCOMPARE(found.size(), std::size_t(1));
    QVERIFY(found[0] == fits);
}

void TstDiscovery::every_advert_listed_whatever_its_content() {
    ManualClock clock;
    LanDiscoveryScanner scanner(3.0, loopback_options(&clock));
    ServerAdvert old_protocol = advert_for("127.0.0.2");
    old_protocol.protocol_version = 1;
    ServerAdvert disabled = advert_for("127.0.0.3");
    disabled.remote_enabled = false;
    send_advert(old_protocol, scanner.local_port());
    send_advert(disabled, scanner.local_port());
    std::vector<ServerAdvert> found;
    QVERIFY(wait_until([&] { return (found = scanner.poll(5.0), found.size() == 2); }));
    QVERIFY(found[0] == old_protocol);
    QVERIFY(found[1] == disabled);
}

void TstDiscovery::taken_port_warns_once() {
    // A holder without reuse options keeps the port to itself.
    net::Socket holder = net::Socket::create(AF_INET, SOCK_DGRAM);
    QVERIFY(holder.bind(*net::ipv4_address("127.0.0.1", 0)).ok());
    const int port = ntohs(holder.local_address()->sin_port);

    sv::test::LogCapture capture("remote.discovery");
    ScannerOptions options = loopback_options();
    options.port = port;
    LanDiscoveryScanner scanner(3.0, options);
    QVERIFY(!scanner.available());
    QCOMPARE(scanner.local_port(), 0);
    const std::string warning =
        "Discovery port " + std::to_string(port) +
        " unavailable \u2014 automatic server discovery is off; enter the server address manually";
    QCOMPARE(capture.count(spdlog::level::warn, warning), 1);
    send_from("127.0.0.1", port, sv::remote::encode_json(advert_for("127.0.0.1").to_dict()));
    QVERIFY(scanner.poll().empty());
    QVERIFY(scanner.poll(0.01).empty());
    QCOMPARE(capture.count(spdlog::level::warn, ""), 1);
}

void TstDiscovery::close_keeps_cache_until_expiry() {
    ManualClock clock;
    LanDiscoveryScanner scanner(3.0, loopback_options(&clock));
    const int port = scanner.local_port();
    send_advert(advert_for("127.0.0.1"), port);
    QVERIFY(wait_until([&] { return scanner.poll().size() == std::size_t(1); }));
    scanner.close();
    QVERIFY(!scanner.available());
    scanner.close();
    *clock.now += 3.0;
    QCOMPARE(scanner.poll(1.0).size(), std::size_t(1));
    *clock.now += 0.5;
    QCOMPARE(scanner.poll().size(), std::size_t(0));
}

void TstDiscovery::broadcaster_datagrams_exact_and_updated() {
    RawReceiver receiver;
    BroadcasterOptions options;
    options.port = receiver.port;
    const ServerAdvert first = advert_for("127.0.0.1", "First");
    LanDiscoveryBroadcaster broadcaster(advert_for("127.0.0.1", "Before start"), 0.2, " 127.0.0.1 ",
                                        " 127.0.0.1 ", options);
    broadcaster.update_advert(first); // before start: the first datagram carries it
    broadcaster.start();
    std::string datagram, sender;
    QVERIFY(wait_until([&] { return !(datagram = receiver.receive(&sender)).empty(); }));
    QCOMPARE(QByteArray::fromStdString(datagram),
             QByteArray::fromStdString(sv::remote::encode_json(first.to_dict())));
    QCOMPARE(sender, std::string("127.0.0.1"));

    const ServerAdvert second = advert_for("127.0.0.1", "Second");
    broadcaster.update_advert(second);
    const std::string expected = sv::remote::encode_json(second.to_dict());
    QVERIFY(wait_until([&] { return receiver.receive() == expected; }));
    broadcaster.stop();
}

void TstDiscovery::broadcaster_start_stop_lifecycle() {
    RawReceiver receiver;
    BroadcasterOptions options;
    options.port = receiver.port;
    const ServerAdvert advert = advert_for("127.0.0.1");
    const std::string expected = sv::remote::encode_json(advert.to_dict());
    sv::test::LogCapture capture("remote.discovery");

    LanDiscoveryBroadcaster broadcaster(advert, 30.0, "", "127.0.0.1", options);
    broadcaster.stop(); // before any start: nothing
    broadcaster.start();
    broadcaster.start(); // running: no second thread, so no second immediate datagram
    QVERIFY(wait_until([&] { return receiver.receive() == expected; }));
    broadcaster.stop(); // ends the 30 s wait at once
    broadcaster.stop();
    // The long interval means only a new run sends again, and it sends at once.
    QCOMPARE(receiver.receive(), std::string());
    broadcaster.start();
    QVERIFY(wait_until([&] { return receiver.receive() == expected; }));
    broadcaster.stop();
    // Restarting quickly many times never lets an old thread use a new socket or crash.
    for (int i = 0; i < 20; ++i) {
        broadcaster.start();
        broadcaster.stop();
    }
    QCOMPARE(capture.entries().size(), std::size_t(0));
}

void TstDiscovery::broadcaster_refused_thread_reported_and_later_start_works() {
    RawReceiver receiver;
    BroadcasterOptions options;
    options.port = receiver.port;
    const ServerAdvert advert = advert_for("127.0.0.1");
    sv::test::LogCapture capture("remote.discovery");
    LanDiscoveryBroadcaster broadcaster(advert, 30.0, "", "127.0.0.1", options);

    sv::threads::fail_next_starts_for_testing(1);
    try {
        broadcaster.start();
        QFAIL("a start without its thread did not fail");
    } catch (const std::system_error &error) {
        QCOMPARE(error.code(), std::make_error_code(std::errc::resource_unavailable_try_again));
        QCOMPARE(std::string(error.what()),
                 std::string("Discovery broadcaster could not start a "
                             "thread: Resource temporarily unavailable"));
    }
    QCOMPARE(capture.count(spdlog::level::warn,
                           "Discovery broadcaster could not start: cannot "
                           "start a thread (Resource temporarily unavailable)"),
             1);
    broadcaster.stop(); // stopped: nothing to do
    QCOMPARE(receiver.receive(), std::string());

    broadcaster.start();
    QVERIFY(wait_until(
        [&] { return receiver.receive() == sv::remote::encode_json(advert.to_dict()); }));
    broadcaster.stop();
}

void TstDiscovery::broadcaster_bind_and_send_failures_logged() {
    sv::test::LogCapture capture("remote.discovery");
    RawReceiver receiver;
    {
        // A bind address that is not this machine's: logged, and the run goes on unbound.
        BroadcasterOptions options;
        options.port = receiver.port;
        LanDiscoveryBroadcaster broadcaster(advert_for("127.0.0.1"), 0.2, "192.0.2.1", "127.0.0.1",
                                            options);
        broadcaster.start();
        QVERIFY(wait_until([&] { return !receiver.receive().empty(); }));
        broadcaster.stop();
        QCOMPARE(
            capture.count(spdlog::level::debug, "Discovery broadcaster could not bind 192.0.2.1"),
            1);
    }
    {
        // Port 0 is no destination: every send fails, is logged, and the thread carries on.
        BroadcasterOptions options;
        options.port = 0;
        LanDiscoveryBroadcaster broadcaster(advert_for("127.0.0.1"), 0.2, "127.0.0.1", "127.0.0.1",
                                            options);
        broadcaster.start();
        QVERIFY(wait_until([&] {
            return capture.count(spdlog::level::debug, "Failed to send discovery broadcast") >= 2;
        }));
        broadcaster.stop();
    }
    // The failure below each line says in plain words which step failed and why.
    for (const auto &entry : capture.entries()) {
        const auto line_feed = entry.text.find('\n');
        QVERIFY2(line_feed != std::string::npos, entry.text.c_str());
        const std::string cause = entry.text.substr(line_feed + 1);
        QVERIFY2(cause.starts_with("binding 192.0.2.1 failed: ") ||
                     cause.starts_with("sending to 127.0.0.1:0 failed: "),
                 entry.text.c_str());
        QVERIFY2(cause.find("Errno") == std::string::npos, entry.text.c_str());
    }
}

void TstDiscovery::unresolvable_name_reported_as_such() {
    // A name the resolver rejects without asking the network (it is no valid host name).
    sockaddr_in out{};
    const sv::Outcome<> resolved = net::resolve_ipv4("no such host", 43992, out);
    QVERIFY(!resolved.ok());
    const std::error_code &error = resolved.kind;
    QCOMPARE(&error.category(), &net::resolver_category());
    QCOMPARE(QString::fromStdString(error.message()), QString(gai_strerror(error.value())));
    QCOMPARE(QString::fromStdString(resolved.reason), QString(gai_strerror(error.value())));
    QVERIFY(error != std::make_error_code(std::errc::host_unreachable));

    sv::test::LogCapture capture("remote.discovery");
    BroadcasterOptions options;
    options.port = 9;
    LanDiscoveryBroadcaster broadcaster(advert_for("127.0.0.1"), 0.2, "", "no such host", options);
    broadcaster.start();
    QVERIFY(wait_until(
        [&] { return capture.count(spdlog::level::debug, "Failed to send discovery broadcast"); }));
    broadcaster.stop();
    const std::string text = capture.entries().front().text;
    QCOMPARE(text, "Failed to send discovery broadcast\nlooking up the destination 'no such host' "
                   "failed: " +
                       error.message());
}

QTEST_GUILESS_MAIN(TstDiscovery)
#include "tst_discovery.moc"
