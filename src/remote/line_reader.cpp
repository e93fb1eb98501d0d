/*
 * Lines are cut from the front of one string by moving an offset, and the used front is erased
 * only when no complete line is left. The owner calls next() until it gives NeedMore, then feed().
 */
#include "line_reader.h"

#include <utility>

namespace sv::remote {

LineReader::LineReader(std::size_t max_line_bytes)
    : _max_line_bytes(max_line_bytes) {}

LineReader::Status LineReader::next(std::string &line) {
    const std::size_t feed = _buffer.find('\n', _start + _scanned);
    if (feed != std::string::npos) {
        // Nothing is consumed here, so asking again gives TooLong again.
        if (feed + 1 - _start > _max_line_bytes) {
            return Status::TooLong;
        }
        line.assign(_buffer, _start, feed + 1 - _start);
        _start = feed + 1;
        _scanned = 0;
        return Status::Line;
    }
    _scanned = _buffer.size() - _start;
    // With a bound of 8, eight bytes without a feed are refused, since the feed would make nine.
    if (_scanned >= _max_line_bytes) {
        return Status::TooLong;
    }
    // Nothing complete is left before the line under way: drop what was taken before the buffer
    // grows again.
    if (_start > 0) {
        _buffer.erase(0, _start);
        _start = 0;
    }
    return Status::NeedMore;
}

void LineReader::feed(std::string_view bytes) {
    _buffer.append(bytes);
}

bool LineReader::take_rest(std::string &line) {
    if (_start == _buffer.size()) {
        clear();
        return false;
    }
    line.assign(_buffer, _start);
    clear();
    return true;
}

void LineReader::clear() {
    _buffer.clear();
    _start = 0;
    _scanned = 0;
}

} // namespace sv::remote
