#pragma once
// Where the client looks for new releases and whether it checks by itself at start-up. The
// record is built once at start-up from the build's own addresses, the SORVANELLE_ environment
// and the optional release_config.json, and never changes afterwards: safe on any thread.

#include "core/json_read.h"

#include <QString>

#include <optional>

namespace sv {

struct ReleaseConfig {
    QString website_url;
    QString downloads_url;
    QString update_manifest_url;
    QString updates_api_base_url;
    QString support_url;
    bool automatic_update_checks = true;

    // The manifest address of a release channel, or empty when none can be formed. An explicit
    // manifest address serves every channel.
    QString resolve_update_manifest_url(const QString &channel = QStringLiteral("server")) const;
    bool updates_configured_for(const QString &channel = QStringLiteral("server")) const;

    bool operator==(const ReleaseConfig &) const = default;
};

// Reads the environment and the file anew on every call. Fails only when no per-user data
// directory can be provided.
ReleaseConfig load_release_config();

// The addresses fixed when the application is built. A non-empty one always wins over the
// environment and the file.
struct EmbeddedReleaseUrls {
    QString updates_api_base_url;
    QString downloads_url;
    QString website_url;
};
EmbeddedReleaseUrls embedded_release_urls();

namespace internal {
// The flag rule of the environment and the file: no value gives the default; a JSON flag is
// itself; any other value is false exactly when its trimmed, lower-case text form is one of
// "", "0", "false", "no", "off".
bool bool_value(const std::optional<json::Json> &value, bool default_value);

// load_release_config with the built-in addresses given by the caller.
ReleaseConfig load_release_config_from(const EmbeddedReleaseUrls &embedded);
} // namespace internal

} // namespace sv
