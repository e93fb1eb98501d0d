#pragma once
// Where the per-user files of the application live. Every directory operation creates what it
// returns (each new directory private to the user, 0700) and tests that the process may write
// into it; an unusable directory is replaced by
// one under the system temporary directory. Nothing is cached. Safe on any thread, but the Qt
// application object must be named before the first call.

#include "json_util.h"

#include <filesystem>
#include <optional>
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

// A private directory with a short path, for a socket whose usual directories lie too deep for
// the socket path limit: /tmp/sorvanelle-<uid>, ours, not a link, 0700. Throws
// std::filesystem::filesystem_error when it cannot be made so (someone else holds the name).
std::filesystem::path short_socket_dir();

namespace internal {
std::optional<std::filesystem::path> _sudo_user_data_dir();
std::filesystem::path _strip_organization_segment(const std::filesystem::path &path);
std::optional<std::filesystem::path> _usable_dir(const std::filesystem::path &path);
std::filesystem::path _dir_with_fallback(const std::filesystem::path &preferred,
                                         std::initializer_list<std::string_view> fallback_parts);
} // namespace internal

} // namespace sv
