// Intensity-mask JSON as a stored show gives it: sv::json::parse, then masks_from_json, then the
// attenuation the masks give across the video area. Masks with finite values must read back
// unchanged from masks_to_json and attenuate each point by a share between 0 and 1.

#include "fuzz_support.h"

#include "shared/lighting/intensity_masks.h"

#include <cmath>

namespace {

bool finite(const sv::IntensityMask &m) {
    for (double v : {m.cx, m.cy, m.width, m.height, m.rotation, m.feather})
        if (!std::isfinite(v))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    sv::fuzz::init(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::optional<sv::json::Json> value = sv::json::parse(sv::fuzz::bytes_of(data, size));
    if (!value)
        return 0;
    std::vector<sv::IntensityMask> masks;
    try {
        masks = sv::masks_from_json(*value);
    } catch (const std::invalid_argument &) {
        return 0;
    }
    bool all_finite = true;
    for (const sv::IntensityMask &mask : masks)
        all_finite = all_finite && finite(mask);

    for (double y = 0.0; y <= 1.0; y += 0.25) {
        for (double x = 0.0; x <= 1.0; x += 0.25) {
            double attenuation = 0.0;
            try {
                attenuation = sv::compute_mask_attenuation(masks, x, y);
            } catch (const std::invalid_argument &) {
                continue; // an infinite rotation
            }
            if (all_finite && !(attenuation >= 0.0 && attenuation <= 1.0))
                sv::fuzz::fail("a finite mask attenuates outside 0..1");
        }
    }
    if (all_finite && sv::masks_from_json(sv::masks_to_json(masks)) != masks)
        sv::fuzz::fail("masks read back differently from their own JSON");
    return 0;
}
