#pragma once
// A small ONVIF SOAP 1.2 client: one blocking HTTP POST per operation through libcurl, requests
// written with QXmlStreamWriter, answers read with QXmlStreamReader into a small element tree,
// every request signed with a WS-Security UsernameToken (password digest) when a user name is set.
// Not thread-safe: one object is used from one thread at a time (the PTZ worker thread). A
// transfer in progress ends within a few tens of milliseconds when the shared abort flag is
// raised from any thread, and no transfer starts while it is raised.
//
// Every request goes to the host and port the camera was configured with: the service
// addresses a camera reports contribute only their path, and redirects are never followed, so a
// camera behind a port forward can be driven and a device cannot send the signed requests
// elsewhere.

#include <QByteArray>
#include <QString>
#include <QUrl>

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

// True when XML 1.0 can carry every character of `text`.
bool is_xml_text(const QString &text);

// True when `host` is a host name, an IPv4 address or an IPv6 literal (with or without its
// brackets) and nothing else: no user info, port, path, query, fragment, white space or control
// characters.
bool is_plain_host(const QString &host);

// Reads a camera's answer: the first element inside the envelope's Body (an empty element for an
// empty Body), or nothing when the bytes hold no element. A SOAP fault (its reason as the message),
// an envelope without a Body, and unreadable or too deeply nested XML throw SoapError.
std::optional<XmlElement> parse_soap_answer(const QByteArray &answer);

using AbortFlag = std::shared_ptr<const std::atomic<bool>>;

// The limits of one exchange: the connect and whole-transfer time limit, and whether the shared
// abort flag ends it.
struct CallLimits {
    double timeout_seconds = 0.0;
    bool abortable = true;
};

class SoapClient {
public:
    SoapClient(QString username, QString password, double timeout_seconds, AbortFlag abort = {});

    // Posts an envelope holding `body_xml` (a serialised element, namespaces declared on the
    // envelope: tds, trt, tptz, tt) to `url`; gives the first element inside the answer's Body.
    XmlElement call(const QUrl &url, const QByteArray &body_xml, const QString &action) const;
    XmlElement call(const QUrl &url, const QByteArray &body_xml, const QString &action,
                    CallLimits limits) const;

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

// The camera's device, media and PTZ services. open() learns the paths of the media and PTZ
// services through the device service's GetCapabilities; the other calls need a successful
// open(). Texts that XML cannot carry are refused with a SoapError before anything is sent.
class OnvifCamera {
public:
    // Throws SoapError when `host` is not a plain host (is_plain_host) or `port` is out of range.
    OnvifCamera(const QString &host, int port, const QString &username, const QString &password,
                double timeout_seconds, AbortFlag abort = {});

    void open();
    std::vector<OnvifProfile> get_profiles() const;
    void continuous_move(const QString &profile_token,
                         std::optional<std::pair<double, double>> pan_tilt,
                         std::optional<double> zoom) const;
    // `limits`, when given, replace the camera's own time limit and abort rule for this call.
    void stop(const QString &profile_token, bool pan_tilt, bool zoom,
              std::optional<CallLimits> limits = std::nullopt) const;
    std::vector<OnvifPresetEntry> get_presets(const QString &profile_token) const;
    void goto_preset(const QString &profile_token, const QString &preset_token) const;
    QString set_preset(const QString &profile_token, const QString &preset_name,
                       const QString &preset_token) const;

private:
    SoapClient _client;
    QUrl _device_url;
    QUrl _media_url;
    QUrl _ptz_url;
};

} // namespace sv::video
