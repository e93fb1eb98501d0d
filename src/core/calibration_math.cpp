/*
 * Builds and applies piecewise linear mappings from mesh points to pan and tilt.
 * compute_transforms_from_calib_data pairs each completed fixture's measurements with the mesh
 * points; _delaunay_fit triangulates them and packs triangles, points, targets and outline edges
 * into a JSON record. apply_transform reads such a record with checks, interpolates within the
 * triangle that holds the point and, outside the mesh, uses the nearest place on the outline.
 * Triangles and outline edges are indices into the record's src and dst arrays, so both arrays
 * must keep the same length and order.
 */
#include "calibration_math.h"

#include "logging.h"

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <typeinfo>
#include <unordered_set>

namespace sv {

using json::Json;

namespace {

const log::Logger &logger() {
    static const log::Logger instance = log::get("core.calibration_math");
    return instance;
}

// The printed representation of any JSON value, as warnings show their arguments.

std::string describe(const std::exception &error) {
    // __cxa_demangle returns a malloc'd buffer, so the name is copied into `kind` before it is
    // freed. When demangling fails the raw type name is used, and freeing a null pointer does
    // nothing.
    int status = 0;
    char *name = abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status);
    std::string kind = (status == 0 && name) ? name : typeid(error).name();
    std::free(name);
    return kind + ": " + error.what();
}

// The comparisons decide the odd cases: NaN is not below 1.0 and so comes out as 1.0, and negative
// zero comes out as 0.0.
double clamp01(double v) {
    const double m = v < 1.0 ? v : 1.0;
    return m > 0.0 ? m : 0.0;
}

// Insertion-ordered edge counts; a handful of edges per use, so a linear search is cheapest.
class EdgeCounter {
public:
    // Edges compare as ordered pairs, so (1, 2) and (2, 1) would count apart. Callers must pass
    // the smaller index first, which they get by taking the corners of triangles in ascending
    // order.
    void count(int a, int b) {
        const MeshEdge edge{a, b};
        for (auto &[e, n] : _counts) {
            if (e == edge) {
                ++n;
                return;
            }
        }
        _counts.push_back({edge, 1});
    }
    // An edge counted once belongs to a single triangle and so lies on the outline of the counted
    // set; one shared by two triangles is interior.
    std::vector<MeshEdge> single_edges() const {
        std::vector<MeshEdge> out;
        for (const auto &[e, n] : _counts)
            if (n == 1)
                out.push_back(e);
        return out;
    }
    void clear() { _counts.clear(); }

private:
    std::vector<std::pair<MeshEdge, int>> _counts;
};

// Three compare-and-swap steps suffice for three values: 7, 5, 2 becomes 5, 7, 2, then 5, 2, 7,
// then 2, 5, 7.
MeshTriangle sorted(int a, int b, int c) {
    if (a > b)
        std::swap(a, b);
    if (b > c)
        std::swap(b, c);
    if (a > b)
        std::swap(a, b);
    return {a, b, c};
}

// Computes the centre (ux, uy) and squared radius of the circle through the three corners. For
// (0,0), (1,0), (0,1), d is 2, the centre (0.5, 0.5) and r2 0.5.
bool circumcircle_contains(const CalibPoints &all_pts, const MeshTriangle &tri, double px,
                           double py) {
    const auto [ax, ay] = all_pts[static_cast<std::size_t>(tri[0])];
    const auto [bx, by] = all_pts[static_cast<std::size_t>(tri[1])];
    const auto [cx, cy] = all_pts[static_cast<std::size_t>(tri[2])];
    const double d = 2.0 * (ax * (by - cy) + bx * (cy - ay) + cx * (ay - by));
    // Corners on one line have no circumcircle, and d, four times the signed area, would be a
    // division by nearly zero.
    if (std::fabs(d) < 1e-15)
        return false;
    const double a2 = ax * ax + ay * ay;
    const double b2 = bx * bx + by * by;
    const double c2 = cx * cx + cy * cy;
    const double ux = (a2 * (by - cy) + b2 * (cy - ay) + c2 * (ay - by)) / d;
    const double uy = (a2 * (cx - bx) + b2 * (ax - cx) + c2 * (bx - ax)) / d;
    const double r2 = (ax - ux) * (ax - ux) + (ay - uy) * (ay - uy);
    // The margin counts points on the circle as inside despite rounding, such as (1,1), the fourth
    // corner of a square, in the example above.
    return (px - ux) * (px - ux) + (py - uy) * (py - uy) <= r2 + 1e-10;
}

Json points_json(const CalibPoints &points) {
    Json out = Json::array();
    for (const auto &[x, y] : points)
        out.push_back(Json::array({x, y}));
    return out;
}

// Readers of a transform record: the record is caller data, so every access is checked.
const Json &member(const Json &tr, const char *key) {
    if (!tr.is_object())
        throw std::invalid_argument("A Delaunay transform must be an object.");
    const auto it = tr.find(key);
    // A missing key is reported as std::out_of_range, a value of the wrong kind as
    // std::invalid_argument. The reference returned points into `tr`, which must outlive it.
    if (it == tr.end())
        throw std::out_of_range(json::repr(key));
    return *it;
}

const Json &array_member(const Json &tr, const char *key) {
    const Json &value = member(tr, key);
    if (!value.is_array())
        throw std::invalid_argument(std::string("Transform member ") + json::repr(key) +
                                    " must be an array.");
    return value;
}

std::size_t index_into(const Json &index, const Json &points) {
    if (!index.is_number_integer())
        throw std::invalid_argument("Transform indices must be integers.");
    // Unsigned values are compared in their own type, since one beyond the int64 maximum would not
    // survive the signed read below. Negative indices are refused; they do not count from the end.
    if (index.is_number_unsigned()) {
        const auto u = index.get<std::uint64_t>();
        if (u >= points.size())
            throw std::out_of_range("index out of range");
        return static_cast<std::size_t>(u);
    }
    const auto i = index.get<std::int64_t>();
    if (i < 0 || static_cast<std::uint64_t>(i) >= points.size())
        throw std::out_of_range("index out of range");
    return static_cast<std::size_t>(i);
}

CalibPoint point_at(const Json &points, const Json &index) {
    const Json &row = points[index_into(index, points)];
    if (!row.is_array() || row.size() < 2 || !row[0].is_number() || !row[1].is_number())
        throw std::invalid_argument("Transform points must hold two numbers.");
    return {row[0].get<double>(), row[1].get<double>()};
}

const Json &entry_of_size(const Json &entry, std::size_t size) {
    if (!entry.is_array() || entry.size() != size)
        throw std::invalid_argument(size == 3 ? "Each triangle must hold exactly 3 indices."
                                              : "Each hull edge must hold exactly 2 indices.");
    return entry;
}

// A container of calibration data: empty values stand for no items; anything else must be of
// the expected kind.
bool present(const Json &data, const char *key, Json::value_t kind) {
    const auto it = data.find(key);
    // Tested before the kind, so a value that json::truth rejects counts as absent even when it is
    // of the wrong kind. Only a value with content can throw.
    if (it == data.end() || !json::truth(*it))
        return false;
    if (it->type() != kind)
        throw std::invalid_argument(
            std::string("Zone calibration data ") + json::repr(key) +
            (kind == Json::value_t::array ? " must be an array." : " must be an object."));
    return true;
}

} // namespace

// Inserts the points one at a time into a mesh that starts as one huge triangle around them all.
// Each insertion removes the triangles whose circumcircle holds the new point and joins the edges
// of the hole to it. Triangles that still use a corner of the huge one are dropped at the end, so
// collinear points can leave an empty result.
std::vector<MeshTriangle> _bowyer_watson(const CalibPoints &points) {
    if (points.empty())
        throw std::invalid_argument("Cannot triangulate an empty list of points.");
    const int n = static_cast<int>(points.size());
    CalibPoints all_pts(points.begin(), points.end());

    double min_x = all_pts[0][0], max_x = all_pts[0][0];
    double min_y = all_pts[0][1], max_y = all_pts[0][1];
    for (const auto &[x, y] : all_pts) {
        min_x = x < min_x ? x : min_x;
        max_x = x > max_x ? x : max_x;
        min_y = y < min_y ? y : min_y;
        max_y = y > max_y ? y : max_y;
    }
    // The small addition keeps the enclosing triangle from collapsing to a point when all the
    // points coincide.
    const double dx = (max_x - min_x) + 1e-06;
    const double dy = (max_y - min_y) + 1e-06;
    const double dmax = dy > dx ? dy : dx;
    const double mx = (min_x + max_x) / 2.0;
    const double my = (min_y + max_y) / 2.0;
    // These corners get the indices n, n + 1 and n + 2. For points spanning the unit square they
    // lie at about (-19.5, -0.5), (0.5, 20.5) and (20.5, -0.5).
    all_pts.push_back({mx - 20.0 * dmax, my - dmax});
    all_pts.push_back({mx, my + 20.0 * dmax});
    all_pts.push_back({mx + 20.0 * dmax, my - dmax});

    std::vector<MeshTriangle> triangles{{n, n + 1, n + 2}};
    std::vector<char> is_bad;
    EdgeCounter edge_count;
    for (int idx = 0; idx < n; ++idx) {
        const auto [px, py] = all_pts[static_cast<std::size_t>(idx)];
        is_bad.assign(triangles.size(), 0);
        edge_count.clear();
        bool any_bad = false;
        for (std::size_t t = 0; t < triangles.size(); ++t) {
            if (circumcircle_contains(all_pts, triangles[t], px, py)) {
                is_bad[t] = 1;
                any_bad = true;
                const auto [a, b, c] = triangles[t];
                edge_count.count(a, b);
                edge_count.count(a, c);
                edge_count.count(b, c);
            }
        }
        // A point within no circumcircle changes nothing and stays out of the mesh.
        if (!any_bad)
            continue;
        // Edges between two removed triangles vanish. If {0, 1, 2} and {1, 2, 3} go, edge 1-2 was
        // counted twice, and the other four edges each form a triangle with the new point.
        const std::vector<MeshEdge> boundary = edge_count.single_edges();
        std::size_t kept = 0;
        // Compacts in place: `kept` never runs ahead of `t`, so no triangle is overwritten before
        // it has been looked at.
        for (std::size_t t = 0; t < triangles.size(); ++t)
            if (!is_bad[t])
                triangles[kept++] = triangles[t];
        triangles.resize(kept);
        // The new index can fall between the edge's two, as the enclosing corners have larger
        // ones: with n = 4, edge (0, 5) and point 1 give {0, 1, 5}. Sorting keeps the edge counts
        // and the final filter right.
        for (const auto &[p, q] : boundary)
            triangles.push_back(sorted(p, q, idx));
    }

    std::vector<MeshTriangle> result;
    for (const MeshTriangle &tri : triangles)
        if (tri[2] < n) // sorted ascending: the largest index tells whether a super vertex is in
            result.push_back(tri);
    return result;
}

Json _delaunay_fit(const CalibPoints &src, const CalibPoints &dst) {
    if (src.size() < 3)
        throw CalibrationError("At least 3 calibration points are required (got " +
                               std::to_string(src.size()) + ").");
    const auto all_finite = [](const CalibPoints &points) {
        for (const auto &[a, b] : points)
            if (!std::isfinite(a) || !std::isfinite(b))
                return false;
        return true;
    };
    // Must precede the triangulation, whose circumcircle test has no meaning for NaN or infinity.
    if (!all_finite(src) || !all_finite(dst))
        throw CalibrationError("Calibration points contain invalid coordinates.");
    // A transform must hold one target per point, or application would read past the targets.
    if (dst.size() != src.size())
        throw std::invalid_argument("Calibration targets must match the points one to one (got " +
                                    std::to_string(dst.size()) + " targets for " +
                                    std::to_string(src.size()) + " points).");

    // Only the source points shape the mesh; the targets are attached to it by index.
    const std::vector<MeshTriangle> triangles = _bowyer_watson(src);
    if (triangles.empty())
        throw CalibrationError("Calibration points are collinear or coincident, so no mesh "
                               "could be built. Spread the points out over the area.");

    // Collects the outline for the record: the edges that belong to only one triangle.
    // apply_transform projects points outside the mesh onto them.
    EdgeCounter edge_count;
    for (const auto &[a, b, c] : triangles) {
        edge_count.count(a, b);
        edge_count.count(b, c);
        edge_count.count(a, c);
    }

    Json tri_json = Json::array();
    for (const auto &[a, b, c] : triangles)
        tri_json.push_back(Json::array({a, b, c}));
    Json hull_json = Json::array();
    for (const auto &[a, b] : edge_count.single_edges())
        hull_json.push_back(Json::array({a, b}));

    Json tr = Json::object();
    tr["triangles"] = std::move(tri_json);
    // Both arrays hold all the points in the caller's order, even those no triangle uses, because
    // the stored indices refer to these positions.
    tr["src"] = points_json(src);
    tr["dst"] = points_json(dst);
    tr["hull"] = std::move(hull_json);
    return tr;
}

// Solves P = A + u(C - A) + v(B - A) by dot products, so u is the weight of C, v that of B, and A
// gets the rest. For A(0,0), B(1,0), C(0,1) and P(0.25, 0.5), u is 0.5 and v 0.25, giving the
// weights 0.25, 0.25, 0.5.
PointInTriangle _point_in_triangle(double px, double py, double ax, double ay, double bx, double by,
                                   double cx, double cy) {
    const double v0x = cx - ax, v0y = cy - ay;
    const double v1x = bx - ax, v1y = by - ay;
    const double v2x = px - ax, v2y = py - ay;
    const double dot00 = v0x * v0x + v0y * v0y;
    const double dot01 = v0x * v1x + v0y * v1y;
    const double dot02 = v0x * v2x + v0y * v2y;
    const double dot11 = v1x * v1x + v1y * v1y;
    const double dot12 = v1x * v2x + v1y * v2y;
    const double denom = dot00 * dot11 - dot01 * dot01;
    // The value is the square of twice the triangle's area. A triangle this thin counts as not
    // holding the point, which avoids dividing by nearly zero.
    if (std::fabs(denom) < 1e-15)
        return {false, 0.0, 0.0, 0.0};
    const double inv = 1.0 / denom;
    const double u = (dot11 * dot02 - dot01 * dot12) * inv;
    const double v = (dot00 * dot12 - dot01 * dot02) * inv;
    // The tolerance keeps a point on an edge shared by two triangles from being refused by both
    // through rounding.
    const bool inside = (u >= -1e-10) && (v >= -1e-10) && (u + v <= 1.0000000001);
    return {inside, (1.0 - u) - v, v, u};
}

std::pair<double, double> apply_transform(const Json &tr, double x, double y) {
    const Json &src = array_member(tr, "src");
    const Json &dst = array_member(tr, "dst");
    const Json &triangles = array_member(tr, "triangles");

    for (const Json &entry : triangles) {
        const Json &tri = entry_of_size(entry, 3);
        const auto [ax, ay] = point_at(src, tri[0]);
        const auto [bx, by] = point_at(src, tri[1]);
        const auto [cx, cy] = point_at(src, tri[2]);
        const PointInTriangle hit = _point_in_triangle(x, y, ax, ay, bx, by, cx, cy);
        // The first triangle that holds the point decides. On a shared edge the order hardly
        // matters, since both neighbours interpolate between the same two targets there.
        if (!hit.inside)
            continue;
        const auto [p0, t0] = point_at(dst, tri[0]);
        const auto [p1, t1] = point_at(dst, tri[1]);
        const auto [p2, t2] = point_at(dst, tri[2]);
        // Weights 0.25, 0.25, 0.5 on the pan targets 0.2, 0.4, 0.8 give 0.05 + 0.1 + 0.4 = 0.55.
        const double pan = p0 * hit.wa + p1 * hit.wb + p2 * hit.wc;
        const double tilt = t0 * hit.wa + t1 * hit.wb + t2 * hit.wc;
        return {clamp01(pan), clamp01(tilt)};
    }

    // Reached only when no triangle holds the point, so a record without a usable hull fails only
    // for such points.
    const Json &hull = array_member(tr, "hull");
    double best_dist = std::numeric_limits<double>::infinity();
    // The first target is the answer if the hull has no edges. An empty dst array throws here.
    const auto [first_pan, first_tilt] = point_at(dst, Json(0));
    std::pair<double, double> best_result{first_pan, first_tilt};
    for (const Json &entry : hull) {
        const Json &edge = entry_of_size(entry, 2);
        const auto [ax, ay] = point_at(src, edge[0]);
        const auto [bx, by] = point_at(src, edge[1]);
        const double abx = bx - ax;
        const double aby = by - ay;
        const double ab_len2 = abx * abx + aby * aby;
        // Position of the nearest point along the edge, held within its ends; an edge of no length
        // counts as its first end. For (0,0) to (1,0) and the point (0.3, -2), t is 0.3, so pan
        // targets 0.2 and 0.6 blend to 0.32.
        const double t =
            ab_len2 < 1e-15 ? 0.0 : clamp01(((x - ax) * abx + (y - ay) * aby) / ab_len2);
        const double proj_x = ax + t * abx;
        const double proj_y = ay + t * aby;
        const double dist = (x - proj_x) * (x - proj_x) + (y - proj_y) * (y - proj_y);
        // Squared distances are enough for comparing. On a tie the earlier edge wins.
        if (dist < best_dist) {
            best_dist = dist;
            const auto [p0, t0] = point_at(dst, edge[0]);
            const auto [p1, t1] = point_at(dst, edge[1]);
            best_result = {clamp01(p0 * (1.0 - t) + p1 * t), clamp01(t0 * (1.0 - t) + t1 * t)};
        }
    }
    return best_result;
}

Json compute_transforms_from_calib_data(const Json &calib_data) {
    if (!calib_data.is_object()) {
        if (!json::truth(calib_data))
            return Json::object();
        throw std::invalid_argument("Zone calibration data must be an object.");
    }

    // One slot per stored mesh point, so an index keeps its meaning past a malformed point.
    std::vector<std::optional<CalibPoint>> mesh_points;
    bool any_point = false;
    if (present(calib_data, "mesh_points", Json::value_t::array)) {
        for (const Json &p : calib_data["mesh_points"]) {
            std::optional<double> nx, ny;
            if (p.is_array() && p.size() >= 2) {
                nx = json::to_number(p[0]);
                if (nx)
                    ny = json::to_number(p[1]);
            }
            if (nx && ny) {
                mesh_points.emplace_back(CalibPoint{*nx, *ny});
                any_point = true;
            } else {
                logger()->warn("Ignoring malformed mesh point {}", json::repr_value(p));
                mesh_points.emplace_back(std::nullopt);
            }
        }
    }
    // Without one usable mesh point no index can resolve, so the measurements are not even read,
    // and errors in them do not surface.
    if (!any_point)
        return Json::object();

    using Measurements = std::vector<std::pair<std::int64_t, std::array<std::int64_t, 2>>>;
    std::vector<std::pair<std::string, Measurements>> calibration;
    if (present(calib_data, "calib_data", Json::value_t::object)) {
        for (const auto &[fx_id, pt_data] : calib_data["calib_data"].items()) {
            Measurements points;
            if (json::truth(pt_data)) {
                if (!pt_data.is_object())
                    throw std::invalid_argument("The calibration of fixture " + json::repr(fx_id) +
                                                " must be an object.");
                for (const auto &[key, value] : pt_data.items()) {
                    std::optional<std::int64_t> pan, tilt, index;
                    if (value.is_array() && value.size() >= 2) {
                        pan = json::to_int(value[0]);
                        if (pan)
                            tilt = json::to_int(value[1]);
                        if (tilt)
                            index = json::to_int(Json(key));
                    }
                    // The index is converted only after pan and tilt have both succeeded, so this
                    // one test covers all three.
                    if (!index) {
                        logger()->warn("Skipping malformed calibration point {} for fixture {}",
                                       json::repr(key), json::repr(fx_id));
                        continue;
                    }
                    // Different key texts can convert to the same number; the later measurement
                    // then replaces the earlier one but keeps its place in the order.
                    auto it = std::find_if(points.begin(), points.end(),
                                           [&](const auto &m) { return m.first == *index; });
                    if (it != points.end())
                        it->second = {*pan, *tilt};
                    else
                        points.push_back({*index, {*pan, *tilt}});
                }
            }
            // Object keys are texts already, so the key is its own text form.
            auto same = std::find_if(calibration.begin(), calibration.end(),
                                     [&id = fx_id](const auto &c) { return c.first == id; });
            if (same != calibration.end())
                same->second = std::move(points);
            else
                calibration.emplace_back(fx_id, std::move(points));
        }
    }

    // Completed ids in first-seen order; duplicates collapse.
    std::vector<std::string> completed;
    if (present(calib_data, "completed_fixtures", Json::value_t::array)) {
        std::unordered_set<std::string> seen;
        for (const Json &entry : calib_data["completed_fixtures"]) {
            // Taken in text form so that it can be compared with the fixture ids above, which are
            // object keys.
            std::string id = json::text_form(entry);
            if (seen.insert(id).second)
                completed.push_back(std::move(id));
        }
    }

    Json result = Json::object();
    for (const std::string &fixture_id : completed) {
        const auto found = std::find_if(calibration.begin(), calibration.end(),
                                        [&](const auto &c) { return c.first == fixture_id; });
        if (found == calibration.end())
            continue;
        CalibPoints src_pts, dst_pts;
        for (const auto &[idx, pan_tilt] : found->second) {
            // The sign is tested before the cast to unsigned. A measurement whose index is out of
            // range or whose mesh point was malformed is skipped without failing the fixture.
            if (idx < 0 || static_cast<std::uint64_t>(idx) >= mesh_points.size())
                continue;
            const auto &slot = mesh_points[static_cast<std::size_t>(idx)];
            if (!slot)
                continue;
            src_pts.push_back(*slot);
            // Scales the stored integers so that 0 becomes 0.0, 32768 about 0.500008 and 65535
            // exactly 1.0. Values beyond that range are not clamped here; apply_transform clamps
            // what it interpolates.
            dst_pts.push_back({static_cast<double>(pan_tilt[0]) / 65535.0,
                               static_cast<double>(pan_tilt[1]) / 65535.0});
        }
        // Too few usable points leave the fixture out without a warning, so callers must expect
        // completed ids that have no transform.
        if (src_pts.size() < 3)
            continue;
        // A failed fit, for instance from collinear points, costs only this fixture its entry. The
        // assignment happens after the fit returns, and the loop goes on with the others.
        try {
            result[fixture_id] = _delaunay_fit(src_pts, dst_pts);
        } catch (const std::exception &error) {
            logger()->warn("Delaunay fit failed for fixture {}\n{}", json::repr(fixture_id),
                           describe(error));
        }
    }
    return result;
}

} // namespace sv
