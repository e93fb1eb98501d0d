#include "manifest_server.h"

#include <QFile>
#include <QHostAddress>
#include <QSslConfiguration>
#include <QSslSocket>

namespace sv::test {

namespace {

QByteArray read_all(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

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

ManifestServer::ManifestServer(const QString &cert_pem_path, const QString &key_pem_path,
                               QObject *parent)
    : QObject(parent) {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(QSslCertificate(read_all(cert_pem_path), QSsl::Pem));
    config.setPrivateKey(QSslKey(read_all(key_pem_path), QSsl::Rsa, QSsl::Pem));
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    _server.setSslConfiguration(config);
    connect(&_server, &QSslServer::pendingConnectionAvailable, this,
            &ManifestServer::_on_connection);
}

bool ManifestServer::listen() {
    const QSslConfiguration config = _server.sslConfiguration();
    if (config.localCertificate().isNull() || config.privateKey().isNull())
        return false;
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

void ManifestServer::_on_connection() {
    while (QTcpSocket *pending = _server.nextPendingConnection()) {
        auto *socket = qobject_cast<QSslSocket *>(pending);
        if (!socket) {
            pending->deleteLater();
            continue;
        }
        socket->setParent(this);
        connect(socket, &QSslSocket::readyRead, this, [this, socket] { _on_ready_read(socket); });
        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        if (socket->bytesAvailable() > 0)
            _on_ready_read(socket);
    }
}

void ManifestServer::_on_ready_read(QSslSocket *socket) {
    QByteArray buffer = socket->property("sv_request").toByteArray() + socket->readAll();
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        socket->setProperty("sv_request", buffer);
        return;
    }
    socket->setProperty("sv_request", QByteArray());
    _request_heads.append(buffer.left(end));
    emit request_received();
    if (_silent)
        return;
    const QList<QByteArray> request_line = buffer.left(buffer.indexOf("\r\n")).split(' ');
    if (!_redirect_location.isEmpty() && request_line.size() > 1 &&
        request_line[1] == _redirect_path) {
        socket->write("HTTP/1.1 302 Found\r\nLocation: " + _redirect_location +
                      "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
        return;
    }
    QByteArray response =
        "HTTP/1.1 " + QByteArray::number(_status) + ' ' + reason_phrase(_status) + "\r\n";
    response += "Content-Type: " + _content_type + "\r\n";
    if (_declare_length)
        response += "Content-Length: " + QByteArray::number(_body.size()) + "\r\n";
    response += "Connection: close\r\n\r\n";
    response += _body;
    socket->write(response);
    socket->disconnectFromHost();
}

} // namespace sv::test
