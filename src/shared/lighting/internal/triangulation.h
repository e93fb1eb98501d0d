#pragma once
// The Delaunay triangulation behind the calibration fit: Bowyer-Watson insertion in index order
// from an enclosing triangle whose corners lie infinitely far out. Internal to sv_lighting; the
// public entry points are bowyer_watson and delaunay_fit (calibration_math.h).

#include "predicates.h"
#include "shared/lighting/calibration_math.h"

#include <optional>
#include <vector>

namespace sv::calibration {

// Bowyer-Watson insertion in index order. The working list is kept in creation order (a removed
// triangle only loses its place, new ones are appended), which is the order of the result.
// Each insertion finds the triangle holding the new point by a walk over neighbours and grows the
// cavity from it over the triangles whose circumcircle holds the point, in list order. Should
// the neighbours ever stop describing one consistent mesh (coordinates beyond 1e100, or a cavity
// outline that is not one loop), the remaining insertions test every triangle instead.
// One object triangulates one point list once; it lives on its caller's thread.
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
    enum class Trace { Done, Changed, Failed };

    const Vertex &_at(int i) const { return _v[static_cast<std::size_t>(i)]; }
    Tri &_tri(int t) { return _tris[static_cast<std::size_t>(t)]; }
    const Tri &_tri(int t) const { return _tris[static_cast<std::size_t>(t)]; }
    static int &_slot(std::vector<int> &v, int t) { return v[static_cast<std::size_t>(t)]; }

    // triangulation.cpp: the mesh, the circle test, point location and the plain insertion.
    int _add(int a, int b, int c);
    bool _bad(int t, double px, double py) const;
    int _edge_side(const Tri &tri, std::size_t e, const Vertex &p) const;
    int _lowest_side(const Tri &tri, const Vertex &p) const;
    static std::size_t _edge_between(const Tri &tri, int a, int b);
    Location _locate(const Vertex &p) const;
    void _insert_by_scan(int idx);

    // triangulation_insert.cpp: insertion over neighbours.
    bool _insert_with_neighbours(int idx);
    bool _grow_cavity(int idx);
    void _collect_held(const Location &found, const Vertex &p);
    Trace _trace_outline(const Vertex &p);
    void _rejoin_cavity();
    bool _outline_is_one_loop();
    void _commit(int idx);

    int _n = 0;
    std::vector<Vertex> _v;
    EnclosingFrame _frame;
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

// The edges that belong to exactly one triangle, in the order they are first met walking the
// triangles in list order with each triangle's sides taken as (a, b), (b, c), (a, c).
std::vector<MeshEdge> outline_edges(const std::vector<MeshTriangle> &triangles);

} // namespace sv::calibration
