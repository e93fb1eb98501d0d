#include "canvas_state.h"

#include "core/display_text.h"
#include "core/logging.h"
#include "core/loose_values.h"
#include "core/utf8.h"
#include "remote/protocol.h"

#include <QHash>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace sv::ui::canvas {

namespace {

// A server state that cannot be read past some field: the update stops there.
class MalformedServerState : public std::runtime_error {
public:
    explicit MalformedServerState(const std::string &what, const char *file = __builtin_FILE(),
                                  int line = __builtin_LINE())
        : std::runtime_error(what)
        , cause(file, line, nullptr) {}

    spdlog::source_loc cause; // where it was thrown
};

using sv::values::is_list;
using sv::values::is_map;
using sv::values::is_real;
using sv::values::truth;

// One colour component: cut toward zero and limited to 0..255. Reals are limited before they
// are cut, so a huge value needs no integer conversion.
std::optional<int> colour_component(const QVariant &value) {
    if (is_real(value)) {
        const double number = value.toDouble();
        if (!std::isfinite(number))
            return std::nullopt;
        return static_cast<int>(std::trunc(std::clamp(number, 0.0, 255.0)));
    }
    const auto integer = sv::values::to_int(value);
    if (!integer)
        return std::nullopt;
    return static_cast<int>(std::clamp<qint64>(*integer, 0, 255));
}

// A tracker name as a log line quotes it: escaped, and only its start when it is long.
std::string quoted_name(const QString &name) {
    return "'" + sv::log::capped(sv::log::escaped(name), sv::log::kMaxQuotedBytes) + "'";
}

// A map-valued field of the message. A value that is neither a map nor false is malformed,
// which matters only once a tracker consults the field.
class MapField {
public:
    MapField(const QVariantMap &msg, const char *key)
        : _key(key) {
        const auto it = msg.constFind(QString::fromLatin1(key));
        if (it == msg.cend() || !truth(*it))
            return;
        if (is_map(*it))
            _map = it->toMap();
        else
            _malformed = true;
    }

    // The entry of `name`, or nothing when the field has none.
    std::optional<QVariant> find(const QString &name) const {
        if (_malformed)
            throw MalformedServerState(std::string("'") + _key + "' is not a map");
        const auto it = _map.constFind(name);
        if (it == _map.cend())
            return std::nullopt;
        return *it;
    }

private:
    const char *_key;
    QVariantMap _map;
    bool _malformed = false;
};

// The map fields of one state, read once for all its trackers.
struct StateFields {
    explicit StateFields(const QVariantMap &msg)
        : positions(msg, "tracker_positions")
        , colours(msg, "tracker_colors")
        , rises(msg, "tracker_rises")
        , locks(msg, "tracker_locks") {}

    MapField positions;
    MapField colours;
    MapField rises;
    MapField locks;
};

// The name a "trackers" element gives, trimmed; empty for one the model skips.
QString tracker_name(const QVariant &element) {
    return truth(element) ? sv::utf8::trim(sv::values::wire_text(element)) : QString();
}

QVariantList read_names(const QVariantMap &msg) {
    const auto trackers = msg.constFind(QStringLiteral("trackers"));
    if (trackers == msg.cend() || !truth(*trackers))
        return {};
    if (!is_list(*trackers))
        throw MalformedServerState("'trackers' is not a list");
    return trackers->toList();
}

void read_position(TrackerRecord &record, const StateFields &fields, const TrackerRecord *before) {
    const auto position = fields.positions.find(record.name);
    if (position && truth(*position)) {
        if (!is_list(*position))
            throw MalformedServerState("position of " + quoted_name(record.name) +
                                       " is not a list");
        const QVariantList pair = position->toList();
        record.nx = clamp_unit(pair.value(0));
        record.ny = pair.size() > 1 ? clamp_unit(pair.value(1)) : 0.5;
    } else if (before != nullptr) {
        record.nx = before->nx;
        record.ny = before->ny;
    }
}

void read_colour(TrackerRecord &record, const StateFields &fields, const TrackerRecord *before) {
    const auto colour = fields.colours.find(record.name);
    if (!colour || !truth(*colour)) {
        if (before != nullptr) {
            record.r = before->r;
            record.g = before->g;
            record.b = before->b;
        }
        return;
    }
    // An unreadable colour gives the default, not the previous one.
    if (!is_list(*colour))
        return;
    const QVariantList parts = colour->toList();
    if (parts.size() < 3)
        return;
    const auto r = colour_component(parts[0]);
    const auto g = colour_component(parts[1]);
    const auto b = colour_component(parts[2]);
    if (r && g && b) {
        record.r = *r;
        record.g = *g;
        record.b = *b;
    }
}

void read_lock(TrackerRecord &record, const StateFields &fields, const QString &own_name) {
    const auto lock = fields.locks.find(record.name);
    if (lock && truth(*lock))
        record.lock_owner = sv::values::wire_text(*lock);
    record.locked_by_me = !record.lock_owner.isEmpty() && record.lock_owner == own_name;
    record.label = record.name;
    if (record.locked_by_other())
        record.label = record.name + QStringLiteral(" - locked by ") + record.lock_owner;
}

void read_rise(TrackerRecord &record, const StateFields &fields, const TrackerRecord *before) {
    const auto rise = fields.rises.find(record.name);
    if (!rise) {
        if (before != nullptr)
            record.rise = before->rise;
        return;
    }
    if (!truth(*rise))
        return;
    // A rise beyond 64 bits reads as the nearest bound: one tracker raised that far must not
    // stop every later state.
    const auto value = sv::values::to_int_saturating(*rise);
    if (!value)
        throw MalformedServerState("rise of " + quoted_name(record.name) + " is not an integer");
    record.rise = *value;
}

TrackerList read_all(const QVariantMap &msg, const TrackerList &previous, const QString &own_name,
                     const QString &free_move_tracker) {
    const QVariantList names = read_names(msg);
    const StateFields fields(msg);
    QHash<QString, const TrackerRecord *> previous_by_name;
    for (const TrackerRecord &record : previous)
        previous_by_name.insert(record.name, &record);

    TrackerList trackers;
    trackers.reserve(static_cast<std::size_t>(names.size()));
    for (qsizetype p = 0; p < names.size(); ++p) {
        const QString name = tracker_name(names[p]);
        if (name.isEmpty())
            continue;
        const TrackerRecord *before = previous_by_name.value(name, nullptr);
        TrackerRecord record;
        record.name = name;
        read_position(record, fields, before);
        read_colour(record, fields, before);
        read_lock(record, fields, own_name);
        read_rise(record, fields, before);
        record.visible = true;
        record.free_move = name == free_move_tracker;
        record.index = static_cast<int>(p);
        trackers.push_back(std::move(record));
    }
    return trackers;
}

// Equal as the wire gave them: of one type, and lists and maps element by element (so 1 and
// 1.0, whose text differs, are not the same name).
bool same_value(const QVariant &a, const QVariant &b) {
    if (a.typeId() != b.typeId())
        return false;
    if (is_list(a)) {
        const QVariantList left = a.toList();
        const QVariantList right = b.toList();
        return left.size() == right.size() &&
               std::equal(left.cbegin(), left.cend(), right.cbegin(), same_value);
    }
    if (is_map(a)) {
        const QVariantMap left = a.toMap();
        const QVariantMap right = b.toMap();
        if (left.size() != right.size())
            return false;
        for (auto l = left.cbegin(), r = right.cbegin(); l != left.cend(); ++l, ++r) {
            if (l.key() != r.key() || !same_value(l.value(), r.value()))
                return false;
        }
        return true;
    }
    if (is_real(a)) {
        // Bit for bit: NaN never matches, and -0.0 (written "-0.0") is not 0.0.
        return std::bit_cast<quint64>(a.toDouble()) == std::bit_cast<quint64>(b.toDouble());
    }
    return a == b;
}

// Whether two states carry the same value (or both none) under `key`.
bool same_field(const QVariantMap &a, const QVariantMap &b, const QString &key) {
    const auto left = a.constFind(key);
    const auto right = b.constFind(key);
    if (left == a.cend() || right == b.cend())
        return left == a.cend() && right == b.cend();
    return same_value(*left, *right);
}

bool readable(const QVariantMap &msg) {
    return read_trackers(msg, {}, QString(), QString()).trackers.has_value();
}

// The per-tracker fields whose entry, when a state leaves it out, the previous record supplies:
// positions and colours also when the entry is false, rises only when it is missing.
struct FallbackField {
    const char *key;
    bool false_falls_back;
};
constexpr FallbackField kFallbackFields[] = {
    {"tracker_positions", true},
    {"tracker_colors", true},
    {"tracker_rises", false},
};

} // namespace

// --- Records ----------------------------------------------------------------------------------

QString TrackerRecord::color() const {
    return QStringLiteral("#%1%2%3")
        .arg(r, 2, 16, QLatin1Char('0'))
        .arg(g, 2, 16, QLatin1Char('0'))
        .arg(b, 2, 16, QLatin1Char('0'));
}

QVariantMap TrackerRecord::to_variant() const {
    return QVariantMap{
        {QStringLiteral("name"), name},
        {QStringLiteral("label"), label},
        {QStringLiteral("nx"), nx},
        {QStringLiteral("ny"), ny},
        {QStringLiteral("color"), color()},
        {QStringLiteral("rgb"), QVariantList{r, g, b}},
        {QStringLiteral("rise"), rise},
        {QStringLiteral("visible"), visible},
        {QStringLiteral("free_move"), free_move},
        {QStringLiteral("lock_owner"), lock_owner},
        {QStringLiteral("locked_by_me"), locked_by_me},
        {QStringLiteral("index"), index},
    };
}

qint64 add_rise(qint64 rise, qint64 step) {
    qint64 sum = 0;
    if (__builtin_add_overflow(rise, step, &sum))
        return step > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    return sum;
}

qint64 reset_step(qint64 rise) {
    return rise == std::numeric_limits<qint64>::min() ? std::numeric_limits<qint64>::max() : -rise;
}

double clamp_unit(double value) {
    // NaN is not less than 1.0, so it stays 1.0.
    const double upper = value < 1.0 ? value : 1.0;
    return upper > 0.0 ? upper : 0.0;
}

double clamp_unit(const QVariant &value) {
    const auto number = sv::values::to_number(value);
    return number ? clamp_unit(*number) : 0.0;
}

const TrackerRecord *find_tracker(const TrackerList &trackers, const QString &name) {
    const auto it = std::find_if(trackers.cbegin(), trackers.cend(),
                                 [&](const TrackerRecord &record) { return record.name == name; });
    return it == trackers.cend() ? nullptr : &*it;
}

TrackerRecord *find_tracker(TrackerList &trackers, const QString &name) {
    return const_cast<TrackerRecord *>(find_tracker(std::as_const(trackers), name));
}

int index_of(const TrackerList &trackers, const QString &name) {
    const TrackerRecord *record = find_tracker(trackers, name);
    return record == nullptr ? -1 : static_cast<int>(record - trackers.data());
}

// --- Reading a server state -------------------------------------------------------------------

bool remote_enabled_of(const QVariantMap &msg) {
    const auto enabled = msg.constFind(QStringLiteral("remote_enabled"));
    return enabled == msg.cend() || truth(*enabled);
}

StateReading read_trackers(const QVariantMap &msg, const TrackerList &previous,
                           const QString &own_name, const QString &free_move_tracker) {
    StateReading reading;
    try {
        reading.trackers = read_all(msg, previous, own_name, free_move_tracker);
    } catch (const MalformedServerState &error) {
        reading.malformed = error.what();
        reading.cause = error.cause;
    }
    return reading;
}

bool merge_server_states(QVariantMap &waiting, const QVariantMap &newer) {
    if (!same_field(waiting, newer, QStringLiteral("trackers")) ||
        !same_field(waiting, newer, QStringLiteral("tracker_locks")))
        return false;
    const QString remote_key = QStringLiteral("remote_enabled");
    if (!readable(newer)) {
        // Its update would stop: of it only the remote switch counts.
        const auto remote = newer.constFind(remote_key);
        if (remote == newer.cend())
            waiting.remove(remote_key);
        else
            waiting.insert(remote_key, *remote);
        return true;
    }
    if (!readable(waiting)) {
        waiting = newer; // nothing of it reached the model
        return true;
    }
    // Both read: the newer one, with what the waiting one gives where the newer one falls back.
    QVariantMap merged = newer;
    const QVariantList names = read_names(newer);
    for (const FallbackField &field : kFallbackFields) {
        const QString key = QString::fromLatin1(field.key);
        const QVariant older_value = waiting.value(key);
        if (!is_map(older_value))
            continue; // missing or false: it gave nothing either
        const QVariantMap older = older_value.toMap();
        const QVariant newer_value = newer.value(key);
        QVariantMap entries = is_map(newer_value) ? newer_value.toMap() : QVariantMap();
        bool taken = false;
        for (const QVariant &element : names) {
            const QString name = tracker_name(element);
            if (name.isEmpty())
                continue;
            const auto mine = entries.constFind(name);
            const bool falls_back =
                mine == entries.cend() || (field.false_falls_back && !truth(*mine));
            if (!falls_back)
                continue;
            const auto before = older.constFind(name);
            if (before == older.cend() || (field.false_falls_back && !truth(*before)))
                continue; // the earlier record supplies it to both
            entries.insert(name, *before);
            taken = true;
        }
        if (taken)
            merged.insert(key, entries);
    }
    waiting = std::move(merged);
    return true;
}

// --- What the page shows ----------------------------------------------------------------------

QStringList shown_labels(const TrackerList &trackers) {
    QStringList labels;
    labels.reserve(static_cast<qsizetype>(trackers.size()));
    for (const TrackerRecord &record : trackers) {
        QString label = display_text(record.name, kMaxShownName);
        if (record.locked_by_other())
            label +=
                QStringLiteral(" - locked by ") + display_text(record.lock_owner, kMaxShownName);
        labels.append(label);
    }
    return labels;
}

// --- Selection rules --------------------------------------------------------------------------

SelectionChange selection_after_state(const QString &previous_name, int previous_index,
                                      std::size_t previous_count, const TrackerList &trackers) {
    using Kind = SelectionChange::Kind;
    if (previous_name.isEmpty())
        return {};
    if (const TrackerRecord *record = find_tracker(trackers, previous_name)) {
        if (!record->locked_by_other())
            return {};
        return {Kind::Clear, QString(), true,
                QStringLiteral("Tracker locked by ") + record->lock_owner + QStringLiteral("."),
                false};
    }
    if (previous_index >= 0 && trackers.size() == previous_count) {
        const TrackerRecord &at = trackers[static_cast<std::size_t>(previous_index)];
        if (!at.locked_by_other())
            return {Kind::Select, at.name, false,
                    QStringLiteral("Tracker renamed to '") + at.name + QStringLiteral("'."), true};
    }
    return {Kind::Clear, QString(), false,
            QStringLiteral("Tracker '") + previous_name +
                QStringLiteral("' is no longer available."),
            true};
}

SelectionChange selection_for_index(const TrackerList &trackers, int index) {
    using Kind = SelectionChange::Kind;
    const SelectionChange clear{Kind::Clear, QString(), false, QString(), true};
    if (index < 0 || static_cast<std::size_t>(index) >= trackers.size())
        return clear;
    const TrackerRecord &record = trackers[static_cast<std::size_t>(index)];
    const QString name = sv::utf8::trim(record.name);
    if (name.isEmpty())
        return clear;
    if (record.locked_by_other())
        return {Kind::Keep, QString(), false,
                QStringLiteral("Tracker locked by ") + record.lock_owner + QStringLiteral("."),
                false};
    return {Kind::Select, name, false, QString(), true};
}

SelectionChange selection_after_error(const QString &msg, const QString &code) {
    using Kind = SelectionChange::Kind;
    using remote::ErrorCode;
    if (code == QLatin1String(ErrorCode::UNKNOWN_TRACKER))
        return {Kind::Clear, QString(), true,
                QStringLiteral("Selected tracker is no longer available."), false};
    if (code != QLatin1String(ErrorCode::TRACKER_LOCKED))
        return {};
    return {Kind::Clear, QString(), true, sv::utf8::trim(msg), false};
}

bool tracker_list_empties_model(const QStringList &names, const TrackerList &trackers) {
    return names.isEmpty() && !trackers.empty();
}

QString rise_reset_target(const QString &free_move, const QString &drag, const QString &active,
                          const QString &selected) {
    for (const QString *candidate : {&free_move, &drag, &active, &selected}) {
        if (!candidate->isEmpty())
            return *candidate;
    }
    return QString();
}

} // namespace sv::ui::canvas
