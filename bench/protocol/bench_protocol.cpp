// Throughput of control lines: encode_line / decode_line of a server_state with 64 trackers
// and of a small tracker_move, each beside a baseline measured in the same run (nlohmann's
// compact dump and plain parse of the same message, which skip our exact float text, \u
// escaping and UTF-8 cleaning). Prints lines per second and the ratio to the baseline. Then the
// JSON reader's time for objects of many members beside arrays of the same text.

#include "common/machine_load.h"
#include "remote/protocol.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using sv::remote::Json;

// Keeps the optimiser from discarding a result.
volatile std::size_t g_sink = 0;

template <typename Body> double lines_per_second(Body body) {
    using Clock = std::chrono::steady_clock;
    // Warm up, then run in growing batches until at least 0.5 s has passed.
    for (int i = 0; i < 100; ++i)
        g_sink = g_sink + body();
    std::size_t iterations = 0;
    std::size_t batch = 64;
    const auto start = Clock::now();
    double elapsed = 0.0;
    while (elapsed < 0.5) {
        for (std::size_t i = 0; i < batch; ++i)
            g_sink = g_sink + body();
        iterations += batch;
        batch *= 2;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    }
    return static_cast<double>(iterations) / elapsed;
}

Json server_state_64() {
    Json trackers = Json::array();
    Json positions = Json::object(), colors = Json::object(), rises = Json::object(),
         locks = Json::object();
    for (int i = 0; i < 64; ++i) {
        const std::string name = "Tracker " + std::to_string(i + 1);
        trackers.push_back(name);
        positions[name] = {(i % 8) / 7.0, (i / 8) / 7.3};
        colors[name] = {(i * 37) % 256, (i * 91) % 256, (i * 13) % 256};
        rises[name] = i * 3 - 40;
        if (i % 5 == 0)
            locks[name] = "Op\u00e9rateur " + std::to_string(i);
    }
    Json zones = Json::array({{{"id", "main"},
                               {"name", "Main stage"},
                               {"canvas_rect", {{"x", 0.0}, {"y", 0.0}, {"w", 0.5}, {"h", 1.0}}},
                               {"rotation_deg", 12.5}},
                              {{"id", "side"}, {"name", "Side"}, {"canvas_z", 1}}});
    return sv::remote::make_server_state_message(trackers, positions, colors, rises, locks, zones);
}

// The median wall time of five single runs of `body`.
template <typename Body> double median_seconds(Body body) {
    using Clock = std::chrono::steady_clock;
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        g_sink = g_sink + body();
        runs.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::sort(runs.begin(), runs.end());
    return runs[2];
}

void report(const char *what, double ours, double baseline, std::size_t bytes) {
    std::printf("%-34s %12.0f lines/s  (%6.1f MB/s)   baseline %12.0f lines/s   ratio %.2f\n", what,
                ours, ours * static_cast<double>(bytes) / 1e6, baseline, ours / baseline);
}

} // namespace

int main() {
    const sv::bench::MachineLoadReport machine;
    const Json state = server_state_64();
    const std::string state_line = sv::remote::encode_line(state);
    const Json move = sv::remote::make_tracker_move_message(0.123456789, 0.987654321);
    const std::string move_line = sv::remote::encode_line(move);

    std::printf("server_state line: %zu bytes, tracker_move line: %zu bytes\n", state_line.size(),
                move_line.size());

    const double enc_state =
        lines_per_second([&] { return sv::remote::encode_line(state).size(); });
    const double enc_state_base = lines_per_second([&] { return state.dump().size() + 1; });
    report("encode_line server_state (64)", enc_state, enc_state_base, state_line.size());

    const double dec_state =
        lines_per_second([&] { return sv::remote::decode_line(state_line)->size(); });
    const double dec_state_base = lines_per_second([&] { return Json::parse(state_line).size(); });
    report("decode_line server_state (64)", dec_state, dec_state_base, state_line.size());

    const double enc_move = lines_per_second([&] { return sv::remote::encode_line(move).size(); });
    const double enc_move_base = lines_per_second([&] { return move.dump().size() + 1; });
    report("encode_line tracker_move", enc_move, enc_move_base, move_line.size());

    const double dec_move =
        lines_per_second([&] { return sv::remote::decode_line(move_line)->size(); });
    const double dec_move_base = lines_per_second([&] { return Json::parse(move_line).size(); });
    report("decode_line tracker_move", dec_move, dec_move_base, move_line.size());

    // Wide objects: an object of n members beside an array holding the same names and numbers
    // as 2n elements (the same bytes but one comma per colon). The reader does the same work per
    // member at every size, but the object's name index (a hash table node per member) outgrows
    // the processor's caches, so the object's time per member, and the ratio, rise with n while
    // the array's stays nearly flat. A reader that searched the members for every name would
    // show a ratio that grows in proportion to n.
    std::printf("\nwide objects: one parse, median of 5, beside an array of the same text\n");
    for (const int n : {1000, 10000, 100000, 300000}) {
        std::string object = "{", array = "[";
        for (int i = 0; i < n; ++i) {
            const std::string name = "\"tracker " + std::to_string(i) + "\"";
            const char *sep = i ? "," : "";
            object += sep + name + ":" + std::to_string(i);
            array += sep + name + "," + std::to_string(i);
        }
        object += "}";
        array += "]";
        const double t_object = median_seconds([&] { return sv::json::parse(object)->size(); });
        const double t_array = median_seconds([&] { return sv::json::parse(array)->size(); });
        std::printf("%8d members: object %9.2f ms (%6.0f ns/member)   array %9.2f ms "
                    "(%6.0f ns/member)   ratio %.2f\n",
                    n, t_object * 1e3, t_object * 1e9 / n, t_array * 1e3, t_array * 1e9 / n,
                    t_object / t_array);
    }
    return 0;
}
