/*
 * Builds the catalog of fixture definitions, keyed by id, from three layers: built-in files, the
 * user's files and an in-memory overlay for the session, where a later layer wins over an earlier
 * one. It also copies built-in fixtures into the user's directory and can save an overlay entry
 * there. Definitions stay raw JSON throughout, and the files are read again for each catalog, so
 * changes on disk show up in the next one. The overlay is swapped atomically and the assets
 * override sits behind a mutex.
 */
#include "fixture_catalog.h"

#include "core/app_paths.h"
#include "core/asset_paths.h"
#include "core/atomic_io.h"
#include "core/logging.h"
#include "core/loose_values.h"
#include "core/utf8.h"
#include "shared/lighting/fixture_library/fixture_builder.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>

namespace fs = std::filesystem;

namespace sv {

using json::Json;

namespace {

const log::Logger &logger() {
    static const log::Logger instance = log::get("core.fixture_catalog");
    return instance;
}

// The overlay is installed whole, never changed in place: a reader keeps the map it took.
std::atomic<std::shared_ptr<const Json>> g_overlay{std::make_shared<const Json>(Json::object())};

// The returned pointer keeps this map alive even if another is installed meanwhile, so callers
// hold it for as long as they use anything inside the map.
std::shared_ptr<const Json> overlay() {
    return g_overlay.load();
}

void install_overlay(Json map) {
    g_overlay.store(std::make_shared<const Json>(std::move(map)));
}

// Guards g_assets_override, where an empty path means that no override is set.
std::mutex g_assets_mutex;
fs::path g_assets_override;

// The usable id of a definition: a non-empty text fixture_type_id, taken as it is.
std::optional<std::string> usable_id(const Json &definition) {
    if (!definition.is_object())
        return std::nullopt;
    const auto it = definition.find("fixture_type_id");
    if (it == definition.end() || !it->is_string() || it->get_ref<const std::string &>().empty())
        return std::nullopt;
    return it->get<std::string>();
}

// Called while the failure is handled.
void warn_not_seeded(const fs::path &target) {
    logger()->warn("Failed to seed built-in fixture {}\n{}", target,
                   log::describe_failure().message);
}

Json fixtures_file(Json entries) {
    Json content = Json::object();
    content["fixtures"] = std::move(entries);
    return content;
}

} // namespace

// Passing an empty path removes the override and brings back the program's own directory.
void set_assets_dir(const fs::path &dir) {
    std::lock_guard lock(g_assets_mutex);
    g_assets_override = dir;
}

fs::path assets_dir() {
    {
        // The inner block releases the lock before program_assets_dir is called.
        std::lock_guard lock(g_assets_mutex);
        if (!g_assets_override.empty())
            return g_assets_override;
    }
    return program_assets_dir();
}

// Replaces the whole overlay and adds nothing to the old one; a value that is not an array
// therefore empties it. Entries without a usable id are skipped, and of two with the same id the
// later one stays.
void set_session_fixtures(const Json &defs) {
    Json map = Json::object();
    if (defs.is_array()) {
        for (const Json &definition : defs) {
            if (auto id = usable_id(definition))
                map[*id] = definition;
        }
    }
    // Taken before the map is moved away. It counts distinct ids, so two definitions sharing one
    // id count as 1.
    const std::size_t count = map.size();
    install_overlay(std::move(map));
    logger()->debug("Session fixture overlay set: {} type(s)", count);
}

void clear_session_fixtures() {
    install_overlay(Json::object());
    logger()->debug("Session fixture overlay cleared.");
}

// Hands out a copy, which stays valid after the overlay is replaced.
std::optional<Json> get_session_fixture(std::string_view fixture_type_id) {
    const auto map = overlay();
    const auto it = map->find(std::string(fixture_type_id));
    if (it == map->end())
        return std::nullopt;
    return *it;
}

// Returns nothing, and writes nothing, when the overlay lacks the id. Failures to resolve or write
// the path reach the caller, unlike in seeding. The overlay entry stays and goes on winning over
// the saved file.
std::optional<fs::path> save_session_fixture_to_library(std::string_view fixture_type_id) {
    const auto definition = get_session_fixture(fixture_type_id);
    if (!definition)
        return std::nullopt;
    // The lookup uses the id exactly as given; only the file name uses its safe form.
    const std::string stem = safe_fixture_id(Json(std::string(fixture_type_id)));
    const fs::path target = resolve_within(get_user_fixtures_dir(), stem + ".json");
    atomic_write_text(target,
                      std::string_view(serialize_json(fixtures_file(Json::array({*definition})),
                                                      JsonWriteOptions{2, false, false})));
    logger()->info("Imported session fixture '{}' to library: {}", log::escaped(fixture_type_id),
                   target);
    return target;
}

void seed_builtin_fixtures() {
    const fs::path user_dir = get_user_fixtures_dir();
    for (const fs::path &file : internal::list_fixture_files(internal::builtin_fixtures_dir())) {
        std::vector<Json> entries = internal::read_fixture_file(file);
        if (entries.empty())
            continue;
        std::string id;
        // Only the first entry names the target file, however many the built-in holds. If its id
        // is missing or blank, the built-in's own file name without the extension is used.
        if (entries.front().is_object()) {
            const auto it = entries.front().find("fixture_type_id");
            if (it != entries.front().end() && values::truth(*it))
                id = utf8::trim(values::text_form(*it));
        }
        if (id.empty())
            id = file.stem().string();
        const std::string name = safe_fixture_id(Json(id)) + ".json";
        // One odd user file (a link out of the directory, a link loop, an unwritable name) skips
        // this built-in only; the others are still seeded.
        fs::path target = user_dir / name;
        try {
            // Until this succeeds, target keeps the plain joined path set above, so the warning
            // has a path to show even when resolving throws.
            target = resolve_within(user_dir, name);
            // An existing file is left alone, so the user's edits survive and a repeated run
            // writes only what is absent.
            if (fs::exists(target))
                continue;
            Json array = Json::array();
            for (Json &entry : entries)
                array.push_back(std::move(entry));
            atomic_write_text(target,
                              std::string_view(serialize_json(fixtures_file(std::move(array)),
                                                              JsonWriteOptions{2, false, true})));
            logger()->info("Seeded built-in fixture {}", target.filename());
        } catch (const FixtureError &) {
            warn_not_seeded(target);
        } catch (const std::system_error &) {
            // Also catches std::filesystem::filesystem_error, which derives from system_error,
            // such as the one exists throws on a link loop.
            warn_not_seeded(target);
        }
    }
}

Json build_fixture_catalog() {
    Json catalog = Json::object();
    // Assigning by id replaces an earlier definition whole; members of the two are not mixed.
    // Entries without a usable id are left out.
    const auto add = [&catalog](const std::vector<Json> &elements) {
        for (const Json &definition : elements) {
            if (auto id = usable_id(definition))
                catalog[*id] = definition;
        }
    };
    // The order of these steps sets the precedence. If "spot" is in a built-in file, a user file
    // and the overlay, the catalog ends up with the overlay's version.
    add(internal::load_builtin_fixtures());
    add(internal::load_custom_fixture_files());
    const auto map = overlay();
    for (const auto &[id, definition] : map->items())
        catalog[id] = definition;
    return catalog;
}

// Falls back to the id itself whenever the catalog has nothing better to show, so a caller can
// display the result without checking it.
std::string fixture_label(const Json &catalog, std::string_view fixture_type_id) {
    const std::string id(fixture_type_id);
    if (!catalog.is_object())
        return id;
    const auto it = catalog.find(id);
    if (it == catalog.end() || !it->is_object() || it->empty())
        return id;
    const auto member = [&it](const char *key) {
        const auto m = it->find(key);
        return m == it->end() ? std::string() : values::text_form(*m);
    };
    const std::string manufacturer = member("manufacturer");
    const std::string model = member("model");
    // Tested on trimmed copies so that two blank members give the id and not a lone dash.
    if (utf8::trim(manufacturer).empty() && utf8::trim(model).empty())
        return id;
    return utf8::trim(manufacturer + " \u2014 " + model);
}

namespace internal {

fs::path builtin_fixtures_dir() {
    return assets_dir() / "fixtures_builtin";
}

// Reports no error for a directory that cannot be opened: it gives the same empty list as one
// without fixture files.
std::vector<fs::path> list_fixture_files(const fs::path &directory) {
    std::vector<fs::path> files;
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    if (ec)
        return files;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            return {};
        const std::string name = it->path().filename().string();
        // The length test keeps the subtraction from wrapping round on names shorter than 5
        // characters. The match is case-sensitive, so "a.JSON" is not listed.
        if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0)
            files.push_back(it->path());
    }
    // Directory order is unspecified, and the catalog lets later definitions win. Sorting by name
    // makes that repeatable: if a.json and b.json define the same id, b.json wins.
    std::sort(files.begin(), files.end(), [](const fs::path &a, const fs::path &b) {
        return a.filename().string() < b.filename().string();
    });
    return files;
}

std::vector<Json> read_fixture_file(const fs::path &path) {
    Json data;
    try {
        data = read_json_file(path);
        // Thrown inside the try so that a wrong top-level shape takes the same route as an
        // unreadable file: a warning and an empty result.
        if (!data.is_object())
            throw FixtureError(FixtureError::Kind::Value, "top-level JSON value is not an object");
    } catch (const FixtureError &) {
        logger()->warn("Failed to read fixture file {}\n{}", path, log::describe_failure().message);
        return {};
    }
    const auto it = data.find("fixtures");
    // An object without a "fixtures" array counts as holding no definitions and is not logged.
    if (it == data.end() || !it->is_array())
        return {};
    return std::vector<Json>(it->begin(), it->end());
}

// Joins the entries in file name order without checking them; build_fixture_catalog sorts out
// those without a usable id.
std::vector<Json> load_builtin_fixtures() {
    std::vector<Json> all;
    for (const fs::path &file : list_fixture_files(builtin_fixtures_dir())) {
        auto entries = read_fixture_file(file);
        all.insert(all.end(), std::make_move_iterator(entries.begin()),
                   std::make_move_iterator(entries.end()));
    }
    return all;
}

std::vector<Json> load_custom_fixture_files() {
    std::vector<Json> all;
    for (const fs::path &file : list_fixture_files(get_user_fixtures_dir())) {
        // The try sits inside the loop so that a broken file costs only its own definitions and
        // the remaining files are still loaded.
        try {
            const Json data = read_json_file(file);
            if (!data.is_object())
                throw FixtureError(FixtureError::Kind::Attribute,
                                   "top-level JSON value is not an object");
            const auto it = data.find("fixtures");
            if (it != data.end() && it->is_array())
                all.insert(all.end(), it->begin(), it->end());
        } catch (const FixtureError &) {
            logger()->warn("Failed to load custom fixture file {}\n{}", file,
                           log::describe_failure().message);
        }
    }
    return all;
}

} // namespace internal

} // namespace sv
