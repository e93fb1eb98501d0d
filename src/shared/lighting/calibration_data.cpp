// Transforms from a zone's stored calibration: reading the mesh points, each fixture's measured
// pan and tilt and the completed fixtures, then one fit per completed fixture.

#include "calibration_math.h"

#include "core/logging.h"
#include "core/loose_values.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace sv {

using json::Json;

namespace {

const log::Logger &logger() {
    static const log::Logger instance = log::get("core.calibration_math");
    return instance;
}

// A container of calibration data: empty values stand for no items; anything else must be of
// the expected kind.
bool present(const Json &data, const char *key, Json::value_t kind) {
    const auto it = data.find(key);
    if (it == data.end() || !values::truth(*it))
        return false;
    if (it->type() != kind)
        throw std::invalid_argument(
            std::string("Zone calibration data ") + values::repr(key) +
            (kind == Json::value_t::array ? " must be an array." : " must be an object."));
    return true;
}

// One slot per stored mesh point, so an index keeps its meaning past a malformed point.
using MeshSlots = std::vector<std::optional<CalibPoint>>;

// One fixture's measurements: (index, (pan, tilt)) in the order each index first appeared.
using Measurements = std::vector<std::pair<std::int64_t, std::array<std::int64_t, 2>>>;

// Fixtures' measurements in the order of the stored map, with an index by fixture id text.
struct Calibration {
    std::vector<std::pair<std::string, Measurements>> fixtures;
    std::unordered_map<std::string, std::size_t> by_id;

    const Measurements *find(const std::string &id) const {
        const auto it = by_id.find(id);
        return it == by_id.end() ? nullptr : &fixtures[it->second].second;
    }
};

MeshSlots read_mesh_points(const Json &calib_data) {
    MeshSlots mesh_points;
    if (!present(calib_data, "mesh_points", Json::value_t::array))
        return mesh_points;
    for (const Json &p : calib_data["mesh_points"]) {
        std::optional<double> nx, ny;
        if (p.is_array() && p.size() >= 2) {
            nx = values::to_number(p[0]);
            if (nx)
                ny = values::to_number(p[1]);
        }
        if (nx && ny) {
            mesh_points.emplace_back(CalibPoint{*nx, *ny});
        } else {
            logger()->warn("Ignoring malformed mesh point {}", values::repr_value(p));
            mesh_points.emplace_back(std::nullopt);
        }
    }
    return mesh_points;
}

// A later key that converts to an index already present replaces that index's measurement in
// its first place.
Measurements read_measurements(const std::string &fx_id, const Json &pt_data) {
    Measurements points;
    if (!values::truth(pt_data))
        return points;
    if (!pt_data.is_object())
        throw std::invalid_argument("The calibration of fixture " + values::repr(fx_id) +
                                    " must be an object.");
    std::unordered_map<std::int64_t, std::size_t> position;
    for (const auto &[key, value] : pt_data.items()) {
        std::optional<std::int64_t> pan, tilt, index;
        if (value.is_array() && value.size() >= 2) {
            pan = values::to_int(value[0]);
            if (pan)
                tilt = values::to_int(value[1]);
            if (tilt)
                index = values::to_int(Json(key));
        }
        if (!index) {
            logger()->warn("Skipping malformed calibration point {} for fixture {}",
                           values::repr(key), values::repr(fx_id));
            continue;
        }
        const auto [it, fresh] = position.try_emplace(*index, points.size());
        if (fresh)
            points.push_back({*index, {*pan, *tilt}});
        else
            points[it->second].second = {*pan, *tilt};
    }
    return points;
}

// Every fixture's measurements, completed or not (so their malformed points are logged); an
// earlier fixture whose id has the same text form is replaced whole.
Calibration read_calibration(const Json &calib_data) {
    Calibration calibration;
    if (!present(calib_data, "calib_data", Json::value_t::object))
        return calibration;
    for (const auto &[fx_id, pt_data] : calib_data["calib_data"].items()) {
        Measurements points = read_measurements(fx_id, pt_data);
        // Object keys are texts already, so the key is its own text form.
        const auto [it, fresh] = calibration.by_id.try_emplace(fx_id, calibration.fixtures.size());
        if (fresh)
            calibration.fixtures.emplace_back(fx_id, std::move(points));
        else
            calibration.fixtures[it->second].second = std::move(points);
    }
    return calibration;
}

// Completed ids in first-seen order; duplicates collapse.
std::vector<std::string> read_completed(const Json &calib_data) {
    std::vector<std::string> completed;
    if (!present(calib_data, "completed_fixtures", Json::value_t::array))
        return completed;
    std::unordered_set<std::string> seen;
    for (const Json &entry : calib_data["completed_fixtures"]) {
        std::string id = values::text_form(entry);
        if (seen.insert(id).second)
            completed.push_back(std::move(id));
    }
    return completed;
}

// The fixture's transform into `result`, when it has at least three usable pairs; a failed fit
// is logged and leaves nothing.
void fit_fixture(const std::string &fixture_id, const Measurements &points,
                 const MeshSlots &mesh_points, Json &result) {
    CalibPoints src_pts, dst_pts;
    for (const auto &[idx, pan_tilt] : points) {
        if (idx < 0 || static_cast<std::uint64_t>(idx) >= mesh_points.size())
            continue;
        const auto &slot = mesh_points[static_cast<std::size_t>(idx)];
        if (!slot)
            continue;
        src_pts.push_back(*slot);
        dst_pts.push_back({static_cast<double>(pan_tilt[0]) / 65535.0,
                           static_cast<double>(pan_tilt[1]) / 65535.0});
    }
    if (src_pts.size() < 3)
        return;
    try {
        result[fixture_id] = delaunay_fit(src_pts, dst_pts);
    } catch (const std::exception &) {
        const log::CaughtFailure failure = log::describe_failure();
        logger()->warn("Delaunay fit failed for fixture {}\n{}: {}", values::repr(fixture_id),
                       failure.type, failure.message);
    }
}

} // namespace

Json compute_transforms_from_calib_data(const Json &calib_data) {
    if (!calib_data.is_object()) {
        if (!values::truth(calib_data))
            return Json::object();
        throw std::invalid_argument("Zone calibration data must be an object.");
    }
    const MeshSlots mesh_points = read_mesh_points(calib_data);
    if (std::none_of(mesh_points.begin(), mesh_points.end(),
                     [](const auto &slot) { return slot.has_value(); }))
        return Json::object();
    const Calibration calibration = read_calibration(calib_data);
    const std::vector<std::string> completed = read_completed(calib_data);

    Json result = Json::object();
    for (const std::string &fixture_id : completed)
        if (const Measurements *points = calibration.find(fixture_id))
            fit_fixture(fixture_id, *points, mesh_points, result);
    return result;
}

} // namespace sv
