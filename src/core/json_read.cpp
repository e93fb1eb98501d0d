#include "json_read.h"

#include <cmath>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

namespace sv::json {

namespace {

using Members = std::vector<std::pair<const std::string, Json>>;

Members &members_of(Json &object) {
    // The ordered object is a vector of members underneath; appending to it directly skips the
    // search for the name that every insertion through the object's own interface makes.
    return static_cast<Members &>(object.get_ref<Json::object_t &>());
}

// What the one pass before parsing finds: whether the nesting stays within kMaxJsonDepth, and the
// bare words NaN, Infinity and -Infinity standing as values. The JSON parser below knows no such
// words, so each is overwritten in a copy of the text by a "0" padded with blanks (offsets in
// error messages stay right), and its ordinal among the number tokens says which number the
// builder must replace.
struct NumberWord {
    std::size_t ordinal; // counts every number token of the text, the words included
    std::size_t offset;
    std::size_t length;
    double value;
};

struct Scan {
    bool too_deep = false;
    std::vector<NumberWord> words;
};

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
    Scan result;
    std::size_t depth = 0;
    std::size_t numbers = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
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
            if (++depth > kMaxJsonDepth) {
                result.too_deep = true;
                return result;
            }
            continue;
        case ']':
        case '}':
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

    explicit Builder(const std::vector<NumberWord> &words)
        : _words(words) {}

    Json take() { return std::move(_root); }
    const std::string &error() const { return _error; }

    bool null() { return _value(nullptr); }
    bool boolean(bool value) { return _value(value); }
    bool number_integer(Json::number_integer_t value) { return _number_word() || _value(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return _number_word() || _value(value); }
    bool number_float(Json::number_float_t value, const string_t &) {
        return _number_word() || _value(value);
    }
    bool string(string_t &value) { return _value(std::move(value)); }
    bool binary(binary_t &) { return false; } // not produced by the JSON text format

    bool start_object(std::size_t) {
        _stack.push_back(_place(Json::object()));
        _indexes.emplace_back();
        return true;
    }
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
        members.emplace_back(std::move(name), nullptr);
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
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &failure) {
        _error = failure.what();
        return false;
    }

private:
    using Index = std::unordered_map<std::string, std::size_t>;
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
        const std::size_t ordinal = _numbers++;
        if (_next_word < _words.size() && _words[_next_word].ordinal == ordinal)
            return _value(_words[_next_word++].value);
        return false;
    }

    const std::vector<NumberWord> &_words;
    std::size_t _next_word = 0;
    std::size_t _numbers = 0;
    Json _root;
    Json *_slot = nullptr;
    std::vector<Json *> _stack;
    std::vector<Index> _indexes;
    std::string _error;
};

} // namespace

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
            *error = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
        return std::nullopt;
    }
    std::string rewritten;
    if (!found.words.empty()) {
        rewritten.assign(text);
        for (const NumberWord &word : found.words) {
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
        if (error)
            *error = failure.what();
        return std::nullopt;
    }
    return builder.take();
}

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
    const auto [slot, added] = _index.emplace(name, members.size());
    if (added)
        members.emplace_back(std::move(name), std::move(value));
    else
        members[slot->second].second = std::move(value);
}

void append_new_member(Json &object, std::string name, Json value) {
    members_of(object).emplace_back(std::move(name), std::move(value));
}

} // namespace sv::json
