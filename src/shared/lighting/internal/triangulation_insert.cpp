// Insertion of one point over the mesh's neighbours: locate, grow the cavity, trace its outline
// (repairing the cavity where the tolerances of the circle test let the point miss an outline
// edge), check that the outline is one loop, and replace the cavity by a fan around the point.

#include "triangulation.h"

#include <algorithm>

namespace sv::calibration {

bool Triangulator::_insert_with_neighbours(int idx) {
    if (!_grow_cavity(idx))
        return false;
    const Vertex &p = _at(idx);
    for (;;) {
        const Trace trace = _trace_outline(p);
        if (trace == Trace::Failed)
            return false;
        if (trace == Trace::Done)
            break;
        _rejoin_cavity();
    }
    if (!_outline_is_one_loop())
        return false;
    _commit(idx);
    return true;
}

// The cavity of point idx: the bad triangles reached from the seeds, which are the bad
// triangles whose closure holds the point (or all of those when none passes the circle test,
// which happens only below the test's tolerances).
bool Triangulator::_grow_cavity(int idx) {
    const Vertex &p = _at(idx);
    const Location found = _locate(p);
    if (found.t < 0)
        return false;
    _collect_held(found, p);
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

// The triangles whose closure holds p: the one found and, when p lies on its boundary, the
// neighbours around that hold p too.
void Triangulator::_collect_held(const Location &found, const Vertex &p) {
    ++_stamp;
    _held.assign(1, found.t);
    _tri(found.t).seen = _stamp;
    if (!found.on_edge)
        return;
    for (std::size_t i = 0; i < _held.size(); ++i)
        for (const int n : _tri(_held[i]).nb) {
            if (n < 0 || _tri(n).seen == _stamp)
                continue;
            _tri(n).seen = _stamp;
            if (_lowest_side(_tri(n), p) >= 0)
                _held.push_back(n);
        }
}

// The outline of the cavity in the order the insertion counts edges: cavity triangles in list
// order, each with its edges (a, b), (a, c), (b, c) of its ascending corners; an edge shared by
// two cavity triangles is inside. The point must see every outline edge from inside; where the
// tolerances let it miss one, the triangle behind that edge leaves the cavity (or, for an edge
// through the point, the triangle beyond it joins) and the cavity changes.
Triangulator::Trace Triangulator::_trace_outline(const Vertex &p) {
    _outline.clear();
    for (std::size_t i = 0; i < _cavity.size(); ++i) {
        const int t = _cavity[i];
        const Tri &tri = _tri(t);
        const auto &s = tri.s;
        const std::array<std::array<int, 2>, 3> sides{{{s[0], s[1]}, {s[0], s[2]}, {s[1], s[2]}}};
        for (const auto &[a, b] : sides) {
            const std::size_t e = _edge_between(tri, a, b);
            const int n = tri.nb[e];
            if (n >= 0 && _tri(n).member == _stamp)
                continue;
            if (_edge_side(tri, e, p) <= 0) {
                if (_tri(t).seed != _stamp) {
                    _tri(t).member = 0;
                } else {
                    if (n < 0 || _lowest_side(_tri(n), p) < 0)
                        return Trace::Failed;
                    _tri(n).member = _stamp;
                    _tri(n).seed = _stamp;
                    _cavity.push_back(n);
                }
                return Trace::Changed;
            }
            // The point sees the edge from inside the owner, so it turns as the owner does.
            _outline.push_back({tri.v[e], tri.v[(e + 1) % 3], t, n});
        }
    }
    return Trace::Done;
}

// After a repair: keep the cavity's members still joined to a seed, in list order.
void Triangulator::_rejoin_cavity() {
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
bool Triangulator::_outline_is_one_loop() {
    for (const OutlineEdge &e : _outline) {
        for (const int v : {e.first, e.second})
            if (_slot(_corner_mark, v) != _stamp) {
                _slot(_corner_mark, v) = _stamp;
                _slot(_as_first, v) = -1;
                _slot(_as_second, v) = -1;
            }
        if (_slot(_as_first, e.first) != -1 || _slot(_as_second, e.second) != -1)
            return false;
        _slot(_as_first, e.first) = 0;
        _slot(_as_second, e.second) = 0;
    }
    for (const OutlineEdge &e : _outline)
        for (const int v : {e.first, e.second})
            if (_slot(_as_first, v) == -1 || _slot(_as_second, v) == -1)
                return false;
    return true;
}

// Remove the cavity, append one triangle per outline edge in first-seen order, and join each new
// triangle to the one beyond its outline edge and to its two new neighbours.
void Triangulator::_commit(int idx) {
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
}

} // namespace sv::calibration
