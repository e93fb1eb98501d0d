#pragma once
// Where the per-user files of the application live. Every directory operation creates what it
// returns (each new directory private to the user, 0700) and tests that the process may write
// into it and search it; an unusable directory is replaced by one under the system temporary
// directory, and the reason is logged (see start_reporting_directory_fallbacks). Free space is
// not tested: a full disk keeps its directories (so a second start finds the first one's lock)
// and shows where a write fails. Paths are the system's bytes: what Qt reports is mapped
// back to the bytes it was made from. Nothing is cached. Safe on any thread, but the Qt
// application object must be named before the first call.

#include "json_read.h"

#include <QString>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace sv {

inline constexpr std::string_view APP_NAME = "Sorvanelle";
inline constexpr std::string_view APP_VERSION = "1.1.0";

std::filesystem::path get_user_data_dir();
std::filesystem::path get_runtime_state_dir();
std::filesystem::path get_release_config_path();
std::filesystem::path get_update_state_path();
std::filesystem::path get_instance_lock_dir();
std::filesystem::path get_user_fixtures_dir();

// A JSON object file; any failure, or a value that is not an object, gives an empty object.
json::Json load_optional_json(const std::filesystem::path &path);

// The root of every temporary fallback: <temp>/Sorvanelle, created on demand, owned by this
// user and private to it (mode 0700). When the shared name is taken by another user or is not
// private, a per-user name (<temp>/Sorvanelle-<uid>) is used instead.
std::filesystem::path temp_fallback_root();

// The user's runtime directory (sockets): XDG_RUNTIME_DIR when it names a directory that is ours
// and private (0700), else <temp fallback root>/xdg-runtime, created 0700. Asks nothing of Qt,
// so it works (and warns about nothing) before the application object exists. Throws
// std::filesystem::filesystem_error when no private directory can be made.
std::filesystem::path user_runtime_dir();

// The client's folder in the user's cache directory: Qt's cache location for the application
// ($XDG_CACHE_HOME, else ~/.cache, then the organisation and the application name), the folder
// that also holds Qt's compiled QML pages. Unlike the runtime directory it outlives a logout and
// a reboot; it holds only what can be found again. Created with its missing parents, the folder
// itself ours and private (0700), and tested for writing and searching. Nothing when it cannot
// be had, with the reason in `why`: there is no temporary fallback, since one would not outlive
// a reboot either.
std::optional<std::filesystem::path> user_cache_dir(std::error_code *why = nullptr);
// Where user_cache_dir() is, without creating or testing anything; empty when Qt knows no cache
// location.
std::filesystem::path user_cache_location();

// A private directory with a short path, for a socket whose usual directories lie too deep for
// the socket path limit: /tmp/sorvanelle-<uid>, ours, not a link, 0700. Throws
// std::filesystem::filesystem_error when it cannot be made so (someone else holds the name).
std::filesystem::path short_socket_dir();

// A path as Qt spells it (QFile::decodeName of its bytes), and a Qt path as the system's bytes
// (QFile::encodeName). Qt's text cannot hold every byte string: a name that is not UTF-8 comes
// back changed, so a path that qt_can_name() refuses must not be handed to a Qt file class.
QString qt_path(const std::filesystem::path &path);
std::filesystem::path native_path(const QString &path);
bool qt_can_name(const std::filesystem::path &path);
// A location that Qt built from environment variables (QStandardPaths), as the system's bytes:
// where Qt's text of a variable lost bytes (a name that is not UTF-8), the part that came from
// the variable is taken again from its bytes.
std::filesystem::path native_location(const QString &location,
                                      std::initializer_list<const char *> variables);

// Each time a preferred directory is passed over for its temporary fallback, a WARNING on the
// logger "app_paths" says which, why (the system's reason in plain words: read-only file system,
// no space left on device, permission denied, ...) and what is used instead; once per directory
// and reason in a process. Fallbacks taken before this call (logging is set up only after the
// data directory is known) are logged by it.
void start_reporting_directory_fallbacks();

namespace internal {
std::optional<std::filesystem::path> sudo_user_data_dir();
std::filesystem::path strip_organization_segment(const std::filesystem::path &path);
// Nothing when the directory cannot be created or fails the write-and-search access test; `why`
// then tells the reason.
std::optional<std::filesystem::path> usable_dir(const std::filesystem::path &path,
                                                std::error_code *why = nullptr);
// get_instance_lock_dir(), and whether a directory of its chain had to be passed over because
// its file system had no room to create it (ENOSPC, EDQUOT): then `no_room` is that error and
// `wanted` the lock directory that a start with room would use. The single-instance lock must
// not be taken elsewhere then, or two instances could run.
std::filesystem::path instance_lock_dir(std::error_code &no_room, std::filesystem::path &wanted);
std::filesystem::path dir_with_fallback(const std::filesystem::path &preferred,
                                        std::initializer_list<std::string_view> fallback_parts);
// The temporary fallback of `preferred`, created; `reason` (plain words) is reported.
std::filesystem::path fallback_dir(const std::filesystem::path &preferred,
                                   std::initializer_list<std::string_view> fallback_parts,
                                   const std::string &reason);
} // namespace internal

} // namespace sv
