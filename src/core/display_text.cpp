#include "core/display_text.h"

#include <QChar>
#include <QTextBoundaryFinder>

#include <algorithm>

namespace sv {

namespace {

constexpr char16_t kEllipsis = u'\u2026';
constexpr char16_t kReplacement = u'\uFFFD';

enum class Kind { Keep, Drop, Space, Replace };

Kind kind_of(char32_t code_point) {
    if (is_hidden_in_display(code_point))
        return Kind::Drop;
    switch (QChar::category(code_point)) {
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

// Where a text of which `keep` units fit is cut: the last grapheme boundary at or before `keep`.
// `text` holds at least one unit past `keep`, so the boundary there is decided as in the whole
// text. A first cluster longer than `keep` (only a made-up text has one) is cut between code
// points instead.
qsizetype cut_position(const QString &text, qsizetype keep) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.constData(), text.size());
    finder.setPosition(keep);
    qsizetype at = finder.isAtBoundary() ? keep : finder.toPreviousBoundary();
    if (at > 0)
        return at;
    at = keep;
    if (at > 0 && text.at(at - 1).isHighSurrogate())
        --at;
    return at;
}

} // namespace

bool is_hidden_in_display(char32_t code_point) {
    return code_point == 0x061C || code_point == 0x200E || code_point == 0x200F ||
           (code_point >= 0x202A && code_point <= 0x202E) ||
           (code_point >= 0x2066 && code_point <= 0x2069) || code_point == 0xFEFF;
}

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

    // One unit more than fits tells whether the result must be cut, and where a cluster ends.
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
    out.truncate(cut_position(out, max - 1));
    out.append(QChar(kEllipsis));
    return out;
}

} // namespace sv
