// Triangulation of jittered grids of 100 and 400 points (the ratio shows the growth), and
// apply_transform on a 100-point mesh beside a baseline that runs the same first-containing-
// triangle search over plain arrays, without reading the JSON record.

#include "core/calibration_math.h"

#include <chrono>
#include <cstdio>
#include <random>

namespace {

using sv::json::Json;

volatile double g_sink = 0.0;

template <typename Body> double calls_per_second(Body body) {
    using Clock = std::chrono::steady_clock;
    for (int i = 0; i < 3; ++i)
        body();
    std::size_t calls = 0;
    std::size_t batch = 1;
    const auto start = Clock::now();
    double elapsed = 0.0;
    while (elapsed < 0.5) {
        for (std::size_t i = 0; i < batch; ++i)
            body();
        calls += batch;
        batch *= 2;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    }
    return static_cast<double>(calls) / elapsed;
}

sv::CalibPoints jittered_grid(int side, std::mt19937 &rng) {
    std::uniform_real_distribution<double> jitter(-0.2, 0.2);
    sv::CalibPoints points;
    for (int row = 0; row < side; ++row)
        for (int col = 0; col < side; ++col)
            points.push_back({(col + 0.5 + jitter(rng)) / side, (row + 0.5 + jitter(rng)) / side});
    return points;
}

// The baseline: the triangle search of apply_transform over arrays extracted once.
double plain_pan(const std::vector<sv::MeshTriangle> &tris, const sv::CalibPoints &src,
                 const sv::CalibPoints &dst, double x, double y) {
    for (const auto &[i0, i1, i2] : tris) {
        const auto &a = src[i0], &b = src[i1], &c = src[i2];
        const auto hit = sv::_point_in_triangle(x, y, a[0], a[1], b[0], b[1], c[0], c[1]);
        if (hit.inside)
            return dst[i0][0] * hit.wa + dst[i1][0] * hit.wb + dst[i2][0] * hit.wc;
    }
    return dst[0][0];
}

} // namespace

int main() {
    std::mt19937 rng(7);
    const sv::CalibPoints small = jittered_grid(10, rng);
    const sv::CalibPoints large = jittered_grid(20, rng);
    const double small_rate = calls_per_second(
        [&] { g_sink = g_sink + static_cast<double>(sv::_bowyer_watson(small).size()); });
    const double large_rate = calls_per_second(
        [&] { g_sink = g_sink + static_cast<double>(sv::_bowyer_watson(large).size()); });
    std::printf("triangulation  100 points: %10.3f ms\n", 1000.0 / small_rate);
    std::printf("triangulation  400 points: %10.3f ms  (x%.1f of 100 points; 16 is quadratic)\n",
                1000.0 / large_rate, small_rate / large_rate);

    const Json tr = sv::_delaunay_fit(small, small);
    const std::vector<sv::MeshTriangle> tris = sv::_bowyer_watson(small);
    std::vector<std::pair<double, double>> queries;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int i = 0; i < 1000; ++i)
        queries.emplace_back(unit(rng), unit(rng));

    const double json_rate = calls_per_second([&] {
        for (const auto &[x, y] : queries)
            g_sink = g_sink + sv::apply_transform(tr, x, y).first;
    });
    const double plain_rate = calls_per_second([&] {
        for (const auto &[x, y] : queries)
            g_sink = g_sink + plain_pan(tris, small, small, x, y);
    });
    std::printf("apply_transform (JSON record): %12.0f points/s\n", json_rate * 1000.0);
    std::printf("baseline (plain arrays):       %12.0f points/s  (ratio %.2f)\n",
                plain_rate * 1000.0, json_rate / plain_rate);
    return 0;
}
