#pragma once
// The value rules of loosely typed input, for decoded JSON and for Qt values (what QML and the
// server application pass in): how a value reads as a truth value, an integer, a number or a
// text. Each rule is written once, its QVariant form beside the JSON one where Qt values need it,
// so that no caller keeps a copy of its own. Stateless; safe on any thread.
//
// Which text of a value serves what (the q... forms give the same as a QString):
//
//   form                        e.g.                  serves
//   --------------------------  --------------------  -------------------------------------------
//   json::write (json_write.h)  {"k":[1,2.0,"x"]}     the wire, adverts, state and fixture files
//   text_form, float_text       None True 2.0 nan x   log "%s"; ids and names read from the wire
//                                                     and from files
//   text_of                     "" when false         optional names and ids (login fields)
//   repr, repr_value            'x' None ['x', 1]     log "%r"
//   printed                     'x' ["x",1]           log "%r" of a wire value
//   wire_text, wire_text_of     x true null [1,2]     labels: a peer's names, messages, versions
//   written_text                9000 true 2.5         labels: a setting from a map, as typed
//   plain_text, plain_text_of   Qt's own text         labels: a setting from QML or the server

#include "core/json_read.h"

#include <QString>
#include <QVariant>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sv::values {

using Json = sv::json::Json;

// --- Kinds of a Qt value, by its stored type (never by what it could be converted to) ----------

bool is_bool(const QVariant &value);
bool is_text(const QVariant &value);
bool is_integer(const QVariant &value); // any integral type, signed or unsigned
bool is_real(const QVariant &value);    // double or float
bool is_number(const QVariant &value);  // is_integer or is_real; booleans are not numbers
bool is_scalar(const QVariant &value);  // boolean, text or number
bool is_list(const QVariant &value);    // QVariantList or QStringList
bool is_map(const QVariant &value);     // QVariantMap or QVariantHash

// --- Truth value --------------------------------------------------------------------------------

// Null (an invalid or null QVariant), false, 0, 0.0, "", [] and {} are false; everything else is
// true, NaN and the texts "false", "0" and " " among them.
bool truth(const Json &value);
bool truth(const QVariant &value);

// --- Integers and numbers -----------------------------------------------------------------------

// Integers as they are, booleans 1/0, floats truncated toward zero (NaN, infinities and values
// beyond 64 bits fail), text trimmed then [+-] and ASCII digits. Null, arrays and objects fail,
// and so do Qt values that are not scalars. Digit separators and digits of other scripts are not
// read: no peer writes them.
std::optional<std::int64_t> to_int(const Json &value);
std::optional<std::int64_t> to_int(const QVariant &value);
// to_int for values that have no range of their own (a tracker's rise): a number or whole-number
// text beyond 64 bits gives the nearest 64-bit bound instead of failing. What to_int refuses
// otherwise (NaN, infinities, other text, null, arrays, objects) still fails.
std::optional<std::int64_t> to_int_saturating(const Json &value);
std::optional<std::int64_t> to_int_saturating(const QVariant &value);

// Numbers and booleans; text trimmed then an ASCII decimal literal ("5.", ".5", "1e3") or
// nan/inf/infinity in any letter case with an optional sign. Null, arrays and objects fail, and
// so do Qt values that are not scalars.
std::optional<double> to_number(const Json &value);
std::optional<double> to_number(const QVariant &value);

// A narrower integer reading for settings that take a plain 32-bit number (a port): booleans
// 1 and 0; numbers within 32 bits, reals cut toward zero; a text that, trimmed, is ASCII digits
// with an optional sign. Anything else, and anything beyond 32 bits, fails.
std::optional<int> to_plain_int32(const QVariant &value);

// --- Text forms (see the table above) -----------------------------------------------------------

// A string as is; null "None"; booleans "True"/"False"; integers in decimal; floats as
// float_text; arrays and objects as compact JSON.
std::string text_form(const Json &value);
QString qtext_form(const Json &value);
// A float in the one written form (json::append_float: "2.0", "0.5", "1e+16"), and "nan",
// "inf" and "-inf" for the non-finite values.
std::string float_text(double value);

// The empty text when the value's truth value is false, else its text form (so true gives
// "True").
std::string text_of(const Json &value);

// Quoted printed form of a text: 'text', or "text" when it holds a single quote and no double
// quote; backslashes and unprintable characters escaped.
std::string repr(std::string_view text);
// The printed form of any value: texts as repr(), arrays "[a, b]", objects "{'k': v}", other
// values as their text form (None, True, 2.0).
std::string repr_value(const Json &value);
// A text as repr() quotes it, any other value as its text form with unprintable characters
// escaped (so ["a"] stays ["a"]): unlike repr_value, the texts inside an array or object are not
// re-quoted.
std::string printed(const Json &value);

// The text a person expects of a value read from the wire: a string as it stands, any other
// value as its JSON text (true, 5, 2.5, null, [1,2]).
std::string wire_text(const Json &value);
QString qwire_text(const Json &value);
QString wire_text(const QVariant &value);
// wire_text, but the empty text when the value is absent or its truth value is false.
QString wire_text_of(const Json *value);

// The text of a setting as a person writes it: absent or null gives the empty text, a whole
// float its integer digits ("9000"), a boolean "true" or "false", a fractional float its
// shortest form ("2.5"), anything else its text form.
QString written_text(const Json *value);

// The plain text of a setting: invalid or null gives the empty text, anything else Qt's own
// text of it (a text as it stands, a number in decimal, "true"/"false"); lists and maps give
// the empty text.
QString plain_text(const QVariant &value);
// plain_text, but the empty text when the truth value is false (0 and false included).
QString plain_text_of(const QVariant &value);

// --- Between JSON and Qt values -----------------------------------------------------------------

// Objects become QVariantMap (insertion order is not kept by QVariantMap), arrays QVariantList,
// integers qint64 or quint64 as the value holds them, floats double, null an invalid QVariant.
QVariant to_qvariant(const Json &value);
// Invalid and null give null; booleans, integers, reals, texts, byte arrays, lists and
// QVariantMap their JSON counterparts; another type its text where Qt has one, else null.
Json from_qvariant(const QVariant &value);

} // namespace sv::values
