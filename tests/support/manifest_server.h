#pragma once
// An HTTPS update service for tests: a QSslServer on 127.0.0.1 (port chosen by the system) that
// answers every request with one configured HTTP response, or accepts and never answers.
// Lives on the thread that created it (the test's GUI thread); no locks.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QString>

namespace sv::test {

class ManifestServer : public QObject {
    Q_OBJECT
public:
    // The certificate and key in PEM files, e.g. the test data of the update suites.
    ManifestServer(const QString &cert_pem_path, const QString &key_pem_path,
                   QObject *parent = nullptr);

    // Listens on 127.0.0.1; false when the certificate or key is unusable or binding fails.
    bool listen();
    quint16 port() const { return _server.serverPort(); }
    // https://127.0.0.1:<port><path>
    QString url(const QString &path = QStringLiteral("/update-manifest.json")) const;

    void set_response(int status, const QByteArray &body,
                      const QByteArray &content_type = "application/json");
    // Accept connections and read requests, but never answer.
    void set_silent(bool silent) { _silent = silent; }
    // Whether the response declares its body's length (else the end of the connection ends it).
    void set_declare_length(bool declare) { _declare_length = declare; }
    // A request for `path` is answered with a 302 redirect to `location` (instead of the
    // configured response); an empty location ends that.
    void set_redirect(const QByteArray &path, const QByteArray &location) {
        _redirect_path = path;
        _redirect_location = location;
    }

    // The request line and headers of every request received, in order.
    const QList<QByteArray> &request_heads() const { return _request_heads; }

signals:
    void request_received();

private:
    void _on_connection();
    void _on_ready_read(QSslSocket *socket);

    QSslServer _server;
    bool _silent = false;
    bool _declare_length = true;
    int _status = 200;
    QByteArray _body = "{}";
    QByteArray _content_type = "application/json";
    QByteArray _redirect_path;
    QByteArray _redirect_location;
    QList<QByteArray> _request_heads;
};

} // namespace sv::test
