// Fixture files as the library reads them: a file the operator imports
// (load_fixture_defs_from_file), and the same file lying in the user's fixture directory, its
// "fixtures" also given as the session's fixtures, while the catalog is built and its entries
// labelled. Every definition read must read back unchanged
// from its own definition object.

#include "fuzz_support.h"

#include "core/app_paths.h"
#include "shared/lighting/fixture_library/fixture_builder.h"
#include "shared/lighting/fixture_library/fixture_catalog.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    sv::fuzz::init(argc, argv);
    // No built-in fixtures: the catalog reads only the user's directory.
    std::filesystem::create_directory(sv::fuzz::scratch_dir() / "assets");
    sv::set_assets_dir(sv::fuzz::scratch_dir() / "assets");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::filesystem::path path = sv::get_user_fixtures_dir() / "fixture.json";
    sv::fuzz::write_file(path, sv::fuzz::bytes_of(data, size));

    try {
        for (const sv::FixtureDef &fixture : sv::load_fixture_defs_from_file(path)) {
            (void)sv::validate_library(fixture);
            if (sv::FixtureDef::from_dict(fixture.to_dict()) != fixture)
                sv::fuzz::fail("a fixture reads back differently from its definition object");
        }
    } catch (const sv::FixtureError &) {
    }

    if (const auto value = sv::json::parse(sv::fuzz::bytes_of(data, size))) {
        if (value->is_object() && value->contains("fixtures"))
            sv::set_session_fixtures((*value)["fixtures"]);
    }
    const sv::json::Json catalog = sv::build_fixture_catalog();
    for (const auto &[id, definition] : catalog.items())
        (void)sv::fixture_label(catalog, id);
    sv::clear_session_fixtures();
    return 0;
}
