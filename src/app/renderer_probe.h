#pragma once
// Which OpenGL renderer the session offers, asked in a short-lived helper process
// (sorvanelle-gl-probe, installed beside the client), so that the client itself never loads a GL
// driver it may not use: Mesa's llvmpipe alone maps some 55 MB and stays for the life of the
// process once it has been loaded. The helper starts when the probe is made and runs beside the
// rest of the start-up; answer() collects what it said. Everything is bounded: a helper that
// hangs in its driver is given up after the time-out, killed and reaped; a missing or crashing
// helper is a failed probe, never a failed start. GUI thread (start-up), no worker threads.

#include "core/platform/unique_fd.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace sv::app {

struct RendererAnswer {
    enum class Kind { Renderer, NoOpenGL, Failed };
    Kind kind = Kind::Failed;
    QByteArray renderer;      // GL_RENDERER, for Kind::Renderer
    QString problem;          // what went wrong, for Kind::Failed
    QByteArray helper_errors; // the start of what the helper wrote to stderr
    // The files the helper's OpenGL set-up mapped (its driver), as the helper named them.
    std::vector<std::filesystem::path> driver_files;
};

// Long enough for a cold start of a large driver; a hung one costs the start-up this much.
inline constexpr std::chrono::milliseconds kRendererProbeTimeout{5000};

struct RendererProbeSettings {
    // Empty: RendererProbe::kHelperName in the directory of the running executable.
    std::filesystem::path helper;
    std::chrono::milliseconds timeout = kRendererProbeTimeout;
    // Runs the helper at a lower CPU priority than the client (a probe in the background).
    bool lower_priority = false;
};

class RendererProbe {
public:
    using Settings = RendererProbeSettings;
    static constexpr const char *kHelperName = "sorvanelle-gl-probe";
    static constexpr qsizetype kMaxRendererChars = 200;
    static constexpr std::size_t kMaxDriverFiles = 64;

    // Starts the helper at once when its path is known (else at the first answer()).
    explicit RendererProbe(Settings settings = {});
    // RendererProbe::kHelperName in the directory of the running executable; empty while that
    // directory is not known.
    static std::filesystem::path default_helper();
    RendererProbe(const RendererProbe &) = delete;
    RendererProbe &operator=(const RendererProbe &) = delete;
    // A helper still running is killed and reaped.
    ~RendererProbe();

    // What the helper said; waits for it at most until the time-out, counted from the start.
    // The same answer on every later call.
    const RendererAnswer &answer();
    // Never waits: reads what the helper has written so far and says whether the answer is in
    // (answer() then returns it at once). Past the time-out the helper is given up, as answer()
    // does.
    bool poll();
    // The helper's two output pipes while they are read (for notifiers); -1 otherwise.
    int output_fd() const { return _out.get(); }
    int error_fd() const { return _err.get(); }
    // When the helper is given up.
    std::chrono::steady_clock::time_point deadline() const { return _started + _settings.timeout; }
    const std::filesystem::path &helper() const { return _settings.helper; }

    // The helper's process id while it runs or waits to be reaped; -1 otherwise.
    pid_t pid() const { return _pid; }

private:
    void _start();
    // Reads the helper's output, waiting for it or not; true once the answer is in.
    bool _collect(bool wait);
    void _finish(bool timed_out);
    // Waits (bounded) for the helper to end, killing it when asked, and says how it ended.
    QString _reap(bool kill_first);

    Settings _settings;
    std::chrono::steady_clock::time_point _started;
    bool _start_tried = false;
    pid_t _pid = -1;
    platform::UniqueFd _out; // the helper's stdout
    platform::UniqueFd _err; // the helper's stderr
    QByteArray _out_text;
    QByteArray _err_text;
    std::optional<RendererAnswer> _answer;
};

} // namespace sv::app
