/*
 * Converts JSON values between text, C++ numbers and strings, and Qt variants. Text comes in
 * through parse(), which scans it once for depth and bare number words, rewrites those words and
 * then lets the library's event parser drive a builder; it goes out through write(), whose Writer
 * appends to the caller's string while it walks the value. Both directions agree on NaN, Infinity
 * and -Infinity, so non-finite numbers survive a round trip. The loose conversions (to_int,
 * to_number, truth, text_form) accept several JSON types and share the white-space rules of
 * trim(). Several walks here recurse once per nesting level and so lean on the depth limit that
 * parse() enforces.
 */
#include "json_util.h"

#include "logging.h"

#include <QStringEncoder>
#include <QVariantList>
#include <QVariantMap>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sv::json {

namespace {

using Members = std::vector<std::pair<const std::string, Json>>;

// get_ref throws when the value is not an object, so callers make sure of the type first. Nothing
// here checks for a repeated name; that is left to the index or search of the caller.
Members &members_of(Json &object) {
    // The ordered object is a vector of members underneath; appending to it directly skips the
    // search for the name that every insertion through the object's own interface makes.
    return static_cast<Members &>(object.get_ref<Json::object_t &>());
}

// Decodes one UTF-8 sequence starting at text[pos]; returns the code point and its length.
// Invalid bytes decode as themselves (length 1), which never counts as white space.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t pos) {
    // An invalid or truncated sequence gives U+FFFD with length 1, so a caller always moves on by
    // at least one byte, and is_space() refuses that value.
    const auto b0 = static_cast<unsigned char>(text[pos]);
    if (b0 < 0x80)
        return {b0, 1};
    // The lead byte alone decides the length. Length 1 at this point means a continuation byte
    // (0x80 to 0xBF) with no lead, since ASCII has already returned.
    std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
    if (len == 1 || pos + len > text.size())
        return {0xFFFD, 1};
    // Keeps only the payload bits of the lead byte. For E2 80 83 the length is 3, the mask is 0xFF
    // >> 4 = 0x0F and cp starts as 2; the two following bytes make it 0x80 and then 0x2003, an em
    // space.
    char32_t cp = b0 & (0xFF >> (len + 1));
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(text[pos + i]);
        if ((b & 0xC0) != 0x80)
            return {0xFFFD, 1};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, len};
}

// Only ASCII digits count, and an empty text is refused, so a lone sign such as "-" does not pass
// for a number once its sign is removed.
bool all_digits(std::string_view s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

} // namespace

// Wider than JSON's own four blanks: it also takes the separators 0x1C to 0x1F, the no-break space
// and the Unicode spaces. The zero-width space U+200B and the byte-order mark are not in it, so
// trim() keeps them.
bool is_space(char32_t ch) {
    return (ch >= 0x09 && ch <= 0x0D) || (ch >= 0x1C && ch <= 0x20) || ch == 0x85 || ch == 0xA0 ||
           ch == 0x1680 || (ch >= 0x2000 && ch <= 0x200A) || ch == 0x2028 || ch == 0x2029 ||
           ch == 0x202F || ch == 0x205F || ch == 0x3000;
}

std::string trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto [cp, len] = decode_at(text, begin);
        if (!is_space(cp))
            break;
        begin += len;
    }
    // The end is trimmed backwards, but UTF-8 can only be decoded forwards, so each step first
    // finds where the last character begins.
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        // Steps back over continuation bytes to the lead byte, never past `begin`, so the part
        // already trimmed is not looked at again.
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        auto [cp, len] = decode_at(text, start);
        // The sequence must end exactly at `end`. With a space followed by a stray 0x80, the step
        // back lands on the space, whose length 1 does not reach `end`; trimming stops and the
        // stray byte is kept.
        if (start + len != end || !is_space(cp))
            break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

// Looking at single UTF-16 units is enough, because every character is_space() accepts lies below
// U+10000 and no surrogate is among them.
QString trim(const QString &text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && is_space(text.at(begin).unicode()))
        ++begin;
    while (end > begin && is_space(text.at(end - 1).unicode()))
        --end;
    return text.mid(begin, end - begin);
}

// Takes the shortest digits that read back as the same double and lays them out anew: positional
// for exponents from -4 to 15, scientific beyond. The value must be finite; append_json_float()
// and float_text() deal with the rest first. Zero gives "0.0", and negative zero keeps its sign.
void append_float(std::string &out, double value) {
    char sci[32];
    const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    const char *p = sci;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    // A shortest form has at most 17 significant digits, so they fit. The point is left out here
    // and put back where the chosen layout wants it.
    char digits[24];
    std::size_t count = 0;
    for (; p < res.ptr && *p != 'e'; ++p)
        if (*p != '.')
            digits[count++] = *p;
    int exponent = 0;
    // from_chars accepts a leading minus but not a plus, so the plus of "e+03" is stepped over.
    std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, exponent);
    // The limits in numbers: 0.0001 has exponent -4 and stays positional, while 0.00001 becomes
    // "1e-05"; 1e15 is written out in full, while 1e16 becomes "1e+16".
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            out += "0.";
            // For 0.0025 the digits are "25" and the exponent is -3, so two zeros go between the
            // point and the digits.
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out.append(digits, count);
        } else {
            const auto int_len = static_cast<std::size_t>(exponent) + 1;
            // A whole number: 1500 has digits "15" and exponent 3, so int_len is 4, two zeros are
            // filled in and the result is "1500.0". The ".0" keeps it a float when the text is
            // read again.
            if (count <= int_len) {
                out.append(digits, count);
                out.append(int_len - count, '0');
                out += ".0";
            } else {
                // The point falls inside the digits: 12.75 has digits "1275" and exponent 1, so
                // two digits go before the point and two after it.
                out.append(digits, int_len);
                out += '.';
                out.append(digits + int_len, count - int_len);
            }
        }
        return;
    }
    out += digits[0];
    if (count > 1) {
        out += '.';
        out.append(digits + 1, count - 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = exponent < 0 ? -exponent : exponent;
    // The exponent has at least two digits, so 1e-7 is written as "1e-07".
    if (magnitude < 10)
        out += '0';
    char exp_text[8];
    const auto exp_end = std::to_chars(exp_text, exp_text + sizeof exp_text, magnitude).ptr;
    out.append(exp_text, exp_end);
}

// These are exactly the spellings that scan() recognizes, so parse() reads back what is written
// here.
void append_json_float(std::string &out, double value) {
    if (std::isnan(value))
        out += "NaN";
    else if (std::isinf(value))
        out += value > 0 ? "Infinity" : "-Infinity";
    else
        append_float(out, value);
}

// Lower-case names, for text rather than JSON: parse() does not take them as numbers, though
// to_number() reads them from a string.
std::string float_text(double value) {
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value > 0 ? "inf" : "-inf";
    std::string out;
    append_float(out, value);
    return out;
}

// A string comes back bare, without quotes or escapes; null and booleans use Python's spellings.
// Arrays and objects are printed as JSON by the library, so inside them null is "null" again and a
// non-finite number is printed as null as well.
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
        // The replace handler puts U+FFFD in place of invalid UTF-8, where the library's default
        // would throw.
        return value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

QString qtext_form(const Json &value) {
    return qstr(text_form(value));
}

// Empty and zero count as false, everything else as true. The strings "0" and "false" are
// therefore true, since only their length matters.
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
        return !value.get_ref<const std::string &>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
        return !value.empty();
    default:
        return false;
    }
}

namespace {

// An integer that may lie beyond 64 bits: either its value, or the side of the range it left.
struct WideInt {
    // Has a meaning only while `beyond` is 0.
    std::int64_t value = 0;
    int beyond = 0; // -1 below the range, +1 above it, 0 inside
};

// Nothing means that the value is no integer at all; an integer that is merely too large still
// gives a result, with `beyond` set. This difference is what lets to_int() refuse such a number
// and to_int_saturating() clamp it.
std::optional<WideInt> wide_int(const Json &value) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    switch (value.type()) {
    case Json::value_t::boolean:
        return WideInt{value.get<bool>() ? 1 : 0};
    case Json::value_t::number_integer:
        return WideInt{value.get<std::int64_t>()};
    case Json::value_t::number_unsigned: {
        const auto u = value.get<std::uint64_t>();
        if (u > max)
            return WideInt{0, 1};
        return WideInt{static_cast<std::int64_t>(u)};
    }
    case Json::value_t::number_float: {
        // Fractions are cut toward zero: 3.9 gives 3 and -2.7 gives -2. Infinity and NaN have no
        // integer form and give nothing.
        const double d = std::trunc(value.get<double>());
        if (!std::isfinite(d))
            return std::nullopt;
        // 2^63 is exactly representable; anything at or beyond it does not fit.
        if (d < -9223372036854775808.0)
            return WideInt{0, -1};
        // Inclusive here but not at the lower end, because -2^63 is itself a valid int64 while the
        // largest is 2^63 - 1. Both checks must come before the cast, which is undefined for a
        // double out of range.
        if (d >= 9223372036854775808.0)
            return WideInt{0, 1};
        return WideInt{static_cast<std::int64_t>(d)};
    }
    case Json::value_t::string: {
        const std::string t = trim(value.get_ref<const std::string &>());
        // A view into `t`, which therefore has to stay alive until the parsing below is done.
        std::string_view body = t;
        bool negative = false;
        if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
            negative = body[0] == '-';
            body.remove_prefix(1);
        }
        // Checked before from_chars, which would stop quietly at the first character that is not a
        // digit. "3.5", "1 2" and "+-4" are refused here, so what can still go wrong below is the
        // size.
        if (!all_digits(body))
            return std::nullopt;
        std::uint64_t magnitude = 0;
        auto res = std::from_chars(body.data(), body.data() + body.size(), magnitude);
        // The digits exceed even 64 unsigned bits, so no magnitude is available and only the sign
        // tells which side was left.
        if (res.ec == std::errc::result_out_of_range)
            return WideInt{0, negative ? -1 : 1};
        if (res.ec != std::errc() || res.ptr != body.data() + body.size())
            return std::nullopt;
        if (negative) {
            // max + 1 is 2^63, the magnitude of the lowest int64, so "-9223372036854775808" still
            // fits.
            if (magnitude > max + 1)
                return WideInt{0, -1};
            // Negated while unsigned, where wrapping is defined: for 2^63 the result is 2^63
            // again, which the cast turns into the lowest int64. Negating after the cast would
            // overflow for that value.
            return WideInt{static_cast<std::int64_t>(0 - magnitude)};
        }
        if (magnitude > max)
            return WideInt{0, 1};
        return WideInt{static_cast<std::int64_t>(magnitude)};
    }
    default:
        return std::nullopt;
    }
}

} // namespace

// A value out of range gives nothing, just like one that is no integer; callers that need to tell
// the two apart can compare with to_int_saturating().
std::optional<std::int64_t> to_int(const Json &value) {
    const std::optional<WideInt> wide = wide_int(value);
    if (!wide || wide->beyond != 0)
        return std::nullopt;
    return wide->value;
}

// The string "99999999999999999999" gives the largest int64 here and nothing from to_int(). Only a
// value with no integer reading gives nothing.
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

// Integers beyond 2^53 may be rounded to the nearest double. Strings are trimmed and must be a
// number from end to end; arrays, objects and null give nothing.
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
    case Json::value_t::string: {
        const std::string t = trim(value.get_ref<const std::string &>());
        std::string_view body = t;
        bool negative = false;
        // The sign is taken off by hand because from_chars knows no leading plus.
        if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
            negative = body[0] == '-';
            body.remove_prefix(1);
        }
        // A second sign is refused here, because from_chars accepts a minus itself and would turn
        // "--5" into 5.
        if (body.empty() || body[0] == '+' || body[0] == '-')
            return std::nullopt;
        // from_chars also takes "nan(...)"; only the plain special names are numbers here.
        if (body.find('(') != std::string_view::npos)
            return std::nullopt;
        double d = 0.0;
        auto res =
            std::from_chars(body.data(), body.data() + body.size(), d, std::chars_format::general);
        // Tested before the range error, since from_chars also reports where it stopped for a
        // number out of range: "1e999x" is thus refused instead of read as infinity. Text that is
        // no number stops at the start and ends here too.
        if (res.ptr != body.data() + body.size())
            return std::nullopt;
        if (res.ec == std::errc::result_out_of_range) {
            // Overflow reads as infinity, underflow as zero, as a decimal literal would.
            const bool tiny = body.find_first_of("123456789") == std::string_view::npos ||
                              body.find("e-") != std::string_view::npos ||
                              body.find("E-") != std::string_view::npos;
            // from_chars leaves `d` unchanged on a range error, so the value is chosen here:
            // "1e-999" contains "e-" and gives 0, "1e999" does not and gives infinity.
            d = tiny ? 0.0 : std::numeric_limits<double>::infinity();
        } else if (res.ec != std::errc()) {
            return std::nullopt;
        }
        // Applied last, so that the sign also reaches the special results: "-inf" gives negative
        // infinity and "-0" gives negative zero.
        return negative ? -d : d;
    }
    default:
        return std::nullopt;
    }
}

namespace {

// What the one pass before parsing finds: whether the nesting stays within MAX_JSON_DEPTH, and the
// bare words NaN, Infinity and -Infinity standing as values. The JSON parser below knows no such
// words, so each is overwritten in a copy of the text by a "0" padded with blanks (offsets in
// error messages stay right), and its ordinal among the number tokens says which number the
// builder must replace.
struct NumberWord {
    std::size_t ordinal; // counts every number token of the text, the words included
    // Byte position in the text given to parse(); it holds for the rewritten copy as well, as that
    // has the same length.
    std::size_t offset;
    std::size_t length;
    double value;
};

struct Scan {
    bool too_deep = false;
    // In rising order of ordinal, which the builder relies on: it compares only the next entry
    // with each number. Incomplete when too_deep is set.
    std::vector<NumberWord> words;
};

// Decides where a bare word stops. A word must match as a whole, so "NaNs" is one unknown word
// that stays in the text and makes the parser fail.
bool is_word_end(char c) {
    switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case ',':
    case ':':
    case '[':
    case ']':
    case '{':
    case '}':
    case '"':
        return true;
    default:
        return false;
    }
}

// Brackets and words inside strings do not count; malformed text is left for the parser to
// reject. In text that parses, every run of characters up to a delimiter that begins with a digit
// or "-" is exactly one number token, so the ordinals match the parser's number callbacks.
Scan scan(std::string_view text) {
    // For [1,NaN,-2] the 1 takes ordinal 0, NaN is recorded with ordinal 1, offset 3 and length 3,
    // and -2 takes ordinal 2.
    Scan result;
    std::size_t depth = 0;
    std::size_t numbers = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string and an escaped backslash does not hide the quote after it.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            continue;
        case '[':
        case '{':
            // A depth equal to the limit is still accepted. Returning at once means that no value
            // is built for a text nested too deeply.
            if (++depth > MAX_JSON_DEPTH) {
                result.too_deep = true;
                return result;
            }
            continue;
        case ']':
        case '}':
            // Without this test a stray closing bracket would wrap the unsigned depth to a huge
            // number, and the text would be reported wrongly as the depth goes on being counted.
            if (depth > 0)
                --depth;
            continue;
        default:
            break;
        }
        if (is_word_end(c))
            continue;
        std::size_t end = i + 1;
        while (end < text.size() && !is_word_end(text[end]))
            ++end;
        const std::string_view word = text.substr(i, end - i);
        constexpr double inf = std::numeric_limits<double>::infinity();
        if (word == "NaN")
            result.words.push_back({numbers++, i, word.size(), std::nan("")});
        else if (word == "Infinity")
            result.words.push_back({numbers++, i, word.size(), inf});
        else if (word == "-Infinity")
            result.words.push_back({numbers++, i, word.size(), -inf});
        else if (c == '-' || (c >= '0' && c <= '9'))
            ++numbers;
        // The loop's own increment then lands on the delimiter itself, which must still be
        // examined, as it may be a bracket or an opening quote.
        i = end - 1;
    }
    return result;
}

// Builds the value from the parser's events. Objects keep their members in the order of first
// appearance and a repeated name takes its last value in its first place; names are found through
// a hash index once an object grows past a few members, so that wide objects cost linear time
// (the library's own builder searches every member for every name).
class Builder {
public:
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // Keeps a reference only, so the list has to outlive the builder.
    explicit Builder(const std::vector<NumberWord> &words)
        : _words(words) {}

    // Moves the value out, so it is meant for one call, after the parser has reported success.
    Json take() { return std::move(_root); }
    const std::string &error() const { return _error; }

    bool null() { return _value(nullptr); }
    bool boolean(bool value) { return _value(value); }
    // The three number callbacks all ask _number_word() first, because each call advances the
    // count that is matched with scan()'s ordinals. A replaced word arrives as the "0" put in its
    // place; when it is recognized the right side is not evaluated, so only one value is placed.
    bool number_integer(Json::number_integer_t value) { return _number_word() || _value(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return _number_word() || _value(value); }
    bool number_float(Json::number_float_t value, const string_t &) {
        return _number_word() || _value(value);
    }
    bool string(string_t &value) { return _value(std::move(value)); }
    bool binary(binary_t &) { return false; } // not produced by the JSON text format

    bool start_object(std::size_t) {
        _stack.push_back(_place(Json::object()));
        // Arrays get no index. The last index still belongs to the innermost object, because names
        // arrive only while that object is the innermost open container.
        _indexes.emplace_back();
        return true;
    }
    // Makes _slot point to where the value that follows belongs. Small objects are searched
    // directly; once the index exists it must list every member, so each new name goes into both.
    bool key(string_t &name) {
        Members &members = members_of(*_stack.back());
        Index &index = _indexes.back();
        if (index.empty() && members.size() < kIndexFrom) {
            for (auto &member : members) {
                if (member.first == name) {
                    _slot = &member.second;
                    return true;
                }
            }
            // Runs when the 16th distinct name arrives: the 15 present members and the new name at
            // position 15 are indexed together. From then on the index is not empty and the direct
            // search is not used again.
            if (members.size() + 1 == kIndexFrom) {
                for (std::size_t at = 0; at < members.size(); ++at)
                    index.emplace(members[at].first, at);
                index.emplace(name, members.size());
            }
        } else if (const auto found = index.find(name); found != index.end()) {
            _slot = &members[found->second].second;
            return true;
        } else {
            index.emplace(name, members.size());
        }
        // The name is moved only now, after the index has taken its own copy. Null holds the place
        // until the value arrives.
        members.emplace_back(std::move(name), nullptr);
        // Taken after the insertion, which may have moved the members to new memory.
        _slot = &members.back().second;
        return true;
    }
    bool end_object() {
        _stack.pop_back();
        _indexes.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        _stack.push_back(_place(Json::array()));
        return true;
    }
    bool end_array() {
        _stack.pop_back();
        return true;
    }
    // Returning false ends the parsing; the message is kept for parse() to hand on.
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &failure) {
        _error = failure.what();
        return false;
    }

private:
    using Index = std::unordered_map<std::string, std::size_t>;
    // Below this size a search compares at most 15 names, and no hash table is filled.
    static constexpr std::size_t kIndexFrom = 16;

    bool _value(Json &&value) {
        _place(std::move(value));
        return true;
    }
    // Puts a value where the text has it. An open container stays where it was placed: nothing
    // is added to its parent until it closes, so the pointer kept on the stack stays valid.
    Json *_place(Json &&value) {
        if (_stack.empty()) {
            _root = std::move(value);
            return &_root;
        }
        Json &parent = *_stack.back();
        // Appending may move the earlier items to new memory, but those are closed by now and no
        // pointer to them is kept.
        if (parent.is_array()) {
            auto &items = parent.get_ref<Json::array_t &>();
            items.push_back(std::move(value));
            return &items.back();
        }
        *_slot = std::move(value);
        return _slot;
    }
    // Whether the number now read stands for one of the bare words; places that value if so.
    bool _number_word() {
        // Advances for every number, word or not; skipping one would shift all later replacements.
        const std::size_t ordinal = _numbers++;
        if (_next_word < _words.size() && _words[_next_word].ordinal == ordinal)
            return _value(_words[_next_word++].value);
        return false;
    }

    const std::vector<NumberWord> &_words;
    std::size_t _next_word = 0;
    std::size_t _numbers = 0;
    Json _root;
    // Set by key() and used by the value right after it. Members of a nested object overwrite it,
    // which does no harm, since the outer object sets it again with its next name.
    Json *_slot = nullptr;
    // The open containers, outermost first; the last one receives the next value.
    std::vector<Json *> _stack;
    std::vector<Index> _indexes;
    std::string _error;
};

} // namespace

// On success `error` is left untouched. The scan comes before the library's parser because both
// the depth limit and the list of words must be known before the first event.
std::optional<Json> parse(std::string_view text, std::string *error) {
    // The parser would skip a leading byte-order mark silently; it is not JSON.
    if (text.starts_with("\xEF\xBB\xBF")) {
        if (error)
            *error = "unexpected byte-order mark";
        return std::nullopt;
    }
    const Scan found = scan(text);
    if (found.too_deep) {
        if (error)
            *error = "nesting deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
        return std::nullopt;
    }
    // Declared outside the block because `text` may become a view of it and is read until parsing
    // ends.
    std::string rewritten;
    if (!found.words.empty()) {
        rewritten.assign(text);
        for (const NumberWord &word : found.words) {
            // "NaN" becomes a zero and two blanks, "-Infinity" a zero and eight, so later offsets
            // in the list remain right while the words are replaced one after another.
            rewritten[word.offset] = '0';
            rewritten.replace(word.offset + 1, word.length - 1, word.length - 1, ' ');
        }
        text = rewritten;
    }
    Builder builder(found.words);
    try {
        if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
            if (error)
                *error = builder.error();
            return std::nullopt;
        }
    } catch (const std::exception &failure) {
        // Exceptions thrown while parsing or building are turned into the same failure result as a
        // syntax error.
        if (error)
            *error = failure.what();
        return std::nullopt;
    }
    return builder.take();
}

// Anything but an object is replaced by an empty one, so the previous value is lost. The writer
// keeps a reference: the object must outlive it, and members added or removed by another route
// would leave the index out of step.
ObjectWriter::ObjectWriter(Json &object)
    : _object(object) {
    if (!_object.is_object())
        _object = Json::object();
    const Members &members = members_of(_object);
    for (std::size_t at = 0; at < members.size(); ++at)
        _index.emplace(members[at].first, at);
}

void ObjectWriter::set(std::string name, Json value) {
    Members &members = members_of(_object);
    // One lookup both finds and reserves the place. The index copies the name, which leaves the
    // original free to be moved into the member. Setting a, b and a again leaves a first, with its
    // second value.
    const auto [slot, added] = _index.emplace(name, members.size());
    if (added)
        members.emplace_back(std::move(name), std::move(value));
    else
        members[slot->second].second = std::move(value);
}

// The object must already be one, as null is not converted. A name that is present would end up in
// it twice, since nothing is searched.
void append_new_member(Json &object, std::string name, Json value) {
    members_of(object).emplace_back(std::move(name), std::move(value));
}

// --- UTF-8 ----------------------------------------------------------------------------------

namespace {

// Decodes one well-formed UTF-8 sequence at text[pos]; length 0 when the bytes there are not
// one (a stray continuation byte, an overlong form, a surrogate, a truncated sequence). On
// failure `valid_prefix` tells how many bytes belong to the broken sequence, so that a caller
// skipping it re-examines the byte that broke it.
std::pair<char32_t, std::size_t> utf8_at(std::string_view text, std::size_t pos,
                                         std::size_t *valid_prefix = nullptr) {
    // Stricter than decode_at(): it accepts only well-formed sequences, so the bytes it passes can
    // be copied to output unchanged.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(pos);
    if (valid_prefix)
        *valid_prefix = 1;
    if (b0 < 0x80)
        return {b0, 1};
    std::size_t len = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
    // C0 and C1 are left out, since they could only begin overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        // The second byte is narrowed for four lead bytes: after E0 it excludes overlong forms,
        // after ED the surrogates, after F0 overlong forms again, and after F4 everything above
        // U+10FFFF.
        if (b0 == 0xE0)
            lo = 0xA0;
        else if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0)
            lo = 0x90;
        else if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        return {0, 0};
    }
    for (std::size_t i = 1; i < len; ++i) {
        if (pos + i >= text.size())
            return {0, 0};
        const unsigned char b = byte(pos + i);
        const bool ok = i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok)
            return {0, 0};
        cp = (cp << 6) | (b & 0x3F);
        // For E2 82 41 the prefix grows to 2 before 41 fails, so a caller that skips it goes on at
        // the letter "A" and does not lose it.
        if (valid_prefix)
            *valid_prefix = i + 1;
    }
    return {cp, len};
}

} // namespace

// Broken sequences vanish without a mark, and what remains is well-formed: "a", E2, 82, "b"
// becomes "ab". The output is never longer than the input, so one reservation is enough.
std::string drop_invalid_utf8(std::string_view data) {
    std::string out;
    out.reserve(data.size());
    std::size_t pos = 0;
    while (pos < data.size()) {
        const auto b0 = static_cast<unsigned char>(data[pos]);
        if (b0 < 0x80) {
            // Runs of ASCII are by far the common case.
            std::size_t end = pos + 1;
            while (end < data.size() && static_cast<unsigned char>(data[end]) < 0x80)
                ++end;
            out.append(data.substr(pos, end - pos));
            pos = end;
            continue;
        }
        std::size_t broken = 1;
        const std::size_t len = utf8_at(data, pos, &broken).second;
        if (len == 0) {
            // At least 1 even for a stray byte, so the loop always advances.
            pos += broken;
            continue;
        }
        out.append(data.substr(pos, len));
        pos += len;
    }
    return out;
}

// --- Writing --------------------------------------------------------------------------------

namespace {

// One write(): the options, the output and the nesting depth (for the indent).
class Writer {
public:
    // No indent is kept as -1 and means a single line; a negative indent given by the caller is
    // raised to 0, which means line breaks without blanks. With an indent, a name is followed by
    // ": " even when `compact` is set. Options and output are held by reference.
    Writer(const WriteOptions &options, std::string &out)
        : _indent(options.indent ? std::max(0, *options.indent) : -1)
        , _item_space(_indent < 0 && !options.compact)
        , _key_space(_indent >= 0 || !options.compact)
        , _options(options)
        , _out(out) {}

    // Calls itself for each nested value and appends as it goes, so after an exception the output
    // still holds the part already written.
    void value(const Json &value) {
        switch (value.type()) {
        case Json::value_t::null:
            _out += "null";
            return;
        case Json::value_t::boolean:
            _out += value.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer:
            _integer(value.get<std::int64_t>());
            return;
        case Json::value_t::number_unsigned:
            // Kept apart from the signed case, because values above the int64 maximum would turn
            // negative there.
            _integer(value.get<std::uint64_t>());
            return;
        case Json::value_t::number_float:
            append_json_float(_out, value.get<double>());
            return;
        case Json::value_t::string:
            _string(value.get_ref<const std::string &>());
            return;
        case Json::value_t::array:
            _array(value);
            return;
        case Json::value_t::object:
            _object(value);
            return;
        default:
            throw WriteError(WriteError::Reason::binary_value, "Value has no JSON form");
        }
    }

private:
    template <typename Integer> void _integer(Integer value) {
        char text[24];
        const auto end = std::to_chars(text, text + sizeof text, value).ptr;
        _out.append(text, end);
    }

    void _array(const Json &value) {
        // Returns early for more than looks: the depth is raised by the first _separator() and
        // lowered by _close(), so closing without any item would take the unsigned depth below
        // zero.
        if (value.empty()) {
            _out += "[]";
            return;
        }
        _out += '[';
        bool first = true;
        for (const Json &item : value) {
            _separator(first);
            this->value(item);
        }
        _close(']');
    }

    void _object(const Json &value) {
        if (value.empty()) {
            _out += "{}";
            return;
        }
        _out += '{';
        bool first = true;
        const auto member = [&](const std::string &key, const Json &item) {
            _separator(first);
            _string(key);
            _out += ':';
            if (_key_space)
                _out += ' ';
            this->value(item);
        };
        if (_options.sort_keys) {
            // Sorts iterators, so that neither the members are copied nor the value's own order is
            // changed.
            std::vector<Json::const_iterator> members;
            members.reserve(value.size());
            for (auto it = value.begin(); it != value.end(); ++it)
                members.push_back(it);
            // UTF-8 byte order is code point order.
            std::sort(members.begin(), members.end(),
                      [](const auto &a, const auto &b) { return a.key() < b.key(); });
            for (const auto &it : members)
                member(it.key(), it.value());
        } else {
            for (auto it = value.begin(); it != value.end(); ++it)
                member(it.key(), it.value());
        }
        _close('}');
    }

    // Before an item: the separator from the one before it, and with an indent a new line.
    void _separator(bool &first) {
        // The first item opens the level instead of writing a comma, which pairs this increment
        // with the decrement in _close().
        if (first) {
            first = false;
            ++_depth;
        } else {
            _out += ',';
            if (_item_space)
                _out += ' ';
        }
        _newline();
    }

    void _close(char bracket) {
        // Lowered before the line break, so that the bracket lines up with the line that opened
        // it.
        --_depth;
        _newline();
        _out += bracket;
    }

    void _newline() {
        if (_indent < 0)
            return;
        _out += '\n';
        // With an indent of 2, an item at depth 3 is preceded by 6 blanks.
        _out.append(static_cast<std::size_t>(_indent) * _depth, ' ');
    }

    // Writes exactly four hex digits, so the value must be at most 0xFFFF; characters above that
    // come as two surrogates.
    void _u_escape(unsigned value) {
        static constexpr char hex[] = "0123456789abcdef";
        const char text[6] = {'\\',
                              'u',
                              hex[(value >> 12) & 0xF],
                              hex[(value >> 8) & 0xF],
                              hex[(value >> 4) & 0xF],
                              hex[value & 0xF]};
        _out.append(text, sizeof text);
    }

    void _string(std::string_view text);
    // The character at text[pos] (not plain ASCII): written escaped, or as its UTF-8 bytes
    // without ensure_ascii. Returns its length.
    std::size_t _character(std::string_view text, std::size_t pos);

    int _indent;
    bool _item_space; // ", " between items rather than ","
    bool _key_space;  // ": " after a name rather than ":"
    const WriteOptions &_options;
    std::string &_out;
    std::size_t _depth = 0;
};

void Writer::_string(std::string_view text) {
    // Bytes below `plain_end` need no escape, except the controls, the quote and the backslash:
    // printable ASCII, and DEL too without ensure_ascii (other characters go one by one).
    const unsigned char plain_end = _options.ensure_ascii ? 0x7F : 0x80;
    _out += '"';
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Copy a run that needs no escape in one go.
        std::size_t run = pos;
        while (run < text.size()) {
            const auto u = static_cast<unsigned char>(text[run]);
            if (u < 0x20 || u >= plain_end || u == '"' || u == '\\')
                break;
            ++run;
        }
        if (run > pos) {
            _out.append(text.substr(pos, run - pos));
            pos = run;
            continue;
        }
        // The length returned is at least 1, even for a broken byte, so the loop ends.
        pos += _character(text, pos);
    }
    _out += '"';
}

std::size_t Writer::_character(std::string_view text, std::size_t pos) {
    const char c = text[pos];
    switch (c) {
    case '"':
    case '\\':
        _out += '\\';
        _out += c;
        return 1;
    case '\b':
        _out += "\\b";
        return 1;
    case '\f':
        _out += "\\f";
        return 1;
    case '\n':
        _out += "\\n";
        return 1;
    case '\r':
        _out += "\\r";
        return 1;
    case '\t':
        _out += "\\t";
        return 1;
    default:
        break;
    }
    // Besides characters beyond ASCII, control characters without a short escape get here; they
    // decode as themselves and end up as a four-digit escape.
    auto [cp, len] = utf8_at(text, pos);
    if (len == 0) {
        if (_options.strict_utf8)
            throw WriteError(WriteError::Reason::invalid_utf8, "text is not valid UTF-8");
        // A broken byte can only come from a careless caller; it is written as the replacement
        // character rather than as invalid output.
        cp = 0xFFFD;
        // Only one byte is consumed, so each further byte of a broken sequence gets a replacement
        // of its own: E2 82 before "A" gives two of them.
        len = 1;
        if (!_options.ensure_ascii) {
            // Written out here, as the copy further down would take the broken byte from the text.
            _out += "\xEF\xBF\xBD";
            return len;
        }
    }
    if (!_options.ensure_ascii && cp >= 0x7F) {
        _out.append(text.substr(pos, len));
    } else if (cp > 0xFFFF) {
        // Splits the character into a surrogate pair: U+1F600 leaves 0xF600, whose upper bits 0x3D
        // give D83D and whose lower ten bits 0x200 give DE00.
        const char32_t v = cp - 0x10000;
        _u_escape(0xD800 + static_cast<unsigned>(v >> 10));
        _u_escape(0xDC00 + static_cast<unsigned>(v & 0x3FF));
    } else {
        _u_escape(static_cast<unsigned>(cp));
    }
    return len;
}

} // namespace

// Appends to `out` without clearing it. If a WriteError is thrown, the text written up to then
// stays there.
void write(std::string &out, const Json &value, const WriteOptions &options) {
    Writer(options, out).value(value);
}

std::string write(const Json &value, const WriteOptions &options) {
    std::string out;
    out.reserve(256);
    write(out, value, options);
    return out;
}

// Uses the library's printer rather than Writer: non-ASCII characters are escaped, invalid UTF-8
// is replaced, no blanks follow the separators, and non-finite numbers become null instead of the
// bare words.
std::string dump_compact(const Json &value) {
    return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

std::string repr(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    // Single quotes, unless the text contains a single quote and no double one. An escaped quote
    // is therefore needed only when both kinds occur.
    const char quote = (has_single && !has_double) ? '"' : '\'';
    // Unprintable characters are escaped as every log line escapes text from outside; the
    // quote character is escaped on top of that.
    std::string out(1, quote);
    for (;;) {
        // Cuts the text at each quote character, so the pieces go through the log's escaping while
        // the backslash added for the quote does not. Without a further quote, substr takes the
        // whole rest.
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

// Strings are quoted at every level, unlike in text_form(), which gives a top-level string bare.
// An object with the name a and the array of 1 and null reads {'a': [1, None]}.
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

// Null becomes an invalid QVariant, which from_qvariant() turns back into null.
QVariant to_qvariant(const Json &value) {
    switch (value.type()) {
    case Json::value_t::boolean:
        return value.get<bool>();
    case Json::value_t::number_integer:
        return QVariant::fromValue<qint64>(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
        // parse() yields every integer without a minus sign as unsigned, so even a small one such
        // as 5 arrives in Qt as quint64.
        return QVariant::fromValue<quint64>(value.get<std::uint64_t>());
    case Json::value_t::number_float:
        return value.get<double>();
    case Json::value_t::string:
        return qstr(value.get_ref<const std::string &>());
    case Json::value_t::array: {
        QVariantList list;
        list.reserve(static_cast<qsizetype>(value.size()));
        for (const auto &item : value)
            list.append(to_qvariant(item));
        return list;
    }
    case Json::value_t::object: {
        // QVariantMap sorts by key, so the order of the members is lost on this way.
        QVariantMap map;
        for (const auto &[key, item] : value.items())
            map.insert(qstr(key), to_qvariant(item));
        return map;
    }
    default:
        return {};
    }
}

Json from_qvariant(const QVariant &value) {
    if (!value.isValid() || value.isNull())
        return nullptr;
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::Long:
        return value.toLongLong();
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::ULong:
        return value.toULongLong();
    case QMetaType::Double:
    case QMetaType::Float:
        return value.toDouble();
    case QMetaType::QString:
        return utf8(value.toString());
    case QMetaType::QByteArray:
        // The bytes are taken over unchecked. If they are not valid UTF-8, it shows only when the
        // value is written, as a replacement character or, with strict_utf8, as an exception.
        return value.toByteArray().toStdString();
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        Json arr = Json::array();
        for (const QVariant &item : value.toList())
            arr.push_back(from_qvariant(item));
        return arr;
    }
    case QMetaType::QVariantMap: {
        Json obj = Json::object();
        // Kept in a variable because toMap() returns a new map for each call, and both iterators
        // of the loop must come from the same one.
        const QVariantMap map = value.toMap();
        // A map's keys are unique, so each is new.
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            append_new_member(obj, utf8(it.key()), from_qvariant(it.value()));
        return obj;
    }
    default:
        // Other types are kept as text where Qt can convert them; a type with no text form becomes
        // null rather than an error.
        if (value.canConvert<QString>())
            return utf8(value.toString());
        return nullptr;
    }
}

// The length is passed along, so zero bytes inside the text do not end it. Invalid UTF-8 becomes
// U+FFFD.
QString qstr(const std::string &utf8_text) {
    return QString::fromUtf8(utf8_text.data(), static_cast<qsizetype>(utf8_text.size()));
}

// An unpaired surrogate is not reported here; use strict_utf8() where the text must be carried
// over exactly.
std::string utf8(const QString &text) {
    return text.toStdString();
}

std::optional<std::string> strict_utf8(const QString &text) {
    // Stateless makes a high surrogate at the very end an error at once, instead of being held
    // back for a following call.
    QStringEncoder encoder(QStringEncoder::Utf8, QStringEncoder::Flag::Stateless);
    // The encoder returns a proxy that does its work on conversion to QByteArray. The type is
    // spelled out so that the encoding has happened before hasError() is asked.
    const QByteArray bytes = encoder(text);
    if (encoder.hasError())
        return std::nullopt;
    return bytes.toStdString();
}

} // namespace sv::json
