/*
 * Reads feathered rectangle masks from JSON, writes them back, and works out how strongly they dim
 * a point. Loading goes through masks_from_json, which limits the number of masks before from_dict
 * builds each one; a bad number falls back to its default, while a wrong shape or overlong text
 * throws. Evaluation takes the maximum of single_mask_attenuation over the list. Masks can also be
 * built without the reader, so the evaluation handles odd sizes, rotations and feathers itself.
 */
#include "intensity_masks.h"

#include "core/logging.h"
#include "core/loose_values.h"

#include <QUuid>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <stdexcept>

namespace sv {

using json::Json;

namespace {

const log::Logger &logger() {
    static const log::Logger instance = log::get("core.intensity_masks");
    return instance;
}

// A mask's id or name in its text form, refused when longer than a mask's text may be.
std::string bounded_text(const Json &value, const char *what) {
    std::string text = values::text_form(value);
    // The byte count is never below the character count, so short texts skip the counting. A text
    // of 200 two-byte letters takes 400 bytes, is counted, and passes as 200 characters.
    if (text.size() > kMaxMaskTextChars) {
        // Characters, not bytes: every byte that does not continue a UTF-8 sequence starts one.
        const auto chars =
            static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
                return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
            }));
        if (chars > kMaxMaskTextChars)
            throw std::invalid_argument("An intensity mask " + std::string(what) +
                                        " may be at most " + std::to_string(kMaxMaskTextChars) +
                                        " characters long (got " + std::to_string(chars) + ").");
    }
    return text;
}

// max(0, min(1, v)) as two comparisons, so a NaN comes out as 1.0.
double clamp01(double v) {
    const double m = v < 1.0 ? v : 1.0;
    return m > 0.0 ? m : 0.0;
}

} // namespace

std::string new_mask_id() {
    // Id128 gives the digits without braces or dashes, so the first 8 are all hexadecimal. They
    // make ids unlikely to collide, not certain to differ, and nothing here looks for duplicates.
    return QUuid::createUuid().toString(QUuid::Id128).left(8).toLower().toStdString();
}

Json IntensityMask::to_dict() const {
    Json d = Json::object();
    d["id"] = id;
    d["name"] = name;
    d["cx"] = cx;
    d["cy"] = cy;
    d["width"] = width;
    d["height"] = height;
    d["rotation"] = rotation;
    d["feather"] = feather;
    return d;
}

IntensityMask IntensityMask::from_dict(const Json &d) {
    if (!d.is_object())
        throw std::invalid_argument("An intensity mask must be a JSON object.");
    // Looked up ahead of the numbers because their warnings name the mask by the id as stored.
    const auto id_it = d.find("id");
    // `finite_only`: a value that reads as NaN or infinity counts as unreadable too.
    const auto num = [&](const char *key, double default_value, bool finite_only = false) {
        const auto it = d.find(key);
        if (it == d.end())
            return default_value;
        if (const std::optional<double> v = values::to_number(*it);
            v && (!finite_only || std::isfinite(*v)))
            return *v;
        logger()->warn("Mask {} has invalid {}={}, using {}",
                       id_it == d.end() ? std::string("None") : values::repr_value(*id_it), key,
                       values::repr_value(*it), values::float_text(default_value));
        return default_value;
    };

    // A new id is drawn only when the key is absent; a null id still goes through bounded_text.
    IntensityMask mask{
        .id = id_it != d.end() ? bounded_text(*id_it, "id") : new_mask_id(),
        .name = d.contains("name") ? bounded_text(d["name"], "name") : std::string(),
    };
    mask.cx = num("cx", 0.5);
    mask.cy = num("cy", 0.5);
    mask.width = num("width", 0.15);
    mask.height = num("height", 0.1);
    // A rotation that is not finite has no direction: infinity would make every attenuation of
    // the mask fail, NaN would dim every point fully.
    mask.rotation = num("rotation", 0.0, true);
    // A stored 1.5 becomes 1.0, and so does a NaN, which makes the whole mask border.
    mask.feather = clamp01(num("feather", 0.3));
    return mask;
}

Json masks_to_json(const std::vector<IntensityMask> &masks) {
    Json out = Json::array();
    for (const IntensityMask &mask : masks)
        out.push_back(mask.to_dict());
    return out;
}

std::vector<IntensityMask> masks_from_json(const Json &data) {
    std::vector<IntensityMask> masks;
    if (!values::truth(data))
        return masks;
    if (!data.is_array())
        throw std::invalid_argument("Intensity masks must be a JSON array.");
    // Counting first refuses an oversized list before any mask is read or any warning logged. Only
    // objects count, so 300 elements with 256 objects among them pass.
    const auto count = static_cast<std::size_t>(
        std::count_if(data.begin(), data.end(), [](const Json &e) { return e.is_object(); }));
    if (count > kMaxMasksPerZone)
        throw std::invalid_argument("A zone may hold at most " + std::to_string(kMaxMasksPerZone) +
                                    " intensity masks (got " + std::to_string(count) + ").");
    masks.reserve(count);
    for (const Json &element : data)
        if (element.is_object())
            masks.push_back(IntensityMask::from_dict(element));
    return masks;
}

double single_mask_attenuation(const IntensityMask &mask, double nx, double ny) {
    const double dx = nx - mask.cx;
    const double dy = ny - mask.cy;
    // Negated to undo the mask's rotation. At 90 degrees lx becomes dy and ly becomes -dx, so the
    // width runs along y.
    const double rad = (-mask.rotation) * (std::numbers::pi / 180.0);
    if (std::isinf(rad))
        throw std::invalid_argument("math domain error");
    const double cos_r = std::cos(rad);
    const double sin_r = std::sin(rad);
    const double lx = dx * cos_r - dy * sin_r;
    const double ly = dx * sin_r + dy * cos_r;
    const double hw = mask.width / 2.0;
    const double hh = mask.height / 2.0;
    // Zero or negative sizes cover nothing, and leaving here keeps them out of the divisions
    // below.
    if (hw <= 0 || hh <= 0)
        return 0.0;
    // 999 only for a NaN half-size: such a mask dims no finite point.
    const double rx = hw > 0 ? std::fabs(lx) / hw : 999.0;
    const double ry = hh > 0 ? std::fabs(ly) / hh : 999.0;
    // Taking the larger share, not a distance, keeps the contours rectangular.
    const double d = ry > rx ? ry : rx;
    if (d > 1.0)
        return 0.0;
    const double feather = clamp01(mask.feather);
    // Must come before t is computed, which divides by feather.
    if (feather <= 0.0)
        return 1.0;
    const double inner_edge = 1.0 - feather;
    if (d <= inner_edge)
        return 1.0;
    const double t = (d - inner_edge) / feather;
    return clamp01(1.0 - t);
}

double compute_mask_attenuation(const std::vector<IntensityMask> &masks, double nx, double ny) {
    double best = 0.0;
    for (const IntensityMask &mask : masks) {
        const double att = single_mask_attenuation(mask, nx, ny);
        if (att > best) {
            best = att;
            // Nothing can exceed 1.0, so the remaining masks are not evaluated; an infinite
            // rotation among them does not throw for this point.
            if (best >= 1.0)
                return 1.0;
        }
    }
    return best;
}

} // namespace sv
