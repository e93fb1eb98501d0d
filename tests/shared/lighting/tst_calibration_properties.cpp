// Properties of calibration meshes over random point sets: the mesh covers the convex hull and
// reproduces an affine map inside it; every query gets a finite, clamped answer; the compiled
// transform answers exactly as the record does, ties and errors included.

#include "core/json_write.h"
#include "shared/lighting/calibration_math.h"

#include <QtTest>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

using sv::json::Json;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Rows store the family as an int and cast it back, and the same number enters each random seed.
// Reordering the enumerators therefore changes the point sets that every row draws.
enum class Family { JitteredGrid, ExactGrid, Uniform, NearCollinearOutline, Circle };

// `size`: the side of a grid, the number of points otherwise; near-collinear outlines put `size`
// points on each side of the unit square, each off its side by up to `size`-dependent 1e-5..1e-3.
sv::CalibPoints make_points(Family family, int size, std::mt19937 &rng) {
    // Coordinates are drawn inside braces, which evaluate left to right, so x is drawn before y.
    // Changing the number or order of draws changes everything that is later taken from the same
    // generator.
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    sv::CalibPoints points;
    switch (family) {
    case Family::JitteredGrid: {
        // An offset of at most 0.3 of a cell keeps each point inside its own cell, at 0.2 to 0.8
        // of its width. With size 3 the first column lies at x of about 0.067 to 0.267, so no two
        // points of a grid can coincide.
        std::uniform_real_distribution<double> jitter(-0.3, 0.3);
        for (int row = 0; row < size; ++row)
            for (int col = 0; col < size; ++col)
                points.push_back(
                    {(col + 0.5 + jitter(rng)) / size, (row + 0.5 + jitter(rng)) / size});
        break;
    }
    case Family::ExactGrid:
        // The step divides by size - 1, so the side must be at least 2; side 3 gives 0.1, 0.5 and
        // 0.9. Rows of collinear points and cells with four corners on one circle make many
        // equally good triangulations.
        for (int row = 0; row < size; ++row)
            for (int col = 0; col < size; ++col)
                points.push_back({0.1 + 0.8 * col / (size - 1), 0.1 + 0.8 * row / (size - 1)});
        // Without the shuffle the points would arrive row by row; mixed up, they come in no
        // spatial order.
        std::shuffle(points.begin(), points.end(), rng);
        break;
    case Family::Uniform:
        for (int i = 0; i < size; ++i)
            points.push_back({unit(rng), unit(rng)});
        break;
    case Family::NearCollinearOutline: {
        // One draw sets the scale for the whole outline: a unit draw of 0.5 gives 1e-4. Each
        // outline point then gets its own offset within plus or minus that scale, so some bulge
        // outwards and others dent inwards.
        const double deviation = std::pow(10.0, -5.0 + 2.0 * unit(rng));
        const auto off = [&] { return deviation * (2.0 * unit(rng) - 1.0); };
        for (int i = 0; i < size; ++i) {
            // The points sit mid-interval, for size 3 at 1/6, 1/2 and 5/6 of a side, so the
            // corners of the square are never in the set and the hull cuts them off.
            const double t = (i + 0.5) / size;
            points.push_back({t, off()});
            points.push_back({1.0 + off(), t});
            points.push_back({1.0 - t, 1.0 + off()});
            points.push_back({off(), 1.0 - t});
        }
        // These inner points stay within the outline even at size 3. There the cut corner runs at
        // about x + y = 1/6, while an inner point has x + y of at least 0.2. Together with the
        // four sides a set holds 5 * size points.
        for (int i = 0; i < size; ++i)
            points.push_back({0.1 + 0.8 * unit(rng), 0.1 + 0.8 * unit(rng)});
        std::shuffle(points.begin(), points.end(), rng);
        break;
    }
    case Family::Circle:
        // All points share one circle up to rounding, so the empty-circle rule of a Delaunay mesh
        // hardly prefers one triangulation to another. The angle stops short of a full turn, so
        // the first point is not repeated.
        for (int i = 0; i < size; ++i) {
            const double angle = 2.0 * M_PI * i / size;
            points.push_back({0.5 + 0.45 * std::cos(angle), 0.5 + 0.45 * std::sin(angle)});
        }
        std::shuffle(points.begin(), points.end(), rng);
        break;
    }
    return points;
}

// A transform of a family's points with targets drawn from lo..hi.
Json fit_with_random_targets(Family family, int size, std::mt19937 &rng, double lo, double hi) {
    // The points are drawn before the targets, from the same generator. The targets have nothing
    // to do with the positions, so neighbouring triangles carry different maps and picking the
    // wrong triangle shows in the answer, except along a shared edge.
    const sv::CalibPoints src = make_points(family, size, rng);
    std::uniform_real_distribution<double> target(lo, hi);
    sv::CalibPoints dst;
    for (std::size_t i = 0; i < src.size(); ++i)
        dst.push_back({target(rng), target(rng)});
    return sv::delaunay_fit(src, dst);
}

// Twice the signed area of the triangle o, a, b: positive when b lies left of the line from o to
// a, zero when the three are in line. For (0,0), (1,0), (0,1) it is 1. The hull and inside tests
// below depend on this sign.
double cross(const sv::CalibPoint &o, const sv::CalibPoint &a, const sv::CalibPoint &b) {
    return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0]);
}

// Counter-clockwise convex hull without collinear points (monotone chain).
sv::CalibPoints convex_hull(sv::CalibPoints points) {
    // The chain needs the points ordered by x and then y, and removing duplicates needs equal
    // points side by side. The set must not be empty, as the second pass starts from the last
    // index.
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    sv::CalibPoints hull(2 * points.size());
    std::size_t k = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        // Dropping the middle point on a zero cross product as well as on a right turn is what
        // keeps collinear points out of the hull.
        while (k >= 2 && cross(hull[k - 2], hull[k - 1], points[i]) <= 0)
            --k;
        hull[k++] = points[i];
    }
    // The upper chain walks back from the point before the last. The bound `lower` keeps it from
    // popping the finished lower chain: at least two points must stand from the shared right end
    // onwards before one may be dropped.
    for (std::size_t i = points.size() - 1, lower = k + 1; i > 0; --i) {
        while (k >= lower && cross(hull[k - 2], hull[k - 1], points[i - 1]) <= 0)
            --k;
        hull[k++] = points[i - 1];
    }
    // The upper chain ends on the point where the lower one began, so the last entry is a repeat
    // and is cut off.
    hull.resize(k - 1);
    return hull;
}

double polygon_area(const sv::CalibPoints &polygon) {
    // Shoelace sum over the edges, closed by the modulo. It is positive for a counter-clockwise
    // polygon, which is what convex_hull returns; the unit square sums to 2 and gives 1.
    double area = 0.0;
    for (std::size_t i = 0; i < polygon.size(); ++i) {
        const auto &a = polygon[i];
        const auto &b = polygon[(i + 1) % polygon.size()];
        area += a[0] * b[1] - a[1] * b[0];
    }
    return area / 2.0;
}

// Needs a counter-clockwise hull. Only a strictly negative cross product puts a point outside, so
// points on an edge count as inside.
bool inside_hull(const sv::CalibPoints &hull, const sv::CalibPoint &p) {
    for (std::size_t i = 0; i < hull.size(); ++i)
        if (cross(hull[i], hull[(i + 1) % hull.size()], p) < 0.0)
            return false;
    return true;
}

// Points of the closed hull: corners, points along and just inside its edges, random points.
std::vector<sv::CalibPoint> points_in_hull(const sv::CalibPoints &hull, const sv::CalibPoints &all,
                                           std::mt19937 &rng) {
    // Starts from the whole point set, not just the hull corners, so that every mesh corner is
    // queried too.
    std::vector<sv::CalibPoint> out(all.begin(), all.end());
    for (std::size_t i = 0; i < hull.size(); ++i) {
        const auto &a = hull[i];
        const auto &b = hull[(i + 1) % hull.size()];
        // A third of the way along rounds in binary, so such a point may lie a hair off its edge,
        // on either side; 0.999 comes close to the next corner without reaching it.
        for (const double f : {0.5, 1.0 / 3.0, 0.999}) {
            const sv::CalibPoint on{a[0] + f * (b[0] - a[0]), a[1] + f * (b[1] - a[1])};
            out.push_back(on);
            // Inward (the hull turns counter-clockwise) by a millionth of the edge.
            out.push_back({on[0] - 1e-6 * (b[1] - a[1]), on[1] + 1e-6 * (b[0] - a[0])});
        }
    }
    double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
    for (const auto &[x, y] : hull) {
        x0 = std::min(x0, x), x1 = std::max(x1, x);
        y0 = std::min(y0, y), y1 = std::max(y1, y);
    }
    std::uniform_real_distribution<double> ux(x0, x1), uy(y0, y1);
    // Draws from the bounding box and keeps what falls inside the hull. The cap on tries ends the
    // loop for thin hulls: one that fills 5% of its box yields about 200 points instead of 400.
    for (int found = 0, tries = 0; found < 400 && tries < 4000; ++tries) {
        const sv::CalibPoint p{ux(rng), uy(rng)};
        if (inside_hull(hull, p)) {
            out.push_back(p);
            ++found;
        }
    }
    return out;
}

// Maps the unit square into 0.2..0.8 for pan and 0.1..0.9 for tilt; (1,1) goes to (0.8, 0.9).
// Expected values thus stay clear of the 0..1 limits, even for outlines bulging by 1e-3, and
// clamping cannot alter them.
sv::CalibPoint affine(const sv::CalibPoint &p) {
    return {0.2 + 0.5 * p[0] + 0.1 * p[1], 0.1 + 0.2 * p[0] + 0.6 * p[1]};
}

// What one query gives: a result, or an error of a kind with a message.
struct Outcome {
    double pan = 0.0, tilt = 0.0;
    // Empty for a result. With an error, pan and tilt stay 0, so the comparison then rests on the
    // text alone.
    QString error;

    // Compares the bytes of the numbers rather than their values: a NaN equals a NaN of the same
    // bits, while 0.0 and -0.0 differ. The two paths must agree to the last bit, with no
    // tolerance.
    bool operator==(const Outcome &other) const {
        return error == other.error && std::memcmp(&pan, &other.pan, sizeof pan) == 0 &&
               std::memcmp(&tilt, &other.tilt, sizeof tilt) == 0;
    }
};

QString describe(const Outcome &o) {
    // Seventeen significant digits tell any two different doubles apart, so a mismatch in the last
    // bit shows in the message.
    return o.error.isEmpty() ? QString("(%1, %2)").arg(o.pan, 0, 'g', 17).arg(o.tilt, 0, 'g', 17)
                             : o.error;
}

// Runs a query that returns a pair and turns the two expected exception types into comparable
// text. The prefix keeps the types apart even when their messages are equal. Other exceptions pass
// through and are not taken as an answer.
template <typename Call> Outcome outcome(Call call) {
    try {
        const auto [pan, tilt] = call();
        return {pan, tilt, {}};
    } catch (const std::out_of_range &error) {
        return {0.0, 0.0, QString("out of range: %1").arg(error.what())};
    } catch (const std::invalid_argument &error) {
        return {0.0, 0.0, QString("invalid: %1").arg(error.what())};
    }
}

// Record path against compiled path for every query; the compiled form is built once.
void expect_same_answers(const Json &tr, const std::vector<sv::CalibPoint> &queries,
                         const QString &label) {
    std::optional<sv::CompiledTransform> compiled;
    // The pair is a dummy, as outcome() expects one. If the constructor throws, the optional stays
    // empty and `built` holds the error.
    const Outcome built = outcome([&] {
        compiled.emplace(tr);
        return std::make_pair(0.0, 0.0);
    });
    for (const sv::CalibPoint &q : queries) {
        const double x = q[0], y = q[1];
        const Outcome record = outcome([&] { return sv::apply_transform(tr, x, y); });
        // A record that cannot be compiled answers each query with its construction error, so the
        // record path must give that same error, of the same type and text, at every query.
        const Outcome fast = compiled ? outcome([&] { return compiled->apply(x, y); }) : built;
        // QFAIL leaves only this function, after the first mismatch. The calling test is marked as
        // failed but carries on, for instance with its next set.
        if (!(record == fast))
            QFAIL(qPrintable(QString("%1: at (%2, %3) the record gives %4, the compiled form %5")
                                 .arg(label)
                                 .arg(x, 0, 'g', 17)
                                 .arg(y, 0, 'g', 17)
                                 .arg(describe(record), describe(fast))));
    }
}

// Queries that meet ties: corners, points along every triangle edge (shared edges are met from
// both sides), points just off the edges by about the point test's tolerance, random points
// around the mesh, far and non-finite points.
std::vector<sv::CalibPoint> tie_queries(const Json &tr, std::mt19937 &rng) {
    std::vector<sv::CalibPoint> out;
    const Json &src = tr["src"];
    // The order of the checks matters: the type is tested before the value is read, and the range
    // before the row is looked up. `at` reads without checks and is called only for indices that
    // passed.
    const auto usable = [&](const Json &index) {
        return index.is_number_integer() && index.get<std::int64_t>() >= 0 &&
               index.get<std::int64_t>() < static_cast<std::int64_t>(src.size()) &&
               src[index.get<std::size_t>()].size() >= 2;
    };
    const auto at = [&](const Json &index) {
        const Json &row = src[index.get<std::size_t>()];
        return sv::CalibPoint{row[0].get<double>(), row[1].get<double>()};
    };
    // At most about 60 triangles, spread over the list: the record path reads the whole record
    // for every point.
    const Json &triangles = tr["triangles"];
    // The lower bound of 1 keeps the loop moving when there are fewer than 60 triangles. With 600
    // the step is 10 and 60 are visited, each giving 108 queries.
    const std::size_t step = std::max<std::size_t>(1, triangles.size() / 60);
    for (std::size_t k = 0; k < triangles.size(); k += step) {
        const Json &tri = triangles[k];
        // Malformed triangles only supply no queries here. The record itself is left as it is, so
        // both paths still meet them.
        if (!tri.is_array() || tri.size() != 3 || !std::all_of(tri.begin(), tri.end(), usable))
            continue;
        for (int e = 0; e < 3; ++e) {
            const sv::CalibPoint a = at(tri[e]), b = at(tri[(e + 1) % 3]);
            out.push_back(a);
            // The edge turned a quarter to the left and not normalised. The offsets below are
            // therefore fractions of the edge length: 1e-10 on an edge of 0.1 moves the point by
            // 1e-11.
            const double nx = -(b[1] - a[1]), ny = b[0] - a[0];
            for (const double f : {0.5, 0.25, 1.0 / 3.0, 0.999999}) {
                const sv::CalibPoint on{a[0] + f * (b[0] - a[0]), a[1] + f * (b[1] - a[1])};
                out.push_back(on);
                for (const double off : {1e-9, 2e-10, 1e-10, 1e-11, -1e-11, -1e-10, -2e-10})
                    out.push_back({on[0] + off * nx, on[1] + off * ny});
            }
            for (const double off : {1e-10, 1e-12, -1e-12})
                out.push_back({a[0] + off, a[1] - off});
        }
    }
    // The fitted sets lie in or very near the unit square, which is a quarter of this area, so
    // most of these points fall outside the mesh.
    std::uniform_real_distribution<double> around(-0.5, 1.5);
    for (int i = 0; i < 300; ++i)
        out.push_back({around(rng), around(rng)});
    // The square of 1e120 still fits a double, that of 1e300 overflows to infinity, so both finite
    // and infinite squared distances are met.
    for (const double far : {1e3, -1e6, 1e120, 1e300})
        out.insert(out.end(), {{far, 0.5}, {0.5, far}, {far, -far}});
    out.insert(out.end(), {{kNaN, 0.5}, {0.5, kInf}, {-kInf, -kInf}});
    return out;
}

} // namespace

// Qt Test calls each `_data` slot first and then runs the slot of the same name once per row.
// Three tests share the rows of add_families; the hand-made records have their own table, and the
// last test needs none. Mesh quality is checked against geometry computed here, while the compiled
// form is also checked against the record.
class TstCalibrationProperties : public QObject {
    Q_OBJECT
private slots:
    void mesh_covers_hull_and_reproduces_affine_data();
    void mesh_covers_hull_and_reproduces_affine();
    void every_query_finite_and_clamped_data();
    void every_query_finite_and_clamped();
    void compiled_equals_record_on_fits_data();
    void compiled_equals_record_on_fits();
    void compiled_equals_record_on_hand_made_records_data();
    void compiled_equals_record_on_hand_made_records();
    void compiled_keeps_its_own_copy();
};

namespace {

// `sets` is the number of random sets per row, not a size. The mesh test runs them all, 401 in
// total; the two tests that cap it at 5 run 106.
void add_families() {
    QTest::addColumn<int>("family");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("sets");
    for (int side = 3; side <= 10; ++side)
        QTest::addRow("jittered grid %dx%d", side, side) << int(Family::JitteredGrid) << side << 25;
    QTest::addRow("jittered grid 32x32") << int(Family::JitteredGrid) << 32 << 2;
    for (int side : {3, 5, 8})
        QTest::addRow("exact grid %dx%d, shuffled", side, side)
            << int(Family::ExactGrid) << side << 10;
    for (int n : {3, 4, 10, 60, 300})
        QTest::addRow("uniform, %d points", n) << int(Family::Uniform) << n << 20;
    for (int n : {3, 8, 20})
        QTest::addRow("near-collinear outline, %d per side", n)
            << int(Family::NearCollinearOutline) << n << 20;
    for (int n : {5, 16, 40})
        QTest::addRow("circle, %d points", n) << int(Family::Circle) << n << 3;
}

} // namespace

void TstCalibrationProperties::mesh_covers_hull_and_reproduces_affine_data() {
    add_families();
}

// An affine map is reproduced by interpolation in any triangle, so the expected value does not
// depend on which of several valid triangulations the fit picks. That lets exact grids and circles
// use the same check as random points.
void TstCalibrationProperties::mesh_covers_hull_and_reproduces_affine() {
    QFETCH(int, family);
    QFETCH(int, size);
    QFETCH(int, sets);
    for (int seed = 0; seed < sets; ++seed) {
        // The seed depends only on the row and the set number, so a failure labelled "set N"
        // repeats on the next run.
        std::mt19937 rng(static_cast<unsigned>(1000 * family + 10 * size + seed));
        const sv::CalibPoints src = make_points(Family(family), size, rng);
        sv::CalibPoints dst;
        for (const auto &p : src)
            dst.push_back(affine(p));
        const Json tr = sv::delaunay_fit(src, dst);
        const sv::CompiledTransform compiled(tr);
        const QString label = QString("set %1").arg(seed);

        // The triangles tile the convex hull, and come in the order of their last-inserted corner.
        const sv::CalibPoints hull = convex_hull(src);
        double area = 0.0;
        int previous_last = -1;
        for (const Json &tri : tr["triangles"]) {
            const auto a = src[tri[0].get<std::size_t>()], b = src[tri[1].get<std::size_t>()],
                       c = src[tri[2].get<std::size_t>()];
            // The absolute value makes the sum independent of the winding of each triangle. A gap
            // lowers the sum below the hull area and an overlap raises it.
            area += std::fabs(cross(a, b, c)) / 2.0;
            QVERIFY2(tri[2].get<int>() >= previous_last, qPrintable(label));
            previous_last = tri[2].get<int>();
        }
        const double hull_area = polygon_area(hull);
        // The bound is tight enough to catch a missing sliver on a near-collinear side: one with a
        // base of 0.33 and a height of 1e-5 has an area of about 1.7e-6.
        QVERIFY2(std::fabs(area - hull_area) <= 1e-12 * hull_area,
                 qPrintable(QString("%1: triangles cover %2 of a hull of %3")
                                .arg(label)
                                .arg(area, 0, 'g', 17)
                                .arg(hull_area, 0, 'g', 17)));

        for (const sv::CalibPoint &p : points_in_hull(hull, src, rng)) {
            const sv::CalibPoint expected = affine(p);
            for (const auto &[pan, tilt] :
                 {sv::apply_transform(tr, p[0], p[1]), compiled.apply(p[0], p[1])}) {
                // The bound leaves room for rounding but not for an answer taken from a
                // neighbouring place: being off by 1e-6 in y alone would move the tilt by 6e-7.
                if (std::fabs(pan - expected[0]) > 1e-9 || std::fabs(tilt - expected[1]) > 1e-9)
                    QFAIL(qPrintable(QString("%1: at (%2, %3) got (%4, %5), expected (%6, %7)")
                                         .arg(label)
                                         .arg(p[0], 0, 'g', 17)
                                         .arg(p[1], 0, 'g', 17)
                                         .arg(pan, 0, 'g', 17)
                                         .arg(tilt, 0, 'g', 17)
                                         .arg(expected[0], 0, 'g', 17)
                                         .arg(expected[1], 0, 'g', 17)));
            }
        }
    }
}

void TstCalibrationProperties::every_query_finite_and_clamped_data() {
    add_families();
}

void TstCalibrationProperties::every_query_finite_and_clamped() {
    QFETCH(int, family);
    QFETCH(int, size);
    QFETCH(int, sets);
    for (int seed = 0; seed < std::min(sets, 5); ++seed) {
        std::mt19937 rng(static_cast<unsigned>(2000 * family + 10 * size + seed));
        // Targets beyond 0..1 on both sides, as raw measurements can be.
        const Json tr = fit_with_random_targets(Family(family), size, rng, -0.6, 1.6);
        const sv::CompiledTransform compiled(tr);

        std::vector<sv::CalibPoint> queries = tie_queries(tr, rng);
        // The exponent is drawn evenly, so magnitudes from 1e-12 to 1e12 are equally represented.
        // Only the sign of the second draw is used.
        std::uniform_real_distribution<double> exponent(-12.0, 12.0), sign(-1.0, 1.0);
        for (int i = 0; i < 300; ++i)
            queries.push_back({std::copysign(std::pow(10.0, exponent(rng)), sign(rng)),
                               std::copysign(std::pow(10.0, exponent(rng)), sign(rng))});
        for (const auto &[x, y] : queries) {
            // The limit stays below the point where squares overflow: 1e150 squared is 1e300, but
            // anything past about 1.3e154 becomes infinite. The queries at 1e120 are still
            // checked.
            if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > 1e150 ||
                std::fabs(y) > 1e150)
                continue; // no distance to compare: the first target as stored
            // The condition is written as "not within range" so that a NaN, for which every
            // comparison is false, counts as a failure.
            for (const auto &[pan, tilt] : {sv::apply_transform(tr, x, y), compiled.apply(x, y)})
                if (!(pan >= 0.0 && pan <= 1.0 && tilt >= 0.0 && tilt <= 1.0))
                    QFAIL(qPrintable(QString("set %1 at (%2, %3): (%4, %5)")
                                         .arg(seed)
                                         .arg(x, 0, 'g', 17)
                                         .arg(y, 0, 'g', 17)
                                         .arg(pan)
                                         .arg(tilt)));
        }
    }
}

void TstCalibrationProperties::compiled_equals_record_on_fits_data() {
    add_families();
}

void TstCalibrationProperties::compiled_equals_record_on_fits() {
    QFETCH(int, family);
    QFETCH(int, size);
    QFETCH(int, sets);
    for (int seed = 0; seed < std::min(sets, 5); ++seed) {
        std::mt19937 rng(static_cast<unsigned>(3000 * family + 10 * size + seed));
        // The targets reach 0.2 beyond 0..1 on both sides, so the comparison also covers answers
        // that have to be clamped.
        const Json tr = fit_with_random_targets(Family(family), size, rng, -0.2, 1.2);
        expect_same_answers(tr, tie_queries(tr, rng), QString("set %1").arg(seed));
    }
}

// These rows hold no expected answers: the record path serves as the reference, and the compiled
// form must match it bit for bit, errors included.
void TstCalibrationProperties::compiled_equals_record_on_hand_made_records_data() {
    QTest::addColumn<QByteArray>("record");

    // Corners 2 and 3 are the same point with different targets, so both triangles cover the same
    // area. At (0.25, 0.25) the first gives (0.25, 0.25) and the second (0, 0.125), which shows
    // which one was used.
    QTest::addRow("overlapping triangles: the first listed serves")
        << QByteArray(R"({"triangles": [[0,1,2],[0,1,3]],
            "src": [[0.0,0.0],[1.0,0.0],[0.0,1.0],[0.0,1.0]],
            "dst": [[0.0,0.0],[0.0,0.0],[1.0,1.0],[0.0,0.5]], "hull": [[0,1],[1,2],[0,2]]})");
    // The first triangle has all corners on y = 0 and no area, the second is 1e-9 high, and the
    // third is an ordinary one with an area of 0.25.
    QTest::addRow("degenerate and thin triangles")
        << QByteArray(R"({"triangles": [[0,1,2],[0,1,3],[1,3,4]],
            "src": [[0.0,0.0],[1.0,0.0],[2.0,0.0],[0.5,1e-9],[0.5,1.0]],
            "dst": [[0.1,0.2],[0.3,0.4],[0.5,0.6],[0.7,0.8],[0.9,1.0]],
            "hull": [[0,1],[1,4],[0,4]]})");
    // The sides 1e120 and 1e-120 multiply to about 1, so the area of the first triangle looks
    // ordinary although its shape is extreme.
    QTest::addRow("huge and tiny coordinates") << QByteArray(R"({"triangles": [[0,1,2],[2,3,4]],
            "src": [[0.0,0.0],[1e120,0.0],[0.0,1e-120],[1.0,1.0],[0.5,2.0]],
            "dst": [[0.1,0.2],[0.3,0.4],[0.5,0.6],[0.7,0.8],[0.9,1.0]],
            "hull": [[0,1],[1,2],[2,3],[3,4],[4,0]]})");
    // The middle triangle is too thin for the grid's bound (about 1e-6 rad at its sharp corners),
    // so it is tested everywhere; it lies across the third, which it precedes in the list.
    QTest::addRow("a triangle tested everywhere, between two others")
        << QByteArray(R"({"triangles": [[0,1,2],[3,4,5],[6,7,8]],
            "src": [[0,0],[1,0],[0,1],[0,0],[10,0],[10,1e-5],[5,-1],[6,-1],[5.5,1]],
            "dst": [[0.1,0.1],[0.2,0.2],[0.3,0.3],[0.4,0.4],[0.5,0.5],[0.6,0.6],[0.7,0.7],[0.8,0.8],
                    [0.9,0.9]],
            "hull": [[0,1],[1,2],[6,7],[7,8]]})");
    QTest::addRow("malformed triangle after the first")
        << QByteArray(R"({"triangles": [[0,1,2],[0,1]],
            "src": [[0,0],[1,0],[0,1]], "dst": [[0,0],[1,0],[0,1]], "hull": [[0,1]]})");
    // There are four points but three targets. A point such as (0.2, 0.2) needs only the first
    // triangle, while (0.9, 0.9) lies in the second, which refers to the missing target 3.
    QTest::addRow("index beyond the targets: fails only where it serves")
        << QByteArray(R"({"triangles": [[0,1,2],[1,2,3]],
            "src": [[0,0],[1,0],[0,1],[1,1]], "dst": [[0,0],[1,0],[0,1]],
            "hull": [[0,1],[1,3],[2,3],[0,2]]})");
    QTest::addRow("no hull: only points inside the mesh")
        << QByteArray(R"({"triangles": [[0,1,2]], "src": [[0,0],[1,0],[0,1]],
            "dst": [[0,0],[1,0],[0,1]]})");
    // With no triangles, every point has to be served from the hull edges. Only the middle edge,
    // [2,3], refers to a target that is not there.
    QTest::addRow("hull edge with a missing target: fails once it is the nearest so far")
        << QByteArray(R"({"triangles": [], "src": [[0,0],[1,0],[0,1],[5,5]],
            "dst": [[0.2,0.2],[1,0],[0,1]], "hull": [[0,1],[2,3],[0,2]]})");
    QTest::addRow("malformed hull edge at the end")
        << QByteArray(R"({"triangles": [], "src": [[0,0],[1,0],[0,1]],
            "dst": [[0.2,0.2],[1,0],[0,1]], "hull": [[0,1],[0,2],[1]]})");
    // Every squared distance overflows to infinity: no edge comes nearer than the start, so the
    // first target serves as stored.
    QTest::addRow("hull edges out of finite reach")
        << QByteArray(R"({"triangles": [], "src": [[1e300,0],[1e300,1],[0,1]],
            "dst": [[0.1,0.2],[0.9,0.8],[0,1]], "hull": [[0,1]]})");
    QTest::addRow("empty targets")
        << QByteArray(R"({"triangles": [], "src": [], "dst": [], "hull": []})");
    // The caller takes no tie queries from this record, as they need `src`; the random and fixed
    // points still run.
    QTest::addRow("src missing") << QByteArray(R"({"dst": [], "triangles": []})");

    // A polygon of many edges (the grid search), with zero-length edges and a pair of parallel
    // edges at equal distance from the centre line.
    Json tr = Json::object();
    Json src = Json::array(), dst = Json::array(), hull = Json::array(), tris = Json::array();
    constexpr int kCorners = 48;
    for (int i = 0; i < kCorners; ++i) {
        const double angle = 2.0 * M_PI * i / kCorners;
        src.push_back(Json::array({0.5 + 0.4 * std::cos(angle), 0.5 + 0.4 * std::sin(angle)}));
        // The targets reach from -0.1 to 1.1 in pan and from -0.2 to 1.2 in tilt, so clamping
        // takes part here as well.
        dst.push_back(Json::array({0.5 + 0.6 * std::cos(3 * angle), 0.5 + 0.7 * std::sin(angle)}));
        hull.push_back(Json::array({i, (i + 1) % kCorners}));
        hull.push_back(Json::array({i, i}));
        // A fan from corner 0 fills the convex polygon with 46 triangles for 48 corners.
        if (i >= 2)
            tris.push_back(Json::array({0, i - 1, i}));
    }
    src.push_back(Json::array({-3.0, 2.0}));
    src.push_back(Json::array({3.0, 2.0}));
    src.push_back(Json::array({-3.0, -1.0}));
    src.push_back(Json::array({3.0, -1.0}));
    for (int i = 0; i < 4; ++i)
        dst.push_back(Json::array({0.25 * i, 1.0 - 0.25 * i}));
    // These edges run along y = 2 and y = -1, each 1.5 from the line y = 0.5. The tie query (1000,
    // 0.5) is equally far from their ends (3, 2) and (3, -1), and farther from the polygon, so the
    // order of the edges decides.
    hull.push_back(Json::array({kCorners, kCorners + 1}));
    hull.push_back(Json::array({kCorners + 2, kCorners + 3}));
    tr["triangles"] = tris;
    tr["src"] = src;
    tr["dst"] = dst;
    tr["hull"] = hull;
    QTest::addRow("polygon of many edges") << QByteArray::fromStdString(sv::json::dump_compact(tr));

    Json far = Json::object();
    Json far_src = Json::array(), far_dst = Json::array(), far_hull = Json::array();
    for (int i = 0; i < 24; ++i) {
        far_src.push_back(Json::array({1e300, 1e299 * i}));
        far_dst.push_back(Json::array({0.03 * i, 0.9 - 0.03 * i}));
        // The edges start at corner 1, not 0. The first target (0, 0.9) can thus be told from the
        // target at the start of the first edge, (0.03, 0.87).
        far_hull.push_back(Json::array({(i + 1) % 24, (i + 2) % 24}));
    }
    far["triangles"] = Json::array();
    far["src"] = far_src;
    far["dst"] = far_dst;
    far["hull"] = far_hull;
    QTest::addRow("many hull edges out of finite reach")
        << QByteArray::fromStdString(sv::json::dump_compact(far));
}

void TstCalibrationProperties::compiled_equals_record_on_hand_made_records() {
    QFETCH(QByteArray, record);
    const std::optional<Json> tr = sv::json::parse(record.toStdString());
    QVERIFY(tr);
    std::mt19937 rng(11);
    std::vector<sv::CalibPoint> queries;
    // Reading the corners needs both keys, so records without one of them get only the points
    // below.
    if (tr->contains("src") && tr->contains("triangles"))
        queries = tie_queries(*tr, rng);
    // Wide enough to pass the parallel edges of the polygon record, which end at x = -3 and 3.
    std::uniform_real_distribution<double> around(-4.0, 4.0);
    for (int i = 0; i < 2000; ++i)
        queries.push_back({around(rng), around(rng)});
    queries.insert(queries.end(), {{0.5, 0.5},
                                   {0.0, 0.0},
                                   {0.5, 0.0},
                                   {2.0, 2.0},
                                   {0.0, 0.5},
                                   {1e120, 0.0},
                                   {kNaN, 0.0},
                                   {0.5, 1e200}});
    expect_same_answers(*tr, queries, "record");
}

void TstCalibrationProperties::compiled_keeps_its_own_copy() {
    // Each corner of the unit square is its own target, so the transform is the identity inside
    // and expected values can be read off the query.
    Json tr = sv::delaunay_fit({{0, 0}, {1, 0}, {0, 1}, {1, 1}}, {{0, 0}, {1, 0}, {0, 1}, {1, 1}});
    const sv::CompiledTransform compiled(tr);
    const sv::CompiledTransform copy = compiled;
    // Both edits come after compiling and copying. If the compiled form still read from the
    // record, the answers below would change with it.
    tr["dst"][0][0] = 0.5;
    tr["src"][3][0] = 7.0;
    QCOMPARE(compiled.apply(0.25, 0.5), std::make_pair(0.25, 0.5));
    // The point lies right of the square, and the nearest hull point is (1, 0.5).
    QCOMPARE(copy.apply(2.0, 0.5), std::make_pair(1.0, 0.5));
    // Proves that the edits matter at this point, without which the checks above would show
    // nothing. If the square is split between corners 1 and 2, corner 0 has a weight of 0.25 here
    // and the pan moves from 0.25 to 0.375.
    QVERIFY(sv::apply_transform(tr, 0.25, 0.5) != compiled.apply(0.25, 0.5));
}

// Runs the tests without creating an application object. The moc output is included below because
// the Q_OBJECT class is defined in a source file, not in a header.
QTEST_APPLESS_MAIN(TstCalibrationProperties)
#include "tst_calibration_properties.moc"
