#pragma once
// LineReader: the one place that cuts a control connection's bytes into lines. It holds what
// has arrived but not yet been taken, and refuses to hold a line longer than its bound
// (kMaxControlLineBytes for control lines), so a peer that never sends a line feed cannot make
// a reader buffer without limit. It reads nothing itself: its owner asks for the next line and
// feeds more bytes only when none is complete, so a reader that stops asking leaves the peer's
// further lines in the socket. Owned by one thread; not synchronised.

#include "remote/protocol.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace sv::remote {

class LineReader {
public:
    enum class Status {
        Line,     // a complete line was taken (line feed included)
        NeedMore, // no complete line: feed more bytes (or take_rest at the end of the stream)
        TooLong,  // the line under way is over the bound; the stream cannot go on
    };

    explicit LineReader(std::size_t max_line_bytes = kMaxControlLineBytes);

    // The next complete line into `line`. A line counts with its line feed; a line over the
    // bound, or a start of one that reaches the bound without a line feed, is TooLong.
    Status next(std::string &line);
    // Bytes that arrived. Only between calls of next() that gave NeedMore does the buffer grow,
    // so it never holds more than the bound plus one feed.
    void feed(std::string_view bytes);
    // At the end of the stream: what is left, a last line without its line feed. False when
    // nothing is left.
    bool take_rest(std::string &line);
    // Forgets everything held (a new connection starts clean).
    void clear();

private:
    std::string _buffer;
    std::size_t _start = 0;   // first byte of the next line in _buffer
    std::size_t _scanned = 0; // bytes after _start known to hold no line feed
    std::size_t _max_line_bytes;
};

} // namespace sv::remote
