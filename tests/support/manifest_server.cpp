/*
 * Serves canned HTTP responses over TLS from two listeners that share one set of settings. Each
 * connection gathers bytes until a request head is complete, then the head is recorded and
 * announced before an answer is chosen. Silence comes first, then a matching redirect, then the
 * raw bytes, then the configured response. Progress is kept in dynamic properties on the socket,
 * so it disappears with the connection. Redirects leave the connection open, while the other
 * answers close it.
 */
#include "manifest_server.h"

#include <QFile>
#include <QHostAddress>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>

namespace sv::test {

namespace {

// An unreadable file gives an empty array, hence a null certificate or key, which listen() turns
// into false.
QByteArray read_all(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Covers the listed codes only; others get a filler phrase, as clients act on the number.
QByteArray reason_phrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

} // namespace

// Only prepares the two listeners; no port is bound until listen(). The key must be RSA in PEM
// form.
ManifestServer::ManifestServer(const QString &cert_pem_path, const QString &key_pem_path,
                               QObject *parent)
    : QObject(parent) {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(QSslCertificate(read_all(cert_pem_path), QSsl::Pem));
    config.setPrivateKey(QSslKey(read_all(key_pem_path), QSsl::Rsa, QSsl::Pem));
    // Clients are not asked for a certificate.
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    for (QSslServer *server : {&_server, &_server_v6}) {
        server->setSslConfiguration(config);
        connect(server, &QSslServer::pendingConnectionAvailable, this,
                [this, server] { _on_connection(server); });
    }
}

bool ManifestServer::listen() {
    const QSslConfiguration config = _server.sslConfiguration();
    if (config.localCertificate().isNull() || config.privateKey().isNull())
        return false;
    // The same port on both loopbacks, so that a name that resolves to either reaches this
    // server; a port taken on ::1 is given up for another pair.
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (!_server.listen(QHostAddress::LocalHost, 0))
            return false;
        if (_server_v6.listen(QHostAddress::LocalHostIPv6, _server.serverPort()))
            return true;
        // Any error other than a taken port means that another port would not help, so IPv4 alone
        // counts as success.
        if (_server_v6.serverError() != QAbstractSocket::AddressInUseError)
            return true; // no IPv6 loopback here
        _server.close();
    }
    // Eight ports in a row were taken on ::1, so settle for IPv4 alone.
    return _server.listen(QHostAddress::LocalHost, 0);
}

QString ManifestServer::url(const QString &path) const {
    return QStringLiteral("https://127.0.0.1:%1%2").arg(port()).arg(path);
}

void ManifestServer::set_response(int status, const QByteArray &body,
                                  const QByteArray &content_type) {
    _status = status;
    _body = body;
    _content_type = content_type;
}

void ManifestServer::_on_connection(QSslServer *server) {
    // Drains the queue, since several connections may be waiting by the time the signal is
    // handled.
    while (QTcpSocket *pending = server->nextPendingConnection()) {
        auto *socket = qobject_cast<QSslSocket *>(pending);
        if (!socket) {
            pending->deleteLater();
            continue;
        }
        socket->setParent(this);
        connect(socket, &QSslSocket::readyRead, this, [this, socket] { _on_ready_read(socket); });
        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        // Bytes that arrived before readyRead was connected would raise no signal of their own,
        // and the request would wait forever.
        if (socket->bytesAvailable() > 0)
            _on_ready_read(socket);
    }
}

void ManifestServer::_on_ready_read(QSslSocket *socket) {
    // One request per connection: what a client sends on a connection being closed (reusing it
    // before it has seen the close) never reached the service, and the client sends it again.
    if (socket->property("sv_answered").toBool()) {
        socket->readAll();
        return;
    }
    // A head may come in pieces, so each read is appended to what earlier ones left over.
    QByteArray buffer = socket->property("sv_request").toByteArray() + socket->readAll();
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        socket->setProperty("sv_request", buffer);
        return;
    }
    // Keeps what follows the blank line as the start of the next request on this connection.
    socket->setProperty("sv_request", buffer.mid(end + 4));
    _request_heads.append(buffer.left(end));
    // Emitted before the settings are consulted, so a directly connected slot can still change the
    // answer to this very request.
    emit request_received();
    if (_silent)
        return;
    // "GET /a HTTP/1.1" splits into three parts, the second being the redirect key. The match is
    // exact and includes any query string.
    const QList<QByteArray> request_line = buffer.left(buffer.indexOf("\r\n")).split(' ');
    if (request_line.size() > 1 && _redirects.contains(request_line[1])) {
        // Kept alive, as services do: the next hop may come on this connection.
        socket->write("HTTP/1.1 302 Found\r\nLocation: " + _redirects.value(request_line[1]) +
                      "\r\nContent-Length: 0\r\n\r\n");
        // The next request may already have been read along with this one, and no new readyRead
        // would announce it. The call picks it up from sv_request.
        if (buffer.size() > end + 4)
            _on_ready_read(socket);
        return;
    }
    if (_raw) {
        // Splits the test's bytes after the blank line so that only the body drips: "HTTP/1.1 200
        // OK\r\n\r\nhi" is cut at 15 + 4 = 19. Without a blank line everything counts as head and
        // goes at once.
        const qsizetype head_end = _raw->indexOf("\r\n\r\n");
        const qsizetype split = head_end < 0 ? _raw->size() : head_end + 4;
        _send(socket, _raw->left(split), _raw->mid(split));
        return;
    }
    QByteArray head =
        "HTTP/1.1 " + QByteArray::number(_status) + ' ' + reason_phrase(_status) + "\r\n";
    head += "Content-Type: " + _content_type + "\r\n";
    // When no length is declared, the close of the connection is what marks the end of the body.
    if (_declare_length)
        head += "Content-Length: " + QByteArray::number(_body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    _send(socket, head, _body);
}

void ManifestServer::_send(QSslSocket *socket, const QByteArray &head, const QByteArray &body) {
    // Set before anything is written, so that later input on this socket is discarded rather than
    // recorded or answered.
    socket->setProperty("sv_answered", true);
    socket->write(head);
    // An empty body must take this path: the drip counts a byte before comparing with the size, so
    // it would never match zero. disconnectFromHost() still sends what is queued before closing.
    if (_drip.count() <= 0 || body.isEmpty()) {
        socket->write(body);
        socket->disconnectFromHost();
        return;
    }
    // One byte per tick; the timer goes with the socket when the client hangs up.
    auto *timer = new QTimer(socket);
    timer->setInterval(_drip);
    // The body is captured by value, so a later set_response() does not alter a drip in progress.
    // With "{}" the first tick sends "{", the second sends "}", brings `sent` to 2 and closes.
    connect(timer, &QTimer::timeout, socket, [socket, timer, body, sent = qsizetype(0)]() mutable {
        if (socket->state() != QAbstractSocket::ConnectedState) {
            timer->stop();
            return;
        }
        socket->write(body.mid(sent++, 1));
        if (sent == body.size()) {
            timer->stop();
            socket->disconnectFromHost();
        }
    });
    timer->start();
}

} // namespace sv::test
