#pragma once
// The fixture catalog: built-in fixture files, the user's fixture files and the session overlay
// of the open show, merged by fixture_type_id (later sources win). Definitions travel as the
// JSON objects they were read or given as. The only state is the session overlay, one map per
// process that its setters replace whole. Runs on the caller's thread. Logs on
// "core.fixture_catalog".

#include "core/json_read.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sv {

// defs: an array of definition objects (other elements are skipped), or null for none.
void set_session_fixtures(const json::Json &defs);
void clear_session_fixtures();
std::optional<json::Json> get_session_fixture(std::string_view fixture_type_id);
// Writes the overlay's definition into the user fixture directory; nothing when the overlay
// has no definition for the id. Errors of the write and of the containment test propagate.
std::optional<std::filesystem::path>
save_session_fixture_to_library(std::string_view fixture_type_id);
// Copies built-in fixture files that the user fixture directory does not hold yet.
void seed_builtin_fixtures();
// An ordered object from fixture_type_id to definition.
json::Json build_fixture_catalog();
std::string fixture_label(const json::Json &catalog, std::string_view fixture_type_id);

// The application's "assets" directory: by default the program's one assets lookup
// (program_assets_dir).
// Embedders and tests may point it elsewhere; an empty path restores the default.
void set_assets_dir(const std::filesystem::path &assets_dir);
std::filesystem::path assets_dir();

namespace internal {

std::filesystem::path builtin_fixtures_dir();
// The "*.json" entries of a directory (case-sensitive), sorted by name; none when the directory
// is missing or cannot be listed.
std::vector<std::filesystem::path> list_fixture_files(const std::filesystem::path &directory);
std::vector<json::Json> read_fixture_file(const std::filesystem::path &path);
std::vector<json::Json> load_builtin_fixtures();
std::vector<json::Json> load_custom_fixture_files();

} // namespace internal

} // namespace sv
