// The real server's row under hostile adverts, over loopback, scanned the way the login page
// scans (a poll with the 10 ms time-out once a second on one thread):
//   - the real server advertises itself (host 127.0.0.1) from 127.0.0.1 once a second;
//   - a stranger on 127.0.0.2 names the same host as "Stranger", port 4444, 10 times a second;
//   - a flood from 127.0.0.3 names another host each time, 300 times a second.
// The first phase has the real server alone (the baseline: its scans and their time); then the
// others start. Each scan of the second phase reports whether the real server's own advert is
// listed, and the scan's time. Exits 1 when a scan after the first missed the real server.
//
// bench_discovery [seconds with the others] [seconds alone]   (default 20 3)

#include "common/machine_load.h"

#include "remote/discovery.h"
#include "remote/protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using sv::remote::ServerAdvert;
using Clock = std::chrono::steady_clock;

namespace {

ServerAdvert advert(const std::string &host, const std::string &name, int port = 43991) {
    ServerAdvert out;
    out.host = host;
    out.name = name;
    out.control_port = port;
    return out;
}

sockaddr_in address(const char *ip, int port) {
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, ip, &out.sin_addr);
    return out;
}

// Sends what `next` makes, `per_second` times a second from `source`, until `stop`.
template <typename Next>
std::thread sender(const char *source, int port, double per_second, std::atomic<bool> &stop,
                   Next next) {
    return std::thread([=, &stop]() mutable {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        const sockaddr_in from = address(source, 0);
        const sockaddr_in to = address("127.0.0.1", port);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr *>(&from), sizeof from) != 0) {
            std::perror("bench_discovery: sender");
            std::exit(2);
        }
        const auto interval = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(1.0 / per_second));
        auto due = Clock::now();
        while (!stop.load()) {
            const std::string payload = next();
            (void)::sendto(fd, payload.data(), payload.size(), 0,
                           reinterpret_cast<const sockaddr *>(&to), sizeof to);
            due += interval;
            std::this_thread::sleep_until(due);
        }
        ::close(fd);
    });
}

struct Scan {
    bool listed = false;
    std::size_t entries = 0;
    double ms = 0.0;
};

Scan scan(sv::remote::LanDiscoveryScanner &scanner, const ServerAdvert &real) {
    const auto start = Clock::now();
    const std::vector<ServerAdvert> found = scanner.poll(0.01);
    Scan out;
    out.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    out.entries = found.size();
    out.listed = std::find(found.begin(), found.end(), real) != found.end();
    return out;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[at];
}

} // namespace

int main(int argc, char **argv) {
    const sv::bench::MachineLoadReport load;
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const int alone = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

    sv::remote::ScannerOptions options;
    options.bind_address = "127.0.0.1";
    options.port = 0;
    sv::remote::LanDiscoveryScanner scanner(3.0, options);
    if (!scanner.available()) {
        std::fprintf(stderr, "bench_discovery: no scanner socket\n");
        return 2;
    }
    const int port = scanner.local_port();
    const ServerAdvert real = advert("127.0.0.1", "RealServer");
    const std::string real_datagram = sv::remote::encode_json(real.to_dict());
    const std::string stranger_datagram =
        sv::remote::encode_json(advert("127.0.0.1", "Stranger", 4444).to_dict());

    std::atomic<bool> stop_real{false};
    std::atomic<bool> stop_others{false};
    std::thread real_thread =
        sender("127.0.0.1", port, 1.0, stop_real, [&] { return real_datagram; });
    // The first scan follows the server's first advert, as on a network where it runs already.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    std::vector<double> alone_ms;
    int alone_listed = 0;
    auto due = Clock::now();
    for (int i = 0; i < alone; ++i) {
        const Scan s = scan(scanner, real);
        alone_ms.push_back(s.ms);
        alone_listed += s.listed ? 1 : 0;
        due += std::chrono::seconds(1);
        std::this_thread::sleep_until(due);
    }

    std::thread stranger_thread =
        sender("127.0.0.2", port, 10.0, stop_others, [&] { return stranger_datagram; });
    unsigned next_host = 0;
    std::thread flood_thread = sender("127.0.0.3", port, 300.0, stop_others, [&next_host] {
        ++next_host;
        const std::string host = "10." + std::to_string((next_host >> 16) & 255) + "." +
                                 std::to_string((next_host >> 8) & 255) + "." +
                                 std::to_string(next_host & 255);
        return sv::remote::encode_json(advert(host, "Flood").to_dict());
    });

    std::vector<double> busy_ms;
    int busy_listed = 0;
    std::printf("scan  real server listed  entries  scan ms\n");
    for (int i = 0; i < seconds; ++i) {
        due += std::chrono::seconds(1);
        std::this_thread::sleep_until(due);
        const Scan s = scan(scanner, real);
        busy_ms.push_back(s.ms);
        busy_listed += s.listed ? 1 : 0;
        std::printf("%4d  %-18s  %7zu  %7.2f\n", i + 1, s.listed ? "yes" : "NO", s.entries, s.ms);
    }
    stop_others = true;
    stop_real = true;
    stranger_thread.join();
    flood_thread.join();
    real_thread.join();

    std::printf("real server alone: listed in %d of %d scans; scan median %.2f ms, max %.2f ms\n",
                alone_listed, alone, percentile(alone_ms, 0.5), percentile(alone_ms, 1.0));
    std::printf("with a stranger naming its host at 10/s and 300 other hosts/s: listed in %d of "
                "%d scans; scan median %.2f ms, max %.2f ms\n",
                busy_listed, seconds, percentile(busy_ms, 0.5), percentile(busy_ms, 1.0));
    return busy_listed == seconds && alone_listed == alone ? 0 : 1;
}
