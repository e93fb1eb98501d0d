#pragma once
// The core module's shared lighting logic in one include: the fixture catalog
// (build_fixture_catalog, fixture_label), calibration transforms (apply_transform,
// apply_homography, compute_transforms_from_calib_data) and intensity masks (IntensityMask,
// compute_mask_attenuation, masks_to_json, masks_from_json). The product identity and
// find_assets_dir are reached through their own headers.

#include "shared/lighting/calibration_math.h"
#include "shared/lighting/fixture_library/fixture_catalog.h"
#include "shared/lighting/intensity_masks.h"
