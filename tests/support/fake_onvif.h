#pragma once
// A fake ONVIF camera for tests: a tiny HTTP/1.1 server on a loopback address (port chosen by the
// system) that answers the device, media and PTZ SOAP operations with canned XML, records every
// request in arrival order, checks the WS-Security UsernameToken digest, and can answer an
// operation with a SOAP fault or a redirect, or hold its answer until released. Each connection
// is served on a thread of its own, so a held answer does not keep later requests waiting; every
// public member is thread-safe.

#include <QByteArray>
#include <QList>
#include <QString>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace sv::test {

class FakeOnvif {
public:
    struct Request {
        QString operation; // local name of the first element in the SOAP body
        QByteArray target; // the request line's target, e.g. "/onvif/ptz_service"
        QByteArray head;   // request line and header lines as received
        QByteArray body;   // the whole envelope as received
        bool auth_ok = false;
    };

    // Listens on `address`, "127.0.0.1" or "::1"; throws std::runtime_error when it cannot.
    FakeOnvif(const QString &username, const QString &password,
              const QString &address = QStringLiteral("127.0.0.1"));
    ~FakeOnvif();
    FakeOnvif(const FakeOnvif &) = delete;
    FakeOnvif &operator=(const FakeOnvif &) = delete;

    quint16 port() const { return _port; }
    // "http://127.0.0.1:<port>" (or "http://[::1]:<port>").
    QByteArray base_url() const;

    // Elements inside GetProfilesResponse / GetPresetsResponse, e.g.
    // <trt:Profiles token="a"><tt:PTZConfiguration/></trt:Profiles>.
    void set_profiles_xml(const QByteArray &xml);
    void set_presets_xml(const QByteArray &xml);
    // The PresetToken that SetPreset answers with (empty: an empty element).
    void set_stored_token(const QString &token);
    // What GetCapabilities reports before "/onvif/media_service" and "/onvif/ptz_service"
    // (default: base_url()).
    void set_service_base(const QByteArray &base);
    // Answer `operation` with HTTP 500 and a SOAP fault carrying `reason`.
    void fail(const QString &operation, const QString &reason);
    // Answer `operation` with HTTP 302 pointing at `location`.
    void redirect(const QString &operation, const QByteArray &location);
    // Hold every answer to `operation` until release() (or the server ends).
    void stall(const QString &operation);
    void release();
    int stalled() const;

    std::vector<Request> requests() const;
    QStringList operations() const;
    void clear_requests();

private:
    void _serve();
    void _handle(int fd);
    QByteArray _answer(const Request &request, int *status, QByteArray *extra_headers);

    QString _username;
    QString _password;
    QString _address;
    int _listen_fd = -1;
    int _wake_pipe[2] = {-1, -1};
    quint16 _port = 0;
    std::thread _thread;
    std::vector<std::thread> _connections; // accept thread only

    mutable std::mutex _lock;
    std::condition_variable _released;
    bool _stopping = false;
    int _stalled = 0;
    unsigned _release_generation = 0;
    QByteArray _profiles_xml;
    QByteArray _presets_xml;
    QString _stored_token;
    QByteArray _service_base;
    std::map<QString, QString> _failures;
    std::map<QString, QByteArray> _redirects;
    std::set<QString> _stalls;
    std::vector<Request> _requests;
};

} // namespace sv::test
