#pragma once
// Intensity masks: rotated rectangles on the normalised video area with a feathered border,
// which dim the fixture that follows a tracker inside them. Plain mutable records and pure
// functions; safe on any thread.

#include "core/json_read.h"

#include <cstddef>
#include <string>
#include <vector>

namespace sv {

// The most masks a zone's list may hold, and the longest id or name of a mask, in characters:
// a real zone has a handful of masks with short names. More is refused (std::invalid_argument).
inline constexpr std::size_t kMaxMasksPerZone = 256;
inline constexpr std::size_t kMaxMaskTextChars = 256;

// A new mask id: the first 8 lower-case hexadecimal digits of a random version-4 UUID.
std::string new_mask_id();

// One mask. Built from any subset of its fields (designated or positional initialisers); the
// others take their defaults and a mask built without an id draws a new one. Nothing is
// validated or clamped when a mask is built.
struct IntensityMask {
    std::string id = new_mask_id();
    std::string name{};
    double cx = 0.5;
    double cy = 0.5;
    double width = 0.15;
    double height = 0.1;
    double rotation = 0.0; // degrees
    double feather = 0.3;  // share of the half-size that forms the soft border, 0..1

    // The mask's JSON object: "id", "name", "cx", "cy", "width", "height", "rotation",
    // "feather", in this order.
    json::Json to_dict() const;
    // Lenient reader: missing keys take their defaults, unreadable numbers (and a rotation that
    // is not finite) their defaults with a warning, feather is clamped to 0..1. Throws
    // std::invalid_argument for a non-object, and for an id or name longer than
    // kMaxMaskTextChars characters ("An intensity mask name may be at most 256 characters long
    // (got N).").
    static IntensityMask from_dict(const json::Json &d);

    bool operator==(const IntensityMask &other) const = default;
};

json::Json masks_to_json(const std::vector<IntensityMask> &masks);
// One mask per object element, in order; other elements are passed over. Null, an empty value
// or an empty array give no masks; any other non-array throws std::invalid_argument, and so do
// more than kMaxMasksPerZone objects ("A zone may hold at most 256 intensity masks (got N).") and
// a mask that from_dict refuses.
std::vector<IntensityMask> masks_from_json(const json::Json &data);

// Attenuation of one mask at (nx, ny): 1.0 in the solid area, falling linearly to 0.0 across the
// feathered border, 0.0 outside. Throws std::invalid_argument for an infinite rotation.
double single_mask_attenuation(const IntensityMask &mask, double nx, double ny);

// The strongest attenuation of any mask at (nx, ny), 0.0 for no masks; stops at the first 1.0.
double compute_mask_attenuation(const std::vector<IntensityMask> &masks, double nx, double ny);

} // namespace sv
