/*
 * Turns a JSON value into text by appending to a string the caller owns. Both write() overloads
 * end in a short-lived Writer, which walks the value recursively: containers call back into
 * value() for their items, and scalars, names and floats are appended as they are met. Nesting
 * depth is the one piece of state that changes during the walk, and it has to be balanced between
 * the first separator of a container and its closing bracket. The float functions stand apart from
 * the class, so other code can produce the same digits. dump_compact() bypasses all this and uses
 * the JSON library's own printer.
 */
#include "json_write.h"

#include "utf8.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace sv::json {

// Lets to_chars find the shortest round-trip digits in scientific form, then splits that text into
// sign, digits and exponent and lays it out again. Zero needs no special case: its digit is "0"
// with exponent 0, giving "0.0", and negative zero keeps its sign.
void append_float(std::string &out, double value) {
    // The longest shortest-form double takes 24 characters (sign, 17 digits, point, "e-308"), so
    // the conversion fits and its error code is not consulted.
    char sci[32];
    const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    const char *p = sci;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    char digits[24];
    std::size_t count = 0;
    for (; p < res.ptr && *p != 'e'; ++p)
        if (*p != '.')
            digits[count++] = *p;
    int exponent = 0;
    // from_chars accepts a minus sign but not a plus, so a plus after the 'e' must be skipped.
    std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, exponent);
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            out += "0.";
            // 1.5e-4 has digits "15" and exponent -4: three zeros follow "0.", giving 0.00015.
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out.append(digits, count);
        } else {
            // Digits before the point. 1.5e3 needs 4 but has 2, so it is padded to 1500.0;
            // 1.2345e2 needs 3 and is split into 123.45.
            const auto int_len = static_cast<std::size_t>(exponent) + 1;
            if (count <= int_len) {
                out.append(digits, count);
                out.append(int_len - count, '0');
                out += ".0";
            } else {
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
    // Pads the exponent to two digits, so 1.5e-7 becomes 1.5e-07; three-digit exponents are
    // written as they are.
    if (magnitude < 10)
        out += '0';
    char exp_text[8];
    const auto exp_end = std::to_chars(exp_text, exp_text + sizeof exp_text, magnitude).ptr;
    out.append(exp_text, exp_end);
}

void append_json_float(std::string &out, double value) {
    // Non-finite values must be caught here, because append_float() expects digits and an exponent
    // to take apart.
    if (std::isnan(value))
        out += "NaN";
    else if (std::isinf(value))
        out += value > 0 ? "Infinity" : "-Infinity";
    else
        append_float(out, value);
}

namespace {

// One write(): the options, the output and the nesting depth (for the indent).
class Writer {
public:
    Writer(const WriteOptions &options, std::string &out)
        : _indent(options.indent ? std::max(0, *options.indent) : -1)
        , _item_space(_indent < 0 && !options.compact)
        , _key_space(_indent >= 0 || !options.compact)
        , _options(options)
        , _out(out) {}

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

    // The opening bracket, or both brackets of an empty container. Whether items follow.
    bool _open(const Json &value, char open, char close) {
        _out += open;
        if (!value.empty())
            return true;
        _out += close;
        return false;
    }

    void _array(const Json &value) {
        // An empty container returns before any _separator() call, so _depth was never raised and
        // _close() must not run.
        if (!_open(value, '[', ']'))
            return;
        bool first = true;
        for (const Json &item : value) {
            _separator(first);
            this->value(item);
        }
        _close(']');
    }

    void _object(const Json &value) {
        if (!_open(value, '{', '}'))
            return;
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
            // Sorts iterators rather than members, so no names or subtrees are copied; the value
            // is const here, so they stay valid.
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
        if (first) {
            first = false;
            // Depth rises with the first item, not with the bracket; _close() takes it back once.
            ++_depth;
        } else {
            _out += ',';
            // With an indent a line break follows the comma, so a space here would trail at the
            // end of the line.
            if (_item_space)
                _out += ' ';
        }
        _newline();
    }

    void _close(char bracket) {
        // Lowered before the line break so that the bracket lines up with the line that opened the
        // container.
        --_depth;
        _newline();
        _out += bracket;
    }

    void _newline() {
        if (_indent < 0)
            return;
        _out += '\n';
        _out.append(static_cast<std::size_t>(_indent) * _depth, ' ');
    }

    // Writes exactly four hex digits and drops higher bits, so larger code points must be split
    // into surrogates first.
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
        // At least one byte is consumed even for broken input, so the loop always advances.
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
    // What arrives here is a control character without a short escape, DEL under ensure_ascii, or
    // a byte of 0x80 and up.
    auto [cp, len] = utf8::sequence_at(text, pos);
    if (len == 0) {
        if (_options.strict_utf8)
            throw WriteError(WriteError::Reason::invalid_utf8, "text is not valid UTF-8");
        // A broken byte can only come from a careless caller; it is written as the replacement
        // character rather than as invalid output.
        cp = 0xFFFD;
        len = 1;
        if (!_options.ensure_ascii) {
            _out += "\xEF\xBF\xBD";
            return len;
        }
    }
    // The lower limit keeps control characters out of this branch: they need an escape even when
    // UTF-8 output is allowed.
    if (!_options.ensure_ascii && cp >= 0x7F) {
        _out.append(text.substr(pos, len));
    } else if (cp > 0xFFFF) {
        const char32_t v = cp - 0x10000;
        _u_escape(0xD800 + static_cast<unsigned>(v >> 10));
        _u_escape(0xDC00 + static_cast<unsigned>(v & 0x3FF));
    } else {
        _u_escape(static_cast<unsigned>(cp));
    }
    return len;
}

} // namespace

void write(std::string &out, const Json &value, const WriteOptions &options) {
    Writer(options, out).value(value);
}

std::string write(const Json &value, const WriteOptions &options) {
    std::string out;
    out.reserve(256);
    write(out, value, options);
    return out;
}

std::string dump_compact(const Json &value) {
    // -1 asks for a single line, true for ASCII-only output, and the replace handler substitutes
    // invalid UTF-8 instead of throwing.
    return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

} // namespace sv::json
