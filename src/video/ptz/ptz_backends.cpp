/*
 * Turns PTZ commands into calls on an ONVIF camera object, and that object's failures into
 * PtzBackendError texts. connect() must succeed first: it picks the media profile whose token the
 * later commands pass along, and without it they throw. Names and tokens given by the caller are
 * trimmed and tested before the camera is asked.
 */
#include "video/ptz/ptz_backends.h"

#include <cmath>
#include <exception>

namespace sv::video {

namespace {

// Throws `message` + the SOAP layer's text, with that failure nested as the cause.
[[noreturn]] void fail_with(const char *prefix) {
    QString text;
    try {
        // Rethrows the exception the caller is handling to reach its text, so this may run only
        // inside a catch block; with nothing being handled, a bare throw ends the process.
        throw;
    } catch (const std::exception &error) {
        text = QString::fromUtf8(error.what());
    }
    // The inner handler has ended here, so the caller's exception is the current one again and
    // becomes the nested cause.
    std::throw_with_nested(PtzBackendError((prefix + text).toStdString()));
}

} // namespace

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
    if (port <= 0)
        throw PtzBackendError("ONVIF port must be > 0.");
    // Camera and profiles stay local until every check has passed; a failed attempt leaves the
    // members as they were, and the new camera object goes with the scope.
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
    // The first profile with a PTZ configuration wins; if none has one, the first of the list is
    // used all the same.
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
}

void OnvifBackend::disconnect() {
    _camera.reset();
    _profile_token.clear();
}

void OnvifBackend::_ensure_connected() const {
    if (!_camera || _profile_token.isEmpty())
        throw PtzBackendError("PTZ backend is not connected.");
}

// Limits a speed to the range -1.0 to 1.0: 1.7 gives 1.0, -3.0 gives -1.0 and 0.4 stays.
double OnvifBackend::_clamp_speed(double v) {
    // NaN compares false both ways, so the bound order makes it come out as 1.0.
    const double upper = v < 1.0 ? v : 1.0;
    return -1.0 > upper ? -1.0 : upper;
}

void OnvifBackend::continuous_move(double pan_speed, double tilt_speed, double zoom_speed) {
    _ensure_connected();
    const double pan = _clamp_speed(pan_speed);
    const double tilt = _clamp_speed(tilt_speed);
    const double zoom = _clamp_speed(zoom_speed);
    // Pan and tilt travel together, so 0.5 and 0.0 go out as a pair, while a zoom of 0.0 is left
    // out. With all three at zero nothing is sent: ending a movement takes stop().
    std::optional<std::pair<double, double>> pan_tilt;
    std::optional<double> zoom_part;
    if (pan != 0.0 || tilt != 0.0)
        pan_tilt = std::pair{pan, tilt};
    if (zoom != 0.0)
        zoom_part = zoom;
    if (!pan_tilt && !zoom_part)
        return;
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
        // goto_preset() refuses an empty token, so an entry without one is dropped; one without a
        // name is listed as, say, "Preset 3" for token 3.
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
    try {
        _camera->goto_preset(_profile_token, token);
    } catch (const std::exception &) {
        fail_with("ONVIF goto preset failed: ");
    }
}

QString OnvifBackend::set_preset(const QString &name, const std::optional<QString> &preset_token) {
    _ensure_connected();
    const QString preset_name = name.trimmed();
    if (preset_name.isEmpty())
        throw PtzBackendError("Preset name is required.");
    const QString token = preset_token.value_or(QString()).trimmed();
    QString answer;
    try {
        answer = _camera->set_preset(_profile_token, preset_name, token);
    } catch (const std::exception &) {
        fail_with("ONVIF set preset failed: ");
    }
    // If the camera answers with no token, the one passed in is returned, which is empty when the
    // caller gave none.
    if (!answer.isEmpty())
        return answer.trimmed();
    return token;
}

} // namespace sv::video
