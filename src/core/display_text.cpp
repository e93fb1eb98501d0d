#include "core/display_text.h"

#include <QChar>

#include <algorithm>

namespace sv {

namespace {

constexpr char16_t kEllipsis = u'\u2026';
constexpr char16_t kReplacement = u'\uFFFD';

enum class Kind { Keep, Drop, Space, Replace };

Kind kind_of(char32_t code_point) {
    switch (QChar::category(code_point)) {
    case QChar::Other_Format:
        return Kind::Drop;
    case QChar::Other_Control:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return Kind::Space;
    case QChar::Other_Surrogate:
        return Kind::Replace;
    default:
        return Kind::Keep;
    }
}

} // namespace

QString display_text(const QString &text, qsizetype max) {
    if (max <= 0)
        return QString(QLatin1String(""));
    const qsizetype size = text.size();
    const QChar *data = text.constData();

    // Most texts are short and clean: hand them back shared.
    bool clean = size <= max;
    for (qsizetype i = 0; clean && i < size; ++i) {
        const QChar ch = data[i];
        if (ch.isHighSurrogate() && i + 1 < size && data[i + 1].isLowSurrogate()) {
            clean = kind_of(QChar::surrogateToUcs4(ch, data[i + 1])) == Kind::Keep;
            ++i;
        } else {
            clean = kind_of(ch.unicode()) == Kind::Keep;
        }
    }
    if (clean)
        return text;

    // One unit more than fits tells whether the result must be cut.
    QString out;
    out.reserve(std::min(size, max) + 1);
    bool after_space_run = false;
    for (qsizetype i = 0; i < size && out.size() <= max; ++i) {
        const QChar ch = data[i];
        char32_t code_point = ch.unicode();
        qsizetype units = 1;
        if (ch.isHighSurrogate() && i + 1 < size && data[i + 1].isLowSurrogate()) {
            code_point = QChar::surrogateToUcs4(ch, data[i + 1]);
            units = 2;
        }
        switch (kind_of(code_point)) {
        case Kind::Drop:
            break;
        case Kind::Space:
            if (!after_space_run)
                out.append(QLatin1Char(' '));
            after_space_run = true;
            break;
        case Kind::Replace:
            out.append(QChar(kReplacement));
            after_space_run = false;
            break;
        case Kind::Keep:
            out.append(data + i, units);
            after_space_run = false;
            break;
        }
        i += units - 1;
    }
    if (out.size() <= max)
        return out;
    qsizetype keep = max - 1;
    if (keep > 0 && out.at(keep - 1).isHighSurrogate())
        --keep;
    out.truncate(keep);
    out.append(QChar(kEllipsis));
    return out;
}

} // namespace sv
