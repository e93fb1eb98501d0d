// CompiledTransform: a transform record read once into flat arrays, with uniform grids over its
// triangles and hull edges, answering every query exactly as apply_transform does.

#include "calibration_math.h"
#include "internal/box_grid.h"
#include "internal/transform_record.h"
#include "internal/transform_rule.h"

#include <algorithm>
#include <limits>
#include <tuple>

namespace sv {

using json::Json;
using namespace calibration;

// A transform record read into flat arrays, each part in the order a query reads it. What a
// query would fail on is kept and thrown only when a query gets there, so the arrays serve as a
// source for the rule exactly as the record does.
struct CompiledTransform::Impl {
    // Triangles in list order, up to the first malformed entry, and what fails there. A
    // triangle's targets sit beside its terms: a query that finds it reads both.
    struct Triangle {
        TriangleTerms terms;
        TriangleTargets targets;
    };
    std::vector<Triangle> tris;
    std::vector<int> tri_target_error; // index into errors, -1 for none
    bool any_tri_target_error = false;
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
            throw_record_error(*tri_end);
        return tris[k].terms;
    }
    const TriangleTargets &triangle_targets(std::size_t k) const {
        if (any_tri_target_error && tri_target_error[k] >= 0)
            throw_record_error(errors[static_cast<std::size_t>(tri_target_error[k])]);
        return tris[k].targets;
    }
    CalibPoint open_hull() const {
        if (hull_error)
            throw_record_error(*hull_error);
        return first_target;
    }
    std::size_t edge_count() const { return edges.size() + (edge_end ? 1 : 0); }
    const HullEdge &edge(std::size_t e) const {
        if (e == edges.size())
            throw_record_error(*edge_end);
        return edges[e];
    }
    const EdgeTargets &edge_targets(std::size_t e) const {
        if (edge_target_error[e] >= 0)
            throw_record_error(errors[static_cast<std::size_t>(edge_target_error[e])]);
        return edge_target_values[e];
    }

private:
    int _keep(std::optional<RecordError> error) {
        if (!error)
            return -1;
        errors.push_back(std::move(*error));
        return static_cast<int>(errors.size()) - 1;
    }
    void _read_triangles(const RecordSource &record);
    void _read_hull(const RecordSource &record);
    int _first_containing(double x, double y) const;
    struct Nearest;
    void _consider(std::size_t e, double x, double y, Nearest &best) const;
    std::pair<double, double> _hull_search(double x, double y) const;
    void _nearest_by_rings(double x, double y, Nearest &best) const;
    void _index_triangles();
    void _index_edges();
};

namespace {

constexpr double kEps = 1.1102230246251565e-16;

// False for NaN too.
bool ordinary(double v) {
    return std::fabs(v) <= 1e100;
}

// A hull of a few edges is searched whole.
constexpr std::size_t kFewEdges = 16;

} // namespace

CompiledTransform::Impl::Impl(const Json &tr) {
    const RecordSource record(tr);
    _read_triangles(record);
    _read_hull(record);
    _index_triangles();
    _index_edges();
}

void CompiledTransform::Impl::_read_triangles(const RecordSource &record) {
    tris.reserve(record.triangle_count());
    for (std::size_t k = 0; k < record.triangle_count(); ++k) {
        TriangleTerms terms{};
        tri_end = error_of([&] { terms = record.triangle(k); });
        if (tri_end)
            break;
        TriangleTargets targets{};
        const int error = _keep(error_of([&] { targets = record.triangle_targets(k); }));
        any_tri_target_error = any_tri_target_error || error >= 0;
        tri_target_error.push_back(error);
        tris.push_back({terms, targets});
    }
}

void CompiledTransform::Impl::_read_hull(const RecordSource &record) {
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
}

// The first triangle in list order whose point test passes, -1 for none. A cell lists every
// triangle that could pass the test anywhere in it, in list order, so the first that passes is
// the first in the whole list.
int CompiledTransform::Impl::_first_containing(double x, double y) const {
    const int *cell = nullptr, *cell_end = nullptr;
    if (tri_grid.covers(x, y))
        std::tie(cell, cell_end) = tri_grid.at(tri_grid.column(x), tri_grid.row(y));
    double u = 0.0, v = 0.0;
    if (tri_grid.everywhere.empty()) {
        for (; cell != cell_end; ++cell)
            if (barycentric(tris[static_cast<std::size_t>(*cell)].terms, x, y, u, v))
                return *cell;
        return -1;
    }
    // The cell's triangles and those tested everywhere, merged in list order.
    const int *other = tri_grid.everywhere.data();
    const int *other_end = other + tri_grid.everywhere.size();
    while (cell != cell_end || other != other_end) {
        const bool from_cell = other == other_end || (cell != cell_end && *cell < *other);
        const int k = from_cell ? *cell++ : *other++;
        if (barycentric(tris[static_cast<std::size_t>(k)].terms, x, y, u, v))
            return k;
    }
    return -1;
}

// The rule's answers from the grids.
std::pair<double, double> CompiledTransform::Impl::search(double x, double y) const {
    // Far or non-finite points: nothing contains them, and the plain rule is exact by definition.
    if (!(std::fabs(x) <= 1e100 && std::fabs(y) <= 1e100))
        return apply_rule(*this, x, y);
    if (const int k = _first_containing(x, y); k >= 0) {
        const auto i = static_cast<std::size_t>(k);
        return interpolate(tris[i].terms, triangle_targets(i), x, y);
    }
    if (tri_end)
        throw_record_error(*tri_end);
    if (hull_error)
        throw_record_error(*hull_error);
    if (any_edge_target_error)
        return apply_rule(*this, x, y); // which edge fails depends on the order edges improve
    if (edge_end)
        throw_record_error(*edge_end);
    return _hull_search(x, y);
}

// The nearest hull edge so far: its squared distance and number (edges.size() for none yet).
struct CompiledTransform::Impl::Nearest {
    double dist = std::numeric_limits<double>::infinity();
    std::size_t edge;
};

// Equal distances go to the lower edge number, as in the scan. Like the scan, an edge must come
// nearer than the start (+inf) to be taken at all: an edge whose squared distance overflows
// never serves, however low its number.
void CompiledTransform::Impl::_consider(std::size_t e, double x, double y, Nearest &best) const {
    double t = 0.0;
    const double dist = edge_distance(edges[e], x, y, t);
    if (dist < best.dist || (dist == best.dist && e < best.edge && best.edge < edges.size())) {
        best.dist = dist;
        best.edge = e;
    }
}

std::pair<double, double> CompiledTransform::Impl::_hull_search(double x, double y) const {
    Nearest best{std::numeric_limits<double>::infinity(), edges.size()};
    if (edges.size() <= kFewEdges) {
        for (std::size_t e = 0; e < edges.size(); ++e)
            _consider(e, x, y, best);
    } else {
        _nearest_by_rings(x, y, best);
    }
    if (best.edge == edges.size())
        return {first_target[0], first_target[1]};
    double t = 0.0;
    edge_distance(edges[best.edge], x, y, t);
    return along(edge_target_values[best.edge], t);
}

// The edges tested everywhere, then rings of cells around the point, stopping once no unseen
// edge can come as close as the best so far.
void CompiledTransform::Impl::_nearest_by_rings(double x, double y, Nearest &best) const {
    for (const int id : edge_grid.everywhere)
        _consider(static_cast<std::size_t>(id), x, y, best);
    const BoxGrid &g = edge_grid;
    if (g.nx == 0)
        return;
    // Edges lie inside the grid's box, so the distance to any of them is at least the distance to
    // the box combined with the distance inside it.
    const double cx = std::clamp(x, g.x0, g.x1);
    const double cy = std::clamp(y, g.y0, g.y1);
    const double outside = (x - cx) * (x - cx) + (y - cy) * (y - cy);
    const int ci = g.column(cx), cj = g.row(cy);
    const int last = std::max({ci, g.nx - 1 - ci, cj, g.ny - 1 - cj});
    const auto visit = [&](int i, int j) {
        if (i < 0 || j < 0 || i >= g.nx || j >= g.ny)
            return;
        const auto [first, stop] = g.at(i, j);
        for (const int *it = first; it != stop; ++it)
            _consider(static_cast<std::size_t>(*it), x, y, best);
    };
    for (int r = 0; r <= last; ++r) {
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
        if (best.dist < std::numeric_limits<double>::infinity()) {
            // An edge not met yet lies at least r cells away inside the box.
            const double inside = r * edge_cell * (1.0 - 1e-9);
            const double reach = std::sqrt(outside * (1.0 - 1e-12) + inside * inside) - edge_slack;
            if (reach > 0.0 && best.dist < reach * reach * (1.0 - 1e-12))
                return;
        }
    }
}

// A triangle's box is widened by what the point test's tolerance (1e-10 of barycentric weight)
// and its rounding can add; a triangle too thin for that bound is tested everywhere.
void CompiledTransform::Impl::_index_triangles() {
    using Box = BoxGrid::Box;
    std::vector<Box> tri_boxes(tris.size());
    for (std::size_t k = 0; k < tris.size(); ++k) {
        const TriangleTerms &t = tris[k].terms;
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
        const double weight = 3e-10 + 128.0 * kEps * condition;
        if (!(weight <= 1e-2)) {
            tri_boxes[k].kind = Box::Kind::Everywhere;
            continue;
        }
        const double magnitude =
            std::max({std::fabs(x0), std::fabs(x1), std::fabs(y0), std::fabs(y1)});
        const double margin = 3.0 * weight * ((x1 - x0) + (y1 - y0)) + 64.0 * kEps * magnitude;
        tri_boxes[k] = {Box::Kind::Box, x0 - margin, y0 - margin, x1 + margin, y1 + margin};
    }
    tri_grid.build(tri_boxes, tris.size() * 4);
}

void CompiledTransform::Impl::_index_edges() {
    using Box = BoxGrid::Box;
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
    edge_slack = 64.0 * kEps * magnitude + 1e-300;
}

CompiledTransform::CompiledTransform(const Json &tr)
    : _impl(std::make_shared<const Impl>(tr)) {}

std::pair<double, double> CompiledTransform::apply(double x, double y) const {
    return _impl->search(x, y);
}

} // namespace sv
