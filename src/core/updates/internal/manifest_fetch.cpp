#include "core/updates/internal/manifest_fetch.h"

#include "core/display_text.h"
#include "core/updates/update_manager.h"

#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QScopeGuard>
#include <QTimer>
#include <QUrl>

#include <memory>
#include <utility>

#include <zlib.h>

namespace sv::internal {

namespace {

// Why the fetch itself stopped a reply: it grew past kMaxManifestBytes, or the whole fetch ran
// past its deadline.
constexpr const char *kOversizedProperty = "sv_manifest_oversized";
constexpr const char *kDeadlineProperty = "sv_check_deadline";

int http_status(const QNetworkReply &reply) {
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return status.isValid() ? status.toInt() : 0;
}

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Qt's own text repeats the address and ends in the reason phrase, which HTTP/2 never sends.
QString status_text(const QNetworkReply &reply) {
    const QString phrase = display_text(
        reply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString().trimmed(),
        UpdateManager::kMaxReasonPhraseChars);
    const QString text =
        QStringLiteral("the update service answered with HTTP status %1").arg(http_status(reply));
    return phrase.isEmpty() ? text + u'.' : text + QStringLiteral(" (%1).").arg(phrase);
}

// "15 seconds", "0.3 seconds".
QString seconds_text(std::chrono::milliseconds timeout) {
    return QString::number(std::chrono::duration<double>(timeout).count()) +
           QStringLiteral(" seconds");
}

QString network_error_text(const QNetworkReply &reply, std::chrono::milliseconds transfer_timeout) {
    if (reply.property(kDeadlineProperty).toBool())
        return QStringLiteral("the update service did not answer in time.");
    switch (reply.error()) {
    case QNetworkReply::OperationCanceledError:
        // Nothing else aborts a manifest request here; Qt says "Operation canceled".
        return QStringLiteral("timed out: the update service sent nothing for %1.")
            .arg(seconds_text(transfer_timeout));
    case QNetworkReply::RemoteHostClosedError:
        // Qt says "Connection closed" whether or not an answer had begun.
        return http_status(reply) != 0
                   ? QStringLiteral(
                         "the update service closed the connection before the manifest was "
                         "complete.")
                   : QStringLiteral("the update service closed the connection without an "
                                    "answer.");
    default:
        break;
    }
    if (http_status(reply) >= 400)
        return status_text(reply);
    const QString text = reply.errorString().trimmed();
    return text.isEmpty() ? QStringLiteral("the connection to the update service failed.") : text;
}

// What stays the same across the requests of one fetch.
struct Walk {
    QNetworkAccessManager *network = nullptr;
    QDeadlineTimer deadline;
    std::chrono::milliseconds transfer_timeout{};
    QObject *context = nullptr;
    std::function<void(const FetchResult &)> done;
};

void get(const std::shared_ptr<Walk> &walk, const QNetworkRequest &request, int redirects);

FetchResult error_result(QString text) {
    FetchResult result;
    result.error = std::move(text);
    return result;
}

// The end of one request: the fetch's result, or the next request of the walk.
void finish_hop(const std::shared_ptr<Walk> &walk, QNetworkReply *reply, int redirects) {
    reply->deleteLater();
    const auto deliver = [&walk](const FetchResult &result) { walk->done(result); };
    if (reply->property(kOversizedProperty).toBool()) {
        FetchResult result;
        result.kind = FetchResult::Kind::TooLarge;
        deliver(result);
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        deliver(error_result(network_error_text(*reply, walk->transfer_timeout)));
        return;
    }
    const int status = http_status(*reply);
    if (is_redirect(status)) {
        // Release services hand the manifest out from storage or CDN hosts of their own, so
        // any host will do; never a step down from HTTPS, which would let anyone on the path
        // answer for the service.
        const QUrl location = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
        const QUrl target = location.isEmpty() ? QUrl() : reply->url().resolved(location);
        if (target.isEmpty()) {
            deliver(error_result(
                QStringLiteral("the update service redirected the request without an address.")));
        } else if (!target.isValid() ||
                   target.scheme().compare(u"https", Qt::CaseInsensitive) != 0 ||
                   target.host().isEmpty()) {
            deliver(error_result(
                QStringLiteral("the update service redirected the request to another address.")));
        } else if (redirects >= UpdateManager::kMaxRedirects) {
            deliver(error_result(
                QStringLiteral("the update service redirected the request too many times.")));
        } else {
            get(walk, manifest_request(target, walk->transfer_timeout), redirects + 1);
        }
        return;
    }
    if (status != 0 && (status < 200 || status >= 300)) {
        deliver(error_result(status_text(*reply)));
        return;
    }
    FetchResult result;
    result.kind = FetchResult::Kind::Body;
    result.body = reply->readAll();
    result.encoding = reply->rawHeader("Content-Encoding");
    deliver(result);
}

void get(const std::shared_ptr<Walk> &walk, const QNetworkRequest &request, int redirects) {
    QNetworkReply *reply = walk->network->get(request);
    // The body is held in memory until the reply ends: past kMaxManifestBytes (or a declared
    // length past it) the transfer stops and the fetch fails.
    reply->setReadBufferSize(UpdateManager::kMaxManifestBytes + 1);
    const auto guard_size = [reply] {
        const qint64 declared = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        if (reply->isRunning() && (declared > UpdateManager::kMaxManifestBytes ||
                                   reply->bytesAvailable() > UpdateManager::kMaxManifestBytes)) {
            reply->setProperty(kOversizedProperty, true);
            reply->abort();
        }
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, guard_size);
    QObject::connect(reply, &QNetworkReply::readyRead, reply, guard_size);
    // The transfer timeout counts only silence: a body that trickles in, or a chain of
    // redirects, must end too.
    if (!walk->deadline.isForever()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(walk->deadline.remainingTimeAsDuration());
        QTimer::singleShot(left, reply, [reply] {
            if (reply->isRunning()) {
                reply->setProperty(kDeadlineProperty, true);
                reply->abort();
            }
        });
    }
    // Gone with the context: a fetch whose owner is gone ends without a word.
    QObject::connect(reply, &QNetworkReply::finished, walk->context,
                     [walk, reply, redirects] { finish_hop(walk, reply, redirects); });
}

} // namespace

// The request asks for gzip or deflate itself (so that Qt leaves the body alone), and the body
// is unpacked here, never past the limit: a small compressed body may stand for gigabytes.
Unpacking unpack(const QByteArray &body, const QByteArray &encoding, qint64 limit,
                 QByteArray &out) {
    QList<QByteArray> codings;
    for (const QByteArray &coding : encoding.split(',')) {
        const QByteArray name = coding.trimmed().toLower();
        if (!name.isEmpty() && name != "identity")
            codings.append(name);
    }
    if (codings.isEmpty()) {
        out = body;
        return Unpacking::Done;
    }
    if (codings.size() != 1 ||
        !(codings[0] == "gzip" || codings[0] == "x-gzip" || codings[0] == "deflate"))
        return Unpacking::UnknownEncoding;
    // gzip, or deflate in its zlib wrapping; some servers send raw deflate under that name.
    const bool deflate = codings[0] == "deflate";
    for (const int window_bits : {MAX_WBITS + 32, -MAX_WBITS}) {
        if (window_bits < 0 && !deflate)
            break;
        z_stream stream{};
        if (inflateInit2(&stream, window_bits) != Z_OK)
            return Unpacking::Damaged;
        const auto end = qScopeGuard([&stream] { inflateEnd(&stream); });
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(body.constData()));
        stream.avail_in = static_cast<uInt>(body.size());
        out.clear();
        char chunk[16384];
        int status = Z_OK;
        while (status != Z_STREAM_END || stream.avail_in > 0) {
            if (status == Z_STREAM_END && inflateReset(&stream) != Z_OK)
                break; // gzip members one after another
            stream.next_out = reinterpret_cast<Bytef *>(chunk);
            stream.avail_out = sizeof chunk;
            status = inflate(&stream, Z_NO_FLUSH);
            if (status != Z_OK && status != Z_STREAM_END)
                break;
            out.append(chunk, static_cast<qsizetype>(sizeof chunk - stream.avail_out));
            if (out.size() > limit)
                return Unpacking::TooLarge;
            if (status == Z_OK && stream.avail_in == 0 && stream.avail_out > 0)
                break; // input ends inside the stream
        }
        if (status == Z_STREAM_END && stream.avail_in == 0)
            return Unpacking::Done;
        if (!out.isEmpty())
            break; // a raw stream would not have got this far
    }
    out.clear();
    return Unpacking::Damaged;
}

QNetworkRequest manifest_request(const QUrl &url, std::chrono::milliseconds transfer_timeout) {
    QNetworkRequest request{url};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // A service that accepts the connection and then says nothing must not keep busy forever.
    request.setTransferTimeout(static_cast<int>(transfer_timeout.count()));
    // The fetch weighs and follows each redirect itself (finish_hop).
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    // Named here, the compressions a CDN may use reach the reader as sent, to be unpacked
    // within the manifest's size limit (Qt would unpack them itself, without that limit).
    request.setRawHeader("Accept-Encoding", "gzip, deflate");
    return request;
}

void fetch_manifest(QNetworkAccessManager &network, const QNetworkRequest &request,
                    QDeadlineTimer deadline, std::chrono::milliseconds transfer_timeout,
                    QObject *context, std::function<void(const FetchResult &)> done) {
    auto walk = std::make_shared<Walk>();
    walk->network = &network;
    walk->deadline = deadline;
    walk->transfer_timeout = transfer_timeout;
    walk->context = context;
    walk->done = std::move(done);
    get(walk, request, 0);
}

} // namespace sv::internal
