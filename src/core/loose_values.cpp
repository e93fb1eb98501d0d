/*
 * Reads loosely typed values, held as Json or as QVariant, as truth values, integers, doubles and
 * text, and converts between the two representations. The QVariant overloads of to_int,
 * to_int_saturating and to_number check the type, turn the value into Json with from_qvariant and
 * hand it to the Json overload, so both sides follow one set of rules. Integer readings pass
 * through WideInt, which remembers on which side a value left the 64-bit range; the caller then
 * refuses or clamps it. The Json text functions mostly build on text_form and differ in their
 * words for null and booleans, in quoting and in escaping. No state is kept between calls.
 */
#include "loose_values.h"

#include "core/json_write.h"
#include "core/logging.h"
#include "core/utf8.h"

#include <QLocale>
#include <QVariantList>
#include <QVariantMap>

#include <charconv>
#include <cmath>
#include <limits>

namespace sv::values {

namespace {

int type_of(const QVariant &value) {
    return value.metaType().id();
}

// Whether a Qt value holds an integer, and of which signedness.
enum class Integral { none, signed_integer, unsigned_integer };

// Character-sized types such as QMetaType::UChar fall to none, so is_number and is_scalar are
// false for them and to_int yields nothing.
Integral integral_kind(const QVariant &value) {
    switch (type_of(value)) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::Long:
        return Integral::signed_integer;
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::ULong:
        return Integral::unsigned_integer;
    default:
        return Integral::none;
    }
}

} // namespace

// --- Kinds of a Qt value ----------------------------------------------------------------------

bool is_bool(const QVariant &value) {
    return type_of(value) == QMetaType::Bool;
}

bool is_text(const QVariant &value) {
    return type_of(value) == QMetaType::QString;
}

bool is_integer(const QVariant &value) {
    return integral_kind(value) != Integral::none;
}

bool is_real(const QVariant &value) {
    const int id = type_of(value);
    return id == QMetaType::Double || id == QMetaType::Float;
}

bool is_number(const QVariant &value) {
    return is_integer(value) || is_real(value);
}

bool is_scalar(const QVariant &value) {
    return is_bool(value) || is_text(value) || is_number(value);
}

bool is_list(const QVariant &value) {
    const int id = type_of(value);
    return id == QMetaType::QVariantList || id == QMetaType::QStringList;
}

bool is_map(const QVariant &value) {
    const int id = type_of(value);
    return id == QMetaType::QVariantMap || id == QMetaType::QVariantHash;
}

// --- Truth value --------------------------------------------------------------------------------

bool truth(const Json &value) {
    switch (value.type()) {
    case Json::value_t::null:
        return false;
    case Json::value_t::boolean:
        return value.get<bool>();
    case Json::value_t::number_integer:
        return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
        return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
        return value.get<double>() != 0.0; // NaN != 0 is true
    case Json::value_t::string:
        // Text is judged by its length alone: "0" and "false" are both true.
        return !value.get_ref<const std::string &>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
        return !value.empty();
    default:
        return false;
    }
}

bool truth(const QVariant &value) {
    if (!value.isValid() || value.isNull())
        return false;
    if (is_bool(value))
        return value.toBool();
    if (is_integer(value))
        return value.toLongLong() != 0 || value.toULongLong() != 0;
    if (is_real(value))
        return value.toDouble() != 0.0; // NaN counts as true
    if (is_text(value))
        return !value.toString().isEmpty();
    if (is_list(value))
        return !value.toList().isEmpty();
    if (is_map(value))
        return !value.toMap().isEmpty();
    // A valid value of another type is true without a look inside it, so an empty but non-null
    // QByteArray counts as true where an empty QString does not.
    return true;
}

// --- Integers and numbers -----------------------------------------------------------------------

namespace {

// A trimmed text read as an optional sign and what follows it.
struct Signed {
    bool negative = false;
    std::string_view body;
};

// Takes off one sign at most: "--5" leaves "-5" as the body, which the callers then refuse. The
// body is a view into the argument, so the callers keep their trimmed string alive while they use
// it.
Signed split_sign(std::string_view text) {
    if (!text.empty() && (text[0] == '+' || text[0] == '-'))
        return {text[0] == '-', text.substr(1)};
    return {false, text};
}

bool all_digits(std::string_view s) {
    // Without this a lone "+" or an empty text would pass as a number with no digits.
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// An integer that may lie beyond 64 bits: either its value, or the side of the range it left.
struct WideInt {
    std::int64_t value = 0;
    int beyond = 0; // -1 below the range, +1 above it, 0 inside
};

// Held unsigned so that magnitudes up to 2^64 - 1 can be compared with it directly. One more than
// this is the magnitude of the lowest std::int64_t.
constexpr auto kInt64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Cuts the fraction off towards zero: 2.9 gives 2 and -0.9 gives 0. NaN and the infinities have no
// integer at all, so even to_int_saturating yields nothing for them, while 1e300 is finite and
// counts as above the range.
std::optional<WideInt> wide_int_of_float(double value) {
    const double d = std::trunc(value);
    if (!std::isfinite(d))
        return std::nullopt;
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (d < -9223372036854775808.0)
        return WideInt{0, -1};
    // The two bounds differ on purpose: -2^63 itself fits and 2^63 does not. Both tests must come
    // before the cast, because casting a double outside the range is undefined behaviour.
    if (d >= 9223372036854775808.0)
        return WideInt{0, 1};
    return WideInt{static_cast<std::int64_t>(d)};
}

// Takes whole decimal numbers alone: "+42" gives 42, while "12.5" and "1e3" are refused although
// to_number reads them. The sign is set aside and the digits are read unsigned, because the
// magnitude of the lowest value, 2^63, does not fit a signed 64-bit integer.
std::optional<WideInt> wide_int_of_text(std::string_view text) {
    const std::string trimmed = utf8::trim(text);
    const auto [negative, body] = split_sign(trimmed);
    if (!all_digits(body))
        return std::nullopt;
    std::uint64_t magnitude = 0;
    auto res = std::from_chars(body.data(), body.data() + body.size(), magnitude);
    // The body is known to be all digits here, so this means a magnitude above 2^64 - 1, and the
    // sign alone tells which side of the range it lies on.
    if (res.ec == std::errc::result_out_of_range)
        return WideInt{0, negative ? -1 : 1};
    if (res.ec != std::errc() || res.ptr != body.data() + body.size())
        return std::nullopt;
    if (negative) {
        if (magnitude > kInt64Max + 1)
            return WideInt{0, -1};
        // Negated while still unsigned, where wrapping is defined. For "-9223372036854775808" the
        // magnitude is 2^63, 0 - 2^63 wraps to 2^63 again, and the cast gives the lowest
        // std::int64_t.
        return WideInt{static_cast<std::int64_t>(0 - magnitude)};
    }
    if (magnitude > kInt64Max)
        return WideInt{0, 1};
    return WideInt{static_cast<std::int64_t>(magnitude)};
}

std::optional<WideInt> wide_int(const Json &value) {
    switch (value.type()) {
    case Json::value_t::boolean:
        return WideInt{value.get<bool>() ? 1 : 0};
    case Json::value_t::number_integer:
        return WideInt{value.get<std::int64_t>()};
    // The JSON parser stores integers without a minus sign as unsigned, so a plain 5 comes this
    // way too, not just values above the signed range.
    case Json::value_t::number_unsigned: {
        const auto u = value.get<std::uint64_t>();
        if (u > kInt64Max)
            return WideInt{0, 1};
        return WideInt{static_cast<std::int64_t>(u)};
    }
    case Json::value_t::number_float:
        return wide_int_of_float(value.get<double>());
    case Json::value_t::string:
        return wide_int_of_text(value.get_ref<const std::string &>());
    default:
        return std::nullopt;
    }
}

std::optional<double> number_of_text(std::string_view text) {
    const std::string trimmed = utf8::trim(text);
    const auto [negative, body] = split_sign(trimmed);
    // A second sign has to be refused here: from_chars takes a leading minus itself, so "+-5"
    // would otherwise read as -5.
    if (body.empty() || body[0] == '+' || body[0] == '-')
        return std::nullopt;
    // from_chars also takes "nan(...)"; only the plain special names are numbers here.
    if (body.find('(') != std::string_view::npos)
        return std::nullopt;
    double d = 0.0;
    auto res =
        std::from_chars(body.data(), body.data() + body.size(), d, std::chars_format::general);
    // Checked before the error code, since from_chars sets the pointer past the matched text even
    // when the value is out of range: "1e999x" is refused here, "1e999" goes on. Text that is no
    // number leaves the pointer at the start and is refused here as well.
    if (res.ptr != body.data() + body.size())
        return std::nullopt;
    if (res.ec == std::errc::result_out_of_range) {
        // Overflow reads as infinity, underflow as zero, as a decimal literal would.
        const bool tiny = body.find_first_of("123456789") == std::string_view::npos ||
                          body.find("e-") != std::string_view::npos ||
                          body.find("E-") != std::string_view::npos;
        d = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (res.ec != std::errc()) {
        return std::nullopt;
    }
    // The sign goes back on last, so it also reaches the special values: "-inf" gives minus
    // infinity and "-0" a negative zero.
    return negative ? -d : d;
}

} // namespace

std::optional<std::int64_t> to_int(const Json &value) {
    const std::optional<WideInt> wide = wide_int(value);
    // A value outside the 64-bit range is refused, not clamped: 2^63 gives nothing here and the
    // highest std::int64_t from to_int_saturating.
    if (!wide || wide->beyond != 0)
        return std::nullopt;
    return wide->value;
}

std::optional<std::int64_t> to_int(const QVariant &value) {
    // from_qvariant turns a byte array, and other types that convert to text, into a JSON string.
    // Without this guard a QByteArray holding "5" would be read as the integer 5.
    if (!is_scalar(value))
        return std::nullopt;
    return to_int(from_qvariant(value));
}

std::optional<std::int64_t> to_int_saturating(const Json &value) {
    const std::optional<WideInt> wide = wide_int(value);
    if (!wide)
        return std::nullopt;
    if (wide->beyond > 0)
        return std::numeric_limits<std::int64_t>::max();
    if (wide->beyond < 0)
        return std::numeric_limits<std::int64_t>::min();
    return wide->value;
}

std::optional<std::int64_t> to_int_saturating(const QVariant &value) {
    if (!is_scalar(value))
        return std::nullopt;
    return to_int_saturating(from_qvariant(value));
}

// Unlike the integer readings, text may carry a fraction or an exponent here. Integers beyond 2^53
// are rounded to a nearby double: 9007199254740993 becomes 9007199254740992.
std::optional<double> to_number(const Json &value) {
    switch (value.type()) {
    case Json::value_t::boolean:
        return value.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer:
        return static_cast<double>(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
        return static_cast<double>(value.get<std::uint64_t>());
    case Json::value_t::number_float:
        return value.get<double>();
    case Json::value_t::string:
        return number_of_text(value.get_ref<const std::string &>());
    default:
        return std::nullopt;
    }
}

std::optional<double> to_number(const QVariant &value) {
    if (!is_scalar(value))
        return std::nullopt;
    return to_number(from_qvariant(value));
}

std::optional<int> to_plain_int32(const QVariant &value) {
    if (is_bool(value))
        return value.toBool() ? 1 : 0;
    if (is_number(value)) {
        const double number = value.toDouble();
        // Tested on the untruncated double, so 2147483647.5 is refused although its whole part
        // would fit. Keeping to this range is what makes the cast to int below well defined;
        // within it 2.9 becomes 2 and -2.9 becomes -2.
        if (!std::isfinite(number) || std::abs(number) > 2147483647.0)
            return std::nullopt;
        return is_real(value) ? int(std::trunc(number)) : value.toInt();
    }
    if (is_text(value)) {
        bool ok = false;
        // Base 10 is fixed, so "0x10" is refused. So is "2.9", although the number 2.9 is accepted
        // above.
        const int number = value.toString().trimmed().toInt(&ok, 10);
        if (ok)
            return number;
    }
    return std::nullopt;
}

// --- Text forms ---------------------------------------------------------------------------------

std::string text_form(const Json &value) {
    switch (value.type()) {
    case Json::value_t::string:
        return value.get_ref<const std::string &>();
    case Json::value_t::null:
        return "None";
    case Json::value_t::boolean:
        return value.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
        return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
        return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float:
        return float_text(value.get<double>());
    default:
        // Containers come out as compact JSON, so a null inside one reads null and not None:
        // [null,true] gives "[null,true]". The replace handler substitutes bytes that are not
        // UTF-8; the default one would throw on them.
        return value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

QString qtext_form(const Json &value) {
    return utf8::qstr(text_form(value));
}

std::string float_text(double value) {
    // JSON has no form for NaN and the infinities, so they are named here and append_float gets
    // finite values alone.
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value > 0 ? "inf" : "-inf";
    std::string out;
    sv::json::append_float(out, value);
    return out;
}

std::string text_of(const Json &value) {
    // A false value gives empty text: 0, false, null and [] all vanish, while the string "0" stays
    // "0".
    return truth(value) ? text_form(value) : std::string();
}

// Single quotes are the rule; double quotes are used when the text holds a single quote and no
// double one. So it's becomes "it's", and a'b"c becomes 'a\'b"c'.
std::string repr(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    const char quote = (has_single && !has_double) ? '"' : '\'';
    // Unprintable characters are escaped as every log line escapes text from outside; the
    // quote character is escaped on top of that.
    std::string out(1, quote);
    // Cuts the text at each quote character and escapes the pieces between. The backslash before a
    // quote is added outside escaped(), which would double it. The quote is ASCII, so a cut cannot
    // split a UTF-8 character.
    for (;;) {
        const std::size_t at = text.find(quote);
        out += sv::log::escaped(text.substr(0, at));
        if (at == std::string_view::npos)
            break;
        out += '\\';
        out += quote;
        text.remove_prefix(at + 1);
    }
    out += quote;
    return out;
}

// Recurses into containers, so nested strings are quoted and escaped and nested nulls read None,
// where text_form would give JSON: [1,"a",null] becomes [1, 'a', None].
std::string repr_value(const Json &value) {
    if (value.is_string())
        return repr(value.get_ref<const std::string &>());
    if (value.is_array()) {
        std::string out = "[";
        for (std::size_t i = 0; i < value.size(); ++i)
            out += (i ? ", " : "") + repr_value(value[i]);
        return out + "]";
    }
    if (value.is_object()) {
        std::string out = "{";
        bool first = true;
        for (const auto &[key, item] : value.items()) {
            out += (first ? "" : ", ") + repr(key) + ": " + repr_value(item);
            first = false;
        }
        return out + "}";
    }
    return text_form(value);
}

// Values other than strings are escaped too, because the JSON of a container holds its strings'
// non-ASCII characters as they are, format characters included. Backslashes in that JSON come out
// doubled.
std::string printed(const Json &value) {
    return value.is_string() ? repr(value.get_ref<const std::string &>())
                             : sv::log::escaped(text_form(value));
}

std::string wire_text(const Json &value) {
    // JSON's own words for null and the booleans; a number as the encoder writes it, a container
    // as JSON, a string as it stands: its text form.
    if (value.is_null() || value.is_boolean())
        return value.dump();
    return text_form(value);
}

QString qwire_text(const Json &value) {
    return utf8::qstr(wire_text(value));
}

QString wire_text(const QVariant &value) {
    if (is_text(value))
        return value.toString();
    return qwire_text(from_qvariant(value));
}

QString wire_text_of(const Json *value) {
    return value != nullptr && truth(*value) ? qwire_text(*value) : QString();
}

QString written_text(const Json *value) {
    // Empty but not null, unlike the QString() that wire_text_of returns, so isNull() tells the
    // two apart.
    if (value == nullptr || value->is_null())
        return QString(QLatin1String(""));
    if (value->is_boolean())
        return value->get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    // Whole doubles lose their decimal point: 5.0 gives "5". Larger ones such as 1e20, and
    // fractions such as 0.1, get the shortest digits that read back as the same double.
    if (value->is_number_float()) {
        const double number = value->get<double>();
        // Below 2^53 every whole double converts to an integer exactly.
        if (std::isfinite(number) && number == std::trunc(number) &&
            std::fabs(number) < 9007199254740992.0)
            return QString::number(static_cast<qint64>(number));
        return QString::number(number, 'g', QLocale::FloatingPointShortest);
    }
    return qtext_form(*value);
}

// Uses QVariant's own conversion, so a boolean reads "true" or "false", not the True and False of
// text_form.
QString plain_text(const QVariant &value) {
    if (!value.isValid() || value.isNull())
        return {};
    return value.toString();
}

QString plain_text_of(const QVariant &value) {
    // The truth test comes first, so false and 0 give an empty text instead of "false" and "0".
    return truth(value) ? plain_text(value) : QString();
}

// --- Between JSON and Qt values -----------------------------------------------------------------

QVariant to_qvariant(const Json &value) {
    switch (value.type()) {
    case Json::value_t::boolean:
        return value.get<bool>();
    case Json::value_t::number_integer:
        return QVariant::fromValue<qint64>(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
        return QVariant::fromValue<quint64>(value.get<std::uint64_t>());
    case Json::value_t::number_float:
        return value.get<double>();
    case Json::value_t::string:
        return utf8::qstr(value.get_ref<const std::string &>());
    case Json::value_t::array: {
        QVariantList list;
        list.reserve(static_cast<qsizetype>(value.size()));
        for (const auto &item : value)
            list.append(to_qvariant(item));
        return list;
    }
    case Json::value_t::object: {
        // A QVariantMap sorts by key, so the order of the members in the JSON object is not
        // carried over.
        QVariantMap map;
        for (const auto &[key, item] : value.items())
            map.insert(utf8::qstr(key), to_qvariant(item));
        return map;
    }
    default:
        return {};
    }
}

Json from_qvariant(const QVariant &value) {
    if (!value.isValid() || value.isNull())
        return nullptr;
    if (is_bool(value))
        return value.toBool();
    if (const Integral kind = integral_kind(value); kind != Integral::none)
        return kind == Integral::unsigned_integer ? Json(value.toULongLong())
                                                  : Json(value.toLongLong());
    if (is_real(value))
        return value.toDouble();
    // Covers QStringList as well: toList() makes each string a QVariant, which the recursion then
    // encodes.
    if (is_list(value)) {
        Json arr = Json::array();
        for (const QVariant &item : value.toList())
            arr.push_back(from_qvariant(item));
        return arr;
    }
    switch (type_of(value)) {
    case QMetaType::QString:
        return utf8::encode(value.toString());
    case QMetaType::QByteArray:
        // The bytes are taken as they are, with no check that they are UTF-8. Code that dumps the
        // result has to allow for that, as text_form does with its replace handler.
        return value.toByteArray().toStdString();
    case QMetaType::QVariantMap: {
        Json obj = Json::object();
        const QVariantMap map = value.toMap();
        // A map's keys are unique, so each is new.
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            sv::json::append_new_member(obj, utf8::encode(it.key()), from_qvariant(it.value()));
        return obj;
    }
    default:
        // Types with a text conversion, such as QUrl or QDate, become strings; the rest become
        // null, so a caller cannot tell them from a missing value.
        if (value.canConvert<QString>())
            return utf8::encode(value.toString());
        return nullptr;
    }
}

} // namespace sv::values
