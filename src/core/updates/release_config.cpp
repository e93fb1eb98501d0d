/*
 * Settles where updates, downloads and the website are found, ranking a build's own address above
 * the environment and the environment above the JSON file. load_release_config hands the
 * compiled-in addresses to load_release_config_from, which reads the file once and passes it to
 * pick for each address. The manifest and support addresses have no built-in counterpart, so pick
 * alone decides them. The finished record then forms manifest addresses from its own fields,
 * without going back to the sources.
 */
#include "release_config.h"

#include "core/app_paths.h"
#include "core/logging.h"
#include "core/loose_values.h"
#include "core/utf8.h"

#include <QtGlobal>

// The service addresses are build settings: a release build passes them as compile definitions
// (HTTPS addresses: the API base with its one version segment and no trailing "/", the two
// roots without a path). A build without them leaves the fields to the environment and file.
#ifndef SV_EMBEDDED_UPDATES_API_BASE_URL
#define SV_EMBEDDED_UPDATES_API_BASE_URL ""
#endif
#ifndef SV_EMBEDDED_DOWNLOADS_URL
#define SV_EMBEDDED_DOWNLOADS_URL ""
#endif
#ifndef SV_EMBEDDED_WEBSITE_URL
#define SV_EMBEDDED_WEBSITE_URL ""
#endif

namespace sv {

namespace {

const log::Logger &logger() {
    static const log::Logger instance = log::get("core.release_config");
    return instance;
}

QString channel_name(const QString &channel) {
    const QString name = utf8::trim(channel);
    return name.isEmpty() ? QStringLiteral("server") : name;
}

// A set environment variable wins even when empty; otherwise the file's value, where a value
// that is false by truth (absent, null, false, 0, "") counts as no setting.
QString pick(const json::Json &file, const char *env_name, const char *key) {
    // Tested apart from reading, because qEnvironmentVariable returns an empty string both for an
    // unset variable and for one set to nothing.
    if (qEnvironmentVariableIsSet(env_name))
        return utf8::trim(qEnvironmentVariable(env_name));
    const auto it = file.find(key);
    if (it == file.end() || !values::truth(*it))
        return {};
    return utf8::trim(values::qtext_form(*it));
}

QString embedded(const QString &value, const QString &picked, const char *label) {
    if (value.isEmpty())
        return picked;
    // An equal setting changes nothing and stays silent; the warning carries the label, not either
    // address.
    if (!picked.isEmpty() && picked != value)
        logger()->warn("Ignoring on-disk {}; using embedded build value.", label);
    return value;
}

} // namespace

QString ReleaseConfig::resolve_update_manifest_url(const QString &channel) const {
    const QString explicit_url = utf8::trim(update_manifest_url);
    if (!explicit_url.isEmpty())
        return explicit_url;
    QString base = utf8::trim(updates_api_base_url);
    // Every trailing slash goes, so the join below adds exactly one: a base ending in "/v1//" with
    // channel " beta " gives "/v1/update-manifest/beta/stable". A base of slashes alone ends up
    // empty, which is why the emptiness check follows the loop.
    while (base.endsWith(u'/'))
        base.chop(1);
    if (base.isEmpty())
        return {};
    return base + QStringLiteral("/update-manifest/") + channel_name(channel) +
           QStringLiteral("/stable");
}

// True means only that an address can be formed; nothing checks that it is valid or answers.
bool ReleaseConfig::updates_configured_for(const QString &channel) const {
    return !resolve_update_manifest_url(channel).isEmpty();
}

EmbeddedReleaseUrls embedded_release_urls() {
    return {QStringLiteral(SV_EMBEDDED_UPDATES_API_BASE_URL),
            QStringLiteral(SV_EMBEDDED_DOWNLOADS_URL), QStringLiteral(SV_EMBEDDED_WEBSITE_URL)};
}

ReleaseConfig load_release_config() {
    return internal::load_release_config_from(embedded_release_urls());
}

namespace internal {

bool bool_value(const std::optional<json::Json> &value, bool default_value) {
    if (!value)
        return default_value;
    if (value->is_boolean())
        return value->get<bool>();
    // " Off " becomes "off" and is false, while an unlisted word such as "disabled" counts as
    // true.
    const QString text = utf8::trim(values::qtext_form(*value)).toLower();
    return !(text.isEmpty() || text == u"0" || text == u"false" || text == u"no" || text == u"off");
}

ReleaseConfig load_release_config_from(const EmbeddedReleaseUrls &embedded_urls) {
    const json::Json file = load_optional_json(get_release_config_path());

    ReleaseConfig config;
    config.updates_api_base_url =
        embedded(embedded_urls.updates_api_base_url,
                 pick(file, "SORVANELLE_UPDATES_API_BASE_URL", "updates_api_base_url"),
                 "updates_api_base_url");
    config.downloads_url =
        embedded(embedded_urls.downloads_url,
                 pick(file, "SORVANELLE_DOWNLOADS_URL", "downloads_url"), "downloads_url");
    config.website_url =
        embedded(embedded_urls.website_url, pick(file, "SORVANELLE_WEBSITE_URL", "website_url"),
                 "website_url");
    config.update_manifest_url =
        pick(file, "SORVANELLE_UPDATE_MANIFEST_URL", "update_manifest_url");
    config.support_url = pick(file, "SORVANELLE_SUPPORT_URL", "support_url");

    std::optional<json::Json> automatic;
    // The variable is kept as a JSON string, so bool_value judges it by its text; set but empty,
    // it gives false rather than the default, and the file is not consulted.
    if (qEnvironmentVariableIsSet("SORVANELLE_AUTOMATIC_UPDATE_CHECKS")) {
        automatic =
            json::Json(utf8::encode(qEnvironmentVariable("SORVANELLE_AUTOMATIC_UPDATE_CHECKS")));
    } else if (const auto it = file.find("automatic_update_checks"); it != file.end()) {
        // Taken as it stands, not through pick, which treats false as no setting: a false in the
        // file would then fall back to the default and turn the checks on.
        automatic = *it;
    }
    config.automatic_update_checks = bool_value(automatic, true);
    return config;
}

} // namespace internal

} // namespace sv
