#include "calibration_math.h"

#include "core/logging.h"

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <typeinfo>
#include <unordered_set>

namespace sv {

using json::Json;

namespace {

const log::Logger &logger() {
    static const log::Logger instance = log::get("core.calibration_math");
    return instance;
}

std::string describe(const std::exception &error) {
    int status = 0;
    char *name = abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status);
    std::string kind = (status == 0 && name) ? name : typeid(error).name();
    std::free(name);
    return kind + ": " + error.what();
}

double clamp01(double v) {
    const double m = v < 1.0 ? v : 1.0;
    return m > 0.0 ? m : 0.0;
}

MeshTriangle sorted(int a, int b, int c) {
    if (a > b)
        std::swap(a, b);
    if (b > c)
        std::swap(b, c);
    if (a > b)
        std::swap(a, b);
    return {a, b, c};
}

// ---------------------------------------------------------------------------------------------
// Exact signs. The enclosing triangle's corners are taken infinitely far out, so their tests
// come down to the signs of small sums and orientation determinants; those are computed exactly
// (floating-point expansions: error-free sums and products), so the mesh cannot fold over
// near-collinear points.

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

// Sign of the exact sum of up to 12 doubles, from the rounded sum when that is far enough from
// zero.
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

// Sign of the orientation determinant of (a, b, c): positive when counter-clockwise. A plain
// evaluation decides unless it lies within its rounding bound; then the exact expansion does.
int orient_sign(double ax, double ay, double bx, double by, double cx, double cy) {
    const double left = (ax - cx) * (by - cy);
    const double right = (ay - cy) * (bx - cx);
    const double det = left - right;
    const double bound = 3.3306690738754716e-16 * (std::fabs(left) + std::fabs(right));
    if (det > bound)
        return 1;
    if (-det > bound)
        return -1;
    double t[12];
    two_product(ax, by, t[0], t[1]);
    two_product(-ax, cy, t[2], t[3]);
    two_product(-ay, bx, t[4], t[5]);
    two_product(ay, cx, t[6], t[7]);
    two_product(bx, cy, t[8], t[9]);
    two_product(-by, cx, t[10], t[11]);
    return exact_sum_sign(t, 12);
}

// A vertex of the working mesh: a point, or a corner of the enclosing triangle at (x, y) + K * u
// with K growing without bound.
struct Vertex {
    double x = 0.0;
    double y = 0.0;
    int ux = 0;
    int uy = 0;
};

// Orientation of three vertices in the limit: (q + K w) x (r + K z), with q, r the offsets and
// w, z the directions relative to the first vertex, is c2 K^2 + c1 K + c0; the first non-zero
// coefficient gives the sign.
int orient_limit(const Vertex &p, const Vertex &q, const Vertex &r) {
    if ((p.ux | p.uy | q.ux | q.uy | r.ux | r.uy) == 0)
        return orient_sign(p.x, p.y, q.x, q.y, r.x, r.y);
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

// Bowyer-Watson insertion in index order. The working list is kept in creation order (a removed
// triangle only loses its place, new ones are appended), which is the order of the result.
// Each insertion finds the triangle holding the new point by a walk over neighbours and grows the
// cavity from it over the triangles whose circumcircle holds the point, in list order. Should
// the neighbours ever stop describing one consistent mesh (coordinates beyond 1e100, or a cavity
// outline that is not one loop), the remaining insertions test every triangle instead.
class Triangulator {
public:
    explicit Triangulator(const CalibPoints &points);
    std::vector<MeshTriangle> run();
    // After run(): the edges of the result that belong to one of its triangles only, in the
    // order of outline_edges(); nothing when the neighbours were given up.
    std::optional<std::vector<MeshEdge>> outline() const;

private:
    enum class Kind { Points, Collinear, OneFar, TwoFar, AllFar };
    struct Tri {
        std::array<int, 3> v;  // counter-clockwise in the limit
        std::array<int, 3> nb; // neighbour across (v[e], v[e + 1]); -1 for none
        MeshTriangle s;        // the corners ascending: the order of the circle test and the edges
        Kind kind;
        int side;          // OneFar: the far corner's side of the line through the points
        double ux, uy, r2; // Points: centre and squared radius of the circumcircle
        bool alive = true;
        int seen = 0;   // stamp: tested during this insertion
        int member = 0; // stamp: in this insertion's cavity
        int seed = 0;   // stamp: holds this insertion's point
    };
    struct Location {
        int t = -1;
        bool on_edge = false; // the point lies on an edge or corner of t
    };
    struct OutlineEdge {
        int first, second; // as the new triangle (first, second, point) turns counter-clockwise
        int owner;         // the cavity triangle it belongs to
        int outside;       // the triangle beyond it, -1 for none
    };

    const Vertex &_at(int i) const { return _v[static_cast<std::size_t>(i)]; }
    Tri &_tri(int t) { return _tris[static_cast<std::size_t>(t)]; }
    const Tri &_tri(int t) const { return _tris[static_cast<std::size_t>(t)]; }
    static int &_slot(std::vector<int> &v, int t) { return v[static_cast<std::size_t>(t)]; }

    int _add(int a, int b, int c);
    bool _bad(int t, double px, double py) const;
    bool _far_contains(const Tri &tri, double px, double py) const;
    int _edge_side(const Tri &tri, std::size_t e, const Vertex &p) const;
    Location _locate(const Vertex &p) const;
    bool _grow_cavity(int idx);
    bool _trace_outline(const Vertex &p, bool &shrunk);
    bool _insert_with_neighbours(int idx);
    void _insert_by_scan(int idx);

    int _n = 0;
    std::vector<Vertex> _v;
    double _mx = 0.0, _my = 0.0, _dmax = 0.0;
    std::vector<Tri> _tris;
    std::vector<int> _held;
    std::vector<int> _cavity;
    std::vector<int> _stack;
    std::vector<OutlineEdge> _outline;
    std::vector<int> _corner_mark;
    std::vector<int> _as_first;
    std::vector<int> _as_second;
    int _stamp = 0;
    int _last = 0;
    bool _neighbours_valid = true;
};

Triangulator::Triangulator(const CalibPoints &points)
    : _n(static_cast<int>(points.size())) {
    double min_x = points[0][0], max_x = points[0][0];
    double min_y = points[0][1], max_y = points[0][1];
    bool ordinary = true;
    for (const auto &[x, y] : points) {
        min_x = x < min_x ? x : min_x;
        max_x = x > max_x ? x : max_x;
        min_y = y < min_y ? y : min_y;
        max_y = y > max_y ? y : max_y;
        // Exact signs need products that neither overflow nor vanish.
        ordinary = ordinary && std::fabs(x) <= 1e100 && std::fabs(y) <= 1e100;
    }
    const double dx = (max_x - min_x) + 1e-06;
    const double dy = (max_y - min_y) + 1e-06;
    _dmax = dy > dx ? dy : dx;
    _mx = (min_x + max_x) / 2.0;
    _my = (min_y + max_y) / 2.0;

    _v.reserve(points.size() + 3);
    for (const auto &[x, y] : points)
        _v.push_back({x, y, 0, 0});
    // The enclosing corners (mx - K dmax, my - dmax), (mx, my + K dmax), (mx + K dmax, my - dmax)
    // for an unbounded K.
    _v.push_back({_mx, _my - _dmax, -1, 0});
    _v.push_back({_mx, _my, 0, 1});
    _v.push_back({_mx, _my - _dmax, 1, 0});
    _neighbours_valid = ordinary;

    const std::size_t expected = points.size() * 8 + 16;
    _tris.reserve(expected);
    _add(_n, _n + 2, _n + 1); // the corners in list order turn clockwise
    _corner_mark.assign(_v.size(), 0);
    _as_first.assign(_v.size(), -1);
    _as_second.assign(_v.size(), -1);
}

std::vector<MeshTriangle> Triangulator::run() {
    for (int idx = 0; idx < _n; ++idx) {
        if (_neighbours_valid && _insert_with_neighbours(idx))
            continue;
        _neighbours_valid = false;
        _insert_by_scan(idx);
    }
    std::vector<MeshTriangle> result;
    for (std::size_t t = 0; t < _tris.size(); ++t)
        if (_tris[t].alive && _tris[t].s[2] < _n)
            result.push_back(_tris[t].s);
    return result;
}

std::optional<std::vector<MeshEdge>> Triangulator::outline() const {
    if (!_neighbours_valid)
        return std::nullopt;
    // An edge of a result triangle is on the outline when the triangle beyond it has a far
    // corner; each is met once, walking the triangles in list order.
    std::vector<MeshEdge> edges;
    for (const Tri &tri : _tris) {
        if (!tri.alive || tri.s[2] >= _n)
            continue;
        const auto &s = tri.s;
        for (const auto &[a, b] :
             {MeshEdge{s[0], s[1]}, MeshEdge{s[1], s[2]}, MeshEdge{s[0], s[2]}}) {
            std::size_t e = 0;
            while (!((tri.v[e] == a && tri.v[(e + 1) % 3] == b) ||
                     (tri.v[e] == b && tri.v[(e + 1) % 3] == a)))
                ++e;
            const int n = tri.nb[e];
            if (n < 0 || _tri(n).s[2] >= _n)
                edges.push_back({a, b});
        }
    }
    return edges;
}

int Triangulator::_add(int a, int b, int c) {
    Tri tri{{a, b, c}, {-1, -1, -1}, sorted(a, b, c), Kind::Points, 0, 0.0, 0.0, 0.0, true, 0, 0,
            0};
    const auto &s = tri.s;
    if (s[0] >= _n) {
        tri.kind = Kind::AllFar;
    } else if (s[1] >= _n) {
        tri.kind = Kind::TwoFar;
    } else if (s[2] >= _n) {
        tri.kind = Kind::OneFar;
        tri.side = orient_limit(_at(s[0]), _at(s[1]), _at(s[2]));
    } else {
        // The circumcircle as the mesh's circle test forms it, worked out once.
        const auto [ax, ay, au, av] = _at(s[0]);
        const auto [bx, by, bu, bv] = _at(s[1]);
        const auto [cx, cy, cu, cv] = _at(s[2]);
        const double d = 2.0 * (ax * (by - cy) + bx * (cy - ay) + cx * (ay - by));
        if (std::fabs(d) < 1e-15) {
            tri.kind = Kind::Collinear;
        } else {
            const double a2 = ax * ax + ay * ay;
            const double b2 = bx * bx + by * by;
            const double c2 = cx * cx + cy * cy;
            tri.ux = (a2 * (by - cy) + b2 * (cy - ay) + c2 * (ay - by)) / d;
            tri.uy = (a2 * (cx - bx) + b2 * (ax - cx) + c2 * (bx - ax)) / d;
            tri.r2 = (ax - tri.ux) * (ax - tri.ux) + (ay - tri.uy) * (ay - tri.uy);
        }
    }
    _tris.push_back(tri);
    return static_cast<int>(_tris.size()) - 1;
}

// The circumcircle test: for three points the test of the mesh's contract (inclusive, 1e-10 of
// slack in squared distance, never for collinear corners); with far corners the limit of that
// test as the corners move away.
bool Triangulator::_bad(int t, double px, double py) const {
    const Tri &tri = _tri(t);
    switch (tri.kind) {
    case Kind::Points:
        return (px - tri.ux) * (px - tri.ux) + (py - tri.uy) * (py - tri.uy) <= tri.r2 + 1e-10;
    case Kind::Collinear:
        return false;
    case Kind::AllFar:
        return true; // the enclosing triangle holds every point
    case Kind::OneFar:
    case Kind::TwoFar:
        break;
    }
    return _far_contains(tri, px, py);
}

bool Triangulator::_far_contains(const Tri &tri, double px, double py) const {
    const Vertex &a = _at(tri.s[0]);
    if (tri.kind == Kind::OneFar) {
        // Two points and one far corner: the circle becomes the open half-plane beyond the line ab
        // on the corner's side; on the line itself the power of the point stays (p-a).(p-b).
        // A point so close to the line that (a, b, p) would be a triangle the circle test counts
        // as collinear is taken as on it, so no such triangle is ever made.
        const Vertex &b = _at(tri.s[1]);
        if (tri.side == 0)
            return false;
        const double d = 2.0 * (a.x * (b.y - py) + b.x * (py - a.y) + px * (a.y - b.y));
        const int side = std::fabs(d) < 1e-15 ? 0 : orient_sign(a.x, a.y, b.x, b.y, px, py);
        if (side != 0)
            return side == tri.side;
        return (px - a.x) * (px - b.x) + (py - a.y) * (py - b.y) <= 1e-10;
    }
    // One point and two far corners: the half-plane beyond a line through a whose direction the
    // two corners give; on that line the power of the point tends to a finite value.
    const int first = tri.s[1] - _n, second = tri.s[2] - _n;
    if (first == 0 && second == 2) { // below the horizontal through a
        if (py != a.y)
            return py < a.y;
        const double dp = px - _mx, da = a.x - _mx;
        return dp * dp - da * da <= 1e-10;
    }
    const double x = px - a.x;
    const double alpha = _mx - a.x;
    const double beta = _my - a.y;
    if (first == 0) { // corners 0 and 1: above the rising diagonal through a
        const double t[4] = {py, -a.y, -px, a.x};
        if (const int sign = sum_sign(t, 4); sign != 0)
            return sign > 0;
        return 2.0 * x * x + x * (_dmax - 2.0 * alpha - 2.0 * beta) <= 1e-10;
    }
    // corners 1 and 2: above the falling diagonal through a
    const double t[4] = {px, -a.x, py, -a.y};
    if (const int sign = sum_sign(t, 4); sign != 0)
        return sign > 0;
    return 2.0 * x * x - x * (_dmax + 2.0 * alpha - 2.0 * beta) <= 1e-10;
}

int Triangulator::_edge_side(const Tri &tri, std::size_t e, const Vertex &p) const {
    return orient_limit(_at(tri.v[e]), _at(tri.v[(e + 1) % 3]), p);
}

// A triangle whose closure holds p: a walk from the newest triangle, or a search of the whole
// list when the walk does not arrive.
Triangulator::Location Triangulator::_locate(const Vertex &p) const {
    int t = _last;
    int from = -1;
    const std::size_t limit = _tris.size() + 16;
    for (std::size_t step = 0; step < limit; ++step) {
        const Tri &tri = _tri(t);
        int next = -1;
        bool outside = false;
        bool on_edge = false;
        for (std::size_t k = 0; k < 3; ++k) {
            const std::size_t e = (step + k) % 3;
            const int n = tri.nb[e];
            if (n == from && from >= 0)
                continue; // just crossed: the point lies strictly on this side
            const int side = _edge_side(tri, e, p);
            if (side < 0) {
                outside = true;
                next = n;
                break;
            }
            on_edge = on_edge || side == 0;
        }
        if (!outside)
            return {t, on_edge};
        if (next < 0)
            break;
        from = t;
        t = next;
    }
    for (std::size_t u = 0; u < _tris.size(); ++u) {
        if (!_tris[u].alive)
            continue;
        int lowest = 1;
        for (std::size_t e = 0; e < 3 && lowest >= 0; ++e)
            lowest = std::min(lowest, _edge_side(_tris[u], e, p));
        if (lowest >= 0)
            return {static_cast<int>(u), lowest == 0};
    }
    return {};
}

// The cavity of point idx: the bad triangles reached from the seeds, which are the bad
// triangles whose closure holds the point (or all of those when none passes the circle test,
// which happens only below the test's tolerances).
bool Triangulator::_grow_cavity(int idx) {
    const Vertex &p = _at(idx);
    const Location found = _locate(p);
    if (found.t < 0)
        return false;
    ++_stamp;
    _held.assign(1, found.t);
    _tri(found.t).seen = _stamp;
    if (found.on_edge) {
        for (std::size_t i = 0; i < _held.size(); ++i)
            for (const int n : _tri(_held[i]).nb) {
                if (n < 0 || _tri(n).seen == _stamp)
                    continue;
                _tri(n).seen = _stamp;
                int lowest = 1;
                for (std::size_t e = 0; e < 3 && lowest >= 0; ++e)
                    lowest = std::min(lowest, _edge_side(_tri(n), e, p));
                if (lowest >= 0)
                    _held.push_back(n);
            }
    }
    ++_stamp;
    _cavity.clear();
    for (const int t : _held)
        if (_bad(t, p.x, p.y))
            _cavity.push_back(t);
    if (_cavity.empty())
        _cavity = _held;
    for (const int t : _cavity) {
        _tri(t).seen = _stamp;
        _tri(t).member = _stamp;
        _tri(t).seed = _stamp;
    }
    _stack = _cavity;
    while (!_stack.empty()) {
        const int t = _stack.back();
        _stack.pop_back();
        for (const int n : _tri(t).nb) {
            if (n < 0 || _tri(n).seen == _stamp)
                continue;
            _tri(n).seen = _stamp;
            if (_bad(n, p.x, p.y)) {
                _tri(n).member = _stamp;
                _cavity.push_back(n);
                _stack.push_back(n);
            }
        }
    }
    std::sort(_cavity.begin(), _cavity.end());
    return true;
}

// The outline of the cavity in the order the insertion counts edges: cavity triangles in list
// order, each with its edges (a, b), (a, c), (b, c) of its ascending corners; an edge shared by
// two cavity triangles is inside. The point must see every outline edge from inside; where the
// tolerances let it miss one, the triangle behind that edge leaves the cavity (or, for an edge
// through the point, the triangle beyond it joins) and `shrunk` asks for another pass.
bool Triangulator::_trace_outline(const Vertex &p, bool &shrunk) {
    shrunk = false;
    _outline.clear();
    for (std::size_t i = 0; i < _cavity.size(); ++i) {
        const int t = _cavity[i];
        const Tri &tri = _tri(t);
        const auto &s = tri.s;
        const std::array<std::array<int, 2>, 3> sides{{{s[0], s[1]}, {s[0], s[2]}, {s[1], s[2]}}};
        for (const auto &[a, b] : sides) {
            std::size_t e = 0;
            while (!((tri.v[e] == a && tri.v[(e + 1) % 3] == b) ||
                     (tri.v[e] == b && tri.v[(e + 1) % 3] == a)))
                ++e;
            const int n = tri.nb[e];
            if (n >= 0 && _tri(n).member == _stamp)
                continue;
            if (_edge_side(tri, e, p) <= 0) {
                if (_tri(t).seed != _stamp) {
                    _tri(t).member = 0;
                } else {
                    int lowest = n < 0 ? -1 : 1;
                    for (std::size_t f = 0; f < 3 && lowest >= 0; ++f)
                        lowest = std::min(lowest, _edge_side(_tri(n), f, p));
                    if (lowest < 0)
                        return false;
                    _tri(n).member = _stamp;
                    _tri(n).seed = _stamp;
                    _cavity.push_back(n);
                }
                shrunk = true;
                return true;
            }
            // The point sees the edge from inside the owner, so it turns as the owner does.
            _outline.push_back({tri.v[e], tri.v[(e + 1) % 3], t, n});
        }
    }
    return true;
}

bool Triangulator::_insert_with_neighbours(int idx) {
    if (!_grow_cavity(idx))
        return false;
    const Vertex &p = _at(idx);
    for (;;) {
        bool shrunk = false;
        if (!_trace_outline(p, shrunk))
            return false;
        if (!shrunk)
            break;
        // Keep the members still joined to a seed.
        const int old = _stamp++;
        _stack.clear();
        for (const int t : _cavity)
            if (_tri(t).member == old && _tri(t).seed == old)
                _stack.push_back(t);
        _cavity.clear();
        for (const int t : _stack) {
            _tri(t).seen = _stamp;
            _tri(t).seed = _stamp;
        }
        while (!_stack.empty()) {
            const int t = _stack.back();
            _stack.pop_back();
            _cavity.push_back(t);
            _tri(t).member = _stamp;
            for (const int n : _tri(t).nb)
                if (n >= 0 && _tri(n).member == old && _tri(n).seen != _stamp) {
                    _tri(n).seen = _stamp;
                    _stack.push_back(n);
                }
        }
        std::sort(_cavity.begin(), _cavity.end());
    }

    // Every outline corner must start one outline edge and end one (a single loop), or the new
    // triangles cannot be joined up.
    for (const auto &[first, second, owner, outside] : _outline) {
        for (const int v : {first, second})
            if (_slot(_corner_mark, v) != _stamp) {
                _slot(_corner_mark, v) = _stamp;
                _slot(_as_first, v) = -1;
                _slot(_as_second, v) = -1;
            }
        if (_slot(_as_first, first) != -1 || _slot(_as_second, second) != -1)
            return false;
        _slot(_as_first, first) = 0;
        _slot(_as_second, second) = 0;
    }
    for (const OutlineEdge &e : _outline)
        for (const int v : {e.first, e.second})
            if (_slot(_as_first, v) == -1 || _slot(_as_second, v) == -1)
                return false;

    // Commit: remove the cavity, append one triangle per outline edge in first-seen order, and
    // join each new triangle to the one beyond its outline edge and to its two new neighbours.
    for (const int t : _cavity)
        _tri(t).alive = false;
    const int first_new = static_cast<int>(_tris.size());
    for (const auto &[first, second, owner, outside] : _outline) {
        const int t = _add(first, second, idx);
        _tri(t).nb[0] = outside;
        if (outside >= 0)
            for (int &n : _tri(outside).nb)
                if (n == owner)
                    n = t;
        _slot(_as_first, first) = t;
        _slot(_as_second, second) = t;
    }
    for (int t = first_new; t < static_cast<int>(_tris.size()); ++t) {
        Tri &tri = _tri(t);
        tri.nb[1] = _slot(_as_first, tri.v[1]);
        tri.nb[2] = _slot(_as_second, tri.v[0]);
    }
    _last = static_cast<int>(_tris.size()) - 1;
    return true;
}

// The plain rule: every triangle of the list is tested, and the edges of the bad ones counted in
// an insertion-ordered map; no neighbours are kept.
void Triangulator::_insert_by_scan(int idx) {
    const Vertex &p = _at(idx);
    _cavity.clear();
    for (std::size_t t = 0; t < _tris.size(); ++t)
        if (_tris[t].alive && _bad(static_cast<int>(t), p.x, p.y))
            _cavity.push_back(static_cast<int>(t));
    if (_cavity.empty())
        return;
    std::vector<std::pair<MeshEdge, int>> counts;
    for (const int t : _cavity) {
        const auto &s = _tri(t).s;
        for (const MeshEdge edge :
             {MeshEdge{s[0], s[1]}, MeshEdge{s[0], s[2]}, MeshEdge{s[1], s[2]}}) {
            auto it = std::find_if(counts.begin(), counts.end(),
                                   [&](const auto &c) { return c.first == edge; });
            if (it != counts.end())
                ++it->second;
            else
                counts.push_back({edge, 1});
        }
        _tri(t).alive = false;
    }
    for (const auto &[edge, count] : counts)
        if (count == 1)
            _add(edge[0], edge[1], idx);
}

// The edges that belong to exactly one triangle, in the order they are first met walking the
// triangles in list order with each triangle's sides taken as (a, b), (b, c), (a, c).
std::vector<MeshEdge> outline_edges(const std::vector<MeshTriangle> &triangles) {
    struct Side {
        std::uint64_t key;
        std::uint32_t seen;
    };
    std::vector<Side> sides;
    sides.reserve(triangles.size() * 3);
    const auto key = [](int a, int b) {
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 32) |
               static_cast<std::uint32_t>(b);
    };
    std::uint32_t seen = 0;
    for (const auto &[a, b, c] : triangles) {
        sides.push_back({key(a, b), seen++});
        sides.push_back({key(b, c), seen++});
        sides.push_back({key(a, c), seen++});
    }
    std::sort(sides.begin(), sides.end(), [](const Side &l, const Side &r) {
        return l.key != r.key ? l.key < r.key : l.seen < r.seen;
    });
    std::vector<Side> single;
    for (std::size_t i = 0; i < sides.size();) {
        std::size_t j = i + 1;
        while (j < sides.size() && sides[j].key == sides[i].key)
            ++j;
        if (j - i == 1)
            single.push_back(sides[i]);
        i = j;
    }
    std::sort(single.begin(), single.end(),
              [](const Side &l, const Side &r) { return l.seen < r.seen; });
    std::vector<MeshEdge> out;
    out.reserve(single.size());
    for (const Side &s : single)
        out.push_back({static_cast<int>(s.key >> 32), static_cast<int>(s.key & 0xffffffffu)});
    return out;
}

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

// Readers of a transform record: the record is caller data, so every access is checked.
const Json &member(const Json &tr, const char *key) {
    if (!tr.is_object())
        throw std::invalid_argument("A Delaunay transform must be an object.");
    const auto it = tr.find(key);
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

const Json &entry_of_size(const Json &entry, std::size_t size) {
    if (!entry.is_array() || entry.size() != size)
        throw std::invalid_argument(size == 3 ? "Each triangle must hold exactly 3 indices."
                                              : "Each hull edge must hold exactly 2 indices.");
    return entry;
}

// The point test's terms that do not depend on the point, worked out once per triangle: the
// edge vectors from a (to c, to b), their dot products and the inverse of the determinant.
struct TriangleTerms {
    double ax, ay, v0x, v0y, v1x, v1y, dot00, dot01, dot11, inv;
    bool degenerate; // |determinant| < 1e-15: the triangle holds no point
};

TriangleTerms triangle_terms(double ax, double ay, double bx, double by, double cx, double cy) {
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

// The rest of the point test: u is the share of c, v the share of b. Every path that tests a
// point against a triangle goes through here, so they all round alike.
inline bool barycentric(const TriangleTerms &t, double px, double py, double &u, double &v) {
    const double v2x = px - t.ax, v2y = py - t.ay;
    const double dot02 = t.v0x * v2x + t.v0y * v2y;
    const double dot12 = t.v1x * v2x + t.v1y * v2y;
    u = (t.dot11 * dot02 - t.dot01 * dot12) * t.inv;
    v = (t.dot00 * dot12 - t.dot01 * dot02) * t.inv;
    return (u >= -1e-10) && (v >= -1e-10) && (u + v <= 1.0000000001);
}

// An error of a malformed record, kept until a query reaches the entry that holds it.
struct RecordError {
    bool out_of_range = false;
    std::string message;
};

[[noreturn]] void raise(const RecordError &error) {
    if (error.out_of_range)
        throw std::out_of_range(error.message);
    throw std::invalid_argument(error.message);
}

template <typename Read> std::optional<RecordError> error_of(Read read) {
    try {
        read();
    } catch (const std::out_of_range &error) {
        return RecordError{true, error.what()};
    } catch (const std::invalid_argument &error) {
        return RecordError{false, error.what()};
    }
    return std::nullopt;
}

// A uniform grid of cells over the boxes of numbered items; each cell lists, in ascending order,
// the items whose box meets it. Items to test everywhere are listed once, apart. The cell of a
// coordinate is found by the same rounding for boxes and queries, so a point inside a box always
// finds the box's item in its cell.
struct BoxGrid {
    struct Box {
        enum class Kind { None, Box, Everywhere } kind = Kind::None;
        double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;
    };

    double x0 = 0.0, y0 = 0.0, x1 = -1.0, y1 = -1.0; // x1 < x0: no cells
    double sx = 0.0, sy = 0.0;
    int nx = 0, ny = 0;
    std::vector<std::size_t> start; // items of cell c: items[start[c] .. start[c + 1])
    std::vector<int> items;
    std::vector<int> everywhere;

    bool covers(double x, double y) const { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
    static int cell(double v, double origin, double scale, int n) {
        const double f = (v - origin) * scale;
        if (!(f > 0.0))
            return 0;
        return f >= n ? n - 1 : static_cast<int>(f);
    }
    int column(double x) const { return cell(x, x0, sx, nx); }
    int row(double y) const { return cell(y, y0, sy, ny); }
    std::pair<const int *, const int *> at(int i, int j) const {
        const auto c = static_cast<std::size_t>(j) * static_cast<std::size_t>(nx) +
                       static_cast<std::size_t>(i);
        return {items.data() + start[c], items.data() + start[c + 1]};
    }

    void build(const std::vector<Box> &boxes, std::size_t target_cells) {
        bool any = false;
        for (std::size_t id = 0; id < boxes.size(); ++id) {
            const Box &b = boxes[id];
            if (b.kind == Box::Kind::Everywhere)
                everywhere.push_back(static_cast<int>(id));
            if (b.kind != Box::Kind::Box)
                continue;
            if (!any) {
                x0 = b.x0, y0 = b.y0, x1 = b.x1, y1 = b.y1;
                any = true;
            }
            x0 = b.x0 < x0 ? b.x0 : x0;
            y0 = b.y0 < y0 ? b.y0 : y0;
            x1 = b.x1 > x1 ? b.x1 : x1;
            y1 = b.y1 > y1 ? b.y1 : y1;
        }
        if (!any)
            return;
        // Boxes that overlap many cells (long thin triangles, a record made by hand) could make
        // the lists large; fewer cells keep them within a bound.
        const std::size_t budget = 32 * boxes.size() + (std::size_t(1) << 20);
        std::size_t total = 0;
        for (std::size_t cells = std::clamp<std::size_t>(target_cells, 1, std::size_t(1) << 20);;
             cells = std::max<std::size_t>(1, cells / 4)) {
            _layout(static_cast<double>(cells));
            total = 0;
            for (const Box &b : boxes)
                if (b.kind == Box::Kind::Box)
                    total += static_cast<std::size_t>(column(b.x1) - column(b.x0) + 1) *
                             static_cast<std::size_t>(row(b.y1) - row(b.y0) + 1);
            if (total <= budget || cells == 1)
                break;
        }
        start.assign(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny) + 1, 0);
        const auto each_cell = [&](const Box &b, auto visit) {
            for (int j = row(b.y0); j <= row(b.y1); ++j)
                for (int i = column(b.x0); i <= column(b.x1); ++i)
                    visit(static_cast<std::size_t>(j) * static_cast<std::size_t>(nx) +
                          static_cast<std::size_t>(i));
        };
        for (const Box &b : boxes)
            if (b.kind == Box::Kind::Box)
                each_cell(b, [&](std::size_t c) { ++start[c + 1]; });
        for (std::size_t c = 1; c < start.size(); ++c)
            start[c] += start[c - 1];
        items.resize(total);
        std::vector<std::size_t> fill(start.begin(), start.end() - 1);
        for (std::size_t id = 0; id < boxes.size(); ++id)
            if (boxes[id].kind == Box::Kind::Box)
                each_cell(boxes[id],
                          [&](std::size_t c) { items[fill[c]++] = static_cast<int>(id); });
    }

private:
    void _layout(double cells) {
        const double w = x1 - x0, h = y1 - y0;
        if (w > 0.0 && h > 0.0) {
            const double aspect = std::clamp(w / h, 1e-3, 1e3);
            nx = static_cast<int>(std::clamp(std::ceil(std::sqrt(cells * aspect)), 1.0, 4096.0));
            ny = static_cast<int>(std::clamp(std::ceil(cells / nx), 1.0, 4096.0));
        } else {
            nx = w > 0.0 ? static_cast<int>(std::min(cells, 4096.0)) : 1;
            ny = h > 0.0 ? static_cast<int>(std::min(cells, 4096.0)) : 1;
        }
        sx = w > 0.0 ? nx / w : 0.0;
        sy = h > 0.0 ? ny / h : 0.0;
    }
};

// A container of calibration data: empty values stand for no items; anything else must be of
// the expected kind.
bool present(const Json &data, const char *key, Json::value_t kind) {
    const auto it = data.find(key);
    if (it == data.end() || !json::truth(*it))
        return false;
    if (it->type() != kind)
        throw std::invalid_argument(
            std::string("Zone calibration data ") + json::repr(key) +
            (kind == Json::value_t::array ? " must be an array." : " must be an object."));
    return true;
}

} // namespace

std::vector<MeshTriangle> _bowyer_watson(const CalibPoints &points) {
    if (points.empty())
        throw std::invalid_argument("Cannot triangulate an empty list of points.");
    return Triangulator(points).run();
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
    if (!all_finite(src) || !all_finite(dst))
        throw CalibrationError("Calibration points contain invalid coordinates.");
    // A transform must hold one target per point, or application would read past the targets.
    if (dst.size() != src.size())
        throw std::invalid_argument("Calibration targets must match the points one to one (got " +
                                    std::to_string(dst.size()) + " targets for " +
                                    std::to_string(src.size()) + " points).");

    Triangulator mesh(src);
    const std::vector<MeshTriangle> triangles = mesh.run();
    if (triangles.empty())
        throw CalibrationError("Calibration points are collinear or coincident, so no mesh "
                               "could be built. Spread the points out over the area.");

    Json tr = Json::object();
    tr["triangles"] = rows_json(triangles);
    tr["src"] = rows_json(src);
    tr["dst"] = rows_json(dst);
    const std::optional<std::vector<MeshEdge>> outline = mesh.outline();
    tr["hull"] = rows_json(outline ? *outline : outline_edges(triangles));
    return tr;
}

PointInTriangle _point_in_triangle(double px, double py, double ax, double ay, double bx, double by,
                                   double cx, double cy) {
    const TriangleTerms terms = triangle_terms(ax, ay, bx, by, cx, cy);
    if (terms.degenerate)
        return {false, 0.0, 0.0, 0.0};
    double u = 0.0, v = 0.0;
    const bool inside = barycentric(terms, px, py, u, v);
    return {inside, (1.0 - u) - v, v, u};
}

namespace {

struct HullEdge {
    double ax, ay, abx, aby, len2;
};

HullEdge hull_edge(const CalibPoint &a, const CalibPoint &b) {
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

// The record as a source: every part is read, and checked, when the rule asks for it.
class RecordSource {
public:
    explicit RecordSource(const Json &tr)
        : _tr(tr)
        , _src(array_member(tr, "src"))
        , _dst(array_member(tr, "dst"))
        , _triangles(array_member(tr, "triangles")) {}

    std::size_t triangle_count() const { return _triangles.size(); }
    TriangleTerms triangle(std::size_t k) const {
        const Json &entry = entry_of_size(_triangles[k], 3);
        const CalibPoint a = point(_src, entry[0]);
        const CalibPoint b = point(_src, entry[1]);
        const CalibPoint c = point(_src, entry[2]);
        return triangle_terms(a[0], a[1], b[0], b[1], c[0], c[1]);
    }
    TriangleTargets triangle_targets(std::size_t k) const {
        const Json &entry = _triangles[k];
        const CalibPoint a = point(_dst, entry[0]);
        const CalibPoint b = point(_dst, entry[1]);
        const CalibPoint c = point(_dst, entry[2]);
        return {a[0], a[1], b[0], b[1], c[0], c[1]};
    }
    CalibPoint open_hull() const {
        _hull = &array_member(_tr, "hull");
        return point(_dst, Json(0));
    }
    std::size_t edge_count() const { return _hull->size(); }
    HullEdge edge(std::size_t e) const {
        const Json &entry = entry_of_size((*_hull)[e], 2);
        return hull_edge(point(_src, entry[0]), point(_src, entry[1]));
    }
    EdgeTargets edge_targets(std::size_t e) const {
        const Json &entry = (*_hull)[e];
        const CalibPoint a = point(_dst, entry[0]);
        const CalibPoint b = point(_dst, entry[1]);
        return {a[0], a[1], b[0], b[1]};
    }

    static CalibPoint point(const Json &points, const Json &index) {
        const Json &row = points[index_into(index, points)];
        if (!row.is_array() || row.size() < 2 || !row[0].is_number() || !row[1].is_number())
            throw std::invalid_argument("Transform points must hold two numbers.");
        return {row[0].get<double>(), row[1].get<double>()};
    }

private:
    const Json &_tr;
    const Json &_src;
    const Json &_dst;
    const Json &_triangles;
    mutable const Json *_hull = nullptr;
};

} // namespace

// A transform record read into flat arrays, each part in the order a query reads it. What a
// query would fail on is kept and thrown only when a query gets there, so the arrays serve as a
// source for the rule exactly as the record does.
struct CompiledTransform::Impl {
    // Triangles in list order, up to the first malformed entry, and what fails there.
    std::vector<TriangleTerms> tris;
    std::vector<TriangleTargets> tri_targets;
    std::vector<int> tri_target_error; // index into errors, -1 for none
    std::optional<RecordError> tri_end;

    // What a point outside every triangle needs: "hull", the first target, the hull edges.
    std::optional<RecordError> hull_error;
    CalibPoint first_target{};
    std::vector<HullEdge> edges;
    std::vector<EdgeTargets> edge_target_values;
    std::vector<int> edge_target_error;
    bool any_edge_target_error = false;
    std::optional<RecordError> edge_end;
    std::vector<RecordError> errors;

    BoxGrid tri_grid;
    BoxGrid edge_grid;
    double edge_cell = 0.0;  // the smaller side of an edge cell (+inf for a single row and column)
    double edge_slack = 0.0; // bound on how much closer than the segment a computed distance may be

    explicit Impl(const Json &tr);
    std::pair<double, double> search(double x, double y) const;

    // The source interface of apply_rule.
    std::size_t triangle_count() const { return tris.size() + (tri_end ? 1 : 0); }
    const TriangleTerms &triangle(std::size_t k) const {
        if (k == tris.size())
            raise(*tri_end);
        return tris[k];
    }
    const TriangleTargets &triangle_targets(std::size_t k) const {
        if (tri_target_error[k] >= 0)
            raise(errors[static_cast<std::size_t>(tri_target_error[k])]);
        return tri_targets[k];
    }
    CalibPoint open_hull() const {
        if (hull_error)
            raise(*hull_error);
        return first_target;
    }
    std::size_t edge_count() const { return edges.size() + (edge_end ? 1 : 0); }
    const HullEdge &edge(std::size_t e) const {
        if (e == edges.size())
            raise(*edge_end);
        return edges[e];
    }
    const EdgeTargets &edge_targets(std::size_t e) const {
        if (edge_target_error[e] >= 0)
            raise(errors[static_cast<std::size_t>(edge_target_error[e])]);
        return edge_target_values[e];
    }

private:
    int _keep(std::optional<RecordError> error) {
        if (!error)
            return -1;
        errors.push_back(std::move(*error));
        return static_cast<int>(errors.size()) - 1;
    }
    std::pair<double, double> _hull_search(double x, double y) const;
    void _index();
};

CompiledTransform::Impl::Impl(const Json &tr) {
    const RecordSource record(tr);
    tris.reserve(record.triangle_count());
    for (std::size_t k = 0; k < record.triangle_count(); ++k) {
        TriangleTerms terms{};
        tri_end = error_of([&] { terms = record.triangle(k); });
        if (tri_end)
            break;
        tris.push_back(terms);
        TriangleTargets targets{};
        tri_target_error.push_back(_keep(error_of([&] { targets = record.triangle_targets(k); })));
        tri_targets.push_back(targets);
    }
    hull_error = error_of([&] { first_target = record.open_hull(); });
    for (std::size_t e = 0; !hull_error && e < record.edge_count(); ++e) {
        HullEdge edge{};
        edge_end = error_of([&] { edge = record.edge(e); });
        if (edge_end)
            break;
        edges.push_back(edge);
        EdgeTargets targets{};
        const int error = _keep(error_of([&] { targets = record.edge_targets(e); }));
        any_edge_target_error = any_edge_target_error || error >= 0;
        edge_target_error.push_back(error);
        edge_target_values.push_back(targets);
    }
    _index();
}

// The rule's answers from the grids. A cell lists every triangle that could pass the point test
// anywhere in it, in list order, so the first that passes is the first in the whole list.
std::pair<double, double> CompiledTransform::Impl::search(double x, double y) const {
    // Far or non-finite points: nothing contains them, and the plain rule is exact by definition.
    if (!(std::fabs(x) <= 1e100 && std::fabs(y) <= 1e100))
        return apply_rule(*this, x, y);
    const int *cell = nullptr, *cell_end = nullptr;
    if (tri_grid.covers(x, y))
        std::tie(cell, cell_end) = tri_grid.at(tri_grid.column(x), tri_grid.row(y));
    // The cell's triangles and those tested everywhere, merged in list order.
    const int *other = tri_grid.everywhere.data();
    const int *other_end = other + tri_grid.everywhere.size();
    while (cell != cell_end || other != other_end) {
        const bool from_cell = other == other_end || (cell != cell_end && *cell < *other);
        const auto k = static_cast<std::size_t>(from_cell ? *cell++ : *other++);
        double u = 0.0, v = 0.0;
        if (barycentric(tris[k], x, y, u, v))
            return interpolate(tris[k], triangle_targets(k), x, y);
    }
    if (tri_end)
        raise(*tri_end);
    if (hull_error)
        raise(*hull_error);
    if (any_edge_target_error)
        return apply_rule(*this, x, y); // which edge fails depends on the order edges improve
    if (edge_end)
        raise(*edge_end);
    return _hull_search(x, y);
}

// The nearest hull edge by rings of cells around the point, stopping once no unseen edge can come
// as close as the best so far. Equal distances go to the lower edge number, as in the scan.
// A hull of a few edges is searched whole.
constexpr std::size_t kFewEdges = 16;

std::pair<double, double> CompiledTransform::Impl::_hull_search(double x, double y) const {
    double best = std::numeric_limits<double>::infinity();
    std::size_t best_edge = edges.size();
    const auto consider = [&](int id) {
        const auto e = static_cast<std::size_t>(id);
        double t = 0.0;
        const double dist = edge_distance(edges[e], x, y, t);
        if (dist < best || (dist == best && e < best_edge)) {
            best = dist;
            best_edge = e;
        }
    };
    if (edges.size() <= kFewEdges) {
        for (std::size_t e = 0; e < edges.size(); ++e)
            consider(static_cast<int>(e));
    } else {
        for (const int id : edge_grid.everywhere)
            consider(id);
    }
    if (edges.size() > kFewEdges && edge_grid.nx > 0) {
        const BoxGrid &g = edge_grid;
        // Edges lie inside the grid's box, so the distance to any of them is at least the
        // distance to the box combined with the distance inside it.
        const double cx = std::clamp(x, g.x0, g.x1);
        const double cy = std::clamp(y, g.y0, g.y1);
        const double outside = (x - cx) * (x - cx) + (y - cy) * (y - cy);
        const int ci = g.column(cx), cj = g.row(cy);
        const int last = std::max({ci, g.nx - 1 - ci, cj, g.ny - 1 - cj});
        for (int r = 0; r <= last; ++r) {
            const auto visit = [&](int i, int j) {
                if (i < 0 || j < 0 || i >= g.nx || j >= g.ny)
                    return;
                const auto [first, stop] = g.at(i, j);
                for (const int *it = first; it != stop; ++it)
                    consider(*it);
            };
            if (r == 0)
                visit(ci, cj);
            for (int i = ci - r; r > 0 && i <= ci + r; ++i) {
                visit(i, cj - r);
                visit(i, cj + r);
            }
            for (int j = cj - r + 1; j < cj + r; ++j) {
                visit(ci - r, j);
                visit(ci + r, j);
            }
            if (best < std::numeric_limits<double>::infinity()) {
                // An edge not met yet lies at least r cells away inside the box.
                const double inside = r * edge_cell * (1.0 - 1e-9);
                const double reach =
                    std::sqrt(outside * (1.0 - 1e-12) + inside * inside) - edge_slack;
                if (reach > 0.0 && best < reach * reach * (1.0 - 1e-12))
                    break;
            }
        }
    }
    if (best_edge == edges.size())
        return {first_target[0], first_target[1]};
    double t = 0.0;
    edge_distance(edges[best_edge], x, y, t);
    return along(edge_target_values[best_edge], t);
}

void CompiledTransform::Impl::_index() {
    using Box = BoxGrid::Box;
    constexpr double eps = 1.1102230246251565e-16;
    const auto ordinary = [](double v) { return std::fabs(v) <= 1e100; }; // false for NaN too

    // A triangle's box is widened by what the point test's tolerance (1e-10 of barycentric
    // weight) and its rounding can add; a triangle too thin for that bound is tested everywhere.
    std::vector<Box> tri_boxes(tris.size());
    for (std::size_t k = 0; k < tris.size(); ++k) {
        const TriangleTerms &t = tris[k];
        if (t.degenerate)
            continue; // holds no point
        const double bx = t.ax + t.v1x, by = t.ay + t.v1y;
        const double cx = t.ax + t.v0x, cy = t.ay + t.v0y;
        const std::array<double, 12> values{t.ax,    t.ay,    bx,      by,    cx,    cy,
                                            t.dot00, t.dot01, t.dot11, t.inv, t.v0x, t.v1y};
        if (!std::all_of(values.begin(), values.end(), ordinary)) {
            tri_boxes[k].kind = Box::Kind::Everywhere;
            continue;
        }
        const double x0 = std::min({t.ax, bx, cx}), x1 = std::max({t.ax, bx, cx});
        const double y0 = std::min({t.ay, by, cy}), y1 = std::max({t.ay, by, cy});
        const double size = std::max(x1 - x0, y1 - y0);
        const double s0 = std::fabs(t.v0x) + std::fabs(t.v0y);
        const double s1 = std::fabs(t.v1x) + std::fabs(t.v1y);
        const double inv = std::fabs(t.inv);
        const double condition = (std::fabs(t.dot11) * s0 + std::fabs(t.dot01) * s1 +
                                  std::fabs(t.dot00) * s1 + std::fabs(t.dot01) * s0) *
                                     inv * 4.0 * size +
                                 4.0 * (std::fabs(t.dot00 * t.dot11) + t.dot01 * t.dot01) * inv;
        const double weight = 3e-10 + 128.0 * eps * condition;
        if (!(weight <= 1e-2)) {
            tri_boxes[k].kind = Box::Kind::Everywhere;
            continue;
        }
        const double magnitude =
            std::max({std::fabs(x0), std::fabs(x1), std::fabs(y0), std::fabs(y1)});
        const double margin = 3.0 * weight * ((x1 - x0) + (y1 - y0)) + 64.0 * eps * magnitude;
        tri_boxes[k] = {Box::Kind::Box, x0 - margin, y0 - margin, x1 + margin, y1 + margin};
    }
    tri_grid.build(tri_boxes, tris.size() * 4);

    std::vector<Box> edge_boxes(edges.size());
    double magnitude = 0.0;
    for (std::size_t e = 0; e < edges.size(); ++e) {
        const HullEdge &edge = edges[e];
        const double bx = edge.ax + edge.abx, by = edge.ay + edge.aby;
        const std::array<double, 6> values{edge.ax, edge.ay, bx, by, edge.len2, edge.abx};
        if (!std::all_of(values.begin(), values.end(), ordinary)) {
            edge_boxes[e].kind = Box::Kind::Everywhere;
            continue;
        }
        // The far end as the record gives it is not kept; a + (b - a) lies within rounding of it,
        // which the slack below covers.
        edge_boxes[e] = {Box::Kind::Box, std::min(edge.ax, bx), std::min(edge.ay, by),
                         std::max(edge.ax, bx), std::max(edge.ay, by)};
        magnitude = std::max(
            {magnitude, std::fabs(edge.ax), std::fabs(edge.ay), std::fabs(bx), std::fabs(by)});
    }
    edge_grid.build(edge_boxes, edges.size() * 4);
    const double inf = std::numeric_limits<double>::infinity();
    edge_cell = std::min(edge_grid.nx > 1 ? 1.0 / edge_grid.sx : inf,
                         edge_grid.ny > 1 ? 1.0 / edge_grid.sy : inf);
    edge_slack = 64.0 * eps * magnitude + 1e-300;
}

CompiledTransform::CompiledTransform(const Json &tr)
    : _impl(std::make_shared<const Impl>(tr)) {}

std::pair<double, double> CompiledTransform::apply(double x, double y) const {
    return _impl->search(x, y);
}

std::pair<double, double> apply_transform(const Json &tr, double x, double y) {
    return apply_rule(RecordSource(tr), x, y);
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
                    if (!index) {
                        logger()->warn("Skipping malformed calibration point {} for fixture {}",
                                       json::repr(key), json::repr(fx_id));
                        continue;
                    }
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
            continue;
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
