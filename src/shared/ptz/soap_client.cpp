/*
 * Talks SOAP over HTTP to an ONVIF camera, using libcurl for the transfer and Qt for the XML. An
 * OnvifCamera operation builds its body as raw XML bytes and passes it to SoapClient::call(),
 * which wraps it in an envelope, signs it when there is a user name, posts it and returns the
 * first element of the answer's body as a tree. OnvifCamera::open() has to succeed before the
 * other operations, because it finds the addresses they post to. Failed checks, transfers and
 * answers are thrown as SoapError.
 */
#include "shared/ptz/soap_client.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QRandomGenerator>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <curl/curl.h>

#include <algorithm>
#include <functional>
#include <mutex>

namespace sv::video {

namespace {

// These URIs are identifiers compared as text; nothing is fetched from them.
constexpr auto kEnvNs = "http://www.w3.org/2003/05/soap-envelope";
constexpr auto kWsseNs =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
constexpr auto kWsuNs =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
constexpr auto kDigestType = "http://docs.oasis-open.org/wss/2004/01/"
                             "oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
constexpr auto kBase64Type = "http://docs.oasis-open.org/wss/2004/01/"
                             "oasis-200401-wss-soap-message-security-1.0#Base64Binary";
// The device, media and PTZ namespaces also form the first part of the action strings, such as the
// PTZ one followed by "/Stop".
constexpr auto kDeviceNs = "http://www.onvif.org/ver10/device/wsdl";
constexpr auto kMediaNs = "http://www.onvif.org/ver10/media/wsdl";
constexpr auto kPtzNs = "http://www.onvif.org/ver20/ptz/wsdl";
constexpr auto kSchemaNs = "http://www.onvif.org/ver10/schema";

// A camera's answers are small; anything larger or deeper is refused, not buffered.
constexpr qsizetype kMaxAnswerBytes = 1 << 20;
// Each nesting level is one recursive call of read_element(), so this bounds the stack too. The
// envelope counts as level 1, and level 65 is refused.
constexpr int kMaxXmlDepth = 64;

// How often a transfer in progress looks at the abort flag while it waits for the network.
constexpr int kAbortCheckMs = 25;

// Filled by write_answer(). The flag tells a refused oversize answer from other write errors,
// which curl reports with the same code.
struct Transfer {
    QByteArray answer;
    bool too_large = false;
};

// Called by curl for each piece of the answer; returning fewer bytes than were offered makes curl
// end the transfer with an error. The limit is tested before appending: with 1,048,000 bytes held,
// a piece of 576 still fits and one of 577 is refused.
size_t write_answer(char *data, size_t size, size_t count, void *user) {
    auto *transfer = static_cast<Transfer *>(user);
    const size_t bytes = size * count;
    if (transfer->answer.size() + qsizetype(bytes) > kMaxAnswerBytes) {
        transfer->too_large = true;
        return 0;
    }
    transfer->answer.append(data, qsizetype(bytes));
    return bytes;
}

// One easy handle driven by its own multi handle, so that the caller can look at the abort flag
// between short waits instead of blocking inside curl for the whole transfer.
class MultiTransfer {
public:
    // Either handle can be null after this, so valid() has to be asked before run().
    MultiTransfer()
        : _easy(curl_easy_init())
        , _multi(curl_multi_init()) {}
    // The easy handle must leave the multi handle before either is cleaned up. This also runs when
    // run() throws or is aborted, and then ends the transfer.
    ~MultiTransfer() {
        if (_added)
            curl_multi_remove_handle(_multi, _easy);
        if (_easy != nullptr)
            curl_easy_cleanup(_easy);
        if (_multi != nullptr)
            curl_multi_cleanup(_multi);
    }
    // A copy would free the same handles twice.
    MultiTransfer(const MultiTransfer &) = delete;
    MultiTransfer &operator=(const MultiTransfer &) = delete;

    CURL *easy() const { return _easy; }
    bool valid() const { return _easy != nullptr && _multi != nullptr; }

    // Runs the transfer to its end; false when `aborted` said so first.
    bool run(const std::function<bool()> &aborted, CURLcode *result) {
        if (curl_multi_add_handle(_multi, _easy) != CURLM_OK)
            throw SoapError("Cannot start an HTTP transfer.");
        _added = true;
        // Each pass moves the transfer as far as it goes without waiting for the network, looks at
        // the flag and then waits at most kAbortCheckMs for activity. A raised flag is therefore
        // seen on the next pass, not at the end of the transfer.
        for (;;) {
            int running = 0;
            CURLMcode status = curl_multi_perform(_multi, &running);
            if (status != CURLM_OK)
                throw SoapError(curl_multi_strerror(status));
            // Tested before the flag, so a transfer that has just finished keeps its result even
            // if an abort arrives at that moment.
            if (running == 0)
                break;
            if (aborted())
                return false;
            status = curl_multi_poll(_multi, nullptr, 0, kAbortCheckMs, nullptr);
            if (status != CURLM_OK)
                throw SoapError(curl_multi_strerror(status));
        }
        int left = 0;
        // No running transfer means only that it ended, well or badly; the outcome comes in curl's
        // DONE message.
        while (const CURLMsg *message = curl_multi_info_read(_multi, &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == _easy) {
                *result = message->data.result;
                return true;
            }
        }
        throw SoapError("HTTP transfer ended without a result.");
    }

private:
    CURL *_easy;
    CURLM *_multi;
    // Lets the destructor detach the easy handle only if it was attached.
    bool _added = false;
};

// curl's global set-up has to be done before its other use. call_once makes a second thread wait
// until the first has finished it.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Reads from the current start tag to the matching end tag, with one recursive call per child.
// Names are stored without their prefix, so it does not matter which prefixes a camera chooses.
// Text pieces between children are joined into one string.
XmlElement read_element(QXmlStreamReader &reader, int depth) {
    if (depth > kMaxXmlDepth)
        throw SoapError("Answer nests too deeply.");
    XmlElement element;
    element.name = reader.name().toString();
    for (const auto &attribute : reader.attributes())
        element.attributes.emplace_back(attribute.name().toString(), attribute.value().toString());
    // A reader error also counts as the end, so malformed input leaves a partly filled element.
    // The caller has to check hasError() before using it.
    while (!reader.atEnd()) {
        const auto token = reader.readNext();
        if (token == QXmlStreamReader::StartElement)
            element.children.push_back(read_element(reader, depth + 1));
        else if (token == QXmlStreamReader::Characters)
            element.text += reader.text();
        else if (token == QXmlStreamReader::EndElement)
            break;
    }
    return element;
}

} // namespace

// Returns the first element inside Body and throws for a fault, a missing Body or unreadable XML.
// The empty optional is left for input that ends without a start element and without a reader
// error.
std::optional<XmlElement> parse_soap_answer(const QByteArray &answer) {
    QXmlStreamReader reader(answer);
    while (!reader.atEnd() && !reader.hasError()) {
        if (reader.readNext() == QXmlStreamReader::StartElement) {
            XmlElement envelope = read_element(reader, 1);
            // Must come before the tree is used, as a truncated answer yields an incomplete one.
            // The break leads to the error report after the loop.
            if (reader.hasError())
                break;
            const XmlElement *body = envelope.child(QStringLiteral("Body"));
            if (body == nullptr)
                throw SoapError("Answer has no SOAP body.");
            // An empty body is an answer with nothing in it, not a failure; lookups in the
            // returned element find nothing.
            if (body->children.empty())
                return XmlElement{};
            const XmlElement &first = body->children.front();
            if (first.name == QLatin1String("Fault")) {
                QString reason;
                // SOAP 1.2 carries the message in Reason/Text. The SOAP 1.1 element faultstring is
                // the fallback when that is missing or blank.
                if (const auto *r = first.child(QStringLiteral("Reason")))
                    if (const auto *t = r->child(QStringLiteral("Text")))
                        reason = t->text.trimmed();
                if (reason.isEmpty())
                    if (const auto *s = first.child(QStringLiteral("faultstring")))
                        reason = s->text.trimmed();
                throw SoapError(
                    ("SOAP fault: " + (reason.isEmpty() ? "unknown" : reason)).toStdString());
            }
            return first;
        }
    }
    if (reader.hasError())
        throw SoapError(("Unreadable answer: " + reader.errorString()).toStdString());
    return std::nullopt;
}

namespace {

// The shortest text that reads back as the same double, with a dot in every locale: 0.1 stays
// "0.1" and does not grow to seventeen digits.
QString number_text(double value) {
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

} // namespace

// Searches direct children only and returns the first match or null. The pointer leads into this
// element, so it must not outlive it.
const XmlElement *XmlElement::child(const QString &local_name) const {
    for (const auto &c : children)
        if (c.name == local_name)
            return &c;
    return nullptr;
}

// Keeps document order. The pointers are valid only as long as this element lives unchanged.
std::vector<const XmlElement *> XmlElement::children_named(const QString &local_name) const {
    std::vector<const XmlElement *> found;
    for (const auto &c : children)
        if (c.name == local_name)
            found.push_back(&c);
    return found;
}

// A missing attribute reads as an empty string, not as an error.
QString XmlElement::attribute(const QString &local_name) const {
    for (const auto &[key, value] : attributes)
        if (key == local_name)
            return value;
    return {};
}

// The WS-Security password digest: Base64 of SHA-1 over nonce, creation time and password, in that
// order. The nonce goes in as raw bytes, not as the Base64 text sent in the header. The camera
// repeats the sum from the header's values, so both must be the ones used here.
QString password_digest(const QByteArray &nonce, const QString &created, const QString &password) {
    QCryptographicHash hash(QCryptographicHash::Sha1);
    hash.addData(nonce);
    hash.addData(created.toUtf8());
    hash.addData(password.toUtf8());
    return QString::fromLatin1(hash.result().toBase64());
}

// Tests the UTF-16 units against what XML 1.0 allows. A surrogate pair counts as one character and
// half a pair is refused; of the controls below 0x20 only tab, line feed and carriage return pass.
bool is_xml_text(const QString &text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (QChar::isHighSurrogate(c)) {
            if (i + 1 >= text.size() || !QChar::isLowSurrogate(text.at(i + 1).unicode()))
                return false;
            // The low half was checked together with the high one; visiting it again would refuse
            // it as unpaired.
            ++i;
            continue;
        }
        if (QChar::isLowSurrogate(c) || c == 0xFFFE || c == 0xFFFF)
            return false;
        if (c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r')
            return false;
    }
    return true;
}

// Keeps a host setting from changing other parts of the address it is put into: "cam.local"
// passes, while "cam.local/x" fails on the slash.
bool is_plain_host(const QString &host) {
    if (host.isEmpty())
        return false;
    for (const QChar c : host) {
        // "@" would start user info; "/", "?", "#" and "\\" end a host in a URL; "%" starts an
        // escape. None belongs in a host name or address.
        if (c.isSpace() || c.category() == QChar::Other_Control ||
            QStringView(u"@/?#\\%").contains(c))
            return false;
    }
    // QUrl's strict host check decides about what the character test lets through.
    QUrl url;
    url.setHost(host, QUrl::StrictMode);
    return url.isValid() && !url.host().isEmpty();
}

SoapClient::SoapClient(QString username, QString password, double timeout_seconds, AbortFlag abort)
    : _username(std::move(username))
    , _password(std::move(password))
    , _timeout_seconds(timeout_seconds)
    , _abort(std::move(abort)) {}

// Writes a complete envelope with an empty Body and then inserts body_xml as raw bytes. The body
// must therefore be escaped and well formed already. It may use the prefixes tds, trt, tptz and
// tt, which are declared here.
QByteArray SoapClient::envelope(const QByteArray &body_xml, const QByteArray &nonce,
                                const QString &created) const {
    QByteArray out;
    QXmlStreamWriter w(&out);
    w.writeStartDocument();
    // Declared before the start tag is written, so the namespaces land on Envelope and cover the
    // raw body, whose prefixes the writer never sees.
    w.writeNamespace(kEnvNs, "env");
    w.writeNamespace(kDeviceNs, "tds");
    w.writeNamespace(kMediaNs, "trt");
    w.writeNamespace(kPtzNs, "tptz");
    w.writeNamespace(kSchemaNs, "tt");
    w.writeStartElement(kEnvNs, "Envelope");
    // Without a user name the request carries no security header, whatever the password is.
    if (!_username.isEmpty()) {
        w.writeStartElement(kEnvNs, "Header");
        w.writeNamespace(kWsseNs, "wsse");
        w.writeNamespace(kWsuNs, "wsu");
        w.writeStartElement(kWsseNs, "Security");
        w.writeAttribute(kEnvNs, "mustUnderstand", "true");
        w.writeStartElement(kWsseNs, "UsernameToken");
        w.writeTextElement(kWsseNs, "Username", _username);
        w.writeStartElement(kWsseNs, "Password");
        w.writeAttribute("Type", kDigestType);
        // Only the digest is sent, not the password; the nonce and creation time follow so that
        // the camera can check it.
        w.writeCharacters(password_digest(nonce, created, _password));
        w.writeEndElement();
        w.writeStartElement(kWsseNs, "Nonce");
        w.writeAttribute("EncodingType", kBase64Type);
        w.writeCharacters(QString::fromLatin1(nonce.toBase64()));
        w.writeEndElement();
        w.writeTextElement(kWsuNs, "Created", created);
        w.writeEndElement(); // UsernameToken
        w.writeEndElement(); // Security
        w.writeEndElement(); // Header
    }
    w.writeStartElement(kEnvNs, "Body");
    w.writeCharacters(QString()); // closes the start tag so the body can be appended raw
    w.writeEndElement();
    w.writeEndElement();
    w.writeEndDocument();
    // The writer drops what XML cannot carry; a changed user name must not be sent.
    if (w.hasError())
        throw SoapError("The user name holds characters that XML cannot carry.");
    // The prefix is fixed by the declaration above, so this exact closing tag is in the output.
    const QByteArray close_body = "</env:Body>";
    const qsizetype at = out.lastIndexOf(close_body);
    out.insert(at, body_xml);
    return out;
}

XmlElement SoapClient::call(const QUrl &url, const QByteArray &body_xml,
                            const QString &action) const {
    return call(url, body_xml, action, CallLimits{_timeout_seconds, true});
}

// One request and its answer. Each call makes its own handles, so no connection or curl state
// carries over from one call to the next. Failures, including a SOAP fault and any status outside
// 200..299, are thrown as SoapError.
XmlElement SoapClient::call(const QUrl &url, const QByteArray &body_xml, const QString &action,
                            CallLimits limits) const {
    // A call that is not abortable ignores the flag altogether, so a last Stop can still go out
    // after closing has begun.
    const std::atomic<bool> *abort = limits.abortable ? _abort.get() : nullptr;
    const auto aborted = [abort] { return abort != nullptr && abort->load(); };
    if (aborted())
        throw SoapError("Request aborted.");
    if (!url.isValid() || url.host().isEmpty())
        throw SoapError("Invalid service address.");
    global_init();
    // Twenty random bytes, new for each request, so that two requests never rely on the same
    // digest input.
    quint32 nonce_words[5];
    QRandomGenerator::system()->fillRange(nonce_words);
    const QByteArray nonce(reinterpret_cast<const char *>(nonce_words), sizeof nonce_words);
    // UTC time; the same text goes into the digest and into the Created element, where the camera
    // can compare it with its own clock.
    const QString created =
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-ddThh:mm:ss.zzzZ"));
    const QByteArray request = envelope(body_xml, nonce, created);

    MultiTransfer transfer_handles;
    if (!transfer_handles.valid())
        throw SoapError("Cannot create an HTTP transfer.");
    Transfer transfer;
    const QByteArray url_bytes = url.toEncoded();
    const QByteArray content_type =
        "Content-Type: application/soap+xml; charset=utf-8; action=\"" + action.toUtf8() + "\"";
    curl_slist *headers = curl_slist_append(nullptr, content_type.constData());
    // An empty Expect header switches off curl's "100-continue" step, which can hold back a larger
    // request until the server answers or a wait runs out.
    headers = curl_slist_append(headers, "Expect:");
    // curl does not copy the list, so it must last for the transfer; the owner frees it on every
    // way out, including exceptions.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers,
                                                                            &curl_slist_free_all);
    // At least 1 ms, because curl takes 0 to mean its default and not "at once". A limit of 0.5 s
    // gives 500; 0.0004 s would be cut to 0 and becomes 1.
    const long timeout_ms = std::max(1L, long(limits.timeout_seconds * 1000.0));
    char error_buffer[CURL_ERROR_SIZE] = {};
    CURL *h = transfer_handles.easy();
    curl_easy_setopt(h, CURLOPT_URL, url_bytes.constData());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is not followed, so the signed request goes to no other address; the 3xx status
    // ends as an error below.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for its time limits, which does not suit a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // curl keeps this pointer and makes no copy, so the request bytes must stay unchanged until
    // the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.constData());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, long(request.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_answer);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    CURLcode code = CURLE_OK;
    if (!transfer_handles.run(aborted, &code))
        throw SoapError("Request aborted.");
    // Tested before the curl code, which would describe the refusal only as a failed write.
    if (transfer.too_large)
        throw SoapError("Answer too large.");
    // The buffer holds the more detailed text, but curl does not fill it for every error.
    if (code != CURLE_OK)
        throw SoapError(error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code));
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

    std::optional<XmlElement> body;
    // Parsed before the status is judged, since a fault usually comes with status 400 or 500. A
    // 500 with a fault reports the fault's reason; a 401 with a page that is not XML and lacks the
    // word "Fault" reports "HTTP status 401".
    try {
        body = parse_soap_answer(transfer.answer);
    } catch (const SoapError &) {
        if (status >= 200 && status < 300)
            throw;
        // A fault explains a failed status best; an unreadable error page does not.
        if (!transfer.answer.contains("Fault"))
            throw SoapError("HTTP status " + std::to_string(status));
        throw;
    }
    // A readable answer without a fault still fails when its status is not a success.
    if (status < 200 || status >= 300)
        throw SoapError("HTTP status " + std::to_string(status));
    if (!body)
        throw SoapError("Unreadable answer: no SOAP envelope.");
    return *body;
}

// Checks the settings and builds the device service address without any I/O. The scheme, host and
// port set here are reused for the other services by service_url().
OnvifCamera::OnvifCamera(const QString &host, int port, const QString &username,
                         const QString &password, double timeout_seconds, AbortFlag abort)
    : _client(username, password, timeout_seconds, std::move(abort)) {
    if (!is_plain_host(host))
        throw SoapError("Invalid camera host.");
    if (port < 1 || port > 65535)
        throw SoapError("Port " + std::to_string(port) + " is out of range.");
    _device_url.setScheme(QStringLiteral("http"));
    _device_url.setHost(host, QUrl::StrictMode);
    _device_url.setPort(port);
    _device_url.setPath(QStringLiteral("/onvif/device_service"));
}

namespace {

// Children and attributes are inserted as they are, so they must be escaped already, and
// attributes must start with a blank. Without children the tag closes itself.
QByteArray element(const char *prefix, const char *name, const QList<QByteArray> &children,
                   const QByteArray &attributes = {}) {
    QByteArray out = "<" + QByteArray(prefix) + ":" + name + attributes;
    if (children.isEmpty())
        return out + "/>";
    out += ">";
    for (const auto &c : children)
        out += c;
    return out + "</" + QByteArray(prefix) + ":" + name + ">";
}

// Refuses characters that XML cannot carry instead of dropping them. The escaping is needed
// because envelope() inserts the body raw: an ampersand in a preset name would otherwise break the
// request.
QByteArray escaped(const QString &text) {
    if (!is_xml_text(text))
        throw SoapError("Text holds characters that XML cannot carry.");
    return text.toHtmlEscaped().toUtf8();
}

QByteArray text_element(const char *prefix, const char *name, const QString &text) {
    return "<" + QByteArray(prefix) + ":" + name + ">" + escaped(text) + "</" + prefix + ":" +
           name + ">";
}

// A missing service and a service without an address both give an empty string, which open()
// reports as a missing service.
QString xaddr(const XmlElement &capabilities, const QString &service) {
    if (const auto *s = capabilities.child(service))
        if (const auto *x = s->child(QStringLiteral("XAddr")))
            return x->text.trimmed();
    return {};
}

// The configured scheme, host and port with the path of the address the camera reported.
QUrl service_url(const QUrl &device_url, const QString &reported, const char *service) {
    // The reported host and port are dropped, because behind a port forward they may not be
    // reachable from here. With device host "cam" and port 8080, a reported host "inner" with path
    // /onvif/ptz becomes host "cam", port 8080 and path /onvif/ptz.
    const QUrl address(reported, QUrl::StrictMode);
    QUrl url = device_url;
    // Accepts a bare path or a full address with a host. A relative "onvif/ptz" gains its leading
    // slash below; an address with a scheme but no host is refused.
    if (address.isValid() && (address.isRelative() || !address.host().isEmpty())) {
        QString path = address.path(QUrl::FullyEncoded);
        if (!path.startsWith(QLatin1Char('/')))
            path.prepend(QLatin1Char('/'));
        url.setPath(path, QUrl::StrictMode);
        if (url.isValid())
            return url;
    }
    throw SoapError(std::string("Camera reported an unusable ") + service + " service address.");
}

} // namespace

// Both services are required, and an answer that lacks either throws before any address is stored.
void OnvifCamera::open() {
    const XmlElement answer = _client.call(
        _device_url, element("tds", "GetCapabilities", {text_element("tds", "Category", "All")}),
        QString(kDeviceNs) + "/GetCapabilities");
    const XmlElement *capabilities = answer.child(QStringLiteral("Capabilities"));
    if (capabilities == nullptr)
        throw SoapError("Camera did not report its capabilities.");
    const QString media = xaddr(*capabilities, QStringLiteral("Media"));
    const QString ptz = xaddr(*capabilities, QStringLiteral("PTZ"));
    if (media.isEmpty())
        throw SoapError("Camera has no media service.");
    if (ptz.isEmpty())
        throw SoapError("Camera has no PTZ service.");
    _media_url = service_url(_device_url, media, "media");
    _ptz_url = service_url(_device_url, ptz, "PTZ");
}

// Profiles without a PTZ configuration are listed too; the flag beside the token lets the caller
// choose one that can move.
std::vector<OnvifProfile> OnvifCamera::get_profiles() const {
    const XmlElement answer = _client.call(_media_url, element("trt", "GetProfiles", {}),
                                           QString(kMediaNs) + "/GetProfiles");
    std::vector<OnvifProfile> profiles;
    for (const auto *p : answer.children_named(QStringLiteral("Profiles")))
        profiles.push_back({p->attribute(QStringLiteral("token")),
                            p->child(QStringLiteral("PTZConfiguration")) != nullptr});
    return profiles;
}

// An absent part is left out of Velocity and not sent as zero: pan_tilt of 0.5 and 0 without zoom
// sends only PanTilt with x 0.5 and y 0. Speeds go out as given, so limiting them is up to the
// caller. No time limit is sent, so how long the move lasts without a Stop is up to the camera.
void OnvifCamera::continuous_move(const QString &profile_token,
                                  std::optional<std::pair<double, double>> pan_tilt,
                                  std::optional<double> zoom) const {
    QList<QByteArray> velocity;
    if (pan_tilt)
        velocity << "<tt:PanTilt x=\"" + number_text(pan_tilt->first).toUtf8() + "\" y=\"" +
                        number_text(pan_tilt->second).toUtf8() + "\"/>";
    if (zoom)
        velocity << "<tt:Zoom x=\"" + number_text(*zoom).toUtf8() + "\"/>";
    _client.call(_ptz_url,
                 element("tptz", "ContinuousMove",
                         {text_element("tptz", "ProfileToken", profile_token),
                          element("tptz", "Velocity", velocity)}),
                 QString(kPtzNs) + "/ContinuousMove");
}

// Given limits replace the client's time limit and abort rule for this one call.
void OnvifCamera::stop(const QString &profile_token, bool pan_tilt, bool zoom,
                       std::optional<CallLimits> limits) const {
    const QByteArray body = element("tptz", "Stop",
                                    {text_element("tptz", "ProfileToken", profile_token),
                                     text_element("tptz", "PanTilt", pan_tilt ? "true" : "false"),
                                     text_element("tptz", "Zoom", zoom ? "true" : "false")});
    const QString action = QString(kPtzNs) + "/Stop";
    if (limits)
        _client.call(_ptz_url, body, action, *limits);
    else
        _client.call(_ptz_url, body, action);
}

// A preset without a Name is kept with an empty name, since its token is enough to recall it.
std::vector<OnvifPresetEntry> OnvifCamera::get_presets(const QString &profile_token) const {
    const XmlElement answer = _client.call(
        _ptz_url,
        element("tptz", "GetPresets", {text_element("tptz", "ProfileToken", profile_token)}),
        QString(kPtzNs) + "/GetPresets");
    std::vector<OnvifPresetEntry> presets;
    for (const auto *p : answer.children_named(QStringLiteral("Preset"))) {
        const auto *name = p->child(QStringLiteral("Name"));
        presets.push_back({p->attribute(QStringLiteral("token")), name ? name->text : QString()});
    }
    return presets;
}

// The answer is ignored; a refusal by the camera arrives as the SoapError of a fault.
void OnvifCamera::goto_preset(const QString &profile_token, const QString &preset_token) const {
    _client.call(_ptz_url,
                 element("tptz", "GotoPreset",
                         {text_element("tptz", "ProfileToken", profile_token),
                          text_element("tptz", "PresetToken", preset_token)}),
                 QString(kPtzNs) + "/GotoPreset");
}

// With a token the camera overwrites that preset; without one it creates a preset and picks the
// token. The result is the token from the answer, or an empty string when the camera leaves it
// out.
QString OnvifCamera::set_preset(const QString &profile_token, const QString &preset_name,
                                const QString &preset_token) const {
    QList<QByteArray> children{text_element("tptz", "ProfileToken", profile_token),
                               text_element("tptz", "PresetName", preset_name)};
    if (!preset_token.isEmpty())
        children << text_element("tptz", "PresetToken", preset_token);
    const XmlElement answer = _client.call(_ptz_url, element("tptz", "SetPreset", children),
                                           QString(kPtzNs) + "/SetPreset");
    const auto *token = answer.child(QStringLiteral("PresetToken"));
    return token ? token->text : QString();
}

} // namespace sv::video
