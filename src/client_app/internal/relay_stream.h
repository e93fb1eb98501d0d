#pragma once
// The relay's stream: which source address the video is taken from, one at a time, and the
// partial frames of that source. Owned by one receive thread; not thread-safe on its own.
//
// The server's own address (the control connection's peer) is the stream whenever it sends.
// Another address is taken only while the server's address has sent nothing yet, or nothing
// for kStaleSeconds, and it then stays the stream until it falls silent in turn: a server that
// sends its video from another of its addresses keeps working, and a host that only knows the
// port can neither feed frames into the stream nor push its partial frames out while the stream
// is live. Datagrams from any other address are dropped before reassembly, so nothing of
// theirs reaches the decoder. The source is the address alone: any port of it is the same source.

#include "frame_assembler.h"

#include <QByteArrayView>
#include <QHostAddress>

#include <array>
#include <cstdint>
#include <optional>

struct sockaddr;

namespace sv::client_app {

// An IP address as it came in a datagram's source: IPv4 or IPv6, compared byte for byte (an
// IPv4-mapped IPv6 address is its IPv4 address).
class SourceAddress {
public:
    SourceAddress() = default;
    // Nothing for an address that is no IPv4 or IPv6 address (a null QHostAddress included).
    static std::optional<SourceAddress> from(const QHostAddress &address);
    static std::optional<SourceAddress> from(const sockaddr *address);
    static SourceAddress ipv4(std::uint32_t host_order);

    bool operator==(const SourceAddress &other) const = default;

private:
    bool _v6 = false;
    std::array<std::uint8_t, 16> _bytes{};
};

class RelayStream {
public:
    // How long the stream's source may be silent before another source may take its place:
    // more than the gaps of a live stream (a frame interval, a late frame, a camera that drops a
    // few) and short enough that a server that sends from another address is shown at once.
    static constexpr double kStaleSeconds = 1.5;

    // `server`: the control connection's peer; nothing when it is not known, and then the
    // first source is taken and held until it falls silent.
    explicit RelayStream(std::optional<SourceAddress> server, FrameLimits limits = {},
                         double stale_seconds = kStaleSeconds);

    // Stores one slice from `source`, received at `now` (monotonic seconds), when `source` is
    // or becomes the stream; the frame it completes, if any. A slice from any other source is
    // dropped and changes nothing. When the stream changes to another source, the partial
    // frames of the earlier one are dropped.
    std::optional<QByteArray> store(const SourceAddress &source, const RelaySlice &slice,
                                    double now);
    // Whether `source`'s datagram at `now` is the stream's (becoming it if it may): what store
    // asks before it stores.
    bool take(const SourceAddress &source, double now);

    void collect_garbage(double now) { _frames.collect_garbage(now); }

    const FrameAssembler &frames() const { return _frames; }
    // The source the stream is taken from; nothing before the first datagram.
    const std::optional<SourceAddress> &source() const { return _source; }

private:
    std::optional<SourceAddress> _server;
    double _stale_seconds;
    FrameLimits _limits;
    FrameAssembler _frames;
    std::optional<SourceAddress> _source;
    double _last_heard = 0.0; // the stream's source's newest datagram
};

} // namespace sv::client_app
