// Throughput of control lines: encode_line / decode_line of a server_state with 64 trackers
// and of a small tracker_move, each beside a baseline measured in the same run (nlohmann's
// compact dump and plain parse of the same message, which skip our exact float text, \u
// escaping and UTF-8 cleaning). Prints lines per second and the ratio to the baseline.

#include "remote/protocol.h"

#include <chrono>
#include <cstdio>
#include <string>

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

void report(const char *what, double ours, double baseline, std::size_t bytes) {
    std::printf("%-34s %12.0f lines/s  (%6.1f MB/s)   baseline %12.0f lines/s   ratio %.2f\n", what,
                ours, ours * static_cast<double>(bytes) / 1e6, baseline, ours / baseline);
}

} // namespace

int main() {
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
    return 0;
}
