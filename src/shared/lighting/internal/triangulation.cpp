#include "triangulation.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

namespace sv::calibration {

namespace {

MeshTriangle sorted(int a, int b, int c) {
    if (a > b)
        std::swap(a, b);
    if (b > c)
        std::swap(b, c);
    if (a > b)
        std::swap(a, b);
    return {a, b, c};
}

// An edge (a, b), a < b, as one key.
std::uint64_t edge_key(int a, int b) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 32) |
           static_cast<std::uint32_t>(b);
}

MeshEdge edge_of(std::uint64_t key) {
    return {static_cast<int>(key >> 32), static_cast<int>(key & 0xffffffffu)};
}

} // namespace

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
    _frame.dmax = dy > dx ? dy : dx;
    _frame.mx = (min_x + max_x) / 2.0;
    _frame.my = (min_y + max_y) / 2.0;

    _v.reserve(points.size() + 3);
    for (const auto &[x, y] : points)
        _v.push_back({x, y, 0, 0});
    // The enclosing corners, in the order of EnclosingFrame.
    _v.push_back({_frame.mx, _frame.my - _frame.dmax, -1, 0});
    _v.push_back({_frame.mx, _frame.my, 0, 1});
    _v.push_back({_frame.mx, _frame.my - _frame.dmax, 1, 0});
    _neighbours_valid = ordinary;

    // Each insertion appends about ten triangles (cavities around row-ordered points), and none
    // is ever reused: room for twelve per point spares the list its growth copies.
    _tris.reserve(points.size() * 12 + 16);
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
            const int n = tri.nb[_edge_between(tri, a, b)];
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
        const Vertex &pa = _at(s[0]), &pb = _at(s[1]), &pc = _at(s[2]);
        const Circle circle = circumcircle(pa.x, pa.y, pb.x, pb.y, pc.x, pc.y);
        tri.kind = circle.collinear ? Kind::Collinear : Kind::Points;
        tri.ux = circle.ux;
        tri.uy = circle.uy;
        tri.r2 = circle.r2;
    }
    _tris.push_back(tri);
    return static_cast<int>(_tris.size()) - 1;
}

// The circumcircle test: for three points the test of the mesh's contract; with far corners the
// limit of that test as the corners move away.
bool Triangulator::_bad(int t, double px, double py) const {
    const Tri &tri = _tri(t);
    switch (tri.kind) {
    case Kind::Points:
        return in_circle({false, tri.ux, tri.uy, tri.r2}, px, py);
    case Kind::Collinear:
        return false;
    case Kind::AllFar:
        return true; // the enclosing triangle holds every point
    case Kind::OneFar:
        return one_far_contains(_at(tri.s[0]), _at(tri.s[1]), tri.side, px, py);
    case Kind::TwoFar:
        break;
    }
    return two_far_contains(_frame, tri.s[1] - _n, tri.s[2] - _n, _at(tri.s[0]), px, py);
}

int Triangulator::_edge_side(const Tri &tri, std::size_t e, const Vertex &p) const {
    return orient_limit(_at(tri.v[e]), _at(tri.v[(e + 1) % 3]), p);
}

// The lowest side of p over the triangle's edges: 1 strictly inside, 0 on its boundary, -1
// outside (found at the first edge that shows it).
int Triangulator::_lowest_side(const Tri &tri, const Vertex &p) const {
    int lowest = 1;
    for (std::size_t e = 0; e < 3 && lowest >= 0; ++e)
        lowest = std::min(lowest, _edge_side(tri, e, p));
    return lowest;
}

// The position in tri.v of the edge between corners a and b, either way round.
std::size_t Triangulator::_edge_between(const Tri &tri, int a, int b) {
    std::size_t e = 0;
    while (
        !((tri.v[e] == a && tri.v[(e + 1) % 3] == b) || (tri.v[e] == b && tri.v[(e + 1) % 3] == a)))
        ++e;
    return e;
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
        const int lowest = _lowest_side(_tris[u], p);
        if (lowest >= 0)
            return {static_cast<int>(u), lowest == 0};
    }
    return {};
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
    // Edges in first-seen order with their counts, found through an index by edge.
    std::vector<std::pair<std::uint64_t, int>> counts;
    std::unordered_map<std::uint64_t, std::size_t> position;
    position.reserve(_cavity.size() * 3);
    for (const int t : _cavity) {
        const auto &s = _tri(t).s;
        for (const std::uint64_t key :
             {edge_key(s[0], s[1]), edge_key(s[0], s[2]), edge_key(s[1], s[2])}) {
            const auto [it, fresh] = position.try_emplace(key, counts.size());
            if (fresh)
                counts.emplace_back(key, 1);
            else
                ++counts[it->second].second;
        }
        _tri(t).alive = false;
    }
    for (const auto &[key, count] : counts)
        if (count == 1) {
            const MeshEdge edge = edge_of(key);
            _add(edge[0], edge[1], idx);
        }
}

std::vector<MeshEdge> outline_edges(const std::vector<MeshTriangle> &triangles) {
    struct Side {
        std::uint64_t key;
        std::uint32_t seen;
    };
    std::vector<Side> sides;
    sides.reserve(triangles.size() * 3);
    std::uint32_t seen = 0;
    for (const auto &[a, b, c] : triangles) {
        sides.push_back({edge_key(a, b), seen++});
        sides.push_back({edge_key(b, c), seen++});
        sides.push_back({edge_key(a, c), seen++});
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
        out.push_back(edge_of(s.key));
    return out;
}

} // namespace sv::calibration
