#pragma once
// Geometric predicates of the calibration mesh: orientation signs that are exact (a filtered
// floating-point evaluation, with an error-free expansion when the filter cannot decide), the
// orientation of vertices of which some lie infinitely far out, and the circumcircle tests the
// mesh uses for triangles of three points and for triangles with far corners. Internal to
// sv_lighting; not a public header.

#include <cmath>

namespace sv::calibration {

// Sign of the exact sum of up to 12 doubles.
int sum_sign(const double *terms, int count);

// Sign of the exact orientation determinant of (a, b, c), for the cases the rounded value leaves
// open.
int orient_sign_exact(double ax, double ay, double bx, double by, double cx, double cy);

// Sign of the orientation determinant of (a, b, c): positive when counter-clockwise. A plain
// evaluation decides unless it lies within its rounding bound; then the exact expansion does.
inline int orient_sign(double ax, double ay, double bx, double by, double cx, double cy) {
    const double left = (ax - cx) * (by - cy);
    const double right = (ay - cy) * (bx - cx);
    const double det = left - right;
    const double bound = 3.3306690738754716e-16 * (std::fabs(left) + std::fabs(right));
    if (det > bound)
        return 1;
    if (-det > bound)
        return -1;
    return orient_sign_exact(ax, ay, bx, by, cx, cy);
}

// A vertex of the working mesh: a point, or a corner of the enclosing triangle at (x, y) + K * u
// with K growing without bound.
struct Vertex {
    double x = 0.0;
    double y = 0.0;
    int ux = 0;
    int uy = 0;
};

// orient_limit for vertices of which at least one lies far out.
int orient_limit_far(const Vertex &p, const Vertex &q, const Vertex &r);

// Orientation of three vertices in the limit as the far corners move away.
inline int orient_limit(const Vertex &p, const Vertex &q, const Vertex &r) {
    if ((p.ux | p.uy | q.ux | q.uy | r.ux | r.uy) == 0)
        return orient_sign(p.x, p.y, q.x, q.y, r.x, r.y);
    return orient_limit_far(p, q, r);
}

// The circumcircle of three points as the mesh's circle test forms it (the three sums from left
// to right, the radius measured to the first corner); `collinear` when the corners are (nearly)
// on one line, where the test never holds.
struct Circle {
    bool collinear = false;
    double ux = 0.0, uy = 0.0, r2 = 0.0;
};

Circle circumcircle(double ax, double ay, double bx, double by, double cx, double cy);

// The circle test of the mesh's contract: inclusive, with 1e-10 of slack in squared distance.
inline bool in_circle(const Circle &c, double px, double py) {
    return (px - c.ux) * (px - c.ux) + (py - c.uy) * (py - c.uy) <= c.r2 + 1e-10;
}

// The enclosing triangle's corners: (mx - K dmax, my - dmax), (mx, my + K dmax),
// (mx + K dmax, my - dmax) for an unbounded K.
struct EnclosingFrame {
    double mx = 0.0, my = 0.0, dmax = 0.0;
};

// The circle test in the limit for two points a, b and one far corner on side `side` of the line
// ab (the sign orient_limit gives the triangle).
bool one_far_contains(const Vertex &a, const Vertex &b, int side, double px, double py);

// The circle test in the limit for one point a and the far corners `first` < `second` (0, 1, 2
// in the order of EnclosingFrame).
bool two_far_contains(const EnclosingFrame &frame, int first, int second, const Vertex &a,
                      double px, double py);

} // namespace sv::calibration
