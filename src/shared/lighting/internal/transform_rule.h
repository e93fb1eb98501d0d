#pragma once
// The rule that maps a screen point through a Delaunay transform, written once over any source of
// the transform's parts: the record itself (transform_record.h) or its compiled form. Every path
// that tests a point or measures a hull edge goes through the helpers here, so they all round
// alike. Internal to sv_lighting; not a public header.

#include "shared/lighting/calibration_math.h"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace sv::calibration {

// max(0, min(1, v)) as two comparisons: NaN comes out as 1.0.
inline double clamp01(double v) {
    const double m = v < 1.0 ? v : 1.0;
    return m > 0.0 ? m : 0.0;
}

// The point test's terms that do not depend on the point, worked out once per triangle: the
// edge vectors from a (to c, to b), their dot products and the inverse of the determinant.
struct TriangleTerms {
    double ax, ay, v0x, v0y, v1x, v1y, dot00, dot01, dot11, inv;
    bool degenerate; // |determinant| < 1e-15: the triangle holds no point
};

inline TriangleTerms triangle_terms(double ax, double ay, double bx, double by, double cx,
                                    double cy) {
    TriangleTerms t{};
    t.ax = ax;
    t.ay = ay;
    t.v0x = cx - ax;
    t.v0y = cy - ay;
    t.v1x = bx - ax;
    t.v1y = by - ay;
    t.dot00 = t.v0x * t.v0x + t.v0y * t.v0y;
    t.dot01 = t.v0x * t.v1x + t.v0y * t.v1y;
    t.dot11 = t.v1x * t.v1x + t.v1y * t.v1y;
    const double denom = t.dot00 * t.dot11 - t.dot01 * t.dot01;
    t.degenerate = std::fabs(denom) < 1e-15;
    t.inv = 1.0 / denom;
    return t;
}

// The rest of the point test: u is the share of c, v the share of b.
inline bool barycentric(const TriangleTerms &t, double px, double py, double &u, double &v) {
    const double v2x = px - t.ax, v2y = py - t.ay;
    const double dot02 = t.v0x * v2x + t.v0y * v2y;
    const double dot12 = t.v1x * v2x + t.v1y * v2y;
    u = (t.dot11 * dot02 - t.dot01 * dot12) * t.inv;
    v = (t.dot00 * dot12 - t.dot01 * dot02) * t.inv;
    return (u >= -1e-10) && (v >= -1e-10) && (u + v <= 1.0000000001);
}

struct HullEdge {
    double ax, ay, abx, aby, len2;
};

inline HullEdge hull_edge(const CalibPoint &a, const CalibPoint &b) {
    const double abx = b[0] - a[0];
    const double aby = b[1] - a[1];
    return {a[0], a[1], abx, aby, abx * abx + aby * aby};
}

// Squared distance from (x, y) to the edge's segment, with the projection parameter t.
inline double edge_distance(const HullEdge &edge, double x, double y, double &t) {
    t = edge.len2 < 1e-15
            ? 0.0
            : clamp01(((x - edge.ax) * edge.abx + (y - edge.ay) * edge.aby) / edge.len2);
    const double proj_x = edge.ax + t * edge.abx;
    const double proj_y = edge.ay + t * edge.aby;
    return (x - proj_x) * (x - proj_x) + (y - proj_y) * (y - proj_y);
}

// Targets: pan and tilt at a, b and c (a triangle) or at both ends (an edge).
using TriangleTargets = std::array<double, 6>;
using EdgeTargets = std::array<double, 4>;

// The value at a point the test accepted. The weights come from cross products rather than
// from the test's dot-product form: their rounding grows with 1/sin of the triangle's flattest
// angle instead of its square, which keeps thin triangles along a nearly straight outline exact
// to about 1e-12. The test alone decides which triangle serves.
inline std::pair<double, double> interpolate(const TriangleTerms &t, const TriangleTargets &d,
                                             double x, double y) {
    const double v2x = x - t.ax, v2y = y - t.ay;
    const double area = t.v1x * t.v0y - t.v1y * t.v0x;
    const double u = (t.v1x * v2y - t.v1y * v2x) / area; // share of c
    const double v = (v2x * t.v0y - v2y * t.v0x) / area; // share of b
    const double wa = (1.0 - u) - v, wb = v, wc = u;
    const double pan = d[0] * wa + d[2] * wb + d[4] * wc;
    const double tilt = d[1] * wa + d[3] * wb + d[5] * wc;
    return {clamp01(pan), clamp01(tilt)};
}

inline std::pair<double, double> along(const EdgeTargets &d, double t) {
    return {clamp01(d[0] * (1.0 - t) + d[2] * t), clamp01(d[1] * (1.0 - t) + d[3] * t)};
}

// The transform rule, over any source that hands out a transform's parts in the order the rule
// reads them (and fails where the record would): the first triangle in list order that contains
// the point; else the nearest hull edge, the earlier one on equal distances; else the first
// target as stored.
template <typename Source>
std::pair<double, double> apply_rule(const Source &tr, double x, double y) {
    for (std::size_t k = 0; k < tr.triangle_count(); ++k) {
        const TriangleTerms terms = tr.triangle(k);
        double u = 0.0, v = 0.0;
        if (!terms.degenerate && barycentric(terms, x, y, u, v))
            return interpolate(terms, tr.triangle_targets(k), x, y);
    }
    const CalibPoint first = tr.open_hull();
    double best_dist = std::numeric_limits<double>::infinity();
    std::pair<double, double> best{first[0], first[1]};
    for (std::size_t e = 0; e < tr.edge_count(); ++e) {
        double t = 0.0;
        const double dist = edge_distance(tr.edge(e), x, y, t);
        if (dist < best_dist) {
            best_dist = dist;
            best = along(tr.edge_targets(e), t);
        }
    }
    return best;
}

} // namespace sv::calibration
