#pragma once
// Reading a Delaunay transform record. The record is caller data, so every access is checked and
// a malformed part fails where the rule first reads it; errors can also be kept (RecordError) and
// thrown later, when a query reaches the part that holds them. Internal to sv_lighting.

#include "shared/lighting/calibration_math.h"
#include "transform_rule.h"

#include <optional>
#include <stdexcept>
#include <string>

namespace sv::calibration {

// An error of a malformed record, kept until a query reaches the entry that holds it.
struct RecordError {
    bool out_of_range = false;
    std::string message;
};

[[noreturn]] void throw_record_error(const RecordError &error);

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

// The record as a source for apply_rule: every part is read, and checked, when the rule asks for
// it. It refers to the record, which must outlive it.
class RecordSource {
public:
    explicit RecordSource(const json::Json &tr);

    std::size_t triangle_count() const { return _triangles.size(); }
    TriangleTerms triangle(std::size_t k) const;
    TriangleTargets triangle_targets(std::size_t k) const;
    CalibPoint open_hull() const;
    std::size_t edge_count() const { return _hull->size(); }
    HullEdge edge(std::size_t e) const;
    EdgeTargets edge_targets(std::size_t e) const;

    static CalibPoint point(const json::Json &points, const json::Json &index);

private:
    const json::Json &_tr;
    const json::Json &_src;
    const json::Json &_dst;
    const json::Json &_triangles;
    mutable const json::Json *_hull = nullptr;
};

} // namespace sv::calibration
