// Calibration cost, one core. For meshes of 10, 100 and 1000 calibration points (jittered grids
// in row order, as a calibration is measured): the fit beside building its record alone, the
// compiled form's build, and 1e6 queries over the normalised screen through the compiled form,
// through a plain linear scan over the same arrays (the point test on every triangle in list
// order, then every hull edge) and through the record path (which reads the record per query;
// timed on a share of the queries when that would take long). Then the fit's growth to the most
// points a calibration may hold (sv::kMaxCalibrationPoints), and the refusal of one point more.
// Goals: >= 10 million compiled queries/s at every size, a 1000-point fit under 3 ms.

#include "common/machine_load.h"
#include "shared/lighting/calibration_math.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

using sv::json::Json;
using Clock = std::chrono::steady_clock;

volatile double g_sink = 0.0;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Median time of one call, from as many calls as fit in about `budget` seconds (at least 3).
// What a call returns is destroyed after its time is taken.
template <typename Body> double median_seconds(Body body, double budget) {
    std::vector<double> times;
    const auto start = Clock::now();
    while (times.size() < 3 || (seconds_since(start) < budget && times.size() < 10000)) {
        const auto t0 = Clock::now();
        const auto result = body();
        times.push_back(seconds_since(t0));
        g_sink = g_sink + static_cast<double>(sizeof result);
    }
    std::nth_element(times.begin(), times.begin() + static_cast<long>(times.size() / 2),
                     times.end());
    return times[times.size() / 2];
}

// n points of a jittered grid, row by row.
sv::CalibPoints calibration_points(int n, std::mt19937 &rng) {
    const int rows = std::max(1, static_cast<int>(std::lround(std::sqrt(n))));
    const int cols = (n + rows - 1) / rows;
    std::uniform_real_distribution<double> jitter(-0.3, 0.3);
    sv::CalibPoints points;
    for (int row = 0; row < rows; ++row)
        for (int col = 0; col < cols && static_cast<int>(points.size()) < n; ++col)
            points.push_back({(col + 0.5 + jitter(rng)) / cols, (row + 0.5 + jitter(rng)) / rows});
    return points;
}

sv::CalibPoints targets(const sv::CalibPoints &src) {
    sv::CalibPoints dst;
    for (const auto &[x, y] : src)
        dst.push_back({0.1 + 0.8 * x + 0.05 * std::sin(3.0 * y), 0.05 + 0.9 * y - 0.04 * x * x});
    return dst;
}

// The record's arrays, flattened once: what a linear scan needs.
struct Flat {
    struct Tri {
        double ax, ay, bx, by, cx, cy;
        double d[6];
    };
    struct Edge {
        double ax, ay, bx, by;
        double d[4];
    };
    std::vector<Tri> tris;
    std::vector<Edge> edges;
    double first[2];

    explicit Flat(const Json &tr) {
        const auto row = [&](const char *key, const Json &i) {
            const Json &r = tr[key][i.get<std::size_t>()];
            return std::array<double, 2>{r[0].get<double>(), r[1].get<double>()};
        };
        for (const Json &t : tr["triangles"]) {
            const auto a = row("src", t[0]), b = row("src", t[1]), c = row("src", t[2]);
            const auto da = row("dst", t[0]), db = row("dst", t[1]), dc = row("dst", t[2]);
            tris.push_back(
                {a[0], a[1], b[0], b[1], c[0], c[1], {da[0], da[1], db[0], db[1], dc[0], dc[1]}});
        }
        for (const Json &e : tr["hull"]) {
            const auto a = row("src", e[0]), b = row("src", e[1]);
            const auto da = row("dst", e[0]), db = row("dst", e[1]);
            edges.push_back({a[0], a[1], b[0], b[1], {da[0], da[1], db[0], db[1]}});
        }
        const auto f = row("dst", Json(0));
        first[0] = f[0];
        first[1] = f[1];
    }

    static double clamp01(double v) {
        const double m = v < 1.0 ? v : 1.0;
        return m > 0.0 ? m : 0.0;
    }

    std::pair<double, double> apply(double x, double y) const {
        for (const Tri &t : tris) {
            const auto hit = sv::point_in_triangle(x, y, t.ax, t.ay, t.bx, t.by, t.cx, t.cy);
            if (hit.inside)
                return {clamp01(t.d[0] * hit.wa + t.d[2] * hit.wb + t.d[4] * hit.wc),
                        clamp01(t.d[1] * hit.wa + t.d[3] * hit.wb + t.d[5] * hit.wc)};
        }
        double best = INFINITY;
        std::pair<double, double> result{first[0], first[1]};
        for (const Edge &e : edges) {
            const double abx = e.bx - e.ax, aby = e.by - e.ay, len2 = abx * abx + aby * aby;
            const double t =
                len2 < 1e-15 ? 0.0 : clamp01(((x - e.ax) * abx + (y - e.ay) * aby) / len2);
            const double px = e.ax + t * abx, py = e.ay + t * aby;
            const double dist = (x - px) * (x - px) + (y - py) * (y - py);
            if (dist < best) {
                best = dist;
                result = {clamp01(e.d[0] * (1.0 - t) + e.d[2] * t),
                          clamp01(e.d[1] * (1.0 - t) + e.d[3] * t)};
            }
        }
        return result;
    }
};

// Queries per second over `queries`, stopping after `budget` seconds; `done` gets the count run.
template <typename Apply>
double queries_per_second(const std::vector<std::pair<double, double>> &queries, Apply apply,
                          double budget, std::size_t &done) {
    const auto start = Clock::now();
    done = 0;
    double sum = 0.0;
    while (done < queries.size()) {
        const std::size_t stop = std::min(queries.size(), done + 1000);
        for (; done < stop; ++done)
            sum += apply(queries[done].first, queries[done].second).first;
        if (seconds_since(start) > budget)
            break;
    }
    g_sink = g_sink + sum;
    return static_cast<double>(done) / seconds_since(start);
}

void measure_size(int n, std::mt19937 &rng) {
    const sv::CalibPoints src = calibration_points(n, rng);
    const sv::CalibPoints dst = targets(src);

    const double fit = median_seconds([&] { return sv::delaunay_fit(src, dst); }, 0.5);
    const Json tr = sv::delaunay_fit(src, dst);
    // Baseline: building the same record from arrays already at hand, without triangulating.
    const double record_alone = median_seconds(
        [&] {
            Json copy = Json::object();
            for (const char *key : {"triangles", "src", "dst", "hull"}) {
                Json list = Json::array();
                for (const Json &row : tr[key]) {
                    Json item = Json::array();
                    for (const Json &v : row)
                        item.push_back(v);
                    list.push_back(std::move(item));
                }
                copy[key] = std::move(list);
            }
            return copy;
        },
        0.3);
    const double compile = median_seconds([&] { return sv::CompiledTransform(tr); }, 0.3);
    const sv::CompiledTransform compiled(tr);
    const Flat flat(tr);

    std::uniform_real_distribution<double> screen(0.0, 1.0);
    std::vector<std::pair<double, double>> queries(1000000);
    for (auto &q : queries)
        q = {screen(rng), screen(rng)};

    std::size_t done_compiled = 0, done_flat = 0, done_record = 0;
    const double rate_compiled = queries_per_second(
        queries, [&](double x, double y) { return compiled.apply(x, y); }, 60.0, done_compiled);
    const double rate_flat = queries_per_second(
        queries, [&](double x, double y) { return flat.apply(x, y); }, 4.0, done_flat);
    const double rate_record = queries_per_second(
        queries, [&](double x, double y) { return sv::apply_transform(tr, x, y); }, 4.0,
        done_record);

    // The compiled form must answer as the record does; checked on the queries the record ran.
    std::size_t differ = 0;
    for (std::size_t i = 0; i < done_record; ++i) {
        const auto a = compiled.apply(queries[i].first, queries[i].second);
        const auto b = sv::apply_transform(tr, queries[i].first, queries[i].second);
        differ += std::memcmp(&a, &b, sizeof a) != 0;
    }

    std::printf("\n%d calibration points (%zu triangles, %zu hull edges)\n", n,
                tr["triangles"].size(), tr["hull"].size());
    std::printf("  fit                      %9.3f ms   (building the record alone: %.3f ms)\n",
                fit * 1e3, record_alone * 1e3);
    std::printf("  compile                  %9.3f ms\n", compile * 1e3);
    std::printf("  compiled path            %9.2f M queries/s   1e6 queries: %7.3f s\n",
                rate_compiled / 1e6, 1e6 / rate_compiled);
    std::printf("  plain linear scan        %9.2f M queries/s   1e6 queries: %7.3f s%s\n",
                rate_flat / 1e6, 1e6 / rate_flat, done_flat < queries.size() ? " (projected)" : "");
    std::printf("  record path              %9.4f M queries/s   1e6 queries: %7.3f s%s\n",
                rate_record / 1e6, 1e6 / rate_record,
                done_record < queries.size() ? " (projected)" : "");
    std::printf("  compiled / linear scan   x%.1f;  compiled / record x%.0f;  "
                "answers differing from the record: %zu of %zu\n",
                rate_compiled / rate_flat, rate_compiled / rate_record, differ, done_record);
}

void fit_growth(std::mt19937 &rng) {
    std::printf("\nfit growth (jittered grids in row order)\n");
    std::printf("  %7s %11s %14s %9s\n", "points", "fit (ms)", "us per point", "ratio");
    double previous = 0.0;
    int previous_n = 0;
    const int most = static_cast<int>(sv::kMaxCalibrationPoints);
    for (const int n : {1000, 2000, most / 2, most}) {
        const sv::CalibPoints src = calibration_points(n, rng);
        const sv::CalibPoints dst = targets(src);
        const double fit = median_seconds([&] { return sv::delaunay_fit(src, dst); }, 1.0);
        std::printf("  %7d %11.3f %14.3f", n, fit * 1e3, fit * 1e6 / n);
        if (previous > 0.0)
            std::printf(" %9.2f  (points x%.1f)", fit / previous,
                        static_cast<double>(n) / previous_n);
        std::printf("\n");
        previous = fit;
        previous_n = n;
    }
    const sv::CalibPoints over = calibration_points(most + 1, rng);
    const sv::CalibPoints over_dst = targets(over);
    const double refusal = median_seconds(
        [&] {
            try {
                return sv::delaunay_fit(over, over_dst);
            } catch (const sv::CalibrationError &) {
                return sv::json::Json();
            }
        },
        0.2);
    std::printf("  %7d refused in %.3f ms\n", most + 1, refusal * 1e3);
}

} // namespace

int main() {
    const sv::bench::MachineLoadReport machine;
    std::mt19937 rng(7);
    std::printf("calibration: goals >= 10 M compiled queries/s; fit of 1000 points < 3 ms\n");
    for (const int n : {10, 100, 1000})
        measure_size(n, rng);
    fit_growth(rng);
    return 0;
}
