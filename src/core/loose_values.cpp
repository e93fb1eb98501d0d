#include "loose_values.h"

#include "core/logging.h"

#include <QLocale>

#include <cmath>

namespace sv::values {

std::string text_of(const Json &value) {
    return sv::json::truth(value) ? sv::json::text_form(value) : std::string();
}

std::string wire_text(const Json &value) {
    switch (value.type()) {
    case Json::value_t::string:
        return value.get_ref<const std::string &>();
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return value.get<bool>() ? "true" : "false";
    default:
        return sv::json::text_form(value); // numbers as the encoder writes them, containers as JSON
    }
}

QString qwire_text(const Json &value) {
    return sv::json::qstr(wire_text(value));
}

QString wire_text_of(const Json *value) {
    return value != nullptr && sv::json::truth(*value) ? qwire_text(*value) : QString();
}

QString written_text(const Json *value) {
    if (value == nullptr || value->is_null())
        return QString(QLatin1String(""));
    if (value->is_boolean())
        return value->get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    if (value->is_number_float()) {
        const double number = value->get<double>();
        // Below 2^53 every whole double converts to an integer exactly.
        if (std::isfinite(number) && number == std::trunc(number) &&
            std::fabs(number) < 9007199254740992.0)
            return QString::number(static_cast<qint64>(number));
        return QString::number(number, 'g', QLocale::FloatingPointShortest);
    }
    return sv::json::qtext_form(*value);
}

std::string printed(const Json &value) {
    return value.is_string() ? sv::json::repr(value.get_ref<const std::string &>())
                             : sv::log::escaped(sv::json::text_form(value));
}

namespace {

int type_of(const QVariant &value) {
    return value.metaType().id();
}

} // namespace

bool is_bool(const QVariant &value) {
    return type_of(value) == QMetaType::Bool;
}

bool is_text(const QVariant &value) {
    return type_of(value) == QMetaType::QString;
}

bool is_integer(const QVariant &value) {
    switch (type_of(value)) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
        return true;
    default:
        return false;
    }
}

bool is_real(const QVariant &value) {
    const int id = type_of(value);
    return id == QMetaType::Double || id == QMetaType::Float;
}

bool is_number(const QVariant &value) {
    return is_integer(value) || is_real(value);
}

bool is_scalar(const QVariant &value) {
    return is_bool(value) || is_text(value) || is_number(value);
}

bool is_list(const QVariant &value) {
    const int id = type_of(value);
    return id == QMetaType::QVariantList || id == QMetaType::QStringList;
}

bool is_map(const QVariant &value) {
    const int id = type_of(value);
    return id == QMetaType::QVariantMap || id == QMetaType::QVariantHash;
}

bool truth(const QVariant &value) {
    if (!value.isValid() || value.isNull())
        return false;
    if (is_bool(value))
        return value.toBool();
    if (is_integer(value))
        return value.toLongLong() != 0 || value.toULongLong() != 0;
    if (is_real(value))
        return value.toDouble() != 0.0; // NaN counts as true
    if (is_text(value))
        return !value.toString().isEmpty();
    if (is_list(value))
        return !value.toList().isEmpty();
    if (is_map(value))
        return !value.toMap().isEmpty();
    return true;
}

std::optional<double> to_number(const QVariant &value) {
    if (!is_scalar(value))
        return std::nullopt;
    return sv::json::to_number(sv::json::from_qvariant(value));
}

std::optional<std::int64_t> to_int(const QVariant &value) {
    if (!is_scalar(value))
        return std::nullopt;
    return sv::json::to_int(sv::json::from_qvariant(value));
}

std::optional<std::int64_t> to_int_saturating(const QVariant &value) {
    if (!is_scalar(value))
        return std::nullopt;
    return sv::json::to_int_saturating(sv::json::from_qvariant(value));
}

std::optional<int> to_plain_int32(const QVariant &value) {
    if (is_bool(value))
        return value.toBool() ? 1 : 0;
    if (is_number(value)) {
        const double number = value.toDouble();
        if (!std::isfinite(number) || std::abs(number) > 2147483647.0)
            return std::nullopt;
        return is_real(value) ? int(std::trunc(number)) : value.toInt();
    }
    if (is_text(value)) {
        bool ok = false;
        const int number = value.toString().trimmed().toInt(&ok, 10);
        if (ok)
            return number;
    }
    return std::nullopt;
}

QString wire_text(const QVariant &value) {
    if (is_text(value))
        return value.toString();
    return qwire_text(sv::json::from_qvariant(value));
}

QString plain_text(const QVariant &value) {
    if (!value.isValid() || value.isNull())
        return {};
    return value.toString();
}

QString plain_text_of(const QVariant &value) {
    return truth(value) ? plain_text(value) : QString();
}

} // namespace sv::values
