#pragma once
// A fake ONVIF camera for tests: a tiny HTTP/1.1 server on 127.0.0.1 (port chosen by the system)
// that answers the device, media and PTZ SOAP operations with canned XML, records every request,
// checks the WS-Security UsernameToken digest, and can answer an operation with a SOAP fault or
// hold its answer until released. Serves one connection at a time on a thread of its own; every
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
        QByteArray body;   // the whole envelope as received
        bool auth_ok = false;
    };

    FakeOnvif(const QString &username, const QString &password);
    ~FakeOnvif();
    FakeOnvif(const FakeOnvif &) = delete;
    FakeOnvif &operator=(const FakeOnvif &) = delete;

    quint16 port() const { return _port; }

    // Elements inside GetProfilesResponse / GetPresetsResponse, e.g.
    // <trt:Profiles token="a"><tt:PTZConfiguration/></trt:Profiles>.
    void set_profiles_xml(const QByteArray &xml);
    void set_presets_xml(const QByteArray &xml);
    // The PresetToken that SetPreset answers with (empty: an empty element).
    void set_stored_token(const QString &token);
    // Answer `operation` with HTTP 500 and a SOAP fault carrying `reason`.
    void fail(const QString &operation, const QString &reason);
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
    QByteArray _answer(const Request &request, int *status);

    QString _username;
    QString _password;
    int _listen_fd = -1;
    int _wake_pipe[2] = {-1, -1};
    quint16 _port = 0;
    std::thread _thread;

    mutable std::mutex _lock;
    std::condition_variable _released;
    bool _stopping = false;
    int _stalled = 0;
    unsigned _release_generation = 0;
    QByteArray _profiles_xml;
    QByteArray _presets_xml;
    QString _stored_token;
    std::map<QString, QString> _failures;
    std::set<QString> _stalls;
    std::vector<Request> _requests;
};

} // namespace sv::test
