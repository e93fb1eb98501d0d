#pragma once
// Screen-to-fixture calibration: a Delaunay mesh over a fixture's measured screen points, with
// the pan and tilt at each vertex, evaluated by barycentric interpolation inside the mesh and
// along the nearest boundary edge outside it. Plain functions over plain data; no state, no
// locks, safe on any thread. The arithmetic must stay exact IEEE 754 (no FMA contraction):
// which triangle serves a point on a shared edge depends on it.
//
// A Delaunay transform is a JSON object with the keys, in this order:
//   "triangles": [[a, b, c], ...]  point indices, a < b < c, in triangulation order
//   "src":       [[x, y], ...]     screen points, normalised 0..1
//   "dst":       [[pan, tilt], ...] targets at those points, normalised 0..1
//   "hull":      [[a, b], ...]     boundary edges of the mesh, a < b, first-seen order

#include "core/json_read.h"

#include <array>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace sv {

// A calibration mesh cannot produce a usable transform.
class CalibrationError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The most points one fixture's calibration may hold: a real mesh has some hundreds. More are
// refused (CalibrationError), so a fit costs a bounded time and memory.
inline constexpr std::size_t kMaxCalibrationPoints = 4096;

using CalibPoint = std::array<double, 2>;
using CalibPoints = std::vector<CalibPoint>;
using MeshTriangle = std::array<int, 3>;
using MeshEdge = std::array<int, 2>;

// Delaunay triangulation by Bowyer-Watson insertion in index order, from an enclosing triangle
// whose corners lie infinitely far out, so the result covers the whole convex hull of the points.
// The order of the result is part of the contract: apply_transform takes the first triangle that
// contains a point. Triangles come in the order of the working list (survivors keep their places,
// each insertion appends its new triangles in the first-seen order of its cavity's outline).
// Degenerate input (fewer than three points, collinear or coincident points) gives an empty list;
// an empty input throws std::invalid_argument, more than kMaxCalibrationPoints CalibrationError.
std::vector<MeshTriangle> bowyer_watson(const CalibPoints &points);

// Checks the calibration pairs, triangulates `src` and returns the Delaunay transform. Throws
// CalibrationError (also for more than kMaxCalibrationPoints pairs: "At most 4096 calibration
// points are allowed (got N)."); std::invalid_argument when `dst` does not hold one target per
// point.
json::Json delaunay_fit(const CalibPoints &src, const CalibPoints &dst);

struct PointInTriangle {
    bool inside = false;
    double wa = 0.0;
    double wb = 0.0;
    double wc = 0.0;
};

// Check if point (px,py) is inside triangle (a,b,c) and return barycentric coords.
PointInTriangle point_in_triangle(double px, double py, double ax, double ay, double bx, double by,
                                  double cx, double cy);

// Apply a Delaunay transform to a single 2D point. Returns (pan_norm, tilt_norm).
// A missing key throws std::out_of_range naming the key; a triangle or hull entry of the
// wrong size, or a malformed point, std::invalid_argument; an index outside the point lists
// (negative included) std::out_of_range. Each call reads the record again, as far as the point
// needs; for many points through one transform, compile it once (CompiledTransform).
std::pair<double, double> apply_transform(const json::Json &tr, double x, double y);

// A Delaunay transform read once, for many queries: the record's points, triangles and hull edges
// in flat arrays with the point-test terms of each triangle worked out, and uniform grids over the
// triangles and the hull edges. apply() returns exactly what apply_transform returns for the same
// record and point: the same first containing triangle in list order, the same ties between hull
// edges, the same clamps and the same errors. It copies what it needs, so later changes to the
// record do not reach it. Immutable and cheap to copy; one object may serve several threads.
class CompiledTransform {
public:
    // Throws what apply_transform throws for every point: a record that is not an object, or
    // whose "src", "dst" or "triangles" is missing or not an array. Errors that depend on the
    // point (a malformed entry the search reaches, a missing "hull" for a point outside the mesh)
    // are thrown by apply().
    explicit CompiledTransform(const json::Json &tr);

    std::pair<double, double> apply(double x, double y) const;

    struct Impl;

private:
    std::shared_ptr<const Impl> _impl;
};

// The same operation under the name callers of the older homography API use.
inline constexpr auto &apply_homography = apply_transform;

// One Delaunay transform per completed fixture of a zone's stored calibration ("mesh_points",
// "calib_data", "completed_fixtures"), keyed by fixture id text. Malformed items and failed fits
// are logged and left out. A container of the wrong kind (not empty and not an array or object
// as expected) throws std::invalid_argument.
json::Json compute_transforms_from_calib_data(const json::Json &calib_data);

} // namespace sv
