/*
 * Answers SOAP requests over HTTP with canned XML. The constructor binds the socket, learns its
 * port and starts the accept thread, which gives each connection a thread of its own; that thread
 * reads one request, records it, waits if its operation is held, and writes one answer before the
 * socket closes. Settings, the request log and the hold state share one mutex, so a test may
 * change them while requests are in flight. The threads also poll a wake pipe, through which the
 * destructor ends them.
 */
#include "support/fake_onvif.h"

#include <QCryptographicHash>
#include <QXmlStreamReader>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace sv::test {

namespace {

// A send may take only part of the data, so this loops until all of it is handed over.
// MSG_NOSIGNAL turns a peer that has hung up into an error return; without it SIGPIPE would end
// the whole test process.
bool send_all(int fd, const QByteArray &data) {
    qsizetype sent = 0;
    while (sent < data.size()) {
        const ssize_t n =
            ::send(fd, data.constData() + sent, size_t(data.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

// Declares the prefixes env, tds, trt, tptz and tt once, so that the fragments passed in,
// including those set by a test, can use them undeclared. The body goes in unescaped and has to be
// well-formed XML.
QByteArray envelope(const QByteArray &body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\""
           " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\""
           " xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\""
           " xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\""
           " xmlns:tt=\"http://www.onvif.org/ver10/schema\"><env:Body>" +
           body + "</env:Body></env:Envelope>";
}

// The reason is escaped, so a "<" or "&" in it reaches the client as text and does not break the
// XML.
QByteArray fault(const QString &reason) {
    return envelope("<env:Fault><env:Code><env:Value>env:Sender</env:Value></env:Code>"
                    "<env:Reason><env:Text xml:lang=\"en\">" +
                    reason.toHtmlEscaped().toUtf8() + "</env:Text></env:Reason></env:Fault>");
}

// A field stays empty when its element is absent; _handle() relies on that to refuse a login
// without a nonce or a creation time.
struct Parsed {
    QString operation;
    QString username, password, nonce, created;
};

// Makes one forward pass over the start elements and compares local names, so the client's choice
// of prefixes does not matter. Malformed XML ends the loop, and what was gathered up to there is
// returned.
Parsed parse(const QByteArray &body) {
    Parsed parsed;
    QXmlStreamReader reader(body);
    bool in_body = false;
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QString name = reader.name().toString();
        // This comes before the name checks, so the first element inside the body is taken as the
        // operation whatever it is called.
        if (in_body && parsed.operation.isEmpty()) {
            parsed.operation = name;
            continue;
        }
        if (name == QLatin1String("Body"))
            in_body = true;
        else if (name == QLatin1String("Username"))
            parsed.username = reader.readElementText();
        else if (name == QLatin1String("Password"))
            parsed.password = reader.readElementText();
        else if (name == QLatin1String("Nonce"))
            parsed.nonce = reader.readElementText();
        else if (name == QLatin1String("Created"))
            parsed.created = reader.readElementText();
    }
    return parsed;
}

} // namespace

// When listening fails, no thread runs yet and the destructor will not run for a constructor that
// throws, so the socket is closed by hand here. The pipe is created last in the chain, so a
// failure never leaves one open.
FakeOnvif::FakeOnvif(const QString &username, const QString &password, const QString &address)
    : _username(username)
    , _password(password)
    , _address(address)
    , _profiles_xml("<trt:Profiles token=\"profile_1\"><tt:Name>Main</tt:Name>"
                    "<tt:PTZConfiguration token=\"ptz\"/></trt:Profiles>")
    , _presets_xml("<tptz:Preset token=\"1\"><tt:Name>Door</tt:Name></tptz:Preset>")
    , _stored_token("new_token") {
    const bool v6 = address.contains(QLatin1Char(':'));
    _listen_fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed storage leaves the port at 0, which makes bind() pick a free one; getsockname() then
    // reads back which.
    sockaddr_storage storage{};
    socklen_t length = 0;
    bool bound = false;
    if (_listen_fd >= 0 && v6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&storage);
        a->sin6_family = AF_INET6;
        length = sizeof *a;
        bound = ::inet_pton(AF_INET6, address.toLatin1().constData(), &a->sin6_addr) == 1;
    } else if (_listen_fd >= 0) {
        auto *a = reinterpret_cast<sockaddr_in *>(&storage);
        a->sin_family = AF_INET;
        length = sizeof *a;
        bound = ::inet_pton(AF_INET, address.toLatin1().constData(), &a->sin_addr) == 1;
    }
    auto *any = reinterpret_cast<sockaddr *>(&storage);
    if (!bound || ::bind(_listen_fd, any, length) != 0 || ::listen(_listen_fd, 16) != 0 ||
        ::getsockname(_listen_fd, any, &length) != 0 || ::pipe2(_wake_pipe, O_CLOEXEC) != 0) {
        if (_listen_fd >= 0)
            ::close(_listen_fd);
        throw std::runtime_error("fake ONVIF device cannot listen");
    }
    _port = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port
                     : reinterpret_cast<sockaddr_in *>(&storage)->sin_port);
    // Set before the thread starts, so it needs no lock here.
    _service_base = base_url();
    _thread = std::thread([this] { _serve(); });
}

// An IPv6 address goes in brackets, since its own colons would run into the one before the port.
// Reads only members that stay fixed after construction, hence no lock.
QByteArray FakeOnvif::base_url() const {
    const QByteArray host =
        _address.contains(QLatin1Char(':')) ? "[" + _address.toLatin1() + "]" : _address.toLatin1();
    return "http://" + host + ":" + QByteArray::number(_port);
}

FakeOnvif::~FakeOnvif() {
    {
        // Set under the lock, so that a held request cannot test the flag, find it false and then
        // miss the notification.
        std::lock_guard lock(_lock);
        _stopping = true;
    }
    _released.notify_all();
    // Nobody reads this byte, so the pipe stays readable and the one write wakes the accept thread
    // and every connection thread.
    const char byte = 0;
    [[maybe_unused]] const auto written = ::write(_wake_pipe[1], &byte, 1);
    // The accept thread is joined first because it alone appends to _connections; after that the
    // list can be walked without a lock. The descriptors are closed last, when no thread polls
    // them any more.
    _thread.join();
    for (auto &connection : _connections)
        connection.join();
    ::close(_listen_fd);
    ::close(_wake_pipe[0]);
    ::close(_wake_pipe[1]);
}

void FakeOnvif::set_profiles_xml(const QByteArray &xml) {
    std::lock_guard lock(_lock);
    _profiles_xml = xml;
}

void FakeOnvif::set_presets_xml(const QByteArray &xml) {
    std::lock_guard lock(_lock);
    _presets_xml = xml;
}

void FakeOnvif::set_stored_token(const QString &token) {
    std::lock_guard lock(_lock);
    _stored_token = token;
}

// Give it without a trailing slash: _answer() appends "/onvif/".
void FakeOnvif::set_service_base(const QByteArray &base) {
    std::lock_guard lock(_lock);
    _service_base = base;
}

// Stays in force for the server's life; a second call for the same operation replaces the reason.
// A failure wins over a redirect for the same operation.
void FakeOnvif::fail(const QString &operation, const QString &reason) {
    std::lock_guard lock(_lock);
    _failures[operation] = reason;
}

void FakeOnvif::redirect(const QString &operation, const QByteArray &location) {
    std::lock_guard lock(_lock);
    _redirects[operation] = location;
}

void FakeOnvif::stall(const QString &operation) {
    std::lock_guard lock(_lock);
    _stalls.insert(operation);
}

// Lets go the requests held now and stops holding later ones. Waiters watch the generation, not
// the set: one that noted 0 sees 1 and leaves, even if stall() is called again before it wakes.
void FakeOnvif::release() {
    {
        std::lock_guard lock(_lock);
        _stalls.clear();
        ++_release_generation;
    }
    _released.notify_all();
}

// Counts the requests waiting at this moment, so a test can wait for 1 before it goes on. After
// release() it falls only as the waiting threads wake.
int FakeOnvif::stalled() const {
    std::lock_guard lock(_lock);
    return _stalled;
}

std::vector<FakeOnvif::Request> FakeOnvif::requests() const {
    std::lock_guard lock(_lock);
    return _requests;
}

QStringList FakeOnvif::operations() const {
    std::lock_guard lock(_lock);
    QStringList names;
    for (const auto &request : _requests)
        names << request.operation;
    return names;
}

void FakeOnvif::clear_requests() {
    std::lock_guard lock(_lock);
    _requests.clear();
}

void FakeOnvif::_serve() {
    for (;;) {
        pollfd fds[2] = {{_listen_fd, POLLIN, 0}, {_wake_pipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;
        // Checked before the listening socket, so stopping wins over a connection that is still
        // waiting.
        if (fds[1].revents != 0)
            return;
        const int fd = ::accept4(_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Finished threads stay in the list until the destructor joins them.
        _connections.emplace_back([this, fd] {
            _handle(fd);
            ::close(fd);
        });
    }
}

// Returns without answering when the server stops or the peer closes before its request is
// complete.
void FakeOnvif::_handle(int fd) {
    QByteArray data;
    qsizetype header_end = -1;
    qsizetype content_length = 0;
    char buffer[4096];
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {_wake_pipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0)
            return;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return;
        data.append(buffer, n);
        if (header_end < 0) {
            // Searches everything received so far, so a blank line split between two reads is
            // still found.
            header_end = data.indexOf("\r\n\r\n");
            if (header_end >= 0) {
                for (const QByteArray &line : data.left(header_end).split('\n')) {
                    // The header name is 15 characters with its colon, so "Content-Length: 42"
                    // leaves " 42", read as 42. Without this header the length stays 0 and the
                    // body is empty.
                    if (line.toLower().startsWith("content-length:"))
                        content_length = line.mid(15).trimmed().toLongLong();
                }
            }
        }
        // The 4 is the blank line's "\r\n\r\n": with header_end at 100 and a 50-byte body, reading
        // goes on until 154 bytes are there.
        if (header_end >= 0 && data.size() >= header_end + 4 + content_length)
            break;
    }
    Request request;
    request.head = data.left(header_end);
    const QList<QByteArray> request_line = request.head.left(request.head.indexOf('\r')).split(' ');
    request.target = request_line.size() > 1 ? request_line.at(1) : QByteArray();
    request.body = data.mid(header_end + 4, content_length);
    const Parsed parsed = parse(request.body);
    request.operation = parsed.operation;
    // The nonce travels as Base64 but is hashed as raw bytes, followed by the creation time and
    // the password as sent in UTF-8.
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromBase64(parsed.nonce.toLatin1()) +
                                     parsed.created.toUtf8() + _password.toUtf8(),
                                 QCryptographicHash::Sha1)
            .toBase64();
    // A device without a user accepts requests without a security header.
    request.auth_ok = (_username.isEmpty() && parsed.username.isEmpty()) ||
                      (parsed.username == _username && parsed.password.toLatin1() == digest &&
                       !parsed.nonce.isEmpty() && !parsed.created.isEmpty());

    int status = 200;
    QByteArray answer;
    QByteArray extra_headers;
    {
        std::unique_lock lock(_lock);
        // Recorded before any wait, so a test can see a request whose answer is still held.
        _requests.push_back(request);
        if (_stalls.count(request.operation) != 0) {
            ++_stalled;
            const unsigned generation = _release_generation;
            // Waiting gives up the lock, so other connections and the setters go on meanwhile.
            _released.wait(lock, [&] { return _stopping || _release_generation != generation; });
            --_stalled;
            if (_stopping)
                return;
        }
        // Composed after the wait, so settings changed while the request was held apply to it.
        answer = _answer(request, &status, &extra_headers);
    }
    const QByteArray head =
        "HTTP/1.1 " + QByteArray::number(status) + (status == 200 ? " OK" : " Error") +
        "\r\nContent-Type: application/soap+xml; charset=utf-8" + extra_headers +
        "\r\nConnection: close\r\nContent-Length: " + QByteArray::number(answer.size()) +
        "\r\n\r\n";
    // Sent without the lock, so a slow reader holds up only its own thread.
    send_all(fd, head + answer);
}

// Called with _lock held.
QByteArray FakeOnvif::_answer(const Request &request, int *status, QByteArray *extra_headers) {
    // Authorization is checked first, so a failure or redirect set for an operation shows only to
    // a client with a valid login.
    if (!request.auth_ok) {
        *status = 400;
        return fault(QStringLiteral("Sender not authorized"));
    }
    if (const auto it = _failures.find(request.operation); it != _failures.end()) {
        *status = 500;
        return fault(it->second);
    }
    if (const auto it = _redirects.find(request.operation); it != _redirects.end()) {
        *status = 302;
        *extra_headers = "\r\nLocation: " + it->second;
        return {};
    }
    const QByteArray base = _service_base + "/onvif/";
    const QString &op = request.operation;
    if (op == QLatin1String("GetCapabilities"))
        return envelope("<tds:GetCapabilitiesResponse><tds:Capabilities>"
                        "<tt:Media><tt:XAddr>" +
                        base + "media_service</tt:XAddr></tt:Media><tt:PTZ><tt:XAddr>" + base +
                        "ptz_service</tt:XAddr></tt:PTZ></tds:Capabilities>"
                        "</tds:GetCapabilitiesResponse>");
    if (op == QLatin1String("GetProfiles"))
        return envelope("<trt:GetProfilesResponse>" + _profiles_xml + "</trt:GetProfilesResponse>");
    if (op == QLatin1String("GetPresets"))
        return envelope("<tptz:GetPresetsResponse>" + _presets_xml + "</tptz:GetPresetsResponse>");
    if (op == QLatin1String("SetPreset"))
        return envelope("<tptz:SetPresetResponse><tptz:PresetToken>" +
                        _stored_token.toHtmlEscaped().toUtf8() +
                        "</tptz:PresetToken></tptz:SetPresetResponse>");
    // These answer with an empty element named after the request: "Stop" gives "StopResponse".
    if (op == QLatin1String("ContinuousMove") || op == QLatin1String("Stop") ||
        op == QLatin1String("GotoPreset"))
        return envelope("<tptz:" + op.toUtf8() + "Response/>");
    *status = 400;
    return fault(QStringLiteral("Unknown operation"));
}

} // namespace sv::test
