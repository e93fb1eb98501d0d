// Delaunay triangulation, transform fit, transform application and transforms from stored zone
// calibration data, against hand-checked meshes.

#include "core/json_write.h"
#include "shared/lighting/calibration_math.h"
#include "support/log_capture.h"

#include <QList>
#include <QPointF>
#include <QtTest>

#include <cmath>
#include <functional>
#include <limits>

using sv::json::Json;

namespace {

// Runs the calibration functions on small meshes whose results can be worked out by hand. Most
// tests are tables: a data method fills the rows, and the test method of the same name runs once
// for each row. The tests follow the path of the data, from points to triangles, from triangles to
// a JSON record with its outline, from the record to pan and tilt, and last from a stored zone to
// one record per fixture. Results are mostly compared as text, so order counts as well as content.
// Each test builds its own input, so none depends on another having run.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Keeps the order of the list, so a number in an expected triangle is the position of that point
// in the test row.
sv::CalibPoints to_points(const QList<QPointF> &list) {
    sv::CalibPoints out;
    for (const QPointF &p : list)
        out.push_back({p.x(), p.y()});
    return out;
}

// Nothing is sorted here, so the expected texts fix both the order of the triangles and the order
// of the corners within each one.
QString triangles_text(const std::vector<sv::MeshTriangle> &triangles) {
    QStringList parts;
    for (const auto &[a, b, c] : triangles)
        parts << QStringLiteral("(%1,%2,%3)").arg(a).arg(b).arg(c);
    return parts.join(' ');
}

// Compact JSON text of a value, for readable comparisons of nested lists.
QString text(const Json &value) {
    return QString::fromStdString(sv::json::dump_compact(value));
}

// Bad JSON here is a mistake in the test itself, so it aborts the whole run instead of passing an
// empty value on to the code under test.
Json parse(const QByteArray &text) {
    auto value = sv::json::parse(text.toStdString());
    if (!value)
        qFatal("bad JSON in test data: %s", text.constData());
    return *value;
}

// The corners go around the square, so 0-2 and 1-3 are the possible diagonals. Rows that list the
// corners row by row have other diagonals.
QList<QPointF> unit_square() {
    return {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
}

// Row by row, so the index is 3 * row + col: point 4 is the centre (0.5, 0.5) and point 8 is the
// corner (1, 1).
QList<QPointF> grid3() {
    QList<QPointF> grid;
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            grid << QPointF(0.5 * col, 0.5 * row);
    return grid;
}

// n points spread over the unit square, row by row on a grid of the fewest rows.
sv::CalibPoints spread(std::size_t n) {
    // For n = 10 the side is 4, and point 5 has column 1 and row 1, giving (1/3, 1/3). n must be
    // at least 2, because a side of 1 makes the divisor side - 1 zero.
    const auto side = static_cast<std::size_t>(std::ceil(std::sqrt(double(n))));
    sv::CalibPoints out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back({double(i % side) / double(side - 1), double(i / side) / double(side - 1)});
    return out;
}

// The message kinds a fit can fail with, as the test table names them.
enum class Failure { None, Calibration, Value };

} // namespace

// Qt Test finds the tests through the private slots and pairs them by name, so a table method must
// carry the name of its test plus "_data".
class TstCalibrationMath : public QObject {
    Q_OBJECT
private slots:
    void triangulation_data();
    void triangulation();
    void triangulation_of_nothing_fails();

    void fit_data();
    void fit();
    void fit_errors_data();
    void fit_errors();

    void point_in_triangle_data();
    void point_in_triangle();

    void apply_data();
    void apply();
    void apply_clamps_nan_to_one();
    void apply_errors_data();
    void apply_errors();

    void from_calib_data_data();
    void from_calib_data();
    void from_calib_data_fit_failure_details();
    void from_calib_data_wrong_containers_data();
    void from_calib_data_wrong_containers();
    void points_bounded();
};

void TstCalibrationMath::triangulation_data() {
    QTest::addColumn<QList<QPointF>>("points");
    QTest::addColumn<QString>("triangles");

    QTest::addRow("one triangle") << QList<QPointF>{{0.1, 0.1}, {0.9, 0.1}, {0.5, 0.9}}
                                  << "(0,1,2)";
    // All four corners lie on one circle, so either diagonal would give a valid Delaunay mesh. The
    // expected text fixes which one is chosen: here 1-3, in the next row 0-3.
    QTest::addRow("square, around") << unit_square() << "(0,1,3) (1,2,3)";
    QTest::addRow("square, row by row: diagonal ends at the later cocircular point")
        << QList<QPointF>{{0, 0}, {1, 0}, {0, 1}, {1, 1}} << "(0,1,3) (0,2,3)";
    // Each of the four cells has the same tie as the square. The expected diagonals join the
    // lowest and highest index of a cell: 0-4, 1-5, 3-7 and 4-8.
    QTest::addRow("3x3 grid in order")
        << grid3() << "(0,1,4) (0,3,4) (1,2,5) (1,4,5) (3,4,7) (3,6,7) (4,5,8) (4,7,8)";
    // Points that span no area give an empty list here and no exception. It is the fit that turns
    // an empty mesh into an error.
    QTest::addRow("one point") << QList<QPointF>{{0.5, 0.5}} << "";
    QTest::addRow("two points") << QList<QPointF>{{0, 0}, {1, 1}} << "";
    QTest::addRow("collinear") << QList<QPointF>{{0, 0}, {0.5, 0.5}, {1, 1}} << "";
    QTest::addRow("coincident") << QList<QPointF>{{0.3, 0.3}, {0.3, 0.3}, {0.3, 0.3}} << "";
    QTest::addRow("three collinear under an apex")
        << QList<QPointF>{{0, 0}, {0.5, 0}, {1, 0}, {0.5, 1}} << "(0,1,3) (1,2,3)";
    // Points 0 and 3 coincide and the mesh uses only the later one. Index 0 stays valid but
    // appears in no triangle, which the fit has to cope with.
    QTest::addRow("repeated point replaces the first copy")
        << QList<QPointF>{{0, 0}, {1, 0}, {0, 1}, {0, 0}} << "(1,2,3)";
    // The thin triangle along the outline forms when point 2 arrives and stays first: no later
    // point lies in its circumcircle. The mesh covers the whole convex hull.
    QTest::addRow("sliver along the hull")
        << QList<QPointF>{{0.7, 0}, {0.9, 0.7}, {1.0, 1.0}, {0, 0}} << "(0,1,2) (0,1,3) (1,2,3)";
}

void TstCalibrationMath::triangulation() {
    QFETCH(QList<QPointF>, points);
    QFETCH(QString, triangles);
    QCOMPARE(triangles_text(sv::bowyer_watson(to_points(points))), triangles);
}

// An empty list is treated differently from one or two points: it throws, while those return no
// triangles.
void TstCalibrationMath::triangulation_of_nothing_fails() {
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, sv::bowyer_watson({}));
}

void TstCalibrationMath::fit_data() {
    QTest::addColumn<QList<QPointF>>("points");
    QTest::addColumn<QString>("triangles");
    QTest::addColumn<QString>("hull");

    // The hull lists the edges that belong to exactly one triangle, smaller index first, in the
    // order they turn up when each triangle (a,b,c) is read as a-b, b-c, a-c. That is why 0-2
    // comes last here.
    QTest::addRow("single triangle")
        << QList<QPointF>{{0.1, 0.1}, {0.9, 0.1}, {0.5, 0.9}} << "[[0,1,2]]"
        << "[[0,1],[1,2],[0,2]]";
    // Edge 1-3 occurs in both triangles and so drops out. Reading (0,1,3) leaves 0-1 and 0-3, then
    // (1,2,3) leaves 1-2 and 2-3.
    QTest::addRow("unit square: shared diagonal left out") << unit_square() << "[[0,1,3],[1,2,3]]"
                                                           << "[[0,1],[0,3],[1,2],[2,3]]";
    QTest::addRow("3x3 grid") << grid3()
                              << "[[0,1,4],[0,3,4],[1,2,5],[1,4,5],[3,4,7],[3,6,7],[4,5,8],[4,7,8]]"
                              << "[[0,1],[0,3],[1,2],[2,5],[3,6],[6,7],[5,8],[7,8]]";
    QTest::addRow("repeated point: index 0 in no triangle")
        << QList<QPointF>{{0, 0}, {1, 0}, {0, 1}, {0, 0}} << "[[1,2,3]]"
        << "[[1,2],[2,3],[1,3]]";
    // Point 1 lies just inside the edge from point 0 to point 2, which is now on the outline.
    QTest::addRow("sliver along the hull: outline is the convex hull")
        << QList<QPointF>{{0.7, 0}, {0.9, 0.7}, {1.0, 1.0}, {0, 0}} << "[[0,1,2],[0,1,3],[1,2,3]]"
        << "[[0,2],[0,3],[2,3]]";
}

void TstCalibrationMath::fit() {
    QFETCH(QList<QPointF>, points);
    QFETCH(QString, triangles);
    QFETCH(QString, hull);

    sv::CalibPoints src = to_points(points);
    sv::CalibPoints dst;
    // Each target gets its own pan, 0.1 times its index, so a target that moved to another place
    // would show up in the check of the last one.
    for (std::size_t i = 0; i < src.size(); ++i)
        dst.push_back({0.1 * static_cast<double>(i), 0.5});
    const Json tr = sv::delaunay_fit(src, dst);

    // The keys are compared in the order the record yields them, which is not alphabetical, so the
    // record must keep the order in which they were added.
    QStringList keys;
    for (const auto &[key, value] : tr.items())
        keys << QString::fromStdString(key);
    QCOMPARE(keys, QStringList({"triangles", "src", "dst", "hull"}));
    QCOMPARE(text(tr["triangles"]), triangles);
    QCOMPARE(text(tr["hull"]), hull);
    // Every point keeps its place, in a triangle or not.
    QCOMPARE(tr["src"].size(), src.size());
    QCOMPARE(tr["dst"][src.size() - 1][0].get<double>(), dst.back()[0]);
    // Coordinates must be stored as floats even when they are whole numbers. Otherwise 0 would be
    // written as "0" and not "0.0", and the texts expected from stored zones would no longer
    // match.
    QVERIFY(tr["src"][0][0].is_number_float());
}

// The rows also fix the order of the checks: first the number of points, then finite coordinates,
// then whether a mesh could be built. Input with several faults reports the earliest of these.
void TstCalibrationMath::fit_errors_data() {
    QTest::addColumn<QList<QPointF>>("src");
    QTest::addColumn<QList<QPointF>>("dst");
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("message");

    const QString count = "At least 3 calibration points are required (got %1).";
    const QString invalid = "Calibration points contain invalid coordinates.";
    const QString collinear = "Calibration points are collinear or coincident, so no mesh could "
                              "be built. Spread the points out over the area.";
    const QList<QPointF> tri{{0, 0}, {1, 0}, {0, 1}};
    // The enum travels through the table as an int, which Qt can store in a column without the
    // type being registered.
    const auto cal = int(Failure::Calibration);

    QTest::addRow("no points") << QList<QPointF>{} << QList<QPointF>{} << cal << count.arg(0);
    QTest::addRow("two points") << QList<QPointF>{{0, 0}, {1, 1}} << QList<QPointF>{{0, 0}, {1, 1}}
                                << cal << count.arg(2);
    QTest::addRow("two points, one NaN: the count wins")
        << QList<QPointF>{{0, 0}, {kNaN, 1}} << QList<QPointF>{{0, 0}, {1, 1}} << cal
        << count.arg(2);
    // The screen points are fine here and only a target is NaN, so both lists have to be checked
    // for finite values.
    QTest::addRow("NaN pan") << tri << QList<QPointF>{{0, 0}, {kNaN, 0}, {0, 1}} << cal << invalid;
    QTest::addRow("infinite screen coordinate")
        << QList<QPointF>{{0, 0}, {kInf, 0}, {0, 1}} << tri << cal << invalid;
    QTest::addRow("collinear") << QList<QPointF>{{0, 0}, {0.5, 0.5}, {1, 1}} << tri << cal
                               << collinear;
    QTest::addRow("coincident") << QList<QPointF>{{0.2, 0.2}, {0.2, 0.2}, {0.2, 0.2}} << tri << cal
                                << collinear;
    // The first three points are on one line and the fourth has an infinite coordinate. The bad
    // coordinate is reported, because it is looked for before any mesh is built.
    QTest::addRow("collinear with NaN: invalid wins")
        << QList<QPointF>{{0, 0}, {0.5, 0.5}, {1, 1}, {-kInf, 2}}
        << QList<QPointF>{{0, 0}, {0, 0}, {0, 0}, {0, 0}} << cal << invalid;
    // Lists of unequal length raise a plain invalid_argument and not a CalibrationError. The
    // message is left empty because the test compares only the kind in this case.
    QTest::addRow("fewer targets than points")
        << tri << QList<QPointF>{{0, 0}, {1, 0}} << int(Failure::Value) << "";
}

void TstCalibrationMath::fit_errors() {
    QFETCH(QList<QPointF>, src);
    QFETCH(QList<QPointF>, dst);
    QFETCH(int, failure);
    QFETCH(QString, message);

    // Handlers are tried in order and the first match takes the exception, so CalibrationError has
    // to be named before the broader standard type.
    try {
        sv::delaunay_fit(to_points(src), to_points(dst));
        QFAIL("the fit succeeded");
    } catch (const sv::CalibrationError &error) {
        QCOMPARE(failure, int(Failure::Calibration));
        QCOMPARE(QString::fromUtf8(error.what()), message);
    } catch (const std::invalid_argument &) {
        QCOMPARE(failure, int(Failure::Value));
    }
}

// For the triangle (0,0), (1,0), (0,1) the weights of a point are 1 - x - y, x and y, which makes
// each row easy to check by hand.
void TstCalibrationMath::point_in_triangle_data() {
    QTest::addColumn<QPointF>("p");
    QTest::addColumn<QList<QPointF>>("corners");
    QTest::addColumn<bool>("inside");
    QTest::addColumn<QList<double>>("weights");

    const QList<QPointF> tri{{0, 0}, {1, 0}, {0, 1}};
    QTest::addRow("centre of mass")
        << QPointF(0.25, 0.25) << tri << true << QList<double>{0.5, 0.25, 0.25};
    QTest::addRow("corner b") << QPointF(1, 0) << tri << true << QList<double>{0, 1, 0};
    // The third weight is -5e-11, slightly negative, yet the point counts as inside. This
    // tolerance keeps points on a shared edge from falling between two triangles through rounding.
    QTest::addRow("outside by less than the tolerance")
        << QPointF(0.5, -5e-11) << tri << true << QList<double>{0.5 + 5e-11, 0.5, -5e-11};
    // The weights are still returned for a point outside: 1 - 1 - 1 = -1, then 1 and 1.
    QTest::addRow("outside") << QPointF(1, 1) << tri << false << QList<double>{-1, 1, 1};
    // Corners on one line span no area, so the weights cannot be computed. The result is outside
    // with all weights zero.
    QTest::addRow("degenerate") << QPointF(0.5, 0.5) << QList<QPointF>{{0, 0}, {1, 1}, {2, 2}}
                                << false << QList<double>{0, 0, 0};
}

void TstCalibrationMath::point_in_triangle() {
    QFETCH(QPointF, p);
    QFETCH(QList<QPointF>, corners);
    QFETCH(bool, inside);
    QFETCH(QList<double>, weights);

    const auto r =
        sv::point_in_triangle(p.x(), p.y(), corners[0].x(), corners[0].y(), corners[1].x(),
                              corners[1].y(), corners[2].x(), corners[2].y());
    QCOMPARE(r.inside, inside);
    // QCOMPARE on doubles allows a small relative error, so an expected weight of 0 has to be met
    // exactly.
    QCOMPARE(r.wa, weights[0]);
    QCOMPARE(r.wb, weights[1]);
    QCOMPARE(r.wc, weights[2]);

    // A NaN in x alone must spoil all three weights, even the third, which for this triangle
    // equals y. It must also give a clear "not inside", so that no triangle claims the point.
    const auto n = sv::point_in_triangle(kNaN, 0.2, 0, 0, 1, 0, 0, 1);
    QVERIFY(!n.inside);
    QVERIFY(std::isnan(n.wa) && std::isnan(n.wb) && std::isnan(n.wc));
}

void TstCalibrationMath::apply_data() {
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<double>("x");
    QTest::addColumn<double>("y");
    QTest::addColumn<double>("pan");
    QTest::addColumn<double>("tilt");

    // Unit square whose targets are the screen position itself, (1,1) excepted.
    const QByteArray square = R"({"triangles": [[0,1,3],[1,2,3]],
        "src": [[0.0,0.0],[1.0,0.0],[1.0,1.0],[0.0,1.0]],
        "dst": [[0.0,0.0],[1.0,0.0],[0.5,0.5],[0.0,1.0]],
        "hull": [[0,1],[0,3],[1,2],[2,3]]})";
    QTest::addRow("inside the first triangle") << square << 0.25 << 0.5 << 0.25 << 0.5;
    QTest::addRow("at a corner") << square << 1.0 << 1.0 << 0.5 << 0.5;
    // In triangle (1,2,3) the weights are 0.25, 0.5 and 0.25. Pan is 0.25 * 1 + 0.5 * 0.5 + 0.25 *
    // 0 = 0.5, and tilt comes to 0.5 in the same way.
    QTest::addRow("inside the second triangle") << square << 0.75 << 0.75 << 0.5 << 0.5;
    // Outside the mesh, the nearest point on a hull edge is used. Here it is (0.25, 0) on edge
    // 0-1, a quarter of the way along, so the targets of its ends are mixed 3 to 1.
    QTest::addRow("beyond the bottom edge") << square << 0.25 << -0.5 << 0.25 << 0.0;
    // The nearest point is the middle of edge 1-2, so the result is halfway between (1, 0) and
    // (0.5, 0.5).
    QTest::addRow("beyond the right edge") << square << 1.5 << 0.5 << 0.75 << 0.25;
    // The position along an edge is limited to its two ends, so this point takes the target of
    // corner 0 and does not run on past it.
    QTest::addRow("beyond an end of the nearest edge") << square << -1.0 << -2.0 << 0.0 << 0.0;

    // Two triangles over the same area with different targets: the first listed serves.
    const QByteArray overlap = R"({"triangles": [[0,1,2],[0,1,3]],
        "src": [[0.0,0.0],[1.0,0.0],[0.0,1.0],[0.0,1.0]],
        "dst": [[0.0,0.0],[0.0,0.0],[1.0,1.0],[0.0,0.5]], "hull": []})";
    // Point (0, 0.5) lies halfway between corners 0 and 2 of the first triangle, giving (0.5,
    // 0.5). The second triangle would give (0, 0.25).
    QTest::addRow("first containing triangle wins") << overlap << 0.0 << 0.5 << 0.5 << 0.5;

    const QByteArray wide = R"({"triangles": [[0,1,2]],
        "src": [[0.0,0.0],[1.0,0.0],[0.0,1.0]],
        "dst": [[1.2,-0.4],[1.6,-0.2],[1.0,0.4]], "hull": [[0,1],[1,2],[0,2]]})";
    // The weights are 0.6, 0.2 and 0.2. Pan is 0.72 + 0.32 + 0.2 = 1.24, cut to 1, and tilt is
    // -0.24 - 0.04 + 0.08 = -0.2, raised to 0.
    QTest::addRow("interpolation clamped to 0..1") << wide << 0.2 << 0.2 << 1.0 << 0.0;
    // Halfway along edge 0-1 the mix is (1.4, -0.3), so results from the hull are clamped like
    // those from a triangle.
    QTest::addRow("edge result clamped to 0..1") << wide << 0.5 << -1.0 << 1.0 << 0.0;

    const QByteArray sparse = R"({"triangles": [],
        "src": [[0.0,0.0],[1.0,0.0],[1.0,0.0]],
        "dst": [[1.2,-3.0],[0.2,0.4],[0.9,0.9]], "hull": []})";
    // With no triangle and no hull edge, the first target is returned as stored, even outside
    // 0..1. This is the one path without a clamp.
    QTest::addRow("nothing serves: first target unclamped") << sparse << 0.5 << 0.5 << 1.2 << -3.0;
    // NaN is inside no triangle and its distance to an edge never compares as smaller, so no edge
    // is chosen either and the first target is left.
    QTest::addRow("NaN x: first target unclamped") << square << kNaN << 0.5 << 0.0 << 0.0;

    const QByteArray short_edge = R"({"triangles": [],
        "src": [[0.0,0.0],[1.0,0.0],[1.0,0.0]],
        "dst": [[1.2,-3.0],[0.2,0.4],[0.9,0.9]], "hull": [[1,2]]})";
    // Both ends of edge 1-2 are at (1, 0), so there is no length to divide by. The position counts
    // as 0, which gives the target of point 1 and not that of point 2.
    QTest::addRow("zero-length edge measures to its first point")
        << short_edge << 1.5 << 0.0 << 0.2 << 0.4;

    const QByteArray parallel = R"({"triangles": [],
        "src": [[0.0,0.0],[1.0,0.0],[0.0,2.0],[1.0,2.0]],
        "dst": [[0.0,0.0],[0.0,0.0],[1.0,1.0],[1.0,1.0]], "hull": [[0,1],[2,3]]})";
    // The point is 1 away from both edges. A later edge has to be strictly nearer to replace an
    // earlier one, so the result is (0, 0) and not (1, 1).
    QTest::addRow("equal distances: the earlier edge decides")
        << parallel << 0.5 << 1.0 << 0.0 << 0.0;
}

void TstCalibrationMath::apply() {
    QFETCH(QByteArray, record);
    QFETCH(double, x);
    QFETCH(double, y);
    QFETCH(double, pan);
    QFETCH(double, tilt);

    const Json tr = parse(record);
    const auto [p, t] = sv::apply_transform(tr, x, y);
    QCOMPARE(p, pan);
    QCOMPARE(t, tilt);
    // The three ways to query a record must agree, so each row checks all of them against the same
    // expected pair.
    QCOMPARE(sv::apply_homography(tr, x, y), sv::apply_transform(tr, x, y));
    QCOMPARE(sv::CompiledTransform(tr).apply(x, y), std::make_pair(pan, tilt));
}

void TstCalibrationMath::apply_clamps_nan_to_one() {
    Json tr = parse(R"({"triangles": [[0,1,2]], "src": [[0.0,0.0],[1.0,0.0],[0.0,1.0]],
        "dst": [[0.0,0.0],[0.0,0.0],[0.0,0.0]], "hull": [[0,1]]})");
    // JSON has no way to write NaN, so it is put in after parsing. Point 0 carries weight in both
    // queries below, one through the triangle and one through the hull edge.
    tr["dst"][0][0] = kNaN;
    QCOMPARE(sv::apply_transform(tr, 0.2, 0.2), std::make_pair(1.0, 0.0));
    QCOMPARE(sv::apply_transform(tr, 0.5, -1.0), std::make_pair(1.0, 0.0));
}

void TstCalibrationMath::apply_errors_data() {
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<double>("x");
    QTest::addColumn<QString>("kind");

    // An empty record lacks every key, so the expected text also fixes which one is asked for
    // first.
    QTest::addRow("empty record: src missing") << QByteArray("{}") << 0.2 << "key 'src'";
    // The hull is needed only once no triangle contains the point. With x = 2 the search gets that
    // far, and the missing key is then an error.
    QTest::addRow("no hull, point outside")
        << QByteArray(R"({"src":[[0,0],[1,0],[0,1]],"dst":[[0,0],[1,0],[0,1]],
                      "triangles":[[0,1,2]]})")
        << 2.0 << "key 'hull'";
    QTest::addRow("triangle of two indices")
        << QByteArray(R"({"src":[[0,0],[1,0]],"dst":[[0,0],[1,0]],"triangles":[[0,1]]})") << 0.2
        << "value";
    QTest::addRow("hull edge of three indices")
        << QByteArray(R"({"src":[[0,0],[1,0]],"dst":[[0,0],[1,0]],"triangles":[],
                      "hull":[[0,1,1]]})")
        << 0.2 << "value";
    // Three points have the indices 0 to 2, so 3 is the first one past the end.
    QTest::addRow("index beyond the points")
        << QByteArray(R"({"src":[[0,0],[1,0],[0,1]],"dst":[[0,0],[1,0],[0,1]],
                      "triangles":[[0,1,3]]})")
        << 0.2 << "index";
    // A negative index is an error and does not count back from the end of the list.
    QTest::addRow("negative index")
        << QByteArray(R"({"src":[[0,0],[1,0],[0,1]],"dst":[[0,0],[1,0],[0,1]],
                      "triangles":[[-1,0,1]]})")
        << 0.2 << "index";
    // With no triangle and no edge the first target would serve, but the list is empty, so this
    // too ends as an index error.
    QTest::addRow("empty dst, point outside")
        << QByteArray(R"({"src":[],"dst":[],"triangles":[],"hull":[]})") << 0.2 << "index";
}

void TstCalibrationMath::apply_errors() {
    QFETCH(QByteArray, record);
    QFETCH(double, x);
    QFETCH(QString, kind);

    // The record path, and the compiled form (built or queried: it fails where the record does).
    const std::function<void()> queries[] = {
        [&] { sv::apply_transform(parse(record), x, 0.2); },
        [&] { sv::CompiledTransform(parse(record)).apply(x, 0.2); }};
    // The compiled form may fail while it is built or when it is queried. Each lambda does both in
    // one call, so either moment counts.
    for (const auto &query : queries) {
        try {
            query();
            QFAIL("no error");
        } catch (const std::out_of_range &error) {
            const QString what = QString::fromUtf8(error.what());
            // A missing key and a bad index both arrive as out_of_range, so the kind decides what
            // to compare. For a key, the message must be just its name in quotes, such as 'src'.
            if (kind.startsWith("key"))
                QCOMPARE("key " + what, kind);
            else
                QCOMPARE(kind, QString("index"));
        } catch (const std::invalid_argument &) {
            QCOMPARE(kind, QString("value"));
        }
    }
}

void TstCalibrationMath::from_calib_data_data() {
    QTest::addColumn<QByteArray>("calib");
    QTest::addColumn<QString>("fixtures");
    QTest::addColumn<QString>("first_dst");
    QTest::addColumn<QStringList>("warnings");

    const QByteArray mesh = R"("mesh_points": [[0,0],[1,0],[0,1],[1,1]])";
    // The parts are joined as raw JSON text, so the arguments must be complete JSON values. Rows
    // built this way share the four-point mesh above.
    const auto zone = [&](const QByteArray &calib, const QByteArray &completed) {
        return "{" + mesh + R"(, "calib_data": )" + calib + R"(, "completed_fixtures": )" +
               completed + "}";
    };
    // Stored values are divided by 65535, so 65535 becomes 1.0 and these three targets become (0,
    // 0), (1, 0) and (0, 1).
    const QByteArray fx = R"({"0": [0, 0], "1": [65535, 0], "2": [0, 65535]})";

    QTest::addRow("empty zone") << QByteArray("{}") << ""
                                << "" << QStringList();
    QTest::addRow("one fixture") << QByteArray(R"({"mesh_points": [[0, 0], [1, 0], [0, 1]],
                      "calib_data": {"fx": {"0": [0, 0], "1": [65535, 0], "2": [0, 65535]}},
                      "completed_fixtures": ["fx"]})")
                                 << "fx"
                                 << "[[0.0,0.0],[1.0,0.0],[0.0,1.0]]" << QStringList();
    // The bad entry still takes up index 1, so calibration point 2 refers to (1, 0). The target
    // stored for index 1 has no mesh point and is dropped without a second warning.
    QTest::addRow("malformed mesh point keeps its index")
        << QByteArray(R"({"mesh_points": [[0, 0], "bad", [1, 0], [0, 1]],
                      "calib_data": {"fx": {"0": [0, 0], "1": [5, 5], "2": [65535, 0],
                                            "3": [0, 65535]}},
                      "completed_fixtures": ["fx"]})")
        << "fx"
        << "[[0.0,0.0],[1.0,0.0],[0.0,1.0]]"
        << QStringList{"warning|Ignoring malformed mesh point 'bad'"};
    QTest::addRow("short and null mesh points; texts and extra elements usable")
        << QByteArray(R"({"mesh_points": [[0.5], null, ["0", " 0 "], [1, 0, 9], [0, 1]],
                      "calib_data": {"fx": {"2": [0, 0], "3": [65535, 0], "4": [0, 65535]}},
                      "completed_fixtures": ["fx"]})")
        << "fx"
        << "[[0.0,0.0],[1.0,0.0],[0.0,1.0]]"
        << QStringList{"warning|Ignoring malformed mesh point [0.5]",
                       "warning|Ignoring malformed mesh point None"};
    // The null under "x" would give a warning if it were read. Only the mesh warning is expected,
    // so the work must stop before the calibration data.
    QTest::addRow("no usable mesh point: calibration not read")
        << QByteArray(R"({"mesh_points": [["a", 0]], "calib_data": {"fx": {"x": null}},
                      "completed_fixtures": ["fx"]})")
        << ""
        << "" << QStringList{"warning|Ignoring malformed mesh point ['a', 0]"};
    QTest::addRow("completed id as number")
        << zone(R"({"7": {"0": [0, 0], "1": [65535, 0], "2": [0, 65535]}})", "[7]") << "7"
        << "[[0.0,0.0],[1.0,0.0],[0.0,1.0]]" << QStringList();
    // Completed ids are compared as text: the number 7 matches the key "7", but 7.0 becomes "7.0"
    // and does not.
    QTest::addRow("completed id 7.0 does not match 7")
        << zone(R"({"7": {"0": [0, 0], "1": [65535, 0], "2": [0, 65535]}})", "[7.0]") << ""
        << "" << QStringList();
    QTest::addRow("malformed key")
        << zone(R"({"fx": {"0": [0, 0], "x": [1, 2], "1": [65535, 0], "2": [0, 65535]}})",
                R"(["fx"])")
        << "fx"
        << "[[0.0,0.0],[1.0,0.0],[0.0,1.0]]"
        << QStringList{"warning|Skipping malformed calibration point 'x' for fixture 'fx'"};
    // Nothing is listed as completed, yet all four entries are reported, so the points are read
    // before fixtures are picked. The key "7.0" is refused because an index must be a whole
    // number.
    QTest::addRow("malformed values, also for fixtures not completed")
        << zone(R"({"f1": {"4": [1]}, "f2": {"4": null}, "f3": {"4": ["a", 2]},
                    "f4": {"7.0": [1, 2]}})",
                "[]")
        << ""
        << ""
        << QStringList{"warning|Skipping malformed calibration point '4' for fixture 'f1'",
                       "warning|Skipping malformed calibration point '4' for fixture 'f2'",
                       "warning|Skipping malformed calibration point '4' for fixture 'f3'",
                       "warning|Skipping malformed calibration point '7.0' for fixture 'f4'"};
    // 1.9 is cut to 1 and gives 1/65535, and the text "200" gives 200/65535. 70000 and -1 are
    // neither refused nor clamped and end up just outside 0..1.
    QTest::addRow("pan cut toward zero, tilt from text, unclamped")
        << zone(R"({"fx": {"0": [1.9, "200"], "1": [70000, -1], "2": [32768, 7]}})", R"(["fx"])")
        << "fx"
        << "[[1.5259021896696422e-05,0.0030518043793392844],"
           "[1.0681315327687495,-1.5259021896696422e-05],"
           "[0.5000076295109483,0.00010681315327687495]]"
        << QStringList();
    // "-1" and "99" are proper numbers, so they are not malformed; they merely match no mesh
    // point. " +2" is read as 2 despite the space and the sign.
    QTest::addRow("indices outside the mesh passed over silently")
        << zone(R"({"fx": {"-1": [9, 9], "0": [0, 0], "99": [9, 9], "1": [65535, 0],
                           " +2": [0, 65535]}})",
                R"(["fx"])")
        << "fx"
        << "[[0.0,0.0],[1.0,0.0],[0.0,1.0]]" << QStringList();
    // "3" and "03" are the same index. The later value wins but keeps the earlier place, so (0, 1)
    // comes first in the list of targets.
    QTest::addRow("a later key for the same index replaces it in place")
        << zone(R"({"fx": {"3": [5, 5], "0": [0, 0], "1": [65535, 0], "03": [0, 65535]}})",
                R"(["fx"])")
        << "fx"
        << "[[0.0,1.0],[0.0,0.0],[1.0,0.0]]" << QStringList();
    // The fit would refuse two points with an error, and that would be logged. No warning is
    // expected, so such fixtures are left out before the fit.
    QTest::addRow("two usable pairs: no transform, no warning")
        << zone(R"({"fx": {"0": [0, 0], "1": [65535, 0]}})", R"(["fx"])") << ""
        << "" << QStringList();
    QTest::addRow("collinear fixture left out, the other kept")
        << QByteArray(R"({"mesh_points": [[0, 0], [0.5, 0.5], [1, 1], [0, 1]],
                      "calib_data": {"fx": {"0": [0, 0], "1": [1, 1], "2": [2, 2]},
                                     "ok": {"0": [0, 0], "2": [65535, 0], "3": [0, 65535]}},
                      "completed_fixtures": ["fx", "ok"]})")
        << "ok"
        << "[[0.0,0.0],[1.0,0.0],[0.0,1.0]]"
        << QStringList{"warning|Delaunay fit failed for fixture 'fx'"};
    // The text "nan" converts to a number, so the mesh point is not malformed. It is the fit that
    // refuses it, and the fixture then has no transform.
    QTest::addRow("NaN mesh point fails the fit")
        << QByteArray(R"({"mesh_points": [[0, 0], ["nan", 0.5], [1, 0], [0, 1]],
                      "calib_data": {"fx": {"0": [0, 0], "1": [0, 0], "2": [0, 0]}},
                      "completed_fixtures": ["fx"]})")
        << ""
        << "" << QStringList{"warning|Delaunay fit failed for fixture 'fx'"};
    // The result is keyed by fixture id, so a repeated id adds nothing. An id with no calibration
    // data is passed over without a warning.
    QTest::addRow("completed twice gives one entry")
        << zone("{\"fx\": " + fx + "}", R"(["fx", "fx", "missing"])") << "fx"
        << "[[0.0,0.0],[1.0,0.0],[0.0,1.0]]" << QStringList();
    // Null and false count as empty lists here, unlike the filled values of the wrong type that
    // the test for wrong containers expects to throw.
    QTest::addRow("empty values stand for no items")
        << QByteArray(R"({"mesh_points": [[0, 0]], "calib_data": null,
                      "completed_fixtures": false})")
        << ""
        << "" << QStringList();
}

void TstCalibrationMath::from_calib_data() {
    QFETCH(QByteArray, calib);
    QFETCH(QString, fixtures);
    QFETCH(QString, first_dst);
    QFETCH(QStringList, warnings);

    // The capture must exist before the call, since it can hold only what is logged while it is
    // alive.
    sv::test::LogCapture log("core.calibration_math");
    const Json result = sv::compute_transforms_from_calib_data(parse(calib));

    QStringList ids;
    for (const auto &[id, tr] : result.items())
        ids << QString::fromStdString(id);
    QCOMPARE(ids.join(','), fixtures);
    // An empty result has no first entry to read, so rows that expect no transform leave this text
    // empty.
    if (!first_dst.isEmpty())
        QCOMPARE(text(result.front()["dst"]), first_dst);

    QCOMPARE(log.records(), warnings);
}

void TstCalibrationMath::from_calib_data_fit_failure_details() {
    sv::test::LogCapture log("core.calibration_math");
    sv::compute_transforms_from_calib_data(parse(R"({"mesh_points": [[0,0],[0.5,0.5],[1,1]],
        "calib_data": {"fx": {"0": [0,0], "1": [1,1], "2": [2,2]}},
        "completed_fixtures": ["fx"]})"));
    QCOMPARE(log.records().size(), 1);
    const QString entry = log.text();
    // The reason belongs to the same record as the warning, on a line of its own that starts with
    // the exception type. That is why one record is counted and yet two lines are searched.
    QVERIFY2(entry.contains("\nsv::CalibrationError: Calibration points are collinear"),
             qPrintable(entry));
}

// A single bad entry is skipped with a warning, but a container of the wrong type makes the whole
// call throw.
void TstCalibrationMath::from_calib_data_wrong_containers_data() {
    QTest::addColumn<QByteArray>("calib");
    QTest::addRow("mesh points an object") << QByteArray(R"({"mesh_points": {"a": 1}})");
    QTest::addRow("calib_data an array")
        << QByteArray(R"({"mesh_points": [[0,0]], "calib_data": [1]})");
    QTest::addRow("fixture entry an array")
        << QByteArray(R"({"mesh_points": [[0,0]], "calib_data": {"fx": [[0, 0]]}})");
    QTest::addRow("completed a text")
        << QByteArray(R"({"mesh_points": [[0,0]], "completed_fixtures": "fx"})");
    QTest::addRow("zone an array") << QByteArray("[1]");
}

void TstCalibrationMath::from_calib_data_wrong_containers() {
    QFETCH(QByteArray, calib);
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                             sv::compute_transforms_from_calib_data(parse(calib)));
}

void TstCalibrationMath::points_bounded() {
    // A real mesh has some hundreds of points; past the bound a fit is refused with the reason.
    const std::size_t max = sv::kMaxCalibrationPoints;
    const sv::CalibPoints at = spread(max);
    const sv::CalibPoints over = spread(max + 1);
    // The bound itself is still allowed, so exactly max points must fit and keep all their places.
    QCOMPARE(sv::delaunay_fit(at, at)["src"].size(), max);
    const QString message =
        QString("At most %1 calibration points are allowed (got %2).").arg(max).arg(max + 1);
    // The triangulation enforces the bound on its own as well, so calling it directly does not get
    // around the limit.
    const std::function<void()> refused[] = {[&] { sv::delaunay_fit(over, over); },
                                             [&] { sv::bowyer_watson(over); }};
    for (const auto &call : refused) {
        try {
            call();
            QFAIL("too many points were taken");
        } catch (const sv::CalibrationError &error) {
            QCOMPARE(QString::fromUtf8(error.what()), message);
        }
    }

    // In a zone's data, the fixture with too many points is left out with the reason.
    Json zone = {{"mesh_points", Json::array()},
                 {"calib_data", {{"big", Json::object()}, {"small", Json::object()}}},
                 {"completed_fixtures", {"big", "small"}}};
    for (std::size_t i = 0; i < over.size(); ++i) {
        zone["mesh_points"].push_back({over[i][0], over[i][1]});
        // Each mesh point gets a target, so "big" has max + 1 usable pairs, one more than a fit
        // accepts.
        zone["calib_data"]["big"][std::to_string(i)] = {i, i};
    }
    // The first two points of the first row and the first of the second.
    const std::string next_row = std::to_string(std::size_t(std::ceil(std::sqrt(double(max + 1)))));
    // The index of the second row is the side that spread() used for max + 1 points. These three
    // points form a real triangle, so "small" must succeed although its neighbour fails.
    zone["calib_data"]["small"] = {{"0", {0, 0}}, {"1", {1, 0}}, {next_row, {0, 1}}};
    sv::test::LogCapture log("core.calibration_math");
    const Json result = sv::compute_transforms_from_calib_data(zone);
    QCOMPARE(result.size(), std::size_t(1));
    QVERIFY(result.contains("small"));
    QCOMPARE(log.records().size(), 1);
    // The line break after the name shows that more text follows in the record, which the next
    // check searches for the reason.
    QVERIFY2(log.text().contains("Delaunay fit failed for fixture 'big'\n"),
             qPrintable(log.text()));
    QVERIFY2(log.text().contains(message), qPrintable(log.text()));
}

// These tests need no event loop, so the main function is made without an application object. The
// moc file has to be included below because the Q_OBJECT class is defined in a source file and not
// in a header.
QTEST_APPLESS_MAIN(TstCalibrationMath)
#include "tst_calibration_math.moc"
