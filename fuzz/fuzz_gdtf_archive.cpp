// GDTF import through parse_gdtf_fixture, the function the import dialog calls with the chosen
// file. An input that starts like a ZIP archive ("PK") is the file itself; any other input is a
// description, stored uncompressed as description.xml in an archive made here, so that the
// fuzzer's changes reach the XML reader rather than dying in the archive's checksums. An imported
// fixture must read back unchanged from its own definition object.

#include "fuzz_support.h"

#include "shared/lighting/fixture_library/fixture_builder.h"

#include <zip.h>

namespace {

void write_archive(const std::filesystem::path &path, std::string_view description) {
    int error = 0;
    zip_t *archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr)
        sv::fuzz::fail("cannot create the archive");
    zip_source_t *source = zip_source_buffer(archive, description.data(), description.size(), 0);
    const zip_int64_t index =
        source == nullptr ? -1 : zip_file_add(archive, "description.xml", source, 0);
    if (index < 0 || zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_STORE, 0) != 0 ||
        zip_close(archive) != 0)
        sv::fuzz::fail("cannot write the archive");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    sv::fuzz::init(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view bytes = sv::fuzz::bytes_of(data, size);
    const std::filesystem::path path = sv::fuzz::scratch_dir() / "Maker@Model.gdtf";
    if (bytes.substr(0, 2) == "PK")
        sv::fuzz::write_file(path, bytes);
    else
        write_archive(path, bytes);

    sv::FixtureDef fixture;
    try {
        fixture = sv::parse_gdtf_fixture(path);
    } catch (const sv::FixtureError &) {
        return 0;
    }
    (void)sv::validate_library(fixture);
    if (sv::FixtureDef::from_dict(fixture.to_dict()) != fixture)
        sv::fuzz::fail("an imported fixture reads back differently from its definition object");
    return 0;
}
