#pragma once
// A small ONVIF SOAP 1.2 client: one blocking HTTP POST per operation through libcurl, requests
// written with QXmlStreamWriter, answers read with QXmlStreamReader into a small element tree,
// every request signed with a WS-Security UsernameToken (password digest) when a user name is set.
// Not thread-safe: one object is used from one thread at a time (the PTZ worker thread). A
// transfer in progress ends early when the shared abort flag is raised from any thread.

#include <QByteArray>
#include <QString>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace sv::video {

// Any failure of a SOAP exchange: network, HTTP, SOAP fault, time limit, unreadable answer.
// The message never contains the password.
class SoapError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One element of an answer: local name, attributes by local name, text, children in order.
struct XmlElement {
    QString name;
    std::vector<std::pair<QString, QString>> attributes;
    QString text;
    std::vector<XmlElement> children;

    const XmlElement *child(const QString &local_name) const;
    std::vector<const XmlElement *> children_named(const QString &local_name) const;
    QString attribute(const QString &local_name) const;
};

// Base64(SHA-1(nonce + created + password)), the UsernameToken password digest.
QString password_digest(const QByteArray &nonce, const QString &created, const QString &password);

using AbortFlag = std::shared_ptr<const std::atomic<bool>>;

class SoapClient {
public:
    SoapClient(QString username, QString password, double timeout_seconds, AbortFlag abort = {});

    // Posts an envelope holding `body_xml` (a serialised element, namespaces declared on the
    // envelope: tds, trt, tptz, tt) to `url`; gives the first element inside the answer's Body.
    XmlElement call(const QString &url, const QByteArray &body_xml, const QString &action) const;

    // The complete envelope as sent; `nonce` and `created` fixed for tests.
    QByteArray envelope(const QByteArray &body_xml, const QByteArray &nonce,
                        const QString &created) const;

private:
    QString _username;
    QString _password;
    double _timeout_seconds;
    AbortFlag _abort;
};

struct OnvifProfile {
    QString token;
    bool has_ptz_configuration = false;
};

struct OnvifPresetEntry {
    QString token;
    QString name;
};

// The camera's device, media and PTZ services. open() finds the service addresses through the
// device service's GetCapabilities; the other calls need a successful open().
class OnvifCamera {
public:
    OnvifCamera(const QString &host, int port, const QString &username, const QString &password,
                double timeout_seconds, AbortFlag abort = {});

    void open();
    std::vector<OnvifProfile> get_profiles() const;
    void continuous_move(const QString &profile_token,
                         std::optional<std::pair<double, double>> pan_tilt,
                         std::optional<double> zoom) const;
    void stop(const QString &profile_token, bool pan_tilt, bool zoom) const;
    std::vector<OnvifPresetEntry> get_presets(const QString &profile_token) const;
    void goto_preset(const QString &profile_token, const QString &preset_token) const;
    QString set_preset(const QString &profile_token, const QString &preset_name,
                       const QString &preset_token) const;

private:
    SoapClient _client;
    QString _device_url;
    QString _media_url;
    QString _ptz_url;
};

} // namespace sv::video
