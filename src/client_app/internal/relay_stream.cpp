/*
 * Reduces Qt and socket addresses to one comparable form, then decides per datagram whether its
 * slice may enter reassembly. Both from overloads send IPv4 and IPv4-mapped IPv6 through ipv4, so
 * an address compares equal whichever way it was obtained. store asks take first, and take moves
 * the current source, its silence clock and the assembler together.
 */
#include "relay_stream.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace sv::client_app {

std::optional<SourceAddress> SourceAddress::from(const QHostAddress &address) {
    if (address.isNull())
        return std::nullopt;
    bool is_v4 = false;
    // Tried before the protocol test: a mapped address reports IPv6Protocol, yet converts here and
    // must end up as IPv4.
    const quint32 v4 = address.toIPv4Address(&is_v4);
    if (is_v4)
        return ipv4(v4);
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return std::nullopt;
    SourceAddress result;
    result._v6 = true;
    const Q_IPV6ADDR v6 = address.toIPv6Address();
    std::memcpy(result._bytes.data(), v6.c, result._bytes.size());
    return result;
}

std::optional<SourceAddress> SourceAddress::from(const sockaddr *address) {
    if (address == nullptr)
        return std::nullopt;
    if (address->sa_family == AF_INET) {
        sockaddr_in v4{};
        // Copied out rather than cast, which avoids alignment and aliasing trouble; the caller's
        // buffer must hold the full structure of its family.
        std::memcpy(&v4, address, sizeof v4);
        return ipv4(ntohl(v4.sin_addr.s_addr));
    }
    if (address->sa_family != AF_INET6)
        return std::nullopt;
    sockaddr_in6 v6{};
    std::memcpy(&v6, address, sizeof v6);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
        std::uint32_t mapped = 0;
        std::memcpy(&mapped, v6.sin6_addr.s6_addr + 12, sizeof mapped);
        return ipv4(ntohl(mapped));
    }
    SourceAddress result;
    result._v6 = true;
    std::memcpy(result._bytes.data(), v6.sin6_addr.s6_addr, result._bytes.size());
    return result;
}

// Most significant byte first: 0x01020304 gives 1, 2, 3, 4. The other twelve bytes stay zero, so
// the defaulted comparison can cover the whole array.
SourceAddress SourceAddress::ipv4(std::uint32_t host_order) {
    SourceAddress result;
    result._bytes[0] = std::uint8_t(host_order >> 24);
    result._bytes[1] = std::uint8_t(host_order >> 16);
    result._bytes[2] = std::uint8_t(host_order >> 8);
    result._bytes[3] = std::uint8_t(host_order);
    return result;
}

RelayStream::RelayStream(std::optional<SourceAddress> server, FrameLimits limits,
                         double stale_seconds)
    : _server(server)
    , _stale_seconds(stale_seconds)
    , _limits(limits)
    , _frames(limits) {}

bool RelayStream::take(const SourceAddress &source, double now) {
    if (_source && *_source == source) {
        _last_heard = now;
        return true;
    }
    // Another source than the stream's: the server's own address at any time; any other only
    // once the stream's source (the server's address included) has fallen silent. A stream
    // taken from another address implies that the server's address has been silent since.
    const bool server = _server && *_server == source;
    // Strictly longer: with 1.5 s and a last datagram at 10.0, another source is still refused at
    // 11.5. Refused datagrams leave _last_heard alone.
    if (!server && _source && !(now - _last_heard > _stale_seconds))
        return false;
    _source = source;
    _last_heard = now;
    _frames = FrameAssembler(_limits); // the earlier source's partial frames end with it
    return true;
}

std::optional<QByteArray> RelayStream::store(const SourceAddress &source, const RelaySlice &slice,
                                             double now) {
    if (!take(source, now))
        return std::nullopt;
    return _frames.store(slice.frame_id, slice.index, slice.count, slice.payload, now);
}

} // namespace sv::client_app
