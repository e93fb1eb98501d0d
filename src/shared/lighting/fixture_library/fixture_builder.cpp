/*
 * Converts fixture definitions between JSON and records, checks them for the user, and reads and
 * writes fixture files. Loading runs from read_json_file through a choice of which JSON objects
 * count as definitions to FixtureDef::from_dict. Saving runs from to_dict through an optional
 * merge with the definitions already in the source file to one atomic write. Neither path calls
 * validate_mode or validate_library, so a caller that wants a checked fixture has to ask for that
 * itself. Nothing here keeps state between calls.
 */
#include "fixture_builder.h"

#include "core/app_paths.h"
#include "core/atomic_io.h"
#include "core/loose_values.h"
#include "core/platform/unique_fd.h"
#include "core/result.h"
#include "core/utf8.h"

#include <QString>

#include <cerrno>
#include <cmath>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace sv {

using json::Json;

namespace {

// A value's kind in plain words, for error texts.
const char *kind_name(const Json &value) {
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return "an integer";
    case Json::value_t::number_float:
        return "a float";
    case Json::value_t::string:
        return "a text";
    case Json::value_t::array:
        return "a list";
    default:
        return "an object";
    }
}

// Being noreturn, this lets callers test the kind first and then use the value as an object
// without an else branch.
[[noreturn]] void throw_no_members(const Json &value) {
    throw FixtureError(FixtureError::Kind::Attribute,
                       std::string("Expected an object, found ") + kind_name(value) + ".");
}

// The entries of a non-empty container member that must be an array of objects. A number or
// boolean is not iterable; a text or object fails on its first element or key, which has no
// members.
const Json &as_object_array(const Json &value) {
    if (value.is_array())
        return value;
    // The error describes a text whatever was passed, because the first thing met in a text or an
    // object is a character or a key. So {"a": 1} in place of a list reports "Expected an object,
    // found a text."
    if (value.is_string() || value.is_object())
        throw_no_members(Json("x"));
    throw FixtureError(FixtureError::Kind::Type,
                       std::string("Expected a list, found ") + kind_name(value) + ".");
}

// Sorts failures by kind: null, lists and objects are Type errors, NaN and unreadable texts are
// Value errors, and infinity or a number that does not fit is Overflow.
std::int64_t int_value(const Json &value) {
    if (value.is_null() || value.is_array() || value.is_object())
        throw FixtureError(FixtureError::Kind::Type,
                           std::string("Expected an integer, found ") + kind_name(value) + ".");
    if (value.is_number_float()) {
        // NaN and infinity are picked out before the general conversion so that each gets its own
        // kind and message.
        const double d = value.get<double>();
        if (std::isnan(d))
            throw FixtureError(FixtureError::Kind::Value, "Cannot convert NaN to an integer.");
        if (std::isinf(d))
            throw FixtureError(FixtureError::Kind::Overflow,
                               "Cannot convert infinity to an integer.");
    }
    if (auto n = values::to_int(value))
        return *n;
    // An empty result from to_int carries no reason, so the reason is worked out from the value: a
    // text was not a whole number, and whatever else gets this far was out of range.
    if (value.is_string())
        throw FixtureError(FixtureError::Kind::Value,
                           "Not a whole number: " +
                               values::repr(value.get_ref<const std::string &>()));
    throw FixtureError(FixtureError::Kind::Overflow, "integer out of the 64-bit range");
}

// A missing key and an explicit null both mean "not set", while 0 stays a real value. Anything
// else has to pass int_value and may throw.
std::optional<std::int64_t> optional_int(const Json &obj, const char *key) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null())
        return std::nullopt;
    return int_value(*it);
}

// Writes an unset number as null, which optional_int reads back as unset, so saving and loading
// keep the difference between unset and 0.
Json optional_json(const std::optional<std::int64_t> &value) {
    return value ? Json(*value) : Json(nullptr);
}

std::string lower(std::string_view text) {
    return utf8::encode(utf8::qstr(std::string(text)).toLower());
}

// Saving and exporting both go through here, which keeps the layout of their files the same.
std::string fixture_file_text(const Json &content) {
    return serialize_json(content, JsonWriteOptions{2, false, true});
}

// Gives the object form with a "fixtures" array, the first shape load_fixture_defs_from_file looks
// for.
Json wrap_fixtures(Json entries) {
    Json content = Json::object();
    content["fixtures"] = std::move(entries);
    return content;
}

// The object entries of a file's definitions with data merged in: the first entry whose id
// (stripped) is the fixture's or source_id replaces it in place; else a lone entry is replaced,
// and otherwise data is appended.
Json merge_into(const Json &held, const Json &data, const std::string &fixture_id,
                const std::optional<std::string> &source_id) {
    // Entries that are not objects are not copied, so they disappear from the file at the next
    // save.
    Json fixtures = Json::array();
    for (const Json &entry : held)
        if (entry.is_object())
            fixtures.push_back(entry);
    // Both ids count so that a renamed fixture still finds its old entry: with source_id "old" and
    // a fixture now called "new", the entry "old" is replaced instead of a second one being added.
    // Blank ids are left out because they identify nothing.
    std::vector<std::string> ids;
    for (const std::string &candidate :
         {utf8::trim(values::text_of(source_id ? Json(*source_id) : Json())),
          utf8::trim(values::text_of(Json(fixture_id)))}) {
        if (!candidate.empty())
            ids.push_back(candidate);
    }
    for (Json &entry : fixtures) {
        const auto it = entry.find("fixture_type_id");
        const std::string id = utf8::trim(it == entry.end() ? "" : values::text_form(*it));
        if (!id.empty() && std::find(ids.begin(), ids.end(), id) != ids.end()) {
            entry = data;
            return fixtures;
        }
    }
    // Reached when no id matched. A file holding [A] becomes [B], as its only definition is taken
    // to be the one being edited; [A, C] becomes [A, C, B], and an empty list becomes [B].
    if (fixtures.size() == 1)
        fixtures[0] = data;
    else
        fixtures.push_back(data);
    return fixtures;
}

} // namespace

FixtureError::FixtureError(Kind kind, const std::string &message, std::string cause)
    : std::runtime_error(message)
    , _kind(kind)
    , _cause(std::move(cause)) {}

// ---- Model -------------------------------------------------------------------------------

Json FixtureDef::to_dict() const {
    Json modes_json = Json::array();
    for (const ModeDef &mode : modes) {
        Json attrs_json = Json::array();
        for (const AttrDef &a : mode.attrs) {
            Json attr = Json::object();
            attr["attr"] = a.attr;
            attr["coarse"] = optional_json(a.coarse);
            attr["fine"] = optional_json(a.fine);
            // The member default_value is called "default" in the JSON; from_dict reads it under
            // the same key.
            attr["default"] = optional_json(a.default_value);
            attrs_json.push_back(std::move(attr));
        }
        Json mode_json = Json::object();
        mode_json["name"] = mode.name;
        mode_json["channels"] = mode.channels;
        mode_json["attributes"] = std::move(attrs_json);
        modes_json.push_back(std::move(mode_json));
    }
    Json out = Json::object();
    out["fixture_type_id"] = fixture_type_id;
    out["manufacturer"] = manufacturer;
    out["model"] = model;
    out["modes"] = std::move(modes_json);
    return out;
}

// Missing members get defaults, but a wrong kind anywhere, even in one attribute of one mode,
// throws and gives up the whole definition. The id is settled last because it may be built from
// the manufacturer and model.
FixtureDef FixtureDef::from_dict(const Json &raw) {
    if (!raw.is_object())
        throw_no_members(raw);
    FixtureDef fixture;
    const Json modes_raw = raw.value("modes", Json());
    // A value that fails this truth test leaves the fixture without modes and raises no error;
    // whatever passes it must be a list of objects. Attributes are treated the same way below.
    if (values::truth(modes_raw)) {
        for (const Json &entry : as_object_array(modes_raw)) {
            if (!entry.is_object())
                throw_no_members(entry);
            ModeDef mode;
            const Json attrs_raw = entry.value("attributes", Json());
            if (values::truth(attrs_raw)) {
                for (const Json &item : as_object_array(attrs_raw)) {
                    if (!item.is_object())
                        throw_no_members(item);
                    const Json name_raw = item.value("attr", Json());
                    std::string name =
                        utf8::trim(values::truth(name_raw) ? values::text_form(name_raw) : "");
                    // An unfit name is replaced, not refused. For example "1st" does not match
                    // ATTR_NAME_RE, which wants a letter first, so it goes through safe_attr_name.
                    if (name.empty() || !matches_attr_name(name))
                        name = internal::safe_attr_name(name);
                    AttrDef attr{name, {}, {}, {}};
                    attr.coarse = optional_int(item, "coarse");
                    attr.fine = optional_int(item, "fine");
                    attr.default_value = optional_int(item, "default");
                    mode.attrs.push_back(std::move(attr));
                }
            }
            const auto name_it = entry.find("name");
            // "Default" stands in for a missing key only; a name that is present is kept in its
            // text form without trimming.
            mode.name = name_it == entry.end() ? "Default" : values::text_form(*name_it);
            const auto channels_it = entry.find("channels");
            // A missing count gives 1, and 0 or -3 is raised to 1 below. A null throws here,
            // unlike the attribute numbers, because int_value is called directly. The count is
            // taken as stored and is not worked out from the attributes.
            mode.channels = channels_it == entry.end() ? 1 : int_value(*channels_it);
            if (mode.channels < 1)
                mode.channels = 1;
            fixture.modes.push_back(std::move(mode));
        }
    }
    // The fallback applies only when the key is missing. A present value is turned into text and
    // trimmed, so it can still come out empty.
    const auto text_member = [&raw](const char *key, const char *missing) {
        const auto it = raw.find(key);
        return utf8::trim(it == raw.end() ? std::string(missing) : values::text_form(*it));
    };
    fixture.manufacturer = text_member("manufacturer", "");
    fixture.model = text_member("model", "Fixture");
    // Catches a model that is present but blank, such as "  ", which the fallback in text_member
    // does not cover.
    if (fixture.model.empty())
        fixture.model = "Fixture";
    const std::string id = text_member("fixture_type_id", "");
    // Needs manufacturer and model to be set already. A stored id is also passed through
    // safe_fixture_id, so the id in the record can differ from the one in the file.
    fixture.fixture_type_id = id.empty() ? build_fixture_id(fixture.manufacturer, fixture.model)
                                         : safe_fixture_id(Json(id));
    return fixture;
}

// ---- Validation ----------------------------------------------------------------------------

std::optional<std::string> validate_mode(const ModeDef &mode) {
    // The checks run from the mode as a whole to the single attributes in list order, and the
    // first failure ends them, so the user sees one problem at a time.
    if (mode.attrs.empty())
        return "At least one attribute is required.";
    std::vector<std::string> present;
    // Presence is tested on trimmed, lower-cased names, so "Pan" counts as "pan" here.
    for (const AttrDef &a : mode.attrs)
        present.push_back(lower(utf8::trim(a.attr)));
    std::string missing;
    // All the missing names are gathered before returning, so an attribute list with neither gives
    // "Missing required attributes: pan, tilt".
    for (const std::string_view required : REQUIRED_MODE_ATTRS) {
        if (std::find(present.begin(), present.end(), required) == present.end())
            missing += (missing.empty() ? "" : ", ") + std::string(required);
    }
    if (!missing.empty())
        return "Missing required attributes: " + missing;

    // Channels claimed so far in this mode, each with the attribute that claimed it. The pointer
    // user_of returns points into this vector, so it must be used before the next emplace_back.
    std::vector<std::pair<std::int64_t, std::string>> used;
    const auto user_of = [&used](std::int64_t channel) -> const std::string * {
        for (const auto &[c, name] : used)
            if (c == channel)
                return &name;
        return nullptr;
    };
    for (const AttrDef &a : mode.attrs) {
        const std::string &attr = a.attr;
        if (!matches_attr_name(attr))
            return "Invalid attribute name: " + attr;
        if (!a.coarse && !a.fine)
            return attr + ": assign at least Coarse or Fine channel.";
        const bool required = std::find(REQUIRED_MODE_ATTRS.begin(), REQUIRED_MODE_ATTRS.end(),
                                        attr) != REQUIRED_MODE_ATTRS.end();
        if (required && !a.coarse)
            return attr + ": Coarse channel is required.";
        if (!a.default_value)
            return "Default value required for: " + attr;
        if (a.coarse && (*a.coarse < 1 || *a.coarse > 512))
            return attr + ": Coarse out of range (1..512)";
        if (a.fine && (*a.fine < 1 || *a.fine > 512))
            return attr + ": Fine out of range (1..512)";
        // Must come before the search for shared channels. Otherwise a pan with both channels on 3
        // would be reported as channel 3 used by both 'pan' and 'pan'.
        if (a.coarse && a.fine && *a.coarse == *a.fine)
            return attr + ": Fine cannot equal Coarse";
        // Coarse and fine channels share one number space across the mode. With pan on 1 and 2 and
        // tilt on coarse 2, the result is "Channel 2 used by both 'pan' and 'tilt'".
        for (const auto &channel : {a.coarse, a.fine}) {
            if (!channel)
                continue;
            if (const std::string *first = user_of(*channel))
                return "Channel " + std::to_string(*channel) + " used by both '" + *first +
                       "' and '" + attr + "'";
            used.emplace_back(*channel, attr);
        }
    }
    return std::nullopt;
}

std::optional<std::string> validate_library(const FixtureDef &fixture) {
    // Trimming the joined text also removes the joining space when one part is empty: no
    // manufacturer and the model "Spot" give "Spot".
    std::string label = utf8::trim(fixture.manufacturer + " " + fixture.model);
    if (label.empty())
        label = "Fixture";
    if (utf8::trim(fixture.model).empty())
        return label + ": fixture model is required.";
    if (fixture.modes.empty())
        return label + ": must have at least one mode.";
    // Stops at the first mode with a problem and puts the fixture and mode in front of its
    // message, as in "Spot / Default: At least one attribute is required."
    for (const ModeDef &mode : fixture.modes) {
        if (auto message = validate_mode(mode))
            return label + " / " + mode.name + ": " + *message;
    }
    return std::nullopt;
}

// ---- Fixture files -------------------------------------------------------------------------

std::vector<FixtureDef> load_fixture_defs_from_file(const fs::path &path) {
    Json data;
    try {
        data = internal::read_json_file(path);
    } catch (const FixtureError &error) {
        // The message gains a prefix for the user, while the bare text of the first failure stays
        // available through cause().
        throw FixtureError(FixtureError::Kind::Value,
                           std::string("Cannot read fixture file: ") + error.what(), error.what());
    }
    // These point into data and copy nothing, so data must stay alive and unchanged until the last
    // definition has been converted.
    std::vector<const Json *> raw_defs;
    const auto take_objects = [&raw_defs](const Json &array) {
        for (const Json &entry : array)
            if (entry.is_object())
                raw_defs.push_back(&entry);
    };
    // The shapes are tried in this order: an object with a "fixtures" array, an object that is
    // itself a definition because it has "modes", and a bare array. Entries that are not objects
    // are passed over, so a list of plain numbers ends in the error below.
    if (data.is_object() && data.contains("fixtures") && data["fixtures"].is_array())
        take_objects(data["fixtures"]);
    else if (data.is_object() && data.contains("modes"))
        raw_defs.push_back(&data);
    else if (data.is_array())
        take_objects(data);
    if (raw_defs.empty())
        throw FixtureError(FixtureError::Kind::Value,
                           "No fixture definitions found in selected file.");
    std::vector<FixtureDef> defs;
    // One bad definition fails the whole load, so the caller gets either every definition or none.
    // The reported index starts at 1 and counts only the objects kept above: in [5, {bad}] the bad
    // one is index 1.
    for (std::size_t i = 0; i < raw_defs.size(); ++i) {
        try {
            defs.push_back(FixtureDef::from_dict(*raw_defs[i]));
        } catch (const FixtureError &error) {
            throw FixtureError(FixtureError::Kind::Value,
                               "Invalid fixture definition at index " + std::to_string(i + 1) +
                                   ": " + error.what(),
                               error.what());
        }
    }
    return defs;
}

// Everything that can fail on reading or merging comes before the write, so an unreadable source
// leaves the disk untouched. Returns the path written, which the caller needs when no source path
// was given.
fs::path save_fixture_file(const FixtureDef &fixture, const std::optional<fs::path> &source_path,
                           const std::optional<std::string> &source_id) {
    Json data = fixture.to_dict();
    fs::path target;
    // Without a source path the file name comes from the fixture's id inside the user's fixture
    // directory, and resolve_within throws if the result would leave it. No merge takes place in
    // this case, even if a file of that name exists.
    if (!source_path) {
        const fs::path dir = get_user_fixtures_dir();
        const std::string stem = safe_fixture_id(Json(fixture.fixture_type_id));
        target = resolve_within(dir, stem + ".json");
    } else {
        target = *source_path;
    }
    // The content when there is nothing to merge with: no source path, a source file that does not
    // exist yet, or one that holds a single bare definition.
    Json content = wrap_fixtures(Json::array({data}));

    if (source_path && fs::exists(*source_path)) {
        // A file we cannot read may hold definitions we cannot see: never replace it.
        Json existing;
        try {
            existing = internal::read_json_file(*source_path);
        } catch (const FixtureError &error) {
            throw FixtureError(FixtureError::Kind::Value,
                               "Cannot read existing fixture file " + source_path->string() + ": " +
                                   error.what(),
                               error.what());
        }
        // The definitions the file holds: its "fixtures" array, or a top-level array.
        const Json *held = nullptr;
        if (existing.is_object()) {
            const auto it = existing.find("fixtures");
            if (it != existing.end() && it->is_array())
                held = &*it;
        } else if (existing.is_array()) {
            held = &existing;
        }
        // Only the definitions are carried over into a fresh object, so a source that was a
        // top-level array is written back as an object with a "fixtures" member.
        if (held != nullptr)
            content = wrap_fixtures(merge_into(*held, data, fixture.fixture_type_id, source_id));
    }
    // A bare file name has an empty parent path, which cannot be created as a directory.
    if (target.has_parent_path())
        fs::create_directories(target.parent_path());
    atomic_write_text(target, std::string_view(fixture_file_text(content)));
    return target;
}

// Unlike saving, this does not look at what the target holds: the result contains this one
// definition and nothing else.
fs::path export_fixture_file(const FixtureDef &fixture, const fs::path &target_path) {
    if (target_path.has_parent_path())
        fs::create_directories(target_path.parent_path());
    atomic_write_text(target_path, std::string_view(fixture_file_text(
                                       wrap_fixtures(Json::array({fixture.to_dict()})))));
    return target_path;
}

namespace internal {

// Gives the highest channel number in use, not how many are used: pan on 1 and 2 with tilt on 5
// gives 5. Without any assigned channel the result is 0.
std::int64_t compute_channels_from_attrs(const std::vector<AttrDef> &attrs) {
    std::int64_t highest = 0;
    for (const AttrDef &a : attrs) {
        if (a.coarse)
            highest = std::max(highest, *a.coarse);
        if (a.fine)
            highest = std::max(highest, *a.fine);
    }
    return highest;
}

Json read_json_file(const fs::path &path) {
    const auto fail = [](const std::string &message) {
        return FixtureError(FixtureError::Kind::Value, message);
    };
    // Only regular files are opened at all. The entry may be swapped between the test and the
    // open, so the open does not block (a FIFO would wait for a writer) and the type is tested
    // again on what was opened, before anything is read.
    struct stat info {};
    // A failing stat is not reported here; the open that follows fails in its turn and supplies
    // the reason.
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
        throw fail("not a regular file");
    const platform::UniqueFd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (!file)
        throw fail("cannot open the file: " + system_error_text(errno));
    if (::fstat(file.get(), &info) != 0)
        throw fail("cannot read the file: " + system_error_text(errno));
    if (!S_ISREG(info.st_mode))
        throw fail("not a regular file");
    const std::string too_large = "larger than " + std::to_string(kMaxFixtureFileBytes) + " bytes";
    // The limit itself is allowed: 16777216 bytes pass and 16777217 are refused. Testing before
    // the reserve below also keeps a huge reported size from turning into a huge allocation.
    if (info.st_size > kMaxFixtureFileBytes)
        throw fail(too_large);
    std::string raw;
    raw.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        // A signal interrupted the read before any data arrived, so it is simply tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw fail("cannot read the file: " + system_error_text(errno));
        if (n == 0)
            break;
        // The file may have grown since it was measured.
        if (raw.size() + static_cast<std::size_t>(n) >
            static_cast<std::size_t>(kMaxFixtureFileBytes))
            throw fail(too_large);
        raw.append(buffer, static_cast<std::size_t>(n));
    }
    std::string error;
    // The parser reports bad input through an empty result and the error text, which becomes a
    // FixtureError here so that callers have a single type to catch.
    std::optional<Json> value = json::parse(raw, &error);
    if (!value)
        throw fail("not valid JSON: " + error);
    return std::move(*value);
}

} // namespace internal

} // namespace sv
