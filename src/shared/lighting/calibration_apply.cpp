// Transform application through the record: the point test and apply_transform.

#include "calibration_math.h"
#include "internal/transform_record.h"
#include "internal/transform_rule.h"

namespace sv {

using json::Json;

PointInTriangle point_in_triangle(double px, double py, double ax, double ay, double bx, double by,
                                  double cx, double cy) {
    const calibration::TriangleTerms terms = calibration::triangle_terms(ax, ay, bx, by, cx, cy);
    // All three weights are zero here and do not sum to 1, so check inside before using them.
    if (terms.degenerate)
        return {false, 0.0, 0.0, 0.0};
    double u = 0.0, v = 0.0;
    const bool inside = calibration::barycentric(terms, px, py, u, v);
    // u weighs c and v weighs b, hence the swapped order: u = 0.2, v = 0.3 gives wa 0.5, wb 0.3,
    // wc 0.2.
    return {inside, (1.0 - u) - v, v, u};
}

std::pair<double, double> apply_transform(const Json &tr, double x, double y) {
    // CompiledTransform falls back on this same rule, so its grid search must keep matching any
    // change to apply_rule.
    return calibration::apply_rule(calibration::RecordSource(tr), x, y);
}

} // namespace sv
