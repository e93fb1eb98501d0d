#pragma once
// The one JSON writer of the program (wire lines and adverts, state and fixture files) and the
// one written form of a float. Stateless; safe on any thread.

#include "core/json_read.h"

#include <optional>
#include <stdexcept>
#include <string>

namespace sv::json {

// The one written form of a finite float, shared by every JSON writer (wire lines, adverts, state
// and fixture files) and by the text form of a float: the shortest text that reads back as the
// same value, plain with at least one fractional digit for magnitudes in [1e-4, 1e16), else a
// mantissa with a signed exponent of at least two digits ("1e-05", "1e+16"). Appends to `out`;
// the value must be finite.
void append_float(std::string &out, double finite_value);
// Any float as the JSON writers put it: append_float for a finite value, else the bare words
// NaN, Infinity and -Infinity, which parse() reads back.
void append_json_float(std::string &out, double value);

// How write() lays the text out. Floats are always in the one written form (append_json_float,
// so NaN, Infinity and -Infinity for the non-finite values); integers in decimal; texts with \"
// \\ \b \f \n \r \t and lower-case \u escapes for the other control characters. The defaults are
// the wire form: compact, pure ASCII, members in insertion order.
struct WriteOptions {
    // Spaces per nesting level: every member and element on a line of its own ("," and ": "
    // between items). Without it the value takes one line.
    std::optional<int> indent;
    // On one line: "," and ":" between items; else ", " and ": ".
    bool compact = true;
    // Characters beyond ASCII, and DEL, as \u escapes (surrogate pairs above U+FFFF); else as
    // UTF-8.
    bool ensure_ascii = true;
    // Members in the byte order of their names, at every level; else in insertion order.
    bool sort_keys = false;
    // Text that is not valid UTF-8 fails the write; else each byte that breaks a sequence is
    // written as U+FFFD.
    bool strict_utf8 = false;
};

// What write() cannot write: a binary value, or (with strict_utf8) text that is not UTF-8.
class WriteError : public std::runtime_error {
public:
    enum class Reason { binary_value, invalid_utf8 };
    WriteError(Reason reason, const char *what)
        : std::runtime_error(what)
        , reason(reason) {}
    Reason reason;
};

// Appends the value's JSON text to `out`. Throws WriteError; `out` may then hold a part of it.
void write(std::string &out, const Json &value, const WriteOptions &options = {});
std::string write(const Json &value, const WriteOptions &options = {});

// Compact, pure-ASCII JSON (lower-case \u escapes), members in insertion order, as the JSON
// library prints it (its own float digits, null for non-finite floats): a plain rendering for
// tests and checks, never what the program writes.
std::string dump_compact(const Json &value);

} // namespace sv::json
