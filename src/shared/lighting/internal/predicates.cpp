#include "predicates.h"

namespace sv::calibration {

// The enclosing triangle's corners are taken infinitely far out, so their tests come down to the
// signs of small sums and orientation determinants; those are computed exactly (floating-point
// expansions: error-free sums and products), so the mesh cannot fold over near-collinear points.

namespace {

void two_sum(double a, double b, double &sum, double &err) {
    sum = a + b;
    const double bv = sum - a;
    const double av = sum - bv;
    err = (a - av) + (b - bv);
}

void split(double a, double &hi, double &lo) {
    const double c = 134217729.0 * a; // 2^27 + 1
    const double big = c - a;
    hi = c - big;
    lo = a - hi;
}

void two_product(double a, double b, double &product, double &err) {
    product = a * b;
    double ah = 0.0, al = 0.0, bh = 0.0, bl = 0.0;
    split(a, ah, al);
    split(b, bh, bl);
    const double err1 = product - ah * bh;
    const double err2 = err1 - al * bh;
    const double err3 = err2 - ah * bl;
    err = al * bl - err3;
}

// Sign of the exact sum of up to 12 doubles: the terms are grown into a non-overlapping expansion
// whose largest component carries the sign.
int exact_sum_sign(const double *terms, int count) {
    double e[12];
    int size = 0;
    for (int i = 0; i < count; ++i) {
        double q = terms[i];
        int kept = 0;
        for (int j = 0; j < size; ++j) {
            double sum = 0.0, err = 0.0;
            two_sum(q, e[j], sum, err);
            if (err != 0.0)
                e[kept++] = err;
            q = sum;
        }
        if (q != 0.0)
            e[kept++] = q;
        size = kept;
    }
    if (size == 0)
        return 0;
    return e[size - 1] > 0.0 ? 1 : -1;
}

} // namespace

// From the rounded sum when that is far enough from zero, else from the exact expansion.
int sum_sign(const double *terms, int count) {
    double sum = 0.0, magnitude = 0.0;
    for (int i = 0; i < count; ++i) {
        sum += terms[i];
        magnitude += std::fabs(terms[i]);
    }
    const double bound = 4.0 * count * 1.1102230246251565e-16 * magnitude;
    if (sum > bound)
        return 1;
    if (-sum > bound)
        return -1;
    return exact_sum_sign(terms, count);
}

int orient_sign_exact(double ax, double ay, double bx, double by, double cx, double cy) {
    double t[12];
    two_product(ax, by, t[0], t[1]);
    two_product(-ax, cy, t[2], t[3]);
    two_product(-ay, bx, t[4], t[5]);
    two_product(ay, cx, t[6], t[7]);
    two_product(bx, cy, t[8], t[9]);
    two_product(-by, cx, t[10], t[11]);
    return exact_sum_sign(t, 12);
}

// (q + K w) x (r + K z), with q, r the offsets and w, z the directions relative to the first
// vertex, is c2 K^2 + c1 K + c0; the first non-zero coefficient gives the sign.
int orient_limit_far(const Vertex &p, const Vertex &q, const Vertex &r) {
    const int wx = q.ux - p.ux, wy = q.uy - p.uy;
    const int zx = r.ux - p.ux, zy = r.uy - p.uy;
    const int c2 = wx * zy - wy * zx;
    if (c2 != 0)
        return c2 > 0 ? 1 : -1;
    if ((wx | wy | zx | zy) != 0) {
        // c1 = (q - p) x z + w x (r - p); the small integer factors keep every term exact.
        double t[8];
        int n = 0;
        const auto add = [&](int factor, double value) {
            if (factor != 0)
                t[n++] = static_cast<double>(factor) * value;
        };
        add(zy, q.x);
        add(-zy, p.x);
        add(-zx, q.y);
        add(zx, p.y);
        add(wx, r.y);
        add(-wx, p.y);
        add(-wy, r.x);
        add(wy, p.x);
        if (const int sign = sum_sign(t, n); sign != 0)
            return sign;
    }
    return orient_sign(p.x, p.y, q.x, q.y, r.x, r.y);
}

Circle circumcircle(double ax, double ay, double bx, double by, double cx, double cy) {
    Circle c;
    const double d = 2.0 * (ax * (by - cy) + bx * (cy - ay) + cx * (ay - by));
    if (std::fabs(d) < 1e-15) {
        c.collinear = true;
        return c;
    }
    const double a2 = ax * ax + ay * ay;
    const double b2 = bx * bx + by * by;
    const double c2 = cx * cx + cy * cy;
    c.ux = (a2 * (by - cy) + b2 * (cy - ay) + c2 * (ay - by)) / d;
    c.uy = (a2 * (cx - bx) + b2 * (ax - cx) + c2 * (bx - ax)) / d;
    c.r2 = (ax - c.ux) * (ax - c.ux) + (ay - c.uy) * (ay - c.uy);
    return c;
}

// Two points and one far corner: the circle becomes the open half-plane beyond the line ab on the
// corner's side; on the line itself the power of the point stays (p-a).(p-b). A point so close
// to the line that (a, b, p) would be a triangle the circle test counts as collinear is taken as
// on it, so no such triangle is ever made.
bool one_far_contains(const Vertex &a, const Vertex &b, int side, double px, double py) {
    if (side == 0)
        return false;
    const double d = 2.0 * (a.x * (b.y - py) + b.x * (py - a.y) + px * (a.y - b.y));
    const int p_side = std::fabs(d) < 1e-15 ? 0 : orient_sign(a.x, a.y, b.x, b.y, px, py);
    if (p_side != 0)
        return p_side == side;
    return (px - a.x) * (px - b.x) + (py - a.y) * (py - b.y) <= 1e-10;
}

// One point and two far corners: the half-plane beyond a line through a whose direction the two
// corners give; on that line the power of the point tends to a finite value.
bool two_far_contains(const EnclosingFrame &frame, int first, int second, const Vertex &a,
                      double px, double py) {
    if (first == 0 && second == 2) { // below the horizontal through a
        if (py != a.y)
            return py < a.y;
        const double dp = px - frame.mx, da = a.x - frame.mx;
        return dp * dp - da * da <= 1e-10;
    }
    const double x = px - a.x;
    const double alpha = frame.mx - a.x;
    const double beta = frame.my - a.y;
    if (first == 0) { // corners 0 and 1: above the rising diagonal through a
        const double t[4] = {py, -a.y, -px, a.x};
        if (const int sign = sum_sign(t, 4); sign != 0)
            return sign > 0;
        return 2.0 * x * x + x * (frame.dmax - 2.0 * alpha - 2.0 * beta) <= 1e-10;
    }
    // corners 1 and 2: above the falling diagonal through a
    const double t[4] = {px, -a.x, py, -a.y};
    if (const int sign = sum_sign(t, 4); sign != 0)
        return sign > 0;
    return 2.0 * x * x - x * (frame.dmax + 2.0 * alpha - 2.0 * beta) <= 1e-10;
}

} // namespace sv::calibration
