#include "discovery.h"

#include "core/logging.h"
#include "core/loose_values.h"
#include "core/utf8.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace sv::remote {

namespace {

const sv::log::Logger &logger() {
    static const sv::log::Logger instance = sv::log::get("remote.discovery");
    return instance;
}

// The failure printed below a log message: which step failed, and the system's description.
std::string attached(std::string_view step, const std::error_code &error) {
    return fmt::format("\n{} failed: {}", step, error.message());
}

std::string endpoint(std::string_view host, int port) {
    return fmt::format("{}:{}", host, port);
}

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr std::size_t kDatagramBufferBytes = 2048;

} // namespace

// --- Scanner ----------------------------------------------------------------------------------

LanDiscoveryScanner::LanDiscoveryScanner(double ttl_s, ScannerOptions options)
    : _ttl_s(ttl_s > 1.0 ? ttl_s : 1.0) // NaN also gives 1.0
    , _options(std::move(options))
    , _sock(_open_socket(_options)) {}

LanDiscoveryScanner::~LanDiscoveryScanner() {
    close();
}

net::Socket LanDiscoveryScanner::_open_socket(const ScannerOptions &options) {
    net::Socket sock = net::Socket::create(AF_INET, SOCK_DGRAM);
    if (options.reuse_address) {
        if (auto error = sock.set_option(SOL_SOCKET, SO_REUSEADDR, 1))
            throw std::system_error(error, "SO_REUSEADDR");
    }
#ifdef SO_REUSEPORT
    if (options.reuse_port) {
        if (auto error = sock.set_option(SOL_SOCKET, SO_REUSEPORT, 1))
            logger()->debug("SO_REUSEPORT not available{}",
                            attached("setting SO_REUSEPORT", error));
    }
#endif
    std::error_code error;
    const auto address = net::ipv4_address(options.bind_address, options.port);
    if (!address)
        error = std::make_error_code(std::errc::address_not_available);
    else
        error = sock.bind(*address);
    if (error) {
        logger()->warn("Discovery port {} unavailable \u2014 automatic server discovery is off; "
                       "enter the server address manually{}",
                       options.port,
                       attached("binding " + endpoint(options.bind_address, options.port), error));
        return {};
    }
    // Without the time-out a poll would block its caller (the GUI thread) indefinitely.
    if (auto timeout_error = sock.set_timeout_option(SO_RCVTIMEO, options.receive_timeout_s))
        throw std::system_error(timeout_error, "SO_RCVTIMEO");
    return sock;
}

double LanDiscoveryScanner::_now() const {
    return _options.clock ? _options.clock() : steady_seconds();
}

int LanDiscoveryScanner::local_port() const {
    if (!_sock.valid())
        return 0;
    const auto address = _sock.local_address();
    return address ? ntohs(address->sin_port) : 0;
}

void LanDiscoveryScanner::close() {
    if (!_sock.valid())
        return;
    if (auto error = _sock.close())
        logger()->debug("Failed to close scanner socket{}", attached("closing the socket", error));
}

std::vector<ServerAdvert> LanDiscoveryScanner::poll(double timeout_s) {
    const double deadline = _now() + (timeout_s > 0.0 ? timeout_s : 0.0);
    char buffer[kDatagramBufferBytes];
    while (_sock.valid()) {
        std::size_t received = 0;
        sockaddr_in from{};
        if (_sock.receive_from(buffer, sizeof buffer, received, from))
            break; // a time-out, or any other failure: stop reading for this poll
        // The advert names the server's address; where the datagram came from plays no part
        // (a server may advertise a host name or another of its addresses).
        if (const std::optional<Json> data = decode_json(std::string_view(buffer, received))) {
            if (std::optional<ServerAdvert> advert = ServerAdvert::from_dict(*data))
                _store(std::move(*advert), _now());
        }
        if (_now() >= deadline)
            break;
    }

    const double now = _now();
    std::vector<ServerAdvert> alive;
    for (auto it = _cache.begin(); it != _cache.end();) {
        if (now - it->second.stamp <= _ttl_s) {
            alive.push_back(it->second.advert);
            ++it;
        } else {
            it = _cache.erase(it);
        }
    }
    return alive; // the map is ordered by host already
}

void LanDiscoveryScanner::_store(ServerAdvert advert, double stamp) {
    auto it = _cache.find(advert.host);
    if (it == _cache.end() && _cache.size() >= std::max<std::size_t>(_options.max_servers, 1)) {
        // A flood of distinct adverts must not grow the cache without bound: the entry heard
        // least recently gives way.
        _cache.erase(
            std::min_element(_cache.begin(), _cache.end(), [](const auto &a, const auto &b) {
                return a.second.heard < b.second.heard;
            }));
    }
    std::string host = advert.host;
    _cache.insert_or_assign(std::move(host), Entry{std::move(advert), stamp, ++_heard});
}

} // namespace sv::remote
