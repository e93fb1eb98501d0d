#pragma once
// The update check as QML sees it: the outcome of the last check (restored from and written to
// update_state.json), a manual or start-up check of the HTTPS manifest, and the opening of the
// download page and the release notes in the desktop's browser, for trusted addresses only.
// Lives on the GUI thread; its network access manager delivers replies there. A manifest's body
// is parsed on a short-lived worker thread of its own, which shares only a relay queue with the
// manager: the reading is queued there and a wake-up hands it to the GUI thread's event loop. A
// reading the manager no longer waits for (it is gone) is queued and dropped with the queue, its
// thread left to end by itself. When the system refuses a thread, the manifest is read on the
// GUI thread and handed over the same way.

#include "core/display_text.h"
#include "core/json_read.h"
#include "core/platform/stoppable_worker.h"
#include "core/relay_queue.h"
#include "core/updates/release_config.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QNetworkAccessManager;
class QNetworkRequest;

namespace sv {

// The comparable form of a version text: numbers, then a release before its pre-releases'
// flag (0 pre-release, 1 release), then the lower-case pre-release tag by code point.
struct VersionKey {
    std::vector<std::uint64_t> numbers;
    int release = 1;
    QString tag;

    std::strong_ordering operator<=>(const VersionKey &other) const;
    bool operator==(const VersionKey &other) const { return (*this <=> other) == 0; }
};

// A download of one platform: the installer's address and its SHA-256 text, either may be empty.
struct PlatformAsset {
    QString url;
    QString sha256;
    bool operator==(const PlatformAsset &) const = default;
};

namespace internal {

// Installer file-name suffixes per platform key, and all of them in the map's order.
const std::vector<std::pair<QString, QStringList>> &platform_suffixes();
const QStringList &all_suffixes();

// Now in UTC, with the offset +00:00 attached.
QDateTime utc_now();
// The ISO 8601 text a check records: seconds, microseconds when not zero, "+00:00".
QString iso_text(const QDateTime &moment);
// YYYY-MM-DD[<any one char>HH[:MM[:SS[.fff|.ffffff]]][+HH:MM[:SS[.ffffff]]]], "Z" read as
// "+00:00". A time without offset is local time. Anything else gives nothing.
std::optional<QDateTime> parse_dt(const QString &value);
// Local time "yyyy-MM-dd HH:mm" (seconds cut off), or "Never" for nothing.
QString fmt_dt(const std::optional<QDateTime> &value);
VersionKey parse_version(const QString &value);
// "win" for a Windows build, "mac" for every other build.
QString current_platform_key();
// The per-platform object wins; else the flat "download_url" unless it is plainly another
// platform's installer (or not a URL at all), which gives nothing.
PlatformAsset asset_for_platform(const json::Json &payload, const QString &platform_key);

// What a check takes from a manifest's body. Built on a worker thread from values only.
struct ManifestReading {
    enum class Verdict {
        Manifest,
        InvalidJson,
        NoVersion,
        VersionTooLong,
        TooLarge,        // past kMaxManifestBytes once unpacked
        Damaged,         // compressed, and the compression is broken
        UnknownEncoding, // compressed in a way the client never asked for
    };
    Verdict verdict = Verdict::InvalidJson;
    QString version;
    QString release_date; // empty when past UpdateManager::kMaxTimeChars
    QString notes_url;
    PlatformAsset asset;
};
// Parses a manifest body (UTF-8 JSON; an object that names a version) and takes out the fields
// a check uses. `encoding` is the reply's Content-Encoding: empty or identity, else gzip or
// deflate, unpacked here up to kMaxManifestBytes. Stateless; safe on any thread.
ManifestReading read_manifest(const QByteArray &body, const QString &platform_key,
                              const QByteArray &encoding = {});

// How a check's fetch ended (internal/manifest_fetch.h).
struct FetchResult;

} // namespace internal

// The outcome of the last check, as update_state.json stores it.
struct UpdateSnapshot {
    QString latest_version;
    QString release_date;
    QString download_url;
    QString notes_url;
    QString message = QStringLiteral("Update checks are not configured.");
    QString severity = QStringLiteral("info");
    QString last_checked_at;
    bool update_available = false;
};

class UpdateManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool busy READ busy NOTIFY stateChanged FINAL)
    Q_PROPERTY(bool backendConfigured READ backendConfigured NOTIFY stateChanged FINAL)
    Q_PROPERTY(QString currentVersion READ currentVersion CONSTANT FINAL)
    Q_PROPERTY(QString latestVersion READ latestVersion NOTIFY stateChanged FINAL)
    Q_PROPERTY(QString lastCheckedText READ lastCheckedText NOTIFY stateChanged FINAL)
    Q_PROPERTY(QString releaseDateText READ releaseDateText NOTIFY stateChanged FINAL)
    Q_PROPERTY(QString statusText READ statusText NOTIFY stateChanged FINAL)
    Q_PROPERTY(bool updateAvailable READ updateAvailable NOTIFY stateChanged FINAL)
    Q_PROPERTY(QString notesUrl READ notesUrl NOTIFY stateChanged FINAL)
    Q_PROPERTY(QString downloadUrl READ downloadUrl NOTIFY stateChanged FINAL)

public:
    // A manifest request that transfers nothing for this long fails like a network error.
    static constexpr std::chrono::milliseconds kManifestTimeout{15000};
    // However it trickles in, the whole check (redirects included) ends after this long.
    static constexpr std::chrono::milliseconds kCheckDeadline{30000};
    // Redirects followed before the check fails; a CDN, a front name or a release-asset store
    // takes one or two. Each must stay on HTTPS, to any host: the manifest is only read, and
    // the links it carries still pass the trusted-link rule before anything is kept or opened.
    static constexpr int kMaxRedirects = 5;
    // A manifest body longer than this fails the check (a real manifest is about a kilobyte),
    // as sent and again once unpacked.
    static constexpr qint64 kMaxManifestBytes = 1024 * 1024;
    // The longest field the manager keeps and stores in update_state.json, in UTF-16 units; far
    // beyond real values. A version, time or link past its limit is refused, from a manifest and
    // from the state file alike (a cut one would compare or point wrongly); a message is cut.
    static constexpr qsizetype kMaxVersionChars = 128;
    static constexpr qsizetype kMaxTimeChars = 64; // release_date, last_checked_at
    static constexpr qsizetype kMaxUrlChars = 2048;
    static constexpr qsizetype kMaxMessageChars = 4096;
    static constexpr qsizetype kMaxSeverityChars = 16;
    // The longest HTTP reason phrase (the service's own words) a failure message quotes.
    static constexpr qsizetype kMaxReasonPhraseChars = 64;

    explicit UpdateManager(ReleaseConfig config, const QString &channel = QStringLiteral("server"),
                           QObject *parent = nullptr);

    bool busy() const { return _busy; }
    bool backendConfigured() const { return _updates_configured(); }
    QString currentVersion() const;
    QString latestVersion() const;
    QString lastCheckedText() const;
    QString releaseDateText() const;
    QString statusText() const { return display_text(_status_body(), kMaxShownLine); }
    bool updateAvailable() const { return _snapshot.update_available; }
    QString notesUrl() const { return _snapshot.notes_url; }
    QString downloadUrl() const;

    // Tests shorten the manifest timeout; the product keeps kManifestTimeout.
    void set_manifest_timeout(std::chrono::milliseconds timeout) { _manifest_timeout = timeout; }
    // Tests shorten the bound of the whole check; the product keeps kCheckDeadline.
    void set_check_deadline(std::chrono::milliseconds deadline) { _check_deadline = deadline; }

public slots:
    void manualCheck();
    void startupCheck();
    void openDownloadPage();
    void openReleaseNotes();

signals:
    void stateChanged();
    void operationFinished(const QString &title, const QString &message, const QString &severity);

private:
    friend struct UpdateManagerTestAccess;

    QString _resolve_manifest_url() const;
    bool _updates_configured() const { return !_manifest_url.isEmpty(); }
    QSet<QString> _allowed_hosts() const;
    QString _validated_external_url(const QString &raw) const;
    void _load_state();
    void _persist_state();
    void _set_busy(bool busy);
    QString _status_body() const;
    QNetworkRequest _base_request() const;
    void _finalize_manifest(const internal::ManifestReading &manifest);
    void _check(bool notify_user, const QString &reason);
    // The end of a check's fetch: its failure, or the body to read.
    void _finish(const internal::FetchResult &result, bool notify_user, const QString &reason);

    // How a finished reply ends the check; applied in the order the replies finished.
    struct Outcome {
        enum class Kind { NetworkError, Failed, Manifest };
        Kind kind = Kind::Failed;
        bool notify_user = false;
        QString text; // the network's error text, or the failure's message
        internal::ManifestReading manifest;
    };
    void _read_on_worker(const QByteArray &body, const QByteArray &encoding, quint64 serial,
                         bool notify_user);
    // A manifest's reading, as its worker hands it to the GUI thread.
    struct ReadingReady {
        quint64 serial = 0;
        internal::ManifestReading reading;
    };
    void _reading_ready(ReadingReady &ready);
    void _outcome_ready(quint64 serial, Outcome outcome);
    void _apply(const Outcome &outcome);
    void _fail_manifest(const QString &message, bool notify_user);
    QString _download_page_url() const;

    ReleaseConfig _config;
    QString _channel;
    QString _platform_key;
    QString _manifest_url;
    QNetworkAccessManager *_network = nullptr;
    bool _busy = false;
    UpdateSnapshot _snapshot;
    std::filesystem::path _state_path;
    std::chrono::milliseconds _manifest_timeout = kManifestTimeout;
    std::chrono::milliseconds _check_deadline = kCheckDeadline;
    // Replies finished so far, outcomes applied so far, and outcomes that wait for an earlier
    // reply's manifest to be read.
    quint64 _replies_finished = 0;
    quint64 _outcomes_applied = 0;
    std::map<quint64, Outcome> _waiting;
    // Manifests being read, in the order their replies finished.
    struct PendingReading {
        quint64 serial = 0;
        bool notify_user = false;
        // Joined once the reading is handed over, or left to end by itself (see the class note).
        platform::StoppableWorker worker;
    };
    std::vector<PendingReading> _readings;
    // Where the workers hand their readings over; shared with them, so that a worker that
    // outlives the manager still has it. The notifier goes before the queue it watches.
    std::shared_ptr<RelayQueue<ReadingReady>> _readings_ready;
    std::unique_ptr<QSocketNotifier> _readings_notifier;
};

} // namespace sv
