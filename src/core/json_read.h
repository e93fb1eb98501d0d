#pragma once
// JSON values: the type every module passes them in, the one reader of JSON text, and the
// building of objects member by member in linear time. Stateless; safe on any thread.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sv::json {

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects that parse() accepts. Far beyond any document the
// program reads, and shallow enough that every recursive walk over a parsed value (conversion to
// Qt values, printing, merging) stays well inside a thread's stack: such code relies on it.
inline constexpr std::size_t kMaxJsonDepth = 256;

// The one JSON reader: every byte source (control lines, adverts, manifests, state and fixture
// files) parses through it. JSON, plus the bare words NaN, Infinity and -Infinity as numbers
// (the system's writers use them for non-finite values); a leading byte-order mark, comments, any
// other spelling of those words and nesting deeper than kMaxJsonDepth are errors. Of a name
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

} // namespace sv::json
