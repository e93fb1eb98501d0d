/*
 * Reads a Delaunay transform straight from its JSON record and hands out triangle and hull edge
 * terms, checking each entry as it is read. The constructor requires the source, target and
 * triangle arrays, but the hull is looked up only by open_hull, which must run before edge or
 * edge_targets. Source points feed the geometry and target points the values, each reached through
 * the same index checks.
 */
#include "transform_record.h"

#include "core/loose_values.h"

#include <cstdint>

namespace sv::calibration {

using json::Json;

namespace {

// The result refers into tr, so it is valid only while tr lives unchanged. A missing key throws
// std::out_of_range, a wrong type std::invalid_argument.
const Json &member(const Json &tr, const char *key) {
    if (!tr.is_object())
        throw std::invalid_argument("A Delaunay transform must be an object.");
    const auto it = tr.find(key);
    if (it == tr.end())
        throw std::out_of_range(values::repr(key));
    return *it;
}

const Json &array_member(const Json &tr, const char *key) {
    const Json &value = member(tr, key);
    if (!value.is_array())
        throw std::invalid_argument(std::string("Transform member ") + values::repr(key) +
                                    " must be an array.");
    return value;
}

// Accepts integers only, so 1.0 is refused. A negative index is out of range and does not count
// from the end.
std::size_t index_into(const Json &index, const Json &points) {
    if (!index.is_number_integer())
        throw std::invalid_argument("Transform indices must be integers.");
    // Unsigned values are compared as such, since one above the signed 64-bit range would not
    // survive the signed read below.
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

// The size also picks the message, so callers pass 3 for triangles and 2 for hull edges.
const Json &entry_of_size(const Json &entry, std::size_t size) {
    if (!entry.is_array() || entry.size() != size)
        throw std::invalid_argument(size == 3 ? "Each triangle must hold exactly 3 indices."
                                              : "Each hull edge must hold exactly 2 indices.");
    return entry;
}

} // namespace

void throw_record_error(const RecordError &error) {
    if (error.out_of_range)
        throw std::out_of_range(error.message);
    throw std::invalid_argument(error.message);
}

RecordSource::RecordSource(const Json &tr)
    : _tr(tr)
    , _src(array_member(tr, "src"))
    , _dst(array_member(tr, "dst"))
    , _triangles(array_member(tr, "triangles")) {}

TriangleTerms RecordSource::triangle(std::size_t k) const {
    const Json &entry = entry_of_size(_triangles[k], 3);
    const CalibPoint a = point(_src, entry[0]);
    const CalibPoint b = point(_src, entry[1]);
    const CalibPoint c = point(_src, entry[2]);
    return triangle_terms(a[0], a[1], b[0], b[1], c[0], c[1]);
}

// Relies on triangle(k) having accepted the entry's size, which is not tested again. The indices
// are, because dst may be shorter than src.
TriangleTargets RecordSource::triangle_targets(std::size_t k) const {
    const Json &entry = _triangles[k];
    const CalibPoint a = point(_dst, entry[0]);
    const CalibPoint b = point(_dst, entry[1]);
    const CalibPoint c = point(_dst, entry[2]);
    return {a[0], a[1], b[0], b[1], c[0], c[1]};
}

// Sets the pointer that edge and edge_targets dereference, then returns the first target point; an
// empty dst throws std::out_of_range.
CalibPoint RecordSource::open_hull() const {
    _hull = &array_member(_tr, "hull");
    return point(_dst, Json(0));
}

HullEdge RecordSource::edge(std::size_t e) const {
    const Json &entry = entry_of_size((*_hull)[e], 2);
    return hull_edge(point(_src, entry[0]), point(_src, entry[1]));
}

// Needs open_hull first and an entry whose size edge(e) has already checked.
EdgeTargets RecordSource::edge_targets(std::size_t e) const {
    const Json &entry = (*_hull)[e];
    const CalibPoint a = point(_dst, entry[0]);
    const CalibPoint b = point(_dst, entry[1]);
    return {a[0], a[1], b[0], b[1]};
}

// Integers are accepted and converted to double, and values after the first two in a row are
// ignored.
CalibPoint RecordSource::point(const Json &points, const Json &index) {
    const Json &row = points[index_into(index, points)];
    if (!row.is_array() || row.size() < 2 || !row[0].is_number() || !row[1].is_number())
        throw std::invalid_argument("Transform points must hold two numbers.");
    return {row[0].get<double>(), row[1].get<double>()};
}

} // namespace sv::calibration
