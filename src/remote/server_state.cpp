#include "server_state.h"

#include "core/logging.h"
#include "core/loose_values.h"
#include "core/utf8.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

namespace sv::remote {

namespace {

// A server state that cannot be read past some field: the reading stops there.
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

// The name a "trackers" element gives, trimmed; empty for one that names no tracker.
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

// Each reader takes an entry the state gives for the tracker (a true one where the field's
// earlier value stands in for a false one).

void read_position(StateTracker &tracker, const QVariant &position) {
    if (!is_list(position))
        throw MalformedServerState("position of " + quoted_name(tracker.name) + " is not a list");
    const QVariantList pair = position.toList();
    tracker.position = StateTracker::Position{clamp_unit(pair.value(0)),
                                              pair.size() > 1 ? clamp_unit(pair.value(1)) : 0.5};
}

void read_colour(StateTracker &tracker, const QVariant &colour) {
    tracker.colour_given = true;
    if (!is_list(colour))
        return;
    const QVariantList parts = colour.toList();
    if (parts.size() < 3)
        return;
    const auto r = colour_component(parts[0]);
    const auto g = colour_component(parts[1]);
    const auto b = colour_component(parts[2]);
    if (r && g && b)
        tracker.colour = StateTracker::Colour{*r, *g, *b};
}

void read_lock(StateTracker &tracker, const QVariant &lock) {
    if (truth(lock))
        tracker.lock_owner = sv::values::wire_text(lock);
}

void read_rise(StateTracker &tracker, const QVariant &rise) {
    if (!truth(rise)) {
        tracker.rise = 0;
        return;
    }
    // A rise beyond 64 bits reads as the nearest bound: one tracker raised that far must not
    // stop every later state.
    const auto value = sv::values::to_int_saturating(rise);
    if (!value)
        throw MalformedServerState("rise of " + quoted_name(tracker.name) + " is not an integer");
    tracker.rise = *value;
}

// What a receiver does with a field's earlier value for a tracker, which decides how two states
// fold in that field.
enum class Earlier {
    // Kept where the state gives no entry or a false one: the newer state's entry wins, and
    // where it has none (or a false one) the waiting state's entry stands in.
    KeptUnlessTrue,
    // Kept only where the state gives no entry; a false entry is a value of its own.
    KeptUnlessGiven,
    // Never kept: the state says it whole, and a change of it is one a receiver acts on. Two
    // states fold only when they give the same.
    Never,
};

// A map-valued field of the state, name -> entry: the one list of a tracker's fields, which
// reading and folding both go by.
struct TrackerField {
    const char *key;
    Earlier earlier;
    void (*read)(StateTracker &tracker, const QVariant &entry);
};

// In the order a reading consults them: the first field that cannot be read is the one reported.
constexpr TrackerField kTrackerFields[] = {
    {"tracker_positions", Earlier::KeptUnlessTrue, read_position},
    {"tracker_colors", Earlier::KeptUnlessTrue, read_colour},
    {"tracker_locks", Earlier::Never, read_lock},
    {"tracker_rises", Earlier::KeptUnlessGiven, read_rise},
};

// Whether an entry the state gives for a tracker leaves the receiver's earlier value standing,
// as a missing one does where the field keeps it at all.
bool falls_back(const TrackerField &field, const QVariant &entry) {
    return field.earlier == Earlier::KeptUnlessTrue && !truth(entry);
}

std::vector<StateTracker> read_all(const QVariantMap &msg) {
    const QVariantList names = read_names(msg);
    // The map fields, read once for all the trackers.
    std::vector<MapField> fields;
    fields.reserve(std::size(kTrackerFields));
    for (const TrackerField &field : kTrackerFields)
        fields.emplace_back(msg, field.key);
    std::vector<StateTracker> trackers;
    trackers.reserve(static_cast<std::size_t>(names.size()));
    for (qsizetype p = 0; p < names.size(); ++p) {
        StateTracker tracker;
        tracker.name = tracker_name(names[p]);
        if (tracker.name.isEmpty())
            continue;
        tracker.index = static_cast<int>(p);
        for (std::size_t f = 0; f < fields.size(); ++f) {
            const std::optional<QVariant> entry = fields[f].find(tracker.name);
            if (entry && !falls_back(kTrackerFields[f], *entry))
                kTrackerFields[f].read(tracker, *entry);
        }
        trackers.push_back(std::move(tracker));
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
    return read_state_trackers(msg).trackers.has_value();
}

} // namespace

double clamp_unit(double value) {
    // NaN is not less than 1.0, so it stays 1.0.
    const double upper = value < 1.0 ? value : 1.0;
    return upper > 0.0 ? upper : 0.0;
}

double clamp_unit(const QVariant &value) {
    const auto number = sv::values::to_number(value);
    return number ? clamp_unit(*number) : 0.0;
}

bool remote_enabled_of(const QVariantMap &msg) {
    const auto enabled = msg.constFind(QStringLiteral("remote_enabled"));
    return enabled == msg.cend() || truth(*enabled);
}

StateTrackers read_state_trackers(const QVariantMap &msg) {
    StateTrackers reading;
    try {
        reading.trackers = read_all(msg);
    } catch (const MalformedServerState &error) {
        reading.malformed = error.what();
        reading.cause = error.cause;
    }
    return reading;
}

QStringList state_tracker_fields() {
    QStringList keys;
    for (const TrackerField &field : kTrackerFields)
        keys.append(QString::fromLatin1(field.key));
    return keys;
}

bool fold_server_states(QVariantMap &waiting, const QVariantMap &newer) {
    if (!same_field(waiting, newer, QStringLiteral("trackers")))
        return false;
    for (const TrackerField &field : kTrackerFields) {
        if (field.earlier == Earlier::Never &&
            !same_field(waiting, newer, QString::fromLatin1(field.key)))
            return false;
    }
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
        waiting = newer; // nothing of it reached a receiver
        return true;
    }
    // Both read: the newer one, with what the waiting one gives where the newer one falls back.
    QVariantMap merged = newer;
    const QVariantList names = read_names(newer);
    for (const TrackerField &field : kTrackerFields) {
        if (field.earlier == Earlier::Never)
            continue; // the same in both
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
            if (mine != entries.cend() && !falls_back(field, *mine))
                continue;
            const auto before = older.constFind(name);
            if (before == older.cend() || falls_back(field, *before))
                continue; // the earlier value supplies it to both
            entries.insert(name, *before);
            taken = true;
        }
        if (taken)
            merged.insert(key, entries);
    }
    waiting = std::move(merged);
    return true;
}

} // namespace sv::remote
