#pragma once
// The fixture library's model and tools: fixture type records and their JSON form, validation,
// fixture identifiers and safe file names, attribute names, fixture files and GDTF import.
// Plain functions over value records; module tables are built once and never change. Every
// operation runs on its caller's thread and takes no lock. Logs on "core.fixture_builder".

#include "core/json_read.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sv {

// A failure of the fixture library, with the kind of the failure and, where one exists, the
// message of the underlying failure that caused it. OS errors are not wrapped: they reach the
// caller as std::filesystem::filesystem_error / std::system_error.
class FixtureError : public std::runtime_error {
public:
    enum class Kind { Value, Type, Attribute, Overflow };

    FixtureError(Kind kind, const std::string &message, std::string cause = {});

    Kind kind() const { return _kind; }
    const std::string &cause() const { return _cause; }

private:
    Kind _kind;
    std::string _cause;
};

struct AttrDef {
    std::string attr;
    std::optional<std::int64_t> coarse;
    std::optional<std::int64_t> fine;
    std::optional<std::int64_t> default_value;

    bool operator==(const AttrDef &) const = default;
};

struct ModeDef {
    std::string name;
    std::int64_t channels = 1;
    std::vector<AttrDef> attrs;

    bool operator==(const ModeDef &) const = default;
};

struct FixtureDef {
    std::string fixture_type_id;
    std::string manufacturer;
    std::string model;
    std::vector<ModeDef> modes;

    bool operator==(const FixtureDef &) const = default;

    // The fixture definition object: members in their fixed order, absent numbers as null.
    json::Json to_dict() const;
    // Lenient reader of a fixture definition; throws FixtureError for values of the wrong kind.
    static FixtureDef from_dict(const json::Json &raw);
};

// Module tables.
inline constexpr std::string_view ATTR_NAME_RE = "^[a-zA-Z][a-zA-Z0-9_/\\\\-]*$";
inline constexpr std::array<std::string_view, 2> REQUIRED_MODE_ATTRS = {"pan", "tilt"};
inline constexpr std::array<std::string_view, 2> DEFAULT_MODE_ATTRS = {"pan", "tilt"};
extern const std::vector<std::pair<std::string, std::string>> ATTR_DISPLAY_NAMES;
extern const std::vector<std::string> PRESET_ATTR_NAMES;

// Whether a name matches ATTR_NAME_RE (a single trailing line feed is accepted, as "$" does).
bool matches_attr_name(std::string_view name);

// Validation: the first problem as a message for the user, or nothing.
std::optional<std::string> validate_mode(const ModeDef &mode);
std::optional<std::string> validate_library(const FixtureDef &fixture);

// Identifiers and safe paths.
std::string build_fixture_id(std::string_view manufacturer, std::string_view model);
std::string clean_attr_input(std::string_view raw);
// The argument is the id as given: null stands for an absent id.
bool is_path_safe_fixture_id(const json::Json &fixture_type_id);
std::string safe_fixture_id(const json::Json &fixture_type_id);
// filename joined to directory and resolved; FixtureError (Value) when it leaves directory.
std::filesystem::path resolve_within(const std::filesystem::path &directory,
                                     std::string_view filename);

// Fixture files. Only regular files of at most kMaxFixtureFileBytes are read (links are
// followed); anything else fails to read like a broken file, without blocking on it.
inline constexpr std::int64_t kMaxFixtureFileBytes = 16 * 1024 * 1024;
std::vector<FixtureDef> load_fixture_defs_from_file(const std::filesystem::path &path);
// Saving into a source file merges with the definitions it holds (a "fixtures" array or a
// top-level array). A source file that exists but cannot be read or parsed is never replaced:
// the save fails with FixtureError (Value) naming the file, and the file is left as it was.
std::filesystem::path save_fixture_file(const FixtureDef &fixture,
                                        const std::optional<std::filesystem::path> &source_path,
                                        const std::optional<std::string> &source_id);
std::filesystem::path export_fixture_file(const FixtureDef &fixture,
                                          const std::filesystem::path &target_path);

// GDTF import. What one import may read and produce is capped far above any real fixture, so
// that a small hostile archive cannot expand without bound; past a cap the import fails with a
// FixtureError (Value) that names it. A description member larger than kGdtfMaxMemberBytes or
// with more than kGdtfMaxXmlElements elements, XML nested deeper than kGdtfMaxXmlDepth, more
// than kGdtfMaxDmxModes DMX modes, a mode with more than kGdtfMaxModeChannels channels (DMX
// channel elements, offsets listed, or channel rows once replicated), more than
// kGdtfMaxAttributes attributes over all modes, or more than kGdtfMaxWorkSteps steps of work
// (elements visited, offsets and rows handled). Replicated offsets past 64 bits fail likewise, and
// so does a manufacturer, fixture, mode or attribute name longer than kGdtfMaxNameChars
// characters ("GDTF fixture name is longer than 256 characters.").
inline constexpr std::int64_t kGdtfMaxMemberBytes = 16 * 1024 * 1024;
inline constexpr int kGdtfMaxXmlDepth = 256;
inline constexpr std::int64_t kGdtfMaxXmlElements = 1'000'000;
inline constexpr std::int64_t kGdtfMaxDmxModes = 1'024;
inline constexpr std::int64_t kGdtfMaxModeChannels = 32'768;
inline constexpr std::int64_t kGdtfMaxAttributes = 262'144;
inline constexpr std::int64_t kGdtfMaxWorkSteps = 20'000'000;
inline constexpr std::int64_t kGdtfMaxNameChars = 256;
FixtureDef parse_gdtf_fixture(const std::filesystem::path &path);

namespace internal {

// The GDTF attribute aliases (normalised GDTF name -> application attribute), in table order.
extern const std::vector<std::pair<std::string, std::string>> kPrimaryAttrAliases;

std::string slug(std::string_view s);
std::string norm_attr_name(std::string_view raw);
std::string safe_attr_name(std::string_view raw);
int auto_default(std::string_view attr);
std::pair<std::string, bool> map_gdtf_attribute(std::string_view raw);
std::int64_t compute_channels_from_attrs(const std::vector<AttrDef> &attrs);

// Reads a whole file as strict UTF-8 JSON through json::parse (a leading byte-order mark and
// nesting deeper than json::kMaxJsonDepth are errors; NaN and Infinity read as numbers). Only a
// regular file of at most kMaxFixtureFileBytes is read; a FIFO or device is never waited on.
// Throws FixtureError (Value) whose message says in plain words what failed (callers name the
// file).
json::Json read_json_file(const std::filesystem::path &path);

} // namespace internal

} // namespace sv
