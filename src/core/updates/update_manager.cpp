/*
 * Checks whether a newer release exists: it fetches a JSON manifest over HTTPS, reads it, compares
 * versions and keeps the outcome in a snapshot that is shown to QML and written to disk. A check
 * runs from the request through the fetch to a serial number for the finished reply; a body is
 * then read on a worker, while a failure goes straight on to the ordered queue of outcomes.
 * Outcomes are applied strictly by serial, so each finished reply must deliver exactly one, or the
 * later ones wait behind it. The constructor restores the stored snapshot before any check runs.
 * Addresses are tested against the configured hosts both when a manifest is taken over and again
 * before something is opened.
 */
#include "update_manager.h"

#include "core/app_paths.h"
#include "core/atomic_io.h"
#include "core/logging.h"
#include "core/loose_values.h"
#include "core/updates/internal/manifest_fetch.h"
#include "core/utf8.h"

#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QTime>
#include <QUrl>

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace sv {

namespace {

// Created at the first call rather than during static initialisation, so it does not depend on the
// order in which other translation units set up their globals.
const log::Logger &logger() {
    static const log::Logger instance = log::get("core.update_manager");
    return instance;
}

const QString kLatestMessage =
    QStringLiteral("You are running the latest version available to this channel.");
const QString kInvalidJsonMessage = QStringLiteral("Update manifest returned invalid JSON.");
const QString kNoVersionMessage = QStringLiteral("Update manifest gives no version.");
const QString kLongVersionMessage =
    QStringLiteral("Update manifest gives a version longer than %1 characters.")
        .arg(UpdateManager::kMaxVersionChars);
const QString kTooLargeMessage = QStringLiteral("Update manifest is larger than %1 bytes.")
                                     .arg(UpdateManager::kMaxManifestBytes);
const QString kDamagedMessage =
    QStringLiteral("Update manifest could not be unpacked: its compressed data is damaged.");
const QString kUnknownEncodingMessage = QStringLiteral(
    "Update manifest could not be unpacked: it is compressed in a way the client cannot read.");

// The wording is also a key: _load_state compares a stored message with this text to recognise a
// stale announcement. After a change of wording, announcements stored with the old text no longer
// match and stay as the message.
QString announcement(const QString &version) {
    return QStringLiteral("Version ") + version + QStringLiteral(" is available.");
}

// A manifest or state-file text field: false by truth gives the empty text, anything else its
// text form.
QString text_field(const json::Json &object, const char *key) {
    // A payload that is not an object reads as if it had no fields, so callers get empty texts and
    // need no type check of their own.
    if (!object.is_object())
        return {};
    const auto it = object.find(key);
    return it == object.end() ? QString() : utf8::qstr(values::text_of(*it));
}

// A version, time or link past its limit is refused as a whole: cut short it would compare,
// parse or point differently.
QString refused_if_longer(const QString &text, qsizetype limit) {
    // Counts UTF-16 units, and a text exactly at the limit is kept. Callers cannot tell a refused
    // text from a missing one: both are empty.
    return text.size() > limit ? QString() : text;
}

// A message past its limit keeps its beginning, marked as cut.
QString cut_message(QString text) {
    if (text.size() <= UpdateManager::kMaxMessageChars)
        return text;
    // One unit is reserved for the ellipsis: 4095 kept units plus the mark make exactly the 4096
    // allowed.
    qsizetype keep = UpdateManager::kMaxMessageChars - 1;
    // Cutting between the halves of a surrogate pair would leave a lone half, which the strict
    // UTF-8 encoding in _persist_state rejects, and the whole state would go unwritten. The result
    // is then one unit shorter.
    if (text[keep - 1].isHighSurrogate())
        --keep;
    text.truncate(keep);
    return text + QChar(0x2026);
}

QString default_message(bool configured) {
    return configured ? QStringLiteral("No update check performed yet.")
                      : QStringLiteral("Update checks are not configured.");
}

// One strict parse decides both the trust check and what is opened: a tolerant parser could
// repair an address into a different host than the one that was checked.
QUrl strict_url(const QString &text) {
    return QUrl(text, QUrl::StrictMode);
}

// Reads exactly `count` ASCII digits starting at `pos`; signs, spaces and digits of other scripts
// fail. `out` is written only on success. Callers ask for at most six digits, so the int cannot
// overflow.
bool read_digits(QStringView text, qsizetype pos, qsizetype count, int &out) {
    if (pos + count > text.size())
        return false;
    int value = 0;
    for (qsizetype i = pos; i < pos + count; ++i) {
        const QChar ch = text[i];
        if (ch < u'0' || ch > u'9')
            return false;
        value = value * 10 + (ch.unicode() - u'0');
    }
    out = value;
    return true;
}

// The zeros stand for the parts a text leaves out: "10:30" keeps second and microsecond at 0.
struct ClockTime {
    int hour = 0, minute = 0, second = 0, microsecond = 0;
};

// HH[:MM[:SS[.fff|.ffffff]]], the whole of `text`.
bool parse_clock(QStringView text, ClockTime &out) {
    // Checks the form only, not the ranges: "99:99" passes here, and parse_dt rejects it
    // afterwards. After a failure `out` may already hold some of the fields. An empty text fails,
    // since the hour is required.
    if (!read_digits(text, 0, 2, out.hour))
        return false;
    qsizetype pos = 2;
    int *const fields[] = {&out.minute, &out.second};
    // The position moves from 2 to 5 to 8, and the text may end at each of these stops. "10:30"
    // ends at 5 and leaves the seconds at 0, while "10:3" fails for lack of a second digit.
    for (int *field : fields) {
        if (pos == text.size())
            return true;
        if (text[pos] != u':' || !read_digits(text, pos + 1, 2, *field))
            return false;
        pos += 3;
    }
    if (pos == text.size())
        return true;
    if (text[pos] != u'.')
        return false;
    // Reached only with the seconds read, because the loop returns on anything shorter; a fraction
    // therefore cannot follow bare hours or minutes.
    const qsizetype digits = text.size() - pos - 1;
    if (digits != 3 && digits != 6)
        return false;
    if (!read_digits(text, pos + 1, digits, out.microsecond))
        return false;
    // Three digits are milliseconds, so ".250" is read as 250 and becomes 250000 microseconds.
    if (digits == 3)
        out.microsecond *= 1000;
    return true;
}

} // namespace

// The first difference decides. 1.2.0-beta against 1.2.0 has equal numbers, then release 0 against
// 1, so the pre-release is older. Number lists compare element by element and a shorter prefix is
// the smaller one, which puts 1.2.0 below 1.2.0.0.
std::strong_ordering VersionKey::operator<=>(const VersionKey &other) const {
    if (const auto c = numbers <=> other.numbers; c != 0)
        return c;
    if (const auto c = release <=> other.release; c != 0)
        return c;
    // UTF-16 units would sort characters beyond U+FFFF, stored as surrogates, below those from
    // U+E000 to U+FFFF; converting first gives true code point order. Digits in a tag are compared
    // as characters too, so "beta.10" sorts before "beta.2".
    const QList<uint> a = tag.toUcs4();
    const QList<uint> b = other.tag.toUcs4();
    return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
}

namespace internal {

// Function-local statics are initialised once even when threads race to the first call, which
// matters because read_manifest uses this table from worker threads. The keys must match what
// current_platform_key returns.
const std::vector<std::pair<QString, QStringList>> &platform_suffixes() {
    static const std::vector<std::pair<QString, QStringList>> table = {
        {QStringLiteral("mac"), {QStringLiteral(".dmg"), QStringLiteral(".pkg")}},
        {QStringLiteral("win"), {QStringLiteral(".exe"), QStringLiteral(".msi")}},
    };
    return table;
}

const QStringList &all_suffixes() {
    // Flattened from the table above, so a platform added there is recognised here without a
    // second edit.
    static const QStringList all = [] {
        QStringList out;
        for (const auto &[key, suffixes] : platform_suffixes())
            out += suffixes;
        return out;
    }();
    return all;
}

QDateTime utc_now() {
    return QDateTime::currentDateTimeUtc().toOffsetFromUtc(0);
}

QString iso_text(const QDateTime &moment) {
    const QDateTime utc = moment.toUTC();
    QString text = utc.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    // QTime holds milliseconds, so the microseconds are that count times 1000, padded to six
    // digits: 7 ms gives ".007000". The longest result is 32 characters, within kMaxTimeChars, and
    // parse_dt reads it back.
    const int msec = utc.time().msec();
    if (msec != 0)
        text += QStringLiteral(".%1").arg(msec * 1000, 6, 10, QLatin1Char('0'));
    return text + QStringLiteral("+00:00");
}

std::optional<QDateTime> parse_dt(const QString &value) {
    if (value.isEmpty())
        return std::nullopt;
    QString text = value;
    // Done before the view is taken, because `view` points into this string and a later change
    // would leave it dangling. "10:00:00Z" becomes "10:00:00+00:00", so a single offset form is
    // left to parse.
    text.replace(u'Z', QStringLiteral("+00:00"));
    const QStringView view(text);

    int year = 0, month = 0, day = 0;
    // The order of the tests guards the indexing: the length is known to be at least 10 before
    // characters 4 and 7 are looked at.
    if (!read_digits(view, 0, 4, year) || view.size() < 10 || view[4] != u'-' ||
        !read_digits(view, 5, 2, month) || view[7] != u'-' || !read_digits(view, 8, 2, day))
        return std::nullopt;
    const QDate date(year, month, day);
    if (year < 1 || !date.isValid())
        return std::nullopt;
    // A date alone means midnight in local time, not in UTC.
    if (view.size() == 10)
        return QDateTime(date, QTime(0, 0), Qt::LocalTime);

    // Any one separator character, then the time of day and an optional offset.
    const QStringView rest = view.mid(11);
    // The first sign ends the time of day: "10:30:00-05:30" splits at index 8. The dashes of the
    // date are out of reach, as `rest` starts behind the separator.
    qsizetype sign_pos = -1;
    for (qsizetype i = 0; i < rest.size(); ++i) {
        if (rest[i] == u'+' || rest[i] == u'-') {
            sign_pos = i;
            break;
        }
    }
    ClockTime clock;
    if (!parse_clock(sign_pos < 0 ? rest : rest.left(sign_pos), clock))
        return std::nullopt;
    // Digits below a millisecond are dropped: 123999 microseconds become 123 ms. QTime's validity
    // check supplies the ranges parse_clock leaves open, so hour 24 and second 60 are refused.
    const QTime time(clock.hour, clock.minute, clock.second, clock.microsecond / 1000);
    if (!time.isValid())
        return std::nullopt;
    if (sign_pos < 0)
        return QDateTime(date, time, Qt::LocalTime);

    const QStringView offset_text = rest.mid(sign_pos + 1);
    // The accepted lengths are 5 for HH:MM, 8 for HH:MM:SS and 15 with a six-digit fraction. The
    // three-digit fraction that parse_clock would take has length 12 and is refused here.
    ClockTime offset;
    // The offset needs its minutes; seconds carry a six-digit fraction when present.
    if (offset_text.size() < 5 || !parse_clock(offset_text, offset) ||
        (offset_text.size() > 8 && offset_text.size() != 15))
        return std::nullopt;
    if (offset.hour > 23 || offset.minute > 59 || offset.second > 59)
        return std::nullopt;
    // The offset's fraction is parsed but not used. "-05:30" gives 5 * 3600 + 30 * 60 = 19800
    // seconds, negated below.
    const int seconds = offset.hour * 3600 + offset.minute * 60 + offset.second;
    return QDateTime(date, time, Qt::OffsetFromUTC, rest[sign_pos] == u'-' ? -seconds : seconds);
}

QString fmt_dt(const std::optional<QDateTime> &value) {
    // A time that could not be parsed looks the same as one never recorded: both show "Never".
    if (!value || !value->isValid())
        return QStringLiteral("Never");
    // Values already in local time, which parse_dt returns for texts without an offset, are shown
    // unchanged.
    const QDateTime local = value->timeSpec() == Qt::LocalTime ? *value : value->toLocalTime();
    if (!local.isValid())
        return QStringLiteral("Never");
    return local.toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

VersionKey parse_version(const QString &value) {
    QString text = utf8::trim(value);
    // Build metadata goes first, so a dash inside it is not taken for the start of a pre-release
    // tag: "1.2.3+a-b" is the plain release 1.2.3.
    if (const qsizetype plus = text.indexOf(u'+'); plus >= 0)
        text.truncate(plus);
    QString numeric = text;
    QString tag;
    // Only the first dash splits, so "1.2.3-rc-1" has the tag "rc-1".
    if (const qsizetype dash = text.indexOf(u'-'); dash >= 0) {
        numeric = text.left(dash);
        tag = text.mid(dash + 1);
    }
    VersionKey key;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (const QString &piece : numeric.split(u'.')) {
        std::uint64_t number = 0;
        // Characters other than ASCII digits are skipped rather than refused: "v1" reads as 1, and
        // a piece without digits as 0. Parsing therefore always yields a key.
        for (const QChar ch : piece) {
            if (ch < u'0' || ch > u'9')
                continue;
            // The test runs before the multiplication, as unsigned overflow would wrap silently to
            // a small number. Once at the maximum, the value stays there for all further digits.
            const std::uint64_t digit = ch.unicode() - u'0';
            // Saturates: a version number beyond 64 bits compares as the largest one.
            number = number > (kMax - digit) / 10 ? kMax : number * 10 + digit;
        }
        key.numbers.push_back(number);
    }
    // Padding makes "1.2" and "1.2.0" equal; without it the shorter list would compare as older.
    while (key.numbers.size() < 3)
        key.numbers.push_back(0);
    // A dash with nothing after it leaves the version a full release. Lower case makes "RC1" and
    // "rc1" the same tag.
    if (!tag.isEmpty()) {
        key.release = 0;
        key.tag = tag.toLower();
    }
    return key;
}

QString current_platform_key() {
#ifdef Q_OS_WIN
    return QStringLiteral("win");
#else
    return QStringLiteral("mac");
#endif
}

PlatformAsset asset_for_platform(const json::Json &payload, const QString &platform_key) {
    const std::string key = utf8::encode(platform_key);
    if (payload.is_object()) {
        // The platform's own object ends the search even when its url is empty; the flat address
        // is then not consulted, and _finalize_manifest turns to the downloads page.
        if (const auto it = payload.find(key); it != payload.end() && it->is_object()) {
            return {utf8::trim(text_field(*it, "url")), utf8::trim(text_field(*it, "sha256"))};
        }
    }
    const QString flat = utf8::trim(text_field(payload, "download_url"));
    if (flat.isEmpty())
        return {};
    const QUrl url = strict_url(flat);
    if (!url.isValid())
        return {};
    // Only the path is judged, so a query or fragment cannot hide or imitate a suffix. Parameters
    // after a semicolon in the last segment are cut as well: "/app.exe;v=2" is tested as
    // "/app.exe".
    QString path = url.path(QUrl::FullyEncoded);
    const qsizetype last_slash = path.lastIndexOf(u'/');
    if (const qsizetype params = path.indexOf(u';', last_slash + 1); params >= 0)
        path.truncate(params);
    path = path.toLower();

    // Stays empty for a key missing from the table; any known installer suffix then counts as
    // another platform's.
    QStringList own;
    for (const auto &[platform, suffixes] : platform_suffixes()) {
        if (platform == platform_key)
            own = suffixes;
    }
    const auto ends_with_any = [&path](const QStringList &suffixes) {
        for (const QString &suffix : suffixes) {
            if (path.endsWith(suffix))
                return true;
        }
        return false;
    };
    // Refuses only what is recognisably foreign. On "win" a ".dmg" is dropped, while a path with
    // no known suffix, such as an ordinary page, goes through.
    if (ends_with_any(all_suffixes()) && !ends_with_any(own)) {
        logger()->info(
            "Manifest download_url {} is not for this platform; using the downloads page",
            log::escaped(flat));
        return {};
    }
    return {flat, QString()};
}

ManifestReading read_manifest(const QByteArray &received, const QString &platform_key,
                              const QByteArray &encoding) {
    // The verdict starts as InvalidJson, so the early return for an unreadable body or a
    // non-object needs no assignment.
    ManifestReading reading;
    QByteArray body;
    switch (unpack(received, encoding, UpdateManager::kMaxManifestBytes, body)) {
    case Unpacking::Done:
        break;
    case Unpacking::TooLarge:
        reading.verdict = ManifestReading::Verdict::TooLarge;
        return reading;
    case Unpacking::Damaged:
        reading.verdict = ManifestReading::Verdict::Damaged;
        return reading;
    case Unpacking::UnknownEncoding:
        reading.verdict = ManifestReading::Verdict::UnknownEncoding;
        return reading;
    }
    // An empty body or a JSON value other than an object is no manifest, and neither is an
    // object without a version: reading them as "no newer version" would tell the operator they
    // are up to date (and withdraw an earlier announcement) when the service said nothing.
    const std::optional<json::Json> payload =
        body.isEmpty() ? std::nullopt
                       : json::parse(std::string_view(body.constData(),
                                                      static_cast<std::size_t>(body.size())));
    if (!payload || !payload->is_object())
        return reading;
    // Trimmed only to test for emptiness. The text is kept as received, its surrounding blanks
    // count towards the length limit, and parse_version trims when comparing.
    const QString version = text_field(*payload, "version");
    if (utf8::trim(version).isEmpty()) {
        reading.verdict = ManifestReading::Verdict::NoVersion;
        return reading;
    }
    if (version.size() > UpdateManager::kMaxVersionChars) {
        reading.verdict = ManifestReading::Verdict::VersionTooLong;
        return reading;
    }
    reading.verdict = ManifestReading::Verdict::Manifest;
    // An overlong release date is just left empty and does not fail the manifest. The links pass
    // through unbounded here; _validated_external_url applies their limit on the GUI thread.
    reading.version = version;
    reading.release_date =
        refused_if_longer(text_field(*payload, "release_date"), UpdateManager::kMaxTimeChars);
    reading.notes_url = text_field(*payload, "notes_url");
    reading.asset = asset_for_platform(*payload, platform_key);
    return reading;
}

} // namespace internal

using namespace internal;

UpdateManager::UpdateManager(ReleaseConfig config, const QString &channel, QObject *parent)
    : QObject(parent)
    , _config(std::move(config))
    , _channel(utf8::trim(channel).isEmpty() ? QStringLiteral("server") : utf8::trim(channel))
    , _platform_key(internal::current_platform_key())
    , _manifest_url(_resolve_manifest_url())
    , _network(new QNetworkAccessManager(this))
    , _state_path(get_update_state_path()) {
    // Needs the manifest address and the state path, both set in the initialiser list, since the
    // default message depends on whether checks are configured. _resolve_manifest_url in turn
    // reads _config and _channel, so those members must stay declared before _manifest_url.
    _load_state();
    // The queue exists before the notifier that watches it. attach can give back nothing;
    // _read_on_worker tests for that and then avoids the queue.
    _readings_ready = std::make_shared<RelayQueue<ReadingReady>>();
    _readings_notifier =
        _readings_ready->attach([this](ReadingReady &ready) { _reading_ready(ready); });
}

QString UpdateManager::currentVersion() const {
    return utf8::qstr(std::string(APP_VERSION));
}

QString UpdateManager::latestVersion() const {
    // Shown as it came from the manifest, bounded to a name's length.
    return _snapshot.latest_version.isEmpty()
               ? currentVersion()
               : display_text(_snapshot.latest_version, kMaxShownName);
}

QString UpdateManager::lastCheckedText() const {
    return fmt_dt(parse_dt(_snapshot.last_checked_at));
}

QString UpdateManager::releaseDateText() const {
    return fmt_dt(parse_dt(_snapshot.release_date));
}

QString UpdateManager::downloadUrl() const {
    // What QML may open has passed the trust check, whether it came from a state file written
    // under other settings or from the configuration itself.
    const QString stored = _validated_external_url(_snapshot.download_url);
    return stored.isEmpty() ? _validated_external_url(_config.downloads_url) : stored;
}

QString UpdateManager::_resolve_manifest_url() const {
    return _config.resolve_update_manifest_url(_channel);
}

// Hosts are compared as whole lower-case names, so a subdomain of a configured host is not covered
// by it. Unset or unparsable addresses add nothing, and with an empty set _validated_external_url
// refuses every link.
QSet<QString> UpdateManager::_allowed_hosts() const {
    QSet<QString> hosts;
    for (const QString &address : {_manifest_url, _config.downloads_url, _config.website_url}) {
        const QUrl url = strict_url(utf8::trim(address));
        if (!url.isValid())
            continue;
        const QString host = url.host().toLower();
        if (!host.isEmpty())
            hosts.insert(host);
    }
    return hosts;
}

// Returns the trimmed text itself or an empty string, not a rebuilt address. Callers that open it
// parse it with strict_url again and so arrive at the same host that was tested here.
QString UpdateManager::_validated_external_url(const QString &raw) const {
    const QString text = utf8::trim(raw);
    if (text.isEmpty() || text.size() > kMaxUrlChars)
        return {};
    const QUrl url = strict_url(text);
    if (!url.isValid() || url.scheme().compare(u"https", Qt::CaseInsensitive) != 0)
        return {};
    // Credentials in a link would be shown, stored and handed to the browser; and "user@host"
    // is a common way to make a foreign address look like a trusted one.
    if (!url.userInfo().isEmpty())
        return {};
    const QString host = url.host().toLower();
    if (host.isEmpty() || !_allowed_hosts().contains(host))
        return {};
    return text;
}

void UpdateManager::_load_state() {
    const json::Json data = load_optional_json(_state_path);
    UpdateSnapshot snapshot;
    // The full version and message are kept beside their limited forms, because the
    // stale-announcement test below must compare the texts as they were stored. With a refused
    // version, the limited copy would be empty and match nothing.
    const QString stored_version = text_field(data, "latest_version");
    snapshot.latest_version = refused_if_longer(stored_version, kMaxVersionChars);
    snapshot.release_date = refused_if_longer(text_field(data, "release_date"), kMaxTimeChars);
    snapshot.download_url = refused_if_longer(text_field(data, "download_url"), kMaxUrlChars);
    snapshot.notes_url = refused_if_longer(text_field(data, "notes_url"), kMaxUrlChars);
    snapshot.last_checked_at =
        refused_if_longer(text_field(data, "last_checked_at"), kMaxTimeChars);
    const QString stored_message = text_field(data, "message");
    snapshot.message = cut_message(stored_message);
    if (snapshot.message.isEmpty())
        snapshot.message = default_message(_updates_configured());
    snapshot.severity = refused_if_longer(text_field(data, "severity"), kMaxSeverityChars);
    if (snapshot.severity.isEmpty())
        snapshot.severity = QStringLiteral("info");
    const auto stored_flag = data.find("update_available");
    snapshot.update_available = stored_flag != data.end() && values::truth(*stored_flag);
    // An announcement stored before this version was installed, or of a version refused for its
    // length, is no longer an update. No check has said anything about the running version yet:
    // a stored failure stays as it was, and the stale announcement itself gives way to the
    // message of a state without a check.
    if (snapshot.update_available &&
        (snapshot.latest_version.isEmpty() ||
         !(parse_version(snapshot.latest_version) > parse_version(currentVersion())))) {
        snapshot.update_available = false;
        if (stored_message == announcement(stored_version)) {
            snapshot.message = default_message(_updates_configured());
            snapshot.severity = QStringLiteral("info");
        }
    }
    // Assigned in one step and without stateChanged: this runs in the constructor, before anyone
    // can be connected.
    _snapshot = std::move(snapshot);
}

void UpdateManager::_persist_state() {
    try {
        // Strict: a text that UTF-8 cannot hold fails the write instead of being altered.
        const auto text = [](const QString &value) {
            // The exception leaves the lambda for the catch below, so one bad field means nothing
            // is written and the earlier file is not replaced by a partial state.
            std::optional<std::string> bytes = utf8::encode_strict(value);
            if (!bytes)
                throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence),
                                        "text cannot be encoded as UTF-8");
            return json::Json(std::move(*bytes));
        };
        // The limits that reading applies hold for what is written, too.
        json::Json payload = json::Json::object();
        payload["download_url"] = text(refused_if_longer(_snapshot.download_url, kMaxUrlChars));
        payload["last_checked_at"] =
            text(refused_if_longer(_snapshot.last_checked_at, kMaxTimeChars));
        payload["latest_version"] =
            text(refused_if_longer(_snapshot.latest_version, kMaxVersionChars));
        payload["message"] = text(cut_message(_snapshot.message));
        payload["notes_url"] = text(refused_if_longer(_snapshot.notes_url, kMaxUrlChars));
        payload["release_date"] = text(refused_if_longer(_snapshot.release_date, kMaxTimeChars));
        payload["severity"] = text(refused_if_longer(_snapshot.severity, kMaxSeverityChars));
        payload["update_available"] = _snapshot.update_available;
        JsonWriteOptions options;
        options.sort_keys = true;
        atomic_write_json(_state_path, payload, options);
    } catch (const std::exception &) {
        // Runs inside a reply's completion: nothing may leave it. The outcome stays in memory.
        logger()->debug("Update state not persisted to {}: {}", _state_path,
                        log::describe_failure().message);
    }
}

void UpdateManager::_set_busy(bool busy) {
    if (busy == _busy)
        return;
    _busy = busy;
    emit stateChanged();
}

QString UpdateManager::_status_body() const {
    if (!_updates_configured())
        return QStringLiteral("Update manifest URL is not configured.");
    // An announced update takes precedence over the stored message. After a later failed check the
    // status line still announces the version, and the failure text itself is carried by
    // operationFinished.
    if (_snapshot.update_available)
        return announcement(_snapshot.latest_version);
    return _snapshot.message;
}

QNetworkRequest UpdateManager::_base_request() const {
    // Thrown before any request exists; _check catches this exception type and turns it into a
    // warning.
    if (!_manifest_url.startsWith(QStringLiteral("https://")))
        throw std::runtime_error("Update manifest URL must use HTTPS.");
    return manifest_request(QUrl(_manifest_url), _manifest_timeout);
}

void UpdateManager::_finalize_manifest(const ManifestReading &manifest) {
    _snapshot.latest_version = manifest.version;
    _snapshot.release_date = manifest.release_date;
    const PlatformAsset &asset = manifest.asset;
    // Without an address for this platform the downloads page is stored. An address that fails
    // validation is stored as empty, and downloadUrl falls back to that page when asked.
    _snapshot.download_url =
        _validated_external_url(asset.url.isEmpty() ? _config.downloads_url : asset.url);
    _snapshot.notes_url = _validated_external_url(manifest.notes_url);
    _snapshot.last_checked_at = iso_text(utc_now());
    // Strictly greater: the running version itself, or a pre-release of it, is not an update.
    _snapshot.update_available =
        !_snapshot.latest_version.isEmpty() &&
        parse_version(_snapshot.latest_version) > parse_version(currentVersion());
    _snapshot.message =
        _snapshot.update_available ? announcement(_snapshot.latest_version) : kLatestMessage;
    _snapshot.severity = QStringLiteral("info");
    _persist_state();
    emit stateChanged();
}

void UpdateManager::_check(bool notify_user, const QString &reason) {
    if (!_updates_configured()) {
        emit stateChanged();
        if (notify_user) {
            emit operationFinished(QStringLiteral("Updates"),
                                   QStringLiteral("Update checks are not configured yet."),
                                   QStringLiteral("warning"));
        }
        return;
    }
    // Built before the busy flag is set, so this failure path has nothing to reset. Its message
    // stays in memory and is not persisted.
    QNetworkRequest request;
    try {
        request = _base_request();
    } catch (const std::runtime_error &error) {
        _snapshot.message = cut_message(QString::fromUtf8(error.what()));
        _snapshot.severity = QStringLiteral("warning");
        emit stateChanged();
        if (notify_user) {
            emit operationFinished(QStringLiteral("Update check failed"), _snapshot.message,
                                   QStringLiteral("warning"));
        }
        return;
    }
    // Cleared by _apply when an outcome is applied. The flag does not hold back a second check, so
    // replies can overlap, which is why they are numbered.
    _set_busy(true);
    // The deadline starts counting here and bounds the check as a whole, whereas the timeout
    // limits a stretch without any transfer.
    fetch_manifest(*_network, request, QDeadlineTimer(_check_deadline), _manifest_timeout, this,
                   [this, notify_user, reason](const FetchResult &result) {
                       _finish(result, notify_user, reason);
                   });
}

void UpdateManager::_fail_manifest(const QString &message, bool notify_user) {
    // Only message and severity change. The last known version, its links, the update flag and the
    // time of the last check keep their values.
    _snapshot.message = cut_message(message);
    _snapshot.severity = QStringLiteral("warning");
    _persist_state();
    emit stateChanged();
    if (notify_user) {
        emit operationFinished(QStringLiteral("Update check failed"), _snapshot.message,
                               QStringLiteral("warning"));
    }
}

void UpdateManager::_finish(const FetchResult &result, bool notify_user, const QString &) {
    // The kind starts as Failed, which suits the oversized body: its text is shown as it stands,
    // while a network error gets a prefix in _apply.
    Outcome outcome;
    outcome.notify_user = notify_user;
    switch (result.kind) {
    case FetchResult::Kind::TooLarge:
        outcome.text = kTooLargeMessage;
        break;
    case FetchResult::Kind::NetworkError:
        outcome.kind = Outcome::Kind::NetworkError;
        outcome.text = result.error;
        break;
    case FetchResult::Kind::Body:
        // The serial is taken when the reply finishes, not when its body has been read. Each path
        // through this method takes exactly one; a number without an outcome would hold back
        // everything after it in _outcome_ready.
        _read_on_worker(result.body, result.encoding, ++_replies_finished, notify_user);
        return;
    }
    _outcome_ready(++_replies_finished, std::move(outcome));
}

void UpdateManager::_read_on_worker(const QByteArray &body, const QByteArray &encoding,
                                    quint64 serial, bool notify_user) {
    const auto read_body = [serial, body, encoding, platform_key = _platform_key]() noexcept {
        ReadingReady ready{serial, {}}; // stays "invalid JSON" when reading fails
        try {
            ready.reading = read_manifest(body, platform_key, encoding);
        } catch (const std::exception &) {
            // Out of memory: reported as a body that could not be read.
        }
        return ready;
    };
    // The thread gets its own copies of the body and the platform key and shares only the
    // queue; it is left to end by itself when the manager lets it go before it has ended.
    const auto read_and_hand_over = [queue = _readings_ready, read_body]() noexcept {
        try {
            queue->push(read_body());
        } catch (const std::exception &) {
            // No memory left to queue it: the check stays busy, as with a reply that never ends.
        }
    };
    // Stays unstarted in both fallbacks below, but is still stored, so the reading is matched to
    // its request in the same way.
    platform::StoppableWorker worker;
    if (!_readings_notifier) {
        // Without a wake-up nothing can reach this thread from another: read here, and apply
        // the reading at the loop's next turn, as a worker's would be.
        logger()->warn("Update manifest read on the GUI thread: its reading cannot be handed over");
        // The body is read right here, when the capture is built; only applying it is delayed. A
        // direct call would run before the entry is added below, find no match and drop the
        // reading, and its serial would block later outcomes.
        QMetaObject::invokeMethod(
            this, [this, ready = read_body()]() mutable { _reading_ready(ready); },
            Qt::QueuedConnection);
    } else if (const sv::Outcome<> started = worker.start(read_and_hand_over); !started.ok()) {
        logger()->warn("Update manifest read on the GUI thread: {}", started.reason);
        read_and_hand_over(); // no thread to be had: read here rather than not at all
    }
    // Adding the entry after the worker has started is no race: _reading_ready runs on this thread
    // from the event loop, so not before this method has returned.
    _readings.push_back({serial, notify_user, std::move(worker)});
}

void UpdateManager::_reading_ready(ReadingReady &ready) {
    // Matched by serial rather than position, because workers may finish in a different order than
    // their replies.
    const auto pending =
        std::find_if(_readings.begin(), _readings.end(),
                     [&ready](const PendingReading &p) { return p.serial == ready.serial; });
    if (pending == _readings.end())
        return;
    Outcome outcome;
    outcome.kind = Outcome::Kind::Manifest;
    // Copied before the erase below, which invalidates the iterator.
    outcome.notify_user = pending->notify_user;
    outcome.manifest = std::move(ready.reading);
    _readings.erase(pending); // its worker has handed over and is about to end
    _outcome_ready(ready.serial, std::move(outcome));
}

void UpdateManager::_outcome_ready(quint64 serial, Outcome outcome) {
    // A manifest read on the worker may come back after a later reply's failure: outcomes still
    // apply in the order the replies finished, so the last reply's outcome is the one that stays.
    _waiting.emplace(serial, std::move(outcome));
    // Serials start at 1. If reply 1 is still being read when reply 2 fails, outcome 2 waits,
    // since 2 is not 0 + 1. When reading 1 arrives the loop applies 1 and then 2, leaving the
    // failure as the final state.
    while (!_waiting.empty() && _waiting.begin()->first == _outcomes_applied + 1) {
        // Taken out of the map and counted before it is applied. _apply emits signals, and a
        // connected slot may come back into this object, so the queue has to be consistent by
        // then.
        const Outcome next = std::move(_waiting.begin()->second);
        _waiting.erase(_waiting.begin());
        ++_outcomes_applied;
        _apply(next);
    }
}

void UpdateManager::_apply(const Outcome &outcome) {
    // First, so that a slot reacting to operationFinished already sees the manager idle and can
    // start another check. It may emit stateChanged while the snapshot still holds the previous
    // outcome; a second signal follows with the new one.
    _set_busy(false);
    switch (outcome.kind) {
    case Outcome::Kind::NetworkError:
        // A network error counts as a check and moves the time shown as last checked, unlike the
        // failures handled by _fail_manifest.
        _snapshot.last_checked_at = iso_text(utc_now());
        _snapshot.message = cut_message(QStringLiteral("Update check failed: ") + outcome.text);
        _snapshot.severity = QStringLiteral("warning");
        logger()->warn("Update check network error: {}", log::escaped(outcome.text));
        _persist_state();
        emit stateChanged();
        if (outcome.notify_user) {
            emit operationFinished(QStringLiteral("Update check failed"), _snapshot.message,
                                   QStringLiteral("warning"));
        }
        return;
    case Outcome::Kind::Failed:
        _fail_manifest(outcome.text, outcome.notify_user);
        return;
    case Outcome::Kind::Manifest:
        break;
    }
    // Has no default, so a compiler that warns about unhandled enumerators points here when a
    // verdict is added. Without a case of its own, such a verdict would fall through to
    // _finalize_manifest.
    switch (outcome.manifest.verdict) {
    case ManifestReading::Verdict::InvalidJson:
        _fail_manifest(kInvalidJsonMessage, outcome.notify_user);
        return;
    case ManifestReading::Verdict::NoVersion:
        _fail_manifest(kNoVersionMessage, outcome.notify_user);
        return;
    case ManifestReading::Verdict::VersionTooLong:
        _fail_manifest(kLongVersionMessage, outcome.notify_user);
        return;
    case ManifestReading::Verdict::TooLarge:
        _fail_manifest(kTooLargeMessage, outcome.notify_user);
        return;
    case ManifestReading::Verdict::Damaged:
        _fail_manifest(kDamagedMessage, outcome.notify_user);
        return;
    case ManifestReading::Verdict::UnknownEncoding:
        _fail_manifest(kUnknownEncodingMessage, outcome.notify_user);
        return;
    case ManifestReading::Verdict::Manifest:
        break;
    }
    _finalize_manifest(outcome.manifest);
    // Comes after _finalize_manifest, which has set the message to either the announcement or the
    // up-to-date text.
    if (outcome.notify_user) {
        emit operationFinished(QStringLiteral("Updates"), _snapshot.message, _snapshot.severity);
    }
}

void UpdateManager::manualCheck() {
    _check(true, QStringLiteral("manual"));
}

void UpdateManager::startupCheck() {
    // Silent: the outcome shows only through the state properties, with no operationFinished, even
    // on failure.
    _check(false, QStringLiteral("startup"));
}

QString UpdateManager::_download_page_url() const {
    // Trailing slashes are removed so that the joined path has a single one. An unset website
    // gives an empty text, which fails validation and ends in the warning of openDownloadPage.
    QString base = utf8::trim(_config.website_url);
    while (base.endsWith(u'/'))
        base.chop(1);
    return base.isEmpty() ? QString() : base + QStringLiteral("/download");
}

void UpdateManager::openDownloadPage() {
    const QString url = _validated_external_url(_download_page_url());
    if (!url.isEmpty()) {
        QDesktopServices::openUrl(strict_url(url));
        return;
    }
    emit operationFinished(QStringLiteral("Updates"),
                           QStringLiteral("Download page is not available."),
                           QStringLiteral("warning"));
}

void UpdateManager::openReleaseNotes() {
    // Tested again on opening because the address may come from the state file, where _load_state
    // checks only its length. There is no fallback page here: an address that fails gives the
    // warning.
    const QString url = _validated_external_url(notesUrl());
    if (!url.isEmpty()) {
        QDesktopServices::openUrl(strict_url(url));
        return;
    }
    emit operationFinished(
        QStringLiteral("Updates"),
        QStringLiteral("Release notes URL is not trusted for this release channel."),
        QStringLiteral("warning"));
}

} // namespace sv
