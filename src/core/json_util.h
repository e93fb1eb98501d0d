#pragma once
// Lenient conversions over decoded JSON values, and the bridges between JSON and Qt values.
// Wire input is loosely typed: these are the one place that decides how a value that is not
// quite the expected type is read. Stateless; safe on any thread.

#include <nlohmann/json.hpp>

#include <QString>
#include <QVariant>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sv::json {

using Json = nlohmann::ordered_json;

// Leading and trailing white space removed: ASCII blanks and controls \t..\r, U+001C..U+001F,
// U+0085, U+00A0 and the Unicode space, line and paragraph separators.
std::string trim(std::string_view text);
QString trim(const QString &text);

// Whether a code point counts as white space for trim().
bool is_space(char32_t ch);

// The text with every byte dropped that is not part of a well-formed UTF-8 sequence (a stray
// continuation byte, an overlong form, a surrogate, a truncated sequence).
std::string drop_invalid_utf8(std::string_view text);

// Text form: a string as is; null "None"; booleans "True"/"False"; integers in decimal;
// floats shortest round-trip with a fraction or exponent ("2.0", "1e-05", "inf", "nan");
// arrays and objects as compact JSON.
std::string text_form(const Json &value);
QString qtext_form(const Json &value);

// Float text as the rest of the system prints numbers ("2.0", "0.5", "1e+16", "nan").
std::string float_text(double value);
// The one written form of a finite float, shared by every JSON writer (wire lines, adverts, state
// and fixture files): the shortest text that reads back as the same value, plain with at least
// one fractional digit for magnitudes in [1e-4, 1e16), else a mantissa with a signed exponent of
// at least two digits ("1e-05", "1e+16"). Appends to `out`; the value must be finite.
void append_float(std::string &out, double finite_value);
// Any float as the JSON writers put it: append_float for a finite value, else the bare words
// NaN, Infinity and -Infinity, which parse() reads back.
void append_json_float(std::string &out, double value);

// Truth value: null, false, 0, 0.0, "", [] and {} are false; everything else is true.
bool truth(const Json &value);

// Integer conversion: integers as is, booleans 1/0, floats truncated toward zero (NaN, inf and
// values beyond 64 bits fail), text trimmed then [+-] and ASCII digits. Null, arrays and objects
// fail. Digit separators and digits of other scripts are not read: no peer writes them.
std::optional<std::int64_t> to_int(const Json &value);
// to_int for values that have no range of their own: a number or whole-number text beyond 64
// bits gives the nearest 64-bit bound instead of failing. What to_int refuses otherwise (NaN,
// infinities, other text, null, arrays, objects) still fails.
std::optional<std::int64_t> to_int_saturating(const Json &value);

// Number conversion: numbers and booleans; text trimmed then an ASCII decimal literal ("5.",
// ".5", "1e3") or nan/inf/infinity with optional sign.
std::optional<double> to_number(const Json &value);

// Deepest nesting of arrays and objects that parse() accepts. Far beyond any document the
// program reads, and shallow enough that every recursive walk over a parsed value (conversion to
// Qt values, printing, merging) stays well inside a thread's stack: such code relies on it.
inline constexpr std::size_t MAX_JSON_DEPTH = 256;

// The one JSON reader: every byte source (control lines, adverts, manifests, state and fixture
// files) parses through it. JSON, plus the bare words NaN, Infinity and -Infinity as numbers
// (the system's writers use them for non-finite values); a leading byte-order mark, comments, any
// other spelling of those words and nesting deeper than MAX_JSON_DEPTH are errors. Of a name
// repeated in one object the last value wins and the first position is kept. Linear in the size
// of the text, also for objects of many members. Nothing on failure; `error`, when given, then
// says why.
std::optional<Json> parse(std::string_view text, std::string *error = nullptr);

// Building objects member by member in linear time (an object's own operator[] and find search
// every member). ObjectWriter::set is operator[] with an index: a name already set keeps its
// place and takes the new value. append_new_member adds a name the caller knows is absent.
class ObjectWriter {
public:
    explicit ObjectWriter(Json &object);
    void set(std::string name, Json value);

private:
    Json &_object;
    std::unordered_map<std::string, std::size_t> _index;
};
void append_new_member(Json &object, std::string name, Json value);

// The one JSON writer of the program: wire lines and adverts, state and fixture files. Floats in
// the one written form (append_json_float, so NaN, Infinity and -Infinity for the non-finite
// values); integers in decimal; texts with \" \\ \b \f \n \r \t and lower-case \u escapes for
// the other control characters. The defaults are the wire form: compact, pure ASCII, members in
// insertion order.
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
// library prints it (its own float digits, null for non-finite floats).
std::string dump_compact(const Json &value);

// Quoted printed form of a text, as log lines show it: 'text', or "text" when it holds a
// single quote and no double quote; backslashes and unprintable characters escaped.
std::string repr(std::string_view text);
// The printed form of any value: texts as repr(), arrays "[a, b]", objects "{'k': v}", other
// values as their text form (None, True, 2.0).
std::string repr_value(const Json &value);

// Qt bridges. Objects become QVariantMap (insertion order is not kept by QVariantMap),
// arrays QVariantList, integers qint64, floats double, null an invalid QVariant.
QVariant to_qvariant(const Json &value);
Json from_qvariant(const QVariant &value);
QString qstr(const std::string &utf8);
// Lenient: a lone surrogate becomes "?" (for texts that only travel inside the program).
std::string utf8(const QString &text);
// Strict: nothing when the text holds a lone surrogate, which UTF-8 cannot represent.
std::optional<std::string> strict_utf8(const QString &text);

} // namespace sv::json
