#pragma once
// How the update manager gets a manifest's bytes: one HTTPS request and the redirects it
// follows, bounded in size and in time, on the GUI thread; and the unpacking of a compressed
// body, bounded in what it may expand to, on any thread. Holds no state between fetches.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QNetworkRequest>
#include <QString>

#include <chrono>
#include <functional>

class QNetworkAccessManager;
class QObject;
class QUrl;

namespace sv::internal {

// How a body came out of its Content-Encoding.
enum class Unpacking { Done, TooLarge, Damaged, UnknownEncoding };

// The body as the service meant it, in `out`. `encoding` is the reply's Content-Encoding: empty
// or identity leave the body as it is; gzip (x-gzip) and deflate (zlib-wrapped or raw) are
// unpacked, never past `limit` bytes; anything else, or more than one, is an unknown encoding.
Unpacking unpack(const QByteArray &body, const QByteArray &encoding, qint64 limit, QByteArray &out);

// The request for a manifest at `url`: JSON, failing after `transfer_timeout` of silence, its
// redirects left to the fetch, and asking for the compressions unpack() reads.
QNetworkRequest manifest_request(const QUrl &url, std::chrono::milliseconds transfer_timeout);

// How a fetch ended.
struct FetchResult {
    enum class Kind {
        Body,         // the final reply's body, as sent, with its Content-Encoding
        NetworkError, // `error` says why, as a failure message quotes it
        TooLarge,     // the body grew, or was declared, past the manifest's size limit
    };
    Kind kind = Kind::NetworkError;
    QString error;
    QByteArray body;
    QByteArray encoding;
};

// Gets `request` through `network` and follows up to UpdateManager::kMaxRedirects redirects,
// each to an HTTPS address on any host; the whole fetch ends at `deadline`, and a body past
// UpdateManager::kMaxManifestBytes stops it. `done` runs once, from the completion of the last
// reply, unless `context` is gone by then (the fetch then ends without a word).
// `transfer_timeout` is the one in the request, quoted when it runs out.
void fetch_manifest(QNetworkAccessManager &network, const QNetworkRequest &request,
                    QDeadlineTimer deadline, std::chrono::milliseconds transfer_timeout,
                    QObject *context, std::function<void(const FetchResult &)> done);

} // namespace sv::internal
