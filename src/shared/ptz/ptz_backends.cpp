/*
 * Controls a pan-tilt-zoom camera over ONVIF: a connection picks one media profile, and movement,
 * stop and preset calls then go to the camera under that profile's token. connect() has to succeed
 * first, since the other requests throw without a camera and a token. Failures of those requests
 * reach the caller as PtzBackendError with the cause nested, except in disconnect(), which
 * swallows them. The flag _may_be_moving links the calls: a move sets it, a successful stop or
 * preset recall clears it, and disconnect() reads it to decide whether a last stop is needed.
 */
#include "shared/ptz/ptz_backends.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace sv::video {

namespace {

// Throws `message` + the SOAP layer's text, with that failure nested as the cause.
[[noreturn]] void fail_with(const char *prefix) {
    // Must be called from inside a catch handler: the bare throw below rethrows the exception
    // being handled to get at its text, and with none active it would end the program.
    QString text;
    try {
        throw;
    } catch (const std::exception &error) {
        text = QString::fromUtf8(error.what());
    }
    std::throw_with_nested(PtzBackendError((prefix + text).toStdString()));
}

// Control characters have no place in a preset's name or token, and most cannot be sent in XML.
bool has_control_characters(const QString &text) {
    for (const QChar c : text)
        if (c.category() == QChar::Other_Control)
            return true;
    return !is_xml_text(text);
}

} // namespace

// Nothing is checked here and no request is made; connect() validates host and port.
OnvifBackend::OnvifBackend(const QString &host_, int port_, QString username_, QString password_,
                           AbortFlag abort)
    : host(host_.trimmed())
    , port(port_)
    , username(std::move(username_))
    , _password(std::move(password_))
    , _abort(std::move(abort)) {}

void OnvifBackend::connect() {
    // Our SOAP layer is built in, so the "backend unavailable" case of an optional client
    // cannot arise here.
    if (host.isEmpty())
        throw PtzBackendError("ONVIF camera IP/host is required.");
    // The host goes into every request's address: user info there would be sent as clear-text
    // credentials, and a path or fragment would change where the requests go.
    if (!is_plain_host(host))
        throw PtzBackendError("ONVIF camera IP/host must be a host name or IP address only.");
    if (port <= 0)
        throw PtzBackendError("ONVIF port must be > 0.");
    // Camera and profiles stay in locals until every check has passed, so a failed connect()
    // leaves the members as they were.
    std::unique_ptr<OnvifCamera> camera;
    std::vector<OnvifProfile> profiles;
    try {
        camera = std::make_unique<OnvifCamera>(host, port, username, _password,
                                               ONVIF_TIMEOUT_SECONDS, _abort);
        camera->open();
        profiles = camera->get_profiles();
    } catch (const std::exception &) {
        fail_with("ONVIF connection failed: ");
    }
    if (profiles.empty())
        throw PtzBackendError("ONVIF camera returned no media profiles.");
    // The first profile with a PTZ configuration wins, and the first of the list serves when none
    // has one: for A without, B with and C with, B is chosen.
    const OnvifProfile *chosen = &profiles.front();
    for (const auto &profile : profiles) {
        if (profile.has_ptz_configuration) {
            chosen = &profile;
            break;
        }
    }
    const QString token = chosen->token.trimmed();
    if (token.isEmpty())
        throw PtzBackendError("ONVIF profile token not available.");
    _camera = std::move(camera);
    _profile_token = token;
    _may_be_moving = false;
}

void OnvifBackend::disconnect() {
    // An idle camera gets no request here, so disconnecting from it does not wait on the network.
    if (_camera && !_profile_token.isEmpty() && _may_be_moving) {
        try {
            _camera->stop(_profile_token, true, true,
                          CallLimits{kOnvifDisconnectStopSeconds, false});
        } catch (const std::exception &) {
            // Best effort: the camera is dropped all the same.
        }
    }
    _may_be_moving = false;
    _camera.reset();
    _profile_token.clear();
}

void OnvifBackend::_ensure_connected() const {
    if (!_camera || _profile_token.isEmpty())
        throw PtzBackendError("PTZ backend is not connected.");
}

double OnvifBackend::_clamp_speed(double v) {
    // Tested before the clamp because std::clamp would pass NaN through. Infinity also becomes 0,
    // not full speed, while 1.7 becomes 1.
    if (!std::isfinite(v))
        return 0.0;
    return std::clamp(v, -1.0, 1.0);
}

void OnvifBackend::continuous_move(double pan_speed, double tilt_speed, double zoom_speed) {
    _ensure_connected();
    const double pan = _clamp_speed(pan_speed);
    const double tilt = _clamp_speed(tilt_speed);
    const double zoom = _clamp_speed(zoom_speed);
    // Pan and tilt travel as a pair, zoom on its own, and a part at rest is left out: speeds (0.5,
    // 0, 0) send the pair (0.5, 0) and no zoom.
    std::optional<std::pair<double, double>> pan_tilt;
    std::optional<double> zoom_part;
    if (pan != 0.0 || tilt != 0.0)
        pan_tilt = std::pair{pan, tilt};
    if (zoom != 0.0)
        zoom_part = zoom;
    // All-zero speeds send nothing, so they do not end a movement already running; that takes
    // stop().
    if (!pan_tilt && !zoom_part)
        return;
    // Even a failed request may have reached the camera.
    _may_be_moving = true;
    try {
        _camera->continuous_move(_profile_token, pan_tilt, zoom_part);
    } catch (const std::exception &) {
        fail_with("ONVIF move failed: ");
    }
}

void OnvifBackend::stop() {
    _ensure_connected();
    try {
        _camera->stop(_profile_token, true, true);
    } catch (const std::exception &) {
        fail_with("ONVIF stop failed: ");
    }
    // Reached only when the request succeeded; after a failure the flag stays set and disconnect()
    // tries once more.
    _may_be_moving = false;
}

std::vector<PtzPreset> OnvifBackend::get_presets() {
    _ensure_connected();
    std::vector<OnvifPresetEntry> entries;
    try {
        entries = _camera->get_presets(_profile_token);
    } catch (const std::exception &) {
        fail_with("ONVIF preset list failed: ");
    }
    std::vector<PtzPreset> presets;
    for (const auto &entry : entries) {
        // An entry without a token is dropped, as goto_preset() could not recall it.
        const QString token = entry.token.trimmed();
        if (token.isEmpty())
            continue;
        QString name = entry.name.trimmed();
        if (name.isEmpty())
            name = "Preset " + token;
        presets.push_back({token, name});
    }
    return presets;
}

void OnvifBackend::goto_preset(const QString &preset_token) {
    _ensure_connected();
    const QString token = preset_token.trimmed();
    if (token.isEmpty())
        throw PtzBackendError("Preset token is required.");
    if (has_control_characters(token))
        throw PtzBackendError("Preset token must not contain control characters.");
    try {
        _camera->goto_preset(_profile_token, token);
    } catch (const std::exception &) {
        fail_with("ONVIF goto preset failed: ");
    }
    // The recall replaces a continuous movement with one that ends at the preset.
    _may_be_moving = false;
}

QString OnvifBackend::set_preset(const QString &name, const std::optional<QString> &preset_token) {
    _ensure_connected();
    const QString preset_name = name.trimmed();
    if (preset_name.isEmpty())
        throw PtzBackendError("Preset name is required.");
    if (has_control_characters(preset_name))
        throw PtzBackendError("Preset name must not contain control characters.");
    // A missing token and a blank one both become the empty string.
    const QString token = preset_token.value_or(QString()).trimmed();
    if (has_control_characters(token))
        throw PtzBackendError("Preset token must not contain control characters.");
    QString answer;
    try {
        answer = _camera->set_preset(_profile_token, preset_name, token);
    } catch (const std::exception &) {
        fail_with("ONVIF set preset failed: ");
    }
    // The camera's answer takes precedence over the token passed in, which is returned only when
    // the answer is empty.
    if (!answer.isEmpty())
        return answer.trimmed();
    return token;
}

} // namespace sv::video
