#pragma once
// The value rules of loosely typed input, for decoded JSON and for Qt values (what QML and the
// server application pass in): how a value reads as a truth value, a number, an integer or a
// text. The JSON conversions themselves (text_form, truth, to_int, to_number, repr, repr_value)
// live in core/json_util.h; this module adds the named variants that callers need and gives
// QVariant the same rules, so that no caller keeps a copy of its own. Stateless; safe on any
// thread.

#include "core/json_util.h"

#include <QString>
#include <QVariant>

#include <cstdint>
#include <optional>
#include <string>

namespace sv::values {

using Json = sv::json::Json;

// --- JSON -------------------------------------------------------------------------------------

// "The text of" a value: the empty text when its truth value is false (null, false, 0, "", []
// and {}), else its text form (so true gives "True").
std::string text_of(const Json &value);

// The text a person expects of a value read from the wire: a string as it stands, any other
// value as its JSON text (true, 5, 2.5, null, [1,2]). Names, messages and versions that a
// peer sends are shown and compared this way.
std::string wire_text(const Json &value);
QString qwire_text(const Json &value);

// wire_text, but the empty text when the value is absent or its truth value is false.
QString wire_text_of(const Json *value);

// The text of a setting as a person writes it: absent or null gives the empty text, a whole
// float its integer digits ("9000"), a boolean "true" or "false", a fractional float its
// shortest form ("2.5"), anything else its text form.
QString written_text(const Json *value);

// How a log line's "%r" shows a wire value: a text as repr() quotes it, any other value as its
// text form with unprintable characters escaped (so ["a"] stays ["a"]). Unlike
// json::repr_value, the texts inside an array or object are not re-quoted.
std::string printed(const Json &value);

// --- Qt values --------------------------------------------------------------------------------

// Kinds of a QVariant by its stored type (never by what it could be converted to).
bool is_bool(const QVariant &value);
bool is_text(const QVariant &value);
bool is_integer(const QVariant &value); // any integral type, signed or unsigned
bool is_real(const QVariant &value);    // double or float
bool is_number(const QVariant &value);  // is_integer or is_real; booleans are not numbers
bool is_scalar(const QVariant &value);  // boolean, text or number
bool is_list(const QVariant &value);    // QVariantList or QStringList
bool is_map(const QVariant &value);     // QVariantMap or QVariantHash

// Truth value, as for JSON: invalid, null, false, numeric zero, "", empty lists and maps are
// false; everything else (NaN included) is true.
bool truth(const QVariant &value);

// Number and integer conversion, as for JSON, of a scalar; lists, maps, invalid and null
// values and other types fail.
std::optional<double> to_number(const QVariant &value);
std::optional<std::int64_t> to_int(const QVariant &value);
// to_int for values that have no range of their own (a tracker's rise): beyond 64 bits a value
// gives the nearest 64-bit bound, never a failure or a wrapped number (json::to_int_saturating).
std::optional<std::int64_t> to_int_saturating(const QVariant &value);

// A narrower integer reading for settings that take a plain 32-bit number (a port): booleans
// 1 and 0; numbers within 32 bits, reals cut toward zero; a text that, trimmed, is ASCII digits
// with an optional sign, without the "_" and the other scripts' digits that to_int accepts.
// Anything else, and anything beyond 32 bits, fails.
std::optional<int> to_plain_int32(const QVariant &value);

// wire_text of a Qt value: a text as it stands, anything else as its JSON text.
QString wire_text(const QVariant &value);

// The plain text of a setting: invalid or null gives the empty text, anything else Qt's own
// text of it (a text as it stands, a number in decimal, "true"/"false"); lists and maps give
// the empty text.
QString plain_text(const QVariant &value);
// plain_text, but the empty text when the truth value is false (0 and false included).
QString plain_text_of(const QVariant &value);

} // namespace sv::values
