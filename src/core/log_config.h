#pragma once
// Session logging: one log file per run in the user data directory's "logs" (or a private
// temporary fallback), the newest 20 kept, severe records also on stderr; the hook that logs
// unhandled exceptions; and the session marker that outlives a crashed session. The state is
// written once at start-up on the GUI thread and only read afterwards.

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

namespace sv {

// Sets up the session's sinks once; later calls return the first call's log directory. The log
// file (0600, in a 0700 directory) stays locked (shared) while the process lives, so no pruning
// deletes it. Set-up prunes nothing: see prune_session_logs().
std::filesystem::path setup_logging(bool verbose = false);
// Keeps the newest 20 session logs of the log directory and deletes older ones, never a log
// that a running session holds. Called once this instance holds its single-instance lock; does
// nothing before set-up.
void prune_session_logs();
// Throws std::runtime_error("setup_logging() has not been called yet") before set-up.
std::filesystem::path get_log_dir();
std::optional<std::filesystem::path> get_log_file();

// Logs an exception that reached the top of the program ("Unhandled exception", CRITICAL, on
// "sorvanelle.crash") and then hands over to the handler that was in place before.
void install_excepthook();
// The hook's report, for failures that main() catches itself.
void log_unhandled_exception(std::exception_ptr error);

void write_session_marker();
void remove_session_marker();
bool session_crashed();
std::optional<std::filesystem::path> get_crashed_session_log();

namespace internal {
inline constexpr int kMaxKeptSessions = 20;
void cleanup_old_sessions(const std::filesystem::path &log_dir);
std::optional<std::filesystem::path> marker_path();
std::string app_slug();
std::optional<long long> pid_from_marker(const std::filesystem::path &marker);
bool pid_is_running(long long pid);
// Forgets the set-up so a test can run it again in the same process.
void reset_logging_for_tests();
} // namespace internal

} // namespace sv
