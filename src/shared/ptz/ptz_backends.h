#pragma once
// Camera backends for PTZ control: the error type every backend failure reaches the operator
// through, the preset record, the abstract backend and its ONVIF implementation. A backend holds
// no lock and is used from one thread at a time (the PTZ worker thread); each camera operation
// blocks that thread for at most the transport's time limits.

#include "shared/ptz/soap_client.h"

#include <QString>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace sv::video {

// Its message is shown to the operator unchanged. A failure of the SOAP layer is attached as the
// nested exception.
class PtzBackendError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PtzPreset {
    QString token;
    QString name;
    bool operator==(const PtzPreset &) const = default;
};

// Both time limits of every SOAP exchange (connect and whole transfer), in seconds.
inline constexpr double ONVIF_TIMEOUT_SECONDS = 8.0;

// The time limit of the best-effort Stop that disconnecting a camera that may be moving sends.
inline constexpr double kOnvifDisconnectStopSeconds = 0.5;

class PtzBackend {
public:
    PtzBackend() = default;
    virtual ~PtzBackend() = default;
    PtzBackend(const PtzBackend &) = delete;
    PtzBackend &operator=(const PtzBackend &) = delete;

    virtual void connect() = 0;
    virtual void disconnect() = 0;
    virtual void continuous_move(double pan_speed, double tilt_speed, double zoom_speed) = 0;
    virtual void stop() = 0;
    virtual std::vector<PtzPreset> get_presets() = 0;
    virtual void goto_preset(const QString &preset_token) = 0;
    virtual QString set_preset(const QString &name,
                               const std::optional<QString> &preset_token = std::nullopt) = 0;
};

// Disconnecting sends a best-effort Stop (kOnvifDisconnectStopSeconds, errors ignored, not
// ended by the abort flag) when the last movement request may have left the camera moving, so a
// camera never keeps moving after its backend is dropped.
class OnvifBackend : public PtzBackend {
public:
    // No I/O here. `abort`, when given and raised, ends a transfer in progress early.
    explicit OnvifBackend(const QString &host, int port = 80, QString username = {},
                          QString password = {}, AbortFlag abort = {});

    void connect() override;
    void disconnect() override;
    void continuous_move(double pan_speed, double tilt_speed, double zoom_speed) override;
    void stop() override;
    std::vector<PtzPreset> get_presets() override;
    void goto_preset(const QString &preset_token) override;
    QString set_preset(const QString &name,
                       const std::optional<QString> &preset_token = std::nullopt) override;

    // Limits a speed to -1..1; a speed that is not finite counts as 0.
    static double _clamp_speed(double v);

    const QString host;
    const int port;
    const QString username;

private:
    void _ensure_connected() const;

    QString _password;
    AbortFlag _abort;
    std::unique_ptr<OnvifCamera> _camera; // also serves the media and PTZ services
    QString _profile_token;
    // A ContinuousMove was sent and no Stop or preset recall has ended it since.
    bool _may_be_moving = false;
};

} // namespace sv::video
