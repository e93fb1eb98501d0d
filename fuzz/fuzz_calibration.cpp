// A zone's stored calibration as a show file gives it: sv::json::parse, then
// compute_transforms_from_calib_data, then every transform it made applied across the video area.
// A transform made here is well formed, so applying it must never throw.

#include "fuzz_support.h"

#include "shared/lighting/calibration_math.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    sv::fuzz::init(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::optional<sv::json::Json> value = sv::json::parse(sv::fuzz::bytes_of(data, size));
    if (!value)
        return 0;
    sv::json::Json transforms;
    try {
        transforms = sv::compute_transforms_from_calib_data(*value);
    } catch (const std::invalid_argument &) {
        return 0;
    }
    for (const auto &[fixture_id, transform] : transforms.items()) {
        for (double y = -0.25; y <= 1.25; y += 0.25)
            for (double x = -0.25; x <= 1.25; x += 0.25)
                (void)sv::apply_transform(transform, x, y);
    }
    return 0;
}
