#pragma once
// Atomic and durable replacement of a file's content: the data goes to a temporary file beside
// the target (created exclusively, never through a link, private to the user: 0600), is synced,
// renamed over the target, and the directory is synced. A reader sees the old file or the new
// one, never a mixture. Every failure reaches the caller as an exception
// (std::filesystem::filesystem_error, std::system_error for text that UTF-8 cannot hold); the
// target is then untouched. Stateless; two
// writes of one target must not overlap.

#include "json_read.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace sv {

void atomic_write_bytes(const std::filesystem::path &path, std::string_view data);
void atomic_write_bytes(const std::filesystem::path &path, const QByteArray &data);

// UTF-8, no byte-order mark, no line-end translation. A lone surrogate fails before any file is
// touched.
void atomic_write_text(const std::filesystem::path &path, const QString &text);
void atomic_write_text(const std::filesystem::path &path, std::string_view utf8_text);

struct JsonWriteOptions {
    // Spaces per nesting level; none gives one line with ", " and ": " separators.
    std::optional<int> indent = 2;
    bool sort_keys = false;
    // Characters beyond ASCII written as \u escapes.
    bool ensure_ascii = true;
};

// The JSON text as atomic_write_json writes it (no trailing line end). Floats in the program's
// one written form (json::append_json_float: NaN, Infinity and -Infinity for the non-finite
// values); text that is not valid UTF-8 fails.
std::string serialize_json(const json::Json &payload, const JsonWriteOptions &options = {});

void atomic_write_json(const std::filesystem::path &path, const json::Json &payload,
                       const JsonWriteOptions &options = {});

// Creates a directory and its missing parents, each new one private to the user (0700); what
// exists already is left as it is. Throws std::filesystem::filesystem_error; the error_code form
// reports instead.
void create_private_directories(const std::filesystem::path &path);
std::error_code create_private_directories(const std::filesystem::path &path, std::error_code &ec);

// Longer than any save takes: a temporary this old belongs to no write in progress.
inline constexpr std::chrono::seconds kStaleTemporaryAge = std::chrono::hours(1);

// Removes what an interrupted write left behind in `directory`: regular files named like the
// temporary of a JSON target ("<name>.json.tmp") last modified at least `min_age` ago. A younger
// one may be a save in flight, of this program or of another that writes the same directory (the
// fixture folder), and stays. Links, directories and other names are left alone, and nothing
// outside the directory is looked at. Returns how many were removed; a directory that cannot be
// read gives 0.
int remove_stale_temporaries(const std::filesystem::path &directory,
                             std::chrono::seconds min_age = kStaleTemporaryAge);

// The whole content of a regular file (never a FIFO or a device, which could block or never
// end); nothing when it cannot be opened or read.
std::optional<std::string> read_regular_file(const std::filesystem::path &path);

namespace internal {
// Flushes a directory's entries to disk; never reports a failure.
void fsync_dir(const std::filesystem::path &directory);
} // namespace internal

} // namespace sv
