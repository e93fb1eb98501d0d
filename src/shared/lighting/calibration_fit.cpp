// The transform fit: checks a fixture's calibration pairs, triangulates the screen points and
// builds the Delaunay transform record.

#include "calibration_math.h"
#include "internal/triangulation.h"

#include <cmath>
#include <string>

namespace sv {

using json::Json;

namespace {

// A JSON array of rows, built in place (a transform holds thousands of small arrays).
template <typename Rows> Json rows_json(const Rows &rows) {
    Json out(Json::value_t::array);
    auto &list = out.get_ref<Json::array_t &>();
    list.reserve(rows.size());
    for (const auto &row : rows) {
        auto &items = list.emplace_back(Json::value_t::array).template get_ref<Json::array_t &>();
        items.reserve(row.size());
        for (const auto value : row)
            items.emplace_back(value);
    }
    return out;
}

// Refuses more points than a calibration may hold, before any work on them.
void check_point_count(std::size_t count) {
    if (count > kMaxCalibrationPoints)
        throw CalibrationError("At most " + std::to_string(kMaxCalibrationPoints) +
                               " calibration points are allowed (got " + std::to_string(count) +
                               ").");
}

bool all_finite(const CalibPoints &points) {
    for (const auto &[a, b] : points)
        if (!std::isfinite(a) || !std::isfinite(b))
            return false;
    return true;
}

} // namespace

std::vector<MeshTriangle> bowyer_watson(const CalibPoints &points) {
    if (points.empty())
        throw std::invalid_argument("Cannot triangulate an empty list of points.");
    check_point_count(points.size());
    return calibration::Triangulator(points).run();
}

Json delaunay_fit(const CalibPoints &src, const CalibPoints &dst) {
    if (src.size() < 3)
        throw CalibrationError("At least 3 calibration points are required (got " +
                               std::to_string(src.size()) + ").");
    check_point_count(src.size());
    if (!all_finite(src) || !all_finite(dst))
        throw CalibrationError("Calibration points contain invalid coordinates.");
    // A transform must hold one target per point, or application would read past the targets.
    if (dst.size() != src.size())
        throw std::invalid_argument("Calibration targets must match the points one to one (got " +
                                    std::to_string(dst.size()) + " targets for " +
                                    std::to_string(src.size()) + " points).");

    calibration::Triangulator mesh(src);
    const std::vector<MeshTriangle> triangles = mesh.run();
    if (triangles.empty())
        throw CalibrationError("Calibration points are collinear or coincident, so no mesh "
                               "could be built. Spread the points out over the area.");

    const std::optional<std::vector<MeshEdge>> outline = mesh.outline();
    // The object's four places are reserved first: growing it would copy the arrays already in.
    Json tr = Json::object();
    tr.get_ref<Json::object_t &>().reserve(4);
    tr["triangles"] = rows_json(triangles);
    tr["src"] = rows_json(src);
    tr["dst"] = rows_json(dst);
    tr["hull"] = rows_json(outline ? *outline : calibration::outline_edges(triangles));
    return tr;
}

} // namespace sv
