#pragma once
// An HTTPS update service for tests: a QSslServer on 127.0.0.1 (port chosen by the system), and
// on ::1 at the same port where the machine has IPv6 loopback, that answers every request with
// one configured HTTP response, redirects chosen paths, sends raw bytes of the test's own, drips
// its response, or accepts and never answers. Lives on the thread that created it (the test's
// GUI thread); no locks.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QString>

#include <chrono>
#include <optional>

namespace sv::test {

class ManifestServer : public QObject {
    Q_OBJECT
public:
    // The certificate and key in PEM files, e.g. the test data of the update suites.
    ManifestServer(const QString &cert_pem_path, const QString &key_pem_path,
                   QObject *parent = nullptr);

    // Listens on 127.0.0.1, and on ::1 at the same port when it can; false when the certificate
    // or key is unusable or binding 127.0.0.1 fails.
    bool listen();
    quint16 port() const { return _server.serverPort(); }
    // Whether ::1 answers too (https://[::1]:<port>).
    bool listens_on_ipv6() const { return _server_v6.isListening(); }
    // https://127.0.0.1:<port><path>
    QString url(const QString &path = QStringLiteral("/update-manifest.json")) const;

    void set_response(int status, const QByteArray &body,
                      const QByteArray &content_type = "application/json");
    // Sends exactly these bytes (status line, headers and body) in place of the configured
    // response, then closes; nothing resets it.
    void set_raw_response(const QByteArray &bytes) { _raw = bytes; }
    void clear_raw_response() { _raw.reset(); }
    // Accept connections and read requests, but never answer.
    void set_silent(bool silent) { _silent = silent; }
    // Whether the response declares its body's length (else the end of the connection ends it).
    void set_declare_length(bool declare) { _declare_length = declare; }
    // The head of the response goes at once, its body one byte per interval (zero: all at once).
    void set_drip_interval(std::chrono::milliseconds interval) { _drip = interval; }
    // A request for `path` is answered with a 302 redirect to `location` (instead of the
    // configured response).
    void add_redirect(const QByteArray &path, const QByteArray &location) {
        _redirects.insert(path, location);
    }
    void clear_redirects() { _redirects.clear(); }

    // The request line and headers of every request received, in order.
    const QList<QByteArray> &request_heads() const { return _request_heads; }

signals:
    void request_received();

private:
    void _on_connection(QSslServer *server);
    void _on_ready_read(QSslSocket *socket);
    void _send(QSslSocket *socket, const QByteArray &head, const QByteArray &body);

    QSslServer _server;
    QSslServer _server_v6;
    bool _silent = false;
    bool _declare_length = true;
    std::chrono::milliseconds _drip{0};
    int _status = 200;
    QByteArray _body = "{}";
    QByteArray _content_type = "application/json";
    std::optional<QByteArray> _raw;
    QMap<QByteArray, QByteArray> _redirects;
    QList<QByteArray> _request_heads;
};

} // namespace sv::test
